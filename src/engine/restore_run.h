#pragma once

// The database step of a restore run: every table of a backup set back
// into the database of an alias, each table emptied and loaded as a whole
// or left as it was.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/backup_run.h"
#include "util/file_ops.h"
#include "util/status.h"

namespace corvane::engine {

// The fields of a restore job that the database step reads.
struct RestoreJob {
    std::string alias;         // DBNAME: the target database
    std::string setFolder;     // PATH: the set folder itself
    std::string user;          // USERNAME; empty: connect without credentials
    std::string password;      // PASSWORD, in clear
    bool withIndexes = true;   // DOINDEX: indexes from <table>.Idx after the rows
    std::string archiverPath;  // empty: DefaultArchiverPath()
    std::string bulkCopyPath;  // freebcp or bcp, for SQL Server sets made in server mode
    // The alias that wrote the set; empty: alias when the folder holds its
    // set, else the only alias whose set the folder holds.
    std::string sourceAlias;
    // The tables to restore, as the set names them; empty: all.
    std::vector<std::string> tables;
    // Connections loading tables side by side where the engine restores
    // table by table (MySQL); 0: one per core, only for sets with big
    // tables. The server may allow fewer.
    int jobs = 0;
};

// A table the run could not restore; the table keeps its old rows unless
// only its indexes failed.
struct TableFailure {
    std::string table;
    std::string reason;
};

struct RestoreOutcome {
    std::string sourceAlias;  // the alias that wrote the set
    int tables = 0;           // tables restored
    std::uint64_t rows = 0;   // rows loaded from .cds files
    std::vector<TableFailure> failures;
    // The run restored as one transaction and undid it whole: no table changed.
    bool undone = false;
    // Restored, but not exactly as the set holds it (a column of the set the
    // table lacks, a table made from its data file, rows breaking a foreign
    // key): one line each.
    std::vector<std::string> warnings;
    // What went otherwise than asked and changed nothing restored (fewer
    // connections loading than the job's), each a line for the log.
    std::vector<std::string> notes;
    bool ok() const { return failures.empty() && !undone; }
};

// Restores the set in job.setFolder into the database of job.alias. The set
// must be complete (a description file <source>_Info.Ini, where source is
// the alias that wrote it: job.sourceAlias, or job.alias when its file is
// there, or the only one there). Its archives (<source>.rar, per-table
// <table>.rar) are unpacked into a folder the run makes for itself (beside
// the set, or in the system's temporary folder when the set's folder is
// read-only) and removes afterwards. The data files are those of the set's
// kind: <table>.csv for a MySQL set made in server mode, <table>.TXT for
// SQL Server's, otherwise <table>.cds with its volumes; names holding "VW_"
// are left out; job.tables chooses some of them.
//
// Everything is checked before anything changes: every table's files (read
// whole where tables go in one by one; headers and row counts, with every
// block checked by the load before the commit, where one transaction holds
// the run), every CREATE TABLE script that will run (exactly one statement),
// the index lines. Then:
// - PostgreSQL: the whole set in one transaction. The foreign keys that
//   belong to or reference the set's tables are dropped in it and made again
//   (checking every row) before the commit; tables are emptied with
//   TRUNCATE ONLY. Any failure (a table, a key, a stop) undoes everything:
//   outcome.undone, the failing table in failures.
// - SQLite: the whole set in one transaction, each table under a savepoint:
//   a table that fails keeps its old rows, is named, and the others go on;
//   a stop undoes everything.
// - MySQL and the others: table by table, each emptied and loaded in a
//   transaction of its own, so a table that fails keeps its old rows and
//   the run goes on; foreign keys are not checked while loading. MySQL
//   loads several tables at once (job.jobs connections), the largest first;
//   a stop then ends the run once the tables being loaded are done.
// For every engine: a missing table is made from its saved CREATE TABLE
// (PostgreSQL: its schema first, its foreign keys after all rows), else from
// the data file's fields; a table's user triggers do not fire while it
// loads; the rows loaded must be the rows the set holds; foreign keys are
// checked at the end (MySQL, SQLite) and broken ones reported as warnings;
// indexes of <table>.Idx are made after the rows with withIndexes.
// Errors (no set, no data file, a failed connection, an archive that does
// not unpack, a damaged file, a script that is not one statement, a stop
// request) end the run before anything changes or, table by table, after
// the current table; they name the alias.
// The run's file operations go through ops: finding and reading the set's
// files, checking them, loading them, and the unpack folder. The archiver
// and the bulk-copy tool read their files themselves.
Result<RestoreOutcome> RestoreSet(const RestoreJob& job, RunObserver& observer,
                                  util::FileOps& ops = util::FileOps::System());

}  // namespace corvane::engine
