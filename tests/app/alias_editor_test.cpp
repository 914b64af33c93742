/*
 * Drives AliasEditor as a user would, finding its widgets by object name and reading the alias
 * file back byte for byte. Each test runs in a fresh temporary directory, with XDG_DATA_HOME,
 * XDG_CONFIG_HOME and ODBCINI pointed inside it. The tests check that edits keep the file's other
 * lines, that ODBC data sources are listed, and that test connections work. SQLite is always
 * tested; PostgreSQL and MariaDB only when their CORVANE_TEST_* servers are set. A silent server
 * must neither block the window nor outlive it.
 */
#include "app/alias_editor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>

#include "db/alias_file.h"
#include "db/alias_params.h"
#include "db/connection.h"
#include "test_support.h"

namespace corvane::app {
namespace {

using corvane::testing::ReadWholeFile;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;

// The leading comment line and the trailing "; the web shop" comment must survive every edit
// unchanged, which the expected texts below check.
constexpr std::string_view kAliases =
    "; kept by hand\n"
    "[shop]\n"
    "DRIVER=POSTGRESQL   ; the web shop\n"
    "SERVER NAME=db.example.com\n"
    "PORT=5432\n";

class AliasEditorTest : public ::testing::Test {
protected:
    // The folder sits under the directory XDG_DATA_HOME points to, and odbc.ini is the file
    // ODBCINI names, so the editor sees only this test's files.
    void SetUp() override {
        std::filesystem::create_directories(folder());
        WriteWholeFile(file(), kAliases);
        WriteWholeFile(dir_.file("odbc.ini"), "[UserSource]\nDriver=SQLite3\nDatabase=/u.db\n");
    }
    std::string folder() const { return dir_.file("data/Corvane"); }
    std::string file() const { return folder() + "/aliases.ini"; }
    std::string text() const { return ReadWholeFile(file()); }
    // The editor on the screen, as the user sees it (a hidden one takes no clicks).
    std::unique_ptr<AliasEditor> open() {
        auto e = std::make_unique<AliasEditor>(folder(), nullptr);
        e->show();
        return e;
    }

