/*
 * Implements PostgreSQL access over libpq: OpenPostgresConnection connects, fixes the session's
 * output forms and hands back a PgConnection, which runs statements, streams query results into a
 * RowSink, reads the catalogue to list, describe and script tables, and moves whole tables with
 * COPY. describe maps each column's base type to a Kind and a dataset FieldDef, and that Kind then
 * picks how DecodeText, DecodeBinary and the two encoders read or write each value. Query results
 * arrive in text form one row per result, exports arrive as binary COPY rows, and imports are
 * encoded by BinaryEncoder unless one column lacks a binary form, when TextEncoder writes the
 * whole load. Paths that stop a statement early call abandon, which cancels or drains it so the
 * connection can take the next command.
 */
#include "db/postgresql/postgresql_driver.h"

#include <libpq-fe.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataset/cds_format.h"
#include "db/decoded_row.h"
#include "util/text.h"

// PostgreSQL through libpq.
//
// Whole tables move with COPY in the binary format both ways: it measures
// faster than the text format on the server side and spares us parsing
// numbers and escapes. Catalogue queries and query() use the text format in
// single-row mode, so any statement's result streams.
//
// The session runs with TimeZone UTC (timestamptz values are UTC wall clock
// both ways), ISO dates, hex bytea output, full float precision and the C
// money format, so the text forms that types without a dataset type of their
// own travel in read back the same on any server.

