/*
 * Tests for the helpers behind a backup set folder: naming and preparing dated set folders, the
 * set-folder lock, clearing what killed runs left, turning table names into file names, finding
 * set files regardless of letter case, and the description ini file. Every test makes its own
 * TempDir, so no state is shared between tests. Each test checks both the returned Result and what
 * is left on disk, so a refusal is shown to write nothing. FolderEntries is the one shared helper.
 * The lock test forks a child only to get the pid of a process that is certainly dead.
 */
#include "engine/backup_set.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QString>
#include <chrono>
#include <filesystem>
#include <set>

#include "engine/set_commit.h"
#include "test_support.h"
#include "util/text.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ReadWholeFile;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

// Lists the direct entries of a folder, files and folders alike, and sorts them so that expected
// vectors never depend on the order in which the directory is iterated.
std::vector<std::string> FolderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The name is the alias, then "_yyMMdd_hhmm" of the start. Seconds are dropped, so 00:00:59 still
// gives "0000", and 2099 gives "99".
TEST(SetFolder, NameIsAliasAndStartMinute) {
    struct Case {
        QDateTime start;
        std::string want;
    };
    const Case cases[] = {
        {QDateTime(QDate(2004, 3, 7), QTime(21, 5)), "SALES_040307_2105"},
        {QDateTime(QDate(2000, 1, 1), QTime(0, 0, 59)), "SALES_000101_0000"},
        {QDateTime(QDate(2099, 12, 31), QTime(23, 59)), "SALES_991231_2359"},
    };
    for (const Case& c : cases) EXPECT_EQ(SetFolderName("SALES", c.start), c.want);
}

TEST(SetFolder, AutoDirCreatesADatedFolderOfItsOwnForEveryRun) {
    TempDir tmp;
    const QDateTime start(QDate(2004, 3, 7), QTime(21, 5, 10));
    const std::string backup = tmp.file("Bk/nested");  // parents missing

    // With AUTODIR the dated folder is created together with its missing parents, and the returned
    // path ends in "/".
    Result<std::string> first = PrepareSetFolder(backup, "SALES", true, start);
    ASSERT_TRUE(first.ok()) << first.status().message();
    EXPECT_EQ(*first, backup + "/SALES_040307_2105/");
    EXPECT_TRUE(fs::is_directory(*first));
    WriteWholeFile(*first + "Orders.cds", "x");

    // Later runs in the same minute (one with a trailing "/" on the folder)
    // never write into the first run's folder.
    Result<std::string> second = PrepareSetFolder(backup + "/", "SALES", true, start.addSecs(40));
    ASSERT_TRUE(second.ok());
    // The "_2" folder is still empty when the third run asks, yet that run gets "_3". A folder
    // that exists is skipped even when it holds nothing.
    EXPECT_EQ(*second, backup + "/SALES_040307_2105_2/");
    Result<std::string> third = PrepareSetFolder(backup, "SALES", true, start.addSecs(45));
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(*third, backup + "/SALES_040307_2105_3/");
    EXPECT_EQ(FolderEntries(*first), std::vector<std::string>{"Orders.cds"});
    EXPECT_TRUE(FolderEntries(*second).empty());
}

