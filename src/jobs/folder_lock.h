#pragma once

// Only one scheduler may work on one data folder, or every job would run
// twice. FolderLock holds the lock file of the data folder (util::FileLock)
// for as long as the object lives.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/file_lock.h"
#include "util/status.h"

namespace corvane::jobs {

class FolderLock {
public:
    static constexpr const char* kFileName = "scheduler.lock";
    // What a scheduler (the daemon, the window) writes into the lock file.
    static constexpr std::string_view kScheduler = "scheduler";

    // Takes the lock of dataFolder (with or without a trailing "/") and
    // writes this process's id and `what` (kScheduler, or the command that
    // changes the jobs, e.g. "corvane-cli job add") into the lock file.
    // Held by a scheduler: Failed at once, "another Corvane scheduler (pid
    // N) is already working on <folder>" (and, for a command, how to stop
    // it). Held by anything else (a command changing the jobs): tried again
    // until `wait` has passed, then Failed naming the holder and what it
    // does. When the lock file cannot be opened: IoError naming it.
    static Result<FolderLock> Acquire(const std::string& dataFolder,
                                      std::string_view what = kScheduler,
                                      std::chrono::milliseconds wait = {});

    // The process id of the scheduler working on dataFolder (at least 1;
    // 0 when its id is not known), or nullopt when none is.
    static std::optional<long> Scheduler(const std::string& dataFolder);

    const std::string& path() const { return lock_.path(); }

private:
    explicit FolderLock(util::FileLock lock) : lock_(std::move(lock)) {}

    util::FileLock lock_;
};

}  // namespace corvane::jobs
