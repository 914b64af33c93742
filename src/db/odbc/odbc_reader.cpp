// Reading: query results and whole tables, fetched in blocks of rows into
// column-wise buffers (stream), with values cut short read again whole
// (readWhole, readFixed). The row loop and the decoding of each value live
// here together.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dataset/cds_format.h"
#include "db/decoded_row.h"
#include "db/odbc/odbc_connection.h"
#include "util/text.h"

namespace corvane::db::odbc_detail {

namespace {

// Budget of the bound buffers of one fetch, and its row limit.
constexpr std::size_t kBlockBytes = 1 << 20;
constexpr SQLULEN kMaxBlockRows = 1024;
// First piece of a value read with SQLGetData.
constexpr std::size_t kPieceBytes = 64 * 1024;

// Only the ranges are checked: month 1 to 12 and day 1 to 31. The year is not checked, and neither
// is whether the day exists in that month.
bool ValidDate(const SQL_DATE_STRUCT& d) {
    return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31;
}

// "hh:mm:ss[.fraction]"; fractions past microseconds are dropped.
bool ParseTimeText(std::string_view s, std::int64_t* micros) {
    // Reads two ASCII digits at offset at into *out. It returns false if they run past the end of
    // s or either one is not a digit, so the calls below need no bounds check of their own.
    auto two = [&](std::size_t at, int* out) {
        if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9')
            return false;
        *out = (s[at] - '0') * 10 + (s[at + 1] - '0');
        return true;
    };
    int h, m, sec;
    // The text must start with exactly "hh:mm:ss", with colons at offsets 2 and 5. Anything
    // shorter than eight characters fails.
    if (!two(0, &h) || s.size() < 8 || s[2] != ':' || !two(3, &m) || s[5] != ':' || !two(6, &sec)) {
        return false;
    }
    std::int64_t frac = 0;
    std::size_t pos = 8;
    // Digits past the sixth are consumed but dropped, and shorter fractions are scaled up to six.
    // So ".5" becomes 500000 and ".1234567" becomes 123456.
    if (pos < s.size() && s[pos] == '.') {
        int digits = 0;
        for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
            if (digits < 6) frac = frac * 10 + (s[pos] - '0');
        }
        for (; digits < 6; ++digits) frac *= 10;
    }
    // Trailing characters after the fraction reject the text, and a seconds value of 60 is
    // allowed. For example, "12:30:00" gives (12*60+30)*60 = 45000 s, which is 45'000'000'000
    // microseconds.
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
    // NaN is matched before any sign is removed. So "-nan" or "+NaN" reaches the digit loop with
    // no digits and fails.
    if (util::EqualsIgnoringAsciiCase(s, "nan")) {
        out = dataset::cds::kDecimalNaN;
        return true;
    }
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // The infinities are matched after the sign, which picks the minus form.
    if (util::EqualsIgnoringAsciiCase(s, "inf") || util::EqualsIgnoringAsciiCase(s, "infinity")) {
        out = negative ? dataset::cds::kDecimalMinusInfinity : dataset::cds::kDecimalInfinity;
        return true;
    }
    std::string digits;
    long long point = -1;  // digits before the point
    std::size_t i = 0;
    // Collects the digits and records where the first '.' fell. A second '.' or any other
    // character ends the loop and is then judged as an exponent marker.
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
    // Text with no digits at all, such as "." or "-", is rejected.
    if (digits.empty()) return false;
    // With no point, every digit belongs to the integer part.
    if (point < 0) point = static_cast<long long>(digits.size());
    // The exponent shifts point. For example, "1.5E+3" gives digits "15", point 1+3=4, and the
    // text "1500". The magnitude is limited to 4096, so the padding below stays bounded.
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
        point += exponent;
    }
    // Zeros where an exponent moved the point past the digits.
    if (point < 0) {
        digits.insert(0, static_cast<std::size_t>(-point), '0');
        point = 0;
    } else if (point > static_cast<long long>(digits.size())) {
        digits.append(static_cast<std::size_t>(point) - digits.size(), '0');
    }
    // ip and fp view digits, which must not change after this point.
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
    // The built text is accepted only if the dataset's own check agrees. Otherwise the result is
    // false, with out still holding the text.
    return dataset::IsCanonicalDecimal(out);
}

