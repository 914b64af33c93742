#include "app/main_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QStorageInfo>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>
#include <vector>

#include "app/alias_editor.h"
#include "app/completion_sound.h"
#include "app/job_notebook.h"
#include "app/message_boxes.h"
#include "app/status_text.h"
#include "app/task_bar_notice.h"
#include "app/task_message.h"
#include "i18n/message_defaults.h"
#include "jobs/program_info.h"
#include "util/desktop_places.h"
#include "util/paths.h"

namespace corvane::app {

namespace {

constexpr const char* kCaption = "Corvane";
constexpr const char* kRegistryKey = "\\SoftWare\\Zelt\\Corvane\\";

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// The program's icon: the installed one of the icon theme, else drawn (a
// disc with a "C").
QIcon DrawnIcon() {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x1f, 0x5f, 0x9f));
    p.setPen(Qt::NoPen);
    p.drawEllipse(2, 2, 60, 60);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPixelSize(40);
    f.setBold(true);
    p.setFont(f);
    p.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("C"));
    return QIcon(pixmap);
}

QIcon ProgramIcon() {
    return QIcon::fromTheme(QStringLiteral("corvane"), DrawnIcon());
}

// A row of the log page; a text of several lines shows its first, and
// whole as the row's tip.
QTreeWidgetItem* LogRow(const QStringList& columns) {
    auto* row = new QTreeWidgetItem(columns);
    if (columns.value(1).contains(QLatin1Char('\n'))) row->setToolTip(1, columns.value(1));
    return row;
}

// A program this user may start without fear: a regular executable file
// owned by this user or root that nobody else may change, in a folder
// nobody else may change either.
bool TrustedProgram(const std::string& path) {
    struct stat file {};
    struct stat folder {};
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (::stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) ||
        ::access(path.c_str(), X_OK) != 0 || ::stat(parent.c_str(), &folder) != 0) {
        return false;
    }
    const uid_t me = ::geteuid();
    for (const struct stat* st : {&file, &folder}) {
        if ((st->st_uid != me && st->st_uid != 0) || (st->st_mode & (S_IWGRP | S_IWOTH))) {
            return false;
        }
    }
    return true;
}

QJsonObject Request(const char* op) {
    QJsonObject o;
    o.insert(QStringLiteral("op"), QString::fromLatin1(op));
    return o;
}

}  // namespace

