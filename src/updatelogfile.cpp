#include "updatelogfile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

UpdateLogFile* g_updateLogFile = nullptr;
bool g_updateLogEnabled = false;

namespace {
const QString LOG_TIME_FORMAT = QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz");
const char* const SWITCH_FILE_NAME = "qf3_update_log";
const char* const LOG_DIR_NAME = "quillfern_update_log";

// Runs started within the same second would share a name; the later ones count up instead of
// emptying an earlier run's log.
const int NAME_ATTEMPTS = 1000;

QMutex& logMutex()
{
    static QMutex mutex;
    return mutex;
}

// Creates the log directory (private from the start) unless it exists, and opens it only when it
// is a real directory of ours: in a shared /tmp another user could have put a link or a
// directory of their own there first to collect or redirect our logs. Returns -1 otherwise.
int openOwnLogDir(const QString& dir)
{
    const QByteArray native = QFile::encodeName(dir);
    ::mkdir(native.constData(), 0700);
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

const char* levelTag(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "\t|\tDebug\t|\t";
    case QtWarningMsg:
        return "\t|\tWarning\t|\t";
    case QtCriticalMsg:
        return "\t|\tCritical\t|\t";
    case QtFatalMsg:
        return "\t|\tFatal\t|\t";
    case QtInfoMsg:
        return "\t|\tInfo\t|\t";
    }
    return nullptr;
}
}  // namespace

UpdateLogFile* UpdateLogFile::instance()
{
    QMutexLocker locker(&logMutex());
    return instanceLocked();
}

UpdateLogFile* UpdateLogFile::instanceLocked()
{
    if (!g_updateLogFile) {
        auto* log = new UpdateLogFile;
        log->openLocked(QDateTime::currentDateTime());
        g_updateLogFile = log;
    }
    return g_updateLogFile;
}

UpdateLogFile::UpdateLogFile()
{
    g_updateLogEnabled = QFile::exists(QDir::tempPath() + "/" + SWITCH_FILE_NAME);
}

UpdateLogFile::~UpdateLogFile()
{
    m_stream.flush();
    m_stream.setDevice(nullptr);
    delete m_file;
}

void UpdateLogFile::open()
{
    open(QDateTime::currentDateTime());
}

void UpdateLogFile::open(const QDateTime& now)
{
    QMutexLocker locker(&logMutex());
    openLocked(now);
}

void UpdateLogFile::openLocked(const QDateTime& now)
{
    if (!g_updateLogEnabled)
        return;
    const QString stamp = now.toString(Qt::ISODate).replace(":", "_").replace("T", "__");
    const QString dir = QDir::toNativeSeparators(QDir::tempPath() + QDir::separator() + LOG_DIR_NAME);

    const int dirFd = openOwnLogDir(dir);
    if (dirFd < 0)
        return;
    // Created here and now, never an existing file and never through a link: whatever sits
    // under a name already is left alone and the next name is taken.
    int fd = -1;
    QString name;
    for (int n = 0; n < NAME_ATTEMPTS && fd < 0; ++n) {
        name = "update__" + stamp + (n == 0 ? QString() : "-" + QString::number(n)) + ".log";
        fd = ::openat(dirFd, QFile::encodeName(name).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    ::close(dirFd);
    if (fd < 0)
        return;

    auto* file = new QFile;
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        delete file;
        return;
    }
    delete m_file;
    m_file = file;
    m_fileName = dir + QDir::separator() + name;
    m_stream.setDevice(m_file);
}

void UpdateLogFile::write(QtMsgType type, const QString& text)
{
    const char* tag = levelTag(type);
    if (!tag || !m_file || !m_file->isOpen())
        return;
    m_stream << QDateTime::currentDateTime().toString(LOG_TIME_FORMAT) << tag << withoutUrlCredentials(text) << '\n';
    m_stream.flush();
}

void UpdateLogFile::close()
{
    QMutexLocker locker(&logMutex());
    if (m_file && m_file->isOpen()) {
        m_stream.flush();
        m_file->close();
    }
}

QString UpdateLogFile::fileName() const
{
    return m_fileName;
}

QString UpdateLogFile::withoutUrlCredentials(const QString& text)
{
    // scheme "://" then the user information up to the last "@" of the authority (a password may
    // hold an unescaped "@"); the authority ends at "/", "?", "#", blanks or a quote.
    static const QRegularExpression userInfo(QStringLiteral("([A-Za-z][A-Za-z0-9+.\\-]*://)[^/?#\\s\"']*@"));
    if (!text.contains(QLatin1String("://")))
        return text;
    QString result = text;
    result.replace(userInfo, QStringLiteral("\\1"));
    return result;
}

void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    Q_UNUSED(context);
    if (!g_updateLogEnabled)
        return;
    {
        QMutexLocker locker(&logMutex());
        UpdateLogFile::instanceLocked()->write(type, text);
    }
    if (type == QtFatalMsg)
        std::abort();
}
