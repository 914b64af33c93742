#pragma once

// Text forms of values in SQLite. Dates and times are text in SQLite; a
// typed field is used only for text exactly in the form
// Date/Time/DateTime::toString() writes, so the text written back on a load
// is byte for byte the text that was read. Numbers written as text are the
// shortest that read back the same.
//
// Pure functions, any thread, no errors: a parser says false for text that is
// not in its form. Inline: reads, the kinds pass and loads call them for
// every value.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "dataset/value.h"
#include "db/driver_support/calendar.h"

namespace corvane::db::sqlite_detail {

using dataset::Date;
using dataset::DateTime;
using dataset::kMicrosPerDay;
using dataset::Time;

inline bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

inline bool ParseCanonicalDate(std::string_view s, Date* out) {
    int y, m, d;
    if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !Digits(s, 0, 4, &y) ||
        !Digits(s, 5, 2, &m) || !Digits(s, 8, 2, &d) ||
        !driver_support::IsCalendarDate(static_cast<unsigned>(y), static_cast<unsigned>(m),
                                        static_cast<unsigned>(d))) {
        return false;
    }
    *out = Date{static_cast<std::int32_t>(
        driver_support::DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)))};
    return true;
}

// "hh:mm:ss", or "hh:mm:ss.ffffff" with a fraction that is not zero.
inline bool ParseCanonicalTime(std::string_view s, Time* out) {
    int h, m, sec, frac = 0;
    if ((s.size() != 8 && s.size() != 15) || s[2] != ':' || s[5] != ':' || !Digits(s, 0, 2, &h) ||
        !Digits(s, 3, 2, &m) || !Digits(s, 6, 2, &sec) || h > 23 || m > 59 || sec > 59) {
        return false;
    }
    if (s.size() == 15 && (s[8] != '.' || !Digits(s, 9, 6, &frac) || frac == 0)) return false;
    *out = Time::FromHms(h, m, sec, frac);
    return true;
}

inline bool ParseCanonicalDateTime(std::string_view s, DateTime* out) {
    Date d;
    Time t;
    if (s.size() < 19 || s[10] != ' ' || !ParseCanonicalDate(s.substr(0, 10), &d) ||
        !ParseCanonicalTime(s.substr(11), &t)) {
        return false;
    }
    *out = DateTime::FromParts(d, t);
    return true;
}

inline void Put2(char* at, unsigned v) {
    at[0] = static_cast<char>('0' + v / 10 % 10);
    at[1] = static_cast<char>('0' + v % 10);
}

// The writers below produce what toString() produces, into a buffer of at
// least 64 bytes, and return the length.
inline std::size_t FormatDate(Date date, char* out) {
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

inline std::size_t FormatTime(Time time, char* out) {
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

inline std::size_t FormatDateTime(DateTime dt, char* out) {
    const std::size_t n = FormatDate(dt.date(), out);
    out[n] = ' ';
    return n + 1 + FormatTime(dt.time(), out + n + 1);
}

// Longest text of a double in fixed notation (subnormals need about 330).
constexpr std::size_t kNumberBuffer = 400;

inline std::size_t IntText(std::int64_t v, char* out) {
    return static_cast<std::size_t>(std::to_chars(out, out + kNumberBuffer, v).ptr - out);
}

// A real as the shortest text that reads back to the same bits. Infinity is
// written as SQLite's own dump writes it, which SQLite reads back as infinity.
inline std::size_t RealText(double v, char* out) {
    if (std::isinf(v)) {
        const std::string_view s = v > 0 ? "1e999" : "-1e999";
        std::memcpy(out, s.data(), s.size());
        return s.size();
    }
    return static_cast<std::size_t>(std::to_chars(out, out + kNumberBuffer, v).ptr - out);
}

// A finite real as canonical decimal text, always with a point, so a load
// can tell it from an integer and bind it as a real again.
inline std::size_t RealDecimalText(double v, char* out) {
    auto r = std::to_chars(out, out + kNumberBuffer - 2, v, std::chars_format::fixed);
    auto n = static_cast<std::size_t>(r.ptr - out);
    if (std::memchr(out, '.', n) == nullptr) {
        out[n++] = '.';
        out[n++] = '0';
    }
    return n;
}

inline bool ExactDouble(std::int64_t v, double* out) {
    const auto d = static_cast<double>(v);
    if (d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return false;
    if (static_cast<std::int64_t>(d) != v) return false;
    *out = d;
    return true;
}

// The characters of UTF-8 text: its bytes that do not continue a character.
inline std::int64_t Utf8Chars(std::string_view s) {
    std::int64_t chars = 0;
    for (char c : s) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return chars;
}

}  // namespace corvane::db::sqlite_detail
