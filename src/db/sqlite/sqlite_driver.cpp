#include "db/sqlite/sqlite_driver.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

// SQLite keeps a type per value, not per column: a column's declared type
// only gives it an affinity, and any row may hold an integer, a real, text or
// a blob. A table is read once with its declared types; only when a value
// does not fit them does an aggregate pass (in the same read transaction)
// note which kinds of values each column really holds. A column then gets a
// wider field of one kind where one holds all its values, and otherwise an
// ftVariant field, which keeps each value in its own class.

namespace corvane::db {

namespace {

using dataset::Date;
using dataset::DateTime;
using dataset::FieldDef;
using dataset::FieldDefs;
using dataset::FieldType;
using dataset::kMicrosPerDay;
using dataset::kMicrosPerSecond;
using dataset::StorageClass;
using dataset::Time;

// ---------------------------------------------------------------------------
// Text forms. Dates and times are text in SQLite; a typed field is used only
// for text exactly in the form Date/Time/DateTime::toString() writes, so the
// text written back on a load is byte for byte the text that was read.

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil), without the cost of std::chrono's checks on a hot path.
std::int32_t DaysFromCivil(int y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int>(doe) - 719468;
}

bool ParseCanonicalDate(std::string_view s, Date* out) {
    int y, m, d;
    if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !Digits(s, 0, 4, &y) ||
        !Digits(s, 5, 2, &m) || !Digits(s, 8, 2, &d) || m < 1 || m > 12 || d < 1) {
        return false;
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
    *out = Date{DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d))};
    return true;
}

// "hh:mm:ss", or "hh:mm:ss.ffffff" with a fraction that is not zero.
bool ParseCanonicalTime(std::string_view s, Time* out) {
    int h, m, sec, frac = 0;
    if ((s.size() != 8 && s.size() != 15) || s[2] != ':' || s[5] != ':' || !Digits(s, 0, 2, &h) ||
        !Digits(s, 3, 2, &m) || !Digits(s, 6, 2, &sec) || h > 23 || m > 59 || sec > 59) {
        return false;
    }
    if (s.size() == 15 && (s[8] != '.' || !Digits(s, 9, 6, &frac) || frac == 0)) return false;
    *out = Time::FromHms(h, m, sec, frac);
    return true;
}

bool ParseCanonicalDateTime(std::string_view s, DateTime* out) {
    Date d;
    Time t;
    if (s.size() < 19 || s[10] != ' ' || !ParseCanonicalDate(s.substr(0, 10), &d) ||
        !ParseCanonicalTime(s.substr(11), &t)) {
        return false;
    }
    *out = DateTime::FromParts(d, t);
    return true;
}

void Put2(char* at, unsigned v) {
    at[0] = static_cast<char>('0' + v / 10 % 10);
    at[1] = static_cast<char>('0' + v % 10);
}

// The writers below produce what toString() produces, into a buffer of at
// least 64 bytes, and return the length.
std::size_t FormatDate(Date date, char* out) {
    int y;
    unsigned m, d;
    date.toYmd(&y, &m, &d);
    if (y < 0 || y > 9999) {
        const std::string s = date.toString();
        std::memcpy(out, s.data(), std::min<std::size_t>(s.size(), 31));
        return std::min<std::size_t>(s.size(), 31);
    }
    Put2(out, static_cast<unsigned>(y) / 100);
    Put2(out + 2, static_cast<unsigned>(y) % 100);
    out[4] = '-';
    Put2(out + 5, m);
    out[7] = '-';
    Put2(out + 8, d);
    return 10;
}

std::size_t FormatTime(Time time, char* out) {
    std::int64_t us = time.micros;
    if (us < 0 || us >= kMicrosPerDay) {
        const std::string s = time.toString();
        std::memcpy(out, s.data(), std::min<std::size_t>(s.size(), 31));
        return std::min<std::size_t>(s.size(), 31);
    }
    const auto frac = static_cast<unsigned>(us % 1'000'000);
    const auto secs = static_cast<unsigned>(us / 1'000'000);
    Put2(out, secs / 3600);
    out[2] = ':';
    Put2(out + 3, secs / 60 % 60);
    out[5] = ':';
    Put2(out + 6, secs % 60);
    if (frac == 0) return 8;
    out[8] = '.';
    Put2(out + 9, frac / 10000);
    Put2(out + 11, frac / 100 % 100);
    Put2(out + 13, frac % 100);
    return 15;
}

std::size_t FormatDateTime(DateTime dt, char* out) {
    const std::size_t n = FormatDate(dt.date(), out);
    out[n] = ' ';
    return n + 1 + FormatTime(dt.time(), out + n + 1);
}

// Longest text of a double in fixed notation (subnormals need about 330).
constexpr std::size_t kNumberBuffer = 400;

std::size_t IntText(std::int64_t v, char* out) {
    return static_cast<std::size_t>(std::to_chars(out, out + kNumberBuffer, v).ptr - out);
}

// A real as the shortest text that reads back to the same bits. Infinity is
// written as SQLite's own dump writes it, which SQLite reads back as infinity.
std::size_t RealText(double v, char* out) {
    if (std::isinf(v)) {
        const std::string_view s = v > 0 ? "1e999" : "-1e999";
        std::memcpy(out, s.data(), s.size());
        return s.size();
    }
    return static_cast<std::size_t>(std::to_chars(out, out + kNumberBuffer, v).ptr - out);
}

// A finite real as canonical decimal text, always with a point, so a load
// can tell it from an integer and bind it as a real again.
std::size_t RealDecimalText(double v, char* out) {
    auto r = std::to_chars(out, out + kNumberBuffer - 2, v, std::chars_format::fixed);
    auto n = static_cast<std::size_t>(r.ptr - out);
    if (std::memchr(out, '.', n) == nullptr) {
        out[n++] = '.';
        out[n++] = '0';
    }
    return n;
}

bool ExactDouble(std::int64_t v, double* out) {
    const auto d = static_cast<double>(v);
    if (d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return false;
    if (static_cast<std::int64_t>(d) != v) return false;
    *out = d;
    return true;
}

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && util::AsciiUpper(a) == util::AsciiUpper(b);
}

// ---------------------------------------------------------------------------
// Declared types.

// SQLite's column affinity rules (https://sqlite.org/datatype3.html, 3.1).
enum class Affinity { kInteger, kText, kBlob, kReal, kNumeric };

Affinity AffinityOf(std::string_view declared) {
    const std::string up = util::AsciiUpper(declared);
    if (up.find("INT") != std::string::npos) return Affinity::kInteger;
    if (up.find("CHAR") != std::string::npos || up.find("CLOB") != std::string::npos ||
        up.find("TEXT") != std::string::npos) {
        return Affinity::kText;
    }
    if (up.find("BLOB") != std::string::npos || Trimmed(up).empty()) return Affinity::kBlob;
    if (up.find("REAL") != std::string::npos || up.find("FLOA") != std::string::npos ||
        up.find("DOUB") != std::string::npos) {
        return Affinity::kReal;
    }
    return Affinity::kNumeric;
}