MainWindow::MainWindow(std::string dataFolder, std::string exePath,
                       std::optional<std::string> firstArgument, QWidget* parent)
    : QWidget(parent),
      dataFolder_(std::move(dataFolder)),
      exePath_(std::move(exePath)),
      firstArgument_(std::move(firstArgument)),
      started_(QDateTime::currentDateTime()) {
    setObjectName(QStringLiteral("TCorvaneMainForm"));
    setWindowTitle(QString::fromLatin1(kCaption));
    setWindowIcon(ProgramIcon());
    setFixedSize(kWidth, kHeight);
    // A Ming-style face of 12 pixels where the desktop has one.
    QFont font(QStringLiteral("AR PL UMing TW"));
    font.setPixelSize(12);
    setFont(font);

    // The scheduler of the data folder is this window, unless a daemon (or
    // another window) already is: then the jobs run there.
    if (auto lock = jobs::FolderLock::Acquire(dataFolder_); lock.ok()) {
        lock_ = std::move(*lock);
        host_ = std::make_unique<engine::SchedulerHost>(dataFolder_, prompts_);
        service_ = &host_->service();
    } else {
        reader_ = std::make_unique<jobs::JobService>(dataFolder_, jobs::SystemClock(), prompts_,
                                                     i18n::MainFormMessages());
        service_ = reader_.get();
        link_ = std::make_unique<DaemonLink>(dataFolder_);
        connect(link_.get(), &DaemonLink::answered, this, &MainWindow::daemonAnswered);
    }
    logFill_ = new QTimer(this);
    logFill_->setSingleShot(true);
    logFill_->setInterval(200);
    connect(logFill_, &QTimer::timeout, this, [this] { fillLog(); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(makeHeader());
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("PageControl1"));
    tabs_->addTab(makeJobsPage(), QStringLiteral("備份工作"));
    tabs_->addTab(makeSettingsPage(), QStringLiteral("設定"));
    tabs_->addTab(makeInformationPage(), QStringLiteral("資訊"));
    tabs_->addTab(makeLogPage(), QStringLiteral("記錄"));
    layout->addWidget(tabs_, 1);
    statusLine_ = new QLabel(this);
    statusLine_->setObjectName(QStringLiteral("StatusLine"));
    statusLine_->setContentsMargins(6, 2, 6, 2);
    layout->addWidget(statusLine_);
    tabs_->setCurrentIndex(0);

    load();
    makeTray();
    // Centred on the screen.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
    // SoftName: the caption, for a second start to find this instance by.
    (void)util::UserRegistry::Write(kRegistryKey, "SoftName", kCaption);
}

MainWindow::~MainWindow() {
    endRunBeforeQuit();
    if (tray_) tray_->hide();
    saveSettings();
    host_.reset();
}

void MainWindow::endRunBeforeQuit() {
    if (!host_) return;
    host_->control().refuseRuns();
    service_->scheduler().stop();
    if (!host_->engine().running()) return;
    // The run stops at its next check; its end (result, LASTBACK) is
    // stored through this thread's event loop, so the loop runs until then.
    (void)service_->live().askStop();
    setNote(QStringLiteral("stopping the run going on"));
    QEventLoop wait;
    QTimer poll;
    poll.setInterval(50);
    connect(&poll, &QTimer::timeout, &wait, [this, &wait] {
        if (!host_->engine().running()) wait.quit();
    });
    poll.start();
    wait.exec();
}

QWidget* MainWindow::makeHeader() {
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("HeaderPanel"));
    header->setAutoFillBackground(true);
    QPalette white = header->palette();
    white.setColor(QPalette::Window, Qt::white);
    header->setPalette(white);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(6, 4, 6, 4);
    // The logo opens the address of its hint (none as shipped).
    auto* logo = new QPushButton(header);
    logo->setObjectName(QStringLiteral("LogoImage"));
    logo->setFlat(true);
    logo->setIcon(ProgramIcon());
    logo->setIconSize(QSize(28, 28));
    logo->setFixedSize(32, 32);
    connect(logo, &QPushButton::clicked, this, [logo] {
        if (!logo->toolTip().isEmpty()) QDesktopServices::openUrl(QUrl(logo->toolTip()));
    });
    auto* title = new QLabel(QString::fromLatin1(kCaption), header);
    QFont big = title->font();
    big.setPixelSize(16);
    big.setBold(true);
    title->setFont(big);
    auto* version = new QLabel(QStringLiteral("Ver " CORVANE_VERSION), header);
    version->setObjectName(QStringLiteral("VersionLabel"));
    auto* hide = new QPushButton(QStringLiteral("隱藏"), header);
    hide->setObjectName(QStringLiteral("HideButton"));
    auto* help = new QPushButton(QStringLiteral("?"), header);
    help->setObjectName(QStringLiteral("HelpButton"));
    help->setFixedWidth(28);
    help->setToolTip(QStringLiteral("Help"));
    connect(help, &QPushButton::clicked, this, [this] {
        const QString manual = HelpFile(Q(exePath_));
        if (manual.isEmpty() || !QDesktopServices::openUrl(QUrl::fromLocalFile(manual))) {
            setNote(QStringLiteral("no manual found beside the program"));
        }
    });
    auto* quit = new QPushButton(QStringLiteral("Q"), header);
    quit->setObjectName(QStringLiteral("QuitButton"));
    quit->setToolTip(QStringLiteral("結束並離開"));
    quit->setFixedWidth(28);
    row->addWidget(logo);
    row->addWidget(title);
    row->addSpacing(8);
    row->addWidget(version);
    row->addStretch(1);
    row->addWidget(hide);
    row->addWidget(help);
    row->addWidget(quit);
    connect(hide, &QPushButton::clicked, this, [this] { hideAndSave(); });
    // exit, not quit: quit asks every window to close, and this one only hides.
    connect(quit, &QPushButton::clicked, qApp, [] { QApplication::exit(0); });
    return header;
}

QWidget* MainWindow::makeJobsPage() {
    JobNotebook::Actions a;
    a.service = [this]() -> jobs::JobService& { return *service_; };
    a.save = [this](const std::string& id, jobs::JobChange change,
                    std::function<void(const Status&, const std::string&)> done) {
        saveJob(id, std::move(change), std::move(done));
    };
    a.remove = [this](const std::string& id) { removeJob(id); };
    a.run = [this](const std::string& id) { runNow(id); };
    a.stop = [this] { stopRun(); };
    a.editing = [this](bool open) {
        // No scheduled job falls due while a job is being edited.
        if (host_) service_->scheduler().setEditing(open);
    };
    a.aliases = [this] { openAliases(); };
    a.explorer = [this] { openExplorer(); };
    notebook_ = new JobNotebook(std::move(a), this);
    connect(notebook_, &JobNotebook::currentChanged, this, [this] {});
    return notebook_;
}

