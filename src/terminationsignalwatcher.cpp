#include "terminationsignalwatcher.h"

#include <QDebug>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const int WATCHED[] = {SIGTERM, SIGINT, SIGHUP};

// Read inside the handler, which may run on any thread: a lock-free atomic and a value set
// before the handler is installed.
std::atomic<int> s_WriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only use lock-free atomics");
pid_t s_OwnerPid = 0;

extern "C" void onTerminationSignal(int signalNumber)
{
    const int savedErrno = errno;
    if (::getpid() != s_OwnerPid) {
        // A child between its fork and its exec still runs this handler and holds the pipe; it
        // ends as it would have without us instead of waking its parent. The signal stays
        // blocked until the handler returns and is then taken with the default disposition.
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(signalNumber, &fallback, nullptr);
        ::raise(signalNumber);
        errno = savedErrno;
        return;
    }
    const int fd = s_WriteFd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // The write end does not block: when the pipe is full, a wake-up is pending anyway.
        const ssize_t written = ::write(fd, &byte, 1);
        (void)written;
    }
    errno = savedErrno;
}

const char* signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal";
    }
}

bool isIgnored(const struct sigaction& action)
{
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

}  // namespace

TerminationSignalWatcher::TerminationSignalWatcher(QObject* parent)
    : QObject(parent)
{
    static_assert(sizeof(WATCHED) / sizeof(WATCHED[0]) == WATCHED_COUNT, "one entry per watched signal");
    Q_ASSERT_X(s_WriteFd.load() < 0, "TerminationSignalWatcher", "one watcher per process");
    int fds[2];
    // Close-on-exec: neither the install commands nor the client or the new updater get the pipe.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning() << "No pipe for the termination signals:" << strerror(errno);
        return;
    }
    m_ReadFd = fds[0];
    m_WriteFd = fds[1];
    s_OwnerPid = ::getpid();
    s_WriteFd.store(m_WriteFd);
    m_Notifier = new QSocketNotifier(m_ReadFd, QSocketNotifier::Read, this);
    connect(m_Notifier, &QSocketNotifier::activated, this, &TerminationSignalWatcher::onReadable);

    for (int i = 0; i < WATCHED_COUNT; ++i) {
        struct sigaction current = {};
        if (::sigaction(WATCHED[i], nullptr, &current) != 0 || isIgnored(current))
            continue;
        struct sigaction action = {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        // Whatever the signal interrupts goes on; the request is taken up by the event loop.
        action.sa_flags = SA_RESTART;
        m_Installed[i] = ::sigaction(WATCHED[i], &action, &m_Previous[i]) == 0;
    }
}

TerminationSignalWatcher::~TerminationSignalWatcher()
{
    // Once a request has come (taken up, or still waiting in the pipe), the program is ending
    // because of it, and a further signal in its last moments must not turn that end into a
    // death by the signal. The handler then stays and, without the pipe, does nothing; unlike an
    // ignored disposition it does not reach a program started later.
    const bool requested = m_Requested || hasPendingRequest();
    for (int i = 0; i < WATCHED_COUNT; ++i) {
        if (m_Installed[i] && !requested)
            ::sigaction(WATCHED[i], &m_Previous[i], nullptr);
    }
    if (m_ReadFd < 0)
        return;
    s_WriteFd.store(-1);
    delete m_Notifier;
    // Both ends stay open until the process ends. A handler on another thread may have read the
    // write end's number just before it was taken back above and write into it after this: once
    // closed, the number could name a file opened meanwhile, which would get the byte; with the
    // read end closed, the write would raise SIGPIPE. Kept open, the byte lands in the pipe.
}

void TerminationSignalWatcher::onReadable()
{
    unsigned char buffer[256];
    int last = 0;
    // A burst of signals is one line per kind in the log, not one per signal.
    bool logged[256] = {};
    for (;;) {
        const ssize_t n = ::read(m_ReadFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            last = buffer[i];
            if (!logged[last]) {
                logged[last] = true;
                qDebug() << "Received" << signalName(last);
            }
        }
    }
    if (last != 0) {
        m_Requested = true;
        emit terminationRequested(last);
    }
}

bool TerminationSignalWatcher::hasPendingRequest() const
{
    if (m_ReadFd < 0)
        return false;
    unsigned char byte;
    ssize_t n;
    do
        n = ::read(m_ReadFd, &byte, 1);
    while (n < 0 && errno == EINTR);
    return n > 0;
}
