#include "engine/set_verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <tuple>

#include "../db/db_test_support.h"
#include "../jobs/fake_clock.h"
#include "db/alias_params.h"
#include "db/connection.h"
#include "engine/archiver.h"
#include "engine/backup_run.h"
#include "engine/backup_set.h"
#include "test_support.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FakeClock;
using corvane::testing::ReadWholeFile;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void FlipByte(const std::string& path, std::uintmax_t offset) {
    std::string bytes = ReadWholeFile(path);
    ASSERT_LT(offset, bytes.size()) << path;
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x40);
    WriteWholeFile(path, bytes);
}

// The last payload byte of a .cds file's last block: just before its footer.
void FlipLastBlockByte(const std::string& path) {
    constexpr std::uintmax_t kFooterBytes = 44;
    FlipByte(path, fs::file_size(path) - kFooterBytes - 1);
}

void Cut(const std::string& path, std::uintmax_t bytes) {
    fs::resize_file(path, fs::file_size(path) - bytes);
}

std::string Describe(const std::vector<SetProblem>& problems) {
    std::string out;
    for (const SetProblem& p : problems) out += p.file + ": " + p.what + "\n";
    return out;
}

// Sets made by real runs of a SQLite database: three rows in Orders, none in
// apples, one in "odd.name", one in a table whose name looks like a volume.
class SetVerifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteWholeFile(dir_.file("aliases.ini"),
                       "[Lite]\nDRIVER=SQLITE\nPATH=" + dir_.file("lite.db") + "\n");
        db::AliasSession::Default().setAliasFile(dir_.file("aliases.ini"));
        auto c = db::OpenConnection(corvane::testing::SqliteTestParams(dir_.file("lite.db")));
        ASSERT_TRUE(c.ok()) << c.status().message();
        for (const char* sql : {"CREATE TABLE Orders (id INTEGER PRIMARY KEY, item TEXT)",
                                "CREATE INDEX by_item ON Orders (item)",
                                "INSERT INTO Orders VALUES (1, 'a'), (2, 'b'), (3, NULL)",
                                "CREATE TABLE apples (x INT)", "CREATE TABLE \"odd.name\" (x INT)",
                                "INSERT INTO \"odd.name\" VALUES (7)",
                                "CREATE TABLE Log_VX1 (x INT)", "INSERT INTO Log_VX1 VALUES (8)"}) {
            ASSERT_TRUE((*c)->execute(sql).ok()) << sql;
        }
    }
    void TearDown() override { db::AliasSession::Default().setAliasFile({}); }

    // A fresh set of its own folder; "" when the run failed.
    std::string backUp(bool oneArchive, bool serverMode = false) {
        BackupJob j;
        j.alias = "Lite";
        j.folder = dir_.file("sets" + std::to_string(++runs_));
        j.types = "daily";
        j.retention = "7天";
        j.oneArchive = oneArchive;
        j.serverMode = serverMode;
        j.archiverPath = CORVANE_RAR_PATH;
        fs::create_directories(j.folder);
        RunObserver quiet;
        auto outcome = BackupDatabase(j, {}, clock_, quiet);
        EXPECT_TRUE(outcome.ok()) << outcome.status().message();
        return outcome.ok() ? outcome->setFolder : std::string();
    }

    // The set as versions before manifests wrote it: its reader's checks
    // alone say what is wrong.
    static void WithoutManifest(const std::string& set) { fs::remove(set + "Lite.manifest"); }

    TempDir dir_;
    FakeClock clock_{QDateTime(QDate(2024, 3, 7), QTime(21, 5, 30))};
    int runs_ = 0;
};

