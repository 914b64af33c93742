/*
 * Implements Connection for engines reached through an ODBC driver manager. OpenOdbcConnection
 * builds a connection string, connects and hands both handles to an OdbcConnection, whose init
 * records the driver's quote, pattern escape, SQLGetData extensions and parameter-array support
 * for later calls to branch on. Statements run through prepareBound; stream then turns a result
 * into RowSink rows, while catalogue calls read every cell as text through readCatalog, and
 * describe feeds table columns, export, scripts and loads. A load converts source rows into
 * per-column batches with appendValue, binds them with bindLoad and retries refused rows singly.
 */
#include "db/odbc/odbc_driver.h"

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/cds_format.h"
#include "db/decoded_row.h"
#include "db/engine_kind.h"
#include "util/text.h"

// Any database through unixODBC: data sources, and aliases whose engine has
// no client library of its own here (MSSQL, through FreeTDS).
//
// Every call goes through the wide API and text travels as UTF-16
// (SQL_C_WCHAR), converted from and to our UTF-8 here, so no locale code page
// comes between; the driver manager converts for drivers without a wide API.
// Numbers, dates and timestamps travel in their binary C forms; exact
// decimals and times of day as text, which keeps every digit and fraction.
//
// Results are fetched in blocks of rows into column-wise buffers. A text or
// binary value longer than its buffer (long columns get a short one) is read
// again whole with SQLGetData, in pieces; where the driver cannot do that
// inside a block, rows are fetched one at a time. Loads bind arrays of
// parameters where the driver reports row counts for them, and one row at a
// time otherwise; rows of a refused array are tried again one by one, so
// every refused row is counted and every accepted one kept.

