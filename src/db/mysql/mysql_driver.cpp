#include "db/mysql/mysql_driver.h"

// MariaDB/MySQL through MariaDB Connector/C (libmariadb).
//
// Reads use the binary protocol (prepared statements, rows fetched one at a
// time without buffering the result): it is exact for FLOAT and DOUBLE and
// about twice as fast as the text protocol for tables with dates and
// doubles. Loads stream the .cds rows into LOAD DATA LOCAL INFILE through
// an in-memory handler, and fall back to bound multi-row INSERTs where the
// server or the alias does not allow LOCAL INFILE.
//
// How column types are kept (values read from a column and loaded into a
// column of the same declared type come back unchanged):
//   TINYINT (also TINYINT(1), which can hold 2), YEAR  -> ftSmallint
//   SMALLINT -> ftSmallint, SMALLINT UNSIGNED -> ftWord
//   MEDIUMINT (signed or not), INT -> ftInteger; INT UNSIGNED -> ftLargeint
//   BIGINT -> ftLargeint; BIGINT UNSIGNED -> ftFMTBcd(20, 0), since it holds
//     values above the largest 64-bit signed integer
//   AUTO_INCREMENT integers -> ftAutoInc (a BIGINT UNSIGNED value above
//     9223372036854775807 fails the read rather than being cut)
//   BIT(1) -> ftBoolean; BIT(2..63) -> ftLargeint; BIT(64) -> ftFMTBcd(20, 0)
//   DECIMAL(p, s) -> ftFMTBcd(p, s); FLOAT, DOUBLE -> ftFloat (FLOAT widened
//     exactly)
//   DATE -> ftDate; DATETIME(n) -> ftDateTime; TIMESTAMP(n) -> ftTimeStamp;
//     TIME(n) -> ftTime; `scale` carries the fractional digits n.
//     TIMESTAMP values are read and written in UTC (session time_zone
//     '+00:00'). TIME values outside 00:00-24:00 (the engine allows
//     -838:59:59 to 838:59:59) are kept as signed microseconds.
//     Dates that are not calendar dates ('0000-00-00', a zero month or day,
//     or a day past the month's end under ALLOW_INVALID_DATES) are kept
//     below every real date the engine accepts; see OffCalendarIndex.
//   CHAR -> ftFixedChar, VARCHAR, ENUM, SET, INET4, INET6 -> ftString,
//     *TEXT and JSON -> ftMemo, UUID -> ftGuid; size is the declared length
//     in characters
//   BINARY -> ftBytes, VARBINARY -> ftVarBytes, *BLOB and GEOMETRY (the
//     engine's own format, which loads back as it is) -> ftBlob

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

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
using dataset::Value;

// The file name LOAD DATA LOCAL asks for; the handler serves nothing else.
constexpr std::string_view kLoadToken = "corvane-rows";

// Fixed session mode for loads: refused values are errors or warnings
// (never silently changed), id 0 stays 0, and every date the engine could
// have stored loads back.
constexpr std::string_view kLoadSqlMode =
    "STRICT_ALL_TABLES,NO_AUTO_VALUE_ON_ZERO,NO_ENGINE_SUBSTITUTION,ALLOW_INVALID_DATES";

