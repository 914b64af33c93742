/*
 * Tests for the atomic file writer. WriteFileAtomically and AtomicFile write into a hidden
 * temporary file next to the target, or into the target itself in place mode, and publish it at
 * commit. The failure table names the steps in order: create the temporary, write, fsync, close,
 * rename, then open and fsync the folder. FaultyOps wraps the real FileOps calls. It can make the
 * n-th call of one step fail with a chosen errno, cap, interrupt or cut short writes, and count
 * open descriptors. Each test checks the target's bytes, the folder listing, the Status code and
 * message, and that no descriptor leaks.
 */
#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace corvane::util {
namespace {

using corvane::testing::ReadWholeFile;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

// Lists every name directly in the folder, hidden ones included. A leftover dot-prefixed temporary
// therefore shows up as an extra entry.
std::set<std::string> FolderEntries(const TempDir& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// kOpen covers both the temporary's open and the folder's open, so the nth count picks which one
// fails. kFsync works the same way for file and folder.
enum class Op { kOpen, kWrite, kFsync, kClose, kRename };

// Real kernel calls, except that the n-th call of one operation fails with a
// chosen errno. Counts descriptors so a test can see that none leaks.
class FaultyOps : public FileOps {
public:
    // Arms a single fault: the nth later call of op fails with err, with 1 meaning the next call.
    // The fault fires once and then disarms, and a new failAt replaces any earlier one.
    void failAt(Op op, int nth, int err) {
        op_ = op;
        nth_ = nth;
        err_ = err;
    }
    // Every write accepts at most this many bytes (0: no cap).
    size_t writeCap = 0;
    // The first write returns this many bytes and the next fails with ENOSPC.
    size_t shortWriteThenFull = 0;
    // Number of writes that fail with EINTR before any byte is written. It is checked after an
    // armed fault, so an armed write fault takes precedence.
    int interruptFirstWrite = 0;
    // Goes up on each successful open and down on each close. Zero at the end means every
    // descriptor opened was also closed.
    int openDescriptors = 0;

    int open(const char* path, int flags, mode_t mode) override {
        if (shouldFail(Op::kOpen)) return -1;
        const int fd = FileOps::open(path, flags, mode);
        if (fd >= 0) ++openDescriptors;
        return fd;
    }
    ssize_t write(int fd, const void* data, size_t size) override {
        if (shouldFail(Op::kWrite)) return -1;
        if (interruptFirstWrite > 0) {
            --interruptFirstWrite;
            errno = EINTR;
            return -1;
        }
        // Writes at most shortWriteThenFull bytes for real, then re-arms the next write to fail
        // with ENOSPC. Example: with 10 and a 1000-byte write, 10 bytes land and the retry for the
        // other 990 fails.
        if (shortWriteThenFull > 0) {
            const size_t n = std::min(size, shortWriteThenFull);
            shortWriteThenFull = 0;
            failAt(Op::kWrite, 1, ENOSPC);
            return FileOps::write(fd, data, n);
        }
        if (writeCap > 0) size = std::min(size, writeCap);
        return FileOps::write(fd, data, size);
    }
    int fsync(int fd) override {
        if (shouldFail(Op::kFsync)) return -1;
        return FileOps::fsync(fd);
    }
    int close(int fd) override {
        --openDescriptors;
        const int rc = FileOps::close(fd);
        // A failed close still releases the descriptor on Linux.
        if (shouldFail(Op::kClose)) return -1;
        return rc;
    }
    int rename(const char* from, const char* to) override {
        if (shouldFail(Op::kRename)) return -1;
        return FileOps::rename(from, to);
    }

private:
    // Only calls of the armed op count down. errno is set because the writer builds its message
    // from it, which the strerror checks in the tests rely on.
    bool shouldFail(Op op) {
        if (op != op_ || nth_ <= 0) return false;
        if (--nth_ > 0) return false;
        errno = err_;
        return true;
    }
    Op op_ = Op::kOpen;
    int nth_ = 0;
    int err_ = 0;
};

TEST(AtomicFileTest, ReplacesFileWithModeAndLeavesNoTemporary) {
    TempDir dir;
    const std::string target = dir.file("jobs.cds");
    WriteWholeFile(target, "old contents that are longer than the new ones");

    // Replacing a longer file with a shorter one checks that the old tail does not survive.
    ASSERT_TRUE(WriteFileAtomically(target, "new", 0600).ok());
    EXPECT_EQ(ReadWholeFile(target), "new");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits of st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(FolderEntries(dir), std::set<std::string>{"jobs.cds"});

    // A new file, and empty content.
    const std::string fresh = dir.file("empty");
    // Uses the default mode. Empty content must still create a zero-length file.
    ASSERT_TRUE(WriteFileAtomically(fresh, "").ok());
    EXPECT_TRUE(std::filesystem::exists(fresh));
    EXPECT_EQ(std::filesystem::file_size(fresh), 0u);
}

TEST(AtomicFileTest, TemporaryFileLivesNextToTargetUntilCommit) {
    TempDir dir;
    const std::string target = dir.file("log.cds");
    WriteWholeFile(target, "old");

    AtomicFile file(target);
    ASSERT_TRUE(file.open().ok());
    const std::filesystem::path temp = file.temporaryPath();
    // The temporary shares the target's folder, so the final rename stays within one file system.
    EXPECT_EQ(temp.parent_path(), dir.path());
    // ".log.cds.tmp-" and six letters or digits
    const std::string name = temp.filename().string();
    const std::string prefix = ".log.cds.tmp-";
    EXPECT_EQ(name.substr(0, prefix.size()), prefix) << name;
    EXPECT_EQ(name.size(), prefix.size() + 6) << name;
    // The min keeps the iterator inside the string when the name is shorter than the prefix. A
    // wrong name then fails the checks instead of reading past the end.
    EXPECT_TRUE(std::all_of(
        name.begin() + static_cast<std::ptrdiff_t>(std::min(prefix.size(), name.size())),
        name.end(), [](unsigned char c) { return std::isalnum(c) != 0; }))
        << name;
    ASSERT_TRUE(file.write("new ").ok());
    ASSERT_TRUE(file.write("bytes").ok());
    EXPECT_EQ(ReadWholeFile(target), "old");  // nothing visible before commit
    ASSERT_TRUE(file.commit().ok());
    EXPECT_EQ(ReadWholeFile(target), "new bytes");
    EXPECT_FALSE(std::filesystem::exists(temp));
    // Commit closes the object, so a further write is refused with kFailed rather than an I/O
    // error.
    EXPECT_EQ(file.write("more").code(), StatusCode::kFailed);  // not open any more
}

TEST(AtomicFileTest, InPlaceWritesTheTargetItselfAndRemovesItOnFailure) {
    TempDir dir;
    const std::string target = dir.file("t.cds");
    WriteWholeFile(target, "a longer old content");
    {
        AtomicFile file(target);
        // In place mode skips the temporary: open truncates the target and bytes go straight into
        // it, as the read right after the write shows.
        file.writeInPlace();
        ASSERT_TRUE(file.open().ok());
        ASSERT_TRUE(file.write("new").ok());
        EXPECT_EQ(ReadWholeFile(target), "new");  // no copy beside it
        ASSERT_TRUE(file.commit(/*flushNow=*/false).ok());
    }
    EXPECT_EQ(ReadWholeFile(target), "new");
    EXPECT_EQ(FolderEntries(dir), std::set<std::string>{"t.cds"});

    // Retargeted: the file moves to its new name at commit.
    AtomicFile moved(target);
    moved.writeInPlace();
    ASSERT_TRUE(moved.open().ok());
    ASSERT_TRUE(moved.write("volume").ok());
    // Only the final name changes. Commit moves t.cds to t.cds.1, which is why t.cds is absent
    // from the listing below.
    ASSERT_TRUE(moved.retarget(dir.file("t.cds.1")).ok());
    ASSERT_TRUE(moved.commit(false).ok());
    EXPECT_EQ(FolderEntries(dir), std::set<std::string>{"t.cds.1"});

    // A failed write, or one never committed, leaves no part of the file.
    FaultyOps ops;
    ops.failAt(Op::kWrite, 1, ENOSPC);
    AtomicFile full(target, 0600, ops);
    full.writeInPlace();
    ASSERT_TRUE(full.open().ok());
    // full is still alive when the folder and the descriptor count are checked below. So the
    // failed write itself must close the descriptor and delete the t.cds it had created.
    EXPECT_EQ(full.write("x").code(), StatusCode::kIoError);
    {
        // Destroyed without commit in place mode, so the half-written u.cds must be deleted, not
        // left with partial content.
        AtomicFile dropped(dir.file("u.cds"));
        dropped.writeInPlace();
        ASSERT_TRUE(dropped.open().ok());
        ASSERT_TRUE(dropped.write("half").ok());
    }
    EXPECT_EQ(FolderEntries(dir), std::set<std::string>{"t.cds.1"});
    EXPECT_EQ(ops.openDescriptors, 0);
}

TEST(AtomicFileTest, UncommittedWriteLeavesTargetAlone) {
    TempDir dir;
    const std::string target = dir.file("settings.ini");
    WriteWholeFile(target, "old");
    {
        AtomicFile file(target);
        ASSERT_TRUE(file.open().ok());
        ASSERT_TRUE(file.write("half of the n").ok());
    }  // destroyed without commit
    EXPECT_EQ(ReadWholeFile(target), "old");
    EXPECT_EQ(FolderEntries(dir), std::set<std::string>{"settings.ini"});

    AtomicFile file(target);
    ASSERT_TRUE(file.open().ok());
    // Drops the temporary at once. A later commit then has nothing to publish and returns kFailed.
    file.abandon();
    EXPECT_EQ(FolderEntries(dir), std::set<std::string>{"settings.ini"});
    EXPECT_EQ(file.commit().code(), StatusCode::kFailed);
    EXPECT_EQ(ReadWholeFile(target), "old");
}

TEST(AtomicFileTest, MovedObjectOwnsTheWrite) {
    TempDir dir;
    const std::string target = dir.file("a");
    AtomicFile first(target);
    ASSERT_TRUE(first.open().ok());
    ASSERT_TRUE(first.write("x").ok());
    AtomicFile second(std::move(first));
    AtomicFile third(dir.file("b"));
    // third was made for b but never opened. After the assignment it holds first's open temporary
    // and target a, so its commit writes xy to a and no b appears.
    third = std::move(second);
    first.abandon();  // a moved-from object holds nothing
    ASSERT_TRUE(third.write("y").ok());
    ASSERT_TRUE(third.commit().ok());
    EXPECT_EQ(ReadWholeFile(target), "xy");
    EXPECT_EQ(FolderEntries(dir), std::set<std::string>{"a"});
}

TEST(AtomicFileTest, RejectsPathsThatNameNoFile) {
    TempDir dir;
    EXPECT_EQ(WriteFileAtomically("", "x").code(), StatusCode::kInvalidArgument);
    EXPECT_EQ(WriteFileAtomically(dir.path().string() + "/", "x").code(),
              StatusCode::kInvalidArgument);

    // The parent folder does not exist, so creating the temporary fails with ENOENT. The message
    // must carry both the path and strerror's text.
    const std::string missing = dir.file("no-such-folder/file");
    const Status s = WriteFileAtomically(missing, "x");
    EXPECT_EQ(s.code(), StatusCode::kIoError);
    EXPECT_NE(s.message().find(missing), std::string::npos) << s.message();
    EXPECT_NE(s.message().find(std::strerror(ENOENT)), std::string::npos) << s.message();
}

TEST(AtomicFileTest, WriteRetriesPartialAndInterruptedWrites) {
    TempDir dir;
    const std::string target = dir.file("data");
    // 100003 is not a multiple of the 4096-byte cap (24 × 4096 + 1699), so the last write is a
    // short one.
    std::string bytes(100'003, '\0');
    // Multiplying by 131 modulo 251 gives varied bytes, so a block written twice or skipped would
    // change the file.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    FaultyOps ops;
    ops.writeCap = 4096;
    // The first two writes return EINTR and must be retried. Every later write is cut to 4096
    // bytes, so the remainder must be sent again.
    ops.interruptFirstWrite = 2;
    ASSERT_TRUE(WriteFileAtomically(target, bytes, 0600, ops).ok());
    EXPECT_EQ(ReadWholeFile(target), bytes);
    EXPECT_EQ(ops.openDescriptors, 0);
}

// Each step that can fail: the error names the file and the system's reason;
// the old file stays (except after the rename), no temporary file is left and
// no descriptor leaks.
TEST(AtomicFileTest, FailureAtEachStepKeepsOldFile) {
    struct Case {
        const char* name;
        Op op;
        int nth;
        int err;
        bool replaced;  // the rename already happened
    };
    // With the 4096 cap, the 12288 new bytes take three writes, so nth 3 fails after two blocks
    // are in. The second open and the second fsync belong to the folder, after the rename, which
    // is why those cases expect the new content.
    const Case cases[] = {
        {"create temporary", Op::kOpen, 1, EACCES, false},
        {"write", Op::kWrite, 1, EIO, false},
        {"write after some blocks", Op::kWrite, 3, ENOSPC, false},
        {"flush file", Op::kFsync, 1, EIO, false},
        {"close file", Op::kClose, 1, EIO, false},
        {"rename", Op::kRename, 1, EXDEV, false},
        {"open folder", Op::kOpen, 2, EMFILE, true},
        {"flush folder", Op::kFsync, 2, EIO, true},
    };
    const std::string oldBytes = "old job table";
    const std::string newBytes(3 * 4096, 'n');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string target = dir.file("BackUpWork.cds");
        WriteWholeFile(target, oldBytes);
        FaultyOps ops;
        ops.writeCap = 4096;
        ops.failAt(c.op, c.nth, c.err);

        const Status s = WriteFileAtomically(target, newBytes, 0600, ops);
        EXPECT_EQ(s.code(), StatusCode::kIoError);
        EXPECT_NE(s.message().find(target), std::string::npos) << s.message();
        EXPECT_NE(s.message().find(std::strerror(c.err)), std::string::npos) << s.message();
        EXPECT_EQ(ReadWholeFile(target), c.replaced ? newBytes : oldBytes);
        // Even when rename fails, the temporary must already be deleted.
        EXPECT_EQ(FolderEntries(dir), std::set<std::string>{"BackUpWork.cds"});
        EXPECT_EQ(ops.openDescriptors, 0);
    }
}

TEST(AtomicFileTest, ShortWriteThenFullDiskIsAnError) {
    TempDir dir;
    const std::string target = dir.file("BackUpLog.cds");
    WriteWholeFile(target, "old log");
    FaultyOps ops;
    // The 1000-byte write stores 10 bytes, and the retry for the remaining 990 gets ENOSPC.
    ops.shortWriteThenFull = 10;

    AtomicFile file(target, 0600, ops);
    ASSERT_TRUE(file.open().ok());
    const Status s = file.write(std::string(1000, 'x'));
    EXPECT_EQ(s.code(), StatusCode::kIoError);
    EXPECT_NE(s.message().find(std::strerror(ENOSPC)), std::string::npos) << s.message();
    // The object is still open, so the failed write itself removed the temporary.
    EXPECT_EQ(FolderEntries(dir), std::set<std::string>{"BackUpLog.cds"});
    // The failure sticks: a later commit cannot publish the partial file.
    EXPECT_EQ(file.commit().message(), s.message());
    EXPECT_EQ(ReadWholeFile(target), "old log");
    EXPECT_EQ(ops.openDescriptors, 0);
}

// A commit without flushing renames only (a failing fsync goes unnoticed);
// FlushToDisk then flushes the files and their folder, and names what it
// cannot flush.
TEST(AtomicFileTest, DeferredFlushRenamesNowAndFlushesLater) {
    TempDir dir;
    FaultyOps ops;
    ops.failAt(Op::kFsync, 1, EIO);
    const std::string path = dir.file("later.bin");
    AtomicFile file(path, 0600, ops);
    ASSERT_TRUE(file.open().ok());
    ASSERT_TRUE(file.write("later").ok());
    ASSERT_TRUE(file.commit(/*flushNow=*/false).ok());
    EXPECT_EQ(ReadWholeFile(path), "later");
    EXPECT_EQ(ops.openDescriptors, 0);

    // Naming the same file twice is accepted.
    EXPECT_TRUE(FlushToDisk({path, dir.file("later.bin")}).ok());
    // One missing file fails the whole flush, and the message names it.
    const Status missing = FlushToDisk({path, dir.file("gone.bin")});
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.message().find("gone.bin"), std::string::npos) << missing.message();
}

// Many files of one folder are flushed by one flush of their file system,
// whose failure is the flush's; few files each by their own.
TEST(AtomicFileTest, ManyFilesOfAFolderAreFlushedAtOnce) {
    // Counts fsync and syncfs calls and can make syncfs fail with a chosen errno. Every other call
    // stays real.
    class Counting final : public FileOps {
    public:
        int fsyncs = 0, syncfses = 0;
        int failSyncfs = 0;
        int fsync(int fd) override {
            ++fsyncs;
            return FileOps::fsync(fd);
        }
        int syncfs(int fd) override {
            ++syncfses;
            if (failSyncfs != 0) {
                errno = failSyncfs;
                return -1;
            }
            return FileOps::syncfs(fd);
        }
    };
    TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) {
        paths.push_back(dir.file("f" + std::to_string(i)));
        WriteWholeFile(paths.back(), "x");
    }
    Counting few;
    ASSERT_TRUE(FlushToDisk({paths[0], paths[1]}, few).ok());
    EXPECT_EQ(few.fsyncs, 3);  // two files and their folder
    EXPECT_EQ(few.syncfses, 0);
    Counting many;
    // Two files each get their own fsync, while forty in one folder take a single syncfs of their
    // file system.
    ASSERT_TRUE(FlushToDisk(paths, many).ok());
    EXPECT_EQ(many.fsyncs, 0);
    EXPECT_EQ(many.syncfses, 1);
    // A failing syncfs must fail the flush, with that errno's text in the message.
    many.failSyncfs = EIO;
    const Status failed = FlushToDisk(paths, many);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.message().find("Input/output error"), std::string::npos) << failed.message();
}

TEST(AtomicFileTest, FolderThatCannotBeFlushedAtAllIsAccepted) {
    TempDir dir;
    const std::string target = dir.file("x");
    FaultyOps ops;
    // The file's fsync is the first call and the folder's is the second. EINVAL on the folder
    // means it cannot be flushed at all, and the write still counts as a success.
    ops.failAt(Op::kFsync, 2, EINVAL);
    EXPECT_TRUE(WriteFileAtomically(target, "ok", 0600, ops).ok());
    EXPECT_EQ(ReadWholeFile(target), "ok");
}

}  // namespace
}  // namespace corvane::util
