#pragma once

// The control channel of a running scheduler (the daemon, later the
// window): an owner-only local socket in the user's runtime folder, one per
// data folder, through which corvane-cli (and a second start of the window)
// runs jobs now, changes the job table, asks for the status and stops the
// run going on. Without a scheduler, the commands work on the files.
//
// The protocol is JSON Lines: the client sends one request object a
// connection, {"op": "status" | "stop" | "run" | "add" | "edit" |
// "remove" | "settings" | "clear-log", ...}; the server answers {"ok": true, ...} or {"ok": false,
// "error": text, "usage": bool, "notFound": bool}. A "run" connection then gets events until
// the job's run has ended: {"event": "started"}, {"event": "log", "text"},
// {"event": "progress", "table", "index", "count", "percent"},
// {"event": "ended", "result", "setFolder", "lastBack", "logWritten"}, or
// {"event": "dropped", "text"} when the job left the queue unrun.

#include <QJsonObject>
#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/job_service.h"
#include "util/status.h"

class QLocalServer;
class QLocalSocket;
class QTimer;

namespace corvane::jobs {

// The file in the data folder that names the socket of the scheduler
// working on it (written when it listens, removed when it ends), so that a
// client finds it whatever its own environment says.
inline constexpr const char* kControlPointerFile = "scheduler.socket";

// <runtime folder>/corvane/<fileName>: the runtime folder is
// $XDG_RUNTIME_DIR, or /tmp/corvane-<uid> without it or when the path
// would be too long for a socket. With create, the corvane folder is made
// (mode 0700) when missing. Failed when that folder is not this user's
// alone; NotFound when it is not there (without create).
Result<std::string> RuntimeSocketPath(const std::string& fileName, bool create);
// Whether the other end of a connected local socket runs as this user.
bool PeerIsThisUser(qintptr descriptor);

// The socket of the scheduler working on dataFolder:
// <runtime folder>/corvane/scheduler-<hash of the folder>.sock, the runtime
// folder being $XDG_RUNTIME_DIR (or /tmp/corvane-<uid> without it). With
// create, the corvane folder is made (mode 0700) when missing. Failed when
// that folder is not this user's alone: nothing may be sent through a
// socket that another user could have put there.
Result<std::string> ControlSocketPath(const std::string& dataFolder, bool create);

// The status of the jobs of `service` as the channel and `corvane-cli
// status` give it: the scheduler, the job table (and its damage), the run
// going on, the queue and, per job, its next due time, its LASTBACK and its
// last result and last good run (JobResults).
QJsonObject StatusJson(JobService& service, const std::string& dataFolder, bool schedulerRunning);

class ControlServer final : public QObject {
public:
    // service must outlive the server; it is used on this thread only.
    explicit ControlServer(JobService& service, QObject* parent = nullptr);
    ~ControlServer() override;

    // Listens on the socket of dataFolder, removing one left by a scheduler
    // that died (the caller holds the folder's lock, so no live one can be
    // there). IoError with the reason when it cannot.
    Status listen(const std::string& dataFolder);
    const std::string& path() const { return path_; }

    // A line of the activity log, from any thread: passed on to the clients
    // following the run going on.
    void logLine(std::string_view text);
    // The queue may have lost jobs (a reload): clients waiting for one that
    // left it are told.
    void queueChanged();
    // The scheduler is stopping: runs asked for now are refused.
    void refuseRuns() { refuseRuns_ = true; }
    // Reloads the settings file for the "settings" request (the settings,
    // the log's keep-days, the engine's tools); unset: the settings only.
    void setOnSettings(std::function<Status()> fn) { onSettings_ = std::move(fn); }

private:
    struct Client;
    void accept();
    void readRequest(Client& client);
    QJsonObject handle(Client& client, const QJsonObject& request);
    void runEvent(const RunEvent& e);
    void sendProgress();
    void send(Client& client, const QJsonObject& message);
    void finish(Client& client);
    void drop(QLocalSocket* socket);

    JobService& service_;
    std::string folder_;
    std::string path_;
    QLocalServer* server_ = nullptr;
    QTimer* progress_ = nullptr;
    std::vector<std::unique_ptr<Client>> clients_;
    std::string lastProgress_;
    bool refuseRuns_ = false;
    std::function<Status()> onSettings_;
};

class ControlClient {
public:
    ~ControlClient();
    // Connects to the scheduler of dataFolder. Ok(nullptr) when none
    // listens (no socket, or one left by a scheduler that died). Failed when
    // the socket or its folder is not this user's: it is not used.
    static Result<std::unique_ptr<ControlClient>> Connect(const std::string& dataFolder,
                                                          int timeoutMs = 2000);

    // Sends the request and gives the first answer. IoError when the
    // scheduler does not answer in time or goes away.
    Result<QJsonObject> call(const QJsonObject& request, int timeoutMs = 60000);
    // The next message of a following connection; NotFound once the
    // scheduler has closed it.
    Result<QJsonObject> next(int timeoutMs = -1);

private:
    ControlClient() = default;
    std::unique_ptr<QLocalSocket> socket_;
    QByteArray buffer_;
};

}  // namespace corvane::jobs