// The numbers in "(n)" or "(p, s)" of a declared type; 0 where absent.
void DeclaredNumbers(std::string_view declared, std::uint32_t* first, std::uint32_t* second) {
    *first = *second = 0;
    const std::size_t open = declared.find('(');
    if (open == std::string_view::npos) return;
    std::string_view rest = Trimmed(declared.substr(open + 1));
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), *first);
    if (r.ec != std::errc()) {
        *first = 0;
        return;
    }
    rest = Trimmed(rest.substr(static_cast<std::size_t>(r.ptr - rest.data())));
    if (!rest.empty() && rest.front() == ',') {
        rest = Trimmed(rest.substr(1));
        if (std::from_chars(rest.data(), rest.data() + rest.size(), *second).ec != std::errc()) {
            *second = 0;
        }
    }
}

// What the aggregate pass looks at in a column besides the kinds of its values.
enum ScanMode : int {
    kScanNone = 0,   // a rowid: always an integer
    kScanKinds = 1,  // only the kinds: the pass gets typeof(x) and never reads the value
    kScanFinite = 2,
    kScanBool = 3,
    kScanDate = 4,
    kScanTime = 5,
    kScanDateTime = 6,
    kScanLength = 7,
};

struct Column {
    Affinity affinity = Affinity::kBlob;
    FieldDef field;  // the declared type's field; the values may need a wider one
    int scan = kScanKinds;
    // Declared without a type that speaks of its values (none, BLOB, ANY):
    // a column that mixes kinds of numbers keeps each value's kind too.
    bool loose = false;
};

// The field type a declared type asks for, when every value fits it.
Column DeclaredColumn(std::string name, std::string_view declared, bool notNull, bool rowidAlias) {
    Column c;
    c.affinity = AffinityOf(declared);
    FieldDef& f = c.field;
    f.name = std::move(name);
    f.required = notNull || rowidAlias;
    const std::string up = util::AsciiUpper(declared);
    c.loose = c.affinity == Affinity::kBlob || Trimmed(up) == "ANY";
    std::uint32_t n1, n2;
    DeclaredNumbers(up, &n1, &n2);
    auto has = [&](std::string_view word) { return up.find(word) != std::string::npos; };
    switch (c.affinity) {
        case Affinity::kInteger:
            f.type = rowidAlias ? FieldType::ftAutoInc : FieldType::ftLargeint;
            if (rowidAlias) c.scan = kScanNone;
            break;
        case Affinity::kText:
            if (n1 > 0) {
                f.type = FieldType::ftString;
                f.size = n1;
                c.scan = kScanLength;
            } else {
                f.type = FieldType::ftMemo;
            }
            break;
        case Affinity::kBlob:
            f.type = FieldType::ftBlob;
            break;
        case Affinity::kReal:
            f.type = FieldType::ftFloat;
            break;
        case Affinity::kNumeric:
            if (has("BOOL")) {
                f.type = FieldType::ftBoolean;
                c.scan = kScanBool;
            } else if (has("TIMESTAMP")) {
                f.type = FieldType::ftTimeStamp;
                c.scan = kScanDateTime;
            } else if (has("DATETIME")) {
                f.type = FieldType::ftDateTime;
                c.scan = kScanDateTime;
            } else if (has("DATE")) {
                f.type = FieldType::ftDate;
                c.scan = kScanDate;
            } else if (has("TIME")) {
                f.type = FieldType::ftTime;
                c.scan = kScanTime;
            } else {
                f.type = FieldType::ftFMTBcd;
                c.scan = kScanFinite;
                f.precision = static_cast<std::uint16_t>(std::min<std::uint32_t>(n1, 65535));
                f.scale = static_cast<std::uint16_t>(std::min<std::uint32_t>(n2, 65535));
            }
            break;
    }
    return c;
}

// ---------------------------------------------------------------------------
// The aggregate pass: corvane_kinds(offset, x1, x2, ...) notes, for each
// argument, the kinds of values seen and what the argument's mode checks.
// The modes come from the ScanPlan registered with the function for the
// duration of one pass; the result is a blob of one Seen per argument.

constexpr std::int64_t kSeenInteger = 1;
constexpr std::int64_t kSeenReal = 2;
constexpr std::int64_t kSeenText = 4;
constexpr std::int64_t kSeenBlob = 8;
constexpr std::int64_t kIntegerNotBool = 16;
constexpr std::int64_t kRealNotFinite = 32;
constexpr std::int64_t kTextNotTyped = 64;

struct Seen {
    std::int64_t flags = 0;
    std::int64_t maxChars = 0;  // of text values, in kScanLength
};

// SQLite allows 127 arguments per call; wider tables take several calls.
constexpr int kScanArgsPerCall = 100;

struct ScanPlan {
    std::vector<int> modes;  // per argument, across all calls
};

struct ScanState {
    int count;
    Seen seen[kScanArgsPerCall];
};

void KindsStep(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    const auto* plan = static_cast<const ScanPlan*>(sqlite3_user_data(ctx));
    const sqlite3_int64 offset = argc > 0 ? sqlite3_value_int64(argv[0]) : -1;
    if (plan == nullptr || argc < 1 || argc - 1 > kScanArgsPerCall || offset < 0 ||
        static_cast<std::size_t>(offset) + static_cast<std::size_t>(argc - 1) >
            plan->modes.size()) {
        sqlite3_result_error(ctx, "corvane_kinds() is for the driver's own use", -1);
        return;
    }
    auto* st = static_cast<ScanState*>(sqlite3_aggregate_context(ctx, sizeof(ScanState)));
    if (st == nullptr) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    st->count = argc - 1;
    for (int a = 1; a < argc; ++a) {
        Seen& seen = st->seen[a - 1];
        const int mode = plan->modes[static_cast<std::size_t>(offset + a - 1)];
        sqlite3_value* v = argv[a];
        if (mode == kScanKinds) {
            // typeof() text: "integer", "real", "text", "blob" or "null".
            const auto* kind = sqlite3_value_text(v);
            switch (kind ? kind[0] : 'n') {
                case 'i':
                    seen.flags |= kSeenInteger;
                    break;
                case 'r':
                    seen.flags |= kSeenReal;
                    break;
                case 't':
                    seen.flags |= kSeenText;
                    break;
                case 'b':
                    seen.flags |= kSeenBlob;
                    break;
                default:
                    break;
            }
            continue;
        }
        switch (sqlite3_value_type(v)) {
            case SQLITE_INTEGER:
                seen.flags |= kSeenInteger;
                if (mode == kScanBool) {
                    const sqlite3_int64 i = sqlite3_value_int64(v);
                    if (i != 0 && i != 1) seen.flags |= kIntegerNotBool;
                }
                break;
            case SQLITE_FLOAT:
                seen.flags |= kSeenReal;
                if (!std::isfinite(sqlite3_value_double(v))) seen.flags |= kRealNotFinite;
                break;
            case SQLITE_TEXT: {
                seen.flags |= kSeenText;
                if (mode == kScanFinite || mode == kScanBool) break;
                const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
                const std::string_view s(p ? p : "",
                                         static_cast<std::size_t>(sqlite3_value_bytes(v)));
                Date d;
                Time t;
                DateTime dt;
                if ((mode == kScanDate && !ParseCanonicalDate(s, &d)) ||
                    (mode == kScanTime && !ParseCanonicalTime(s, &t)) ||
                    (mode == kScanDateTime && !ParseCanonicalDateTime(s, &dt))) {
                    seen.flags |= kTextNotTyped;
                }
                if (mode == kScanLength) {
                    std::int64_t chars = 0;
                    for (char c : s) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
                    seen.maxChars = std::max(seen.maxChars, chars);
                }
                break;
            }
            case SQLITE_BLOB:
                seen.flags |= kSeenBlob;
                break;
            default:
                break;
        }
    }
}