QWidget* MainWindow::makeSettingsPage() {
    auto* page = new QWidget(this);
    auto* outer = new QVBoxLayout(page);
    auto* group = new QGroupBox(QStringLiteral("桌面設定"), page);
    group->setObjectName(QStringLiteral("DesktopGroup"));
    auto* form = new QVBoxLayout(group);
    auto* boxes = new QHBoxLayout;
    autoHide_ = new QCheckBox(QStringLiteral("啟動時最小化"), group);
    autoHide_->setObjectName(QStringLiteral("AutoHideBox"));
    autostart_ = new QCheckBox(QStringLiteral("開機自動執行"), group);
    autostart_->setObjectName(QStringLiteral("AutoRunBox"));
    autoUpdate_ = new QCheckBox(QStringLiteral("自動更新"), group);
    autoUpdate_->setObjectName(QStringLiteral("AutoUpdateBox"));
    for (QCheckBox* b : {autoHide_, autostart_, autoUpdate_}) {
        b->setChecked(true);
        boxes->addWidget(b);
    }
    boxes->addStretch(1);
    form->addLayout(boxes);
    // The two tool paths: black when the file exists, red when not.
    auto pathRow = [&](const char* caption, QLineEdit*& box, const char* name, const char* note) {
        auto* row = new QHBoxLayout;
        auto* label = new QLabel(QString::fromUtf8(caption), group);
        label->setMinimumWidth(110);
        box = new QLineEdit(group);
        box->setObjectName(QString::fromLatin1(name));
        auto* choose = new QPushButton(QStringLiteral("..."), group);
        choose->setFixedWidth(28);
        row->addWidget(label);
        row->addWidget(box, 1);
        row->addWidget(choose);
        form->addLayout(row);
        if (note) {
            auto* hint = new QLabel(QString::fromUtf8(note), group);
            hint->setIndent(114);
            form->addWidget(hint);
        }
        QLineEdit* target = box;
        connect(box, &QLineEdit::textChanged, this, [this, target] { markPath(target); });
        connect(choose, &QPushButton::clicked, this, [this, target] { choosePath(target); });
    };
    pathRow("Rar 執行檔路徑", archiverPath_, "ArchiverPathEdit", nullptr);
    pathRow("MSSQL 執行檔路徑", bulkCopyPath_, "BulkCopyPathEdit",
            "bcp.exe (Microsoft Sql Server)");
    auto* last = new QHBoxLayout;
    last->addWidget(new QLabel(QStringLiteral("Language"), group));
    language_ = new QComboBox(group);
    language_->setObjectName(QStringLiteral("LanguageBox"));
    language_->addItem(QStringLiteral("Default"));  // the languages come with their files
    language_->setMinimumWidth(100);
    last->addWidget(language_);
    auto* removeLanguages = new QPushButton(QStringLiteral("X"), group);
    removeLanguages->setObjectName(QStringLiteral("DeleteLanguageButton"));
    removeLanguages->setFixedWidth(28);
    removeLanguages->setEnabled(false);  // the language files come with their own issue
    last->addWidget(removeLanguages);
    last->addSpacing(12);
    last->addWidget(new QLabel(QStringLiteral("記錄保留"), group));
    keepDays_ = new QSpinBox(group);
    keepDays_->setObjectName(QStringLiteral("KeepDaysBox"));
    keepDays_->setRange(jobs::Settings::kMinKeepDays, jobs::Settings::kMaxKeepDays);
    keepDays_->setValue(jobs::Settings::kDefaultKeepDays);
    last->addWidget(keepDays_);
    last->addWidget(new QLabel(QStringLiteral("天"), group));
    last->addStretch(1);
    auto* update = new QPushButton(QStringLiteral("更新程式"), group);
    update->setObjectName(QStringLiteral("UpdateButton"));
    update->setEnabled(false);  // the update component comes with its own issue
    last->addWidget(update);
    form->addLayout(last);
    outer->addWidget(group);
    outer->addStretch(1);
    connect(autostart_, &QCheckBox::clicked, this, [this] { autostartClicked(); });
    connect(autoUpdate_, &QCheckBox::clicked, this, [this] { autostartClicked(); });
    return page;
}

