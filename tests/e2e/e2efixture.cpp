/*
 * Builds the demo release once in a temporary directory, starts nginx serving it with tinyproxy in
 * front, and snapshots version 1 and version 2 of the installation for later comparison. Each
 * world copies the version 1 installation into its own numbered directory, so runs share no state.
 * The bulk, new-file and retired-file setters must run before setUp, which passes their values to
 * makeDemo. Helpers read ownership and modes and check readability by running a shell as another
 * user.
 */
#include "e2efixture.h"

#include "childprocess.h"
#include "faultserver.h"
#include "qtfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace e2e {

// QFile::copy does not overwrite, so copying into a target that already holds a file of the same
// name fails; directories get the default modes that mkpath gives, and only files take their
// source's permissions.
bool copyTree(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    // In sorted order a directory comes before what it holds.
    for (const QString& rel : testsupport::relativePaths(from)) {
        const QString path = from + "/" + rel;
        const QString target = to + "/" + rel;
        const QFileInfo info(path);
        if (info.isDir()) {
            if (!QDir().mkpath(target))
                return false;
        } else if (!QFile::copy(path, target) || !QFile::setPermissions(target, info.permissions())) {
            return false;
        }
    }
    return true;
}

// lstat reports a link itself rather than its target; the mode is masked to 07777 and printed in
// octal without a leading zero, so uid 1000, gid 100 and mode 0644 give "1000:100 644".
QString rightsOf(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("missing");
    return QString("%1:%2 %3").arg(st.st_uid).arg(st.st_gid).arg(st.st_mode & 07777, 0, 8);
}

// chmod comes after chown because a chown can clear the set-user-ID and set-group-ID bits; if
// chown fails, chmod is not tried.
bool chownMod(const QString& path, uid_t uid, gid_t gid, mode_t mode)
{
    const QByteArray native = QFile::encodeName(path);
    return ::chown(native.constData(), uid, gid) == 0 && ::chmod(native.constData(), mode) == 0;
}

QStringList unreadableBy(const QStringList& as, const QString& root)
{
    // One shell for the whole tree: a reader is a process of that user, not a guess from the
    // modes.
    const char* const script = "root=$1; shift\n"
                               "for rel; do\n"
                               "  p=\"$root/$rel\"\n"
                               "  if [ -d \"$p\" ] && [ ! -L \"$p\" ]; then\n"
                               "    (cd \"$p\" && ls -a >/dev/null) 2>/dev/null || echo \"$rel\"\n"
                               "  else\n"
                               "    cat \"$p\" >/dev/null 2>&1 || echo \"$rel\"\n"
                               "  fi\n"
                               "done\n";
    // "sh" fills $0 so that root becomes $1 and the relative paths follow it; the paths are listed
    // by this process, and only the reads run as the other user.
    const testsupport::ChildResult result =
        testsupport::runChild("sh", QStringList{"-c", script, "sh", root} + testsupport::relativePaths(root),
                              testsupport::childEnvironment(), as);
    // A failed, crashed or unfinished check returns one entry rather than an empty list, so a test
    // that expects no unreadable paths still fails.
    if (!result.finished || result.crashed || result.exitCode != 0)
        return {"<not run>"};
    return result.out.split('\n', Qt::SkipEmptyParts);
}

// A positive E2E_TIMEOUT_S, in seconds, overrides the default (600 gives 600000 ms); unset, zero
// or non-numeric gives 240000 ms.
int E2eFixture::updateTimeoutMs()
{
    // Step one waits 2 s before it starts, the hand-over 1 s, and so does step two: the rest is
    // work, which a sanitizer build on a busy machine does several times slower.
    return qEnvironmentVariableIntValue("E2E_TIMEOUT_S") > 0 ? qEnvironmentVariableIntValue("E2E_TIMEOUT_S") * 1000
                                                             : 240000;
}

void E2eFixture::setBulk(int files, qint64 bytes, double changed)
{
    m_BulkFiles = files;
    m_BulkBytes = bytes;
    m_BulkChanged = changed;
}