// One backup writes into a set folder at a time, and nobody reads a set
// while it is written; readers do not keep each other out.
TEST(SetFolder, TheLockKeepsWritersApartAndReadersFromAWriter) {
    TempDir tmp;
    const std::string folder = tmp.path().string();
    {
        // The write lock is refused even to this same process, so a second kWrite or kRead lock
        // from one process is not re-entrant. The refusal names the alias, the folder and the pid
        // of the holder, which here is this test's own pid.
        auto writing = LockSetFolder(folder, "SALES", SetAccess::kWrite);
        ASSERT_TRUE(writing.ok()) << writing.status().message();
        for (SetAccess access : {SetAccess::kWrite, SetAccess::kRead}) {
            auto second = LockSetFolder(folder, "SALES", access);
            ASSERT_FALSE(second.ok());
            EXPECT_EQ(second.status().code(), StatusCode::kFailed);
            const std::string& message = second.status().message();
            EXPECT_NE(message.find("SALES"), std::string::npos) << message;
            EXPECT_NE(message.find(folder), std::string::npos) << message;
            EXPECT_NE(message.find("pid " + std::to_string(::getpid())), std::string::npos)
                << message;
        }
    }  // the lock goes with its object

    // The lock file is removed when the last holder releases it, so the folder is empty again.
    EXPECT_TRUE(FolderEntries(folder).empty());  // the lock file goes with its last holder
    {
        // LockSetForReading yields an optional lock. Two readers both get one at the same time,
        // while a writer is still refused.
        auto one = LockSetForReading(folder, "SALES");
        auto two = LockSetForReading(folder, "SALES");
        ASSERT_TRUE(one.ok() && two.ok());
        EXPECT_TRUE(one->has_value() && two->has_value());
        EXPECT_FALSE(LockSetFolder(folder, "SALES", SetAccess::kWrite).ok());
        // Readers write no pid: what the file names is a writer's that died,
        // and a refusal does not name it.
        const pid_t dead = ::fork();
        if (dead == 0) ::_exit(0);
        ASSERT_GT(dead, 0);
        ::waitpid(dead, nullptr, 0);
        WriteWholeFile(folder + "/" + std::string(kSetLockFileName), std::to_string(dead) + "\n");
        // The refusal here comes from the two readers that still hold the lock, not from the pid
        // in the file.
        auto refused = LockSetFolder(folder, "SALES", SetAccess::kWrite);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.status().message().find("pid"), std::string::npos)
            << refused.status().message();
    }
    // The lock file is removed when the readers go, even after the test overwrote its contents.
    EXPECT_TRUE(FolderEntries(folder).empty());
}

// What killed AUTODIR runs of an alias left goes with its next run: a
// staging folder never committed, an empty folder (or one holding only its
// lock file) once left alone for a while; nothing else.
TEST(SetFolder, LeftoversOfKilledRunsGoWithTheNextRun) {
    TempDir tmp;
    // An hour back counts as "left alone for a while". The fresh folder keeps its current time and
    // survives.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    auto folder = [&](const std::string& name) {
        fs::create_directories(tmp.file(name));
        return tmp.file(name);
    };
    const std::string empty = folder("SALES_240101_0100");
    const std::string fresh = folder("SALES_240101_0101");
    const std::string lockOnly = folder("SALES_240101_0102");
    WriteWholeFile(lockOnly + "/" + std::string(kSetLockFileName), "123\n");
    const std::string notes = folder("SALES_240101_0103");
    WriteWholeFile(notes + "/notes.txt", "kept");
    const std::string staged = folder("SALES_240101_0104");
    fs::create_directories(staged + "/" + std::string(kStagingFolderName));
    WriteWholeFile(staged + "/" + std::string(kStagingFolderName) + "/t.cds", "half");
    const std::string other = folder("OTHER_240101_0100");
    const std::string whole = folder("SALES_240101_0105");
    SetDescription d;
    d.types = "daily";
    ASSERT_TRUE(WriteSetDescription(whole, "SALES", d).ok());
    // The times are set after the files inside are written, because writing into a folder moves
    // its own time forward. The staged folder is never aged and is still removed, so a staging
    // folder goes regardless of its age.
    for (const std::string& f : {empty, lockOnly, notes, other, whole}) fs::last_write_time(f, old);

    CleanLeftoverSets(tmp.path().string(), "SALES");

    // Removed are the aged empty folder, the aged folder holding only a lock file, and the staging
    // leftover. Kept are the fresh folder, the one with a foreign file, the other alias's folder
    // and the committed set that has a description.
    EXPECT_EQ(FolderEntries(tmp.path()),
              (std::vector<std::string>{"OTHER_240101_0100", "SALES_240101_0101",
                                        "SALES_240101_0103", "SALES_240101_0105"}));
}

