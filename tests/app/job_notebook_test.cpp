/*
 * Drives the job notebook of a real MainWindow the way a user would: it finds widgets by object
 * name, clicks, types or triggers actions, then checks the job list table, the notebook's current
 * page and files on disk. Each test gets fresh data, config and runtime folders through
 * environment overrides, and a window that must have taken the scheduling role. Message boxes
 * opened by the code under test are modal, so helpers arm timers before the click that opens them,
 * and those timers answer the box from inside its event loop. Waits poll with QTest::qWait so the
 * window keeps handling events during runs.
 */
#include "app/job_notebook.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "app/job_form.h"
#include "app/main_window.h"
#include "app/task_message.h"
#include "test_support.h"
#include "util/desktop_places.h"

namespace corvane::app {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

// Answers the next message box with `button` once it shows; its text goes
// to *text.
void AnswerNextBox(QMessageBox::StandardButton button, QString* text, int triesLeft = 250) {
    // The box only becomes the active modal widget once the click that opens it has entered its
    // event loop, so this checks every 20 ms; with the default 250 tries it gives up after about 5
    // seconds and leaves *text unchanged.
    QTimer::singleShot(20, qApp, [=] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            // Each retry schedules the next instead of looping, since a loop here would block the
            // event loop the box needs in order to show.
            if (triesLeft > 0) AnswerNextBox(button, text, triesLeft - 1);
            return;
        }
        if (text) *text = box->text();
        box->button(button)->click();
    });
}

// Answers every message box that shows in the next `ms` with `button`,
// counting them.
void AnswerBoxesFor(int ms, QMessageBox::StandardButton button, int* count) {
    // Parented to the application, the timer lives until deleteLater. Each 20 ms tick clicks
    // whichever message box is modal at that moment, so boxes shown one after another are each
    // counted and answered.
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, qApp, [=] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            ++*count;
            box->button(button)->click();
        }
    });
    timer->start();
    // Deleting the timer after ms also stops it; *count must outlive that period because the
    // lambda writes through the pointer.
    QTimer::singleShot(ms, timer, &QObject::deleteLater);
}

// Polls done every 50 ms for at most ms/50 rounds, then checks once more, so a condition met
// during the last wait still counts; with ms under 50 it checks once without waiting.
bool WaitFor(const std::function<bool()>& done, int ms) {
    for (int i = 0; i < ms / 50 && !done(); ++i) QTest::qWait(50);
    return done();
}

// A missing file gives an empty string, because the stream fails at once.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class JobNotebookTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder());
        std::filesystem::create_directories(dir_.file("run"));
        std::filesystem::permissions(dir_.file("run"), std::filesystem::perms::owner_all);
        std::filesystem::create_directories(dir_.file("sets"));
        // The last argument "0" makes the window show at start, as the main window test checks.
        window_ = std::make_unique<MainWindow>(folder(), "/opt/corvane/corvane", "0");
        window_->show();
        ASSERT_TRUE(window_->scheduling());
        // book_ and list_ point into the window and are valid only while window_ lives.
        book_ = window_->notebook();
        list_ = book_->list();
    }
    std::string folder() const { return dir_.file("data/Corvane"); }
    template <class T>
    T* find(const char* name, QWidget* in = nullptr) {
        // Searches under `in`, or under the notebook when none is given; a missing widget records
        // a non-fatal failure naming it and yields null.
        T* found = (in ? in : book_)->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    JobForm* form(bool restore) { return find<JobForm>(restore ? "RestoreForm" : "BackupForm"); }
    void click(const char* button) { QTest::mouseClick(find<QPushButton>(button), Qt::LeftButton); }
    // A new job through the editor: its kind, type position, database and folder.
    void addJob(bool restore, int type, const std::string& db, const std::string& path) {
        // An ASSERT in a void helper returns only from the helper; the calling test goes on.
        find<QAction>(restore ? "NewRestoreAction" : "NewBackupAction")->trigger();
        ASSERT_EQ(book_->currentIndex(), JobNotebook::kEditorPage);
        JobForm* f = form(restore);
        // A backup job's name picks its type; a restore job's are chosen apart.
        find<QComboBox>("JobNameBox", f)->setCurrentIndex(type);
        find<QComboBox>("JobTypeBox", f)->setCurrentIndex(type);
        find<QComboBox>("DatabaseBox", f)->setEditText(QString::fromStdString(db));
        find<QLineEdit>("PathEdit", f)->setText(QString::fromStdString(path));
        click("SaveJobButton");
    }
    // A cell without an item reads as empty text, so checks on unfilled columns compare strings
    // instead of dereferencing null.
    QString cell(int row, int column) {
        const QTableWidgetItem* item = list_->item(row, column);
        return item ? item->text() : QString();
    }

    // dir_ comes first so the ScopedEnv members can build their paths from it; members are
    // destroyed in reverse order, so window_ is closed while the XDG overrides still apply, and
    // the folder is removed last.
    TempDir dir_;
    ScopedEnv data_{"XDG_DATA_HOME", dir_.file("data")};
    ScopedEnv config_{"XDG_CONFIG_HOME", dir_.file("config")};
    ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.file("run")};
    std::unique_ptr<MainWindow> window_;
    JobNotebook* book_ = nullptr;
    QTableWidget* list_ = nullptr;
};

