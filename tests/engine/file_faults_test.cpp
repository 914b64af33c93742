// The engine's file work with one kernel call failing on purpose: expired-set
// deletion, restore and verify must stop or go on as their contracts say,
// and never lose data or leave something that looks whole when it is not.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../db/db_test_support.h"
#include "../jobs/fake_clock.h"
#include "db/alias_params.h"
#include "db/connection.h"
#include "engine/backup_run.h"
#include "engine/backup_set.h"
#include "engine/restore_run.h"
#include "engine/retention.h"
#include "engine/set_commit.h"
#include "engine/set_verify.h"
#include "i18n/message_defaults.h"
#include "test_support.h"
#include "util/file_ops.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FakeClock;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

enum class Call { kOpen, kRead, kPread, kWrite, kFsync, kUnlink, kMkdir, kRmdir, kList, kRename };

const char* NameOf(Call call) {
    switch (call) {
        case Call::kOpen:
            return "open";
        case Call::kRead:
            return "read";
        case Call::kPread:
            return "pread";
        case Call::kWrite:
            return "write";
        case Call::kFsync:
            return "fsync";
        case Call::kUnlink:
            return "unlink";
        case Call::kMkdir:
            return "mkdir";
        case Call::kRmdir:
            return "rmdir";
        case Call::kList:
            return "listFolder";
        case Call::kRename:
            return "rename";
    }
    return "?";
}

// What to break: calls of one kind on a path that ends with `pathEnd` fail
// with err (descriptor calls go by the path the descriptor was opened
// with; a "*" at the end of pathEnd stands for the rest of the last name).
// nth: only the nth such call (from 1); 0: every one.
struct Fault {
    Call call;
    std::string pathEnd;
    int err;
    int nth = 0;
};

std::string Describe(const Fault& f) {
    return std::string(NameOf(f.call)) + " of *" + f.pathEnd + " fails with " +
           std::strerror(f.err) + (f.nth ? " (call " + std::to_string(f.nth) + ")" : "");
}

// The kernel's calls, but for the one chosen to fail. Counts descriptors so a
// test can see that a failed run leaks none.
class FaultyOps : public util::FileOps {
public:
    explicit FaultyOps(Fault fault) : fault_(std::move(fault)) {}

    int hits = 0;  // calls that met the fault's call and path
    int openDescriptors = 0;

    int open(const char* path, int flags, mode_t mode) override {
        if (fails(Call::kOpen, path)) return -1;
        const int fd = FileOps::open(path, flags, mode);
        if (fd >= 0) {
            paths_[fd] = path;
            ++openDescriptors;
        }
        return fd;
    }
    ssize_t read(int fd, void* data, size_t size) override {
        if (fails(Call::kRead, pathOf(fd))) return -1;
        return FileOps::read(fd, data, size);
    }
    ssize_t pread(int fd, void* data, size_t size, off_t offset) override {
        if (fails(Call::kPread, pathOf(fd))) return -1;
        return FileOps::pread(fd, data, size, offset);
    }
    ssize_t write(int fd, const void* data, size_t size) override {
        if (fails(Call::kWrite, pathOf(fd))) return -1;
        return FileOps::write(fd, data, size);
    }
    int fsync(int fd) override {
        if (fails(Call::kFsync, pathOf(fd))) return -1;
        return FileOps::fsync(fd);
    }
    int mkdir(const char* path, mode_t mode) override {
        if (fails(Call::kMkdir, path)) return -1;
        return FileOps::mkdir(path, mode);
    }
    int close(int fd) override {
        if (paths_.erase(fd) > 0) --openDescriptors;
        return FileOps::close(fd);
    }
    int unlink(const char* path) override {
        if (fails(Call::kUnlink, path)) return -1;
        return FileOps::unlink(path);
    }
    int rename(const char* from, const char* to) override {
        if (fails(Call::kRename, from)) return -1;
        return FileOps::rename(from, to);
    }
    int rmdir(const char* path) override {
        if (fails(Call::kRmdir, path)) return -1;
        return FileOps::rmdir(path);
    }
    int listFolder(const char* path, std::vector<util::FolderEntry>* entries) override {
        if (fails(Call::kList, path)) {
            entries->clear();
            return -1;
        }
        return FileOps::listFolder(path, entries);
    }

private:
    std::string pathOf(int fd) const {
        const auto it = paths_.find(fd);
        return it == paths_.end() ? std::string() : it->second;
    }
    bool fails(Call call, std::string_view path) {
        // Folder paths come with and without their trailing "/".
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        if (call != fault_.call || !Matches(path, fault_.pathEnd)) return false;
        ++hits;
        if (fault_.nth != 0 && hits != fault_.nth) return false;
        errno = fault_.err;
        return true;
    }