// Decodes one value in its C form at p (len bytes for variable forms) into
// slot i; an empty return is success.
std::string Decode(Form form, const char* p, std::size_t len, DecodedRow& row, std::size_t i) {
    auto& slot = row.num_[i];
    switch (form) {
        case Form::kInt: {
            // memcpy reads from bound row arrays of char, so p need not be aligned for SQLBIGINT.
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
            // Any non-zero byte counts as true and is stored as 1.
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
            // The ODBC fraction is in nanoseconds. It is truncated to microseconds below, so
            // 123456789 becomes 123456.
            if (!ValidDate({t.year, t.month, t.day}) || t.hour > 23 || t.minute > 59 ||
                t.second > 60 || t.fraction >= 1'000'000'000u) {
                return "has a timestamp that is not a calendar date and time";
            }
            const dataset::Date date = dataset::Date::FromYmd(t.year, t.month, t.day);
            slot.i = dataset::DateTime::FromParts(
                         date, dataset::Time::FromHms(t.hour, t.minute, t.second,
                                                      static_cast<int>(t.fraction / 1000)))
                         .micros;
            return {};
        }
        case Form::kTime:
            // Times come as text of len bytes. The error message quotes at most 40 characters of
            // it.
            if (!ParseTimeText(std::string_view(p, len), &slot.i)) {
                return "has a time of day that cannot be read: " +
                       std::string(std::string_view(p, len).substr(0, 40));
            }
            return {};
        case Form::kDecimal:
            // The canonical text is kept in scratch_[i], which the row owns, and bytes_[i] views
            // it.
            if (!CanonicalDecimal(std::string_view(p, len), row.scratch_[i])) {
                return "holds " + std::string(std::string_view(p, len).substr(0, 40)) +
                       ", which an exact decimal field cannot store";
            }
            row.bytes_[i] = row.scratch_[i];
            return {};
        case Form::kText:
            row.scratch_[i].clear();
            // Text arrives as SQLWCHAR units, so len is in bytes and is divided by the unit size.
            AppendUtf8(p, len / sizeof(SQLWCHAR), row.scratch_[i]);
            row.bytes_[i] = row.scratch_[i];
            return {};
        case Form::kBinary:
            // Binary bytes_ views p directly, so it points into the bound buffer or the column's
            // whole string. It stays valid only until the next fetch or re-read.
            row.bytes_[i] = std::string_view(p, len);
            return {};
        // kTimestampText has no decoding here and falls through to the "cannot be read" error.
        case Form::kTimestampText:
            break;
    }
    return "cannot be read";
}

}  // namespace

