#pragma once

// How the job table, the scheduler and the engine meet, without knowing
// each other's classes.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "jobs/job_kinds.h"

namespace corvane::jobs {

// What the scheduler reads of one job: one row of the snapshot of the job
// table, rows in the table's DATECR order (row numbers are 1-based positions).
struct JobSnapshotRow {
    std::optional<int> tmMinute;  // TM as minutes since midnight; nullopt when TM is NULL
    ScheduleKind schedule = ScheduleKind::kNone;  // BTYPES
    std::string week;                             // WEEK, a weekday text
    std::string dy;                               // DY: "1".."31" or the month-end text
    JobKind kind = JobKind::kNone;                // TPS
    std::string id;                               // the job's ID (JobTable::idOf)
};
using JobSnapshot = std::vector<JobSnapshotRow>;

// The engine's entries, which the scheduler and the run-now commands call.
// runBackup and runRestore return when the run has finished; running() is
// true for its whole length.
class JobEngine {
public:
    virtual ~JobEngine() = default;
    // Runs job `row` (1-based, DATECR order) of the job table as a backup or a restore.
    virtual void runBackup(int row) = 0;
    virtual void runRestore(int row) = 0;
    // Starts job `row` as a run of `kind` (a backup or a restore) and calls
    // ended, on the caller's thread, once it has finished; running() is true
    // from the call until then. An engine that runs elsewhere returns at
    // once and reaches ended through the caller's event loop; this one runs
    // the job here and now.
    virtual void start(int row, JobKind kind, std::function<void()> ended) {
        if (kind == JobKind::kBackup) runBackup(row);
        if (kind == JobKind::kRestore) runRestore(row);
        if (ended) ended();
    }
    virtual bool running() const = 0;
    // Whether the last run finished successfully (false before any run).
    virtual bool lastRunOk() const { return false; }
    // What the last run came to: "ok", "warnings" (a restore that completed
    // with warnings), "stopped" (asked to stop) or "failed"; "" before any run.
    virtual std::string lastResult() const { return lastRunOk() ? "ok" : "failed"; }
    // The set folder the last successful backup wrote ("" otherwise).
    virtual std::string lastSetFolder() const { return {}; }
    // Whether every line of the last run reached the activity log.
    virtual bool lastLogWritten() const { return true; }
};

// Questions and notices of the job table, answered by message boxes in the
// window and by the headless defaults (HeadlessPrompts) in the daemon.
class JobPrompts {
public:
    virtual ~JobPrompts() = default;
    // A Yes/No question; true for Yes.
    virtual bool ask(const std::string& question) = 0;
    // A notice with an OK button.
    virtual void notice(const std::string& text) = 0;
};

// Headless answers: every question is answered Yes (a missing folder is
// created), notices go to standard error.
class HeadlessPrompts final : public JobPrompts {
public:
    bool ask(const std::string& question) override;
    void notice(const std::string& text) override;
};

}  // namespace corvane::jobs
