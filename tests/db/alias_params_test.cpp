/*
 * Tests the alias lookup of the db layer: AliasSession merges aliases from an INI-style alias
 * file, from aliases added in memory, and from ODBC data sources, and a bit-mask config mode picks
 * which of these scopes count. TAliasEditor::GetAliasParams reads through the process-wide default
 * session, ParamValue picks one value out of a parameter list, and SessionPrivateFolder and
 * RemoveStaleLockFiles work on folders. The default session is shared by every test in the
 * process, so AliasFileTest redirects it in SetUp and restores its file and mode in TearDown.
 * AliasDataSources writes the user and system ODBC files and empties the shared system file again
 * afterwards.
 */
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

using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;
using Lines = std::vector<std::string>;

// The mode a new session starts in, as JoinTheAliasesAndYieldToThem checks; TearDown puts the
// default session back to it so later tests see all three scopes again.
constexpr ConfigMode kDefaultMode = cfmVirtual | cfmPersistent | cfmSession;

// Spaces around '=' and keys in mixed case let the tests show that parameters come back trimmed
// and that the driver key is matched without regard to case.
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

// Points the process-wide session at a temporary alias file (and ODBC at an
// empty user file) for one test and puts the session back afterwards.
class AliasFileTest : public ::testing::Test {
protected:
    // The file is written before the session points at it, and cfmPersistent keeps session aliases
    // and ODBC data sources out of what the default session returns.
    void SetUp() override {
        path_ = dir_.file("aliases.ini");
        WriteWholeFile(path_, kAliases);
        AliasSession::Default().setAliasFile(path_);
        AliasSession::Default().setConfigMode(cfmPersistent);
    }
    // An empty path puts the session back on its default alias file, as
    // DefaultAliasFileLivesInDataFolder shows.
    void TearDown() override {
        AliasSession::Default().setAliasFile({});
        AliasSession::Default().setConfigMode(kDefaultMode);
    }
    TempDir dir_;
    std::string path_;
    // Members initialise in declaration order, so dir_ already exists when its path is taken here;
    // the user ODBC file is never written, so it holds no data sources.
    ScopedEnv odbcUser_{"ODBCINI", dir_.file("odbc.ini")};
};

TEST_F(AliasFileTest, ReadsAliasesAndParameters) {
    AliasSession& session = AliasSession::Default();
    // Names are sorted without regard to case: "accounts" comes before "Local", which comes before
    // "Sales".
    EXPECT_EQ(session.aliasNames(), (Lines{"accounts", "Local", "Sales"}));
    EXPECT_EQ(session.driverName("SALES"), "MSSQL");
    EXPECT_EQ(session.driverName("Accounts"), "MySQL");
    // An unknown alias yields an empty driver and an empty parameter list, not an error.
    EXPECT_EQ(session.driverName("Nope"), "");
    // Parameters keep file order, drop the DRIVER line and come back without the spaces that
    // surrounded '='.
    EXPECT_EQ(session.params("sales"),
              (Lines{"SERVER NAME=db1.example.com", "DATABASE NAME=SalesDB", "USER NAME=backup",
                     "PASSWORD=s3cret"}));
    EXPECT_EQ(session.params("accounts"), (Lines{"PORT=3306"}));  // "Driver" left out too
    EXPECT_TRUE(session.params("Nope").empty());
    EXPECT_TRUE(session.params("").empty());

    // The user edits the file by hand: the next call sees the change.
    WriteWholeFile(path_, "[Sales]\nDRIVER=PostgreSQL\nDATABASE NAME=Other\n");
    // The file is read again on each call, so a hand edit shows at once.
    EXPECT_EQ(session.aliasNames(), (Lines{"Sales"}));
    EXPECT_EQ(session.params("Sales"), (Lines{"DATABASE NAME=Other"}));

    // A missing alias file reads as no aliases at all.
    std::filesystem::remove(path_);
    EXPECT_TRUE(session.aliasNames().empty());
    EXPECT_EQ(session.driverName("Sales"), "");
}