namespace corvane::db {

namespace {

using dataset::FieldDef;
using dataset::FieldDefs;
using dataset::FieldType;
using dataset::kMicrosPerDay;
using dataset::StorageClass;

// Built-in type oids; they are fixed in every PostgreSQL release.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kNameOid = 19;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kOidOid = 26;
constexpr Oid kJsonOid = 114;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kBpcharOid = 1042;
constexpr Oid kVarcharOid = 1043;
constexpr Oid kDateOid = 1082;
constexpr Oid kTimeOid = 1083;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestamptzOid = 1184;
constexpr Oid kNumericOid = 1700;
constexpr Oid kUuidOid = 2950;
constexpr Oid kJsonbOid = 3802;

// The server counts dates and timestamps from 2000-01-01, we from 1970-01-01.
constexpr std::int32_t kEpochDays = 10957;
// Dates and timestamps are shifted by these amounts both ways: DecodeBinary adds them to what the
// server sends and BinaryEncoder subtracts them. Example: 1970-01-01 is day 0 here and day -10957
// on the wire.
constexpr std::int64_t kEpochMicros = kEpochDays * kMicrosPerDay;

// The server's 'infinity' and '-infinity' are the extreme values of the
// binary forms; they pass through unshifted, so they come back as they were.
constexpr std::int32_t kDateInfinity = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kDateMinusInfinity = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kStampInfinity = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kStampMinusInfinity = std::numeric_limits<std::int64_t>::min();

// Numeric sign words of the binary form; the last three mark values without
// digits (the infinities since PostgreSQL 14).
constexpr std::uint16_t kNumericPositive = 0x0000;
// NumericToText and AppendNumericBinary accept only these five sign words; any other word marks a
// malformed value.
constexpr std::uint16_t kNumericNegative = 0x4000;
constexpr std::uint16_t kNumericNaN = 0xC000;
constexpr std::uint16_t kNumericPlusInfinity = 0xD000;
constexpr std::uint16_t kNumericMinusInfinity = 0xF000;

// The eleven bytes that open every binary COPY stream: exportTable expects them at the start of
// the first message, and importRows writes them ahead of the flags and header-extension words.
constexpr char kCopySignature[11] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', '\377', '\r', '\n', '\0'};

// Rows are sent to the server in chunks of about this size.
constexpr std::size_t kCopyChunkBytes = 256 * 1024;
// A load reports progress every this many rows.
constexpr std::uint64_t kProgressRows = 65536;

// How a column's values travel; decided from the column's (base) type.
enum class Kind : std::uint8_t {
    kBool,
    kInt2,
    kInt4,
    kInt8,
    kOid,
    kFloat4,
    kFloat8,
    kNumeric,
    kDate,
    kTime,
    kTimestamp,  // timestamp and timestamptz
    kText,       // text, varchar, bpchar, name, json, enum labels: the same bytes in both formats
    kJsonb,
    kBytea,
    kUuid,
    kOther,  // no dataset type of its own: travels as the server's text form
};

// Only oids not listed look at typtype, where 'e' (an enum) travels as its label. streamResult
// passes 0 for typtype, so an enum in a query result becomes kOther; both kinds keep the text
// bytes unchanged.
Kind KindOf(Oid type, char typtype) {
    switch (type) {
        case kBoolOid:
            return Kind::kBool;
        case kInt2Oid:
            return Kind::kInt2;
        case kInt4Oid:
            return Kind::kInt4;
        case kInt8Oid:
            return Kind::kInt8;
        case kOidOid:
            return Kind::kOid;
        case kFloat4Oid:
            return Kind::kFloat4;
        case kFloat8Oid:
            return Kind::kFloat8;
        case kNumericOid:
            return Kind::kNumeric;
        case kDateOid:
            return Kind::kDate;
        case kTimeOid:
            return Kind::kTime;
        case kTimestampOid:
        case kTimestamptzOid:
            return Kind::kTimestamp;
        case kTextOid:
        case kVarcharOid:
        case kBpcharOid:
        case kNameOid:
        case kJsonOid:
            return Kind::kText;
        case kJsonbOid:
            return Kind::kJsonb;
        case kByteaOid:
            return Kind::kBytea;
        case kUuidOid:
            return Kind::kUuid;
        default:
            // Enum values are sent and received as their labels.
            return typtype == 'e' ? Kind::kText : Kind::kOther;
    }
}

// The kinds FieldFor may turn into ftAutoInc; an oid column stays ftLargeint even when a sequence
// feeds it.
bool IsIntegerKind(Kind k) {
    return k == Kind::kInt2 || k == Kind::kInt4 || k == Kind::kInt8;
}

// Kinds whose values go through the encoders' bytes call; importRows lets a source field of bytes
// storage feed them without conversion.
bool IsStringKind(Kind k) {
    return k == Kind::kText || k == Kind::kJsonb || k == Kind::kBytea || k == Kind::kUuid ||
           k == Kind::kOther;
}

// The dataset field that holds a column's values without loss.
FieldDef FieldFor(std::string name, Oid type, int typmod, Kind kind, bool notNull, bool autoInc) {
    // typmod is -1 when the column declares no modifier, so varchar and bpchar without a length
    // fall through to ftMemo and a numeric without precision keeps FieldDef's default precision
    // and scale.
    FieldDef f;
    f.name = std::move(name);
    f.required = notNull;
    switch (kind) {
        case Kind::kBool:
            f.type = FieldType::ftBoolean;
            break;
        case Kind::kInt2:
            f.type = FieldType::ftSmallint;
            break;
        case Kind::kInt4:
            f.type = FieldType::ftInteger;
            break;
        case Kind::kInt8:
        case Kind::kOid:
            f.type = FieldType::ftLargeint;
            break;
        case Kind::kFloat4:
        case Kind::kFloat8:
            f.type = FieldType::ftFloat;
            break;
        case Kind::kNumeric:
            f.type = FieldType::ftFMTBcd;
            if (typmod >= 4) {
                // typmod - 4 = precision << 16 | scale (11-bit signed since 15).
                const int packed = typmod - 4;
                int precision = (packed >> 16) & 0xffff;
                // Sign-extends the low 11 bits. Example: numeric(10, 2) has typmod (10 << 16 | 2)
                // + 4, giving precision 10 and scale 2; a scale of -3 is stored as 0x7fd, and
                // (0x7fd ^ 1024) - 1024 is -3.
                int scale = ((packed & 0x7ff) ^ 1024) - 1024;
                if (scale < 0) {
                    // numeric(p, -s) rounds to tens: it holds p - s integer digits.
                    precision -= scale;
                    scale = 0;
                }
                f.precision = static_cast<std::uint16_t>(precision);
                f.scale = static_cast<std::uint16_t>(scale);
            }
            break;
        case Kind::kDate:
            f.type = FieldType::ftDate;
            break;
        case Kind::kTime:
            f.type = FieldType::ftTime;
            break;
        case Kind::kTimestamp:
            f.type = FieldType::ftTimeStamp;
            break;
        case Kind::kText:
            // The typmod of varchar(n) and bpchar(n) is n + 4, so varchar(20) gives a size of 20.
            if (type == kVarcharOid && typmod >= 4) {
                f.type = FieldType::ftString;
                f.size = static_cast<std::uint32_t>(typmod - 4);
            } else if (type == kBpcharOid && typmod >= 4) {
                f.type = FieldType::ftFixedChar;
                f.size = static_cast<std::uint32_t>(typmod - 4);
            } else if (type == kNameOid) {
                f.type = FieldType::ftString;
                f.size = 63;
            } else {
                f.type = FieldType::ftMemo;
            }
            break;
        case Kind::kJsonb:
        case Kind::kOther:
            f.type = FieldType::ftMemo;
            break;
        case Kind::kBytea:
            f.type = FieldType::ftBlob;
            break;
        case Kind::kUuid:
            f.type = FieldType::ftGuid;
            f.size = 36;
            break;
    }
    // Runs last so it replaces the integer type chosen above; autoInc comes from describe's test
    // for identity columns and owned-sequence defaults.
    if (autoInc && IsIntegerKind(kind)) f.type = FieldType::ftAutoInc;
    return f;
}

// ---------------------------------------------------------------------------
// Calendar arithmetic over the server's whole range (years -4713 to 5874897),
// wider than std::chrono::year.

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so the leap day is the last day of its year, which is why
    // January and February are moved to the previous year. Eras are 400-year blocks of 146097
    // days, and the era division rounds toward minus infinity so negative years work. Example:
    // 2000-03-01 gives era 5, year-of-era 0, day-of-year 0, and returns 11017.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil over the same March-based years: finds the 400-year era, the year
// within it, the day within that year, then month and day, and moves January and February back
// into their calendar year. Example: 10957 gives era 4, year-of-era 399, day-of-year 306, which is
// 2000-01-01.
void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

// Division that rounds toward minus infinity, where C++ truncates toward zero. Example:
// FloorDiv(-1, kMicrosPerDay) is -1, so one microsecond before 1970 falls on 1969-12-31 at
// 23:59:59.999999.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Pads with zeros to at least width digits and never truncates: width 4 turns 7 into 0007 and
// leaves 12345 as is; width 0 adds no padding.
void AppendUnsigned(std::string& out, std::uint64_t v, int width) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    for (int n = static_cast<int>(end - buf); n < width; ++n) out += '0';
    out.append(buf, end);
}

// Uses to_chars, which for a double writes the shortest text that reads back to the same value,
// and for integers plain decimal.
template <class T>
void AppendNumber(std::string& out, T v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// Shortest text that reads back to the same double, in the server's spelling
// of the special values.
void AppendDouble(std::string& out, double v) {
    // Special values are spelled before to_chars, which would write them as nan and inf, spellings
    // the server's float input does not use.
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v > 0 ? "Infinity" : "-Infinity";
    } else {
        AppendNumber(out, v);
    }
}

// yyyy-mm-dd, without the era; returns true for dates before year 1 (BC).
bool AppendYmd(std::string& out, std::int64_t days) {
    // Years at or below 0 print as 1 - y with the era left to the caller: proleptic year 0 is 1 BC
    // and -1 is 2 BC. The year is padded to four digits, and longer years print whole.
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    const bool bc = y <= 0;
    AppendUnsigned(out, static_cast<std::uint64_t>(bc ? 1 - y : y), 4);
    out += '-';
    AppendUnsigned(out, m, 2);
    out += '-';
    AppendUnsigned(out, d, 2);
    return bc;
}

// The infinity markers are tested first because CivilFromDays would turn them into far-off
// ordinary dates; " BC" goes after the date, the form ParseDateText reads back.
void AppendDate(std::string& out, std::int32_t days) {
    if (days == kDateInfinity) {
        out += "infinity";
    } else if (days == kDateMinusInfinity) {
        out += "-infinity";
    } else if (AppendYmd(out, days)) {
        out += " BC";
    }
}

// Written for a count within one day; seconds carry a fraction only when there is one, always six
// digits. Example: 45296000123 gives 12:34:56.000123.
void AppendTimeOfDay(std::string& out, std::int64_t micros) {
    AppendUnsigned(out, static_cast<std::uint64_t>(micros / 3'600'000'000LL), 2);
    out += ':';
    AppendUnsigned(out, static_cast<std::uint64_t>(micros / 60'000'000 % 60), 2);
    out += ':';
    AppendUnsigned(out, static_cast<std::uint64_t>(micros / 1'000'000 % 60), 2);
    if (const std::int64_t f = micros % 1'000'000) {
        out += '.';
        AppendUnsigned(out, static_cast<std::uint64_t>(f), 6);
    }
}

// FloorDiv splits the count into a day and the microseconds inside it, so a negative count still
// gets a time of day from 00:00 to 23:59; " BC" goes after the time, as the server writes it.
void AppendDateTime(std::string& out, std::int64_t micros) {
    if (micros == kStampInfinity) {
        out += "infinity";
        return;
    }
    if (micros == kStampMinusInfinity) {
        out += "-infinity";
        return;
    }
    const std::int64_t days = FloorDiv(micros, kMicrosPerDay);
    const bool bc = AppendYmd(out, days);
    out += ' ';
    AppendTimeOfDay(out, micros - days * kMicrosPerDay);
    if (bc) out += " BC";
}

// Reads digits at s[pos...]: at least minDigits, at most maxDigits.
bool ReadNumber(std::string_view s, std::size_t& pos, std::size_t minDigits, std::size_t maxDigits,
                std::int64_t* out) {
    // Stops at the first non-digit or after maxDigits, leaving pos just past what it read; *out is
    // written even on failure. At most nine digits are asked for anywhere, so the value cannot
    // overflow.
    std::size_t n = 0;
    std::int64_t v = 0;
    while (pos < s.size() && n < maxDigits && s[pos] >= '0' && s[pos] <= '9') {
        v = v * 10 + (s[pos++] - '0');
        ++n;
    }
    *out = v;
    return n >= minDigits;
}

// The year takes 4 to 9 digits, enough for the server's largest year; month and day take exactly
// two, with only their numeric range checked.
bool ReadYmd(std::string_view s, std::size_t& pos, std::int64_t* days) {
    std::int64_t y, m, d;
    if (!ReadNumber(s, pos, 4, 9, &y) || pos >= s.size() || s[pos++] != '-' ||
        !ReadNumber(s, pos, 2, 2, &m) || pos >= s.size() || s[pos++] != '-' ||
        !ReadNumber(s, pos, 2, 2, &d) || m < 1 || m > 12 || d < 1 || d > 31) {
        return false;
    }
    *days = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
    return true;
}

// A fraction of one to six digits is scaled to microseconds: ".5" becomes 500000, ".000123" stays
// 123. A seventh digit is left unread at pos, which makes the caller's end-of-text check fail.
bool ReadTimeOfDay(std::string_view s, std::size_t& pos, std::int64_t* micros) {
    std::int64_t h, mi, se, frac = 0;
    if (!ReadNumber(s, pos, 2, 2, &h) || pos >= s.size() || s[pos++] != ':' ||
        !ReadNumber(s, pos, 2, 2, &mi) || pos >= s.size() || s[pos++] != ':' ||
        !ReadNumber(s, pos, 2, 2, &se)) {
        return false;
    }
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        if (!ReadNumber(s, pos, 1, 6, &frac)) return false;
        for (std::size_t n = pos - start; n < 6; ++n) frac *= 10;
    }
    *micros = ((h * 60 + mi) * 60 + se) * 1'000'000 + frac;
    return true;
}

// Succeeds only at the end of the text or on an exact " BC" tail, which it consumes; any other
// trailing text fails.
bool ReadEra(std::string_view s, std::size_t& pos, bool* bc) {
    *bc = s.substr(pos) == " BC";
    if (*bc) pos = s.size();
    return pos == s.size();
}

// A BC year is read as written and then remapped: "0001-01-01 BC" reads year 1, and
// DaysFromCivil(1 - 1, ...) places it in proleptic year 0, the inverse of what AppendYmd prints.
bool ParseDateText(std::string_view s, std::int64_t* out) {
    if (s == "infinity") return *out = kDateInfinity, true;
    if (s == "-infinity") return *out = kDateMinusInfinity, true;
    std::size_t pos = 0;
    std::int64_t days;
    bool bc;
    if (!ReadYmd(s, pos, &days) || !ReadEra(s, pos, &bc)) return false;
    if (bc) {
        std::int64_t y;
        unsigned m, d;
        CivilFromDays(days, &y, &m, &d);
        days = DaysFromCivil(1 - y, m, d);
    }
    *out = days;
    return true;
}

// The time must fill the whole text: no offset or era is accepted after it.
bool ParseTimeText(std::string_view s, std::int64_t* out) {
    std::size_t pos = 0;
    return ReadTimeOfDay(s, pos, out) && pos == s.size();
}

// "yyyy-mm-dd hh:mm:ss[.ffffff][+hh[:mm[:ss]]][ BC]"; an offset is applied,
// so the result is UTC wall clock for timestamptz.
bool ParseTimestampText(std::string_view s, std::int64_t* out) {
    // The offset is subtracted to reach UTC: "2020-01-01 05:00:00+02" yields 03:00 on that day. A
    // result that overflows or equals an infinity marker is refused, so no real timestamp reads
    // back as infinity.
    if (s == "infinity") return *out = kStampInfinity, true;
    if (s == "-infinity") return *out = kStampMinusInfinity, true;
    std::size_t pos = 0;
    std::int64_t days, micros, offset = 0;
    if (!ReadYmd(s, pos, &days) || pos >= s.size() || s[pos++] != ' ' ||
        !ReadTimeOfDay(s, pos, &micros)) {
        return false;
    }
    // Offsets are +hh, +hh:mm or +hh:mm:ss, with either sign.
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const int sign = s[pos++] == '-' ? -1 : 1;
        std::int64_t h, mi = 0, se = 0;
        if (!ReadNumber(s, pos, 2, 2, &h)) return false;
        if (pos < s.size() && s[pos] == ':') {
            ++pos;
            if (!ReadNumber(s, pos, 2, 2, &mi)) return false;
            if (pos < s.size() && s[pos] == ':') {
                ++pos;
                if (!ReadNumber(s, pos, 2, 2, &se)) return false;
            }
        }
        offset = sign * ((h * 60 + mi) * 60 + se) * 1'000'000LL;
    }
    bool bc;
    if (!ReadEra(s, pos, &bc)) return false;
    if (bc) {
        std::int64_t y;
        unsigned m, d;
        CivilFromDays(days, &y, &m, &d);
        days = DaysFromCivil(1 - y, m, d);
    }
    std::int64_t v;
    // days * kMicrosPerDay can overflow at the ends of the year range, so both the product and the
    // sum are checked.
    if (__builtin_mul_overflow(days, kMicrosPerDay, &v) ||
        __builtin_add_overflow(v, micros - offset, &v) || v == kStampInfinity ||
        v == kStampMinusInfinity) {
        return false;
    }
    *out = v;
    return true;
}

// Accepts both cases; -1 for anything that is not a hex digit, which every caller tests for.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Lower-case, the case the server uses for hex bytea and uuid output.
constexpr char kHexDigits[] = "0123456789abcdef";

// ---------------------------------------------------------------------------
// Binary forms (network byte order).

std::uint16_t Get16(const char* p) {
    // Reads big-endian values from bytes that may be unaligned: memcpy avoids an unaligned load,
    // and the unconditional byte swap gives host order on a little-endian machine.
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return __builtin_bswap16(v);
}
std::uint32_t Get32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
std::uint64_t Get64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
// Appends in network byte order with the same unconditional swap as the getters.
void Put16(std::string& out, std::uint16_t v) {
    v = __builtin_bswap16(v);
    out.append(reinterpret_cast<const char*>(&v), 2);
}
void Put32(std::string& out, std::uint32_t v) {
    v = __builtin_bswap32(v);
    out.append(reinterpret_cast<const char*>(&v), 4);
}
void Put64(std::string& out, std::uint64_t v) {
    v = __builtin_bswap64(v);
    out.append(reinterpret_cast<const char*>(&v), 8);
}

// The binary numeric (base-10000 digits) as canonical decimal text, NaN and
// the infinities as their decimal spellings. False for a malformed value.
bool NumericToText(const char* p, std::int32_t len, std::string& out) {
    // Eight header bytes (digit count, weight of the first base-10000 digit, sign word, display
    // scale) are followed by the digits, and the length must match exactly. Example: digits {123,
    // 4500}, weight 0, dscale 2 print 123, then 4500 after the point cut to two places: 123.45.
    if (len < 8) return false;
    const int ndigits = Get16(p);
    const int weight = static_cast<std::int16_t>(Get16(p + 2));
    const std::uint16_t sign = Get16(p + 4);
    const int dscale = Get16(p + 6);
    if (len != 8 + 2 * ndigits) return false;
    if (sign == kNumericNaN || sign == kNumericPlusInfinity || sign == kNumericMinusInfinity) {
        if (ndigits != 0) return false;
        out = sign == kNumericNaN            ? dataset::cds::kDecimalNaN
              : sign == kNumericPlusInfinity ? dataset::cds::kDecimalInfinity
                                             : dataset::cds::kDecimalMinusInfinity;
        return true;
    }
    if (sign != kNumericPositive && sign != kNumericNegative) return false;
    // Positions outside the stored digits read as zero, so a weight past the last stored digit or
    // scale past it print as 0000 groups.
    auto digit = [&](int g) -> unsigned {
        return g >= 0 && g < ndigits ? Get16(p + 8 + 2 * g) : 0;
    };
    out.clear();
    // A negative sign with no digits is zero and prints without a minus.
    if (sign == kNumericNegative && ndigits > 0) out += '-';
    // A negative weight means the value is below 1: 0.0005 has weight -1 and one digit, 5, so the
    // integer part is 0 and the fraction prints as 0005.
    if (weight < 0) {
        out += '0';
    } else {
        // The leading group prints without padding and the rest with four digits, so 1 and 2345 at
        // weight 1 print as 12345.
        AppendUnsigned(out, digit(0), 0);
        for (int g = 1; g <= weight; ++g) AppendUnsigned(out, digit(g), 4);
    }
    if (dscale > 0) {
        out += '.';
        const std::size_t point = out.size();
        // Whole groups are appended until the scale is covered and the excess cut off, since
        // dscale need not be a multiple of four.
        for (int g = weight + 1; out.size() - point < static_cast<std::size_t>(dscale); ++g) {
            AppendUnsigned(out, digit(g), 4);
        }
        out.resize(point + static_cast<std::size_t>(dscale));
    }
    return true;
}

// Appends canonical decimal text as a binary numeric (length word included).
// A server before 14 refuses the infinities' sign words with its own error.
bool AppendNumericBinary(std::string& out, std::string_view text,
                         std::vector<std::uint16_t>& digits) {
    // NaN and the infinities carry no digits; only the sign word tells them apart.
    if (dataset::IsSpecialDecimal(text)) {
        Put32(out, 8);
        Put16(out, 0);  // digits
        Put16(out, 0);  // weight
        Put16(out, text == dataset::cds::kDecimalNaN        ? kNumericNaN
                   : text == dataset::cds::kDecimalInfinity ? kNumericPlusInfinity
                                                            : kNumericMinusInfinity);
        Put16(out, 0);  // display scale
        return true;
    }
    // Canonical text is an optional minus, digits and at most one point, so each character below
    // is a digit; leading integer zeros are dropped so they make no groups.
    if (!dataset::IsCanonicalDecimal(text)) return false;
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    const std::size_t dot = text.find('.');
    std::string_view ip = text.substr(0, dot);
    const std::string_view fp = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    while (!ip.empty() && ip.front() == '0') ip.remove_prefix(1);
    if (fp.size() > 0x3fff) return false;  // the largest display scale

    // Integer digits group leftward from the point, fraction digits rightward padded with zeros.
    // Example: 12345.6 makes integer groups 1 and 2345 and fraction group 6000, with weight 1.
    const std::size_t intGroups = (ip.size() + 3) / 4;
    const std::size_t fracGroups = (fp.size() + 3) / 4;
    digits.assign(intGroups + fracGroups, 0);
    // Integer digits align on the point: the first group takes the remainder.
    std::size_t g = 0, taken = ip.size() % 4 == 0 ? 4 : ip.size() % 4;
    for (std::size_t i = 0; i < ip.size(); ++g) {
        unsigned v = 0;
        for (std::size_t k = 0; k < taken; ++k) v = v * 10 + static_cast<unsigned>(ip[i++] - '0');
        digits[g] = static_cast<std::uint16_t>(v);
        taken = 4;
    }
    for (std::size_t i = 0; i < fp.size(); ++g) {
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k, ++i) {
            v = v * 10 + (i < fp.size() ? static_cast<unsigned>(fp[i] - '0') : 0);
        }
        digits[g] = static_cast<std::uint16_t>(v);
    }
    long weight = static_cast<long>(intGroups) - 1;
    // Leading zero groups are dropped and each lowers the weight; trailing ones are dropped
    // without changing it. Example: 0.00001 has groups 0 and 1000 and is sent as the one digit
    // 1000 with weight -2.
    std::size_t first = 0, last = digits.size();
    while (first < last && digits[first] == 0) ++first, --weight;
    while (last > first && digits[last - 1] == 0) --last;
    const std::size_t n = last - first;
    // Zero goes with no digits and weight 0, while the display scale still keeps its written
    // places, so 0.00 reads back as 0.00.
    if (n == 0) weight = 0;
    // Digit count and weight are 16-bit header fields; values beyond them are refused instead of
    // wrapping.
    if (weight > 32767 || weight < -32768 || n > 32767) return false;

