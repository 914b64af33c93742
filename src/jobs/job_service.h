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
#include "jobs/run_state.h"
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

// A run starting or ending, as the service tells it (the control channel
// follows runs by it).
struct RunEvent {
    bool started = false;  // false: ended
    int row = 0;
    std::string id;
    std::string alias;
    std::string kind;    // "backup" or "restore"
    std::string result;  // of an ended run: "ok", "warnings", "stopped", "failed"
    std::string setFolder;
    std::string lastBack;
    bool logWritten = true;  // every line of the run reached the activity log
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

    // The run going on (its table and progress are the caller's to feed
    // from its RunObserver) and the last result of every job.
    LiveRun& live() { return live_; }
    const JobResults& results() const { return results_; }
    // Told on this thread when a run starts and when it has ended (its
    // result stored).
    void setOnRun(std::function<void(const RunEvent&)> onRun) { onRun_ = std::move(onRun); }
    // Told on this thread after every post and delete of the job table
    // (a job changed, a run's result stored): a view refreshes its list.
    void setOnTableChanged(std::function<void()> onChanged) {
        onTableChanged_ = std::move(onChanged);
    }

    Settings& settings() { return settings_; }
    ActivityLog& log() { return log_; }
    JobTable& table() { return table_; }
    Scheduler& scheduler() { return scheduler_; }
    JobEngine& engine() { return *slot_.target; }
    const i18n::TMemos& messages() const { return messages_; }
    Clock& clock() { return clock_; }

private:
    // The activity log's line for jobs that no scan saw fall due.
    std::string missedText(const MissedMinutes& missed) const;
    // Around every run, whoever starts it.
    void runStarting(int row, JobKind kind);
    void runEnded();

    std::string dataFolder_;
    Clock& clock_;
    i18n::TMemos messages_;
    Settings settings_;
    ActivityLog log_;
    JobTable table_;
    LiveRun live_;
    JobResults results_;
    std::function<void(const RunEvent&)> onRun_;
    std::function<void()> onTableChanged_;
    // Hands every call to the engine in use, so the scheduler keeps one
    // reference, and tells the service of every run's start and end.
    struct EngineSlot final : JobEngine {
        JobService* service = nullptr;
        JobEngine* target = nullptr;
        void runBackup(int row) override {
            service->runStarting(row, JobKind::kBackup);
            target->runBackup(row);
            service->runEnded();
        }
        void runRestore(int row) override {
            service->runStarting(row, JobKind::kRestore);
            target->runRestore(row);
            service->runEnded();
        }
        void start(int row, JobKind kind, std::function<void()> ended) override {
            service->runStarting(row, kind);
            target->start(row, kind, [this, ended = std::move(ended)] {
                service->runEnded();
                if (ended) ended();
            });
        }
        bool running() const override { return target->running(); }
        bool lastRunOk() const override { return target->lastRunOk(); }
        std::string lastResult() const override { return target->lastResult(); }
        std::string lastSetFolder() const override { return target->lastSetFolder(); }
        bool lastLogWritten() const override { return target->lastLogWritten(); }
    };
    std::unique_ptr<LoggingEngine> logging_;
    EngineSlot slot_;
    Scheduler scheduler_;
};

}  // namespace corvane::jobs