std::string LowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// ---------------------------------------------------------------------------
// Calendar

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsCalendarDate(unsigned y, unsigned m, unsigned d) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// The engine stores dates that are not on the calendar (zero month or day,
// '0000-00-00', or Feb 31 under ALLOW_INVALID_DATES). They are kept below
// every real date it accepts (year 0 onwards: days >= -719528, micros >=
// -6.3e16) as kOffCalendar - index, index = (year * 13 + month) * 32 + day
// (< 4.2 million), so they read back exactly; another engine refuses them
// as out of range instead of storing a wrong date.
constexpr std::int32_t kOffCalendarDays = -100'000'000;
constexpr std::int64_t kOffCalendarMicros = -1'000'000'000'000'000'000;
constexpr std::int64_t kOffCalendarIndexLimit = (10'000LL * 13) * 32;

std::int64_t OffCalendarIndex(unsigned y, unsigned m, unsigned d) {
    return (static_cast<std::int64_t>(y) * 13 + m) * 32 + d;
}

void FromOffCalendarIndex(std::int64_t index, std::int64_t* y, unsigned* m, unsigned* d) {
    *d = static_cast<unsigned>(index % 32);
    *m = static_cast<unsigned>(index / 32 % 13);
    *y = index / 32 / 13;
}

std::int32_t DaysOf(const MYSQL_TIME& t) {
    if (IsCalendarDate(t.year, t.month, t.day)) {
        return static_cast<std::int32_t>(DaysFromCivil(t.year, t.month, t.day));
    }
    return static_cast<std::int32_t>(kOffCalendarDays - OffCalendarIndex(t.year, t.month, t.day));
}

std::int64_t TimeOfDayMicros(const MYSQL_TIME& t) {
    return ((static_cast<std::int64_t>(t.hour) * 60 + t.minute) * 60 + t.second) *
               kMicrosPerSecond +
           static_cast<std::int64_t>(t.second_part);
}

std::int64_t DateTimeMicrosOf(const MYSQL_TIME& t) {
    const std::int64_t tod = TimeOfDayMicros(t);
    if (IsCalendarDate(t.year, t.month, t.day)) {
        return DaysFromCivil(t.year, t.month, t.day) * kMicrosPerDay + tod;
    }
    return kOffCalendarMicros - (OffCalendarIndex(t.year, t.month, t.day) * kMicrosPerDay + tod);
}

std::int64_t TimeMicrosOf(const MYSQL_TIME& t) {
    // The library folds days into hours; day is 0 for TIME values.
    const std::int64_t v = TimeOfDayMicros(t) + static_cast<std::int64_t>(t.day) * kMicrosPerDay;
    return t.neg ? -v : v;
}

// Parts of a stored date; year may fall outside 0..9999 for dates that came
// from other engines (the server then refuses them).
struct DateParts {
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
};

DateParts PartsOfDays(std::int64_t days) {
    DateParts p;
    const std::int64_t index = kOffCalendarDays - days;
    if (index >= 0 && index < kOffCalendarIndexLimit) {
        FromOffCalendarIndex(index, &p.year, &p.month, &p.day);
    } else {
        CivilFromDays(days, &p.year, &p.month, &p.day);
    }
    return p;
}

DateParts PartsOfMicros(std::int64_t micros, std::int64_t* tod) {
    DateParts p;
    if (micros <= kOffCalendarMicros) {
        // Stored as kOffCalendarMicros - (index * day + tod); the
        // subtraction cannot overflow, even for the smallest int64.
        const std::int64_t rest = kOffCalendarMicros - micros;
        const std::int64_t index = rest / kMicrosPerDay;
        if (index < kOffCalendarIndexLimit) {
            *tod = rest % kMicrosPerDay;
            FromOffCalendarIndex(index, &p.year, &p.month, &p.day);
            return p;
        }
    }
    std::int64_t days = micros / kMicrosPerDay;
    std::int64_t rest = micros % kMicrosPerDay;
    if (rest < 0) {
        rest += kMicrosPerDay;
        --days;
    }
    *tod = rest;
    CivilFromDays(days, &p.year, &p.month, &p.day);
    return p;
}

void ClampYear(const DateParts& p, MYSQL_TIME* t) {
    // The binary protocol carries years 0..65535; anything outside is sent
    // as a year the server refuses rather than wrapped into a valid one.
    t->year = p.year < 0 || p.year > 65535 ? 65535u : static_cast<unsigned>(p.year);
    t->month = p.month;
    t->day = p.day;
}

void ToMysqlDate(Date v, MYSQL_TIME* t) {
    std::memset(t, 0, sizeof *t);
    ClampYear(PartsOfDays(v.days), t);
    t->time_type = MYSQL_TIMESTAMP_DATE;
}

void SplitTimeOfDay(std::int64_t tod, MYSQL_TIME* t) {
    t->second_part = static_cast<unsigned long>(tod % kMicrosPerSecond);
    tod /= kMicrosPerSecond;
    t->second = static_cast<unsigned>(tod % 60);
    tod /= 60;
    t->minute = static_cast<unsigned>(tod % 60);
    t->hour = static_cast<unsigned>(std::min<std::int64_t>(tod / 60, 0xFFFFFFFF));
}

void ToMysqlDateTime(DateTime v, MYSQL_TIME* t) {
    std::memset(t, 0, sizeof *t);
    std::int64_t tod = 0;
    ClampYear(PartsOfMicros(v.micros, &tod), t);
    SplitTimeOfDay(tod, t);
    t->time_type = MYSQL_TIMESTAMP_DATETIME;
}

void ToMysqlTime(Time v, MYSQL_TIME* t) {
    std::memset(t, 0, sizeof *t);
    t->neg = v.micros < 0;
    // Magnitude as unsigned: the most negative value has no positive twin.
    const std::uint64_t mag = v.micros < 0 ? 0 - static_cast<std::uint64_t>(v.micros)
                                           : static_cast<std::uint64_t>(v.micros);
    SplitTimeOfDay(static_cast<std::int64_t>(std::min<std::uint64_t>(mag, INT64_MAX)), t);
    // The protocol sends whole days apart and the hour in one byte.
    t->day = t->hour / 24;
    t->hour %= 24;
    t->time_type = MYSQL_TIMESTAMP_TIME;
}

// ---------------------------------------------------------------------------
// Text for LOAD DATA

char* PutDigits(char* p, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

char* PutYear(char* p, std::int64_t year) {
    if (year >= 0 && year <= 9999) return PutDigits(p, static_cast<std::uint64_t>(year), 4);
    return std::to_chars(p, p + 24, year).ptr;
}

char* PutFraction(char* p, std::int64_t micros) {
    if (micros == 0) return p;
    *p++ = '.';
    return PutDigits(p, static_cast<std::uint64_t>(micros), 6);
}

char* PutDate(char* p, const DateParts& d) {
    p = PutYear(p, d.year);
    *p++ = '-';
    p = PutDigits(p, d.month, 2);
    *p++ = '-';
    return PutDigits(p, d.day, 2);
}

char* PutTimeOfDay(char* p, std::uint64_t micros, bool longHours) {
    const std::uint64_t secs = micros / kMicrosPerSecond;
    const std::uint64_t hours = secs / 3600;
    if (longHours && hours > 99) {
        p = std::to_chars(p, p + 24, hours).ptr;
    } else {
        p = PutDigits(p, hours, 2);
    }
    *p++ = ':';
    p = PutDigits(p, secs / 60 % 60, 2);
    *p++ = ':';
    p = PutDigits(p, secs % 60, 2);
    return PutFraction(p, static_cast<std::int64_t>(micros % kMicrosPerSecond));
}

// Longest text a fixed-size value takes in the load stream.
constexpr std::size_t kMaxFixedText = 64;

// Bytes that LOAD DATA's default format (tab-separated fields, "\n" lines,
// "\" escapes) needs escaped, as the server's own SELECT ... INTO OUTFILE
// writes them: the escape itself, the separators and NUL.
struct EscapeTable {
    char code[256] = {};
    constexpr EscapeTable() {
        code[static_cast<unsigned char>('\\')] = '\\';
        code[static_cast<unsigned char>('\t')] = 't';
        code[static_cast<unsigned char>('\n')] = 'n';
        code[0] = '0';
    }
};
constexpr EscapeTable kEscapes;

char* PutEscaped(char* p, std::string_view s) {
    for (const char c : s) {
        const char e = kEscapes.code[static_cast<unsigned char>(c)];
        if (e) {
            *p++ = '\\';
            *p++ = e;
        } else {
            *p++ = c;
        }
    }
    return p;
}

// ---------------------------------------------------------------------------
// Column types

// What the catalogue or a result's metadata says about one column, in one
// form for both.
struct ColumnInfo {
    std::string name;
    enum_field_types type = MYSQL_TYPE_STRING;
    bool isUnsigned = false;
    bool isBinary = false;
    bool isEnumOrSet = false;
    bool autoIncrement = false;
    bool notNull = false;
    bool generated = false;
    std::uint64_t length = 0;  // characters; bytes for binary types; bits for BIT
    unsigned precision = 0;
    unsigned scale = 0;    // decimal digits; fractional second digits
    std::string typeName;  // MariaDB's own type names: uuid, inet6, inet4
};

bool IsIntegerType(enum_field_types t) {
    return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 ||
           t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

std::uint32_t Size32(std::uint64_t n) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

FieldDef MapColumn(const ColumnInfo& c) {
    FieldDef f;
    f.name = c.name;
    f.required = c.notNull;
    auto decimal = [&f](unsigned precision, unsigned scale) {
        f.type = FieldType::ftFMTBcd;
        f.precision = static_cast<std::uint16_t>(precision);
        f.scale = static_cast<std::uint16_t>(scale);
    };
    switch (c.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_YEAR:
            f.type = FieldType::ftSmallint;
            break;
        case MYSQL_TYPE_SHORT:
            f.type = c.isUnsigned ? FieldType::ftWord : FieldType::ftSmallint;
            break;
        case MYSQL_TYPE_INT24:
            f.type = FieldType::ftInteger;
            break;
        case MYSQL_TYPE_LONG:
            f.type = c.isUnsigned ? FieldType::ftLargeint : FieldType::ftInteger;
            break;
        case MYSQL_TYPE_LONGLONG:
            if (c.isUnsigned) {
                decimal(20, 0);
            } else {
                f.type = FieldType::ftLargeint;
            }
            break;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
            f.type = FieldType::ftFloat;
            break;
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL:
            decimal(std::max(c.precision, 1u), c.scale);
            break;
        case MYSQL_TYPE_BIT:
            if (c.length <= 1) {
                f.type = FieldType::ftBoolean;
            } else if (c.length < 64) {
                f.type = FieldType::ftLargeint;
            } else {
                decimal(20, 0);
            }
            break;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE:
            f.type = FieldType::ftDate;
            break;
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_TIME2:
            f.type = FieldType::ftTime;
            f.scale = static_cast<std::uint16_t>(std::min(c.scale, 6u));
            break;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_DATETIME2:
            f.type = FieldType::ftDateTime;
            f.scale = static_cast<std::uint16_t>(std::min(c.scale, 6u));
            break;
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_TIMESTAMP2:
            f.type = FieldType::ftTimeStamp;
            f.scale = static_cast<std::uint16_t>(std::min(c.scale, 6u));
            break;
        case MYSQL_TYPE_STRING:
            if (c.typeName == "uuid") {
                f.type = FieldType::ftGuid;
            } else if (c.isEnumOrSet) {
                f.type = FieldType::ftString;
            } else {
                f.type = c.isBinary ? FieldType::ftBytes : FieldType::ftFixedChar;
            }
            f.size = Size32(c.length);
            break;
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_VAR_STRING:
            f.type = c.isBinary && c.typeName.empty() ? FieldType::ftVarBytes : FieldType::ftString;
            f.size = Size32(c.length);
            break;
        case MYSQL_TYPE_GEOMETRY:
            f.type = FieldType::ftBlob;
            f.size = Size32(c.length);
            break;
        case MYSQL_TYPE_NULL:
            f.type = FieldType::ftString;
            break;
        default:  // the *BLOB and *TEXT types, JSON, and anything newer
            f.type = c.isBinary ? FieldType::ftBlob : FieldType::ftMemo;
            f.size = Size32(c.length);
            break;
    }
    if (c.autoIncrement && IsIntegerType(c.type)) {
        f.type = FieldType::ftAutoInc;
        f.precision = f.scale = 0;
    }
    return f;
}

ColumnInfo InfoFromField(const MYSQL_FIELD& f) {
    ColumnInfo c;
    c.name.assign(f.name, f.name_length);
    c.type = f.type;
    c.isUnsigned = (f.flags & UNSIGNED_FLAG) != 0;
    c.isBinary = f.charsetnr == 63;
    c.isEnumOrSet = (f.flags & (ENUM_FLAG | SET_FLAG)) != 0;
    c.autoIncrement = (f.flags & AUTO_INCREMENT_FLAG) != 0;
    c.notNull = (f.flags & NOT_NULL_FLAG) != 0;
    c.length = f.length;
    MARIADB_CONST_STRING name{};
    if (mariadb_field_attr(&name, &f, MARIADB_FIELD_ATTR_DATA_TYPE_NAME) == 0 && name.length) {
        c.typeName.assign(name.str, name.length);
    }
    switch (f.type) {
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: {
            // The display width counts the sign and the point.
            std::uint64_t p = f.length;
            if (f.decimals > 0 && p > 0) --p;
            if (!c.isUnsigned && p > 0) --p;
            c.precision = static_cast<unsigned>(p);
            c.scale = f.decimals;
            break;
        }
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
            c.scale = f.decimals;
            break;
        default:
            if (!c.isBinary) {
                // Text widths are in bytes of the result's character set.
                const MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_nr(f.charsetnr);
                if (cs && cs->char_maxlen > 1) c.length /= cs->char_maxlen;
            }
            break;
    }
    return c;
}

// A catalogue row of information_schema.COLUMNS (see catalogColumns).
ColumnInfo InfoFromCatalog(const std::vector<std::optional<std::string>>& row) {
    auto text = [&row](std::size_t i) -> std::string { return row[i] ? *row[i] : std::string(); };
    auto number = [&row](std::size_t i) -> std::uint64_t {
        std::uint64_t v = 0;
        if (row[i]) std::from_chars(row[i]->data(), row[i]->data() + row[i]->size(), v);
        return v;
    };
    ColumnInfo c;
    c.name = text(0);
    const std::string type = LowerAscii(text(1));
    const std::string columnType = LowerAscii(text(2));
    const std::string extra = LowerAscii(text(7));
    c.isUnsigned = columnType.find("unsigned") != std::string::npos;
    c.notNull = text(6) == "NO";
    c.autoIncrement = extra.find("auto_increment") != std::string::npos;
    c.generated = extra.find("generated") != std::string::npos;
    c.length = number(3);
    struct Name {
        std::string_view name;
        enum_field_types type;
        bool binary;
    };
    static constexpr Name kTypes[] = {
        {"tinyint", MYSQL_TYPE_TINY, false},
        {"smallint", MYSQL_TYPE_SHORT, false},
        {"mediumint", MYSQL_TYPE_INT24, false},
        {"int", MYSQL_TYPE_LONG, false},
        {"integer", MYSQL_TYPE_LONG, false},
        {"bigint", MYSQL_TYPE_LONGLONG, false},
        {"decimal", MYSQL_TYPE_NEWDECIMAL, false},
        {"numeric", MYSQL_TYPE_NEWDECIMAL, false},
        {"float", MYSQL_TYPE_FLOAT, false},
        {"double", MYSQL_TYPE_DOUBLE, false},
        {"real", MYSQL_TYPE_DOUBLE, false},
        {"bit", MYSQL_TYPE_BIT, true},
        {"date", MYSQL_TYPE_DATE, false},
        {"time", MYSQL_TYPE_TIME, false},
        {"datetime", MYSQL_TYPE_DATETIME, false},
        {"timestamp", MYSQL_TYPE_TIMESTAMP, false},
        {"year", MYSQL_TYPE_YEAR, false},
        {"char", MYSQL_TYPE_STRING, false},
        {"binary", MYSQL_TYPE_STRING, true},
        {"varchar", MYSQL_TYPE_VAR_STRING, false},
        {"varbinary", MYSQL_TYPE_VAR_STRING, true},
        {"enum", MYSQL_TYPE_STRING, false},
        {"set", MYSQL_TYPE_STRING, false},
        {"uuid", MYSQL_TYPE_STRING, false},
        {"inet4", MYSQL_TYPE_VAR_STRING, false},
        {"inet6", MYSQL_TYPE_VAR_STRING, false},
        {"tinyblob", MYSQL_TYPE_BLOB, true},
        {"blob", MYSQL_TYPE_BLOB, true},
        {"mediumblob", MYSQL_TYPE_BLOB, true},
        {"longblob", MYSQL_TYPE_BLOB, true},
        {"geometry", MYSQL_TYPE_GEOMETRY, true},
        {"point", MYSQL_TYPE_GEOMETRY, true},
        {"linestring", MYSQL_TYPE_GEOMETRY, true},
        {"polygon", MYSQL_TYPE_GEOMETRY, true},
        {"multipoint", MYSQL_TYPE_GEOMETRY, true},
        {"multilinestring", MYSQL_TYPE_GEOMETRY, true},
        {"multipolygon", MYSQL_TYPE_GEOMETRY, true},
        {"geometrycollection", MYSQL_TYPE_GEOMETRY, true},
    };
    c.type = MYSQL_TYPE_BLOB;  // *text, json and types this table does not know: long text
    for (const Name& n : kTypes) {
        if (type == n.name) {
            c.type = n.type;
            c.isBinary = n.binary;
            break;
        }
    }
    c.isEnumOrSet = type == "enum" || type == "set";
    if (type == "uuid" || type == "inet4" || type == "inet6") c.typeName = type;
    if (type == "uuid") c.length = 36;
    if (type == "inet4") c.length = 15;
    if (type == "inet6") c.length = 39;
    switch (c.type) {
        case MYSQL_TYPE_BIT:
            c.length = number(4);
            break;
        case MYSQL_TYPE_NEWDECIMAL:
            c.precision = static_cast<unsigned>(number(4));
            c.scale = static_cast<unsigned>(number(5));
            break;
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
            c.scale = static_cast<unsigned>(number(8));
            break;
        default:
            break;
    }
    return c;
}

// ---------------------------------------------------------------------------
// Bound parameters

// Storage behind one MYSQL_BIND of a parameter.
struct ParamSlot {
    std::int64_t i = 0;
    double d = 0;
    signed char b = 0;
    MYSQL_TIME t{};
};

// NaN and the infinities go as text: the server turns the text into the
// column's type (a text column keeps it, a number column refuses it naming
// the column), where as a DECIMAL parameter it fails whatever the column.
enum_field_types DecimalBufferType(std::string_view text) {
    return dataset::IsSpecialDecimal(text) ? MYSQL_TYPE_STRING : MYSQL_TYPE_NEWDECIMAL;
}

// Fills bind (and slot, which must outlive the statement's execution) for
// one value; text and bytes point into the value itself.
void BindValue(const Value& v, MYSQL_BIND* bind, ParamSlot* slot) {
    std::memset(bind, 0, sizeof *bind);
    struct Visitor {
        MYSQL_BIND* bind;
        ParamSlot* slot;
        void operator()(std::monostate) const { bind->buffer_type = MYSQL_TYPE_NULL; }
        void operator()(bool v) const {
            slot->b = v ? 1 : 0;
            bind->buffer_type = MYSQL_TYPE_TINY;
            bind->buffer = &slot->b;
        }
        void operator()(std::int64_t v) const {
            slot->i = v;
            bind->buffer_type = MYSQL_TYPE_LONGLONG;
            bind->buffer = &slot->i;
        }
        void operator()(double v) const {
            slot->d = v;
            bind->buffer_type = MYSQL_TYPE_DOUBLE;
            bind->buffer = &slot->d;
        }
        void operator()(const std::string& v) const {
            bind->buffer_type = MYSQL_TYPE_STRING;
            bind->buffer = const_cast<char*>(v.data());
            bind->buffer_length = v.size();
        }
        void operator()(Date v) const {
            ToMysqlDate(v, &slot->t);
            bind->buffer_type = MYSQL_TYPE_DATE;
            bind->buffer = &slot->t;
        }
        void operator()(Time v) const {
            ToMysqlTime(v, &slot->t);
            bind->buffer_type = MYSQL_TYPE_TIME;
            bind->buffer = &slot->t;
        }
        void operator()(DateTime v) const {
            ToMysqlDateTime(v, &slot->t);
            bind->buffer_type = MYSQL_TYPE_DATETIME;
            bind->buffer = &slot->t;
        }
        void operator()(const dataset::Decimal& v) const {
            bind->buffer_type = DecimalBufferType(v.text);
            bind->buffer = const_cast<char*>(v.text.data());
            bind->buffer_length = v.text.size();
        }
        void operator()(const dataset::Bytes& v) const {
            bind->buffer_type = MYSQL_TYPE_BLOB;
            bind->buffer = const_cast<char*>(v.data.data());
            bind->buffer_length = v.data.size();
        }
    };
    std::visit(Visitor{bind, slot}, v.variant());
}

// ---------------------------------------------------------------------------
// Reading binary-protocol rows

// How one result column's bound buffer becomes a value of its field's
// storage class.
enum class Conv : std::uint8_t {
    kInt,         // any integer into kInt64 (width and sign from the wire type)
    kIntToBool,   // any integer into kBool
    kU64Checked,  // BIGINT UNSIGNED into kInt64 (auto-increment); larger values fail
    kU64Decimal,  // BIGINT UNSIGNED into decimal text
    kFloat,       // FLOAT widened into kDouble
    kDouble,
    kBitBool,     // BIT bytes into kBool
    kBitInt,      // BIT bytes into kInt64
    kBitDecimal,  // BIT(64) bytes into decimal text
    kDate,
    kTime,
    kDateTime,
    kBytes,  // text, bytes and decimal text as they are
};

struct ResultColumn {
    Conv conv = Conv::kBytes;
    enum_field_types wire = MYSQL_TYPE_STRING;
    bool wireUnsigned = false;
    std::string name;
    // Bound buffers.
    union {
        signed char i8;
        short i16;
        int i32;
        long long i64;
        float f;
        double d;
    } num{};
    MYSQL_TIME tm{};
    std::vector<char> buf;
    unsigned long length = 0;
    my_bool isNull = 0;
    my_bool error = 0;
    // The current row's value.
    std::int64_t i = 0;
    double d = 0;
    std::string_view s;
    char text[24] = {};
};

std::optional<Conv> ChooseConv(enum_field_types wire, bool isUnsigned, StorageClass sc) {
    switch (wire) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_YEAR:
            if (sc == StorageClass::kInt64) return Conv::kInt;
            if (sc == StorageClass::kBool) return Conv::kIntToBool;
            return std::nullopt;
        case MYSQL_TYPE_LONGLONG:
            if (sc == StorageClass::kInt64) return isUnsigned ? Conv::kU64Checked : Conv::kInt;
            if (sc == StorageClass::kDecimal && isUnsigned) return Conv::kU64Decimal;
            if (sc == StorageClass::kBool) return Conv::kIntToBool;
            return std::nullopt;
        case MYSQL_TYPE_FLOAT:
            return sc == StorageClass::kDouble ? std::optional(Conv::kFloat) : std::nullopt;
        case MYSQL_TYPE_DOUBLE:
            return sc == StorageClass::kDouble ? std::optional(Conv::kDouble) : std::nullopt;
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL:
            return sc == StorageClass::kDecimal ? std::optional(Conv::kBytes) : std::nullopt;
        case MYSQL_TYPE_BIT:
            if (sc == StorageClass::kBool) return Conv::kBitBool;
            if (sc == StorageClass::kInt64) return Conv::kBitInt;
            if (sc == StorageClass::kDecimal) return Conv::kBitDecimal;
            return std::nullopt;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE:
            return sc == StorageClass::kDate ? std::optional(Conv::kDate) : std::nullopt;
        case MYSQL_TYPE_TIME:
            return sc == StorageClass::kTime ? std::optional(Conv::kTime) : std::nullopt;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
            return sc == StorageClass::kDateTime ? std::optional(Conv::kDateTime) : std::nullopt;
        default:
            if (sc == StorageClass::kText || sc == StorageClass::kBytes) return Conv::kBytes;
            return std::nullopt;
    }
}

// The rows of one executed statement, bound column by column. Also the
// ResultRow the sink reads.
class StatementRows final : public ResultRow {
public:
    // Binds the result of stmt (whose metadata is meta) for fields, one per
    // result column. An error text when a column cannot be read as its field.
    std::optional<std::string> bind(MYSQL_STMT* stmt, MYSQL_RES* meta, const FieldDefs& fields) {
        stmt_ = stmt;
        const unsigned n = mysql_num_fields(meta);
        const MYSQL_FIELD* f = mysql_fetch_fields(meta);
        if (n != fields.size())
            return "the result has " + std::to_string(n) + " columns, expected " +
                   std::to_string(fields.size());
        cols_ = std::vector<ResultColumn>(n);
        binds_.assign(n, MYSQL_BIND{});
        for (unsigned k = 0; k < n; ++k) {
            ResultColumn& c = cols_[k];
            c.name = fields[k].name;
            c.wire = f[k].type;
            c.wireUnsigned = (f[k].flags & UNSIGNED_FLAG) != 0;
            const auto conv =
                ChooseConv(c.wire, c.wireUnsigned, dataset::StorageClassOf(fields[k].type));
            if (!conv) {
                return "column " + c.name + " cannot be read as " +
                       std::string(dataset::FieldTypeName(fields[k].type));
            }
            c.conv = *conv;
            MYSQL_BIND& b = binds_[k];
            b.is_null = &c.isNull;
            b.length = &c.length;
            b.error = &c.error;
            b.is_unsigned = c.wireUnsigned;
            switch (c.conv) {
                case Conv::kInt:
                case Conv::kIntToBool:
                case Conv::kU64Checked:
                case Conv::kU64Decimal:
                    // Same width as the wire: no conversion in the library.
                    b.buffer_type = c.wire == MYSQL_TYPE_INT24  ? MYSQL_TYPE_LONG
                                    : c.wire == MYSQL_TYPE_YEAR ? MYSQL_TYPE_SHORT
                                                                : c.wire;
                    b.buffer = &c.num;
                    break;
                case Conv::kFloat:
                    b.buffer_type = MYSQL_TYPE_FLOAT;
                    b.buffer = &c.num;
                    break;
                case Conv::kDouble:
                    b.buffer_type = MYSQL_TYPE_DOUBLE;
                    b.buffer = &c.num;
                    break;
                case Conv::kDate:
                case Conv::kTime:
                case Conv::kDateTime:
                    b.buffer_type = c.wire == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : c.wire;
                    b.buffer = &c.tm;
                    break;
                case Conv::kBitBool:
                case Conv::kBitInt:
                case Conv::kBitDecimal:
                case Conv::kBytes: {
                    b.buffer_type = MYSQL_TYPE_BLOB;
                    // Room for most values up front; longer ones grow it.
                    const std::size_t room =
                        std::clamp<std::size_t>(f[k].length, 16, std::size_t{64} << 10);
                    c.buf.resize(room);
                    b.buffer = c.buf.data();
                    b.buffer_length = c.buf.size();
                    break;
                }
            }
        }
        if (mysql_stmt_bind_result(stmt, binds_.data())) return mysql_stmt_error(stmt);
        return std::nullopt;
    }

    // Fetches the next row: 1 with a row, 0 at the end, -1 on an error
    // (error() says which).
    int fetch() {
        const int rc = mysql_stmt_fetch(stmt_);
        if (rc == MYSQL_NO_DATA) return 0;
        if (rc == 1) {
            error_ = mysql_stmt_error(stmt_);
            return -1;
        }
        if (rc == MYSQL_DATA_TRUNCATED && !fetchLongValues()) return -1;
        for (ResultColumn& c : cols_) {
            if (!c.isNull && !convert(c)) return -1;
        }
        return 1;
    }

    const std::string& error() const { return error_; }

    bool isNull(std::size_t i) const override { return cols_[i].isNull != 0; }
    std::int64_t getInt(std::size_t i) const override { return cols_[i].i; }
    double getDouble(std::size_t i) const override { return cols_[i].d; }
    bool getBool(std::size_t i) const override { return cols_[i].i != 0; }
    Date getDate(std::size_t i) const override {
        return Date{static_cast<std::int32_t>(cols_[i].i)};
    }
    Time getTime(std::size_t i) const override { return Time{cols_[i].i}; }
    DateTime getDateTime(std::size_t i) const override { return DateTime{cols_[i].i}; }
    std::string_view getBytes(std::size_t i) const override { return cols_[i].s; }

private:
    // Values longer than their buffer: grow it and fetch the column again.
    bool fetchLongValues() {
        bool rebind = false;
        for (std::size_t k = 0; k < cols_.size(); ++k) {
            ResultColumn& c = cols_[k];
            if (!c.error || c.isNull || c.buf.empty() || c.length <= c.buf.size()) continue;
            c.buf.resize(c.length);
            MYSQL_BIND& b = binds_[k];
            b.buffer = c.buf.data();
            b.buffer_length = c.buf.size();
            if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned>(k), 0)) {
                error_ = mysql_stmt_error(stmt_);
                return false;
            }
            rebind = true;
        }
        if (rebind && mysql_stmt_bind_result(stmt_, binds_.data())) {
            error_ = mysql_stmt_error(stmt_);
            return false;
        }
        return true;
    }

    std::uint64_t bits(const ResultColumn& c) const {
        std::uint64_t v = 0;
        for (unsigned long k = 0; k < c.length && k < 8; ++k) {
            v = (v << 8) | static_cast<unsigned char>(c.buf[k]);
        }
        return v;
    }

    std::int64_t integer(const ResultColumn& c) const {
        switch (c.wire) {
            case MYSQL_TYPE_TINY:
                if (c.wireUnsigned) return static_cast<unsigned char>(c.num.i8);
                return c.num.i8;
            case MYSQL_TYPE_SHORT:
            case MYSQL_TYPE_YEAR:
                if (c.wireUnsigned) return static_cast<unsigned short>(c.num.i16);
                return c.num.i16;
            case MYSQL_TYPE_INT24:
            case MYSQL_TYPE_LONG:
                if (c.wireUnsigned) return static_cast<unsigned int>(c.num.i32);
                return c.num.i32;
            default:
                return c.num.i64;
        }
    }

    void decimalText(ResultColumn& c, std::uint64_t v) {
        c.s =
            std::string_view(c.text, std::to_chars(c.text, c.text + sizeof c.text, v).ptr - c.text);
    }

    bool convert(ResultColumn& c) {
        switch (c.conv) {
            case Conv::kInt:
            case Conv::kIntToBool:
                c.i = integer(c);
                return true;
            case Conv::kU64Checked:
                if (static_cast<std::uint64_t>(c.num.i64) > INT64_MAX) {
                    error_ = "column " + c.name + " holds " +
                             std::to_string(static_cast<std::uint64_t>(c.num.i64)) +
                             ", above the largest value kept for an auto-increment column";
                    return false;
                }
                c.i = c.num.i64;
                return true;
            case Conv::kU64Decimal:
                decimalText(c, static_cast<std::uint64_t>(c.num.i64));
                return true;
            case Conv::kFloat:
                c.d = c.num.f;
                return true;
            case Conv::kDouble:
                c.d = c.num.d;
                return true;
            case Conv::kBitBool:
            case Conv::kBitInt:
                c.i = static_cast<std::int64_t>(bits(c));
                return true;
            case Conv::kBitDecimal:
                decimalText(c, bits(c));
                return true;
            case Conv::kDate:
                c.i = DaysOf(c.tm);
                return true;
            case Conv::kTime:
                c.i = TimeMicrosOf(c.tm);
                return true;
            case Conv::kDateTime:
                c.i = DateTimeMicrosOf(c.tm);
                return true;
            case Conv::kBytes:
                c.s = std::string_view(c.buf.data(), c.length);
                return true;
        }
        return true;
    }

    MYSQL_STMT* stmt_ = nullptr;
    std::vector<ResultColumn> cols_;
    std::vector<MYSQL_BIND> binds_;
    std::string error_;
};

