/*
 * Holds the job screens as pages of one stack: the job list, the editor with a backup form and a
 * restore form, the run's progress, an empty page and the advanced page. Every lasting change goes
 * through the Actions callbacks and the service's job table; the notebook only shows data and
 * forwards requests. The list is rebuilt from the table in fillList, which keeps or moves the
 * selection. The editor is filled by openEditor from a field reader and closed by save or cancel.
 * showRun switches to the progress page unless the editor is open, and showingRun_ lets
 * closeEditor show a run that started meanwhile.
 */
#include "app/job_notebook.h"

#include <QAction>
#include <QCheckBox>
#include <QCursor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/job_form.h"
#include "app/message_boxes.h"
#include "jobs/job_kinds.h"

namespace corvane::app {

namespace {

// Converts bytes as UTF-8, which the Chinese field text needs.
QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// The list's small icons, drawn: a disc of a colour with a letter.
QIcon Badge(QColor colour, QChar letter, QSize size) {
    // Draws on a transparent pixmap, so only the rounded square and the letter cover the row.
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(colour);
    p.setPen(Qt::NoPen);
    // The half-pixel inset keeps the antialiased edge inside the pixmap; a 15×15 badge draws a
    // 14×14 square.
    p.drawRoundedRect(QRectF(0.5, 0.5, size.width() - 1, size.height() - 1), 3, 3);
    QFont f = p.font();
    // The letter is 4 pixels shorter than the badge: 11 pixels for a 15-high badge, 12 for a
    // 16-high one.
    f.setPixelSize(size.height() - 4);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(pixmap.rect(), Qt::AlignCenter, QString(letter));
    return QIcon(pixmap);
}

// By DBTYPE: MySQL, SQL Server, anything else.
QIcon DatabaseIcon(const std::string& dbType) {
    static const QSize size(15, 15);
    if (dbType == "1") return Badge(QColor(0xd9, 0x7b, 0x1a), QLatin1Char('M'), size);
    if (dbType == "2") return Badge(QColor(0xb0, 0x2a, 0x2a), QLatin1Char('S'), size);
    return Badge(QColor(0x60, 0x70, 0x80), QLatin1Char('D'), size);
}

// By TPS: backup, restore, anything else.
QIcon KindIcon(const std::string& tps) {
    static const QSize size(18, 16);
    if (tps == "1") return Badge(QColor(0x2a, 0x8a, 0x3a), QLatin1Char('B'), size);
    if (tps == "2") return Badge(QColor(0x1f, 0x5f, 0x9f), QLatin1Char('R'), size);
    return Badge(QColor(0x90, 0x90, 0x90), QLatin1Char('?'), size);
}

// The list's columns: the job's fields as the list shows them.
constexpr const char* kColumns[] = {"PRONAME",  "TYPES", "DBDESC", "DBNAME",
                                    "LASTBACK", "PATH",  "RECVOID"};
// Paired with kColumns by position, so the two arrays must keep the same order and length.
constexpr const char* kColumnLabels[] = {"備份工作名稱", "工作型態", "說明",        "資料庫名稱",
                                         "上次執行結果", "資料夾",   "備份保留天數"};

// The object name lets the button be found by name.
QPushButton* Button(const char* text, const char* name, QWidget* parent) {
    auto* b = new QPushButton(QString::fromUtf8(text), parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

}  // namespace

// The order of the addWidget calls sets each page's index, and the page constants passed to
// setCurrentIndex pick among them, so reordering these lines changes which page each constant
// shows.
JobNotebook::JobNotebook(Actions actions, QWidget* parent)
    : QStackedWidget(parent), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("JobNotebook"));
    addWidget(makeListPage());
    addWidget(makeEditorPage());
    addWidget(makeProgressPage());
    addWidget(new QWidget(this));  // page 3 is empty
    addWidget(makeAdvancedPage());
    setCurrentIndex(kListPage);
}

QWidget* JobNotebook::makeListPage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(4, 4, 4, 4);
    list_ = new QTableWidget(page);
    list_->setObjectName(QStringLiteral("JobList"));
    // Seven columns, one for each entry of kColumns.
    list_->setColumnCount(7);
    QStringList labels;
    for (const char* l : kColumnLabels) labels << QString::fromUtf8(l);
    list_->setHorizontalHeaderLabels(labels);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->verticalHeader()->setDefaultSectionSize(20);
    list_->horizontalHeader()->setStretchLastSection(true);
    list_->setIconSize(QSize(18, 16));
    // Run now from the list's menu too.
    list_->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* run = new QAction(QStringLiteral("立即執行"), list_);
    run->setObjectName(QStringLiteral("RunNowAction"));
    connect(run, &QAction::triggered, this, [this] {
        // currentId is "" when no row is current, and then nothing runs.
        if (!currentId().empty()) actions_.run(currentId());
    });
    list_->addAction(run);
    layout->addWidget(list_, 1);

