#include "makedownloadreplacelistfunc.h"

#include "booltext.h"
#include "checksigfunc.h"
#include "configuration.h"
#include "downloadreplacelists.h"
#include "filestamp.h"
#include "globals.h"
#include "inidownloadtaskspecification.h"
#include "linkguard.h"
#include "replacestaging.h"
#include "safename.h"
#include "sha512digest.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMultiHash>
#include <QMutex>
#include <QMutexLocker>
#include <QRunnable>
#include <QSet>
#include <QSettings>
#include <QThreadPool>
#include <QWaitCondition>

#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace {

const QString FIELD_SEPARATOR = "::";
const QString INSTALL_DIR_PLACEHOLDER = "__QF3_DIR__";

// The planner reads what is there as the installation or an earlier run left it; an installed file
// may be a link, and what counts is the content it leads to.
bool checkDigest(const QString& file, const QString& sha512)
{
    CheckSigFunc check(file, sha512);
    check.followLinks();
    return check.run();
}

// The digest of an installed file as it was read ahead, and the state of the file it holds for.
struct KnownDigest
{
    QString sha512;
    FileStamp stamp;
};

// The check of an installed file against a digest: with the digest read ahead, the file is only
// looked at to see that it is still in the state that was read; else it is read now.
bool checkDigest(const QString& file, const QString& sha512, const std::optional<KnownDigest>& known)
{
    CheckSigFunc check(file, sha512);
    check.followLinks();
    if (known)
        check.setWrittenDigest(known->sha512, known->stamp);
    return check.run();
}

// Reads installed files and computes their digests ahead of the planner, a few at a time on a
// pool of its own, in the order the planner will ask for them. Only the hashing runs ahead: the
// planner still decides every line in its order, on its own thread. A file whose state changed
// while it was read yields no digest (it is read again when asked for).
class DigestsAhead
{
public:
    // As many files at a time as sha512sum run six at a time reads, and as many as the
    // downloads use streams.
    static constexpr int THREADS = 6;
    // Files read ahead of the one asked for: enough to keep every thread busy, few enough that
    // the results waiting are a handful.
    static constexpr int WINDOW = 4 * THREADS;

    explicit DigestsAhead(QStringList paths)
        : m_Paths(std::move(paths))
    {
        m_Pool.setMaxThreadCount(THREADS);
        m_Pool.setExpiryTimeout(-1);
    }

    ~DigestsAhead()
    {
        m_Pool.clear();
        m_Pool.waitForDone();
    }

    // The digest of the index-th path, once it is read; empty when it could not be had.
    std::optional<KnownDigest> take(int index)
    {
        while (m_Scheduled < m_Paths.size() && m_Scheduled <= index + WINDOW)
            schedule(m_Scheduled++);
        QMutexLocker locker(&m_Mutex);
        Result& r = m_Results.at(size_t(index));
        while (!r.done)
            m_Done.wait(&m_Mutex);
        std::optional<KnownDigest> known = std::move(r.known);
        r.known.reset();
        return known;
    }

private:
    struct Result
    {
        bool done = false;
        std::optional<KnownDigest> known;
    };

    void schedule(int index)
    {
        {
            QMutexLocker locker(&m_Mutex);
            m_Results.emplace_back();
        }
        const QString path = m_Paths.at(index);
        m_Pool.start(QRunnable::create([this, index, path] {
            std::optional<KnownDigest> known;
            const FileStamp before = fileStampOf(path);
            QString sha512;
            if (before.valid && sha512OfFile(path, &sha512, LinkAtPath::Follow) == DigestResult::Ok &&
                before.sameFileState(fileStampOf(path)))
                known = KnownDigest{sha512, before};
            QMutexLocker locker(&m_Mutex);
            Result& r = m_Results.at(size_t(index));
            r.known = std::move(known);
            r.done = true;
            m_Done.wakeAll();
        }));
    }

    const QStringList m_Paths;
    int m_Scheduled = 0;
    QMutex m_Mutex;
    QWaitCondition m_Done;
    std::deque<Result> m_Results;  // one per scheduled path, by index
    QThreadPool m_Pool;  // last: its threads are gone before the rest
};