TEST(SetFolder, WithoutAutoDirIsTheFolderItselfAndNeverCreated) {
    TempDir tmp;
    const QDateTime start(QDate(2004, 3, 7), QTime(21, 5));
    // Without AUTODIR the folder itself, with a trailing "/", is the set folder, and nothing is
    // created in it.
    Result<std::string> set = PrepareSetFolder(tmp.path().string(), "SALES", false, start);
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(*set, tmp.path().string() + "/");
    EXPECT_TRUE(FolderEntries(tmp.path()).empty());

    // A missing folder gives kNotFound naming the alias, and it is not created.
    Result<std::string> missing = PrepareSetFolder(tmp.file("gone"), "SALES", false, start);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.status().code(), StatusCode::kNotFound);
    EXPECT_NE(missing.status().message().find("SALES"), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp.file("gone")));
}

TEST(SetFolder, RefusesBadInputWithTheAliasInTheError) {
    TempDir tmp;
    const QDateTime start(QDate(2004, 3, 7), QTime(21, 5));
    WriteWholeFile(tmp.file("Bk"), "a file where the backup folder would go");

    // A plain file where the backup folder should be gives kIoError, and its contents are left
    // untouched.
    Result<std::string> blocked = PrepareSetFolder(tmp.file("Bk"), "SALES", true, start);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.status().code(), StatusCode::kIoError);
    EXPECT_NE(blocked.status().message().find("SALES"), std::string::npos);
    EXPECT_EQ(ReadWholeFile(tmp.file("Bk")), "a file where the backup folder would go");

    Result<std::string> noFolder = PrepareSetFolder("", "SALES", true, start);
    ASSERT_FALSE(noFolder.ok());
    EXPECT_NE(noFolder.status().message().find("SALES"), std::string::npos);

    // Each refused alias gives kInvalidArgument: empty, containing path parts, "]" or a line
    // break, leading or trailing spaces, or one byte over kMaxSetAliasBytes.
    const std::string tooLong(kMaxSetAliasBytes + 1, 'a');
    for (const std::string& alias :
         {std::string(), std::string("../up"), std::string("a/b"), std::string("a]b"),
          std::string("a\nb"), std::string(" SALES"), std::string("SALES "), tooLong}) {
        Result<std::string> r = PrepareSetFolder(tmp.path().string(), alias, true, start);
        EXPECT_FALSE(r.ok()) << alias;
        EXPECT_EQ(r.status().code(), StatusCode::kInvalidArgument) << alias;
    }
    // None of the refusals above created anything, so "Bk" is still the only entry.
    EXPECT_EQ(FolderEntries(tmp.path()), std::vector<std::string>{"Bk"});
}

TEST(FileNames, ReplaceExtensionReplacesTheLastExtensionOrAppends) {
    // Only a dot in the last path part counts. "/bk/set.d/Orders" gets the extension appended, and
    // the new extension keeps its own letter case.
    EXPECT_EQ(ReplaceExtension("CUSTOMER.DB", ".cds"), "CUSTOMER.cds");
    EXPECT_EQ(ReplaceExtension("Orders", ".cds"), "Orders.cds");
    EXPECT_EQ(ReplaceExtension("a.b.c", ".Idx"), "a.b.Idx");
    EXPECT_EQ(ReplaceExtension("/bk/set.d/Orders", ".Sql"), "/bk/set.d/Orders.Sql");
    EXPECT_EQ(ReplaceExtension("SALES.rar", ".RAR"), "SALES.RAR");
}

