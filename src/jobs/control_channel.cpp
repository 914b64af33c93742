/*
 * Lets clients talk to the running scheduler through a Unix local socket. The socket's path comes
 * from a hash of the data folder and is recorded in a pointer file inside that folder. Each
 * connection sends one JSON request line and gets one JSON answer line. A "run" request may follow
 * its job: that connection then stays open and receives started, log and progress events, then
 * ended or dropped. ControlClient::Connect reads the pointer file and checks who owns the folder
 * and the socket. call and next then exchange newline-delimited JSON.
 */
#include "jobs/control_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xxhash.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "jobs/folder_lock.h"
#include "jobs/job_change.h"
#include "util/atomic_file.h"
#include "util/paths.h"

namespace corvane::jobs {

namespace {

// A request is a job change at most: anything longer is not a client of ours.
constexpr qsizetype kMaxRequestBytes = 1 << 20;

// Sixteen lowercase hex digits, zero-padded, so every hash gives a socket name of the same length.
std::string Hex16(std::uint64_t v) {
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
    return out;
}

// Mode bits as three octal digits for messages: 0755 prints as "755".
std::string Octal(unsigned mode) {
    char out[8];
    std::snprintf(out, sizeof out, "%03o", mode);
    return out;
}

// The folder is this user's and nobody else may write into it or read it.
Status CheckOwnFolder(const std::string& folder) {
    // lstat rather than stat, so a symlink at the folder's path fails S_ISDIR instead of being
    // followed.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        return Status::IoError("cannot look at " + folder + ": " + std::strerror(errno));
    }
    // Any group or other permission bit fails the check: 0750 does, and only owner bits such as
    // 0700 pass.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return Status::Failed("the control folder " + folder + " is not this user's alone (owner " +
                              std::to_string(st.st_uid) + ", mode " + Octal(st.st_mode & 0777) +
                              "): the running scheduler is not talked to through it");
    }
    return Status::Ok();
}

// ISO 8601 with the offset from UTC, so a monitor elsewhere reads it right.
QString Stamp(const QDateTime& t) {
    // Converting to a fixed offset makes the ISO text end in an offset such as +02:00. An invalid
    // time gives an empty string.
    return t.isValid() ? t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate) : QString();
}

// Invalid times (no next run, never ended) become JSON null rather than an empty string.
QJsonValue StampOrNull(const QDateTime& t) {
    return t.isValid() ? QJsonValue(Stamp(t)) : QJsonValue();
}

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// Every failure answer has ok false and the message. Two flags let a client tell a usage error
// (invalid argument) or a missing job from other failures.
QJsonObject Error(const Status& s) {
    QJsonObject o;
    o.insert(QStringLiteral("ok"), false);
    o.insert(QStringLiteral("error"), Q(s.message()));
    o.insert(QStringLiteral("usage"), s.code() == StatusCode::kInvalidArgument);
    o.insert(QStringLiteral("notFound"), s.code() == StatusCode::kNotFound);
    return o;
}

QJsonObject Ok() {
    QJsonObject o;
    o.insert(QStringLiteral("ok"), true);
    return o;
}

QByteArray Line(const QJsonObject& o) {
    // Compact JSON holds no raw newline, so '\n' can end each message for readers that split on
    // it.
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

}  // namespace

// Picks the socket's folder: $XDG_RUNTIME_DIR/corvane when that variable is an absolute path,
// otherwise /tmp/corvane-<euid>. With create the folder is made 0700; without it, a missing folder
// is NotFound. The folder must pass CheckOwnFolder before the full path is returned.
Result<std::string> RuntimeSocketPath(const std::string& fileName, bool create) {
    const std::string name = "/" + fileName;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && runtime[0] == '/' ? std::string(runtime) + "/corvane" : "";
    // Without a runtime folder, or one too deep for a socket's name (108
    // bytes), a folder of this user's own in /tmp (checked like any other).
    if (base.empty() || base.size() + name.size() >= sizeof(sockaddr_un{}.sun_path)) {
        // The >= leaves room for sun_path's terminating zero. A 60-byte base with a 50-byte name
        // (110 bytes) falls back to /tmp.
        base = "/tmp/corvane-" + std::to_string(::geteuid());
    }
    if (create) {
        // Made owner-only from the start; an existing one is checked below.
        if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
            return Status::IoError("cannot make the control folder " + base + ": " +
                                   std::strerror(errno));
        }
    }
    struct stat st {};
    // Only ENOENT is reported here. Other lstat failures reach CheckOwnFolder, which returns them
    // as an I/O error.
    if (::lstat(base.c_str(), &st) != 0 && errno == ENOENT) {
        return Status::NotFound("no control folder " + base);
    }
    if (Status s = CheckOwnFolder(base); !s.ok()) return s;
    return base + name;
}

