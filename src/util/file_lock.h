#pragma once

// A kernel lock (flock) on a lock file, held for as long as the object
// lives; the kernel drops it the moment the holder ends, killed or not, so
// no stale lock ever needs clearing. An exclusive holder writes its process
// id into the file, so that a refused taker can name it. A lock may remove
// its file when its last holder lets go, so that folders are left as they
// were; takers then make sure they lock the file the path names.

#include <string>
#include <string_view>

#include "util/status.h"

namespace corvane::util {

class FileLock {
public:
    enum class Mode {
        kExclusive,  // one holder, and no shared ones
        kShared,     // any number of shared holders, no exclusive one
    };

    // Takes the lock of the file at path (made, mode 0600, when missing)
    // without waiting. When another holder has it: kFailed, with *holderPid
    // set to the exclusive holder's process id (0 when unknown or shared).
    // When the file cannot be opened or locked: IoError naming it.
    // removeWhenLast: the holder that releases the lock last removes the file.
    // An exclusive holder writes `what` (what it does, one line) after its
    // pid; a refused taker reads it into *holderWhat (empty when unknown).
    static Result<FileLock> Take(const std::string& path, Mode mode, long* holderPid = nullptr,
                                 bool removeWhenLast = false, std::string_view what = {},
                                 std::string* holderWhat = nullptr);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Releases the lock.
    ~FileLock();

    const std::string& path() const { return path_; }

private:
    FileLock(std::string path, int fd, bool exclusive, bool removeWhenLast)
        : path_(std::move(path)), fd_(fd), exclusive_(exclusive), removeWhenLast_(removeWhenLast) {}
    void release();

    std::string path_;
    int fd_ = -1;
    bool exclusive_ = false;
    bool removeWhenLast_ = false;
};

}  // namespace corvane::util