TEST(FileNames, TableFilesPerKindAndPath) {
    struct Case {
        std::string table;
        bool datasetFiles;
        TableFileKind kind;
        std::string want;
    };
    using K = TableFileKind;
    // With dataset files set, only an exact lowercase "dbo." is dropped, so "DBO." is kept. Unsafe
    // bytes become %XX, for example "." as %2E, "/" as %2F and "%" as %25. "_" becomes %5F only
    // where the name ends like a volume suffix (_VX plus digits), so "T_VX" and "T_VX1a" stay as
    // they are.
    const Case cases[] = {
        {"Orders", true, K::kDataset, "Orders.cds"},
        {"Orders", false, K::kBulkCopyText, "Orders.TXT"},
        {"Orders", false, K::kServerExport, "Orders.csv"},
        {"Orders", false, K::kStructureScript, "Orders.Sql"},
        {"Orders", true, K::kIndexScript, "Orders.Idx"},
        {"Orders", true, K::kTableArchive, "Orders.rar"},
        {"Order Details", true, K::kDataset, "Order Details.cds"},
        {"客戶資料", true, K::kDataset, "客戶資料.cds"},
        // The dataset path drops "dbo." in exactly that case; server paths keep it.
        {"dbo.Orders", true, K::kDataset, "Orders.cds"},
        {"dbo.Orders", true, K::kIndexScript, "Orders.Idx"},
        {"dbo.Orders", false, K::kBulkCopyText, "dbo%2EOrders.TXT"},
        {"DBO.Orders", true, K::kDataset, "DBO%2EOrders.cds"},
        {"dbo.", true, K::kDataset, "dbo%2E.cds"},
        // Dots never lose the name's tail to the extension.
        {"sales.orders", true, K::kDataset, "sales%2Eorders.cds"},
        {"\"CUSTOMER.DB\"", true, K::kDataset, "%22CUSTOMER%2EDB%22.cds"},
        {"..", true, K::kDataset, "%2E%2E.cds"},
        {"a/b", true, K::kDataset, "a%2Fb.cds"},
        {"100%", true, K::kDataset, "100%25.cds"},
        // A name that looks like a volume is kept apart from one.
        {"T_VX001", true, K::kDataset, "T%5FVX001.cds"},
        {"t_vx9", true, K::kDataset, "t%5Fvx9.cds"},
        {"T_VX", true, K::kDataset, "T_VX.cds"},
        {"T_VX1a", true, K::kDataset, "T_VX1a.cds"},
    };
    for (const Case& c : cases) {
        Result<std::string> path =
            TableFilePath("/bk/SALES_040307_2105", TableBaseName(c.table, c.datasetFiles), c.kind);
        ASSERT_TRUE(path.ok()) << c.table;
        EXPECT_EQ(*path, "/bk/SALES_040307_2105/" + c.want) << c.table;
    }
}

TEST(FileNames, AwkwardNamesRoundTripAndStayInsideTheSetFolder) {
    TempDir tmp;
    // The list pairs names that could collide: "T" and "T_VX001" (volume 1 of "T" is T_VX001.cds),
    // "%2E" and ".", and "T%5FVX001" and the escape of "T_VX001".
    const std::vector<std::string> tables = {
        "Orders",    "orders.2024",      "sales.orders",
        "sales",     "\"a.b\".\"c\"",    "it's \"quoted\"",
        " blank ",   "客戶.資料",        "..",
        ".",         "../../etc/passwd", "a/b",
        "a\\b",      "tab\there",        "T_VX001",
        "T",         "T%5FVX001",        "%2E",
        "*?<>|:",    "line\nbreak",      "_VX001",
        "Ünïcödé 😀",
    };
    const fs::path folder = tmp.path() / "set";
    fs::create_directory(folder);
    for (const std::string& table : tables) {
        const std::string base = EscapeTableName(table);
        EXPECT_EQ(UnescapeTableName(base), table);
        // The escaped base never holds ".", "/" or "\", which is why the file cannot leave the set
        // folder or lose its tail to an extension.
        EXPECT_EQ(base.find_first_of("./\\"), std::string::npos) << base;

        Result<std::string> path = TableFilePath(folder.string(), base, TableFileKind::kDataset);
        ASSERT_TRUE(path.ok()) << table;
        EXPECT_EQ(fs::path(*path).parent_path(), folder) << table;
        WriteWholeFile(*path, table);

        // The plain file and volume 12 both parse back to the original table name.
        for (const std::string& name : {base + ".cds", VolumeFileName(base, 12)}) {
            std::optional<TableFileName> parsed = ParseTableFileName(name);
            ASSERT_TRUE(parsed) << name;
            EXPECT_EQ(parsed->table, table) << name;
        }
        EXPECT_FALSE(ParseTableFileName(base + ".cds")->volume);
        EXPECT_EQ(ParseTableFileName(VolumeFileName(base, 12))->volumeNumber, 12);
    }
    // One file per table, each holding its own table's name.
    const std::vector<std::string> files = FolderEntries(folder);
    // As many files as tables means that no two escaped names landed on the same file.
    ASSERT_EQ(files.size(), tables.size());
    for (const std::string& file : files) {
        EXPECT_EQ(ReadWholeFile(folder / file), ParseTableFileName(file)->table);
    }
    EXPECT_EQ(FolderEntries(tmp.path()), std::vector<std::string>{"set"});
}