void KindsFinal(sqlite3_context* ctx) {
    auto* st = static_cast<ScanState*>(sqlite3_aggregate_context(ctx, 0));
    if (st == nullptr) {
        sqlite3_result_null(ctx);  // no rows
        return;
    }
    sqlite3_result_blob(ctx, st->seen, st->count * static_cast<int>(sizeof(Seen)),
                        SQLITE_TRANSIENT);
}

// The kinds of value (kSeen* bits) a field of the declared type holds as it is.
std::int64_t DeclaredKinds(FieldType type) {
    switch (type) {
        case FieldType::ftAutoInc:
        case FieldType::ftLargeint:
        case FieldType::ftBoolean:
            return kSeenInteger;
        case FieldType::ftFloat:
            return kSeenReal;
        case FieldType::ftFMTBcd:
            return kSeenInteger | kSeenReal;
        case FieldType::ftDate:
        case FieldType::ftTime:
        case FieldType::ftDateTime:
        case FieldType::ftTimeStamp:
        case FieldType::ftString:
        case FieldType::ftMemo:
            return kSeenText;
        case FieldType::ftVariant:
            return kSeenInteger | kSeenReal | kSeenText | kSeenBlob;
        default:
            return kSeenBlob;
    }
}

// The kSeen* bit of a value of SQLite's storage class sqliteType.
std::int64_t SeenKindOf(int sqliteType) {
    switch (sqliteType) {
        case SQLITE_INTEGER:
            return kSeenInteger;
        case SQLITE_FLOAT:
            return kSeenReal;
        case SQLITE_TEXT:
            return kSeenText;
        default:
            return kSeenBlob;
    }
}

// The field for a column given what the aggregate pass saw.
FieldDef ChooseField(const Column& c, const Seen& s) {
    const std::int64_t seen = s.flags;
    const std::int64_t kinds = seen & 15;
    const FieldDef& f = c.field;
    bool fits = (kinds & ~DeclaredKinds(f.type)) == 0;
    switch (f.type) {
        case FieldType::ftBoolean:
            fits = fits && !(seen & kIntegerNotBool);
            break;
        case FieldType::ftFMTBcd:
            fits = fits && !(seen & kRealNotFinite);
            break;
        case FieldType::ftDate:
        case FieldType::ftTime:
        case FieldType::ftDateTime:
        case FieldType::ftTimeStamp:
            fits = fits && !(seen & kTextNotTyped);
            break;
        case FieldType::ftString:
            fits = fits && s.maxChars <= f.size;
            break;
        default:
            break;
    }
    auto only = [&](std::int64_t allowed) { return (kinds & ~allowed) == 0; };
    if (fits) return f;
    FieldDef wide;
    wide.name = f.name;
    wide.required = f.required;
    if (only(kSeenInteger)) {
        wide.type = FieldType::ftLargeint;
    } else if (only(kSeenReal)) {
        wide.type = FieldType::ftFloat;
    } else if (only(kSeenInteger | kSeenReal) && !(seen & kRealNotFinite) && !c.loose) {
        wide.type = FieldType::ftFMTBcd;  // exact; reals keep their point
    } else if (only(kSeenText)) {
        wide.type = FieldType::ftMemo;
    } else if (only(kSeenBlob)) {
        wide.type = FieldType::ftBlob;
    } else {
        // No one field type brings every value back in its class.
        wide.type = FieldType::ftVariant;
    }
    return wide;
}

std::string_view KindName(int sqliteType) {
    switch (sqliteType) {
        case SQLITE_INTEGER:
            return "an integer";
        case SQLITE_FLOAT:
            return "a real";
        case SQLITE_TEXT:
            return "a text";
        case SQLITE_BLOB:
            return "a blob";
        default:
            return "a NULL";
    }
}

// ---------------------------------------------------------------------------
// Statements.

struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Binds text; SQLite reads a null pointer as NULL, so empty text gets a real one.
int BindText(sqlite3_stmt* s, int i, std::string_view v) {
    return sqlite3_bind_text64(s, i, v.data() ? v.data() : "", v.size(), SQLITE_STATIC,
                               SQLITE_UTF8);
}

int BindBlob(sqlite3_stmt* s, int i, std::string_view v) {
    return sqlite3_bind_blob64(s, i, v.data() ? v.data() : "", v.size(), SQLITE_STATIC);
}

// SQLite stores NaN as NULL; the text keeps the value visible instead.
// Into a text column a real goes as its shortest exact text, because
// SQLite's own conversion keeps only 15 digits.
int BindReal(sqlite3_stmt* s, int i, double v, bool textColumn, char* scratch) {
    if (std::isnan(v)) return BindText(s, i, "NaN");
    if (textColumn) {
        const std::size_t n = RealText(v, scratch);
        return sqlite3_bind_text64(s, i, scratch, n, SQLITE_STATIC, SQLITE_UTF8);
    }
    return sqlite3_bind_double(s, i, v);
}

// A decimal goes in as the integer or real it came from where that is exact
// (a real is told by its point and its shortest form), otherwise as its text,
// to which the column's affinity then applies.
int BindDecimal(sqlite3_stmt* s, int i, std::string_view v, char* scratch) {
    const char* b = v.data();
    const char* e = v.data() + v.size();
    if (v.find('.') == std::string_view::npos) {
        std::int64_t n;
        auto r = std::from_chars(b, e, n);
        if (r.ec == std::errc() && r.ptr == e) return sqlite3_bind_int64(s, i, n);
        return BindText(s, i, v);
    }
    double d;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc() && r.ptr == e && std::isfinite(d)) {
        const std::size_t n = RealDecimalText(d, scratch);
        if (std::string_view(scratch, n) == v) return sqlite3_bind_double(s, i, d);
    }
    return BindText(s, i, v);
}

// ---------------------------------------------------------------------------
// One row of a running statement, checked and converted when it is loaded so
// that the getters cannot fail. Buffers are per column and reused.

class StatementRow final : public ResultRow {
public:
    // strict: a value fits its field only as the kinds pass would have
    // let it (the declared kind alone, text within the declared length),
    // so that reading with the declared fields gives the very file that
    // scanning first would.
    StatementRow(sqlite3_stmt* stmt, const FieldDefs& fields, bool strict = false)
        : stmt_(stmt),
          strict_(strict),
          type_(fields.size()),
          int_(fields.size()),
          real_(fields.size()),
          bytes_(fields.size()),
          text_(fields.size()) {
        storage_.reserve(fields.size());
        for (const FieldDef& f : fields) {
            storage_.push_back(dataset::StorageClassOf(f.type));
            strictKinds_.push_back(DeclaredKinds(f.type));
            maxChars_.push_back(f.type == FieldType::ftString ? f.size : -1);
        }
    }

    // Reads the current row. Returns the index of the first value that its
    // field cannot hold unchanged, or -1.
    int load() {
        for (std::size_t i = 0; i < storage_.size(); ++i) {
            // One call into the statement per value; the value_* readers
            // below are plain accessors.
            sqlite3_value* v = sqlite3_column_value(stmt_, static_cast<int>(i));
            const int t = sqlite3_value_type(v);
            type_[i] = t;
            if (t == SQLITE_NULL) continue;
            if (strict_ && !fitsStrictly(i, v, t)) return static_cast<int>(i);
            if (!loadValue(i, v, t)) return static_cast<int>(i);
        }
        return -1;
    }

