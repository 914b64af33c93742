#pragma once

// Moving whole tables between a database and .cds files, on top of the
// driver interface. Both directions stream: memory stays flat whatever the
// table's size.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/cds_writer.h"
#include "db/connection.h"
#include "util/file_ops.h"
#include "util/status.h"

namespace corvane::db {

// Writes every row of a table to a .cds file (table name = table.text()).
// Returns the number of rows written. The file appears only when complete.
Result<std::uint64_t> SaveTableToCds(Connection& connection, const TableRef& table,
                                     const std::string& path,
                                     const dataset::CdsWriteOptions& options = {});

// How SaveTableToCdsFiles splits a large table and reports its progress.
struct SaveSplit {
    // Once the file being written is larger than this, it is closed as the
    // next volume and the rest goes on into a fresh file (0: never split).
    std::uint64_t volumeBytes = 0;
    // The path of volume n (1, 2, ...); must be in the folder of the main path.
    std::function<std::string(int n)> volumePath;
    // Called every few thousand rows and once at the end with the rows and
    // bytes written so far; returning false stops the save (an error).
    std::function<bool(std::uint64_t rows, std::uint64_t bytes)> progress;
};

struct SaveSummary {
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    int volumes = 0;  // volume files written before the main file
};

// Writes every row of a table, read as one stream, to path; with a split,
// the first rows go to volume files and the rest to path, each a whole
// .cds file of its own carrying the table's name and fields. Every file
// appears only when complete, the main file last.
Result<SaveSummary> SaveTableToCdsFiles(Connection& connection, const TableRef& table,
                                        const std::string& path, const SaveSplit& split,
                                        const dataset::CdsWriteOptions& options = {});

// Writes the rows of a query to a .cds file under the given table name.
Result<std::uint64_t> SaveQueryToCds(Connection& connection, std::string_view sql,
                                     std::string_view tableName, const std::string& path,
                                     const dataset::CdsWriteOptions& options = {});

// Appends the rows of a .cds file to an existing table: every field of the
// file goes into the column of its name (exactly, else ignoring ASCII case
// when no column has the exact name), auto-increment columns included;
// fields no column takes are named in the report's fieldsNotLoaded.
// All rows or none, for every engine: in a transaction of its own, or in the
// caller's when one is open. A damaged file or a lost connection is an
// error; when the database refuses a row the report counts the rows, names
// the first refusal and loads none (rowsLoaded 0; inside the caller's
// transaction, callerMustRollBack says that transaction must not commit).
Result<LoadReport> LoadCdsIntoTable(Connection& connection, const TableRef& table,
                                    const std::string& path, const LoadProgress& progress = {});

// The same for the files of one table (its own file and its volumes),
// read as one stream, so the engine sees one load and keeps every row or
// none; files of another table or with other fields are refused before
// any row goes in. The files are read through ops.
Result<LoadReport> LoadCdsFilesIntoTable(Connection& connection, const TableRef& table,
                                         const std::vector<std::string>& paths,
                                         const ImportOptions& options = {},
                                         util::FileOps& ops = util::FileOps::System());

}  // namespace corvane::db