QString cleanName(const QString& name)
{
    return QDir::cleanPath(name);
}

// A name of the product ini that becomes a path in the installation or the work directory:
// it must stay below its root and must not be one of the updater's own files there.
bool isUsableName(const QString& name)
{
    return isSafeRelativeName(name) && !isReservedInstallPath(name);
}

// Every file of one session has a path of its own in the work directory: the downloads, the
// copies of installed files that patches read, in step one the new updater assembled there, and
// the updater's own files. Two files on one path would have the later one overwrite the other
// unseen, and what is then installed, or assembled into the new updater, is not the file its
// line verified. Paths are compared as the file system finds them: cleaned, and without regard
// to ASCII case, which some file systems ignore.
class WorkDirPaths
{
public:
    WorkDirPaths()
    {
        // Both steps of a session work in one directory (step two runs from the one step one
        // assembled), so the product inis of both steps are kept there.
        for (const int kind : {UpdaterProduct, ClientProduct}) {
            claim(IniDownloadTaskSpecification::productIniName(kind));
            claim(IniDownloadTaskSpecification::packedIniName(kind));
            claim(IniDownloadTaskSpecification::iniSignatureName(kind));
        }
        claim(QFileInfo(updateIniPath(QStringLiteral("."))).fileName());
    }

    // False when another file of the session already has the path.
    bool claim(const QString& name)
    {
        const QString key = foldAsciiCase(QDir::cleanPath(name));
        if (m_Taken.contains(key))
            return false;
        m_Taken.insert(key);
        return true;
    }

private:
    QSet<QString> m_Taken;
};

// Groups with a meaning of their own; every other group is a directory on the file server.
const QString DELETE_GROUP = "delete";
const QString PREINSTALL_GROUP = "preinstall";
const QString POSTINSTALL_GROUP = "postinstall";

// The fields of a file line: a plain file has the first two, a packed file all five.
enum FileField {
    DownloadSha512Field = 0,
    DownloadSizeField = 1,
    InstalledSha512Field = 2,
    InstalledSizeField = 3,
    InstalledNameField = 4,
};
constexpr int PLAIN_FILE_FIELDS = 2;
constexpr int PACKED_FILE_FIELDS = 5;

// The fields of a patch line, always all five.
enum PatchField {
    PatchSha512Field = 0,
    PatchSizeField = 1,
    SourceSha512Field = 2,
    SourceSizeField = 3,
    PatchTargetField = 4,
};
constexpr int PATCH_FIELDS = 5;

// The items of an install command's list value; the last two may be missing.
enum CommandItem { OsNamesItem = 0, ArgumentsItem = 1, OptionalItem = 2 };
const QString OPTIONAL_COMMAND = "optional";

// The kinds of a delete line (its value). Every kind below FIRST_IGNORED_DELETE_KIND deletes,
// and so does LISTED_HIGH_DELETE_KIND; the other high kinds are left alone.
constexpr int RECURSIVE_DELETE_KIND = 2;  // a directory goes with all its contents
constexpr int FIRST_IGNORED_DELETE_KIND = 10;
constexpr int LISTED_HIGH_DELETE_KIND = 12;

bool isListedDeleteKind(int kind)
{
    return kind < FIRST_IGNORED_DELETE_KIND || kind == LISTED_HIGH_DELETE_KIND;
}

// Sizes that do not parse count as 0.
qint64 sizeField(const QString& text)
{
    return qint64(text.toULongLong(nullptr, 10));
}

// The patches of one group, by the installed name they turn into the new file.
using Patches = QMultiHash<QString, PatchEntry>;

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

