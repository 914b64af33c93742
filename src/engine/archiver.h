#pragma once

// Packing a set's files with the external archiver (corvane-rar by default,
// or any program that takes rar's command lines) and unpacking them for a
// restore. The engine never reads archives itself; it starts the archiver
// with an argument vector and checks how it ended. The archiver opens the
// archive and its members itself; ops carries only the engine's own calls
// around it (removing an old archive, checking the new one is there, making
// the folder to unpack into).

#include <string>
#include <vector>

#include "util/file_ops.h"
#include "util/status.h"

namespace corvane::engine {

// The archiver to use when the settings name none: corvane-rar in the
// folder of the running program.
std::string DefaultArchiverPath();

// Packs files into archive and has the archiver delete them:
// `archiver a -o+ -df -ep ARCHIVE FILES...`. An archive of that name is
// removed first, so a reused set folder never keeps old members. A failure
// (the archiver missing, ending with a non-zero status, or leaving no
// archive) is an error naming the archive with the end of the archiver's
// output; the archiver keeps the files it could not pack.
Status PackFiles(const std::string& archiver, const std::string& archive,
                 const std::vector<std::string>& files,
                 util::FileOps& ops = util::FileOps::System());

// Extracts every member of archive into folder, created when missing:
// `archiver e -o+ ARCHIVE FOLDER`. Errors as for PackFiles.
Status UnpackArchive(const std::string& archiver, const std::string& archive,
                     const std::string& folder, util::FileOps& ops = util::FileOps::System());

}  // namespace corvane::engine
