// corvane-cli backup ALIAS FOLDER [options]: one backup run now, outside
// the job table.

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/run_session.h"
#include "jobs/job_lists.h"
#include "jobs/settings.h"

namespace corvane::cli {

namespace {

constexpr const char* kBackupUsage =
    "usage: corvane-cli backup ALIAS FOLDER [--autodir] [--indexes] [--server-mode] "
    "[--one-archive] [--compress-level N] [--jobs N] [--retention TEXT] [--type TEXT] "
    "[--user NAME --password-file FILE]";

// A level of --compress-level: a whole number within the levels a backup writes.
std::optional<int> ParseCompressLevel(const std::string& text) {
    int level = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), level);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (level < dataset::kNoCompression || level > dataset::kMaxCompressLevel) return std::nullopt;
    return level;
}

// A count of --jobs: a whole number of readers from 1 up.
std::optional<int> ParseJobs(const std::string& text) {
    int jobs = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), jobs);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (jobs < 1 || jobs > jobs::Settings::kMaxJobs) return std::nullopt;
    return jobs;
}

}  // namespace

int Backup(const Args& args) {
    engine::BackupJob job;
    job.autoDir = false;
    job.withIndexes = false;
    job.types = std::string(jobs::kBackupTypes[0]);
    job.retention = std::string(jobs::kRetention.back());  // kept until deleted by hand
    Credentials credentials;
    std::vector<std::string> positional;
    std::optional<int> level;
    std::optional<int> readers;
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
        } else if (a == "--compress-level" && hasValue) {
            level = ParseCompressLevel(args[++i]);
            if (!level) {
                PrintError("--compress-level takes a number from 0 (no compression) to " +
                           std::to_string(dataset::kMaxCompressLevel));
                return 2;
            }
        } else if (a == "--jobs" && hasValue) {
            readers = ParseJobs(args[++i]);
            if (!readers) {
                PrintError("--jobs takes a number of connections from 1 to " +
                           std::to_string(jobs::Settings::kMaxJobs));
                return 2;
            }
        } else if (a == "--retention" && hasValue) {
            job.retention = args[++i];
            if (auto shipped =
                    jobs::ChoiceFromEnglish("RECVOID", job.retention, jobs::JobKind::kBackup)) {
                job.retention = std::string(*shipped);
            }
        } else if (a == "--type" && hasValue) {
            job.types = args[++i];
            if (auto shipped =
                    jobs::ChoiceFromEnglish("TYPES", job.types, jobs::JobKind::kBackup)) {
                job.types = std::string(*shipped);
            }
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
    job.compressLevel = level.value_or(session->settings().compressLevel);
    job.jobs = readers.value_or(session->settings().jobs);
    const engine::BackupRunResult result = engine::RunBackupJob(job, {}, session->context());
    session->finish();
    if (!result.ok) return 1;
    std::printf("%s\n", result.setFolder.c_str());
    return result.logError.ok() ? 0 : kExitLogNotWritten;
}

}  // namespace corvane::cli
