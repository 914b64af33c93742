/*
 * Tests how server tables are exported: through a bulk-copy tool (BulkCopyArguments, RunBulkCopy,
 * ExportBulkCopyTable) and through the MariaDB server writing files itself (ExportServerTable).
 * The bulk-copy tests copy a fake program into a fresh folder under the name freebcp or bcp. That
 * program leaves its arguments, standard input, command line and password environment in files
 * there, and marker files written beside it change how it behaves. The fixtures point the
 * process-wide default alias session at a private alias file in SetUp and clear it in TearDown.
 * The MariaDB fixture skips its tests when no test server is configured, and drops every table it
 * created.
 */
#include "engine/server_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "../db/db_test_support.h"
#include "db/alias_params.h"
#include "db/session.h"
#include "db/table.h"
#include "engine/backup_set.h"
#include "test_support.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ReadWholeFile;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

// Messages, command lines and records are all searched for this whole string. Its space, quotes
// and dollar sign would come out split or changed under shell-style quoting.
constexpr const char* kPassword = "s3cr3t Pw'\"$";

// A MySQL string literal of text that holds no backslash.
std::string Quoted(std::string text) {
    // After a quote at `at` is doubled, the original quote sits at at+1, so the search resumes at
    // at+2. For example, "it's" becomes "it''s" and the literal is 'it''s'.
    for (std::size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2)) {
        text.insert(at, 1, '\'');
    }
    return "'" + text + "'";
}

bool Exists(const std::string& path) {
    std::error_code ec;
    // The error_code overload makes a path that cannot be examined count as absent instead of
    // throwing.
    return fs::exists(path, ec);
}

// The NUL-separated arguments the stand-in recorded.
std::vector<std::string> RecordedArguments(const std::string& path) {
    std::vector<std::string> args;
    const std::string text = ReadWholeFile(path);
    std::size_t from = 0;
    // Each argument is closed by a NUL, and any text after the last NUL is dropped. "a\0b\0" gives
    // {"a", "b"}; an empty file gives no arguments.
    for (std::size_t nul = text.find('\0'); nul != std::string::npos; nul = text.find('\0', from)) {
        args.push_back(text.substr(from, nul - from));
        from = nul + 1;
    }
    return args;
}

// A copy of the stand-in bulk-copy program under `name` in a folder of its
// own, where it leaves its records.
class FakeTool {
public:
    // path_ is built from dir_, which works only because dir_ is declared before path_.
    explicit FakeTool(const std::string& name) : path_(dir_.file(name)) {
        // The copy takes the given name because the code under test picks its behaviour from the
        // program's file name, freebcp or not.
        fs::copy_file(CORVANE_FAKE_BCP, path_);
        // owner_all adds the execute bit that the copy may lack.
        fs::permissions(path_, fs::perms::owner_all);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // The tests use the markers "exit-code" (with the code as content), "no-data" and "killed"; an
    // empty content is enough for the flag markers.
    void set(const std::string& marker, const std::string& content = "") {
        WriteWholeFile(dir_.file(marker), content);
    }
    std::vector<std::string> args() const { return RecordedArguments(dir_.file("args")); }
    std::string input() const { return ReadWholeFile(dir_.file("stdin")); }

private:
    TempDir dir_;
    std::string path_;
};

// owner keeps its trailing dot, so the joined table name reads "Sales.dbo.Orders". An empty owner
// drops that part: "Sales.Orders".
BulkCopyCall CallOf(const std::string& program, const std::string& dataFile) {
    BulkCopyCall c;
    c.program = program;
    c.database = "Sales";
    c.owner = "dbo.";
    c.table = "Orders";
    c.dataFile = dataFile;
    c.user = "sa";
    c.password = kPassword;
    c.server = "db1";
    return c;
}

// The cases show that freebcp alone gets "-P -", meaning it reads the password from its input.
// nativeFormat picks "-n" over "-c", and "-U" keeps its place even with an empty user.
TEST(BulkCopyArguments, FollowTheToolAndNeverHoldThePassword) {
    struct Case {
        const char* program;
        bool native;
        const char* owner;
        const char* user;
        const char* password;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"/usr/bin/freebcp",
         false,
         "dbo.",
         "sa",
         "pw",
         {"Sales.dbo.Orders", "out", "/s/Orders.TXT", "-c", "-U", "sa", "-P", "-", "-S", "db1"}},
        {"/opt/mssql-tools/bin/bcp",
         true,
         "dbo.",
         "sa",
         "pw",
         {"Sales.dbo.Orders", "out", "/s/Orders.TXT", "-n", "-U", "sa", "-S", "db1"}},
        // Empty credentials and owner still hold their places.
        {"bcp",
         false,
         "",
         "",
         "",
         {"Sales.Orders", "out", "/s/Orders.TXT", "-c", "-U", "", "-S", "db1"}},
        {"freebcp",
         true,
         "",
         "",
         "",
         {"Sales.Orders", "out", "/s/Orders.TXT", "-n", "-U", "", "-P", "-", "-S", "db1"}},
        // Only the file name decides: a folder called freebcp does not.
        {"/opt/freebcp/bcp",
         false,
         "dbo.",
         "sa",
         "pw",
         {"Sales.dbo.Orders", "out", "/s/Orders.TXT", "-c", "-U", "sa", "-S", "db1"}},
    };
    // Each case starts from CallOf and overrides only the fields it varies.
    for (const Case& c : cases) {
        BulkCopyCall call = CallOf(c.program, "/s/Orders.TXT");
        call.nativeFormat = c.native;
        call.owner = c.owner;
        call.user = c.user;
        call.password = c.password;
        EXPECT_EQ(BulkCopyArguments(call, "out"), c.expected) << c.program;
    }
}