QWidget* MainWindow::makeInformationPage() {
    auto* page = new QWidget(this);
    auto* form = new QFormLayout(page);
    const jobs::ProgramInfo info = jobs::ReadProgramInfo(started_, exePath_);
    const std::pair<const char*, std::string> lines[] = {
        {"電腦名稱:", info.computer}, {"啟動時間:", info.started},   {"使用者名稱:", info.user},
        {"IP位址:", info.address},    {"執行檔路徑:", info.exePath}, {"執行檔日期:", info.exeDate},
    };
    int n = 0;
    for (const auto& [caption, value] : lines) {
        auto* shown = new QLineEdit(Q(value), page);
        shown->setReadOnly(true);
        shown->setObjectName(QStringLiteral("InfoLine%1").arg(++n));
        form->addRow(QString::fromUtf8(caption), shown);
    }
    return page;
}

QWidget* MainWindow::makeLogPage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    auto* row = new QHBoxLayout;
    auto* clear = new QPushButton(QStringLiteral("清除"), page);
    clear->setObjectName(QStringLiteral("ClearLogButton"));
    logCount_ = new QLabel(page);
    logCount_->setObjectName(QStringLiteral("LogCountLabel"));
    row->addWidget(clear);
    row->addWidget(logCount_);
    row->addStretch(1);
    layout->addLayout(row);
    // Date and whole text, one entry a row.
    logList_ = new QTreeWidget(page);
    logList_->setObjectName(QStringLiteral("LogList"));
    logList_->setColumnCount(2);
    logList_->setHeaderLabels({QStringLiteral("日期"), QStringLiteral("資訊")});
    logList_->setRootIsDecorated(false);
    logList_->setUniformRowHeights(true);  // long logs stay quick to add to
    logList_->setColumnWidth(0, logList_->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 21);
    layout->addWidget(logList_, 1);
    connect(clear, &QPushButton::clicked, this, [this] {
        service_->log().clear();
        // The daemon's log is the one its runs write to.
        if (link_) link_->send(QStringLiteral("clear-log"), Request("clear-log"));
        fillLog();
    });
    return page;
}

void MainWindow::makeTray() {
    trayMenu_ = new QMenu(this);
    trayMenu_->addAction(QStringLiteral("顯示"), this, [this] { showAndRaise(); });
    trayMenu_->addAction(QStringLiteral("結束"), qApp, [] { QApplication::exit(0); });
    tray_ = new QSystemTrayIcon(ProgramIcon(), this);
    tray_->setToolTip(trayTip());
    tray_->setContextMenu(trayMenu_);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason != QSystemTrayIcon::DoubleClick) return;
                if (isVisible()) {
                    hide();
                } else {
                    showAndRaise();
                }
            });
    tray_->show();
}

QString MainWindow::trayTip() const {
    return windowTitle().left(kTrayTipChars);
}

Status MainWindow::startHost() {
    const Status loaded = host_->start([this](std::string_view) {
        // A line of a run (from its thread): the log page follows.
        QMetaObject::invokeMethod(
            this, [this] { logChanged(); }, Qt::QueuedConnection);
    });
    // Jobs changed through the channel and runs' results: the list follows.
    service_->setOnTableChanged([this] { fillJobs(); });
    return loaded;
}

void MainWindow::load() {
    // The scheduler's jobs, or (a daemon schedules) the files as they are.
    const Status loaded = host_ ? startHost() : service_->load(/*writeBack=*/false);
    if (!loaded.ok()) setNote(Q(loaded.message()));
    jobs::Settings& settings = service_->settings();
    autoHide_->setChecked(settings.autoHide);
    autoUpdate_->setChecked(settings.autoUpdate);
    archiverPath_->setText(Q(settings.archiverPath));
    bulkCopyPath_->setText(Q(settings.bulkCopyPath));
    markPath(archiverPath_);
    markPath(bulkCopyPath_);
    keepDays_->setValue(settings.keepDays);
    // The language chosen stays chosen (its files come with the language
    // support; until then it is kept as it is).
    if (!settings.language.empty()) {
        language_->addItem(Q(settings.language));
        language_->setCurrentIndex(language_->count() - 1);
    }
    startMinimised_ = settings.autoHide && firstArgument_ != std::optional<std::string>("0");
    autostart_->setChecked(util::AutostartEntry::Exists(kCaption));
    // The first run starts the program with the desktop session until the
    // user says otherwise.
    if (!settings.firstRunDone) {
        if (!util::AutostartEntry::Exists(kCaption)) {
            (void)util::AutostartEntry::Write(kCaption, exePath_);
        }
        autostart_->setChecked(true);
        (void)settings.markFirstRunDone();
    }
    fillJobs();
    fillLog();
    // The job list at the row it was left on.
    notebook_->selectRow(settings.currentRow);
    auto* status = new QTimer(this);
    // Often enough for the progress page to move with a run.
    status->setInterval(500);
    connect(status, &QTimer::timeout, this, [this] { refreshStatus(); });
    status->start();
    if (!hasTray()) {
        startMinimised_ = false;
        setNote(QStringLiteral("no tray on this desktop: the window stays"));
    }
    if (host_) {
        if (!host_->channelError().ok()) {
            setNote(QStringLiteral("no control channel: ") + Q(host_->channelError().message()));
        }
        service_->scheduler().start();
    } else if (auto pid = jobs::FolderLock::Scheduler(dataFolder_); pid) {
        // Until the daemon's own status comes.
        now_ = QStringLiteral("the daemon (pid %1) works on this folder").arg(*pid);
    } else {
        now_ = QStringLiteral("another Corvane program works on %1").arg(Q(dataFolder_));
    }
    showStatus();
    refreshStatus();
}

