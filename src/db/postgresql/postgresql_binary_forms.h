#pragma once

// The binary forms of COPY (FORMAT binary) in network byte order: integers,
// numeric (base-10000 digits), uuid, and the header every binary COPY
// stream starts with. Pure functions, any thread; a reader says false for a
// malformed value. Inline: exports and loads call them for every value.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/cds_format.h"
#include "dataset/value.h"
#include "db/postgresql/postgresql_text_forms.h"

namespace corvane::db::pg_detail {

// Numeric sign words of the binary form; the last three mark values without
// digits (the infinities since PostgreSQL 14).
constexpr std::uint16_t kNumericPositive = 0x0000;
constexpr std::uint16_t kNumericNegative = 0x4000;
constexpr std::uint16_t kNumericNaN = 0xC000;
constexpr std::uint16_t kNumericPlusInfinity = 0xD000;
constexpr std::uint16_t kNumericMinusInfinity = 0xF000;

constexpr char kCopySignature[11] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', '\377', '\r', '\n', '\0'};

inline std::uint16_t Get16(const char* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return __builtin_bswap16(v);
}
inline std::uint32_t Get32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline std::uint64_t Get64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
inline void Put16(std::string& out, std::uint16_t v) {
    v = __builtin_bswap16(v);
    out.append(reinterpret_cast<const char*>(&v), 2);
}
inline void Put32(std::string& out, std::uint32_t v) {
    v = __builtin_bswap32(v);
    out.append(reinterpret_cast<const char*>(&v), 4);
}
inline void Put64(std::string& out, std::uint64_t v) {
    v = __builtin_bswap64(v);
    out.append(reinterpret_cast<const char*>(&v), 8);
}

// The binary numeric (base-10000 digits) as canonical decimal text, NaN and
// the infinities as their decimal spellings. False for a malformed value.
inline bool NumericToText(const char* p, std::int32_t len, std::string& out) {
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
    auto digit = [&](int g) -> unsigned {
        return g >= 0 && g < ndigits ? Get16(p + 8 + 2 * g) : 0;
    };
    out.clear();
    if (sign == kNumericNegative && ndigits > 0) out += '-';
    if (weight < 0) {
        out += '0';
    } else {
        AppendUnsigned(out, digit(0), 0);
        for (int g = 1; g <= weight; ++g) AppendUnsigned(out, digit(g), 4);
    }
    if (dscale > 0) {
        out += '.';
        const std::size_t point = out.size();
        for (int g = weight + 1; out.size() - point < static_cast<std::size_t>(dscale); ++g) {
            AppendUnsigned(out, digit(g), 4);
        }
        out.resize(point + static_cast<std::size_t>(dscale));
    }
    return true;
}

// Appends canonical decimal text as a binary numeric (length word included).
// A server before 14 refuses the infinities' sign words with its own error.
inline bool AppendNumericBinary(std::string& out, std::string_view text,
                                std::vector<std::uint16_t>& digits) {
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
    if (!dataset::IsCanonicalDecimal(text)) return false;
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    const std::size_t dot = text.find('.');
    std::string_view ip = text.substr(0, dot);
    const std::string_view fp = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    while (!ip.empty() && ip.front() == '0') ip.remove_prefix(1);
    if (fp.size() > 0x3fff) return false;  // the largest display scale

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
    std::size_t first = 0, last = digits.size();
    while (first < last && digits[first] == 0) ++first, --weight;
    while (last > first && digits[last - 1] == 0) --last;
    const std::size_t n = last - first;
    if (n == 0) weight = 0;
    if (weight > 32767 || weight < -32768 || n > 32767) return false;

    Put32(out, static_cast<std::uint32_t>(8 + 2 * n));
    Put16(out, static_cast<std::uint16_t>(n));
    Put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(weight)));
    Put16(out, n > 0 && negative ? kNumericNegative : kNumericPositive);
    Put16(out, static_cast<std::uint16_t>(fp.size()));
    for (std::size_t i = first; i < last; ++i) Put16(out, digits[i]);
    return true;
}

inline void UuidToText(const char* p, std::string& out) {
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
inline bool UuidFromText(std::string_view s, unsigned char* out) {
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

}  // namespace corvane::db::pg_detail
