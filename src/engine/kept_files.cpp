/*
 * Wraps a FileOps so that a file opened read-only and read through to its end is kept in memory
 * when it is closed. Later read-only opens of that path get a descriptor numbered from
 * kFirstServedFd up, which read, pread, fstat and close answer from memory. open starts a Reading
 * record, read appends to it, fstat records the size and whether the file is regular, and pread
 * abandons it; close turns a whole record into a Kept entry. All maps and the byte total share
 * mutex_, and inner calls to read, fstat and close run outside it.
 */
#include "engine/kept_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::engine {

// Held by shared_ptr, so a served descriptor keeps reading its bytes even after drop removes the
// path from kept_.
struct KeptFiles::Kept {
    std::string bytes;
    struct stat st {};
};

// A real descriptor opened read-only, followed while it is read front to
// back.
struct KeptFiles::Reading {
    std::string path;
    std::string bytes;
    bool atEnd = false;      // a read returned nothing
    bool statKnown = false;  // st is the file's, from fstat
    struct stat st {};
};

struct KeptFiles::Served {
    std::shared_ptr<const Kept> file;
    // Read position of read; pread neither uses nor moves it.
    std::size_t at = 0;
};

KeptFiles::KeptFiles(util::FileOps& inner) : ForwardingFileOps(inner) {}

KeptFiles::~KeptFiles() = default;

std::size_t KeptFiles::keptBytes() const {
    std::lock_guard lock(mutex_);
    return keptBytes_;
}

// Caller holds mutex_. For path "/a/b" this drops "/a/b" and "/a/b/c" but not "/a/bc" (the byte
// after the prefix is 'c'); for "/a/" it drops "/a/x".
void KeptFiles::drop(const std::string& path) {
    for (auto it = kept_.begin(); it != kept_.end();) {
        const std::string& p = it->first;
        const bool under = p.size() > path.size() && p.starts_with(path) &&
                           (path.ends_with('/') || p[path.size()] == '/');
        if (p == path || under) {
            keptBytes_ -= it->second->bytes.size();
            it = kept_.erase(it);
        } else {
            ++it;
        }
    }
}

int KeptFiles::open(const char* path, int flags, mode_t mode) {
    // O_CREAT, O_TRUNC, O_DIRECTORY or O_PATH make an open not read-only, so such an open is
    // forwarded and drops the path.
    const bool readOnly = (flags & O_ACCMODE) == O_RDONLY &&
                          (flags & (O_CREAT | O_TRUNC | O_DIRECTORY | O_PATH)) == 0;
    if (readOnly) {
        std::lock_guard lock(mutex_);
        if (const auto it = kept_.find(path); it != kept_.end()) {
            // Numbers only grow and are never reused, so a closed served number stays invalid.
            const int fd = nextServed_++;
            served_[fd] = std::make_unique<Served>(Served{it->second, 0});
            return fd;
        }
    }
    const int fd = inner_.open(path, flags, mode);
    std::lock_guard lock(mutex_);
    // A non-read-only open drops the path whether or not the inner open succeeded.
    if (!readOnly) drop(path);
    if (fd < 0) return fd;
    // Clears any record left under a reused descriptor number, so tracking starts empty.
    reading_.erase(fd);
    // Tracking starts only while the total is under kMaxKeptBytes; close checks the limit again.
    if (readOnly && keptBytes_ < kMaxKeptBytes) {
        auto r = std::make_unique<Reading>();
        r->path = path;
        reading_[fd] = std::move(r);
    }
    return fd;
}

KeptFiles::Served* KeptFiles::servedFile(int fd) {
    const auto it = served_.find(fd);
    if (it != served_.end()) return it->second.get();
    errno = EBADF;
    return nullptr;
}

ssize_t KeptFiles::read(int fd, void* data, size_t size) {
    if (isServed(fd)) {
        std::lock_guard lock(mutex_);
        Served* served = servedFile(fd);
        if (served == nullptr) return -1;
        Served& s = *served;
        const std::string& bytes = s.file->bytes;
        // Clamped so a position past the end reads 0 bytes: with 10 bytes kept and at 8, asking
        // for 5 gives 2.
        const std::size_t n = std::min(size, bytes.size() - std::min(s.at, bytes.size()));
        if (n > 0) std::memcpy(data, bytes.data() + s.at, n);
        s.at += n;
        return static_cast<ssize_t>(n);
    }
    const ssize_t n = inner_.read(fd, data, size);
    if (n < 0) return n;
    std::lock_guard lock(mutex_);
    if (const auto it = reading_.find(fd); it != reading_.end()) {
        Reading& r = *it->second;
        // A zero-byte read marks the end, which lets close keep a file even if fstat's size is
        // stale.
        if (n == 0) {
            r.atEnd = true;
        } else if (r.bytes.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
            reading_.erase(it);  // too big to keep
        } else {
            r.bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(n));
        }
    }
    return n;
}

