/*
 * Implements the file-system interface as one-line forwards to the matching POSIX calls, plus a
 * folder listing. The path helpers are built on any FileOps, so each of their kernel steps goes
 * through calls that a test can override, and they report failure through errno as the system
 * calls do. System() hands out one leaked instance so that code running in static destructors can
 * still use it.
 */
#include "util/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace corvane::util {

FileOps::~FileOps() = default;

int FileOps::open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

ssize_t FileOps::read(int fd, void* data, size_t size) {
    return ::read(fd, data, size);
}

ssize_t FileOps::pread(int fd, void* data, size_t size, off_t offset) {
    return ::pread(fd, data, size, offset);
}

ssize_t FileOps::write(int fd, const void* data, size_t size) {
    return ::write(fd, data, size);
}

int FileOps::fstat(int fd, struct stat* st) {
    return ::fstat(fd, st);
}

int FileOps::syncfs(int fd) {
    return ::syncfs(fd);
}

int FileOps::fsync(int fd) {
    return ::fsync(fd);
}

ssize_t FileOps::pwrite(int fd, const void* data, size_t size, off_t offset) {
    return ::pwrite(fd, data, size, offset);
}

int FileOps::ftruncate(int fd, off_t length) {
    return ::ftruncate(fd, length);
}

int FileOps::close(int fd) {
    return ::close(fd);
}

int FileOps::stat(const char* path, struct stat* st) {
    return ::stat(path, st);
}

int FileOps::lstat(const char* path, struct stat* st) {
    return ::lstat(path, st);
}

int FileOps::rename(const char* from, const char* to) {
    return ::rename(from, to);
}

int FileOps::unlink(const char* path) {
    return ::unlink(path);
}

int FileOps::mkdir(const char* path, mode_t mode) {
    return ::mkdir(path, mode);
}

int FileOps::rmdir(const char* path) {
    return ::rmdir(path);
}

int FileOps::listFolder(const char* path, std::vector<FolderEntry>* entries) {
    // Cleared first, so after a failure *entries holds only entries read by this call.
    entries->clear();
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    // On success the DIR owns fd and closedir closes it; on failure fd is closed here, with errno
    // kept from fdopendir.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    int rc = 0;
    for (;;) {
        // readdir returns null both at the end and on an error; only a non-zero errno tells them
        // apart, so errno is reset before each call.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            if (errno != 0) rc = -1;
            break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool isDirectory = e->d_type == DT_DIR;
        bool isFile = e->d_type == DT_REG;
        if (e->d_type == DT_UNKNOWN) {
            // Some file systems leave the type to a stat of the entry.
            struct stat st {};
            // The stat does not follow links, so a link is neither a folder nor a file here, as
            // when the listing gives its type; a failed stat also leaves both false.
            const bool known = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
            isDirectory = known && S_ISDIR(st.st_mode);
            isFile = known && S_ISREG(st.st_mode);
        }
        entries->push_back(FolderEntry{std::string(name), isDirectory, isFile});
    }
    // errno is saved across closedir so that, with -1, the caller still sees the readdir error.
    const int err = errno;
    ::closedir(dir);
    errno = err;
    return rc;
}

FileOps& FileOps::System() {
    // Leaked on purpose: static destructors of other objects may still write files.
    static FileOps* const ops = new FileOps();
    return *ops;
}

bool IsRegularFile(FileOps& ops, const std::string& path) {
    struct stat st {};
    return ops.stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::int64_t RegularFileSize(FileOps& ops, const std::string& path) {
    struct stat st {};
    // Missing, unreadable and non-regular paths all give 0, the same as an empty file.
    if (ops.stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::int64_t>(st.st_size);
}

bool IsFolder(FileOps& ops, const std::string& path) {
    struct stat st {};
    return ops.stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularEntry(FileOps& ops, const std::string& folder, const FolderEntry& e) {
    if (e.isFile) return true;
    // A listing that says file is taken as it is, and a folder never counts; otherwise (a link or
    // an unknown type) folder + name is stat'ed with links followed.
    return !e.isDirectory && IsRegularFile(ops, folder + e.name);
}

Result<std::string> ReadFileBytes(FileOps& ops, const std::string& path) {
    auto failed = [&path](int err) {
        std::string message = "cannot read " + path + ": " + std::generic_category().message(err);
        if (err == ENOENT) return Status::NotFound(std::move(message));
        return Status::IoError(std::move(message));
    };
    const int fd = ops.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return failed(errno);
    std::string bytes;
    struct stat st {};
    // The size only reserves room: reading goes on until read returns 0, so a file that grows, or
    // that reports size 0, is still read whole.
    if (ops.fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ops.read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ops.close(fd);
            return failed(err);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ops.close(fd);
    return bytes;
}

int MakeFolders(FileOps& ops, const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Each prefix ending before a "/", then the whole path.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        // The search starts at index 1 so a leading "/" stays in the first prefix: "/a/b" tries /a
        // then /a/b, and "a/b/" tries a, a/b, then a/b/.
        const std::string part = path.substr(0, end);
        if (!part.empty() && ops.mkdir(part.c_str(), 0777) != 0) {
            const int err = errno;
            // A folder that another process made between the steps also lands here and counts as
            // success.
            if (err != EEXIST || !IsFolder(ops, part)) {
                // A file where a folder must go: say so, not "File exists".
                errno = err == EEXIST ? ENOTDIR : err;
                return -1;
            }
        }
        if (end == std::string::npos) return 0;
    }
}

int MakeUniqueFolder(FileOps& ops, const std::string& prefix, std::string* made) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One engine per thread, seeded once, so threads never share its state.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    // sizeof counts the terminating NUL, so the bound of 61 picks among the 62 letters and digits
    // only.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof(kAlphabet)) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = prefix;
        for (int i = 0; i < 6; ++i) candidate += kAlphabet[pick(engine)];
        if (ops.mkdir(candidate.c_str(), 0700) == 0) {
            *made = std::move(candidate);
            return 0;
        }
        // Only a name clash is retried; after 100 clashes the call fails with EEXIST, and *made is
        // set only on success.
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

int RemoveTree(FileOps& ops, const std::string& path) {
    struct stat st {};
    // lstat, so a link to a folder is unlinked, never followed; a path that is already gone counts
    // as removed.
    if (ops.lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode)) return ops.unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
    std::vector<FolderEntry> entries;
    if (ops.listFolder(path.c_str(), &entries) != 0) return -1;
    for (const FolderEntry& e : entries) {
        const std::string child = path + "/" + e.name;
        // The listing marks links as not folders, so they are unlinked; ENOENT from a child
        // removed in the meantime is ignored.
        const int rc = e.isDirectory ? RemoveTree(ops, child) : ops.unlink(child.c_str());
        if (rc != 0 && errno != ENOENT) return -1;
    }
    return ops.rmdir(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace corvane::util
