/*
 * Byte-level text helpers. Case folding touches only ASCII letters, so UTF-8 and code page bytes
 * compare exactly as stored. ReplaceAll edits the string in place. CutToCharacters counts
 * characters by their UTF-8 lead bytes.
 */
#include "util/text.h"

#include <algorithm>

namespace corvane::util {

namespace {

char FoldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

bool LessIgnoringAsciiCase(std::string_view a, std::string_view b) {
    const bool less =
        std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                     [](char x, char y) { return FoldAscii(x) < FoldAscii(y); });
    // When lexicographical_compare says not-less, the folded strings may still be equal, as with
    // "AB" and "ab". Only then do the raw bytes decide: "AB" comes first because 'A' (0x41) is
    // below 'a' (0x61).
    if (less || !EqualsIgnoringAsciiCase(a, b)) return less;
    return a < b;
}

std::string AsciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    // The search resumes at at + to.size(), which skips the text just inserted. So from "a" and to
    // "aa" on "a" gives "aa" instead of looping forever.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string CutToCharacters(std::string_view text, std::size_t maxChars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every byte but a UTF-8 continuation byte (10xxxxxx) starts a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // The check comes before the count, so the cut falls at the start of character
            // maxChars+1. For "héllo" with maxChars 2, h and é are counted; at byte 3 it returns
            // "hé". maxChars 0 gives "".
            if (chars == maxChars) return std::string(text.substr(0, i));
            ++chars;
        }
    }
    return std::string(text);
}

}  // namespace corvane::util
