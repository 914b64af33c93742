#include "app/main_window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "app/job_notebook.h"
#include "app/status_text.h"
#include "app/task_bar_notice.h"
#include "test_support.h"
#include "util/desktop_places.h"
#include "util/profile_file.h"

namespace corvane::app {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

class MainWindowTest : public ::testing::Test {
protected:
    std::string folder() const { return dir_.file("data/Corvane"); }
    std::unique_ptr<MainWindow> open(std::optional<std::string> first = std::nullopt) {
        std::filesystem::create_directories(folder());
        return std::make_unique<MainWindow>(folder(), "/opt/corvane/corvane", std::move(first));
    }
    template <class T>
    T* find(QWidget& w, const char* name) {
        T* found = w.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    std::string setting(const char* key) {
        return util::ProfileFile::LoadOrEmpty(folder() + "/Corvane.ini").valueOr("SYSTEM", key, "");
    }

    TempDir dir_;
    ScopedEnv data_{"XDG_DATA_HOME", dir_.file("data")};
    ScopedEnv config_{"XDG_CONFIG_HOME", dir_.file("config")};
    ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.file("run")};
};

TEST_F(MainWindowTest, OpensWithItsCaptionSizeAndFourPages) {
    std::filesystem::create_directories(dir_.file("run"));
    std::filesystem::permissions(dir_.file("run"), std::filesystem::perms::owner_all);
    auto w = open();
    EXPECT_EQ(w->windowTitle().toStdString(), "Corvane");
    EXPECT_EQ(w->size(), QSize(MainWindow::kWidth, MainWindow::kHeight));
    auto* tabs = find<QTabWidget>(*w, "PageControl1");
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), 4);
    const char* captions[] = {"備份工作", "設定", "資訊", "記錄"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(tabs->tabText(i), QString::fromUtf8(captions[i]));
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_EQ(w->trayTip().toStdString(), "Corvane");
    EXPECT_TRUE(w->scheduling()) << "the data folder was free";
    // Start minimised by default (but a desktop without a tray, as this
    // one, keeps the window shown: there would be no way back to it); "0"
    // shows the window all the same.
    EXPECT_EQ(w->showAtStart(), !QSystemTrayIcon::isSystemTrayAvailable());
    w.reset();
    EXPECT_TRUE(open("0")->showAtStart());
    EXPECT_EQ(util::UserRegistry::Read("\\SoftWare\\Zelt\\Corvane", "SoftName"), "Corvane");
}

TEST_F(MainWindowTest, HideSavesTheSettingsAndTheAutostartBoxActsAtOnce) {
    std::filesystem::create_directories(folder());
    std::ofstream(folder() + "/Corvane.ini") << "[SYSTEM]\nLanguage=English\n";
    auto w = open("0");
    w->show();
    // The first run starts the program with the session until unticked.
    auto* autostart = find<QCheckBox>(*w, "AutoRunBox");
    ASSERT_NE(autostart, nullptr);
    EXPECT_TRUE(autostart->isChecked());
    EXPECT_TRUE(util::AutostartEntry::Exists("Corvane"));
    EXPECT_EQ(setting("FirstRun"), "1");
    QTest::mouseClick(autostart, Qt::LeftButton);
    EXPECT_FALSE(util::AutostartEntry::Exists("Corvane")) << "unticking removes it at once";
    QTest::mouseClick(autostart, Qt::LeftButton);
    EXPECT_TRUE(util::AutostartEntry::Exists("Corvane"));

    find<QCheckBox>(*w, "AutoHideBox")->setChecked(false);
    find<QSpinBox>(*w, "KeepDaysBox")->setValue(45);
    QTest::mouseClick(find<QPushButton>(*w, "HideButton"), Qt::LeftButton);
    // Hidden (minimised where the desktop has no tray to come back from).
    EXPECT_TRUE(!w->isVisible() || w->isMinimized());
    // Saved before anything else happens (a kill now loses nothing).
    EXPECT_EQ(setting("AutoHide"), "0");
    EXPECT_EQ(setting("RecVoid"), "45");
    EXPECT_EQ(setting("Language"), "English") << "the language chosen stays chosen";
    w.reset();
    auto again = open();
    EXPECT_FALSE(find<QCheckBox>(*again, "AutoHideBox")->isChecked());
    EXPECT_EQ(find<QSpinBox>(*again, "KeepDaysBox")->value(), 45);
    EXPECT_TRUE(again->showAtStart());
}

