#pragma once

// The aggregate pass: corvane_kinds(offset, x1, x2, ...) notes, for each
// argument, the kinds of values seen and what the argument's mode checks.
// The modes come from the ScanPlan registered with the function for the
// duration of one pass; the result is a blob of one Seen per argument.
//
// KindsStep and KindsFinal are that aggregate's callbacks, registered with
// the plan of the connection they serve (SqliteConnection::scanColumns runs
// the pass); SQLite calls them on that connection's thread. A call outside
// a pass is answered with an SQL error.

#include <sqlite3.h>

#include <vector>

#include "db/sqlite/sqlite_types.h"

namespace corvane::db::sqlite_detail {

// SQLite allows 127 arguments per call; wider tables take several calls.
constexpr int kScanArgsPerCall = 100;

struct ScanPlan {
    std::vector<int> modes;  // per argument, across all calls
};

struct ScanState {
    int count;
    Seen seen[kScanArgsPerCall];
};

void KindsStep(sqlite3_context* ctx, int argc, sqlite3_value** argv);
void KindsFinal(sqlite3_context* ctx);

}  // namespace corvane::db::sqlite_detail
