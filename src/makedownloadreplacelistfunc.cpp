#include "makedownloadreplacelistfunc.h"

#include "checksigfunc.h"
#include "configuration.h"
#include "downloadreplacelists.h"
#include "globals.h"
#include "safename.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMultiHash>
#include <QSet>
#include <QSettings>

namespace {

const QString PATCH_SUFFIX = "_patch_";
const QString FIELD_SEPARATOR = "::";
const QString INSTALL_DIR_PLACEHOLDER = "__QF3_DIR__";

const char* boolText(bool b)
{
    return b ? "true" : "false";
}

bool checkDigest(const QString& file, const QString& sha512)
{
    CheckSigFunc check(file, sha512);
    return check.run();
}

QString cleanName(const QString& name)
{
    return QDir::cleanPath(name);
}

}  // namespace

int countProductIniKeys(QSettings& settings)
{
    int total = 0;
    for (const QString& group : settings.childGroups()) {
        settings.beginGroup(group);
        total += settings.allKeys().size();
        settings.endGroup();
    }
    return total;
}

OsType osTypeFromName(const QString& name)
{
    const QString n = name.toLower();
    if (n == "win32")
        return OsWin32;
    if (n == "win64")
        return OsWin64;
    if (n == "linux32")
        return OsLinux32;
    if (n == "linux64")
        return OsLinux64;
    if (n == "mac")
        return OsMac;
    return OsUnknown;
}

OsType currentOsType()
{
    return OsLinux32;
}

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(Configuration* config, DownloadReplaceLists* lists)
    : m_Config(config)
    , m_Lists(lists)
{
}