void MainWindow::setNote(const QString& note) {
    note_ = note;
    showStatus();
}

void MainWindow::showStatus() {
    const QString line = note_.isEmpty()  ? now_
                         : now_.isEmpty() ? note_
                                          : note_ + QStringLiteral(" | ") + now_;
    // Cut to the window's width; the whole line is the tip.
    const int room = qMax(40, width() - 12);
    statusLine_->setText(statusLine_->fontMetrics().elidedText(line, Qt::ElideRight, room));
    statusLine_->setToolTip(line);
}

void MainWindow::refreshStatus() {
    const QDateTime now = QDateTime::currentDateTime();
    if (host_) {
        const QJsonObject status = jobs::StatusJson(*service_, dataFolder_, true);
        now_ = StatusText(status, QString(), now);
        showStatus();
        followRun(status.value(QStringLiteral("run")).toObject());
        return;
    }
    // The daemon changes the files: the pages follow them.
    reloadIfChanged();
    if (jobs::FolderLock::Scheduler(dataFolder_)) {
        freeSince_ = QDateTime();
    } else if (!freeSince_.isValid()) {
        freeSince_ = now;
    } else if (freeSince_.msecsTo(now) >= takeOverDelay_.count()) {
        // The daemon has ended and none came after it: the jobs would not
        // run at all, so this window schedules them from now on.
        takeOver();
        return;
    }
    // Asked off this thread: a busy daemon never holds the window.
    if (!link_->waiting(QStringLiteral("status"))) {
        link_->send(QStringLiteral("status"), Request("status"), 1500);
    }
}

void MainWindow::takeOver() {
    auto lock = jobs::FolderLock::Acquire(dataFolder_);
    if (!lock.ok()) return;
    // What the pages hold is kept; the scheduler reads it from the file.
    saveSettings();
    link_.reset();
    lock_ = std::move(*lock);
    host_ = std::make_unique<engine::SchedulerHost>(dataFolder_, prompts_);
    service_ = &host_->service();
    reader_.reset();
    // Requests the daemon took with it: the editor is told, so nothing is
    // saved twice unseen.
    for (auto& [tag, done] : pending_) {
        QJsonObject gone;
        gone.insert(QStringLiteral("ok"), false);
        gone.insert(QStringLiteral("error"),
                    QStringLiteral("the daemon ended before it answered: see the job list"));
        done(gone);
    }
    pending_.clear();
    const Status loaded = startHost();
    fillJobs();
    fillLog();
    service_->scheduler().start();
    setNote(loaded.ok() ? QStringLiteral("the daemon has ended: this window schedules the jobs now")
                        : Q(loaded.message()));
    refreshStatus();
}

void MainWindow::daemonAnswered(const QString& tag, const QJsonObject& answer) {
    if (auto it = pending_.find(tag); it != pending_.end()) {
        auto done = std::move(it->second);
        pending_.erase(it);
        done(answer);
        return;
    }
    const bool ok = answer.value(QStringLiteral("ok")).toBool();
    const QString error = answer.value(QStringLiteral("error")).toString();
    if (tag == QLatin1String("status")) {
        if (ok) {
            const QJsonObject status = answer.value(QStringLiteral("status")).toObject();
            const qint64 pid = status.value(QStringLiteral("scheduler"))
                                   .toObject()
                                   .value(QStringLiteral("pid"))
                                   .toInteger();
            now_ = StatusText(status, QStringLiteral("daemon %1: ").arg(pid),
                              QDateTime::currentDateTime());
            followRun(status.value(QStringLiteral("run")).toObject());
        } else {
            now_ = QStringLiteral("the daemon does not answer (%1)").arg(error);
        }
        showStatus();
    } else if (tag == QLatin1String("run")) {
        if (!ok) setNote(QStringLiteral("the daemon did not take the run: ") + error);
        refreshStatus();
    } else if (!ok) {
        setNote(QStringLiteral("the daemon did not take the %1: %2").arg(tag, error));
    }
}