// What every local user can read of the running tool (/proc/PID/cmdline)
// never holds the password: freebcp reads it from standard input, bcp from
// its environment, which only its owner can read.
TEST(RunBulkCopy, NeverPutsThePasswordOnTheToolsCommandLine) {
    for (const char* name : {"freebcp", "bcp"}) {
        SCOPED_TRACE(name);
        // freebcp must receive the password on standard input; bcp must receive it in its
        // environment instead.
        const bool freeBcp = std::string(name) == "freebcp";
        FakeTool tool(name);
        const std::string data = tool.file("Orders.TXT");
        const BulkCopyCall call = CallOf(tool.path(), data);
        // An old file of the name is replaced, not taken for the tool's output.
        WriteWholeFile(data, "stale");
        for (const char* direction : {"out", "in"}) {
            SCOPED_TRACE(direction);
            // Both directions run against the same data file, one after the other.
            ASSERT_TRUE(RunBulkCopy(call, direction).ok());
            EXPECT_EQ(tool.args(), BulkCopyArguments(call, direction));
            const std::string cmdline = ReadWholeFile(tool.file("cmdline"));
            EXPECT_NE(cmdline.find(std::string("\0") + direction + '\0'), std::string::npos)
                << "the stand-in recorded its command line";
            EXPECT_EQ(cmdline.find(kPassword), std::string::npos) << cmdline;
            // freebcp reads exactly the password and a newline; bcp gets an empty input.
            EXPECT_EQ(tool.input(), freeBcp ? std::string(kPassword) + "\n" : "");
            // The fake writes "unset" when the password variable is absent from its environment.
            EXPECT_EQ(ReadWholeFile(tool.file("env-password")),
                      freeBcp ? "unset" : std::string(kPassword));
        }
        // The fake writes this line whatever the direction, so the file ends with it after the
        // last run.
        EXPECT_EQ(ReadWholeFile(data), "rows of Sales.dbo.Orders\n");
    }
}

