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
#include "engine/scheduler_host.h"
#include "i18n/message_defaults.h"
#include "jobs/folder_lock.h"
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
    // The run stops at a stop signal as at corvane-cli stop.
    engine::SchedulerHost host(*folder, prompts, [] { return StopSignalled(); });
    jobs::JobService& service = host.service();
    engine::RunEngine& engine = host.engine();
    // A run's lines that cannot be written are on standard error (the
    // journal) at least, with the reason.
    service.log().onWriteFailed = [](const Status& s) {
        Echo("the activity log could not be written: " + s.message());
    };
    if (Status s = host.start(Echo); !s.ok()) Echo(s.message());
    // Without the control channel the daemon still schedules: backups come first.
    if (!host.channelError().ok()) {
        Echo("no control channel (" + host.channelError().message() +
             "): job changes and runs wait until the daemon is stopped");
    }
    Echo("working on " + *folder + " with " + std::to_string(service.table().rowCount()) + " jobs" +
         (service.table().damaged() ? " recovered from a damaged job table" : "") +
         (host.control().path().empty() ? "" : "; control socket " + host.control().path()));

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
        if (Status s = host.reload(); !s.ok()) Echo(s.message());
        Echo("reloaded the settings and " + std::to_string(service.table().rowCount()) + " jobs");
        Notify("READY=1\nSTATUS=" + host.statusLine());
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
        host.control().refuseRuns();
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
        std::string line = host.statusLine();
        if (line == lastStatus) return;
        lastStatus = line;
        Notify("STATUS=" + line);
    });
    statusLine.start();
    service.scheduler().start();
    lastStatus = host.statusLine();
    Notify("READY=1\nSTATUS=" + lastStatus);
    const int status = QCoreApplication::exec();
    return status;
}

}  // namespace corvane::cli
