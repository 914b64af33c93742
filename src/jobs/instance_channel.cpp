/*
 * Keeps one running instance per executable name. Become takes an exclusive lock file next to a
 * per-name socket in the runtime folder and then listens on that socket. SendToRunningInstance is
 * used by a second start: it connects to the same socket and writes one text line per message.
 * Both sides build their paths through FileStem, so they always agree. The server aborts
 * connections from other users, parses each line into an InstanceMessage and passes it to
 * onMessage_.
 */
#include "jobs/instance_channel.h"

#include <unistd.h>
#include <xxhash.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <charconv>

#include "jobs/control_channel.h"

namespace corvane::jobs {

namespace {

// A name that is safe in a file name and short enough for a socket.
std::string FileStem(const std::string& name) {
    std::string stem = "instance-";
    // The name is kept as it is only when it has 1 to 40 letters, digits, '-', '_' or '.';
    // otherwise it becomes the 16 hex digits of its XXH3 hash. For example, "my app" contains a
    // blank and is hashed.
    bool plain = !name.empty() && name.size() <= 40;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) plain = false;
    }
    if (plain) return stem + name;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(XXH3_64bits(name.data(), name.size())));
    return stem + hex;
}

std::string Line(const InstanceMessage& m) {
    // A message number of 0 marks a caption. The text written here must match what Parse reads
    // back on the other side.
    if (m.message == 0) return "caption " + m.text + "\n";
    return std::to_string(m.message) + " " + std::to_string(m.wParam) + "\n";
}

std::optional<InstanceMessage> Parse(std::string_view line) {
    InstanceMessage m;
    // The caption is everything after the 8-character prefix, blanks included; its text is not
    // checked.
    if (line.starts_with("caption ")) {
        m.text = std::string(line.substr(8));
        return m;
    }
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view t, int& out) {
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        // The whole token must be used up, so "12x" and an empty token are both rejected.
        return ec == std::errc() && end == t.data() + t.size();
    };
    if (!number(line.substr(0, blank), m.message) || !number(line.substr(blank + 1), m.wParam)) {
        return std::nullopt;
    }
    // Only these two message numbers are accepted; any other numeric line is ignored, as a
    // malformed line is.
    if (m.message != 1027 && m.message != 1028) return std::nullopt;
    return m;
}

}  // namespace

std::vector<InstanceMessage> SecondStartMessages(const std::optional<std::string>& first) {
    if (!first) return {{1027, 0, {}}};
    if (*first == "0") return {{1027, 1, {}}};
    if (*first == "/X" || *first == "/x") return {{1027, 2, {}}, {1028, 2, {}}};
    return {};
}

InstanceServer::InstanceServer(util::FileLock lock, std::string path)
    : lock_(std::move(lock)), path_(std::move(path)) {}

InstanceServer::~InstanceServer() {
    // Removing the socket file on destruction leaves nothing for a later start to connect to;
    // lock_ is released when the members are destroyed.
    if (server_) server_->close();
    ::unlink(path_.c_str());
}

Result<std::unique_ptr<InstanceServer>> InstanceServer::Become(const std::string& name) {
    const std::string stem = FileStem(name);
    auto path = RuntimeSocketPath(stem + ".sock", /*create=*/true);
    if (!path.ok()) return path.status();
    // ".sock" is 5 characters and is replaced by ".lock", so instance-x.sock pairs with
    // instance-x.lock.
    const std::string lockPath = path->substr(0, path->size() - 5) + ".lock";
    auto lock =
        util::FileLock::Take(lockPath, util::FileLock::Mode::kExclusive, nullptr, true, "instance");
    if (!lock.ok()) {
        // kFailed from Take means another process holds the lock, and that gives Ok(nullptr); any
        // other error is passed on.
        if (lock.status().code() == StatusCode::kFailed) {
            return std::unique_ptr<InstanceServer>();  // another instance runs
        }
        return lock.status();
    }
    std::unique_ptr<InstanceServer> server(new InstanceServer(std::move(*lock), *path));
    // The lock is ours: a socket there is a dead instance's.
    ::unlink(path->c_str());
    server->server_ = new QLocalServer(server.get());
    server->server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->server_->listen(QString::fromStdString(*path))) {
        return Status::IoError("cannot listen on " + *path + ": " +
                               server->server_->errorString().toStdString());
    }
    InstanceServer* self = server.get();
    connect(server->server_, &QLocalServer::newConnection, self, [self] { self->accept(); });
    return server;
}

void InstanceServer::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // Every accepted socket, including one aborted just below, deletes itself after it
        // disconnects.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!PeerIsThisUser(socket->socketDescriptor())) {
            socket->abort();
            continue;
        }
        auto read = [this, socket] {
            while (socket->canReadLine()) {
                QByteArray line = socket->readLine(4096);
                if (line.endsWith('\n')) line.chop(1);
                if (auto m = Parse(line.toStdString()); m && onMessage_) onMessage_(*m);
            }
            // More than 4096 buffered bytes without a complete line end the connection, so a
            // client cannot make the buffer grow without limit.
            if (socket->bytesAvailable() > 4096) socket->abort();
        };
        connect(socket, &QLocalSocket::readyRead, this, read);
        // Data may already be buffered before readyRead is connected, so the buffer is read once
        // right away.
        read();
    }
}

Status SendToRunningInstance(const std::string& name,
                             const std::vector<InstanceMessage>& messages) {
    auto path = RuntimeSocketPath(FileStem(name) + ".sock", /*create=*/false);
    if (!path.ok()) {
        // NotFound means the runtime folder is not there, so no instance can be running, which
        // counts as success.
        return path.status().code() == StatusCode::kNotFound ? Status::Ok() : path.status();
    }
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(*path));
    // When nothing accepts within 2 s, no instance is treated as running.
    if (!socket.waitForConnected(2000)) return Status::Ok();  // none answers
    if (!PeerIsThisUser(socket.socketDescriptor())) {
        return Status::Failed(*path + " is served by another user: nothing was sent");
    }
    for (const InstanceMessage& m : messages) socket.write(QByteArray::fromStdString(Line(m)));
    if (!messages.empty() && !socket.waitForBytesWritten(2000)) {
        return Status::IoError("the running instance did not take the command: " +
                               socket.errorString().toStdString());
    }
    socket.disconnectFromServer();
    // The wait runs only when the socket has not already become unconnected.
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
    return Status::Ok();
}

}  // namespace corvane::jobs
