#pragma once

// The engine's entries as the scheduler and the run-now commands call them:
// a backup run of a job row (connect, export every table into a set, the
// description file, expired sets, the result in the log and in LASTBACK,
// power-off when the job asks) and a restore run of a job row (the set back
// into the database, the result in the log and in LASTBACK).

#include <QElapsedTimer>
#include <QObject>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/backup_lists.h"
#include "engine/backup_run.h"
#include "engine/restore_run.h"
#include "i18n/memos.h"
#include "jobs/activity_log.h"
#include "jobs/alert_hook.h"
#include "jobs/clock.h"
#include "jobs/job_hooks.h"
#include "jobs/job_table.h"
#include "jobs/settings.h"

namespace corvane::engine {

// What a backup run needs besides the job. Every reference must outlive the run.
struct RunContext {
    jobs::ActivityLog& log;
    const i18n::TMemos& messages;
    const jobs::Clock& clock;
    RunObserver& observer;
};

struct BackupRunResult {
    bool ok = false;
    std::string setFolder;  // of a successful run
    std::string lastBack;   // the text for the job's LASTBACK
    std::string logLine;    // the run's last line in the log
    BackupOutcome outcome;
    // The first log line of the run that could not be written (Ok when every
    // line was): the run's outcome may be missing from the log.
    Status logError;
};

// One backup run as the run-now button and the scheduler make it, without
// the job table: "<alias> 開始備份", the database step (any error, thrown
// ones included, goes to the log), the expired sets of job.folder deleted
// whatever the outcome, then "<alias> 備份完成 時間 <elapsed>" or
// "<alias> 未完成", with the run's warnings after the database step. The observer also gets the
// notice text
// "<S_Backuping> <alias>  (N%)" after each table of a run of several.
// A setupError (a password that cannot be read) is logged in place of the
// database step, and the run fails.
BackupRunResult RunBackupJob(const BackupJob& job, const std::vector<std::string>& excludedTables,
                             RunContext& context, const Status& setupError = Status::Ok());

struct RestoreRunResult {
    bool ok = false;
    // Restored, with warnings (outcome.warnings): completed, not a plain success.
    bool warnings = false;
    std::string lastBack;  // the text for the job's LASTBACK
    std::string logLine;   // the run's last line in the log
    RestoreOutcome outcome;
    Status logError;  // as for BackupRunResult
};

// One restore run as the run-now button and the scheduler make it, without
// the job table: "<alias> 開始回存", the database step (each table that
// cannot be restored logged as "<table>無法回存" with the reason on the next
// line; the other tables go on), the set's writer when another alias wrote
// it, each warning, then "<alias> 回存完成 時間 <elapsed>" ("回存完成,但有警告"
// with warnings), or "<alias> 未完成" when the run or any table failed. A restore neither
// deletes sets nor powers off.
RestoreRunResult RunRestoreJob(const RestoreJob& job, RunContext& context,
                               const Status& setupError = Status::Ok());

class RunEngine final : public jobs::JobEngine {
public:
    // Every reference must outlive the engine.
    RunEngine(jobs::JobTable& table, jobs::ActivityLog& log, const i18n::TMemos& messages,
              const jobs::Clock& clock, PowerSwitch& power, RunObserver& observer)
        : table_(table),
          log_(log),
          messages_(messages),
          clock_(clock),
          power_(power),
          observer_(observer) {}

    ~RunEngine() override;
    // Waits for the thread of the last run started to end (its end is then
    // handled by this thread's event loop, or dropped with the engine).
    void join() {
        if (worker_.joinable()) worker_.join();
    }

