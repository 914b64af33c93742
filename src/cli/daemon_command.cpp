// corvane-cli daemon: the scheduler without a display.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>

#include "cli/cli_support.h"
#include "cli/commands.h"
#include "engine/run_engine.h"
#include "i18n/message_defaults.h"
#include "jobs/folder_lock.h"
#include "jobs/job_service.h"
#include "util/paths.h"

namespace corvane::cli {

namespace {

// SIGTERM and SIGINT are written into a pipe that the event loop watches,
// so the daemon ends between timer events, never inside a run.
int g_signalPipe[2] = {-1, -1};

void OnSignal(int signal) {
    const char byte = static_cast<char>(signal);
    (void)!::write(g_signalPipe[1], &byte, 1);
}

bool WatchSignals() {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 &&
           ::sigaction(SIGINT, &action, nullptr) == 0;
}

void Echo(std::string_view text) {
    std::fprintf(stderr, "corvane: %.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace

int Daemon(const Args& args) {
    if (!args.empty()) {
        PrintError("usage: corvane-cli daemon");
        return 2;
    }
    if (!StartSession()) return 1;
    auto folder = util::DataFolder();
    if (!folder.ok()) {
        PrintError(folder.status().message());
        return 1;
    }
    // One scheduler per data folder, or every job would run twice.
    auto lock = jobs::FolderLock::Acquire(*folder);
    if (!lock.ok()) {
        PrintError(lock.status().message());
        return 1;
    }
    if (!WatchSignals()) {
        PrintError("cannot watch for SIGTERM");
        return 1;
    }

    jobs::HeadlessPrompts prompts;
    jobs::JobService service(*folder, jobs::SystemClock(), prompts, i18n::MainFormMessages());
    service.log().echo = Echo;
    engine::RunObserver quiet;
    engine::SystemPowerSwitch power;
    engine::RunEngine engine(service.table(), service.log(), service.messages(),
                             jobs::SystemClock(), power, quiet);
    service.setEngine(&engine);
    if (Status s = service.load(); !s.ok()) Echo(s.message());
    engine.setToolPaths(service.settings().archiverPath, service.settings().bulkCopyPath);
    Echo("working on " + *folder + " with " + std::to_string(service.table().rowCount()) + " jobs");

    QSocketNotifier signals(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signals, &QSocketNotifier::activated, [] {
        char byte = 0;
        while (::read(g_signalPipe[0], &byte, 1) > 0) {
        }
        Echo("stopping");
        QCoreApplication::quit();
    });
    service.scheduler().start();
    const int status = QCoreApplication::exec();
    service.scheduler().stop();
    service.setEngine(nullptr);
    return status;
}

}  // namespace corvane::cli
