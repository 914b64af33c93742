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

// Printed by ParseArgs under its error message whenever the arguments are refused.
constexpr const char* kBackupUsage =
    "usage: corvane-cli backup ALIAS FOLDER [--autodir] [--indexes] [--server-mode] "
    "[--one-archive] [--compress-level N] [--jobs N] [--retention TEXT] [--type TEXT] "
    "[--user NAME --password-file FILE]";

// A level of --compress-level: a whole number within the levels a backup writes.
std::optional<int> ParseCompressLevel(const std::string& text) {
    // The level is written only on a successful parse; the full-length check below rejects text
    // with anything after the digits, so "5x" or "5 " gives nullopt even though from_chars reads
    // the 5.
    int level = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), level);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Both bounds are inclusive: kNoCompression and kMaxCompressLevel themselves are accepted.
    if (level < dataset::kNoCompression || level > dataset::kMaxCompressLevel) return std::nullopt;
    return level;
}

}  // namespace

// Every argument is checked before the run session opens, so a usage error exits 2 without
// touching the data folder; the compression level and reader count not given fall back to the
// session's settings.
int Backup(const Args& args) {
    engine::BackupJob job;
    job.autoDir = false;
    job.withIndexes = false;
    // Defaults that --type and --retention replace below.
    job.types = std::string(jobs::kBackupTypes[0]);
    job.retention = std::string(jobs::kRetention.back());  // kept until deleted by hand
    // Exactly two positional arguments, the alias and then the folder.
    auto parsed = ParseArgs(args,
                            {{"autodir"},
                             {"indexes"},
                             {"server-mode"},
                             {"one-archive"},
                             {"compress-level", "N"},
                             {"jobs", "N"},
                             {"retention", "TEXT"},
                             {"type", "TEXT"},
                             Credentials::kUser,
                             Credentials::kPasswordFile},
                            kBackupUsage, 2, 2);
    if (!parsed) return 2;
    job.autoDir = parsed->has("autodir");
    job.withIndexes = parsed->has("indexes");
    job.serverMode = parsed->has("server-mode");
    job.oneArchive = parsed->has("one-archive");
    // Left empty when the option is absent, so the session's configured level applies later.
    std::optional<int> level;
    if (parsed->has("compress-level")) {
        level = ParseCompressLevel(parsed->value("compress-level"));
        if (!level) {
            PrintError("--compress-level takes a number from 0 (no compression) to " +
                       std::to_string(dataset::kMaxCompressLevel));
            return 2;
        }
    }
    std::optional<int> readers;
    if (!TakeJobsOption(*parsed, &readers)) return 2;
    // The given text is kept unless ChoiceFromEnglish maps it to a listed choice, in which case
    // the listed value is stored instead.
    if (parsed->has("retention")) {
        job.retention = parsed->value("retention");
        if (auto shipped =
                jobs::ChoiceFromEnglish("RECVOID", job.retention, jobs::JobKind::kBackup)) {
            job.retention = std::string(*shipped);
        }
    }
    if (parsed->has("type")) {
        job.types = parsed->value("type");
        if (auto shipped = jobs::ChoiceFromEnglish("TYPES", job.types, jobs::JobKind::kBackup)) {
            job.types = std::string(*shipped);
        }
    }
    // Failing to take the credentials exits 1; credentials that are incomplete count as a usage
    // error and exit 2.
    Credentials credentials;
    if (!credentials.take(*parsed)) return 1;
    if (!credentials.complete()) return 2;
    job.alias = parsed->positional()[0];
    job.folder = parsed->positional()[1];
    auto session = RunSession::OpenFor(job, credentials);
    if (!session) return 1;
    // Only known once the session is open, since the fallbacks come from its settings.
    job.compressLevel = level.value_or(session->settings().compressLevel);
    job.jobs = readers.value_or(session->settings().jobs);
    const engine::BackupRunResult result = engine::RunBackupJob(job, {}, session->context());
    // Finished before the result is checked, so it also runs after a failed backup.
    session->finish();
    if (!result.ok) return 1;
    std::printf("%s\n", result.setFolder.c_str());
    // A backup whose outcome may be missing from the activity log still prints its set folder but
    // exits with kExitLogNotWritten.
    return result.logError.ok() ? 0 : kExitLogNotWritten;
}

}  // namespace corvane::cli
