#include "util/file_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

namespace corvane::util {

namespace {

// The holder's pid as written in the lock file, and what it said it does
// (the line after the pid); pid 0 when it cannot be read (the holder may not
// have written it yet) or names no running process (a writer that died left
// it while readers, who write none, hold the lock).
long ReadHolder(int fd, std::string* what) {
    char buf[256];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    long pid = 0;
    auto [end, ec] = std::from_chars(buf, buf + n, pid);
    if (ec != std::errc() || end == buf || pid <= 0) return 0;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return 0;
    if (what && end < buf + n && *end == '\n') {
        const std::string_view rest(end + 1, static_cast<std::size_t>(buf + n - end - 1));
        *what = std::string(rest.substr(0, rest.find('\n')));
    }
    return pid;
}

void WriteHolder(int fd, std::string_view what) {
    std::string text = std::to_string(::getpid()) + "\n";
    if (!what.empty()) text += std::string(what.substr(0, 200)) + "\n";
    if (::ftruncate(fd, 0) != 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// Whether fd is the file path names now (a last holder may have removed it
// between our open and our lock).
bool StillNamed(int fd, const std::string& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

Result<FileLock> FileLock::Take(const std::string& path, Mode mode, long* holderPid,
                                bool removeWhenLast, std::string_view what,
                                std::string* holderWhat) {
    if (holderPid) *holderPid = 0;
    if (holderWhat) holderWhat->clear();
    const bool exclusive = mode == Mode::kExclusive;
    for (int attempt = 0;; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return Status::IoError("cannot open the lock " + path + ": " + std::strerror(errno));
        }
        int rc;
        do {
            rc = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int err = errno;
            if (err == EWOULDBLOCK && (holderPid || holderWhat)) {
                const long pid = ReadHolder(fd, holderWhat);
                if (holderPid) *holderPid = pid;
            }
            ::close(fd);
            if (err != EWOULDBLOCK) {
                return Status::IoError("cannot lock " + path + ": " + std::strerror(err));
            }
            return Status::Failed(path + " is locked");
        }
        if (removeWhenLast && !StillNamed(fd, path)) {
            ::close(fd);
            if (attempt < 10) continue;
            return Status::IoError("cannot lock " + path + ": it keeps being replaced");
        }
        // The pid only improves the message of a refused taker; the lock holds without it.
        if (exclusive) WriteHolder(fd, what);
        return FileLock(path, fd, exclusive, removeWhenLast);
    }
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      exclusive_(other.exclusive_),
      removeWhenLast_(other.removeWhenLast_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        exclusive_ = other.exclusive_;
        removeWhenLast_ = other.removeWhenLast_;
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

void FileLock::release() {
    if (fd_ < 0) return;
    // The last holder is the one that can have the lock to itself: it
    // removes the file while it still holds it.
    if (removeWhenLast_ && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        (void)::unlink(path_.c_str());
    } else if (exclusive_) {
        // Empty the file first so no stale pid is ever shown; closing frees the lock.
        (void)::ftruncate(fd_, 0);
    }
    ::close(fd_);
    fd_ = -1;
}

}  // namespace corvane::util
