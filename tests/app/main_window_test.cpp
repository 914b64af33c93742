#include "app/main_window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <filesystem>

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
    EXPECT_FALSE(w->isVisible());
    // Saved before anything else happens (a kill now loses nothing).
    EXPECT_EQ(setting("AutoHide"), "0");
    EXPECT_EQ(setting("RecVoid"), "45");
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
    EXPECT_EQ(list->item(0, 2)->text().toStdString(), "shop");
}

TEST_F(MainWindowTest, ClosingKeepsTheProgram) {
    auto w = open("0");
    w->show();
    QCloseEvent close;
    QApplication::sendEvent(w.get(), &close);
    EXPECT_FALSE(close.isAccepted()) << "closing the window never ends the program";
}

// With a daemon on the data folder, the window schedules nothing and says
// who does.
TEST_F(MainWindowTest, ADaemonOnTheFolderKeepsTheSchedulerRoleAndTheWindowSaysSo) {
    std::filesystem::create_directories(folder());
    std::filesystem::create_directories(dir_.file("run"));
    std::filesystem::permissions(dir_.file("run"), std::filesystem::perms::owner_all);
    // One job, added by the command line before the daemon starts.
    const pid_t add = ::fork();
    ASSERT_GE(add, 0);
    if (add == 0) {
        const std::string sets = dir_.file("sets");
        ::execl(CORVANE_CLI, CORVANE_CLI, "job", "add", "--type", "immediate", "--dbname", "shop",
                "--path", sets.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int added = 0;
    ::waitpid(add, &added, 0);
    ASSERT_TRUE(WIFEXITED(added) && WEXITSTATUS(added) == 0);
    const pid_t daemon = ::fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        ::execl(CORVANE_CLI, CORVANE_CLI, "daemon", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Up once its pointer to the control socket is written.
    for (int i = 0; i < 100 && !std::filesystem::exists(folder() + "/scheduler.socket"); ++i) {
        QTest::qWait(50);
    }
    auto w = open("0");
    EXPECT_FALSE(w->scheduling());
    auto* status = find<QLabel>(*w, "StatusLine");
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->text().contains(QStringLiteral("daemon"))) << status->text().toStdString();
    // Run now from the list goes to the daemon, which runs the job (its
    // result, whatever it is, is on record there).
    auto* list = find<QTableWidget>(*w, "JobList");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->rowCount(), 1);
    list->selectRow(0);
    QAction* run = w->findChild<QAction*>(QStringLiteral("RunNowAction"));
    ASSERT_NE(run, nullptr);
    run->trigger();
    const std::string results = folder() + "/JobResults.json";
    for (int i = 0; i < 200 && !std::filesystem::exists(results); ++i) QTest::qWait(50);
    EXPECT_TRUE(std::filesystem::exists(results)) << "the daemon did not run the job";
    w.reset();
    ::kill(daemon, SIGTERM);
    int exitStatus = 0;
    ::waitpid(daemon, &exitStatus, 0);
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
}

}  // namespace
}  // namespace corvane::app
