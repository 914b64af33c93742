#pragma once

// The main window: the header strip, the four pages (jobs, settings,
// information, log) and the tray icon. It shows what the core holds and
// forwards every action to it: the settings file (jobs::Settings), the
// autostart entry and registry values (util), the job table, the log and
// the scheduler (jobs::JobService), or a daemon's control channel when a
// daemon works on the data folder.

#include <QDateTime>
#include <QJsonObject>
#include <QWidget>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/daemon_link.h"
#include "app/job_notebook.h"
#include "app/message_boxes.h"
#include "engine/scheduler_host.h"
#include "jobs/folder_lock.h"
#include "jobs/job_service.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSpinBox;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class QTreeWidget;
class QTableWidget;

namespace corvane::app {

class MainWindow final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWidth = 542;
    static constexpr int kHeight = 349;
    static constexpr int kTrayTipChars = 63;

    // dataFolder: the data folder, made when missing. firstArgument: the
    // program's first argument ("0" shows the window whatever the
    // start-minimised setting says).
    MainWindow(std::string dataFolder, std::string exePath,
               std::optional<std::string> firstArgument, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Whether the window is to be shown at start: the start-minimised box
    // unticked, or the first argument "0".
    bool showAtStart() const { return !startMinimised_; }
    // The tray icon's tip: the caption, at most 63 characters.
    QString trayTip() const;
    // Writes the settings file from the pages (on hiding and at the end).
    void saveSettings();
    // Before the program ends: no run is started any more, and the one
    // going on is asked to stop and waited for, so its result is stored.
    void endRunBeforeQuit();
    // The database of a new job: the program's second argument.
    void setDefaultDatabase(std::string alias);
    JobNotebook* notebook() const { return notebook_; }
    const std::string& defaultDatabase() const { return defaultDatabase_; }
    // Whether this window schedules the jobs (false: a daemon does).
    bool scheduling() const { return lock_.has_value(); }
    // How long the folder must be without a scheduler before this window,
    // a daemon's client, takes the role (a daemon being restarted is not
    // taken over).
    void setTakeOverDelay(std::chrono::milliseconds delay) { takeOverDelay_ = delay; }

    // The instance commands of a second start.
    void showNotice();
    void showAndRaise();
    // The program's manual, where help opens it (empty: none found).
    static QString HelpFile(const QString& exePath);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* makeHeader();
    QWidget* makeJobsPage();
    QWidget* makeSettingsPage();
    QWidget* makeInformationPage();
    QWidget* makeLogPage();
    void makeTray();
    void load();
    // Starts the scheduler host's jobs, log and channel; the pages follow it.
    Status startHost();
    // A daemon schedules no longer: this window takes the role.
    void takeOver();
    void showStatus();
    void fillJobs();
    // The notebook's actions: here, or through the daemon.
    void saveJob(const std::string& id, jobs::JobChange change,
                 std::function<void(const Status&, const std::string&)> done);
    void removeJob(const std::string& id);
    void stopRun();
    void openAliases();
    // The sibling database explorer: where it was found last time, else
    // searched for; started, and its place kept.
    void openExplorer();
    // The progress page and the notice follow the run in `run` (the
    // status's "run" object; empty when none goes on).
    void followRun(const QJsonObject& run);
    // Brings the log page up to the log: entries added since the last look
    // are appended (the list follows them when it was at its end); a log
    // cleared or cut at its start is shown again whole.
    void fillLog();
    // Coalesces the log lines of a run into one fillLog() a moment later.
    void logChanged();
    // The daemon's answer to a request of this window.
    void daemonAnswered(const QString& tag, const QJsonObject& answer);
    void hideAndSave();
    void autostartClicked();
    // The status line: what the window knows of its place (note_) and what
    // the scheduler runs now, its own or the daemon's.
    void refreshStatus();
    void setNote(const QString& note);
    // A daemon schedules: reloads the job table and the log when their
    // files changed since the last look.
    void reloadIfChanged();
    // Runs the job with that ID now: queued here, or by the daemon.
    void runNow(const std::string& id);
    void markPath(QLineEdit* box);
    // Whether the desktop shows tray icons (the window can be hidden).
    bool hasTray() const;
    void choosePath(QLineEdit* box);

    std::string dataFolder_;
    std::string exePath_;
    std::optional<std::string> firstArgument_;
    std::string defaultDatabase_;
    QDateTime started_;
    bool startMinimised_ = true;
    WindowPrompts prompts_;
    std::optional<jobs::FolderLock> lock_;  // held while this window schedules
    // While this window schedules, the scheduler with its engine and
    // control channel; else the jobs as the files hold them.
    std::unique_ptr<engine::SchedulerHost> host_;
    std::unique_ptr<jobs::JobService> reader_;
    jobs::JobService* service_ = nullptr;

    // The daemon's control channel, when a daemon schedules.
    std::unique_ptr<DaemonLink> link_;
    std::chrono::milliseconds takeOverDelay_{10000};

    QTabWidget* tabs_ = nullptr;
    QLabel* statusLine_ = nullptr;
    QString note_;
    QString now_;          // what the scheduler does now
    QDateTime freeSince_;  // since when no scheduler works on the folder
    QDateTime tableSeen_;  // the files' times at the last look (a daemon's client)
    QDateTime logSeen_;
    JobNotebook* notebook_ = nullptr;
    QString noticeRun_;  // the run the notice was shown for
    int requests_ = 0;
    std::map<QString, std::function<void(const QJsonObject&)>> pending_;
    QCheckBox* autoHide_ = nullptr;
    QCheckBox* autostart_ = nullptr;
    QCheckBox* autoUpdate_ = nullptr;
    QLineEdit* archiverPath_ = nullptr;
    QLineEdit* bulkCopyPath_ = nullptr;
    QComboBox* language_ = nullptr;
    QSpinBox* keepDays_ = nullptr;
    QTreeWidget* logList_ = nullptr;
    QStringList logFirst_;  // the first entry the log page shows
    QTimer* logFill_ = nullptr;
    QLabel* logCount_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* trayMenu_ = nullptr;
};

}  // namespace corvane::app
