/*
 * Builds on disk a demo of a two-step update for end-to-end tests. makeDemo lays out an
 * installation holding the old version's files, a release tree for the client and one for the
 * updater, writes two releases through writeRelease, and writes a versions reply. Step one carries
 * only the new updater; step two carries the client files with their packing and patch rules,
 * deletions and optional install commands. File contents come from seeded generators, clang-built
 * fixtures and a stripped copy of the updater binary, so a demo is rebuilt the same way each time
 * from the same options.
 */
#include "demo.h"

#include "executablefixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

namespace e2e {

namespace {

// Lets "return fail(text)" record the message, when an error pointer was given, and return false
// in one statement.
struct Failure
{
    QString* error;
    bool operator()(const QString& text) const
    {
        if (error)
            *error = text;
        return false;
    }
};

// Files that get execute permission because of their exact name.
const QStringList EXECUTABLE_NAMES = {
    "qf3client_linux_x86", "qf3client_linux_amd64", "qf3client_runscript.sh", "update",
    "mishap_relay",        "crate_setup",           "QtWebEngineProcess"};
// Matched against QFileInfo::completeSuffix, everything after the first dot of the name:
// "libqf3core.so.5" gives "so.5", "libold.so" gives "so".
const QStringList EXECUTABLE_SUFFIXES = {"so", "so.0", "so.1", "so.4", "so.5"};

// The start script of the client: the end of a successful update.
QByteArray runScript(int version)
{
    // The script exits quietly unless the marker directory variable is set; otherwise it records
    // its working directory, argument count and arguments in client-started, writing a temporary
    // file and then renaming it.
    return QByteArray("#!/bin/sh\n"
                      "# Quillfern demo client, version ") +
        QByteArray::number(version) +
        ": records where and how it was started.\n"
        "[ -n \"$QF3_DEMO_MARKERS\" ] || exit 0\n"
        "out=\"$QF3_DEMO_MARKERS/client-started\"\n"
        "{ pwd; echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } >\"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
}

// An install command. When the marker directory holds a FIFO named hold-<phase>, it first
// says so in <phase>-waiting (with its process id) and waits until the test writes a line; a
// file <phase>-exit gives its exit status. With a sibling, it first reads that file of the
// release beside itself, as commands that bring their own data do, and fails without it.
// Each marker appears whole (written under a temporary name, then renamed): a test reads it as
// soon as it exists.
QByteArray commandScript(const QByteArray& phase, const QByteArray& sibling = QByteArray())
{
    // Only a command given a sibling gets this line; if the sibling cannot be read, the script
    // exits with status 1 before writing any marker.
    const QByteArray readSibling =
        sibling.isEmpty() ? QByteArray() : "cat \"$(dirname \"$0\")/" + sibling + "\" >/dev/null || exit 1\n";
    return "#!/bin/sh\n"
           "# Quillfern demo " +
        phase +
        " command: records its arguments.\n"
        "[ -n \"$QF3_DEMO_MARKERS\" ] || exit 0\n"
        "hold=\"$QF3_DEMO_MARKERS/hold-" +
        phase +
        "\"\n"
        "if [ -p \"$hold\" ]; then\n"
        "  waiting=\"$QF3_DEMO_MARKERS/" +
        phase +
        "-waiting\"\n"
        "  echo $$ >\"$waiting.tmp\" && mv \"$waiting.tmp\" \"$waiting\"\n"
        "  read line <\"$hold\"\n"
        "fi\n" +
        readSibling + "out=\"$QF3_DEMO_MARKERS/" + phase +
        "-ran\"\n"
        "{ for a in \"$@\"; do echo \"$a\"; done; } >\"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n"
        "status=\"$QF3_DEMO_MARKERS/" +
        phase +
        "-exit\"\n"
        "if [ -f \"$status\" ]; then exit \"$(cat \"$status\")\"; fi\n";
}

// Text-like bytes: compressible the way real program data is, different for every seed.
QByteArray pseudoText(qint64 size, quint32 seed)
{
    // Each token is one of the 16 words, a digit and then a space, or a newline one time in eight;
    // the result is cut to exactly size bytes, and the same seed always gives the same bytes.
    static const char* const words[] = {"quill", "fern",  "update", "client", "render", "asset", "shader", "pack",
                                        "level", "sound", "map",    "tile",   "sprite", "mesh",  "font",   "index"};
    QRandomGenerator random(seed);
    QByteArray out;
    out.reserve(int(size));
    while (out.size() < size) {
        out += words[random.bounded(16)];
        out += char('0' + random.bounded(10));
        out += random.bounded(8) == 0 ? '\n' : ' ';
    }
    out.truncate(int(size));
    return out;
}

// A small edit as a new build makes it: a few spans rewritten, some bytes inserted.
QByteArray edited(QByteArray data, quint32 seed)
{
    QRandomGenerator random(seed);
    // Each of the four edits replaces min(64, bytes left) bytes with 48 new ones: mid-file the
    // data shrinks by 16, and with 10 bytes left it grows by 38.
    for (int i = 0; i < 4 && !data.isEmpty(); ++i) {
        const int at = int(random.bounded(quint32(data.size())));
        data.replace(at, qMin(64, data.size() - at), pseudoText(48, seed + quint32(i) + 1));
    }
    return data;
}

bool copyStripped(const QString& from, QByteArray* out)
{
    // The debug sections only slow the demo's compression and patching down.
    // Each caller strips into a private directory: tests that build a demo run side by side.
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return false;
    QProcess strip;
    const QString stripped = scratch.filePath("stripped");
    strip.start("strip", {"--strip-debug", "-o", stripped, from});
    // If strip fails or takes more than 60 seconds, the unstripped file is read instead.
    const bool ok = strip.waitForFinished(60000) && strip.exitStatus() == QProcess::NormalExit && strip.exitCode() == 0;
    QFile f(ok ? stripped : from);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    *out = f.readAll();
    // An empty read counts as failure.
    return !out->isEmpty();
}

bool clangPair(const std::string& fixture, const QString& dir, QByteArray* oldImage, QByteArray* newImage,
               QString* error)
{
    exefixture::Bytes a, b;
    std::string why;
    const std::string work = QFile::encodeName(dir).toStdString();
    // The same fixture is built twice, the second time with FIXTURE_VARIANT defined, which gives
    // the old and new images of one program.
    if (!exefixture::buildClangFixture(fixture, work, &a, &why) ||
        !exefixture::buildClangFixture(fixture, work, &b, &why, "-DFIXTURE_VARIANT")) {
        *error = "cannot build the demo client with clang-14: " + QString::fromStdString(why);
        return false;
    }
    *oldImage = QByteArray(reinterpret_cast<const char*>(a.data()), int(a.size()));
    *newImage = QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size()));
    return true;
}

}  // namespace

