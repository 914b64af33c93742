#pragma once

// A scheduler working on a data folder, as the daemon and the desktop
// program run it: the jobs (jobs::JobService), the engine that runs them on
// a thread of its own, the control channel corvane-cli reaches it through,
// and what a run tells of itself (the run's table and percent, its stop).
// The caller holds the folder's lock (jobs::FolderLock) for the host's life.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/run_engine.h"
#include "jobs/control_channel.h"
#include "jobs/job_service.h"

namespace corvane::engine {

class SchedulerHost {
public:
    // prompts must outlive the host. outsideStop: a stop asked from outside
    // the channel (a signal), checked beside the channel's `stop`.
    SchedulerHost(std::string dataFolder, jobs::JobPrompts& prompts,
                  std::function<bool()> outsideStop = {});
    ~SchedulerHost();

    // Opens the control channel (without it the host still schedules:
    // channelError() says why), loads the settings, the log and the jobs,
    // and hands the engine its settings. Every line of the log goes to echo
    // too (from any thread; may be empty). Gives the load's first error;
    // what could be read is kept. The scan is started by the caller
    // (service().scheduler().start()).
    Status start(std::function<void(std::string_view)> echo);
    // Reloads the settings and the jobs; to be called when no run goes on.
    Status reload();
    // Reloads the settings file alone (the log's keep-days and the
    // engine's tools follow); safe while a run goes on.
    Status reloadSettings();

    const Status& channelError() const { return channelError_; }
    // One line on what the scheduler does now: the run (job, table,
    // percent) or how many jobs wait, and how many runs are queued.
    std::string statusLine();

    jobs::JobService& service() { return service_; }
    RunEngine& engine() { return engine_; }
    jobs::ControlServer& control() { return control_; }

private:
    struct Watch final : RunObserver {
        jobs::LiveRun* live = nullptr;
        std::function<bool()> outsideStop;
        bool stopRequested() override {
            return live->stopAsked() || (outsideStop && outsideStop());
        }
        void tableStarted(const std::string& table, int index, int count) override {
            live->tableStarted(table, index, count);
        }
        void totalProgress(int percent) override { live->totalProgress(percent); }
        void tableProgress(std::uint64_t, std::uint64_t, int percent) override {
            live->tableProgress(percent);
        }
        void packing(bool active) override { live->packing(active, false); }
        void unpacking(bool active) override { live->packing(active, true); }
        void noticeText(const std::string& text) override { live->noticeText(text); }
    };

    std::string dataFolder_;
    jobs::JobService service_;
    Watch watch_;
    SystemPowerSwitch power_;
    RunEngine engine_;
    jobs::ControlServer control_;
    Status channelError_;
};

}  // namespace corvane::engine
