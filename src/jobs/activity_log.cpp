#include "jobs/activity_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "dataset/cds_reader.h"
#include "dataset/cds_writer.h"
#include "util/file_lock.h"

namespace corvane::jobs {

namespace {

constexpr std::string_view kDateField = "DateCr";
constexpr std::string_view kMsgField = "Msg";

// The log file held under its exclusive lock, which every writer of the log
// takes (OpenForAppend too), so a rewrite never races an addition.
class LockedFile {
public:
    explicit LockedFile(util::FileOps& ops) : ops_(ops) {}
    ~LockedFile() {
        if (fd_ >= 0) ops_.close(fd_);
    }
    // Ok with the lock held; NotFound when there is no file.
    Status lock(const std::string& path) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            fd_ = ops_.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
            if (fd_ < 0) {
                const std::string msg = "cannot open " + path + ": " + std::strerror(errno);
                return errno == ENOENT ? Status::NotFound(msg) : Status::IoError(msg);
            }
            if (::flock(fd_, LOCK_EX) != 0) {
                return Status::IoError("cannot lock " + path + ": " + std::strerror(errno));
            }
            // A rewrite may have put a new file under the name while we waited.
            struct stat held {
            }, named{};
            if (ops_.fstat(fd_, &held) == 0 && ops_.stat(path.c_str(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
                return Status::Ok();
            }
            ops_.close(fd_);
            fd_ = -1;
        }
        return Status::IoError(path + " keeps being replaced");
    }

private:
    util::FileOps& ops_;
    int fd_ = -1;
};

// Where the log's two fields are in a file's own field list (-1: absent).
struct LogColumns {
    int date = -1;
    int msg = -1;
    bool dateTyped = false;  // DateCr holds date-times (a foreign file may not)
    bool msgText = false;    // Msg holds text or bytes

    explicit LogColumns(const dataset::FieldDefs& fields)
        : date(dataset::FindField(fields, kDateField)), msg(dataset::FindField(fields, kMsgField)) {
        using dataset::StorageClass;
        if (date >= 0) {
            dateTyped = dataset::StorageClassOf(fields[static_cast<std::size_t>(date)].type) ==
                        StorageClass::kDateTime;
        }
        if (msg >= 0) {
            const StorageClass c =
                dataset::StorageClassOf(fields[static_cast<std::size_t>(msg)].type);
            msgText = c == StorageClass::kText || c == StorageClass::kBytes;
        }
    }

    LogEntry entry(const dataset::RowView& row) const {
        LogEntry e;
        const auto d = static_cast<std::size_t>(date);
        e.dated = dateTyped && !row.isNull(d);
        if (e.dated) e.when = row.getDateTime(d);
        const auto m = static_cast<std::size_t>(msg);
        if (msg >= 0 && !row.isNull(m)) {
            e.text = msgText ? std::string(row.getBytes(m)) : row.value(m).toText();
        }
        return e;
    }
};

// Adds e as one row in the writer's own field order; fields other than the
// log's two stay NULL.
Status AddEntry(dataset::CdsWriter& w, const LogEntry& e) {
    const dataset::FieldDefs& fields = w.fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == kDateField && e.dated) {
            w.addDateTime(e.when);
        } else if (fields[i].name == kMsgField) {
            w.addText(e.text);
        } else {
            w.addNull();
        }
    }
    return w.endRow();
}

bool Kept(const LogEntry& e, const std::optional<dataset::DateTime>& cutoff) {
    return !cutoff || !e.dated || e.when >= *cutoff;
}

// Keeps the damaged file under a name that holds no earlier copy: link()
// never replaces an existing name. The name, or an error.
Result<std::string> KeepAside(const std::string& path) {
    for (int n = 0; n < 10000; ++n) {
        const std::string aside = path + ".damaged" + (n ? "." + std::to_string(n) : "");
        if (::link(path.c_str(), aside.c_str()) == 0) return aside;
        if (errno == EEXIST) continue;
        // A file system without hard links: a copy, refused where the name is taken.
        std::error_code ec;
        if (std::filesystem::copy_file(path, aside, ec)) return aside;
        if (std::filesystem::exists(aside)) continue;
        return Status::IoError("cannot keep " + path + " as " + aside + ": " + ec.message());
    }
    return Status::IoError("cannot keep " + path + ": too many damaged copies beside it");
}

}  // namespace

dataset::FieldDefs ActivityLog::Fields() {
    return {
        {std::string(kDateField), dataset::FieldType::ftDateTime},
        {std::string(kMsgField), dataset::FieldType::ftMemo},
    };
}

