#pragma once

// Only one scheduler may work on one data folder, or every job would run
// twice. FolderLock holds the lock file of the data folder (util::FileLock)
// for as long as the object lives.

#include <string>

#include "util/file_lock.h"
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

    const std::string& path() const { return lock_.path(); }

private:
    explicit FolderLock(util::FileLock lock) : lock_(std::move(lock)) {}

    util::FileLock lock_;
};

}  // namespace corvane::jobs
