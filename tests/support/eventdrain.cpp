#include "eventdrain.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QThreadPool>

namespace testsupport {

bool drainEvents(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QEventLoop loop;
    // Two quiet rounds in a row: a queued slot may post further events (or start pool jobs)
    // while it runs, and those must be seen before we call the system idle.
    int quietRounds = 0;
    while (quietRounds < 2) {
        if (deadline.hasExpired())
            return false;
        QThreadPool* pool = QThreadPool::globalInstance();
        if (!pool->waitForDone(int(qMax<qint64>(1, deadline.remainingTime()))))
            return false;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        bool processed = loop.processEvents(QEventLoop::AllEvents);
        const bool busy = processed || pool->activeThreadCount() > 0;
        quietRounds = busy ? 0 : quietRounds + 1;
    }
    return true;
}

}  // namespace testsupport