ActivityLog::ActivityLog(const std::string& dataFolder, Clock& clock, util::FileOps& ops)
    : clock_(clock), ops_(ops) {
    path_ = dataFolder;
    if (!path_.empty() && path_.back() != '/') path_ += '/';
    path_ += kFileName;
}

std::optional<dataset::DateTime> ActivityLog::cutoff() const {
    if (keepDays_ < 0) return std::nullopt;
    return ToDatasetDateTime(clock_.now().addDays(-keepDays_));
}

Status ActivityLog::load(int keepDays) {
    std::lock_guard lock(mutex_);
    keepDays_ = keepDays;
    cleared_ = false;
    checked_ = clock_.now();
    auto opened = dataset::CdsReader::Open(path_, ops_);
    if (!opened.ok()) {
        if (opened.status().code() == StatusCode::kNotFound) return Status::Ok();
        return rewrite(false);
    }
    dataset::CdsReader& reader = **opened;
    if (!reader.footerWhole()) return rewrite(false);
    // Entries are added in time order: the first says whether any expired.
    const LogColumns columns(reader.fields());
    if (reader.next()) {
        const LogEntry first = columns.entry(reader.row());
        const auto due = ToDatasetDateTime(clock_.now().addDays(-keepDays - 1));
        if (first.dated && first.when < due) return rewrite(false);
    }
    return Status::Ok();
}

Status ActivityLog::rewrite(bool onlyIfDamaged) {
    LockedFile locked(ops_);
    if (Status s = locked.lock(path_); !s.ok()) {
        return s.code() == StatusCode::kNotFound ? Status::Ok() : s;
    }
    auto opened = dataset::CdsReader::Open(path_, ops_);
    if (!opened.ok()) {
        const Status& why = opened.status();
        if (why.code() == StatusCode::kNotFound) return Status::Ok();
        if (why.code() == StatusCode::kUnsupported || why.code() == StatusCode::kIoError) {
            return why;  // a newer program's file, or one that cannot be read now: left as it is
        }
        // Nothing of it can be read: it goes aside whole and the log starts anew.
        auto aside = KeepAside(path_);
        if (!aside.ok())
            return Status::Error(why.code(), why.message() + "; " + aside.status().message());
        if (ops_.unlink(path_.c_str()) != 0) {
            return Status::Error(
                why.code(), why.message() + " (kept as " + *aside +
                                ", but it could not be removed: " + std::strerror(errno) + ")");
        }
        return Status::Error(why.code(), why.message() + " (the file was kept as " + *aside +
                                             "; the log starts anew)");
    }
    if (onlyIfDamaged) {
        if (Status s = (*opened)->skipToEnd(); s.ok()) return Status::Ok();
        opened = dataset::CdsReader::Open(path_, ops_);
        if (!opened.ok()) return opened.status();
    }
    dataset::CdsReader& reader = **opened;
    auto created = dataset::CdsWriter::Create(path_, kTableName, Fields());
    if (!created.ok()) return created.status();
    dataset::CdsWriter& w = **created;
    const LogColumns columns(reader.fields());
    const auto keepFrom = cutoff();
    std::uint64_t kept = 0;
    while (reader.next()) {
        const LogEntry e = columns.entry(reader.row());
        if (!Kept(e, keepFrom)) continue;
        if (Status s = AddEntry(w, e); !s.ok()) return s;
        ++kept;
    }
    const Status damage = reader.status();
    // A file that only ends short lost its last addition to a crash: what
    // came before is whole, and nothing else is missing.
    if (damage.ok() || damage.code() == StatusCode::kTruncated) return w.finish();

    auto aside = KeepAside(path_);
    if (!aside.ok()) {
        return Status::Error(damage.code(), damage.message() + "; " + aside.status().message() +
                                                " (the log is left as it is)");
    }
    const std::string what = damage.message() + " (the file was kept as " + *aside +
                             "; the log keeps the " + std::to_string(kept) +
                             " entries before the damage)";
    if (Status s = w.finish(); !s.ok()) {
        return Status::Error(damage.code(), what + "; it could not be rewritten: " + s.message());
    }
    return Status::Error(damage.code(), what);
}

Status ActivityLog::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (echo) echo(text);
    pending_.push_back({ToDatasetDateTime(clock_.now()), true, std::string(text)});
    // A program that runs for months (the daemon) drops expired entries too.
    if (keepDays_ >= 0 && !cleared_ && checked_.secsTo(clock_.now()) > 24 * 3600)
        (void)load(keepDays_);
    Status s = addPending();
    if (!s.ok() && onWriteFailed) onWriteFailed(s);
    return s;
}