    static bool Matches(std::string_view path, std::string_view end) {
        if (!end.ends_with('*')) return path.ends_with(end);
        end.remove_suffix(1);
        const std::size_t at = path.rfind(end);
        return at != std::string_view::npos && path.find('/', at + end.size()) == path.npos;
    }

    Fault fault_;
    std::map<int, std::string> paths_;
};

// Expired-set deletion: two expired sets of the job and its newest set. The
// first expired set meets the fault; the second must still go.
class DeletionFaults : public ::testing::Test {
protected:
    std::string makeSet(const std::string& name, QDate date, QDate voidDate) {
        const std::string folder = tmp_.file(name);
        fs::create_directories(folder + "/extra");
        WriteWholeFile(folder + "/Orders.cds", "rows");
        WriteWholeFile(folder + "/Items.cds", "rows");
        WriteWholeFile(folder + "/extra/notes.txt", "kept by hand");
        SetDescription d;
        d.date = date;
        d.voidDate = voidDate;
        d.types = "daily";
        d.files = 2;
        EXPECT_TRUE(WriteSetDescription(folder, "SALES", d).ok());
        return folder;
    }

    TempDir tmp_;
    FakeClock clock_{QDateTime(QDate(2024, 3, 10), QTime(12, 0))};
    i18n::TMemos messages_ = i18n::MainFormMessages();
};

TEST_F(DeletionFaults, AFailedStepKeepsTheSetOutOfDeletedAndNeverLeavesItLookingWhole) {
    struct Case {
        Fault fault;
        // After the fault the set still has its description (nothing was
        // removed) or has lost it first (removal stopped part-way).
        bool stillComplete;
    };
    const Case cases[] = {
        {{Call::kUnlink, "SALES_240101_0100/SALES_Info.Ini", EACCES}, true},
        {{Call::kList, "SALES_240101_0100", EIO}, true},  // might hold another alias's set
        {{Call::kUnlink, "SALES_240101_0100/Orders.cds", EIO}, false},
        {{Call::kUnlink, "SALES_240101_0100/extra/notes.txt", EPERM}, false},
        {{Call::kRmdir, "SALES_240101_0100/extra", EBUSY}, false},
        {{Call::kRmdir, "SALES_240101_0100", ENOTEMPTY}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.fault));
        const std::string hit = makeSet("SALES_240101_0100", QDate(2024, 1, 1), QDate(2024, 1, 8));
        const std::string other =
            makeSet("SALES_240201_0100", QDate(2024, 2, 1), QDate(2024, 2, 8));
        const std::string newest =
            makeSet("SALES_240309_0100", QDate(2024, 3, 9), QDate(2024, 3, 16));
        FaultyOps ops(c.fault);

        const ExpiredSetsOutcome outcome = DeleteExpiredSets(tmp_.path().string(), "SALES", "daily",
                                                             clock_, messages_, nullptr, ops);

        EXPECT_GT(ops.hits, 0);
        EXPECT_EQ(outcome.deleted, std::vector<std::string>{other});
        ASSERT_EQ(outcome.errors.size(), 1u);
        const std::string& why = outcome.errors.front().message();
        EXPECT_NE(why.find(hit), std::string::npos) << why;
        EXPECT_NE(why.find(std::strerror(c.fault.err)), std::string::npos) << why;
        EXPECT_TRUE(fs::exists(hit));
        EXPECT_FALSE(fs::exists(other));
        EXPECT_EQ(ReadSetDescription(hit, "SALES").ok(), c.stillComplete);
        if (c.stillComplete) {
            EXPECT_TRUE(fs::exists(hit + "/Orders.cds"));
        }
        EXPECT_TRUE(ReadSetDescription(newest, "SALES").ok());
        EXPECT_EQ(ops.openDescriptors, 0);
        fs::remove_all(hit);
        fs::remove_all(newest);
    }
}

