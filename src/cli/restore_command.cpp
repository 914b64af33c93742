// corvane-cli restore ALIAS SETFOLDER [options]: one restore run now,
// outside the job table.

#include <cstdio>

#include "cli/commands.h"
#include "cli/progress.h"
#include "engine/run_engine.h"
#include "i18n/message_defaults.h"
#include "jobs/activity_log.h"
#include "jobs/settings.h"
#include "util/paths.h"

namespace corvane::cli {

namespace {

constexpr const char* kRestoreUsage =
    "usage: corvane-cli restore ALIAS SETFOLDER [--no-indexes] [--user NAME --password-file FILE]";

}  // namespace

int Restore(const Args& args) {
    engine::RestoreJob job;
    std::vector<std::string> positional;
    bool passwordGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--no-indexes") {
            job.withIndexes = false;
        } else if (a == "--user" && hasValue) {
            job.user = args[++i];
        } else if (a == "--password-file" && hasValue) {
            if (!ReadPasswordFile(args[++i], &job.password)) return 1;
            passwordGiven = true;
        } else if (a.rfind("--", 0) != 0) {
            positional.push_back(a);
        } else {
            PrintError(kRestoreUsage);
            return 2;
        }
    }
    if (positional.size() != 2 || positional[0].empty() || positional[1].empty()) {
        PrintError(kRestoreUsage);
        return 2;
    }
    if (!job.user.empty() && !passwordGiven) {
        PrintError("--user needs --password-file (a password never goes on the command line)");
        return 2;
    }
    job.alias = positional[0];
    job.setFolder = positional[1];

    if (!StartSession()) return 1;
    auto folder = util::DataFolder();
    if (!folder.ok()) {
        PrintError(folder.status().message());
        return 1;
    }
    jobs::Settings settings(*folder);
    if (Status s = settings.load(); !s.ok()) PrintError(s.message());
    job.archiverPath = settings.archiverPath;
    job.bulkCopyPath = settings.bulkCopyPath;

    jobs::ActivityLog log(*folder);
    if (Status s = log.load(settings.keepDays); !s.ok()) PrintError(s.message());
    // Ctrl-C or SIGTERM stops the run after the current table.
    if (!WatchStopSignals()) PrintError("cannot watch for SIGTERM; a signal ends the run abruptly");
    TerminalProgress progress;
    log.echo = [&progress](std::string_view text) {
        progress.finish();
        std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    };
    const i18n::TMemos messages = i18n::MainFormMessages();
    engine::RunContext context{log, messages, jobs::SystemClock(), progress};
    const engine::RestoreRunResult result = engine::RunRestoreJob(job, context);
    progress.finish();
    return result.ok ? 0 : 1;
}

}  // namespace corvane::cli
