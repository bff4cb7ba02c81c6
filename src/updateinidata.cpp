#include "updateinidata.h"

#include "globals.h"
#include "installationrights.h"
#include "linkguard.h"
#include "workdir.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {
// Groups of the installation's update.ini that step two reads from the copy in the work
// directory: the release channel and the download settings.
const char* const CARRIED_GROUPS[] = {"Channel", "update"};

void copyGroup(QSettings& from, QSettings& to, const QString& group)
{
    from.beginGroup(group);
    const QStringList keys = from.allKeys();
    QList<QPair<QString, QVariant>> values;
    for (const QString& key : keys)
        values.append({key, from.value(key)});
    from.endGroup();
    // The copy mirrors the installation's group exactly; nothing stale survives from an
    // earlier copy.
    to.remove(group);
    if (values.isEmpty())
        return;
    to.beginGroup(group);
    for (const auto& kv : values)
        to.setValue(kv.first, kv.second);
    to.endGroup();
}

void setSession(QSettings& settings, int version, const QString& dir, const QString& qf3dir, const QString& type)
{
    settings.beginGroup("current");
    settings.setValue("version", version);
    settings.setValue("dir", dir);
    settings.setValue("qf3dir", qf3dir);
    settings.setValue("type", type);
    settings.endGroup();
}

// The installation's update.ini is rewritten by whichever of its writers runs: a rewrite is a new
// file of the runner's, which must stay writable by the others. The one in a work directory is
// its user's alone.
void keepForEveryWriter(const QString& path, const FileIdentity& before)
{
    if (!isOwnWorkDir(QFileInfo(path).path()))
        giveNewSettingsFileDirectoryRights(path, before);
}

// Whether the update.ini at path may be written through its name: a link there, or on the way,
// that another user made where others may write would have the run write wherever it points.
bool mayWrite(const QString& path)
{
    LinkGuard guard;
    if (guard.checkFile(path))
        return true;
    qDebug() << "Not writing" << path << guard.refusal();
    return false;
}

QSettings::Status writeSessionIn(const QString& path, int version, const QString& dir, const QString& qf3dir,
                                 const QString& type)
{
    if (!mayWrite(path))
        return QSettings::AccessError;
    const FileIdentity before = fileIdentity(path);
    QSettings settings(path, QSettings::IniFormat);
    setSession(settings, version, dir, qf3dir, type);
    settings.sync();
    if (settings.status() == QSettings::NoError)
        keepForEveryWriter(path, before);
    return settings.status();
}

bool removeSessionIn(const QString& path)
{
    if (!QFile::exists(path))
        return true;
    if (!mayWrite(path))
        return false;
    bool empty = false;
    {
        const FileIdentity before = fileIdentity(path);
        QSettings settings(path, QSettings::IniFormat);
        settings.remove("current");
        settings.sync();
        qDebug() << "removeSession" << path << settings.status();
        if (settings.status() != QSettings::NoError)
            return false;
        empty = settings.allKeys().isEmpty();
        if (!empty)
            keepForEveryWriter(path, before);
    }
    if (empty)
        return QFile::remove(path);
    return true;
}
}  // namespace

bool UpdateIniData::get(int* version, QString* type, QString* dir, QString* qf3dir)
{
    const QString path = updateIniPath();
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup("current");
    bool versionOk = false;
    const int v = settings.value("version").toInt(&versionOk);
    const QString d = settings.value("dir").toString();
    const QString q = settings.value("qf3dir").toString();
    const QString t = settings.value("type").toString();
    settings.endGroup();
    qDebug() << "get" << path << v << d << q << t;

    if (!versionOk || t.isEmpty() || d.isEmpty() || !QFile::exists(d))
        return false;
    // The updater is later assembled and run from this directory; a directory we did not make
    // ourselves (another user's, a symlink, somewhere else) is never trusted as a session.
    if (!isOwnWorkDir(d)) {
        qDebug() << "Recorded session directory rejected" << d;
        return false;
    }
    if (version)
        *version = v;
    if (type)
        *type = t;
    if (dir)
        *dir = d;
    if (qf3dir)
        *qf3dir = q;
    return true;
}

bool UpdateIniData::modify(int version, const QString& dir, const QString& qf3dir, const QString& type)
{
    const QString path = updateIniPath();
    qDebug() << "modify" << path << version << dir << qf3dir << type;
    const QSettings::Status status = writeSessionIn(path, version, dir, qf3dir, type);
    qDebug() << "UpdateiniData::modify write result" << status;
    return status == QSettings::NoError;
}

bool UpdateIniData::claimWorkDir(int version, const QString& dir, const QString& qf3dir, const QString& type)
{
    const QString path = updateIniPath(dir);
    const QSettings::Status status = writeSessionIn(path, version, dir, qf3dir, type);
    qDebug() << "claimWorkDir" << path << qf3dir << status;
    return status == QSettings::NoError;
}

QString UpdateIniData::workDirInstallation(const QString& dir)
{
    const QString path = updateIniPath(dir);
    if (!QFileInfo(path).isFile())
        return QString();
    return QSettings(path, QSettings::IniFormat).value("current/qf3dir").toString();
}

bool UpdateIniData::removeSession()
{
    return removeSessionIn(updateIniPath());
}

bool UpdateIniData::removeHandedOverSession(const QString& installDir, const QString& dir)
{
    const QString path = updateIniPath(installDir);
    if (!QFile::exists(path))
        return true;
    {
        const QSettings settings(path, QSettings::IniFormat);
        // Another session recorded there since is not ours to end.
        if (settings.value("current/dir").toString() != dir)
            return true;
    }
    return removeSessionIn(path);
}

bool UpdateIniData::modifyTempIni(const QString& tempDir)
{
    const QString tempIni = updateIniPath(tempDir);
    qDebug() << "modifyTempIni" << tempIni;
    int version = 0;
    QString type, dir, qf3dir;
    if (!get(&version, &type, &dir, &qf3dir)) {
        qDebug() << "Failed to read existing update.ini";
        return false;
    }
    if (!mayWrite(tempIni))
        return false;
    QSettings settings(tempIni, QSettings::IniFormat);
    setSession(settings, version, dir, qf3dir, defaultClientType(ClientProduct));

    QSettings installed(updateIniPath(), QSettings::IniFormat);
    for (const char* group : CARRIED_GROUPS)
        copyGroup(installed, settings, group);

    settings.sync();
    qDebug() << "UpdateiniData::modifyTempIni write result" << settings.status();
    return settings.status() == QSettings::NoError;
}