    Put32(out, static_cast<std::uint32_t>(8 + 2 * n));
    Put16(out, static_cast<std::uint16_t>(n));
    Put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(weight)));
    Put16(out, n > 0 && negative ? kNumericNegative : kNumericPositive);
    // The display scale is the count of fraction digits as written, trailing zeros included, so
    // 1.50 reads back as 1.50.
    Put16(out, static_cast<std::uint16_t>(fp.size()));
    for (std::size_t i = first; i < last; ++i) Put16(out, digits[i]);
    return true;
}

// The 8-4-4-4-12 form: a hyphen goes before bytes 4, 6, 8 and 10, each byte as two lower-case
// digits.
void UuidToText(const char* p, std::string& out) {
    out.clear();
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        const auto b = static_cast<unsigned char>(p[i]);
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 15];
    }
}

// The server's uuid input: 32 hex digits, optionally in braces, with a
// hyphen allowed after any group of four.
bool UuidFromText(std::string_view s, unsigned char* out) {
    // A hyphen is skipped only after a complete group of four digits, before the 32nd digit, and
    // when neither the end nor another hyphen follows; anything else, or a 33rd digit, fails. Each
    // pair of hex digits fills one byte, high nibble first.
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
    int n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '-' && n > 0 && n % 4 == 0 && n < 32 && i + 1 < s.size() && s[i + 1] != '-') {
            continue;
        }
        const int h = HexValue(s[i]);
        if (h < 0 || n == 32) return false;
        if (n % 2 == 0) {
            out[n / 2] = static_cast<unsigned char>(h << 4);
        } else {
            out[n / 2] |= static_cast<unsigned char>(h);
        }
        ++n;
    }
    return n == 32;
}

// ---------------------------------------------------------------------------
// Messages.

// One line: the engine's messages carry newlines and tabs for a terminal.
std::string OneLine(std::string_view text) {
    // Runs of spaces, tabs and line breaks become one space, and none appears at either end
    // because a space is only written before a later character. Example: " a\n\tb " gives "a b".
    std::string out;
    bool space = false;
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

// The error of a result: primary message, detail, where it happened and
// the SQLSTATE; the connection's message when there is no result.
std::string ErrorText(const PGresult* r, PGconn* conn) {
    // With no result or no primary field it falls back to the result's whole message, then to the
    // connection's; otherwise the text reads: message (detail) [context] SQLSTATE code.
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (!primary) {
        const char* m = r ? PQresultErrorMessage(r) : "";
        if (!*m) m = PQerrorMessage(conn);
        return OneLine(m);
    }
    std::string text = primary;
    if (const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) {
        text += " (" + OneLine(detail) + ")";
    }
    if (const char* context = PQresultErrorField(r, PG_DIAG_CONTEXT)) {
        text += " [" + OneLine(context) + "]";
    }
    if (const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE)) {
        text += " SQLSTATE " + std::string(state);
    }
    return text;
}

// Frees a result with PQclear when a ResultPtr goes out of scope, on every return path.
struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// Buffers from PQgetCopyData must be released with PQfreemem, not delete.
struct CopyBufferDeleter {
    void operator()(char* p) const { PQfreemem(p); }
};

// ---------------------------------------------------------------------------
// Statements with "?" placeholders.

bool IsIdentChar(char c) {
    // Bytes at or above 0x80 count as identifier characters so multibyte UTF-8 letters do not end
    // a name, and "$" counts as well.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// The statement with every "?" outside literals, quoted identifiers and
// comments numbered $1, $2, ... in order; *count gets the number.
std::string NumberPlaceholders(std::string_view sql, int* count) {
    // Copies each quoted or commented span whole so a "?" inside stays as it is, and numbers bare
    // "?" marks in order. Example: SELECT '?', ? FROM t WHERE a = ? becomes SELECT '?', $1 FROM t
    // WHERE a = $2 with *count 2. An unterminated literal, identifier or comment runs to the end
    // of the text.
    std::string out;
    out.reserve(sql.size() + 16);
    int n = 0;
    std::size_t i = 0;
    // Appends from the current position to end, clamped to the text, and moves there, so an npos
    // from find copies the rest of the text.
    auto copyTo = [&](std::size_t end) {
        end = std::min(end, sql.size());
        out.append(sql.substr(i, end - i));
        i = end;
    };
    while (i < sql.size()) {
        const char c = sql[i];
        const char prev = i > 0 ? sql[i - 1] : ' ';
        if (c == '\'') {
            // A literal; E'...' takes backslash escapes.
            const bool escapes =
                (prev == 'E' || prev == 'e') && (i < 2 || !IsIdentChar(sql[i - 2]));
            // E counts as a prefix only when it stands alone: in type='x' the e follows p, so no
            // escapes apply. Inside an E literal a backslash skips the character after it, so \'
            // does not close it.
            std::size_t j = i + 1;
            while (j < sql.size()) {
                if (escapes && sql[j] == '\\') {
                    j += 2;
                } else if (sql[j] == '\'') {
                    // Two quotes in a row are one quote inside the literal and do not end it.
                    if (j + 1 < sql.size() && sql[j + 1] == '\'') {
                        j += 2;
                    } else {
                        break;
                    }
                } else {
                    ++j;
                }
            }
            copyTo(j + 1);
        } else if (c == '"') {
            std::size_t j = i + 1;
            // A quoted identifier ends at a lone double quote; a doubled one is part of the name.
            while (j < sql.size() &&
                   !(sql[j] == '"' && (j + 1 >= sql.size() || sql[j + 1] != '"'))) {
                j += sql[j] == '"' ? 2 : 1;
            }
            copyTo(j + 1);
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            // The line comment is copied up to its newline, which the next pass copies as an
            // ordinary character.
            copyTo(sql.find('\n', i));
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            std::size_t j = i + 2;
            for (int depth = 1; j < sql.size() && depth > 0;) {
                if (sql.compare(j, 2, "/*") == 0) {
                    ++depth, j += 2;
                } else if (sql.compare(j, 2, "*/") == 0) {
                    --depth, j += 2;
                } else {
                    ++j;
                }
            }
            copyTo(j);
        } else if (c == '$' && !IsIdentChar(prev)) {
            // $tag$ ... $tag$; "$1" is a parameter, not a tag.
            std::size_t j = i + 1;
            // The tag is identifier characters up to the next "$"; a digit straight after the
            // first "$" stops the scan, so $1 is copied as a parameter. Example: $fn$ SELECT ?
            // $fn$ is copied whole up to the closing tag, its "?" untouched.
            while (j < sql.size() && IsIdentChar(sql[j]) && sql[j] != '$' &&
                   !(j == i + 1 && sql[j] >= '0' && sql[j] <= '9')) {
                ++j;
            }
            if (j < sql.size() && sql[j] == '$') {
                const std::string_view tag = sql.substr(i, j - i + 1);
                const std::size_t close = sql.find(tag, j + 1);
                copyTo(close == std::string_view::npos ? sql.size() : close + tag.size());
            } else {
                copyTo(j);
            }
        } else if (c == '?') {
            // The $n written here is what PQsendQueryParams and PQprepare bind to the nth value of
            // the list.
            out += '$';
            AppendNumber(out, ++n);
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    *count = n;
    return out;
}

// Decodes one binary COPY value into row slot i. An empty return is success.
std::string DecodeBinary(Kind kind, const char* p, std::int32_t len, DecodedRow& row,
                         std::size_t i) {
    // Numbers go to row.num_[i] and text forms to row.bytes_[i] as views, either into the COPY
    // message p points into or into row.scratch_[i] for values rebuilt as text, so a view into p
    // lasts only as long as that message.
    auto& slot = row.num_[i];
    // Fixed-width types must have exactly their width; a mismatch breaks to the error after the
    // switch.
    auto need = [&](std::int32_t n) { return len == n; };
    switch (kind) {
        case Kind::kBool:
            if (!need(1)) break;
            slot.i = p[0] != 0;
            return {};
        case Kind::kInt2:
            if (!need(2)) break;
            slot.i = static_cast<std::int16_t>(Get16(p));
            return {};
        case Kind::kInt4:
            if (!need(4)) break;
            slot.i = static_cast<std::int32_t>(Get32(p));
            return {};
        case Kind::kOid:
            if (!need(4)) break;
            slot.i = Get32(p);
            return {};
        case Kind::kInt8:
            if (!need(8)) break;
            slot.i = static_cast<std::int64_t>(Get64(p));
            return {};
        case Kind::kFloat4:
            if (!need(4)) break;
            slot.d = std::bit_cast<float>(Get32(p));
            return {};
        case Kind::kFloat8:
            if (!need(8)) break;
            slot.d = std::bit_cast<double>(Get64(p));
            return {};
        case Kind::kNumeric:
            if (!NumericToText(p, len, row.scratch_[i])) break;
            row.bytes_[i] = row.scratch_[i];
            return {};
        case Kind::kDate: {
            if (!need(4)) break;
            const auto d = static_cast<std::int32_t>(Get32(p));
            // The markers pass unshifted and other days move from the 2000 epoch to 1970: 0 on the
            // wire is 2000-01-01, stored as 10957.
            slot.i = d == kDateInfinity || d == kDateMinusInfinity ? d : d + kEpochDays;
            return {};
        }
        case Kind::kTime:
            if (!need(8)) break;
            slot.i = static_cast<std::int64_t>(Get64(p));
            return {};
        case Kind::kTimestamp: {
            if (!need(8)) break;
            const auto t = static_cast<std::int64_t>(Get64(p));
            if (t == kStampInfinity || t == kStampMinusInfinity) {
                slot.i = t;
                return {};
            }
            // The server's last thirty years (after 294246) do not fit.
            if (__builtin_add_overflow(t, kEpochMicros, &slot.i) || slot.i == kStampInfinity) {
                return "holds a timestamp after the year 294246, which a date-time field cannot "
                       "store";
            }
            return {};
        }
        case Kind::kJsonb:
            // jsonb's binary form begins with a version byte that must be 1; the view skips it and
            // keeps the JSON text.
            if (len < 1 || p[0] != 1) break;
            row.bytes_[i] = std::string_view(p + 1, static_cast<std::size_t>(len - 1));
            return {};
        case Kind::kUuid:
            if (!need(16)) break;
            UuidToText(p, row.scratch_[i]);
            row.bytes_[i] = row.scratch_[i];
            return {};
        case Kind::kText:
        case Kind::kBytea:
        case Kind::kOther:
            // Raw bytes for text, bytea and other types; exportTable maps kOther to kText, so from
            // there kOther never reaches this case.
            row.bytes_[i] = std::string_view(p, static_cast<std::size_t>(len));
            return {};
    }
    return "has a value of an unexpected binary form";
}

// Decodes one text-format value (query results) into row slot i.
std::string DecodeText(Kind kind, const char* p, int len, DecodedRow& row, std::size_t i) {
    // Reads the server's text output, whose forms the session settings fix (ISO dates, UTC
    // timestamps, hex bytea); numbers must fill the whole text.
    const std::string_view s(p, static_cast<std::size_t>(len));
    auto& slot = row.num_[i];
    switch (kind) {
        case Kind::kBool:
            // Only "t" is true; the server writes booleans as t or f.
            slot.i = s == "t";
            return {};
        case Kind::kInt2:
        case Kind::kInt4:
        case Kind::kInt8:
        case Kind::kOid: {
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), slot.i);
            if (ec != std::errc() || end != s.data() + s.size()) break;
            return {};
        }
        case Kind::kFloat4: {
            // Read as float: its shortest text read as a double is another number.
            float f;
            // Example: a real holding 0.1 is written as 0.1; read as a double that would be 0.1,
            // but read as float and widened it is 0.100000001490116..., the value the column
            // really holds.
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
            if (ec != std::errc() || end != s.data() + s.size()) break;
            slot.d = f;
            return {};
        }
        case Kind::kFloat8: {
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), slot.d);
            if (ec != std::errc() || end != s.data() + s.size()) break;
            return {};
        }
        case Kind::kNumeric:
            // Only canonical decimal text is kept; NaN and the infinities pass if
            // IsCanonicalDecimal takes them, anything else is refused with the text in the
            // message.
            if (!dataset::IsCanonicalDecimal(s)) {
                return "holds " + std::string(s) + ", which an exact decimal field cannot store";
            }
            row.bytes_[i] = s;
            return {};
        case Kind::kDate:
            if (!ParseDateText(s, &slot.i)) break;
            return {};
        case Kind::kTime:
            if (!ParseTimeText(s, &slot.i)) break;
            return {};
        case Kind::kTimestamp:
            if (!ParseTimestampText(s, &slot.i)) break;
            return {};
        case Kind::kBytea: {
            // Hex output is \x and two digits per byte, so the length must be even: \x0aff gives
            // the two bytes 0x0a and 0xff.
            if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2 != 0) break;
            std::string& out = row.scratch_[i];
            out.resize((s.size() - 2) / 2);
            for (std::size_t k = 0; k < out.size(); ++k) {
                const int hi = HexValue(s[2 + 2 * k]), lo = HexValue(s[3 + 2 * k]);
                if (hi < 0 || lo < 0) return "has a malformed bytea value";
                out[k] = static_cast<char>(hi << 4 | lo);
            }
            row.bytes_[i] = out;
            return {};
        }
        case Kind::kText:
        case Kind::kJsonb:
        case Kind::kUuid:
        case Kind::kOther:
            // Kept as the server wrote them.
            row.bytes_[i] = s;
            return {};
    }
    // Reached through break when a value does not parse; the first 40 bytes go into the message.
    return "has a value that cannot be read: " + std::string(s.substr(0, 40));
}