// ---------------------------------------------------------------------------
// Loading

// One destination column of a load: the source field it takes and how it is
// written.
struct LoadColumn {
    std::string name;
    int source = 0;
    StorageClass storage = StorageClass::kText;  // the source field's class
    bool bit = false;   // BIT columns take numbers through CAST(... AS UNSIGNED)
    bool year = false;  // YEAR columns read the text "0" as 2000: numbers go as four digits
};

// Turns .cds rows into LOAD DATA's text stream on demand.
class RowFeed {
public:
    RowFeed(dataset::CdsReader& source, const std::vector<LoadColumn>& columns,
            const LoadProgress& progress)
        : source_(source), columns_(columns), progress_(progress) {
        buf_.resize(std::size_t{1} << 20);
    }

    // Fills out with up to len bytes: the count, 0 at the end, -1 when the
    // source failed (status()).
    int read(char* out, unsigned len) {
        // Rows are added only when less than len bytes wait, and only those
        // few move to the front first: a large row is written once and
        // handed out in place, never moved again per read.
        if (tail_ - head_ < len && !done_ && head_ > 0) {
            std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
            tail_ -= head_;
            head_ = 0;
        }
        while (tail_ - head_ < len && !done_) {
            if (!source_.next()) {
                done_ = true;
                if (!source_.status().ok()) status_ = source_.status();
                break;
            }
            writeRow(source_.row());
            ++rows_;
            if (progress_ && rows_ % kProgressRows == 0) progress_(rows_, source_.declaredRows());
        }
        if (!status_.ok()) return -1;
        const std::size_t n = std::min<std::size_t>(len, tail_ - head_);
        std::memcpy(out, buf_.data() + head_, n);
        head_ += n;
        return static_cast<int>(n);
    }

