#include "jobs/folder_lock.h"

#include "util/paths.h"

namespace corvane::jobs {

Result<FolderLock> FolderLock::Acquire(const std::string& dataFolder) {
    const std::string folder = util::WithTrailingSlash(dataFolder);
    long holder = 0;
    auto lock = util::FileLock::Take(folder + kFileName, util::FileLock::Mode::kExclusive, &holder);
    if (lock.ok()) return FolderLock(std::move(*lock));
    if (lock.status().code() != StatusCode::kFailed) return lock.status();
    const std::string who = holder > 0 ? " (pid " + std::to_string(holder) + ")" : "";
    return Status::Failed("another Corvane scheduler" + who + " is already working on " + folder);
}

}  // namespace corvane::jobs
