#pragma once

// The activity log: what the program did (runs started and ended, expired
// sets deleted, errors of a run), one dated entry each with its whole text,
// in BackUpLog.Cds in the data folder. Each new entry is added in place
// after the file's last block (CdsWriter::OpenForAppend), so adding costs the
// same whatever the log's size; reading streams the file and never holds the
// whole log in memory.

#include <QDateTime>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/field.h"
#include "dataset/value.h"
#include "i18n/memos.h"
#include "jobs/clock.h"
#include "util/file_ops.h"
#include "util/status.h"

namespace corvane::jobs {

struct LogEntry {
    dataset::DateTime when;
    bool dated = true;  // false: the file holds no date for it
    std::string text;
};

class ActivityLog {
public:
    static constexpr std::string_view kFileName = "BackUpLog.Cds";
    static constexpr std::string_view kTableName = "BackUpLog";

    // The log record: DateCr (date-time), Msg (long text). Files written when
    // Msg was text 60 load all the same (by field name), and new entries
    // added to them keep their whole text.
    static dataset::FieldDefs Fields();

    // dataFolder: where BackUpLog.Cds lives (with or without a trailing "/").
    // clock and ops must outlive the log.
    explicit ActivityLog(const std::string& dataFolder, Clock& clock = SystemClock(),
                         util::FileOps& ops = util::FileOps::System());

    const std::string& filePath() const { return path_; }

    // Sets which entries are kept (those written in the last keepDays days,
    // and any without a date) and readies the file, reading only its ends
    // unless one of these is to be done:
    // - a file whose last addition was torn by a crash (it ends short) is
    //   rewritten without it, every whole entry before kept;
    // - a damaged file is kept under a name no other copy has
    //   (BackUpLog.Cds.damaged, then .damaged.1, .damaged.2, ...), the log is
    //   rewritten with the entries before the damage, and the damage is
    //   returned naming the copy;
    // - once the oldest entry is a day past the keep-days, the file is
    //   rewritten without the entries no longer kept (about once a day).
    // A missing file is an empty log.
    Status load(int keepDays);

    // Adds an entry dated now with the whole text, flushed to disk before it
    // returns; a day after load() it first does load()'s work again, so a
    // long-running program's log drops expired entries too. A failed write is returned (and handed
    // to onWriteFailed); the entry stays in memory and is added, with its own date, before the
    // next.
    Status write(std::string_view text);
    // Also handed every entry's whole text as it is written (the daemon
    // echoes the log to standard error); unset by default.
    std::function<void(std::string_view)> echo;
    // Handed each failed write's error; unset by default.
    std::function<void(const Status&)> onWriteFailed;

    // Empties the log: the next entry written replaces the file, which keeps
    // everything until then.
    void clear();

    // Hands each kept entry dated at or after `since` (every kept entry when
    // since is unset) to fn, oldest first, reading the file as a stream;
    // entries whose write failed come last. fn returns false to stop. When
    // the file turns out damaged, the entries before the damage have been
    // handed over; the file is then dealt with as load() does and the damage
    // returned.
    Status read(const std::function<bool(const LogEntry&)>& fn,
                std::optional<dataset::DateTime> since = std::nullopt);
    // Every kept entry, in memory: for small logs (the window, tests).
    Result<std::vector<LogEntry>> entries();
    // How many entries are kept (reads the file through).
    std::size_t count();

    // The entry count as shown beside the clear button: the S_RecordCount
    // text of `messages` followed by "(count)", e.g. "資料數(12)".
    std::string countText(const i18n::TMemos& messages);

private:
    // Streams the file's kept entries into a new file put in its place, under
    // the file's lock; see load() for torn and damaged files. With
    // onlyIfDamaged, a file that reads whole is left as it is.
    Status rewrite(bool onlyIfDamaged);
    Status addPending();
    std::optional<dataset::DateTime> cutoff() const;

    // One writer at a time: a run's lines come from the engine's thread,
    // the scheduler's from its own.
    mutable std::recursive_mutex mutex_;
    std::string path_;
    Clock& clock_;
    util::FileOps& ops_;
    int keepDays_ = -1;  // every entry kept until load() says otherwise
    QDateTime checked_;  // when load() last ran
    bool cleared_ = false;
    std::vector<LogEntry> pending_;
};

}  // namespace corvane::jobs
