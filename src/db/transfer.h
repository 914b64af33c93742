#pragma once

// Moving whole tables between a database and .cds files, on top of the
// driver interface. Both directions stream: memory stays flat whatever the
// table's size.

#include <cstdint>
#include <string>
#include <string_view>

#include "dataset/cds_writer.h"
#include "db/connection.h"
#include "util/status.h"

namespace corvane::db {

// Writes every row of a table to a .cds file (table name = table.text()).
// Returns the number of rows written. The file appears only when complete.
Result<std::uint64_t> SaveTableToCds(Connection& connection, const TableRef& table,
                                     const std::string& path,
                                     const dataset::CdsWriteOptions& options = {});

// Writes the rows of a query to a .cds file under the given table name.
Result<std::uint64_t> SaveQueryToCds(Connection& connection, std::string_view sql,
                                     std::string_view tableName, const std::string& path,
                                     const dataset::CdsWriteOptions& options = {});

// Appends the rows of a .cds file to an existing table: every field of the
// file whose name matches a column of the table (ASCII case ignored) is
// loaded into it, auto-increment columns included. Runs inside the caller's
// transaction when one is open. A damaged file or a lost connection is an
// error; rows the database refuses are counted in the report.
Result<LoadReport> LoadCdsIntoTable(Connection& connection, const TableRef& table,
                                    const std::string& path, const LoadProgress& progress = {});

}  // namespace corvane::db
