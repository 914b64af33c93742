/*
 * Implements AtomicFile as a small state machine (idle, open, failed, committed) that writes under
 * a temporary name and renames the result over the target, together with two helpers built on it.
 * Every kernel call goes through the FileOps pointer, so the same code runs against the system or
 * a substitute. open() chooses the temporary name, write() and commit() move the bytes and publish
 * them, and fail() and removeTemporary() undo a half-made file on any error. FlushToDisk flushes
 * in one batch the files committed with flushNow false.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

namespace corvane::util {

namespace {

// Keeps the temporary name within NAME_MAX (255) for long target names.
constexpr std::size_t kMaxNameInTemp = 200;
// open() gives up after this many name collisions (EEXIST). Any other error ends the attempts at
// once.
constexpr int kCreateAttempts = 100;

std::string SystemReason(int err) {
    // generic_category turns an errno value into the system's text, such as "No space left on
    // device".
    return std::generic_category().message(err);
}

// "<folder>/" of path ("" for a bare file name) and the name after it.
std::pair<std::string_view, std::string_view> SplitPath(std::string_view path) {
    // Splits at the last slash: "a/b/c" gives "a/b/" and "c", "c" gives "" and "c", and "a/" gives
    // an empty name.
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::string RandomSuffix() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Seeded once per thread from random_device, so threads never share an engine and need no
    // lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    // sizeof(kAlphabet) is 63 because it counts the terminating NUL, so subtracting 2 picks
    // indices 0 to 61, covering the 62 letters and digits.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof(kAlphabet)) - 2);
    std::string suffix(6, 'X');
    for (char& c : suffix) c = kAlphabet[pick(engine)];
    return suffix;
}

}  // namespace

AtomicFile::AtomicFile(std::string targetPath, mode_t mode, FileOps& ops)
    : target_(std::move(targetPath)), mode_(mode), ops_(&ops) {}

AtomicFile::~AtomicFile() {
    abandon();
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      mode_(other.mode_),
      ops_(other.ops_),
      fd_(std::exchange(other.fd_, -1)),
      inPlace_(other.inPlace_),
      state_(std::exchange(other.state_, State::kIdle)),
      error_(std::move(other.error_)) {
    // The moved-from object is left idle, with fd -1 and an empty temporary path, so its
    // destructor removes nothing that now belongs to this object.
    other.temp_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this != &other) {
        // The file this object had open is removed first; otherwise its temporary file and
        // descriptor would be lost when the fields are overwritten.
        abandon();
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
        other.temp_.clear();
        mode_ = other.mode_;
        ops_ = other.ops_;
        fd_ = std::exchange(other.fd_, -1);
        inPlace_ = other.inPlace_;
        state_ = std::exchange(other.state_, State::kIdle);
        error_ = std::move(other.error_);
    }
    return *this;
}

Status AtomicFile::retarget(std::string targetPath) {
    // Only the folder part must match: "d/a" may become "d/b", but not "e/b" or "d/". Two bare
    // names both have an empty folder and count as the same folder.
    if (SplitPath(targetPath).first != SplitPath(target_).first ||
        SplitPath(targetPath).second.empty()) {
        return Status::InvalidArgument("cannot put " + target_ + " at " + targetPath +
                                       ": not a file of the same folder");
    }
    target_ = std::move(targetPath);
    return Status::Ok();
}

Status AtomicFile::open() {
    if (state_ == State::kOpen) return Status::Failed(target_ + " is already open for writing");
    // A failed or committed object may be reopened; the old error is cleared so later calls stop
    // returning it.
    error_ = Status::Ok();
    state_ = State::kIdle;
    const auto [folder, name] = SplitPath(target_);
    if (name.empty()) {
        return Status::InvalidArgument("cannot write \"" + target_ + "\": not a file name");
    }
    if (inPlace_) {
        // O_TRUNC empties any existing file of that name. temp_ is set to the target, so a failure
        // or abandon() unlinks the target itself.
        const int fd = ops_->open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode_);
        if (fd >= 0) {
            fd_ = fd;
            temp_ = target_;
            state_ = State::kOpen;
            return Status::Ok();
        }
        error_ = Status::IoError("cannot create " + target_ + ": " + SystemReason(errno));
        state_ = State::kFailed;
        return error_;
    }
    std::string base(folder);
    base += '.';
    // Worked length: a 255-character name becomes "." + 200 + ".tmp-" + 6 = 212 characters, which
    // is within NAME_MAX.
    base += name.substr(0, kMaxNameInTemp);
    base += ".tmp-";
    int err = EEXIST;
    for (int attempt = 0; attempt < kCreateAttempts && err == EEXIST; ++attempt) {
        std::string candidate = base + RandomSuffix();
        // O_EXCL makes the kernel refuse an existing name, so a file left by another writer is
        // never reused or truncated; EEXIST leads to a new suffix.
        const int fd =
            ops_->open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_);
        if (fd >= 0) {
            fd_ = fd;
            temp_ = std::move(candidate);
            state_ = State::kOpen;
            return Status::Ok();
        }
        err = errno;
    }
    error_ = Status::IoError("cannot create a temporary file next to " + target_ + ": " +
                             SystemReason(err));
    state_ = State::kFailed;
    return error_;
}

Status AtomicFile::write(std::string_view bytes) {
    if (state_ != State::kOpen) {
        if (state_ == State::kFailed) return error_;
        return Status::Failed(target_ + " is not open for writing");
    }
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ops_->write(fd_, data, left);
        if (n < 0) {
            // An interrupted call wrote nothing and is retried. A short write advances data and
            // the loop writes the rest.
            if (errno == EINTR) continue;
            return fail("cannot write", errno);
        }
        // A regular file that accepts nothing is out of space in all but name.
        if (n == 0) return fail("cannot write", ENOSPC);
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return Status::Ok();
}

Status AtomicFile::commit(bool flushNow) {
    if (state_ != State::kOpen) {
        if (state_ == State::kFailed) return error_;
        return Status::Failed(target_ + " is not open for writing");
    }
    // The data is flushed before the rename, so after a crash the target never names a file whose
    // contents had not reached the disk.
    if (flushNow && ops_->fsync(fd_) != 0) return fail("cannot flush to disk", errno);
    // fd_ becomes -1 before close, so the fail() that follows a close error does not close the
    // same descriptor again.
    const int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close reports an error.
    if (ops_->close(fd) != 0) return fail("cannot close", errno);
    // When writing in place without a retarget, temp_ equals target_ and no rename is done.
    if (temp_ != target_ && ops_->rename(temp_.c_str(), target_.c_str()) != 0) {
        return fail("cannot replace", errno);
    }
    // temp_ is cleared before the state changes, so abandon() and the destructor can no longer
    // unlink what is now the target.
    temp_.clear();
    state_ = State::kCommitted;
    if (!flushNow) return Status::Ok();

    // Make the rename itself durable.
    const auto [folderView, name] = SplitPath(target_);
    const std::string folder = folderView.empty() ? std::string(".") : std::string(folderView);
    const int dirFd = ops_->open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    int err = 0;
    if (dirFd < 0) {
        err = errno;
    } else {
        // EINVAL means the filesystem cannot flush a folder and counts as success. The folder
        // descriptor is closed either way.
        if (ops_->fsync(dirFd) != 0 && errno != EINVAL) err = errno;
        ops_->close(dirFd);
    }
    // Nothing is removed here because temp_ is already empty. The target keeps the new bytes, and
    // later calls return this error until open().
    if (err != 0) {
        error_ = Status::IoError(target_ + " was replaced, but its folder " + folder +
                                 " could not be flushed to disk: " + SystemReason(err));
        state_ = State::kFailed;
        return error_;
    }
    return Status::Ok();
}

void AtomicFile::abandon() {
    // A failed object already removed its temporary file in fail(), and a committed one must keep
    // its target, so only the open state is undone.
    if (state_ != State::kOpen) return;
    removeTemporary();
    state_ = State::kIdle;
}

// err is evaluated by the caller before this call, so the close and unlink in removeTemporary
// cannot change the reason that is reported.
Status AtomicFile::fail(std::string_view what, int err) {
    removeTemporary();
    std::string message(what);
    message += ' ';
    message += target_;
    message += ": ";
    message += SystemReason(err);
    error_ = Status::IoError(std::move(message));
    state_ = State::kFailed;
    return error_;
}

void AtomicFile::removeTemporary() {
    // Errors from close and unlink are ignored, because this runs only on paths that already
    // report a failure or discard the file.
    if (fd_ >= 0) ops_->close(std::exchange(fd_, -1));
    if (!temp_.empty()) {
        ops_->unlink(temp_.c_str());
        temp_.clear();
    }
}

Status WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                           FileOps& ops) {
    // An early return leaves file to its destructor, which has nothing left to remove because a
    // failed step already removed the temporary file.
    AtomicFile file(path, mode, ops);
    if (Status s = file.open(); !s.ok()) return s;
    if (Status s = file.write(bytes); !s.ok()) return s;
    return file.commit();
}

Status FlushToDisk(const std::vector<std::string>& paths, FileOps& ops) {
    // Above this many files a flush of the file system costs less than a
    // flush of each file, and keeps the same promise.
    constexpr std::size_t kFilesForWholeFlush = 16;
    // Example: 20 files all in "out/" take one syncfs on "out/", while 20 files across two folders
    // take 20 file flushes and 2 folder flushes. An empty list skips both branches and returns Ok.
    if (paths.size() > kFilesForWholeFlush) {
        const auto folder = SplitPath(paths.front()).first;
        const bool oneFolder = std::all_of(paths.begin(), paths.end(), [&](const std::string& p) {
            return SplitPath(p).first == folder;
        });
        if (oneFolder) {
            const std::string f = folder.empty() ? std::string(".") : std::string(folder);
            const int fd = ops.open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
            if (fd < 0) return Status::IoError("cannot flush " + f + ": " + SystemReason(errno));
            const int rc = ops.syncfs(fd);
            // errno is saved before close so that close cannot replace the reason syncfs failed.
            const int err = errno;
            ops.close(fd);
            if (rc != 0) {
                return Status::IoError("cannot flush the files of " + f +
                                       " to disk: " + SystemReason(err));
            }
            return Status::Ok();
        }
    }
    std::vector<std::string> folders;
    auto flush = [&ops](const std::string& path, int flags) -> Status {
        const int fd = ops.open(path.c_str(), flags | O_CLOEXEC, 0);
        if (fd < 0) return Status::IoError("cannot flush " + path + ": " + SystemReason(errno));
        const int rc = ops.fsync(fd);
        const int err = errno;
        ops.close(fd);
        // EINVAL, from a filesystem that cannot flush this kind of file, counts as success here,
        // as it does in commit().
        if (rc != 0 && err != EINVAL) {
            return Status::IoError("cannot flush " + path + " to disk: " + SystemReason(err));
        }
        return Status::Ok();
    };
    for (const std::string& path : paths) {
        if (Status s = flush(path, O_RDONLY); !s.ok()) return s;
        const auto folder = SplitPath(path).first;
        std::string f = folder.empty() ? std::string(".") : std::string(folder);
        // Each folder is flushed once, after all the files, in the order it was first seen.
        if (std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(f);
    }
    for (const std::string& folder : folders) {
        if (Status s = flush(folder, O_RDONLY | O_DIRECTORY); !s.ok()) return s;
    }
    return Status::Ok();
}

}  // namespace corvane::util
