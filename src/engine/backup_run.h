#pragma once

// The database step of a backup run: connect to a job's database and write
// every table of it into a set folder, then the set's description file.
// The run around it (log lines, LASTBACK, retention, power-off) builds on
// this.

#include <cstdint>
#include <string>
#include <vector>

#include "dataset/cds_writer.h"
#include "jobs/clock.h"
#include "util/file_ops.h"
#include "util/status.h"

namespace corvane::engine {

// BackupJob::jobs: one reader per core.
inline constexpr int kAutoJobs = 0;

// The fields of a backup job that the database step reads.
struct BackupJob {
    std::string alias;        // DBNAME
    std::string folder;       // PATH
    std::string user;         // USERNAME; empty: connect without credentials
    std::string password;     // PASSWORD, in clear
    std::string types;        // TYPES, recorded in the description file
    std::string retention;    // RECVOID, for the description file's VOIDDATE
    bool autoDir = true;      // AUTODIR: a dated set folder per run
    bool withIndexes = true;  // DOINDEX: .Idx files beside the data
    bool serverMode = false;  // COMPRESS: the server writes the data (MySQL, SQL Server)
    bool oneArchive = false;  // COMP1: the set's files packed into <alias>.rar
    bool bcpNative = false;   // SQLBCP_N: the bulk-copy tool's native format
    // The zstd level of the .cds files' blocks; 0 leaves them uncompressed.
    int compressLevel = dataset::kDefaultCompressLevel;
    // How many connections read the tables at once (kAutoJobs: one per
    // core), within what the server allows; 1 reads them one by one.
    int jobs = kAutoJobs;
    std::string archiverPath;  // empty: DefaultArchiverPath()
    std::string bulkCopyPath;  // freebcp or bcp, for SQL Server in server mode
};

// MySQL tables are written in volumes of about this many bytes, each a
// whole .cds file, so no single file of a large table grows without end.
inline constexpr std::uint64_t kVolumeBytes = 6291456;

// How a run goes, for whoever shows it. Every member has a quiet default.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    virtual void tableStarted(const std::string& /*table*/, int /*index*/, int /*count*/) {}
    // Within the current table: rows and bytes written so far, and the read
    // bar (0 to 100) when the table's size is known (-1 otherwise).
    virtual void tableProgress(std::uint64_t /*rows*/, std::uint64_t /*bytes*/, int /*percent*/) {}
    // The archiver starts (true) or ends (false) packing the set.
    virtual void packing(bool /*active*/) {}
    // The same for a restore unpacking a set's archives.
    virtual void unpacking(bool /*active*/) {}
    // The total bar: tables done over the list, 0 to 100.
    virtual void totalProgress(int /*percent*/) {}
    // Asked while a table is written and after each: true stops the run,
    // which then fails.
    virtual bool stopRequested() { return false; }
    // The notice window's message while the run goes on.
    virtual void noticeText(const std::string& /*text*/) {}
    // A restore could not load a table (it keeps its old rows); the run goes
    // on with the next one.
    virtual void tableFailed(const std::string& /*table*/, const std::string& /*reason*/) {}
    // A restore loaded a table: the rows it took and the rows the set holds
    // (counted: false when the set's files do not say, as for server exports).
    virtual void tableRestored(const std::string& /*table*/, std::uint64_t /*loaded*/,
                               std::uint64_t /*inSet*/, bool /*counted*/) {}
};

struct BackupOutcome {
    std::string setFolder;    // ends in "/"
    int tables = 0;           // tables written (the description file's FILES)
    std::uint64_t rows = 0;   // rows written to .cds files
    std::uint64_t bytes = 0;  // bytes of those files
    // Tables whose index list the bulk-copy path could not read (the run
    // goes on without their .Idx); the caller logs each name.
    std::vector<std::string> indexFailures;
    // What went otherwise than asked without failing the run (fewer readers
    // than the job's), each a line for the log.
    std::vector<std::string> warnings;
};

// Connects to job.alias with the job's credentials, lists its tables (less
// `excludedTables` and views named "VW_"), and writes each, sorted ignoring
// case, into the set folder, all read in one consistent snapshot where the
// engine has one (PostgreSQL REPEATABLE READ READ ONLY, MariaDB WITH
// CONSISTENT SNAPSHOT, SQLite one read transaction):
// - MySQL in server mode: <table>.csv written by the server, <table>.Sql;
// - SQL Server in server mode: <table>.TXT by the bulk-copy tool, <table>.Sql;
// - MySQL otherwise: <table>.cds, after volumes <table>_VX001.cds ... when
//   the table is larger than kVolumeBytes;
// - every other case: <table>.cds;
// with <table>.Idx when withIndexes and the table has indexes. With
// oneArchive the files of the run are packed into <alias>.rar; in server
// mode without it, a file database's tables each into <table>.rar. The
// description file comes last and only when every table and archive is in:
// a failure, a stop, or a crash leaves none. Errors name the alias and the
// table. The set's files are made, written, flushed, moved and removed
// through ops (the archiver and the servers write theirs themselves).
//
// Where the engine lets connections share a snapshot (PostgreSQL, MariaDB)
// and not in server mode, up to job.jobs connections read the tables at
// once, largest first, all in the one snapshot; the first error or a stop
// ends every reader, and that error is the run's. The observer is called
// from one reader at a time: tables are numbered in the order they start,
// the read bar follows the table started last, and the total bar counts the
// tables done. When the server cannot hold the tables still for the instant
// the readers start (MariaDB without the RELOAD privilege nor LOCK TABLES),
// or has no connections to spare, fewer readers read, down to one, and a
// warning says so.
Result<BackupOutcome> BackupDatabase(const BackupJob& job,
                                     const std::vector<std::string>& excludedTables,
                                     const jobs::Clock& clock, RunObserver& observer,
                                     util::FileOps& ops = util::FileOps::System());

}  // namespace corvane::engine
