#pragma once

// Small text helpers shared by every layer.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::util {

// The name comparison of profile files, message stores, aliases and field
// names: equal when the bytes are equal after folding ASCII A-Z to a-z;
// other bytes (UTF-8, code page 950) compare as they are.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The sort order of such names: by bytes after folding ASCII A-Z to a-z;
// names that differ only in case are ordered by their bytes, so the order is
// total and stable from run to run.
bool LessIgnoringAsciiCase(std::string_view a, std::string_view b);

// s with ASCII a-z folded to A-Z; other bytes stay.
std::string AsciiUpper(std::string_view s);
// s with ASCII A-Z folded to a-z; other bytes stay.
std::string AsciiLower(std::string_view s);

// Replaces every occurrence of from in text with to, left to right; a
// replacement is never searched again. An empty from changes nothing.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to);

// text cut to at most maxChars UTF-8 characters, never inside one.
std::string CutToCharacters(std::string_view text, std::size_t maxChars);

}  // namespace corvane::util