    int sqliteType(std::size_t i) const { return type_[i]; }

    bool isNull(std::size_t i) const override { return type_[i] == SQLITE_NULL; }
    std::int64_t getInt(std::size_t i) const override { return int_[i]; }
    double getDouble(std::size_t i) const override { return real_[i]; }
    bool getBool(std::size_t i) const override { return int_[i] != 0; }
    Date getDate(std::size_t i) const override { return Date{static_cast<std::int32_t>(int_[i])}; }
    Time getTime(std::size_t i) const override { return Time{int_[i]}; }
    DateTime getDateTime(std::size_t i) const override { return DateTime{int_[i]}; }
    std::string_view getBytes(std::size_t i) const override { return bytes_[i]; }
    dataset::VariantClass getVariantClass(std::size_t i) const override {
        switch (type_[i]) {
            case SQLITE_INTEGER:
                return dataset::VariantClass::kInteger;
            case SQLITE_FLOAT:
                return dataset::VariantClass::kReal;
            case SQLITE_TEXT:
                return dataset::VariantClass::kText;
            default:
                return dataset::VariantClass::kBytes;
        }
    }

private:
    bool fitsStrictly(std::size_t i, sqlite3_value* v, int t) const {
        if ((strictKinds_[i] & SeenKindOf(t)) == 0) return false;
        const std::int64_t limit = maxChars_[i];
        if (limit < 0 || sqlite3_value_bytes(v) <= limit) return true;
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        const std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
        std::int64_t chars = 0;
        for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        return chars <= limit;
    }

    bool loadValue(std::size_t i, sqlite3_value* v, int t) {
        switch (storage_[i]) {
            case StorageClass::kInt64:
                if (t != SQLITE_INTEGER) return false;
                int_[i] = sqlite3_value_int64(v);
                return true;
            case StorageClass::kBool:
                if (t != SQLITE_INTEGER) return false;
                int_[i] = sqlite3_value_int64(v);
                return int_[i] == 0 || int_[i] == 1;
            case StorageClass::kDouble:
                if (t == SQLITE_FLOAT) {
                    real_[i] = sqlite3_value_double(v);
                    return true;
                }
                return t == SQLITE_INTEGER && ExactDouble(sqlite3_value_int64(v), &real_[i]);
            case StorageClass::kDecimal:
                if (t == SQLITE_INTEGER) {
                    render(i, IntText(sqlite3_value_int64(v), scratch(i)));
                    return true;
                }
                if (t == SQLITE_FLOAT) {
                    const double d = sqlite3_value_double(v);
                    if (!std::isfinite(d)) return false;
                    render(i, RealDecimalText(d, scratch(i)));
                    return true;
                }
                return t == SQLITE_TEXT && (readText(i, v), dataset::IsCanonicalDecimal(bytes_[i]));
            case StorageClass::kVariant:
                // Each value as it is; getVariantClass() tells its class.
                if (t == SQLITE_INTEGER) {
                    int_[i] = sqlite3_value_int64(v);
                } else if (t == SQLITE_FLOAT) {
                    real_[i] = sqlite3_value_double(v);
                } else if (t == SQLITE_TEXT) {
                    readText(i, v);
                } else {
                    readBlob(i, v);
                }
                return true;
            case StorageClass::kText:
            case StorageClass::kBytes:
                if (t == SQLITE_TEXT) {
                    readText(i, v);
                } else if (t == SQLITE_BLOB) {
                    readBlob(i, v);
                } else if (t == SQLITE_INTEGER) {
                    render(i, IntText(sqlite3_value_int64(v), scratch(i)));
                } else {
                    render(i, RealText(sqlite3_value_double(v), scratch(i)));
                }
                return true;
            case StorageClass::kDate: {
                Date d;
                if (t != SQLITE_TEXT || (readText(i, v), !ParseCanonicalDate(bytes_[i], &d))) {
                    return false;
                }
                int_[i] = d.days;
                return true;
            }
            case StorageClass::kTime: {
                Time tm;
                if (t != SQLITE_TEXT || (readText(i, v), !ParseCanonicalTime(bytes_[i], &tm))) {
                    return false;
                }
                int_[i] = tm.micros;
                return true;
            }
            case StorageClass::kDateTime: {
                DateTime dt;
                if (t != SQLITE_TEXT || (readText(i, v), !ParseCanonicalDateTime(bytes_[i], &dt))) {
                    return false;
                }
                int_[i] = dt.micros;
                return true;
            }
        }
        return false;
    }

    void readText(std::size_t i, sqlite3_value* v) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        bytes_[i] = std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
    }
    void readBlob(std::size_t i, sqlite3_value* v) {
        const void* p = sqlite3_value_blob(v);
        bytes_[i] = std::string_view(p ? static_cast<const char*>(p) : "",
                                     static_cast<std::size_t>(sqlite3_value_bytes(v)));
    }
    char* scratch(std::size_t i) { return text_[i].data(); }
    void render(std::size_t i, std::size_t n) { bytes_[i] = std::string_view(text_[i].data(), n); }

    sqlite3_stmt* stmt_;
    bool strict_;
    std::vector<StorageClass> storage_;
    std::vector<std::int64_t> strictKinds_;  // DeclaredKinds of each field
    std::vector<std::int64_t> maxChars_;     // -1: no limit
    std::vector<int> type_;
    std::vector<std::int64_t> int_;  // integers, booleans, days, microseconds
    std::vector<double> real_;
    std::vector<std::string_view> bytes_;
    std::vector<std::array<char, kNumberBuffer>> text_;  // numbers written out as text
};

// The field of a query's result column: the declared type's field where the
// column comes from a table, otherwise the kind of the first row's value.
// Types whose values cannot be checked in advance are widened (booleans to
// integers, dates, times and text of a declared length to long text); a
// later value that its field cannot hold ends the query with an error.
FieldDef QueryField(sqlite3_stmt* s, int i, bool haveRow) {
    const char* decl = sqlite3_column_decltype(s, i);
    const char* name = sqlite3_column_name(s, i);
    FieldDef f;
    if (decl != nullptr && AffinityOf(decl) != Affinity::kBlob) {
        f = DeclaredColumn(name ? name : "", decl, false, false).field;
        switch (f.type) {
            case FieldType::ftBoolean:
                f.type = FieldType::ftLargeint;
                break;
            case FieldType::ftDate:
            case FieldType::ftTime:
            case FieldType::ftDateTime:
            case FieldType::ftTimeStamp:
            case FieldType::ftString:
                f.type = FieldType::ftMemo;
                f.size = 0;
                break;
            default:
                break;
        }
        return f;
    }
    f.name = name ? name : "";
    const int t = haveRow ? sqlite3_column_type(s, i) : SQLITE_NULL;
    switch (t) {
        case SQLITE_INTEGER:
            f.type = FieldType::ftLargeint;
            break;
        case SQLITE_FLOAT:
            f.type = FieldType::ftFloat;
            break;
        case SQLITE_BLOB:
            f.type = FieldType::ftBlob;
            break;
        default:
            f.type = decl != nullptr && util::AsciiUpper(decl).find("BLOB") != std::string::npos
                         ? FieldType::ftBlob
                         : FieldType::ftMemo;
            break;
    }
    return f;
}