// While the window schedules, a job added through its control channel (by
// corvane-cli) shows in its list at once: run now acts on what the list shows.
TEST_F(MainWindowTest, TheJobListFollowsChangesMadeThroughTheChannel) {
    std::filesystem::create_directories(dir_.file("run"));
    std::filesystem::permissions(dir_.file("run"), std::filesystem::perms::owner_all);
    auto w = open("0");
    ASSERT_TRUE(w->scheduling());
    auto* list = find<QTableWidget>(*w, "JobList");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->rowCount(), 0);
    const pid_t add = ::fork();
    ASSERT_GE(add, 0);
    if (add == 0) {
        const std::string sets = dir_.file("sets");
        ::execl(CORVANE_CLI, CORVANE_CLI, "job", "add", "--type", "immediate", "--dbname", "shop",
                "--path", sets.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The window serves the command meanwhile.
    int added = -1;
    for (int i = 0; i < 200 && ::waitpid(add, &added, WNOHANG) == 0; ++i) QTest::qWait(50);
    ASSERT_TRUE(WIFEXITED(added) && WEXITSTATUS(added) == 0);
    ASSERT_EQ(list->rowCount(), 1);
    EXPECT_EQ(list->item(0, 3)->text().toStdString(), "shop");
}

TEST_F(MainWindowTest, ClosingKeepsTheProgram) {
    auto w = open("0");
    w->show();
    QCloseEvent close;
    QApplication::sendEvent(w.get(), &close);
    EXPECT_FALSE(close.isAccepted()) << "closing the window never ends the program";
}

// With a daemon on the data folder, the window schedules nothing and says
// who does; what it does goes to the daemon: run now, the settings saved,
// the log cleared. When the daemon ends for good, the window takes over.
TEST_F(MainWindowTest, WithADaemonTheWindowIsItsClientAndTakesOverWhenItEnds) {
    std::filesystem::create_directories(folder());
    std::filesystem::create_directories(dir_.file("run"));
    std::filesystem::permissions(dir_.file("run"), std::filesystem::perms::owner_all);
    auto cli = [&](std::vector<std::string> args) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv{const_cast<char*>(CORVANE_CLI)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(CORVANE_CLI, argv.data());
            ::_exit(127);
        }
        return pid;
    };
    // One job (its database is not there: each run fails the same way).
    int added = 0;
    ::waitpid(
        cli({"job", "add", "--type", "immediate", "--dbname", "shop", "--path", dir_.file("sets")}),
        &added, 0);
    ASSERT_TRUE(WIFEXITED(added) && WEXITSTATUS(added) == 0);
    const pid_t daemon = cli({"daemon"});
    ASSERT_GT(daemon, 0);
    // Up once its pointer to the control socket is written.
    for (int i = 0; i < 100 && !std::filesystem::exists(folder() + "/scheduler.socket"); ++i) {
        QTest::qWait(50);
    }
    auto w = open("0");
    EXPECT_FALSE(w->scheduling());
    auto* status = find<QLabel>(*w, "StatusLine");
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->text().contains(QStringLiteral("daemon"))) << status->text().toStdString();
    auto waitFor = [](const std::function<bool()>& done, int ms) {
        for (int i = 0; i < ms / 50 && !done(); ++i) QTest::qWait(50);
        return done();
    };

    // Run now from the list goes to the daemon, which runs the job; the log
    // page follows the daemon's log.
    auto* list = find<QTableWidget>(*w, "JobList");
    auto* log = find<QTreeWidget>(*w, "LogList");
    ASSERT_TRUE(list && log);
    ASSERT_EQ(list->rowCount(), 1);
    list->selectRow(0);
    QAction* run = w->findChild<QAction*>(QStringLiteral("RunNowAction"));
    ASSERT_NE(run, nullptr);
    run->trigger();
    const std::string results = folder() + "/JobResults.json";
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(results); }, 10000))
        << "the daemon did not run the job";
    ASSERT_TRUE(waitFor([&] { return log->topLevelItemCount() > 0; }, 6000));
    const int oneRun = log->topLevelItemCount();
    EXPECT_TRUE(
        waitFor([&] { return status->toolTip().contains(QStringLiteral("last: shop")); }, 6000))
        << status->text().toStdString();

    // Settings saved in the window reach the daemon: its next run tells the
    // alert program set meanwhile in the file.
    const std::string marker = dir_.file("alerted");
    const std::string alert = dir_.file("alert.sh");
    {
        std::ofstream(alert) << "#!/bin/sh\necho \"$CORVANE_RESULT\" > '" << marker << "'\n";
        std::filesystem::permissions(alert, std::filesystem::perms::owner_all);
        auto ini = util::ProfileFile::LoadOrEmpty(folder() + "/Corvane.ini");
        ini.setValue("SYSTEM", "AlertProgram", alert);
        ASSERT_TRUE(ini.save(folder() + "/Corvane.ini").ok());
    }
    QTest::mouseClick(find<QPushButton>(*w, "HideButton"), Qt::LeftButton);
    // The log cleared from the window is the daemon's: after the next run it
    // holds that run's lines alone.
    QTest::mouseClick(find<QPushButton>(*w, "ClearLogButton"), Qt::LeftButton);
    EXPECT_EQ(log->topLevelItemCount(), 0);
    QTest::qWait(500);  // both requests are answered before the run asked next
    list->selectRow(0);
    run->trigger();
    EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(marker); }, 10000))
        << "the daemon did not take the saved settings";
    EXPECT_TRUE(waitFor([&] { return log->topLevelItemCount() == oneRun; }, 6000))
        << log->topLevelItemCount() << " entries, one run writes " << oneRun;

    // A job added through the editor is added by the daemon.
    w->notebook()->findChild<QAction*>(QStringLiteral("NewBackupAction"))->trigger();
    QWidget* form = w->notebook()->findChild<QWidget*>(QStringLiteral("BackupForm"));
    ASSERT_NE(form, nullptr);
    form->findChild<QComboBox*>(QStringLiteral("DatabaseBox"))
        ->setEditText(QStringLiteral("depot"));
    form->findChild<QLineEdit*>(QStringLiteral("PathEdit"))
        ->setText(QString::fromStdString(dir_.file("sets")));
    QTest::mouseClick(find<QPushButton>(*w, "SaveJobButton"), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return list->rowCount() == 2; }, 6000));
    EXPECT_EQ(list->item(1, 3)->text().toStdString(), "depot");

    // The daemon ends: after the delay the window schedules.
    w->setTakeOverDelay(std::chrono::milliseconds(500));
    ::kill(daemon, SIGTERM);
    int exitStatus = 0;
    ::waitpid(daemon, &exitStatus, 0);
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
    EXPECT_TRUE(waitFor([&] { return w->scheduling(); }, 8000));
    EXPECT_TRUE(std::filesystem::exists(folder() + "/scheduler.socket"))
        << "the window serves the channel now";
    EXPECT_EQ(list->rowCount(), 2);
}

