#pragma once

// What a running program owns for its jobs, loaded from the data folder in
// the order the program starts them: the settings, the activity log, the job
// table and the scheduler, wired together (every post and delete of the
// table refreshes the scheduler's snapshot and clears its queue unless a run
// is going on). The daemon uses it now; the window will.

#include <memory>
#include <string>

#include "i18n/memos.h"
#include "jobs/activity_log.h"
#include "jobs/clock.h"
#include "jobs/job_hooks.h"
#include "jobs/job_table.h"
#include "jobs/scheduler.h"
#include "jobs/settings.h"
#include "util/status.h"

namespace corvane::jobs {

// The engine where no real one is set (setEngine): a run only writes a log
// line saying so, and counts as failed.
class LoggingEngine final : public JobEngine {
public:
    LoggingEngine(JobTable& table, ActivityLog& log, const i18n::TMemos& messages)
        : table_(table), log_(log), messages_(messages) {}
    void runBackup(int row) override { run(row, "S_Backup"); }
    void runRestore(int row) override { run(row, "S_Restore"); }
    bool running() const override { return running_; }

private:
    void run(int row, const char* kindKey);

    JobTable& table_;
    ActivityLog& log_;
    const i18n::TMemos& messages_;
    bool running_ = false;
};

class JobService {
public:
    // clock and prompts must outlive the service. defaultDbName is DBNAME of
    // new jobs (the program's second argument).
    JobService(std::string dataFolder, Clock& clock, JobPrompts& prompts, i18n::TMemos messages,
               std::string defaultDbName = {});

    // Loads the settings, then the log (keeping entries of the settings'
    // keep-days), then the job table, and hands the scheduler its snapshot.
    // Everything that could be read is kept; the first error is returned.
    // writeBack false leaves BackUpWork.Cds untouched (commands that only read).
    Status load(bool writeBack = true);

    // Hands job `row` (1-based) to the engine now, as the run-now buttons
    // do: a backup for TPS 1, a restore for TPS 2. NotFound for a bad row.
    Status runNow(int row);

    // Makes `engine` (which must outlive the service, or be replaced again
    // first) the one the scheduler and runNow call; nullptr goes back to the
    // logging stand-in.
    void setEngine(JobEngine* engine) { slot_.target = engine ? engine : logging_.get(); }

    Settings& settings() { return settings_; }
    ActivityLog& log() { return log_; }
    JobTable& table() { return table_; }
    Scheduler& scheduler() { return scheduler_; }
    JobEngine& engine() { return *slot_.target; }
    const i18n::TMemos& messages() const { return messages_; }

private:
    // The activity log's line for jobs that no scan saw fall due.
    std::string missedText(const MissedMinutes& missed) const;

    std::string dataFolder_;
    Clock& clock_;
    i18n::TMemos messages_;
    Settings settings_;
    ActivityLog log_;
    JobTable table_;
    // Hands every call to the engine in use, so the scheduler keeps one reference.
    struct EngineSlot final : JobEngine {
        JobEngine* target = nullptr;
        void runBackup(int row) override { target->runBackup(row); }
        void runRestore(int row) override { target->runRestore(row); }
        void start(int row, JobKind kind, std::function<void()> ended) override {
            target->start(row, kind, std::move(ended));
        }
        bool running() const override { return target->running(); }
        bool lastRunOk() const override { return target->lastRunOk(); }
    };
    std::unique_ptr<LoggingEngine> logging_;
    EngineSlot slot_;
    Scheduler scheduler_;
};

}  // namespace corvane::jobs
