/*
 * A dialog for editing the aliases.ini file in a data folder. It also lists ODBC data sources
 * read-only and tests a connection by listing a chosen alias's tables. The constructor builds
 * three tab pages and then fills the data-source list before reload, because reload calls
 * fillTestAliases, which merges alias names with that list. reload reads the file into aliases_,
 * rebuilds the alias list and calls showAlias, which copies the selected alias into the form and
 * sets which fields are enabled. Add, save and remove each write the file through the db functions
 * and then reload from it, so the dialog always shows what the file holds. Connection tests run on
 * their own thread and report back to showTestOutcome.
 */
#include "app/alias_editor.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <atomic>
#include <memory>

#include "db/alias_params.h"
#include "util/paths.h"
#include "util/text.h"

namespace corvane::app {

namespace {

// The number of test threads started but not yet finished, across every editor in the process.
// testClicked raises it just before start, the worker lowers it as its last step, and TestsRunning
// reads it.
std::atomic<int> g_testsRunning{0};

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

std::string S(const QString& s) {
    return s.toStdString();
}

bool IsSqlite(const QString& driver) {
    return driver.compare(QStringLiteral("SQLITE"), Qt::CaseInsensitive) == 0;
}

// Whether the combo's entry at index is one of the drivers the file takes
// (the entries after them show a driver the file names that the editor
// cannot give).
bool IsKnownDriver(int index) {
    // An index of -1, for an empty combo, also counts as unknown.
    return index >= 0 && index < static_cast<int>(db::kAliasFileDrivers.size());
}

}  // namespace

AliasEditor::AliasEditor(std::string dataFolder, QWidget* parent)
    : QDialog(parent), file_(util::WithTrailingSlash(dataFolder) + "aliases.ini") {
    setObjectName(QStringLiteral("AliasEditor"));
    setWindowTitle(QStringLiteral("資料庫別名"));
    // The face of the main window (a dialog does not take its parent's).
    QFont font(QStringLiteral("AR PL UMing TW"));
    font.setPixelSize(12);
    setFont(font);
    resize(kWidth, kHeight);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("AliasTabs"));
    tabs_->addTab(makeAliasPage(), QStringLiteral("別名 (aliases.ini)"));
    tabs_->addTab(makeDataSourcePage(), QStringLiteral("ODBC 資料來源"));
    tabs_->addTab(makeTestPage(), QStringLiteral("測試連線"));
    layout->addWidget(tabs_, 1);
    auto* buttons = new QDialogButtonBox(this);
    auto* close = buttons->addButton(QStringLiteral("關閉"), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("CloseButton"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // This order matters: fillTestAliases, reached through reload, reads the rows of dataSources_,
    // so those rows must exist first.
    fillDataSources();
    reload();
}

AliasEditor::~AliasEditor() = default;

int AliasEditor::TestsRunning() {
    return g_testsRunning.load();
}

QWidget* AliasEditor::makeAliasPage() {
    auto* page = new QWidget(this);
    auto* row = new QHBoxLayout(page);
    aliasList_ = new QListWidget(page);
    aliasList_->setObjectName(QStringLiteral("AliasList"));
    aliasList_->setFixedWidth(130);
    row->addWidget(aliasList_);

    auto* right = new QVBoxLayout;
    auto* form = new QFormLayout;
    form->setVerticalSpacing(4);
    // Line edits are parented to the page and given object names, so each can be found by name
    // with findChild.
    auto edit = [page](const char* name) {
        auto* e = new QLineEdit(page);
        e->setObjectName(QString::fromLatin1(name));
        return e;
    };
    name_ = edit("NameEdit");
    driver_ = new QComboBox(page);
    driver_->setObjectName(QStringLiteral("DriverBox"));
    for (std::string_view d : db::kAliasFileDrivers) {
        driver_->addItem(QString::fromLatin1(d.data(), static_cast<qsizetype>(d.size())));
    }
    server_ = edit("ServerEdit");
    port_ = edit("PortEdit");
    // Five characters is enough for any port up to 65535.
    port_->setMaxLength(5);
    database_ = edit("DatabaseEdit");
    path_ = edit("PathEdit");
    pathButton_ = new QPushButton(QStringLiteral("..."), page);
    pathButton_->setObjectName(QStringLiteral("PathButton"));
    pathButton_->setFixedWidth(28);
    pathButton_->setToolTip(QStringLiteral("選擇 SQLite 資料庫檔案"));
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(path_, 1);
    pathRow->addWidget(pathButton_);
    form->addRow(QStringLiteral("名稱"), name_);
    form->addRow(QStringLiteral("驅動程式"), driver_);
    form->addRow(QStringLiteral("伺服器"), server_);
    form->addRow(QStringLiteral("連接埠"), port_);
    form->addRow(QStringLiteral("資料庫"), database_);
    form->addRow(QStringLiteral("檔案 (SQLite)"), pathRow);
    right->addLayout(form);

    auto* buttons = new QHBoxLayout;
    auto button = [page, buttons](const char* name, const QString& text) {
        auto* b = new QPushButton(text, page);
        b->setObjectName(QString::fromLatin1(name));
        buttons->addWidget(b);
        return b;
    };
    auto* add = button("AddButton", QStringLiteral("新增"));
    auto* save = button("SaveButton", QStringLiteral("儲存"));
    auto* remove = button("RemoveButton", QStringLiteral("刪除"));
    buttons->addStretch(1);
    right->addLayout(buttons);
    message_ = new QLabel(page);
    message_->setObjectName(QStringLiteral("MessageLabel"));
    message_->setWordWrap(true);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    right->addWidget(message_);
    right->addStretch(1);
    row->addLayout(right, 1);

    connect(aliasList_, &QListWidget::currentRowChanged, this, [this] { showAlias(); });
    connect(driver_, &QComboBox::currentIndexChanged, this, [this] { driverChanged(); });
    connect(pathButton_, &QPushButton::clicked, this, [this] { choosePath(); });
    connect(add, &QPushButton::clicked, this, [this] { addClicked(); });
    connect(save, &QPushButton::clicked, this, [this] { saveClicked(); });
    connect(remove, &QPushButton::clicked, this, [this] { removeClicked(); });
    // Sets the enabled fields for the combo's first entry before any alias is shown.
    driverChanged();
    return page;
}

QWidget* AliasEditor::makeDataSourcePage() {
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    dataSources_ = new QTreeWidget(page);
    dataSources_->setObjectName(QStringLiteral("DataSourceList"));
    dataSources_->setRootIsDecorated(false);
    dataSources_->setHeaderLabels(
        {QStringLiteral("名稱"), QStringLiteral("驅動程式"), QStringLiteral("檔案")});
    dataSources_->header()->setStretchLastSection(true);
    dataSources_->setColumnWidth(0, 120);
    dataSources_->setColumnWidth(1, 150);
    column->addWidget(dataSources_, 1);
    auto* note = new QLabel(
        QStringLiteral("ODBC 資料來源也是別名；此處唯讀，請以 ODBC 管理工具編輯。"), page);
    note->setWordWrap(true);
    column->addWidget(note);
    return page;
}

QWidget* AliasEditor::makeTestPage() {
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    auto* form = new QFormLayout;
    form->setVerticalSpacing(4);
    testAlias_ = new QComboBox(page);
    testAlias_->setObjectName(QStringLiteral("TestAliasBox"));
    user_ = new QLineEdit(page);
    user_->setObjectName(QStringLiteral("UserEdit"));
    password_ = new QLineEdit(page);
    password_->setObjectName(QStringLiteral("PasswordEdit"));
    password_->setEchoMode(QLineEdit::Password);
    testButton_ = new QPushButton(QStringLiteral("測試連線"), page);
    testButton_->setObjectName(QStringLiteral("TestButton"));
    auto* passwordRow = new QHBoxLayout;
    passwordRow->addWidget(password_, 1);
    passwordRow->addWidget(testButton_);
    form->addRow(QStringLiteral("別名"), testAlias_);
    form->addRow(QStringLiteral("使用者"), user_);
    form->addRow(QStringLiteral("密碼"), passwordRow);
    column->addLayout(form);
    testResult_ = new QLabel(QStringLiteral("以已儲存的別名連線，列出其資料表。"), page);
    testResult_->setObjectName(QStringLiteral("TestResultLabel"));
    testResult_->setWordWrap(true);
    testResult_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(testResult_);
    tables_ = new QListWidget(page);
    tables_->setObjectName(QStringLiteral("TableList"));
    column->addWidget(tables_, 1);
    connect(testButton_, &QPushButton::clicked, this, [this] { testClicked(); });
    return page;
}

// aliases_ is cleared before the read is checked, so a failed read leaves an empty list alongside
// the error message. The alias named by `select` is matched ignoring ASCII case. If `select` is
// empty or matches nothing, the first row is chosen, or -1 when there are no aliases.
void AliasEditor::reload(const QString& select) {
    auto read = db::ReadAliasFile(file_);
    aliases_.clear();
    if (read.ok()) {
        aliases_ = std::move(*read);
    } else {
        setMessage(message_, Q(read.status().message()), true);
    }
    // Blocks currentRowChanged while the list is cleared and refilled, so showAlias runs only
    // once, through the explicit call below.
    const QSignalBlocker blocker(aliasList_);
    aliasList_->clear();
    int row = aliases_.empty() ? -1 : 0;
    for (std::size_t i = 0; i < aliases_.size(); ++i) {
        aliasList_->addItem(Q(aliases_[i].name));
        if (!select.isEmpty() && util::EqualsIgnoringAsciiCase(aliases_[i].name, S(select))) {
            row = static_cast<int>(i);
        }
    }
    aliasList_->setCurrentRow(row);
    showAlias();
    // Passing the selected name keeps the test tab on the alias now shown.
    fillTestAliases(selectedAlias());
}

void AliasEditor::showAlias() {
    const int row = aliasList_->currentRow();
    const db::AliasFields shown =
        row >= 0 && row < static_cast<int>(aliases_.size()) ? aliases_[row] : db::AliasFields{};
    name_->setText(Q(shown.name));
    server_->setText(Q(shown.server));
    port_->setText(Q(shown.port));
    database_->setText(Q(shown.database));
    path_->setText(Q(shown.path));
    // A driver the file names that the editor cannot give (an ODBC driver's
    // name) is shown as it is, after the ones it can.
    while (driver_->count() > static_cast<int>(db::kAliasFileDrivers.size())) {
        driver_->removeItem(driver_->count() - 1);
    }
    // An empty driver selects the first entry. MatchFixedString matches case-insensitively, so
    // "sqlite" in the file selects the SQLITE entry.
    int index = shown.driver.empty() ? 0 : driver_->findText(Q(shown.driver), Qt::MatchFixedString);
    // An unlisted driver is appended after the known ones. IsKnownDriver is false for its index.
    if (index < 0) {
        driver_->addItem(Q(shown.driver));
        index = driver_->count() - 1;
    }
    driver_->setCurrentIndex(index);
    // setCurrentIndex emits nothing when the index does not change, so the field states are
    // updated explicitly here.
    driverChanged();
    if (!shown.name.empty()) {
        const int test = testAlias_->findText(Q(shown.name), Qt::MatchFixedString);
        if (test >= 0) testAlias_->setCurrentIndex(test);
    }
}

void AliasEditor::driverChanged() {
    // For a known SQLITE driver, only the path is enabled. For a known non-SQLite driver, only
    // server, port and database are enabled. For an unlisted driver, every field is enabled, since
    // the editor cannot tell which ones it uses.
    const bool known = IsKnownDriver(driver_->currentIndex());
    const bool sqlite = known && IsSqlite(driver_->currentText());
    for (QWidget* w : {static_cast<QWidget*>(server_), static_cast<QWidget*>(port_),
                       static_cast<QWidget*>(database_)}) {
        w->setEnabled(!known || !sqlite);
    }
    path_->setEnabled(!known || sqlite);
    pathButton_->setEnabled(!known || sqlite);
}

void AliasEditor::choosePath() {
    // The file dialog opens in the folder of the current path. An empty start leaves the choice of
    // folder to the dialog.
    const QString start = path_->text().isEmpty() ? QString() : QFileInfo(path_->text()).path();
    const QString chosen = QFileDialog::getOpenFileName(
        this, QStringLiteral("SQLite 資料庫檔案"), start,
        QStringLiteral("SQLite (*.db *.sqlite *.sqlite3 *.db3);;* (*)"));
    if (!chosen.isEmpty()) path_->setText(chosen);
}

// Follows the same rules as driverChanged: fields that are disabled stay empty in the result. For
// example, a SQLITE alias gets no server, port or database even if those boxes still hold text.
db::AliasFields AliasEditor::formFields() const {
    db::AliasFields a;
    a.name = S(name_->text().trimmed());
    a.driver = S(driver_->currentText());
    const bool known = IsKnownDriver(driver_->currentIndex());
    const bool sqlite = known && IsSqlite(driver_->currentText());
    if (!known || !sqlite) {
        a.server = S(server_->text().trimmed());
        a.port = S(port_->text().trimmed());
        a.database = S(database_->text().trimmed());
    }
    if (!known || sqlite) a.path = S(path_->text().trimmed());
    return a;
}

QString AliasEditor::selectedAlias() const {
    const int row = aliasList_->currentRow();
    // Returns an empty string when no row is selected. Callers use that to refuse save and remove.
    return row >= 0 && row < static_cast<int>(aliases_.size()) ? Q(aliases_[row].name) : QString();
}

void AliasEditor::addClicked() {
    const db::AliasFields alias = formFields();
    // On failure, the form keeps what was typed and only the message changes. On success, reload
    // reselects the new alias by name.
    if (Status s = db::AddAlias(file_, alias); !s.ok()) {
        setMessage(message_, Q(s.message()), true);
        return;
    }
    reload(Q(alias.name));
    setMessage(message_, QStringLiteral("已新增別名 %1。").arg(Q(alias.name)), false);
}

void AliasEditor::saveClicked() {
    // The alias is looked up by its stored name while the form's name is written as the new one,
    // so a save can rename it. reload then selects the new name.
    const QString old = selectedAlias();
    if (old.isEmpty()) {
        setMessage(message_, QStringLiteral("請先在清單中選擇要儲存的別名。"), true);
        return;
    }
    const db::AliasFields form = formFields();
    db::AliasChange change;
    change.name = form.name;
    // A driver the editor cannot give stays as the file has it.
    if (IsKnownDriver(driver_->currentIndex())) change.driver = form.driver;
    change.server = form.server;
    change.port = form.port;
    change.database = form.database;
    change.path = form.path;
    if (Status s = db::ChangeAlias(file_, S(old), change); !s.ok()) {
        setMessage(message_, Q(s.message()), true);
        return;
    }
    reload(Q(form.name));
    setMessage(message_, QStringLiteral("已儲存別名 %1。").arg(Q(form.name)), false);
}

void AliasEditor::removeClicked() {
    const QString alias = selectedAlias();
    if (alias.isEmpty()) return;
    const auto answer = QMessageBox::question(
        this, windowTitle(), QStringLiteral("刪除別名 %1？使用它的工作將無法執行。").arg(alias));
    // Any answer other than Yes, including closing the box, leaves the file untouched.
    if (answer != QMessageBox::Yes) return;
    if (Status s = db::RemoveAlias(file_, S(alias)); !s.ok()) {
        setMessage(message_, Q(s.message()), true);
        return;
    }
    // No name is passed, so the first remaining alias is selected.
    reload();
    setMessage(message_, QStringLiteral("已刪除別名 %1。").arg(alias), false);
}

void AliasEditor::fillDataSources() {
    dataSources_->clear();
    for (const db::OdbcDataSource& source : db::OdbcDataSources()) {
        auto* item = new QTreeWidgetItem(dataSources_);
        item->setText(0, Q(source.name));
        item->setText(1, Q(source.driver));
        item->setText(2, Q(source.file));
        // The tooltip on the file column shows whether the source belongs to the user or to the
        // system.
        item->setToolTip(
            2, source.user ? QStringLiteral("使用者的資料來源") : QStringLiteral("系統的資料來源"));
    }
}

void AliasEditor::fillTestAliases(const QString& select) {
    // With no name given, the test box keeps its current choice across the refill.
    const QString current = select.isEmpty() ? testAlias_->currentText() : select;
    testAlias_->clear();
    QStringList names;
    for (const db::AliasFields& a : aliases_) names << Q(a.name);
    // A data source that an alias of the file hides is that alias.
    for (int i = 0; i < dataSources_->topLevelItemCount(); ++i) {
        const QString source = dataSources_->topLevelItem(i)->text(0);
        // The check ignores case, so an alias "SHOP" hides a source named "Shop".
        if (!names.contains(source, Qt::CaseInsensitive)) names << source;
    }
    testAlias_->addItems(names);
    const int index = testAlias_->findText(current, Qt::MatchFixedString);
    // If the earlier choice has gone, the first entry is selected.
    testAlias_->setCurrentIndex(index >= 0 ? index : 0);
}

void AliasEditor::testClicked() {
    const QString alias = testAlias_->currentText();
    // The box is empty only when there are neither aliases nor data sources.
    if (alias.isEmpty()) {
        setMessage(testResult_, QStringLiteral("沒有可測試的別名。"), true);
        return;
    }
    tables_->clear();
    // Disabled until showTestOutcome runs, so this editor cannot start a second test while one is
    // pending.
    testButton_->setEnabled(false);
    setMessage(testResult_, QStringLiteral("正在連線到 %1…").arg(alias), false);

    // The worker owns copies of what it needs and leaves its outcome in a
    // shared block; the result reaches this editor through a queued
    // connection, which Qt drops when the editor is gone first.
    auto outcome = std::make_shared<TestOutcome>();
    auto* worker = QThread::create(
        [outcome, name = S(alias), user = S(user_->text()), password = S(password_->text())] {
            auto tables = db::ListAliasTables("CorvaneAliasEditor", name, user, password);
            if (tables.ok()) {
                outcome->ok = true;
                for (const db::TableRef& t : *tables) outcome->tables << Q(t.text());
            } else {
                outcome->error = Q(tables.status().message());
            }
            // Lowered after the outcome has been written and before the thread finishes.
            --g_testsRunning;
        });
    connect(worker, &QThread::finished, this,
            [this, alias, outcome] { showTestOutcome(alias, *outcome); });
    // Frees the QThread object once it has finished. No other code deletes it.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // Raised before start, so the count is never behind a thread that is already running.
    ++g_testsRunning;
    worker->start();
}

// Puts the button and table list back in their idle state, whatever the outcome.
void AliasEditor::showTestOutcome(const QString& alias, const TestOutcome& outcome) {
    testButton_->setEnabled(true);
    tables_->clear();
    if (outcome.ok) {
        tables_->addItems(outcome.tables);
        setMessage(
            testResult_,
            QStringLiteral("已連線到 %1：%2 個資料表。").arg(alias).arg(outcome.tables.size()),
            false);
    } else {
        setMessage(testResult_, outcome.error, true);
    }
    // Emitted after both success and failure, once the result is on screen.
    Q_EMIT testFinished();
}

void AliasEditor::setMessage(QLabel* label, const QString& text, bool error) {
    label->setText(text);
    // Errors are shown in red. Other messages clear the style sheet, so an earlier red does not
    // carry over.
    label->setStyleSheet(error ? QStringLiteral("color: #b00020;") : QString());
}

}  // namespace corvane::app