TEST(RunBulkCopy, FailuresNameTheTableAndNeverThePassword) {
    struct Case {
        const char* name;
        const char* tool;
        const char* marker;
        const char* markerContent;
        std::vector<std::string> said;  // parts the message must hold
    };
    // Each case turns on one fake failure. The expected parts show that the message names where
    // the password went, masked as "********", never the password itself.
    const Case cases[] = {
        {"exit code, freebcp",
         "freebcp",
         "exit-code",
         "3",
         {"exit code 3", "login failed", "-P -", "input ********"}},
        {"exit code, bcp",
         "bcp",
         "exit-code",
         "1",
         {"exit code 1", "login failed", "environment ********"}},
        {"no data file", "freebcp", "no-data", "", {"wrote no data file", "Orders.TXT", "copied"}},
        {"killed", "bcp", "killed", "", {"signal"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTool tool(c.tool);
        tool.set(c.marker, c.markerContent);
        const std::string data = tool.file("Orders.TXT");
        WriteWholeFile(data, "stale");
        const Status s = RunBulkCopy(CallOf(tool.path(), data), "out");
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.code(), StatusCode::kFailed);
        EXPECT_NE(s.message().find("Sales.dbo.Orders"), std::string::npos) << s.message();
        EXPECT_EQ(s.message().find(kPassword), std::string::npos) << s.message();
        for (const std::string& part : c.said) {
            EXPECT_NE(s.message().find(part), std::string::npos) << part << " in " << s.message();
        }
        // A failed run deletes the data file, so an old file cannot pass for fresh output.
        EXPECT_FALSE(Exists(data));  // the stale file did not survive as if it were new
    }

    TempDir dir;
    // A program path that does not exist fails as kFailed, not as an invalid argument.
    const Status missing = RunBulkCopy(CallOf(dir.file("bcp"), dir.file("Orders.TXT")), "out");
    EXPECT_EQ(missing.code(), StatusCode::kFailed);
    EXPECT_NE(missing.message().find("Sales.dbo.Orders"), std::string::npos);
    EXPECT_EQ(missing.message().find(kPassword), std::string::npos) << missing.message();

    // An empty program, or a direction other than those tested above, is rejected before anything
    // runs.
    EXPECT_EQ(RunBulkCopy(CallOf("", dir.file("x")), "out").code(), StatusCode::kInvalidArgument);
    EXPECT_EQ(RunBulkCopy(CallOf(dir.file("bcp"), dir.file("x")), "queryout").code(),
              StatusCode::kInvalidArgument);
}

// A SQLite database under the alias "Lite" and, when the test server runs,
// the MariaDB database under "MyServer", in a private alias file.
class ServerExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The SQLite database file is created on first open inside the fixture's folder.
        std::string aliases = "[Lite]\nDRIVER=SQLITE\nPATH=" + dir_.file("lite.db") + "\n";
        // MyServer is listed only when MariaDB test parameters exist, so the SQLite tests run
        // without a server.
        if (auto my = corvane::testing::MySqlTestParams()) {
            aliases += "[MyServer]\nDRIVER=MYSQL\n";
            for (const auto& p : my->params) aliases += p + "\n";
        }
        WriteWholeFile(dir_.file("aliases.ini"), aliases);
        // The default session is shared by the whole process. TearDown resets it to no file before
        // dir_ and its alias file are deleted.
        db::AliasSession::Default().setAliasFile(dir_.file("aliases.ini"));
    }
    void TearDown() override { db::AliasSession::Default().setAliasFile({}); }

    // The table keeps a reference to `session`, which must outlive it.
    static db::TMTable tableOn(db::Session& session, const std::string& tableName) {
        db::TMTable t(session);
        t.TableName = tableName;
        return t;
    }
    void exec(db::Session& database, const std::string& sql) {
        const Status s = database.connection()->execute(sql);
        ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
    }

    TempDir dir_;
};