// ---------------------------------------------------------------------------

class SqliteConnection final : public Connection {
public:
    SqliteConnection(ConnectParams params, sqlite3* db)
        : Connection(params.alias), params_(std::move(params)), db_(db) {}
    ~SqliteConnection() override { sqlite3_close_v2(db_); }

    // Registers the aggregate of the export's kinds pass; outside a pass its
    // plan is empty and every call of it is an error.
    Status registerFunctions() {
        if (sqlite3_create_function_v2(db_, "corvane_kinds", -1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                       &scanPlan_, nullptr, KindsStep, KindsFinal,
                                       nullptr) != SQLITE_OK) {
            return fail("cannot open the database");
        }
        return Status::Ok();
    }

    Status execute(std::string_view sql) override {
        if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            return DriverError(params_, "the statement failed", "the statement is too long");
        }
        const char* tail = sql.data();
        const char* end = sql.data() + sql.size();
        while (tail < end) {
            sqlite3_stmt* raw = nullptr;
            if (sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &tail) !=
                SQLITE_OK) {
                return fail("the statement failed");
            }
            if (raw == nullptr) break;  // only blanks or comments were left
            Stmt stmt(raw);
            int rc;
            while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
            }
            if (rc != SQLITE_DONE) return fail("the statement failed");
        }
        return Status::Ok();
    }

    Status execute(std::string_view sql, std::span<const dataset::Value> params) override {
        Stmt stmt;
        std::vector<std::array<char, kNumberBuffer>> scratch;
        if (Status s = prepareBound(sql, params, &stmt, &scratch); !s.ok()) return s;
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) return fail("the statement failed");
        return Status::Ok();
    }

    Status query(std::string_view sql, RowSink& sink) override { return query(sql, {}, sink); }

    Status query(std::string_view sql, std::span<const dataset::Value> params,
                 RowSink& sink) override {
        Stmt stmt;
        std::vector<std::array<char, kNumberBuffer>> scratch;
        if (Status s = prepareBound(sql, params, &stmt, &scratch); !s.ok()) return s;
        sqlite3_stmt* s = stmt.get();
        const int rc = sqlite3_step(s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail("the query failed");
        FieldDefs fields;
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
            fields.push_back(QueryField(s, i, rc == SQLITE_ROW));
        }
        return stream(s, rc, fields, sink, "the query failed");
    }

    Result<std::vector<TableRef>> listTables() override {
        Stmt stmt;
        if (Status s = prepare(
                "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
                "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                &stmt);
            !s.ok()) {
            return s;
        }
        std::vector<TableRef> out;
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            out.push_back(TableRef{{}, columnText(stmt.get(), 0)});
        }
        if (rc != SQLITE_DONE) return fail("listing the tables failed");
        return out;
    }

    Result<std::vector<IndexInfo>> tableIndexes(const TableRef& table) override {
        const dataset::Value schema(table.schema.empty() ? std::string("main") : table.schema);
        std::vector<std::vector<std::string>> rows;
        const std::vector<dataset::Value> args{dataset::Value(table.name), schema};
        if (Status s =
                textRows("SELECT name, pk FROM pragma_table_info(?1, ?2) ORDER BY pk", args, &rows);
            !s.ok()) {
            return s;
        }
        if (rows.empty()) return Status::NotFound(alias() + ": no table " + table.text());
        std::vector<IndexInfo> out;
        IndexInfo primary{{}, {}, IndexInfo::Kind::kPrimary};
        for (const auto& r : rows) {
            if (r[1] != "0") primary.columns.push_back(r[0]);
        }
        if (!primary.columns.empty()) out.push_back(std::move(primary));

        std::vector<std::vector<std::string>> indexes;
        if (Status s = textRows("SELECT name, \"unique\", origin, partial "
                                "FROM pragma_index_list(?1, ?2) ORDER BY name",
                                args, &indexes);
            !s.ok()) {
            return s;
        }
        for (const auto& ix : indexes) {
            // The primary key came from the columns; partial indexes cannot be written as lines.
            if (ix[2] == "pk" || ix[3] != "0") continue;
            std::vector<std::vector<std::string>> cols;
            const std::vector<dataset::Value> ixArgs{dataset::Value(ix[0]), schema};
            if (Status s =
                    textRows("SELECT cid, name FROM pragma_index_info(?1, ?2) ORDER BY seqno",
                             ixArgs, &cols);
                !s.ok()) {
                return s;
            }
            IndexInfo info{ix[0], {}, IndexInfo::Kind::kPlain};
            if (ix[2] == "u") {
                info.kind = IndexInfo::Kind::kUniqueConstraint;
            } else if (ix[1] != "0") {
                info.kind = IndexInfo::Kind::kUnique;
            }
            bool expression = false;
            for (const auto& c : cols) {
                if (c[0] == "-2" || c[0] == "-1") expression = true;
                info.columns.push_back(c[1]);
            }
            if (!expression && !info.columns.empty()) out.push_back(std::move(info));
        }
        return out;
    }

    Result<std::uint64_t> estimatedRowCount(const TableRef& table) override {
        // The largest rowid: one b-tree descent, and the row count unless
        // rows were deleted. WITHOUT ROWID tables have none: no guess.
        std::vector<std::vector<std::string>> rows;
        if (Status s = textRows("SELECT max(rowid) FROM " + quoteTable(table), {}, &rows);
            !s.ok()) {
            return s;
        }
        if (rows.empty() || rows.front().empty()) return std::uint64_t{0};
        try {
            return static_cast<std::uint64_t>(std::stoull(rows.front()[0]));
        } catch (const std::exception&) {
            return std::uint64_t{0};  // NULL: an empty table
        }
    }

    Result<std::string> createTableScript(const TableRef& table) override {
        const std::string master =
            (table.schema.empty() ? std::string() : quoteIdentifier(table.schema) + ".") +
            "sqlite_master";
        std::vector<std::vector<std::string>> rows;
        const std::vector<dataset::Value> args{dataset::Value(table.name)};
        if (Status s = textRows("SELECT sql FROM " + master + " WHERE type = 'table' AND name = ?1",
                                args, &rows);
            !s.ok()) {
            return s;
        }
        if (rows.empty()) return Status::NotFound(alias() + ": no table " + table.text());
        return rows.front()[0];
    }

    Result<FieldDefs> tableColumns(const TableRef& table) override {
        std::vector<Column> columns;
        if (Status s = readColumns(table, &columns); !s.ok()) return s;
        FieldDefs out;
        out.reserve(columns.size());
        for (Column& c : columns) out.push_back(std::move(c.field));
        return out;
    }

    Status exportTable(const TableRef& table, RowSink& sink) override {
        std::vector<Column> columns;
        if (Status s = readColumns(table, &columns); !s.ok()) return s;
        // One read transaction makes the kinds pass and the read see the
        // same rows.
        const bool own = !inTransaction();
        if (own) {
            if (Status s = execute("BEGIN"); !s.ok()) return s;
        }
        Status s = exportColumns(table, columns, sink);
        if (own) {
            if (s.ok()) {
                s = execute("COMMIT");
            } else {
                (void)execute("ROLLBACK");
            }
        }
        return s;
    }

    Result<LoadReport> importRows(const TableRef& table, const std::vector<std::string>& columns,
                                  const dataset::FieldDefs& columnTypes,
                                  const std::vector<int>& sourceIndex, dataset::CdsReader& source,
                                  const ImportOptions& options) override;

    Status begin() override { return execute("BEGIN"); }
    Status commit() override { return execute("COMMIT"); }
    Status rollback() override { return execute("ROLLBACK"); }
    bool inTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }

    std::string quoteIdentifier(std::string_view name) const override {
        std::string out;
        out.reserve(name.size() + 2);
        out += '"';
        for (char c : name) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
        return out;
    }

