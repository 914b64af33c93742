#include "util/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <cerrno>
#include <cstring>

namespace corvane::util {
namespace {

QStringList ToQStringList(const std::vector<std::string>& texts) {
    QStringList list;
    list.reserve(static_cast<qsizetype>(texts.size()));
    for (const std::string& text : texts) list.append(QString::fromStdString(text));
    return list;
}

std::string Quoted(const std::string& program) {
    return "\"" + program + "\"";
}

// Qt reports a failed exec as "execvp: <reason>"; the reason alone reads better.
std::string StartFailureReason(const QProcess& process) {
    std::string reason = process.errorString().toStdString();
    if (reason.rfind("exec", 0) == 0) {
        const std::size_t colon = reason.find(": ");
        if (colon != std::string::npos) reason.erase(0, colon + 2);
    }
    return reason;
}

// Checks what QProcess would otherwise report as "Unknown error" or only
// after a fork: an empty program name, a program missing from PATH, and a
// working folder that cannot be entered. Returns the error text, or "" when
// the start may go ahead.
std::string CheckBeforeStart(const std::string& program, const std::string& workDir) {
    if (program.empty()) return "cannot start a program: no program name given";
    if (program.find('/') == std::string::npos &&
        QStandardPaths::findExecutable(QString::fromStdString(program)).isEmpty()) {
        return "cannot start " + Quoted(program) + ": not found on PATH";
    }
    if (!workDir.empty()) {
        struct stat info {};
        int err = 0;
        if (::stat(workDir.c_str(), &info) != 0) {
            err = errno;
        } else if (!S_ISDIR(info.st_mode)) {
            err = ENOTDIR;
        } else if (::access(workDir.c_str(), X_OK) != 0) {
            err = errno;
        }
        if (err != 0) {
            return "cannot start " + Quoted(program) + " in " + workDir + ": " + std::strerror(err);
        }
    }
    return {};
}

LaunchResult StartDetached(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workDir) {
    LaunchResult result;
    result.error = CheckBeforeStart(program, workDir);
    if (!result.error.empty()) return result;

    QProcess process;
    process.setProgram(QString::fromStdString(program));
    process.setArguments(ToQStringList(args));
    if (!workDir.empty()) process.setWorkingDirectory(QString::fromStdString(workDir));
    qint64 pid = 0;
    if (!process.startDetached(&pid)) {
        result.error = "cannot start " + Quoted(program) + ": " + StartFailureReason(process);
        return result;
    }
    result.started = true;
    result.pid = pid;
    return result;
}

// Keeps the last kKeptOutputBytes of everything appended, trimming in
// batches so that a long stream costs linear time.
class OutputKeeper {
public:
    void Append(const QByteArray& bytes) {
        if (bytes.isEmpty()) return;
        text_.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        if (text_.size() > 2 * kKeptOutputBytes) Trim();
    }
    std::string Take() {
        Trim();
        return std::move(text_);
    }

private:
    void Trim() {
        if (text_.size() > kKeptOutputBytes) text_.erase(0, text_.size() - kKeptOutputBytes);
    }
    std::string text_;
};

void FillEndState(const QProcess& process, const std::string& program, ProcessResult& result) {
    if (process.exitStatus() == QProcess::CrashExit) {
        result.crashed = true;
        // On Unix QProcess puts the signal number into exitCode for a crash.
        const int signal = process.exitCode();
        result.error = Quoted(program) + " was ended by a signal";
        if (signal > 0 && signal < 128) {
            result.error += " (" + std::to_string(signal) + ", " + strsignal(signal) + ")";
        }
        return;
    }
    result.exitCode = process.exitCode();
}

bool StartAndWaitForStart(QProcess& process, const std::string& program,
                          const std::vector<std::string>& args, ProcessResult& result) {
    process.setProgram(QString::fromStdString(program));
    process.setArguments(ToQStringList(args));
    process.start();
    if (!process.waitForStarted(-1)) {
        result.error = "cannot start " + Quoted(program) + ": " + StartFailureReason(process);
        return false;
    }
    result.started = true;
    return true;
}

}  // namespace

LaunchResult StartProgram(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        LaunchResult result;
        result.error = "cannot start a program: empty command";
        return result;
    }
    return StartDetached(argv.front(), {argv.begin() + 1, argv.end()}, {});
}

LaunchResult OpenWithDesktop(const std::string& pathOrAddress) {
    return StartDetached("xdg-open", {pathOrAddress}, {});
}

LaunchResult StartProgramIn(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workDir) {
    return StartDetached(program, args, workDir);
}

ProcessResult RunAndWait(const std::string& program, const std::vector<std::string>& args) {
    ProcessResult result;
    result.error = CheckBeforeStart(program, {});
    if (!result.error.empty()) return result;

    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    if (!StartAndWaitForStart(process, program, args, result)) return result;
    process.waitForFinished(-1);
    FillEndState(process, program, result);
    return result;
}

ProcessResult RunCapturingOutput(const std::string& program, const std::vector<std::string>& args,
                                 const RunOptions& options) {
    ProcessResult result;
    result.error = CheckBeforeStart(program, options.workDir);
    if (!result.error.empty()) return result;

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (options.stdinData.empty()) process.setStandardInputFile(QProcess::nullDevice());
    if (!options.workDir.empty()) {
        process.setWorkingDirectory(QString::fromStdString(options.workDir));
    }
    if (!options.environment.empty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : options.environment) {
            environment.insert(QString::fromStdString(name), QString::fromStdString(value));
        }
        process.setProcessEnvironment(environment);
    }
    if (!StartAndWaitForStart(process, program, args, result)) return result;

    if (!options.stdinData.empty()) {
        // QProcess feeds this to the program while we wait below. A program
        // that ends without reading all of it only causes a write error here,
        // not a SIGPIPE; its exit status tells the caller what happened.
        process.write(options.stdinData.data(), static_cast<qint64>(options.stdinData.size()));
        process.closeWriteChannel();
    }

    // waitForReadyRead returns after each read of at most a pipe's worth, so
    // draining after every return keeps memory flat whatever the program
    // writes. It returns false when the program has ended (and on transient
    // errors such as a refused stdin write, hence the state check).
    OutputKeeper tail;
    QElapsedTimer clock;
    clock.start();
    bool timedOut = false;
    while (true) {
        int wait = -1;
        if (options.timeoutMs >= 0) {
            const qint64 left = options.timeoutMs - clock.elapsed();
            if (left <= 0) {
                timedOut = true;
                process.kill();
                process.waitForFinished(-1);
                break;
            }
            wait = static_cast<int>(left);
        }
        if (process.waitForReadyRead(wait)) {
            tail.Append(process.readAll());
            continue;
        }
        if (process.state() == QProcess::NotRunning) break;
    }
    tail.Append(process.readAll());
    result.output = tail.Take();
    FillEndState(process, program, result);
    if (timedOut) {
        result.crashed = true;
        result.error = program + " was stopped after " +
                       std::to_string((options.timeoutMs + 999) / 1000) + " s";
    }
    return result;
}

std::string OutputTail(const std::string& output, std::size_t maxBytes) {
    std::size_t from = output.size() > maxBytes ? output.size() - maxBytes : 0;
    while (from < output.size() && (static_cast<unsigned char>(output[from]) & 0xC0) == 0x80)
        ++from;
    const std::size_t first = output.find_first_not_of(" \t\r\n", from);
    if (first == std::string::npos) return {};
    const std::size_t last = output.find_last_not_of(" \t\r\n");
    return (from > 0 ? "..." : "") + output.substr(first, last - first + 1);
}

}  // namespace corvane::util
