#include "util/delay.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace corvane::util {

void DelayProcessingEvents(int milliseconds) {
    QElapsedTimer clock;
    clock.start();
    QCoreApplication::processEvents();
    if (milliseconds <= 0) return;

    if (QAbstractEventDispatcher::instance() == nullptr) {
        // No event loop in this thread: there is nothing to keep alive.
        const qint64 left = milliseconds - clock.elapsed();
        if (left > 0) QThread::msleep(static_cast<unsigned long>(left));
        return;
    }

    // The timer wakes the waiting processEvents call when the time is up, so
    // the loop sleeps until an event or the deadline instead of spinning.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    for (qint64 left = milliseconds - clock.elapsed(); left > 0;
         left = milliseconds - clock.elapsed()) {
        wake.start(static_cast<int>(left));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

}  // namespace corvane::util
