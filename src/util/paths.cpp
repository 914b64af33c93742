#include "util/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "util/file_ops.h"

namespace corvane::util {
namespace fs = std::filesystem;

std::string SystemConfigDirectory() {
    return "/etc/";
}

std::string SystemProgramsDirectory() {
    return "/usr/bin/";
}

std::string ExeDirectory() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return {};
    return WithTrailingSlash(exe.parent_path().string());
}

std::string WithTrailingSlash(std::string_view path) {
    std::string result(path);
    if (!result.empty() && result.back() != '/') result.push_back('/');
    return result;
}

std::string ToForwardSlashes(std::string_view path) {
    std::string result(path);
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

std::int64_t FileSizeOf(const std::string& path) {
    return RegularFileSize(FileOps::System(), path);
}

namespace {

struct Search {
    QString wantedFolded;  // the wanted name, case-folded
    std::string bestPath;
    std::int64_t bestSize = -1;
};

bool NameMatches(const std::string& name, const std::string& wanted, const QString& wantedFolded) {
    if (name == wanted) return true;
    const QString decoded = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    // A name that is not valid UTF-8 decodes with replacement characters and
    // could then equal an unrelated name; only an exact match counts for it.
    if (decoded.toUtf8().toStdString() != name) return false;
    return decoded.toCaseFolded() == wantedFolded;
}

// folder has no trailing "/" ("" stands for the root).
void SearchFolder(const std::string& folder, const std::string& wanted, Search& search) {
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path("/") : fs::path(folder), ec);
    if (ec) return;  // unreadable or vanished: skipped

    std::vector<std::string> names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;  // keep what was listed before the error
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        struct stat own {};
        if (::lstat(path.c_str(), &own) != 0) continue;
        if (S_ISDIR(own.st_mode)) {
            // Folders with a dot in the name (hidden ones among them) are left
            // out; links are never followed, so the walk cannot loop.
            if (name.find('.') == std::string::npos) SearchFolder(path, wanted, search);
            continue;
        }
        if (!NameMatches(name, wanted, search.wantedFolded)) continue;
        struct stat target {};
        if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) continue;
        const auto size = static_cast<std::int64_t>(target.st_size);
        if (size > search.bestSize) {
            search.bestSize = size;
            search.bestPath = path;
        }
    }
}

}  // namespace

std::string FindFileOnDisk(const std::string& startFolder, const std::string& fileName) {
    if (fileName.empty()) return {};
    if (!startFolder.empty() && startFolder.back() == '.') return {};
    std::string folder = startFolder;
    if (!folder.empty() && folder.back() == '/') folder.pop_back();

    Search search;
    search.wantedFolded = QString::fromStdString(fileName).toCaseFolded();
    SearchFolder(folder, fileName, search);
    return search.bestPath;
}

namespace {

Status MakeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return Status::Ok();
    return Status::IoError("cannot create folder " + path + ": " + std::strerror(errno));
}

}  // namespace

std::string HomeFolder() {
    std::string home;
    if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
        home = env;
    } else {
        std::vector<char> buffer(16384);
        struct passwd entry {};
        struct passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr && found->pw_dir != nullptr) {
            home = found->pw_dir;
        }
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
}

Result<std::string> DataFolder() {
    std::string base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const std::string home = HomeFolder();
        if (home.empty()) {
            return Status::NotFound("cannot find the data folder: no home folder is known");
        }
        base = WithTrailingSlash(home) + ".local/share";
    }
    const std::string folder = WithTrailingSlash(base) + "Corvane";

    // Parents first, each created 0700 as the XDG rules ask; existing ones
    // are left as they are.
    for (std::size_t slash = folder.find('/', 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1)) {
        if (Status status = MakeFolder(folder.substr(0, slash)); !status.ok()) return status;
    }
    if (Status status = MakeFolder(folder); !status.ok()) return status;

    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return Status::IoError("cannot use data folder " + folder + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        return Status::IoError("cannot use data folder " + folder + ": " + std::strerror(ENOTDIR));
    }
    // mkdir's mode passes through the umask, and an older folder may be
    // looser: the job file's secrets live here, so only we may enter.
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        return Status::IoError("cannot set mode 0700 on data folder " + folder + ": " +
                               std::strerror(errno));
    }
    return folder + "/";
}

}  // namespace corvane::util