ssize_t KeptFiles::pread(int fd, void* data, size_t size, off_t offset) {
    if (isServed(fd)) {
        std::lock_guard lock(mutex_);
        Served* served = servedFile(fd);
        if (served == nullptr) return -1;
        if (offset < 0) {
            errno = EINVAL;
            return -1;
        }
        const std::string& bytes = served->file->bytes;
        const auto at = static_cast<std::size_t>(offset);
        const std::size_t n = std::min(size, bytes.size() - std::min(at, bytes.size()));
        if (n > 0) std::memcpy(data, bytes.data() + at, n);
        return static_cast<ssize_t>(n);
    }
    {
        // Read out of order: the bytes that pass by are not the file's.
        std::lock_guard lock(mutex_);
        // Bytes read at offsets need not be the file front to back.
        reading_.erase(fd);
    }
    return inner_.pread(fd, data, size, offset);
}

int KeptFiles::fstat(int fd, struct stat* st) {
    if (isServed(fd)) {
        std::lock_guard lock(mutex_);
        Served* served = servedFile(fd);
        if (served == nullptr) return -1;
        *st = served->file->st;
        return 0;
    }
    const int rc = inner_.fstat(fd, st);
    if (rc != 0) return rc;
    std::lock_guard lock(mutex_);
    if (const auto it = reading_.find(fd); it != reading_.end()) {
        // Only regular files no larger than kMaxFileBytes stay tracked; the recorded st is what
        // stat and fstat later report.
        if (!S_ISREG(st->st_mode) || st->st_size > static_cast<off_t>(kMaxFileBytes)) {
            reading_.erase(it);
        } else {
            it->second->st = *st;
            it->second->statKnown = true;
        }
    }
    return rc;
}

int KeptFiles::close(int fd) {
    std::unique_ptr<Reading> r;
    {
        std::lock_guard lock(mutex_);
        if (isServed(fd)) {
            // A second close of the same served number finds nothing and gives EBADF.
            if (served_.erase(fd) == 1) return 0;
            errno = EBADF;
            return -1;
        }
        if (auto node = reading_.extract(fd)) r = std::move(node.mapped());
    }
    // Whole means read to its end, or to the size fstat gave (a reader
    // that knows the size asks no more).
    const bool whole = r && r->statKnown &&
                       (r->atEnd || r->bytes.size() == static_cast<std::size_t>(r->st.st_size));
    const int rc = inner_.close(fd);
    // A record that never saw fstat, or a failed inner close, keeps nothing.
    if (!whole || rc != 0) return rc;
    auto k = std::make_shared<Kept>();
    k->st = r->st;
    // The size is the bytes actually read, which may differ from what fstat reported.
    k->st.st_size = static_cast<off_t>(r->bytes.size());
    k->bytes = std::move(r->bytes);
    std::lock_guard lock(mutex_);
    // Other threads may have kept files meanwhile; over the limit the file is simply not kept and
    // close still succeeds.
    if (keptBytes_ + k->bytes.size() > kMaxKeptBytes) return rc;
    // A replaced entry's bytes are subtracted so keptBytes_ stays the sum of kept_.
    if (const auto old = kept_.find(r->path); old != kept_.end()) {
        keptBytes_ -= old->second->bytes.size();
    }
    keptBytes_ += k->bytes.size();
    kept_[r->path] = std::move(k);
    return rc;
}

int KeptFiles::stat(const char* path, struct stat* st) {
    {
        std::lock_guard lock(mutex_);
        // A kept path is answered without asking the inner FileOps.
        if (const auto it = kept_.find(path); it != kept_.end()) {
            *st = it->second->st;
            return 0;
        }
    }
    return inner_.stat(path, st);
}

int KeptFiles::rename(const char* from, const char* to) {
    {
        std::lock_guard lock(mutex_);
        // Both names are dropped, since the old path disappears and the new one gets other bytes.
        drop(from);
        drop(to);
    }
    return inner_.rename(from, to);
}

int KeptFiles::unlink(const char* path) {
    {
        std::lock_guard lock(mutex_);
        drop(path);
    }
    return inner_.unlink(path);
}

int KeptFiles::rmdir(const char* path) {
    {
        std::lock_guard lock(mutex_);
        drop(path);
    }
    return inner_.rmdir(path);
}

// Calls that only write: never on a descriptor of ours, which is read-only.
ssize_t KeptFiles::write(int fd, const void* data, size_t size) {
    if (isServed(fd)) {
        errno = EBADF;
        return -1;
    }
    return inner_.write(fd, data, size);
}
ssize_t KeptFiles::pwrite(int fd, const void* data, size_t size, off_t offset) {
    if (isServed(fd)) {
        errno = EBADF;
        return -1;
    }
    return inner_.pwrite(fd, data, size, offset);
}
int KeptFiles::ftruncate(int fd, off_t length) {
    if (isServed(fd)) {
        // A served descriptor is read-only and cannot be truncated.
        errno = EINVAL;
        return -1;
    }
    return inner_.ftruncate(fd, length);
}
int KeptFiles::fsync(int fd) {
    // Nothing of a served file is pending, so fsync succeeds at once.
    return isServed(fd) ? 0 : inner_.fsync(fd);
}
int KeptFiles::syncfs(int fd) {
    if (isServed(fd)) {
        errno = EBADF;
        return -1;
    }
    return inner_.syncfs(fd);
}

}  // namespace corvane::engine