TEST_F(AliasFileTest, ScopesFollowTheConfigMode) {
    // A session of its own, so the aliases added below never reach the default session; it starts
    // in the default mode.
    AliasSession session;
    session.setAliasFile(path_);
    session.addSessionAlias("Temp", "SQLITE", {"PATH=/tmp/t.db"});
    session.addSessionAlias("SALES", "PostgreSQL", {"DRIVER=ignored", "DATABASE NAME=Shadow"});
    // Adding "temp" replaces "Temp", since names match without regard to case, and the list then
    // shows the later spelling.
    session.addSessionAlias("temp", "SQLITE", {"PATH=/tmp/replaced.db"});

    struct Case {
        ConfigMode mode;
        Lines names;
        std::string salesDatabase;
        std::string tempPath;
    };
    // When both scopes are on, a session alias hides the file alias of the same name: "SALES" is
    // listed instead of "Sales" and yields the "Shadow" database. Mode 0 yields nothing.
    const Case cases[] = {
        {cfmPersistent, {"accounts", "Local", "Sales"}, "SalesDB", ""},
        {cfmSession, {"SALES", "temp"}, "Shadow", "/tmp/replaced.db"},
        {cfmPersistent | cfmSession,
         {"accounts", "Local", "SALES", "temp"},
         "Shadow",
         "/tmp/replaced.db"},
        {cfmVirtual, {}, "", ""},  // no ODBC data source here
        {0, {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        session.setConfigMode(c.mode);
        EXPECT_EQ(session.aliasNames(), c.names);
        EXPECT_EQ(ParamValue(session.params("Sales"), "DATABASE NAME"), c.salesDatabase);
        EXPECT_EQ(ParamValue(session.params("Temp"), "PATH"), c.tempPath);
    }
    // A session alias takes its driver from the argument, and a DRIVER line in its parameters is
    // dropped, as the next two checks show.
    session.setConfigMode(cfmSession);
    EXPECT_EQ(session.driverName("sales"), "PostgreSQL");
    EXPECT_EQ(session.params("Sales"), (Lines{"DATABASE NAME=Shadow"}));
}

TEST_F(AliasFileTest, GetAliasParamsReplacesListAndRestoresMode) {
    // AliasEditor() hands back the same object on every call, and its mode reads cfmPersistent
    // here.
    TAliasEditor& editor = AliasEditor();
    EXPECT_EQ(&editor, &AliasEditor());
    EXPECT_EQ(editor.ConfigMode, ConfigMode{cfmPersistent});

    // The default session gets a mode different from the editor's, so the loop can check that
    // GetAliasParams puts it back after each call.
    AliasSession::Default().setConfigMode(cfmSession);
    AliasSession::Default().addSessionAlias("OnlyInSession", "SQLITE", {"PATH=/x.db"});

    struct Case {
        const char* alias;
        ConfigMode editorMode;
        Lines before;
        Lines after;
    };
    const Lines stale{"DATABASE NAME=stale", "SERVER NAME=old"};
    // An empty name leaves the list untouched. Any other name replaces the list's contents, which
    // may leave it empty. "Local" lives only in the file, so with cfmSession the list comes back
    // empty.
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
        // A fresh editor for each case, so each case sets its own mode.
        TAliasEditor local;
        local.ConfigMode = c.editorMode;
        Lines list = c.before;
        local.GetAliasParams(c.alias, list);
        EXPECT_EQ(list, c.after);
        // Whatever mode the editor used, the default session is back in cfmSession afterwards.
        EXPECT_EQ(AliasSession::Default().configMode(), ConfigMode{cfmSession});
    }

    Lines list;
    // The shared editor is in cfmPersistent, so "Sales" comes from the file.
    editor.GetAliasParams("Sales", list);
    EXPECT_EQ(ParamValue(list, "database name"), "SalesDB");
    EXPECT_EQ(ParamValue(list, "Server Name"), "db1.example.com");
    // ParamValue needs the whole name: "DATABASE" does not match "DATABASE NAME".
    EXPECT_EQ(ParamValue(list, "DATABASE"), "");
    EXPECT_EQ(AliasSession::Default().configMode(), ConfigMode{cfmSession});
}

// ODBC data sources in the test binary's ODBC files: odbc_driver_test.cpp
// points $ODBCSYSINI at a folder of its own for the whole run (unixODBC reads
// it once); the user file, which unixODBC reads on every call, is the test's.
class AliasDataSources : public ::testing::Test {
protected:
    void SetUp() override {
        const char* system = std::getenv("ODBCSYSINI");
        // An ASSERT failing in SetUp stops the test before its body runs.
        ASSERT_NE(system, nullptr) << "the ODBC test configuration is missing";
        systemDir_ = system;
        WriteWholeFile(dir_.file("aliases.ini"),
                       "[Sales]\nDRIVER=MSSQL\nSERVER NAME=db1\n"
                       "[Shared]\nDRIVER=SQLITE\nPATH=/srv/shared.db\n");
        WriteWholeFile(dir_.file("odbc.ini"),
                       "[zeta]\nDriver=SQLite3\nDatabase=/srv/z.db\n"
                       "[Shared]\nDriver=PostgreSQL Unicode\n"
                       "[Both]\nDriver=SQLite3\nDatabase=/srv/user.db\n");
        // "#Port=1" is a comment line, so ALPHA's parameters leave it out. The system file lives
        // in a folder shared by the whole run, and TearDown empties it again.
        WriteWholeFile(systemDir_ + "/odbc.ini",
                       "[alpha]\nDriver=PostgreSQL Unicode\nServername=db\n#Port=1\n"
                       "Password=pw\n"
                       "[both]\nDriver=PostgreSQL Unicode\nDatabase=system\n");
        session_.setAliasFile(dir_.file("aliases.ini"));
    }
    void TearDown() override { WriteWholeFile(systemDir_ + "/odbc.ini", ""); }
    AliasSession session_;  // in its default mode
    TempDir dir_;
    std::string systemDir_;
    ScopedEnv odbcUser_{"ODBCINI", dir_.file("odbc.ini")};
};

TEST_F(AliasDataSources, JoinTheAliasesAndYieldToThem) {
    AliasSession& session = session_;
    // The member session_ was never given a mode, so this checks the starting mode.
    EXPECT_EQ(session.configMode(), kDefaultMode);
    // Sorted, each once: a user data source hides a system one of the same
    // name, and the alias file hides both.
    EXPECT_EQ(session.aliasNames(), (Lines{"alpha", "Both", "Sales", "Shared", "zeta"}));

    struct Case {
        const char* alias;
        const char* driver;
        Lines params;
        bool dataSource;
    };
    // "both" resolves to the user source "Both" with SQLite3, because user data sources hide
    // system ones. "Shared" comes from the alias file, so it is not a data source. Data source
    // parameters keep their own key spelling and drop the Driver line.
    const Case cases[] = {
        {"ALPHA", "PostgreSQL Unicode", {"Servername=db", "Password=pw"}, true},
        {"both", "SQLite3", {"Database=/srv/user.db"}, true},
        {"Shared", "SQLITE", {"PATH=/srv/shared.db"}, false},
        {"Sales", "MSSQL", {"SERVER NAME=db1"}, false},
        {"nobody", "", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alias);
        EXPECT_EQ(session.driverName(c.alias), c.driver);
        EXPECT_EQ(session.params(c.alias), c.params);
        EXPECT_EQ(session.isDataSource(c.alias), c.dataSource);
    }

    // A session alias hides the data source too.
    AliasSession local;
    local.setAliasFile(dir_.file("aliases.ini"));
    // A session alias hides the data source "zeta", and the list shows the session's spelling
    // "ZETA".
    local.addSessionAlias("ZETA", "MYSQL", {"PORT=3306"});
    EXPECT_EQ(local.aliasNames(), (Lines{"alpha", "Both", "Sales", "Shared", "ZETA"}));
    EXPECT_EQ(local.driverName("zeta"), "MYSQL");
    EXPECT_FALSE(local.isDataSource("zeta"));

    // The scopes follow the mode.
    local.setConfigMode(cfmVirtual);
    // With only cfmVirtual, "Sales" drops out and "Shared" resolves to the user data source.
    EXPECT_EQ(local.aliasNames(), (Lines{"alpha", "Both", "Shared", "zeta"}));
    EXPECT_EQ(local.driverName("Shared"), "PostgreSQL Unicode");
    EXPECT_TRUE(local.isDataSource("Shared"));
    local.setConfigMode(cfmPersistent);
    EXPECT_EQ(local.aliasNames(), (Lines{"Sales", "Shared"}));
    EXPECT_FALSE(local.isDataSource("alpha"));

    // The editor reads through the process's session.
    AliasSession::Default().setAliasFile(dir_.file("aliases.ini"));
    TAliasEditor editor;
    editor.ConfigMode = cfmVirtual;
    Lines list{"stale=1"};
    editor.GetAliasParams("alpha", list);
    // The default session's file is reset straight after the call, before any check can fail.
    AliasSession::Default().setAliasFile({});
    EXPECT_EQ(list, (Lines{"Servername=db", "Password=pw"}));
}

// Without any ODBC configuration (no driver list, no data source files, a
// user file that cannot be made) the aliases of the file still work.
TEST_F(AliasDataSources, NoOdbcConfigurationAtAll) {
    namespace fs = std::filesystem;
    // The driver list is copied aside and removed together with the system data source file; the
    // copy is put back at the end of the test.
    const fs::path drivers = fs::path(systemDir_) / "odbcinst.ini";
    const fs::path saved = fs::path(dir_.file("odbcinst.ini.saved"));
    fs::copy_file(drivers, saved);
    fs::remove(drivers);
    fs::remove(fs::path(systemDir_) / "odbc.ini");
    {
        // A file in a missing folder, so no user ODBC file can be made.
        const ScopedEnv nowhere("ODBCINI", "/nonexistent-corvane-folder/odbc.ini");
        AliasSession& session = session_;
        EXPECT_EQ(session.aliasNames(), (Lines{"Sales", "Shared"}));
        EXPECT_EQ(session.driverName("alpha"), "");
        EXPECT_TRUE(session.params("alpha").empty());
        EXPECT_FALSE(session.isDataSource("alpha"));
        EXPECT_EQ(session.driverName("Shared"), "SQLITE");
    }
    // The driver manager may have made an empty one meanwhile.
    fs::copy_file(saved, drivers, fs::copy_options::overwrite_existing);
}

TEST(ParamValueTest, FindsFirstLineByNameIgnoringCase) {
    // The first matching line wins ("PATH=/a=b" comes before "path=/second"), the value is
    // everything after the first '=', and a line without '=' never matches.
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
        // The data folder comes from XDG_DATA_HOME. The alias file is reset and read inside this
        // scope, while the variable is set.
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
    // The section and the key match without regard to case. Spaces around '=' are trimmed, and a
    // missing trailing slash is added. An empty PrivateDir falls back to the data folder, which
    // always ends in '/'.
    const Case cases[] = {
        {"no settings file", std::nullopt, data},
        {"no PrivateDir", "[SYSTEM]\nLanguage=Default\n", data},
        {"empty PrivateDir", "[SYSTEM]\nPrivateDir=\n", data},
        {"without slash", "[system]\nprivatedir = /var/tmp/corvane\n", "/var/tmp/corvane/"},
        {"with slash", "[SYSTEM]\nPrivateDir=/var/tmp/x/\n", "/var/tmp/x/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file before each case keeps an earlier case's settings from lingering;
        // removing a missing file is not an error.
        std::filesystem::remove(ini);
        if (c.settings) WriteWholeFile(ini, *c.settings);
        // The settings file is found whether or not the folder argument ends in a slash.
        EXPECT_EQ(SessionPrivateFolder(data), c.expected);
        EXPECT_EQ(SessionPrivateFolder(dir.path().string()), c.expected);
    }
}

TEST(LockFilesTest, RemovesBothLockFilesOnly) {
    for (const bool trailingSlash : {false, true}) {
        SCOPED_TRACE(trailingSlash);
        TempDir dir;
        // Only the two exact lock file names go; the other two files must stay.
        for (const char* name : {"PDOXUSRS.LCK", "PARADOX.LCK", "pdoxusrs.net", "keep.db"}) {
            WriteWholeFile(dir.path() / name, "x");
        }
        RemoveStaleLockFiles(dir.path().string() + (trailingSlash ? "/" : ""));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "PDOXUSRS.LCK"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "PARADOX.LCK"));
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "pdoxusrs.net"));
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "keep.db"));
        // A second call with nothing left to delete must not fail.
        RemoveStaleLockFiles(dir.path().string());  // nothing left to delete: no error
    }
    RemoveStaleLockFiles("/nonexistent-corvane-folder");  // ignored

    // An empty folder name must not mean the current folder.
    TempDir cwd;
    // The working folder is restored before the check, so a failing check cannot leave it changed.
    WriteWholeFile(cwd.path() / "PARADOX.LCK", "x");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    RemoveStaleLockFiles("");
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::exists(cwd.path() / "PARADOX.LCK"));
}

}  // namespace
}  // namespace corvane::db