    std::uint64_t rows() const { return rows_; }
    const Status& status() const { return status_; }

private:
    static constexpr std::uint64_t kProgressRows = 1 << 16;

    char* room(std::size_t n) {
        if (tail_ + n > buf_.size()) buf_.resize(std::max(buf_.size() * 2, tail_ + n));
        return buf_.data() + tail_;
    }

    void writeRow(const dataset::RowView& row) {
        for (std::size_t k = 0; k < columns_.size(); ++k) {
            const LoadColumn& c = columns_[k];
            const std::size_t i = static_cast<std::size_t>(c.source);
            std::size_t need = kMaxFixedText;
            const bool variable = c.storage == StorageClass::kText ||
                                  c.storage == StorageClass::kBytes ||
                                  c.storage == StorageClass::kDecimal ||
                                  (c.storage == StorageClass::kVariant && !row.isNull(i) &&
                                   (row.variantClass(i) == dataset::VariantClass::kText ||
                                    row.variantClass(i) == dataset::VariantClass::kBytes));
            if (!row.isNull(i) && variable) need += 2 * row.getBytes(i).size();
            char* p = room(need);
            if (k > 0) *p++ = '\t';
            p = writeValue(p, row, i, c);
            tail_ = static_cast<std::size_t>(p - buf_.data());
        }
        *room(1) = '\n';
        ++tail_;
    }