Status OdbcConnection::query(std::string_view sql, std::span<const dataset::Value> params,
                             RowSink& sink) {
    const std::string what = "the query failed";
    auto st = prepareBound(sql, params, what);
    if (!st.ok()) return st.status();
    SQLHSTMT h = st->get();
    // Statements before the one with rows (SET ...; SELECT ...) are passed over.
    SQLSMALLINT columns = 0;
    // Results without columns, such as those of SET statements, are skipped until one with columns
    // appears.
    for (;;) {
        if (!SQL_SUCCEEDED(SQLNumResultCols(h, &columns))) return fail(SQL_HANDLE_STMT, h, what);
        if (columns > 0) break;
        const SQLRETURN rc = SQLMoreResults(h);
        // A batch with no row-producing statement still calls sink.begin, with no fields, and
        // reports its status.
        if (rc == SQL_NO_DATA) return sink.begin({});
        if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, h, what);
    }
    FieldDefs fields;
    for (SQLSMALLINT i = 1; i <= columns; ++i) {
        // Names are read into 256 UTF-16 units.
        std::u16string name(256, u'\0');
        SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = SQL_NULLABLE_UNKNOWN;
        SQLULEN size = 0;
        if (!SQL_SUCCEEDED(SQLDescribeColW(h, static_cast<SQLUSMALLINT>(i), W(name),
                                           static_cast<SQLSMALLINT>(name.size()), &nameLength,
                                           &type, &size, &digits, &nullable))) {
            return fail(SQL_HANDLE_STMT, h, what);
        }
        // nameLength reports the full length even when truncated, and may be negative. It is
        // clamped into 0..255 so that resize never grows past what the driver wrote.
        name.resize(std::min<std::size_t>(std::max<SQLSMALLINT>(nameLength, 0), 255));
        fields.push_back(
            FieldFor(Utf8(name), type, static_cast<long long>(size), digits, false, false));
    }
    // Fields come from SQLDescribeColW here. By contrast, exportTable takes them from describe.
    if (Status s = stream(h, fields, sink, what); !s.ok()) return s;
    // A second set of rows would be lost without a word.
    const SQLRETURN rc = SQLMoreResults(h);
    if (rc == SQL_NO_DATA) return Status::Ok();
    if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, h, what);
    SQLSMALLINT more = 0;
    if (SQL_SUCCEEDED(SQLNumResultCols(h, &more)) && more > 0) {
        return DriverError(params_, what, "the statement returns more than one set of rows");
    }
    // The results left, which have no columns, go to drainResults.
    return drainResults(h, what);
}

Status OdbcConnection::readWhole(SQLHSTMT h, SQLUSMALLINT col, Form form, std::string& out,
                                 bool* isNull, std::string_view what) {
    // term is the size of the terminator that SQLGetData writes after each piece. It must be
    // subtracted, because each piece holds only piece-term data bytes.
    const std::size_t term = Terminator(form);
    const SQLSMALLINT cType = ReadCType(form);
    out.clear();
    *isNull = false;
    std::size_t piece = kPieceBytes;
    for (bool first = true;; first = false) {
        const std::size_t at = out.size();
        out.resize(at + piece);
        SQLLEN indicator = 0;
        const SQLRETURN rc =
            SQLGetData(h, col, cType, out.data() + at, static_cast<SQLLEN>(piece), &indicator);
        // SQL_NO_DATA after the first call means the previous piece ended the value exactly. The
        // extra room grown for this call is dropped. On the first call, SQL_NO_DATA falls through
        // to the failure below.
        if (rc == SQL_NO_DATA && !first) {
            out.resize(at);
            return Status::Ok();
        }
        if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, h, what);
        // A NULL value leaves out empty and sets *isNull.
        if (indicator == SQL_NULL_DATA) {
            out.clear();
            *isNull = true;
            return Status::Ok();
        }
        const std::size_t room = piece - term;
        // The indicator is the byte length still to come, not counting the terminator.
        // SQL_NO_TOTAL or a length past room means this piece is full.
        if (indicator == SQL_NO_TOTAL || static_cast<std::size_t>(indicator) > room) {
            // More to come; when the driver says how much, the next piece takes it all.
            out.resize(at + room);
            if (indicator != SQL_NO_TOTAL) {
                // The next piece takes the rest in one call. For example, with piece 65536 and
                // term 2, room is 65534, so an indicator of 100000 makes the next piece
                // 100000-65534+2 = 34468.
                piece = static_cast<std::size_t>(indicator) - room + term;
                // Odd sizes round up to even, so a piece never splits a UTF-16 unit.
                piece += piece % 2;  // whole UTF-16 units
            }
            continue;
        }
        // The last piece keeps exactly indicator bytes, which drops the terminator.
        out.resize(at + static_cast<std::size_t>(indicator));
        return Status::Ok();
    }
}

