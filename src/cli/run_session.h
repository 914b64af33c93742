#pragma once

// What the run-now commands (backup, restore) share: the credential
// options, and the data folder's settings and activity log with the
// terminal's progress line, set up once.

#include <memory>
#include <string>
#include <vector>

#include "cli/cli_support.h"
#include "cli/progress.h"
#include "engine/run_engine.h"
#include "i18n/memos.h"
#include "jobs/activity_log.h"
#include "jobs/settings.h"

namespace corvane::cli {

// --user NAME and --password-file FILE.
struct Credentials {
    std::string user;
    std::string password;
    bool passwordGiven = false;

    // The two options as data, for a command's option list.
    static constexpr OptionSpec kUser{"user", "NAME"};
    static constexpr OptionSpec kPasswordFile{"password-file", "FILE"};
    // Takes --user and --password-file from parsed (reading the file);
    // false after printing why the file cannot be read.
    bool take(const ParsedArgs& parsed);
    // False, after printing why, when a user comes without a password file.
    bool complete() const;
};

class RunSession {
public:
    // The data folder's settings and log loaded (their errors printed, the
    // defaults kept), SIGTERM and SIGINT set to stop the run, the log echoed
    // to standard error. nullptr, after printing why, without a data folder.
    static std::unique_ptr<RunSession> Open();

    const jobs::Settings& settings() const { return settings_; }
    engine::RunContext& context() { return context_; }
    // Ends the progress line before the command's last output.
    void finish() { progress_.finish(); }

    // Opens the session for job: its credentials, and the archiver and
    // bulk-copy programs the settings name. nullptr as Open.
    template <class Job>
    static std::unique_ptr<RunSession> OpenFor(Job& job, const Credentials& credentials) {
        job.user = credentials.user;
        job.password = credentials.password;
        auto session = Open();
        if (session) {
            job.archiverPath = session->settings().archiverPath;
            job.bulkCopyPath = session->settings().bulkCopyPath;
        }
        return session;
    }

private:
    explicit RunSession(const std::string& folder);

    jobs::Settings settings_;
    jobs::ActivityLog log_;
    i18n::TMemos messages_;
    TerminalProgress progress_;
    engine::RunContext context_;
};

}  // namespace corvane::cli