void MainWindow::reloadIfChanged() {
    // Each file on its own: a log cleared here stays cleared until the
    // daemon writes its next entry, whatever happens to the job table.
    const QDateTime table = QFileInfo(Q(service_->table().tablePath())).lastModified();
    if (table != tableSeen_) {
        tableSeen_ = table;
        (void)service_->table().load(/*writeBack=*/false);
        fillJobs();
    }
    const QDateTime log = QFileInfo(Q(service_->log().filePath())).lastModified();
    if (log != logSeen_) {
        logSeen_ = log;
        (void)service_->log().load(service_->settings().keepDays);
        fillLog();
    }
}

void MainWindow::runNow(const std::string& id) {
    if (id.empty()) return;
    if (link_) {
        QJsonObject request = Request("run");
        request.insert(QStringLiteral("job"), Q(id));
        request.insert(QStringLiteral("follow"), false);
        link_->send(QStringLiteral("run"), request);
        return;
    }
    // The job is found by its ID: the table may have moved under the list.
    const int row = service_->table().rowOfId(id);
    if (row < 1) {
        setNote(QStringLiteral("that job is no longer in the job table"));
        fillJobs();
        return;
    }
    if (!service_->scheduler().enqueue(row)) return;
    QTimer::singleShot(0, this, [this] {
        service_->scheduler().dispatchTick();
        refreshStatus();
    });
}

void MainWindow::saveJob(const std::string& id, jobs::JobChange change,
                         std::function<void(const Status&, const std::string&)> done) {
    // A missing folder is asked about here, before the table is touched:
    // a box turns the event loop, and nothing may cut into a change half
    // made. The table's own question then gets this answer.
    std::optional<bool> create;
    for (const auto& [field, value] : change.values) {
        if (field != "PATH" || value.empty() || QFileInfo(Q(value)).isDir()) continue;
        create = ConfirmBox(this, QLatin1Char('"') + Q(value) + QLatin1Char('"') +
                                      Q(service_->messages().ValueOf("S_DirectNotFound")));
        if (*create && !QDir().mkpath(Q(value))) {
            ErrorBox(this, QStringLiteral("\"%1\" could not be made").arg(Q(value)));
        }
    }
    if (link_) {
        QJsonObject request = Request(id.empty() ? "add" : "edit");
        if (!id.empty()) request.insert(QStringLiteral("job"), Q(id));
        request.insert(QStringLiteral("change"), change.toJson());
        const QString tag = QStringLiteral("save#%1").arg(++requests_);
        pending_[tag] = [done = std::move(done)](const QJsonObject& answer) {
            if (answer.value(QStringLiteral("ok")).toBool()) {
                done(Status::Ok(), answer.value(QStringLiteral("id")).toString().toStdString());
            } else {
                done(Status::Failed(answer.value(QStringLiteral("error")).toString().toStdString()),
                     std::string());
            }
        };
        link_->send(tag, request, 10000);
        return;
    }
    // The editor has told of the server notice already.
    prompts_.answer = create.value_or(true);
    prompts_.quietNotices = true;
    jobs::JobTable& table = service_->table();
    Result<std::string> saved = Status::NotFound("the job is no longer in the job table");
    if (id.empty()) {
        saved = jobs::AddJob(table, std::move(change));
    } else if (const int row = table.rowOfId(id); row > 0) {
        saved = jobs::EditJob(table, row, std::move(change));
    }
    prompts_.answer.reset();
    prompts_.quietNotices = false;
    done(saved.status(), saved.ok() ? *saved : std::string());
}

void MainWindow::removeJob(const std::string& id) {
    if (!OkCancelBox(this, Q(service_->messages().ValueOf("S_AreYouSureDelete")))) return;
    if (link_) {
        QJsonObject request = Request("remove");
        request.insert(QStringLiteral("job"), Q(id));
        link_->send(QStringLiteral("remove"), request);
        return;
    }
    const int row = service_->table().rowOfId(id);
    if (row < 1) return;
    // Asked above already (the table's own question is answered Yes).
    const Status s = jobs::RemoveJob(service_->table(), row, /*acceptRecovered=*/false);
    if (!s.ok()) ErrorBox(this, Q(s.message()));
    fillJobs();
}

void MainWindow::stopRun() {
    if (link_) {
        link_->send(QStringLiteral("stop"), Request("stop"));
    } else {
        (void)service_->live().askStop();
    }
}

