/*
 * Ties a job service, a run engine and a control channel to one data folder. The constructor wires
 * the engine to the service's table, log and messages, and routes its progress and stop checks
 * through `watch_` into the service's live run. `start()` opens the channel and sends every log
 * line both to the caller's echo and to the channel. The destructor stops the scheduler and waits
 * for any run thread before detaching the log and the engine.
 */
#include "engine/scheduler_host.h"

#include "i18n/message_defaults.h"

namespace corvane::engine {

SchedulerHost::SchedulerHost(std::string dataFolder, jobs::JobPrompts& prompts,
                             std::function<bool()> outsideStop)
    : dataFolder_(std::move(dataFolder)),
      service_(dataFolder_, jobs::SystemClock(), prompts, i18n::MainFormMessages()),
      engine_(service_.table(), service_.log(), service_.messages(), jobs::SystemClock(), power_,
              watch_),
      control_(service_) {
    // A settings request on the control channel goes through `reloadSettings`, so keep-days and
    // the engine's tools follow it.
    control_.setOnSettings([this] { return reloadSettings(); });
    // Watch dereferences `live` without a check, so it must be set before any run reaches the
    // observer.
    watch_.live = &service_.live();
    watch_.outsideStop = std::move(outsideStop);
    service_.setEngine(&engine_);
}

SchedulerHost::~SchedulerHost() {
    // Stopped first, so no new run is queued while the last one is awaited.
    service_.scheduler().stop();
    // A run's thread writes the log (and so calls echo, which reaches the
    // channel) until it ends: nothing it uses goes before it.
    engine_.join();
    service_.log().echo = nullptr;
    service_.setEngine(nullptr);
}

Status SchedulerHost::start(std::function<void(std::string_view)> echo) {
    channelError_ = control_.listen(dataFolder_);
    service_.log().echo = [this, echo = std::move(echo)](std::string_view text) {
        if (echo) echo(text);
        control_.logLine(text);
    };
    Status loaded = service_.load();
    engine_.useSettings(service_.settings());
    return loaded;
}

Status SchedulerHost::reload() {
    Status loaded = service_.load();
    engine_.useSettings(service_.settings());
    control_.queueChanged();
    return loaded;
}

Status SchedulerHost::reloadSettings() {
    const int keepDays = service_.settings().keepDays;
    Status s = service_.settings().load();
    // The log is readied again only for new keep-days: a load would undo
    // a clear not yet written.
    if (service_.settings().keepDays != keepDays) {
        // The log's load error replaces `s` only when the settings file loaded; otherwise the
        // settings error is the one returned.
        if (Status kept = service_.log().load(service_.settings().keepDays); s.ok()) s = kept;
    }
    engine_.useSettings(service_.settings());
    return s;
}

// For example: "running the backup of A, table T (2/5), 40%; 1 queued".
std::string SchedulerHost::statusLine() {
    const jobs::LiveRun::State run = service_.live().state();
    const std::size_t queued = service_.scheduler().pending().size();
    std::string line;
    if (run.running) {
        line = "running the " + run.kind + " of " + run.alias;
        if (!run.table.empty()) {
            line += ", table " + run.table + " (" + std::to_string(run.tableIndex) + "/" +
                    std::to_string(run.tableCount) + ")";
        }
        line += ", " + std::to_string(run.percent) + "%";
        if (run.stopAsked) line += ", stopping";
    } else {
        line = "waiting: " + std::to_string(service_.table().rowCount()) + " jobs";
        if (service_.table().damaged()) line += " recovered from a damaged job table";
    }
    if (queued > 0) line += "; " + std::to_string(queued) + " queued";
    return line;
}

}  // namespace corvane::engine
