#pragma once
// The size and checksum of each file a backup writes, taken as its bytes go
// out, so the manifest needs no second read of the set.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/set_commit.h"
#include "util/file_ops.h"

namespace corvane::engine {

// Forwards every call to the FileOps it wraps and follows the files
// created through it (open with O_CREAT and O_EXCL or O_TRUNC) that are
// written front to back: their size and XXH3-64 as the manifest lists
// them, kept under the name they have after renames. A file written out of
// order (pwrite, ftruncate), opened again for writing or removed is no
// longer known, and entryOf() says so; so does one written by another
// program. Safe to share between threads.
class WrittenFiles final : public util::ForwardingFileOps {
public:
    explicit WrittenFiles(util::FileOps& inner);
    ~WrittenFiles() override;

    // The manifest entry of the file at path as it was written and closed
    // here; nullopt when it is not known (see above).
    std::optional<ManifestEntry> entryOf(const std::string& path) const;

    int open(const char* path, int flags, mode_t mode) override;
    ssize_t write(int fd, const void* data, size_t size) override;
    ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override;
    int ftruncate(int fd, off_t length) override;
    int close(int fd) override;
    int rename(const char* from, const char* to) override;
    int unlink(const char* path) override;

private:
    struct Writing;
    void forget(int fd);

    mutable std::mutex mutex_;
    std::unordered_map<int, std::unique_ptr<Writing>> open_;  // by descriptor
    std::unordered_map<std::string, ManifestEntry> closed_;   // by path
};

}  // namespace corvane::engine
