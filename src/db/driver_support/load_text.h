#pragma once

// Backslash-escaped text of the bulk loaders that take text streams
// (MariaDB's LOAD DATA, PostgreSQL's COPY text format): fields separated by
// tabs, rows ended by "\n", NULL written as \N, and the bytes that would end
// a field or a row written as a backslash and a letter.
//
// Which bytes need it differs by engine, so each driver names its own set
// (an EscapeSet); the writers are shared. Pure functions, any thread, no
// errors. Inline: they run for every text value of a load.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::db::driver_support {

// The bytes a load text escapes, each with the letter that follows the
// backslash ('\\' for the backslash itself).
struct EscapeSet {
    char code[256] = {};  // 0: the byte goes as it is
    constexpr EscapeSet(std::initializer_list<std::pair<char, char>> escapes) {
        for (const auto& [byte, letter] : escapes) code[static_cast<unsigned char>(byte)] = letter;
    }
};

// Writes s escaped at p, which has room for 2 * s.size() bytes; returns the
// end of what it wrote.
inline char* PutEscaped(char* p, std::string_view s, const EscapeSet& escapes) {
    for (const char c : s) {
        const char e = escapes.code[static_cast<unsigned char>(c)];
        if (e) {
            *p++ = '\\';
            *p++ = e;
        } else {
            *p++ = c;
        }
    }
    return p;
}

// The bytes PutEscaped writes for s.
inline std::size_t EscapedSize(std::string_view s, const EscapeSet& escapes) {
    std::size_t n = s.size();
    for (const char c : s) n += escapes.code[static_cast<unsigned char>(c)] != 0;
    return n;
}

// Appends s escaped to out.
inline void AppendEscaped(std::string& out, std::string_view s, const EscapeSet& escapes) {
    for (const char c : s) {
        const char e = escapes.code[static_cast<unsigned char>(c)];
        if (e) {
            out += '\\';
            out += e;
        } else {
            out += c;
        }
    }
}

}  // namespace corvane::db::driver_support
