#pragma once

// Small helpers shared by the commands of corvane-cli.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/control_channel.h"
#include "util/status.h"

namespace corvane::cli {

using Args = std::vector<std::string>;

// The exit status of a run (backup, restore, job run) that did what it was
// asked but could not write all its lines to the activity log: the outcome
// may be missing there. A failed run exits 1 whatever happened to its log.
inline constexpr int kExitLogNotWritten = 4;
// The exit status of a restore (restore, job run) that completed with warnings.
inline constexpr int kExitWarnings = 3;
// The exit status when there was nothing to do: the job, alias or set named
// is not there, or nothing runs to stop. (3 stays a restore's warnings, which
// scripts rely on.)
inline constexpr int kExitNothingDone = 5;

// One option a command takes, as data: its name without "--" and the name
// of its value (nullptr for a flag).
struct OptionSpec {
    const char* name;
    const char* value = nullptr;
};

// A command's arguments parsed against its options (QCommandLineParser:
// "--name value" and "--name=value", "--" ends the options).
class ParsedArgs {
public:
    bool has(std::string_view name) const { return values_.count(std::string(name)) > 0; }
    // The last value given (options given twice: the last one counts).
    std::string value(std::string_view name) const;
    // Every value given, in order.
    std::vector<std::string> values(std::string_view name) const;
    // The flags and options in the order the declarations list them.
    const std::vector<std::string>& given() const { return given_; }
    const std::vector<std::string>& positional() const { return positional_; }

private:
    friend std::optional<ParsedArgs> ParseArgs(const Args&, const std::vector<OptionSpec>&,
                                               std::string_view, std::size_t, std::size_t);
    std::map<std::string, std::vector<std::string>> values_;
    std::vector<std::string> given_;
    std::vector<std::string> positional_;
};

// Parses args against the command's options; between minPositional and
// maxPositional non-empty positional arguments. nullopt after printing what
// is wrong and the usage (exit status 2).
std::optional<ParsedArgs> ParseArgs(const Args& args, const std::vector<OptionSpec>& options,
                                    std::string_view usage, std::size_t minPositional = 0,
                                    std::size_t maxPositional = 0);

// --jobs N when given: a number of connections from 1 to
// jobs::Settings::kMaxJobs into *jobs. false after printing what is wrong
// (exit status 2).
bool TakeJobsOption(const ParsedArgs& parsed, std::optional<int>* jobs);

// The data folder and its running scheduler's control channel (client
// nullptr when no scheduler answers), after StartSession(); nullopt after
// printing why (exit status 1).
struct SchedulerChannel {
    std::string folder;
    std::unique_ptr<jobs::ControlClient> client;
};
std::optional<SchedulerChannel> ReachScheduler();

// Prints a failed activity-log write on standard error.
void PrintLogWriteFailure(const Status& status);

// "corvane-cli: message" on standard error.
void PrintError(const std::string& message);
// For commands that take no arguments: false, after printing "usage:
// corvane-cli command", when args holds any.
bool TakesNoArguments(const Args& args, std::string_view command);
// Work done once before any command that touches the data folder; false
// (after printing why) when the data folder cannot be made.
bool StartSession();
// Whether a NAME=value line holds a secret (PASSWORD, PWD), which is never printed.
bool IsSecretParam(std::string_view line);
// Reads the first line of a password file (the password never goes on the
// command line); false after printing why.
bool ReadPasswordFile(const std::string& path, std::string* password);

// Makes SIGTERM and SIGINT ask the running backup to stop (it stops at its
// next check, fails cleanly and logs so) and writes a byte into a pipe
// whose read end SignalPipe() gives, for an event loop to watch. False
// when the handlers cannot be installed.
bool WatchStopSignals();
// Makes SIGHUP write its number to the same pipe as the stop signals (and
// nothing else: it stops no run). False when it cannot be watched.
bool WatchReloadSignal();
// Whether SIGTERM or SIGINT came since WatchStopSignals().
bool StopSignalled();
// The read end of the signal pipe (-1 before WatchStopSignals()).
int SignalPipe();

}  // namespace corvane::cli
