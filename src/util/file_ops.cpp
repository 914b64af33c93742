#include "util/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace corvane::util {

FileOps::~FileOps() = default;

int FileOps::open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

ssize_t FileOps::write(int fd, const void* data, size_t size) {
    return ::write(fd, data, size);
}

int FileOps::fsync(int fd) {
    return ::fsync(fd);
}

int FileOps::close(int fd) {
    return ::close(fd);
}

int FileOps::rename(const char* from, const char* to) {
    return ::rename(from, to);
}

int FileOps::unlink(const char* path) {
    return ::unlink(path);
}

FileOps& FileOps::System() {
    // Leaked on purpose: static destructors of other objects may still write files.
    static FileOps* const ops = new FileOps();
    return *ops;
}

}  // namespace corvane::util
