#pragma once

// The server's text forms of numbers, dates and times (ISO DateStyle, as the
// session sets it), written and read over the server's whole range (years
// -4713 to 5874897, wider than std::chrono::year), and the epoch and
// infinities of its binary forms.
//
// Pure functions, any thread, no errors: a parser says false for text that is
// not in its form. Inline: query rows, text COPY loads and parameters call
// them for every value.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "dataset/value.h"
#include "db/driver_support/calendar.h"

namespace corvane::db::pg_detail {

using dataset::kMicrosPerDay;
using driver_support::CivilFromDays;
using driver_support::DaysFromCivil;

// The server counts dates and timestamps from 2000-01-01, we from 1970-01-01.
constexpr std::int32_t kEpochDays = 10957;
constexpr std::int64_t kEpochMicros = kEpochDays * kMicrosPerDay;

// The server's 'infinity' and '-infinity' are the extreme values of the
// binary forms; they pass through unshifted, so they come back as they were.
constexpr std::int32_t kDateInfinity = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kDateMinusInfinity = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kStampInfinity = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kStampMinusInfinity = std::numeric_limits<std::int64_t>::min();

inline std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

inline void AppendUnsigned(std::string& out, std::uint64_t v, int width) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    for (int n = static_cast<int>(end - buf); n < width; ++n) out += '0';
    out.append(buf, end);
}

template <class T>
inline void AppendNumber(std::string& out, T v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// Shortest text that reads back to the same double, in the server's spelling
// of the special values.
inline void AppendDouble(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v > 0 ? "Infinity" : "-Infinity";
    } else {
        AppendNumber(out, v);
    }
}

// yyyy-mm-dd, without the era; returns true for dates before year 1 (BC).
inline bool AppendYmd(std::string& out, std::int64_t days) {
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

inline void AppendDate(std::string& out, std::int32_t days) {
    if (days == kDateInfinity) {
        out += "infinity";
    } else if (days == kDateMinusInfinity) {
        out += "-infinity";
    } else if (AppendYmd(out, days)) {
        out += " BC";
    }
}

inline void AppendTimeOfDay(std::string& out, std::int64_t micros) {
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

inline void AppendDateTime(std::string& out, std::int64_t micros) {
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
inline bool ReadNumber(std::string_view s, std::size_t& pos, std::size_t minDigits,
                       std::size_t maxDigits, std::int64_t* out) {
    std::size_t n = 0;
    std::int64_t v = 0;
    while (pos < s.size() && n < maxDigits && s[pos] >= '0' && s[pos] <= '9') {
        v = v * 10 + (s[pos++] - '0');
        ++n;
    }
    *out = v;
    return n >= minDigits;
}

inline bool ReadYmd(std::string_view s, std::size_t& pos, std::int64_t* days) {
    std::int64_t y, m, d;
    if (!ReadNumber(s, pos, 4, 9, &y) || pos >= s.size() || s[pos++] != '-' ||
        !ReadNumber(s, pos, 2, 2, &m) || pos >= s.size() || s[pos++] != '-' ||
        !ReadNumber(s, pos, 2, 2, &d) || m < 1 || m > 12 || d < 1 || d > 31) {
        return false;
    }
    *days = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
    return true;
}

inline bool ReadTimeOfDay(std::string_view s, std::size_t& pos, std::int64_t* micros) {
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

inline bool ReadEra(std::string_view s, std::size_t& pos, bool* bc) {
    *bc = s.substr(pos) == " BC";
    if (*bc) pos = s.size();
    return pos == s.size();
}

inline bool ParseDateText(std::string_view s, std::int64_t* out) {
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

inline bool ParseTimeText(std::string_view s, std::int64_t* out) {
    std::size_t pos = 0;
    return ReadTimeOfDay(s, pos, out) && pos == s.size();
}

// "yyyy-mm-dd hh:mm:ss[.ffffff][+hh[:mm[:ss]]][ BC]"; an offset is applied,
// so the result is UTC wall clock for timestamptz.
inline bool ParseTimestampText(std::string_view s, std::int64_t* out) {
    if (s == "infinity") return *out = kStampInfinity, true;
    if (s == "-infinity") return *out = kStampMinusInfinity, true;
    std::size_t pos = 0;
    std::int64_t days, micros, offset = 0;
    if (!ReadYmd(s, pos, &days) || pos >= s.size() || s[pos++] != ' ' ||
        !ReadTimeOfDay(s, pos, &micros)) {
        return false;
    }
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
    if (__builtin_mul_overflow(days, kMicrosPerDay, &v) ||
        __builtin_add_overflow(v, micros - offset, &v) || v == kStampInfinity ||
        v == kStampMinusInfinity) {
        return false;
    }
    *out = v;
    return true;
}

inline int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace corvane::db::pg_detail