bool isExecutableByRule(const QString& installName)
{
    const QFileInfo info(installName);
    // A file is executable when its file name is listed or its complete suffix is; preinstall.sh
    // matches neither rule.
    return EXECUTABLE_NAMES.contains(info.fileName()) || EXECUTABLE_SUFFIXES.contains(info.completeSuffix());
}

bool writeInstalledFile(const QString& root, const QString& installName, const QByteArray& data)
{
    const QString path = QDir(root).filePath(installName);
    // Creates the missing parent directories, such as data/new for data/new/notes.txt.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        return false;
    f.close();
    QFile::Permissions mode =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther;
    if (isExecutableByRule(installName))
        mode |= QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther;
    return f.setPermissions(mode);
}

bool makeDemo(const DemoOptions& o, Demo* demo, QString* error)
{
    const Failure fail{error};
    const QDir root(o.dir);
    *demo = Demo();
    demo->installation = root.filePath("installation");
    demo->clientTree = root.filePath("release-tree/client");
    demo->updaterTree = root.filePath("release-tree/updater");
    demo->releases = root.filePath("releases");
    demo->versionsFile = root.filePath("versions/qf3-client-2");
    const QString scratch = root.filePath("scratch");
    for (const QString& d : {demo->installation, demo->clientTree, demo->updaterTree, demo->releases, scratch,
                             root.filePath("versions")}) {
        if (!QDir().mkpath(d))
            return fail("cannot create " + d);
    }

    QByteArray updater;
    if (!copyStripped(o.updaterBinary, &updater))
        return fail("cannot read the updater " + o.updaterBinary);
    QByteArray x86Old, x86New, amd64Old, amd64New;
    // clangPair sets error itself, so these failures return without calling fail.
    if (!clangPair("elf32-x86", scratch, &x86Old, &x86New, error) ||
        !clangPair("elf64-x64", scratch, &amd64Old, &amd64New, error))
        return false;
    // ELF loaders ignore bytes past the last segment: the release's updater is the same
    // program told apart by its trailer.
    const auto updaterOf = [&](int version) {
        return updater + "\nquillfern demo updater, version " + QByteArray::number(version) + "\n";
    };

    struct DemoFile
    {
        QString name;
        // Null means absent: the loop below tests isNull, and an empty {} is null.
        QByteArray v1, v2;  // empty: absent in that version
    };
    const QByteArray catalog = pseudoText(256 * 1024, 2);
    // A large new file that packs into a few kilobytes: written whole only when installed.
    QByteArray levels(2 * 1024 * 1024, '\0');
    levels.replace(0, 4096, pseudoText(4096, 6));
    // unchanged.bin uses seed 4 in both versions and is identical; notes and levels exist only in
    // version 2, while obsolete.txt and the plugins/old files exist only in version 1.
    QList<DemoFile> files = {
        {"update", updaterOf(o.oldVersion), updaterOf(o.newVersion)},
        {"qf3client_linux_x86", x86Old, x86New},
        {"qf3client_linux_amd64", amd64Old, amd64New},
        {"qf3client_runscript.sh", runScript(o.oldVersion), runScript(o.newVersion)},
        {"lib/libqf3core.so.5", pseudoText(192 * 1024, 1), pseudoText(200 * 1024, 11)},
        {"data/catalog.dat", catalog, edited(catalog, 3)},
        {"data/unchanged.bin", pseudoText(64 * 1024, 4), pseudoText(64 * 1024, 4)},
        {"data/new/notes.txt", {}, "Notes of the demo release.\n"},
        {"data/levels.pak", {}, levels},
        {"data/obsolete.txt", "no longer shipped\n", {}},
        {"plugins/old/readme.txt", "an old plugin\n", {}},
        {"plugins/old/libold.so", pseudoText(4096, 5), {}},
    };
    // The command scripts exist only in version 2, so they are new files of the release.
    if (o.commands) {
        files << DemoFile{"preinstall.sh", {}, commandScript("preinstall")}
              << DemoFile{"postinstall.sh", {}, commandScript("postinstall", "preinstall.sh")};
    }
    QList<FileRule> rules = {
        {"update", Packing::Lzma2, Patches::Auto, false},
        {"qf3client_linux_x86", Packing::Lzma2Disassembled, Patches::None},
        {"qf3client_linux_amd64", Packing::Lzma2, Patches::Auto, true},
        {"qf3client_runscript.sh", Packing::Gzip, Patches::None},
        {"lib/libqf3core.so.5", Packing::Lzma2, Patches::None},
        {"data/catalog.dat", Packing::Gzip, Patches::Auto},
        {"data/levels.pak", Packing::Lzma2, Patches::None},
    };
    if (o.bulkFiles > 0) {
        // Files share bulkBytes evenly, with at least 1 byte each. With 10 files and bulkChanged
        // 0.25, changed = int(3.0) = 3: file 0 is edited and may be patched, files 1 and 2 are
        // rewritten with no patch, and files 3 to 9 stay the same with no rule.
        const qint64 each = qMax<qint64>(1, o.bulkBytes / o.bulkFiles);
        const int changed = int(o.bulkFiles * o.bulkChanged + 0.5);
        for (int i = 0; i < o.bulkFiles; ++i) {
            // i = 1234 gives bulk/d12/f01234.
            const QString name = QString("bulk/d%1/f%2.dat").arg(i / 100, 2, 10, QChar('0')).arg(i, 5, 10, QChar('0'));
            const QByteArray v1 = pseudoText(each, 1000u + quint32(i));
            QByteArray v2 = v1;
            if (i < changed / 2) {
                v2 = edited(v1, 500000u + quint32(i));
                rules << FileRule{name, Packing::Gzip, Patches::Auto};
            } else if (i < changed) {
                v2 = pseudoText(each, 900000u + quint32(i));
                rules << FileRule{name, Packing::Gzip, Patches::None};
            }
            files << DemoFile{name, v1, v2};
        }
    }
    if (o.newFiles > 0) {
        const qint64 each = qMax<qint64>(1, o.newBytes / o.newFiles);
        // A hundred files a directory, as a client's data and plug-in directories hold them.
        for (int i = 0; i < o.newFiles; ++i) {
            // i = 250 gives many/d0002/f000250.
            const QString name = QString("many/d%1/f%2.dat").arg(i / 100, 4, 10, QChar('0')).arg(i, 6, 10, QChar('0'));
            files << DemoFile{name, {}, pseudoText(each, 2000000u + quint32(i))};
        }
    }
    QList<DeleteRule> retired;
    // Each retired file exists only in version 1 and gets its own delete rule.
    for (int i = 0; i < o.retiredFiles; ++i) {
        const QString name = QString("data/retired-%1.dat").arg(i, 5, 10, QChar('0'));
        files << DemoFile{name, "retired in version 2, number " + QByteArray::number(i) + "\n", {}};
        retired << DeleteRule{name, "0"};
    }
    // Version 1 goes into the installation and version 2 into the client's release tree.
    for (const DemoFile& f : qAsConst(files)) {
        if (!f.v1.isNull() && !writeInstalledFile(demo->installation, f.name, f.v1))
            return fail("cannot write " + f.name + " into the installation");
        if (!f.v2.isNull() && !writeInstalledFile(demo->clientTree, f.name, f.v2))
            return fail("cannot write " + f.name + " into the release tree");
    }
    // The updater of version 2 on its own, and a note that only step one fetches.
    if (!writeInstalledFile(demo->updaterTree, "update", updaterOf(o.newVersion)) ||
        !writeInstalledFile(demo->updaterTree, "update_notes.txt", "What the new updater changes.\n"))
        return fail("cannot write the updater's tree");

    // Step one, product kind 0, carries only the new updater, diffed against the current
    // installation.
    ReleaseSpec one;
    one.version = o.newVersion;
    one.productKind = 0;
    one.tree = demo->updaterTree;
    one.previous = {{o.oldVersion, demo->installation}};
    one.files = {{"update", Packing::Lzma2, Patches::Auto, false}};
    one.privateKey = o.privateKey;
    if (!writeRelease(one, demo->releases, &demo->stepOne, error))
        return false;

    // Step two, product kind 1, carries the client tree with the per-file rules, the deletes and
    // the retired files.
    ReleaseSpec two;
    two.version = o.newVersion;
    two.productKind = 1;
    two.tree = demo->clientTree;
    two.previous = {{o.oldVersion, demo->installation}};
    two.files = rules;
    two.deletes = QList<DeleteRule>{{"data/obsolete.txt", "0"}, {"plugins", "2"}} + retired;
    if (o.commands) {
        two.commands = {CommandRule{false, "preinstall.sh", {"linux32"}, {"dir=__QF3_DIR__", "phase=pre"}, false},
                        CommandRule{true, "postinstall.sh", {"linux32", "linux64"}, {"phase=post"}, true}};
    }
    two.privateKey = o.privateKey;
    if (!writeRelease(two, demo->releases, &demo->stepTwo, error))
        return false;

    // Every channel offers the same new version.
    const QByteArray versions = versionsReply({{"stable", o.newVersion, o.newVersionText},
                                               {"beta", o.newVersion, o.newVersionText},
                                               {"alpha", o.newVersion, o.newVersionText}});
    QFile reply(demo->versionsFile);
    if (!reply.open(QIODevice::WriteOnly | QIODevice::Truncate) || reply.write(versions) != versions.size())
        return fail("cannot write the version reply");
    // The scratch directory is removed only on success; the early returns above leave it in place.
    QDir(scratch).removeRecursively();
    return true;
}

}  // namespace e2e