namespace corvane::db {

namespace {

using dataset::FieldDef;
using dataset::FieldDefs;
using dataset::FieldType;
using dataset::StorageClass;

// W, Utf8 and the readers of bound text all reinterpret SQLWCHAR buffers as char16_t, and every
// length here counts 2-byte units, so a build with any other SQLWCHAR size stops here.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC with 2-byte SQLWCHAR");

// Budget of the bound buffers of one fetch, and its row limit.
constexpr std::size_t kBlockBytes = 1 << 20;
// With kBlockBytes this caps the rows of one fetch: a row of 282 bound bytes would allow 1048576 /
// 282 = 3718 rows, which this cuts to 1024.
constexpr SQLULEN kMaxBlockRows = 1024;
// Text and binary columns declared longer than this (or without a size) are
// bound with a short buffer; longer values are read again whole.
constexpr std::size_t kMaxBoundChars = 4000;
// Bytes of the buffer BoundWidth gives a text or binary column with no size up to kMaxBoundChars;
// for text that leaves 511 UTF-16 units before the terminator.
constexpr std::size_t kPrefixBytes = 1024;
// First piece of a value read with SQLGetData.
constexpr std::size_t kPieceBytes = 64 * 1024;
// A load sends at most this many rows, and about this many bytes, per array.
constexpr std::size_t kLoadRows = 1000;
// Compared with batchBytes in importRows, which counts each variable value as the column's longest
// value plus 4 bytes, so a batch is sent once the estimate reaches 8 MiB.
constexpr std::size_t kLoadBytes = 8 << 20;
// A load reports progress every this many rows.
constexpr std::uint64_t kProgressRows = 65536;

// SQL Server's own types, as FreeTDS reports them.
constexpr SQLSMALLINT kSsTime2 = -154;
constexpr SQLSMALLINT kSsTimestampOffset = -155;

// ---------------------------------------------------------------------------
// Text.

SQLWCHAR* W(std::u16string& s) {
    // The pointer refers to s's own storage, so the driver reads or writes it in place; it stays
    // valid only while s is neither resized nor destroyed.
    return reinterpret_cast<SQLWCHAR*>(s.data());
}

// Appends the UTF-16 form of UTF-8 text; false at the first byte that is not
// part of well-formed UTF-8 (out then holds a part).
bool AppendUtf16(std::string_view s, std::u16string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            out += static_cast<char16_t>(c);
            ++p;
            continue;
        }
        // A lead byte sets how many continuation bytes follow, its payload bits and the smallest
        // code point that length may encode. Example: E2 82 AC gives extra 2 and cp 0x2; the two
        // continuation bytes add 0x02 and 0x2C, so cp is 0x20AC, one UTF-16 unit.
        int extra;
        char32_t cp;
        char32_t min;
        if ((c & 0xe0) == 0xc0) {
            extra = 1, cp = c & 0x1f, min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2, cp = c & 0x0f, min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // Fewer than extra bytes remain after the lead byte: the sequence is cut off by the end of
        // the text.
        if (end - p <= extra) return false;
        for (int k = 1; k <= extra; ++k) {
            if ((p[k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[k] & 0x3f);
        }
        // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past U+10FFFF and
        // surrogate code points, none of which well-formed UTF-8 carries.
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        // Code points above the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600; its
        // high ten bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xd800 + (cp >> 10));
            out += static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
        } else {
            out += static_cast<char16_t>(cp);
        }
        p += extra + 1;
    }
    return true;
}

// Appends the UTF-8 form of n UTF-16 units at p (any alignment); an unpaired
// surrogate, which UTF-8 cannot hold, becomes U+FFFD.
void AppendUtf8(const char* p, std::size_t n, std::string& out) {
    // Each unit is copied out with memcpy, because p may point into a plain byte buffer, such as a
    // bound column's, with no char16_t alignment.
    auto unit = [p](std::size_t i) {
        char16_t u;
        std::memcpy(&u, p + 2 * i, 2);
        return static_cast<char32_t>(u);
    };
    for (std::size_t i = 0; i < n; ++i) {
        char32_t cp = unit(i);
        // A high surrogate followed by a low one joins into one code point; either one alone falls
        // to the U+FFFD branch. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < n && unit(i + 1) >= 0xdc00 &&
            unit(i + 1) <= 0xdfff) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (unit(i + 1) - 0xdc00);
            ++i;
        } else if (cp >= 0xd800 && cp <= 0xdfff) {
            cp = 0xfffd;
        }
        // UTF-8 by code point range: one byte below 0x80, two below 0x800, three below 0x10000,
        // four otherwise, each continuation byte carrying six bits.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
}

std::string Utf8(std::u16string_view w) {
    std::string out;
    // The units are handed over as raw bytes, so unpaired surrogates become U+FFFD here too.
    AppendUtf8(reinterpret_cast<const char*>(w.data()), w.size(), out);
    return out;
}

// One line: driver messages carry line breaks for a terminal.
std::string OneLine(std::string_view text) {
    std::string out;
    bool space = false;
    // Runs of blanks, tabs and line breaks become one space, and none is kept at either end: a, CR
    // LF, two blanks, b, LF gives "a b". A pending space is written only before the next visible
    // character.
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// A connection string value: in braces, with "}" doubled, where it holds a
// character that would end or open a value, or blanks at either end.
std::string ConnectValue(std::string_view v) {
    // Examples: abc stays as it is, a;b becomes {a;b}, x}y becomes {x}}y}, and " a" becomes { a}.
    // An empty value stays empty.
    const bool plain = v.find_first_of(";{}") == std::string_view::npos &&
                       (v.empty() || (v.front() != ' ' && v.back() != ' '));
    if (plain) return std::string(v);
    std::string out = "{";
    for (char c : v) {
        out += c;
        if (c == '}') out += '}';
    }
    out += '}';
    return out;
}

// ---------------------------------------------------------------------------
// Diagnostics.

struct DiagRecord {
    // Five-character SQLSTATE, or empty when the driver gave none.
    std::string state;
    std::string message;
    // The rowset or parameter-array row a record concerns; it is read only for statement handles
    // and stays SQL_NO_ROW_NUMBER otherwise.
    SQLLEN row = SQL_NO_ROW_NUMBER;
};

std::vector<DiagRecord> ReadDiagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::vector<DiagRecord> records;
    if (handle == SQL_NULL_HANDLE) return records;
    // At most 50 records are read; the loop stops at the first record number the call fails for,
    // which includes the SQL_NO_DATA one past the last.
    for (SQLSMALLINT i = 1; i <= 50; ++i) {
        std::u16string state(6, u'\0');
        std::u16string message(1024, u'\0');
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRecW(type, handle, i, W(state), &native, W(message),
                                      static_cast<SQLSMALLINT>(message.size()), &length);
        // A message longer than the buffer is cut and its full length reported, so the record is
        // fetched again into length + 1 units, leaving room for the terminator.
        if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(message.size())) {
            message.assign(static_cast<std::size_t>(length) + 1, u'\0');
            rc = SQLGetDiagRecW(type, handle, i, W(state), &native, W(message),
                                static_cast<SQLSMALLINT>(message.size()), &length);
        }
        if (!SQL_SUCCEEDED(rc)) break;
        message.resize(std::min<std::size_t>(std::max<SQLSMALLINT>(length, 0), message.size()));
        // The state buffer holds five characters and a terminator; cutting at the first NUL drops
        // the padding of a short or missing state.
        state.resize(std::min<std::size_t>(state.find(u'\0'), 5));
        DiagRecord record;
        record.state = Utf8(state);
        record.message = OneLine(Utf8(message));
        // Only statement records carry a row number; for other handle types the field stays
        // SQL_NO_ROW_NUMBER.
        if (type == SQL_HANDLE_STMT) {
            SQLLEN row = SQL_NO_ROW_NUMBER;
            if (SQL_SUCCEEDED(
                    SQLGetDiagFieldW(type, handle, i, SQL_DIAG_ROW_NUMBER, &row, 0, nullptr))) {
                record.row = row;
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

// "message (SQLSTATE s); ..." with repeated records said once.
std::string DiagText(const std::vector<DiagRecord>& records) {
    std::string text;
    std::vector<std::string> seen;
    for (const DiagRecord& r : records) {
        // Trailing semicolons and blanks are cut so the "; " separator does not double: "Timeout;"
        // with state HYT00 gives "Timeout (SQLSTATE HYT00)".
        std::string one = r.message;
        while (!one.empty() && (one.back() == ';' || one.back() == ' ')) one.pop_back();
        if (!r.state.empty()) one += " (SQLSTATE " + r.state + ")";
        // Duplicates are judged on message and state together, so one text under two states
        // appears twice; records keep the order they first appeared in.
        if (std::find(seen.begin(), seen.end(), one) != seen.end()) continue;
        seen.push_back(one);
        if (!text.empty()) text += "; ";
        text += one;
    }
    // A vector with no records, or with only blank ones, still yields a message that a Status can
    // carry.
    return text.empty() ? "the driver gave no reason" : text;
}

// True when any record's SQLSTATE starts with cls; the first two characters of a SQLSTATE name its
// class.
bool StateClass(const std::vector<DiagRecord>& records, std::string_view cls) {
    return std::any_of(records.begin(), records.end(),
                       [&](const DiagRecord& r) { return r.state.starts_with(cls); });
}

// The connection is gone, or the open transaction is: later statements of a
// load cannot be taken for accepted.
bool ConnectionLost(const std::vector<DiagRecord>& records) {
    // Class 08 is the SQLSTATE class of connection exceptions.
    return StateClass(records, "08");
}
bool TransactionLost(const std::vector<DiagRecord>& records) {
    // Class 25 is invalid transaction state and class 40 transaction rollback; importRows treats
    // either as the loss of every row of the load so far.
    return StateClass(records, "25") || StateClass(records, "40");
}

// Lets StmtPtr free a statement handle on every return path of the methods that allocate one.
struct StmtDeleter {
    void operator()(void* h) const { SQLFreeHandle(SQL_HANDLE_STMT, h); }
};
using StmtPtr = std::unique_ptr<void, StmtDeleter>;

// ---------------------------------------------------------------------------
// Types.

bool IsIntegerType(SQLSMALLINT t) {
    return t == SQL_TINYINT || t == SQL_SMALLINT || t == SQL_INTEGER || t == SQL_BIGINT;
}

// Types whose column size is a length, written as (n) by createTableScript.
bool IsLengthType(SQLSMALLINT t) {
    return t == SQL_CHAR || t == SQL_VARCHAR || t == SQL_WCHAR || t == SQL_WVARCHAR ||
           t == SQL_BINARY || t == SQL_VARBINARY;
}

bool IsBinaryType(SQLSMALLINT t) {
    return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY;
}

// The dataset field that holds a column's values without loss.
FieldDef FieldFor(std::string name, SQLSMALLINT type, long long size, long long digits,
                  bool required, bool autoInc) {
    FieldDef f;
    f.name = std::move(name);
    f.required = required;
    // A size counts only from 1 to kMaxBoundChars * 16 = 64000: VARCHAR with size 100 gives
    // ftString of size 100, while size 0 or 100000 gives ftMemo with size 0.
    const bool sized = size > 0 && static_cast<std::size_t>(size) <= kMaxBoundChars * 16;
    const auto size32 = static_cast<std::uint32_t>(sized ? size : 0);
    switch (type) {
        case SQL_BIT:
            f.type = FieldType::ftBoolean;
            break;
        case SQL_TINYINT:
        case SQL_SMALLINT:
            f.type = FieldType::ftSmallint;
            break;
        case SQL_INTEGER:
            f.type = FieldType::ftInteger;
            break;
        case SQL_BIGINT:
            f.type = FieldType::ftLargeint;
            break;
        case SQL_REAL:
        case SQL_FLOAT:
        case SQL_DOUBLE:
            f.type = FieldType::ftFloat;
            break;
        case SQL_DECIMAL:
        case SQL_NUMERIC:
            // As the native drivers have it: the same table gives the same file.
            f.type = FieldType::ftFMTBcd;
            // Precision and scale come from the column's size and digits, clamped to 0..1000 so a
            // driver's -1 or a huge value fits uint16_t: NUMERIC(10,2) gives precision 10 and
            // scale 2.
            f.precision = static_cast<std::uint16_t>(std::clamp<long long>(size, 0, 1000));
            f.scale = static_cast<std::uint16_t>(std::clamp<long long>(digits, 0, 1000));
            break;
        case SQL_TYPE_DATE:
        case SQL_DATE:
            f.type = FieldType::ftDate;
            break;
        case SQL_TYPE_TIME:
        case SQL_TIME:
        case kSsTime2:
            f.type = FieldType::ftTime;
            break;
        case SQL_TYPE_TIMESTAMP:
        case SQL_TIMESTAMP:
            f.type = FieldType::ftTimeStamp;
            break;
        case SQL_CHAR:
        case SQL_WCHAR:
            f.type = sized ? FieldType::ftFixedChar : FieldType::ftMemo;
            f.size = size32;
            break;
        case SQL_VARCHAR:
        case SQL_WVARCHAR:
            f.type = sized ? FieldType::ftString : FieldType::ftMemo;
            f.size = size32;
            break;
        case SQL_BINARY:
            f.type = sized ? FieldType::ftBytes : FieldType::ftBlob;
            f.size = size32;
            break;
        case SQL_VARBINARY:
            f.type = sized ? FieldType::ftVarBytes : FieldType::ftBlob;
            f.size = size32;
            break;
        case SQL_LONGVARBINARY:
            f.type = FieldType::ftBlob;
            break;
        case SQL_GUID:
            f.type = FieldType::ftGuid;
            f.size = 36;
            break;
        case kSsTimestampOffset:
            // The offset has no place in a date-time field: kept as its text.
            f.type = FieldType::ftString;
            f.size = 40;
            break;
        default:
            // Long text, XML, intervals and anything unknown: the driver's text form.
            f.type = FieldType::ftMemo;
            break;
    }
    // Only integer columns become auto-increment fields; an auto flag on any other type keeps the
    // type chosen above.
    if (autoInc && IsIntegerType(type)) f.type = FieldType::ftAutoInc;
    // Guarantees that no fixed-width string or bytes field has size zero: such a field becomes a
    // blob or memo according to whether the SQL type is binary.
    if (f.type == FieldType::ftString || f.type == FieldType::ftFixedChar ||
        f.type == FieldType::ftBytes || f.type == FieldType::ftVarBytes) {
        if (f.size == 0) f.type = IsBinaryType(type) ? FieldType::ftBlob : FieldType::ftMemo;
    }
    return f;
}

// The numbers in "(n)" or "(p, s)" of a declared type name; drivers for
// engines that keep the declared text (SQLite) report them unreliably.
bool DeclaredNumbers(std::string_view typeName, long long* first, long long* second) {
    // Examples: "DECIMAL(10, 2)" gives 10 and 2, "VARCHAR(20)" gives 20 and 0, while "TEXT" and
    // "CHAR(x)" give false. Blanks around the numbers are skipped; whatever follows them is not
    // looked at.
    const std::size_t open = typeName.find('(');
    if (open == std::string_view::npos) return false;
    std::string_view rest = typeName.substr(open + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), *first);
    if (r.ec != std::errc()) return false;
    rest.remove_prefix(static_cast<std::size_t>(r.ptr - rest.data()));
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    *second = 0;
    // A second number that cannot be read leaves 0 instead of failing the whole parse, so the
    // first number still counts.
    if (!rest.empty() && rest.front() == ',') {
        rest.remove_prefix(1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (std::from_chars(rest.data(), rest.data() + rest.size(), *second).ec != std::errc()) {
            *second = 0;
        }
    }
    return true;
}

// How a value of each storage class travels to and from the driver.
enum class Form : std::uint8_t {
    kInt,        // SQL_C_SBIGINT
    kDouble,     // SQL_C_DOUBLE
    kBit,        // SQL_C_BIT
    kDate,       // SQL_C_TYPE_DATE
    kTimestamp,  // SQL_C_TYPE_TIMESTAMP
    kTime,       // text: the C time struct has no fractions
    kDecimal,    // text
    kText,       // SQL_C_WCHAR
    kBinary,     // SQL_C_BINARY
    // Timestamps are written as text: some drivers cut the fraction of the C
    // struct to milliseconds.
    kTimestampText,
};

// Maps a field's storage class to the form used both for reads and for loads; importRows swaps
// kTimestamp for kTimestampText on datetime columns it writes.
Form FormOf(StorageClass s) {
    switch (s) {
        case StorageClass::kInt64:
            return Form::kInt;
        case StorageClass::kDouble:
            return Form::kDouble;
        case StorageClass::kBool:
            return Form::kBit;
        case StorageClass::kDate:
            return Form::kDate;
        case StorageClass::kTime:
            return Form::kTime;
        case StorageClass::kDateTime:
            return Form::kTimestamp;
        case StorageClass::kDecimal:
            return Form::kDecimal;
        case StorageClass::kText:
            return Form::kText;
        case StorageClass::kBytes:
            return Form::kBinary;
        case StorageClass::kVariant:
            break;  // no column is of this class; loads convert its values
    }
    return Form::kText;
}

// Forms whose values vary in length: they carry a byte count in the indicator, need room for a
// terminator and may have to be read again whole.
bool IsVariable(Form f) {
    return f == Form::kTime || f == Form::kDecimal || f == Form::kText || f == Form::kBinary ||
           f == Form::kTimestampText;
}

// The C type used to bind or read a column and to bind a load parameter: time, decimal and text
// timestamps travel as narrow SQL_C_CHAR text, plain text as UTF-16.
SQLSMALLINT ReadCType(Form f) {
    switch (f) {
        case Form::kInt:
            return SQL_C_SBIGINT;
        case Form::kDouble:
            return SQL_C_DOUBLE;
        case Form::kBit:
            return SQL_C_BIT;
        case Form::kDate:
            return SQL_C_TYPE_DATE;
        case Form::kTimestamp:
            return SQL_C_TYPE_TIMESTAMP;
        case Form::kTime:
        case Form::kDecimal:
        case Form::kTimestampText:
            return SQL_C_CHAR;
        case Form::kText:
            return SQL_C_WCHAR;
        case Form::kBinary:
            return SQL_C_BINARY;
    }
    return SQL_C_WCHAR;
}

// Bytes of one value in a fixed form; 0 marks the variable forms, whose width BoundWidth or the
// load batch decides.
std::size_t FixedSize(Form f) {
    switch (f) {
        case Form::kInt:
            return sizeof(SQLBIGINT);
        case Form::kDouble:
            return sizeof(SQLDOUBLE);
        case Form::kBit:
            return sizeof(SQLCHAR);
        case Form::kDate:
            return sizeof(SQL_DATE_STRUCT);
        case Form::kTimestamp:
            return sizeof(SQL_TIMESTAMP_STRUCT);
        default:
            return 0;
    }
}

// Bytes the driver puts after a variable value in a buffer.
std::size_t Terminator(Form f) {
    // The driver ends SQL_C_WCHAR data with a 2-byte NUL and SQL_C_CHAR data with a 1-byte one,
    // and binary data with none; a buffer's room for data is its width minus this.
    if (f == Form::kText) return sizeof(SQLWCHAR);
    if (f == Form::kBinary) return 0;
    return 1;
}

// Bytes of a bound buffer for one value of the field.
std::size_t BoundWidth(const FieldDef& f, Form form) {
    // Examples: VARCHAR(50) text gives (2 * 50 + 1) * 2 = 202 bytes, DECIMAL(10,2) gives max(14,
    // 48) = 48, BINARY(8) gives max(8, 16) = 16, and a memo gets kPrefixBytes.
    if (!IsVariable(form)) return FixedSize(form);
    switch (form) {
        case Form::kTime:
            return 32;
        case Form::kDecimal:
            return std::max<std::size_t>(f.precision + 4u, 48);
        case Form::kText:
            // A character may take two UTF-16 units.
            if (f.size > 0 && f.size <= kMaxBoundChars) return (2 * f.size + 1) * sizeof(SQLWCHAR);
            return kPrefixBytes;
        default:
            if (f.size > 0 && f.size <= kMaxBoundChars) return std::max<std::size_t>(f.size, 16);
            return kPrefixBytes;
    }
}

// ---------------------------------------------------------------------------
// Values.

bool ValidDate(const SQL_DATE_STRUCT& d) {
    // Rejects months outside 1..12 and days outside 1..31, such as a zero date, before
    // Date::FromYmd sees them.
    return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31;
}

// "hh:mm:ss[.fraction]"; fractions past microseconds are dropped.
bool ParseTimeText(std::string_view s, std::int64_t* micros) {
    // Example: "12:34:56.5" reads one fraction digit 5, scaled by five more tens to 500000, and
    // (12 * 60 + 34) * 60 + 56 = 45296 seconds, giving 45296500000 microseconds.
    auto two = [&](std::size_t at, int* out) {
        if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9')
            return false;
        *out = (s[at] - '0') * 10 + (s[at + 1] - '0');
        return true;
    };
    int h, m, sec;
    if (!two(0, &h) || s.size() < 8 || s[2] != ':' || !two(3, &m) || s[5] != ':' || !two(6, &sec)) {
        return false;
    }
    std::int64_t frac = 0;
    std::size_t pos = 8;
    if (pos < s.size() && s[pos] == '.') {
        int digits = 0;
        for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
            if (digits < 6) frac = frac * 10 + (s[pos] - '0');
        }
        for (; digits < 6; ++digits) frac *= 10;
    }
    // Text after the fraction fails the read; seconds up to 60 admit a leap second.
    if (pos != s.size() || h > 23 || m > 59 || sec > 60) return false;
    *micros = ((h * 60LL + m) * 60 + sec) * 1'000'000 + frac;
    return true;
}

// The driver's text of an exact number in our canonical form: drivers write
// "+1", ".5", "1." or "1.5E+3"; an exponent is expanded digit for digit.
// NaN and the infinities (PostgreSQL's numeric holds them) come in the
// driver's spelling, "NaN" or "nan", "-Infinity" or "-inf", and get ours.
bool CanonicalDecimal(std::string_view s, std::string& out) {
    out.clear();
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (util::EqualsIgnoringAsciiCase(s, "nan")) {
        out = dataset::cds::kDecimalNaN;
        return true;
    }
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (util::EqualsIgnoringAsciiCase(s, "inf") || util::EqualsIgnoringAsciiCase(s, "infinity")) {
        out = negative ? dataset::cds::kDecimalMinusInfinity : dataset::cds::kDecimalInfinity;
        return true;
    }
    // Collects the digits and the position of the first point: "-12.50" gives digits 1250 and
    // point 2. A second point or any other character ends the scan, and only an exponent may
    // follow.
    std::string digits;
    long long point = -1;  // digits before the point
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (c == '.' && point < 0) {
            point = static_cast<long long>(digits.size());
        } else {
            break;
        }
    }
    if (digits.empty()) return false;
    if (point < 0) point = static_cast<long long>(digits.size());
    if (i < s.size()) {
        if (s[i] != 'e' && s[i] != 'E') return false;
        std::string_view e = s.substr(i + 1);
        if (!e.empty() && e.front() == '+') e.remove_prefix(1);
        int exponent = 0;
        auto r = std::from_chars(e.data(), e.data() + e.size(), exponent);
        if (r.ec != std::errc() || r.ptr != e.data() + e.size() || exponent > 4096 ||
            exponent < -4096) {
            return false;
        }
        // The exponent moves the point: "1.5E+3" has digits 15 and point 1, moved to 4, so two
        // zeros are appended for 1500; "1.5E-3" moves it to -2, so two zeros are prepended, giving
        // 0015 with point 0 and the result 0.0015.
        point += exponent;
    }
    // Zeros where an exponent moved the point past the digits.
    if (point < 0) {
        digits.insert(0, static_cast<std::size_t>(-point), '0');
        point = 0;
    } else if (point > static_cast<long long>(digits.size())) {
        digits.append(static_cast<std::size_t>(point) - digits.size(), '0');
    }
    // Leading zeros of the integer part go except the last, and an empty integer part becomes 0;
    // the fraction keeps every digit, trailing zeros too, so ".50" gives 0.50 and the scale is
    // unchanged.
    std::string_view ip = std::string_view(digits).substr(0, static_cast<std::size_t>(point));
    const std::string_view fp = std::string_view(digits).substr(static_cast<std::size_t>(point));
    while (ip.size() > 1 && ip.front() == '0') ip.remove_prefix(1);
    // Zero has no sign.
    if (negative && digits.find_first_not_of('0') != std::string::npos) out += '-';
    out += ip.empty() ? std::string_view("0") : ip;
    if (!fp.empty()) {
        out += '.';
        out += fp;
    }
    // The assembled text still has to pass the dataset's own canonical check before the value
    // counts as read.
    return dataset::IsCanonicalDecimal(out);
}

// Decodes one value in its C form at p (len bytes for variable forms) into
// slot i; an empty return is success.
std::string Decode(Form form, const char* p, std::size_t len, DecodedRow& row, std::size_t i) {
    // slot is the row's numeric cell: integers, bits, dates as days and timestamps and times as
    // microseconds go there, while decimals, text and bytes go to the row's bytes.
    auto& slot = row.num_[i];
    switch (form) {
        case Form::kInt: {
            SQLBIGINT v;
            std::memcpy(&v, p, sizeof v);
            slot.i = v;
            return {};
        }
        case Form::kDouble: {
            SQLDOUBLE v;
            std::memcpy(&v, p, sizeof v);
            slot.d = v;
            return {};
        }
        case Form::kBit:
            // Any nonzero bit byte counts as true.
            slot.i = *p != 0;
            return {};
        case Form::kDate: {
            SQL_DATE_STRUCT d;
            std::memcpy(&d, p, sizeof d);
            if (!ValidDate(d)) return "has a date that is not a calendar date";
            slot.i = dataset::Date::FromYmd(d.year, d.month, d.day).days;
            return {};
        }
        case Form::kTimestamp: {
            SQL_TIMESTAMP_STRUCT t;
            std::memcpy(&t, p, sizeof t);
            if (!ValidDate({t.year, t.month, t.day}) || t.hour > 23 || t.minute > 59 ||
                t.second > 60 || t.fraction >= 1'000'000'000u) {
                return "has a timestamp that is not a calendar date and time";
            }
            const dataset::Date date = dataset::Date::FromYmd(t.year, t.month, t.day);
            // The struct's fraction is in nanoseconds; dividing by 1000 keeps microseconds, so
            // 123456789 becomes 123456.
            slot.i = dataset::DateTime::FromParts(
                         date, dataset::Time::FromHms(t.hour, t.minute, t.second,
                                                      static_cast<int>(t.fraction / 1000)))
                         .micros;
            return {};
        }
        case Form::kTime:
            if (!ParseTimeText(std::string_view(p, len), &slot.i)) {
                return "has a time of day that cannot be read: " +
                       std::string(std::string_view(p, len).substr(0, 40));
            }
            return {};
        case Form::kDecimal:
            // The canonical text is built in the row's per-column scratch string, which then
            // becomes the column's bytes.
            if (!CanonicalDecimal(std::string_view(p, len), row.scratch_[i])) {
                return "holds " + std::string(std::string_view(p, len).substr(0, 40)) +
                       ", which an exact decimal field cannot store";
            }
            row.bytes_[i] = row.scratch_[i];
            return {};
        case Form::kText:
            row.scratch_[i].clear();
            // len counts bytes; halved it gives the UTF-16 units, which become UTF-8 in scratch.
            AppendUtf8(p, len / sizeof(SQLWCHAR), row.scratch_[i]);
            row.bytes_[i] = row.scratch_[i];
            return {};
        case Form::kBinary:
            row.bytes_[i] = std::string_view(p, len);
            return {};
        // Only loads write timestamps as text; stream takes its forms from FormOf, which never
        // yields this one.
        case Form::kTimestampText:
            break;
    }
    return "cannot be read";
}

// A parameter value kept until the statement has run.
struct ParamSlot {
    SQLSMALLINT cType = SQL_C_CHAR;
    SQLSMALLINT sqlType = SQL_VARCHAR;
    SQLULEN size = 1;
    SQLSMALLINT digits = 0;
    // Sized as a timestamp struct, the largest C struct here, and aligned for the 8-byte integers
    // and doubles copied into it.
    alignas(8) char fixed[sizeof(SQL_TIMESTAMP_STRUCT)] = {};
    std::string var;
    // Byte length of a var value, 0 for a fixed one, or SQL_NULL_DATA; the driver reads it when
    // SQLExecute runs.
    SQLLEN indicator = 0;
    bool isVar = false;
};

// ---------------------------------------------------------------------------

struct ColumnDesc {
    FieldDef field;
    SQLSMALLINT sqlType = SQL_VARCHAR;
    // The driver's own type name, written as it is into CREATE TABLE scripts.
    std::string typeName;
    // Column size from SQLColumns, replaced by the declared (n) when the type name holds one.
    long long size = 0;
    long long digits = 0;
};

// Per-column state of a load: the destination's type and a batch of values.
struct LoadColumn {
    std::string name;
    FieldType type = FieldType::ftString;  // where values of other kinds convert to
    StorageClass storage = StorageClass::kText;
    Form form = Form::kText;
    SQLSMALLINT cType = SQL_C_WCHAR;
    SQLSMALLINT sqlType = SQL_VARCHAR;
    // Size declared to SQLBindParameter; bindLoad raises it to the longest value of a batch.
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    // Index in the source row of the field that feeds this column.
    std::size_t source = 0;
    StorageClass sourceStorage = StorageClass::kText;

    // The batch: fixed values back to back, or variable ones concatenated.
    std::vector<char> fixed;
    std::string var;
    std::vector<std::size_t> end;  // end offset in var of each row's value
    // Longest value appended since the last clear, in bytes; flush derives the array width from
    // it.
    std::size_t maxBytes = 0;
    // One entry per row of the batch, so its size is the batch's row count: a byte length, 0 for a
    // fixed value, or SQL_NULL_DATA.
    std::vector<SQLLEN> indicator;
    // The array handed to the driver: variable values padded to one width.
    std::vector<char> array;
    // Bytes between rows in array: the longest value plus the terminator plus one, rounded up to
    // even.
    std::size_t width = 0;

    // Called after each flush; array and width are left alone, as the next flush rebuilds them.
    void clear() {
        fixed.clear();
        var.clear();
        end.clear();
        indicator.clear();
        maxBytes = 0;
    }
    // Forgets the values of the last row.
    void dropLast() {
        // Example: with end {3, 7} and 7 bytes in var, dropping the last row leaves end {3} and 3
        // bytes; a fixed column is trimmed to rows times FixedSize.
        indicator.pop_back();
        if (IsVariable(form)) {
            end.pop_back();
            var.resize(end.empty() ? 0 : end.back());
        } else {
            fixed.resize(indicator.size() * FixedSize(form));
        }
    }
};

// Owns one environment and one connection handle, freed in the destructor; each statement a method
// allocates from dbc_ is freed through StmtPtr before that method returns.
class OdbcConnection final : public Connection {
public:
    OdbcConnection(ConnectParams params, SQLHENV env, SQLHDBC dbc)
        : Connection(params.alias), params_(std::move(params)), env_(env), dbc_(dbc) {}

    ~OdbcConnection() override {
        // SQLDisconnect refuses a connection in manual-commit mode with a transaction open, so an
        // open one is rolled back first.
        if (inTxn_) SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
        SQLDisconnect(dbc_);
        // The connection handle goes before the environment it was allocated from.
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
    }

    // Reads what the driver can do; sets up the session where the engine needs it.
    Status init();

    Status execute(std::string_view sql) override { return execute(sql, {}); }

    // Every further result of the statement is read and discarded, so an error in a later
    // statement of a batch still reaches the caller.
    Status execute(std::string_view sql, std::span<const dataset::Value> params) override {
        const std::string what = "the statement failed";
        auto st = prepareBound(sql, params, what);
        if (!st.ok()) return st.status();
        return drainResults(st->get(), what);
    }

    Status query(std::string_view sql, RowSink& sink) override { return query(sql, {}, sink); }

    Status query(std::string_view sql, std::span<const dataset::Value> params,
                 RowSink& sink) override {
        const std::string what = "the query failed";
        auto st = prepareBound(sql, params, what);
        if (!st.ok()) return st.status();
        SQLHSTMT h = st->get();
        // Statements before the one with rows (SET ...; SELECT ...) are passed over.
        SQLSMALLINT columns = 0;
        for (;;) {
            if (!SQL_SUCCEEDED(SQLNumResultCols(h, &columns)))
                return fail(SQL_HANDLE_STMT, h, what);
            if (columns > 0) break;
            const SQLRETURN rc = SQLMoreResults(h);
            // A statement with no result set at all gives the sink an empty field list and no
            // rows.
            if (rc == SQL_NO_DATA) return sink.begin({});
            if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, h, what);
        }
        FieldDefs fields;
        for (SQLSMALLINT i = 1; i <= columns; ++i) {
            std::u16string name(256, u'\0');
            SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = SQL_NULLABLE_UNKNOWN;
            SQLULEN size = 0;
            if (!SQL_SUCCEEDED(SQLDescribeColW(h, static_cast<SQLUSMALLINT>(i), W(name),
                                               static_cast<SQLSMALLINT>(name.size()), &nameLength,
                                               &type, &size, &digits, &nullable))) {
                return fail(SQL_HANDLE_STMT, h, what);
            }
            // nameLength may exceed the 256-unit buffer for a long name; the name is cut to the
            // 255 units that fit before the terminator.
            name.resize(std::min<std::size_t>(std::max<SQLSMALLINT>(nameLength, 0), 255));
            // Result columns never get a NOT NULL or auto-increment flag; only describe asks the
            // catalogue for those.
            fields.push_back(
                FieldFor(Utf8(name), type, static_cast<long long>(size), digits, false, false));
        }
        if (Status s = stream(h, fields, sink, what); !s.ok()) return s;
        // A second set of rows would be lost without a word.
        const SQLRETURN rc = SQLMoreResults(h);
        if (rc == SQL_NO_DATA) return Status::Ok();
        if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, h, what);
        SQLSMALLINT more = 0;
        // Another result with columns is an error, while results without columns, such as row
        // counts, are drained.
        if (SQL_SUCCEEDED(SQLNumResultCols(h, &more)) && more > 0) {
            return DriverError(params_, what, "the statement returns more than one set of rows");
        }
        return drainResults(h, what);
    }

