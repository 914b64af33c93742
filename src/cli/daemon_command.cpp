// corvane-cli daemon: the scheduler without a display.

#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>

#include "cli/cli_support.h"
#include "cli/commands.h"
#include "engine/run_engine.h"
#include "i18n/message_defaults.h"
#include "jobs/control_channel.h"
#include "jobs/folder_lock.h"
#include "jobs/job_service.h"
#include "util/paths.h"

namespace corvane::cli {

namespace {

void Echo(std::string_view text) {
    std::fprintf(stderr, "corvane: %.*s\n", static_cast<int>(text.size()), text.data());
}

// Tells systemd (Type=notify) where the daemon stands; nothing without it.
void Notify(const std::string& state) {
    (void)sd_notify(0, state.c_str());
}

// The one-line status `systemctl status` shows.
std::string StatusLine(jobs::JobService& service) {
    const jobs::LiveRun::State run = service.live().state();
    const std::size_t queued = service.scheduler().pending().size();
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
        line = "waiting: " + std::to_string(service.table().rowCount()) + " jobs";
        if (service.table().damaged()) line += " recovered from a damaged job table";
    }
    if (queued > 0) line += "; " + std::to_string(queued) + " queued";
    return line;
}

}  // namespace

int Daemon(const Args& args) {
    if (!TakesNoArguments(args, "daemon")) return 2;
    if (!StartSession()) return 1;
    auto folder = util::DataFolder();
    if (!folder.ok()) {
        PrintError(folder.status().message());
        return 1;
    }
    // One scheduler per data folder, or every job would run twice.
    // A command holding the lock a moment (status, a job change) is waited
    // for; another scheduler is not.
    auto lock =
        jobs::FolderLock::Acquire(*folder, jobs::FolderLock::kScheduler, std::chrono::seconds(10));
    if (!lock.ok()) {
        PrintError(lock.status().message());
        return 1;
    }
    // A stop signal during a run stops it at its next check (the run fails
    // and says so), and the daemon ends after it; between runs it ends at
    // once. SIGHUP reloads the settings and the jobs.
    if (!WatchStopSignals() || !WatchReloadSignal()) {
        PrintError("cannot watch for SIGTERM and SIGHUP");
        return 1;
    }

    jobs::HeadlessPrompts prompts;
    jobs::JobService service(*folder, jobs::SystemClock(), prompts, i18n::MainFormMessages());
    // The control channel: corvane-cli's job, status and stop commands
    // come through it while the daemon holds the folder.
    // Without it the daemon still schedules: backups come first.
    jobs::ControlServer control(service);
    if (Status s = control.listen(*folder); !s.ok()) {
        Echo("no control channel (" + s.message() +
             "): job changes and runs wait until the daemon is stopped");
    }
    service.log().echo = [&control](std::string_view text) {
        Echo(text);
        control.logLine(text);
    };
    // A run's lines that cannot be written are on standard error (the
    // journal) at least, with the reason.
    service.log().onWriteFailed = [](const Status& s) {
        Echo("the activity log could not be written: " + s.message());
    };
    // The run's place for `status`, and its stop: a signal or `stop`.
    struct Observer final : engine::RunObserver {
        jobs::LiveRun& live;
        explicit Observer(jobs::LiveRun& l) : live(l) {}
        bool stopRequested() override { return StopSignalled() || live.stopAsked(); }
        void tableStarted(const std::string& table, int index, int count) override {
            live.tableStarted(table, index, count);
        }
        void totalProgress(int percent) override { live.totalProgress(percent); }
    } quiet(service.live());
    engine::SystemPowerSwitch power;
    engine::RunEngine engine(service.table(), service.log(), service.messages(),
                             jobs::SystemClock(), power, quiet);
    service.setEngine(&engine);
    if (Status s = service.load(); !s.ok()) Echo(s.message());
    engine.useSettings(service.settings());
    Echo("working on " + *folder + " with " + std::to_string(service.table().rowCount()) + " jobs" +
         (service.table().damaged() ? " recovered from a damaged job table" : "") +
         (control.path().empty() ? "" : "; control socket " + control.path()));

    // A run goes on on the engine's thread: the daemon ends once it has
    // stopped and its result is stored.
    QSocketNotifier signals(SignalPipe(), QSocketNotifier::Read);
    QTimer runEnd;
    runEnd.setInterval(100);
    QObject::connect(&runEnd, &QTimer::timeout, [&engine] {
        if (!engine.running()) QCoreApplication::quit();
    });
    // SIGHUP reloads the settings and the jobs, once no run is going on (a
    // run's result is stored by its row).
    QTimer reloadWhenIdle;
    reloadWhenIdle.setInterval(500);
    auto reload = [&] {
        if (engine.running()) return;
        reloadWhenIdle.stop();
        Notify("RELOADING=1");
        if (Status s = service.load(); !s.ok()) Echo(s.message());
        engine.useSettings(service.settings());
        control.queueChanged();
        Echo("reloaded the settings and " + std::to_string(service.table().rowCount()) + " jobs");
        Notify("READY=1\nSTATUS=" + StatusLine(service));
    };
    QObject::connect(&reloadWhenIdle, &QTimer::timeout, reload);
    QObject::connect(&signals, &QSocketNotifier::activated, [&] {
        char byte = 0;
        bool stop = false;
        bool reloadAsked = false;
        while (::read(SignalPipe(), &byte, 1) > 0) {
            if (byte == SIGHUP) {
                reloadAsked = true;
            } else {
                stop = true;
            }
        }
        if (!stop) {
            if (reloadAsked && !runEnd.isActive()) {
                if (engine.running()) Echo("reload asked: after the run going on");
                reloadWhenIdle.start();
                reload();
            }
            return;
        }
        if (runEnd.isActive()) return;
        Notify("STOPPING=1");
        control.refuseRuns();
        service.scheduler().stop();
        if (!engine.running()) {
            Echo("stopping");
            QCoreApplication::quit();
            return;
        }
        Echo("stopping: the run going on stops at its next check");
        runEnd.start();
    });
    // What systemctl status shows, kept up to date while the daemon runs.
    QTimer statusLine;
    statusLine.setInterval(2000);
    std::string lastStatus;
    QObject::connect(&statusLine, &QTimer::timeout, [&] {
        std::string line = StatusLine(service);
        if (line == lastStatus) return;
        lastStatus = line;
        Notify("STATUS=" + line);
    });
    statusLine.start();
    service.scheduler().start();
    lastStatus = StatusLine(service);
    Notify("READY=1\nSTATUS=" + lastStatus);
    const int status = QCoreApplication::exec();
    service.scheduler().stop();
    service.setEngine(nullptr);
    return status;
}

}  // namespace corvane::cli
