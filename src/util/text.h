#pragma once

// Small text helpers shared by every layer.

#include <string_view>

namespace corvane::util {

// The name comparison of profile files, message stores, aliases and field
// names: equal when the bytes are equal after folding ASCII A-Z to a-z;
// other bytes (UTF-8, code page 950) compare as they are.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace corvane::util
