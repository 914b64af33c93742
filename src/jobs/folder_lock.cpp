/*
 * Takes the data folder's lock file exclusively, retrying only while something other than a
 * scheduler holds it, and uses the holder's pid and "what" text read from the lock to word the
 * refusal. Scheduler probes the same lock without waiting and reports the holder's pid only when
 * that holder is a scheduler.
 */
#include "jobs/folder_lock.h"

#include <thread>

#include "util/paths.h"

namespace corvane::jobs {

Result<FolderLock> FolderLock::Acquire(const std::string& dataFolder, std::string_view what,
                                       std::chrono::milliseconds wait) {
    const std::string folder = util::WithTrailingSlash(dataFolder);
    // The deadline is fixed once before the loop, so all retries together last about `wait`; with
    // the default zero wait, the first refusal by a non-scheduler is already past it and fails at
    // once.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        long holder = 0;
        std::string holderWhat;
        auto lock = util::FileLock::Take(folder + kFileName, util::FileLock::Mode::kExclusive,
                                         &holder, false, what, &holderWhat);
        if (lock.ok()) return FolderLock(std::move(*lock));
        // Only kFailed means the lock is held by another process; any other code, such as a lock
        // file that cannot be opened, is returned unchanged and never retried.
        if (lock.status().code() != StatusCode::kFailed) return lock.status();
        // A holder of 0 means its pid is unknown, so the pid text stays empty and the messages
        // leave it out.
        const std::string pid = holder > 0 ? "pid " + std::to_string(holder) : "";
        // A scheduler holds the folder for as long as it runs: no use waiting.
        // (Versions before this one wrote no "what": a holder that says
        // nothing is waited for as a command, then named as it is.)
        if (holderWhat == kScheduler) {
            std::string message = "another Corvane scheduler" +
                                  (pid.empty() ? "" : " (" + pid + ")") +
                                  " is already working on " + folder;
            if (what != kScheduler) {
                message +=
                    ", and does not answer on its control channel; stop it (systemctl --user "
                    "stop corvane) to change or run jobs";
            }
            return Status::Failed(std::move(message));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::string who = pid.empty() ? "" : pid;
            if (!holderWhat.empty()) who += (who.empty() ? "" : ": ") + holderWhat;
            // The wait is rounded up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2 s,
            // and 1 ms gives 1 s.
            return Status::Failed(
                "another Corvane program" + (who.empty() ? "" : " (" + who + ")") +
                " is working on " + folder +
                (wait.count() > 0
                     ? "; waited " + std::to_string((wait.count() + 999) / 1000) + " s for it"
                     : ""));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<long> FolderLock::Scheduler(const std::string& dataFolder) {
    long holder = 0;
    std::string holderWhat;
    auto lock = util::FileLock::Take(util::WithTrailingSlash(dataFolder) + kFileName,
                                     util::FileLock::Mode::kExclusive, &holder, false,
                                     "corvane-cli status", &holderWhat);
    // A lock taken here means nobody held it, and a lock held by a command counts as no scheduler;
    // the holder returned can be 0 when its pid is unknown.
    if (lock.ok() || holderWhat != kScheduler) return std::nullopt;
    return holder;
}

}  // namespace corvane::jobs
