/*
 * Tests the alias file editor and its readers. AddAlias, ChangeAlias and RemoveAlias edit a file
 * of named sections, and ReadAliasFile and AliasSession read it back. OdbcDataSources lists data
 * sources from the user and system odbc.ini files, and ListAliasTables connects through an alias.
 * A fixture seeds each test with a hand-written file, so the checks can compare whole file text.
 * They show that edits touch only their own lines, bad input is refused without a rewrite, written
 * files are owner-only with nothing left beside them, and two concurrent editors lose nothing.
 */
#include "db/alias_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/alias_params.h"
#include "db_test_support.h"
#include "test_support.h"
#include "util/text.h"

namespace corvane::db {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ReadWholeFile;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::TestEngine;
using corvane::testing::WriteWholeFile;
using Lines = std::vector<std::string>;

// A file as people write it: comments of both kinds, a key the editor does
// not know, values with trailing comments and quotes.
constexpr std::string_view kHandWritten =
    "; Corvane aliases\n"
    "[shop]   ; the web shop\n"
    "DRIVER=POSTGRESQL          ; or MYSQL, SQLITE\n"
    "SERVER NAME=db.example.com\n"
    "PORT=5432\n"
    "; read-only replica: PORT=5433\n"
    "LOCAL INFILE=0\n"
    "PASSWORD=a ;b\n"
    "\n"
    "[lite]\n"
    "DRIVER=\"SQLITE\"   ; quoted\n"
    "PATH=/srv/lite.db\n";

// SetUp writes the hand-written text again before each test, so every test starts from the same
// bytes.
class AliasFileEdit : public ::testing::Test {
protected:
    void SetUp() override { WriteWholeFile(file_, kHandWritten); }
    std::string text() const { return ReadWholeFile(file_); }
    struct stat info() const {
        struct stat st {};
        EXPECT_EQ(::stat(file_.c_str(), &st), 0);
        return st;
    }
    // Masks out the file type bits and keeps the permission and special bits, so an owner-only
    // file gives 0600.
    unsigned mode() const { return info().st_mode & 07777; }