Status OdbcConnection::readFixed(SQLHSTMT h, SQLUSMALLINT col, Form form, std::string& out,
                                 bool* isNull, std::string_view what) {
    // out holds exactly the C form's size, and is zeroed first.
    out.assign(FixedSize(form), '\0');
    SQLLEN indicator = 0;
    SQLRETURN rc = SQLGetData(h, col, ReadCType(form), out.data(), static_cast<SQLLEN>(out.size()),
                              &indicator);
    // Only kInt has a text fallback. Other forms, and a text read that also fails, reach the
    // failure check below.
    if (!SQL_SUCCEEDED(rc) && form == Form::kInt) {
        // Drivers of the ODBC 2 era (MDBTools) have no 64-bit C integer: the
        // number's text instead.
        char text[32] = {};
        rc = SQLGetData(h, col, SQL_C_CHAR, text, sizeof text, &indicator);
        if (SQL_SUCCEEDED(rc) && indicator != SQL_NULL_DATA) {
            // The length is clamped into 0..31. This keeps the parse inside text when the driver
            // reports a longer or negative length.
            const std::size_t length = std::min<std::size_t>(
                static_cast<std::size_t>(std::max<SQLLEN>(indicator, 0)), sizeof text - 1);
            SQLBIGINT v = 0;
            // from_chars must consume the whole text, so "12abc" is reported as no integer.
            if (std::from_chars(text, text + length, v).ptr != text + length) {
                return DriverError(params_, what,
                                   "column " + std::to_string(col) + " holds " +
                                       std::string(text, length) + ", which is no integer");
            }
            // The parsed value is stored as raw SQLBIGINT bytes, the same layout a direct read
            // would give, so Decode treats both alike.
            std::memcpy(out.data(), &v, sizeof v);
        }
    }
    if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, h, what);
    *isNull = indicator == SQL_NULL_DATA;
    return Status::Ok();
}