    Result<std::vector<TableRef>> listTables() override;
    Result<dataset::FieldDefs> tableColumns(const TableRef& table) override {
        auto desc = describe(table);
        if (!desc.ok()) return desc.status();
        FieldDefs fields;
        for (ColumnDesc& c : *desc) fields.push_back(std::move(c.field));
        return fields;
    }
    Result<std::vector<IndexInfo>> tableIndexes(const TableRef& table) override;
    Result<std::string> createTableScript(const TableRef& table) override;
    Status exportTable(const TableRef& table, RowSink& sink) override;
    Result<LoadReport> importRows(const TableRef& table, const std::vector<std::string>& columns,
                                  const dataset::FieldDefs& columnTypes,
                                  const std::vector<int>& sourceIndex, dataset::CdsReader& source,
                                  const ImportOptions& options) override;

    Status begin() override {
        if (inTxn_)
            return DriverError(params_, "cannot begin a transaction", "one is already open");
        // Turning autocommit off starts the transaction; ODBC has no separate call to begin one.
        if (!SQL_SUCCEEDED(SQLSetConnectAttrW(dbc_, SQL_ATTR_AUTOCOMMIT,
                                              reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                              SQL_IS_UINTEGER))) {
            return fail(SQL_HANDLE_DBC, dbc_, "cannot begin a transaction");
        }
        inTxn_ = true;
        return Status::Ok();
    }
    Status commit() override { return endTransaction(SQL_COMMIT, "cannot commit"); }
    Status rollback() override { return endTransaction(SQL_ROLLBACK, "cannot roll back"); }
    bool inTransaction() const override { return inTxn_; }

    std::string quoteIdentifier(std::string_view name) const override {
        // A one-character quote inside the name is doubled: with a double quote, the name a"b
        // becomes "a""b". A multi-character quote from the driver goes around the name with no
        // doubling.
        std::string out = quote_;
        for (char c : name) {
            out += c;
            if (quote_.size() == 1 && c == quote_[0]) out += c;
        }
        out += quote_;
        return out;
    }

private:
    Status error(std::string_view what, std::string text) const {
        // The password may come back as the driver saw it: in braces.
        text = ScrubSecret(std::move(text), ConnectValue(params_.password));
        return DriverError(params_, what, std::move(text));
    }
    // Reads the diagnostics at once, since the next ODBC call on the same handle replaces them.
    Status fail(SQLSMALLINT type, SQLHANDLE h, std::string_view what) const {
        return error(what, DiagText(ReadDiagnostics(type, h)));
    }

