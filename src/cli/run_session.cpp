/*
 * Gathers credentials from the parsed options and builds the shared session of a run-now command.
 * Open finds the data folder, loads the settings before the log, because the log's keep period
 * comes from the settings, and then installs the stop-signal watch. Last it routes the log's lines
 * to standard error through the progress line.
 */
#include "cli/run_session.h"

#include <cstdio>

#include "i18n/message_defaults.h"
#include "util/paths.h"

namespace corvane::cli {

bool Credentials::take(const ParsedArgs& parsed) {
    user = parsed.value(kUser.name);
    // Without --password-file the password stays empty and passwordGiven stays false, so
    // complete() refuses a user given alone.
    if (!parsed.has(kPasswordFile.name)) return true;
    if (!ReadPasswordFile(parsed.value(kPasswordFile.name), &password)) return false;
    passwordGiven = true;
    return true;
}

bool Credentials::complete() const {
    if (user.empty() || passwordGiven) return true;
    PrintError("--user needs --password-file (a password never goes on the command line)");
    return false;
}

RunSession::RunSession(const std::string& folder)
    : settings_(folder),
      log_(folder),
      messages_(i18n::MainFormMessages()),
      context_{log_, messages_, jobs::SystemClock(), progress_} {}

std::unique_ptr<RunSession> RunSession::Open() {
    if (!StartSession()) return nullptr;
    auto folder = util::DataFolder();
    if (!folder.ok()) {
        PrintError(folder.status().message());
        return nullptr;
    }
    std::unique_ptr<RunSession> session(new RunSession(*folder));
    // A settings or log load error is printed, but the session still opens with what was loaded.
    if (Status s = session->settings_.load(); !s.ok()) PrintError(s.message());
    if (Status s = session->log_.load(session->settings_.keepDays); !s.ok()) {
        PrintError(s.message());
    }
    // Ctrl-C or SIGTERM stops the run cleanly: it fails and says so.
    if (!WatchStopSignals()) PrintError("cannot watch for SIGTERM; a signal ends the run abruptly");
    TerminalProgress& progress = session->progress_;
    // The echo ends the redrawn progress line first, so a log line never lands in the middle of
    // it; the lambda holds a reference into the session.
    session->log_.echo = [&progress](std::string_view text) {
        progress.finish();
        std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    };
    session->log_.onWriteFailed = PrintLogWriteFailure;
    return session;
}

}  // namespace corvane::cli