    auto* buttons = new QHBoxLayout;
    auto* add = Button("新增工作", "AddJobButton", page);
    auto* edit = Button("修改", "EditJobButton", page);
    auto* remove = Button("刪除", "DeleteJobButton", page);
    runBackup_ = Button("立即備份", "RunBackupButton", page);
    runRestore_ = Button("立即回存", "RunRestoreButton", page);
    for (QPushButton* b : {add, edit, remove}) buttons->addWidget(b);
    buttons->addStretch(1);
    buttons->addWidget(runBackup_);
    buttons->addWidget(runRestore_);
    layout->addLayout(buttons);

    auto* addMenu = new QMenu(this);
    addMenu->setObjectName(QStringLiteral("AddJobMenu"));
    addMenu->addAction(QStringLiteral("新增備份工作"), this, [this] { newJob(false); })
        ->setObjectName(QStringLiteral("NewBackupAction"));
    addMenu->addAction(QStringLiteral("新增回存工作"), this, [this] { newJob(true); })
        ->setObjectName(QStringLiteral("NewRestoreAction"));
    // The menu pops up at the mouse rather than under the button.
    connect(add, &QPushButton::clicked, this, [addMenu] { addMenu->popup(QCursor::pos()); });
    connect(edit, &QPushButton::clicked, this, [this] {
        if (!currentId().empty()) editJob(currentId());
    });
    connect(list_, &QTableWidget::cellDoubleClicked, this, [this] {
        if (!currentId().empty()) editJob(currentId());
    });
    connect(remove, &QPushButton::clicked, this, [this] { askRemove(); });
    // refreshRunButtons enables each run button only when the current job's TPS matches its kind.
    connect(runBackup_, &QPushButton::clicked, this, [this] { actions_.run(currentId()); });
    connect(runRestore_, &QPushButton::clicked, this, [this] { actions_.run(currentId()); });
    // Also fires when fillList selects a row, since the signal blocker is gone by then.
    connect(list_, &QTableWidget::currentCellChanged, this, [this] {
        refreshRunButtons();
        Q_EMIT currentChanged();
    });
    refreshRunButtons();
    return page;
}

QWidget* JobNotebook::makeEditorPage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(2, 2, 2, 2);
    // Both forms are built once and kept; openEditor only chooses which of them shows.
    forms_ = new QStackedWidget(page);
    const i18n::TMemos& messages = actions_.service().messages();
    backupForm_ = new JobForm(false, messages, forms_);
    restoreForm_ = new JobForm(true, messages, forms_);
    forms_->addWidget(backupForm_);
    forms_->addWidget(restoreForm_);
    layout->addWidget(forms_, 1);
    auto* buttons = new QHBoxLayout;
    auto* advanced = Button("進階", "AdvancedButton", page);
    auto* save = Button("存檔", "SaveJobButton", page);
    auto* cancel = Button("取消", "CancelJobButton", page);
    buttons->addWidget(advanced);
    // The sibling database explorer's button, hidden as shipped.
    auto* explorer = Button("Brovik", "ExplorerButton", page);
    explorer->setVisible(false);
    buttons->addWidget(explorer);
    // The explorer callback may be empty, and then the click does nothing.
    connect(explorer, &QPushButton::clicked, this, [this] {
        if (actions_.explorer) actions_.explorer();
    });
    buttons->addStretch(1);
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(save, &QPushButton::clicked, this, [this] { this->save(); });
    connect(cancel, &QPushButton::clicked, this, [this] { closeEditor(); });
    connect(advanced, &QPushButton::clicked, this, [this] {
        // The excluded tables are one list for all jobs.
        QStringList lines;
        // The list is read afresh from the table each time the advanced page opens, so it never
        // shows stale text.
        for (const std::string& t : actions_.service().table().excludedTables()) lines << Q(t);
        excluded_->setPlainText(lines.join(QLatin1Char('\n')));
        setCurrentIndex(kAdvancedPage);
    });
    // Both forms' ODBC buttons lead to the same aliases callback.
    for (JobForm* f : {backupForm_, restoreForm_}) {
        connect(f->aliasButton(), &QPushButton::clicked, this, [this] {
            if (actions_.aliases) actions_.aliases();
        });
    }
    return page;
}

