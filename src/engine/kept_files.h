#pragma once
// The bytes of a set's small files, kept from their first whole read, so a
// restore that reads each file several times (the manifest check, the
// headers, the table scripts, the load) opens it once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/file_ops.h"

namespace corvane::engine {

// Forwards every call to the FileOps it wraps. A file opened read-only and
// read through front to back to its end (read, no pread), at most
// kMaxFileBytes long, is kept in memory when closed, up to kMaxKeptBytes in
// all; later opens of the same path are served from memory with
// descriptors of its own (never a real one), and so are stat and fstat. So
// a run reads exactly the bytes it read first: a restore loads what its
// manifest check hashed. Opening the path for writing, renaming or
// removing it (or a folder above it) through here drops what is kept of it.
// Safe to share between threads.
class KeptFiles final : public util::ForwardingFileOps {
public:
    static constexpr std::size_t kMaxFileBytes = 64 * 1024;
    static constexpr std::size_t kMaxKeptBytes = 32u << 20;

    explicit KeptFiles(util::FileOps& inner);
    ~KeptFiles() override;

    // How many bytes are kept now.
    std::size_t keptBytes() const;

    int open(const char* path, int flags, mode_t mode) override;
    ssize_t read(int fd, void* data, size_t size) override;
    ssize_t pread(int fd, void* data, size_t size, off_t offset) override;
    ssize_t write(int fd, const void* data, size_t size) override;
    ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override;
    int fstat(int fd, struct stat* st) override;
    int fsync(int fd) override;
    int syncfs(int fd) override;
    int ftruncate(int fd, off_t length) override;
    int close(int fd) override;
    int stat(const char* path, struct stat* st) override;
    int rename(const char* from, const char* to) override;
    int unlink(const char* path) override;
    int rmdir(const char* path) override;

private:
    struct Kept;
    struct Reading;
    struct Served;

    bool isServed(int fd) const { return fd >= kFirstServedFd; }
    // The served file of fd, or nullptr with errno EBADF; under mutex_.
    Served* servedFile(int fd);
    void drop(const std::string& path);  // the path and everything under it
    // A descriptor the system never hands out: fs.nr_open stays below 2^30.
    static constexpr int kFirstServedFd = 1 << 30;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const Kept>> kept_;  // by path
    std::unordered_map<int, std::unique_ptr<Reading>> reading_;          // real descriptors
    std::unordered_map<int, std::unique_ptr<Served>> served_;            // our own
    std::size_t keptBytes_ = 0;
    int nextServed_ = kFirstServedFd;
};

}  // namespace corvane::engine
