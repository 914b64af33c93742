#pragma once

// The main window: the header strip, the four pages (jobs, settings,
// information, log) and the tray icon. It shows what the core holds and
// forwards every action to it: the settings file (jobs::Settings), the
// autostart entry and registry values (util), the job table, the log and
// the scheduler (jobs::JobService), or a daemon's control channel when a
// daemon works on the data folder.

#include <QDateTime>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "engine/scheduler_host.h"
#include "jobs/folder_lock.h"
#include "jobs/job_service.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QSpinBox;
class QSystemTrayIcon;
class QTabWidget;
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
    // Whether this window schedules the jobs (false: a daemon does).
    bool scheduling() const { return lock_.has_value(); }

    // The instance commands of a second start.
    void showNotice();
    void showAndRaise();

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
    void fillJobs();
    void fillLog();
    void hideAndSave();
    void autostartClicked();
    // The status line: what the window knows of its place (note_) and what
    // the scheduler runs now, its own or the daemon's.
    void refreshStatus();
    void setNote(const QString& note);
    // A daemon schedules: reloads the job table and the log when their
    // files changed since the last look.
    void reloadIfChanged();
    // Runs the job the list shows in `listRow` (1-based) now: queued here,
    // or by the daemon.
    void runNow(int listRow);
    void markPath(QLineEdit* box);
    // Whether the desktop shows tray icons (the window can be hidden).
    bool hasTray() const;
    void choosePath(QLineEdit* box);

    std::string dataFolder_;
    std::string exePath_;
    std::optional<std::string> firstArgument_;
    QDateTime started_;
    bool startMinimised_ = true;
    jobs::HeadlessPrompts prompts_;
    std::optional<jobs::FolderLock> lock_;  // held while this window schedules
    // While this window schedules, the scheduler with its engine and
    // control channel; else the jobs as the files hold them.
    std::unique_ptr<engine::SchedulerHost> host_;
    std::unique_ptr<jobs::JobService> reader_;
    jobs::JobService* service_ = nullptr;

    QTabWidget* tabs_ = nullptr;
    QLabel* statusLine_ = nullptr;
    QString note_;
    QDateTime filesSeen_;
    QTableWidget* jobList_ = nullptr;
    QCheckBox* autoHide_ = nullptr;
    QCheckBox* autostart_ = nullptr;
    QCheckBox* autoUpdate_ = nullptr;
    QLineEdit* archiverPath_ = nullptr;
    QLineEdit* bulkCopyPath_ = nullptr;
    QComboBox* language_ = nullptr;
    QSpinBox* keepDays_ = nullptr;
    QListWidget* logList_ = nullptr;
    QLabel* logCount_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* trayMenu_ = nullptr;
};

}  // namespace corvane::app
