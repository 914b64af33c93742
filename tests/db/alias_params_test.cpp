#include "db/alias_params.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace corvane::db {
namespace {

using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;
using Lines = std::vector<std::string>;

constexpr std::string_view kAliases =
    "; hand-edited\n"
    "[Sales]\n"
    "DRIVER=MSSQL\n"
    "SERVER NAME = db1.example.com\n"
    "DATABASE NAME=SalesDB\n"
    "USER NAME=backup\n"
    "PASSWORD=s3cret\n"
    "\n"
    "[accounts]\n"
    "Driver = MySQL\n"
    "PORT=3306\n"
    "\n"
    "[Local]\n"
    "DRIVER=SQLITE\n"
    "PATH=/srv/data/local.db\n";

// Points the process-wide session at a temporary alias file for one test and
// puts the session back afterwards.
class AliasFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.file("aliases.ini");
        WriteWholeFile(path_, kAliases);
        AliasSession::Default().setAliasFile(path_);
        AliasSession::Default().setConfigMode(cfmPersistent);
    }
    void TearDown() override {
        AliasSession::Default().setAliasFile({});
        AliasSession::Default().setConfigMode(cfmPersistent);
    }
    TempDir dir_;
    std::string path_;
};

TEST_F(AliasFileTest, ReadsAliasesAndParameters) {
    AliasSession& session = AliasSession::Default();
    EXPECT_EQ(session.aliasNames(), (Lines{"accounts", "Local", "Sales"}));
    EXPECT_EQ(session.driverName("SALES"), "MSSQL");
    EXPECT_EQ(session.driverName("Accounts"), "MySQL");
    EXPECT_EQ(session.driverName("Nope"), "");
    EXPECT_EQ(session.params("sales"),
              (Lines{"SERVER NAME=db1.example.com", "DATABASE NAME=SalesDB", "USER NAME=backup",
                     "PASSWORD=s3cret"}));
    EXPECT_EQ(session.params("accounts"), (Lines{"PORT=3306"}));  // "Driver" left out too
    EXPECT_TRUE(session.params("Nope").empty());
    EXPECT_TRUE(session.params("").empty());

    // The user edits the file by hand: the next call sees the change.
    WriteWholeFile(path_, "[Sales]\nDRIVER=PostgreSQL\nDATABASE NAME=Other\n");
    EXPECT_EQ(session.aliasNames(), (Lines{"Sales"}));
    EXPECT_EQ(session.params("Sales"), (Lines{"DATABASE NAME=Other"}));

    std::filesystem::remove(path_);
    EXPECT_TRUE(session.aliasNames().empty());
    EXPECT_EQ(session.driverName("Sales"), "");
}