// A whole set checks clean, loose or packed, and checking changes nothing:
// the description keeps its keys and the unpacked files leave no trace.
TEST_F(SetVerifyTest, WholeSetsCheckCleanAndStayAsTheyWere) {
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    for (bool oneArchive : {false, true}) {
        SCOPED_TRACE(oneArchive ? "one archive" : "loose files");
        const std::string set = backUp(oneArchive);
        ASSERT_FALSE(set.empty());
        if (oneArchive) {
            ASSERT_EQ(FilesIn(set),
                      (std::vector<std::string>{"Lite.manifest", "Lite.rar", "Lite_Info.Ini"}));
        }
        const std::string description = ReadWholeFile(set + "Lite_Info.Ini");
        const std::vector<std::string> files = FilesIn(set);

        // With a trailing "/" or without.
        auto check = VerifySet(set.substr(0, set.size() - 1), CORVANE_RAR_PATH);
        ASSERT_TRUE(check.ok()) << check.status().message();
        EXPECT_TRUE(check->ok()) << Describe(check->problems);
        EXPECT_EQ(check->alias, "Lite");
        EXPECT_EQ(check->description.files, 4);
        EXPECT_EQ(check->description.comp1, oneArchive);
        EXPECT_EQ(check->tables, 4);
        EXPECT_EQ(check->rows, 5u);
        const std::string in = oneArchive ? " in Lite.rar" : "";
        std::vector<std::tuple<std::string, std::string, int, std::uint64_t>> tables;
        for (const SetTable& t : check->tableRows) {
            tables.emplace_back(t.table, t.file, t.volumes, t.rows);
        }
        // In file-name order, "%" before letters.
        EXPECT_EQ(tables, (decltype(tables){{"\"odd.name\"", "%22odd%2Ename%22.cds" + in, 0, 1},
                                            {"apples", "apples.cds" + in, 0, 0},
                                            {"Log_VX1", "Log%5FVX1.cds" + in, 0, 1},
                                            {"Orders", "Orders.cds" + in, 0, 3}}));

        EXPECT_EQ(ReadWholeFile(set + "Lite_Info.Ini"), description);
        EXPECT_EQ(FilesIn(set), files);
        EXPECT_TRUE(FilesIn(tmp.path().string()).empty());
    }
}