// Add, edit, a refused save and a confirmed delete, as a user does them.
TEST_F(JobNotebookTest, JobsAreAddedEditedAndDeletedThroughTheEditor) {
    // The test reads columns 0 to 3 as name, type, schedule text and database; column 4 later
    // holds the last run's result.
    addJob(false, 1, "shop", dir_.file("sets"));
    ASSERT_EQ(book_->currentIndex(), JobNotebook::kListPage);
    ASSERT_EQ(list_->rowCount(), 1);
    EXPECT_EQ(cell(0, 0), QStringLiteral("每週備份工作")) << "the name follows the type";
    EXPECT_EQ(cell(0, 1), QStringLiteral("每週備份"));
    EXPECT_TRUE(cell(0, 2).startsWith(QStringLiteral("在每週的星期"))) << cell(0, 2).toStdString();
    EXPECT_EQ(cell(0, 3), QStringLiteral("shop"));
    // A selected backup job enables only the backup run button.
    EXPECT_TRUE(find<QPushButton>("RunBackupButton")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("RunRestoreButton")->isEnabled());

    // Edit: a daily job at 08:30.
    list_->selectRow(0);
    click("EditJobButton");
    JobForm* f = form(false);
    // Name position 0 switches the job to the daily type, so only the hour and minute matter; they
    // are set as text to match the combo entries.
    find<QComboBox>("JobNameBox", f)->setCurrentIndex(0);
    find<QComboBox>("HourBox", f)->setCurrentText(QStringLiteral("08"));
    find<QComboBox>("MinuteBox", f)->setCurrentText(QStringLiteral("30"));
    click("SaveJobButton");
    EXPECT_EQ(cell(0, 2), QStringLiteral("在每日 上午08:30 備份"));

    // A save without a database is refused, and the editor keeps the edit.
    list_->selectRow(0);
    click("EditJobButton");
    // f is reused from the first edit, which relies on the notebook keeping the same form widget
    // across edits.
    find<QComboBox>("DatabaseBox", f)->setEditText(QString());
    QString refusal;
    // Armed before the click, because the click blocks inside the refusal box until it is
    // answered.
    AnswerNextBox(QMessageBox::Ok, &refusal);
    click("SaveJobButton");
    EXPECT_TRUE(refusal.contains(QStringLiteral("資料庫名稱"))) << refusal.toStdString();
    EXPECT_EQ(book_->currentIndex(), JobNotebook::kEditorPage);
    click("CancelJobButton");
    EXPECT_EQ(cell(0, 3), QStringLiteral("shop"));

    // Long texts come back whole from an edit and a save.
    const QString user = QStringLiteral("backup_operator_of_shop_1");
    // The long folder is created before it is typed, so the save does not ask about a missing
    // folder.
    const QString longPath =
        QString::fromStdString(dir_.file("sets/")) + QString(150, QLatin1Char('x'));
    list_->selectRow(0);
    click("EditJobButton");
    find<QLineEdit>("UserEdit", f)->setText(user);
    std::filesystem::create_directories(longPath.toStdString());
    find<QLineEdit>("PathEdit", f)->setText(longPath);
    click("SaveJobButton");
    // An unchanged edit and save in between checks that a round trip through the form keeps both
    // texts whole.
    list_->selectRow(0);
    click("EditJobButton");
    click("SaveJobButton");
    list_->selectRow(0);
    click("EditJobButton");
    EXPECT_EQ(find<QLineEdit>("UserEdit", f)->text(), user);
    EXPECT_EQ(find<QLineEdit>("PathEdit", f)->text(), longPath);
    click("CancelJobButton");

    // A folder that is not there is asked about once at the save; No saves
    // the job as typed without making it.
    const std::string missing = dir_.file("not-yet");
    find<QAction>("NewBackupAction")->trigger();
    find<QComboBox>("DatabaseBox", f)->setEditText(QStringLiteral("shop"));
    find<QLineEdit>("PathEdit", f)->setText(QString::fromStdString(missing));
    int asked = 0;
    // Counting instead of answering once shows a second question as a count above 1; the 1600 ms
    // wait outlasts the 1500 ms answering period.
    AnswerBoxesFor(1500, QMessageBox::No, &asked);
    click("SaveJobButton");
    QTest::qWait(1600);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(list_->rowCount(), 2);
    EXPECT_FALSE(std::filesystem::exists(missing));
    // The job just added is row 1; its delete is confirmed so the next steps start from one row.
    list_->selectRow(1);
    AnswerNextBox(QMessageBox::Ok, nullptr);
    click("DeleteJobButton");
    ASSERT_EQ(list_->rowCount(), 1);

    // A SQL Server database is copied in the bulk-copy tool's native mode.
    std::ofstream(folder() + "/aliases.ini") << "[mss]\nDRIVER=MSSQL\nSERVER NAME=db1\n";
    find<QAction>("NewBackupAction")->trigger();
    // Unticked first, so the check below shows that typing the SQL Server alias ticked it again.
    find<QCheckBox>("BcpNativeBox", f)->setChecked(false);
    find<QComboBox>("DatabaseBox", f)->setEditText(QStringLiteral("mss"));
    EXPECT_TRUE(find<QCheckBox>("BcpNativeBox", f)->isChecked());
    click("CancelJobButton");

    // Delete asks; Cancel keeps the job, OK removes it.
    list_->selectRow(0);
    AnswerNextBox(QMessageBox::Cancel, nullptr);
    click("DeleteJobButton");
    EXPECT_EQ(list_->rowCount(), 1);
    QString question;
    AnswerNextBox(QMessageBox::Ok, &question);
    click("DeleteJobButton");
    EXPECT_EQ(question, QStringLiteral("確定要刪除?"));
    EXPECT_EQ(list_->rowCount(), 0);
}