TEST_F(ServerExportTest, BulkCopyTableLeavesDataAndStructure) {
    db::Session dtb("DTB");
    dtb.PrepareForRun("Lite", "", "");
    ASSERT_TRUE(dtb.Open().ok());
    exec(dtb, "CREATE TABLE Orders (ID INTEGER PRIMARY KEY, NAME TEXT)");
    exec(dtb, "CREATE INDEX ByName ON Orders (NAME)");
    // A table whose CREATE TABLE text reads but whose columns and indexes
    // cannot: a virtual table of a module this build lacks.
    exec(dtb, "PRAGMA writable_schema = ON");
    exec(dtb,
         "INSERT INTO sqlite_master VALUES ('table', 'ghost', 'ghost', 0, "
         "'CREATE VIRTUAL TABLE ghost USING nosuchmodule(a)')");
    exec(dtb, "PRAGMA writable_schema = OFF");
    dtb.Close();
    ASSERT_TRUE(dtb.Open().ok());

    FakeTool tool("freebcp");
    // The trailing "/" matters: export paths are made by appending the base name and extension to
    // the folder.
    const std::string set = dir_.file("set") + "/";
    fs::create_directory(set);
    std::vector<std::string> logged;
    auto log = [&](const std::string& line) { logged.push_back(line); };

    db::TMTable orders = tableOn(dtb, "Orders");
    ASSERT_TRUE(
        ExportBulkCopyTable(orders, CallOf(tool.path(), ""), set, "Orders", true, log).ok());
    EXPECT_EQ(ReadWholeFile(set + "Orders.TXT"), "rows of Sales.dbo.Orders\n");
    EXPECT_EQ(tool.args().at(2), set + "Orders.TXT");
    EXPECT_NE(ReadWholeFile(set + "Orders.Sql").find("CREATE TABLE Orders"), std::string::npos);
    std::vector<std::string> lines;
    ASSERT_TRUE(orders.ReadIndexDefinitions(lines).ok());
    ASSERT_EQ(lines.size(), 2u);
    // The .Idx file holds one line per index definition, each followed by a newline, in the order
    // ReadIndexDefinitions returns them.
    EXPECT_EQ(ReadWholeFile(set + "Orders.Idx"), lines[0] + "\n" + lines[1] + "\n");
    EXPECT_TRUE(logged.empty());

    // Without indexes asked for there is no .Idx; a given data file is used as it is.
    fs::remove(set + "Orders.Idx");
    ASSERT_TRUE(ExportBulkCopyTable(orders, CallOf(tool.path(), set + "other.TXT"), set, "Orders",
                                    false, log)
                    .ok());
    EXPECT_TRUE(Exists(set + "other.TXT"));
    EXPECT_FALSE(Exists(set + "Orders.Idx"));

    // Unreadable indexes are logged with the bare name, and the table still counts.
    db::TMTable ghost = tableOn(dtb, "main.ghost");
    ASSERT_FALSE(ghost.ReadIndexDefinitions(lines).ok());
    // The export still succeeds: the .Sql text is written, the .Idx is skipped and the table is
    // logged.
    const Status s = ExportBulkCopyTable(ghost, CallOf(tool.path(), ""), set, "ghost", true, log);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(logged, std::vector<std::string>{"ghost"});
    EXPECT_NE(ReadWholeFile(set + "ghost.Sql").find("nosuchmodule"), std::string::npos);
    EXPECT_FALSE(Exists(set + "ghost.Idx"));

    // A failed tool stops the table before its structure files, naming the alias.
    tool.set("exit-code", "2");
    db::TMTable other = tableOn(dtb, "Orders");
    const Status failed =
        ExportBulkCopyTable(other, CallOf(tool.path(), ""), set, "Next", true, log);
    ASSERT_FALSE(failed.ok());
    // rfind(prefix, 0) == 0 is a starts-with test: the message begins with the alias and a colon.
    EXPECT_EQ(failed.message().rfind("Lite: ", 0), 0u) << failed.message();
    EXPECT_EQ(failed.message().find(kPassword), std::string::npos);
    // The tool runs before any structure file is written, so its failure leaves no Next.Sql
    // behind.
    EXPECT_FALSE(Exists(set + "Next.Sql"));
}

TEST_F(ServerExportTest, OwnerComesFromTheCatalogue) {
    db::Session dtb("DTB");
    dtb.PrepareForRun("Lite", "", "");
    ASSERT_TRUE(dtb.Open().ok());
    // SQLite lacks sysusers and sysobjects, so the catalogue query fails with the alias prefixed
    // to the message.
    const auto none = ReadOwnerAndServer(dtb);  // no catalogue tables in SQLite
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.status().message().rfind("Lite: ", 0), 0u) << none.status().message();

    // The catalogue's shape, so the query runs as it would on SQL Server.
    exec(dtb, "CREATE TABLE sysusers (uid INTEGER, name TEXT)");
    exec(dtb, "CREATE TABLE sysobjects (name TEXT, type TEXT, uid INTEGER)");
    exec(dtb, "INSERT INTO sysusers VALUES (1, 'sys'), (5, 'sales')");
    // Only objects of types S and V, owned by uid 1, exist at this point, so no user table decides
    // the owner and the default "dbo." is returned.
    exec(dtb, "INSERT INTO sysobjects VALUES ('sysrows', 'S', 1), ('syscols', 'V', 1)");
    auto found = ReadOwnerAndServer(dtb);
    ASSERT_TRUE(found.ok()) << found.status().message();
    EXPECT_EQ(found->owner, "dbo.");  // system tables and views do not count

    // A type 'U' table owned by uid 5 gives that user's name, with the trailing dot.
    exec(dtb, "INSERT INTO sysobjects VALUES ('Orders', 'U', 5)");
    found = ReadOwnerAndServer(dtb);
    ASSERT_TRUE(found.ok()) << found.status().message();
    EXPECT_EQ(found->owner, "sales.");
}