private:
    Status fail(std::string_view what) const {
        return DriverError(params_, what, sqlite3_errmsg(db_));
    }

    // Runs a small catalogue query and keeps every cell as text.
    Status textRows(std::string_view sql, std::span<const dataset::Value> params,
                    std::vector<std::vector<std::string>>* out) {
        Stmt stmt;
        std::vector<std::array<char, kNumberBuffer>> scratch;
        if (Status s = prepareBound(sql, params, &stmt, &scratch); !s.ok()) return s;
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
                row.push_back(columnText(stmt.get(), i));
            }
            out->push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) return fail("the catalogue query failed");
        return Status::Ok();
    }

    static std::string columnText(sqlite3_stmt* s, int i) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
    }

    Status prepare(std::string_view sql, Stmt* out) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            return DriverError(params_, "the statement failed", "the statement is too long");
        }
        if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail) !=
            SQLITE_OK) {
            return fail("the statement failed");
        }
        out->reset(raw);
        if (raw == nullptr) return DriverError(params_, "the statement failed", "it is empty");
        // What follows may only be blanks, semicolons and comments.
        const char* end = sql.data() + sql.size();
        while (tail < end) {
            sqlite3_stmt* next = nullptr;
            if (sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &next, &tail) !=
                SQLITE_OK) {
                return fail("the statement failed");
            }
            if (next == nullptr) break;
            sqlite3_finalize(next);
            return DriverError(params_, "the statement failed",
                               "the text holds more than one statement");
        }
        return Status::Ok();
    }

    // Prepares one statement and binds params to its "?" placeholders.
    // Text forms of dates and decimals live in scratch until the statement
    // has run.
    Status prepareBound(std::string_view sql, std::span<const dataset::Value> params, Stmt* out,
                        std::vector<std::array<char, kNumberBuffer>>* scratch) {
        if (Status s = prepare(sql, out); !s.ok()) return s;
        sqlite3_stmt* s = out->get();
        const int count = sqlite3_bind_parameter_count(s);
        if (static_cast<std::size_t>(count) != params.size()) {
            return DriverError(params_, "the statement failed",
                               "it has " + std::to_string(count) + " placeholders but " +
                                   std::to_string(params.size()) + " values were given");
        }
        scratch->resize(params.size());
        for (std::size_t k = 0; k < params.size(); ++k) {
            const int i = static_cast<int>(k) + 1;
            char* buf = (*scratch)[k].data();
            const dataset::Value& v = params[k];
            int rc = SQLITE_OK;
            if (v.isNull()) {
                rc = sqlite3_bind_null(s, i);
            } else if (auto* b = v.asBool()) {
                rc = sqlite3_bind_int64(s, i, *b ? 1 : 0);
            } else if (auto* n = v.asInt()) {
                rc = sqlite3_bind_int64(s, i, *n);
            } else if (auto* d = v.asDouble()) {
                rc = BindReal(s, i, *d, false, buf);
            } else if (auto* t = v.asString()) {
                rc = BindText(s, i, *t);
            } else if (auto* date = v.asDate()) {
                rc = BindText(s, i, std::string_view(buf, FormatDate(*date, buf)));
            } else if (auto* time = v.asTime()) {
                rc = BindText(s, i, std::string_view(buf, FormatTime(*time, buf)));
            } else if (auto* dt = v.asDateTime()) {
                rc = BindText(s, i, std::string_view(buf, FormatDateTime(*dt, buf)));
            } else if (auto* dec = v.asDecimal()) {
                rc = BindDecimal(s, i, dec->text, buf);
            } else if (auto* bytes = v.asBytes()) {
                rc = BindBlob(s, i, bytes->data);
            }
            if (rc != SQLITE_OK) return fail("binding a value failed");
        }
        return Status::Ok();
    }

    // Hands the rows of a statement whose first step returned rc to sink.
    // strict: read as the declared fields only (StatementRow); a value that
    // does not fit then sets *misfit and ends the stream without an error.
    Status stream(sqlite3_stmt* s, int rc, const FieldDefs& fields, RowSink& sink,
                  std::string_view what, bool* misfit = nullptr) {
        if (Status st = sink.begin(fields); !st.ok()) return st;
        StatementRow row(s, fields, misfit != nullptr);
        std::uint64_t n = 0;
        while (rc == SQLITE_ROW) {
            ++n;
            if (const int bad = row.load(); bad >= 0) {
                if (misfit != nullptr) {
                    *misfit = true;
                    return Status::Ok();
                }
                const FieldDef& f = fields[static_cast<std::size_t>(bad)];
                return DriverError(
                    params_, what,
                    "row " + std::to_string(n) + ", column \"" + f.name + "\": " +
                        std::string(KindName(row.sqliteType(static_cast<std::size_t>(bad)))) +
                        " value that a field of type " +
                        std::string(dataset::FieldTypeName(f.type)) + " cannot hold unchanged");
            }
            if (Status st = sink.row(row); !st.ok()) return st;
            rc = sqlite3_step(s);
        }
        if (rc != SQLITE_DONE) return fail(what);
        return Status::Ok();
    }

    // The table's columns (generated and hidden ones left out, since they
    // cannot be loaded) with their declared fields.
    Status readColumns(const TableRef& table, std::vector<Column>* out) {
        const std::string schema = table.schema.empty() ? "main" : table.schema;
        const std::string what = "reading the columns of " + table.text() + " failed";
        const dataset::Value args[] = {dataset::Value(schema), dataset::Value(table.name)};

        Stmt kind;
        std::vector<std::array<char, kNumberBuffer>> scratch;
        if (Status s =
                prepareBound("SELECT type, wr FROM pragma_table_list WHERE schema = ? AND name = ? "
                             "COLLATE NOCASE",
                             args, &kind, &scratch);
            !s.ok()) {
            return s;
        }
        int rc = sqlite3_step(kind.get());
        if (rc == SQLITE_DONE) {
            return DriverError(params_, what, "no such table: " + table.text());
        }
        if (rc != SQLITE_ROW) return fail(what);
        const bool hasRowid =
            columnText(kind.get(), 0) == "table" && sqlite3_column_int(kind.get(), 1) == 0;

        // An INTEGER PRIMARY KEY is the rowid unless SQLite gave it an index
        // of its own (the "PRIMARY KEY DESC" quirk, WITHOUT ROWID tables).
        Stmt pkIndex;
        if (Status s =
                prepareBound("SELECT count(*) FROM pragma_index_list(?2, ?1) WHERE origin = 'pk'",
                             args, &pkIndex, &scratch);
            !s.ok()) {
            return s;
        }
        if (sqlite3_step(pkIndex.get()) != SQLITE_ROW) return fail(what);
        const bool pkHasIndex = sqlite3_column_int64(pkIndex.get(), 0) > 0;

        Stmt info;
        if (Status s = prepareBound(
                "SELECT name, type, \"notnull\", pk, hidden FROM pragma_table_xinfo(?2, ?1)", args,
                &info, &scratch);
            !s.ok()) {
            return s;
        }
        struct Raw {
            std::string name, type;
            bool notNull;
            int pk;
        };
        std::vector<Raw> raws;
        int pkColumns = 0;
        while ((rc = sqlite3_step(info.get())) == SQLITE_ROW) {
            if (sqlite3_column_int(info.get(), 4) != 0) continue;
            Raw r{columnText(info.get(), 0), columnText(info.get(), 1),
                  sqlite3_column_int(info.get(), 2) != 0, sqlite3_column_int(info.get(), 3)};
            if (r.pk > 0) ++pkColumns;
            raws.push_back(std::move(r));
        }
        if (rc != SQLITE_DONE) return fail(what);
        if (raws.empty()) return DriverError(params_, what, "the table has no columns");
        out->clear();
        for (Raw& r : raws) {
            const bool rowidAlias = hasRowid && !pkHasIndex && pkColumns == 1 && r.pk == 1 &&
                                    EqualsNoCase(Trimmed(r.type), "INTEGER");
            out->push_back(
                DeclaredColumn(std::move(r.name), std::move(r.type), r.notNull, rowidAlias));
        }
        return Status::Ok();
    }

    // The aggregate pass over the whole table: what each column holds.
    Status scanColumns(const TableRef& table, const std::vector<Column>& columns,
                       std::vector<Seen>* out) {
        const std::string what = "reading " + table.text() + " failed";
        ScanPlan plan;
        std::vector<std::size_t> argColumn;  // the column of each argument
        std::string sql = "SELECT ";
        int calls = 0;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const int mode = columns[i].scan;
            if (mode == kScanNone) continue;
            const std::string q = quoteIdentifier(columns[i].field.name);
            if (plan.modes.size() % kScanArgsPerCall == 0) {
                sql += calls++ > 0 ? "),corvane_kinds(" : "corvane_kinds(";
                sql += std::to_string(plan.modes.size());
            }
            sql += mode == kScanKinds ? ",typeof(" + q + ")" : "," + q;
            plan.modes.push_back(mode);
            argColumn.push_back(i);
        }
        out->assign(columns.size(), Seen{});
        if (calls == 0) return Status::Ok();
        sql += ") FROM " + quoteTable(table);

        scanPlan_ = std::move(plan);
        Status result;
        {
            Stmt stmt;
            result = prepare(sql, &stmt);
            if (result.ok() && sqlite3_step(stmt.get()) != SQLITE_ROW) result = fail(what);
            for (int c = 0; result.ok() && c < calls; ++c) {
                const auto* seen = static_cast<const Seen*>(sqlite3_column_blob(stmt.get(), c));
                const int n = sqlite3_column_bytes(stmt.get(), c) / static_cast<int>(sizeof(Seen));
                for (int k = 0; seen != nullptr && k < n; ++k) {
                    Seen v;
                    std::memcpy(&v, seen + k, sizeof v);
                    (*out)[argColumn[static_cast<std::size_t>(c * kScanArgsPerCall + k)]] = v;
                }
            }
        }
        scanPlan_.modes.clear();
        if (!result.ok()) return result;

        // A kinds-only column holding integers and reals (a rare mix) would
        // go out as exact decimals; that needs to know whether a real is
        // infinite, which typeof() does not tell.
        for (std::size_t i = 0; i < columns.size(); ++i) {
            Seen& seen = (*out)[i];
            if (columns[i].scan != kScanKinds || columns[i].loose ||
                (seen.flags & 15) != (kSeenInteger | kSeenReal)) {
                continue;
            }
            const std::string q = quoteIdentifier(columns[i].field.name);
            Stmt stmt;
            if (Status s =
                    prepare("SELECT EXISTS (SELECT 1 FROM " + quoteTable(table) + " WHERE typeof(" +
                                q + ") = 'real' AND abs(" + q + ") = 9e999)",
                            &stmt);
                !s.ok()) {
                return s;
            }
            if (sqlite3_step(stmt.get()) != SQLITE_ROW) return fail(what);
            if (sqlite3_column_int(stmt.get(), 0) != 0) seen.flags |= kRealNotFinite;
        }
        return Status::Ok();
    }

    Status exportColumns(const TableRef& table, const std::vector<Column>& columns, RowSink& sink) {
        const std::string what = "reading " + table.text() + " failed";
        std::string select = "SELECT ";
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) select += ',';
            select += quoteIdentifier(columns[i].field.name);
        }
        select += " FROM " + quoteTable(table);
        auto read = [&](const FieldDefs& fields, bool* misfit) -> Status {
            Stmt stmt;
            if (Status s = prepare(select, &stmt); !s.ok()) return s;
            const int rc = sqlite3_step(stmt.get());
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(what);
            return stream(stmt.get(), rc, fields, sink, what, misfit);
        };
        // Most tables hold what their columns declare: one read with the
        // declared fields. Only when a value does not fit is the table
        // scanned for what it holds and read again (the sink starts afresh).
        FieldDefs declared;
        for (const Column& c : columns) declared.push_back(ChooseField(c, Seen{}));
        bool misfit = false;
        if (Status s = read(declared, &misfit); !s.ok() || !misfit) return s;

        std::vector<Seen> seen;
        if (Status s = scanColumns(table, columns, &seen); !s.ok()) return s;
        FieldDefs fields;
        for (std::size_t i = 0; i < columns.size(); ++i)
            fields.push_back(ChooseField(columns[i], seen[i]));
        return read(fields, nullptr);
    }

    ConnectParams params_;
    sqlite3* db_;
    ScanPlan scanPlan_;  // what corvane_kinds() checks during an export's pass
};