bool MakeDownloadReplaceListFunc::run()
{
    m_Lists->clear();
    const int kind = m_Config->m_clientUpdate;
    const QString tempDir = m_Config->m_tempDir;
    const QString installDir = m_Config->m_installDir;
    const QString prodIni = tempDir + "/" + (kind == 1 ? "qf3_" : "") + defaultClientType(kind) + ".ini";
    qDebug() << "prodIni" << prodIni;
    emit message(QString("Compiling download and replace list for ") + (kind == 0 ? "updater" : "client"));

    QSettings ini(prodIni, QSettings::IniFormat);
    const int total = countProductIniKeys(ini);
    if (total == 0) {
        emit message("No files in product ini");
        return false;
    }

    // Two entries writing one file would have two downloads or replacements race on it.
    QSet<QString> downloadTargets;
    QSet<QString> installTargets;

    int count = 0;
    const QStringList groups = ini.childGroups();
    for (const QString& g : groups) {
        const auto invalidLine = [this, &g] {
            emit message(QString("Warning: product ini contains invalid line in section %1").arg(g));
        };
        const bool isDelete = g == "delete";
        const bool isInstallCommand = g == "preinstall" || g == "postinstall";
        if (!isDelete && !isInstallCommand && !isSafeRelativeName(g)) {
            invalidLine();
            return false;
        }
        ini.beginGroup(g);
        QStringList keys = ini.allKeys();

        // Patches offered in this group, by the installed name they turn into the new file.
        QMultiHash<QString, PatchEntry> patches;
        QStringList patchKeys;
        for (auto it = keys.begin(); it != keys.end();) {
            if (it->endsWith(PATCH_SUFFIX)) {
                patchKeys << *it;
                it = keys.erase(it);
            } else {
                ++it;
            }
        }
        for (const QString& key : qAsConst(patchKeys)) {
            const QStringList fields = ini.value(key).toString().split(FIELD_SEPARATOR);
            if (fields.size() != 5 || !isSafeRelativeName(key) || !isSafeRelativeName(fields[4])) {
                invalidLine();
                return false;
            }
            PatchEntry p;
            p.remoteDir = g;
            p.patchFileName = key;
            p.sha512 = fields[0];
            p.size = qint64(fields[1].toULongLong(nullptr, 10));
            p.targetName = fields[4];
            p.sourceSha512 = fields[2];
            p.sourceSize = qint64(fields[3].toULongLong(nullptr, 10));
            patches.insert(p.targetName, p);
            qDebug() << "ADD PATCH" << p.targetName << key << p.sha512 << p.size << p.sourceSha512 << p.sourceSize;
        }

        if (isDelete) {
            for (const QString& key : qAsConst(keys)) {
                ++count;
                emit progress(qreal(count) / qreal(total));
                if (!isSafeRelativeName(key)) {
                    invalidLine();
                    return false;
                }
                if (!QFileInfo::exists(installDir + "/" + key))
                    continue;
                const int v = ini.value(key).toInt();
                if (v < 10 || v == 12) {
                    DeleteEntry d;
                    d.path = key;
                    d.recursive = v == 2;
                    m_Lists->deleteList.append(d);
                }
            }
        } else if (isInstallCommand) {
            for (const QString& key : qAsConst(keys)) {
                const QStringList items = ini.value(key).toStringList();
                qDebug() << "prepostinstall cmd" << key << "v" << items;
                if (items.isEmpty())
                    continue;
                if (!isSafeRelativeName(key)) {
                    invalidLine();
                    return false;
                }
                const QStringList osNames = items[0].split(FIELD_SEPARATOR);
                QStringList args = items.size() >= 2 ? items[1].split(FIELD_SEPARATOR) : QStringList();
                const bool optional = items.size() >= 3 && items[2] == "optional";
                qDebug() << "--->" << key << "os list" << osNames << "args" << args << "required"
                         << boolText(!optional);
                for (QString& arg : args)
                    arg.replace(INSTALL_DIR_PLACEHOLDER, installDir);
                qDebug() << "replaced args: " << args;
                for (const QString& os : osNames) {
                    if (osTypeFromName(os) != OsLinux32)
                        continue;
                    PrePostInstallEntry e;
                    e.command = key;
                    e.args = args;
                    e.required = !optional;
                    (g == "preinstall" ? m_Lists->preInstallList : m_Lists->postInstallList).append(e);
                }
            }
        } else {
            for (const QString& k : qAsConst(keys)) {
                ++count;
                emit progress(qreal(count) / qreal(total));
                DownloadEntry download;
                download.remoteDir = g;
                download.fileName = k;
                ReplaceEntry replace;
                replace.remoteDir = g;
                replace.fileName = k;

                const QStringList fields = ini.value(k).toString().split(FIELD_SEPARATOR);
                if (fields.size() != 2 && fields.size() != 5) {
                    invalidLine();
                    continue;
                }
                if (!isSafeRelativeName(k) || (fields.size() == 5 && !isSafeRelativeName(fields[4]))) {
                    invalidLine();
                    return false;
                }
                download.sha512 = fields[0];
                download.size = qint64(fields[1].toULongLong(nullptr, 10));
                if (fields.size() == 5) {
                    replace.sha512 = fields[2];
                    replace.size = qint64(fields[3].toULongLong(nullptr, 10));
                    replace.targetName = fields[4];
                }

                const QString installed = installDir + "/" + installRelativePath(replace, QString());
                const bool exists = QFileInfo::exists(installed);
                const bool hasPatches = !replace.targetName.isEmpty() && patches.contains(replace.targetName);
                qDebug() << "CHECK PATCH" << replace.targetName << boolText(exists) << boolText(hasPatches);

                bool queue = !exists;
                if (exists) {
                    bool patched = false;
                    if (hasPatches) {
                        // Newest first: the last patch listed for a name is tried first.
                        for (const PatchEntry& p : patches.values(replace.targetName)) {
                            const bool ok = checkDigest(installed, p.sourceSha512);
                            qDebug() << "Check Sig" << installed << p.sourceSha512 << "=>" << boolText(ok);
                            if (ok) {
                                replace.patchName = p.patchFileName;
                                download.fileName = p.patchFileName;
                                download.sha512 = p.sha512;
                                download.size = p.size;
                                qDebug() << "Found patch for" << k << installed;
                                patched = true;
                                break;
                            }
                        }
                    }
                    if (patched) {
                        queue = true;
                    } else {
                        const QString digest = replace.targetName.isEmpty() ? download.sha512 : replace.sha512;
                        if (checkDigest(installed, digest)) {
                            if (kind == 0) {
                                const QString dest = tempDir + "/" + installRelativePath(replace, QString());
                                const QString destDir = QFileInfo(dest).absolutePath();
                                if (!QDir(destDir).exists())
                                    QDir().mkpath(destDir);
                                const bool copied = QFile::copy(installed, dest);
                                qDebug() << "Copying updater files:" << installed << "to" << dest << boolText(copied);
                            }
                        } else {
                            queue = true;
                        }
                    }
                }
                if (!queue)
                    continue;

                const QString installTarget = cleanName(installName(replace));
                // Step one assembles the new updater in the work directory, next to the
                // downloads: a download named like its own target would be unpacked or patched
                // over itself.
                const bool overItself = kind == 0 && isPacked(replace) && cleanName(download.fileName) == installTarget;
                if (overItself || installTargets.contains(installTarget)) {
                    invalidLine();
                    return false;
                }
                installTargets.insert(installTarget);
                m_Lists->replaceList.append(replace);

                const QString local = tempDir + "/" + download.fileName;
                if (QFileInfo::exists(local) && checkDigest(local, download.sha512))
                    continue;
                const QString downloadTarget = cleanName(download.fileName);
                if (downloadTargets.contains(downloadTarget)) {
                    invalidLine();
                    return false;
                }
                downloadTargets.insert(downloadTarget);
                m_Lists->downloadList.append(download);
                qDebug() << "Queueing download:" << k;
            }
        }
        ini.endGroup();
    }
    return true;
}
