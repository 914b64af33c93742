#include "jobs/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "util/paths.h"

namespace corvane::jobs {

namespace {

// The holder's pid as written in the lock file; 0 when it cannot be read
// (the holder may not have written it yet).
long ReadHolderPid(int fd) {
    char buf[32];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    long pid = 0;
    auto [end, ec] = std::from_chars(buf, buf + n, pid);
    if (ec != std::errc() || end == buf) return 0;
    return pid;
}

Status WritePid(int fd) {
    const std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0) return Status::IoError(std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Status::IoError(std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    return Status::Ok();
}

}  // namespace

Result<FolderLock> FolderLock::Acquire(const std::string& dataFolder) {
    const std::string folder = util::WithTrailingSlash(dataFolder);
    std::string path = folder + kFileName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return Status::IoError("cannot open the scheduler lock " + path + ": " +
                               std::strerror(errno));
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        const long holder = err == EWOULDBLOCK ? ReadHolderPid(fd) : 0;
        ::close(fd);
        if (err != EWOULDBLOCK) {
            return Status::IoError("cannot lock " + path + ": " + std::strerror(err));
        }
        const std::string who = holder > 0 ? " (pid " + std::to_string(holder) + ")" : "";
        return Status::Failed("another Corvane scheduler" + who + " is already working on " +
                              folder);
    }
    // The pid only improves the message of a second start; the lock holds without it.
    (void)WritePid(fd);
    return FolderLock(std::move(path), fd);
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FolderLock::~FolderLock() {
    release();
}

void FolderLock::release() {
    if (fd_ < 0) return;
    // Empty the file first so no stale pid is ever shown; closing frees the lock.
    (void)::ftruncate(fd_, 0);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace corvane::jobs
