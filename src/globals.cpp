#include "globals.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

QString g_downloadBaseUrl;

QObject* g_mainWindow = nullptr;

const QStringList g_executableFileNames = {
    "qf3client_linux_x86", "qf3client_linux_amd64", "qf3client_runscript.sh", "update",
    "mishap_relay",        "crate_setup",           "QtWebEngineProcess"};

const QStringList g_executableSuffixes = {"so", "so.0", "so.1", "so.4", "so.5"};

const QString WORK_DIR_PREFIX = QStringLiteral("quillfern_temp_");

namespace {
QString& applicationDirOverride()
{
    static QString dir;
    return dir;
}
}  // namespace

QString applicationDir()
{
    const QString& over = applicationDirOverride();
    return over.isEmpty() ? QCoreApplication::applicationDirPath() : over;
}

void setApplicationDirOverride(const QString& dir)
{
    applicationDirOverride() = dir;
}

QString updateIniPath()
{
    return QDir(applicationDir()).absoluteFilePath("update.ini");
}

QString defaultClientType(int productKind)
{
    return QString(productKind == 0 ? "update" : "client") + "_linux_x86";
}

bool isOwnWorkDir(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QString cleaned = QDir::cleanPath(path);
    const QString tempDir = QDir::tempPath();
    if (tempDir.isEmpty())
        return false;
    const QString expectedPrefix = QDir::cleanPath(tempDir + "/" + WORK_DIR_PREFIX);
    if (!cleaned.startsWith(expectedPrefix))
        return false;
    // The number as the configuration writes it: 0..999, decimal, no sign, no leading zero.
    const QString number = cleaned.mid(expectedPrefix.size());
    if (number.isEmpty() || number.size() > 3 || (number.size() > 1 && number[0] == '0'))
        return false;
    for (QChar c : number) {
        if (c < '0' || c > '9')
            return false;
    }
    struct stat st;
    const QByteArray native = QFile::encodeName(cleaned);
    if (::lstat(native.constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}