TEST_F(AliasFileTest, ScopesFollowTheConfigMode) {
    AliasSession session;
    session.setAliasFile(path_);
    session.addSessionAlias("Temp", "SQLITE", {"PATH=/tmp/t.db"});
    session.addSessionAlias("SALES", "PostgreSQL", {"DRIVER=ignored", "DATABASE NAME=Shadow"});
    session.addSessionAlias("temp", "SQLITE", {"PATH=/tmp/replaced.db"});

    struct Case {
        ConfigMode mode;
        Lines names;
        std::string salesDatabase;
        std::string tempPath;
    };
    const Case cases[] = {
        {cfmPersistent, {"accounts", "Local", "Sales"}, "SalesDB", ""},
        {cfmSession, {"SALES", "temp"}, "Shadow", "/tmp/replaced.db"},
        {cfmPersistent | cfmSession,
         {"accounts", "Local", "SALES", "temp"},
         "Shadow",
         "/tmp/replaced.db"},
        {cfmVirtual, {}, "", ""},  // ODBC data sources are not joined yet
        {0, {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        session.setConfigMode(c.mode);
        EXPECT_EQ(session.aliasNames(), c.names);
        EXPECT_EQ(ParamValue(session.params("Sales"), "DATABASE NAME"), c.salesDatabase);
        EXPECT_EQ(ParamValue(session.params("Temp"), "PATH"), c.tempPath);
    }
    session.setConfigMode(cfmSession);
    EXPECT_EQ(session.driverName("sales"), "PostgreSQL");
    EXPECT_EQ(session.params("Sales"), (Lines{"DATABASE NAME=Shadow"}));
}

TEST_F(AliasFileTest, GetAliasParamsReplacesListAndRestoresMode) {
    TAliasEditor& editor = AliasEditor();
    EXPECT_EQ(&editor, &AliasEditor());
    EXPECT_EQ(editor.ConfigMode, ConfigMode{cfmPersistent});

    AliasSession::Default().setConfigMode(cfmSession);
    AliasSession::Default().addSessionAlias("OnlyInSession", "SQLITE", {"PATH=/x.db"});

    struct Case {
        const char* alias;
        ConfigMode editorMode;
        Lines before;
        Lines after;
    };
    const Lines stale{"DATABASE NAME=stale", "SERVER NAME=old"};
    const Case cases[] = {
        // Empty name: returns at once, the list keeps its lines.
        {"", cfmPersistent, stale, stale},
        // Lines of an earlier alias never survive into this one's result.
        {"accounts", cfmPersistent, stale, {"PORT=3306"}},
        {"Unknown", cfmPersistent, stale, {}},
        // The editor's mode decides, not the session's mode at the time of the call.
        {"OnlyInSession", cfmPersistent, {}, {}},
        {"OnlyInSession", cfmSession, stale, {"PATH=/x.db"}},
        {"Local", cfmSession, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alias);
        TAliasEditor local;
        local.ConfigMode = c.editorMode;
        Lines list = c.before;
        local.GetAliasParams(c.alias, list);
        EXPECT_EQ(list, c.after);
        EXPECT_EQ(AliasSession::Default().configMode(), ConfigMode{cfmSession});
    }

    Lines list;
    editor.GetAliasParams("Sales", list);
    EXPECT_EQ(ParamValue(list, "database name"), "SalesDB");
    EXPECT_EQ(ParamValue(list, "Server Name"), "db1.example.com");
    EXPECT_EQ(ParamValue(list, "DATABASE"), "");
    EXPECT_EQ(AliasSession::Default().configMode(), ConfigMode{cfmSession});
}

TEST(ParamValueTest, FindsFirstLineByNameIgnoringCase) {
    const Lines lines{"no equals sign", "PATH=/a=b", "path=/second", "EMPTY=", "=nameless"};
    EXPECT_EQ(ParamValue(lines, "Path"), "/a=b");
    EXPECT_EQ(ParamValue(lines, "EMPTY"), "");
    EXPECT_EQ(ParamValue(lines, "no equals sign"), "");
    EXPECT_EQ(ParamValue(lines, "missing"), "");
    EXPECT_EQ(ParamValue({}, "PATH"), "");
}

TEST(AliasSessionTest, DefaultAliasFileLivesInDataFolder) {
    TempDir dir;
    std::string file;
    {
        const corvane::testing::ScopedEnv xdg("XDG_DATA_HOME", dir.path().string());
        AliasSession::Default().setAliasFile({});
        file = AliasSession::Default().aliasFile();
    }
    EXPECT_EQ(file, dir.file("Corvane/aliases.ini"));
}

TEST(PrivateFolderTest, ComesFromSettingsOrDataFolder) {
    TempDir dir;
    const std::string data = dir.path().string() + "/";
    const std::string ini = dir.file("Corvane.ini");
    struct Case {
        const char* name;
        std::optional<std::string> settings;  // nullopt: no Corvane.ini
        std::string expected;
    };
    const Case cases[] = {
        {"no settings file", std::nullopt, data},
        {"no PrivateDir", "[SYSTEM]\nLanguage=Default\n", data},
        {"empty PrivateDir", "[SYSTEM]\nPrivateDir=\n", data},
        {"without slash", "[system]\nprivatedir = /var/tmp/corvane\n", "/var/tmp/corvane/"},
        {"with slash", "[SYSTEM]\nPrivateDir=/var/tmp/x/\n", "/var/tmp/x/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(ini);
        if (c.settings) WriteWholeFile(ini, *c.settings);
        EXPECT_EQ(SessionPrivateFolder(data), c.expected);
        EXPECT_EQ(SessionPrivateFolder(dir.path().string()), c.expected);
    }
}

TEST(LockFilesTest, RemovesBothLockFilesOnly) {
    for (const bool trailingSlash : {false, true}) {
        SCOPED_TRACE(trailingSlash);
        TempDir dir;
        for (const char* name : {"PDOXUSRS.LCK", "PARADOX.LCK", "pdoxusrs.net", "keep.db"}) {
            WriteWholeFile(dir.path() / name, "x");
        }
        RemoveStaleLockFiles(dir.path().string() + (trailingSlash ? "/" : ""));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "PDOXUSRS.LCK"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "PARADOX.LCK"));
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "pdoxusrs.net"));
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "keep.db"));
        RemoveStaleLockFiles(dir.path().string());  // nothing left to delete: no error
    }
    RemoveStaleLockFiles("/nonexistent-corvane-folder");  // ignored

    // An empty folder name must not mean the current folder.
    TempDir cwd;
    WriteWholeFile(cwd.path() / "PARADOX.LCK", "x");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    RemoveStaleLockFiles("");
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::exists(cwd.path() / "PARADOX.LCK"));
}

}  // namespace
}  // namespace corvane::db
