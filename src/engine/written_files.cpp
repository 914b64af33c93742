/*
 * Wraps another FileOps so that each file created empty and written only with write() gets its
 * size and XXH3-64 digest built up as the bytes pass. While the file is open, that state sits in
 * open_ under its descriptor; close() turns it into a ManifestEntry in closed_ under its path.
 * rename() moves that entry to the new path, while unlink, reopening for writing, pwrite and
 * ftruncate drop it. Both maps change only under mutex_, and the wrapped calls themselves run
 * outside it.
 */
#include "engine/written_files.h"

#include <fcntl.h>
#include <xxhash.h>

namespace corvane::engine {

namespace {

// The name the manifest lists: the path without its folder.
std::string NameOf(const std::string& path) {
    // Takes the text after the last '/': "/set/t1.dat" gives "t1.dat", and a path with no slash
    // comes back whole.
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The digest state belongs to the unique_ptr, which frees it with XXH3_freeState; XXH3_createState
// may give null, which open() checks.
struct WrittenFiles::Writing {
    std::string path;
    std::uint64_t size = 0;
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> hash{XXH3_createState(),
                                                                  &XXH3_freeState};
};

WrittenFiles::WrittenFiles(util::FileOps& inner) : ForwardingFileOps(inner) {}

WrittenFiles::~WrittenFiles() = default;

// Returns a copy taken under the lock, so later renames or closes do not change what the caller
// holds.
std::optional<ManifestEntry> WrittenFiles::entryOf(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = closed_.find(path);
    if (it == closed_.end()) return std::nullopt;
    return it->second;
}

int WrittenFiles::open(const char* path, int flags, mode_t mode) {
    const int fd = inner_.open(path, flags, mode);
    // A failed open is passed through and nothing is recorded.
    if (fd < 0) return fd;
    // O_WRONLY and O_RDWR both count as writing; a read-only open leaves a closed entry in place.
    const bool writes = (flags & O_ACCMODE) != O_RDONLY;
    std::lock_guard lock(mutex_);
    if (writes) closed_.erase(path);
    // Only a file that starts empty here has all of its bytes pass by.
    if (writes && (flags & O_CREAT) != 0 && (flags & (O_EXCL | O_TRUNC)) != 0 &&
        (flags & O_APPEND) == 0) {
        auto w = std::make_unique<Writing>();
        // When the state cannot be made or reset, the file is simply not followed.
        if (w->hash != nullptr && XXH3_64bits_reset(w->hash.get()) == XXH_OK) {
            w->path = path;
            open_[fd] = std::move(w);
            return fd;
        }
    }
    // Clears any record left under this descriptor number, so a reused number never adds bytes to
    // an older file's digest.
    open_.erase(fd);
    return fd;
}

ssize_t WrittenFiles::write(int fd, const void* data, size_t size) {
    const ssize_t n = inner_.write(fd, data, size);
    // Only the n bytes the wrapped write reports are hashed: a short write of 10 of 16 bytes adds
    // 10, and -1 or 0 adds nothing.
    if (n > 0) {
        std::lock_guard lock(mutex_);
        if (const auto it = open_.find(fd); it != open_.end()) {
            XXH3_64bits_update(it->second->hash.get(), data, static_cast<std::size_t>(n));
            it->second->size += static_cast<std::uint64_t>(n);
        }
    }
    return n;
}

void WrittenFiles::forget(int fd) {
    std::lock_guard lock(mutex_);
    open_.erase(fd);
}

ssize_t WrittenFiles::pwrite(int fd, const void* data, size_t size, off_t offset) {
    // A write at an offset breaks front-to-back order, so the file is dropped before the write and
    // never reaches closed_.
    forget(fd);
    return inner_.pwrite(fd, data, size, offset);
}

int WrittenFiles::ftruncate(int fd, off_t length) {
    forget(fd);
    return inner_.ftruncate(fd, length);
}

int WrittenFiles::close(int fd) {
    {
        std::lock_guard lock(mutex_);
        if (const auto it = open_.find(fd); it != open_.end()) {
            ManifestEntry e;
            const std::string& path = it->second->path;
            e.name = NameOf(path);
            e.size = it->second->size;
            e.hash = XXH3_64bits_digest(it->second->hash.get());
            // The entry is kept under the path given to open(), replacing any earlier entry for
            // that path.
            closed_[path] = std::move(e);
            open_.erase(it);
        }
    }
    return inner_.close(fd);
}

int WrittenFiles::rename(const char* from, const char* to) {
    const int rc = inner_.rename(from, to);
    if (rc != 0) return rc;
    std::lock_guard lock(mutex_);
    // The old file at the destination is replaced, so its entry goes even when the source was not
    // followed.
    closed_.erase(to);
    if (auto node = closed_.extract(from)) {
        node.key() = to;
        // Renaming "/s/t.tmp" to "/s/t.dat" changes the listed name to "t.dat".
        node.mapped().name = NameOf(node.key());
        closed_.insert(std::move(node));
    }
    return rc;
}

int WrittenFiles::unlink(const char* path) {
    {
        std::lock_guard lock(mutex_);
        // The entry is dropped before the removal and whatever its result.
        closed_.erase(path);
    }
    return inner_.unlink(path);
}

}  // namespace corvane::engine
