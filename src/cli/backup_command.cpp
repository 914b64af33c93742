// corvane-cli backup ALIAS FOLDER [options]: one backup run now, outside
// the job table.

#include <cstdio>

#include "cli/commands.h"
#include "cli/run_session.h"
#include "jobs/job_lists.h"

namespace corvane::cli {

namespace {

constexpr const char* kBackupUsage =
    "usage: corvane-cli backup ALIAS FOLDER [--autodir] [--indexes] [--server-mode] "
    "[--one-archive] [--retention TEXT] [--type TEXT] [--user NAME --password-file FILE]";

}  // namespace

int Backup(const Args& args) {
    engine::BackupJob job;
    job.autoDir = false;
    job.withIndexes = false;
    job.types = std::string(jobs::kBackupTypes[0]);
    job.retention = std::string(jobs::kRetention.back());  // kept until deleted by hand
    Credentials credentials;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (const int taken = credentials.take(args, i); taken != 0) {
            if (taken < 0) return 1;
        } else if (a == "--autodir") {
            job.autoDir = true;
        } else if (a == "--indexes") {
            job.withIndexes = true;
        } else if (a == "--server-mode") {
            job.serverMode = true;
        } else if (a == "--one-archive") {
            job.oneArchive = true;
        } else if (a == "--retention" && hasValue) {
            job.retention = args[++i];
        } else if (a == "--type" && hasValue) {
            job.types = args[++i];
        } else if (a.rfind("--", 0) != 0) {
            positional.push_back(a);
        } else {
            PrintError(kBackupUsage);
            return 2;
        }
    }
    if (!CheckRunArguments(positional, credentials, kBackupUsage)) return 2;
    job.alias = positional[0];
    job.folder = positional[1];
    auto session = RunSession::OpenFor(job, credentials);
    if (!session) return 1;
    const engine::BackupRunResult result = engine::RunBackupJob(job, {}, session->context());
    session->finish();
    if (!result.ok) return 1;
    std::printf("%s\n", result.setFolder.c_str());
    return result.logError.ok() ? 0 : kExitLogNotWritten;
}

}  // namespace corvane::cli