// ---------------------------------------------------------------------------
// Tables.

struct ColumnDesc {
    // type and typmod are those of the base type once describe has resolved domains.
    Oid type = 0;
    int typmod = -1;
    // Chosen by KindOf from the base type and its typtype.
    Kind kind = Kind::kOther;
    Oid sequence = 0;    // the sequence behind an auto-increment column, or 0
    std::string output;  // the type's output function, schema-qualified and quoted
    // Built by FieldFor; tableColumns and exportTable hand it out as is.
    FieldDef field;
};

struct TableDesc {
    // relkind 'r' is an ordinary table; exportTable reads anything else through a query.
    Oid oid = 0;
    char relkind = 'r';
    std::vector<ColumnDesc> columns;  // generated columns left out: the server computes them
};

// Per-column plan of a load.
struct LoadColumn {
    // Decides the wire form the encoder writes for every value of the column.
    Kind kind;
    FieldType type;  // the column's dataset type: where other kinds of values convert to
    // Index of the source-file field that feeds this column.
    std::size_t source;
    bool direct;  // the source's storage class is the column's own: no conversion
};

// The source storage class a Kind takes without conversion; importRows marks LoadColumn::direct
// when the source field has it. Every string-like kind maps to kText here, and IsStringKind admits
// kBytes too.
StorageClass NaturalStorage(Kind kind) {
    switch (kind) {
        case Kind::kBool:
            return StorageClass::kBool;
        case Kind::kInt2:
        case Kind::kInt4:
        case Kind::kInt8:
        case Kind::kOid:
            return StorageClass::kInt64;
        case Kind::kFloat4:
        case Kind::kFloat8:
            return StorageClass::kDouble;
        case Kind::kNumeric:
            return StorageClass::kDecimal;
        case Kind::kDate:
            return StorageClass::kDate;
        case Kind::kTime:
            return StorageClass::kTime;
        case Kind::kTimestamp:
            return StorageClass::kDateTime;
        default:
            return StorageClass::kText;
    }
}

// ---------------------------------------------------------------------------
// Row encoders for COPY FROM STDIN. Each appends one value; false with a
// message in *error when the value does not fit the column.

class BinaryEncoder {
public:
    // Holds a reference to the output buffer, which must outlive the encoder and also carries the
    // COPY header and trailer.
    explicit BinaryEncoder(std::string& out) : out_(out) {}
    // Each binary row opens with its field count as a 16-bit word.
    void begin(std::size_t fields) { Put16(out_, static_cast<std::uint16_t>(fields)); }
    // Binary rows need no terminator: the field count and the length words frame them.
    void end() {}
    // A length word of -1 marks NULL, with no data after it.
    void null() { Put32(out_, 0xffffffffu); }

    // The value is checked against the column's width before anything is written; kInt8 and any
    // other kind take eight bytes. Example: 40000 for a smallint column fails with "out of range
    // for type smallint".
    bool integer(Kind kind, std::int64_t v, std::string* error) {
        switch (kind) {
            case Kind::kInt2:
                if (v < INT16_MIN || v > INT16_MAX) return range(v, "smallint", error);
                Put32(out_, 2);
                Put16(out_, static_cast<std::uint16_t>(v));
                return true;
            case Kind::kInt4:
                if (v < INT32_MIN || v > INT32_MAX) return range(v, "integer", error);
                Put32(out_, 4);
                Put32(out_, static_cast<std::uint32_t>(v));
                return true;
            case Kind::kOid:
                if (v < 0 || v > UINT32_MAX) return range(v, "oid", error);
                Put32(out_, 4);
                Put32(out_, static_cast<std::uint32_t>(v));
                return true;
            default:
                Put32(out_, 8);
                Put64(out_, static_cast<std::uint64_t>(v));
                return true;
        }
    }
    // A finite double too large for float would become infinity, so it is refused, while NaN and
    // the infinities pass as they are. Example: 1e39 for a real column fails.
    bool real(Kind kind, double v, std::string* error) {
        if (kind == Kind::kFloat4) {
            const auto f = static_cast<float>(v);
            if (std::isfinite(v) && !std::isfinite(f)) {
                *error = "the value " + std::to_string(v) + " is out of range for type real";
                return false;
            }
            Put32(out_, 4);
            Put32(out_, std::bit_cast<std::uint32_t>(f));
            return true;
        }
        Put32(out_, 8);
        Put64(out_, std::bit_cast<std::uint64_t>(v));
        return true;
    }
    bool boolean(bool v) {
        Put32(out_, 1);
        out_ += static_cast<char>(v ? 1 : 0);
        return true;
    }
    // digits_ is scratch reused for every value, so rows do not allocate for their base-10000
    // groups.
    bool decimal(std::string_view text, std::string* error) {
        if (AppendNumericBinary(out_, text, digits_)) return true;
        *error = "the value " + std::string(text.substr(0, 40)) + " is not a decimal number";
        return false;
    }
    // Shifts to the server's 2000 epoch; the two extremes are refused because on the wire they
    // mean infinity. Example: day 0 (1970-01-01) is sent as -10957.
    bool date(std::int32_t days, std::string* error) {
        std::int64_t d = days;
        if (days != kDateInfinity && days != kDateMinusInfinity) {
            d -= kEpochDays;
            if (d <= INT32_MIN || d >= INT32_MAX) return range(days, "date", error);
        }
        Put32(out_, 4);
        Put32(out_, static_cast<std::uint32_t>(d));
        return true;
    }
    // Time of day is the same microsecond count on both sides, so it goes unchanged.
    bool time(std::int64_t micros) {
        Put32(out_, 8);
        Put64(out_, static_cast<std::uint64_t>(micros));
        return true;
    }
    // Shifting by the epoch can overflow near the minimum, and a result equal to the
    // minus-infinity marker would read back as -infinity, so both are refused.
    bool dateTime(std::int64_t micros, std::string* error) {
        std::int64_t t = micros;
        if (micros != kStampInfinity && micros != kStampMinusInfinity) {
            if (__builtin_sub_overflow(micros, kEpochMicros, &t) || t == kStampMinusInfinity) {
                return range(micros, "timestamp", error);
            }
        }
        Put32(out_, 8);
        Put64(out_, static_cast<std::uint64_t>(t));
        return true;
    }
    // A uuid is parsed into its 16 bytes; every other kind sends its bytes as given behind a
    // signed 32-bit length, which must stay below INT32_MAX. jsonb's length counts its version
    // byte.
    bool bytes(Kind kind, std::string_view v, std::string* error) {
        if (kind == Kind::kUuid) {
            unsigned char u[16];
            if (!UuidFromText(v, u)) {
                *error = "\"" + std::string(v.substr(0, 40)) + "\" is not a uuid";
                return false;
            }
            Put32(out_, 16);
            out_.append(reinterpret_cast<const char*>(u), 16);
            return true;
        }
        if (v.size() >= INT32_MAX) {
            *error = "a value of " + std::to_string(v.size()) + " bytes is too large";
            return false;
        }
        if (kind == Kind::kJsonb) {
            Put32(out_, static_cast<std::uint32_t>(v.size() + 1));
            out_ += '\1';  // jsonb's binary form: version 1, then the text
        } else {
            Put32(out_, static_cast<std::uint32_t>(v.size()));
        }
        out_.append(v);
        return true;
    }

private:
    // Shared message for integer, date and timestamp range failures; it returns false so callers
    // can return it directly.
    static bool range(std::int64_t v, const char* type, std::string* error) {
        *error = "the value " + std::to_string(v) + " is out of range for type " + type;
        return false;
    }

    std::string& out_;
    // Scratch for AppendNumericBinary's base-10000 groups, reused across values.
    std::vector<std::uint16_t> digits_;
};

// COPY's text format: for columns of types without a binary form we can
// write; the server parses every value with the column type's input.
class TextEncoder {
public:
    // Holds a reference to the output buffer, which must outlive the encoder.
    explicit TextEncoder(std::string& out) : out_(out) {}
    // Only resets the separator state; the text format carries no field count.
    void begin(std::size_t) { first_ = true; }
    // Each text row ends with a newline.
    void end() { out_ += '\n'; }
    // \N is COPY's NULL marker in the text format.
    void null() {
        sep();
        out_ += "\\N";
    }
    // No range check here: the server's input for the column's type parses each value and fails
    // the COPY if it does not fit.
    bool integer(Kind, std::int64_t v, std::string*) {
        sep();
        AppendNumber(out_, v);
        return true;
    }
    bool real(Kind, double v, std::string*) {
        sep();
        AppendDouble(out_, v);
        return true;
    }
    bool boolean(bool v) {
        sep();
        out_ += v ? 't' : 'f';
        return true;
    }
    // Decimal text passes through, escaped like any other text.
    bool decimal(std::string_view text, std::string*) {
        sep();
        escape(text);
        return true;
    }
    bool date(std::int32_t days, std::string*) {
        sep();
        AppendDate(out_, days);
        return true;
    }
    bool time(std::int64_t micros) {
        sep();
        AppendTimeOfDay(out_, micros);
        return true;
    }
    bool dateTime(std::int64_t micros, std::string*) {
        sep();
        AppendDateTime(out_, micros);
        return true;
    }
    // Example for bytea: the bytes 0x0a and 0xff are written as \\x0aff, which COPY unescapes to
    // \x0aff before bytea's input reads it.
    bool bytes(Kind kind, std::string_view v, std::string*) {
        sep();
        if (kind == Kind::kBytea) {
            // bytea's hex input; the backslash is COPY's escape, so doubled.
            out_ += "\\\\x";
            for (unsigned char b : v) {
                out_ += kHexDigits[b >> 4];
                out_ += kHexDigits[b & 15];
            }
        } else {
            escape(v);
        }
        return true;
    }

private:
    // Writes a tab before every field of a row but the first.
    void sep() {
        if (!first_) out_ += '\t';
        first_ = false;
    }
    // Backslash, tab, newline and carriage return get backslash escapes so none can be taken for
    // COPY's separators or escapes; every other byte goes through unchanged.
    void escape(std::string_view v) {
        for (char c : v) {
            switch (c) {
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                default:
                    out_ += c;
            }
        }
    }

    std::string& out_;
    bool first_ = true;
};

// Appends one source value for column c; false with *error when it does not
// fit. Values of the column's own storage class go straight through; others
// are converted to the column's dataset type first.
template <class Encoder>
bool EncodeValue(Encoder& enc, const LoadColumn& c, StorageClass sourceStorage,
                 const dataset::RowView& row, std::string* error) {
    // NULL is tested first so the typed getters below never read a null field.
    if (row.isNull(c.source)) {
        enc.null();
        return true;
    }
    // direct means the source field's storage class is the column's own, or bytes for a string
    // kind, so the raw value goes straight to the encoder.
    if (c.direct) {
        switch (sourceStorage) {
            case StorageClass::kInt64:
                return enc.integer(c.kind, row.getInt(c.source), error);
            case StorageClass::kDouble:
                return enc.real(c.kind, row.getDouble(c.source), error);
            case StorageClass::kBool:
                return enc.boolean(row.getBool(c.source));
            case StorageClass::kDecimal:
                return enc.decimal(row.getBytes(c.source), error);
            case StorageClass::kDate:
                return enc.date(row.getDate(c.source).days, error);
            case StorageClass::kTime:
                return enc.time(row.getTime(c.source).micros);
            case StorageClass::kDateTime:
                return enc.dateTime(row.getDateTime(c.source).micros, error);
            case StorageClass::kText:
            case StorageClass::kBytes:
                return enc.bytes(c.kind, row.getBytes(c.source), error);
            case StorageClass::kVariant:
                break;  // no column is of this class: converted below
        }
    }
    // Other storage classes are converted to the column's dataset type; a failed conversion
    // reports the source value's text, cut to 40 bytes.
    const dataset::Value source = row.value(c.source);
    const std::optional<dataset::Value> v = dataset::ConvertValue(source, c.type);
    if (!v) {
        *error = "the value \"" + source.toText().substr(0, 40) + "\" cannot be stored as " +
                 std::string(dataset::FieldTypeName(c.type));
        return false;
    }
    if (auto x = v->asInt()) return enc.integer(c.kind, *x, error);
    if (auto x = v->asDouble()) return enc.real(c.kind, *x, error);
    if (auto x = v->asBool()) return enc.boolean(*x);
    if (auto x = v->asDecimal()) return enc.decimal(x->text, error);
    if (auto x = v->asDate()) return enc.date(x->days, error);
    if (auto x = v->asTime()) return enc.time(x->micros);
    if (auto x = v->asDateTime()) return enc.dateTime(x->micros, error);
    if (auto x = v->asString()) return enc.bytes(c.kind, *x, error);
    // A converted value that none of the accessors above recognise is written as NULL.
    enc.null();
    return true;
}