// The schedule area shows what the type needs: a weekday, a day of the
// month, minutes after start, and the time except for immediate and
// at-start jobs.
TEST_F(JobNotebookTest, TheScheduleAreaFollowsTheType) {
    // Each case lists which schedule widgets must be visible for a job kind and type position.
    struct Case {
        bool restore;
        int type;
        bool week, day, startMinutes, time;
    } cases[] = {
        {false, 0, false, false, false, true}, {false, 1, true, false, false, true},
        {false, 2, false, true, false, true},  {false, 3, false, false, false, false},
        {false, 4, false, false, true, false}, {true, 1, true, false, false, true},
        {true, 3, false, false, false, false},
    };
    for (const Case& c : cases) {
        find<QAction>(c.restore ? "NewRestoreAction" : "NewBackupAction")->trigger();
        JobForm* f = form(c.restore);
        find<QComboBox>("JobTypeBox", f)->setCurrentIndex(c.type);
        // Failures are labelled with the restore flag and the type, such as "1/3".
        const std::string at = std::to_string(c.restore) + "/" + std::to_string(c.type);
        // isVisible can be true here only because the fixture showed the window.
        EXPECT_EQ(find<QComboBox>("WeekBox", f)->isVisible(), c.week) << at;
        EXPECT_EQ(find<QComboBox>("DayBox", f)->isVisible(), c.day) << at;
        EXPECT_EQ(find<QComboBox>("StartMinutesBox", f)->isVisible(), c.startMinutes) << at;
        EXPECT_EQ(find<QComboBox>("HourBox", f)->isVisible(), c.time) << at;
        EXPECT_EQ(find<QComboBox>("MinuteBox", f)->isVisible(), c.time) << at;
        click("CancelJobButton");
    }
    EXPECT_EQ(list_->rowCount(), 0) << "cancelled jobs are not kept";
}