    TempDir dir_;
    std::string file_ = dir_.file("aliases.ini");
};

// Each step changes only its own lines; everything else stays byte for byte.
TEST_F(AliasFileEdit, AddChangeRenameRemoveKeepTheRestOfTheFile) {
    // The fields are, in order, name, driver, server, port, database and path. The driver is
    // written in upper case, the empty path is left out, and the new section follows a blank line
    // at the end of the file.
    ASSERT_TRUE(AddAlias(file_, {"Stock", "mysql", "db2", "3306", "stock", ""}).ok());
    std::string expected = std::string(kHandWritten) +
                           "\n[Stock]\nDRIVER=MYSQL\nSERVER NAME=db2\nPORT=3306\n"
                           "DATABASE NAME=stock\n";
    EXPECT_EQ(text(), expected);

    // Only the port changes: the DRIVER line keeps its comment, the password
    // and the unknown key stay, the new key goes after the section's last entry.
    AliasChange change;
    change.driver = "postgresql";  // the same driver: its line is left alone
    change.port = "6432";
    // The server is given its current value, so its line is not rewritten either.
    change.server = "db.example.com";
    // DATABASE NAME is new, so it goes after PASSWORD, the last entry of the section, and before
    // the blank line.
    change.database = "shop";
    // "SHOP" finds the section written "[shop]", so alias names match without regard to letter
    // case.
    ASSERT_TRUE(ChangeAlias(file_, "SHOP", change).ok());
    expected =
        "; Corvane aliases\n"
        "[shop]   ; the web shop\n"
        "DRIVER=POSTGRESQL          ; or MYSQL, SQLITE\n"
        "SERVER NAME=db.example.com\n"
        "PORT=6432\n"
        "; read-only replica: PORT=5433\n"
        "LOCAL INFILE=0\n"
        "PASSWORD=a ;b\n"
        "DATABASE NAME=shop\n"
        "\n"
        "[lite]\n"
        "DRIVER=\"SQLITE\"   ; quoted\n"
        "PATH=/srv/lite.db\n"
        "\n[Stock]\nDRIVER=MYSQL\nSERVER NAME=db2\nPORT=3306\nDATABASE NAME=stock\n";
    EXPECT_EQ(text(), expected);

    // Renamed where it stands, its header's comment kept; an empty value
    // removes the key.
    AliasChange rename;
    rename.name = "store";
    rename.server = "";
    ASSERT_TRUE(ChangeAlias(file_, "shop", rename).ok());
    // 6 is the length of "[shop]"; the text after it on the header line, its comment, stays.
    expected.replace(expected.find("[shop]"), 6, "[store]");
    // 27 is the length of "SERVER NAME=db.example.com\n", the line that an empty server removes.
    expected.erase(expected.find("SERVER NAME=db.example.com\n"), 27);
    EXPECT_EQ(text(), expected);

    ASSERT_TRUE(RemoveAlias(file_, "LITE").ok());
    // The removal runs from the [lite] header up to [Stock], so the blank line AddAlias put before
    // [Stock] goes with it, while the blank line before [lite] stays.
    expected.erase(expected.find("[lite]"), expected.find("[Stock]") - expected.find("[lite]"));
    EXPECT_EQ(text(), expected);

    // What the program's readers see.
    AliasSession session;
    session.setConfigMode(cfmPersistent);
    session.setAliasFile(file_);
    // Stock comes before store even though store stands first in the file.
    EXPECT_EQ(session.aliasNames(), (Lines{"Stock", "store"}));
    EXPECT_EQ(session.params("store"),
              (Lines{"PORT=6432", "LOCAL INFILE=0", "PASSWORD=a ;b", "DATABASE NAME=shop"}));
    EXPECT_EQ(session.driverName("store"), "POSTGRESQL");
}

TEST_F(AliasFileEdit, ReadsTheAliasesAsTheProgramDoes) {
    // A second section named SHOP, differing only in case, follows the hand-written ones.
    WriteWholeFile(file_, std::string(kHandWritten) + "[SHOP]\nDRIVER=MYSQL\n");
    auto aliases = ReadAliasFile(file_);
    ASSERT_TRUE(aliases.ok()) << aliases.status().message();
    // The first section of a name is the one read.
    EXPECT_EQ(*aliases,
              (std::vector<AliasFields>{{"shop", "POSTGRESQL", "db.example.com", "5432", "", ""},
                                        {"lite", "SQLITE", "", "", "", "/srv/lite.db"}}));
    // A missing file reads as an empty list, and reading does not create it.
    auto none = ReadAliasFile(dir_.file("missing.ini"));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(fs::exists(dir_.file("missing.ini")));
}

// Values that would read back otherwise are quoted; a rename moves every
// section of the name (a later one is never read) and a change of letter
// case is a rename of the same alias.
TEST_F(AliasFileEdit, ValuesAndNamesReadBackAsGiven) {
    // Two sections whose names differ only in case; only the first is ever read.
    WriteWholeFile(file_, "[a]\nDRIVER=SQLITE\nPATH=/x.db\n[A]\nDRIVER=MYSQL\n");
    // A name with non-ASCII letters and "#", and a path holding " ;" and quotes; the file must
    // show the path quoted.
    ASSERT_TRUE(AddAlias(file_, {"间 #1", "SQLITE", "", "", "", "/srv/my ;dir/\"q\".db"}).ok());
    AliasChange upper;
    upper.name = "A";
    upper.path = " /padded.db ";
    // The leading blank is kept as part of the value, so the path is not absolute and is refused.
    EXPECT_EQ(ChangeAlias(file_, "a", upper).code(), StatusCode::kInvalidArgument)
        << "a PATH that starts with a blank is not absolute";
    upper.path = "/padded.db ";
    // Renaming a to A renames both sections, and the path with its trailing blank is written in
    // quotes.
    ASSERT_TRUE(ChangeAlias(file_, "a", upper).ok());
    EXPECT_EQ(text(),
              "[A]\nDRIVER=SQLITE\nPATH=\"/padded.db \"\n[A]\nDRIVER=MYSQL\n\n"
              "[间 #1]\nDRIVER=SQLITE\nPATH=\"/srv/my ;dir/\"q\".db\"\n");
    auto aliases = ReadAliasFile(file_);
    ASSERT_TRUE(aliases.ok());
    // The second [A] section is not read, so two aliases remain.
    ASSERT_EQ(aliases->size(), 2u);
    EXPECT_EQ((*aliases)[0].path, "/padded.db ");
    EXPECT_EQ((*aliases)[1].name, "间 #1");
    EXPECT_EQ((*aliases)[1].path, "/srv/my ;dir/\"q\".db");
}

TEST_F(AliasFileEdit, RefusesBadChangesAndLeavesTheFileAlone) {
    // The inode shows whether a refused call still replaced the file, which matching text alone
    // would not reveal.
    const ino_t before = info().st_ino;
    struct Case {
        const char* what;
        AliasFields alias;
        StatusCode code;
    };
    // Each bad add must fail with its code and leave the text unchanged. Ports 0 and 65536 are
    // refused, and a name already in use, in any letter case, gives kFailed rather than
    // kInvalidArgument.
    const Case adds[] = {
        {"no name", {"", "MYSQL"}, StatusCode::kInvalidArgument},
        {"a ] in the name", {"a]b", "MYSQL"}, StatusCode::kInvalidArgument},
        {"a line break in the name", {"a\nDRIVER=x", "MYSQL"}, StatusCode::kInvalidArgument},
        {"a carriage return in the name", {"a\rb", "MYSQL"}, StatusCode::kInvalidArgument},
        {"a blank at the end of the name", {"shop2 ", "MYSQL"}, StatusCode::kInvalidArgument},
        {"a name taken, in other letters", {"SHOP", "MYSQL"}, StatusCode::kFailed},
        {"an unknown driver", {"x", "ORACLE"}, StatusCode::kInvalidArgument},
        {"no driver", {"x", ""}, StatusCode::kInvalidArgument},
        {"port 0", {"x", "MYSQL", "h", "0"}, StatusCode::kInvalidArgument},
        {"port 65536", {"x", "MYSQL", "h", "65536"}, StatusCode::kInvalidArgument},
        {"port with letters", {"x", "MYSQL", "h", "54x"}, StatusCode::kInvalidArgument},
        {"a line break in a value", {"x", "MYSQL", "h\nPATH=/etc"}, StatusCode::kInvalidArgument},
        {"a relative path", {"x", "SQLITE", "", "", "", "x.db"}, StatusCode::kInvalidArgument},
        {"SQLITE without a path", {"x", "SQLITE"}, StatusCode::kInvalidArgument},
        {"MSSQL without a server", {"x", "MSSQL"}, StatusCode::kInvalidArgument},
    };
    for (const Case& c : adds) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AddAlias(file_, c.alias).code(), c.code);
        EXPECT_EQ(text(), kHandWritten);
    }

    struct ChangeCase {
        const char* what;
        const char* alias;
        AliasChange change;
        StatusCode code;
    };
    // Each change names an alias and sets only the fields it tests; the others stay unset.
    const ChangeCase changes[] = {
        {"no such alias", "nosuch", {.port = "1"}, StatusCode::kNotFound},
        {"a rename onto another alias", "shop", {.name = "LITE"}, StatusCode::kFailed},
        {"a bad new name", "shop", {.name = "x]"}, StatusCode::kInvalidArgument},
        {"an unknown driver", "shop", {.driver = "PARADOX"}, StatusCode::kInvalidArgument},
        {"SQLITE without its path", "shop", {.driver = "SQLITE"}, StatusCode::kInvalidArgument},
        {"the path of SQLITE removed", "lite", {.path = ""}, StatusCode::kInvalidArgument},
        {"a bad port", "shop", {.port = "-1"}, StatusCode::kInvalidArgument},
    };
    for (const ChangeCase& c : changes) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ChangeAlias(file_, c.alias, c.change).code(), c.code);
        EXPECT_EQ(text(), kHandWritten);
    }
    EXPECT_EQ(RemoveAlias(file_, "nosuch").code(), StatusCode::kNotFound);
    EXPECT_EQ(text(), kHandWritten);
    EXPECT_EQ(info().st_ino, before) << "a refused change does not rewrite the file";
}