QWidget* JobNotebook::makeAdvancedPage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(new QLabel(QStringLiteral("不備份的資料表"), page));
    excluded_ = new QPlainTextEdit(page);
    excluded_->setObjectName(QStringLiteral("ExcludedTablesEdit"));
    excluded_->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(excluded_, 1);
    auto* row = new QHBoxLayout;
    doIndex_ = new QCheckBox(QStringLiteral("備份/回存索引"), page);
    doIndex_->setObjectName(QStringLiteral("DoIndexBox"));
    auto* ok = Button("確定", "AdvancedOkButton", page);
    row->addWidget(doIndex_);
    row->addStretch(1);
    row->addWidget(ok);
    layout->addLayout(row);
    // Leaving the list writes it at once.
    excluded_->installEventFilter(this);
    // Writes again before going back, so the list is stored even when the edit still has focus.
    connect(ok, &QPushButton::clicked, this, [this] {
        writeExcluded();
        setCurrentIndex(kEditorPage);
    });
    return page;
}

// The labels and bars are filled only by showRun; this builds them empty.
QWidget* JobNotebook::makeProgressPage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(12, 8, 12, 8);
    runTitle_ = new QLabel(page);
    runTitle_->setObjectName(QStringLiteral("LbWork"));
    QFont big = runTitle_->font();
    big.setPixelSize(16);
    big.setBold(true);
    runTitle_->setFont(big);
    layout->addWidget(runTitle_);
    auto* grid = new QGridLayout;
    runSource_ = new QLabel(page);
    runSource_->setObjectName(QStringLiteral("LBSourceFile"));
    runTarget_ = new QLabel(page);
    runTarget_->setObjectName(QStringLiteral("LBTargetFile"));
    for (QLabel* l : {runSource_, runTarget_}) {
        l->setFrameShape(QFrame::StyledPanel);
        l->setMinimumWidth(300);
    }
    tableBar_ = new QProgressBar(page);
    tableBar_->setObjectName(QStringLiteral("Gauge2"));
    totalBar_ = new QProgressBar(page);
    totalBar_->setObjectName(QStringLiteral("Gauge1"));
    grid->addWidget(new QLabel(QStringLiteral("來源"), page), 0, 0);
    grid->addWidget(runSource_, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("目的"), page), 1, 0);
    grid->addWidget(runTarget_, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("讀取"), page), 2, 0);
    grid->addWidget(tableBar_, 2, 1);
    grid->addWidget(new QLabel(QStringLiteral("進度"), page), 3, 0);
    grid->addWidget(totalBar_, 3, 1);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
    packingLabel_ = new QLabel(page);
    packingLabel_->setObjectName(QStringLiteral("PackingLabel"));
    layout->addWidget(packingLabel_);
    layout->addStretch(1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    stop_ = Button("停止", "BtnStop", page);
    row->addWidget(stop_);
    layout->addLayout(row);
    // The button stays disabled until showRun sees the next run start and enables it again.
    connect(stop_, &QPushButton::clicked, this, [this] {
        if (actions_.stop) actions_.stop();
        stop_->setEnabled(false);
        setCurrentIndex(kListPage);
    });
    return page;
}

// Trims each line and drops blank ones: "  a\n\n b " is stored as {"a", "b"}.
void JobNotebook::writeExcluded() {
    std::vector<std::string> lines;
    for (const QString& l : excluded_->toPlainText().split(QLatin1Char('\n'))) {
        if (!l.trimmed().isEmpty()) lines.push_back(l.trimmed().toStdString());
    }
    // A refused write shows the table's message, and the text stays in the edit as typed.
    if (Status s = actions_.service().table().writeExcludedTables(lines); !s.ok()) {
        ErrorBox(this, Q(s.message()));
    }
}

bool JobNotebook::eventFilter(QObject* watched, QEvent* event) {
    if (watched == excluded_ && event->type() == QEvent::FocusOut) writeExcluded();
    // Never consumes an event; the edit still gets its focus-out.
    return QStackedWidget::eventFilter(watched, event);
}

// editedRestore_ is set in openEditor, so this names the form of the job being edited.
JobForm* JobNotebook::form() const {
    return editedRestore_ ? restoreForm_ : backupForm_;
}