void E2eFixture::setNewFiles(int files, qint64 bytes)
{
    m_NewFiles = files;
    m_NewBytes = bytes;
}

// The order is needed: nginx needs the release and versions paths that makeDemo fills in,
// tinyproxy needs nginx's port, and the snapshots need the built trees.
bool E2eFixture::setUp(QString* error)
{
    if (QString(E2E_PRIVATE_KEY).isEmpty()) {
        *error = "the build compiles a vendor key in; no private key to sign releases with";
        return false;
    }
    if (!m_Dir.isValid()) {
        *error = "no temporary directory";
        return false;
    }
    DemoOptions options;
    options.dir = m_Dir.filePath("demo");
    options.updaterBinary = E2E_UPDATER;
    options.privateKey = E2E_PRIVATE_KEY;
    options.bulkFiles = m_BulkFiles;
    options.bulkBytes = m_BulkBytes;
    options.bulkChanged = m_BulkChanged;
    options.newFiles = m_NewFiles;
    options.newBytes = m_NewBytes;
    options.retiredFiles = m_RetiredFiles;
    if (!makeDemo(options, &m_Demo, error))
        return false;
    if (!m_Nginx.start(m_Dir.filePath("nginx"), m_Demo.releases, m_Demo.versionsFile)) {
        *error = m_Nginx.failure();
        return false;
    }
    if (!m_Proxy.start(m_Dir.filePath("tinyproxy"), m_Nginx.port())) {
        *error = m_Proxy.failure();
        return false;
    }
    // update.ini is left out here just as in installedTree(), so comparisons ignore the settings
    // each world writes there.
    m_OldTree = snapshot(m_Demo.installation, {"update.ini"});
    m_NewTree = snapshot(m_Demo.clientTree);
    return true;
}

QString E2eFixture::alphaUrl() const
{
    return QString("http://127.0.0.1:%1/updater-images/client/").arg(m_Nginx.port());
}

// The counter keeps directories apart even when tests reuse a name, giving world1-x, then
// world2-x; a failed copy returns null.
std::unique_ptr<UpdaterHarness> E2eFixture::world(const QString& name)
{
    auto h = std::make_unique<UpdaterHarness>(m_Dir.filePath(QString("world%1-%2").arg(++m_Worlds).arg(name)));
    if (!copyTree(m_Demo.installation, installation(*h)))
        return nullptr;
    return h;
}

// The installation's update.ini is rewritten whole, replacing the one copied from the demo.
bool E2eFixture::useFaultServer(UpdaterHarness& h, const FaultServer& server, int streams) const
{
    // The fault server serves the demo's directory: the release lies below "releases/".
    if (!server.isRunning() || !writeConfigIni(h, QString("[Channel]\nalpha=%1releases/\n").arg(server.baseUrl())) ||
        !writeInstallIni(h, QString("[update]\nstreams=%1\n").arg(streams)))
        return false;
    h.setHttpProxy(m_Nginx.port());  // the version query
    return true;
}

QStringList E2eFixture::differencesFromNewRelease(const UpdaterHarness& h) const
{
    return compareTrees(m_NewTree, installedTree(h));
}

void E2eFixture::expectFinished(UpdaterHarness& h) const
{
    E2E_VERIFY(h.waitForMarker("client-started", updateTimeoutMs()), h);
    E2E_VERIFY(h.waitUntilNoUpdater(60000), h);
    const QStringList differences = differencesFromNewRelease(h);
    E2E_VERIFY2(differences.isEmpty(), h, differences.join('\n'));
}

// The file is truncated first, so an empty text still creates or empties it.
static bool writeText(const QString& path, const QString& text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text.toUtf8()) >= 0;
}

bool E2eFixture::writeInstallIni(const UpdaterHarness& h, const QString& text)
{
    return writeText(installation(h) + "/update.ini", text);
}

bool E2eFixture::writeConfigIni(const UpdaterHarness& h, const QString& text)
{
    return writeText(h.config + "/update.ini", text);
}

}  // namespace e2e