// ---------------------------------------------------------------------------

class PgConnection final : public Connection {
public:
    // Takes ownership of conn, which the destructor closes with PQfinish.
    PgConnection(ConnectParams params, PGconn* conn)
        : Connection(params.alias), params_(std::move(params)), conn_(conn) {}
    ~PgConnection() override { PQfinish(conn_); }

    // PQsendQuery accepts several statements separated by semicolons, and finishStatement reads
    // all their results.
    Status execute(std::string_view sql) override {
        if (!PQsendQuery(conn_, std::string(sql).c_str()))
            return connectionError("statement failed");
        return finishStatement();
    }

    // Values bind to "?" placeholders through the extended protocol, which takes a single
    // statement.
    Status execute(std::string_view sql, std::span<const dataset::Value> params) override {
        if (Status s = sendWithParams(sql, params); !s.ok()) return s;
        return finishStatement();
    }

    Status query(std::string_view sql, RowSink& sink) override {
        // Read before sending, since once a statement is in progress libpq reports the connection
        // as active rather than in a transaction.
        const bool inTxn = inTransaction();
        if (!PQsendQuery(conn_, std::string(sql).c_str())) return connectionError("query failed");
        return streamResult(sink, inTxn);
    }

    Status query(std::string_view sql, std::span<const dataset::Value> params,
                 RowSink& sink) override {
        const bool inTxn = inTransaction();
        if (Status s = sendWithParams(sql, params); !s.ok()) return s;
        return streamResult(sink, inTxn);
    }

    // Tables of the current schema come first with an empty schema name, so callers see them
    // unqualified; the rest follow ordered by schema and name in byte order.
    Result<std::vector<TableRef>> listTables() override {
        // Partitions are left out: their rows come with the partitioned table.
        auto r = catalog(
            "SELECT n.nspname, c.relname, n.nspname = pg_catalog.current_schema() "
            "FROM pg_catalog.pg_class c "
            "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
            "WHERE c.relkind IN ('r', 'p') AND NOT c.relispartition "
            "AND n.nspname <> 'information_schema' AND n.nspname NOT LIKE 'pg\\_%' "
            "ORDER BY 3 DESC, n.nspname COLLATE \"C\", c.relname COLLATE \"C\"",
            {}, "cannot list the tables");
        if (!r.ok()) return r.status();
        std::vector<TableRef> tables;
        const PGresult* res = r->get();
        for (int i = 0; i < PQntuples(res); ++i) {
            // Booleans come back as "t" or "f" in text results.
            const bool isDefault = PQgetvalue(res, i, 2)[0] == 't';
            tables.push_back(
                TableRef{isDefault ? std::string() : PQgetvalue(res, i, 0), PQgetvalue(res, i, 1)});
        }
        return tables;
    }

    Result<std::vector<IndexInfo>> tableIndexes(const TableRef& table) override;
    Result<std::string> createTableScript(const TableRef& table) override;

    Result<std::uint64_t> estimatedRowCount(const TableRef& table) override {
        // reltuples is -1 for a table never analysed: no guess then.
        auto r = catalog(
            "SELECT GREATEST(c.reltuples, 0)::bigint, c.reltuples >= 0 FROM pg_catalog.pg_class c "
            "WHERE c.oid = pg_catalog.to_regclass($1)",
            {quoteTable(table)}, "cannot read the table's statistics");
        if (!r.ok()) return r.status();
        // No row means the table was not found; a false second column means it was never analysed.
        // Both are NotFound.
        if (PQntuples(r->get()) == 0 || PQgetvalue(r->get(), 0, 1)[0] != 't') {
            return Status::NotFound(params_.alias + ": no statistics for " + table.text());
        }
        return static_cast<std::uint64_t>(std::stoull(PQgetvalue(r->get(), 0, 0)));
    }

    Result<dataset::FieldDefs> tableColumns(const TableRef& table) override {
        auto desc = describe(table);
        if (!desc.ok()) return desc.status();
        FieldDefs fields;
        for (const ColumnDesc& c : desc->columns) fields.push_back(c.field);
        return fields;
    }

    Status exportTable(const TableRef& table, RowSink& sink) override;

    Result<LoadReport> importRows(const TableRef& table, const std::vector<std::string>& columns,
                                  const dataset::FieldDefs& columnTypes,
                                  const std::vector<int>& sourceIndex, dataset::CdsReader& source,
                                  const ImportOptions& options) override;

    // Refuses to nest, since the server would only warn on a second BEGIN and that warning is
    // discarded.
    Status begin() override {
        if (inTransaction()) {
            return DriverError(params_, "cannot begin a transaction", "one is already open");
        }
        return execute("BEGIN");
    }

    Status commit() override {
        // A failed transaction is rolled back here and the caller told so, instead of sending a
        // COMMIT.
        if (PQtransactionStatus(conn_) == PQTRANS_INERROR) {
            // The server would answer COMMIT with a rollback; say so.
            (void)execute("ROLLBACK");
            return DriverError(params_, "cannot commit",
                               "an earlier statement failed, so the transaction was rolled back");
        }
        if (!PQsendQuery(conn_, "COMMIT")) return connectionError("cannot commit");
        return finishStatement();
    }

    Status rollback() override { return execute("ROLLBACK"); }

    // A failed transaction still counts as open: it must be rolled back before other statements
    // can run.
    bool inTransaction() const override {
        const PGTransactionStatusType s = PQtransactionStatus(conn_);
        return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
    }

    // Doubles every double quote, so a"b becomes "a""b"; case is kept, so the name matches
    // exactly.
    std::string quoteIdentifier(std::string_view name) const override {
        std::string out = "\"";
        for (char c : name) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
        return out;
    }

private:
    // For failures before any result exists: the connection's last error on one line.
    Status connectionError(std::string_view what) {
        return DriverError(params_, what, OneLine(PQerrorMessage(conn_)));
    }

    // r may be null, in which case ErrorText falls back to the connection's message.
    Status resultError(std::string_view what, const PGresult* r) {
        return DriverError(params_, what, ErrorText(r, conn_));
    }

    // Reads every result of the statement just sent; the first error wins.
    Status finishStatement() {
        // Every result must be read before the connection takes another command, so the loop runs
        // to the end after an error, keeping the first.
        Status status;
        while (PGresult* raw = PQgetResult(conn_)) {
            ResultPtr r(raw);
            const ExecStatusType st = PQresultStatus(raw);
            // A COPY to or from the client would leave the connection waiting on data; it is ended
            // on the spot and reported.
            if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT) {
                if (status.ok()) {
                    status = DriverError(params_, "statement failed",
                                         "COPY with the client is not supported here");
                }
                abandonCopy(st);
            } else if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && status.ok()) {
                status = resultError("statement failed", raw);
            }
        }
        // A lost connection may end the results without an error result, so its state is checked
        // last.
        if (status.ok() && PQstatus(conn_) == CONNECTION_BAD)
            return connectionError("statement failed");
        return status;
    }

    // Copy-in is ended with an error message so the server fails it; copy-out is read to its end
    // and thrown away.
    void abandonCopy(ExecStatusType st) {
        if (st == PGRES_COPY_IN) {
            PQputCopyEnd(conn_, "abandoned by the client");
        } else if (st == PGRES_COPY_OUT) {
            char* buf = nullptr;
            while (PQgetCopyData(conn_, &buf, 0) > 0) PQfreemem(buf);
        }
    }

    // Ends the statement in progress, reading and dropping what is left.
    // Unless drainOnly, it is cancelled first; callers drain only inside a
    // transaction (a cancel would abort it) or when the server has already
    // ended the statement.
    void abandon(bool drainOnly) {
        // PQcancel asks the server over a separate connection to stop the statement; err receives
        // its message, which is not used.
        if (!drainOnly) {
            if (PGcancel* c = PQgetCancel(conn_)) {
                char err[256];
                PQcancel(c, err, sizeof err);
                PQfreeCancel(c);
            }
        }
        // Drains every remaining result, ending any COPY among them; a broken connection stops the
        // loop, as no further result will come.
        while (PGresult* raw = PQgetResult(conn_)) {
            const ExecStatusType st = PQresultStatus(raw);
            PQclear(raw);
            abandonCopy(st);
            if (PQstatus(conn_) == CONNECTION_BAD) break;
        }
    }

    // Catalogue query with text parameters; the whole (small) result.
    Result<ResultPtr> catalog(const char* sql, const std::vector<std::string>& params,
                              std::string_view what) {
        // PQexecParams waits for the whole result; values are sent as text with types left to the
        // server. A null result or any status but rows becomes the what error.
        std::vector<const char*> values;
        for (const std::string& p : params) values.push_back(p.c_str());
        ResultPtr r(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0));
        if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) return resultError(what, r.get());
        return r;
    }

    Result<TableDesc> describe(const TableRef& table);
    Result<std::string> tableOid(const TableRef& table);

    // Sends a statement with bound parameters (text forms; bytea in binary).
    Status sendWithParams(std::string_view sql, std::span<const dataset::Value> params);

    // Streams the results of the statement just sent into sink (text format,
    // one row at a time).
    Status streamResult(RowSink& sink, bool inTxn);

    // Moves the sequences of auto-increment columns past the loaded values.
    Status advanceSequences(const TableDesc& desc, const std::vector<std::size_t>& loadedColumns,
                            const TableRef& table);

    template <class Encoder>
    Status sendRows(Encoder& enc, const std::vector<LoadColumn>& plan,
                    const std::vector<StorageClass>& sourceStorage, dataset::CdsReader& source,
                    const LoadProgress& progress, LoadReport& report, std::string* rowError);

    ConnectParams params_;
    PGconn* conn_;
    std::string copyBuf_;  // reused between loads
};

// The table's oid as text, or NotFound.
Result<std::string> PgConnection::tableOid(const TableRef& table) {
    // to_regclass yields NULL for an unknown name instead of an error, so a missing table becomes
    // NotFound rather than a failed query.
    auto rel = catalog("SELECT pg_catalog.to_regclass($1)::oid", {quoteTable(table)},
                       "cannot find the table");
    if (!rel.ok()) return rel.status();
    if (PQntuples(rel->get()) == 0 || PQgetisnull(rel->get(), 0, 0)) {
        return Status::NotFound(params_.alias + ": no table " + table.text());
    }
    return std::string(PQgetvalue(rel->get(), 0, 0));
}

// The query returns one row per key column, ordered by index name and key position with the
// primary key first; consecutive rows with the same name are gathered into one IndexInfo.
Result<std::vector<IndexInfo>> PgConnection::tableIndexes(const TableRef& table) {
    auto oid = tableOid(table);
    if (!oid.ok()) return oid.status();
    // Key columns only (not INCLUDE columns); expression and partial
    // indexes cannot be written as index lines and are left out.
    auto r = catalog(
        "SELECT ci.relname, ix.indisprimary, ix.indisunique,"
        "  EXISTS (SELECT 1 FROM pg_catalog.pg_constraint con"
        "          WHERE con.conindid = ix.indexrelid AND con.conrelid = ix.indrelid"
        "          AND con.contype = 'u'),"
        "  a.attname "
        "FROM pg_catalog.pg_index ix "
        "JOIN pg_catalog.pg_class ci ON ci.oid = ix.indexrelid "
        "CROSS JOIN LATERAL unnest(ix.indkey::pg_catalog.int2[]) WITH ORDINALITY AS k(attnum, ord) "
        "JOIN pg_catalog.pg_attribute a ON a.attrelid = ix.indrelid AND a.attnum = k.attnum "
        "WHERE ix.indrelid = $1 AND ix.indexprs IS NULL AND ix.indpred IS NULL "
        "  AND k.ord <= ix.indnkeyatts "
        "ORDER BY ix.indisprimary DESC, ci.relname COLLATE \"C\", k.ord",
        {*oid}, "cannot read the table's indexes");
    if (!r.ok()) return r.status();
    std::vector<IndexInfo> out;
    const PGresult* res = r->get();
    for (int i = 0; i < PQntuples(res); ++i) {
        const std::string name = PQgetvalue(res, i, 0);
        if (out.empty() || out.back().name != name) {
            IndexInfo info{name, {}, IndexInfo::Kind::kPlain};
            // A primary key outranks a unique constraint, which outranks a bare unique index.
            if (PQgetvalue(res, i, 1)[0] == 't') {
                info.kind = IndexInfo::Kind::kPrimary;
            } else if (PQgetvalue(res, i, 3)[0] == 't') {
                info.kind = IndexInfo::Kind::kUniqueConstraint;
            } else if (PQgetvalue(res, i, 2)[0] == 't') {
                info.kind = IndexInfo::Kind::kUnique;
            }
            out.push_back(std::move(info));
        }
        out.back().columns.push_back(PQgetvalue(res, i, 4));
    }
    return out;
}