    // Object names are the contract between these tests and the editor; a missing one is reported
    // with its name.
    template <class T>
    T* find(QWidget& w, const char* name) {
        T* found = w.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    void click(AliasEditor& e, const char* button) {
        QTest::mouseClick(find<QPushButton>(e, button), Qt::LeftButton);
    }
    // setText sets the text directly instead of sending key events.
    void type(AliasEditor& e, const char* edit, const QString& value) {
        find<QLineEdit>(e, edit)->setText(value);
    }
    void chooseDriver(AliasEditor& e, const char* driver) {
        auto* box = find<QComboBox>(e, "DriverBox");
        box->setCurrentIndex(box->findText(QString::fromLatin1(driver)));
    }
    QStringList items(QListWidget* list) {
        QStringList out;
        for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
        return out;
    }
    // Adds an alias through the form, as a user does.
    void addThroughForm(AliasEditor& e, const char* name, const char* driver,
                        const db::AliasFields& f) {
        type(e, "NameEdit", QString::fromUtf8(name));
        chooseDriver(e, driver);
        type(e, "ServerEdit", QString::fromStdString(f.server));
        type(e, "PortEdit", QString::fromStdString(f.port));
        type(e, "DatabaseEdit", QString::fromStdString(f.database));
        type(e, "PathEdit", QString::fromStdString(f.path));
        click(e, "AddButton");
    }
    // Runs a test connection of alias with the credentials; the result label.
    QLabel* testConnection(AliasEditor& e, const QString& alias, const QString& user,
                           const QString& password) {
        auto* box = find<QComboBox>(e, "TestAliasBox");
        box->setCurrentIndex(box->findText(alias));
        EXPECT_EQ(box->currentText(), alias);
        type(e, "UserEdit", user);
        type(e, "PasswordEdit", password);
        // The spy exists before the click, so a testFinished emitted during the click is not
        // missed; the wait gives up after 60 s.
        QSignalSpy finished(&e, &AliasEditor::testFinished);
        click(e, "TestButton");
        EXPECT_TRUE(finished.wait(60000)) << "the test connection never ended";
        return find<QLabel>(e, "TestResultLabel");
    }

    // dir_ is declared first, so it exists before the ScopedEnv members use dir_.file(). Members
    // are destroyed in reverse order, so the variables are restored before the directory goes.
    TempDir dir_;
    ScopedEnv data_{"XDG_DATA_HOME", dir_.file("data")};
    ScopedEnv config_{"XDG_CONFIG_HOME", dir_.file("config")};
    ScopedEnv odbc_{"ODBCINI", dir_.file("odbc.ini")};
};

TEST_F(AliasEditorTest, AddsChangesAndRemovesAliasesKeepingTheFile) {
    auto editor = open();
    AliasEditor& e = *editor;
    EXPECT_EQ(e.objectName(), QStringLiteral("AliasEditor"));
    EXPECT_EQ(e.size(), QSize(AliasEditor::kWidth, AliasEditor::kHeight));
    auto* list = find<QListWidget>(e, "AliasList");
    EXPECT_EQ(items(list), QStringList{QStringLiteral("shop")});
    EXPECT_EQ(find<QLineEdit>(e, "ServerEdit")->text(), QStringLiteral("db.example.com"));
    EXPECT_EQ(find<QComboBox>(e, "DriverBox")->currentText(), QStringLiteral("POSTGRESQL"));
    EXPECT_FALSE(find<QLineEdit>(e, "PathEdit")->isEnabled()) << "no file for a server";

    // SQLite takes a file, not a server: what the form still shows there is
    // not written.
    addThroughForm(e, "lite", "SQLITE", {.server = "ignored", .path = "/srv/lite.db"});
    // The new section goes at the end after a blank line. Only DRIVER and PATH are written: the
    // server typed for SQLite is dropped.
    EXPECT_EQ(text(), std::string(kAliases) + "\n[lite]\nDRIVER=SQLITE\nPATH=/srv/lite.db\n");
    EXPECT_EQ(items(list), (QStringList{QStringLiteral("shop"), QStringLiteral("lite")}));
    EXPECT_EQ(list->currentItem()->text(), QStringLiteral("lite"));
    EXPECT_TRUE(find<QLineEdit>(e, "PathEdit")->isEnabled());
    EXPECT_FALSE(find<QLineEdit>(e, "ServerEdit")->isEnabled());

    // A refusal says why in the window and changes nothing.
    const std::string before = text();
    // "SHOP" clashes with "shop" because names compare ignoring ASCII case. "x]" is refused for
    // its "]", which a section header cannot hold.
    addThroughForm(e, "SHOP", "MYSQL", {.server = "h"});
    EXPECT_TRUE(find<QLabel>(e, "MessageLabel")->text().contains(QStringLiteral("already")));
    addThroughForm(e, "x]", "MYSQL", {.server = "h"});
    EXPECT_TRUE(find<QLabel>(e, "MessageLabel")->text().contains(QStringLiteral("]")));
    EXPECT_EQ(text(), before);

    // Rename and change the port of shop: its comments stay.
    list->setCurrentRow(0);
    type(e, "NameEdit", QStringLiteral("store"));
    type(e, "PortEdit", QStringLiteral("6432"));
    click(e, "SaveButton");
    // The header is renamed where it stands and PORT is replaced in place; the DRIVER line keeps
    // its comment and spacing.
    EXPECT_EQ(
        text(),
        "; kept by hand\n[store]\nDRIVER=POSTGRESQL   ; the web shop\n"
        "SERVER NAME=db.example.com\nPORT=6432\n\n[lite]\nDRIVER=SQLITE\nPATH=/srv/lite.db\n");
    EXPECT_EQ(list->currentItem()->text(), QStringLiteral("store"));

    // Removal asks first; "No" keeps the alias.
    for (const auto button : {QMessageBox::No, QMessageBox::Yes}) {
        QTimer::singleShot(0, [button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr) << "no question asked";
            box->button(button)->click();
        });
        click(e, "RemoveButton");
    }
    EXPECT_EQ(items(list), QStringList{QStringLiteral("lite")});
    // The blank line before [lite] belonged to the removed section, so it went with it.
    EXPECT_EQ(text(), "; kept by hand\n[lite]\nDRIVER=SQLITE\nPATH=/srv/lite.db\n");
}

TEST_F(AliasEditorTest, ListsTheOdbcDataSourcesWithTheirFile) {
    auto editor = open();
    AliasEditor& e = *editor;
    auto* sources = find<QTreeWidget>(e, "DataSourceList");
    const auto found =
        sources->findItems(QStringLiteral("UserSource"), Qt::MatchExactly | Qt::MatchCaseSensitive);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0]->text(1), QStringLiteral("SQLite3"));
    EXPECT_EQ(found[0]->text(2), QString::fromStdString(dir_.file("odbc.ini")));
    // Data sources are shown only, not edited here.
    EXPECT_FALSE(found[0]->flags() & Qt::ItemIsEditable);
    // A data source is an alias to test too.
    EXPECT_GE(find<QComboBox>(e, "TestAliasBox")->findText(QStringLiteral("UserSource")), 0);
}

