/*
 * Runs real child processes, mostly small shell scripts, to check the process helpers: capturing
 * output with arguments, input, a working folder, crashes, time limits and start failures, and
 * waiting without capture, starting detached programs, opening a target through the desktop and
 * delaying while running events. Arguments that a shell would split or expand are used throughout,
 * so any shell interpretation would show in the recorded text. Programs that are not waited for
 * cannot report through output, so their scripts write a file that appears whole, and WaitForFile
 * polls for it with a bound.
 */
#include "util/process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "util/delay.h"

namespace corvane::util {
namespace {

using corvane::testing::ReadWholeFile;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

// Writes an executable shell script into dir and returns its path.
std::string WriteScript(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.file(name);
    // The "#!" line makes the system run the file with /bin/sh; the 0755 mode set next makes it
    // executable, without which starting it fails with Permission denied, as one test below relies
    // on.
    WriteWholeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// Detached programs finish on their own time: wait (bounded) for the file
// they write last.
std::optional<std::string> WaitForFile(const std::string& path) {
    // 500 tries 10 ms apart bound the wait near 5 s; nullopt tells the caller the file never
    // appeared. Reading at once is sound only because RecordArgs moves a finished file into place.
    for (int i = 0; i < 500; ++i) {
        if (std::filesystem::exists(path)) return ReadWholeFile(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// Sets an environment variable for one scope.

// Prints each argument in brackets, one a line, so splitting or shell
// interpretation would show.
constexpr const char* kEchoArgs = "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n";

// Script text for programs we do not wait for: what `first` prints, then the
// arguments as kEchoArgs prints them, go to "<script>.args", which appears
// whole (renamed into place).
std::string RecordArgs(const std::string& first = ":") {
    // "$0" is the script's own path. Output goes to "$0.tmp", and the mv then renames it within
    // the same folder, so "$0.args" exists only once complete. The default ":" does nothing;
    // RecordArgs("pwd -P") puts the working folder first.
    return "{ " + first + "; " +
           "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > \"$0.tmp\"\n"
           "mv \"$0.tmp\" \"$0.args\"\n";
}

TEST(RunCapturingOutputTest, PassesArgumentsUnchangedAndReportsExitCode) {
    TempDir dir;
    const std::string script = WriteScript(dir, "args.sh", std::string(kEchoArgs) + "exit 3\n");
    // Each value must arrive as exactly one unchanged argument: a space, an empty string, quotes,
    // "$HOME", "*" and "; rm -rf x" would all change if a shell were involved; the empty one
    // prints as "[]".
    const std::vector<std::string> args = {"a b", "", "it's", "$HOME", "*", "; rm -rf x", "\"q\""};

    const ProcessResult result = RunCapturingOutput(script, args);

    ASSERT_TRUE(result.started) << result.error;
    EXPECT_FALSE(result.crashed);
    EXPECT_EQ(result.exitCode, 3);
    // A non-zero exit code, here 3, counts as not succeeded even though the program started and
    // did not crash.
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.output, "[a b]\n[]\n[it's]\n[$HOME]\n[*]\n[; rm -rf x]\n[\"q\"]\n");
}

TEST(RunCapturingOutputTest, FindsProgramsOnPathAndMergesBothStreams) {
    // "sh" has no "/", so it must be looked up on PATH; standard error is merged into the same
    // output in the order the lines were written.
    const ProcessResult result =
        RunCapturingOutput("sh", {"-c", "echo out; echo err >&2; echo out2; exit 0"});
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "out\nerr\nout2\n");
}

TEST(RunCapturingOutputTest, FeedsStdinDataThenEndOfInput) {
    struct Case {
        const char* name;
        std::string input;
        std::string command;
        std::string expected;
    };
    // 1 << 20 is 1048576 bytes, the count wc is expected to print.
    const std::string big(1 << 20, 'x');
    const Case cases[] = {
        {"text comes through", "line one\nline two", "cat", "line one\nline two"},
        // Larger than a pipe holds: must be written while the program runs.
        {"a megabyte", big, "wc -c | tr -d ' '", "1048576\n"},
        // Without data, stdin is empty rather than our terminal: cat ends at once.
        {"no data", "", "cat; echo end", "end\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.stdinData = c.input;
        const ProcessResult result = RunCapturingOutput("/bin/sh", {"-c", c.command}, options);
        ASSERT_TRUE(result.succeeded()) << result.error;
        EXPECT_EQ(result.output, c.expected);
    }
}

TEST(RunCapturingOutputTest, ProgramThatIgnoresItsInputDoesNotHurtUs) {
    RunOptions options;
    // 4 << 20 is 4 MiB, more than a pipe holds, and the program exits without reading any of it;
    // the call must still return exit code 5 instead of blocking, and the test process must
    // survive the write to a pipe whose reader is gone.
    options.stdinData.assign(4 << 20, 'x');
    const ProcessResult result = RunCapturingOutput("/bin/sh", {"-c", "exit 5"}, options);
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.exitCode, 5);
}

// ru_maxrss is the peak resident size in KiB; since a peak never falls, the difference across one
// call shows only the growth that call caused.
long PeakResidentKiB() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(RunCapturingOutputTest, KeepsOnlyTheEndOfLargeOutputInFlatMemory) {
    TempDir dir;
    // 64 MB of output: far more than a pipe holds (a program whose output
    // nobody reads would block) and far more than we may hold.
    const std::string script = WriteScript(
        dir, "chatty.sh", "head -c 64000000 /dev/zero | tr '\\0' 'a'\necho\necho LAST LINE >&2\n");
    // Output is 64 MB, yet peak memory may grow by at most 16 * 1024 KiB, 16 MiB. The check is
    // skipped under AddressSanitizer, whose own memory use would swamp the measure.
    const long peakBefore = PeakResidentKiB();

    const ProcessResult result = RunCapturingOutput(script, {});

    ASSERT_TRUE(result.succeeded()) << result.error;
    if (!corvane::testing::kUnderAddressSanitizer) {
        EXPECT_LT(PeakResidentKiB() - peakBefore, 16 * 1024) << "KiB more at peak";
    }
    ASSERT_EQ(result.output.size(), kKeptOutputBytes);
    const std::string ending = "a\nLAST LINE\n";
    EXPECT_EQ(result.output.substr(result.output.size() - ending.size()), ending);
    // The first byte that is not 'a' is the newline from echo, just after the single 'a' that
    // starts the ending: with 100 kept bytes and a 12-byte ending, it sits at 89.
    EXPECT_EQ(result.output.find_first_not_of('a'), result.output.size() - ending.size() + 1);
}

TEST(RunCapturingOutputTest, RunsInTheGivenWorkingFolder) {
    TempDir dir;
    RunOptions options;
    options.workDir = dir.path().string();
    // pwd -P resolves links, so it is compared with the canonical path in case the temporary
    // folder is reached through one.
    const ProcessResult result = RunCapturingOutput("/bin/sh", {"-c", "pwd -P"}, options);
    ASSERT_TRUE(result.succeeded()) << result.error;
    EXPECT_EQ(result.output, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunCapturingOutputTest, ProgramKilledBySignalIsReportedAsCrash) {
    // $$ is the shell's own process id, so the shell kills itself with SIGKILL after writing
    // "before", which must still be in the output.
    const ProcessResult result = RunCapturingOutput("/bin/sh", {"-c", "echo before; kill -9 $$"});
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_TRUE(result.crashed);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_NE(result.error.find("/bin/sh"), std::string::npos) << result.error;
    EXPECT_NE(result.error.find("signal"), std::string::npos) << result.error;
    EXPECT_EQ(result.output, "before\n");
}

TEST(RunCapturingOutputTest, AProgramPastItsTimeIsStoppedAndSaysSo) {
    RunOptions options;
    // 300 ms is well below the 30 s sleep; exec makes sleep replace the shell, so stopping the
    // started process also ends the sleep. The expected message shows a 300 ms limit reported as
    // "1 s", and a timeout counts as a crash.
    options.timeoutMs = 300;
    QElapsedTimer clock;
    clock.start();
    const ProcessResult result =
        RunCapturingOutput("/bin/sh", {"-c", "echo started; exec sleep 30"}, options);
    EXPECT_LT(clock.elapsed(), 10000);
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_TRUE(result.crashed);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.error, "/bin/sh was stopped after 1 s");
    EXPECT_EQ(result.output, "started\n");
}

TEST(RunCapturingOutputTest, ProgramsThatCannotStartGiveTheirNameAndReason) {
    TempDir dir;
    const std::string notExecutable = dir.file("plain.txt");
    WriteWholeFile(notExecutable, "not a program\n");
    ::chmod(notExecutable.c_str(), 0644);
    const std::string missing = dir.file("missing-program");

    struct Case {
        std::string program;
        std::string workDir;
        std::string reason;  // expected inside the error besides the program name
    };
    // A missing absolute path gives the system's error text, a bare name absent from PATH gives
    // "not found on PATH", a 0644 file gives Permission denied, and a bad working folder gives the
    // error for that folder.
    const Case cases[] = {
        {missing, "", "No such file or directory"},
        {"corvane-no-such-program", "", "not found on PATH"},
        {notExecutable, "", "Permission denied"},
        {"/bin/true", dir.file("no-such-folder"), "No such file or directory"},
        {"/bin/true", notExecutable, "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " in '" + c.workDir + "'");
        RunOptions options;
        options.workDir = c.workDir;
        const ProcessResult result = RunCapturingOutput(c.program, {}, options);
        EXPECT_FALSE(result.started);
        EXPECT_FALSE(result.succeeded());
        EXPECT_NE(result.error.find(c.program), std::string::npos) << result.error;
        EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
        // find("") always matches at 0, so this check only bites in the cases with a working
        // folder.
        EXPECT_NE(result.error.find(c.workDir), std::string::npos) << result.error;
    }
    // An empty program name does not start.
    EXPECT_FALSE(RunCapturingOutput("", {}).started);
}

TEST(RunAndWaitTest, WaitsForTheEndAndReturnsTheExitCode) {
    TempDir dir;
    const std::string marker = dir.file("done");
    // The script sleeps 0.2 s before writing the marker, so finding the marker right after the
    // call shows it waited for the end.
    const std::string script =
        WriteScript(dir, "slow.sh", "sleep 0.2\necho \"$1\" > \"$2\"\nexit 4\n");

    const ProcessResult result = RunAndWait(script, {"finished", marker});

    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_EQ(ReadWholeFile(marker), "finished\n");  // written before RunAndWait returned
    EXPECT_TRUE(result.output.empty());
    EXPECT_TRUE(RunAndWait("/bin/true").succeeded());
}

TEST(RunAndWaitTest, MissingProgramIsAnErrorValue) {
    TempDir dir;
    const ProcessResult result = RunAndWait(dir.file("absent"));
    EXPECT_FALSE(result.started);
    EXPECT_NE(result.error.find(dir.file("absent")), std::string::npos) << result.error;
}

TEST(DetachedStartTest, StartProgramStartsWithoutWaiting) {
    TempDir dir;
    const std::string gate = dir.file("gate");
    // The program waits (a bounded time) for a file that only appears after
    // StartProgram has returned, so the call cannot have waited for it.
    const std::string script = WriteScript(dir, "detached.sh",
                                           "i=0\n"
                                           "while [ ! -e \"$1\" ] && [ $i -lt 1000 ]; do\n"
                                           "    sleep 0.01; i=$((i + 1))\n"
                                           "done\n"
                                           "shift\n" +
                                               RecordArgs());

    // The first element is the program. The gate path arrives as "$1", which the script shifts
    // away before recording, so only the last two arguments are written. The script waits at most
    // about 1000 * 10 ms for the gate.
    const LaunchResult launch = StartProgram({script, gate, "two words", "$x"});
    ASSERT_TRUE(launch.started) << launch.error;
    EXPECT_GT(launch.pid, 0);
    // The script is still blocked on the gate here, so no ".args" file yet shows the call returned
    // without waiting.
    EXPECT_FALSE(std::filesystem::exists(script + ".args"));
    WriteWholeFile(gate, "");

    const std::optional<std::string> args = WaitForFile(script + ".args");
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(*args, "[two words]\n[$x]\n");
}

TEST(DetachedStartTest, StartProgramInUsesTheWorkingFolder) {
    TempDir dir;
    TempDir work;
    const std::string script = WriteScript(dir, "where.sh", RecordArgs("pwd -P"));

    // "-t 00" must stay one argument with its space.
    const LaunchResult launch = StartProgramIn(script, {"-s", "-t 00"}, work.path().string());
    ASSERT_TRUE(launch.started) << launch.error;

    const std::optional<std::string> text = WaitForFile(script + ".args");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, std::filesystem::canonical(work.path()).string() + "\n[-s]\n[-t 00]\n");
}

TEST(DetachedStartTest, FailuresAreErrorValues) {
    TempDir dir;
    const LaunchResult empty = StartProgram({});
    EXPECT_FALSE(empty.started);
    EXPECT_FALSE(empty.error.empty());

    const LaunchResult missing = StartProgram({dir.file("absent"), "x"});
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.error.find(dir.file("absent")), std::string::npos) << missing.error;

    const LaunchResult badFolder = StartProgramIn("/bin/true", {}, dir.file("no-such-folder"));
    EXPECT_FALSE(badFolder.started);
    EXPECT_NE(badFolder.error.find("no-such-folder"), std::string::npos) << badFolder.error;
}

TEST(DetachedStartTest, OpenWithDesktopHandsTheTargetToXdgOpen) {
    TempDir bin;
    // This fake xdg-open is found first on PATH, and it records the arguments it receives.
    const std::string fake = WriteScript(bin, "xdg-open", RecordArgs());
    const char* oldPath = std::getenv("PATH");
    {
        // PATH is changed only within this block; it must be in force when the program is started,
        // not afterwards, since the block ends before the wait.
        ScopedEnv path("PATH", bin.path().string() + ":" + (oldPath ? oldPath : ""));
        // Spaces, ";" and "$(...)" must reach xdg-open as one unexpanded argument.
        const LaunchResult launch = OpenWithDesktop("/tmp/a report; $(date).pdf");
        ASSERT_TRUE(launch.started) << launch.error;
    }
    const std::optional<std::string> args = WaitForFile(fake + ".args");
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(*args, "[/tmp/a report; $(date).pdf]\n");

    TempDir emptyBin;
    // PATH holds only an empty folder, so xdg-open cannot be found, and the error must name it.
    ScopedEnv path("PATH", emptyBin.path().string());
    const LaunchResult missing = OpenWithDesktop("https://example.org/");
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.error.find("xdg-open"), std::string::npos) << missing.error;
}

TEST(DelayProcessingEventsTest, ZeroRunsPendingEventsOnce) {
    bool ran = false;
    // A queued call runs only once events are processed, so ran shows that a zero delay still
    // handles pending events.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&ran] { ran = true; }, Qt::QueuedConnection);
    DelayProcessingEvents(0);
    EXPECT_TRUE(ran);
}

TEST(DelayProcessingEventsTest, WaitsAtLeastTheTimeWhileRunningTimersAndSleeps) {
    int fired = 0;
    // The 20 ms timer lies inside the 200 ms wait and must fire exactly once during it.
    QTimer::singleShot(20, QCoreApplication::instance(), [&fired] { ++fired; });
    QElapsedTimer wall;
    wall.start();
    const std::clock_t cpuStart = std::clock();

    DelayProcessingEvents(200);

    // std::clock measures the process's CPU time, which stays low only if the wait sleeps instead
    // of spinning.
    const double cpuMs = 1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    EXPECT_GE(wall.elapsed(), 200);
    EXPECT_EQ(fired, 1);
    // A loop that spins instead of waiting would use about 200 ms of CPU.
    EXPECT_LT(cpuMs, 100.0);
}

TEST(DelayProcessingEventsTest, SleepsInAThreadWithoutEventLoop) {
    qint64 elapsed = 0;
    // A plain std::thread runs no Qt event loop, yet the call must still wait at least the full 50
    // ms.
    std::thread worker([&elapsed] {
        QElapsedTimer wall;
        wall.start();
        DelayProcessingEvents(50);
        elapsed = wall.elapsed();
    });
    worker.join();
    EXPECT_GE(elapsed, 50);
}

}  // namespace
}  // namespace corvane::util