// The file may hold passwords: whatever mode it had and whatever the umask,
// a written file is the owner's alone, and nothing is left beside it.
TEST_F(AliasFileEdit, WritesOwnerOnlyAtomically) {
    ::chmod(file_.c_str(), 0644);
    // With no umask, any mode wider than 0600 that the writer chose would show in the result.
    const mode_t oldMask = ::umask(0);
    const Status changed = ChangeAlias(file_, "shop", {.port = "1"});
    const unsigned changedMode = mode();
    // Removing the file makes AddAlias create a new one rather than rewrite an existing one.
    fs::remove(file_);
    const Status added = AddAlias(file_, {"new", "SQLITE", "", "", "", "/n.db"});
    ::umask(oldMask);
    // The results are asserted only after the umask is restored, so a failure cannot leave the
    // process with a zero umask.
    ASSERT_TRUE(changed.ok()) << changed.message();
    ASSERT_TRUE(added.ok()) << added.message();
    EXPECT_EQ(changedMode, 0600u);
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(text(), "[new]\nDRIVER=SQLITE\nPATH=/n.db\n");
    // Only aliases.ini may remain in the directory: no temporary or lock file is left behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, (Lines{"aliases.ini"}));
}

// Two editors at once (the window and corvane-cli) both keep their aliases.
TEST_F(AliasFileEdit, EditorsAtOnceLoseNothing) {
    // Each of two threads adds 25 aliases of its own; any lost write would lower the final count.
    constexpr int kEach = 25;
    std::vector<std::thread> editors;
    for (int t = 0; t < 2; ++t) {
        editors.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
                // EXPECT rather than ASSERT, so a failure inside a thread is recorded without
                // returning from the thread early.
                EXPECT_TRUE(AddAlias(file_, {name, "MYSQL", "h"}).ok()) << name;
            }
        });
    }
    for (auto& e : editors) e.join();
    auto aliases = ReadAliasFile(file_);
    ASSERT_TRUE(aliases.ok());
    // The two hand-written aliases plus 50 added ones, with the original text still present.
    EXPECT_EQ(aliases->size(), 2u + 2 * kEach);
    EXPECT_NE(text().find(kHandWritten), std::string::npos);
}