TEST(FileNames, DboIsDroppedOnlyWhereNoOtherTableHasThatName) {
    const std::vector<std::string> tables = {"dbo.Orders", "Orders", "dbo.Items",
                                             "dbo.x",      "dbo.X",  "other.Items"};
    // "dbo.Orders" keeps its prefix because "Orders" exists, and "dbo.Items" drops it because the
    // other Items is "other.Items". "dbo.x" and "dbo.X" both drop, so names that differ only in
    // case do not count as a clash here.
    EXPECT_EQ(
        TableBaseNames(tables, true),
        (std::vector<std::string>{"dbo%2EOrders", "Orders", "Items", "x", "X", "other%2EItems"}));
    EXPECT_EQ(TableBaseNames(tables, false),
              (std::vector<std::string>{"dbo%2EOrders", "Orders", "dbo%2EItems", "dbo%2Ex",
                                        "dbo%2EX", "other%2EItems"}));
    // Two tables that both drop to "A" keep their prefix.
    EXPECT_EQ(TableBaseNames({"dbo.A", "A", "dbo.B"}, true),
              (std::vector<std::string>{"dbo%2EA", "A", "B"}));
}

TEST(FileNames, TooLongOrEmptyNamesAreRefused) {
    // A 300-byte name gives kInvalidArgument, and the message carries the name itself.
    const std::string longName(300, 'x');
    Result<std::string> tooLong =
        TableFilePath("/bk", EscapeTableName(longName), TableFileKind::kDataset);
    ASSERT_FALSE(tooLong.ok());
    EXPECT_EQ(tooLong.status().code(), StatusCode::kInvalidArgument);
    EXPECT_NE(tooLong.status().message().find(longName), std::string::npos);

    // 250 bytes fit as a table file, not with a volume suffix.
    const std::string edge(250, 'y');
    EXPECT_TRUE(TableFilePath("/bk", edge, TableFileKind::kDataset).ok());
    // The 6 bytes of "_VX001" push the 250-byte base past what a volume file allows.
    EXPECT_FALSE(VolumeFilePath("/bk", edge, 1).ok());

    EXPECT_FALSE(TableFilePath("/bk", EscapeTableName(""), TableFileKind::kDataset).ok());
    // Volumes are numbered from one, so number 0 is refused.
    EXPECT_FALSE(VolumeFilePath("/bk", "Orders", 0).ok());
}

