#pragma once

// The activity log: what the program did (runs started and ended, expired
// sets deleted, errors of a run), one dated line each, kept in memory in the
// order written and saved whole to BackUpLog.Cds in the data folder after
// every new entry.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "dataset/dataset.h"
#include "i18n/memos.h"
#include "jobs/clock.h"
#include "util/status.h"

namespace corvane::jobs {

class ActivityLog {
public:
    static constexpr std::string_view kFileName = "BackUpLog.Cds";
    static constexpr std::string_view kTableName = "BackUpLog";
    // Msg holds at most this many characters (not bytes).
    static constexpr std::size_t kMsgLength = 60;

    // The log record: DateCr (date-time), Msg (text 60).
    static dataset::FieldDefs Fields();

    // dataFolder: where BackUpLog.Cds lives (with or without a trailing "/").
    // clock must outlive the log.
    explicit ActivityLog(const std::string& dataFolder, Clock& clock = SystemClock());

    const std::string& filePath() const { return path_; }

    // Empties the log and reads BackUpLog.Cds by field name; a missing file
    // gives an empty log. Entries written more than keepDays days before now
    // are dropped from memory (the file keeps them until the next entry is
    // written); entries without a date are kept. A damaged file keeps the
    // entries read before the damage, is renamed to BackUpLog.Cds.damaged
    // so the next entry cannot overwrite what could not be read, and its
    // error is returned.
    Status load(int keepDays);

    // Appends an entry dated now with text cut to kMsgLength characters, and
    // writes the whole log to the file, replacing it atomically. A failed
    // write is returned; the entry stays in memory and is saved with the next.
    Status write(std::string_view text);
    // Also handed every entry's whole text as it is written (the daemon
    // echoes the log to standard error); unset by default.
    std::function<void(std::string_view)> echo;

    // Empties the log in memory. The file is left as it is until the next
    // entry is written.
    void clear();

    std::size_t count() const { return data_.recordCount(); }
    // Entry i (0 is the oldest): its date and its text.
    dataset::DateTime dateAt(std::size_t i) const;
    std::string messageAt(std::size_t i) const;
    const dataset::Dataset& dataset() const { return data_; }

    // The entry count as shown beside the clear button: the S_RecordCount
    // text of `messages` followed by "(count)", e.g. "資料數(12)".
    std::string countText(const i18n::TMemos& messages) const;

private:
    std::string path_;
    Clock& clock_;
    dataset::Dataset data_;
};

}  // namespace corvane::jobs