// The table's rows are numbered from 1 and the widget's from 0, so table row r fills widget row
// r-1.
void JobNotebook::fillList() {
    const std::string keep = currentId();
    const jobs::JobTable& table = actions_.service().table();
    const std::string fail = actions_.service().messages().ValueOf("S_BACKUPFAIL");
    // Blocks currentCellChanged while rows are rebuilt, so the run buttons and currentChanged are
    // handled once, at the end.
    const QSignalBlocker quiet(list_);
    list_->setRowCount(table.rowCount());
    for (int row = 1; row <= table.rowCount(); ++row) {
        for (int c = 0; c < 7; ++c) {
            const std::string text = table.shownText(row, kColumns[c]);
            auto* item = new QTableWidgetItem(Q(text));
            if (c == 0) {
                // The job's id sits in column 0's user data; currentId reads it from there.
                item->setData(Qt::UserRole, Q(table.idOf(row)));
                item->setIcon(KindIcon(table.text(row, "TPS")));
            } else if (c == 3) {
                item->setIcon(DatabaseIcon(table.text(row, "DBTYPE")));
            } else if (c == 4 && !fail.empty() && text.find(fail) != std::string::npos) {
                // A failed run stands out.
                item->setForeground(Qt::red);
            }
            list_->setItem(row - 1, c, item);
        }
    }
    list_->resizeColumnsToContents();
    list_->horizontalHeader()->setStretchLastSection(true);
    // A pending selectNext_ wins over the row kept: if the saved job is at row 4 it is selected
    // and the request cleared; if it is not listed yet, the request waits for a later fill.
    const int next = selectNext_.empty() ? 0 : table.rowOfId(selectNext_);
    // Without a pending job found, the previous current job is selected again; 0 leaves the list
    // without a selection.
    const int again = next > 0 ? next : keep.empty() ? 0 : table.rowOfId(keep);
    if (next > 0) selectNext_.clear();
    if (again > 0) list_->selectRow(again - 1);
    refreshRunButtons();
}

std::string JobNotebook::currentId() const {
    // currentRow is -1 without a current row; item then returns null and the id is "".
    const QTableWidgetItem* item = list_->item(list_->currentRow(), 0);
    return item ? item->data(Qt::UserRole).toString().toStdString() : std::string();
}

// Numbered from 1 like the table, so 0 means no current row.
int JobNotebook::currentRow() const {
    return list_->currentRow() + 1;
}

// Rows outside 1 to rowCount are ignored.
void JobNotebook::selectRow(int row) {
    if (row >= 1 && row <= list_->rowCount()) list_->selectRow(row - 1);
}

void JobNotebook::refreshRunButtons() {
    // Each run button for its kind of job.
    const jobs::JobTable& table = actions_.service().table();
    // No current job leaves tps "", which disables both run buttons.
    const int row = table.rowOfId(currentId());
    const std::string tps = row > 0 ? table.text(row, "TPS") : std::string();
    runBackup_->setEnabled(tps == "1");
    runRestore_->setEnabled(tps == "2");
}

// The table makes a new row's defaults in its edit buffer; openEditor copies them into the form,
// and cancel then drops the buffer, so nothing is added until save.
void JobNotebook::newJob(bool restore) {
    // A new row's defaults, as the table makes them (then set aside: the
    // job is added when it is saved).
    jobs::JobTable& table = actions_.service().table();
    if (restore) {
        table.newRestoreJob();
    } else {
        table.newBackupJob();
    }
    // The reader refers to the table only while openEditor runs; load copies every value, so
    // cancelling right after is allowed.
    openEditor(std::string(), restore, [&table](const char* field) -> const dataset::Value& {
        return table.editValue(field);
    });
    table.cancel();
}

void JobNotebook::editJob(const std::string& id) {
    const jobs::JobTable& table = actions_.service().table();
    // An id not in the table gives a row below 1, and the editor is not opened.
    const int row = table.rowOfId(id);
    if (row < 1) return;
    // TPS "2" opens the restore form and any other value opens the backup form.
    openEditor(id, table.text(row, "TPS") == "2",
               [&table, row](const char* field) -> const dataset::Value& {
                   return table.value(row, field);
               });
}