TEST(FileNames, NamesTooLongForAFileAreShortenedWithAHash) {
    // Each "表" is 3 bytes in UTF-8. Ninety of them are over the limit, as are the 100 dots that
    // escape to 300 bytes.
    std::string cjk;  // 90 characters, 270 bytes
    for (int i = 0; i < 90; ++i) cjk += "表";
    const std::string dots(100, '.');  // 300 bytes escaped
    const std::vector<std::string> tables = {"short",
                                             cjk,
                                             cjk + "x",
                                             dots,
                                             std::string(kMaxTableBaseBytes, 'k'),
                                             std::string(kMaxTableBaseBytes + 1, 'k'),
                                             "dbo." + std::string(230, 'd')};
    ShortenedNames shortened;
    const std::vector<std::string> bases = TableBaseNames(tables, true, &shortened);
    ASSERT_EQ(bases.size(), tables.size());
    EXPECT_EQ(bases[0], "short");
    EXPECT_EQ(bases[4], tables[4]);  // at the limit: kept whole
    // Five bases are shortened: the two CJK names, the dots, the one-byte-too-long name and the
    // dbo name (indexes 1, 2, 3, 5 and 6).
    EXPECT_EQ(shortened.size(), 5u);
    std::set<std::string> distinct;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        SCOPED_TRACE(tables[i]);
        const std::string& b = bases[i];
        // Bases stay distinct even when ASCII case is ignored. The shortened bases of cjk and
        // cjk+"x" share their kept start, so only the hash keeps them apart.
        EXPECT_TRUE(distinct.insert(util::AsciiLower(b)).second);
        // Room for any kind and a volume; the kept start is whole text.
        EXPECT_TRUE(TableFilePath("/bk", b, TableFileKind::kTableArchive).ok());
        // Every base leaves room for the longest extension and for a five-digit volume suffix.
        EXPECT_TRUE(VolumeFilePath("/bk", b, 99999).ok());
        // If the cut split a UTF-8 character, QString would replace the broken bytes and the round
        // trip would differ. Equality shows the cut fell between characters.
        EXPECT_TRUE(QString::fromStdString(b).toStdString() == b);
        // A shortened base can be turned back into its table only through the ShortenedNames map
        // filled in by TableBaseNames.
        const auto parsed = ParseTableFileName(VolumeFileName(b, 2), &shortened);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->table, tables[i]);
        EXPECT_EQ(parsed->volumeNumber, 2);
        if (!shortened.contains(b)) continue;
        // A shortened base puts "~" before its hash. The text before the last "~" unescapes to the
        // start of the table name, or to the start of the name after "dbo." where that prefix was
        // dropped.
        EXPECT_NE(b.find('~'), std::string::npos);
        EXPECT_TRUE(tables[i].starts_with(UnescapeTableName(b.substr(0, b.rfind('~')))) ||
                    tables[i].starts_with("dbo."));
        // IsShortenedBaseOf matches only the exact original, so one extra character fails.
        EXPECT_TRUE(IsShortenedBaseOf(b, tables[i]));
        EXPECT_FALSE(IsShortenedBaseOf(b, tables[i] + "y"));
    }
    // The same table gets the same name in every run.
    EXPECT_EQ(TableBaseNames({cjk}, true), (std::vector<std::string>{bases[1]}));
}

TEST(FileNames, VolumesAreNumberedFromOneWithThreeDigitsAtLeast) {
    EXPECT_EQ(VolumeFileName("Orders", 1), "Orders_VX001.cds");
    EXPECT_EQ(VolumeFileName("Orders", 999), "Orders_VX999.cds");
    // Volume numbers are at least three digits wide and grow beyond that, so 1000 is "_VX1000".
    EXPECT_EQ(VolumeFileName("Orders", 1000), "Orders_VX1000.cds");
    Result<std::string> path = VolumeFilePath("/bk/set/", "Orders", 3);
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, "/bk/set/Orders_VX003.cds");

    struct Case {
        std::string file;
        std::string table;
        bool volume;
        std::int64_t number;
    };
    // The parser reads "_vx" and ".CDS" in any case. "_VX" with no digits, "_VX" followed by
    // something other than digits, or "_VX" in the middle is not a volume. "_VX001" alone is a
    // name, because nothing would be left for the table. "%5F" is not a volume marker. "50%off" is
    // not a valid escape and is kept as written. A name with no extension is accepted.
    const Case cases[] = {
        {"Orders.cds", "Orders", false, 0},
        {"Orders_VX001.cds", "Orders", true, 1},
        {"ORDERS_vx002.CDS", "ORDERS", true, 2},
        {"Orders_VX1000.cds", "Orders", true, 1000},
        {"Orders_VX.cds", "Orders_VX", false, 0},
        {"Orders_VXa1.cds", "Orders_VXa1", false, 0},
        {"A_VX1_B.cds", "A_VX1_B", false, 0},
        {"_VX001.cds", "_VX001", false, 0},
        {"sales%2Eorders_VX002.cds", "sales.orders", true, 2},
        {"T%5FVX001.cds", "T_VX001", false, 0},
        {"T%5FVX001_VX004.cds", "T_VX001", true, 4},
        {"50%off.TXT", "50%off", false, 0},
        {"CUSTOMER", "CUSTOMER", false, 0},
    };
    for (const Case& c : cases) {
        std::optional<TableFileName> parsed = ParseTableFileName(c.file);
        ASSERT_TRUE(parsed) << c.file;
        EXPECT_EQ(parsed->table, c.table) << c.file;
        EXPECT_EQ(parsed->volume, c.volume) << c.file;
        EXPECT_EQ(parsed->volumeNumber, c.number) << c.file;
    }
    // A bare extension leaves an empty table name, so parsing fails.
    EXPECT_FALSE(ParseTableFileName(".cds"));
}

