#pragma once

// The engine's entries as the scheduler and the run-now commands call them:
// a backup run of a job row (connect, export every table into a set, the
// description file, expired sets, the result in the log and in LASTBACK,
// power-off when the job asks). Restores come with the restore run; until
// then a restore only says so in the log and fails.

#include <QElapsedTimer>

#include "engine/backup_lists.h"
#include "engine/backup_run.h"
#include "i18n/memos.h"
#include "jobs/activity_log.h"
#include "jobs/clock.h"
#include "jobs/job_hooks.h"
#include "jobs/job_table.h"

namespace corvane::engine {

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

    void runBackup(int row) override;
    void runRestore(int row) override;
    bool running() const override { return running_; }
    bool lastRunOk() const override { return lastRunOk_; }
    // The set folder the last successful backup wrote ("" otherwise).
    const std::string& lastSetFolder() const { return lastSetFolder_; }

private:
    void logLine(const std::string& text);
    std::string text(const char* key) const { return messages_.ValueOf(key); }

    jobs::JobTable& table_;
    jobs::ActivityLog& log_;
    const i18n::TMemos& messages_;
    const jobs::Clock& clock_;
    PowerSwitch& power_;
    RunObserver& observer_;
    bool running_ = false;
    bool lastRunOk_ = false;
    std::string lastSetFolder_;
};

}  // namespace corvane::engine