// Each kind of damage is a problem naming the file, in words that name no
// temporary folder; the rest of the set is still checked.
TEST_F(SetVerifyTest, DamageIsAProblemNamingTheFile) {
    const std::string rar = CORVANE_RAR_PATH;
    // Replaces Orders.cds inside the set's archive by a damaged copy.
    auto damageMember = [&](const std::string& set) {
        const std::string out = set + "../out/";
        ASSERT_TRUE(UnpackArchive(rar, set + "Lite.rar", out).ok());
        FlipLastBlockByte(out + "Orders.cds");
        std::vector<std::string> members;
        for (const std::string& f : FilesIn(out)) members.push_back(out + f);
        Status s = PackFiles(rar, set + "Lite.rar", members);
        ASSERT_TRUE(s.ok()) << s.message();
    };
    struct Case {
        const char* name;
        bool oneArchive;
        std::function<void(const std::string&)> damage;
        std::vector<std::pair<std::string, std::string>> problems;  // file, part of what
        int tables;
        std::uint64_t rows;
    };
    const std::vector<Case> cases = {
        {"flipped byte in a block",
         false,
         [](const std::string& set) { FlipLastBlockByte(set + "Orders.cds"); },
         {{"Orders.cds", "block 1 is damaged (checksum mismatch)"}},
         4,
         2},
        {"footer cut off",
         false,
         [](const std::string& set) { Cut(set + "Orders.cds", 44); },
         {{"Orders.cds", "the file is truncated: it ends after block 1"}},
         4,
         2},
        {"cut inside the header",
         false,
         [](const std::string& set) { fs::resize_file(set + "apples.cds", 12); },
         {{"apples.cds", "ends inside its header"}},
         4,
         5},
        {"table file missing",
         false,
         [](const std::string& set) { fs::remove(set + "apples.cds"); },
         {{"Lite_Info.Ini", "FILES says 4 tables, the set holds 3"}},
         3,
         5},
        {"damaged member of the archive",
         true,
         damageMember,
         {{"Orders.cds in Lite.rar", "block 1 is damaged (checksum mismatch)"}},
         4,
         2},
        {"archive cut short",
         true,
         [](const std::string& set) { Cut(set + "Lite.rar", 200); },
         {{"Lite.rar", "cannot unpack"}, {"Lite_Info.Ini", "FILES says 4 tables, the set holds 0"}},
         0,
         0},
        {"archive missing",
         true,
         [](const std::string& set) { fs::remove(set + "Lite.rar"); },
         {{"Lite.rar", "missing: COMP1"},
          {"Lite_Info.Ini", "FILES says 4 tables, the set holds 0"}},
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string set = backUp(c.oneArchive);
        ASSERT_FALSE(set.empty());
        WithoutManifest(set);
        c.damage(set);
        if (HasFatalFailure()) return;
        auto check = VerifySet(set, rar);
        ASSERT_TRUE(check.ok()) << check.status().message();
        EXPECT_FALSE(check->ok());
        const std::string all = Describe(check->problems);
        ASSERT_EQ(check->problems.size(), c.problems.size()) << all;
        for (std::size_t i = 0; i < c.problems.size(); ++i) {
            EXPECT_EQ(check->problems[i].file, c.problems[i].first) << all;
            EXPECT_NE(check->problems[i].what.find(c.problems[i].second), std::string::npos) << all;
        }
        EXPECT_EQ(all.find("corvane-verify"), std::string::npos) << all;
        EXPECT_EQ(check->tables, c.tables);
        EXPECT_EQ(check->rows, c.rows);
    }
}

// Volumes count with their table's own file; a volume without one, one of
// another table, and a gap in the numbers are problems. Real .cds files of
// the run serve as volumes.
TEST_F(SetVerifyTest, VolumesBelongToTheirTables) {
    const std::string set = backUp(false);
    ASSERT_FALSE(set.empty());
    WithoutManifest(set);
    for (const auto& [from, to] :
         {std::pair{"Orders.cds", "Orders_VX001.cds"}, std::pair{"Orders.cds", "ORDERS_vx003.CDS"},
          std::pair{"apples.cds", "Orders_VX004.cds"}, std::pair{"Orders.cds", "Orders_VX007.cds"},
          std::pair{"Orders.cds", "Gone_VX001.cds"}}) {
        fs::copy_file(set + from, set + to);
    }
    auto check = VerifySet(set, CORVANE_RAR_PATH);
    ASSERT_TRUE(check.ok()) << check.status().message();
    const std::string all = Describe(check->problems);
    EXPECT_EQ(all,
              "Gone_VX001.cds: a volume of table \"Gone\", whose own file Gone.cds is missing\n"
              "Orders_VX004.cds: holds table \"apples\", but Orders.cds holds table \"Orders\"\n"
              "Orders_VX002.cds: missing: table \"Orders\" has volumes up to 7\n"
              "Orders_VX005.cds to Orders_VX006.cds: missing: table \"Orders\" has volumes up "
              "to 7\n");
    EXPECT_EQ(check->tables, 4);
    ASSERT_EQ(check->tableRows.size(), 4u);
    EXPECT_EQ(check->tableRows[3].table, "Orders");
    EXPECT_EQ(check->tableRows[3].volumes, 4);
    EXPECT_EQ(check->tableRows[3].rows, 12u);  // 3 own + 3 + 3 + 0 + 3
    EXPECT_EQ(check->rows, 14u);
}

// In server mode the server's export files are tables too; otherwise they
// are strangers to the set.
TEST_F(SetVerifyTest, ServerModeCountsExportFiles) {
    const std::string set = backUp(false, true);
    ASSERT_FALSE(set.empty());
    WithoutManifest(set);
    WriteWholeFile(set + "sales%2Eorders.csv", "1\tx\n");
    WriteWholeFile(set + "Stock.TXT", "");
    WriteWholeFile(set + "Stock.Sql", "CREATE TABLE Stock (x int)\n");
    auto description = ReadSetDescription(set, "Lite");
    ASSERT_TRUE(description.ok());
    ASSERT_TRUE(description->compress);
    description->files = 6;
    for (bool serverMode : {true, false}) {
        description->compress = serverMode;
        ASSERT_TRUE(WriteSetDescription(set, "Lite", *description).ok());
        auto check = VerifySet(set, CORVANE_RAR_PATH);
        ASSERT_TRUE(check.ok()) << check.status().message();
        const std::string all = Describe(check->problems);
        if (serverMode) {
            EXPECT_TRUE(check->ok()) << all;
            EXPECT_EQ(check->tables, 6);
            EXPECT_EQ(check->rows, 5u);
            ASSERT_EQ(check->tableRows.size(), 6u);
            EXPECT_EQ(check->tableRows[4].table, "sales.orders");
        } else {
            EXPECT_EQ(all, "Lite_Info.Ini: FILES says 6 tables, the set holds 4\n");
        }
    }
}

// A set with a manifest is exactly the files it lists, each as the backup
// wrote it: a listed file missing or changed is a problem (also one the
// reader does not read, such as a table's CREATE TABLE text), and a data
// file the manifest does not list is left out of the set and named.
TEST_F(SetVerifyTest, TheManifestNamesTheSetsOwnFiles) {
    const std::string set = backUp(false);
    ASSERT_FALSE(set.empty());
    WriteWholeFile(set + "Stale.cds", ReadWholeFile(set + "Orders.cds"));
    auto check = VerifySet(set, CORVANE_RAR_PATH);
    ASSERT_TRUE(check.ok()) << check.status().message();
    EXPECT_TRUE(check->ok()) << Describe(check->problems);
    EXPECT_EQ(check->tables, 4);
    EXPECT_EQ(check->ignored, std::vector<std::string>{"Stale.cds"});

    WriteWholeFile(set + "Orders.Sql", ReadWholeFile(set + "Orders.Sql") + " ");
    fs::remove(set + "apples.cds");
    FlipLastBlockByte(set + "Log%5FVX1.cds");
    check = VerifySet(set, CORVANE_RAR_PATH);
    ASSERT_TRUE(check.ok()) << check.status().message();
    EXPECT_EQ(Describe(check->problems),
              "Log%5FVX1.cds: block 1 is damaged (checksum mismatch)\n"
              "apples.cds: listed in the manifest, but missing\n"
              "Orders.Sql: " +
                  std::to_string(fs::file_size(set + "Orders.Sql")) +
                  " bytes, the manifest lists " +
                  std::to_string(fs::file_size(set + "Orders.Sql") - 1) +
                  "\n"
                  "Lite_Info.Ini: FILES says 4 tables, the set holds 3\n");
}

// Which description names the set: exactly one whose section is its alias.
TEST_F(SetVerifyTest, TheSetIsNamedByItsOneDescription) {
    const std::string set = backUp(false);
    ASSERT_FALSE(set.empty());
    // Not descriptions: a section that is not the file's alias, and a folder.
    WriteWholeFile(set + "Other_Info.Ini", "[Someone]\nFILES=9\n");
    fs::create_directory(set + "Dir_Info.Ini");
    auto check = VerifySet(set, CORVANE_RAR_PATH);
    ASSERT_TRUE(check.ok()) << check.status().message();
    EXPECT_EQ(check->alias, "Lite");
    EXPECT_TRUE(check->ok()) << Describe(check->problems);

    // A second set's description in the same folder: its files and this
    // set's cannot be told apart.
    SetDescription shop;
    shop.files = 1;
    ASSERT_TRUE(WriteSetDescription(set, "Shop", shop).ok());
    check = VerifySet(set, CORVANE_RAR_PATH);
    ASSERT_FALSE(check.ok());
    EXPECT_EQ(check.status().code(), StatusCode::kInvalidArgument);
    EXPECT_NE(check.status().message().find("(Lite, Shop)"), std::string::npos)
        << check.status().message();

    // No description at all, or no folder: no set.
    fs::remove(set + "Shop_Info.Ini");
    fs::remove(set + "Lite_Info.Ini");
    for (const std::string& folder : {set, dir_.file("nowhere")}) {
        check = VerifySet(folder, CORVANE_RAR_PATH);
        ASSERT_FALSE(check.ok()) << folder;
        EXPECT_EQ(check.status().code(), StatusCode::kNotFound);
        EXPECT_NE(check.status().message().find("no backup set in " + folder), std::string::npos)
            << check.status().message();
    }
}

}  // namespace
}  // namespace corvane::engine