// Restore into a real SQLite database file from a set a real backup wrote.
class RestoreFaults : public ::testing::Test {
protected:
    // Restores a fresh set whose file hurt.cds fails with err when its rows load.
    void failWhileLoading(int err);

    void SetUp() override {
        WriteWholeFile(dir_.file("aliases.ini"),
                       "[Lite]\nDRIVER=SQLITE\nPATH=" + dir_.file("lite.db") + "\n");
        db::AliasSession::Default().setAliasFile(dir_.file("aliases.ini"));
        fs::create_directories(dir_.file("sets"));
        conn_ = connect();
        ASSERT_TRUE(conn_);
        exec({"CREATE TABLE good (id INTEGER PRIMARY KEY, v TEXT)",
              "CREATE TABLE hurt (id INTEGER PRIMARY KEY)",
              "INSERT INTO good VALUES (1, 'a'), (2, 'b')", "INSERT INTO hurt VALUES (5)"});
    }
    void TearDown() override {
        conn_.reset();
        db::AliasSession::Default().setAliasFile({});
    }

    std::unique_ptr<db::Connection> connect() {
        auto c = db::OpenConnection(corvane::testing::SqliteTestParams(dir_.file("lite.db")));
        EXPECT_TRUE(c.ok()) << c.status().message();
        return c.ok() ? std::move(*c) : nullptr;
    }
    void exec(const std::vector<std::string>& sql) {
        for (const std::string& s : sql) ASSERT_TRUE(conn_->execute(s).ok()) << s;
    }
    std::string rows(const std::string& table) {
        corvane::testing::CollectRows collected;
        const Status s = conn_->query("SELECT * FROM " + table + " ORDER BY 1", collected);
        EXPECT_TRUE(s.ok()) << s.message();
        std::string out;
        for (const auto& r : collected.rows) {
            for (const dataset::Value& v : r) out += v.toText() + "|";
            out += "\n";
        }
        return out;
    }
    std::string backup(bool packed) {
        BackupJob j;
        j.alias = "Lite";
        j.folder = dir_.file("sets");
        j.types = "daily";
        j.retention = "7天";
        j.oneArchive = packed;
        j.archiverPath = CORVANE_RAR_PATH;
        RunObserver quiet;
        auto done = BackupDatabase(j, {}, clock_, quiet);
        EXPECT_TRUE(done.ok()) << done.status().message();
        return done.ok() ? done->setFolder : std::string();
    }

    // A restore of set into the alias it came from.
    static RestoreJob restoreJob(const std::string& set) {
        RestoreJob j;
        j.alias = "Lite";
        j.setFolder = set;
        j.archiverPath = CORVANE_RAR_PATH;
        return j;
    }

    TempDir dir_;
    FakeClock clock_{QDateTime(QDate(2024, 3, 7), QTime(21, 5, 30))};
    std::unique_ptr<db::Connection> conn_;
};