// The test server of an engine from the CORVANE_TEST_* variables
// (scripts/test-servers.sh); nullopt when it is not there.
std::optional<db::ConnectParams> ServerFromEnvironment(const std::string& prefix,
                                                       const std::string& driver) {
    // An unset variable reads as "", so only HOST decides whether the server is there.
    auto env = [&](const char* name) {
        const char* v = std::getenv((prefix + name).c_str());
        return std::string(v ? v : "");
    };
    if (env("HOST").empty()) return std::nullopt;
    db::ConnectParams p;
    p.alias = "server";
    p.driver = driver;
    p.params = {"SERVER NAME=" + env("HOST"), "PORT=" + env("PORT"),
                "DATABASE NAME=" + env("DATABASE")};
    p.user = env("USER");
    p.password = env("PASSWORD");
    return p;
}

struct Engine {
    const char* name;
    const char* driver;
    const char* prefix;  // of the server's variables; nullptr for SQLite
};

// Makes gtest print the engine name instead of the struct's bytes.
void PrintTo(const Engine& engine, std::ostream* out) {
    *out << engine.name;
}

class AliasEditorConnection : public AliasEditorTest,
                              public ::testing::WithParamInterface<Engine> {};

// The alias made in the window connects, lists the table there, and a wrong
// password is an error the window shows without the password.
TEST_P(AliasEditorConnection, TestConnectionListsTheTablesOrTheError) {
    const Engine engine = GetParam();
    db::ConnectParams target;
    if (engine.prefix == nullptr) {
        target.driver = "SQLITE";
        target.params = {"PATH=" + dir_.file("test.db")};
    } else if (auto server = ServerFromEnvironment(engine.prefix, engine.driver)) {
        target = *server;
    } else {
        GTEST_SKIP() << "no " << engine.name << " test server (" << engine.prefix
                     << "HOST not set)";
    }
    // The process id in the name keeps concurrent runs on a shared server from touching each
    // other's table.
    const std::string table = "alias_editor_" + std::to_string(::getpid());
    auto made = db::OpenConnection(target);
    ASSERT_TRUE(made.ok()) << made.status().message();
    const std::string quoted = (*made)->quoteTable({"", table});
    (void)(*made)->execute("DROP TABLE IF EXISTS " + quoted);
    ASSERT_TRUE((*made)->execute("CREATE TABLE " + quoted + " (a INT)").ok());
    // Drop's destructor removes the table even when an ASSERT returns early. It is declared after
    // made, so it is destroyed before the connection it refers to.
    struct Drop {
        db::Connection& c;
        std::string sql;
        ~Drop() { (void)c.execute(sql); }
    } drop{**made, "DROP TABLE " + quoted};

    auto editor = open();
    AliasEditor& e = *editor;
    db::AliasFields f;
    f.server = db::ParamValue(target.params, "SERVER NAME");
    f.port = db::ParamValue(target.params, "PORT");
    f.database = db::ParamValue(target.params, "DATABASE NAME");
    f.path = db::ParamValue(target.params, "PATH");
    addThroughForm(e, "Target", engine.driver, f);
    // On failure, the window's message explains why the alias was not added.
    ASSERT_NE(text().find("[Target]"), std::string::npos)
        << find<QLabel>(e, "MessageLabel")->text().toStdString();

    QLabel* result =
        testConnection(e, QStringLiteral("Target"), QString::fromStdString(target.user),
                       QString::fromStdString(target.password));
    EXPECT_TRUE(items(find<QListWidget>(e, "TableList")).contains(QString::fromStdString(table)))
        << result->text().toStdString();
    EXPECT_TRUE(find<QPushButton>(e, "TestButton")->isEnabled());

    const QString wrong = QStringLiteral("Wr0ng-pw-%1").arg(::getpid());
    // SQLite has no password, so the alias is pointed at a file that does not exist. The test
    // connection must report the error without creating that file.
    if (engine.prefix == nullptr) {
        // No password to get wrong: a file that is not there instead.
        db::AliasChange moved;
        moved.path = dir_.file("missing.db");
        ASSERT_TRUE(db::ChangeAlias(file(), "Target", moved).ok());
        EXPECT_FALSE(std::filesystem::exists(dir_.file("missing.db")))
            << "a test made the database";
    }
    result =
        testConnection(e, QStringLiteral("Target"), QString::fromStdString(target.user), wrong);
    EXPECT_EQ(find<QListWidget>(e, "TableList")->count(), 0);
    EXPECT_TRUE(result->text().contains(QStringLiteral("Target"))) << result->text().toStdString();
    EXPECT_FALSE(result->text().contains(wrong)) << result->text().toStdString();
    EXPECT_EQ(text().find(wrong.toStdString()), std::string::npos);
    // A password is never shown or written. find of an empty string would match at 0, so "\x01"
    // stands in when there is no password.
    EXPECT_EQ(text().find(target.password.empty() ? "\x01" : target.password), std::string::npos)
        << "a password went into aliases.ini";
}