// value is called for each field name; a null field becomes "" and a flag that is null or not a
// bool becomes false.
void JobNotebook::openEditor(const std::string& id, bool restore,
                             const std::function<const dataset::Value&(const char*)>& value) {
    std::map<std::string, std::string> text;
    std::map<std::string, bool> flags;
    for (const char* field : {"PRONAME", "TYPES", "WEEK", "DY", "HR", "MN", "BMN", "DBNAME", "PATH",
                              "USERNAME", "RECVOID", "PASSWORD"}) {
        text[field] = value(field).isNull() ? std::string() : value(field).toText();
    }
    for (const char* field : {"AUTODIR", "AUTOSHUT", "COMPRESS", "COMP1", "SQLBCP_N", "DOINDEX"}) {
        const bool* on = value(field).asBool();
        flags[field] = on && *on;
    }
    // Only a new job (empty id) takes the default database, and only when one is set.
    if (id.empty() && !defaultDatabase_.empty()) text["DBNAME"] = defaultDatabase_;
    editedId_ = id;
    editedRestore_ = restore;
    form()->load(text, flags);
    // DOINDEX is kept on the advanced page's box, shared by both forms, not by the forms
    // themselves.
    doIndex_->setChecked(flags["DOINDEX"]);
    forms_->setCurrentWidget(form());
    // The editing callback is told before the page changes, and closeEditor tells it again with
    // false.
    if (actions_.editing) actions_.editing(true);
    setCurrentIndex(kEditorPage);
}

// The advanced page counts as the editor, since it returns to it.
bool JobNotebook::editorOpen() const {
    return currentIndex() == kEditorPage || currentIndex() == kAdvancedPage;
}

void JobNotebook::save() {
    jobs::JobChange change = form()->change();
    // DOINDEX is added here because the forms do not hold it.
    change.flags["DOINDEX"] = doIndex_->isChecked();
    // The save callback may come after the notebook is gone; QPointer turns null then and the
    // answer is dropped.
    QPointer<JobNotebook> self(this);
    actions_.save(editedId_, std::move(change), [self](const Status& s, const std::string& id) {
        if (!self) return;
        if (!s.ok()) {
            // Refused: the editor stays open with what was typed.
            ErrorBox(self, Q(s.message()));
            return;
        }
        // The job saved is the one selected, now or once the list shows it.
        self->selectNext_ = id;
        // closeEditor refills the list, which selects the saved job when its row is there.
        self->closeEditor();
    });
}

void JobNotebook::closeEditor() {
    if (actions_.editing) actions_.editing(false);
    // A run that started meanwhile shows now.
    setCurrentIndex(showingRun_ ? kProgressPage : kListPage);
    fillList();
}

void JobNotebook::askRemove() {
    const std::string id = currentId();
    // The remove callback gets the id only; any question or refill is its own.
    if (!id.empty()) actions_.remove(id);
}

void JobNotebook::showRun(const RunView& run) {
    // An ended run leaves the progress page only if it is showing; a list or editor in front
    // stays.
    if (!run.running) {
        if (showingRun_) {
            showingRun_ = false;
            if (currentIndex() == kProgressPage) setCurrentIndex(kListPage);
        }
        return;
    }
    const i18n::TMemos& messages = actions_.service().messages();
    // Only the first update of a run enables Stop again and resets both bars to 0.
    if (!showingRun_) {
        showingRun_ = true;
        stop_->setEnabled(true);
        tableBar_->setValue(0);
        totalBar_->setValue(0);
        // The editor keeps what is typed: the run shows once it is closed.
        if (!editorOpen()) setCurrentIndex(kProgressPage);
    }
    runTitle_->setText(Q(messages.ValueOf(run.restore ? "S_RestoreFile" : "S_BackupFile")));
    // A backup reads the database into the set; a restore the other way.
    const QString alias = QStringLiteral(" ") + Q(run.alias);
    const QString table = QStringLiteral(" ") + Q(run.table);
    runSource_->setText(run.restore ? table : alias);
    runTarget_->setText(run.restore ? alias : table);
    // A negative tablePercent leaves the table bar as it was.
    if (run.tablePercent >= 0) tableBar_->setValue(run.tablePercent);
    totalBar_->setValue(run.totalPercent);
    // Packing is checked before unpacking, so when both are set the packing text shows; with
    // neither, the label is cleared.
    packingLabel_->setText(run.packing     ? QStringLiteral("壓縮資料中.........")
                           : run.unpacking ? QStringLiteral("解壓縮資料中.........")
                                           : QString());
}

}  // namespace corvane::app