// A data file that cannot be read (or a set folder that cannot be listed)
// stops the run before any table changes: both tables keep the rows they
// had, and no descriptor or unpack folder is left behind.
TEST_F(RestoreFaults, AnUnreadableSetChangesNoTable) {
    struct Case {
        bool packed;
        Fault fault;
        std::string named;  // what the error names
    };
    const Case cases[] = {
        {false, {Call::kRead, "/hurt.cds", EIO}, "hurt.cds"},
        {false, {Call::kOpen, "/hurt.cds", EACCES}, "hurt.cds"},
        {false, {Call::kList, "/Lite_240307_2105", EIO}, "cannot list its files"},
        // Inside the folder the run unpacks the set's archive into.
        {true, {Call::kRead, "/hurt.cds", EIO}, "hurt.cds"},
        {true, {Call::kList, "/.corvane-restore-*", EIO, 1}, "cannot list its files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.packed ? "one archive: " : "plain: ") + Describe(c.fault));
        const std::string set = backup(c.packed);
        ASSERT_FALSE(set.empty());
        exec({"UPDATE good SET v = 'changed'", "DELETE FROM hurt", "INSERT INTO hurt VALUES (6)"});
        const std::string goodBefore = rows("good");
        const std::string hurtBefore = rows("hurt");
        FaultyOps ops(c.fault);
        RunObserver quiet;
        RestoreJob job;
        job.alias = "Lite";
        job.setFolder = set;
        job.archiverPath = CORVANE_RAR_PATH;
        const ScopedEnv tmp("TMPDIR", dir_.file("sets"));

        auto restored = RestoreSet(job, quiet, ops);

        EXPECT_GT(ops.hits, 0);
        ASSERT_FALSE(restored.ok());
        const std::string why = restored.status().message();
        EXPECT_NE(why.find(c.named), std::string::npos) << why;
        EXPECT_NE(why.find(std::strerror(c.fault.err)), std::string::npos) << why;
        EXPECT_EQ(rows("good"), goodBefore);
        EXPECT_EQ(rows("hurt"), hurtBefore);
        EXPECT_EQ(ops.openDescriptors, 0);
        for (const auto& e : fs::directory_iterator(set)) {
            EXPECT_EQ(e.path().filename().string().find(".corvane-restore-"), std::string::npos)
                << e.path();
        }
        fs::remove_all(set);
    }
}

// A file that read well when the set was checked but cannot be opened when
// its rows load (the last time the run opens it), unreadable or gone: the
// run undoes every table it had restored, so the database stays at one
// point in time.
TEST_F(RestoreFaults, AFileFailingWhileItLoadsUndoesTheWholeRun) {
    for (const int err : {EIO, ENOENT}) {
        SCOPED_TRACE(std::strerror(err));
        failWhileLoading(err);
    }
}

void RestoreFaults::failWhileLoading(int err) {
    // Past the size a restore keeps in memory from its first read, so the
    // load opens the file again.
    exec({"INSERT OR IGNORE INTO hurt WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
          "FROM n WHERE i < 20000) SELECT abs(random()) FROM n"});
    const std::string set = backup(false);
    ASSERT_FALSE(set.empty());
    RestoreJob job;
    job.alias = "Lite";
    job.setFolder = set;
    RunObserver quiet;
    const std::vector<std::string> changes{"UPDATE good SET v = 'changed'", "DELETE FROM hurt",
                                           "INSERT INTO hurt VALUES (6)"};
    exec(changes);
    FaultyOps counting({Call::kOpen, "/hurt.cds", EIO, 1000000});
    auto clean = RestoreSet(job, quiet, counting);
    ASSERT_TRUE(clean.ok()) << clean.status().message();
    ASSERT_GE(counting.hits, 2);  // checked, then loaded

    exec(changes);
    const std::string goodBefore = rows("good");
    const std::string hurtBefore = rows("hurt");
    FaultyOps ops({Call::kOpen, "/hurt.cds", err, counting.hits});
    auto restored = RestoreSet(job, quiet, ops);
    ASSERT_TRUE(restored.ok()) << restored.status().message();
    EXPECT_TRUE(restored->undone);
    EXPECT_FALSE(restored->ok());
    ASSERT_EQ(restored->failures.size(), 1u);
    EXPECT_EQ(restored->failures[0].table, "hurt");
    const std::string why = restored->failures[0].reason;
    EXPECT_NE(why.find("hurt.cds"), std::string::npos) << why;
    EXPECT_NE(why.find(std::strerror(err)), std::string::npos) << why;
    EXPECT_EQ(rows("good"), goodBefore);
    EXPECT_EQ(rows("hurt"), hurtBefore);
    EXPECT_EQ(ops.openDescriptors, 0);
    fs::remove_all(set);
}

// Without the fault the same set restores: the failures above come from the
// call that failed, not from the set.
TEST_F(RestoreFaults, TheSameSetRestoresWhenNothingFails) {
    const std::string set = backup(true);
    ASSERT_FALSE(set.empty());
    const std::string goodBefore = rows("good");
    exec({"UPDATE good SET v = 'changed'", "DELETE FROM hurt"});
    FaultyOps ops({Call::kRead, "/no-such-file", EIO});
    RunObserver quiet;
    RestoreJob job;
    job.alias = "Lite";
    job.setFolder = set;
    job.archiverPath = CORVANE_RAR_PATH;
    auto restored = RestoreSet(job, quiet, ops);
    ASSERT_TRUE(restored.ok()) << restored.status().message();
    EXPECT_TRUE(restored->ok());
    EXPECT_EQ(rows("good"), goodBefore);
    EXPECT_EQ(rows("hurt"), "5|\n");
    EXPECT_EQ(ops.openDescriptors, 0);
}

// Verify reads every data file: one that cannot be read is a problem naming
// it with the system's reason, in the folder and inside an archive, and the
// check's temporary folder goes away all the same.
TEST_F(RestoreFaults, VerifyReportsAFileThatCannotBeRead) {
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "one archive" : "plain");
        const std::string set = backup(packed);
        ASSERT_FALSE(set.empty());
        TempDir temp;
        const ScopedEnv tmp("TMPDIR", temp.path().string());
        FaultyOps ops({Call::kRead, "/hurt.cds", EIO});

        auto check = VerifySet(set, CORVANE_RAR_PATH, ops);

        ASSERT_TRUE(check.ok()) << check.status().message();
        EXPECT_FALSE(check->ok());
        ASSERT_EQ(check->problems.size(), 1u);
        EXPECT_EQ(check->problems.front().file, packed ? "hurt.cds in Lite.rar" : "hurt.cds");
        EXPECT_NE(check->problems.front().what.find(std::strerror(EIO)), std::string::npos)
            << check->problems.front().what;
        EXPECT_EQ(ops.openDescriptors, 0);
        EXPECT_TRUE(fs::is_empty(temp.path()));

        // A folder that cannot be listed never checks whole: the set
        // folder's is an error, an unpacked archive's a problem.
        FaultyOps unlisted({Call::kList, "/Lite_240307_2105", EIO});
        auto none = VerifySet(set, CORVANE_RAR_PATH, unlisted);
        ASSERT_FALSE(none.ok());
        EXPECT_NE(none.status().message().find(std::strerror(EIO)), std::string::npos);
        if (packed) {
            FaultyOps unpackedUnlisted({Call::kList, "/0", EIO, 1});
            auto members = VerifySet(set, CORVANE_RAR_PATH, unpackedUnlisted);
            ASSERT_TRUE(members.ok()) << members.status().message();
            ASSERT_FALSE(members->problems.empty());
            EXPECT_EQ(members->problems.front().file, "Lite.rar");
            EXPECT_NE(members->problems.front().what.find("cannot list its files"),
                      std::string::npos);
        }
        fs::remove_all(set);
    }
}