// Result codes of a row the table refuses; anything else ends the load.
bool IsRowRefusal(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH || primary == SQLITE_TOOBIG;
}

Result<LoadReport> SqliteConnection::importRows(const TableRef& table,
                                                const std::vector<std::string>& columns,
                                                const dataset::FieldDefs& columnTypes,
                                                const std::vector<int>& sourceIndex,
                                                dataset::CdsReader& source,
                                                const ImportOptions& options) {
    const LoadProgress& progress = options.progress;
    (void)columnTypes;  // binding follows the file's types and the columns' affinities
    const std::string what = "loading " + table.text() + " failed";
    if (columns.empty() || columns.size() != sourceIndex.size()) {
        return DriverError(params_, what, "no columns to load");
    }
    const FieldDefs& srcFields = source.fields();
    for (int k : sourceIndex) {
        if (k < 0 || static_cast<std::size_t>(k) >= srcFields.size()) {
            return DriverError(params_, what, "a column names a field the file does not have");
        }
    }

    // Affinity of each destination column, for reals going into text.
    std::vector<Column> declared;
    if (Status s = readColumns(table, &declared); !s.ok()) return s;
    struct Binding {
        std::size_t source;
        StorageClass storage;
        bool textColumn;
    };
    std::vector<Binding> bindings;
    std::string sql = "INSERT INTO " + quoteTable(table) + " (";
    std::string values = ") VALUES (";
    for (std::size_t k = 0; k < columns.size(); ++k) {
        bool text = false;
        for (const Column& c : declared) {
            if (EqualsNoCase(c.field.name, columns[k])) text = c.affinity == Affinity::kText;
        }
        const auto src = static_cast<std::size_t>(sourceIndex[k]);
        bindings.push_back({src, dataset::StorageClassOf(srcFields[src].type), text});
        if (k > 0) {
            sql += ',';
            values += ',';
        }
        sql += quoteIdentifier(columns[k]);
        values += '?';
    }
    sql += values + ')';

    Stmt stmt;
    if (Status s = prepare(sql, &stmt); !s.ok()) return s;
    sqlite3_stmt* ins = stmt.get();

    const bool own = !inTransaction();
    if (own) {
        if (Status s = execute("BEGIN IMMEDIATE"); !s.ok()) return s;
    }
    auto abandon = [&](Status s) -> Result<LoadReport> {
        if (own && inTransaction()) (void)execute("ROLLBACK");
        return s;
    };

    std::vector<std::array<char, kNumberBuffer>> scratch(bindings.size());
    LoadReport report;
    constexpr std::uint64_t kProgressEvery = 1 << 16;
    while (source.next()) {
        const dataset::RowView& row = source.row();
        ++report.rowsRead;
        int rc = SQLITE_OK;
        for (std::size_t k = 0; k < bindings.size() && rc == SQLITE_OK; ++k) {
            const Binding& b = bindings[k];
            const int i = static_cast<int>(k) + 1;
            char* buf = scratch[k].data();
            if (row.isNull(b.source)) {
                rc = sqlite3_bind_null(ins, i);
                continue;
            }
            switch (b.storage) {
                case StorageClass::kInt64:
                    rc = sqlite3_bind_int64(ins, i, row.getInt(b.source));
                    break;
                case StorageClass::kBool:
                    rc = sqlite3_bind_int64(ins, i, row.getBool(b.source) ? 1 : 0);
                    break;
                case StorageClass::kDouble:
                    rc = BindReal(ins, i, row.getDouble(b.source), b.textColumn, buf);
                    break;
                case StorageClass::kDecimal:
                    rc = BindDecimal(ins, i, row.getBytes(b.source), buf);
                    break;
                case StorageClass::kText:
                    rc = BindText(ins, i, row.getBytes(b.source));
                    break;
                case StorageClass::kBytes:
                    rc = BindBlob(ins, i, row.getBytes(b.source));
                    break;
                case StorageClass::kVariant:
                    switch (row.variantClass(b.source)) {
                        case dataset::VariantClass::kInteger:
                            rc = sqlite3_bind_int64(ins, i, row.getInt(b.source));
                            break;
                        case dataset::VariantClass::kReal:
                            rc = BindReal(ins, i, row.getDouble(b.source), b.textColumn, buf);
                            break;
                        case dataset::VariantClass::kText:
                            rc = BindText(ins, i, row.getBytes(b.source));
                            break;
                        case dataset::VariantClass::kBytes:
                            rc = BindBlob(ins, i, row.getBytes(b.source));
                            break;
                    }
                    break;
                case StorageClass::kDate:
                    rc = BindText(ins, i,
                                  std::string_view(buf, FormatDate(row.getDate(b.source), buf)));
                    break;
                case StorageClass::kTime:
                    rc = BindText(ins, i,
                                  std::string_view(buf, FormatTime(row.getTime(b.source), buf)));
                    break;
                case StorageClass::kDateTime:
                    rc = BindText(
                        ins, i,
                        std::string_view(buf, FormatDateTime(row.getDateTime(b.source), buf)));
                    break;
            }
        }
        if (rc == SQLITE_OK) rc = sqlite3_step(ins);
        if (rc == SQLITE_DONE) {
            // A conflict clause of OR IGNORE skips a row without an error.
            if (sqlite3_changes64(db_) > 0) {
                ++report.rowsLoaded;
            } else {
                ++report.rowsRejected;
                if (report.firstError.empty()) {
                    report.firstError = "row " + std::to_string(report.rowsRead) +
                                        ": the table's conflict clause ignored the row";
                }
            }
        } else if (IsRowRefusal(rc) && inTransaction()) {
            ++report.rowsRejected;
            if (report.firstError.empty()) {
                report.firstError = ScrubSecret(
                    "row " + std::to_string(report.rowsRead) + ": " + sqlite3_errmsg(db_),
                    params_.password);
            }
        } else {
            // Includes a refusal that made SQLite end the whole transaction
            // (ON CONFLICT ROLLBACK, RAISE(ROLLBACK)): the rows before it are gone.
            Status s = fail(what);
            if (IsRowRefusal(rc)) {
                s = DriverError(params_, what,
                                "row " + std::to_string(report.rowsRead) + ": " +
                                    sqlite3_errmsg(db_) +
                                    " (the database rolled back the transaction)");
            }
            sqlite3_reset(ins);
            return abandon(std::move(s));
        }
        sqlite3_reset(ins);
        if (progress && report.rowsRead % kProgressEvery == 0)
            progress(report.rowsRead, source.declaredRows());
    }
    if (!source.status().ok()) return abandon(source.status());
    if (own) {
        if (Status s = execute("COMMIT"); !s.ok()) return abandon(std::move(s));
    }
    if (progress) progress(report.rowsRead, report.rowsRead);
    return report;
}

}  // namespace