// The MariaDB test server writes into its secure_file_priv folder only; the
// set folders live there, open to the server's own system user.
class MySqlServerExport : public ServerExportTest {
protected:
    void SetUp() override {
        // The base SetUp must run first so that the alias file already lists MyServer.
        ServerExportTest::SetUp();
        my_ = corvane::testing::MySqlTestParams();
        const char* files = std::getenv("CORVANE_TEST_MYSQL_FILES");
        // GTEST_SKIP here skips the test body, but TearDown still runs. That is why TearDown
        // checks root_ and only walks created_.
        if (!my_ || !files || !*files) GTEST_SKIP() << "no MariaDB test server";
        dtb_.PrepareForRun("MyServer", my_->user, my_->password);
        if (Status s = dtb_.Open(); !s.ok()) GTEST_SKIP() << s.message();
        // A unique folder name keeps runs against the same server apart.
        root_ = std::string(files) + "/" + corvane::testing::UniqueTableName("set");
        makeFolder(root_);
    }
    void TearDown() override {
        // created_ holds names already quoted, and failed drops are ignored so cleanup goes on.
        for (const std::string& t : created_) {
            (void)dtb_.connection()->execute("DROP TABLE IF EXISTS " + t);
        }
        if (!root_.empty()) {
            std::error_code ec;
            // The error_code overload keeps a failed removal from throwing inside TearDown.
            fs::remove_all(root_, ec);
        }
        ServerExportTest::TearDown();
    }
    // A folder the server may write in.
    void makeFolder(const std::string& path) {
        fs::create_directories(path);
        // fs::permissions is not limited by the umask. The resulting 0777 lets the server's own
        // user, not the test's, create files in the folder.
        fs::permissions(path, fs::perms::all);
    }
    // A table of that name (the quoted form goes into `sql`'s "%T").
    std::string createTable(const std::string& name, std::string sql) {
        const std::string quoted = dtb_.connection()->quoteIdentifier(name);
        // `sql` must contain "%T"; only the first occurrence is replaced.
        sql.replace(sql.find("%T"), 2, quoted);
        exec(dtb_, sql);
        created_.push_back(quoted);
        // The returned text names the table with no schema, in the form tableOn passes to TMTable.
        return db::TableRef{"", name}.text();
    }

    std::optional<db::ConnectParams> my_;
    db::Session dtb_{"DTB"};
    std::string root_;
    std::vector<std::string> created_;
};

TEST_F(MySqlServerExport, ServerWritesRowsThatLoadBack) {
    // Quotes and backticks in the table name, quotes in the folder name.
    const std::string name = corvane::testing::UniqueTableName("ord") + "`it's \"odd\"";
    const std::string table = createTable(
        name,
        "CREATE TABLE %T (ID INT PRIMARY KEY, NOTE VARCHAR(40) NULL, K INT, KEY ByK (K)) "
        "CHARACTER SET utf8mb4");
    exec(dtb_, "INSERT INTO " + dtb_.connection()->quoteIdentifier(name) +
                   " VALUES (1, NULL, 7), (2, 'tab\\there', 8), (3, 'line\\nbreak', 9),"
                   " (4, 'Grüße ✓', NULL), (5, 'back\\\\slash', 10)");
    const std::string set = root_ + "/it's \"q\" set/";
    makeFolder(set);
    const std::string base = TableBaseName(table, false);
    const std::string csv = set + base + ".csv";
    // Because this file exists, the export must remove it before the server writes; the content
    // check below proves the stale rows are gone.
    WriteWholeFile(csv, "stale rows\n");  // the server would refuse to overwrite it

    db::TMTable t = tableOn(dtb_, table);
    const Status s = ExportServerTable(t, set, base, true);
    ASSERT_TRUE(s.ok()) << s.message();
    // The expected text is LOAD DATA's default layout: fields separated by tabs and rows by
    // newlines. NULL is written as \N, and each tab, newline or backslash inside a value is
    // preceded by a backslash, as in row 2's tab.
    EXPECT_EQ(ReadWholeFile(csv),
              "1\t\\N\t7\n"
              "2\ttab\\\there\t8\n"
              "3\tline\\\nbreak\t9\n"
              "4\tGrüße ✓\t\\N\n"
              "5\tback\\\\slash\t10\n");
    EXPECT_NE(ReadWholeFile(set + base + ".Sql").find("CREATE TABLE"), std::string::npos);
    std::vector<std::string> lines;
    ASSERT_TRUE(t.ReadIndexDefinitions(lines).ok());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(ReadWholeFile(set + base + ".Idx"), lines[0] + "\n" + lines[1] + "\n");

    // A plain LOAD DATA INFILE gives the same rows back.
    createTable(name + "2", "CREATE TABLE %T LIKE " + dtb_.connection()->quoteIdentifier(name));
    // Quoted doubles single quotes only, which is enough here because csv holds no backslash.
    exec(dtb_, "LOAD DATA INFILE " + Quoted(csv) + " INTO TABLE " +
                   dtb_.connection()->quoteIdentifier(name + "2"));
    // ORDER BY ID makes the two row lists comparable element by element.
    auto rowsOf = [&](const std::string& quoted) {
        corvane::testing::CollectRows rows;
        EXPECT_TRUE(
            dtb_.connection()->query("SELECT * FROM " + quoted + " ORDER BY ID", rows).ok());
        return rows.rows;
    };
    EXPECT_EQ(rowsOf(dtb_.connection()->quoteIdentifier(name + "2")),
              rowsOf(dtb_.connection()->quoteIdentifier(name)));
}