// A restore takes the set exactly as the backup wrote it: a file its
// manifest lists that was changed since (even one the loads never read)
// or removed stops the run before any table changes.
TEST_F(RestoreFaults, AChangedOrMissingListedFileChangesNoTable) {
    const std::string set = backup(false);
    ASSERT_FALSE(set.empty());
    exec({"DELETE FROM good"});
    WriteWholeFile(set + "hurt.Sql", "CREATE TABLE hurt (id INTEGER PRIMARY KEY, x TEXT)");
    RunObserver quiet;
    const RestoreJob j = restoreJob(set);
    auto changed = RestoreSet(j, quiet);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.status().code(), StatusCode::kCorruption);
    EXPECT_NE(changed.status().message().find("is not as the backup wrote it: hurt.Sql"),
              std::string::npos)
        << changed.status().message();
    fs::remove(set + "hurt.Sql");
    auto missing = RestoreSet(j, quiet);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.status().message().find("hurt.Sql: listed in the manifest, but missing"),
              std::string::npos)
        << missing.status().message();
    EXPECT_EQ(rows("good"), "");
}

// A set with a manifest is exactly its files: a volume copied in by hand,
// another set's archive, a file an older run left are neither restored nor
// counted, and both commands name them.
TEST_F(RestoreFaults, FilesTheManifestDoesNotListAreLeftOut) {
    const std::string packed = backup(true);
    ASSERT_FALSE(packed.empty());
    fs::rename(packed, dir_.file("packed"));
    exec({"INSERT INTO good VALUES (3, 'c')"});
    const std::string set = backup(false);
    ASSERT_FALSE(set.empty());
    const std::string before = rows("good") + rows("hurt");
    fs::copy_file(set + "good.cds", set + "good_VX001.cds");
    fs::copy_file(dir_.file("packed") + "/Lite.rar", set + "hurt.rar");
    fs::copy_file(set + "good.cds", set + "copy.cds");
    const std::vector<std::string> strays{"copy.cds", "good_VX001.cds", "hurt.rar"};

    auto check = VerifySet(set, CORVANE_RAR_PATH);
    ASSERT_TRUE(check.ok()) << check.status().message();
    EXPECT_TRUE(check->ok());
    EXPECT_EQ(check->rows, 4u);
    std::vector<std::string> ignored = check->ignored;
    std::sort(ignored.begin(), ignored.end());
    EXPECT_EQ(ignored, strays);

    exec({"DELETE FROM good", "DELETE FROM hurt"});
    RunObserver quiet;
    const RestoreJob j = restoreJob(set);
    auto restored = RestoreSet(j, quiet);
    ASSERT_TRUE(restored.ok()) << restored.status().message();
    EXPECT_EQ(restored->rows, 4u);
    EXPECT_EQ(rows("good") + rows("hurt"), before);
    for (const std::string& stray : strays) {
        EXPECT_TRUE(std::any_of(restored->warnings.begin(), restored->warnings.end(),
                                [&](const std::string& w) { return w.starts_with(stray + " "); }))
            << stray;
    }
}