    Result<StmtPtr> newStatement(std::string_view what) {
        SQLHSTMT h = SQL_NULL_HSTMT;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h))) {
            return fail(SQL_HANDLE_DBC, dbc_, what);
        }
        return StmtPtr(h);
    }

    // Malformed UTF-8 fails the whole call instead of sending a part, as AppendUtf16 stops at the
    // first bad byte.
    Result<std::u16string> wide(std::string_view text, std::string_view what) const {
        std::u16string w;
        w.reserve(text.size() + 1);
        if (!AppendUtf16(text, w)) return error(what, "the text is not valid UTF-8");
        return w;
    }

    // Prepares a statement and binds its "?" placeholders to params; the
    // statement has run when this returns.
    Result<StmtPtr> prepareBound(std::string_view sql, std::span<const dataset::Value> params,
                                 std::string_view what);

    // Reads every further result of a statement that ran; the first error wins.
    Status drainResults(SQLHSTMT h, std::string_view what) {
        for (;;) {
            const SQLRETURN rc = SQLMoreResults(h);
            if (rc == SQL_NO_DATA) return Status::Ok();
            if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, h, what);
        }
    }

    // Streams the current result of h, whose columns are fields, into sink.
    Status stream(SQLHSTMT h, const FieldDefs& fields, RowSink& sink, std::string_view what);

    // Reads the whole value of column col, in pieces, into out (its C form);
    // *isNull tells a NULL.
    Status readWhole(SQLHSTMT h, SQLUSMALLINT col, Form form, std::string& out, bool* isNull,
                     std::string_view what);
    // The same for a value of a fixed C form.
    Status readFixed(SQLHSTMT h, SQLUSMALLINT col, Form form, std::string& out, bool* isNull,
                     std::string_view what);

    // A failed commit is followed by a rollback whose result is not checked; autocommit then goes
    // back on and inTxn_ is cleared in every case, so the returned Status is the only trace of a
    // failure.
    Status endTransaction(SQLSMALLINT kind, std::string_view what) {
        if (!inTxn_) return DriverError(params_, what, "no transaction is open");
        Status s;
        if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_, kind))) {
            s = fail(SQL_HANDLE_DBC, dbc_, what);
            if (kind == SQL_COMMIT) SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
        }
        SQLSetConnectAttrW(dbc_, SQL_ATTR_AUTOCOMMIT,
                           reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), SQL_IS_UINTEGER);
        inTxn_ = false;
        return s;
    }

    // Catalogue results are small: every cell as text (nullopt for NULL).
    using CatalogRow = std::vector<std::optional<std::string>>;
    Result<std::vector<CatalogRow>> readCatalog(SQLHSTMT h, SQLSMALLINT rc, std::string_view what);

    // A search pattern that matches the name only.
    std::u16string pattern(std::string_view name) const {
        std::u16string w;
        std::u16string plain;
        AppendUtf16(name, plain);
        for (char16_t c : plain) {
            if (!escape_.empty() && (c == u'_' || c == u'%' || c == escape_[0])) w += escape_;
            w += c;
        }
        return w;
    }

    // The schema a name without one means: the engine's current one where
    // we know how to ask, else "" (the driver's own choice).
    const std::string& defaultSchema();
    std::string schemaOf(const TableRef& table) {
        return table.schema.empty() ? defaultSchema() : table.schema;
    }

    Result<std::vector<ColumnDesc>> describe(const TableRef& table);
    Result<std::vector<std::string>> primaryKey(const TableRef& table, std::string* name);

    // Loads: binds the batch's arrays from row first on, count rows.
    Status bindLoad(SQLHSTMT h, std::vector<LoadColumn>& cols, std::size_t first, std::size_t count,
                    std::string_view what);
    // Appends one source value for column c; false with *problem when it
    // cannot be stored in the column's type.
    static bool appendValue(LoadColumn& c, const dataset::RowView& row, std::string* problem);

    // Compares SQL_DBMS_NAME exactly as init read it.
    bool isPostgres() const { return dbms_ == "PostgreSQL"; }

    ConnectParams params_;
    SQLHENV env_;
    SQLHDBC dbc_;
    bool inTxn_ = false;
    std::string quote_ = "\"";
    std::u16string escape_;  // the search pattern escape; empty when the driver has none
    // SQL_GETDATA_EXTENSIONS bits; stream binds columns only when bound, any-column and any-order
    // access are all set, and uses blocks with variable columns only with SQL_GD_BLOCK too.
    SQLUINTEGER getData_ = 0;
    // When set, importRows sends up to kLoadRows rows per execution as column-wise arrays instead
    // of one row at a time.
    bool paramArrays_ = false;
    std::string dbms_;
    // Cached on first use, an empty answer included, so the schema query runs at most once per
    // connection.
    std::optional<std::string> defaultSchema_;
};

Status OdbcConnection::init() {
    // Names and quote characters are ASCII: the narrow call, whose length
    // the driver sets. Through the wide one the driver manager looks for the
    // end of the text itself, and some drivers (MDBTools) leave it unterminated.
    auto infoText = [&](SQLUSMALLINT info) {
        // The driver gets 255 of the 256 bytes; the reported length is capped at 255 and the text
        // cut at the first NUL inside it, so a misreported or unterminated value still gives a
        // bounded string.
        char buf[256] = {};
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetInfo(dbc_, info, buf, sizeof buf - 1, &length)))
            return std::string();
        const auto n = std::min<std::size_t>(std::max<SQLSMALLINT>(length, 0), sizeof buf - 1);
        return std::string(buf, ::strnlen(buf, n));
    };
    // dbms_ selects the engine-specific steps in init, defaultSchema, listTables and importRows.
    dbms_ = infoText(SQL_DBMS_NAME);
    // A quote of "[" would need "]" to close; a blank means none. Both take
    // the standard's double quote.
    if (const std::string q = infoText(SQL_IDENTIFIER_QUOTE_CHAR);
        !q.empty() && q != " " && q != "[") {
        quote_ = q;
    }
    // The escape is kept only when it is exactly one UTF-16 unit, since pattern compares each
    // character with its first unit.
    AppendUtf16(infoText(SQL_SEARCH_PATTERN_ESCAPE), escape_);
    if (escape_.size() != 1) escape_.clear();
    // A driver that cannot answer counts as supporting no extensions, so every value is then read
    // with SQLGetData.
    if (!SQL_SUCCEEDED(SQLGetInfoW(dbc_, SQL_GETDATA_EXTENSIONS, &getData_, 0, nullptr))) {
        getData_ = 0;
    }
    // Arrays of parameters only where the driver says what became of each row.
    SQLUINTEGER rowCounts = 0;
    // Either of the two defined answers turns arrays on; a failed call or any other answer leaves
    // loads at one row per execution.
    paramArrays_ =
        SQL_SUCCEEDED(SQLGetInfoW(dbc_, SQL_PARAM_ARRAY_ROW_COUNTS, &rowCounts, 0, nullptr)) &&
        (rowCounts == SQL_PARC_BATCH || rowCounts == SQL_PARC_NO_BATCH);
    if (isPostgres()) {
        // Wall-clock timestamps read back as written, whatever the server's zone.
        if (Status s = execute("SET TimeZone = 'UTC'"); !s.ok()) return s;
    }
    return Status::Ok();
}

Result<StmtPtr> OdbcConnection::prepareBound(std::string_view sql,
                                             std::span<const dataset::Value> params,
                                             std::string_view what) {
    // The SQL is converted before a statement is allocated, so malformed UTF-8 costs no handle.
    auto text = wide(sql, what);
    if (!text.ok()) return text.status();
    auto st = newStatement(what);
    if (!st.ok()) return st.status();
    SQLHSTMT h = st->get();
    // Without parameters the text runs directly; SQL_NO_DATA, as from an UPDATE that matched no
    // row, counts as success.
    if (params.empty()) {
        const SQLRETURN rc = SQLExecDirectW(h, W(*text), SQL_NTS);
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return fail(SQL_HANDLE_STMT, h, what);
        return st;
    }
    if (!SQL_SUCCEEDED(SQLPrepareW(h, W(*text), SQL_NTS))) return fail(SQL_HANDLE_STMT, h, what);
    SQLSMALLINT count = 0;
    // The count is checked only when the driver can report it; a mismatch is reported as the
    // caller's error, not the driver's.
    if (SQL_SUCCEEDED(SQLNumParams(h, &count)) &&
        static_cast<std::size_t>(count) != params.size()) {
        return Status::InvalidArgument(params_.alias + ": the statement has " +
                                       std::to_string(count) + " placeholders but " +
                                       std::to_string(params.size()) + " values were given");
    }
    // All slots exist before any is bound and the vector is never resized afterwards, so the data
    // and indicator addresses bound below stay valid until SQLExecute.
    std::vector<ParamSlot> slots(params.size());
    for (std::size_t k = 0; k < params.size(); ++k) {
        const dataset::Value& v = params[k];
        ParamSlot& p = slots[k];
        // Only the driver knows whether a string goes to text or to bytes, and
        // the type of a NULL.
        SQLSMALLINT described = 0;
        bool knows = false;
        // The driver is asked only about NULLs and strings; when it cannot answer, knows stays
        // false and the defaults below apply.
        if (v.isNull() || v.asString()) {
            SQLULEN describedSize = 0;
            SQLSMALLINT describedDigits = 0, nullable = 0;
            knows = SQL_SUCCEEDED(SQLDescribeParam(h, static_cast<SQLUSMALLINT>(k + 1), &described,
                                                   &describedSize, &describedDigits, &nullable));
        }
        if (v.isNull()) {
            // A NULL takes the described SQL type when there is one, else VARCHAR; its C type
            // stays SQL_C_CHAR.
            p.sqlType = knows && described != 0 ? described : SQL_VARCHAR;
            p.indicator = SQL_NULL_DATA;
        } else if (auto x = v.asBool()) {
            p.cType = SQL_C_BIT, p.sqlType = SQL_BIT;
            p.fixed[0] = *x ? 1 : 0;
        } else if (auto x = v.asInt()) {
            p.cType = SQL_C_SBIGINT, p.sqlType = SQL_BIGINT, p.size = 19;
            std::memcpy(p.fixed, x, sizeof *x);
        } else if (auto x = v.asDouble()) {
            p.cType = SQL_C_DOUBLE, p.sqlType = SQL_DOUBLE, p.size = 15;
            std::memcpy(p.fixed, x, sizeof *x);
        } else if (auto x = v.asDecimal()) {
            p.cType = SQL_C_CHAR, p.sqlType = SQL_DECIMAL, p.isVar = true;
            p.var = x->text;
            // Scale counts the characters after the point and precision the digits: "-123.45"
            // gives digits 2 and size 5.
            const std::size_t dot = x->text.find('.');
            p.digits =
                static_cast<SQLSMALLINT>(dot == std::string::npos ? 0 : x->text.size() - dot - 1);
            p.size = std::max<SQLULEN>(std::count_if(x->text.begin(), x->text.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; }),
                                       1);
        } else if (auto x = v.asDate()) {
            p.cType = SQL_C_TYPE_DATE, p.sqlType = SQL_TYPE_DATE, p.size = 10;
            int y;
            unsigned m, d;
            x->toYmd(&y, &m, &d);
            const SQL_DATE_STRUCT date{static_cast<SQLSMALLINT>(y), static_cast<SQLUSMALLINT>(m),
                                       static_cast<SQLUSMALLINT>(d)};
            std::memcpy(p.fixed, &date, sizeof date);
        } else if (auto x = v.asTime()) {
            // Size 15 is the length of hh:mm:ss plus a point and six digits; timestamps below use
            // 26, the same with a date and a blank in front.
            p.cType = SQL_C_CHAR, p.sqlType = SQL_TYPE_TIME, p.isVar = true;
            p.var = x->toString();
            p.size = 15, p.digits = 6;
        } else if (auto x = v.asDateTime()) {
            // As text: some drivers cut the fraction of the C struct to milliseconds.
            p.cType = SQL_C_CHAR, p.sqlType = SQL_TYPE_TIMESTAMP, p.isVar = true;
            p.var = x->toString();
            p.size = 26, p.digits = 6;
        } else if (auto x = v.asString()) {
            std::u16string w;
            // A string goes as UTF-16 text unless the driver described a binary parameter, the
            // string holds a NUL byte, or it is not valid UTF-8; then its bytes go unchanged.
            const bool text = !(knows && IsBinaryType(described)) &&
                              x->find('\0') == std::string::npos && AppendUtf16(*x, w);
            p.isVar = true;
            if (text) {
                p.cType = SQL_C_WCHAR;
                // Past kMaxBoundChars units the long variant of the type is declared; size counts
                // UTF-16 units and is at least 1, so an empty string still has a valid column
                // size.
                p.sqlType = w.size() > kMaxBoundChars ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
                p.var.assign(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(char16_t));
                p.size = std::max<SQLULEN>(w.size(), 1);
            } else {
                p.cType = SQL_C_BINARY;
                p.sqlType = x->size() > kMaxBoundChars ? SQL_LONGVARBINARY : SQL_VARBINARY;
                p.var = *x;
                p.size = std::max<SQLULEN>(x->size(), 1);
            }
        } else if (auto x = v.asBytes()) {
            p.cType = SQL_C_BINARY, p.isVar = true;
            p.sqlType = x->data.size() > kMaxBoundChars ? SQL_LONGVARBINARY : SQL_VARBINARY;
            p.var = x->data;
            p.size = std::max<SQLULEN>(x->data.size(), 1);
        }
        // The indicator carries the exact byte count, so var values need no terminator and may
        // hold NUL bytes.
        if (p.isVar) p.indicator = static_cast<SQLLEN>(p.var.size());
    }
    for (std::size_t k = 0; k < slots.size(); ++k) {
        ParamSlot& p = slots[k];
        SQLPOINTER data =
            p.isVar ? static_cast<SQLPOINTER>(p.var.data()) : static_cast<SQLPOINTER>(p.fixed);
        // The buffer length matters only for var values; the driver reads a fixed value by the
        // size of its C type.
        const SQLLEN length = p.isVar ? static_cast<SQLLEN>(p.var.size()) : 0;
        if (!SQL_SUCCEEDED(SQLBindParameter(h, static_cast<SQLUSMALLINT>(k + 1), SQL_PARAM_INPUT,
                                            p.cType, p.sqlType, p.size, p.digits, data, length,
                                            &p.indicator))) {
            return fail(SQL_HANDLE_STMT, h, what);
        }
    }
    const SQLRETURN rc = SQLExecute(h);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return fail(SQL_HANDLE_STMT, h, what);
    // The parameters are read by SQLExecute; nothing later looks at them.
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    return st;
}

