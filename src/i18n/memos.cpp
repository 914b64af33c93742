/*
 * Looks keys up in a TMemos by a fresh linear scan of its lines on every call; the first matching
 * line wins.
 */
#include "i18n/memos.h"

#include <utility>

#include "util/text.h"

namespace corvane::i18n {

TMemos::TMemos(std::vector<std::string> lines) : lines_(std::move(lines)) {}

void TMemos::SetLines(std::vector<std::string> lines) {
    lines_ = std::move(lines);
}

std::string TMemos::ValueOf(std::string_view key) const {
    for (const std::string& line : lines_) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Only the part before the first '=' is compared, so "S_At=a=b" gives "a=b", and "s_at"
        // matches "S_At".
        if (util::EqualsIgnoringAsciiCase(std::string_view(line).substr(0, eq), key)) {
            return line.substr(eq + 1);
        }
    }
    return {};
}

std::string TMemos::ExactValueOf(std::string_view key) const {
    for (const std::string& line : lines_) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string_view name = std::string_view(line).substr(0, eq);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        if (name == key) return line.substr(eq + 1);
    }
    return {};
}

}  // namespace corvane::i18n