TEST_F(MySqlServerExport, FailuresNameTheAliasAndIndexesAreOptional) {
    const std::string table = createTable(corvane::testing::UniqueTableName("plain"),
                                          "CREATE TABLE %T (ID INT PRIMARY KEY)");
    const std::string set = root_ + "/set/";
    makeFolder(set);
    db::TMTable t = tableOn(dtb_, table);
    // Passing false for indexes leaves no .Idx beside the .csv and .Sql.
    ASSERT_TRUE(ExportServerTable(t, set, "plain", false).ok());
    EXPECT_TRUE(Exists(set + "plain.csv"));
    EXPECT_TRUE(Exists(set + "plain.Sql"));
    EXPECT_FALSE(Exists(set + "plain.Idx"));

    // A backslash and a quote in the folder stay part of its name, however
    // the session reads backslashes; a folder that the name would reach with
    // "\\" read as "/" stays empty.
    makeFolder(root_ + "/a/b");
    const std::string odd = root_ + "/a\\b 'x\\'/";
    makeFolder(odd);
    // The same folder is exported under both modes. The path's backslashes and quote must reach
    // the server intact whether or not backslash acts as an escape in literals.
    for (const char* mode : {"DEFAULT", "'NO_BACKSLASH_ESCAPES'"}) {
        exec(dtb_, std::string("SET SESSION sql_mode = ") + mode);
        const Status s = ExportServerTable(t, odd, "plain", false);
        ASSERT_TRUE(s.ok()) << mode << ": " << s.message();
        EXPECT_TRUE(Exists(odd + "plain.csv")) << mode;
        EXPECT_TRUE(Exists(odd + "plain.Sql")) << mode;
    }
    // Restoring the default mode keeps the later statements and TearDown's drops under normal
    // quoting.
    exec(dtb_, "SET SESSION sql_mode = DEFAULT");
    // If the path were misread with "\\" as "/", files would have landed in a/b; it staying empty
    // shows they did not.
    EXPECT_TRUE(fs::is_empty(root_ + "/a/b"));

    struct Case {
        const char* name;
        db::Session* database;
        std::string table;
        std::string folder;
        const char* prefix;
    };
    db::Session lite("LITE");
    lite.PrepareForRun("Lite", "", "");
    ASSERT_TRUE(lite.Open().ok());
    exec(lite, "CREATE TABLE T (ID INTEGER)");
    // The three cases cover a table the server lacks, a folder outside the server's allowed
    // folder, and a non-MySQL alias. In each, the message must begin with the alias of the session
    // used.
    const Case cases[] = {
        {"missing table", &dtb_, "no_such_table", set, "MyServer: "},
        {"outside secure_file_priv", &dtb_, table, dir_.file("elsewhere") + "/", "MyServer: "},
        {"not MySQL", &lite, "T", set, "Lite: "},
    };
    for (const Case& c : cases) {
        db::TMTable bad = tableOn(*c.database, c.table);
        const Status s = ExportServerTable(bad, c.folder, "bad", true);
        ASSERT_FALSE(s.ok()) << c.name;
        EXPECT_EQ(s.message().rfind(c.prefix, 0), 0u) << c.name << ": " << s.message();
        // my_ is set here, because SetUp skipped the test otherwise.
        EXPECT_EQ(s.message().find(my_->password), std::string::npos) << c.name;
        // A failure stops the export before its structure files, so no .Sql is left behind.
        EXPECT_FALSE(Exists(c.folder + "bad.Sql")) << c.name;
    }
}

}  // namespace
}  // namespace corvane::engine
