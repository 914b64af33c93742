#pragma once

// The window's status line, read from the scheduler's status (the control
// channel's "status" answer, or jobs::StatusJson for the window's own).

#include <QDateTime>
#include <QJsonObject>
#include <QString>

namespace corvane::app {

// One line: who schedules (`who`, empty for the window itself, e.g. "the
// daemon (pid 12): "), the run going on (job, table, index/count, percent)
// or how many jobs wait and which is due next, how many runs are queued,
// and the last run that ended (job, result, time). Times of today show as
// hh:mm, others with their date; `now` is the local time of the reading.
QString StatusText(const QJsonObject& status, const QString& who, const QDateTime& now);

}  // namespace corvane::app
