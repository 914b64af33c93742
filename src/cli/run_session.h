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

    // Takes args[i] (and its value, moving i past it) when it is one of the
    // two options: 1 taken, 0 not one of them, -1 an error already printed
    // (a password file that cannot be read).
    int take(const Args& args, std::size_t& i);
    // False, after printing why, when a user comes without a password file.
    bool complete() const;
};

// The arguments every run-now command ends with: exactly two non-empty
// positional ones (the alias and a folder) and complete credentials. False,
// after printing usage or why, when they are not (exit code 2).
bool CheckRunArguments(const std::vector<std::string>& positional, const Credentials& credentials,
                       const char* usage);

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