// PostgreSQL has no SHOW CREATE TABLE: the text is put together from the
// catalogue the way pg_dump writes it (columns with their types, defaults,
// identity and NOT NULL, then the table's constraints).
Result<std::string> PgConnection::createTableScript(const TableRef& table) {
    // Column query fields: 0 name, 1 type, 2 identity clause, 3 generated or default clause, 4 NOT
    // NULL, 5 serial flag, 6 COLLATE clause; each comes back already quoted and spelled as SQL.
    auto oid = tableOid(table);
    if (!oid.ok()) return oid.status();
    // A default drawn from a sequence the column owns is written as serial,
    // so the script does not depend on a sequence it does not create.
    auto cols = catalog(
        "SELECT pg_catalog.quote_ident(a.attname),"
        "  pg_catalog.format_type(a.atttypid, a.atttypmod),"
        "  CASE a.attidentity WHEN 'a' THEN ' GENERATED ALWAYS AS IDENTITY'"
        "    WHEN 'd' THEN ' GENERATED BY DEFAULT AS IDENTITY' ELSE '' END,"
        "  CASE WHEN a.attgenerated = 's' THEN ' GENERATED ALWAYS AS (' ||"
        "    pg_catalog.pg_get_expr(ad.adbin, ad.adrelid) || ') STORED'"
        "    WHEN ad.adbin IS NOT NULL THEN ' DEFAULT ' || pg_catalog.pg_get_expr(ad.adbin, "
        "ad.adrelid)"
        "    ELSE '' END,"
        "  CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END,"
        "  a.atttypid IN (21, 23, 20) AND a.attidentity = '' AND"
        "  pg_catalog.pg_get_expr(ad.adbin, ad.adrelid) LIKE 'nextval(%' AND EXISTS ("
        "    SELECT 1 FROM pg_catalog.pg_depend d"
        "    WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass"
        "    AND d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass"
        "    AND d.refobjid = a.attrelid AND d.refobjsubid = a.attnum AND d.deptype = 'a'),"
        "  CASE WHEN a.attcollation <> 0 AND a.attcollation <> t.typcollation THEN (SELECT"
        "    ' COLLATE ' || pg_catalog.quote_ident(cn.nspname) || '.' ||"
        "    pg_catalog.quote_ident(co.collname) FROM pg_catalog.pg_collation co"
        "    JOIN pg_catalog.pg_namespace cn ON cn.oid = co.collnamespace"
        "    WHERE co.oid = a.attcollation) ELSE '' END "
        "FROM pg_catalog.pg_attribute a "
        "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
        "LEFT JOIN pg_catalog.pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum "
        "WHERE a.attrelid = $1 AND a.attnum > 0 AND NOT a.attisdropped AND a.attislocal "
        "ORDER BY a.attnum",
        {*oid}, "cannot read the table's columns");
    if (!cols.ok()) return cols.status();
    // Only what the table declares itself: what it inherits comes with INHERITS.
    auto cons = catalog(
        "SELECT pg_catalog.quote_ident(conname), pg_catalog.pg_get_constraintdef(oid, true) "
        "FROM pg_catalog.pg_constraint WHERE conrelid = $1 AND conislocal "
        "AND contype IN ('p', 'u', 'c', 'f', "
        "'x') "
        "ORDER BY CASE contype WHEN 'p' THEN 0 WHEN 'u' THEN 1 ELSE 2 END, conname COLLATE \"C\"",
        {*oid}, "cannot read the table's constraints");
    if (!cons.ok()) return cons.status();
    std::vector<std::string> lines;
    const PGresult* c = cols->get();
    for (int i = 0; i < PQntuples(c); ++i) {
        // The COLLATE clause is empty unless the column's collation differs from its type's.
        std::string type = std::string(PQgetvalue(c, i, 1)) + PQgetvalue(c, i, 6);
        std::string rest = std::string(PQgetvalue(c, i, 2)) + PQgetvalue(c, i, 3);
        // A serial column keeps only its identity text (empty here), dropping its nextval default
        // and collation; bigint and smallint become bigserial and smallserial, integer becomes
        // serial.
        if (PQgetvalue(c, i, 5)[0] == 't') {
            type = type == "bigint" ? "bigserial" : type == "smallint" ? "smallserial" : "serial";
            rest = PQgetvalue(c, i, 2);
        }
        // Each line reads name, type, identity or default, then NOT NULL, indented by four spaces.
        lines.push_back(std::string("    ") + PQgetvalue(c, i, 0) + " " + type + rest +
                        PQgetvalue(c, i, 4));
    }
    for (int i = 0; i < PQntuples(cons->get()); ++i) {
        lines.push_back(std::string("    CONSTRAINT ") + PQgetvalue(cons->get(), i, 0) + " " +
                        PQgetvalue(cons->get(), i, 1));
    }
    // A partitioned table says how; its partitions are objects of their own.
    auto key = catalog("SELECT pg_catalog.pg_get_partkeydef($1)", {*oid},
                       "cannot read the table's partition key");
    if (!key.ok()) return key.status();
    // The tables it inherits from (not a partition's parent).
    auto parents = catalog(
        "SELECT pg_catalog.string_agg(i.inhparent::pg_catalog.regclass::text, ', ' "
        "ORDER BY i.inhseqno) FROM pg_catalog.pg_inherits i "
        "JOIN pg_catalog.pg_class c ON c.oid = i.inhrelid WHERE i.inhrelid = $1 "
        "AND NOT c.relispartition",
        {*oid}, "cannot read the table's parents");
    if (!parents.ok()) return parents.status();
    // Lines are joined with commas, and INHERITS then PARTITION BY follow the closing parenthesis,
    // in that order.
    std::string text = "CREATE TABLE " + quoteTable(table) + " (\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
    }
    text += ")";
    if (PQntuples(parents->get()) > 0 && !PQgetisnull(parents->get(), 0, 0)) {
        text += std::string(" INHERITS (") + PQgetvalue(parents->get(), 0, 0) + ")";
    }
    if (PQntuples(key->get()) > 0 && !PQgetisnull(key->get(), 0, 0)) {
        text += std::string(" PARTITION BY ") + PQgetvalue(key->get(), 0, 0);
    }
    return text + ";";
}

// Reads the relation's oid and kind first, then one row per stored column; the oid goes back to
// the server as text for the second query.
Result<TableDesc> PgConnection::describe(const TableRef& table) {
    auto rel = catalog(
        "SELECT c.oid, c.relkind FROM pg_catalog.pg_class c "
        "WHERE c.oid = pg_catalog.to_regclass($1)",
        {quoteTable(table)}, "cannot read the table's columns");
    if (!rel.ok()) return rel.status();
    // For an unknown name to_regclass is NULL and the WHERE matches no row, which is read as
    // NotFound.
    if (PQntuples(rel->get()) == 0) {
        return Status::NotFound(params_.alias + ": no table " + table.text());
    }
    TableDesc desc;
    desc.oid = static_cast<Oid>(std::strtoul(PQgetvalue(rel->get(), 0, 0), nullptr, 10));
    desc.relkind = PQgetvalue(rel->get(), 0, 1)[0];

    // Domains resolve to their base types; serial and identity columns
    // bring the sequence that feeds them.
    auto cols = catalog(
        "WITH RECURSIVE base AS ("
        "  SELECT a.attnum, a.atttypid AS typ, a.atttypmod AS mod FROM pg_catalog.pg_attribute a"
        "  WHERE a.attrelid = $1 AND a.attnum > 0 AND NOT a.attisdropped"
        "  UNION ALL"
        "  SELECT b.attnum, t.typbasetype, t.typtypmod FROM base b"
        "  JOIN pg_catalog.pg_type t ON t.oid = b.typ WHERE t.typtype = 'd')"
        "SELECT a.attname, t.oid, b.mod, t.typtype, a.attnotnull,"
        "  a.attidentity <> '' OR (seq.objid IS NOT NULL AND"
        "    pg_catalog.pg_get_expr(ad.adbin, ad.adrelid) LIKE 'nextval(%'),"
        "  seq.objid,"
        "  (SELECT pg_catalog.quote_ident(pn.nspname) || '.' || pg_catalog.quote_ident(p.proname)"
        "   FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace pn ON pn.oid = p.pronamespace"
        "   WHERE p.oid = t.typoutput) "
        "FROM pg_catalog.pg_attribute a "
        "JOIN base b ON b.attnum = a.attnum "
        "JOIN pg_catalog.pg_type t ON t.oid = b.typ AND t.typtype <> 'd' "
        "LEFT JOIN pg_catalog.pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum "
        "LEFT JOIN LATERAL (SELECT d.objid FROM pg_catalog.pg_depend d"
        "  JOIN pg_catalog.pg_class s ON s.oid = d.objid AND s.relkind = 'S'"
        "  WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass"
        "  AND d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass"
        "  AND d.refobjid = a.attrelid AND d.refobjsubid = a.attnum"
        "  AND d.deptype IN ('a', 'i') LIMIT 1) seq ON true "
        "WHERE a.attrelid = $1 AND a.attnum > 0 AND NOT a.attisdropped AND a.attgenerated = '' "
        "ORDER BY a.attnum",
        {std::to_string(desc.oid)}, "cannot read the table's columns");
    if (!cols.ok()) return cols.status();
    const PGresult* res = cols->get();
    // Fields: 0 name, 1 base type oid, 2 typmod, 3 typtype, 4 NOT NULL, 5 auto-increment, 6
    // sequence oid, 7 output function.
    for (int i = 0; i < PQntuples(res); ++i) {
        ColumnDesc c;
        c.type = static_cast<Oid>(std::strtoul(PQgetvalue(res, i, 1), nullptr, 10));
        // For a domain column this is the typtypmod of the last domain before the base type, since
        // each recursive step replaces the modifier.
        c.typmod = std::atoi(PQgetvalue(res, i, 2));
        c.kind = KindOf(c.type, PQgetvalue(res, i, 3)[0]);
        // True for identity columns and for columns whose default is nextval on a sequence they
        // depend on; only then is the sequence kept, for advanceSequences.
        const bool autoInc = PQgetvalue(res, i, 5)[0] == 't';
        if (autoInc) {
            c.sequence = static_cast<Oid>(std::strtoul(PQgetvalue(res, i, 6), nullptr, 10));
        }
        c.output = PQgetvalue(res, i, 7);
        c.field = FieldFor(PQgetvalue(res, i, 0), c.type, c.typmod, c.kind,
                           PQgetvalue(res, i, 4)[0] == 't', autoInc);
        desc.columns.push_back(std::move(c));
    }
    return desc;
}