Status OdbcConnection::readWhole(SQLHSTMT h, SQLUSMALLINT col, Form form, std::string& out,
                                 bool* isNull, std::string_view what) {
    // SQLGetData leaves room for the terminator at the end of each piece, so a call returns at
    // most piece - term bytes of data.
    const std::size_t term = Terminator(form);
    const SQLSMALLINT cType = ReadCType(form);
    out.clear();
    *isNull = false;
    std::size_t piece = kPieceBytes;
    // Example for text: the first piece is 65536 bytes with room 65534; an indicator of 100000
    // makes the next piece 100000 - 65534 + 2 = 34468 bytes, whose call returns the remaining
    // 34466 and ends the loop.
    for (bool first = true;; first = false) {
        const std::size_t at = out.size();
        out.resize(at + piece);
        SQLLEN indicator = 0;
        const SQLRETURN rc =
            SQLGetData(h, col, cType, out.data() + at, static_cast<SQLLEN>(piece), &indicator);
        // SQL_NO_DATA after a first piece means the value is used up, the ending when the driver
        // reported SQL_NO_TOTAL; on the first call it counts as a failure.
        if (rc == SQL_NO_DATA && !first) {
            out.resize(at);
            return Status::Ok();
        }
        if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, h, what);
        if (indicator == SQL_NULL_DATA) {
            out.clear();
            *isNull = true;
            return Status::Ok();
        }
        const std::size_t room = piece - term;
        if (indicator == SQL_NO_TOTAL || static_cast<std::size_t>(indicator) > room) {
            // More to come; when the driver says how much, the next piece takes it all.
            out.resize(at + room);
            if (indicator != SQL_NO_TOTAL) {
                piece = static_cast<std::size_t>(indicator) - room + term;
                piece += piece % 2;  // whole UTF-16 units
            }
            continue;
        }
        out.resize(at + static_cast<std::size_t>(indicator));
        return Status::Ok();
    }
}

Status OdbcConnection::readFixed(SQLHSTMT h, SQLUSMALLINT col, Form form, std::string& out,
                                 bool* isNull, std::string_view what) {
    // out is sized for the fixed C struct or number, which SQLGetData fills whole.
    out.assign(FixedSize(form), '\0');
    SQLLEN indicator = 0;
    SQLRETURN rc = SQLGetData(h, col, ReadCType(form), out.data(), static_cast<SQLLEN>(out.size()),
                              &indicator);
    if (!SQL_SUCCEEDED(rc) && form == Form::kInt) {
        // Drivers of the ODBC 2 era (MDBTools) have no 64-bit C integer: the
        // number's text instead.
        char text[32] = {};
        rc = SQLGetData(h, col, SQL_C_CHAR, text, sizeof text, &indicator);
        if (SQL_SUCCEEDED(rc) && indicator != SQL_NULL_DATA) {
            const std::size_t length = std::min<std::size_t>(
                static_cast<std::size_t>(std::max<SQLLEN>(indicator, 0)), sizeof text - 1);
            SQLBIGINT v = 0;
            // Text that is not wholly one integer is refused, naming the column by its number.
            if (std::from_chars(text, text + length, v).ptr != text + length) {
                return DriverError(params_, what,
                                   "column " + std::to_string(col) + " holds " +
                                       std::string(text, length) + ", which is no integer");
            }
            std::memcpy(out.data(), &v, sizeof v);
        }
    }
    if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, h, what);
    *isNull = indicator == SQL_NULL_DATA;
    return Status::Ok();
}

