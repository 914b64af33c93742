#pragma once

// The job table: every backup and restore job, its rules while it is edited
// and posted, its file BackUpWork.Cds in the data folder, the description
// text of the list and the snapshot the scheduler walks.
//
// Rows are numbered from 1 in DATECR order (the table's sort key; equal keys
// keep their order), as the scheduler and the engine count them. One thread
// uses a table at a time.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/dataset.h"
#include "i18n/memos.h"
#include "jobs/clock.h"
#include "jobs/job_hooks.h"
#include "jobs/secret_box.h"
#include "util/status.h"

namespace corvane::jobs {

// Widths of the fields that hold what the user gives, in characters. PASSWORD
// holds the sealed form of a password of up to kMaxPasswordChars characters
// of any UTF-8 text. A longer value is refused, never cut.
inline constexpr std::size_t kMaxPathChars = 1024;
inline constexpr std::size_t kMaxAliasNameChars = 128;
inline constexpr std::size_t kMaxUserNameChars = 128;
inline constexpr std::size_t kMaxPasswordChars = 256;
inline constexpr std::size_t kPasswordFieldSize = SealedLength(kMaxPasswordChars * 4);

// The 26 fields of the job record, in the stored order.
const dataset::FieldDefs& JobFields();
// The column title of a field ("" for the hidden fields without one).
std::string_view JobFieldLabel(std::string_view field);

// What the description text is made of.
struct JobDescriptionInput {
    JobKind kind = JobKind::kNone;                // TPS
    ScheduleKind schedule = ScheduleKind::kNone;  // BTYPES
    std::string hr, mn, week, dy;
    int bmn = 0;
};
// DBDESC: "在每日 上午08:30 備份", "在啟動後 3 分鐘後 備份", ...; empty for an
// immediate job or a name not in the list. Cut to 30 characters.
std::string JobDescription(const i18n::TMemos& messages, const JobDescriptionInput& in);

class JobTable {
public:
    // dataFolder: where BackUpWork.Cds and BackExtra.txt live.
    // defaultDbName: DBNAME of every new row (the program's second argument).
    // clock and prompts must outlive the table.
    JobTable(std::string dataFolder, Clock& clock, JobPrompts& prompts, i18n::TMemos messages,
             std::string defaultDbName = {});

    // Loads BackUpWork.Cds by field name: each stored row is appended with
    // the new-row defaults, the fields of the same name are copied over them
    // (with the field rules, prompts suppressed) and the row is posted, which
    // re-arms at-start jobs and recomputes descriptions; the file is then
    // written again. A missing file gives an empty table and Ok. A damaged
    // file, or rows that cannot be posted, give the rows that could be read;
    // the original file is first copied aside (named in the returned error)
    // so nothing is lost. Never prompts. With writeBack false (a reader
    // such as `job list`) the file is left exactly as it is.
    Status load(bool writeBack = true);

    // The file beside the table that holds it as it was before its last
    // save ("BackUpWork.Cds.prev").
    static constexpr const char* kPreviousSuffix = ".prev";
    // Whether the loaded table was damaged: the jobs it holds are the ones
    // recovered, and nothing is written over the file until
    // setAcceptRecovered(true) (then the next save writes them, and the
    // table is whole again). damage() says what was wrong.
    bool damaged() const { return !damage_.empty(); }
    const std::string& damage() const { return damage_; }
    // Whether this load was the first to find this damage (its copy aside
    // was made now).
    bool damageIsNew() const { return damageNew_; }
    void setAcceptRecovered(bool accept) { acceptRecovered_ = accept; }

    int rowCount() const { return static_cast<int>(data_.recordCount()); }
    // The value of a field of row `row` (1-based); NULL for a bad row or name.
    const dataset::Value& value(int row, std::string_view field) const;
    // The value as text ("" for NULL).
    std::string text(int row, std::string_view field) const;
    // The value as the list shows it: DATECR as "mm/dd hh:nn", PASSWORD as
    // "*****" when not empty.
    std::string shownText(int row, std::string_view field) const;
    // The clear password of a row; an error naming the job when the stored
    // form cannot be opened (damaged, another key, refused key file).
    Result<std::string> clearPassword(int row) const;

    // ---- Editing: one row at a time, as in the editor.

    // Appends a row with the defaults and makes it a backup job (first
    // backup name and type) or a restore job ("立即回存工作" / "立即回存").
    // A pending edit is cancelled first.
    // A job's ID: its creation stamp (DATECR) as yyyyMMddTHHmmss.ffffff,
    // unique in the table and kept while other jobs come and go. "" for a
    // row without one.
    std::string idOf(int row) const;
    // The row of the job with that ID; 0 when there is none.
    int rowOfId(std::string_view id) const;