// The data sources with their files. The system folder is the test binary's
// own (odbc_driver_test.cpp sets $ODBCSYSINI for the whole run).
TEST(OdbcDataSourcesTest, NameTheFileEachComesFrom) {
    const char* system = std::getenv("ODBCSYSINI");
    ASSERT_NE(system, nullptr) << "the ODBC test configuration is missing";
    const std::string systemFile = std::string(system) + "/odbc.ini";
    TempDir dir;
    const std::string userFile = dir.file("odbc.ini");
    // Points the user file at a temporary file for this test only.
    const ScopedEnv user("ODBCINI", userFile);
    // Fresh names: the driver manager keeps odbc.ini values for a moment.
    const std::string mine = corvane::testing::UniqueTableName("mine");
    const std::string both = corvane::testing::UniqueTableName("both");
    const std::string theirs = corvane::testing::UniqueTableName("theirs");
    WriteWholeFile(userFile, "[" + mine + "]\nDriver=SQLite3\n[" + both + "]\nDriver=SQLite3\n");
    // The system file names the user's "both" in upper case, with a different driver.
    WriteWholeFile(systemFile, "[" + theirs + "]\nDriver=PostgreSQL Unicode\n[" +
                                   util::AsciiUpper(both) + "]\nDriver=FreeTDS\n");
    // Three sources come back: the system's upper-cased BOTH is hidden by the user's both, so
    // names compare without case and the user's entry wins.
    const std::vector<OdbcDataSource> sources = OdbcDataSources();
    // The system file is emptied straight away, because its folder serves the whole test run.
    WriteWholeFile(systemFile, "");
    EXPECT_EQ(SystemOdbcIniPath(), systemFile);
    ASSERT_EQ(sources.size(), 3u);
    struct Expected {
        std::string name;
        const char* driver;
        std::string file;
        bool user;
    };
    const Expected expected[] = {{mine, "SQLite3", userFile, true},
                                 {both, "SQLite3", userFile, true},
                                 {theirs, "PostgreSQL Unicode", systemFile, false}};
    for (std::size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(sources[i].name, expected[i].name);
        EXPECT_EQ(sources[i].driver, expected[i].driver);
        EXPECT_EQ(sources[i].file, expected[i].file);
        EXPECT_EQ(sources[i].user, expected[i].user);
    }
}

