#pragma once

// Engine and driver messages made fit for one line of a log or a report.
// Pure functions, any thread, no errors.

#include <string>
#include <string_view>

namespace corvane::db::driver_support {

// text on one line: runs of blanks, tabs and line breaks (which engines put
// in their messages for a terminal) become one space, and none is left at
// either end.
std::string OneLine(std::string_view text);

}  // namespace corvane::db::driver_support
