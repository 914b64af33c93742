#pragma once

// Only one scheduler may work on one data folder, or every job would run
// twice. FolderLock holds a kernel lock (flock) on a lock file in the data
// folder for as long as the object lives; the kernel drops it the moment the
// holder ends, killed or not, so no stale lock ever needs clearing.

#include <string>

#include "util/status.h"

namespace corvane::jobs {

class FolderLock {
public:
    static constexpr const char* kFileName = "scheduler.lock";

    // Takes the lock of dataFolder (with or without a trailing "/") and
    // writes this process's id into the lock file. When another holder has
    // it: Failed with "another Corvane scheduler (pid N) is already working
    // on <folder>". When the lock file cannot be opened: IoError naming it.
    // Never waits.
    static Result<FolderLock> Acquire(const std::string& dataFolder);

    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // Releases the lock.
    ~FolderLock();

    const std::string& path() const { return path_; }

private:
    FolderLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    void release();

    std::string path_;
    int fd_ = -1;
};

}  // namespace corvane::jobs