    void runBackup(int row) override;
    void runRestore(int row) override;
    // The run on a thread of its own: the job is read from the table here,
    // the database work goes on there (with the log and the observer, which
    // must take calls from it), and its result is stored in the table back
    // here, through this thread's event loop, before ended is called. The
    // engine's destructor waits for a run still going on.
    void start(int row, jobs::JobKind kind, std::function<void()> ended) override;
    bool running() const override { return running_; }
    bool lastRunOk() const override { return lastRunOk_; }
    std::string lastResult() const override { return lastResult_; }
    // The first log line of the last run that could not be written; Ok when
    // every line was.
    const Status& lastLogError() const { return lastLogError_; }
    bool lastLogWritten() const override { return lastLogError_.ok(); }
    // The set folder the last successful backup wrote ("" otherwise).
    std::string lastSetFolder() const override { return lastSetFolder_; }
    // What a run takes from the settings: the archiver and bulk-copy tool
    // (empty: the defaults), the zstd level of the backups' .cds files
    // (Settings::compressLevel), how many connections a backup reads with
    // (Settings::jobs) and the program told of every run's end
    // (Settings::alertProgram; empty: none).
    struct Tools {
        std::string archiverPath;
        std::string bulkCopyPath;
        int compressLevel = dataset::kDefaultCompressLevel;
        int jobs = kAutoJobs;
        std::string alertProgram;
    };
    // Safe from any thread, during a run too: a run takes the tools once,
    // when it starts (the alert program when it ends).
    void setTools(Tools tools) {
        std::lock_guard<std::mutex> hold(toolsMutex_);
        tools_ = std::move(tools);
    }
    Tools tools() const {
        std::lock_guard<std::mutex> hold(toolsMutex_);
        return tools_;
    }
    // Takes the settings' tools, compression level, readers and alert program.
    void useSettings(const jobs::Settings& settings) {
        setTools({settings.archiverPath, settings.bulkCopyPath, settings.compressLevel,
                  settings.jobs, settings.alertProgram});
    }

private:
    void logLine(const std::string& text);
    // Whether the row's boolean field is set.
    bool flag(int row, const char* field) const;
    // Marks a run started and gives job what backups and restores read alike
    // from the row: alias, user, password, indexes and the tools. The error
    // of a password that cannot be read, for the run to report.
    template <class Job>
    Status startRun(int row, Job& job);
    // Which job a run is of, read when it starts.
    struct RunKey {
        int row = 0;
        std::string id;  // found again by it when the run ends
        bool autoShut = false;
    };
    // Stores the job's LASTBACK and marks the run ended with its result
    // ("ok", "warnings", "stopped", "failed").
    void endRun(const RunKey& key, const std::string& result, const std::string& lastBack);
    // The job of a backup row, and what is stored after its run.
    Status backupJob(int row, BackupJob& job);
    void backupEnded(const RunKey& key, const BackupRunResult& result, const std::string& outcome);
    Status restoreJob(int row, RestoreJob& job);
    void restoreEnded(const RunKey& key, const RestoreRunResult& result,
                      const std::string& outcome);
    // What the alert program hears of a run of row: read before it starts,
    // completed and sent after it (on the run's thread).
    jobs::RunReport reportOf(int row, const std::string& kind, const std::string& alias) const;
    void alert(jobs::RunReport report, const BackupRunResult& result,
               const std::string& outcome) const;
    void alert(jobs::RunReport report, const RestoreRunResult& result,
               const std::string& outcome) const;
    // A run in two steps: prepare() reads the job from the table (on the
    // engine's thread); work() runs it and the alert program (on any
    // thread) and gives the step that stores its result (on the engine's).
    struct Prepared;
    Prepared prepare(int row, bool backup);
    std::function<void()> work(Prepared& p);
    std::string text(const char* key) const { return messages_.ValueOf(key); }

    jobs::JobTable& table_;
    jobs::ActivityLog& log_;
    const i18n::TMemos& messages_;
    const jobs::Clock& clock_;
    PowerSwitch& power_;
    RunObserver& observer_;
    bool running_ = false;
    bool lastRunOk_ = false;
    std::string lastResult_;
    Status lastLogError_;
    std::string lastSetFolder_;
    mutable std::mutex toolsMutex_;
    Tools tools_;
    QObject home_;        // on the engine's thread: where a run's end is handled
    std::thread worker_;  // the run started with start()
};

}  // namespace corvane::engine
