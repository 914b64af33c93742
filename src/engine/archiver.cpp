#include "engine/archiver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "util/paths.h"
#include "util/process.h"

namespace corvane::engine {

namespace {

// The last lines of what the archiver said, for the log.
std::string OutputTail(const std::string& output) {
    constexpr std::size_t kKeep = 400;
    std::string tail = output.size() > kKeep ? output.substr(output.size() - kKeep) : output;
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    return tail;
}

Status RunArchiver(const std::string& archiver, const std::vector<std::string>& args,
                   const std::string& what) {
    const util::ProcessResult r = util::RunHiddenAndWait(archiver, args);
    if (!r.started || r.crashed) return Status::Failed(what + ": " + r.error);
    if (r.exitCode != 0) {
        std::string message =
            what + ": " + archiver + " ended with status " + std::to_string(r.exitCode);
        const std::string tail = OutputTail(r.output);
        if (!tail.empty()) message += ": " + tail;
        return Status::Failed(message);
    }
    return Status::Ok();
}

}  // namespace

std::string DefaultArchiverPath() {
    return util::WithTrailingBackslash(util::ExeDirectory()) + "corvane-rar";
}

Status PackFiles(const std::string& archiver, const std::string& archive,
                 const std::vector<std::string>& files) {
    const QString path = QString::fromStdString(archive);
    if (QFileInfo::exists(path) && !QFile::remove(path)) {
        return Status::IoError("cannot pack " + archive + ": the old archive cannot be removed");
    }
    std::vector<std::string> args{"a", "-o+", "-df", "-ep", archive};
    args.insert(args.end(), files.begin(), files.end());
    if (Status s = RunArchiver(archiver, args, "cannot pack " + archive); !s.ok()) return s;
    if (!QFileInfo::exists(path)) {
        return Status::Failed("cannot pack " + archive + ": " + archiver + " made no archive");
    }
    return Status::Ok();
}

Status UnpackArchive(const std::string& archiver, const std::string& archive,
                     const std::string& folder) {
    if (!QDir().mkpath(QString::fromStdString(folder))) {
        return Status::IoError("cannot unpack " + archive + ": cannot create " + folder);
    }
    return RunArchiver(archiver, {"e", "-o+", archive, folder}, "cannot unpack " + archive);
}

}  // namespace corvane::engine