namespace {

// ---- parsing one line ----

// False for a line without exactly five fields or with a name that is not usable.
bool parsePatchLine(const QString& group, const QString& key, const QString& value, PatchEntry* patch)
{
    const QStringList fields = value.split(FIELD_SEPARATOR);
    if (fields.size() != PATCH_FIELDS || !isUsableName(key) || !isUsableName(fields[PatchTargetField]))
        return false;
    patch->remoteDir = group;
    patch->patchFileName = key;
    patch->sha512 = fields[PatchSha512Field];
    patch->size = sizeField(fields[PatchSizeField]);
    patch->targetName = fields[PatchTargetField];
    patch->sourceSha512 = fields[SourceSha512Field];
    patch->sourceSize = sizeField(fields[SourceSizeField]);
    return true;
}

enum class LineCheck {
    Usable,
    Skipped,  // wrong number of fields: warned about, the plan goes on without it
    Invalid,  // a name that is not usable: the plan stops
};

LineCheck parseFileLine(const QString& group, const QString& key, const QString& value, DownloadEntry* download,
                        ReplaceEntry* replace)
{
    download->remoteDir = group;
    download->fileName = key;
    replace->remoteDir = group;
    replace->fileName = key;
    const QStringList fields = value.split(FIELD_SEPARATOR);
    const bool packed = fields.size() == PACKED_FILE_FIELDS;
    if (!packed && fields.size() != PLAIN_FILE_FIELDS)
        return LineCheck::Skipped;
    if (!isUsableName(key) || (packed && !isUsableName(fields[InstalledNameField])))
        return LineCheck::Invalid;
    download->sha512 = fields[DownloadSha512Field];
    download->size = sizeField(fields[DownloadSizeField]);
    if (packed) {
        replace->sha512 = fields[InstalledSha512Field];
        replace->size = sizeField(fields[InstalledSizeField]);
        replace->targetName = fields[InstalledNameField];
    }
    return LineCheck::Usable;
}

struct CommandLine
{
    QStringList osNames;
    QStringList args;  // with the installation directory in place of its placeholder
    bool optional = false;
};

CommandLine parseCommandLine(const QString& key, const QStringList& items, const QString& installDir)
{
    CommandLine line;
    line.osNames = items[OsNamesItem].split(FIELD_SEPARATOR);
    if (items.size() > ArgumentsItem)
        line.args = items[ArgumentsItem].split(FIELD_SEPARATOR);
    line.optional = items.size() > OptionalItem && items[OptionalItem] == OPTIONAL_COMMAND;
    qDebug() << "--->" << key << "os list" << line.osNames << "args" << line.args << "required"
             << boolText(!line.optional);
    for (QString& arg : line.args)
        arg.replace(INSTALL_DIR_PLACEHOLDER, installDir);
    qDebug() << "replaced args: " << line.args;
    return line;
}

// ---- probing the installation ----

// What the installation holds for one file line. The checks stop as soon as the outcome is
// known: a file that is missing is not hashed, and one a patch applies to is not checked
// against the new digest.
struct Probe
{
    QString installed;  // path of the installed file
    bool exists = false;
    std::optional<PatchEntry> patch;  // the patch whose source the installed file is
    bool current = false;  // the installed file is already the new version
};

Probe probeInstalled(const QString& installDir, const DownloadEntry& download, const ReplaceEntry& replace,
                     const Patches& patches, const std::optional<KnownDigest>& known)
{
    Probe probe;
    probe.installed = installedPath(installDir, replace);
    probe.exists = QFileInfo::exists(probe.installed);
    const bool hasPatches = isPacked(replace) && patches.contains(replace.targetName);
    qDebug() << "CHECK PATCH" << replace.targetName << boolText(probe.exists) << boolText(hasPatches);
    if (!probe.exists)
        return probe;
    if (hasPatches) {
        // Newest first: the last patch listed for a name is tried first.
        for (const PatchEntry& p : patches.values(replace.targetName)) {
            const bool ok = checkDigest(probe.installed, p.sourceSha512, known);
            qDebug() << "Check Sig" << probe.installed << p.sourceSha512 << "=>" << boolText(ok);
            if (ok) {
                probe.patch = p;
                return probe;
            }
        }
    }
    probe.current = checkDigest(probe.installed, isPacked(replace) ? replace.sha512 : download.sha512, known);
    return probe;
}

// ---- deciding ----

enum class FileDecision {
    Download,  // the file as listed: missing or outdated
    Patch,  // a patch turns the installed file into the new one
    KeepInstalled,  // already the new version
};

FileDecision decide(const Probe& probe)
{
    if (!probe.exists)
        return FileDecision::Download;
    if (probe.patch)
        return FileDecision::Patch;
    return probe.current ? FileDecision::KeepInstalled : FileDecision::Download;
}

// The download becomes the patch; the replacement keeps its packed file and learns the patch.
void usePatch(const PatchEntry& patch, ReplaceEntry* replace, DownloadEntry* download)
{
    replace->patchName = patch.patchFileName;
    download->fileName = patch.patchFileName;
    download->sha512 = patch.sha512;
    download->size = patch.size;
}

// ---- one run ----

// The state one run keeps across the groups of the product ini, and what it does per line.
class Planner
{
public:
    Planner(MakeDownloadReplaceListFunc& func, const Configuration& config, DownloadReplaceLists& lists, int total)
        : m_Func(func)
        , m_Lists(lists)
        , m_Kind(config.m_clientUpdate)
        , m_TempDir(config.m_tempDir)
        , m_InstallDir(config.m_installDir)
        , m_Total(total)
    {
    }