void MainWindow::openAliases() {
    // Corvane's own alias editor; the data sources of the driver manager
    // are shown there as they are.
    AliasEditor editor(dataFolder_, this);
    editor.exec();
    // The aliases may have changed: the editor's database lists read them
    // afresh when they open.
}

void MainWindow::openExplorer() {
    // Where it was found last time; else searched for beside the program
    // and on the PATH, off this thread. Only a program no other user could
    // have put there is started: a file of that name dropped in /tmp by
    // someone else must never run as this user.
    const char* key = "\\SoftWare\\Zelt\\MUICache";
    const std::string stored = util::UserRegistry::Read(key, "Brovik").value_or("");
    auto start = [this, key](const std::string& program) {
        auto* process = new QProcess(this);
        connect(process, &QProcess::finished, process, &QObject::deleteLater);
        connect(process, &QProcess::errorOccurred, process, &QObject::deleteLater);
        process->start(Q(program), {});
        (void)util::UserRegistry::Write(key, "Brovik", program);
    };
    if (!stored.empty() && TrustedProgram(stored)) {
        start(stored);
        return;
    }
    auto found = std::make_shared<std::string>();
    const std::string home = util::ExeDirectory();
    auto* walk = QThread::create([found, home] {
        std::vector<std::string> places{util::FindFileOnDisk(home, "brovik")};
        for (const QString& dir : qEnvironmentVariable("PATH").split(QLatin1Char(':'))) {
            if (!dir.isEmpty()) places.push_back(dir.toStdString() + "/brovik");
        }
        for (const std::string& p : places) {
            if (!p.empty() && TrustedProgram(p)) {
                *found = p;
                return;
            }
        }
    });
    connect(walk, &QThread::finished, this, [found, start] {
        if (!found->empty()) start(*found);
    });
    connect(walk, &QThread::finished, walk, &QObject::deleteLater);
    walk->start();
}

void MainWindow::followRun(const QJsonObject& run) {
    // The progress page, and the notice while the window is hidden.
    JobNotebook::RunView view;
    view.running = !run.isEmpty();
    view.restore = run.value(QStringLiteral("kind")).toString() == QLatin1String("restore");
    view.alias = run.value(QStringLiteral("alias")).toString().toStdString();
    view.table = run.value(QStringLiteral("table")).toString().toStdString();
    view.tablePercent = run.value(QStringLiteral("tablePercent")).toInt(-1);
    view.totalPercent = run.value(QStringLiteral("percent")).toInt();
    view.packing = run.value(QStringLiteral("packing")).toBool();
    view.unpacking = run.value(QStringLiteral("unpacking")).toBool();
    notebook_->showRun(view);
    const QString id = run.value(QStringLiteral("id")).toString();
    if (view.running && id != noticeRun_) {
        noticeRun_ = id;
        // A cancel left from an earlier notice is not this run's.
        ClearTaskStopRequest();
        if (!isVisible()) {
            const char* key = view.restore ? "S_Restoring" : "S_Backuping";
            ShowTaskMessage(
                windowTitle(),
                Q(service_->messages().ValueOf(key)) + QStringLiteral(" ") + Q(view.alias), 0);
        }
    } else if (!view.running && !noticeRun_.isEmpty()) {
        noticeRun_.clear();
        CloseTaskMessage();
        PlayCompletionSound();
    }
    const QString notice = run.value(QStringLiteral("notice")).toString();
    if (view.running && !notice.isEmpty()) SetTaskMessageText(notice);
    // The notice's cancel link stops the run going on (here or the
    // daemon's), that run only: the request is taken as it is seen.
    if (TaskStopRequested()) {
        ClearTaskStopRequest();
        if (view.running) stopRun();
    }
}

void MainWindow::fillJobs() {
    notebook_->fillList();
}

void MainWindow::logChanged() {
    if (!logFill_->isActive()) logFill_->start();
}