Status OdbcConnection::stream(SQLHSTMT h, const FieldDefs& fields, RowSink& sink,
                              std::string_view what) {
    // The sink learns the fields even when there are no columns or no rows; with no columns
    // nothing is fetched.
    if (Status s = sink.begin(fields); !s.ok()) return s;
    const std::size_t n = fields.size();
    if (n == 0) return Status::Ok();

    struct Column {
        Form form;
        std::size_t width = 0;  // 0: read with SQLGetData
        std::vector<char> buffer;
        std::vector<SQLLEN> indicator;
        // Value read again whole with SQLGetData; the string is reused from row to row.
        std::string whole;
    };
    std::vector<Column> cols(n);
    // Binding needs SQLGetData on bound columns, in any order, to read a
    // value that did not fit; without that every value is read with it.
    const SQLUINTEGER needed = SQL_GD_BOUND | SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER;
    const bool bind = (getData_ & needed) == needed;
    bool variable = false;
    std::size_t rowBytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The form follows the field's storage class, the same mapping a load uses apart from
        // timestamps.
        cols[i].form = FormOf(dataset::StorageClassOf(fields[i].type));
        if (bind) cols[i].width = BoundWidth(fields[i], cols[i].form);
        // rowBytes sums the bound widths plus one indicator per column; an unbound column adds
        // only its indicator.
        rowBytes += cols[i].width + sizeof(SQLLEN);
        variable = variable || IsVariable(cols[i].form);
    }
    // Blocks of rows where a value cut short can be read again inside one.
    SQLULEN rows = 1;
    if (bind && (!variable || (getData_ & SQL_GD_BLOCK))) {
        // Example: columns of 202, 8 and 48 bytes plus three 8-byte indicators make 282 bytes a
        // row; 1048576 / 282 = 3718, cut to 1024.
        rows = std::clamp<SQLULEN>(kBlockBytes / rowBytes, 1, kMaxBlockRows);
    }
    if (rows > 1) {
        if (!SQL_SUCCEEDED(SQLSetStmtAttrW(h, SQL_ATTR_ROW_ARRAY_SIZE,
                                           reinterpret_cast<SQLPOINTER>(rows), 0))) {
            // A driver that refuses arrays of rows falls back to one row per fetch, where each
            // cut-short value is read without SQLSetPos.
            rows = 1;
        } else {
            SQLULEN granted = rows;
            SQLGetStmtAttrW(h, SQL_ATTR_ROW_ARRAY_SIZE, &granted, 0, nullptr);
            // The driver may grant fewer rows than asked; a larger answer is cut to rows, for
            // which the buffers are sized.
            rows = std::clamp<SQLULEN>(granted, 1, rows);
        }
    }
    SQLULEN fetched = 0;
    std::vector<SQLUSMALLINT> status(rows, SQL_ROW_SUCCESS);
    // The driver writes fetched and status on every SQLFetch, so both must live until unbind
    // resets the attributes.
    SQLSetStmtAttrW(h, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    SQLSetStmtAttrW(h, SQL_ATTR_ROW_STATUS_PTR, status.data(), 0);
    // The buffers live here; the statement may go on to further results.
    struct Unbind {
        SQLHSTMT h;
        ~Unbind() {
            SQLFreeStmt(h, SQL_UNBIND);
            SQLSetStmtAttrW(h, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
            SQLSetStmtAttrW(h, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
            SQLSetStmtAttrW(h, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
        }
    } unbind{h};
    for (std::size_t i = 0; i < n; ++i) {
        Column& c = cols[i];
        if (c.width == 0) continue;
        // Column-wise binding: row r of a column sits at r * width in its buffer, with its
        // indicator at index r.
        c.buffer.assign(c.width * rows, 0);
        c.indicator.assign(rows, 0);
        if (!SQL_SUCCEEDED(SQLBindCol(h, static_cast<SQLUSMALLINT>(i + 1), ReadCType(c.form),
                                      c.buffer.data(), static_cast<SQLLEN>(c.width),
                                      c.indicator.data()))) {
            return fail(SQL_HANDLE_STMT, h, what);
        }
    }

    DecodedRow row(n);
    std::uint64_t rowNumber = 0;
    for (;;) {
        fetched = 0;
        const SQLRETURN rc = SQLFetch(h);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, h, what);
        // With one row per fetch the count is taken as 1 whatever fetched holds.
        const SQLULEN count = rows == 1 ? 1 : fetched;
        for (SQLULEN r = 0; r < count; ++r) {
            if (rows > 1) {
                // Slots without a row are passed over; a row in error ends the stream with the
                // statement's diagnostics.
                if (status[r] == SQL_ROW_NOROW) continue;
                if (status[r] == SQL_ROW_ERROR) return fail(SQL_HANDLE_STMT, h, what);
            }
            ++rowNumber;
            // SQLGetData reads the current row; inside a block the cursor is first put on row r,
            // at most once per row.
            bool positioned = rows == 1;
            for (std::size_t i = 0; i < n; ++i) {
                Column& c = cols[i];
                const auto col = static_cast<SQLUSMALLINT>(i + 1);
                const char* p = nullptr;
                std::size_t len = 0;
                bool whole = c.width == 0;
                if (!whole) {
                    const SQLLEN ind = c.indicator[r];
                    if (ind == SQL_NULL_DATA) {
                        row.null_[i] = 1;
                        continue;
                    }
                    p = c.buffer.data() + r * c.width;
                    len = FixedSize(c.form);
                    if (IsVariable(c.form)) {
                        const std::size_t room = c.width - Terminator(c.form);
                        // A value longer than the room, or one whose total the driver did not
                        // give, was cut short and is read again whole.
                        whole = ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > room;
                        len = static_cast<std::size_t>(std::max<SQLLEN>(ind, 0));
                    }
                }
                if (whole) {
                    // Cut short in its buffer (or never bound): read it all.
                    if (!positioned) {
                        // SQLSetPos counts rows from 1.
                        if (!SQL_SUCCEEDED(SQLSetPos(h, static_cast<SQLSETPOSIROW>(r + 1),
                                                     SQL_POSITION, SQL_LOCK_NO_CHANGE))) {
                            return fail(SQL_HANDLE_STMT, h, what);
                        }
                        positioned = true;
                    }
                    bool isNull = false;
                    // Fixed values come here only when unbound, read by readFixed; variable ones
                    // go through readWhole.
                    Status s = IsVariable(c.form)
                                   ? readWhole(h, col, c.form, c.whole, &isNull, what)
                                   : readFixed(h, col, c.form, c.whole, &isNull, what);
                    if (!s.ok()) return s;
                    p = c.whole.data();
                    len = c.whole.size();
                    if (isNull) {
                        row.null_[i] = 1;
                        continue;
                    }
                }
                row.null_[i] = 0;
                // Errors name the row counted across all blocks and the column by name, followed
                // by Decode's text.
                if (std::string problem = Decode(c.form, p, len, row, i); !problem.empty()) {
                    return DriverError(params_, what,
                                       "row " + std::to_string(rowNumber) + ", column " +
                                           fields[i].name + " " + problem);
                }
            }
            // The same DecodedRow is refilled for every row, so what the sink receives holds only
            // until the next row.
            if (Status s = sink.row(row); !s.ok()) return s;
        }
    }
    return Status::Ok();
}

const std::string& OdbcConnection::defaultSchema() {
    if (defaultSchema_) return *defaultSchema_;
    // Only PostgreSQL and SQL Server are asked, by their DBMS names; for other engines the schema
    // stays empty and catalogue calls pass none.
    const char* sql = nullptr;
    if (isPostgres()) {
        sql = "SELECT pg_catalog.current_schema()";
    } else if (dbms_ == "Microsoft SQL Server") {
        sql = "SELECT SCHEMA_NAME()";
    }
    std::string schema;
    if (sql) {
        struct First : RowSink {
            Status begin(const FieldDefs&) override { return Status::Ok(); }
            // Keeps the first non-NULL value; later rows are ignored.
            Status row(const ResultRow& r) override {
                if (value.empty() && !r.isNull(0)) value = std::string(r.getBytes(0));
                return Status::Ok();
            }
            std::string value;
        } first;
        // A failed query leaves the schema empty, and that empty answer is cached like any other.
        if (query(sql, first).ok()) schema = first.value;
    }
    defaultSchema_ = schema;
    return *defaultSchema_;
}

Result<std::vector<OdbcConnection::CatalogRow>> OdbcConnection::readCatalog(SQLHSTMT h,
                                                                            SQLSMALLINT rc,
                                                                            std::string_view what) {
    // rc is the result of the catalogue call that filled h, so its failure is reported with h's
    // diagnostics.
    if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, h, what);
    SQLSMALLINT columns = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(h, &columns))) return fail(SQL_HANDLE_STMT, h, what);
    std::vector<CatalogRow> rows;
    std::string cell;
    for (;;) {
        const SQLRETURN f = SQLFetch(h);
        if (f == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(f)) return fail(SQL_HANDLE_STMT, h, what);
        CatalogRow row;
        for (SQLSMALLINT i = 1; i <= columns; ++i) {
            bool isNull = false;
            // Every cell is read as UTF-16 text whatever its type, then converted: two bytes a
            // unit, so cell.size() / 2 units.
            if (Status s =
                    readWhole(h, static_cast<SQLUSMALLINT>(i), Form::kText, cell, &isNull, what);
                !s.ok()) {
                return s;
            }
            if (isNull) {
                // A NULL cell is kept as nullopt, so Number and callers testing the cell can tell
                // it from empty text.
                row.emplace_back();
            } else {
                std::string text;
                AppendUtf8(cell.data(), cell.size() / 2, text);
                row.emplace_back(std::move(text));
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<long long> Number(const std::vector<std::optional<std::string>>& row,
                                std::size_t column) {
    // nullopt for a missing column, a NULL or text that does not begin with a number; only a
    // leading number is needed, so "12 " gives 12.
    if (column >= row.size() || !row[column]) return std::nullopt;
    const std::string& s = *row[column];
    long long v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc()) return std::nullopt;
    return v;
}

std::string Text(const std::vector<std::optional<std::string>>& row, std::size_t column) {
    // An empty string for a missing column or a NULL cell alike.
    return column < row.size() && row[column] ? *row[column] : std::string();
}

Result<std::vector<TableRef>> OdbcConnection::listTables() {
    const std::string what = "cannot list the tables";
    auto st = newStatement(what);
    if (!st.ok()) return st.status();
    // SQLTables with no catalog or schema filter, every table name and the type TABLE.
    std::u16string all = u"%", type = u"TABLE";
    auto rows = readCatalog(
        st->get(), SQLTablesW(st->get(), nullptr, 0, nullptr, 0, W(all), SQL_NTS, W(type), SQL_NTS),
        what);
    if (!rows.ok()) return rows.status();
    const std::string& current = defaultSchema();
    std::vector<TableRef> tables;
    for (const CatalogRow& r : *rows) {
        // Column 3 is TABLE_TYPE; each row's type is checked again, ignoring case, and rows of
        // other types are dropped.
        if (!util::EqualsIgnoringAsciiCase(Text(r, 3), "TABLE")) continue;
        // Columns 1 and 2 are TABLE_SCHEM and TABLE_NAME.
        TableRef t{Text(r, 1), Text(r, 2)};
        // SQLite's own tables (sqlite_sequence) are listed as tables.
        if (dbms_ == "SQLite" && t.name.starts_with("sqlite_")) continue;
        // Tables of the current schema are returned without one, so they read as plain names.
        if (t.schema == current) t.schema.clear();
        tables.push_back(std::move(t));
    }
    // Unqualified tables come first, then by schema and name: a, b, s1.c, s2.a.
    std::sort(tables.begin(), tables.end(), [](const TableRef& a, const TableRef& b) {
        if (a.schema.empty() != b.schema.empty()) return a.schema.empty();
        return a.schema != b.schema ? a.schema < b.schema : a.name < b.name;
    });
    return tables;
}

Result<std::vector<ColumnDesc>> OdbcConnection::describe(const TableRef& table) {
    const std::string what = "cannot read the columns of " + table.text();
    const std::string schema = schemaOf(table);
    auto st = newStatement(what);
    if (!st.ok()) return st.status();
    // Both names become search patterns with their wildcards escaped, since SQLColumns takes
    // patterns.
    std::u16string schemaPattern = pattern(schema), namePattern = pattern(table.name);
    auto rows =
        readCatalog(st->get(),
                    SQLColumnsW(st->get(), nullptr, 0, schema.empty() ? nullptr : W(schemaPattern),
                                schema.empty() ? 0 : SQL_NTS, W(namePattern), SQL_NTS, nullptr, 0),
                    what);
    if (!rows.ok()) return rows.status();
    std::vector<ColumnDesc> columns;
    std::optional<std::string> seenSchema;
    for (const CatalogRow& r : *rows) {
        if (Text(r, 2) != table.name) continue;  // a driver that took "_" for a wildcard
        // Columns used: 1 TABLE_SCHEM, 2 TABLE_NAME, 3 COLUMN_NAME, 4 DATA_TYPE, 5 TYPE_NAME, 6
        // COLUMN_SIZE, 8 DECIMAL_DIGITS, 10 NULLABLE.
        const std::string rowSchema = Text(r, 1);
        // A row whose schema is NULL passes even when a schema was asked for.
        if (!schema.empty() && r.size() > 1 && r[1] && rowSchema != schema) continue;
        // Without a schema to go by, the first schema that has the table.
        if (!seenSchema) seenSchema = rowSchema;
        // All columns come from one schema: rows of a second schema holding a table of the same
        // name are dropped.
        if (rowSchema != *seenSchema) continue;
        ColumnDesc c;
        c.sqlType = static_cast<SQLSMALLINT>(Number(r, 4).value_or(SQL_VARCHAR));
        c.typeName = Text(r, 5);
        c.size = Number(r, 6).value_or(0);
        c.digits = Number(r, 8).value_or(0);
        long long declaredSize = 0, declaredDigits = 0;
        // A declared (n) or (p, s) in the type name wins over COLUMN_SIZE and DECIMAL_DIGITS.
        if (DeclaredNumbers(c.typeName, &declaredSize, &declaredDigits)) {
            c.size = declaredSize;
            c.digits = declaredDigits;
        }
        // Only an explicit SQL_NO_NULLS makes a field required; unknown nullability leaves it
        // optional.
        const bool required = Number(r, 10).value_or(SQL_NULLABLE) == SQL_NO_NULLS;
        c.field = FieldFor(Text(r, 3), c.sqlType, c.size, c.digits, required, false);
        columns.push_back(std::move(c));
    }
    // No matching row at all means the table is missing, reported as NotFound.
    if (columns.empty()) return Status::NotFound(params_.alias + ": no table " + table.text());

    // Which columns the database fills: only a result's description says.
    std::string list;
    for (const ColumnDesc& c : columns) {
        if (!list.empty()) list += ", ";
        list += quoteIdentifier(c.field.name);
    }
    auto probe = newStatement(what);
    // WHERE 1 = 0 returns no rows, so only the description of the result is read.
    auto sql = wide("SELECT " + list + " FROM " + quoteTable(table) + " WHERE 1 = 0", what);
    // When the probe cannot run, describe still succeeds, with no auto-increment types.
    if (probe.ok() && sql.ok() && SQL_SUCCEEDED(SQLExecDirectW(probe->get(), W(*sql), SQL_NTS))) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            SQLLEN autoInc = SQL_FALSE;
            if (SQL_SUCCEEDED(SQLColAttributeW(probe->get(), static_cast<SQLUSMALLINT>(i + 1),
                                               SQL_DESC_AUTO_UNIQUE_VALUE, nullptr, 0, nullptr,
                                               &autoInc)) &&
                autoInc == SQL_TRUE && IsIntegerType(columns[i].sqlType)) {
                columns[i].field.type = FieldType::ftAutoInc;
            }
        }
    }
    return columns;
}

