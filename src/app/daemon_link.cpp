/*
 * Carries control-channel requests from the window to a data folder's scheduler on a thread of the
 * link's own, and brings each answer back as a signal. The constructor moves a bare worker object
 * onto that thread; send queues a closure on the worker, which connects, makes the call and posts
 * the answer back to the link's thread. There the tag leaves the in-flight list before answered is
 * emitted. Every failure to reach or hear the scheduler becomes the same unreachable object.
 */
#include "app/daemon_link.h"

#include "jobs/control_channel.h"

namespace corvane::app {

namespace {

QJsonObject Unreachable(const std::string& why) {
    QJsonObject o;
    o.insert(QStringLiteral("ok"), false);
    o.insert(QStringLiteral("error"), QString::fromStdString(why));
    o.insert(QStringLiteral("unreachable"), true);
    return o;
}

}  // namespace

DaemonLink::DaemonLink(std::string dataFolder, QObject* parent)
    : QObject(parent), dataFolder_(std::move(dataFolder)) {
    worker_ = new QObject;
    worker_->moveToThread(&thread_);
    // The worker is deleted on its own thread once that thread's loop has stopped.
    connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.start();
}

DaemonLink::~DaemonLink() {
    thread_.quit();
    thread_.wait();
}

void DaemonLink::send(const QString& tag, const QJsonObject& request, int timeoutMs) {
    // Recorded before the closure is queued, so waiting(tag) is already true when send returns.
    inFlight_.append(tag);
    // The worker lives on thread_, so this closure is queued there and runs after any earlier one.
    QMetaObject::invokeMethod(worker_, [this, tag, request, timeoutMs] {
        QJsonObject answer;
        auto client = jobs::ControlClient::Connect(dataFolder_, timeoutMs);
        if (!client.ok()) {
            answer = Unreachable(client.status().message());
        } else if (!*client) {
            answer = Unreachable("no scheduler answers on this folder");
        } else if (auto got = (*client)->call(request, timeoutMs); got.ok()) {
            answer = *got;
        } else {
            answer = Unreachable(got.status().message());
        }
        // Back on the window's thread; dropped if the link is gone by then.
        QMetaObject::invokeMethod(
            this,
            [this, tag, answer] {
                inFlight_.removeOne(tag);
                Q_EMIT answered(tag, answer);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace corvane::app
