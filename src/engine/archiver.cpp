/*
 * Runs an external archiver program to pack files into an archive or to unpack one into a folder.
 * Each outcome is reported as a Status: a process that did not start or crashed gives its error
 * text, and a non-zero exit gives the code plus the tail of its output.
 */
#include "engine/archiver.h"

#include <cerrno>
#include <cstring>

#include "util/paths.h"
#include "util/process.h"

namespace corvane::engine {

namespace {

Status RunArchiver(const std::string& archiver, const std::vector<std::string>& args,
                   const std::string& what) {
    const util::ProcessResult r = util::RunCapturingOutput(archiver, args);
    if (!r.started || r.crashed) return Status::Failed(what + ": " + r.error);
    if (r.exitCode != 0) {
        std::string message =
            what + ": " + archiver + " ended with status " + std::to_string(r.exitCode);
        const std::string tail = util::OutputTail(r.output);
        if (!tail.empty()) message += ": " + tail;
        return Status::Failed(message);
    }
    return Status::Ok();
}

}  // namespace

std::string DefaultArchiverPath() {
    return util::WithTrailingSlash(util::ExeDirectory()) + "corvane-rar";
}

Status PackFiles(const std::string& archiver, const std::string& archive,
                 const std::vector<std::string>& files, util::FileOps& ops) {
    // Any old archive is removed first; a file that is already absent (ENOENT) is fine. This way,
    // the check after the run can only find an archive that this run made.
    if (ops.unlink(archive.c_str()) != 0 && errno != ENOENT) {
        return Status::IoError("cannot pack " + archive + ": the old archive cannot be removed");
    }
    std::vector<std::string> args{"a", "-o+", "-df", "-ep", archive};
    args.insert(args.end(), files.begin(), files.end());
    if (Status s = RunArchiver(archiver, args, "cannot pack " + archive); !s.ok()) return s;
    struct stat st {};
    // A zero exit status is not taken as enough: the archive file must also exist.
    if (ops.stat(archive.c_str(), &st) != 0) {
        return Status::Failed("cannot pack " + archive + ": " + archiver + " made no archive");
    }
    return Status::Ok();
}

Status UnpackArchive(const std::string& archiver, const std::string& archive,
                     const std::string& folder, util::FileOps& ops) {
    // The target folder and its parents are made before the archiver runs, and errno from that
    // attempt goes into the message.
    if (util::MakeFolders(ops, folder) != 0) {
        return Status::IoError("cannot unpack " + archive + ": cannot create " + folder + ": " +
                               std::strerror(errno));
    }
    return RunArchiver(archiver, {"e", "-o+", archive, folder}, "cannot unpack " + archive);
}

}  // namespace corvane::engine