INSTANTIATE_TEST_SUITE_P(Engines, AliasEditorConnection,
                         ::testing::Values(Engine{"Sqlite", "SQLITE", nullptr},
                                           Engine{"PostgreSql", "POSTGRESQL", "CORVANE_TEST_PG_"},
                                           Engine{"MariaDb", "MYSQL", "CORVANE_TEST_MYSQL_"}),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                             // Gives each instance a readable suffix such as
                             // Engines/AliasEditorConnection.TestConnectionListsTheTablesOrTheError/Sqlite.
                             return std::string(info.param.name);
                         });

// A server that takes the connection and never answers: the window goes on
// at once, and closing it while the test waits is safe (the result then
// goes nowhere).
TEST_F(AliasEditorTest, ASilentServerNeitherHoldsUpNorOutlivesTheWindow) {
    // The zeroed address has port 0, so bind picks a free port and getsockname reads it back.
    // After listen, the kernel completes connections without accept() ever being called, so the
    // client waits for an answer that never comes.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    ASSERT_TRUE(db::AddAlias(file(), {"silent", "POSTGRESQL", "127.0.0.1",
                                      std::to_string(ntohs(addr.sin_port)), "x"})
                    .ok());

    auto e = open();
    auto* box = find<QComboBox>(*e, "TestAliasBox");
    box->setCurrentIndex(box->findText(QStringLiteral("silent")));
    type(*e, "UserEdit", QStringLiteral("nobody"));
    type(*e, "PasswordEdit", QStringLiteral("secret"));
    QElapsedTimer clock;
    clock.start();
    click(*e, "TestButton");
    // The click returns at once while the test connection is still running.
    EXPECT_LT(clock.elapsed(), 1000) << "the click waited for the server";
    EXPECT_FALSE(find<QPushButton>(*e, "TestButton")->isEnabled()) << "one test at a time";
    // TestsRunning is static: it counts tests across windows and goes on counting after this
    // window is gone.
    EXPECT_EQ(AliasEditor::TestsRunning(), 1);
    QTest::qWait(200);
    EXPECT_EQ(AliasEditor::TestsRunning(), 1) << "the server was to keep it waiting";

    // Destroying the window while its test still waits is the case under check.
    e.reset();
    ::close(listener);  // the waiting connection is reset: the test ends
    QElapsedTimer waited;
    waited.start();
    while (AliasEditor::TestsRunning() > 0 && waited.elapsed() < 30000) QTest::qWait(20);
    EXPECT_EQ(AliasEditor::TestsRunning(), 0);
    // Gives any queued delivery of the result a chance to run with no window to receive it.
    QTest::qWait(50);  // its result is delivered to no one
}

}  // namespace
}  // namespace corvane::app