// A set is put in place by a commit: whatever step of it fails (or the run
// is killed there), the folder reads as the old set or as the new one, and
// the next reader finishes a commit that was made. Staged like a real run:
// the new set written by a backup elsewhere, moved into the staging folder.
TEST_F(RestoreFaults, AnInterruptedCommitLeavesTheOldSetOrTheNewOne) {
    const std::string old = backup(false);
    ASSERT_FALSE(old.empty());
    // The new set: hurt dropped, fresh added, good changed.
    exec({"DROP TABLE hurt", "CREATE TABLE fresh (x INT)", "INSERT INTO fresh VALUES (1)",
          "INSERT INTO good VALUES (3, 'c')"});
    const std::string fresh = backup(false);
    ASSERT_FALSE(fresh.empty());
    const std::string folder = dir_.file("target") + "/";
    auto tablesOf = [](const SetCheck& c) {
        std::vector<std::string> t;
        for (const SetTable& x : c.tableRows) t.push_back(x.table + ":" + std::to_string(x.rows));
        return t;
    };
    const std::vector<std::string> oldTables{"good:2", "hurt:1"};
    const std::vector<std::string> newTables{"fresh:1", "good:3"};

    for (bool committed : {true, false}) {
        for (Call call : {Call::kRename, Call::kUnlink}) {
            for (int nth = 1; nth <= 12; ++nth) {
                const Fault fault{call, "*", EIO, nth};
                SCOPED_TRACE(Describe(fault) + (committed ? ", committed" : ", not committed"));
                fs::remove_all(folder);
                fs::copy(old, folder);
                const std::string staging = StagingFolder(folder);
                fs::create_directory(staging);
                for (const auto& f : fs::directory_iterator(fresh)) {
                    const std::string name = f.path().filename().string();
                    if (committed || name != "Lite_Info.Ini") fs::copy(f.path(), staging + name);
                }
                FaultyOps ops(fault);
                (void)CommitStagedSet(folder, "Lite", ops);

                auto check = VerifySet(folder, CORVANE_RAR_PATH);
                ASSERT_TRUE(check.ok()) << check.status().message();
                EXPECT_TRUE(check->ok())
                    << check->problems.front().file << ": " << check->problems.front().what;
                EXPECT_TRUE(check->ignored.empty());
                if (committed) {
                    EXPECT_EQ(tablesOf(*check), newTables);
                    EXPECT_FALSE(fs::exists(folder + "hurt.cds"));
                    EXPECT_FALSE(fs::exists(staging));
                } else {
                    // Only a backup removes what a failed run staged.
                    if (!fs::exists(folder + "Lite_Info.Ini")) continue;
                    EXPECT_EQ(tablesOf(*check), oldTables);
                }
            }
        }
    }
}