Result<std::unique_ptr<Connection>> OpenSqliteConnection(const ConnectParams& params) {
    const std::string path = Param(params, "PATH");
    const std::string what = "cannot open the database file \"" + path + "\"";
    if (path.empty()) {
        return DriverError(params, "cannot open the database", "the alias gives no PATH");
    }
    // SQLite says only "unable to open database file" for a missing folder.
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
        return DriverError(params, what,
                           "the folder \"" + folder.string() + "\": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return DriverError(params, what, "\"" + folder.string() + "\" is not a folder");
    }
    if (!params.createIfMissing) {
        // Without this SQLite would say only "unable to open database file".
        if (::stat(path.c_str(), &st) != 0) {
            const int e = errno;
            return DriverError(params, what, e == ENOENT ? "no such file" : std::strerror(e));
        }
        if (!S_ISREG(st.st_mode)) return DriverError(params, what, "it is not a regular file");
    }

    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | (params.createIfMissing ? SQLITE_OPEN_CREATE : 0) |
                            SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                        nullptr);
    auto openError = [&](int code) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
        if (const int sys = db ? sqlite3_system_errno(db) : 0; sys != 0) {
            message += std::string(" (") + std::strerror(sys) + ")";
        }
        sqlite3_close_v2(db);
        return DriverError(params, what, std::move(message));
    };
    if (rc != SQLITE_OK) return openError(rc);
    // Another program holding the file's lock is waited for as long as a
    // server connection would be.
    sqlite3_busy_timeout(db, std::clamp(params.connectTimeoutSeconds, 1, 86400) * 1000);
    // Reading the schema now reports a file that is not a database here
    // rather than at the first statement.
    if (const int r =
            sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
        r != SQLITE_OK) {
        return openError(r);
    }
    auto connection = std::make_unique<SqliteConnection>(params, db);
    if (Status s = connection->registerFunctions(); !s.ok()) return s;
    return std::unique_ptr<Connection>(std::move(connection));
}

}  // namespace corvane::db