Result<std::string> ControlSocketPath(const std::string& dataFolder, bool create) {
    std::error_code ec;
    // Each data folder gets its own socket. The folder is canonicalised (kept as given if that
    // fails) and given a trailing slash, so "/data" and "/data/" hash alike.
    std::string folder = std::filesystem::weakly_canonical(dataFolder, ec).string();
    if (ec) folder = dataFolder;
    folder = util::WithTrailingSlash(folder);
    return RuntimeSocketPath(
        "scheduler-" + Hex16(XXH3_64bits(folder.data(), folder.size())) + ".sock", create);
}

bool PeerIsThisUser(qintptr descriptor) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // SO_PEERCRED gives the connecting process's credentials; a failed query counts as another
    // user.
    return ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           peer.uid == ::geteuid();
}

// Builds the answer to "status": the folder, the scheduler's pid, the job table's health, the live
// run if any, the queue, and every job with its next due time and last result.
QJsonObject StatusJson(JobService& service, const std::string& dataFolder, bool schedulerRunning) {
    JobTable& table = service.table();
    QJsonObject o;
    o.insert(QStringLiteral("folder"), Q(dataFolder));
    QJsonObject scheduler;
    scheduler.insert(QStringLiteral("running"), schedulerRunning);
    if (schedulerRunning) scheduler.insert(QStringLiteral("pid"), static_cast<qint64>(::getpid()));
    o.insert(QStringLiteral("scheduler"), scheduler);

    QJsonObject jobTable;
    jobTable.insert(QStringLiteral("jobs"), table.rowCount());
    jobTable.insert(QStringLiteral("damaged"), table.damaged());
    if (table.damaged()) jobTable.insert(QStringLiteral("damage"), Q(table.damage()));
    o.insert(QStringLiteral("jobTable"), jobTable);

    const LiveRun::State run = service.live().state();
    if (run.running) {
        QJsonObject r;
        // A run with a job ID reports the row that ID has in the table now; only a run without an
        // ID uses the row it recorded.
        r.insert(QStringLiteral("row"), run.id.empty() ? run.row : table.rowOfId(run.id));
        r.insert(QStringLiteral("id"), Q(run.id));
        r.insert(QStringLiteral("alias"), Q(run.alias));
        r.insert(QStringLiteral("kind"), Q(run.kind));
        r.insert(QStringLiteral("since"), Stamp(run.since));
        r.insert(QStringLiteral("table"), Q(run.table));
        r.insert(QStringLiteral("tableIndex"), run.tableIndex);
        r.insert(QStringLiteral("tableCount"), run.tableCount);
        r.insert(QStringLiteral("percent"), run.percent);
        r.insert(QStringLiteral("tablePercent"), run.tablePercent);
        r.insert(QStringLiteral("packing"), run.packing);
        r.insert(QStringLiteral("unpacking"), run.unpacking);
        r.insert(QStringLiteral("notice"), Q(run.notice));
        r.insert(QStringLiteral("stopAsked"), run.stopAsked);
        o.insert(QStringLiteral("run"), r);
    } else {
        o.insert(QStringLiteral("run"), QJsonValue());
    }

    QJsonArray queue;
    for (int row : service.scheduler().pending()) {
        QJsonObject q;
        q.insert(QStringLiteral("row"), row);
        q.insert(QStringLiteral("id"), Q(table.idOf(row)));
        q.insert(QStringLiteral("alias"), Q(table.text(row, "DBNAME")));
        queue.append(q);
    }
    o.insert(QStringLiteral("queue"), queue);

    const QDateTime now = service.clock().now();
    const JobSnapshot& snapshot = service.scheduler().snapshot();
    QJsonArray jobs;
    for (int row = 1; row <= table.rowCount(); ++row) {
        QJsonObject j;
        const std::string id = table.idOf(row);
        j.insert(QStringLiteral("row"), row);
        j.insert(QStringLiteral("id"), Q(id));
        j.insert(QStringLiteral("alias"), Q(table.text(row, "DBNAME")));
        // A job counts as a restore only when its TPS text equals kRestore's stored number; any
        // other value is reported as backup.
        const bool restore =
            table.text(row, "TPS") == std::to_string(StoredNumber(JobKind::kRestore));
        j.insert(QStringLiteral("kind"),
                 restore ? QStringLiteral("restore") : QStringLiteral("backup"));
        j.insert(QStringLiteral("name"), Q(table.text(row, "PRONAME")));
        j.insert(QStringLiteral("schedule"), Q(table.text(row, "DBDESC")));
        QDateTime next;
        // Rows are 1-based and the snapshot is 0-based. Rows past the snapshot's end get no due
        // time and show next as null.
        if (static_cast<std::size_t>(row) <= snapshot.size()) {
            next = NextDue(snapshot[static_cast<std::size_t>(row) - 1], now,
                           service.scheduler().weekdays());
        }
        j.insert(QStringLiteral("next"), StampOrNull(next));
        j.insert(QStringLiteral("lastBack"), Q(table.text(row, "LASTBACK")));
        const JobResult* r = service.results().find(id);
        j.insert(QStringLiteral("lastResult"), r ? QJsonValue(Q(r->result)) : QJsonValue());
        j.insert(QStringLiteral("lastEnded"), r ? StampOrNull(r->ended) : QJsonValue());
        j.insert(QStringLiteral("lastGood"), r ? StampOrNull(r->lastGood) : QJsonValue());
        j.insert(QStringLiteral("lastGoodSet"),
                 r && !r->setFolder.empty() ? QJsonValue(Q(r->setFolder)) : QJsonValue());
        jobs.append(j);
    }
    o.insert(QStringLiteral("jobs"), jobs);
    return o;
}