TEST(SetFiles, MatchedIgnoringCaseWithExactNamesFirst) {
    TempDir tmp;
    for (const char* name : {"Orders.cds", "ORDERS.cds", "SALES.rar", "b.cds", "A.CDS",
                             "A_VX001.cds", "a.Idx", "c.cds.bak"}) {
        WriteWholeFile(tmp.file(name), name);
    }
    fs::create_directory(tmp.file("temp"));
    fs::create_directory(tmp.file("d.cds"));
    const std::string folder = tmp.path().string();

    // An exact name wins. Without one, a match ignoring case is chosen, and the first in byte
    // order wins: "ORDERS.cds" sorts before "Orders.cds" because "R" < "r".
    EXPECT_EQ(FindSetFile(folder, "Orders.cds"), "Orders.cds");
    EXPECT_EQ(FindSetFile(folder, "ORDERS.cds"), "ORDERS.cds");
    EXPECT_EQ(FindSetFile(folder, "orders.CDS"), "ORDERS.cds");  // first in byte order
    EXPECT_EQ(FindSetFile(folder + "/", "SALES.RAR"), "SALES.rar");
    EXPECT_EQ(FindSetFile(folder, "a.IDX"), "a.Idx");
    // Directories are skipped even when their names match, and so are names with path parts and
    // folders that do not exist.
    EXPECT_EQ(FindSetFile(folder, "TEMP"), std::nullopt);  // folders are not set files
    EXPECT_EQ(FindSetFile(folder, "missing.cds"), std::nullopt);
    EXPECT_EQ(FindSetFile(folder, "../" + tmp.path().filename().string() + "/b.cds"), std::nullopt);
    EXPECT_EQ(FindSetFile(tmp.file("none"), "b.cds"), std::nullopt);

    // The extension is matched ignoring case, and "c.cds.bak" and the "d.cds" directory are left
    // out. The order ignores case, with byte order breaking ties, so "b.cds" comes before
    // "ORDERS.cds".
    EXPECT_EQ(
        ListSetFiles(folder, ".CDS"),
        (std::vector<std::string>{"A.CDS", "A_VX001.cds", "b.cds", "ORDERS.cds", "Orders.cds"}));
    EXPECT_TRUE(ListSetFiles(tmp.file("none"), ".cds").empty());
}