// Builds a text form and a type oid for each value from its own type; NULLs stay as null pointers
// with type 0, and the form strings outlive the send.
Status PgConnection::sendWithParams(std::string_view sql, std::span<const dataset::Value> params) {
    int count = 0;
    const std::string text = NumberPlaceholders(sql, &count);
    if (static_cast<std::size_t>(count) != params.size()) {
        return Status::InvalidArgument(params_.alias + ": the statement has " +
                                       std::to_string(count) + " placeholders but " +
                                       std::to_string(params.size()) + " values were given");
    }
    const std::size_t n = params.size();
    std::vector<std::string> forms(n);
    std::vector<Oid> types(n, 0);
    std::vector<const char*> values(n, nullptr);
    std::vector<int> lengths(n, 0), formats(n, 0);
    // Set when a value is a string whose type must come from the server before sending.
    bool strings = false;
    for (std::size_t i = 0; i < n; ++i) {
        const dataset::Value& v = params[i];
        std::string& f = forms[i];
        if (v.isNull()) continue;
        if (auto x = v.asBool()) {
            types[i] = kBoolOid, f = *x ? "t" : "f";
        } else if (auto x = v.asInt()) {
            types[i] = kInt8Oid, AppendNumber(f, *x);
        } else if (auto x = v.asDouble()) {
            types[i] = kFloat8Oid, AppendDouble(f, *x);
        } else if (auto x = v.asDecimal()) {
            types[i] = kNumericOid, f = x->text;
        } else if (auto x = v.asDate()) {
            types[i] = kDateOid, AppendDate(f, x->days);
        } else if (auto x = v.asTime()) {
            types[i] = kTimeOid, AppendTimeOfDay(f, x->micros);
        } else if (auto x = v.asDateTime()) {
            types[i] = kTimestampOid, AppendDateTime(f, x->micros);
        } else if (auto x = v.asString()) {
            // Type 0 leaves the parameter's type for the server to infer.
            f = *x;
            strings = true;
        } else if (auto x = v.asBytes()) {
            // Bytes go in binary format, so every byte, NUL included, arrives unchanged.
            types[i] = kByteaOid, formats[i] = 1, f = x->data;
        }
        // The pointers refer to forms, which is not touched again before the statement is sent.
        values[i] = f.c_str();
        lengths[i] = static_cast<int>(f.size());
    }
    // Without strings one call sends it all; finishStatement or streamResult then reads the
    // results.
    if (!strings) {
        if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(n), types.data(),
                               values.data(), lengths.data(), formats.data(), 0)) {
            return connectionError("statement failed");
        }
        return Status::Ok();
    }
    // A string may be text or bytes; the server's idea of each parameter's
    // type decides: bytes go to bytea in binary form, untouched.
    ResultPtr prep(PQprepare(conn_, "", text.c_str(), static_cast<int>(n), types.data()));
    if (!prep || PQresultStatus(prep.get()) != PGRES_COMMAND_OK) {
        return resultError("statement failed", prep.get());
    }
    ResultPtr desc(PQdescribePrepared(conn_, ""));
    if (!desc || PQresultStatus(desc.get()) != PGRES_COMMAND_OK) {
        return resultError("statement failed", desc.get());
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!params[i].asString()) continue;
        // A string bound to bytea is sent in binary so its bytes arrive unchanged; for any other
        // type a NUL would end the C string early, so it is refused.
        if (PQparamtype(desc.get(), static_cast<int>(i)) == kByteaOid) {
            formats[i] = 1;
        } else if (forms[i].find('\0') != std::string::npos) {
            return Status::InvalidArgument(params_.alias + ": value " + std::to_string(i + 1) +
                                           " holds a NUL character, which text cannot");
        }
    }
    if (!PQsendQueryPrepared(conn_, "", static_cast<int>(n), values.data(), lengths.data(),
                             formats.data(), 0)) {
        return connectionError("statement failed");
    }
    return Status::Ok();
}

// Must run straight after a statement is sent, the only moment single-row mode can be set; each
// row then arrives as a result of its own.
Status PgConnection::streamResult(RowSink& sink, bool inTxn) {
    if (!PQsetSingleRowMode(conn_)) {
        abandon(inTxn);
        return DriverError(params_, "query failed", "cannot stream the result");
    }
    DecodedRow row;
    std::vector<Kind> kinds;
    bool begun = false;  // the sink has the fields
    bool done = false;   // the rows have ended
    // Builds fields from the first result's columns; typtype is not known here, so enum columns
    // are kOther and pass through as text.
    auto start = [&](const PGresult* r) -> Status {
        FieldDefs fields;
        const int n = PQnfields(r);
        kinds.clear();
        for (int i = 0; i < n; ++i) {
            const Oid type = PQftype(r, i);
            kinds.push_back(KindOf(type, 0));
            fields.push_back(
                FieldFor(PQfname(r, i), type, PQfmod(r, i), kinds.back(), false, false));
        }
        row.resize(static_cast<std::size_t>(n));
        begun = true;
        return sink.begin(fields);
    };
    // Statements before and after the one with rows (SET ...; SELECT ...)
    // are fine; a second set of rows is not.
    const char* const kSecondResult = "the statement returns more than one set of rows";
    for (;;) {
        ResultPtr r(PQgetResult(conn_));
        if (!r) break;
        const ExecStatusType st = PQresultStatus(r.get());
        Status s;
        bool ours = true;  // the failure is ours, not the server's: the statement still runs
        if (st == PGRES_SINGLE_TUPLE) {
            // Rows after a set that has already ended belong to a second statement that returns
            // rows.
            if (done) s = DriverError(params_, "query failed", kSecondResult);
            if (s.ok() && !begun) s = start(r.get());
            for (std::size_t i = 0; s.ok() && i < kinds.size(); ++i) {
                const int col = static_cast<int>(i);
                row.null_[i] = PQgetisnull(r.get(), 0, col);
                if (row.null_[i]) continue;
                std::string problem = DecodeText(kinds[i], PQgetvalue(r.get(), 0, col),
                                                 PQgetlength(r.get(), 0, col), row, i);
                if (!problem.empty()) {
                    s = DriverError(params_, "query failed",
                                    "column " + std::string(PQfname(r.get(), col)) + " " + problem);
                }
            }
            if (s.ok()) s = sink.row(row);
        } else if (st == PGRES_TUPLES_OK) {
            if (done) s = DriverError(params_, "query failed", kSecondResult);
            if (s.ok() && !begun) s = start(r.get());
            done = true;
        } else if (st == PGRES_COMMAND_OK) {
            // Results of statements without rows, such as SET, are skipped.
            continue;
        } else if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT) {
            s = DriverError(params_, "query failed", "COPY with the client is not supported here");
        } else {
            s = resultError("query failed", r.get());
            ours = false;
        }
        // A server error has already ended the statement, and inside a transaction a cancel would
        // abort it, so those cases only drain; otherwise the running statement is cancelled first.
        if (!s.ok()) {
            r.reset();
            abandon(inTxn || !ours);
            return s;
        }
    }
    // A broken connection ends the results without an error result.
    if (PQstatus(conn_) == CONNECTION_BAD) return connectionError("query failed");
    // A statement without rows still tells the sink: no fields, no rows.
    if (!begun) return sink.begin({});
    return Status::Ok();
}

// Sends one COPY TO STDOUT in binary, checks its header, and decodes each row into a single
// DecodedRow reused for every row before handing it to the sink; success needs a clean final
// result and the trailer.
Status PgConnection::exportTable(const TableRef& table, RowSink& sink) {
    const std::string what = "cannot read table " + table.text();
    auto desc = describe(table);
    if (!desc.ok()) return desc.status();
    if (desc->columns.empty()) {
        return DriverError(params_, what, "the table has no columns to read");
    }
    const bool inTxn = inTransaction();

    // A plain COPY of the table where every column has a binary form we
    // read; otherwise a COPY of a query that turns the rest into text.
    // Either is one statement: one snapshot.
    bool plain = desc->relkind == 'r';
    std::string list;
    for (const ColumnDesc& c : desc->columns) {
        if (!list.empty()) list += ", ";
        // The type's output function makes the text, and textin turns it into a text value so the
        // binary COPY carries it as text.
        if (c.kind == Kind::kOther) {
            // The type's own text form, as a query shows it (a cast to text
            // may differ: inet's adds the mask).
            list += "pg_catalog.textin(" + c.output + "(" + quoteIdentifier(c.field.name) + "))";
            plain = false;
        } else {
            list += quoteIdentifier(c.field.name);
        }
    }
    // Only an ordinary table is copied directly; partitioned tables and other relations go through
    // a query. ONLY keeps inheriting child tables' rows out of an ordinary table, while a
    // partitioned table is read without it so its partitions' rows come along.
    const std::string sql =
        plain ? "COPY " + quoteTable(table) + " (" + list + ") TO STDOUT (FORMAT binary)"
              : "COPY (SELECT " + list + " FROM " + (desc->relkind == 'r' ? "ONLY " : "") +
                    quoteTable(table) + ") TO STDOUT (FORMAT binary)";
    ResultPtr r(PQexec(conn_, sql.c_str()));
    if (!r || PQresultStatus(r.get()) != PGRES_COPY_OUT) {
        Status s = resultError(what, r.get());
        r.reset();
        // The failed COPY has ended on the server, so only its remaining results are drained.
        abandon(true);
        return s;
    }
    r.reset();

    FieldDefs fields;
    std::vector<Kind> kinds;
    for (const ColumnDesc& c : desc->columns) {
        fields.push_back(c.field);
        // kOther columns arrive as the text the query produced, so they decode as text.
        kinds.push_back(c.kind == Kind::kOther ? Kind::kText : c.kind);
    }
    if (Status s = sink.begin(fields); !s.ok()) {
        abandon(inTxn);
        return s;
    }

    DecodedRow row;
    row.resize(kinds.size());
    bool header = false;
    bool trailer = false;
    for (;;) {
        char* raw = nullptr;
        // Blocks for one message: -1 is the end of the COPY, -2 an error, otherwise the message
        // length.
        const int n = PQgetCopyData(conn_, &raw, 0);
        if (n == -1) break;
        if (n < 0) return connectionError(what);
        std::unique_ptr<char, CopyBufferDeleter> owned(raw);
        const char* p = raw;
        const char* end = raw + n;
        Status s;
        // The first message opens with the 11-byte signature, a 32-bit flags word and a 32-bit
        // extension length, 19 bytes before the extension itself.
        if (!header) {
            // Signature, flags, header extension.
            if (n < 19 || std::memcmp(p, kCopySignature, sizeof kCopySignature) != 0) {
                s = DriverError(params_, what, "the server sent an unknown COPY format");
            } else {
                const std::uint32_t ext = Get32(p + 15);
                p += 19;
                if (ext > static_cast<std::uint32_t>(end - p)) {
                    s = DriverError(params_, what, "the server sent an unknown COPY format");
                }
                p += ext;
                header = true;
            }
        }
        // The server sends one row per message.
        if (s.ok() && p < end) {
            // After the header the same message may already hold a row, so p is checked again; a
            // row needs at least its 16-bit field count.
            if (end - p < 2) {
                s = DriverError(params_, what, "the server sent a truncated row");
            } else if (static_cast<std::int16_t>(Get16(p)) == -1) {
                // A field count of -1 is the trailer that ends the data.
                trailer = true;
            } else if (Get16(p) != kinds.size()) {
                // The count must equal the columns described, which catches a table changed since
                // describe.
                s = DriverError(params_, what, "the server sent a row of another width");
            } else {
                p += 2;
                for (std::size_t i = 0; s.ok() && i < kinds.size(); ++i) {
                    if (end - p < 4) {
                        s = DriverError(params_, what, "the server sent a truncated row");
                        break;
                    }
                    const auto len = static_cast<std::int32_t>(Get32(p));
                    p += 4;
                    // A length of -1 is NULL; the slot keeps its previous value but null_ marks
                    // it.
                    row.null_[i] = len < 0;
                    if (len < 0) continue;
                    if (len > end - p) {
                        s = DriverError(params_, what, "the server sent a truncated row");
                        break;
                    }
                    // The length was checked against the message end above, so DecodeBinary never
                    // reads past it.
                    std::string problem = DecodeBinary(kinds[i], p, len, row, i);
                    if (!problem.empty()) {
                        s = DriverError(params_, what, "column " + fields[i].name + " " + problem);
                    }
                    p += len;
                }
                if (s.ok()) s = sink.row(row);
            }
        }
        if (!s.ok()) {
            // The COPY is still sending: inside a transaction the rest is read and dropped,
            // outside it is cancelled first.
            owned.reset();
            abandon(inTxn);
            return s;
        }
    }
    Status status;
    // After the last message the COPY's own result follows; an error there means the server failed
    // partway.
    while (PGresult* raw = PQgetResult(conn_)) {
        ResultPtr res(raw);
        if (PQresultStatus(raw) != PGRES_COMMAND_OK && status.ok()) {
            status = resultError(what, raw);
        }
    }
    // Without the trailer the stream stopped short of its end.
    if (status.ok() && !trailer) {
        status = DriverError(params_, what, "the server's data ended early");
    }
    return status;
}