// The advanced page writes the excluded table list to BackExtra.txt in the data folder when OK
// closes it; DOINDEX is stored with the job instead and comes back when the job is edited.
TEST_F(JobNotebookTest, TheExcludedTablesAreWrittenWhenTheAdvancedPageCloses) {
    find<QAction>("NewBackupAction")->trigger();
    click("AdvancedButton");
    ASSERT_EQ(book_->currentIndex(), JobNotebook::kAdvancedPage);
    auto* excluded = find<QPlainTextEdit>("ExcludedTablesEdit");
    EXPECT_TRUE(excluded->toPlainText().contains(QStringLiteral("dtproperties")))
        << "the shipped list while there is no file";
    // The blank middle line is dropped on save, as the expected file contents show.
    excluded->setPlainText(QStringLiteral("audit_log\n\nsessions\n"));
    find<QCheckBox>("DoIndexBox")->setChecked(false);
    click("AdvancedOkButton");
    EXPECT_EQ(book_->currentIndex(), JobNotebook::kEditorPage);
    EXPECT_EQ(ReadFile(folder() + "/BackExtra.txt"), "audit_log\nsessions\n");
    // DOINDEX goes with the job.
    JobForm* f = form(false);
    find<QComboBox>("DatabaseBox", f)->setEditText(QStringLiteral("shop"));
    find<QLineEdit>("PathEdit", f)->setText(QString::fromStdString(dir_.file("sets")));
    click("SaveJobButton");
    list_->selectRow(0);
    click("EditJobButton");
    click("AdvancedButton");
    // The box is still unticked after a save and a reopen, so the setting went with the job rather
    // than being reset.
    EXPECT_FALSE(find<QCheckBox>("DoIndexBox")->isChecked());
}

// The hidden explorer button starts the explorer found last time.
TEST_F(JobNotebookTest, TheExplorerButtonStartsTheExplorerKeptInTheRegistry) {
    const std::string marker = dir_.file("explored");
    const std::string explorer = dir_.file("brovik");
    // The fake explorer is a shell script that touches a marker file, so its start can be seen on
    // disk.
    std::ofstream(explorer) << "#!/bin/sh\ntouch '" << marker << "'\n";
    std::filesystem::permissions(explorer, std::filesystem::perms::owner_all);
    ASSERT_TRUE(util::UserRegistry::Write("\\SoftWare\\Zelt\\MUICache", "Brovik", explorer).ok());
    find<QAction>("NewBackupAction")->trigger();
    auto* button = find<QPushButton>("ExplorerButton");
    EXPECT_FALSE(button->isVisible()) << "hidden as shipped";
    // click() emits the clicked signal even while the button is hidden, which is how the test
    // reaches it.
    button->click();
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(marker); }, 5000));
    click("CancelJobButton");
}