Result<std::vector<std::string>> OdbcConnection::primaryKey(const TableRef& table,
                                                            std::string* name) {
    const std::string what = "cannot read the keys of " + table.text();
    const std::string schema = schemaOf(table);
    auto st = newStatement(what);
    if (!st.ok()) return st.status();
    // SQLPrimaryKeys takes plain names, not patterns, so nothing is escaped here.
    std::u16string schemaW, tableW;
    AppendUtf16(schema, schemaW);
    AppendUtf16(table.name, tableW);
    auto rows =
        readCatalog(st->get(),
                    SQLPrimaryKeysW(st->get(), nullptr, 0, schema.empty() ? nullptr : W(schemaW),
                                    schema.empty() ? 0 : SQL_NTS, W(tableW), SQL_NTS),
                    what);
    if (!rows.ok()) return rows.status();
    std::vector<std::pair<long long, std::string>> parts;
    for (const CatalogRow& r : *rows) {
        // Columns used: 2 TABLE_NAME, 3 COLUMN_NAME, 4 KEY_SEQ, 5 PK_NAME.
        if (Text(r, 2) != table.name) continue;
        // Every row repeats the key's name; the one in the last row read is kept in *name.
        parts.emplace_back(Number(r, 4).value_or(0), Text(r, 3));
        *name = Text(r, 5);
    }
    // Ordered by KEY_SEQ; the stable sort keeps the driver's order among equal or missing numbers,
    // which count as 0.
    std::stable_sort(parts.begin(), parts.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> columns;
    for (auto& p : parts) columns.push_back(std::move(p.second));
    return columns;
}

Result<std::vector<IndexInfo>> OdbcConnection::tableIndexes(const TableRef& table) {
    const std::string what = "cannot read the indexes of " + table.text();
    std::string pkName;
    auto pk = primaryKey(table, &pkName);
    if (!pk.ok()) return pk.status();

    const std::string schema = schemaOf(table);
    auto st = newStatement(what);
    if (!st.ok()) return st.status();
    std::u16string schemaW, tableW;
    AppendUtf16(schema, schemaW);
    AppendUtf16(table.name, tableW);
    auto rows = readCatalog(
        st->get(),
        SQLStatisticsW(st->get(), nullptr, 0, schema.empty() ? nullptr : W(schemaW),
                       schema.empty() ? 0 : SQL_NTS, W(tableW), SQL_NTS, SQL_INDEX_ALL, SQL_QUICK),
        what);
    if (!rows.ok()) return rows.status();

    struct Part {
        long long position;
        std::string column;
    };
    struct Index {
        std::string name;
        bool unique = false;
        bool unreadable = false;  // on an expression, or partial
        std::vector<Part> parts;
    };
    std::vector<Index> indexes;
    for (const CatalogRow& r : *rows) {
        if (Text(r, 2) != table.name) continue;
        // Columns used: 3 NON_UNIQUE, 5 INDEX_NAME, 6 TYPE, 7 ORDINAL_POSITION, 8 COLUMN_NAME, 12
        // FILTER_CONDITION. Statistics rows, rows without an index name and rows shorter than nine
        // columns are skipped.
        if (Number(r, 6).value_or(SQL_TABLE_STAT) == SQL_TABLE_STAT || r.size() < 9 || !r[5])
            continue;
        const std::string indexName = Text(r, 5);
        auto it = std::find_if(indexes.begin(), indexes.end(),
                               [&](const Index& x) { return x.name == indexName; });
        if (it == indexes.end()) {
            // Rows of one index are grouped by name in order of first appearance; NON_UNIQUE 0
            // marks the index unique, and a missing value counts as not unique.
            indexes.push_back(Index{indexName, Number(r, 3).value_or(1) == 0, false, {}});
            it = indexes.end() - 1;
        }
        // An index with a part that has no column name, or with a filter condition, is left out
        // whole below.
        if (!r[8] || (r.size() > 12 && r[12] && !r[12]->empty())) it->unreadable = true;
        it->parts.push_back(Part{Number(r, 7).value_or(0), Text(r, 8)});
    }

    std::vector<IndexInfo> out;
    std::vector<IndexInfo> others;
    std::vector<std::string> key = *pk;
    for (Index& x : indexes) {
        if (x.unreadable) continue;
        std::stable_sort(x.parts.begin(), x.parts.end(),
                         [](const Part& a, const Part& b) { return a.position < b.position; });
        IndexInfo info;
        info.name = x.name;
        for (Part& p : x.parts) info.columns.push_back(std::move(p.column));
        if (!key.empty()) {
            // The index behind the primary key: by its name, or unique on the
            // same columns. Its order is the key's (some drivers number the
            // key's columns in table order).
            std::vector<std::string> a = info.columns, b = key;
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            if ((!pkName.empty() && x.name == pkName) || (x.unique && a == b)) {
                // Example: a key reported as id, code whose unique index lists code, id takes the
                // order code, id. An index matched only by its name but on other columns leaves
                // the key's order as it is.
                if (a == b) key = info.columns;
                continue;
            }
        }
        info.kind = x.unique ? IndexInfo::Kind::kUnique : IndexInfo::Kind::kPlain;
        others.push_back(std::move(info));
    }
    // The primary key comes first whenever there is one, even when no index behind it was found;
    // the other indexes follow by name.
    if (!key.empty()) out.push_back(IndexInfo{pkName, key, IndexInfo::Kind::kPrimary});
    std::stable_sort(others.begin(), others.end(),
                     [](const IndexInfo& a, const IndexInfo& b) { return a.name < b.name; });
    for (IndexInfo& x : others) out.push_back(std::move(x));
    return out;
}

Result<std::string> OdbcConnection::createTableScript(const TableRef& table) {
    auto desc = describe(table);
    if (!desc.ok()) return desc.status();
    std::string pkName;
    auto pk = primaryKey(table, &pkName);
    if (!pk.ok()) return pk.status();
    if (!pk->empty()) {
        // The key's own column order (see tableIndexes).
        auto indexes = tableIndexes(table);
        if (indexes.ok() && !indexes->empty() && indexes->front().kind == IndexInfo::Kind::kPrimary)
            *pk = indexes->front().columns;
    }
    std::string sql = "CREATE TABLE " + quoteTable(table) + " (";
    bool first = true;
    for (const ColumnDesc& c : *desc) {
        sql += first ? "\n    " : ",\n    ";
        first = false;
        sql += quoteIdentifier(c.field.name) + " " + c.typeName;
        // Sizes are added only where the type name has none: VARCHAR with size 30 gives
        // VARCHAR(30), DECIMAL with 10 and 2 gives DECIMAL(10,2); other types get none.
        if (c.typeName.find('(') == std::string::npos && c.size > 0) {
            if (IsLengthType(c.sqlType)) {
                sql += "(" + std::to_string(c.size) + ")";
            } else if (c.sqlType == SQL_DECIMAL || c.sqlType == SQL_NUMERIC) {
                sql += "(" + std::to_string(c.size) + "," + std::to_string(c.digits) + ")";
            }
        }
        if (c.field.required) sql += " NOT NULL";
    }
    if (!pk->empty()) {
        sql += ",\n    PRIMARY KEY (";
        for (std::size_t i = 0; i < pk->size(); ++i) {
            if (i > 0) sql += ", ";
            sql += quoteIdentifier((*pk)[i]);
        }
        sql += ")";
    }
    sql += "\n)";
    return sql;
}

Status OdbcConnection::exportTable(const TableRef& table, RowSink& sink) {
    const std::string what = "cannot read table " + table.text();
    auto desc = describe(table);
    if (!desc.ok()) return desc.status();
    FieldDefs fields;
    std::string list;
    // The select list follows describe's order, so each fetched column matches its field.
    for (ColumnDesc& c : *desc) {
        if (!list.empty()) list += ", ";
        list += quoteIdentifier(c.field.name);
        fields.push_back(std::move(c.field));
    }
    auto sql = wide("SELECT " + list + " FROM " + quoteTable(table), what);
    if (!sql.ok()) return sql.status();
    auto st = newStatement(what);
    if (!st.ok()) return st.status();
    const SQLRETURN rc = SQLExecDirectW(st->get(), W(*sql), SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, st->get(), what);
    return stream(st->get(), fields, sink, what);
}

// ---------------------------------------------------------------------------
// Loads.

bool OdbcConnection::appendValue(LoadColumn& c, const dataset::RowView& row, std::string* problem) {
    // A NULL still takes a slot, an unchanged end for a variable form or zeroed bytes for a fixed
    // one, so every column keeps one entry per row.
    if (row.isNull(c.source)) {
        c.indicator.push_back(SQL_NULL_DATA);
        if (IsVariable(c.form)) {
            c.end.push_back(c.var.size());
        } else {
            c.fixed.resize(c.fixed.size() + FixedSize(c.form));
        }
        return true;
    }
    std::optional<dataset::Value> converted;
    // Text and bytes pass between each other unconverted; any other pair of storage classes goes
    // through ConvertValue to the destination type.
    const bool strings =
        (c.sourceStorage == StorageClass::kText || c.sourceStorage == StorageClass::kBytes) &&
        (c.storage == StorageClass::kText || c.storage == StorageClass::kBytes);
    const bool direct = c.sourceStorage == c.storage || strings;
    if (!direct) {
        const dataset::Value source = row.value(c.source);
        converted = dataset::ConvertValue(source, c.type);
        // A conversion that fails or yields NULL rejects the row, quoting at most 40 characters of
        // the value.
        if (!converted || converted->isNull()) {
            *problem = "the value \"" + source.toText().substr(0, 40) + "\" cannot be stored as " +
                       std::string(dataset::FieldTypeName(c.type));
            return false;
        }
    }
    auto appendFixed = [&](const void* p, std::size_t n) {
        const char* b = static_cast<const char*>(p);
        c.fixed.insert(c.fixed.end(), b, b + n);
        c.indicator.push_back(0);
    };
    auto appendVar = [&](std::string_view v) {
        c.var.append(v);
        c.end.push_back(c.var.size());
        c.maxBytes = std::max(c.maxBytes, v.size());
        c.indicator.push_back(static_cast<SQLLEN>(v.size()));
    };
    switch (c.storage) {
        case StorageClass::kInt64: {
            const SQLBIGINT v = direct ? row.getInt(c.source) : *converted->asInt();
            appendFixed(&v, sizeof v);
            return true;
        }
        case StorageClass::kDouble: {
            const SQLDOUBLE v = direct ? row.getDouble(c.source) : *converted->asDouble();
            appendFixed(&v, sizeof v);
            return true;
        }
        case StorageClass::kBool: {
            const SQLCHAR v = (direct ? row.getBool(c.source) : *converted->asBool()) ? 1 : 0;
            appendFixed(&v, sizeof v);
            return true;
        }
        case StorageClass::kDate: {
            const dataset::Date d = direct ? row.getDate(c.source) : *converted->asDate();
            int y;
            unsigned m, day;
            d.toYmd(&y, &m, &day);
            // SQL_DATE_STRUCT holds the year in a 16-bit signed field.
            if (y < -32768 || y > 32767) {
                *problem = "the date " + d.toString() + " is out of range";
                return false;
            }
            const SQL_DATE_STRUCT v{static_cast<SQLSMALLINT>(y), static_cast<SQLUSMALLINT>(m),
                                    static_cast<SQLUSMALLINT>(day)};
            appendFixed(&v, sizeof v);
            return true;
        }
        case StorageClass::kTime:
            appendVar((direct ? row.getTime(c.source) : *converted->asTime()).toString());
            return true;
        case StorageClass::kDateTime:
            appendVar((direct ? row.getDateTime(c.source) : *converted->asDateTime()).toString());
            return true;
        case StorageClass::kDecimal:
            appendVar(direct ? row.getBytes(c.source) : converted->asDecimal()->text);
            return true;
        case StorageClass::kText: {
            const std::string_view v = direct ? row.getBytes(c.source) : *converted->asString();
            std::u16string w;
            w.reserve(v.size());
            // The bytes of the UTF-16 units are stored, so maxBytes counts bytes, which bindLoad
            // halves to units.
            if (!AppendUtf16(v, w)) {
                *problem = "the value is not valid UTF-8 text";
                return false;
            }
            appendVar(std::string_view(reinterpret_cast<const char*>(w.data()),
                                       w.size() * sizeof(char16_t)));
            return true;
        }
        case StorageClass::kBytes:
            appendVar(direct ? row.getBytes(c.source) : *converted->asString());
            return true;
        case StorageClass::kVariant:
            break;  // no column is of this class
    }
    return false;
}

Status OdbcConnection::bindLoad(SQLHSTMT h, std::vector<LoadColumn>& cols, std::size_t first,
                                std::size_t count, std::string_view what) {
    // The array size is set for every execution, so a retry of one row sends only that row.
    if (paramArrays_ && !SQL_SUCCEEDED(SQLSetStmtAttrW(h, SQL_ATTR_PARAMSET_SIZE,
                                                       reinterpret_cast<SQLPOINTER>(count), 0))) {
        return fail(SQL_HANDLE_STMT, h, what);
    }
    for (std::size_t k = 0; k < cols.size(); ++k) {
        LoadColumn& c = cols[k];
        char* data;
        SQLLEN width;
        SQLULEN size = c.size;
        if (IsVariable(c.form)) {
            width = static_cast<SQLLEN>(c.width);
            // Data and indicators both start at row first of the batch, so run(r, 1) resends row r
            // alone.
            data = c.array.data() + first * c.width;
            // The engine, not the declared size, decides about a value too long.
            const std::size_t units =
                c.form == Form::kText ? c.maxBytes / sizeof(SQLWCHAR) : c.maxBytes;
            // Example: a VARCHAR(10) column whose longest text in the batch is 24 bytes, 12 units,
            // is bound with size max(10, 12, 1) = 12.
            size = std::max<SQLULEN>({size, units, 1});
        } else {
            width = static_cast<SQLLEN>(FixedSize(c.form));
            data = c.fixed.data() + first * FixedSize(c.form);
        }
        if (!SQL_SUCCEEDED(SQLBindParameter(h, static_cast<SQLUSMALLINT>(k + 1), SQL_PARAM_INPUT,
                                            ReadCType(c.form), c.sqlType, size, c.digits, data,
                                            width, c.indicator.data() + first))) {
            return fail(SQL_HANDLE_STMT, h, what);
        }
    }
    return Status::Ok();
}

Result<LoadReport> OdbcConnection::importRows(const TableRef& table,
                                              const std::vector<std::string>& columns,
                                              const dataset::FieldDefs& columnTypes,
                                              const std::vector<int>& sourceIndex,
                                              dataset::CdsReader& source,
                                              const ImportOptions& options) {
    const LoadProgress& progress = options.progress;
    const std::string what = "cannot load table " + table.text();
    if (columns.empty() || columns.size() != sourceIndex.size() ||
        columns.size() != columnTypes.size()) {
        return Status::InvalidArgument(params_.alias + ": " + what +
                                       ": the column lists do not match");
    }
    auto desc = describe(table);
    if (!desc.ok()) return desc.status();
    const FieldDefs& sourceFields = source.fields();

    std::vector<LoadColumn> cols(columns.size());
    std::string names, marks;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const ColumnDesc* d = nullptr;
        // An exact name match wins; a match ignoring case is used only when no name matches
        // exactly.
        for (const ColumnDesc& x : *desc) {
            if (x.field.name == columns[k]) d = &x;
        }
        for (const ColumnDesc& x : *desc) {
            if (!d && util::EqualsIgnoringAsciiCase(x.field.name, columns[k])) d = &x;
        }
        if (!d) return Status::NotFound(params_.alias + ": " + what + ": no column " + columns[k]);
        if (sourceIndex[k] < 0 || static_cast<std::size_t>(sourceIndex[k]) >= sourceFields.size()) {
            return Status::InvalidArgument(params_.alias + ": " + what +
                                           ": no source field for column " + columns[k]);
        }
        LoadColumn& c = cols[k];
        c.name = d->field.name;
        c.type = columnTypes[k].type;
        c.storage = dataset::StorageClassOf(c.type);
        c.form = c.storage == StorageClass::kDateTime ? Form::kTimestampText : FormOf(c.storage);
        c.sqlType = d->sqlType;
        c.size = static_cast<SQLULEN>(std::max<long long>(d->size, 0));
        c.digits = static_cast<SQLSMALLINT>(std::clamp<long long>(d->digits, 0, 1000));
        // 26 and 15 are the lengths of a date, a blank and hh:mm:ss.ffffff, and of hh:mm:ss.ffffff
        // alone; both are declared with 6 fractional digits.
        if (c.storage == StorageClass::kDateTime) {
            c.size = std::max<SQLULEN>(c.size, 26);
            c.digits = 6;
        } else if (c.storage == StorageClass::kTime) {
            c.size = std::max<SQLULEN>(c.size, 15);
            c.digits = 6;
        } else if (c.storage != StorageClass::kDecimal && !IsVariable(c.form)) {
            c.digits = 0;
        }
        c.source = static_cast<std::size_t>(sourceIndex[k]);
        c.sourceStorage = dataset::StorageClassOf(sourceFields[c.source].type);
        if (k > 0) names += ", ", marks += ", ";
        names += quoteIdentifier(c.name);
        marks += "?";
    }

    auto sql =
        wide("INSERT INTO " + quoteTable(table) + " (" + names + ") VALUES (" + marks + ")", what);
    if (!sql.ok()) return sql.status();
    auto st = newStatement(what);
    if (!st.ok()) return st.status();
    SQLHSTMT h = st->get();
    if (!SQL_SUCCEEDED(SQLPrepareW(h, W(*sql), SQL_NTS))) return fail(SQL_HANDLE_STMT, h, what);

    // Our own transaction when the caller has none: one load, one commit.
    const bool ownTxn = !inTxn_;
    if (ownTxn) {
        if (Status s = begin(); !s.ok()) return s;
    }
    // Rolls back only a transaction this load began; a caller's transaction stays open for the
    // caller to end.
    auto abandon = [&](Status s) -> Result<LoadReport> {
        if (ownTxn && inTxn_) (void)rollback();
        return s;
    };

    // Without parameter arrays a batch holds one row, so it is flushed after every row.
    const std::size_t maxRows = paramArrays_ ? kLoadRows : 1;
    std::vector<SQLUSMALLINT> status(maxRows, SQL_PARAM_UNUSED);
    SQLULEN processed = 0;
    if (paramArrays_) {
        // Column-wise arrays match the per-column buffers; the driver writes the status array and
        // the processed count on each SQLExecute.
        SQLSetStmtAttrW(h, SQL_ATTR_PARAM_BIND_TYPE,
                        reinterpret_cast<SQLPOINTER>(SQL_PARAM_BIND_BY_COLUMN), 0);
        SQLSetStmtAttrW(h, SQL_ATTR_PARAM_STATUS_PTR, status.data(), 0);
        SQLSetStmtAttrW(h, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
    }

    LoadReport report;
    bool lost = false;  // the transaction is gone: no row of this load stays
    // Only the first message is kept, with the password scrubbed; later rejects add only to the
    // count.
    auto reject = [&](const std::string& message) {
        ++report.rowsRejected;
        if (report.firstError.empty()) {
            report.firstError = ScrubSecret(message, params_.password);
        }
    };
    // Runs rows [first, first + count) once; the outcome of each row in status.
    auto run = [&](std::size_t first, std::size_t count,
                   std::vector<DiagRecord>* diag) -> Result<SQLRETURN> {
        if (Status s = bindLoad(h, cols, first, count, what); !s.ok()) return s;
        std::fill(status.begin(), status.begin() + static_cast<std::ptrdiff_t>(count),
                  SQL_PARAM_UNUSED);
        const SQLRETURN rc = SQLExecute(h);
        diag->clear();
        // Diagnostics are read only for a failed execution; SQL_SUCCESS_WITH_INFO leaves diag
        // empty.
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
            *diag = ReadDiagnostics(SQL_HANDLE_STMT, h);
            // A lost connection ends the whole load with an error, unlike a refused row.
            if (ConnectionLost(*diag)) return error(what, DiagText(*diag));
        }
        // Without arrays the driver writes no status, so the return code stands for the single
        // row.
        if (!paramArrays_)
            status[0] =
                SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA ? SQL_PARAM_SUCCESS : SQL_PARAM_ERROR;
        return rc;
    };
    auto flush = [&]() -> Status {
        const std::size_t n = cols.front().indicator.size();
        if (n == 0) return Status::Ok();
        for (LoadColumn& c : cols) {
            if (!IsVariable(c.form)) continue;
            // One width for the column's array: its longest value in this batch.
            c.width = c.maxBytes + Terminator(c.form) + 1;
            // Example: a longest text of 10 bytes gives 10 + 2 + 1 = 13, rounded to 14, so each
            // row starts on a whole UTF-16 unit.
            c.width += c.width % 2;
            c.array.assign(c.width * n, 0);
            // Row r's bytes run from end[r - 1] to end[r] in var and are copied to the start of
            // its slot; the rest stays zero.
            for (std::size_t r = 0; r < n; ++r) {
                const std::size_t from = r == 0 ? 0 : c.end[r - 1];
                std::memcpy(c.array.data() + r * c.width, c.var.data() + from, c.end[r] - from);
            }
        }
        std::vector<DiagRecord> diag;
        // Once the transaction is lost nothing more is sent, but the batch is still cleared below.
        if (!lost) {
            auto rc = run(0, n, &diag);
            if (!rc.ok()) return rc.status();
            if (n == 1 || !paramArrays_) {
                if (status[0] == SQL_PARAM_SUCCESS || status[0] == SQL_PARAM_SUCCESS_WITH_INFO) {
                    ++report.rowsLoaded;
                } else {
                    // A refused row whose diagnostics show a lost transaction marks the load lost,
                    // and no later row is sent.
                    if (TransactionLost(diag)) lost = true;
                    reject(DiagText(diag));
                }
            } else {
                // Rows the array did not take are tried one by one: that tells
                // the refused ones apart, whatever the driver does with the rest.
                std::vector<std::size_t> again;
                for (std::size_t r = 0; r < n; ++r) {
                    if (status[r] == SQL_PARAM_SUCCESS ||
                        status[r] == SQL_PARAM_SUCCESS_WITH_INFO) {
                        ++report.rowsLoaded;
                    } else {
                        again.push_back(r);
                    }
                }
                // The array's diagnostics are checked before any retry: a lost transaction makes
                // retries pointless and is rejected once here.
                if (!again.empty() && TransactionLost(diag)) {
                    lost = true;
                    reject(DiagText(diag));
                }
                for (std::size_t r : again) {
                    if (lost) break;
                    auto one = run(r, 1, &diag);
                    if (!one.ok()) return one.status();
                    if (status[0] == SQL_PARAM_SUCCESS ||
                        status[0] == SQL_PARAM_SUCCESS_WITH_INFO) {
                        ++report.rowsLoaded;
                    } else {
                        if (TransactionLost(diag)) lost = true;
                        reject(DiagText(diag));
                    }
                }
            }
        }
        for (LoadColumn& c : cols) c.clear();
        return Status::Ok();
    };

    std::size_t batchBytes = 0;
    std::string problem;
    while (source.next()) {
        const dataset::RowView& row = source.row();
        ++report.rowsRead;
        if (!lost) {
            std::size_t failed = cols.size();
            // Values are appended column by column until one fails, whose index failed then holds.
            for (std::size_t k = 0; k < cols.size() && failed == cols.size(); ++k) {
                if (!appendValue(cols[k], row, &problem)) failed = k;
            }
            // Columns before the failed one already took this row's value and drop it; the failed
            // column appended nothing.
            if (failed < cols.size()) {
                // This row cannot go in as it is; the rest of its batch can.
                for (std::size_t j = 0; j < failed; ++j) cols[j].dropLast();
                // The message names the 1-based row read and the source field, followed by
                // appendValue's problem.
                reject("row " + std::to_string(report.rowsRead) + ", field " +
                       sourceFields[cols[failed].source].name + ": " + problem);
            }
            batchBytes = 0;
            for (const LoadColumn& c : cols) {
                batchBytes +=
                    (IsVariable(c.form) ? c.maxBytes + 4 : FixedSize(c.form)) * c.indicator.size();
            }
            // A batch is sent when it reaches maxRows rows or kLoadBytes estimated bytes.
            if (cols.front().indicator.size() >= maxRows || batchBytes >= kLoadBytes) {
                if (Status s = flush(); !s.ok()) return abandon(s);
            }
        }
        // Progress counts rows read, lost or not, against the total the source declares.
        if (progress && report.rowsRead % kProgressRows == 0) {
            progress(report.rowsRead, source.declaredRows());
        }
    }
    // A read error in the source abandons the load and rolls back its own transaction.
    if (!source.status().ok()) return abandon(source.status());
    if (Status s = flush(); !s.ok()) return abandon(s);
    // The statement's parameters point into cols' buffers; they are unbound here.
    SQLFreeStmt(h, SQL_RESET_PARAMS);

    if (lost) {
        // The engine dropped the transaction: nothing of this load is in the
        // table, and a caller's transaction can only roll back.
        report.rowsLoaded = 0;
        // Every row read counts as rejected, since the rollback takes the accepted rows with it.
        report.rowsRejected = report.rowsRead;
        if (ownTxn && inTxn_) (void)rollback();
        if (progress) progress(report.rowsRead, report.rowsRead);
        return report;
    }

    if (isPostgres()) {
        // Loaded values of serial and identity columns: move their sequences past them.
        for (const LoadColumn& c : cols) {
            if (c.type != FieldType::ftAutoInc) continue;
            // The table goes as its quoted text, the form pg_get_serial_sequence takes; the
            // sequence is moved only when the column's maximum is above its last value.
            const std::vector<dataset::Value> args{dataset::Value(quoteTable(table)),
                                                   dataset::Value(c.name)};
            const std::string setval =
                "SELECT pg_catalog.setval(s.seq, m.v) FROM "
                "(SELECT pg_catalog.pg_get_serial_sequence(?, ?) AS seq) s, "
                "(SELECT pg_catalog.max(" +
                quoteIdentifier(c.name) + ") AS v FROM " + quoteTable(table) +
                ") m WHERE s.seq IS NOT NULL AND m.v IS NOT NULL AND m.v > "
                "COALESCE(pg_catalog.pg_sequence_last_value(s.seq::regclass), 0)";
            if (Status s = execute(setval, args); !s.ok()) return abandon(s);
        }
    }
    // A failed commit returns its Status; endTransaction has already tried a rollback.
    if (ownTxn) {
        if (Status s = commit(); !s.ok()) return s;
    }
    if (progress) progress(report.rowsRead, report.rowsRead);
    return report;
}

