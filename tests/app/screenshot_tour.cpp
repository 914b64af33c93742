// The desktop program's pages as a user sees them, photographed under Xvfb
// for docs/screenshots/ (scripts/screenshots.sh runs it; not a test).
//   screenshot_tour OUT_DIR   (QT_QPA_PLATFORM=xcb, a data folder set up by the script)

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "app/alias_editor.h"
#include "app/job_form.h"
#include "app/job_notebook.h"
#include "app/main_window.h"
#include "util/paths.h"

namespace {

using corvane::app::JobNotebook;
using corvane::app::MainWindow;

// Folder every screenshot goes into; main sets it from argv[1] before the first Shot.
QString gOut;

// Waits 400 ms so pending paints settle, then runs import on the root window, which captures the
// whole Xvfb screen rather than one widget, into gOut/name.png. The file name is printed whatever
// the capture returned.
void Shot(const char* name) {
    QTest::qWait(400);
    QProcess::execute(
        QStringLiteral("import"),
        {QStringLiteral("-window"), QStringLiteral("root"),
         gOut + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".png")});
    std::printf("%s.png\n", name);
}

// Polls every 50 ms while events run, for ms / 50 polls at most (400 for 20000). It returns done()
// once more at the end, so a condition met on the last wait still counts.
bool WaitFor(const std::function<bool()>& done, int ms) {
    for (int i = 0; i < ms / 50 && !done(); ++i) QTest::qWait(50);
    return done();
}

template <class T>
T* Find(QObject* in, const char* name) {
    // Returns the first descendant with that object name and type, or null when there is none.
    return in->findChild<T*>(QString::fromLatin1(name));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Keeps the application running while the main window is hidden for the progress notice.
    QApplication::setQuitOnLastWindowClosed(false);
    // Needs both the output folder and the database file that the lock below opens.
    if (argc < 3) {
        std::fprintf(stderr, "usage: screenshot_tour OUT_DIR DATABASE_FILE\n");
        return 2;
    }
    gOut = QString::fromLocal8Bit(argv[1]);
    const QString database = QString::fromLocal8Bit(argv[2]);
    auto folder = corvane::util::DataFolder();
    // Without the data folder there is nothing to show, so exit 1; bad usage exits 2.
    if (!folder.ok()) return 1;
    MainWindow window(*folder, corvane::util::ExeDirectory() + "/corvane", "0");
    window.show();
    // Gives the window time to map and fill its job list before the first shot.
    QTest::qWait(800);
    JobNotebook* book = window.notebook();
    Find<QTableWidget>(book, "JobList")->selectRow(0);
    Shot("job-list");

    // The editor for each type of backup job, and for a restore job.
    const char* backupTypes[] = {"daily", "weekly", "monthly", "immediate", "at-start"};
    // Each pass opens a fresh backup form and picks the job-name entry at the type's index, so
    // backupTypes must follow that box's order. It fills a database name, photographs the form and
    // cancels, so the next NewBackupAction starts from the list.
    for (int type = 0; type < 5; ++type) {
        Find<QAction>(book, "NewBackupAction")->trigger();
        auto* form = Find<QWidget>(book, "BackupForm");
        Find<QComboBox>(form, "JobNameBox")->setCurrentIndex(type);
        Find<QComboBox>(form, "DatabaseBox")->setEditText(QStringLiteral("demo"));
        Shot((std::string("job-editor-backup-") + backupTypes[type]).c_str());
        Find<QPushButton>(book, "CancelJobButton")->click();
    }
    Find<QAction>(book, "NewRestoreAction")->trigger();
    Find<QComboBox>(Find<QWidget>(book, "RestoreForm"), "DatabaseBox")
        ->setEditText(QStringLiteral("demo"));
    Shot("job-editor-restore");
    // OK closes the advanced dialog before Cancel leaves the restore editor.
    Find<QPushButton>(book, "AdvancedButton")->click();
    Shot("job-editor-advanced");
    Find<QPushButton>(book, "AdvancedOkButton")->click();
    Find<QPushButton>(book, "CancelJobButton")->click();

    // A run held in its first table by another connection to the database:
    // the progress page, then (the window hidden) the progress notice.
    QProcess lock;
    // A sqlite3 shell holding an exclusive transaction keeps the run waiting on its first table,
    // so the progress page stays up long enough to photograph. The 300 ms wait lets the shell take
    // the lock first.
    lock.start(QStringLiteral("sqlite3"), {database});
    lock.waitForStarted();
    lock.write("BEGIN EXCLUSIVE;\nSELECT 1;\n");
    QTest::qWait(300);
    Find<QTableWidget>(book, "JobList")->selectRow(0);
    Find<QPushButton>(book, "RunBackupButton")->click();
    if (WaitFor([&] { return book->currentIndex() == JobNotebook::kProgressPage; }, 20000)) {
        Shot("progress-page");
    }
    // Closing the shell's input ends it and drops the lock. The run then returns to the list, and
    // 2.5 s more let it settle before the second run.
    Find<QPushButton>(book, "BtnStop")->click();
    lock.closeWriteChannel();
    lock.waitForFinished();
    WaitFor([&] { return book->currentIndex() == JobNotebook::kListPage; }, 20000);
    QTest::qWait(2500);

    lock.start(QStringLiteral("sqlite3"), {database});
    lock.waitForStarted();
    lock.write("BEGIN EXCLUSIVE;\nSELECT 1;\n");
    QTest::qWait(300);
    // With the window hidden, the run shows the floating notice instead of the progress page.
    window.hide();
    Find<QPushButton>(book, "RunBackupButton")->click();
    // The visible top-level notice window, or null while none is shown.
    auto notice = []() -> QWidget* {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QLatin1String("TTaskMsgForm") && w->isVisible()) return w;
        }
        return nullptr;
    };
    if (WaitFor([&] { return notice() != nullptr; }, 20000)) {
        QTest::qWait(900);  // grown out of the panel
        Shot("progress-notice");
        // Its cancel link stops the run.
        if (QWidget* cancel = Find<QWidget>(notice(), "Label3")) {
            QTest::mouseClick(cancel, Qt::LeftButton);
        }
    }
    lock.closeWriteChannel();
    lock.waitForFinished();
    window.show();

    // The alias editor of the ODBC button.
    QTimer::singleShot(800, [] {
        Shot("alias-editor");
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->accept();
        }
    });
    Find<QAction>(book, "NewBackupAction")->trigger();
    Find<QPushButton>(Find<QWidget>(book, "BackupForm"), "AliasButton")->click();
    // After the dialog is accepted the backup form is still open; cancelling it returns to the
    // list before exit.
    Find<QPushButton>(book, "CancelJobButton")->click();
    return 0;
}
