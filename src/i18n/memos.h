#pragma once

// A message store: the KEY=text lines that every text the program composes at
// run time is looked up in. Each window owns one store; a language file may
// replace all of its lines at once.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::i18n {

// A plain value type, not synchronised: the window that owns a store swaps
// its lines (SetLines) on the same thread as, or in step with, its lookups.
// Lookups scan the lines each time (no index), so replaced lines take effect
// at the next lookup. Lookups never fail: anything not found is "".
class TMemos {
public:
    TMemos() = default;
    explicit TMemos(std::vector<std::string> lines);

    const std::vector<std::string>& Lines() const { return lines_; }
    // Replaces all lines at once. Keys the new lines lack look up as "" from
    // then on; nothing of the old lines is merged back.
    void SetLines(std::vector<std::string> lines);

    // The text of the first line whose part before its first "=" equals key,
    // ignoring ASCII letter case: everything after that "=". Lines without
    // "=" never match. "" when no line matches.
    std::string ValueOf(std::string_view key) const;

    // The text of the first line whose part before its first "=", with
    // trailing spaces removed, equals key byte for byte: everything after
    // that "=", blanks included. "" when no line matches.
    std::string ExactValueOf(std::string_view key) const;

private:
    std::vector<std::string> lines_;
};

}  // namespace corvane::i18n