    static char* writeValue(char* p, const dataset::RowView& row, std::size_t i,
                            const LoadColumn& c) {
        if (row.isNull(i)) {
            *p++ = '\\';
            *p++ = 'N';
            return p;
        }
        switch (c.storage) {
            case StorageClass::kInt64:
                if (c.year) return PutYear(p, row.getInt(i));
                return std::to_chars(p, p + 24, row.getInt(i)).ptr;
            case StorageClass::kDouble:
                // Shortest text that reads back to the same bits.
                return std::to_chars(p, p + 32, row.getDouble(i)).ptr;
            case StorageClass::kBool:
                *p++ = row.getBool(i) ? '1' : '0';
                return p;
            case StorageClass::kDate:
                return PutDate(p, PartsOfDays(row.getDate(i).days));
            case StorageClass::kTime: {
                const std::int64_t v = row.getTime(i).micros;
                if (v < 0) *p++ = '-';
                const std::uint64_t mag =
                    v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
                return PutTimeOfDay(p, mag, true);
            }
            case StorageClass::kDateTime: {
                std::int64_t tod = 0;
                const DateParts d = PartsOfMicros(row.getDateTime(i).micros, &tod);
                p = PutDate(p, d);
                *p++ = ' ';
                return PutTimeOfDay(p, static_cast<std::uint64_t>(tod), false);
            }
            case StorageClass::kDecimal:
            case StorageClass::kText:
            case StorageClass::kBytes:
                return PutEscaped(p, row.getBytes(i));
            case StorageClass::kVariant:
                // Numbers as their text, text and bytes as they are: the
                // column's type takes each as it takes any loaded text.
                switch (row.variantClass(i)) {
                    case dataset::VariantClass::kInteger:
                        return std::to_chars(p, p + 24, row.getInt(i)).ptr;
                    case dataset::VariantClass::kReal:
                        return std::to_chars(p, p + 32, row.getDouble(i)).ptr;
                    case dataset::VariantClass::kText:
                    case dataset::VariantClass::kBytes:
                        return PutEscaped(p, row.getBytes(i));
                }
                break;
        }
        return p;
    }

    dataset::CdsReader& source_;
    const std::vector<LoadColumn>& columns_;
    const LoadProgress& progress_;
    std::vector<char> buf_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    bool done_ = false;
    std::uint64_t rows_ = 0;
    Status status_;
};

// Owns a prepared statement handle.
struct StatementHandle {
    MYSQL_STMT* stmt = nullptr;
    explicit StatementHandle(MYSQL* mysql) : stmt(mysql_stmt_init(mysql)) {}
    ~StatementHandle() {
        if (stmt) mysql_stmt_close(stmt);
    }
    StatementHandle(const StatementHandle&) = delete;
    StatementHandle& operator=(const StatementHandle&) = delete;
};

bool IsConnectionError(unsigned code) {
    // Client-side errors: the connection, not the data, failed.
    return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR;
}

bool TurnedOff(const std::string& value) {
    const std::string v = LowerAscii(Trim(value));
    return v == "0" || v == "no" || v == "false" || v == "off";
}

