#pragma once

// Whole-file replacement that a crash cannot tear: the bytes go to a
// temporary file in the target's folder, which is flushed to disk and then
// renamed over the target, and the folder itself is flushed so the rename
// survives a power cut. Readers see the old file or the new one, never a mix.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/file_ops.h"
#include "util/status.h"

namespace corvane::util {

// One replacement of one file. Move-only; not synchronised: use an object
// from one thread at a time.
//
// Usage: open(), any number of write() calls, commit(). Any failed step
// removes the temporary file at once and leaves the target as it was (the
// single exception is a failed folder flush after the rename, see commit()),
// and every later call returns that same error until open() starts over.
// Destroying an object that was opened but not committed removes the
// temporary file; the target is untouched.
class AtomicFile {
public:
    // targetPath: the file to create or replace; its folder must exist.
    // mode: the new file's permission bits (the process umask applies, as for
    // any new file); the old file's mode is not carried over.
    // ops: the kernel calls to use; must outlive this object.
    explicit AtomicFile(std::string targetPath, mode_t mode = 0600,
                        FileOps& ops = FileOps::System());
    ~AtomicFile();

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary file "<folder>/.<name>.tmp-XXXXXX" (a fresh unique
    // suffix, created exclusively, close-on-exec). Fails with InvalidArgument
    // when the target path is empty or names a folder, with Failed when the
    // object is already open, and with IoError (naming the target and the
    // system's reason) when the file cannot be created.
    Status open();

    // Writes all of bytes, retrying partial writes and interrupted calls. No
    // copy and no allocation on the success path: each call goes straight to
    // the kernel, so hand over large blocks. IoError on failure (a full disk
    // reads "No space left on device").
    Status write(std::string_view bytes);

    // Flushes and closes the temporary file, renames it over the target and
    // flushes the folder. On an error before the rename the target is
    // unchanged. If only the final folder flush fails, the target already
    // holds the new bytes but the replacement may not survive a crash; that
    // is reported as an IoError too. Filesystems that cannot flush a folder
    // at all (EINVAL) count as success.
    //
    // With flushNow false nothing is flushed: the file is closed and renamed
    // only, for a caller that writes many files and flushes them all at once
    // (FlushToDisk) before it writes what says they are complete.
    Status commit(bool flushNow = true);

    // Closes and removes the temporary file now (nothing happens when the
    // object is not open). The target is untouched.
    void abandon();

    const std::string& targetPath() const { return target_; }
    // Makes commit() put the file at targetPath instead, which must be in
    // the same folder as the first target (the temporary file is renamed,
    // never copied). InvalidArgument otherwise.
    Status retarget(std::string targetPath);
    // For a file in a folder that nothing reads before the whole folder is
    // complete (a backup's staging folder): open() creates the target itself
    // (emptying a file of that name), write() goes straight to it, commit()
    // closes it (and renames it when retargeted), and a failure or abandon()
    // removes it. Saves a rename a file where the folder already gives the
    // all-or-nothing promise. Call before open().
    void writeInPlace() { inPlace_ = true; }

    // The temporary file's path while open; empty otherwise.
    const std::string& temporaryPath() const { return temp_; }

private:
    enum class State { kIdle, kOpen, kFailed, kCommitted };

    Status fail(std::string_view what, int err);
    void removeTemporary();

    std::string target_;
    std::string temp_;
    mode_t mode_;
    FileOps* ops_;
    int fd_ = -1;
    bool inPlace_ = false;
    State state_ = State::kIdle;
    Status error_;
};

// Replaces path with bytes through one AtomicFile: either the whole new
// content is in place or (on error) the old file is, and no temporary file is
// left behind. Errors as for AtomicFile.
Status WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode = 0600,
                           FileOps& ops = FileOps::System());

// Flushes the named files, and each folder they are in, to disk: each file
// and folder on its own, or for many files in one folder the whole file
// system at once (one call instead of one a file). IoError naming the first
// file or folder that cannot be flushed.
Status FlushToDisk(const std::vector<std::string>& paths, FileOps& ops = FileOps::System());

}  // namespace corvane::util