template <class Encoder>
Status PgConnection::sendRows(Encoder& enc, const std::vector<LoadColumn>& plan,
                              const std::vector<StorageClass>& sourceStorage,
                              dataset::CdsReader& source, const LoadProgress& progress,
                              LoadReport& report, std::string* rowError) {
    // Encodes each source row into copyBuf_ and sends it in chunks of about kCopyChunkBytes, only
    // at row boundaries; the last partial chunk stays in the buffer for importRows.
    std::string& buf = copyBuf_;
    while (source.next()) {
        const dataset::RowView& row = source.row();
        ++report.rowsRead;
        enc.begin(plan.size());
        for (const LoadColumn& c : plan) {
            // On a value that does not fit, the row number and field name are prefixed and the
            // loop stops with Ok, leaving the refusal in rowError; the half-written row stays in
            // the buffer, which importRows does not send once rowError is set.
            if (!EncodeValue(enc, c, sourceStorage[c.source], row, rowError)) {
                *rowError = "row " + std::to_string(report.rowsRead) + ", field " +
                            source.fields()[c.source].name + ": " + *rowError;
                return Status::Ok();
            }
        }
        enc.end();
        // The size test runs only after a whole row, so a chunk may exceed kCopyChunkBytes by up
        // to one row.
        if (buf.size() >= kCopyChunkBytes) {
            // PQputCopyData returns 1 once the data is queued; anything else here is treated as a
            // connection failure.
            if (PQputCopyData(conn_, buf.data(), static_cast<int>(buf.size())) != 1) {
                return connectionError("cannot load the rows");
            }
            buf.clear();
        }
        // Progress every kProgressRows rows, with the file's declared row count as the total.
        if (progress && report.rowsRead % kProgressRows == 0)
            progress(report.rowsRead, source.declaredRows());
    }
    return Status::Ok();
}

Result<LoadReport> PgConnection::importRows(const TableRef& table,
                                            const std::vector<std::string>& columns,
                                            const dataset::FieldDefs& columnTypes,
                                            const std::vector<int>& sourceIndex,
                                            dataset::CdsReader& source,
                                            const ImportOptions& options) {
    const LoadProgress& progress = options.progress;
    const std::string what = "cannot load table " + table.text();
    // The three lists are parallel: columns[k] is filled from source field sourceIndex[k].
    if (columns.empty() || columns.size() != sourceIndex.size() ||
        columns.size() != columnTypes.size()) {
        return Status::InvalidArgument(params_.alias + ": " + what +
                                       ": the column lists do not match");
    }
    auto desc = describe(table);
    if (!desc.ok()) return desc.status();

    // Each destination column: its type on the server and where its values
    // come from in the file.
    std::vector<LoadColumn> plan;
    std::vector<std::size_t> loaded;  // indices into desc->columns
    std::vector<StorageClass> sourceStorage;
    for (const FieldDef& f : source.fields())
        sourceStorage.push_back(dataset::StorageClassOf(f.type));
    bool binary = true;
    std::string list;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        // An exact name match wins; only when none exists is a case-insensitive match taken, so
        // Name and name stay apart when both columns exist.
        std::size_t at = desc->columns.size();
        for (std::size_t j = 0; j < desc->columns.size() && at == desc->columns.size(); ++j) {
            if (desc->columns[j].field.name == columns[k]) at = j;
        }
        for (std::size_t j = 0; j < desc->columns.size() && at == desc->columns.size(); ++j) {
            if (util::EqualsIgnoringAsciiCase(desc->columns[j].field.name, columns[k])) at = j;
        }
        if (at == desc->columns.size()) {
            return Status::NotFound(params_.alias + ": " + what + ": no column " + columns[k]);
        }
        if (sourceIndex[k] < 0 ||
            static_cast<std::size_t>(sourceIndex[k]) >= sourceStorage.size()) {
            return Status::InvalidArgument(params_.alias + ": " + what +
                                           ": no source field for column " + columns[k]);
        }
        const ColumnDesc& c = desc->columns[at];
        const auto src = static_cast<std::size_t>(sourceIndex[k]);
        const StorageClass natural = NaturalStorage(c.kind);
        // A string column takes text or bytes storage directly; any other pairing goes through
        // ConvertValue in EncodeValue.
        const bool direct = sourceStorage[src] == natural ||
                            (IsStringKind(c.kind) && sourceStorage[src] == StorageClass::kBytes);
        plan.push_back(LoadColumn{c.kind, c.field.type, src, direct});
        loaded.push_back(at);
        // One column without a binary form turns the whole load to the text format, since a COPY
        // has a single format for all its columns.
        if (c.kind == Kind::kOther) binary = false;
        if (!list.empty()) list += ", ";
        list += quoteIdentifier(c.field.name);
    }

    // Our own transaction when the caller has none: the rows and the
    // sequences move together.
    const bool ownTxn = !inTransaction();
    if (ownTxn) {
        if (Status s = execute("BEGIN"); !s.ok()) return s;
    }
    // Rolls back only a transaction this call opened; inside the caller's transaction the status
    // is returned and the caller decides.
    auto fail = [&](Status s) -> Result<LoadReport> {
        if (ownTxn) (void)execute("ROLLBACK");
        return s;
    };

    const std::string sql = "COPY " + quoteTable(table) + " (" + list + ") FROM STDIN" +
                            (binary ? " (FORMAT binary)" : "");
    ResultPtr r(PQexec(conn_, sql.c_str()));
    // Anything but COPY_IN means the server refused the statement, so there is nothing to cancel,
    // only results to drain.
    if (!r || PQresultStatus(r.get()) != PGRES_COPY_IN) {
        Status s = resultError(what, r.get());
        r.reset();
        abandon(true);
        return fail(s);
    }
    r.reset();

    LoadReport report;
    std::string rowError;
    std::string& buf = copyBuf_;
    // copyBuf_ keeps its capacity from the previous load, so a new load does not grow it from
    // scratch.
    buf.clear();
    Status sent;
    if (binary) {
        buf.append(kCopySignature, sizeof kCopySignature);
        Put32(buf, 0);  // flags
        Put32(buf, 0);  // header extension
        BinaryEncoder enc(buf);
        sent = sendRows(enc, plan, sourceStorage, source, progress, report, &rowError);
        // The trailer is written only when every row was encoded, since after a refusal the COPY
        // is ended with an error instead.
        if (sent.ok() && rowError.empty()) Put16(buf, 0xffff);
    } else {
        TextEncoder enc(buf);
        sent = sendRows(enc, plan, sourceStorage, source, progress, report, &rowError);
    }
    // A failed send means the connection broke; there is no COPY left to end.
    if (!sent.ok()) return fail(sent);

    // A damaged file or a value that does not fit stops the COPY: the
    // server then rolls back every row of it.
    const Status& sourceStatus = source.status();
    // A non-null message to PQputCopyEnd makes the server fail the COPY with it, so none of the
    // rows already sent are kept.
    const char* abort = nullptr;
    if (!sourceStatus.ok()) {
        abort = "the source file is damaged";
    } else if (!rowError.empty()) {
        abort = "a value does not fit its column";
    }
    // The remaining chunk is sent only when the load is not aborted, so a half-encoded row never
    // reaches the server.
    if (!abort && !buf.empty() &&
        PQputCopyData(conn_, buf.data(), static_cast<int>(buf.size())) != 1) {
        return fail(connectionError(what));
    }
    buf.clear();
    // A buffer grown past four chunks, for example by a very large row, is released instead of
    // being kept for the next load.
    if (buf.capacity() > 4 * kCopyChunkBytes) buf.shrink_to_fit();
    if (PQputCopyEnd(conn_, abort) != 1) return fail(connectionError(what));

    std::string copyError;
    std::uint64_t accepted = 0;
    // The COPY's result carries the row count in its command tag; an error result's text has the
    // password scrubbed out before it can be reported.
    while (PGresult* raw = PQgetResult(conn_)) {
        ResultPtr res(raw);
        if (PQresultStatus(raw) == PGRES_COMMAND_OK) {
            accepted = std::strtoull(PQcmdTuples(raw), nullptr, 10);
        } else if (copyError.empty()) {
            copyError = ScrubSecret(ErrorText(raw, conn_), params_.password);
        }
    }
    if (PQstatus(conn_) == CONNECTION_BAD) return fail(connectionError(what));
    if (!sourceStatus.ok()) return fail(sourceStatus);
    if (!rowError.empty() || !copyError.empty()) {
        // Refused: no row of this load is in the table. Inside the caller's
        // transaction that transaction is now aborted and can only roll back.
        report.rowsRejected = report.rowsRead;
        // The encoder's error takes precedence over the server's, since it is the reason the COPY
        // was aborted.
        report.firstError = ScrubSecret(!rowError.empty() ? rowError : copyError, params_.password);
        if (ownTxn) (void)execute("ROLLBACK");
        if (progress) progress(report.rowsRead, report.rowsRead);
        return report;
    }
    report.rowsLoaded = accepted;

    // Sequences move inside the same transaction as the rows, before the commit.
    if (Status s = advanceSequences(*desc, loaded, table); !s.ok()) return fail(s);
    if (ownTxn) {
        // commit() rolls back and reports if the transaction failed meanwhile.
        if (Status s = commit(); !s.ok()) return s;
    }
    if (progress) progress(report.rowsRead, report.rowsRead);
    return report;
}

Status PgConnection::advanceSequences(const TableDesc& desc,
                                      const std::vector<std::size_t>& loadedColumns,
                                      const TableRef& table) {
    // For each loaded column with a sequence, one statement sets the sequence to the column's
    // maximum when that is above its last value, counting a never-used sequence from seqstart - 1.
    // Example: a fresh sequence starting at 1 with loaded values up to 500 is set to 500, so the
    // next value handed out is 501.
    for (std::size_t at : loadedColumns) {
        const ColumnDesc& c = desc.columns[at];
        if (c.sequence == 0) continue;
        // Only forward, and only for ascending sequences: the next value the
        // database hands out is past every loaded one.
        const std::string sql =
            "SELECT pg_catalog.setval(q.seqrelid, m.v) FROM (SELECT pg_catalog.max(" +
            quoteIdentifier(c.field.name) + ") AS v FROM " + quoteTable(table) +
            ") m, pg_catalog.pg_sequence q "
            "WHERE q.seqrelid = $1 AND q.seqincrement > 0 AND m.v IS NOT NULL "
            "AND m.v > COALESCE(pg_catalog.pg_sequence_last_value(q.seqrelid), q.seqstart - 1)";
        // The result's rows are not used; the statement runs for setval's effect.
        auto r = catalog(sql.c_str(), {std::to_string(c.sequence)},
                         "cannot move the sequence of column " + c.field.name);
        if (!r.ok()) return r.status();
    }
    return Status::Ok();
}

}  // namespace

// Builds libpq keyword and value pairs from the parameters, connects, drops notices and sets the
// session options; a failure closes the connection before returning its error.
Result<std::unique_ptr<Connection>> OpenPostgresConnection(const ConnectParams& params) {
    const std::string host = Param(params, "SERVER NAME");
    const std::string port = Param(params, "PORT");
    const std::string database = Param(params, "DATABASE NAME");
    // The connect timeout is never below 2 seconds.
    const std::string timeout = std::to_string(std::max(params.connectTimeoutSeconds, 2));
    // Keep-alives find a dead server on an idle connection within about a
    // minute and a half; no read time-out, so a long COPY is never cut.
    // expand_dbname stays off: a database name is only ever a name.
    const char* keys[] = {"host",
                          "port",
                          "dbname",
                          "user",
                          "password",
                          "connect_timeout",
                          "client_encoding",
                          "application_name",
                          "keepalives",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          nullptr};
    // values[i] pairs with keys[i]; both lists end with nullptr, as PQconnectdbParams needs.
    const char* values[] = {host.c_str(),
                            port.c_str(),
                            database.c_str(),
                            params.user.c_str(),
                            params.password.c_str(),
                            timeout.c_str(),
                            "UTF8",
                            "Corvane",
                            "1",
                            "30",
                            "10",
                            "6",
                            nullptr};
    // The final 0 is expand_dbname, so the dbname value is never read as a connection string.
    PGconn* conn = PQconnectdbParams(keys, values, 0);
    const std::string where = "cannot connect to database \"" + database + "\"";
    // PQconnectdbParams returns null only when it cannot allocate the connection object.
    if (!conn) return DriverError(params, where, "out of memory");
    if (PQstatus(conn) != CONNECTION_OK) {
        Status s = DriverError(params, where, OneLine(PQerrorMessage(conn)));
        PQfinish(conn);
        return s;
    }
    // Notices (NOTICE, WARNING) would go to stderr.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    // The decoders depend on these forms: ISO dates and UTC timestamps for ParseDateText and
    // ParseTimestampText, hex output for DecodeText's bytea case, and full float precision so
    // floats read back unchanged.
    ResultPtr r(PQexec(conn,
                       "SET TimeZone = 'UTC'; SET DateStyle = 'ISO, YMD'; "
                       "SET IntervalStyle = 'postgres'; SET extra_float_digits = 3; "
                       "SET bytea_output = 'hex'; SET lc_monetary = 'C'"));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        Status s = DriverError(params, "cannot set up the session", ErrorText(r.get(), conn));
        r.reset();
        PQfinish(conn);
        return s;
    }
    // The PgConnection takes over conn and closes it when destroyed.
    return std::unique_ptr<Connection>(new PgConnection(params, conn));
}

}  // namespace corvane::db