    // False when the group stops the plan.
    bool planGroup(QSettings& ini, const QString& group);
    // False when a pre-install command would not be the release's own file when it runs.
    bool checkPreInstallCommands();
    // False when the way to a file the plan writes, replaces or deletes in the installation
    // leads through a link the runner may not follow.
    bool checkLinks();

private:
    bool readPatches(QSettings& ini, const QString& group, const QStringList& keys, Patches* patches);
    bool planDeletes(QSettings& ini, const QString& group, const QStringList& keys);
    bool planCommands(QSettings& ini, const QString& group, const QStringList& keys);
    bool planFiles(QSettings& ini, const QString& group, const QStringList& keys, const Patches& patches);
    void copyIntoWorkDir(const QString& installed, const ReplaceEntry& replace);
    bool queue(const QString& key, const ReplaceEntry& replace, const DownloadEntry& download);
    void advance();
    bool invalidLine(const QString& group);

    MakeDownloadReplaceListFunc& m_Func;
    DownloadReplaceLists& m_Lists;
    const int m_Kind;
    const QString m_TempDir;
    const QString m_InstallDir;
    const int m_Total;
    int m_Count = 0;
    // Two entries writing one installed file would have two replacements race on it.
    QSet<QString> m_InstallTargets;
    WorkDirPaths m_WorkDirPaths;
};

// Moves the patch keys out of keys, both lists keeping their order.
QStringList takePatchKeys(QStringList* keys)
{
    QStringList patchKeys;
    for (auto it = keys->begin(); it != keys->end();) {
        if (it->endsWith(PATCH_SUFFIX)) {
            patchKeys << *it;
            it = keys->erase(it);
        } else {
            ++it;
        }
    }
    return patchKeys;
}

bool Planner::planGroup(QSettings& ini, const QString& group)
{
    const bool isDelete = group == DELETE_GROUP;
    const bool isCommand = group == PREINSTALL_GROUP || group == POSTINSTALL_GROUP;
    if (!isDelete && !isCommand && !isSafeRelativeName(group))
        return invalidLine(group);
    ini.beginGroup(group);
    QStringList keys = ini.allKeys();
    const QStringList patchKeys = takePatchKeys(&keys);
    Patches patches;
    bool ok = readPatches(ini, group, patchKeys, &patches);
    if (ok && isDelete)
        ok = planDeletes(ini, group, keys);
    else if (ok && isCommand)
        ok = planCommands(ini, group, keys);
    else if (ok)
        ok = planFiles(ini, group, keys, patches);
    ini.endGroup();
    return ok;
}

bool Planner::readPatches(QSettings& ini, const QString& group, const QStringList& keys, Patches* patches)
{
    for (const QString& key : keys) {
        PatchEntry p;
        if (!parsePatchLine(group, key, ini.value(key).toString(), &p))
            return invalidLine(group);
        patches->insert(p.targetName, p);
        qDebug() << "ADD PATCH" << p.targetName << key << p.sha512 << p.size << p.sourceSha512 << p.sourceSize;
    }
    return true;
}

bool Planner::planDeletes(QSettings& ini, const QString& group, const QStringList& keys)
{
    for (const QString& key : keys) {
        advance();
        if (!isUsableName(key))
            return invalidLine(group);
        // Cleaned once here, so that "dir/." is the entry "dir" in every later check: a link
        // named dir is removed as a link, never through it.
        const QString path = cleanName(key);
        // A link is listed for what it is, not for what it points to: one whose target has
        // gone must still go itself.
        const QFileInfo entry(m_InstallDir + "/" + path);
        if (!entry.exists() && !entry.isSymLink())
            continue;
        const int kind = ini.value(key).toInt();
        if (isListedDeleteKind(kind))
            m_Lists.deleteList.append(DeleteEntry{path, kind == RECURSIVE_DELETE_KIND});
    }
    return true;
}

bool Planner::planCommands(QSettings& ini, const QString& group, const QStringList& keys)
{
    QList<PrePostInstallEntry>& list = group == PREINSTALL_GROUP ? m_Lists.preInstallList : m_Lists.postInstallList;
    for (const QString& key : keys) {
        const QStringList items = ini.value(key).toStringList();
        qDebug() << "prepostinstall cmd" << key << "v" << items;
        if (items.isEmpty())
            continue;
        if (!isUsableName(key))
            return invalidLine(group);
        const CommandLine line = parseCommandLine(key, items, m_InstallDir);
        // A name listed twice runs the command twice.
        for (const QString& os : line.osNames) {
            if (osTypeFromName(os) == OsLinux32)
                list.append(PrePostInstallEntry{key, line.args, !line.optional});
        }
    }
    return true;
}

bool Planner::planFiles(QSettings& ini, const QString& group, const QStringList& keys, const Patches& patches)
{
    // The group's lines are read first, so that the installed files they name can be hashed
    // ahead while the lines are decided one after the other below.
    struct Line
    {
        LineCheck check = LineCheck::Skipped;
        DownloadEntry download;
        ReplaceEntry replace;
        int digest = -1;  // index of the installed file's digest read ahead
    };
    std::vector<Line> lines(size_t(keys.size()));
    QStringList installed;
    for (int i = 0; i < keys.size(); ++i) {
        Line& line = lines[size_t(i)];
        line.check = parseFileLine(group, keys.at(i), ini.value(keys.at(i)).toString(), &line.download, &line.replace);
        if (line.check == LineCheck::Invalid)
            break;
        if (line.check == LineCheck::Usable) {
            line.digest = installed.size();
            installed << installedPath(m_InstallDir, line.replace);
        }
    }
    DigestsAhead digests(installed);

    for (int i = 0; i < keys.size(); ++i) {
        const QString& key = keys.at(i);
        Line& line = lines[size_t(i)];
        advance();
        DownloadEntry& download = line.download;
        ReplaceEntry& replace = line.replace;
        switch (line.check) {
        case LineCheck::Usable:
            break;
        case LineCheck::Skipped:
            invalidLine(group);
            continue;
        case LineCheck::Invalid:
            return invalidLine(group);
        }

        const Probe probe = probeInstalled(m_InstallDir, download, replace, patches, digests.take(line.digest));
        switch (decide(probe)) {
        case FileDecision::KeepInstalled:
            // Step one assembles the complete new updater in the work directory.
            if (m_Kind == UpdaterProduct) {
                if (!m_WorkDirPaths.claim(installName(replace)))
                    return invalidLine(group);
                copyIntoWorkDir(probe.installed, replace);
            }
            continue;
        case FileDecision::Patch:
            usePatch(*probe.patch, &replace, &download);
            qDebug() << "Found patch for" << key << probe.installed;
            break;
        case FileDecision::Download:
            break;
        }
        if (!queue(key, replace, download))
            return invalidLine(group);
    }
    return true;
}

void Planner::copyIntoWorkDir(const QString& installed, const ReplaceEntry& replace)
{
    const QString dest = localPath(m_TempDir, installRelativePath(replace, QString()));
    const QString destDir = QFileInfo(dest).absolutePath();
    if (!QDir(destDir).exists())
        QDir().mkpath(destDir);
    const bool copied = QFile::copy(installed, dest);
    qDebug() << "Copying updater files:" << installed << "to" << dest << boolText(copied);
}

// Lists the replacement and, unless a verified copy already lies in the work directory, the
// download. False when another line already writes the same installed file, or when a file the
// line keeps in the work directory has the path of another file there.
bool Planner::queue(const QString& key, const ReplaceEntry& replace, const DownloadEntry& download)
{
    const QString installTarget = cleanName(installName(replace));
    // Step one assembles the new updater in the work directory, next to the downloads: a
    // download named like its own target would be unpacked or patched over itself.
    const bool overItself =
        m_Kind == UpdaterProduct && isPacked(replace) && cleanName(download.fileName) == installTarget;
    if (overItself || m_InstallTargets.contains(installTarget))
        return false;
    m_InstallTargets.insert(installTarget);
    // A plain file of step one is assembled where it is downloaded: its download claims it.
    if (m_Kind == UpdaterProduct && isPacked(replace) && !m_WorkDirPaths.claim(installName(replace)))
        return false;
    if (hasPatch(replace) && !m_WorkDirPaths.claim(oldCopyName(replace)))
        return false;
    m_Lists.replaceList.append(replace);

    // Also when the download is already there: it is used from that path.
    if (!m_WorkDirPaths.claim(download.fileName))
        return false;
    const QString local = localPath(m_TempDir, download.fileName);
    if (QFileInfo::exists(local) && checkDigest(local, download.sha512))
        return true;
    m_Lists.downloadList.append(download);
    qDebug() << "Queueing download:" << key;
    return true;
}

bool Planner::checkPreInstallCommands()
{
    // A command runs from its download in the work directory, or from the installation when
    // the installed copy was found current. A packed or patched command is made only when the
    // files are replaced, after the pre-install commands: what would run is the old copy.
    for (const PrePostInstallEntry& command : qAsConst(m_Lists.preInstallList)) {
        const QString name = cleanName(command.command);
        for (const ReplaceEntry& replace : qAsConst(m_Lists.replaceList)) {
            if (isPacked(replace) && cleanName(installName(replace)) == name) {
                emit m_Func.message(
                    QString("Pre-install command %1 is shipped packed or as a patch and cannot run before the files "
                            "are replaced")
                        .arg(command.command));
                return false;
            }
        }
    }
    return true;
}

bool Planner::checkLinks()
{
    // Step one writes only into its work directory. Checked before anything is downloaded,
    // started or written; the directories the replacement makes lie on these ways too.
    if (m_Kind != ClientProduct)
        return true;
    LinkGuard guard;
    bool ok = true;
    for (const ReplaceEntry& replace : qAsConst(m_Lists.replaceList))
        ok = ok && guard.checkWay(installedPath(m_InstallDir, replace));
    for (const DeleteEntry& entry : qAsConst(m_Lists.deleteList))
        ok = ok && guard.checkWay(m_InstallDir + "/" + entry.path);
    if (!ok) {
        qDebug() << "Refusing the plan:" << guard.refusal();
        emit m_Func.message(guard.refusal());
    }
    return ok;
}

void Planner::advance()
{
    ++m_Count;
    emit m_Func.progress(qreal(m_Count) / qreal(m_Total));
}

bool Planner::invalidLine(const QString& group)
{
    emit m_Func.message(QString("Warning: product ini contains invalid line in section %1").arg(group));
    return false;
}

}  // namespace

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(Configuration* config,
                                                         std::shared_ptr<DownloadReplaceLists> lists)
    : m_Config(config)
    , m_Lists(std::move(lists))
{
}

bool MakeDownloadReplaceListFunc::run()
{
    m_Lists->clear();
    const int kind = m_Config->m_clientUpdate;
    const QString prodIni = m_Config->m_tempDir + "/" + IniDownloadTaskSpecification::productIniName(kind);
    qDebug() << "prodIni" << prodIni;
    emit message(QString("Compiling download and replace list for ") + (kind == UpdaterProduct ? "updater" : "client"));

    QSettings ini(prodIni, QSettings::IniFormat);
    const int total = countProductIniKeys(ini);
    if (total == 0) {
        emit message("No files in product ini");
        return false;
    }
    Planner planner(*this, *m_Config, *m_Lists, total);
    const QStringList groups = ini.childGroups();
    for (const QString& group : groups) {
        if (!planner.planGroup(ini, group))
            return false;
    }
    return planner.checkPreInstallCommands() && planner.checkLinks();
}
