// corvane-cli restore ALIAS SETFOLDER [options]: one restore run now,
// outside the job table.

#include "cli/commands.h"
#include "cli/run_session.h"

namespace corvane::cli {

namespace {

constexpr const char* kRestoreUsage =
    "usage: corvane-cli restore ALIAS SETFOLDER [--no-indexes] [--user NAME --password-file FILE]";

}  // namespace

int Restore(const Args& args) {
    engine::RestoreJob job;
    Credentials credentials;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (const int taken = credentials.take(args, i); taken != 0) {
            if (taken < 0) return 1;
        } else if (a == "--no-indexes") {
            job.withIndexes = false;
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
    if (!credentials.complete()) return 2;
    job.alias = positional[0];
    job.setFolder = positional[1];
    job.user = credentials.user;
    job.password = credentials.password;

    auto session = RunSession::Open();
    if (!session) return 1;
    job.archiverPath = session->settings().archiverPath;
    job.bulkCopyPath = session->settings().bulkCopyPath;
    const engine::RestoreRunResult result = engine::RunRestoreJob(job, session->context());
    session->finish();
    return result.ok ? 0 : 1;
}

}  // namespace corvane::cli
