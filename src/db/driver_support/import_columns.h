#pragma once

// The check every driver's Connection::importRows makes of its arguments
// before it touches the table. Pure, any thread.

#include <string>
#include <vector>

#include "dataset/field.h"
#include "util/status.h"

namespace corvane::db::driver_support {

// OK when there is at least one destination column and the three lists
// (column names, their types, where each takes its values) are of one
// length; otherwise InvalidArgument "<alias>: <what>: the column lists do
// not match".
inline Status CheckImportColumns(const std::string& alias, const std::string& what,
                                 const std::vector<std::string>& columns,
                                 const dataset::FieldDefs& columnTypes,
                                 const std::vector<int>& sourceIndex) {
    if (columns.empty() || columns.size() != sourceIndex.size() ||
        columns.size() != columnTypes.size()) {
        return Status::InvalidArgument(alias + ": " + what + ": the column lists do not match");
    }
    return Status::Ok();
}

}  // namespace corvane::db::driver_support