// ---- The server.

struct ControlServer::Client {
    QLocalSocket* socket = nullptr;
    // Bytes received so far, kept until a newline completes the request.
    QByteArray buffer;
    bool answered = false;  // the request has had its answer
    std::string follows;    // the ID of the job whose run it follows
    bool started = false;   // that run has started
};

ControlServer::ControlServer(JobService& service, QObject* parent)
    : QObject(parent), service_(service) {
    // The destructor clears this callback first, so the service stops calling into the server
    // before it goes.
    service_.setOnRun([this](const RunEvent& e) { runEvent(e); });
}

ControlServer::~ControlServer() {
    service_.setOnRun({});
    if (server_) server_->close();
    // Only a server whose listen succeeded still has path_ set. A failed listen therefore removes
    // no socket or pointer file here.
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        ::unlink((util::WithTrailingSlash(folder_) + kControlPointerFile).c_str());
    }
}

Status ControlServer::listen(const std::string& dataFolder) {
    folder_ = dataFolder;
    auto path = ControlSocketPath(dataFolder, /*create=*/true);
    if (!path.ok()) return path.status();
    path_ = *path;
    // The caller holds the folder's lock: a socket there is a dead scheduler's.
    ::unlink(path_.c_str());
    server_ = new QLocalServer(this);
    // UserAccessOption limits the socket file to its owner.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(Q(path_))) {
        const std::string why = server_->errorString().toStdString();
        path_.clear();
        return Status::IoError("cannot listen on the control socket " + *path + ": " + why);
    }
    connect(server_, &QLocalServer::newConnection, this, [this] { accept(); });
    // The pointer file is written only once listening works, so the path it names has a listener.
    // If the write fails, listening is undone and path_ cleared.
    if (Status s = util::WriteFileAtomically(
            util::WithTrailingSlash(dataFolder) + kControlPointerFile, path_ + "\n");
        !s.ok()) {
        server_->close();
        ::unlink(path_.c_str());
        path_.clear();
        return s;
    }
    // A one-second timer pushes progress to following clients; sendProgress skips states already
    // sent.
    progress_ = new QTimer(this);
    progress_->setInterval(1000);
    connect(progress_, &QTimer::timeout, this, [this] { sendProgress(); });
    progress_->start();
    return Status::Ok();
}

