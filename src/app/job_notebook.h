#pragma once

// The job notebook of the main window: the job list (page 0), the editor
// with its backup and restore forms (page 1), the progress of a run (page
// 2) and the advanced page (page 4: the excluded tables, DOINDEX). It shows
// the job table and hands every change to the window's Actions, which make
// it on the table here or through a daemon's control channel.

#include <QStackedWidget>
#include <functional>
#include <string>

#include "jobs/job_change.h"
#include "jobs/job_service.h"
#include "util/status.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace corvane::app {

class JobForm;

class JobNotebook final : public QStackedWidget {
    Q_OBJECT

public:
    enum Page { kListPage = 0, kEditorPage = 1, kProgressPage = 2, kAdvancedPage = 4 };

    // What the window does with the jobs.
    struct Actions {
        // The jobs as the window holds them (its scheduler's, or the files').
        std::function<jobs::JobService&()> service;
        // Adds (id empty) or changes a job; done is told the outcome and
        // the job's ID (an error is shown as it is).
        std::function<void(const std::string& id, jobs::JobChange change,
                           std::function<void(const Status&, const std::string&)> done)>
            save;
        // Removes a job after asking (the window asks the question).
        std::function<void(const std::string& id)> remove;
        std::function<void(const std::string& id)> run;
        // The Stop button of the progress page.
        std::function<void()> stop;
        // The editor or the advanced page opens (true) or closes: no
        // scheduled job falls due meanwhile.
        std::function<void(bool open)> editing;
        // The ODBC button: the alias editor.
        std::function<void()> aliases;
        // The hidden button of the sibling database explorer.
        std::function<void()> explorer;
    };

    // What the progress page shows of a run.
    struct RunView {
        bool running = false;
        bool restore = false;
        std::string alias;
        std::string table;
        int tablePercent = -1;  // -1: not known
        int totalPercent = 0;
        bool packing = false;
        bool unpacking = false;
    };

    JobNotebook(Actions actions, QWidget* parent = nullptr);

    // Fills the list from the job table, keeping the selected job.
    void fillList();
    QTableWidget* list() const { return list_; }
    // The job ID of the list's current row ("" when none).
    std::string currentId() const;
    // The 1-based row of the list (0 when none).
    int currentRow() const;
    void selectRow(int row);
    // The database a new job starts with (the program's second argument).
    void setDefaultDatabase(std::string alias) { defaultDatabase_ = std::move(alias); }

    // Opens the editor on a new job of that kind, or on the job with that ID.
    void newJob(bool restore);
    void editJob(const std::string& id);
    // Whether the editor or the advanced page is open.
    bool editorOpen() const;

    // The progress page follows the run; the list comes back when it ends.
    void showRun(const RunView& run);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    // The list's current row changed (the window keeps it in RECNO).
    void currentChanged();

private:
    QWidget* makeListPage();
    QWidget* makeEditorPage();
    QWidget* makeProgressPage();
    QWidget* makeAdvancedPage();
    void refreshRunButtons();
    void save();
    void closeEditor();
    void askRemove();
    // Shows a job in the editor (id "" for a new one); value gives its fields.
    void openEditor(const std::string& id, bool restore,
                    const std::function<const dataset::Value&(const char*)>& value);
    // Writes the advanced page's excluded tables to BackExtra.txt.
    void writeExcluded();
    JobForm* form() const;

    Actions actions_;
    std::string defaultDatabase_;
    std::string editedId_;  // "" for a new job
    bool editedRestore_ = false;

    QTableWidget* list_ = nullptr;
    QPushButton* runBackup_ = nullptr;
    QPushButton* runRestore_ = nullptr;
    QStackedWidget* forms_ = nullptr;
    JobForm* backupForm_ = nullptr;
    JobForm* restoreForm_ = nullptr;
    QCheckBox* doIndex_ = nullptr;
    QPlainTextEdit* excluded_ = nullptr;
    QLabel* runTitle_ = nullptr;
    QLabel* runSource_ = nullptr;
    QLabel* runTarget_ = nullptr;
    QProgressBar* tableBar_ = nullptr;
    QProgressBar* totalBar_ = nullptr;
    QLabel* packingLabel_ = nullptr;
    QPushButton* stop_ = nullptr;
    bool showingRun_ = false;
    std::string selectNext_;  // the job the list selects once it shows it
};

}  // namespace corvane::app