// Quitting while the window runs a job stops the run and waits for it: its
// result is on record (stopped), as a daemon's would be at SIGTERM.
TEST_F(MainWindowTest, QuittingDuringARunStoresItsResult) {
    std::filesystem::create_directories(folder());
    std::filesystem::create_directories(dir_.file("run"));
    std::filesystem::permissions(dir_.file("run"), std::filesystem::perms::owner_all);
    const std::string db = dir_.file("shop.db");
    QProcess make;
    make.start(QStringLiteral("sqlite3"),
               {QString::fromStdString(db),
                QStringLiteral("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT); "
                               "INSERT INTO items VALUES (1, 'tea');")});
    ASSERT_TRUE(make.waitForFinished(10000) && make.exitCode() == 0);
    std::ofstream(folder() + "/aliases.ini") << "[shop]\nDRIVER=SQLITE\nPATH=" << db << "\n";
    const pid_t add = ::fork();
    if (add == 0) {
        const std::string sets = dir_.file("sets");
        ::execl(CORVANE_CLI, CORVANE_CLI, "job", "add", "--type", "immediate", "--dbname", "shop",
                "--path", sets.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int added = 0;
    ::waitpid(add, &added, 0);
    ASSERT_TRUE(WIFEXITED(added) && WEXITSTATUS(added) == 0);
    // The run waits inside its first table for as long as another
    // connection holds the database.
    QProcess lock;
    lock.start(QStringLiteral("sqlite3"), {QString::fromStdString(db)});
    ASSERT_TRUE(lock.waitForStarted(10000));
    const std::string locked = dir_.file("locked");
    lock.write(QByteArray("BEGIN EXCLUSIVE;\n.shell touch ") + locked.c_str() + "\n");
    for (int i = 0; i < 100 && !std::filesystem::exists(locked); ++i) QTest::qWait(50);
    ASSERT_TRUE(std::filesystem::exists(locked));

    auto w = open("0");
    ASSERT_TRUE(w->scheduling());
    auto* list = find<QTableWidget>(*w, "JobList");
    list->selectRow(0);
    w->findChild<QAction*>(QStringLiteral("RunNowAction"))->trigger();
    auto* status = find<QLabel>(*w, "StatusLine");
    // (A run asked for waits out the scan's hold-off, a few seconds after each minute.)
    for (int i = 0; i < 300 && !status->toolTip().contains(QStringLiteral("backup of shop")); ++i) {
        QTest::qWait(50);
    }
    ASSERT_TRUE(status->toolTip().contains(QStringLiteral("backup of shop")))
        << status->toolTip().toStdString();
    // The lock goes while the window waits for the run to end.
    QTimer::singleShot(300, &lock, [&lock] { lock.closeWriteChannel(); });
    w.reset();
    lock.waitForFinished(5000);
    std::ifstream in(folder() + "/JobResults.json");
    const std::string results((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(results.find("\"stopped\""), std::string::npos) << results;
}

TEST(StatusTextTest, SaysWhatRunsWhatIsDueAndHowTheLastRunEnded) {
    const QDateTime now(QDate(2026, 3, 4), QTime(12, 0));
    auto json = [](const char* text) { return QJsonDocument::fromJson(text).object(); };
    struct Case {
        QJsonObject status;
        QString who;
        const char* expected;
    } cases[] = {
        {json(R"({"run": {"kind": "backup", "alias": "shop", "table": "items", "tableIndex": 3,
                  "tableCount": 10, "percent": 30}, "queue": [{"row": 2}], "jobs": []})"),
         QString(), "backup of shop, items (3/10), 30%; 1 queued"},
        {json(R"({"run": null, "jobs": [
                  {"alias": "a", "next": null, "lastResult": "ok", "lastEnded": null},
                  {"alias": "b", "next": "2026-03-04T14:30:00"},
                  {"alias": "c", "next": "2026-03-05T01:00:00", "lastResult": "failed",
                   "lastEnded": "2026-03-04T09:15:00"}]})"),
         QStringLiteral("daemon 7: "),
         "daemon 7: waiting: 3 jobs, next b at 14:30; last: c failed 09:15"},
        {json(R"({"jobs": [{"alias": "a", "lastResult": "stopped",
                  "lastEnded": "2026-03-01T23:00:00"}],
                  "jobTable": {"damaged": true}})"),
         QString(),
         "waiting: 1 jobs; last: a stopped 2026/03/01 23:00; the job table was recovered "
         "from damage"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusText(c.status, c.who, now).toStdString(), c.expected);
    }
}

