#pragma once

// Starting external programs, with or without waiting for them.
//
// Every function takes the program and its arguments as separate texts and
// never goes through a shell: blanks, quotes and shell characters in an
// argument reach the program unchanged. A program name without "/" is looked
// up on PATH; one with "/" is used as it stands (relative to the current
// folder when it is not absolute).
//
// None of these functions throws. A program that cannot be started comes back
// as a result whose `started` is false and whose `error` names the program and
// the reason. They may be called from any thread; the waiting functions block
// the calling thread (without a time limit) and do not run its event loop.

#include <QtGlobal>
#include <string>
#include <utility>
#include <vector>

namespace corvane::util {

// The outcome of starting a program without waiting for it.
struct LaunchResult {
    bool started = false;
    qint64 pid = 0;     // the started process, when started
    std::string error;  // why it could not be started, when !started
};

// The outcome of running a program to its end.
struct ProcessResult {
    bool started = false;  // false: could not be started; error says why (program name + reason)
    bool crashed = false;  // ended by a signal
    int exitCode = -1;     // valid when started && !crashed
    std::string error;     // readable reason when !started or crashed
    std::string output;    // stdout+stderr merged as raw bytes; only the last 64 KiB are kept
    bool succeeded() const { return started && !crashed && exitCode == 0; }
};

// How much of a program's output ProcessResult::output keeps (its end).
inline constexpr std::size_t kKeptOutputBytes = 64 * 1024;

// The end of a program's output for an error message: at most maxBytes,
// never starting inside a UTF-8 sequence, blanks trimmed, "..." in front
// when cut; "" when the program said nothing.
std::string OutputTail(const std::string& output, std::size_t maxBytes = 512);

struct RunOptions {
    // Folder the program starts in; empty: the current folder.
    std::string workDir;
    // Written to the program's standard input, which is then closed. When
    // empty, standard input is the null device (reads end at once).
    std::string stdinData;
    // Variables set for the program on top of our own environment (a
    // process's environment is readable by its owner only, unlike its
    // arguments).
    std::vector<std::pair<std::string, std::string>> environment;
    // How long the program may run (RunCapturingOutput); past it, it is
    // killed and the result says so (crashed, error "... was stopped after
    // N s"). Negative: no limit.
    int timeoutMs = -1;
};

// Starts argv[0] with the arguments argv[1..] and does not wait. The program
// runs on its own (detached) and inherits our standard channels. An empty
// argv is an error value.
LaunchResult StartProgram(const std::vector<std::string>& argv);

// Opens a document, folder or address with the desktop's handler
// (xdg-open) and does not wait. Fails when xdg-open is not installed; a
// handler that fails later is not reported.
LaunchResult OpenWithDesktop(const std::string& pathOrAddress);

// Starts a program with arguments in workDir (empty: the current folder)
// and does not wait. A workDir that is not an accessible folder is an error
// value.
LaunchResult StartProgramIn(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workDir = {});

// Runs a program and waits, without a time limit, until it ends. The program
// shares our standard input, output and error (meant for interactive tools
// such as installers), so ProcessResult::output stays empty.
ProcessResult RunAndWait(const std::string& program, const std::vector<std::string>& args = {});

// Runs a program without terminal input and waits until it ends (or
// options.timeoutMs passes). Its standard output and error are read while it runs, so a
// program that writes a lot neither blocks nor makes us hold all it wrote;
// the last kKeptOutputBytes come back in ProcessResult::output. Output that
// processes started by the program write after it has ended is not read.
ProcessResult RunCapturingOutput(const std::string& program, const std::vector<std::string>& args,
                                 const RunOptions& options = {});

}  // namespace corvane::util
