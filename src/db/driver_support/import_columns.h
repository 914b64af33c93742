#pragma once

// The checks every driver's Connection::importRows makes of its arguments
// before it loads a row, and how the loaders that describe the table first
// (PostgreSQL, ODBC) find each destination column in it. Pure, any thread.

#include <cstddef>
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

// For each of columns (which CheckImportColumns accepts), its index in
// tableColumns, the names of the table's columns: the column of exactly its
// name, or else the first whose name differs in ASCII letter case alone.
// The first column without one is NotFound "<alias>: <what>: no column
// <name>"; one whose sourceIndex is not one of the file's sourceFields
// fields, InvalidArgument "<alias>: <what>: no source field for column
// <name>".
Result<std::vector<std::size_t>> FindImportColumns(const std::string& alias,
                                                   const std::string& what,
                                                   const std::vector<std::string>& columns,
                                                   const std::vector<int>& sourceIndex,
                                                   const std::vector<std::string>& tableColumns,
                                                   std::size_t sourceFields);

}  // namespace corvane::db::driver_support