// A backup of a SQLite database run from the window, then a restore of its
// set stopped while it waits in its table: the progress page shows the
// run, Stop stops it, and the table keeps the rows it had.
TEST_F(JobNotebookTest, RunNowShowsTheProgressAndStopKeepsTheTable) {
    const std::string db = dir_.file("shop.db");
    // Runs one sqlite3 command against the test database, waiting at most 10 seconds, and returns
    // its trimmed output.
    auto sqlite = [&db](const char* sql) {
        QProcess p;
        p.start(QStringLiteral("sqlite3"), {QString::fromStdString(db), QString::fromUtf8(sql)});
        p.waitForFinished(10000);
        return p.readAllStandardOutput().trimmed().toStdString();
    };
    sqlite(
        "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);"
        "INSERT INTO items VALUES (1, 'tea'), (2, 'rice');");
    std::ofstream(folder() + "/aliases.ini") << "[shop]\nDRIVER=SQLITE\nPATH=" << db << "\n";
    // A run stopped from a notice earlier does not stop the next one.
    ShowTaskMessage(QStringLiteral("Corvane"), QStringLiteral("t"), 0);
    QTest::qWait(100);
    // Clicking Label3 on the notice sets the stop request asserted just below; the backup started
    // afterwards must still complete.
    QTest::mouseClick(CurrentTaskMessage()->findChild<QWidget*>(QStringLiteral("Label3")),
                      Qt::LeftButton);
    ASSERT_TRUE(TaskStopRequested());
    // Type position 3 shows no schedule fields in the schedule-area test; this job runs when
    // asked.
    addJob(false, 3, "shop", dir_.file("sets"));
    list_->selectRow(0);
    click("RunBackupButton");
    ASSERT_TRUE(WaitFor([&] { return cell(0, 4).contains(QStringLiteral("備份完成")); }, 15000))
        << cell(0, 4).toStdString();
    std::string set;
    // The backup writes its set as a subfolder of sets; with one backup there is exactly one
    // directory to pick.
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("sets"))) {
        if (e.is_directory()) set = e.path().string();
    }
    ASSERT_FALSE(set.empty());

    // The third row tells the outcomes apart: a completed restore would leave two rows, an
    // untouched table keeps three.
    sqlite("INSERT INTO items VALUES (3, 'salt');");
    addJob(true, 3, "shop", set);
    ASSERT_EQ(list_->rowCount(), 2);
    list_->selectRow(1);
    EXPECT_TRUE(find<QPushButton>("RunRestoreButton")->isEnabled());
    // The restore waits in its table while another connection holds the database.
    QProcess lock;
    lock.start(QStringLiteral("sqlite3"), {QString::fromStdString(db)});
    ASSERT_TRUE(lock.waitForStarted(10000));
    const std::string locked = dir_.file("locked");
    // BEGIN EXCLUSIVE holds the lock for as long as this sqlite3 process keeps its input open;
    // .shell touch marks that the lock is held, so the restore starts only after it.
    lock.write(QByteArray("BEGIN EXCLUSIVE;\n.shell touch ") + locked.c_str() + "\n");
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(locked); }, 5000));
    click("RunRestoreButton");
    // A run asked for waits out the scan's hold-off (a few seconds after each minute).
    ASSERT_TRUE(WaitFor(
        [&] {
            // Allows up to 15 seconds for the progress page to show the restore label; on failure
            // the status line's tooltip is printed.
            return book_->currentIndex() == JobNotebook::kProgressPage &&
                   find<QLabel>("LbWork")->text() == QStringLiteral("回存檔案");
        },
        15000))
        << window_->findChild<QLabel*>(QStringLiteral("StatusLine"))->toolTip().toStdString();
    EXPECT_EQ(find<QLabel>("LbWork")->text(), QStringLiteral("回存檔案"));
    EXPECT_EQ(find<QLabel>("LBTargetFile")->text(), QStringLiteral(" shop"));
    click("BtnStop");
    // Stop returns the notebook to the list page at once, before the run has ended.
    EXPECT_EQ(book_->currentIndex(), JobNotebook::kListPage);
    // Closing the input ends the sqlite3 session and frees the lock, so the stopped run can
    // finish.
    lock.closeWriteChannel();
    lock.waitForFinished(5000);
    ASSERT_TRUE(WaitFor([&] { return cell(1, 4).contains(QStringLiteral("未完成")); }, 20000))
        << cell(1, 4).toStdString();
    EXPECT_EQ(sqlite("SELECT count(*) FROM items;"), "3")
        << "the stopped restore changed the table";
    EXPECT_EQ(list_->item(1, 4)->foreground().color(), QColor(Qt::red)) << "a failed run is red";
}

}  // namespace
}  // namespace corvane::app