    void newBackupJob();
    void newRestoreJob();
    // Opens row `row` for editing and assigns TYPES its own value again so
    // the schedule kind is recomputed.
    Status editRow(int row);
    bool editing() const { return data_.editing(); }
    // The row being edited: 1-based, or 0 for a new row.
    int editedRow() const { return editedRow_; }
    // The edit buffer's value of a field; NULL when not editing.
    const dataset::Value& editValue(std::string_view field) const;

    // Sets a field of the edited row and applies the rules on field changes:
    // TYPES sets BTYPES from the position of PRONAME in the job-name list of
    // the row's kind; DBNAME sets DBTYPE from the engine kind; DBTYPE "2"
    // sets SQLBCP_N; PATH asks about a missing folder; COMPRESS on a MySQL
    // row shows the server notice. Text longer than the field's width is
    // refused with the field and its limit, never cut, except the program's
    // own summaries DBDESC and LASTBACK, which are cut to fit. PASSWORD
    // takes the clear text and stores it sealed.
    Status setField(std::string_view field, const dataset::Value& v);
    // The backup editor's job-name choice: PRONAME, and TYPES to the backup
    // type at the same position (a name not in the list keeps TYPES and
    // gives BTYPES -1).
    Status chooseBackupJobName(std::string_view name);

    // Runs the before-post steps (folder check, DBDESC, TM, at-start arming)
    // and stores the row; then writes BackUpWork.Cds, refreshes the snapshot
    // and calls the change callback. A refusal ("Field '資料夾' must have a
    // value", an invalid time) keeps the edit open. A failed write is
    // returned after the row is stored in memory.
    Status post();
    void cancel();
    // Asks the S_AreYouSureDelete question; true when the row was deleted.
    // The file, the snapshot and the callback follow as after a post.
    Result<bool> deleteRow(int row);

    // ---- The engine's side.

    // Set around the engine's post of a run's result: an at-start job posted
    // with it set is disarmed (TM 00:00).
    void setEnginePostMarker(int marker) { enginePostMarker_ = marker; }
    int enginePostMarker() const { return enginePostMarker_; }
    // Writes LASTBACK of row `row` and posts with the marker set, as the
    // engine does after a run. An edit open at the time is set aside and
    // reopened afterwards (with the new LASTBACK when it is the same row).
    Status storeLastBack(int row, std::string_view text);

    // ---- The scheduler's side.

    // A copy of what the scheduler reads, taken after the load and after
    // every post and delete.
    const JobSnapshot& snapshot() const { return snapshot_; }
    // Called after every post and delete (the scheduler clears its queue).
    void setOnChanged(std::function<void()> callback) { onChanged_ = std::move(callback); }

    // ---- The excluded-tables list (BackExtra.txt).

    // The lines of BackExtra.txt, or the shipped list when it does not exist.
    std::vector<std::string> excludedTables() const;
    // Replaces BackExtra.txt atomically.
    Status writeExcludedTables(const std::vector<std::string>& lines) const;

    std::string tablePath() const;
    const dataset::Dataset& dataset() const { return data_; }

private:
    void appendWithDefaults();
    // The rows of a damaged table file that can be read back: every intact
    // block, replacing `rows` (read up to the damage) when they are more.
    void salvage(const std::string& path, dataset::FieldDefs& stored,
                 std::vector<dataset::Record>& rows);
    // A new row of kind with its first name and schedule, the others at their defaults.
    void newJob(JobKind kind, std::string_view name, std::string_view types);
    Status applyRules(std::string_view field);
    void checkFolder(const std::string& path);
    Status beforePost(dataset::Record& r);
    Status afterChange();
    Status sealClearPasswords();
    void sortByDateCr();
    void refreshSnapshot();
    Result<const SecretBox*> secretBox() const;
    std::string message(std::string_view key) const { return messages_.ValueOf(key); }
    std::string jobName(int row) const;

    std::string dataFolder_;
    Clock& clock_;
    JobPrompts& prompts_;
    i18n::TMemos messages_;
    std::string defaultDbName_;

    dataset::Dataset data_;
    JobSnapshot snapshot_;
    std::function<void()> onChanged_;
    mutable std::optional<SecretBox> box_;
    int editedRow_ = 0;
    int enginePostMarker_ = 0;
    bool loading_ = false;
    std::string damage_;       // what was wrong with the loaded file; empty when it read whole
    std::string salvageNote_;  // why the blocks after the damage were not looked for
    bool acceptRecovered_ = false;
    bool damageNew_ = false;
};

}  // namespace corvane::jobs
