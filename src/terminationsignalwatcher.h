#pragma once

#include <QObject>

#include <signal.h>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP (a logout, Ctrl+C, a closed terminal) into a Qt signal on
// the thread that made the watcher. The handler only writes the signal's number into a pipe,
// about all that is safe inside a handler; the pipe's read end wakes the event loop, which emits
// terminationRequested. The handler stays in place, so a further signal only queues another
// request and never ends the process in the middle of what the first one started.
//
// A signal the program was started with ignored (nohup, a background job of a shell) is left
// ignored. Children keep the disposition they would have had without the watcher: a handler
// does not survive exec, and the pipe is closed on exec. One watcher per process; it gives the
// previous handling back when it goes, unless a request has come: then the process is ending
// on it, and later signals stay without effect until it has. Its pipe stays open until the
// process ends, so that a handler still running elsewhere never writes into a reused descriptor.
class TerminationSignalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignalWatcher(QObject* parent = nullptr);
    ~TerminationSignalWatcher() override;

    // False when the pipe could not be made; the signals then keep their default effect.
    bool isWatching() const { return m_ReadFd >= 0; }

signals:
    void terminationRequested(int signalNumber);

private:
    void onReadable();
    // True when a signal has written into the pipe since the event loop last read it.
    bool hasPendingRequest() const;

    int m_ReadFd = -1;
    int m_WriteFd = -1;
    QSocketNotifier* m_Notifier = nullptr;
    bool m_Requested = false;
    // Per watched signal: whether our handler replaced the disposition kept beside it.
    static constexpr int WATCHED_COUNT = 3;
    bool m_Installed[WATCHED_COUNT] = {};
    struct sigaction m_Previous[WATCHED_COUNT];
};