void ControlServer::accept() {
    // Drains every pending connection, since one newConnection signal may stand for several.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // The folder and the socket are owner-only; the peer's own user is
        // checked all the same, since a request may carry a password.
        if (!PeerIsThisUser(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto client = std::make_unique<Client>();
        client->socket = socket;
        Client* c = client.get();
        clients_.push_back(std::move(client));
        connect(socket, &QLocalSocket::readyRead, this, [this, c] { readRequest(*c); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { drop(socket); });
        // Bytes that arrived before readyRead was connected would otherwise wait for the next
        // signal, so they are read at once.
        if (socket->bytesAvailable() > 0) readRequest(*c);
    }
}

void ControlServer::drop(QLocalSocket* socket) {
    // Later: a socket may say it is gone while its client is being served
    // (disconnectFromServer emits at once when nothing is left to send).
    QMetaObject::invokeMethod(
        this,
        [this, socket] {
            // Erasing destroys the Client; the socket itself is deleted later by the event loop.
            std::erase_if(clients_, [socket](const std::unique_ptr<Client>& c) {
                return c->socket == socket;
            });
            socket->deleteLater();
        },
        Qt::QueuedConnection);
}

void ControlServer::send(Client& client, const QJsonObject& message) {
    // A message for a client whose socket is no longer connected is dropped.
    if (client.socket->state() == QLocalSocket::ConnectedState) {
        client.socket->write(Line(message));
        client.socket->flush();
    }
}

void ControlServer::finish(Client& client) {
    // Closes once the answer is out; `disconnected` drops the client.
    client.socket->disconnectFromServer();
}

// Collects bytes until the first newline; only that first line is a request. Without a newline, a
// buffer over 1 MiB (kMaxRequestBytes) is refused as too long and the connection is closed.
void ControlServer::readRequest(Client& client) {
    if (client.answered) {
        client.socket->readAll();  // one request a connection
        return;
    }
    client.buffer += client.socket->readAll();
    const qsizetype end = client.buffer.indexOf('\n');
    if (end < 0) {
        if (client.buffer.size() > kMaxRequestBytes) {
            send(client, Error(Status::InvalidArgument("the request is too long")));
            client.answered = true;
            finish(client);
        }
        return;
    }
    // Set before parsing, so even a malformed line ends this connection's requests; later bytes
    // are read and discarded.
    client.answered = true;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(client.buffer.left(end), &error);
    client.buffer.clear();
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        send(client, Error(Status::InvalidArgument("the request is not a JSON object")));
        finish(client);
        return;
    }
    const QJsonObject answer = handle(client, doc.object());
    send(client, answer);
    // The connection stays open only after a successful request that follows a run. Every other
    // answer, a failed run request included, closes it.
    if (client.follows.empty() || !answer.value(QStringLiteral("ok")).toBool()) {
        finish(client);
    }
}

// Dispatches on "op". Each branch returns a whole answer: ok true with its fields, or an Error. An
// unknown op is a usage error.
QJsonObject ControlServer::handle(Client& client, const QJsonObject& request) {
    const QString op = request.value(QStringLiteral("op")).toString();
    JobTable& table = service_.table();
    auto findJob = [&]() -> Result<int> {
        return FindJob(table, request.value(QStringLiteral("job")).toString().toStdString());
    };
    if (op == QLatin1String("status")) {
        QJsonObject o = Ok();
        o.insert(QStringLiteral("status"), StatusJson(service_, folder_, true));
        return o;
    }
    if (op == QLatin1String("stop")) {
        QJsonObject o = Ok();
        const LiveRun::State run = service_.live().state();
        // With a job named, only that job's run is stopped.
        if (request.contains(QStringLiteral("job"))) {
            auto row = findJob();
            if (!row.ok()) return Error(row.status());
            // A named job that is not the one running gets stopping false, and nothing is asked to
            // stop.
            if (!run.running || run.id != table.idOf(*row)) {
                o.insert(QStringLiteral("stopping"), false);
                return o;
            }
        }
        // Without a job name, whatever run is going on is asked to stop; stopping carries
        // askStop's answer.
        o.insert(QStringLiteral("stopping"), service_.live().askStop());
        if (run.running) o.insert(QStringLiteral("alias"), Q(run.alias));
        return o;
    }
    if (op == QLatin1String("run")) {
        // refuseRuns_ turns away new runs while the scheduler stops; status, stop and the other
        // ops still answer.
        if (refuseRuns_) return Error(Status::Failed("the scheduler is stopping"));
        auto row = findJob();
        if (!row.ok()) return Error(row.status());
        if (!service_.scheduler().enqueue(*row)) {
            return Error(Status::Failed("job " + std::to_string(*row) +
                                        " is neither a backup nor a restore job"));
        }
        QJsonObject o = Ok();
        o.insert(QStringLiteral("row"), *row);
        o.insert(QStringLiteral("id"), Q(table.idOf(*row)));
        o.insert(QStringLiteral("alias"), Q(table.text(*row, "DBNAME")));
        // How many runs come before it: the one going on and those queued ahead.
        int ahead = service_.engine().running() ? 1 : 0;
        // With a run going on and rows 4 and 7 queued, row 7 gets queued 2. A row missing from
        // pending counts the whole queue.
        for (int queued : service_.scheduler().pending()) {
            if (queued == *row) break;
            ++ahead;
        }
        o.insert(QStringLiteral("queued"), ahead);
        // follow defaults to true when absent. A following client stays connected for the run's
        // events.
        if (request.value(QStringLiteral("follow")).toBool(true)) {
            client.follows = table.idOf(*row);
        }
        // Started at once when nothing else runs or waits.
        QTimer::singleShot(0, this, [this] { service_.scheduler().dispatchTick(); });
        return o;
    }
    if (op == QLatin1String("add") || op == QLatin1String("edit")) {
        auto change = JobChange::FromJson(request.value(QStringLiteral("change")).toObject());
        if (!change.ok()) return Error(change.status());
        // Starts as Ok only to give the Result a value; both branches assign it.
        Result<std::string> id = Status::Ok();
        if (op == QLatin1String("add")) {
            id = AddJob(table, std::move(*change));
        } else {
            auto row = findJob();
            if (!row.ok()) return Error(row.status());
            id = EditJob(table, *row, std::move(*change));
        }
        // Runs whether or not the change succeeded, so followers whose job has left the queue are
        // told either way.
        queueChanged();
        if (!id.ok()) return Error(id.status());
        QJsonObject o = Ok();
        o.insert(QStringLiteral("row"), table.rowOfId(*id));
        o.insert(QStringLiteral("id"), Q(*id));
        return o;
    }
    if (op == QLatin1String("remove")) {
        auto row = findJob();
        if (!row.ok()) return Error(row.status());
        // The ID is read before removal, for the answer once the row is gone.
        const std::string id = table.idOf(*row);
        const Status s =
            RemoveJob(table, *row, request.value(QStringLiteral("acceptRecovered")).toBool());
        queueChanged();
        if (!s.ok()) return Error(s);
        QJsonObject o = Ok();
        o.insert(QStringLiteral("id"), Q(id));
        return o;
    }
    if (op == QLatin1String("settings")) {
        // The settings file was changed by another program (the window, as
        // the daemon's client): the runs from now on follow it.
        const Status s = onSettings_ ? onSettings_() : service_.settings().load();
        return s.ok() ? Ok() : Error(s);
    }
    if (op == QLatin1String("clear-log")) {
        service_.log().clear();
        return Ok();
    }
    return Error(Status::InvalidArgument("unknown request \"" + op.toStdString() + "\""));
}

// Tells each following client whose run has not started, and whose job is neither running nor
// queued, that its job was dropped, then closes it. Clients whose run has started wait for the
// ended event instead.
void ControlServer::queueChanged() {
    const LiveRun::State run = service_.live().state();
    for (auto& c : clients_) {
        if (c->follows.empty() || c->started) continue;
        bool waiting = run.running && run.id == c->follows;
        for (int row : service_.scheduler().pending()) {
            if (service_.table().idOf(row) == c->follows) waiting = true;
        }
        if (waiting) continue;
        QJsonObject o;
        o.insert(QStringLiteral("event"), QStringLiteral("dropped"));
        o.insert(QStringLiteral("text"),
                 QStringLiteral("the job left the queue unrun: the job table changed while "
                                "no run was going on, or the job was removed"));
        send(*c, o);
        c->follows.clear();
        finish(*c);
    }
}

// Sends started once to each client following that job, and ended only to clients that saw it
// start, which are then closed. An end event also rechecks the queue through queueChanged.
void ControlServer::runEvent(const RunEvent& e) {
    for (auto& c : clients_) {
        if (c->follows.empty() || c->follows != e.id) continue;
        if (e.started && !c->started) {
            c->started = true;
            QJsonObject o;
            o.insert(QStringLiteral("event"), QStringLiteral("started"));
            o.insert(QStringLiteral("alias"), Q(e.alias));
            send(*c, o);
        } else if (!e.started && c->started) {
            QJsonObject o;
            o.insert(QStringLiteral("event"), QStringLiteral("ended"));
            o.insert(QStringLiteral("result"), Q(e.result));
            o.insert(QStringLiteral("setFolder"), Q(e.setFolder));
            o.insert(QStringLiteral("lastBack"), Q(e.lastBack));
            o.insert(QStringLiteral("logWritten"), e.logWritten);
            send(*c, o);
            c->follows.clear();
            finish(*c);
        }
    }
    if (!e.started) queueChanged();  // a job removed during the run left the queue
}

void ControlServer::logLine(std::string_view text) {
    // From the run's thread too: the clients are this thread's.
    QMetaObject::invokeMethod(
        this,
        [this, line = std::string(text)] {
            QJsonObject o;
            o.insert(QStringLiteral("event"), QStringLiteral("log"));
            o.insert(QStringLiteral("text"), Q(line));
            for (auto& c : clients_) {
                if (c->started && !c->follows.empty()) send(*c, o);
            }
        },
        Qt::QueuedConnection);
}

// The serialised message is the key: progress goes out only when table, index, count or percent
// changed since the last send, at most once per timer tick.
void ControlServer::sendProgress() {
    const LiveRun::State run = service_.live().state();
    if (!run.running) return;
    QJsonObject o;
    o.insert(QStringLiteral("event"), QStringLiteral("progress"));
    o.insert(QStringLiteral("table"), Q(run.table));
    o.insert(QStringLiteral("index"), run.tableIndex);
    o.insert(QStringLiteral("count"), run.tableCount);
    o.insert(QStringLiteral("percent"), run.percent);
    const std::string key = Line(o).toStdString();
    if (key == lastProgress_) return;
    lastProgress_ = key;
    for (auto& c : clients_) {
        if (c->started && c->follows == run.id) send(*c, o);
    }
}

// ---- The client.

ControlClient::~ControlClient() = default;

// Returns a null client, not an error, when no scheduler seems to run: no pointer file, no socket
// file, or nothing listening. An error comes back when the pointer is malformed, or when the
// folder lock is held and the ownership check fails with other than an I/O error.
Result<std::unique_ptr<ControlClient>> ControlClient::Connect(const std::string& dataFolder,
                                                              int timeoutMs) {
    // The running scheduler says where it listens.
    std::string pointer;
    {
        std::ifstream in(util::WithTrailingSlash(dataFolder) + kControlPointerFile);
        if (!in || !std::getline(in, pointer) || pointer.empty()) {
            return std::unique_ptr<ControlClient>();
        }
    }
    const std::filesystem::path socketPath(pointer);
    if (!socketPath.is_absolute() || !socketPath.has_parent_path()) {
        return Status::Failed(std::string(kControlPointerFile) + " in " + dataFolder +
                              " does not name a socket: " + pointer);
    }
    auto path = Result<std::string>(pointer);
    // The socket's folder is checked, then the socket itself: lstat makes a symlink fail S_ISSOCK,
    // and the socket must be this user's.
    Status usable = CheckOwnFolder(socketPath.parent_path().string());
    struct stat st {};
    if (usable.ok() && ::lstat(path->c_str(), &st) != 0) return std::unique_ptr<ControlClient>();
    if (usable.ok() && (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())) {
        usable = Status::Failed("the control socket " + *path + " is not this user's (owner " +
                                std::to_string(st.st_uid) + "): it is not used");
    }
    if (!usable.ok()) {
        // Left behind (or put there) while no scheduler runs: the folder's
        // lock says so, and the pointer goes. A running scheduler's socket
        // that cannot be trusted is an error.
        if (FolderLock::Acquire(dataFolder, "corvane-cli").ok()) {
            ::unlink((util::WithTrailingSlash(dataFolder) + kControlPointerFile).c_str());
            return std::unique_ptr<ControlClient>();
        }
        if (usable.code() == StatusCode::kIoError) return std::unique_ptr<ControlClient>();
        return usable;
    }
    std::unique_ptr<ControlClient> client(new ControlClient);
    client->socket_ = std::make_unique<QLocalSocket>();
    client->socket_->connectToServer(Q(*path));
    if (!client->socket_->waitForConnected(timeoutMs)) {
        // A socket left by a scheduler that died: nobody listens.
        return std::unique_ptr<ControlClient>();
    }
    // The scheduler at the other end is this user's, or nothing (a
    // password may follow) is sent.
    ucred peer{};
    socklen_t size = sizeof peer;
    // The peer is checked again after connecting, since owning the socket file does not show who
    // listens on it now.
    if (::getsockopt(static_cast<int>(client->socket_->socketDescriptor()), SOL_SOCKET, SO_PEERCRED,
                     &peer, &size) != 0 ||
        peer.uid != ::geteuid()) {
        return Status::Failed("the control socket " + *path + " is served by user " +
                              std::to_string(peer.uid) + ", not this user: it is not used");
    }
    return client;
}

// Writes one request line and waits for the first answer line. A closed connection, NotFound from
// next, becomes an I/O error here.
Result<QJsonObject> ControlClient::call(const QJsonObject& request, int timeoutMs) {
    socket_->write(Line(request));
    if (!socket_->waitForBytesWritten(timeoutMs)) {
        return Status::IoError("the running scheduler did not take the request: " +
                               socket_->errorString().toStdString());
    }
    auto answer = next(timeoutMs);
    if (!answer.ok() && answer.status().code() == StatusCode::kNotFound) {
        return Status::IoError("the running scheduler closed the connection without an answer");
    }
    return answer;
}

// A complete line already in the buffer is returned before more is read, so events that came with
// an earlier answer are kept. A line that is not a JSON object is Corruption; a closed connection
// with no whole line left is NotFound.
Result<QJsonObject> ControlClient::next(int timeoutMs) {
    for (;;) {
        const qsizetype end = buffer_.indexOf('\n');
        if (end >= 0) {
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(buffer_.left(end), &error);
            buffer_.remove(0, end + 1);
            if (error.error != QJsonParseError::NoError || !doc.isObject()) {
                return Status::Corruption("the running scheduler sent something unreadable");
            }
            return doc.object();
        }
        if (socket_->bytesAvailable() > 0) {
            buffer_ += socket_->readAll();
            continue;
        }
        if (socket_->state() != QLocalSocket::ConnectedState) {
            return Status::NotFound("the running scheduler closed the connection");
        }
        if (!socket_->waitForReadyRead(timeoutMs)) {
            // A wait that failed because the connection closed loops back, so bytes that came
            // before the close are still parsed before NotFound.
            if (socket_->state() != QLocalSocket::ConnectedState) continue;
            return Status::IoError("the running scheduler did not answer in time");
        }
    }
}

}  // namespace corvane::jobs
