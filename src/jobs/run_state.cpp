/*
 * Guards the live run's state with one mutex, so the run's thread writes it field by field while
 * other threads take whole copies through state(). The stop request sits in an atomic that the run
 * can poll without taking the lock. JobResults mirrors JobResults.json in a map keyed by job ID:
 * load() fills the map, record() changes one entry and rewrites the whole file, and find() reads
 * the map without touching the disk.
 */
#include "jobs/run_state.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <fstream>
#include <sstream>

#include "util/atomic_file.h"
#include "util/paths.h"

namespace corvane::jobs {

// The stop flag is read into the copy while the lock is held, so the caller sees it together with
// the other fields.
LiveRun::State LiveRun::state() const {
    std::lock_guard lock(mutex_);
    State s = state_;
    s.stopAsked = stop_.load();
    return s;
}

// Starting from a default State keeps the previous run's table, progress and notice out of this
// one. Clearing stop_ under the same lock drops any request meant for the run before.
void LiveRun::begin(int row, std::string id, std::string alias, std::string kind, QDateTime since) {
    std::lock_guard lock(mutex_);
    state_ = State{};
    state_.running = true;
    state_.row = row;
    state_.id = std::move(id);
    state_.alias = std::move(alias);
    state_.kind = std::move(kind);
    state_.since = std::move(since);
    stop_ = false;
}

void LiveRun::end() {
    std::lock_guard lock(mutex_);
    state_ = State{};
    stop_ = false;
}

// The new table's own progress is unknown until its first tableProgress call, hence -1 rather than
// 0.
void LiveRun::tableStarted(const std::string& table, int index, int count) {
    std::lock_guard lock(mutex_);
    state_.table = table;
    state_.tableIndex = index;
    state_.tableCount = count;
    state_.tablePercent = -1;
}

void LiveRun::tableProgress(int percent) {
    std::lock_guard lock(mutex_);
    state_.tablePercent = percent;
}

// unpack picks which of the two flags receives active; the other flag keeps its value.
void LiveRun::packing(bool active, bool unpack) {
    std::lock_guard lock(mutex_);
    (unpack ? state_.unpacking : state_.packing) = active;
}

void LiveRun::noticeText(std::string text) {
    std::lock_guard lock(mutex_);
    state_.notice = std::move(text);
}

void LiveRun::totalProgress(int percent) {
    std::lock_guard lock(mutex_);
    state_.percent = percent;
}

// Setting the flag under the mutex orders it with begin() and end(), which both clear it, so a
// request lands only on a run that is marked running.
bool LiveRun::askStop() {
    std::lock_guard lock(mutex_);
    if (!state_.running) return false;
    stop_ = true;
    return true;
}

namespace {

// An invalid time becomes an empty string, which FromStamp reads back as an invalid time, so a job
// with no good run keeps lastGood invalid across a save and load. Converting to a fixed UTC offset
// makes the ISO text end in that offset.
QString Stamp(const QDateTime& t) {
    return t.isValid() ? t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate) : QString();
}

QDateTime FromStamp(const QJsonValue& v) {
    return QDateTime::fromString(v.toString(), Qt::ISODate);
}

}  // namespace

JobResults::JobResults(std::string dataFolder)
    : path_(util::WithTrailingSlash(dataFolder) + kFileName) {}

// The map is emptied first, so a missing file and a damaged one both leave no results, though only
// the damaged one is reported. An entry that is not an object, or a missing field, reads as empty
// text or an invalid time.
Status JobResults::load() {
    byId_.clear();
    std::ifstream in(path_, std::ios::binary);
    if (!in) return Status::Ok();
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string text = bytes.str();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray(text.data(), static_cast<qsizetype>(text.size())), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        return Status::Corruption(path_ + " cannot be read (" + error.errorString().toStdString() +
                                  "); the jobs' last results start again from their next runs");
    }
    const QJsonObject jobs = doc.object().value(QStringLiteral("jobs")).toObject();
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        const QJsonObject o = it.value().toObject();
        JobResult r;
        r.kind = o.value(QStringLiteral("kind")).toString().toStdString();
        r.result = o.value(QStringLiteral("result")).toString().toStdString();
        r.ended = FromStamp(o.value(QStringLiteral("ended")));
        r.lastGood = FromStamp(o.value(QStringLiteral("lastGood")));
        r.setFolder = o.value(QStringLiteral("setFolder")).toString().toStdString();
        byId_[it.key().toStdString()] = std::move(r);
    }
    return Status::Ok();
}

// Only a run ending in ok or warnings moves lastGood and the set folder; a stopped or failed run
// changes kind, result and ended only. A good run with an empty setFolder keeps the folder of the
// earlier good backup. The map changes before the write, so a failed write still leaves the new
// result in memory. An empty id records and writes nothing.
Status JobResults::record(const std::string& id, JobResult result) {
    if (id.empty()) return Status::Ok();
    JobResult& r = byId_[id];
    const bool good = result.result == "ok" || result.result == "warnings";
    r.kind = std::move(result.kind);
    r.result = std::move(result.result);
    r.ended = result.ended;
    if (good) {
        r.lastGood = result.ended;
        if (!result.setFolder.empty()) r.setFolder = std::move(result.setFolder);
    }
    QJsonObject jobs;
    for (const auto& [key, v] : byId_) {
        QJsonObject o;
        o.insert(QStringLiteral("kind"), QString::fromStdString(v.kind));
        o.insert(QStringLiteral("result"), QString::fromStdString(v.result));
        o.insert(QStringLiteral("ended"), Stamp(v.ended));
        o.insert(QStringLiteral("lastGood"), Stamp(v.lastGood));
        o.insert(QStringLiteral("setFolder"), QString::fromStdString(v.setFolder));
        jobs.insert(QString::fromStdString(key), o);
    }
    QJsonObject root;
    root.insert(QStringLiteral("version"), 1);
    root.insert(QStringLiteral("jobs"), jobs);
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Indented);
    return util::WriteFileAtomically(
        path_, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// The pointer survives record(), which never erases, but not load(), which clears the map.
const JobResult* JobResults::find(const std::string& id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : &it->second;
}

}  // namespace corvane::jobs
