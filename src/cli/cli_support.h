#pragma once

// Small helpers shared by the commands of corvane-cli.

#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace corvane::cli {

using Args = std::vector<std::string>;

// The exit status of a run (backup, restore, job run) that did what it was
// asked but could not write all its lines to the activity log: the outcome
// may be missing there. A failed run exits 1 whatever happened to its log.
inline constexpr int kExitLogNotWritten = 4;
// The exit status of a restore (restore, job run) that completed with warnings.
inline constexpr int kExitWarnings = 3;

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