TEST(Description, WrittenInOrderAndReadBack) {
    TempDir tmp;
    const std::string folder = tmp.path().string();
    SetDescription d;
    d.date = QDate(2004, 3, 8);
    d.voidDate = QDate(2004, 9, 4);
    d.types = "每日備份";
    d.files = 12;
    d.compress = true;
    d.comp1 = false;
    d.sqlbcpN = true;
    ASSERT_TRUE(WriteSetDescription(folder, "SALES", d).ok());

    // The section is the alias in brackets, the keys come in a fixed order, dates are written as
    // yyyy-MM-dd and flags as 1 or 0.
    EXPECT_EQ(ReadWholeFile(tmp.file("SALES_Info.Ini")),
              "[SALES]\nDATE=2004-03-08\nVOIDDATE=2004-09-04\nTYPES=每日備份\nFILES=12\n"
              "COMPRESS=1\nCOMP1=0\nSQLBCP-N=1\n");
    EXPECT_EQ(FolderEntries(tmp.path()), std::vector<std::string>{"SALES_Info.Ini"});

    // The lowercase alias still finds "SALES_Info.Ini" and its "[SALES]" section.
    Result<SetDescription> back = ReadSetDescription(folder, "sales");
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(back->date, d.date);
    EXPECT_EQ(back->voidDate, d.voidDate);
    EXPECT_EQ(back->types, d.types);
    EXPECT_EQ(back->files, 12);
    EXPECT_TRUE(back->compress);
    EXPECT_FALSE(back->comp1);
    EXPECT_TRUE(back->sqlbcpN);

    // A set kept for ever; its file replaces the old one whole.
    SetDescription forever;
    forever.date = QDate(2004, 3, 8);
    forever.voidDate = NeverExpires();
    forever.types = "每週備份";
    ASSERT_TRUE(WriteSetDescription(folder, "SALES", forever).ok());
    Result<SetDescription> again = ReadSetDescription(folder, "SALES");
    ASSERT_TRUE(again.ok());
    // NeverExpires() reads back as 9999-12-31. Fields left unset read back as 0 or false, so
    // nothing of the earlier FILES=12 survives.
    EXPECT_EQ(again->voidDate, QDate(9999, 12, 31));
    EXPECT_EQ(again->files, 0);
    EXPECT_FALSE(again->compress);
    EXPECT_FALSE(again->sqlbcpN);
}

TEST(Description, ReplacesTheFileOfAnyLetterCase) {
    TempDir tmp;
    WriteWholeFile(tmp.file("sales_info.ini"), "[sales]\nTYPES=old\n");
    SetDescription d;
    d.types = "new";
    ASSERT_TRUE(WriteSetDescription(tmp.path().string(), "SALES", d).ok());
    // The existing lowercase file is rewritten under its own name, not joined by a second file.
    EXPECT_EQ(FolderEntries(tmp.path()), std::vector<std::string>{"sales_info.ini"});
    EXPECT_EQ(ReadSetDescription(tmp.path().string(), "SALES")->types, "new");
}

TEST(Description, ReaderToleratesForeignFormsAndNamesTheAliasOnErrors) {
    TempDir tmp;
    const std::string folder = tmp.path().string();
    // The file uses CRLF line ends and a "[Sales]" section. The lines the reader cannot use leave
    // their fields at defaults, not failing the read.
    WriteWholeFile(tmp.file("SALES_Info.Ini"),
                   "[Sales]\r\ndate=2004/3/8\r\nVOIDDATE=2024-02-30\r\nFILES=7 tables\r\n"
                   "COMPRESS=2\r\nCOMP1=abc\r\n");
    Result<SetDescription> d = ReadSetDescription(folder, "SALES");
    ASSERT_TRUE(d.ok());
    EXPECT_FALSE(d->date.isValid());      // another short date format: no date
    EXPECT_FALSE(d->voidDate.isValid());  // not a day of the calendar
    EXPECT_EQ(d->types, "");
    // Only the leading digits of "7 tables" are read, COMPRESS=2 counts as on, COMP1=abc as off,
    // and the missing TYPES reads as empty.
    EXPECT_EQ(d->files, 7);
    EXPECT_TRUE(d->compress);
    EXPECT_FALSE(d->comp1);
    EXPECT_FALSE(d->sqlbcpN);

    Result<SetDescription> missing = ReadSetDescription(folder, "OTHER");
    ASSERT_FALSE(missing.ok());
    // No description file for the alias gives kNotFound, and the message names the alias.
    EXPECT_EQ(missing.status().code(), StatusCode::kNotFound);
    EXPECT_NE(missing.status().message().find("OTHER"), std::string::npos);

    // Writing into a missing folder fails, names the alias and does not create the folder.
    Status noFolder = WriteSetDescription(tmp.file("gone"), "SALES", SetDescription{});
    ASSERT_FALSE(noFolder.ok());
    EXPECT_NE(noFolder.message().find("SALES"), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp.file("gone")));
}

}  // namespace
}  // namespace corvane::engine