// The notice grows out of the panel at its far end, whichever edge the
// panel is on; without a panel, out of the bottom right corner.
TEST(TaskBarNoticeTest, GrowsOutOfThePanelWhereverItIs) {
    using Edge = TaskBarNotice::Edge;
    const QRect screen(0, 0, 1024, 768);
    const int w = TaskBarNotice::kWidth, h = TaskBarNotice::kHeight;
    struct Case {
        QRect available;
        Edge edge;
        QRect half;  // the window when 40 pixels are out
        QPoint origin;
    } cases[] = {
        {QRect(0, 0, 1024, 740), Edge::kBottom, QRect(1024 - w, 740 - 40, w, 40), QPoint(0, 0)},
        {QRect(0, 0, 1024, 768), Edge::kBottom, QRect(1024 - w, 768 - 40, w, 40), QPoint(0, 0)},
        {QRect(0, 30, 1024, 738), Edge::kTop, QRect(1024 - w, 30, w, 40), QPoint(0, 40 - h)},
        {QRect(60, 0, 964, 768), Edge::kLeft, QRect(60, 768 - h, 40, h), QPoint(40 - w, 0)},
        {QRect(0, 0, 964, 768), Edge::kRight, QRect(964 - 40, 768 - h, 40, h), QPoint(0, 0)},
    };
    for (const Case& c : cases) {
        const Edge edge = TaskBarNotice::PanelEdge(screen, c.available);
        EXPECT_EQ(edge, c.edge) << c.available.x() << "," << c.available.y();
        const TaskBarNotice::Frame f = TaskBarNotice::FrameAt(edge, c.available, 40);
        EXPECT_EQ(f.geometry, c.half);
        EXPECT_EQ(f.origin, c.origin);
        // Fully out, it lies inside the work area, against the panel.
        const QRect full =
            TaskBarNotice::FrameAt(edge, c.available, TaskBarNotice::FullExtent(edge)).geometry;
        EXPECT_EQ(full.size(), QSize(w, h));
        EXPECT_TRUE(c.available.contains(full));
    }
}

}  // namespace
}  // namespace corvane::app
