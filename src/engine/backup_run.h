#pragma once

// The database step of a backup run: connect to a job's database and write
// every table of it into a set folder, then the set's description file.
// The run around it (log lines, LASTBACK, retention, power-off) builds on
// this.

#include <string>
#include <vector>

#include "jobs/clock.h"
#include "util/status.h"

namespace corvane::engine {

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
    bool serverMode = false;  // COMPRESS: recorded; the server paths come later
    bool oneArchive = false;  // COMP1: recorded; packing comes later
    bool bcpNative = false;   // SQLBCP_N: recorded
};

// How a run goes, for whoever shows it. Every member has a quiet default.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    virtual void tableStarted(const std::string& /*table*/, int /*index*/, int /*count*/) {}
    // The total bar: tables done over the list, 0 to 100.
    virtual void totalProgress(int /*percent*/) {}
    // Asked after each table: true stops the run, which then fails.
    virtual bool stopRequested() { return false; }
};

struct BackupOutcome {
    std::string setFolder;  // ends in "/"
    int tables = 0;         // tables written (the description file's FILES)
};

// Connects to job.alias with the job's credentials, lists its tables (less
// `excludedTables` and views named "VW_"), and writes each, sorted ignoring
// case, as <table>.cds (and <table>.Idx when asked) into the set folder, all
// read in one consistent snapshot where the engine has one (PostgreSQL
// REPEATABLE READ READ ONLY, MariaDB WITH CONSISTENT SNAPSHOT, SQLite one
// read transaction). The description file comes last and only when every
// table is in: a failure, a stop, or a crash leaves none. Errors name the
// alias and the table.
Result<BackupOutcome> BackupDatabase(const BackupJob& job,
                                     const std::vector<std::string>& excludedTables,
                                     const jobs::Clock& clock, RunObserver& observer);

}  // namespace corvane::engine