void SetKeepAlive(MYSQL* mysql) {
    // While we wait on the server, a dead server or network is noticed in
    // about two minutes (unacknowledged sends give up after the system's
    // retransmission limit), yet a statement that legitimately runs for
    // hours (a long export, a large load) is never cut: probes need only
    // the peer's TCP stack. The connect itself is bounded by the connect
    // time-out. Ignored for Unix sockets.
    const my_socket fd = mysql_get_socket(mysql);
    if (fd < 0) return;
    int on = 1;
    int idle = 60;
    int interval = 10;
    int count = 6;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// ---------------------------------------------------------------------------

class MySqlConnection final : public Connection {
public:
    MySqlConnection(const ConnectParams& params, MYSQL* mysql)
        : Connection(params.alias), params_(params), mysql_(mysql) {
        // Installed for the connection's whole life: a file request from the
        // server is answered only while a load of ours is running, and only
        // for its token, so a hostile server cannot read local files.
        mysql_set_local_infile_handler(mysql_, &InfileInit, &InfileRead, &InfileEnd, &InfileError,
                                       this);
    }

    ~MySqlConnection() override { mysql_close(mysql_); }

    Status execute(std::string_view sql) override {
        if (mysql_real_query(mysql_, sql.data(), sql.size())) return fail("statement failed");
        return drainResults("statement failed");
    }

    Status execute(std::string_view sql, std::span<const Value> params) override {
        return runPrepared(sql, params, nullptr, nullptr, "statement failed");
    }

    Status query(std::string_view sql, RowSink& sink) override {
        return runPrepared(sql, {}, &sink, nullptr, "query failed");
    }

    Status query(std::string_view sql, std::span<const Value> params, RowSink& sink) override {
        return runPrepared(sql, params, &sink, nullptr, "query failed");
    }

    Result<std::vector<TableRef>> listTables() override {
        auto rows = fetchAll(
            "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
            "AND TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED') ORDER BY TABLE_NAME",
            {}, "cannot list the tables");
        if (!rows.ok()) return rows.status();
        std::vector<TableRef> tables;
        tables.reserve(rows->size());
        for (auto& row : *rows) {
            if (row[0]) tables.push_back(TableRef{{}, std::move(*row[0])});
        }
        return tables;
    }

    Result<std::uint64_t> estimatedRowCount(const TableRef& table) override {
        const std::vector<Value> params{Value(table.schema), Value(table.name)};
        auto rows = fetchAll(
            "SELECT TABLE_ROWS FROM information_schema.TABLES "
            "WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ?",
            params, "cannot read the table's statistics");
        if (!rows.ok()) return rows.status();
        if (rows->empty() || rows->front().empty() || !rows->front()[0]) {
            return Status::NotFound(alias() + ": no statistics for " + table.text());
        }
        return static_cast<std::uint64_t>(std::stoull(*rows->front()[0]));
    }

    Result<std::vector<IndexInfo>> tableIndexes(const TableRef& table) override {
        const std::vector<Value> params{Value(table.schema), Value(table.name)};
        auto rows = fetchAll(
            "SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME, SUB_PART, INDEX_TYPE "
            "FROM information_schema.STATISTICS "
            "WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ? "
            "ORDER BY INDEX_NAME = 'PRIMARY' DESC, INDEX_NAME, SEQ_IN_INDEX",
            params, "cannot read the table's indexes");
        if (!rows.ok()) return rows.status();
        if (rows->empty()) {
            // No index at all, or no table: only the latter is an error.
            auto columns = catalogColumns(table);
            if (!columns.ok()) return columns.status();
        }
        std::vector<IndexInfo> out;
        std::string skipped;  // a full-text, spatial or expression index
        for (auto& row : *rows) {
            const std::string name = row[0].value_or("");
            if (name == skipped) continue;
            const std::string type = row[4].value_or("");
            if (!row[2] || type == "FULLTEXT" || type == "SPATIAL") {
                skipped = name;
                if (!out.empty() && out.back().name == name) out.pop_back();
                continue;
            }
            if (out.empty() || out.back().name != name) {
                IndexInfo info{name, {}, IndexInfo::Kind::kPlain};
                if (name == "PRIMARY") {
                    info.kind = IndexInfo::Kind::kPrimary;
                } else if (row[1].value_or("1") == "0") {
                    info.kind = IndexInfo::Kind::kUnique;
                }
                out.push_back(std::move(info));
            }
            // A prefix index keeps its length: name(10).
            out.back().columns.push_back(*row[2] + (row[3] ? "(" + *row[3] + ")" : ""));
        }
        return out;
    }

    Result<std::string> createTableScript(const TableRef& table) override {
        auto rows = fetchAll("SHOW CREATE TABLE " + quoteTable(table), {},
                             "cannot read the table's definition");
        if (!rows.ok()) return rows.status();
        if (rows->empty() || rows->front().size() < 2 || !rows->front()[1]) {
            return Status::NotFound(alias() + ": no table " + table.text());
        }
        return *rows->front()[1];
    }

    Result<FieldDefs> tableColumns(const TableRef& table) override {
        auto columns = catalogColumns(table);
        if (!columns.ok()) return columns.status();
        FieldDefs fields;
        fields.reserve(columns->size());
        for (const ColumnInfo& c : *columns) fields.push_back(MapColumn(c));
        return fields;
    }

    Status exportTable(const TableRef& table, RowSink& sink) override {
        auto fields = tableColumns(table);
        if (!fields.ok()) return fields.status();
        // Every column by name: SELECT * would leave out INVISIBLE ones.
        // One statement is one consistent read.
        std::string sql = "SELECT ";
        for (std::size_t k = 0; k < fields->size(); ++k) {
            if (k) sql += ", ";
            sql += quoteIdentifier((*fields)[k].name);
        }
        sql += " FROM " + quoteTable(table);
        return runPrepared(sql, {}, &sink, &*fields, "cannot read table " + table.text());
    }

    Result<LoadReport> importRows(const TableRef& table, const std::vector<std::string>& columns,
                                  const FieldDefs& columnTypes, const std::vector<int>& sourceIndex,
                                  dataset::CdsReader& source,
                                  const ImportOptions& options) override;

    Status begin() override { return execute("START TRANSACTION"); }
    Status commit() override { return execute("COMMIT"); }
    Status rollback() override { return execute("ROLLBACK"); }

    bool inTransaction() const override {
        unsigned status = 0;
        if (mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status)) return false;
        return (status & SERVER_STATUS_IN_TRANS) != 0;
    }

    std::string quoteIdentifier(std::string_view name) const override {
        std::string out;
        out.reserve(name.size() + 2);
        out += '`';
        for (const char c : name) {
            if (c == '`') out += '`';
            out += c;
        }
        out += '`';
        return out;
    }

private:
    using Rows = std::vector<std::vector<std::optional<std::string>>>;

    Status fail(std::string_view what) const {
        return DriverError(params_, what, mysql_error(mysql_));
    }
    Status failStatement(MYSQL_STMT* stmt, std::string_view what) const {
        return DriverError(params_, what, mysql_stmt_error(stmt));
    }

    // Reads and frees whatever results a text-protocol statement produced.
    Status drainResults(std::string_view what) {
        for (;;) {
            if (MYSQL_RES* res = mysql_use_result(mysql_)) {
                while (mysql_fetch_row(res)) {
                }
                mysql_free_result(res);
            }
            if (mysql_errno(mysql_)) return fail(what);
            const int next = mysql_next_result(mysql_);
            if (next < 0) return Status::Ok();
            if (next > 0) return fail(what);
        }
    }

    // Prepares, binds and runs sql; streams its rows into sink (when given)
    // typed by fields (when given; else from the result's metadata).
    Status runPrepared(std::string_view sql, std::span<const Value> params, RowSink* sink,
                       const FieldDefs* fields, const std::string& what) {
        StatementHandle h(mysql_);
        if (!h.stmt) return fail(what);
        if (mysql_stmt_prepare(h.stmt, sql.data(), sql.size())) {
            return failStatement(h.stmt, what);
        }
        const unsigned long expected = mysql_stmt_param_count(h.stmt);
        if (expected != params.size()) {
            return Status::InvalidArgument(params_.alias + ": " + what + ": the statement has " +
                                           std::to_string(expected) + " placeholders but " +
                                           std::to_string(params.size()) + " values were given");
        }
        std::vector<MYSQL_BIND> binds(params.size());
        std::vector<ParamSlot> slots(params.size());
        for (std::size_t k = 0; k < params.size(); ++k) BindValue(params[k], &binds[k], &slots[k]);
        if (!binds.empty() && mysql_stmt_bind_param(h.stmt, binds.data())) {
            return failStatement(h.stmt, what);
        }
        if (mysql_stmt_execute(h.stmt)) return failStatement(h.stmt, what);

        MYSQL_RES* meta = mysql_stmt_result_metadata(h.stmt);
        if (!meta) {
            if (sink) return sink->begin({});
            return Status::Ok();
        }
        struct MetaGuard {
            MYSQL_RES* res;
            ~MetaGuard() { mysql_free_result(res); }
        } guard{meta};

        FieldDefs own;
        if (!fields) {
            const unsigned n = mysql_num_fields(meta);
            const MYSQL_FIELD* f = mysql_fetch_fields(meta);
            own.reserve(n);
            for (unsigned k = 0; k < n; ++k) own.push_back(MapColumn(InfoFromField(f[k])));
            fields = &own;
        }
        StatementRows rows;
        if (auto error = rows.bind(h.stmt, meta, *fields)) {
            return DriverError(params_, what, *error);
        }
        if (sink) {
            if (Status s = sink->begin(*fields); !s.ok()) return s;
        }
        for (;;) {
            const int got = rows.fetch();
            if (got == 0) break;
            if (got < 0) return DriverError(params_, what, rows.error());
            if (sink) {
                if (Status s = sink->row(rows); !s.ok()) return s;
            }
        }
        // Further results (the status of a CALL) carry no rows we use.
        while (mysql_stmt_more_results(h.stmt)) {
            const int next = mysql_stmt_next_result(h.stmt);
            if (next > 0) return failStatement(h.stmt, what);
            if (next < 0) break;
            mysql_stmt_free_result(h.stmt);
        }
        return Status::Ok();
    }

    // A small result with every value as text (NULL as nullopt).
    Result<Rows> fetchAll(std::string_view sql, std::span<const Value> params,
                          const std::string& what) {
        struct Collect final : RowSink {
            Rows rows;
            FieldDefs fields;
            Status begin(const FieldDefs& f) override {
                fields = f;
                return Status::Ok();
            }
            Status row(const ResultRow& r) override {
                auto& out = rows.emplace_back(fields.size());
                for (std::size_t k = 0; k < fields.size(); ++k) {
                    if (r.isNull(k)) continue;
                    switch (dataset::StorageClassOf(fields[k].type)) {
                        case StorageClass::kInt64:
                            out[k] = std::to_string(r.getInt(k));
                            break;
                        case StorageClass::kDecimal:
                        case StorageClass::kText:
                        case StorageClass::kBytes:
                            out[k] = std::string(r.getBytes(k));
                            break;
                        default:
                            out[k] = std::string();
                            break;
                    }
                }
                return Status::Ok();
            }
        } collect;
        if (Status s = runPrepared(sql, params, &collect, nullptr, what); !s.ok()) return s;
        return std::move(collect.rows);
    }

    Result<std::vector<ColumnInfo>> catalogColumns(const TableRef& table) {
        const std::string what = "cannot read the columns of " + table.text();
        std::vector<Value> params;
        std::string sql =
            "SELECT COLUMN_NAME, DATA_TYPE, COLUMN_TYPE, CHARACTER_MAXIMUM_LENGTH, "
            "NUMERIC_PRECISION, NUMERIC_SCALE, IS_NULLABLE, EXTRA, DATETIME_PRECISION, "
            "TABLE_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ";
        if (table.schema.empty()) {
            sql += "DATABASE()";
        } else {
            sql += "?";
            params.emplace_back(table.schema);
        }
        sql += " AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION";
        params.emplace_back(table.name);
        auto rows = fetchAll(sql, params, what);
        if (!rows.ok()) return rows.status();
        // The catalogue compares names ignoring case; where the server keeps
        // names apart by case, keep only the exact one.
        const bool exact = std::any_of(rows->begin(), rows->end(),
                                       [&](const auto& r) { return r[9] && *r[9] == table.name; });
        std::vector<ColumnInfo> columns;
        for (const auto& row : *rows) {
            if (exact && !(row[9] && *row[9] == table.name)) continue;
            columns.push_back(InfoFromCatalog(row));
        }
        if (columns.empty()) {
            return Status::NotFound(params_.alias + ": " + what + ": no such table");
        }
        return columns;
    }

    // First warning or error of the last statement, which left count of
    // them; "" when there is none (notes do not count).
    std::string firstWarning(unsigned count) {
        if (count == 0) return {};
        if (mysql_query(mysql_, "SHOW WARNINGS LIMIT 10")) return mysql_error(mysql_);
        MYSQL_RES* res = mysql_store_result(mysql_);
        if (!res) return mysql_error(mysql_);
        std::string found;
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            if (row[0] && std::string_view(row[0]) != "Note" && row[2]) {
                found = row[2];
                break;
            }
        }
        mysql_free_result(res);
        return found;
    }

    Status loadWithInfile(const TableRef& table, const std::vector<LoadColumn>& columns,
                          RowFeed& feed, std::uint64_t* affected);
    Status loadWithInserts(const TableRef& table, const std::vector<LoadColumn>& columns,
                           dataset::CdsReader& source, const LoadProgress& progress,
                           std::uint64_t* rowsRead, std::string* refused);

    static int InfileInit(void** ptr, const char* filename, void* userdata) {
        auto* self = static_cast<MySqlConnection*>(userdata);
        *ptr = self;
        return self->feed_ && filename && kLoadToken == filename ? 0 : 1;
    }
    static int InfileRead(void* ptr, char* buf, unsigned int len) {
        auto* self = static_cast<MySqlConnection*>(ptr);
        return self->feed_ ? self->feed_->read(buf, len) : -1;
    }
    static void InfileEnd(void*) {}
    static int InfileError(void* ptr, char* msg, unsigned int len) {
        auto* self = static_cast<MySqlConnection*>(ptr);
        std::string text = "the server asked for a local file that was not offered";
        if (self && self->feed_) text = self->feed_->status().message();
        std::snprintf(msg, len, "%s", text.c_str());
        return CR_UNKNOWN_ERROR;
    }

    ConnectParams params_;
    MYSQL* mysql_;
    bool localInfile_ = true;  // false once the server refused LOAD DATA LOCAL
    RowFeed* feed_ = nullptr;  // the load in progress, if any
};