namespace {

// The lock that makes a new log file one writer at a time. Waits for it a
// few seconds (a creation takes milliseconds); without it (an unusable lock
// file, a stuck holder) the log is made all the same.
std::optional<util::FileLock> TakeCreationLock(const std::string& path) {
    for (int tries = 0; tries < 500; ++tries) {
        auto lock = util::FileLock::Take(path, util::FileLock::Mode::kExclusive, nullptr,
                                         /*removeWhenLast=*/true);
        if (lock.ok()) return std::move(*lock);
        if (lock.status().code() != StatusCode::kFailed) break;
        ::usleep(10 * 1000);
    }
    return std::nullopt;
}

}  // namespace

Status ActivityLog::addPending() {
    std::optional<util::FileLock> creating;
    for (int attempt = 0;; ++attempt) {
        Result<std::unique_ptr<dataset::CdsWriter>> w =
            cleared_ ? Status::NotFound("cleared")
                     : dataset::CdsWriter::OpenForAppend(path_, {}, ops_);
        if (!w.ok()) {
            const StatusCode code = w.status().code();
            if (code == StatusCode::kNotFound) {
                // No file yet (or a cleared log): the entries make a new one.
                // Two runs may find no log at once; each makes it only under
                // the log's creation lock and after looking again, so the
                // second adds to what the first made instead of replacing it.
                creating = TakeCreationLock(path_ + ".lock");
                if (!cleared_) w = dataset::CdsWriter::OpenForAppend(path_, {}, ops_);
                if (cleared_ || w.status().code() == StatusCode::kNotFound) {
                    w = dataset::CdsWriter::Create(path_, kTableName, Fields());
                }
            } else if ((code == StatusCode::kTruncated || code == StatusCode::kCorruption) &&
                       attempt == 0) {
                // Torn or damaged since load(): deal with it as load() does, then add.
                Status repaired = rewrite(false);
                if (!repaired.ok() && !std::filesystem::exists(path_)) return repaired;
                continue;
            }
            if (!w.ok()) return w.status();
        }
        for (const LogEntry& e : pending_) {
            if (Status s = AddEntry(**w, e); !s.ok()) return s;
        }
        if (Status s = (*w)->finish(); !s.ok()) return s;
        pending_.clear();
        cleared_ = false;
        return Status::Ok();
    }
}

void ActivityLog::clear() {
    std::lock_guard lock(mutex_);
    cleared_ = true;
    pending_.clear();
}

Status ActivityLog::read(const std::function<bool(const LogEntry&)>& fn,
                         std::optional<dataset::DateTime> since) {
    std::lock_guard lock(mutex_);
    const auto keepFrom = cutoff();
    auto wanted = [&](const LogEntry& e) {
        return Kept(e, keepFrom) && (!since || (e.dated && e.when >= *since));
    };
    if (!cleared_) {
        auto opened = dataset::CdsReader::Open(path_, ops_);
        if (!opened.ok() && opened.status().code() != StatusCode::kNotFound) {
            Status why = opened.status();
            opened = Status::NotFound("");  // closes the file before it is dealt with
            Status handled = rewrite(true);
            return handled.ok() ? why : handled;
        }
        if (opened.ok()) {
            dataset::CdsReader& reader = **opened;
            const LogColumns columns(reader.fields());
            while (reader.next()) {
                const LogEntry e = columns.entry(reader.row());
                if (wanted(e) && !fn(e)) return Status::Ok();
            }
            if (!reader.status().ok()) {
                // Read while an entry was being added, the end may look torn;
                // under the lock it reads whole, or it is dealt with.
                opened = Status::NotFound("");
                if (Status s = rewrite(true); !s.ok()) return s;
            }
        }
    }
    for (const LogEntry& e : pending_) {
        if (wanted(e) && !fn(e)) break;
    }
    return Status::Ok();
}

Result<std::vector<LogEntry>> ActivityLog::entries() {
    std::lock_guard lock(mutex_);
    std::vector<LogEntry> out;
    Status s = read([&out](const LogEntry& e) {
        out.push_back(e);
        return true;
    });
    if (!s.ok()) return s;
    return out;
}

std::size_t ActivityLog::count() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    (void)read([&n](const LogEntry&) {
        ++n;
        return true;
    });
    return n;
}

std::string ActivityLog::countText(const i18n::TMemos& messages) {
    std::lock_guard lock(mutex_);
    return messages.ValueOf("S_RecordCount") + "(" + std::to_string(count()) + ")";
}

}  // namespace corvane::jobs
