/*
 * Builds the one-line status summary from the scheduler's status JSON. It shows the current run's
 * progress or, when nothing runs, the job count and the earliest due job. Then it appends queued
 * runs, the most recently ended run and a damage warning, in that order. Missing keys read as
 * empty or zero, so a partial status still yields a line.
 */
#include "app/status_text.h"

#include <QJsonArray>

namespace corvane::app {

namespace {

// An absent or non-string stamp gives an empty string and so an invalid QDateTime, which every
// caller here skips.
QDateTime Parse(const QJsonValue& stamp) {
    return QDateTime::fromString(stamp.toString(), Qt::ISODate);
}

QString When(const QDateTime& stamp, const QDateTime& now) {
    if (!stamp.isValid()) return QString();
    const QDateTime t = stamp.toLocalTime();
    return t.date() == now.date() ? t.toString(QStringLiteral("HH:mm"))
                                  : t.toString(QStringLiteral("yyyy/MM/dd HH:mm"));
}

}  // namespace

QString StatusText(const QJsonObject& status, const QString& who, const QDateTime& now) {
    QString line = who;
    const QJsonObject run = status.value(QStringLiteral("run")).toObject();
    const QJsonArray jobs = status.value(QStringLiteral("jobs")).toArray();
    // An empty or absent "run" object means nothing is running.
    if (!run.isEmpty()) {
        line += QStringLiteral("%1 of %2")
                    .arg(run.value(QStringLiteral("kind")).toString(),
                         run.value(QStringLiteral("alias")).toString());
        const QString table = run.value(QStringLiteral("table")).toString();
        if (!table.isEmpty()) {
            line += QStringLiteral(", %1 (%2/%3)")
                        .arg(table)
                        .arg(run.value(QStringLiteral("tableIndex")).toInt())
                        .arg(run.value(QStringLiteral("tableCount")).toInt());
        }
        // The percent is read as an int; an absent value shows as 0%.
        line += QStringLiteral(", %1%").arg(run.value(QStringLiteral("percent")).toInt());
        if (run.value(QStringLiteral("stopAsked")).toBool()) line += QStringLiteral(", stopping");
    } else {
        line += QStringLiteral("waiting: %1 jobs").arg(jobs.size());
        // The job due first.
        QDateTime first;
        QString firstAlias;
        for (const QJsonValue& j : jobs) {
            const QDateTime next = Parse(j.toObject().value(QStringLiteral("next")));
            // Jobs without a parseable "next" are skipped, and only a strictly earlier time
            // replaces the pick, so on a tie the job listed first is named.
            if (next.isValid() && (!first.isValid() || next < first)) {
                first = next;
                firstAlias = j.toObject().value(QStringLiteral("alias")).toString();
            }
        }
        if (first.isValid()) {
            line += QStringLiteral(", next %1 at %2").arg(firstAlias, When(first, now));
        }
    }
    const qsizetype queued = status.value(QStringLiteral("queue")).toArray().size();
    // Nothing is added when the queue is empty or absent.
    if (queued > 0) line += QStringLiteral("; %1 queued").arg(queued);
    // The run that ended last, whatever its job.
    QDateTime last;
    QJsonObject lastJob;
    for (const QJsonValue& j : jobs) {
        const QDateTime ended = Parse(j.toObject().value(QStringLiteral("lastEnded")));
        // Strictly later wins, so of two runs ending at the same instant the first one listed is
        // reported.
        if (ended.isValid() && (!last.isValid() || ended > last)) {
            last = ended;
            lastJob = j.toObject();
        }
    }
    if (last.isValid()) {
        line += QStringLiteral("; last: %1 %2 %3")
                    .arg(lastJob.value(QStringLiteral("alias")).toString(),
                         lastJob.value(QStringLiteral("lastResult")).toString(), When(last, now));
    }
    if (status.value(QStringLiteral("jobTable"))
            .toObject()
            .value(QStringLiteral("damaged"))
            .toBool()) {
        line += QStringLiteral("; the job table was recovered from damage");
    }
    return line;
}

}  // namespace corvane::app