Status MySqlConnection::loadWithInfile(const TableRef& table,
                                       const std::vector<LoadColumn>& columns, RowFeed& feed,
                                       std::uint64_t* affected) {
    std::string sql = "LOAD DATA LOCAL INFILE '" + std::string(kLoadToken) + "' INTO TABLE " +
                      quoteTable(table) +
                      " CHARACTER SET utf8mb4 FIELDS TERMINATED BY '\\t' ESCAPED BY '\\\\' "
                      "LINES TERMINATED BY '\\n' (";
    std::string set;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        if (k) sql += ", ";
        if (columns[k].bit) {
            const std::string var = "@corvane_" + std::to_string(k);
            sql += var;
            set += (set.empty() ? " SET " : ", ") + quoteIdentifier(columns[k].name) + " = CAST(" +
                   var + " AS UNSIGNED)";
        } else {
            sql += quoteIdentifier(columns[k].name);
        }
    }
    sql += ")" + set;
    feed_ = &feed;
    const int rc = mysql_real_query(mysql_, sql.data(), sql.size());
    feed_ = nullptr;
    if (rc) return fail("cannot load table " + table.text());
    *affected = mysql_affected_rows(mysql_);
    return Status::Ok();
}

Status MySqlConnection::loadWithInserts(const TableRef& table,
                                        const std::vector<LoadColumn>& columns,
                                        dataset::CdsReader& source, const LoadProgress& progress,
                                        std::uint64_t* rowsRead, std::string* refused) {
    const std::string what = "cannot load table " + table.text();
    const std::size_t width = columns.size();
    // As many rows per statement as the placeholder limit allows, up to 500.
    const std::size_t batch = std::clamp<std::size_t>(65535 / width, 1, 500);
    std::string head = "INSERT INTO " + quoteTable(table) + " (";
    std::string tuple = "(";
    for (std::size_t k = 0; k < width; ++k) {
        head += (k ? ", " : "") + quoteIdentifier(columns[k].name);
        tuple += k ? ", " : "";
        tuple += columns[k].bit ? "CAST(? AS UNSIGNED)" : "?";
    }
    head += ") VALUES ";
    tuple += ")";

    auto prepare = [&](std::size_t rows, StatementHandle& h) -> Status {
        std::string sql = head;
        for (std::size_t r = 0; r < rows; ++r) sql += (r ? ", " : "") + tuple;
        if (!h.stmt) return fail(what);
        if (mysql_stmt_prepare(h.stmt, sql.data(), sql.size())) {
            return failStatement(h.stmt, what);
        }
        return Status::Ok();
    };
    StatementHandle full(mysql_);
    if (Status s = prepare(batch, full); !s.ok()) return s;

    std::vector<MYSQL_BIND> binds(batch * width);
    std::vector<ParamSlot> slots(batch * width);
    std::vector<std::pair<std::size_t, std::size_t>> spans(batch * width);  // arena offset, size
    std::string arena;
    std::size_t rows = 0;

    auto flush = [&](MYSQL_STMT* stmt) -> Status {
        for (std::size_t k = 0; k < rows * width; ++k) {
            MYSQL_BIND& b = binds[k];
            if (b.buffer_type == MYSQL_TYPE_STRING || b.buffer_type == MYSQL_TYPE_BLOB ||
                b.buffer_type == MYSQL_TYPE_NEWDECIMAL) {
                b.buffer = arena.data() + spans[k].first;
                b.buffer_length = spans[k].second;
            }
        }
        if (mysql_stmt_bind_param(stmt, binds.data()) || mysql_stmt_execute(stmt)) {
            if (IsConnectionError(mysql_stmt_errno(stmt))) return failStatement(stmt, what);
            *refused = mysql_stmt_error(stmt);
            return Status::Ok();
        }
        const auto warnings = static_cast<unsigned>(mysql_stmt_warning_count(stmt));
        if (std::string w = firstWarning(warnings); !w.empty()) *refused = std::move(w);
        rows = 0;
        arena.clear();
        return Status::Ok();
    };

    while (refused->empty() && source.next()) {
        const dataset::RowView& row = source.row();
        for (std::size_t k = 0; k < width; ++k) {
            const std::size_t i = static_cast<std::size_t>(columns[k].source);
            const std::size_t at = rows * width + k;
            MYSQL_BIND& b = binds[at];
            ParamSlot& slot = slots[at];
            std::memset(&b, 0, sizeof b);
            if (row.isNull(i)) {
                b.buffer_type = MYSQL_TYPE_NULL;
                continue;
            }
            switch (columns[k].storage) {
                case StorageClass::kInt64:
                    BindValue(Value(row.getInt(i)), &b, &slot);
                    break;
                case StorageClass::kDouble:
                    BindValue(Value(row.getDouble(i)), &b, &slot);
                    break;
                case StorageClass::kBool:
                    BindValue(Value(row.getBool(i)), &b, &slot);
                    break;
                case StorageClass::kDate:
                    BindValue(Value(row.getDate(i)), &b, &slot);
                    break;
                case StorageClass::kTime:
                    BindValue(Value(row.getTime(i)), &b, &slot);
                    break;
                case StorageClass::kDateTime:
                    BindValue(Value(row.getDateTime(i)), &b, &slot);
                    break;
                case StorageClass::kDecimal:
                case StorageClass::kText:
                case StorageClass::kBytes: {
                    const std::string_view v = row.getBytes(i);
                    spans[at] = {arena.size(), v.size()};
                    arena.append(v);
                    b.buffer_type = columns[k].storage == StorageClass::kBytes ? MYSQL_TYPE_BLOB
                                    : columns[k].storage == StorageClass::kDecimal
                                        ? DecimalBufferType(v)
                                        : MYSQL_TYPE_STRING;
                    break;
                }
                case StorageClass::kVariant:
                    switch (row.variantClass(i)) {
                        case dataset::VariantClass::kInteger:
                            BindValue(Value(row.getInt(i)), &b, &slot);
                            break;
                        case dataset::VariantClass::kReal:
                            BindValue(Value(row.getDouble(i)), &b, &slot);
                            break;
                        case dataset::VariantClass::kText:
                        case dataset::VariantClass::kBytes: {
                            const std::string_view v = row.getBytes(i);
                            spans[at] = {arena.size(), v.size()};
                            arena.append(v);
                            b.buffer_type = row.variantClass(i) == dataset::VariantClass::kBytes
                                                ? MYSQL_TYPE_BLOB
                                                : MYSQL_TYPE_STRING;
                            break;
                        }
                    }
                    break;
            }
        }
        ++rows;
        ++*rowsRead;
        if (progress && *rowsRead % (1 << 16) == 0) progress(*rowsRead, source.declaredRows());
        if (rows == batch) {
            if (Status s = flush(full.stmt); !s.ok()) return s;
        }
    }
    if (!source.status().ok()) return source.status();
    if (rows > 0 && refused->empty()) {
        StatementHandle rest(mysql_);
        if (Status s = prepare(rows, rest); !s.ok()) return s;
        if (Status s = flush(rest.stmt); !s.ok()) return s;
    }
    return Status::Ok();
}

