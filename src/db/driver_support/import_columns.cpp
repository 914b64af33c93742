/*
 * Resolves each requested import column to its index among the table's columns, trying an exact
 * name first and then an ASCII case-insensitive match. It also checks that each column's source
 * index lies within the source fields. The first failing column stops the scan and returns its
 * status. It reads sourceIndex[k] for every k, so it relies on CheckImportColumns having matched
 * the list lengths.
 */
#include "db/driver_support/import_columns.h"

#include <algorithm>

#include "util/text.h"

namespace corvane::db::driver_support {

Result<std::vector<std::size_t>> FindImportColumns(const std::string& alias,
                                                   const std::string& what,
                                                   const std::vector<std::string>& columns,
                                                   const std::vector<int>& sourceIndex,
                                                   const std::vector<std::string>& tableColumns,
                                                   std::size_t sourceFields) {
    std::vector<std::size_t> found;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        // "Ab" and "ab" can be two columns: the exact name wins.
        auto at = std::find(tableColumns.begin(), tableColumns.end(), columns[k]);
        if (at == tableColumns.end()) {
            at = std::find_if(tableColumns.begin(), tableColumns.end(), [&](const std::string& c) {
                return util::EqualsIgnoringAsciiCase(c, columns[k]);
            });
        }
        if (at == tableColumns.end()) {
            return Status::NotFound(alias + ": " + what + ": no column " + columns[k]);
        }
        // With sourceFields 3, only 0, 1 and 2 pass; -1 and 3 are rejected.
        if (sourceIndex[k] < 0 || static_cast<std::size_t>(sourceIndex[k]) >= sourceFields) {
            return Status::InvalidArgument(alias + ": " + what + ": no source field for column " +
                                           columns[k]);
        }
        // found runs parallel to columns; a name given twice maps twice to the same table index
        // and is not rejected.
        found.push_back(static_cast<std::size_t>(at - tableColumns.begin()));
    }
    return found;
}

}  // namespace corvane::db::driver_support
