#pragma once

// The window's line to a daemon's control channel, off the window's
// thread: a busy daemon may take a while to answer, and the window must
// never wait for it.

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QThread>
#include <string>

namespace corvane::app {

class DaemonLink final : public QObject {
    Q_OBJECT

public:
    explicit DaemonLink(std::string dataFolder, QObject* parent = nullptr);
    // Waits for the call going on (at most its time-out).
    ~DaemonLink() override;

    // Sends request to the scheduler of the data folder on the link's
    // thread; answered(tag, answer) follows on this object's thread. When no
    // scheduler answers, answer is {"ok": false, "error": why,
    // "unreachable": true}. Calls are made one after the other.
    void send(const QString& tag, const QJsonObject& request, int timeoutMs = 2000);
    // Whether a call with this tag is sent and not yet answered.
    bool waiting(const QString& tag) const { return inFlight_.contains(tag); }

Q_SIGNALS:
    void answered(const QString& tag, const QJsonObject& answer);

private:
    std::string dataFolder_;
    QThread thread_;
    QObject* worker_ = nullptr;  // lives on thread_
    QStringList inFlight_;
};

}  // namespace corvane::app