void MainWindow::fillLog() {
    // Date as yyyy/mm/dd hh:mm:ss, and the whole text.
    auto shown = [](const jobs::LogEntry& e) {
        QString date;
        if (e.dated)
            date = Q(e.when.toString().substr(0, 19)).replace(QLatin1Char('-'), QLatin1Char('/'));
        return QStringList{date, Q(e.text)};
    };
    // Only what was added since the last look becomes new rows.
    const int had = logList_->topLevelItemCount();
    int seen = 0;
    bool same = true;
    QList<QTreeWidgetItem*> fresh;
    (void)service_->log().read([&](const jobs::LogEntry& e) {
        if (seen < had) {
            if (seen == 0 && shown(e) != logFirst_) {
                same = false;
                return false;
            }
            ++seen;
            return true;
        }
        fresh.append(LogRow(shown(e)));
        ++seen;
        return true;
    });
    if (!same || seen < had) {
        // Cleared, or cut at its start (expired entries): shown again whole.
        qDeleteAll(fresh);
        fresh.clear();
        logList_->clear();
        (void)service_->log().read([&](const jobs::LogEntry& e) {
            fresh.append(LogRow(shown(e)));
            return true;
        });
    }
    const QScrollBar* bar = logList_->verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();
    logList_->addTopLevelItems(fresh);
    const int count = logList_->topLevelItemCount();
    logFirst_ = count > 0 ? QStringList{logList_->topLevelItem(0)->text(0),
                                        logList_->topLevelItem(0)->text(1)}
                          : QStringList();
    logCount_->setText(Q(service_->messages().ValueOf("S_RecordCount")) +
                       QStringLiteral("(%1)").arg(count));
    // The newest entry in view, unless the user scrolled back to read.
    if (atEnd && !fresh.isEmpty()) logList_->scrollToBottom();
}

void MainWindow::markPath(QLineEdit* box) {
    QPalette p = box->palette();
    const bool exists = QFileInfo(box->text()).isFile();
    p.setColor(QPalette::Text, exists ? Qt::black : Qt::red);
    box->setPalette(p);
}

void MainWindow::choosePath(QLineEdit* box) {
    const QString start = QFileInfo(box->text()).absolutePath();
    const QString chosen = QFileDialog::getOpenFileName(this, QString(), start);
    if (!chosen.isEmpty()) box->setText(chosen);
}

void MainWindow::autostartClicked() {
    if (autostart_->isChecked()) {
        (void)util::AutostartEntry::Write(kCaption, exePath_);
    } else {
        (void)util::AutostartEntry::Remove(kCaption);
    }
}

void MainWindow::saveSettings() {
    if (!service_) return;
    jobs::Settings& settings = service_->settings();
    settings.autoHide = autoHide_->isChecked();
    settings.autoUpdate = autoUpdate_->isChecked();
    settings.archiverPath = archiverPath_->text().toStdString();
    settings.bulkCopyPath = bulkCopyPath_->text().toStdString();
    settings.keepDays = keepDays_->value();
    settings.language =
        language_->currentIndex() == 0 ? std::string() : language_->currentText().toStdString();
    const int row = notebook_->currentRow();
    settings.currentRow = row >= 1 ? row : 1;
    if (Status s = settings.save(); !s.ok()) {
        setNote(Q(s.message()));
        return;
    }
    // The runs from now on use them (the tools' paths above all): this
    // window's, or the daemon's, which reads the file again.
    if (host_) (void)host_->reloadSettings();
    if (link_) link_->send(QStringLiteral("settings"), Request("settings"));
}

void MainWindow::hideAndSave() {
    // Without a tray there is no way back to a hidden window.
    if (hasTray()) {
        hide();
    } else {
        showMinimized();
    }
    saveSettings();
}

void MainWindow::showNotice() {
    auto* notice = new TaskBarNotice(
        windowTitle(),
        windowTitle() + QStringLiteral(" ") + Q(service_->messages().ValueOf("S_ProgramIsStart")),
        this);  // owned by the window: gone with it if the program ends first
    notice->setFont(font());
    notice->popUp(3);
}

QString MainWindow::HelpFile(const QString& exePath) {
    // Installed: <prefix>/share/doc/corvane beside <prefix>/bin; run from
    // the build tree: the source tree's.
    const QString installed =
        QFileInfo(exePath).absolutePath() + QStringLiteral("/../share/doc/corvane/README.md");
    for (const QString& manual : {installed, QStringLiteral(CORVANE_SOURCE_DIR "/README.md")}) {
        if (QFileInfo(manual).isFile()) return QFileInfo(manual).canonicalFilePath();
    }
    return QString();
}

void MainWindow::setDefaultDatabase(std::string alias) {
    defaultDatabase_ = std::move(alias);
    notebook_->setDefaultDatabase(defaultDatabase_);
}

void MainWindow::showAndRaise() {
    showNormal();
    raise();
    activateWindow();
}

bool MainWindow::hasTray() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The close box hides the window; the program stays in the tray. With
    // no tray to come back from, it is minimised instead.
    event->ignore();
    if (hasTray()) {
        hide();
    } else {
        showMinimized();
    }
}

void MainWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized() && hasTray()) {
        // Minimising hides, as closing does.
        QMetaObject::invokeMethod(
            this, [this] { hide(); }, Qt::QueuedConnection);
    }
}

}  // namespace corvane::app