// The test connection of the editor and of `corvane-cli alias tables`,
// through an alias of the program's alias file.
class AliasTablesTest : public ::testing::TestWithParam<TestEngine> {
protected:
    // Points the default session at this test's file; TearDown clears it so the default does not
    // keep naming the removed directory.
    void SetUp() override { AliasSession::Default().setAliasFile(file_); }
    void TearDown() override { AliasSession::Default().setAliasFile({}); }

    TempDir dir_;
    std::string file_ = dir_.file("aliases.ini");
};

TEST_P(AliasTablesTest, ListsTheTablesOrSaysWhyNot) {
    std::optional<ConnectParams> server;
    std::string table = corvane::testing::UniqueTableName("alias_test");
    if (GetParam() == TestEngine::kSqlite) {
        server = corvane::testing::SqliteTestParams(dir_.file("test.db"));
    } else {
        server = corvane::testing::ServerTestParams(GetParam());
        if (!server) GTEST_SKIP() << corvane::testing::NoTestServer(GetParam());
    }
    auto made = OpenConnection(*server);
    ASSERT_TRUE(made.ok()) << made.status().message();
    const std::string quoted = (*made)->quoteTable({"", table});
    ASSERT_TRUE((*made)->execute("CREATE TABLE " + quoted + " (a INT)").ok());
    // Drops the table when the test leaves, even through a failed ASSERT. It is declared after the
    // connection, so it is destroyed first, while the connection still exists.
    struct Drop {
        Connection& c;
        std::string sql;
        ~Drop() { (void)c.execute(sql); }
    } drop{**made, "DROP TABLE " + quoted};

    AliasFields alias{"Target", server->driver};
    alias.server = ParamValue(server->params, "SERVER NAME");
    alias.port = ParamValue(server->params, "PORT");
    alias.database = ParamValue(server->params, "DATABASE NAME");
    alias.path = ParamValue(server->params, "PATH");
    ASSERT_TRUE(AddAlias(file_, alias).ok());

    // The lower-case "target" must find the alias "Target", and the new table must be among those
    // listed.
    auto tables = ListAliasTables("AliasTest", "target", server->user, server->password);
    ASSERT_TRUE(tables.ok()) << tables.status().message();
    EXPECT_NE(std::find(tables->begin(), tables->end(), TableRef{"", table}), tables->end());

    if (GetParam() == TestEngine::kSqlite) {
        // A test never makes the database it cannot find.
        ASSERT_TRUE(ChangeAlias(file_, "Target", {.path = dir_.file("missing.db")}).ok());
        auto missing = ListAliasTables("AliasTest", "Target", "", "");
        ASSERT_FALSE(missing.ok());
        // The failure message names the alias, and the missing database file is not created.
        EXPECT_NE(missing.status().message().find("Target"), std::string::npos);
        EXPECT_FALSE(fs::exists(dir_.file("missing.db")));
    } else {
        const std::string wrong = "Wr0ng-" + server->password;
        auto refused = ListAliasTables("AliasTest", "Target", server->user, wrong);
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(refused.status().message().find("Target"), std::string::npos);
        // A refused login names the alias but must not echo the wrong password.
        EXPECT_EQ(refused.status().message().find(wrong), std::string::npos)
            << "the password shows in: " << refused.status().message();
    }
    // An alias that is not in the file fails.
    auto unknown = ListAliasTables("AliasTest", "nosuch", "", "");
    EXPECT_FALSE(unknown.ok());
}

// One instance for each engine in kAllTestEngines, each named after its engine.
INSTANTIATE_TEST_SUITE_P(Engines, AliasTablesTest,
                         ::testing::ValuesIn(corvane::testing::kAllTestEngines),
                         corvane::testing::TestEngineParamName);

}  // namespace
}  // namespace corvane::db