Result<LoadReport> MySqlConnection::importRows(
    const TableRef& table, const std::vector<std::string>& columns, const FieldDefs& columnTypes,
    const std::vector<int>& sourceIndex, dataset::CdsReader& source, const ImportOptions& options) {
    const LoadProgress& progress = options.progress;
    const std::string what = "cannot load table " + table.text();
    const FieldDefs& sourceFields = source.fields();
    if (columns.size() != sourceIndex.size() || columns.size() != columnTypes.size()) {
        return Status::InvalidArgument(params_.alias + ": " + what +
                                       ": column, type and source lists differ in length");
    }
    auto catalog = catalogColumns(table);
    if (!catalog.ok()) return catalog.status();

    std::vector<LoadColumn> load;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const int src = sourceIndex[k];
        if (src < 0 || static_cast<std::size_t>(src) >= sourceFields.size()) {
            return Status::InvalidArgument(params_.alias + ": " + what + ": column " + columns[k] +
                                           " has no source field");
        }
        const auto info = std::find_if(catalog->begin(), catalog->end(), [&](const ColumnInfo& c) {
            return util::EqualsIgnoringAsciiCase(c.name, columns[k]);
        });
        // Generated columns compute their own values.
        if (info != catalog->end() && info->generated) continue;
        LoadColumn c;
        c.name = columns[k];
        c.source = src;
        c.storage = dataset::StorageClassOf(sourceFields[static_cast<std::size_t>(src)].type);
        c.bit = info != catalog->end() && info->type == MYSQL_TYPE_BIT;
        c.year = info != catalog->end() && info->type == MYSQL_TYPE_YEAR;
        load.push_back(std::move(c));
    }
    LoadReport report;
    if (load.empty()) {
        Status s = source.skipToEnd();
        if (!s.ok()) return s;
        report.rowsRead = source.totalRows();
        return report;
    }

    // Session settings for the load, put back whatever happens. Checks of
    // foreign keys are off, as in the engine's own dump files, since the
    // tables of a set load in any order. unique_checks goes off only for a
    // table the caller has just created: InnoDB then fills it without undo
    // records and builds its indexes sorted, checking unique keys as it
    // builds them (a duplicate fails the statement). Into any other table it
    // would let a server with change buffering skip those checks.
    auto saved = fetchAll(
        "SELECT @@SESSION.sql_mode, @@SESSION.foreign_key_checks, "
        "@@SESSION.unique_checks",
        {}, what);
    if (!saved.ok()) return saved.status();
    const auto& was = (*saved)[0];
    const std::vector<Value> oldSession = {Value(was[0].value_or("")),
                                           Value(std::int64_t{was[1] != "0"}),
                                           Value(std::int64_t{was[2] != "0"})};
    static constexpr std::string_view kSetSession =
        "SET SESSION sql_mode = ?, foreign_key_checks = ?, unique_checks = ?";
    {
        const std::vector<Value> load = {Value(std::string(kLoadSqlMode)), Value(std::int64_t{0}),
                                         Value(std::int64_t{options.emptyTable ? 0 : 1})};
        if (Status s = execute(kSetSession, load); !s.ok()) return s;
    }
    struct RestoreSession {
        MySqlConnection* self;
        const std::vector<Value>& values;
        ~RestoreSession() { (void)self->execute(kSetSession, values); }
    } restoreSession{this, oldSession};

    // All rows or none: a transaction of our own, or a savepoint inside the
    // caller's.
    const bool own = !inTransaction();
    if (Status s = execute(own ? "START TRANSACTION" : "SAVEPOINT corvane_load"); !s.ok()) {
        return s;
    }
    auto undo = [&]() -> Status {
        return execute(own ? "ROLLBACK" : "ROLLBACK TO SAVEPOINT corvane_load");
    };

    std::string refused;
    bool loaded = false;
    if (localInfile_) {
        RowFeed feed(source, load, progress);
        std::uint64_t affected = 0;
        Status s = loadWithInfile(table, load, feed, &affected);
        report.rowsRead = feed.rows();
        if (!feed.status().ok()) {
            (void)undo();
            return feed.status();
        }
        const unsigned code = mysql_errno(mysql_);
        if (s.ok()) {
            loaded = true;
            // LOCAL loads turn refused values and duplicate keys into
            // warnings and skipped rows; any of them refuses the load.
            refused = firstWarning(mysql_warning_count(mysql_));
            if (refused.empty() && affected != report.rowsRead) {
                refused = std::to_string(report.rowsRead - std::min(affected, report.rowsRead)) +
                          " rows were skipped";
            }
        } else if (feed.rows() == 0 &&
                   (code == ER_NOT_ALLOWED_COMMAND || code == ER_LOAD_INFILE_CAPABILITY_DISABLED ||
                    code == CR_UNKNOWN_ERROR)) {
            // The server (or the alias, through the client library) does
            // not allow LOCAL INFILE: the rows go in as INSERTs below, and
            // so do later loads on this connection.
            localInfile_ = false;
        } else if (IsConnectionError(code)) {
            (void)undo();
            return s;
        } else {
            loaded = true;
            refused = mysql_error(mysql_);
        }
    }
    if (!loaded) {
        Status s = loadWithInserts(table, load, source, progress, &report.rowsRead, &refused);
        if (!s.ok()) {
            (void)undo();
            return s;
        }
    }

    if (!refused.empty()) {
        if (Status s = undo(); !s.ok()) return s;
        // Count the whole file, so the report says how many rows stayed out.
        if (Status s = source.skipToEnd(); !s.ok()) return s;
        report.rowsRead = std::max(report.rowsRead, source.totalRows());
        report.rowsLoaded = 0;
        report.rowsRejected = report.rowsRead;
        report.firstError = ScrubSecret(std::move(refused), params_.password);
    } else {
        if (Status s = execute(own ? "COMMIT" : "RELEASE SAVEPOINT corvane_load"); !s.ok()) {
            return s;
        }
        report.rowsLoaded = report.rowsRead;
    }
    if (progress) progress(report.rowsRead, report.rowsRead);
    return report;
}

}  // namespace

Result<std::unique_ptr<Connection>> OpenMySqlConnection(const ConnectParams& params) {
    const std::string host = std::string(Trim(Param(params, "SERVER NAME")));
    const std::string portText = std::string(Trim(Param(params, "PORT")));
    const std::string database = Param(params, "DATABASE NAME");
    unsigned port = 0;
    if (!portText.empty()) {
        const auto [end, ec] =
            std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 ||
            port > 65535) {
            return Status::InvalidArgument(params.alias + ": the port \"" + portText +
                                           "\" is not a number from 1 to 65535");
        }
    }
    // LOCAL INFILE=0 in the alias keeps the client from offering local
    // files (where a proxy or a policy forbids them); loads then use INSERTs.
    const bool localInfile = !TurnedOff(Param(params, "LOCAL INFILE"));

    MYSQL* mysql = mysql_init(nullptr);
    if (!mysql) return Status::Failed(params.alias + ": out of memory for a MySQL connection");
    const unsigned timeout = static_cast<unsigned>(std::max(1, params.connectTimeoutSeconds));
    const unsigned infile = localInfile ? 1 : 0;
    const my_bool truncation = 1;
    mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_options(mysql, MYSQL_OPT_LOCAL_INFILE, &infile);
    mysql_options(mysql, MYSQL_REPORT_DATA_TRUNCATION, &truncation);

    // A SERVER NAME that is a path names the server's Unix socket.
    const bool socketPath = !host.empty() && host.front() == '/';
    const char* hostArg = socketPath ? "localhost" : (host.empty() ? nullptr : host.c_str());
    const std::string where = (host.empty() ? std::string("localhost") : host) +
                              (port && !socketPath ? ":" + std::to_string(port) : "");
    if (!mysql_real_connect(mysql, hostArg, params.user.c_str(), params.password.c_str(),
                            database.empty() ? nullptr : database.c_str(), port,
                            socketPath ? host.c_str() : nullptr, 0)) {
        Status s =
            DriverError(params, "cannot connect to the MySQL server " + where, mysql_error(mysql));
        mysql_close(mysql);
        return s;
    }
    SetKeepAlive(mysql);
    // UTC for TIMESTAMP values; the server waits up to ten minutes on a
    // slow reader or writer instead of its short defaults.
    constexpr std::string_view kSession =
        "SET time_zone = '+00:00', net_read_timeout = 600, net_write_timeout = 600";
    if (mysql_real_query(mysql, kSession.data(), kSession.size())) {
        Status s = DriverError(params, "cannot set up the session", mysql_error(mysql));
        mysql_close(mysql);
        return s;
    }
    return std::unique_ptr<Connection>(new MySqlConnection(params, mysql));
}

}  // namespace corvane::db
