/*
 * Collapses each run of spaces, tabs, CR and LF into one space, writing it only before a following
 * character, so leading and trailing runs vanish.
 */
#include "db/driver_support/error_text.h"

namespace corvane::db::driver_support {

std::string OneLine(std::string_view text) {
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

}  // namespace corvane::db::driver_support