// A backup replacing the set in its folder (no AUTODIR) with one file call
// failing, each call of each kind in turn: a run that fails says why, the
// folder verifies as the old set or as the new one, no descriptor is left
// open, and only a failed removal leaves anything of the run behind.
class BackupFaults : public RestoreFaults {};

TEST_F(BackupFaults, AFailingCallAtAnyStepKeepsTheOldSetOrTheNewOne) {
    const std::string old = backup(false);
    ASSERT_FALSE(old.empty());
    exec({"DROP TABLE hurt", "CREATE TABLE fresh (x INT)", "INSERT INTO fresh VALUES (1)",
          "INSERT INTO good VALUES (3, 'c')"});
    const std::vector<std::string> oldTables{"good:2", "hurt:1"};
    const std::vector<std::string> newTables{"fresh:1", "good:3"};
    const std::string folder = dir_.file("target") + "/";
    BackupJob j;
    j.alias = "Lite";
    j.folder = folder;
    j.types = "daily";
    j.retention = "7天";
    j.autoDir = false;

    for (Call call : {Call::kOpen, Call::kWrite, Call::kFsync, Call::kMkdir, Call::kRename,
                      Call::kUnlink, Call::kRmdir, Call::kList}) {
        for (int nth = 1;; ++nth) {
            const Fault fault{call, "*", call == Call::kWrite ? ENOSPC : EIO, nth};
            SCOPED_TRACE(Describe(fault));
            fs::remove_all(folder);
            fs::copy(old, folder);
            FaultyOps ops(fault);
            RunObserver quiet;
            auto done = BackupDatabase(j, {}, clock_, quiet, ops);
            if (ops.hits < nth) {
                EXPECT_TRUE(done.ok()) << done.status().message();
                break;  // every call of this kind has failed once
            }
            EXPECT_EQ(ops.openDescriptors, 0);
            if (!done.ok()) {
                EXPECT_NE(done.status().message().find(std::strerror(fault.err)), std::string::npos)
                    << done.status().message();
            }

            auto check = VerifySet(folder, CORVANE_RAR_PATH);
            ASSERT_TRUE(check.ok()) << check.status().message();
            EXPECT_TRUE(check->ok())
                << check->problems.front().file << ": " << check->problems.front().what;
            std::vector<std::string> tables;
            for (const SetTable& t : check->tableRows)
                tables.push_back(t.table + ":" + std::to_string(t.rows));
            if (done.ok()) {
                EXPECT_EQ(tables, newTables);
            } else {
                EXPECT_TRUE(tables == oldTables || tables == newTables) << tables.front();
            }
            const bool removalFailed =
                call == Call::kUnlink || call == Call::kRmdir || call == Call::kList;
            if (!removalFailed) {
                EXPECT_FALSE(fs::exists(StagingFolder(folder)));
            }
            // What a failed removal left goes with the next run.
            auto next = BackupDatabase(j, {}, clock_, quiet);
            ASSERT_TRUE(next.ok()) << next.status().message();
            EXPECT_FALSE(fs::exists(StagingFolder(folder)));
        }
    }
}

}  // namespace
}  // namespace corvane::engine
