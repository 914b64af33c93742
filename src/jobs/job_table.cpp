/*
 * Keeps the jobs of BackUpWork.Cds in an in-memory dataset, edits one row at a time through a
 * buffer, and writes the whole table back after each post or delete. An edit opens with newJob or
 * editRow. Each setField call is then followed by applyRules, which keeps the derived fields in
 * step. post derives DBDESC and TM and checks the required fields. afterChange sorts by DATECR,
 * seals clear passwords, keeps the previous file beside the new one, saves and rebuilds the
 * scheduler snapshot. load replays the stored rows through the same edit path with loading_ set,
 * salvages a damaged file, and writes nothing until the recovered rows are accepted.
 */
#include "jobs/job_table.h"

#include <xxhash.h>

#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>

#include "dataset/cds_format.h"
#include "dataset/cds_reader.h"
#include "dataset/cds_salvage.h"
#include "dataset/dataset_file.h"
#include "db/engine_kind.h"
#include "jobs/job_lists.h"
#include "util/atomic_file.h"
#include "util/file_ops.h"
#include "util/paths.h"
#include "util/text.h"

namespace corvane::jobs {

namespace {

using dataset::DateTime;
using dataset::FieldDef;
using dataset::FieldDefs;
using dataset::FieldType;
using dataset::Record;
using dataset::Time;
using dataset::Value;

// Returned by reference for any out-of-range row or unknown field, so callers always get a valid
// Value.
const Value kNull;

constexpr std::string_view kTableFile = "BackUpWork.Cds";
// Blocks of one or two jobs each: a damaged byte costs the jobs of its
// block, and the blocks around it are read back (SalvageCdsFile).
constexpr std::size_t kTableBlockBytes = dataset::cds::kMinBlockBytes;
constexpr std::string_view kTableName = "BackUpWork";
// Read on every call to excludedTables; while the file is absent, the shipped list is used.
constexpr std::string_view kExcludedFile = "BackExtra.txt";

// Pairs a stored field definition with the label JobFieldLabel gives for it; an empty label gives
// that function nothing to show.
struct Column {
    FieldDef def;
    std::string_view label;
};

// The order here is the field order of the dataset and of every file written, since JobFields is
// built from it.
const std::vector<Column>& Columns() {
    static const std::vector<Column> columns = {
        {{"PRONAME", FieldType::ftString, 14}, "備份工作名稱"},
        {{"DATECR", FieldType::ftDateTime}, "建立日期"},
        {{"TPS", FieldType::ftInteger}, ""},
        {{"TYPES", FieldType::ftString, 8}, "工作型態"},
        {{"BTYPES", FieldType::ftInteger}, ""},
        {{"DBDESC", FieldType::ftString, 30}, "說明"},
        {{"DBNAME", FieldType::ftString, kMaxAliasNameChars, 0, 0, true}, "資料庫名稱"},
        {{"DBTYPE", FieldType::ftString, 10}, ""},
        {{"LASTBACK", FieldType::ftString, 30}, "上次執行結果"},
        {{"PATH", FieldType::ftString, kMaxPathChars, 0, 0, true}, "資料夾"},
        {{"USERNAME", FieldType::ftString, kMaxUserNameChars}, "使用者名稱"},
        {{"PASSWORD", FieldType::ftString, kPasswordFieldSize}, "密碼"},
        {{"WEEK", FieldType::ftString, 3}, ""},
        {{"HR", FieldType::ftString, 2}, ""},
        {{"MN", FieldType::ftString, 2}, ""},
        {{"DY", FieldType::ftString, 4}, ""},
        {{"AUTODIR", FieldType::ftBoolean}, ""},
        {{"NEEDDO", FieldType::ftBoolean}, ""},
        {{"TM", FieldType::ftTime}, ""},
        {{"AUTOSHUT", FieldType::ftBoolean}, ""},
        {{"RECVOID", FieldType::ftString, 6}, "備份保留天數"},
        {{"DOINDEX", FieldType::ftBoolean}, ""},
        {{"COMPRESS", FieldType::ftBoolean}, "壓縮"},
        {{"COMP1", FieldType::ftBoolean}, "壓成一個檔案"},
        {{"BMN", FieldType::ftInteger}, ""},
        {{"SQLBCP_N", FieldType::ftBoolean}, "SQL字元(BCP)"},
    };
    return columns;
}

// The fields the program fills with its own short summaries (the schedule's
// description, the last run's result): these are cut to fit.
bool IsSummaryField(std::string_view name) {
    return name == "DBDESC" || name == "LASTBACK";
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so a three-byte CJK character
// counts once.
std::size_t CharCount(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// NULL reads as empty text, so callers cannot tell NULL from "".
std::string TextOf(const Value& v) {
    return v.isNull() ? std::string() : v.toText();
}

// Any non-integer value, NULL included, gives ifNull; the int64 is narrowed to int.
int IntOf(const Value& v, int ifNull) {
    if (const std::int64_t* i = v.asInt()) return static_cast<int>(*i);
    return ifNull;
}

// Empty means NULL or an empty string; a non-string value such as 0 or false is not empty.
bool IsEmptyValue(const Value& v) {
    return v.isNull() || (v.asString() && v.asString()->empty());
}

// Pads to two digits: 7 gives "07", and 12 stays "12".
std::string TwoDigits(int n) {
    std::string s = std::to_string(n);
    return s.size() < 2 ? "0" + s : s;
}

// One or two digits with a value up to `max`, as the time conversion reads them.
std::optional<int> TimePart(std::string_view text, int max) {
    // Rejects empty text and text longer than two characters: "7" gives 7, while "60" with max 59
    // gives nullopt.
    if (text.empty() || text.size() > 2) return std::nullopt;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n > max) return std::nullopt;
    return n;
}

// Always returns at least one part: "a,,b" gives "a", "" and "b", and "" gives a single empty
// part.
std::vector<std::string> SplitAtCommas(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // When no comma is left, comma is npos and substr takes the rest of the text.
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

// A leading "~" of a path stands for the home folder.
std::string ExpandHome(const std::string& path) {
    // Only "~" and "~/..." are expanded; "~user" is left as it is.
    if (path == "~" || path.starts_with("~/")) return util::HomeFolder() + path.substr(1);
    return path;
}

}  // namespace

const FieldDefs& JobFields() {
    // Built once on first use; every JobTable's dataset uses these same definitions.
    static const FieldDefs fields = [] {
        FieldDefs f;
        for (const Column& c : Columns()) f.push_back(c.def);
        return f;
    }();
    return fields;
}

std::string_view JobFieldLabel(std::string_view field) {
    for (const Column& c : Columns()) {
        // Field names match without regard to ASCII case, and an unknown field gives an empty
        // label.
        if (util::EqualsIgnoringAsciiCase(c.def.name, field)) return c.label;
    }
    return {};
}

// Assembles DBDESC as S_At + schedule + extra + half-day + time + action, cut to 30 characters,
// the size of DBDESC.
std::string JobDescription(const i18n::TMemos& messages, const JobDescriptionInput& in) {
    std::string action;
    if (in.kind == JobKind::kBackup) action = messages.ValueOf("S_Backup");
    if (in.kind == JobKind::kRestore) action = messages.ValueOf("S_Restore");
    // The comparison is on text, which works for the two-digit hours of kHours: "09" gives S_Am,
    // and "12" or later gives S_Pm.
    const std::string half = in.hr < "12" ? messages.ValueOf("S_Am") : messages.ValueOf("S_Pm");
    const std::string clock = in.hr + ":" + in.mn;
    std::string schedule, extra, halfPart, time;
    switch (in.schedule) {
        case ScheduleKind::kDaily:
            schedule = messages.ValueOf("S_PerDay");
            halfPart = half;
            time = clock;
            break;
        case ScheduleKind::kWeekly:
            schedule = std::string(kWeeklyCaption) + in.week;
            halfPart = half;
            time = clock;
            break;
        case ScheduleKind::kMonthly:
            schedule = std::string(kMonthlyCaption) + in.dy + std::string(kDayCaption);
            halfPart = half;
            time = clock;
            break;
        // An at-start job has no clock time and no half-day; it reads as the start caption, then
        // BMN, then the minutes-after caption.
        case ScheduleKind::kAtStart:
            schedule = std::string(kAtStartCaption);
            extra = " " + std::to_string(in.bmn);
            time = std::string(kMinutesAfterCaption);
            break;
        // Immediate and unknown schedules get no description.
        default:
            return {};
    }
    // Only an empty S_PerDay lookup can leave schedule empty here; it also gives no description.
    if (schedule.empty()) return {};
    return util::CutToCharacters(
        messages.ValueOf("S_At") + schedule + extra + " " + halfPart + time + " " + action, 30);
}

// The dataset starts with the job fields and no rows; nothing is read until load.
JobTable::JobTable(std::string dataFolder, Clock& clock, JobPrompts& prompts, i18n::TMemos messages,
                   std::string defaultDbName)
    : dataFolder_(std::move(dataFolder)),
      clock_(clock),
      prompts_(prompts),
      messages_(std::move(messages)),
      defaultDbName_(std::move(defaultDbName)),
      data_(JobFields()) {}

std::string JobTable::tablePath() const {
    return (std::filesystem::path(dataFolder_) / kTableFile).string();
}

// ---- Reading rows

const Value& JobTable::value(int row, std::string_view field) const {
    // Rows are 1-based; row 0, a row past the end and an unknown field all return kNull.
    const int f = data_.fieldIndex(field);
    if (row < 1 || row > rowCount() || f < 0) return kNull;
    return data_.record(static_cast<std::size_t>(row - 1))[static_cast<std::size_t>(f)];
}

std::string JobTable::text(int row, std::string_view field) const {
    return TextOf(value(row, field));
}

std::string JobTable::shownText(int row, std::string_view field) const {
    const Value& v = value(row, field);
    // A set password shows a fixed mask, never its stored or sealed text.
    if (util::EqualsIgnoringAsciiCase(field, "PASSWORD")) {
        return IsEmptyValue(v) ? std::string() : std::string("*****");
    }
    // A date-time is shown as MM/DD HH:mm with the year and seconds dropped, so 3 March at 14:05
    // gives "03/03 14:05".
    if (const DateTime* t = v.asDateTime()) {
        int y;
        unsigned m, d;
        t->date().toYmd(&y, &m, &d);
        // Whole minutes since midnight: micros divided by the microseconds in a minute.
        const std::int64_t minutes = t->time().micros / (60 * dataset::kMicrosPerSecond);
        return TwoDigits(static_cast<int>(m)) + "/" + TwoDigits(static_cast<int>(d)) + " " +
               TwoDigits(static_cast<int>(minutes / 60)) + ":" +
               TwoDigits(static_cast<int>(minutes % 60));
    }
    return TextOf(v);
}

std::string JobTable::jobName(int row) const {
    return "job " + std::to_string(row) + " (" + text(row, "PRONAME") + ", alias \"" +
           text(row, "DBNAME") + "\")";
}

// Opened on first need and kept in box_ from const methods. A failed open is not cached, so the
// next call tries again.
Result<const SecretBox*> JobTable::secretBox() const {
    if (!box_) {
        Result<SecretBox> opened = SecretBox::Open();
        if (!opened.ok()) return opened.status();
        box_.emplace(std::move(*opened));
    }
    return &*box_;
}

// A sealed password is opened with the secret box, and every error names the job.
Result<std::string> JobTable::clearPassword(int row) const {
    if (row < 1 || row > rowCount()) {
        return Status::InvalidArgument("there is no job " + std::to_string(row));
    }
    const std::string stored = text(row, "PASSWORD");
    // A value from a hand-made or older file is still clear until the next write.
    if (stored.empty() || !IsSealed(stored)) return stored;
    Result<const SecretBox*> box = secretBox();
    if (!box.ok()) return Status::Failed(jobName(row) + ": " + box.status().message());
    Result<std::string> clear = (*box)->open(stored);
    if (!clear.ok()) {
        return Status::Error(clear.status().code(), jobName(row) + ": " + clear.status().message());
    }
    return clear;
}

// ---- Editing

const Value& JobTable::editValue(std::string_view field) const {
    // Outside an edit there is no buffer, so NULL is returned.
    if (!data_.editing()) return kNull;
    return data_.value(field);
}

// Opens a buffer holding a new job's defaults. Plain fields are written raw so that no rule fires.
// Fields whose rules must derive another field go through setField.
void JobTable::appendWithDefaults() {
    data_.append();
    // 0 marks the buffer as an appended row rather than an edit of an existing one; storeLastBack
    // reads it to restore the edit.
    editedRow_ = 0;
    const QDateTime now = clock_.now();
    auto raw = [&](std::string_view field, const Value& v) { (void)data_.setValue(field, v); };
    // Booleans the Part leaves unset read as false; store them so.
    for (std::string_view f : {"NEEDDO", "AUTOSHUT", "COMPRESS", "COMP1", "SQLBCP_N"}) {
        raw(f, false);
    }
    // The creation stamp is the job's ID: one of its own even for jobs made
    // in the same microsecond (or a clock set back), still after the others.
    DateTime created = ToDatasetDateTime(now);
    const int datecr = data_.fieldIndex("DATECR");
    for (std::size_t i = 0; i < data_.recordCount(); ++i) {  // the new one is not among them yet
        const DateTime* t = data_.record(i)[static_cast<std::size_t>(datecr)].asDateTime();
        // For example, an existing job stamped at micros 500 and a clock reading 480 give the new
        // job 501.
        if (t && t->micros >= created.micros) created.micros = t->micros + 1;
    }
    raw("DATECR", created);
    (void)setField("PRONAME", kBackupJobNames[0]);
    (void)setField("TYPES", kBackupTypes[0]);
    raw("RECVOID", kDefaultRetention);
    raw("HR", TwoDigits(now.time().hour()));
    raw("DY", TwoDigits(now.date().day()));
    raw("MN", "00");
    raw("PATH", ExpandHome(message("S_DefBackPath")));  // no folder check
    (void)setField("DBNAME", defaultDbName_);
    raw("AUTODIR", true);
    raw("DOINDEX", true);
    raw("BMN", 3);
    // Sunday is entry 0 of S_Weeks; Qt counts Monday 1 .. Sunday 7.
    const std::vector<std::string> weeks = SplitAtCommas(message("S_Weeks"));
    // For example, Sunday (7) gives 0 and Monday (1) gives 1.
    const std::size_t day = static_cast<std::size_t>(now.date().dayOfWeek() % 7);
    // Cut to the three characters of WEEK, and skipped if S_Weeks has too few entries.
    if (day < weeks.size()) raw("WEEK", util::CutToCharacters(weeks[day], 3));
}

void JobTable::newJob(JobKind kind, std::string_view name, std::string_view types) {
    // Any edit in progress is dropped without saving.
    data_.cancel();
    appendWithDefaults();
    (void)setField("TPS", StoredNumber(kind));
    (void)setField("PRONAME", name);
    (void)setField("TYPES", types);
}

void JobTable::newBackupJob() {
    newJob(JobKind::kBackup, kBackupJobNames[0], kBackupTypes[0]);
}

void JobTable::newRestoreJob() {
    // A new restore job starts on the fourth entries, the immediate schedule.
    newJob(JobKind::kRestore, kRestoreJobNames[3], kRestoreTypes[3]);
}

Status JobTable::editRow(int row) {
    if (row < 1 || row > rowCount()) {
        return Status::InvalidArgument("there is no job " + std::to_string(row));
    }
    data_.cancel();
    if (Status s = data_.edit(static_cast<std::size_t>(row - 1)); !s.ok()) return s;
    editedRow_ = row;
    // Setting TYPES to its own value reruns the TYPES rule, so BTYPES is recomputed from the
    // stored PRONAME.
    return setField("TYPES", Value(data_.value("TYPES")));
}

Status JobTable::setField(std::string_view field, const Value& v) {
    if (!data_.editing()) return Status::InvalidArgument("no job is being edited");
    const int index = data_.fieldIndex(field);
    if (index < 0) {
        return Status::InvalidArgument("the job table has no field " + std::string(field));
    }
    const FieldDef& def = data_.fields()[static_cast<std::size_t>(index)];
    const std::string& name = def.name;
    // Strings are checked or cut in characters, not bytes.
    if (def.type == FieldType::ftString) {
        std::string t = TextOf(v);
        if (IsSummaryField(name)) {
            t = util::CutToCharacters(t, def.size);
        } else {
            // A stored value is used later as given (a folder, an alias, a
            // login): a cut one would name something else.
            const std::size_t limit = name == "PASSWORD" ? kMaxPasswordChars : def.size;
            if (const std::size_t chars = CharCount(t); chars > limit) {
                return Status::InvalidArgument(name + " holds at most " + std::to_string(limit) +
                                               " characters; this one has " +
                                               std::to_string(chars) + "; it was not stored");
            }
        }
        if (name == "PASSWORD" && !t.empty()) {
            Result<const SecretBox*> box = secretBox();
            if (!box.ok()) {
                return Status::Failed("PASSWORD was not stored: " + box.status().message());
            }
            // Only the sealed form enters the buffer.
            t = (*box)->seal(t);
        }
        // An empty text is no value, as in the dataset layer of the original.
        if (Status s =
                data_.setValue(static_cast<std::size_t>(index), t.empty() ? Value() : Value(t));
            !s.ok()) {
            return s;
        }
    } else if (Status s = data_.setValue(static_cast<std::size_t>(index), v); !s.ok()) {
        return s;
    }
    // Every accepted value runs its field's rules, which may set other fields in turn.
    return applyRules(name);
}

Status JobTable::applyRules(std::string_view field) {
    if (field == "TYPES") {
        // TPS 0 or an unknown number gives an empty list, so BTYPES becomes -1 (kNone).
        const JobKind kind = JobKindFromStored(IntOf(data_.value("TPS"), 0));
        return data_.setValue("BTYPES",
                              StoredNumber(ScheduleKindOf(kind, TextOf(data_.value("PRONAME")))));
    }
    if (field == "DBNAME") {
        (void)setField("DBTYPE", Value());
        switch (db::DetectEngineKind(TextOf(data_.value("DBNAME")))) {
            case db::EngineKind::kMySql:
                // "1", "2" and "3" are the stored DBTYPE codes, and setField on DBTYPE then runs
                // the DBTYPE rule.
                return setField("DBTYPE", "1");
            case db::EngineKind::kMsSql:
                return setField("DBTYPE", "2");
            case db::EngineKind::kParadox:
                return setField("DBTYPE", "3");
            default:
                return Status::Ok();
        }
    }
    if (field == "DBTYPE") {
        // Type "2" switches SQLBCP_N on; any other type leaves it as it was.
        if (TextOf(data_.value("DBTYPE")) == "2") return data_.setValue("SQLBCP_N", true);
        return Status::Ok();
    }
    if (field == "PATH") {
        // There are no prompts during load: rows from the file are taken without asking.
        if (!loading_) checkFolder(TextOf(data_.value("PATH")));
        return Status::Ok();
    }
    if (field == "COMPRESS") {
        const bool* on = data_.value("COMPRESS").asBool();
        // Warns only when compression is turned on for type "1", and never while loading.
        if (!loading_ && on && *on && TextOf(data_.value("DBTYPE")) == "1") {
            prompts_.notice("\n  " + message("S_NeedServer") + "  \n");
        }
    }
    return Status::Ok();
}

void JobTable::checkFolder(const std::string& path) {
    // An existing folder passes silently. Otherwise the user is asked, and a creation error is
    // shown as a notice, not returned.
    if (path.empty()) return;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return;
    if (!prompts_.ask("\"" + path + "\"" + message("S_DirectNotFound"))) return;
    std::filesystem::create_directories(path, ec);
    if (ec) prompts_.notice("\"" + path + "\": " + ec.message());
}

Status JobTable::chooseBackupJobName(std::string_view name) {
    if (Status s = setField("PRONAME", name); !s.ok()) return s;
    // The position is read back from the buffer, so it belongs to the value actually stored. A
    // name not in the list keeps the current TYPES but still reruns its rule.
    const int pos = PositionIn(kBackupJobNames, TextOf(data_.value("PRONAME")));
    if (pos >= 0) return setField("TYPES", kBackupTypes[static_cast<std::size_t>(pos)]);
    return setField("TYPES", Value(data_.value("TYPES")));
}

Status JobTable::post() {
    if (!data_.editing()) return Status::InvalidArgument("no job is being edited");
    // The folder is checked again at post, so a PATH written raw, such as the default one, is
    // still offered for creation.
    if (!loading_) checkFolder(TextOf(data_.value("PATH")));

    JobDescriptionInput in;
    in.kind = JobKindFromStored(IntOf(data_.value("TPS"), 0));
    // A NULL BTYPES reads as -1 (kNone), which gets no description.
    in.schedule = ScheduleKindFromStored(IntOf(data_.value("BTYPES"), -1));
    in.hr = TextOf(data_.value("HR"));
    in.mn = TextOf(data_.value("MN"));
    in.week = TextOf(data_.value("WEEK"));
    in.dy = TextOf(data_.value("DY"));
    in.bmn = IntOf(data_.value("BMN"), 0);
    (void)setField("DBDESC", JobDescription(messages_, in));

    const std::optional<int> hour = TimePart(in.hr, 23);
    const std::optional<int> minute = TimePart(in.mn, 59);
    if (!hour || !minute) {
        return Status::InvalidArgument("'" + in.hr + ":" + in.mn + "' is not a valid time");
    }
    Time tm = Time::FromHms(*hour, *minute, 0);
    // An at-start job's TM is the minute it falls due: now plus BMN, wrapped past midnight. So
    // 23:58 with BMN 3 gives 00:01.
    if (in.schedule == ScheduleKind::kAtStart) {
        // The marker is set around the post of a run's result in storeLastBack, so that post
        // disarms the job instead of arming it again.
        if (enginePostMarker_ != 0) {
            tm = Time{};  // disarmed: it has run since the program started
        } else {
            const QTime now = clock_.now().time();
            // The double modulo keeps the result in 0..1439 even if BMN is negative.
            const int at = ((now.hour() * 60 + now.minute() + in.bmn) % 1440 + 1440) % 1440;
            tm = Time::FromHms(at / 60, at % 60, 0);
        }
    }
    (void)data_.setValue("TM", tm);

    // The required fields are checked after TM is written; a refusal leaves the buffer open for
    // correction.
    for (std::string_view required : {"DBNAME", "PATH"}) {
        if (IsEmptyValue(data_.value(required))) {
            return Status::InvalidArgument("Field '" + std::string(JobFieldLabel(required)) +
                                           "' must have a value");
        }
    }

    if (Status s = data_.post(); !s.ok()) return s;
    editedRow_ = 0;
    // During load, rows are only collected; load decides once at the end whether to write.
    if (loading_) return Status::Ok();
    return afterChange();
}

void JobTable::cancel() {
    data_.cancel();
    editedRow_ = 0;
}

// Returns false, without an error, when the user answers No; any open edit is dropped first either
// way.
Result<bool> JobTable::deleteRow(int row) {
    if (row < 1 || row > rowCount()) {
        return Status::InvalidArgument("there is no job " + std::to_string(row));
    }
    cancel();
    if (!prompts_.ask(message("S_AreYouSureDelete"))) return false;
    data_.remove(static_cast<std::size_t>(row - 1));
    if (Status s = afterChange(); !s.ok()) return s;
    return true;
}

Status JobTable::storeLastBack(int row, std::string_view text) {
    if (row < 1 || row > rowCount()) {
        return Status::InvalidArgument("there is no job " + std::to_string(row));
    }
    // A run may end while the user edits a job: the result is stored and the
    // user's edit is reopened as it was.
    std::optional<Record> pending;
    // Saved before the edit below overwrites editedRow_, so the pending edit can be reopened on
    // the same row.
    const int pendingRow = editedRow_;
    if (data_.editing()) {
        pending = data_.buffer();
        data_.cancel();
    }
    Status s = data_.edit(static_cast<std::size_t>(row - 1));
    if (s.ok()) {
        editedRow_ = row;
        s = setField("LASTBACK", text);
    }
    if (s.ok()) {
        // The marker is 1 only for this post and is reset before anything else posts.
        setEnginePostMarker(1);
        s = post();
        setEnginePostMarker(0);
    }
    // A failed setField or post leaves the buffer open; it is dropped here so that the pending
    // edit can be restored.
    if (data_.editing()) cancel();
    if (pending) {
        // If the user was editing this same row, the new LASTBACK goes into their buffer, so their
        // later post keeps the run's result.
        if (pendingRow == row) {
            const int lastBack = data_.fieldIndex("LASTBACK");
            (*pending)[static_cast<std::size_t>(lastBack)] = value(row, "LASTBACK");
        }
        // A pendingRow of 0 means the pending buffer was a new job, so a new row is appended to
        // hold it again.
        if (pendingRow > 0) {
            (void)data_.edit(static_cast<std::size_t>(pendingRow - 1));
        } else {
            data_.append();
        }
        data_.buffer() = std::move(*pending);
        editedRow_ = pendingRow;
    }
    return s;
}

// ---- After a change

Status JobTable::sealClearPasswords() {
    // Seals any clear password left in the stored rows before a write; the box is opened only when
    // one is found.
    const int f = data_.fieldIndex("PASSWORD");
    for (std::size_t i = 0; i < data_.recordCount(); ++i) {
        const std::string stored = TextOf(data_.record(i)[static_cast<std::size_t>(f)]);
        if (stored.empty() || IsSealed(stored)) continue;
        Result<const SecretBox*> box = secretBox();
        if (!box.ok()) {
            return Status::Failed(jobName(static_cast<int>(i) + 1) +
                                  ": the password cannot be sealed: " + box.status().message());
        }
        (void)data_.edit(i);
        // Written into the buffer directly, which bypasses setField and its rules.
        data_.buffer()[static_cast<std::size_t>(f)] = Value((*box)->seal(stored));
        (void)data_.post();
    }
    return Status::Ok();
}

// The ID is the DATECR stamp without separators and always has six fraction digits, so "yyyy-mm-dd
// hh:mm:ss" becomes "yyyymmddThhmmss.000000". A row out of range or without a DATECR gives "".
std::string JobTable::idOf(int row) const {
    if (row < 1 || row > rowCount()) return {};
    const int f = data_.fieldIndex("DATECR");
    const DateTime* t =
        data_.record(static_cast<std::size_t>(row - 1))[static_cast<std::size_t>(f)].asDateTime();
    if (!t) return {};
    // yyyy-mm-dd hh:mm:ss[.ffffff] -> yyyymmddThhmmss.ffffff
    std::string id;
    for (char c : t->toString()) {
        if (c == ' ') {
            id += 'T';
        } else if (c != '-' && c != ':') {
            id += c;
        }
    }
    // A whole-second stamp gets a "." first, then zeros pad the fraction: ".5" would become
    // ".500000".
    if (id.find('.') == std::string::npos) id += '.';
    const std::size_t fraction = id.size() - id.find('.') - 1;
    if (fraction < 6) id.append(6 - fraction, '0');
    return id;
}

// A linear search that returns 0 when no row has the ID; an empty id matches the first row without
// a DATECR.
int JobTable::rowOfId(std::string_view id) const {
    for (int row = 1; row <= rowCount(); ++row) {
        if (idOf(row) == id) return row;
    }
    return 0;
}

void JobTable::sortByDateCr() {
    const int f = data_.fieldIndex("DATECR");
    auto key = [&](std::size_t i) -> std::int64_t {
        const DateTime* t = data_.record(i)[static_cast<std::size_t>(f)].asDateTime();
        // Rows without a DATECR sort first, and stable_sort keeps equal stamps in their current
        // order.
        return t ? t->micros : INT64_MIN;
    };
    std::vector<std::size_t> order(data_.recordCount());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    // When the rows are already in order, nothing is rebuilt.
    if (std::is_sorted(order.begin(), order.end())) return;
    std::vector<Record> sorted;
    sorted.reserve(order.size());
    for (std::size_t i : order) sorted.push_back(data_.record(i));
    // Rebuilt by appending copies in order. These posts go to the dataset directly, not through
    // JobTable::post, so no rules or descriptions run.
    data_.clear();
    for (Record& r : sorted) {
        data_.append();
        data_.buffer() = std::move(r);
        (void)data_.post();
    }
}

void JobTable::refreshSnapshot() {
    const std::size_t tm = static_cast<std::size_t>(data_.fieldIndex("TM"));
    const std::size_t btypes = static_cast<std::size_t>(data_.fieldIndex("BTYPES"));
    const std::size_t week = static_cast<std::size_t>(data_.fieldIndex("WEEK"));
    const std::size_t dy = static_cast<std::size_t>(data_.fieldIndex("DY"));
    const std::size_t tps = static_cast<std::size_t>(data_.fieldIndex("TPS"));
    snapshot_.clear();
    for (const Record& r : data_.records()) {
        JobSnapshotRow row;
        if (const Time* t = r[tm].asTime()) {
            // Whole minutes since midnight; a NULL TM leaves tmMinute empty.
            row.tmMinute = static_cast<int>(t->micros / (60 * dataset::kMicrosPerSecond));
        }
        row.schedule = ScheduleKindFromStored(IntOf(r[btypes], -1));
        row.week = TextOf(r[week]);
        row.dy = TextOf(r[dy]);
        row.kind = JobKindFromStored(IntOf(r[tps], 0));
        // The row number is the snapshot's size plus one, which is the 1-based row of this record.
        row.id = idOf(static_cast<int>(snapshot_.size()) + 1);
        snapshot_.push_back(std::move(row));
    }
}

Status JobTable::afterChange() {
    sortByDateCr();
    // A damaged table stays as it is on disk until the user takes the rows
    // recovered from it (acceptRecovered): the changes live in memory only.
    if (!damage_.empty() && !acceptRecovered_) {
        // The snapshot and the listener are still updated, so the scheduler works on the rows in
        // memory.
        refreshSnapshot();
        if (onChanged_) onChanged_();
        return Status::Failed("the job table " + tablePath() + " is damaged (" + damage_ +
                              "); it is not written until the recovered jobs are accepted "
                              "(corvane-cli job add|edit|remove ... --accept-recovered)");
    }
    // Sealing may edit rows, so it runs before the save, and a failure to seal stops the save.
    Status saved = sealClearPasswords();
    if (saved.ok()) {
        std::error_code ec;
        std::filesystem::create_directories(dataFolder_, ec);
        // The table as it was before this save stays beside it, so a table
        // damaged later can be put back.
        if (damage_.empty() && std::filesystem::exists(tablePath(), ec)) {
            std::filesystem::copy_file(tablePath(), tablePath() + kPreviousSuffix,
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
        saved = dataset::SaveDatasetFile(data_, tablePath(), kTableName, kTableBlockBytes);
        // A successful save ends the damaged state, so later saves are written normally.
        if (saved.ok()) damage_.clear();
        if (!saved.ok()) {
            saved = Status::Error(saved.code(), "the job table could not be written to " +
                                                    tablePath() + ": " + saved.message());
        }
    }
    // Refreshed even when the write failed, because memory holds the change either way.
    refreshSnapshot();
    if (onChanged_) onChanged_();
    return saved;
}

// ---- Loading

void JobTable::salvage(const std::string& path, dataset::FieldDefs& stored,
                       std::vector<dataset::Record>& rows) {
    // Every intact block, before and after the damage, under the file's
    // header or (when that is what is damaged) the header of today's fields.
    // Worked on in a private folder of its own: readers load at the same
    // time, and the data folder may be read-only to them.
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        salvageNote_ =
            "; the blocks after the damage could not be looked for (no temporary "
            "folder: " +
            scratch.errorString().toStdString() + ")";
        // Without a scratch folder, only the rows read before the damage are kept.
        return;
    }
    const std::string work = scratch.path().toStdString();
    // A header of today's fields, which the salvage uses when the file's own header is unreadable;
    // if it cannot be built, an empty header is passed.
    auto header = dataset::WrittenHeaderOf(JobFields(), kTableName, work + "/header.cds");
    const std::string salvaged = work + "/salvaged.cds";
    auto report = dataset::SalvageCdsFile(path, salvaged, header.ok() ? *header : "");
    if (report.ok()) {
        auto opened = dataset::CdsReader::Open(salvaged);
        if (opened.ok()) {
            std::vector<Record> found;
            while ((*opened)->next()) found.push_back((*opened)->row().values());
            // The salvaged rows replace the first read only if they were read to the end cleanly
            // and there are more of them.
            if ((*opened)->status().ok() && found.size() > rows.size()) {
                stored = (*opened)->fields();
                rows = std::move(found);
            }
        }
    }
}

Status JobTable::load(bool writeBack) {
    data_.clear();
    acceptRecovered_ = false;  // a new load, a new damage: asked again
    editedRow_ = 0;
    const std::string path = tablePath();
    dataset::FieldDefs stored;
    std::vector<Record> rows;
    Status damage;
    bool exists = true;
    auto opened = dataset::CdsReader::Open(path);
    if (!opened.ok()) {
        // A missing file is not damage: the table simply starts empty.
        if (opened.status().code() == StatusCode::kNotFound) {
            exists = false;
        } else {
            damage = opened.status();
        }
    } else {
        dataset::CdsReader& reader = **opened;
        stored = reader.fields();
        while (reader.next()) rows.push_back(reader.row().values());
        // Rows read before a read error are kept, and that error becomes the damage.
        damage = reader.status();
    }
    salvageNote_.clear();
    if (!damage.ok() && exists) salvage(path, stored, rows);

    // loading_ silences the prompts and the folder check and keeps post from writing after each
    // row.
    loading_ = true;
    std::size_t refused = 0;
    Status firstRefusal;
    for (const Record& src : rows) {
        // Each stored row starts from a new job's defaults, so a field missing from an older file
        // keeps its default.
        appendWithDefaults();
        for (const FieldDef& f : data_.fields()) {
            const int s = dataset::FindField(stored, f.name);
            // Fields are matched by name, so the column order of the file does not matter; autoinc
            // columns are never copied.
            if (s < 0 || stored[static_cast<std::size_t>(s)].type == FieldType::ftAutoInc) {
                continue;
            }
            const Value& v = src[static_cast<std::size_t>(s)];
            if (f.name == "PASSWORD") {
                // Kept as stored: clear text from an older file is sealed when written.
                (void)data_.setValue("PASSWORD", v);
            } else {
                (void)setField(f.name, v);  // a field that does not fit keeps its default
            }
        }
        // A refused row is dropped and counted, and the first reason is kept for the message.
        if (Status s = post(); !s.ok()) {
            cancel();
            if (refused++ == 0) firstRefusal = s;
        }
    }
    loading_ = false;

    Status result;
    damage_.clear();
    damageNew_ = false;
    if (!damage.ok() || refused > 0) {
        // Rows were lost on the way in: the file stays as it is (see
        // afterChange), and a copy named after its bytes is kept aside, one
        // for each damage however often it is loaded.
        std::error_code ec;
        // The copy is named BackUpWork.Cds.damaged-<16 hex digits>. The same damaged bytes always
        // give the same name, so loading the same file again copies nothing and damageNew_ stays
        // false.
        std::string aside = path + ".damaged";
        // If the file cannot be read, the copy is named without the hash.
        if (auto bytes = util::ReadFileBytes(util::FileOps::System(), path); bytes.ok()) {
            char hex[17];
            std::snprintf(
                hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(XXH3_64bits(bytes->data(), bytes->size())));
            aside += std::string("-") + hex;
        }
        damageNew_ = !std::filesystem::exists(aside, ec);
        if (damageNew_) std::filesystem::copy_file(path, aside, ec);
        std::string why = !damage.ok() ? damage.message()
                                       : std::to_string(refused) +
                                             " job(s) were refused: " + firstRefusal.message();
        damage_ = why;
        const std::string previous = path + kPreviousSuffix;
        std::string message = path + " is damaged (" + why + "); " +
                              std::to_string(data_.recordCount()) + " job(s) were recovered" +
                              salvageNote_;
        message += ec ? "; it could not be copied aside (" + ec.message() + ")"
                      : "; the damaged file is kept as " + aside;
        if (std::filesystem::exists(previous, ec)) {
            message += "; the table before its last change is " + previous;
        }
        message +=
            "; the table is not written until the recovered jobs are accepted "
            "(--accept-recovered)";
        // A read error keeps its own code; refusals alone give kFailed.
        result = Status::Error(damage.ok() ? StatusCode::kFailed : damage.code(), message);
    }
    // Nothing is written for a missing file, a read-only load or a damaged table; the rows are
    // only sorted and published.
    if (!exists || !writeBack || !damage_.empty()) {
        sortByDateCr();
        refreshSnapshot();
        if (onChanged_) onChanged_();
        return result;
    }
    // A clean load with writeBack writes the table at once, which seals any clear passwords and
    // saves it in the fields of JobFields.
    Status saved = afterChange();
    // A load error outranks a save error.
    return result.ok() ? saved : result;
}

// ---- BackExtra.txt

std::vector<std::string> JobTable::excludedTables() const {
    // One name per line, with a trailing CR dropped, so CRLF and LF files read alike. A file that
    // exists but is empty gives an empty list, not the shipped one.
    const std::string path = (std::filesystem::path(dataFolder_) / kExcludedFile).string();
    std::ifstream in(path, std::ios::binary);
    if (!in) return {kShippedExcludedTables.begin(), kShippedExcludedTables.end()};
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

// Each line is followed by LF, and the whole file is replaced through WriteFileAtomically.
Status JobTable::writeExcludedTables(const std::vector<std::string>& lines) const {
    std::string bytes;
    for (const std::string& line : lines) {
        bytes += line;
        bytes += '\n';
    }
    std::error_code ec;
    std::filesystem::create_directories(dataFolder_, ec);
    return util::WriteFileAtomically((std::filesystem::path(dataFolder_) / kExcludedFile).string(),
                                     bytes);
}

}  // namespace corvane::jobs
