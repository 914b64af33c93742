#pragma once

// Text between our UTF-8 and the UTF-16 of ODBC's wide API (SQLWCHAR, two
// bytes in unixODBC), and values of connection strings. Pure functions, any
// thread; a conversion from UTF-8 says false for text that is not UTF-8.
// Inline: reads and loads convert every text value.

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace corvane::db::odbc_detail {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC with 2-byte SQLWCHAR");

inline SQLWCHAR* W(std::u16string& s) {
    return reinterpret_cast<SQLWCHAR*>(s.data());
}

// Appends the UTF-16 form of UTF-8 text; false at the first byte that is not
// part of well-formed UTF-8 (out then holds a part).
inline bool AppendUtf16(std::string_view s, std::u16string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            out += static_cast<char16_t>(c);
            ++p;
            continue;
        }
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
        if (end - p <= extra) return false;
        for (int k = 1; k <= extra; ++k) {
            if ((p[k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[k] & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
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
inline void AppendUtf8(const char* p, std::size_t n, std::string& out) {
    auto unit = [p](std::size_t i) {
        char16_t u;
        std::memcpy(&u, p + 2 * i, 2);
        return static_cast<char32_t>(u);
    };
    for (std::size_t i = 0; i < n; ++i) {
        char32_t cp = unit(i);
        if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < n && unit(i + 1) >= 0xdc00 &&
            unit(i + 1) <= 0xdfff) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (unit(i + 1) - 0xdc00);
            ++i;
        } else if (cp >= 0xd800 && cp <= 0xdfff) {
            cp = 0xfffd;
        }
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

inline std::string Utf8(std::u16string_view w) {
    std::string out;
    AppendUtf8(reinterpret_cast<const char*>(w.data()), w.size(), out);
    return out;
}

// A connection string value: in braces, with "}" doubled, where it holds a
// character that would end or open a value, or blanks at either end.
inline std::string ConnectValue(std::string_view v) {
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

}  // namespace corvane::db::odbc_detail
