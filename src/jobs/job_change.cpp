/*
 * Checks a user's job change and applies it to a JobTable. FromJson rejects any field that is not
 * in the editable lists, and NormaliseChoices turns English names into the shipped choice texts.
 * AddJob, EditJob and RemoveJob then check the consent for a damaged table, open the row, set the
 * fields in the given order and post it. A refusal at any step cancels the open edit, so no
 * partial row is kept. AcceptOnce clears the table's accept-recovered switch on every return, so
 * one consent covers only one change.
 */
#include "jobs/job_change.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <iterator>

#include "jobs/job_lists.h"

namespace corvane::jobs {

namespace {

// The list a field's value must come from, for the fields chosen from one.
std::optional<TextList> AllowedValues(const std::string& field, JobKind kind) {
    // PRONAME and TYPES lists depend on the job kind; the others are fixed tables. nullopt means
    // the field takes free text.
    if (field == "PRONAME") return JobNamesOf(kind);
    if (field == "TYPES") return TypesOf(kind);
    if (field == "HR") return TextList(kHours);
    if (field == "MN") return TextList(kMinutes);
    if (field == "WEEK") return TextList(kWeekdays);
    if (field == "DY") return TextList(kDays);
    if (field == "BMN") return TextList(kStartMinutes);
    if (field == "RECVOID") return TextList(kRetention);
    return std::nullopt;
}

std::string Join(TextList list) {
    std::string out;
    // For example, the list {"a", "b"} gives "a, b", and an empty list gives "".
    for (std::string_view s : list) out += (out.empty() ? "" : ", ") + std::string(s);
    return out;
}

// A damaged table is changed only when the change accepts the jobs
// recovered from it.
Status AllowChange(JobTable& table, bool acceptRecovered) {
    if (!table.damaged()) return Status::Ok();
    if (!acceptRecovered) {
        return Status::Failed(
            "the job table is damaged: nothing was changed. Give --accept-recovered to keep "
            "the " +
            std::to_string(table.rowCount()) +
            " recovered job(s) with this change, or put a good copy of the table back");
    }
    // This switch is only set here; each caller's AcceptOnce resets it when the caller returns.
    table.setAcceptRecovered(true);
    return Status::Ok();
}

// Sets the change's fields on the job being edited and posts it; the edit
// is cancelled on a refusal.
Status Apply(JobTable& table, const JobChange& c, bool restore) {
    // Cancelling before returning keeps the table from being left in the middle of an edit after a
    // refusal.
    auto fail = [&table](Status s) {
        table.cancel();
        return s;
    };
    for (const auto& [field, value] : c.values) {
        // Fields are set in the order given: values, then flags, then the password, then post. A
        // backup job's name goes through chooseBackupJobName, while a restore job's name is set
        // directly.
        Status s = field == "PRONAME" && !restore ? table.chooseBackupJobName(value)
                                                  : table.setField(field, dataset::Value(value));
        if (!s.ok()) return fail(std::move(s));
    }
    for (const auto& [field, on] : c.flags) {
        if (Status s = table.setField(field, dataset::Value(on)); !s.ok()) return fail(s);
    }
    // An empty password is handled like nullopt and leaves the stored password as it is.
    if (c.password && !c.password->empty()) {
        if (Status s = table.setField("PASSWORD", dataset::Value(*c.password)); !s.ok()) {
            return fail(s);
        }
    }
    if (Status s = table.post(); !s.ok()) return fail(s);
    return Status::Ok();
}

bool IsRestoreRow(const JobTable& table, int row) {
    // A row's kind is found by comparing its TPS text with the stored number of the restore kind.
    return table.text(row, "TPS") == std::to_string(StoredNumber(JobKind::kRestore));
}

}  // namespace

QJsonObject JobChange::toJson() const {
    QJsonObject o;
    o.insert(QStringLiteral("restore"), restore);
    QJsonArray list;
    for (const auto& [field, value] : values) {
        // Values are written as an array of [field, value] pairs, which keeps their order and any
        // repeated fields; an object would lose both.
        list.append(QJsonArray{QString::fromStdString(field), QString::fromStdString(value)});
    }
    o.insert(QStringLiteral("values"), list);
    QJsonObject f;
    for (const auto& [field, on] : flags) f.insert(QString::fromStdString(field), on);
    o.insert(QStringLiteral("flags"), f);
    // The key is written only when a password is set, so FromJson's contains check can tell "not
    // given" from an empty text.
    if (password) o.insert(QStringLiteral("password"), QString::fromStdString(*password));
    o.insert(QStringLiteral("acceptRecovered"), acceptRecovered);
    return o;
}

namespace {

// What a change from outside may set: the fields a user edits, never the
// program's own (TPS, BTYPES, TM, DATECR, LASTBACK, ...) and never PASSWORD
// but through `password`.
constexpr std::string_view kTextFields[] = {
    "PRONAME", "TYPES", "DBNAME", "PATH", "HR", "MN", "WEEK", "DY", "BMN", "RECVOID", "USERNAME"};
constexpr std::string_view kFlagFields[] = {"AUTODIR", "DOINDEX",  "COMPRESS",
                                            "COMP1",   "SQLBCP_N", "AUTOSHUT"};

template <std::size_t N>
bool OneOf(const std::string_view (&list)[N], std::string_view name) {
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

}  // namespace

Result<JobChange> JobChange::FromJson(const QJsonObject& json) {
    JobChange c;
    // Missing keys are read as false or empty, so {} is an empty change.
    c.restore = json.value(QStringLiteral("restore")).toBool();
    c.acceptRecovered = json.value(QStringLiteral("acceptRecovered")).toBool();
    for (const QJsonValue& v : json.value(QStringLiteral("values")).toArray()) {
        const QJsonArray pair = v.toArray();
        // The first bad pair rejects the whole change; values checked earlier are not kept.
        if (pair.size() != 2 || !pair[0].isString() || !pair[1].isString()) {
            return Status::InvalidArgument(
                "a job change holds a value that is not a pair of texts");
        }
        std::string field = pair[0].toString().toStdString();
        if (!OneOf(kTextFields, field)) {
            return Status::InvalidArgument("a job change may not set " + field);
        }
        c.values.emplace_back(std::move(field), pair[1].toString().toStdString());
    }
    const QJsonObject flags = json.value(QStringLiteral("flags")).toObject();
    for (auto it = flags.begin(); it != flags.end(); ++it) {
        // A flag must be a JSON boolean. For example, {"COMPRESS": 1} fails with "may not set
        // COMPRESS to [1]".
        if (!it.value().isBool() || !OneOf(kFlagFields, it.key().toStdString())) {
            return Status::InvalidArgument(
                "a job change may not set " + it.key().toStdString() + " to " +
                QJsonDocument(QJsonArray{it.value()}).toJson(QJsonDocument::Compact).toStdString());
        }
        c.flags[it.key().toStdString()] = it.value().toBool();
    }
    if (json.contains(QStringLiteral("password"))) {
        if (!json.value(QStringLiteral("password")).isString()) {
            return Status::InvalidArgument("a job change's password is not a text");
        }
        c.password = json.value(QStringLiteral("password")).toString().toStdString();
    }
    return c;
}

Status NormaliseChoices(JobChange& change, JobKind kind) {
    for (auto& [field, value] : change.values) {
        auto allowed = AllowedValues(field, kind);
        // A field without a choice list, or a value already found in its list (PositionIn >= 0),
        // is left unchanged.
        if (!allowed || PositionIn(*allowed, value) >= 0) continue;
        if (auto shipped = ChoiceFromEnglish(field, value, kind)) {
            value = std::string(*shipped);
            continue;
        }
        // When the field has no English names, the "(or ...)" part of the message is left out.
        const std::string english = EnglishChoices(field, kind);
        return Status::InvalidArgument(field + ": \"" + value +
                                       "\" is not one of: " + Join(*allowed) +
                                       (english.empty() ? "" : " (or " + english + ")"));
    }
    return Status::Ok();
}

Result<int> FindJob(const JobTable& table, std::string_view which) {
    // Up to 9 digits always fit in an int, so stoi cannot overflow. An all-digit text is always
    // read as a row number and never looked up as an ID, so "0" or a number past rowCount gives
    // NotFound.
    const bool number = !which.empty() && which.size() < 10 &&
                        which.find_first_not_of("0123456789") == std::string_view::npos;
    if (number) {
        const int row = std::stoi(std::string(which));
        if (row >= 1 && row <= table.rowCount()) return row;
        return Status::NotFound("there is no job " + std::string(which) + " (the table has " +
                                std::to_string(table.rowCount()) + ")");
    }
    // Rows count from 1, so rowOfId returns a value above 0 only when the ID is found.
    if (const int row = table.rowOfId(which); row > 0) return row;
    return Status::NotFound("there is no job with the ID " + std::string(which) +
                            " (job list shows them)");
}

namespace {

// The acceptance of a damaged table's recovered jobs is for one change: a
// table damaged again later is not written over without being asked.
struct AcceptOnce {
    JobTable& table;
    ~AcceptOnce() { table.setAcceptRecovered(false); }
};

}  // namespace

Result<std::string> AddJob(JobTable& table, JobChange change) {
    // AcceptOnce is declared first, so its destructor runs on every return below, including early
    // refusals.
    AcceptOnce once{table};
    const JobKind kind = change.restore ? JobKind::kRestore : JobKind::kBackup;
    // Choices are checked before the table is touched, so a bad value leaves the table as it was.
    if (Status s = NormaliseChoices(change, kind); !s.ok()) return s;
    if (Status s = AllowChange(table, change.acceptRecovered); !s.ok()) return s;
    if (change.restore) {
        table.newRestoreJob();
    } else {
        table.newBackupJob();
    }
    // The new row's ID is known only once it is posted: the newest is the last.
    if (Status s = Apply(table, change, change.restore); !s.ok()) return s;
    return table.idOf(table.rowCount());
}

Result<std::string> EditJob(JobTable& table, int row, JobChange change) {
    AcceptOnce once{table};
    if (row < 1 || row > table.rowCount()) {
        return Status::NotFound("there is no job " + std::to_string(row));
    }
    // The kind comes from the stored row; change.restore is ignored when editing.
    const bool restore = IsRestoreRow(table, row);
    if (Status s = NormaliseChoices(change, restore ? JobKind::kRestore : JobKind::kBackup);
        !s.ok()) {
        return s;
    }
    if (Status s = AllowChange(table, change.acceptRecovered); !s.ok()) return s;
    const std::string id = table.idOf(row);
    if (Status s = table.editRow(row); !s.ok()) return s;
    if (Status s = Apply(table, change, restore); !s.ok()) return s;
    return id;
}

Status RemoveJob(JobTable& table, int row, bool acceptRecovered) {
    AcceptOnce once{table};
    // The range check comes before the damage check, so a missing row gives NotFound even when the
    // table is damaged.
    if (row < 1 || row > table.rowCount()) {
        return Status::NotFound("there is no job " + std::to_string(row));
    }
    if (Status s = AllowChange(table, acceptRecovered); !s.ok()) return s;
    // deleteRow gives an error, false when the row was not deleted, or true when it was.
    auto deleted = table.deleteRow(row);
    if (!deleted.ok()) return deleted.status();
    if (!*deleted) return Status::Failed("the job was not removed");
    return Status::Ok();
}

}  // namespace corvane::jobs
