#pragma once

// The kernel calls that whole-file writes make, behind one small interface so
// that tests can make any step fail (a full disk, an I/O error, a refused
// rename) and check that nothing is lost.

#include <sys/types.h>

#include <cstddef>

namespace corvane::util {

// Each call behaves like the system call of the same name: it returns -1 and
// sets errno on failure. System() forwards to the kernel; a test derives from
// FileOps and overrides the calls it wants to fail. Implementations must be
// safe to call from any thread when the caller shares one instance between
// threads (System() is).
class FileOps {
public:
    FileOps() = default;
    FileOps(const FileOps&) = delete;
    FileOps& operator=(const FileOps&) = delete;
    virtual ~FileOps();

    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t write(int fd, const void* data, size_t size);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int unlink(const char* path);

    // The process-wide instance that calls the kernel. Never destroyed before
    // the last static object that might use it.
    static FileOps& System();
};

}  // namespace corvane::util
