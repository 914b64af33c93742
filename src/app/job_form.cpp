/*
 * Builds one job form, backup or restore, and moves a job between the form and the job table's
 * field maps. The constructor lays out the name, type, schedule, database, folder, user and
 * password rows; only a backup form also gets retention and the option boxes, which stay null on a
 * restore form. load fills the widgets from text and flag maps under loading_, which silences the
 * handlers that react to user changes. change reads the widgets back in table order. Type changes
 * redraw the schedule area through followType, and leaving the folder box may offer to create the
 * folder.
 */
#include "app/job_form.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/message_boxes.h"
#include "db/alias_params.h"
#include "db/engine_kind.h"
#include "jobs/job_lists.h"
#include "jobs/job_table.h"

namespace corvane::app {

namespace {

// Builds the QString from the view's pointer and length, so the view need not end in a null
// character.
QString Q(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The database list: the aliases, read afresh each time it opens.
class AliasBox final : public QComboBox {
public:
    using QComboBox::QComboBox;
    // The list is rebuilt only as the popup opens, so aliases added meanwhile in the alias editor
    // show up without a refresh.
    void showPopup() override {
        const QString typed = currentText();
        clear();
        for (const std::string& name : db::AliasSession::Default().aliasNames()) {
            addItem(Q(name));
        }
        // clear() also empties the edit text, so the text typed before the popup is put back.
        setCurrentText(typed);
        QComboBox::showPopup();
    }
};

// Appends in list order; the position of each entry is what followType and the name-to-type link
// rely on.
void Fill(QComboBox* box, jobs::TextList list) {
    for (std::string_view item : list) box->addItem(Q(item));
}

// Sets a box to a value; an editable box takes any text, a fixed one only
// an entry of its list.
void Show(QComboBox* box, const std::string& value) {
    // findText matches the whole text exactly; a value found nowhere leaves a fixed box on its
    // current entry.
    const int at = box->findText(Q(value));
    if (at >= 0) {
        box->setCurrentIndex(at);
    } else if (box->isEditable()) {
        box->setEditText(Q(value));
    }
}

}  // namespace

// restore decides which widgets exist at all, so every backup-only member must be checked against
// restore_ or null before use.
JobForm::JobForm(bool restore, const i18n::TMemos& messages, QWidget* parent)
    : QWidget(parent), restore_(restore), messages_(messages) {
    setObjectName(restore ? QStringLiteral("RestoreForm") : QStringLiteral("BackupForm"));
    // The kind chooses which job names and types the first two boxes offer.
    const jobs::JobKind kind = restore ? jobs::JobKind::kRestore : jobs::JobKind::kBackup;
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(4, 4, 4, 4);
    grid->setVerticalSpacing(5);
    auto label = [this](const char* text) { return new QLabel(QString::fromUtf8(text), this); };

    // The name box takes free text, and NoInsert keeps typed names out of its list.
    name_ = choice("JobNameBox", /*editable=*/true);
    Fill(name_, jobs::JobNamesOf(kind));
    type_ = choice("JobTypeBox");
    Fill(type_, jobs::TypesOf(kind));
    grid->addWidget(label("工作名稱"), 0, 0);
    grid->addWidget(name_, 0, 1);
    grid->addWidget(label("工作型態"), 0, 2);
    grid->addWidget(type_, 0, 3);

    // The schedule area: caption, the day it falls on, and the time.
    auto* schedule = new QHBoxLayout;
    scheduleCaption_ = new QLabel(this);
    scheduleCaption_->setObjectName(QStringLiteral("ScheduleCaption"));
    week_ = choice("WeekBox");
    Fill(week_, jobs::kWeekdays);
    day_ = choice("DayBox");
    Fill(day_, jobs::kDays);
    dayUnit_ = label(jobs::kDayCaption.data());
    startMinutes_ = choice("StartMinutesBox");
    Fill(startMinutes_, jobs::kStartMinutes);
    afterUnit_ = label(jobs::kMinutesAfterCaption.data());
    hour_ = choice("HourBox");
    Fill(hour_, jobs::kHours);
    colon_ = label(":");
    minute_ = choice("MinuteBox");
    Fill(minute_, jobs::kMinutes);
    // The widgets go into the row in this order; followType only shows or hides them and never
    // moves them.
    for (QWidget* w :
         std::initializer_list<QWidget*>{scheduleCaption_, week_, day_, dayUnit_, startMinutes_,
                                         afterUnit_, hour_, colon_, minute_}) {
        schedule->addWidget(w);
    }
    schedule->addStretch(1);
    grid->addLayout(schedule, 1, 1, 1, 3);
    scheduleLabel_ = label("排程");
    grid->addWidget(scheduleLabel_, 1, 0);

    // Editable, so an alias not yet in the list can be typed; NoInsert keeps typed text from being
    // added to the list.
    database_ = new AliasBox(this);
    database_->setObjectName(QStringLiteral("DatabaseBox"));
    database_->setEditable(true);
    database_->setInsertPolicy(QComboBox::NoInsert);
    aliases_ = new QPushButton(QStringLiteral("ODBC"), this);
    aliases_->setObjectName(QStringLiteral("AliasButton"));
    auto* dbRow = new QHBoxLayout;
    dbRow->addWidget(database_, 1);
    dbRow->addWidget(aliases_);
    grid->addWidget(label("資料庫名稱"), 2, 0);
    grid->addLayout(dbRow, 2, 1);
    user_ = new QLineEdit(this);
    user_->setObjectName(QStringLiteral("UserEdit"));
    // The length caps come from the job table's limits, so a typed value never needs cutting at
    // the save.
    user_->setMaxLength(static_cast<int>(jobs::kMaxUserNameChars));
    grid->addWidget(label("使用者名稱"), 2, 2);
    grid->addWidget(user_, 2, 3);

    path_ = new QLineEdit(this);
    path_->setObjectName(QStringLiteral("PathEdit"));
    path_->setMaxLength(static_cast<int>(jobs::kMaxPathChars));
    auto* folder = new QPushButton(QStringLiteral("..."), this);
    folder->setObjectName(QStringLiteral("FolderButton"));
    folder->setFixedWidth(28);
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(path_, 1);
    pathRow->addWidget(folder);
    grid->addWidget(label("資料夾"), 3, 0);
    grid->addLayout(pathRow, 3, 1, 1, 3);

    password_ = new QLineEdit(this);
    password_->setObjectName(QStringLiteral("PasswordEdit"));
    // The password is masked as it is typed.
    password_->setEchoMode(QLineEdit::Password);
    password_->setMaxLength(static_cast<int>(jobs::kMaxPasswordChars));
    grid->addWidget(label("密碼"), 4, 0);
    grid->addWidget(password_, 4, 1);
    // Retention and the option boxes exist on a backup form only; on a restore form they stay
    // null.
    if (!restore) {
        retention_ = choice("RetentionBox");
        Fill(retention_, jobs::kRetention);
        grid->addWidget(label("備份保留天數"), 4, 2);
        grid->addWidget(retention_, 4, 3);
        auto* flags = new QGridLayout;
        auto flag = [this](const char* text, const char* name) {
            auto* box = new QCheckBox(QString::fromUtf8(text), this);
            box->setObjectName(QString::fromLatin1(name));
            return box;
        };
        autoDir_ = flag("依日期自動編目錄", "AutoDirBox");
        autoShut_ = flag("備份後關機", "AutoShutBox");
        compress_ = flag("在主機壓縮", "CompressBox");
        oneArchive_ = flag("壓縮", "OneArchiveBox");
        bcpNative_ = flag("SQL字元(BCP-N)", "BcpNativeBox");
        flags->addWidget(autoDir_, 0, 0);
        flags->addWidget(autoShut_, 0, 1);
        flags->addWidget(oneArchive_, 0, 2);
        flags->addWidget(compress_, 1, 0);
        flags->addWidget(bcpNative_, 1, 1);
        grid->addLayout(flags, 5, 0, 1, 4);
        connect(compress_, &QCheckBox::clicked, this, [this] { compressClicked(); });
        // A backup job's name picks the type at its place.
        connect(name_, &QComboBox::currentIndexChanged, this, [this](int at) {
            // Skipped while loading, so a loaded job keeps its own stored type; for example,
            // choosing the name at place 2 selects the type at place 2 only when the type list has
            // at least three entries.
            if (!loading_ && at >= 0 && at < type_->count()) type_->setCurrentIndex(at);
        });
    }
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    grid->setRowStretch(6, 1);

    // Every type change, by the user or by load, redraws the schedule area.
    connect(type_, &QComboBox::currentIndexChanged, this, [this] { followType(); });
    connect(path_, &QLineEdit::editingFinished, this, [this] { pathEdited(); });
    // A SQL Server database is copied in the bulk-copy tool's native mode
    // unless the user says otherwise.
    if (bcpNative_) {
        // Only a backup form has bcpNative_, so a restore form never gets this link; during load
        // the stored SQLBCP_N flag rules instead.
        connect(database_, &QComboBox::currentTextChanged, this, [this](const QString& alias) {
            if (!loading_ &&
                db::DetectEngineKind(alias.trimmed().toStdString()) == db::EngineKind::kMsSql) {
                bcpNative_->setChecked(true);
            }
        });
    }
    connect(folder, &QPushButton::clicked, this, [this] { chooseFolder(); });
    // Sets the schedule area for the type the box starts on, before any job is loaded.
    followType();
}

// Every choice box shows up to 12 entries before scrolling; an editable one never adds typed text
// to its list.
QComboBox* JobForm::choice(const char* name, bool editable) {
    auto* box = new QComboBox(this);
    box->setObjectName(QString::fromLatin1(name));
    box->setEditable(editable);
    if (editable) box->setInsertPolicy(QComboBox::NoInsert);
    box->setMaxVisibleItems(12);
    return box;
}

// Relies on the order of the types list: index 0 daily, 1 weekly, 2 monthly, 3 immediate, 4 at
// start.
void JobForm::followType() {
    // Positions: daily, weekly, monthly, immediate, at start.
    const int kind = type_->currentIndex();
    // Index 1, for example, shows the caption, the weekday box and the hour:minute row; index 3 or
    // no selection (-1) hides the whole area and its label.
    const bool daily = kind == 0, weekly = kind == 1, monthly = kind == 2, atStart = kind == 4;
    const char* caption = daily     ? "每天的"
                          : weekly  ? jobs::kWeeklyCaption.data()
                          : monthly ? jobs::kMonthlyCaption.data()
                          : atStart ? jobs::kAtStartCaption.data()
                                    : "";
    scheduleCaption_->setText(QString::fromUtf8(caption));
    scheduleCaption_->setVisible(daily || weekly || monthly || atStart);
    scheduleLabel_->setVisible(daily || weekly || monthly || atStart);
    week_->setVisible(weekly);
    day_->setVisible(monthly);
    dayUnit_->setVisible(monthly);
    startMinutes_->setVisible(atStart);
    afterUnit_->setVisible(atStart);
    // Only the three calendar types run at a clock time; an at-start job uses its minutes-after
    // box instead.
    const bool timed = daily || weekly || monthly;
    hour_->setVisible(timed);
    colon_->setVisible(timed);
    minute_->setVisible(timed);
}

// A field missing from the maps reads as "" or false, so a partial map leaves boxes empty or
// unchecked rather than failing.
void JobForm::load(const std::map<std::string, std::string>& text,
                   const std::map<std::string, bool>& flags) {
    // Set for the whole load, so the name, database and folder handlers do not react to values
    // being shown.
    loading_ = true;
    auto value = [&text](const char* field) {
        auto it = text.find(field);
        return it == text.end() ? std::string() : it->second;
    };
    Show(name_, value("PRONAME"));
    Show(type_, value("TYPES"));
    Show(week_, value("WEEK"));
    // Days are stored as the list shows them ("1" to "31", "月底"); a new
    // job's day of the month comes with a leading zero.
    std::string day = value("DY");
    // "05" becomes "5", while "10", a single "0" and longer values such as "月底" stay as they are.
    if (day.size() == 2 && day[0] == '0') day.erase(0, 1);
    Show(day_, day);
    Show(hour_, value("HR"));
    Show(minute_, value("MN"));
    Show(startMinutes_, value("BMN"));
    // Set as edit text, not looked up, so an alias that no longer exists still shows as stored.
    database_->setEditText(Q(value("DBNAME")));
    path_->setText(Q(value("PATH")));
    user_->setText(Q(value("USERNAME")));
    // The stored password never reaches the box; the placeholder only tells whether the job has
    // one.
    password_->clear();
    password_->setPlaceholderText(value("PASSWORD").empty() ? QString() : QStringLiteral("*****"));
    if (!restore_) {
        Show(retention_, value("RECVOID"));
        auto flag = [&flags](const char* field) {
            auto it = flags.find(field);
            return it != flags.end() && it->second;
        };
        autoDir_->setChecked(flag("AUTODIR"));
        autoShut_->setChecked(flag("AUTOSHUT"));
        compress_->setChecked(flag("COMPRESS"));
        oneArchive_->setChecked(flag("COMP1"));
        bcpNative_->setChecked(flag("SQLBCP_N"));
    }
    // Called directly because Show leaves the index unchanged when the type matches, and then no
    // signal fires.
    followType();
    loading_ = false;
}

// Values are appended in the order the table expects, so PRONAME is always put before TYPES.
jobs::JobChange JobForm::change() const {
    jobs::JobChange c;
    c.restore = restore_;
    auto put = [&c](const char* field, const QString& v) {
        c.values.emplace_back(field, v.toStdString());
    };
    put("PRONAME", name_->currentText());
    put("TYPES", type_->currentText());
    put("WEEK", week_->currentText());
    // Hidden boxes are still read, so every schedule field is written whatever the type.
    put("DY", day_->currentText());
    put("HR", hour_->currentText());
    put("MN", minute_->currentText());
    put("BMN", startMinutes_->currentText());
    // The database and folder are trimmed; the user name goes as typed.
    put("DBNAME", database_->currentText().trimmed());
    put("PATH", path_->text().trimmed());
    put("USERNAME", user_->text());
    if (!restore_) {
        put("RECVOID", retention_->currentText());
        c.flags["AUTODIR"] = autoDir_->isChecked();
        c.flags["AUTOSHUT"] = autoShut_->isChecked();
        c.flags["COMPRESS"] = compress_->isChecked();
        c.flags["COMP1"] = oneArchive_->isChecked();
        c.flags["SQLBCP_N"] = bcpNative_->isChecked();
    }
    // An empty box leaves c.password unset, so the job keeps the password it already has.
    if (!password_->text().isEmpty()) c.password = password_->text().toStdString();
    return c;
}

// Runs on editingFinished and from chooseFolder; only a path the user changed that is not an
// existing folder reaches the question.
void JobForm::pathEdited() {
    // A folder that is not there is offered for creation at once (and once
    // more at the save); the edit goes on either way.
    const QString path = path_->text().trimmed();
    // isModified is false after setText, so paths put in by load never trigger the question.
    if (loading_ || path.isEmpty() || !path_->isModified() || QFileInfo(path).isDir()) return;
    // Leaving the box for the save button: the save asks.
    if (const QWidget* next = QApplication::focusWidget();
        next && next->objectName() == QLatin1String("SaveJobButton")) {
        return;
    }
    // Cleared before asking, so a second editingFinished, such as the one when the dialog takes
    // focus, does not ask again.
    path_->setModified(false);
    const QString question =
        QLatin1Char('"') + path + QLatin1Char('"') + Q(messages_.ValueOf("S_DirectNotFound"));
    // mkpath is only tried after a yes, and it also creates missing parent folders; a refusal
    // leaves the path in the box.
    if (ConfirmBox(this, question) && !QDir().mkpath(path)) {
        ErrorBox(this, QStringLiteral("\"%1\" could not be made").arg(path));
    }
}

// Runs only when the box has just been turned on and the database alias is detected as MySQL;
// otherwise nothing is shown.
void JobForm::compressClicked() {
    // Exporting through the server needs the program on the database host.
    if (!compress_->isChecked()) return;
    const std::string alias = database_->currentText().trimmed().toStdString();
    if (db::DetectEngineKind(alias) != db::EngineKind::kMySql) return;
    NoticeBox(this, QStringLiteral("\n  ") + Q(messages_.ValueOf("S_NeedServer")) +
                        QStringLiteral("  \n"));
}

// The dialog opens on the folder in the box; a cancelled dialog returns "" and nothing changes.
void JobForm::chooseFolder() {
    const QString chosen = QFileDialog::getExistingDirectory(this, QString(), path_->text(),
                                                             QFileDialog::ShowDirsOnly);
    if (!chosen.isEmpty()) {
        path_->setText(chosen);
        // setText clears the modified flag, so it is set again here; otherwise pathEdited would
        // return without offering to create the folder.
        path_->setModified(true);
        pathEdited();
    }
}

}  // namespace corvane::app
