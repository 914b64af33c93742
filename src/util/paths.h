#pragma once

// Well-known folders, path text helpers and a recursive file search.
//
// A folder path returned here ends in "/". None of these functions throws;
// all are safe to call from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"

namespace corvane::util {

// Where the system's own settings live: "/etc/".
std::string SystemConfigDirectory();

// Where the system's programs live (systemctl among them): "/usr/bin/".
std::string SystemProgramsDirectory();

// The folder of the running executable, from /proc/self/exe, ending in "/".
// Empty when /proc cannot be read.
std::string ExeDirectory();

// path with "/" appended, unless path is empty or already ends in "/".
std::string WithTrailingSlash(std::string_view path);

// path with every "\" replaced by "/".
std::string ToForwardSlashes(std::string_view path);

// The size in bytes of the regular file at path (symbolic links followed);
// 0 when it is missing, unreadable or not a regular file.
std::int64_t FileSizeOf(const std::string& path);

// Searches startFolder and its subfolders for a regular file whose name
// equals fileName, ignoring letter case, and returns the largest one found
// (the first found among equally large ones) as folder + "/" + its name on
// disk; "" when there is none.
//
// Rules of the walk: a startFolder whose text ends in "." is not searched
// (pass "./" for the current folder); an empty startFolder means "/". Within
// each folder, entries are taken in byte order of their names. A subfolder
// is searched only when it is a real folder (symbolic links are never
// followed, so links cannot make the walk loop) and its name has no "." in
// it. Folders that cannot be read are skipped. Blocks until the walk ends.
std::string FindFileOnDisk(const std::string& startFolder, const std::string& fileName);

// The user's home folder without a trailing "/": $HOME when it is an
// absolute path, else the user database's entry; "" when neither is known.
std::string HomeFolder();

// The program's data folder, $XDG_DATA_HOME/Corvane/ (when XDG_DATA_HOME is
// unset or not absolute: $HOME/.local/share/Corvane/), ending in "/". It is
// created on demand with mode 0700, missing parents too, and an existing one
// is set to 0700. Fails, with the path and the system's reason, when it
// cannot be created or is not a folder.
Result<std::string> DataFolder();

}  // namespace corvane::util