std::string ConnectionString(const ConnectParams& params, bool dataSource) {
    std::string s;
    if (dataSource) {
        // The alias names the data source; the driver's engine kind decides the extra options.
        s = "DSN=" + ConnectValue(params.alias) + ";";
        if (EngineKindOfDriver(params.driver) == EngineKind::kPostgreSql) {
            // psqlodbc keeps a whole result in memory unless it reads through a
            // cursor, a thousand rows at a time.
            s += "UseDeclareFetch=1;Fetch=1000;";
        }
    } else {
        // Without a data source the FreeTDS driver is named directly with SERVER, adding PORT and
        // DATABASE only when given.
        s = "DRIVER={FreeTDS};SERVER=" + ConnectValue(Param(params, "SERVER NAME")) + ";";
        if (const std::string port = Param(params, "PORT"); !port.empty()) {
            s += "PORT=" + ConnectValue(port) + ";";
        }
        if (const std::string db = Param(params, "DATABASE NAME"); !db.empty()) {
            s += "DATABASE=" + ConnectValue(db) + ";";
        }
    }
    if (!params.user.empty()) {
        // The password is sent only with a user name; each value is braced when ConnectValue finds
        // that it needs it.
        s += "UID=" + ConnectValue(params.user) + ";PWD=" + ConnectValue(params.password) + ";";
    }
    return s;
}

}  // namespace

Result<std::unique_ptr<Connection>> OpenOdbcConnection(const ConnectParams& params) {
    const bool dataSource = params.odbcDataSource;
    const std::string where =
        dataSource ? "cannot connect to data source \"" + params.alias + "\""
                   : "cannot connect to server \"" + Param(params, "SERVER NAME") + "\"";
    if (!dataSource && Param(params, "SERVER NAME").empty()) {
        return DriverError(params, where, "the alias names no SERVER NAME");
    }
    std::u16string connect;
    if (!AppendUtf16(ConnectionString(params, dataSource), connect)) {
        return DriverError(params, where, "the connection parameters are not valid UTF-8 text");
    }
    // The driver manager and the drivers load unixODBC's installer library
    // and unload it after each connection, and with it the list that caches
    // odbc.ini values, which it never frees: a leak at every connection in
    // leak checkers. Kept loaded once, the list stays reachable.
    static void* const installer = ::dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
    (void)installer;
    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
        return DriverError(params, where, "the ODBC driver manager cannot start");
    }
    // The ODBC 3 behaviour must be set on the environment before a connection handle is allocated
    // from it.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
        Status s = DriverError(params, where, DiagText(ReadDiagnostics(SQL_HANDLE_ENV, env)));
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        return s;
    }
    // A setting of 0 or less becomes 1 second, so the login always has a limit; 0 would mean none.
    const auto timeout = static_cast<SQLULEN>(std::max(params.connectTimeoutSeconds, 1));
    SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(timeout),
                       SQL_IS_UINTEGER);
    const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, W(connect), SQL_NTS, nullptr, 0, nullptr,
                                           SQL_DRIVER_NOPROMPT);
    // The connection string holds the password: it goes now.
    std::fill(connect.begin(), connect.end(), u'\0');
    if (!SQL_SUCCEEDED(rc)) {
        std::string text = DiagText(ReadDiagnostics(SQL_HANDLE_DBC, dbc));
        // The password is scrubbed in its braced form, the form it took in the connection string.
        text = ScrubSecret(std::move(text), ConnectValue(params.password));
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        return DriverError(params, where, std::move(text));
    }
    auto connection = std::make_unique<OdbcConnection>(params, env, dbc);
    // When init fails, the new connection is destroyed on return, which disconnects and frees both
    // handles.
    if (Status s = connection->init(); !s.ok()) return s;
    return std::unique_ptr<Connection>(std::move(connection));
}

}  // namespace corvane::db
