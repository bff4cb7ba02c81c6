#include "singleinstancechecker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const int CONNECT_TIMEOUT_MS = 1000;
const int WRITE_TIMEOUT_MS = 1000;
// Longer than any holder of the name's lock keeps it (a probe takes at most the two time-outs
// above), short enough that a start does not look hung.
const int LOCK_WAIT_MS = 3000;
const int LOCK_POLL_MS = 10;

// The user at the other end of a connected local socket, as the kernel recorded it: the
// connecting process for a server, the listening process for a client.
bool peerIsThisUser(qintptr descriptor)
{
    struct ucred cred;
    socklen_t length = sizeof(cred);
    if (descriptor < 0 || ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    return cred.uid == ::geteuid();
}

QString socketPath(const QString& name)
{
    return QDir::tempPath() + "/" + name;
}

// Taking the name and taking over a dead socket happen under one lock, so that a socket that is
// bound but not yet listening is never mistaken for a dead one. The lock is an flock on a file of
// our own next to the socket: it goes away with a process that dies, and only our own updaters
// can hold it (for at most the bounded probe). A file of that name that is not ours is not used;
// the name is then taken without the lock. So is a lock that stays busy: an updater of ours that
// was stopped while holding it must not keep every later start from showing its window.
class NameLock
{
public:
    explicit NameLock(const QString& name)
    {
        const QByteArray path = QFile::encodeName(socketPath(name) + ".lock");
        m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0)
            return;
        struct stat st;
        if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || !lockWithin(LOCK_WAIT_MS)) {
            qDebug() << "Instance lock not taken" << QFile::decodeName(path);
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~NameLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    NameLock(const NameLock&) = delete;
    NameLock& operator=(const NameLock&) = delete;

    bool held() const { return m_fd >= 0; }

private:
    bool lockWithin(int ms)
    {
        const QDeadlineTimer deadline(ms);
        while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || deadline.hasExpired())
                return false;
            QThread::msleep(LOCK_POLL_MS);
        }
        return true;
    }

    int m_fd;
};
}  // namespace

SingleInstanceChecker::SingleInstanceChecker(QObject* parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
    , m_clientSocket(nullptr)
{
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstanceChecker::onNewConnection);
    const QString name = serverName();
    NameLock lock(name);
    m_server->listen(name);
}

SingleInstanceChecker::~SingleInstanceChecker()
{
    m_server->close();
    if (m_clientSocket)
        m_clientSocket->close();
}

QString SingleInstanceChecker::serverName()
{
    return serverNameFor(QCoreApplication::applicationFilePath());
}

QString SingleInstanceChecker::serverNameFor(const QString& executablePath)
{
    QString text = executablePath.toLower() + QDir::homePath();
    text.remove('/');
    text.remove(':');
    const QByteArray bytes = text.toUtf8();
    const quint16 sum = qChecksum(bytes.constData(), uint(bytes.size()), Qt::ChecksumIso3309);
    return "QF3ClientUpdate" + QString::number(sum, 16);
}

SingleInstanceChecker::Probe SingleInstanceChecker::probe(const QString& text, const QString& name)
{
    QLocalSocket socket;
    socket.connectToServer(name, QIODevice::ReadWrite);
    if (!socket.waitForConnected(CONNECT_TIMEOUT_MS)) {
        const auto error = socket.error();
        if (error == QLocalSocket::ConnectionRefusedError || error == QLocalSocket::ServerNotFoundError)
            return Probe::NoServer;
        return Probe::Failed;
    }
    // Anyone can create a socket under our name in a shared /tmp; an updater that obeyed it would
    // never update. Only a server of our own user is another instance of us.
    if (!peerIsThisUser(socket.socketDescriptor())) {
        qDebug() << "Instance name held by another user" << name;
        socket.abort();
        return Probe::Foreign;
    }
    if (socket.write(text.toLatin1()) > 0 && socket.waitForBytesWritten(WRITE_TIMEOUT_MS))
        return Probe::Delivered;
    // The running updater holds one connection at a time: when several start together, it may let
    // go of ours for the next before our text is through. It is running all the same.
    return Probe::NotTaken;
}

bool SingleInstanceChecker::sendToRunningInstance(const QString& text)
{
    return sendToRunningInstance(text, serverName());
}

bool SingleInstanceChecker::sendToRunningInstance(const QString& text, const QString& name)
{
    return probe(text, name) == Probe::Delivered;
}

bool SingleInstanceChecker::isListening() const
{
    return m_server->isListening();
}

bool SingleInstanceChecker::handOverToRunningInstance(const QString& text)
{
    if (m_server->isListening() || m_server->serverError() != QAbstractSocket::AddressInUseError)
        return false;
    switch (probe(text, serverName())) {
    case Probe::Delivered:
    case Probe::NotTaken:
        return true;
    case Probe::NoServer:
        return takeOverStaleName(text);
    case Probe::Foreign:
    case Probe::Failed:
        break;
    }
    return false;
}

bool SingleInstanceChecker::takeOverStaleName(const QString& text)
{
    const QString name = serverName();
    // Under the lock a refused connection means a dead socket: every live server listened while
    // holding it. Another updater that found the same dead socket at the same moment comes second
    // and sees the first one's fresh server instead of removing it.
    NameLock lock(name);
    if (!lock.held())
        return false;
    switch (probe(text, serverName())) {
    case Probe::Delivered:
    case Probe::NotTaken:
        return true;
    case Probe::NoServer:
        break;
    case Probe::Foreign:
    case Probe::Failed:
        return false;
    }
    // A socket nobody listens on: a leftover of ours is removed; anything else stays.
    struct stat st;
    const QByteArray path = QFile::encodeName(socketPath(name));
    if (::lstat(path.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
            return false;
        qDebug() << "Removing stale instance socket" << socketPath(name);
        QLocalServer::removeServer(name);
    }
    m_server->listen(name);
    return false;
}

void SingleInstanceChecker::onNewConnection()
{
    QLocalSocket* socket = m_server->nextPendingConnection();
    if (!socket)
        return;
    if (!peerIsThisUser(socket->socketDescriptor())) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    if (m_clientSocket) {
        disconnect(m_clientSocket, nullptr, this, nullptr);
        m_clientSocket->deleteLater();
    }
    m_clientSocket = socket;
    connect(m_clientSocket, &QLocalSocket::readyRead, this, &SingleInstanceChecker::onReadyRead);
}

void SingleInstanceChecker::onReadyRead()
{
    if (!m_clientSocket)
        return;
    QByteArray bytes = m_clientSocket->readAll();
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    // The socket is inside its own readyRead here: it is released only once control is back in
    // the event loop.
    QLocalSocket* socket = m_clientSocket;
    m_clientSocket = nullptr;
    disconnect(socket, nullptr, this, nullptr);
    socket->deleteLater();
    emit otherInstanceActivate(QString::fromLatin1(bytes));
}
