#pragma once

// The database step of a restore run: every table of a backup set back
// into the database of an alias, each table emptied and loaded as a whole
// or left as it was.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/backup_run.h"
#include "util/status.h"

namespace corvane::engine {

// The fields of a restore job that the database step reads.
struct RestoreJob {
    std::string alias;         // DBNAME: the target, and the alias the set was written under
    std::string setFolder;     // PATH: the set folder itself
    std::string user;          // USERNAME; empty: connect without credentials
    std::string password;      // PASSWORD, in clear
    bool withIndexes = true;   // DOINDEX: indexes from <table>.Idx after the rows
    std::string archiverPath;  // empty: DefaultArchiverPath()
    std::string bulkCopyPath;  // freebcp or bcp, for SQL Server sets made in server mode
};

// A table the run could not restore; the table keeps its old rows unless
// only its indexes failed.
struct TableFailure {
    std::string table;
    std::string reason;
};

struct RestoreOutcome {
    int tables = 0;          // tables restored
    std::uint64_t rows = 0;  // rows loaded from .cds files
    std::vector<TableFailure> failures;
    bool ok() const { return failures.empty(); }
};

// Restores job.setFolder into job.alias. The set must be complete (its
// description file <alias>_Info.Ini is there). Its archives (<alias>.rar,
// per-table <table>.rar) are unpacked into <set>/temp, which is removed
// afterwards. The data files are those of the set's kind: <table>.csv for a
// MySQL set made in server mode, <table>.TXT for SQL Server's, otherwise
// <table>.cds with its volumes; names holding "VW_" are left out. Each .cds
// file names its table in its header, which tells a table's own file from
// its volumes. Per table, in file-name order:
// - .csv/.TXT with a <table>.Sql: the table is dropped and made from it;
// - a missing table is created from the data file;
// - every .cds file of the table is checked whole first; then the table is
//   emptied and every file loaded in one transaction (not for the bulk-copy
//   tool, which loads on its own), so a damaged file, a refused row or a
//   lost connection leaves the old rows;
// - with withIndexes, the indexes of <table>.Idx are made after the rows.
// A table that fails goes into the outcome's failures and the run goes on.
// Errors (no set, no data file, a failed connection, an archive that does
// not unpack, a table that cannot be dropped or created, a stop request)
// end the run; they name the alias.
Result<RestoreOutcome> RestoreSet(const RestoreJob& job, RunObserver& observer);

}  // namespace corvane::engine