Status OdbcConnection::stream(SQLHSTMT h, const FieldDefs& fields, RowSink& sink,
                              std::string_view what) {
    // The sink is started before any fetch, even when there are no fields.
    if (Status s = sink.begin(fields); !s.ok()) return s;
    const std::size_t n = fields.size();
    if (n == 0) return Status::Ok();

    // Per-column state. width 0 marks a column that is not bound and is always read with
    // SQLGetData. whole receives re-read values, and buffer and indicator hold rows slots each.
    struct Column {
        Form form;
        std::size_t width = 0;  // 0: read with SQLGetData
        std::vector<char> buffer;
        std::vector<SQLLEN> indicator;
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
        cols[i].form = FormOf(dataset::StorageClassOf(fields[i].type));
        if (bind) cols[i].width = BoundWidth(fields[i], cols[i].form);
        // Every column counts an indicator slot in the row budget, whether bound or not.
        rowBytes += cols[i].width + sizeof(SQLLEN);
        variable = variable || IsVariable(cols[i].form);
    }
    // Blocks of rows where a value cut short can be read again inside one.
    SQLULEN rows = 1;
    // Blocks are used only when a cut-short variable value can be re-read inside a block. That
    // needs SQL_GD_BLOCK, unless no column is variable. For example, 3 columns of width 8 give 48
    // bytes per row, so 1<<20/48 = 21845 rows, clamped to 1024.
    if (bind && (!variable || (getData_ & SQL_GD_BLOCK))) {
        rows = std::clamp<SQLULEN>(kBlockBytes / rowBytes, 1, kMaxBlockRows);
    }
    if (rows > 1) {
        // A driver that refuses the array size falls back to one row per fetch.
        if (!SQL_SUCCEEDED(SQLSetStmtAttrW(h, SQL_ATTR_ROW_ARRAY_SIZE,
                                           reinterpret_cast<SQLPOINTER>(rows), 0))) {
            rows = 1;
        } else {
            SQLULEN granted = rows;
            // The driver may grant fewer rows. If the get fails, granted keeps the requested
            // value, and the result is clamped into 1..rows.
            SQLGetStmtAttrW(h, SQL_ATTR_ROW_ARRAY_SIZE, &granted, 0, nullptr);
            rows = std::clamp<SQLULEN>(granted, 1, rows);
        }
    }
    SQLULEN fetched = 0;
    std::vector<SQLUSMALLINT> status(rows, SQL_ROW_SUCCESS);
    // The statement writes into fetched and status on each fetch, so both must outlive the fetch
    // loop.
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
        // Column-wise binding: value r of a column lies at offset r*width in its buffer.
        c.buffer.assign(c.width * rows, 0);
        c.indicator.assign(rows, 0);
        if (!SQL_SUCCEEDED(SQLBindCol(h, static_cast<SQLUSMALLINT>(i + 1), ReadCType(c.form),
                                      c.buffer.data(), static_cast<SQLLEN>(c.width),
                                      c.indicator.data()))) {
            return fail(SQL_HANDLE_STMT, h, what);
        }
    }

    // One DecodedRow is reused for every row. Its views point into buffers that the next fetch or
    // re-read overwrites, so the sink must copy what it keeps.
    DecodedRow row(n);
    std::uint64_t rowNumber = 0;
    for (;;) {
        fetched = 0;
        const SQLRETURN rc = SQLFetch(h);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, h, what);
        // In one-row mode, fetched is not consulted, and each successful fetch is one row.
        const SQLULEN count = rows == 1 ? 1 : fetched;
        for (SQLULEN r = 0; r < count; ++r) {
            if (rows > 1) {
                // Skipped rows do not advance rowNumber, so error messages count delivered rows
                // only.
                if (status[r] == SQL_ROW_NOROW) continue;
                if (status[r] == SQL_ROW_ERROR) return fail(SQL_HANDLE_STMT, h, what);
            }
            ++rowNumber;
            // A single-row fetch already leaves the cursor on the row. In a block, SQLSetPos moves
            // to row r+1 (1-based) once, before the first SQLGetData for that row.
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
                        // A variable value is re-read when the driver could not give its length or
                        // it exceeds the buffer minus its terminator.
                        whole = ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > room;
                        len = static_cast<std::size_t>(std::max<SQLLEN>(ind, 0));
                    }
                }
                if (whole) {
                    // Cut short in its buffer (or never bound): read it all.
                    if (!positioned) {
                        if (!SQL_SUCCEEDED(SQLSetPos(h, static_cast<SQLSETPOSIROW>(r + 1),
                                                     SQL_POSITION, SQL_LOCK_NO_CHANGE))) {
                            return fail(SQL_HANDLE_STMT, h, what);
                        }
                        positioned = true;
                    }
                    bool isNull = false;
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
                // Any decode problem stops the stream. The message carries the row number and the
                // column name.
                if (std::string problem = Decode(c.form, p, len, row, i); !problem.empty()) {
                    return DriverError(params_, what,
                                       "row " + std::to_string(rowNumber) + ", column " +
                                           fields[i].name + " " + problem);
                }
            }
            if (Status s = sink.row(row); !s.ok()) return s;
        }
    }
    return Status::Ok();
}

Status OdbcConnection::exportTable(const TableRef& table, RowSink& sink) {
    const std::string what = "cannot read table " + table.text();
    auto desc = describe(table);
    if (!desc.ok()) return desc.status();
    FieldDefs fields;
    std::string list;
    // Columns are selected in the order describe returned them. This keeps result column i+1
    // matched to fields[i] for stream.
    for (ColumnDesc& c : *desc) {
        if (!list.empty()) list += ", ";
        list += quoteIdentifier(c.field.name);
        fields.push_back(std::move(c.field));
    }
    // Each identifier and the table name pass through the quoting helpers before the text is
    // built.
    auto sql = wide("SELECT " + list + " FROM " + quoteTable(table), what);
    if (!sql.ok()) return sql.status();
    auto st = newStatement(what);
    if (!st.ok()) return st.status();
    // SQL_NTS tells the driver the statement text ends at its terminator.
    const SQLRETURN rc = SQLExecDirectW(st->get(), W(*sql), SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, st->get(), what);
    return stream(st->get(), fields, sink, what);
}

}  // namespace corvane::db::odbc_detail
