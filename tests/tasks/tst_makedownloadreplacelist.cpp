/*
 * Tests the planner that turns a signed product ini into lists of downloads, replacements,
 * deletions and install commands, checking each list against the installation and work directory
 * it finds. Fixture inis name file contents by a capital letter: expand swaps each ${X} for that
 * letter's SHA-512 digest, and describe maps digests back to letters so that a whole plan reads as
 * one string. The plan rows drive MakeDownloadReplaceListFunc directly and compare its result,
 * messages, progress and the files left in the work directory. The last test runs the planner
 * through its task and checks that only a successful run's lists reach the caller's target.
 */
#include "configuration.h"
#include "downloadreplacelists.h"
#include "makedownloadreplacelistfunc.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "safename.h"

#include "eventdrain.h"
#include "qtfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using testsupport::drainEvents;
using testsupport::relativePaths;
using testsupport::writeBytes;

namespace {

// Fixture contents are named by one letter: file content "content-X", digest ${X}.
QByteArray content(const QString& tag)
{
    // The letter is the whole tag, so content("A") is the bytes "content-A" and each letter gives
    // a distinct file body.
    return "content-" + tag.toUtf8();
}

QString digest(const QString& tag)
{
    // Lower-case hex of SHA-512, which is the form the ini fields are compared with once expand
    // has put it there.
    return QString::fromLatin1(QCryptographicHash::hash(content(tag), QCryptographicHash::Sha512).toHex());
}

QString tagOf(const QString& sha)
{
    // Tries each capital letter in turn, so a digest of anything else cannot be named and reads as
    // "?".
    for (char c = 'A'; c <= 'Z'; ++c)
        if (digest(QString(c)) == sha)
            return QString(c);
    // An empty digest reads as "-": the replace entries of plain files carry none, as in "R
    // bin|update|-|0||".
    return sha.isEmpty() ? "-" : "?";
}

// "path=X;dir/other=Y" -> files with content X, Y below root; a path ending in "/" is a directory.
void makeFiles(const QString& root, const QString& spec)
{
    // Empty items are skipped, so "" makes nothing and a trailing ";" is harmless.
    for (const QString& item : spec.split(';', Qt::SkipEmptyParts)) {
        const QString path = item.section('=', 0, 0);
        // A trailing "/" makes an empty directory, as in "v2/" for the recursive delete row;
        // anything else becomes a file holding content of the tag after "=".
        if (path.endsWith('/'))
            QVERIFY(QDir().mkpath(root + "/" + path));
        else
            writeBytes(root + "/" + path, content(item.section('=', 1)));
    }
}

QString expand(QString ini)
{
    // Only a single capital letter is matched; the replacement is lower-case hex, so it can never
    // form a new reference and the loop ends once each one is replaced.
    static const QRegularExpression ref("\\$\\{([A-Z])\\}");
    QRegularExpressionMatch m;
    while ((m = ref.match(ini)).hasMatch())
        ini.replace(m.capturedStart(), m.capturedLength(), digest(m.captured(1)));
    return ini;
}

// Prints every list in a fixed order, downloads, replaces, deletes, pre-install, post-install,
// whatever order the ini gave, so each expected plan lists them that way too.
QString describe(const DownloadReplaceLists& l)
{
    QStringList out;
    for (const DownloadEntry& e : l.downloadList)
        out << QString("D %1|%2|%3|%4").arg(e.remoteDir, e.fileName, tagOf(e.sha512)).arg(e.size);
    for (const ReplaceEntry& e : l.replaceList)
        out << QString("R %1|%2|%3|%4|%5|%6")
                   .arg(e.remoteDir, e.fileName, tagOf(e.sha512))
                   .arg(e.size)
                   .arg(e.targetName, e.patchName);
    for (const DeleteEntry& e : l.deleteList)
        out << QString("X %1|%2").arg(e.path).arg(e.recursive ? 1 : 0);
    for (const PrePostInstallEntry& e : l.preInstallList)
        out << QString("PRE %1|%2|%3").arg(e.command, e.args.join(',')).arg(e.required ? 1 : 0);
    for (const PrePostInstallEntry& e : l.postInstallList)
        out << QString("POST %1|%2|%3").arg(e.command, e.args.join(',')).arg(e.required ? 1 : 0);
    // An empty plan prints as "", which is what every failing row with no entries expects.
    return out.join('\n');
}

const QString INVALID = "Warning: product ini contains invalid line in section %1";
const QString COMPILING = "Compiling download and replace list for client";

}  // namespace

class TestMakeDownloadReplaceList : public QObject
{
    Q_OBJECT

private slots:
    void safeNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "update" << true;
        QTest::newRow("subdir") << "plugins/libfoo.so" << true;
        // A "." component is accepted, and so are names that only contain two dots inside a
        // component.
        QTest::newRow("dot dir") << "./a" << true;
        QTest::newRow("dotted name") << "..a/b..c" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        QTest::newRow("parent") << "../x" << false;
        QTest::newRow("parent inside") << "a/../../x" << false;
        // Any ".." component is refused, even where the path would still end inside the root.
        QTest::newRow("parent that stays inside") << "a/../x" << false;
        QTest::newRow("just parent") << ".." << false;
        QTest::newRow("the root itself") << "." << false;
        QTest::newRow("backslash") << "a\\b" << false;
        QTest::newRow("nul") << QString("a") + QChar(0) + "b" << false;
    }

    void safeNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, safe);
        QCOMPARE(isSafeRelativeName(name), safe);
    }

    void osTypes()
    {
        // Names match regardless of case; an unknown name maps to OsUnknown rather than failing.
        QCOMPARE(osTypeFromName("Linux32"), OsLinux32);
        QCOMPARE(osTypeFromName("WIN64"), OsWin64);
        QCOMPARE(osTypeFromName("win32"), OsWin32);
        QCOMPARE(osTypeFromName("linux64"), OsLinux64);
        QCOMPARE(osTypeFromName("mac"), OsMac);
        QCOMPARE(osTypeFromName("beos"), OsUnknown);
        // The ini names used below carry "linux_x86" and the command rows select "linux32", which
        // rely on this value.
        QCOMPARE(currentOsType(), OsLinux32);
    }

    // Kind 1 is step two (the client) and kind 0 is step one (the updater), as the opening message
    // of each row shows.
    void plan_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("ini");  // "<none>": no product ini at all
        QTest::addColumn<QString>("installed");  // files in the installation
        QTest::addColumn<QString>("work");  // files already in the work directory
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("plan");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QString>("workAfter");  // files expected in the work directory afterwards

        const QStringList none;
        // A missing ini and an ini whose sections hold no keys end in the same message and fail
        // alike.
        QTest::newRow("no product ini") << 1 << "<none>"
                                        << ""
                                        << "" << false << "" << QStringList{COMPILING, "No files in product ini"} << "";
        QTest::newRow("product ini without keys")
            << 1 << "[bin]\n[delete]\n"
            << ""
            << "" << false << "" << QStringList{COMPILING, "No files in product ini"} << "";
        // A two-field value is digest::size; a plain file not installed is downloaded under its
        // key and then replaced with no digest, size, target or patch of its own.
        QTest::newRow("plain file missing")
            << 1 << "[bin]\nupdate=${A}::9\n"
            << ""
            << "" << true << "D bin|update|A|9\nR bin|update|-|0||" << QStringList{COMPILING} << "";
        QTest::newRow("plain file up to date") << 1 << "[bin]\nupdate=${A}::9\n"
                                               << "update=A"
                                               << "" << true << "" << QStringList{COMPILING} << "";
        QTest::newRow("plain file differs")
            << 1 << "[bin]\nupdate=${A}::9\n"
            << "update=B"
            << "" << true << "D bin|update|A|9\nR bin|update|-|0||" << QStringList{COMPILING} << "";
        // A file already in the work directory with the right digest is not fetched again; only
        // its replacement is planned, and the file stays.
        QTest::newRow("verified download already in work dir")
            << 1 << "[bin]\nupdate=${A}::9\n"
            << ""
            << "update=A" << true << "R bin|update|-|0||" << QStringList{COMPILING} << "update=A";
        // A wrong digest in the work directory means a new download; the planner leaves the old
        // file where it is.
        QTest::newRow("stale download in work dir is fetched again")
            << 1 << "[bin]\nupdate=${A}::9\n"
            << ""
            << "update=B" << true << "D bin|update|A|9\nR bin|update|-|0||" << QStringList{COMPILING} << "update=B";
        // A plain line with three fields is skipped with a warning, and the run still succeeds
        // with the other keys.
        QTest::newRow("3-field line skipped, rest planned")
            << 1 << "[bin]\na=${A}::1::x\nb=${B}::2\n"
            << ""
            << "" << true << "D bin|b|B|2\nR bin|b|-|0||" << QStringList{COMPILING, INVALID.arg("bin")} << "";
        // Five fields are packed digest, packed size, unpacked digest, unpacked size and installed
        // name; the installed copy already has digest T, so nothing is planned.
        QTest::newRow("packed file up to date, step two") << 1 << "[lib]\nsub/tool._lzma2_=${P}::5::${T}::7::sub/tool\n"
                                                          << "sub/tool=T"
                                                          << "" << true << "" << QStringList{COMPILING} << "";
        // Step one assembles its files in the work directory, so the current installed file is
        // copied there under its installed path.
        QTest::newRow("packed file up to date, step one: copied to work dir")
            << 0 << "[lib]\nsub/deep/tool._lzma2_=${P}::5::${T}::7::sub/deep/tool\n"
            << "sub/deep/tool=T"
            << "" << true << "" << QStringList{"Compiling download and replace list for updater"} << "sub/deep/tool=T";
        // A patch's third field is the digest it applies to: only the ".2" patch names U, the
        // installed digest, so it is downloaded and the replace of the packed key names it instead
        // of the packed download.
        QTest::newRow("newest matching patch wins")
            << 1
            << "[lib]\ntool._lzma2_=${P}::5::${T}::7::tool\n"
               "tool.1_patch_=${Q}::11::${S}::3::tool\ntool.2_patch_=${R}::12::${U}::4::tool\n"
            << "tool=U"
            << "" << true << "D lib|tool.2_patch_|R|12\nR lib|tool._lzma2_|T|7|tool|tool.2_patch_"
            << QStringList{COMPILING} << "";
        // With both patches applying to U, the expected plan names only ".2".
        QTest::newRow("both patches match: the later one is tried first")
            << 1
            << "[lib]\ntool._lzma2_=${P}::5::${T}::7::tool\n"
               "tool.1_patch_=${Q}::11::${U}::3::tool\ntool.2_patch_=${R}::12::${U}::4::tool\n"
            << "tool=U"
            << "" << true << "D lib|tool.2_patch_|R|12\nR lib|tool._lzma2_|T|7|tool|tool.2_patch_"
            << QStringList{COMPILING} << "";
        // No patch applies to V, so the packed file itself is downloaded (P, 5) and its replace
        // names no patch.
        QTest::newRow("no patch matches: packed download")
            << 1 << "[lib]\ntool._lzma2_=${P}::5::${T}::7::tool\ntool.1_patch_=${Q}::11::${S}::3::tool\n"
            << "tool=V"
            << "" << true << "D lib|tool._lzma2_|P|5\nR lib|tool._lzma2_|T|7|tool|" << QStringList{COMPILING} << "";
        // A patch is looked for only in its packed file's own group.
        QTest::newRow("patch in another group is never found")
            << 1 << "[lib]\ntool._lzma2_=${P}::5::${T}::7::tool\n[other]\ntool.1_patch_=${Q}::11::${U}::3::tool\n"
            << "tool=U"
            << "" << true << "D lib|tool._lzma2_|P|5\nR lib|tool._lzma2_|T|7|tool|" << QStringList{COMPILING} << "";
        // A malformed patch line fails the whole run: the lists keep what groups a and b planned,
        // while group d after it is never read.
        QTest::newRow("patch line with 4 fields in third group stops the planner")
            << 1 << "[a]\nf1=${A}::1\n[b]\nf2=${B}::2\n[c]\nx_patch_=${C}::1::${D}\n[d]\nf4=${D}::4\n"
            << ""
            << "" << false << "D a|f1|A|1\nD b|f2|B|2\nR a|f1|-|0||\nR b|f2|-|0||"
            << QStringList{COMPILING, INVALID.arg("c")} << "";
        // Traced: absent is left out, as it is not installed; v10, v11 and v13 are left out too;
        // v2, a directory given 2, is the one recursive entry; all others, text and negative
        // values included, are plain deletes, listed in key order.
        QTest::newRow("delete values")
            << 1 << "[delete]\nv0=0\nv1=1\nv2=2\nv9=9\nv10=10\nv11=11\nv12=12\nv13=13\nvneg=-5\nvtext=abc\nabsent=0\n"
            << "v0=A;v1=A;v2/;v9=A;v10=A;v11=A;v12=A;v13=A;vneg=A;vtext=A"
            << "" << true << "X v0|0\nX v1|0\nX v12|0\nX v2|1\nX v9|0\nX vneg|0\nX vtext|0" << QStringList{COMPILING}
            << "";
        // Values are OS list, arguments and "optional", split by ", "; lists split on "::" and
        // __QF3_DIR__ becomes the installation path. win.exe matches no name, and twice.sh is
        // listed once for each of its two names that match regardless of case.
        QTest::newRow("install commands")
            << 1
            << "[postinstall]\nrun.sh=linux32::linux64, -x::__QF3_DIR__/cfg, optional\nwin.exe=win32\n"
               "plain.sh=linux32\n[preinstall]\ntwice.sh=LINUX32::linux32\n[bin]\nf=${A}::1\n"
            << "f=A"
            << "" << true << "PRE twice.sh||1\nPRE twice.sh||1\nPOST plain.sh||1\nPOST run.sh|-x,%INSTALL%/cfg|0"
            << QStringList{COMPILING} << "";
        // An unsafe key fails the run with a warning for its group, and no entry of the group is
        // left in the plan.
        QTest::newRow("unsafe key") << 1 << "[bin]\na=${A}::1\n..%2Fevil=${A}::1\n"
                                    << ""
                                    << "" << false << "" << QStringList{COMPILING, INVALID.arg("bin")} << "";
        QTest::newRow("unsafe installed name") << 1 << "[bin]\nx._lzma2_=${A}::1::${B}::2::/etc/passwd\n"
                                               << ""
                                               << "" << false << "" << QStringList{COMPILING, INVALID.arg("bin")} << "";
        QTest::newRow("unsafe patch target") << 1 << "[bin]\nx_patch_=${A}::1::${B}::2::a/../../b\n"
                                             << ""
                                             << "" << false << "" << QStringList{COMPILING, INVALID.arg("bin")} << "";
        QTest::newRow("unsafe delete key") << 1 << "[delete]\n..=2\n"
                                           << ""
                                           << "" << false << "" << QStringList{COMPILING, INVALID.arg("delete")} << "";
        QTest::newRow("unsafe command key")
            << 1 << "[preinstall]\na/../../sh=linux32\n"
            << ""
            << "" << false << "" << QStringList{COMPILING, INVALID.arg("preinstall")} << "";
        QTest::newRow("unsafe group") << 1 << "[..]\nf=${A}::1\n"
                                      << ""
                                      << "" << false << "" << QStringList{COMPILING, INVALID.arg("..")} << "";
        // The first group's entries stay; the warning names the second group, which tried to write
        // the same installed file.
        QTest::newRow("two groups write one file")
            << 1 << "[a]\nf=${A}::1\n[b]\nf=${B}::1\n"
            << ""
            << "" << false << "D a|f|A|1\nR a|f|-|0||" << QStringList{COMPILING, INVALID.arg("b")} << "";
        // Two packed keys with one installed name conflict just like two plain keys.
        QTest::newRow("two packed files unpack to one installed name")
            << 1 << "[a]\nf1.gz=${A}::1::${C}::1::f\nf2.gz=${B}::1::${C}::1::f\n"
            << ""
            << "" << false << "D a|f1.gz|A|1\nR a|f1.gz|C|1|f|" << QStringList{COMPILING, INVALID.arg("a")} << "";
        const QString updater = "Compiling download and replace list for updater";
        // In step one the new updater is assembled in the work directory, where downloads also
        // land by key; a packed key equal to its installed name would give both one path.
        QTest::newRow("step one: packed download named like its own target")
            << 0 << "[bin]\nupdate=${A}::1::${B}::2::update\n"
            << ""
            << "" << false << "" << QStringList{updater, INVALID.arg("bin")} << "";
        QTest::newRow("step one: patch named like its own target")
            << 0 << "[lib]\ntool._lzma2_=${P}::5::${T}::7::tool_patch_\ntool_patch_=${Q}::11::${U}::3::tool_patch_\n"
            << "tool_patch_=U"
            << "" << false << "" << QStringList{updater, INVALID.arg("lib")} << "";
        // Step two assembles in the installation, so the same line is accepted there.
        QTest::newRow("step two: packed download named like its target")
            << 1 << "[bin]\nupdate=${A}::1::${B}::2::update\n"
            << ""
            << "" << true << "D bin|update|A|1\nR bin|update|B|2|update|" << QStringList{COMPILING} << "";
        // Downloads land in the work directory by name alone: one name for two downloads
        // would have them overwrite each other.
        QTest::newRow("one packed name in two groups")
            << 1 << "[a]\nx.gz=${A}::1::${C}::1::f1\n[b]\nx.gz=${B}::1::${D}::1::f2\n"
            << ""
            << "" << false << "D a|x.gz|A|1\nR a|x.gz|C|1|f1|\nR b|x.gz|D|1|f2|"
            << QStringList{COMPILING, INVALID.arg("b")} << "";
        // Both patch downloads would land at p_patch_; the second group is refused, though its
        // replace entry is already listed.
        QTest::newRow("one patch name in two groups")
            << 1
            << "[a]\nt1._lzma2_=${P}::5::${T}::7::t1\np_patch_=${Q}::11::${U}::3::t1\n"
               "[b]\nt2._lzma2_=${P}::5::${T}::7::t2\np_patch_=${R}::12::${U}::4::t2\n"
            << "t1=U;t2=U"
            << "" << false << "D a|p_patch_|Q|11\nR a|t1._lzma2_|T|7|t1|p_patch_\nR b|t2._lzma2_|T|7|t2|p_patch_"
            << QStringList{COMPILING, INVALID.arg("b")} << "";
        // The updater's own files in the installation and the work directory: staging and
        // backup files beside every installed file, the settings file and the lock at the top.
        struct Reserved
        {
            const char* name;
            const char* ini;
            const char* group;
        };
        // Each row adds one reserved name to an otherwise valid ini and must fail with a warning
        // for the named group.
        const Reserved reserved[] = {
            {"backup name as a plain file", "[bin]\n.qf3update-prev-f=${A}::1\n", "bin"},
            {"staging name in a subdirectory", "[bin]\ndata/.qf3update-new-f=${A}::1\n", "bin"},
            {"staging name as a directory", "[bin]\n.qf3update-new-d/f=${A}::1\n", "bin"},
            {"bare backup prefix", "[bin]\nd/.qf3update-prev-=${A}::1\n", "bin"},
            {"settings file as a plain file", "[bin]\nupdate.ini=${A}::1\n", "bin"},
            {"settings file as an installed name", "[bin]\nu.gz=${A}::1::${B}::2::update.ini\n", "bin"},
            {"settings file behind a dot", "[bin]\nu.gz=${A}::1::${B}::2::./update.ini\n", "bin"},
            {"lock as a plain file", "[bin]\n.qf3update-lock=${A}::1\n", "bin"},
            {"lock as an installed name", "[bin]\nl.gz=${A}::1::${B}::2::.qf3update-lock\n", "bin"},
            {"backup name as a patch",
             "[bin]\nf.gz=${A}::1::${B}::2::f\n.qf3update-prev-f_patch_=${C}::1::${D}::1::f\n", "bin"},
            {"staging name as a patch target", "[bin]\np_patch_=${C}::1::${D}::1::lib/.qf3update-new-f\n", "bin"},
            {"deleting the settings file", "[delete]\nupdate.ini=0\n", "delete"},
            {"deleting a backup", "[delete]\nsub/.qf3update-prev-f=0\n", "delete"},
            {"deleting the lock", "[delete]\n./.qf3update-lock=0\n", "delete"},
            {"command named like the lock", "[preinstall]\n.qf3update-lock=linux32\n", "preinstall"},
            {"command named like a staging file", "[postinstall]\nbin/.qf3update-new-run=linux32\n", "postinstall"},
            // An install command without execute bits runs as a copy beside itself.
            {"command copy name as a plain file", "[bin]\ntools/.qf3update-run-setup=${A}::1\n", "bin"},
            {"command copy name as an installed name", "[bin]\ns.gz=${A}::1::${B}::2::.qf3update-run-s\n", "bin"},
            {"command copy prefix as a directory", "[bin]\n.qf3update-run-d/f=${A}::1\n", "bin"},
            {"command named like a command copy", "[preinstall]\ntools/.qf3update-run-setup=linux32\n", "preinstall"},
            {"deleting a command copy", "[delete]\nsub/.qf3update-run-f=0\n", "delete"},
            // A file system that ignores case takes these for the updater's own files.
            {"settings file in capitals", "[bin]\nUPDATE.INI=${A}::1\n", "bin"},
            {"lock in mixed case as an installed name", "[bin]\nl.gz=${A}::1::${B}::2::.QF3Update-Lock\n", "bin"},
            {"staging prefix in capitals", "[bin]\ndata/.QF3UPDATE-NEW-f=${A}::1\n", "bin"},
            {"deleting the settings file in other case", "[delete]\nUpdate.Ini=0\n", "delete"},
            {"command named like a backup in capitals", "[postinstall]\n.QF3UPDATE-PREV-run=linux32\n", "postinstall"},
            {"command copy prefix in mixed case", "[bin]\nbin/.Qf3Update-Run-f=${A}::1\n", "bin"},
        };
        // The installation holds the settings file, the lock and a backup with content A, so a
        // delete of them is not skipped as absent and a plain file with digest A is not skipped as
        // current: the refusal must come from the name.
        for (const Reserved& r : reserved) {
            QTest::newRow(r.name) << 1 << r.ini << "update.ini=A;.qf3update-lock=A;sub/.qf3update-prev-f=A"
                                  << "" << false << "" << QStringList{COMPILING, INVALID.arg(r.group)} << "";
        }
        // Only the top of the installation holds the settings file and the lock; the prefixes
        // count only at the start of a component.
        QTest::newRow("settings file and lock names below the top")
            << 1 << "[bin]\ncfg/update.ini=${A}::1\ncfg/.qf3update-lock=${B}::1\nx.qf3update-new-f=${C}::1\n"
            << ""
            << "" << true
            << "D bin|cfg/.qf3update-lock|B|1\nD bin|cfg/update.ini|A|1\nD bin|x.qf3update-new-f|C|1\n"
               "R bin|cfg/.qf3update-lock|-|0||\nR bin|cfg/update.ini|-|0||\nR bin|x.qf3update-new-f|-|0||"
            << QStringList{COMPILING} << "";

        // Every file of a session has a path of its own in the work directory: downloads, the
        // copies of installed files that patches read, the product inis of both steps with their
        // signatures and packed forms, and in step one the new updater assembled there.
        const QString packedLine = "z.gz=${P}::5::${T}::7::a\na.1_patch_=${Q}::11::${U}::3::a\n";
        // A patch reads a copy of the installed file named with "_old" appended to its target; a
        // plain key of that name would share its path in the work directory.
        QTest::newRow("plain file named like a patch's old copy")
            << 1
            << "[data]\ncatalog.dat._lzma2_=${P}::5::${T}::7::catalog.dat\n"
               "catalog.dat.from1_patch_=${Q}::11::${U}::3::catalog.dat\ncatalog.dat_old=${A}::1\n"
            << "catalog.dat=U"
            << "" << false
            << "D data|catalog.dat.from1_patch_|Q|11\n"
               "R data|catalog.dat._lzma2_|T|7|catalog.dat|catalog.dat.from1_patch_\nR data|catalog.dat_old|-|0||"
            << QStringList{COMPILING, INVALID.arg("data")} << "";
        QTest::newRow("patch's old copy named like an earlier plain file")
            << 1 << "[bin]\na_old=${A}::1\n" + packedLine << "a=U"
            << "" << false << "D bin|a_old|A|1\nR bin|a_old|-|0||" << QStringList{COMPILING, INVALID.arg("bin")} << "";
        // a_old is already there with the right digest, so it is not downloaded; the clash with
        // the patch's copy still fails the run and the file stays.
        QTest::newRow("patch's old copy named like a download already in the work directory")
            << 1 << "[bin]\na_old=${A}::1\n" + packedLine << "a=U"
            << "a_old=A" << false << "R bin|a_old|-|0||" << QStringList{COMPILING, INVALID.arg("bin")} << "a_old=A";
        // Work-directory names are compared after removing "./" and regardless of case, so
        // "./A_OLD" still meets "a_old".
        QTest::newRow("packed file named like a patch's old copy, in other case and spelling")
            << 1 << "[bin]\n./A_OLD=${A}::1::${B}::1::b\n" + packedLine << "a=U"
            << "" << false << "D bin|./A_OLD|A|1\nR bin|./A_OLD|B|1|b|" << QStringList{COMPILING, INVALID.arg("bin")}
            << "";
        // The product ini sits in the work directory under this name, so no download may take it.
        QTest::newRow("plain file named like the product ini") << 1 << "[bin]\nqf3_client_linux_x86.ini=${A}::1\n"
                                                               << ""
                                                               << "" << false << "R bin|qf3_client_linux_x86.ini|-|0||"
                                                               << QStringList{COMPILING, INVALID.arg("bin")} << "";
        QTest::newRow("packed file named like the product ini's signature")
            << 1 << "[bin]\nqf3_client_linux_x86.ini.sig=${A}::1::${B}::1::x\n"
            << ""
            << "" << false << "R bin|qf3_client_linux_x86.ini.sig|B|1|x|" << QStringList{COMPILING, INVALID.arg("bin")}
            << "";
        QTest::newRow("plain file named like the packed product ini, in capitals")
            << 1 << "[bin]\nQF3_CLIENT_LINUX_X86.INI._LZMA2_=${A}::1\n"
            << ""
            << "" << false << "R bin|QF3_CLIENT_LINUX_X86.INI._LZMA2_|-|0||"
            << QStringList{COMPILING, INVALID.arg("bin")} << "";
        // Step two also keeps free the names step one used in the same work directory.
        QTest::newRow("step two: plain file named like step one's signature")
            << 1 << "[bin]\nupdate_linux_x86.ini.sig=${A}::1\n"
            << ""
            << "" << false << "R bin|update_linux_x86.ini.sig|-|0||" << QStringList{COMPILING, INVALID.arg("bin")}
            << "";
        // Step one's files are assembled in the work directory, where step two's ini will be
        // fetched later.
        QTest::newRow("step one: packed file unpacked to step two's product ini")
            << 0 << "[bin]\nc.gz=${A}::1::${B}::1::qf3_client_linux_x86.ini\n"
            << ""
            << "" << false << "" << QStringList{updater, INVALID.arg("bin")} << "";
        // The current a is copied into the work directory for y.gz, and the packed key a would
        // download to the same path; the row expects a failure there.
        QTest::newRow("step one: download named like a current file assembled after it")
            << 0 << "[bin]\na=${P}::5::${T}::7::z\ny.gz=${Q}::5::${U}::7::a\n"
            << "a=U"
            << "" << false << "D bin|a|P|5\nR bin|a|T|7|z|" << QStringList{updater, INVALID.arg("bin")} << "";
        // Same clash in the other order: zz is copied in first for b.gz, which the work directory
        // shows afterwards.
        QTest::newRow("step one: download named like a current file assembled before it")
            << 0 << "[bin]\nb.gz=${Q}::5::${U}::7::zz\nzz=${P}::5::${T}::7::c\n"
            << "zz=U"
            << "" << false << "R bin|zz|T|7|c|" << QStringList{updater, INVALID.arg("bin")} << "zz=U";
        QTest::newRow("step one: packed file unpacked to a patch's old copy")
            << 0 << "[bin]\nt.gz=${P}::5::${T}::7::t\nt.1_patch_=${Q}::11::${U}::3::t\nu.gz=${R}::5::${S}::7::t_old\n"
            << "t=U"
            << "" << false << "D bin|t.1_patch_|Q|11\nR bin|t.gz|T|7|t|t.1_patch_"
            << QStringList{updater, INVALID.arg("bin")} << "";
        // A plain file is both downloaded and assembled at its key, one path for one file, which
        // is allowed.
        QTest::newRow("step one: a plain file is assembled where it is downloaded")
            << 0 << "[bin]\nupdate=${A}::9\n"
            << ""
            << "" << true << "D bin|update|A|9\nR bin|update|-|0||" << QStringList{updater} << "";

        // Delete entries are cleaned once, so that every later check sees the entry itself.
        QTest::newRow("delete entries cleaned") << 1 << "[delete]\nd/.=2\n./f=0\ne/./=1\n"
                                                << "d/;f=A;e/"
                                                << "" << true << "X f|0\nX d|1\nX e|0" << QStringList{COMPILING} << "";

        // A pre-install command runs before the files are replaced: only a plain download or a
        // current installed copy is the release's own.
        const QString preRefused = "Pre-install command %1 is shipped packed or as a patch and cannot run before the "
                                   "files are replaced";
        // The command's key and the installed name of the packed file match, so the command would
        // run before its new copy exists; the entries are planned but the run fails.
        QTest::newRow("pre-install command shipped packed")
            << 1 << "[bin]\nsetup.gz=${A}::1::${B}::2::setup\n[preinstall]\nsetup=linux32\n"
            << "setup=C"
            << "" << false << "D bin|setup.gz|A|1\nR bin|setup.gz|B|2|setup|\nPRE setup||1"
            << QStringList{COMPILING, preRefused.arg("setup")} << "";
        QTest::newRow("optional pre-install command shipped packed, in a subdirectory")
            << 1
            << "[bin]\nsub/setup._lzma2_=${A}::1::${B}::2::sub/setup\n[preinstall]\n./sub/setup=linux32,,optional\n"
            << ""
            << "" << false << "D bin|sub/setup._lzma2_|A|1\nR bin|sub/setup._lzma2_|B|2|sub/setup|\nPRE ./sub/setup||0"
            << QStringList{COMPILING, preRefused.arg("./sub/setup")} << "";
        QTest::newRow("pre-install command shipped as a patch")
            << 1
            << "[bin]\nsetup.gz=${A}::1::${B}::2::setup\nsetup_patch_=${C}::1::${D}::1::setup\n"
               "[preinstall]\nsetup=linux32\n"
            << "setup=D"
            << "" << false << "D bin|setup_patch_|C|1\nR bin|setup.gz|B|2|setup|setup_patch_\nPRE setup||1"
            << QStringList{COMPILING, preRefused.arg("setup")} << "";
        // The installed copy already has digest B, nothing is replaced, and the command may run as
        // installed.
        QTest::newRow("packed pre-install command already current")
            << 1 << "[bin]\nsetup.gz=${A}::1::${B}::2::setup\n[preinstall]\nsetup=linux32\n"
            << "setup=B"
            << "" << true << "PRE setup||1" << QStringList{COMPILING} << "";
        // Only pre-install commands are limited: a packed post-install command runs after the
        // replacement and passes.
        QTest::newRow("plain pre-install command, packed post-install command")
            << 1
            << "[bin]\nsetup=${A}::1\nafter.gz=${C}::1::${D}::2::after\n[postinstall]\nafter=linux32\n"
               "[preinstall]\nsetup=linux32\n"
            << "setup=B;after=C"
            << "" << true
            << "D bin|after.gz|C|1\nD bin|setup|A|1\nR bin|after.gz|D|2|after|\nR bin|setup|-|0||\nPRE setup||1\n"
               "POST after||1"
            << QStringList{COMPILING} << "";
        Q_UNUSED(none);
    }

    void plan()
    {
        QFETCH(int, kind);
        QFETCH(QString, ini);
        QFETCH(QString, installed);
        QFETCH(QString, work);
        QFETCH(bool, ok);
        QFETCH(QString, plan);
        QFETCH(QStringList, messages);
        QFETCH(QString, workAfter);

        // Both directories are removed when the row ends, so no row sees another's files.
        QTemporaryDir install, temp;
        makeFiles(install.path(), installed);
        makeFiles(temp.path(), work);
        // The ini name depends on the step, which is also why rows that reserve one step's name
        // change with kind.
        const QString iniName = kind == 1 ? "qf3_client_linux_x86.ini" : "update_linux_x86.ini";
        if (ini != "<none>")
            writeBytes(temp.path() + "/" + iniName, expand(ini).toUtf8());

        Configuration config;
        config.m_clientUpdate = kind;
        config.m_tempDir = temp.path();
        config.m_installDir = install.path();
        // The planner holds the lists by shared pointer; lists is a reference into the same
        // object, read after run.
        const auto planned = std::make_shared<DownloadReplaceLists>();
        DownloadReplaceLists& lists = *planned;
        // A run that kept earlier entries would show "X stale|0" in every plan and fail the
        // comparison.
        lists.deleteList.append(DeleteEntry{"stale", false});  // a run starts from empty lists
        MakeDownloadReplaceListFunc func(&config, planned);
        QStringList seen;
        QList<qreal> progress;
        connect(&func, &ASyncFunc::message, [&](const QString& m) { seen << m; });
        connect(&func, &ASyncFunc::progress, [&](qreal p) { progress << p; });
        // run is called directly and returns when planning is done, so the signal lambdas capture
        // locals safely.
        QCOMPARE(func.run(), ok);
        QCOMPARE(seen, messages);
        // The expected command arguments write %INSTALL% where the planner puts the installation
        // path from __QF3_DIR__.
        QCOMPARE(describe(lists), QString(plan).replace("%INSTALL%", install.path()));
        // Progress must rise strictly at each report and never pass 1.0; a row with no reports or
        // one report passes trivially.
        for (int i = 1; i < progress.size(); ++i)
            QVERIFY(progress[i] > progress[i - 1] && progress[i] <= 1.0);

        // The work directory holds the ini, the given files and what the planner copied.
        QStringList expected;
        // Files given before the run plus those expected after it; a name in both appears once
        // after removeDuplicates.
        for (const QString& item : (work + ";" + workAfter).split(';', Qt::SkipEmptyParts))
            expected << item.section('=', 0, 0);
        expected.removeDuplicates();
        // Only files listed in workAfter have their content checked, which shows a copy made by
        // the planner is the current file.
        for (const QString& item : workAfter.split(';', Qt::SkipEmptyParts)) {
            QFile f(temp.path() + "/" + item.section('=', 0, 0));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), content(item.section('=', 1)));
        }
        // The ini itself is written by the test, so it is removed before comparing; any other
        // extra file fails the row.
        QStringList present = relativePaths(temp.path(), QDir::Files);
        present.removeAll(iniName);
        expected.sort();
        QCOMPARE(present, expected);
    }

    void progressCountsFileAndDeleteKeys()
    {
        QTemporaryDir install, temp;
        // Five keys in all: two plain files, one patch, one delete and one command.
        writeBytes(temp.path() + "/qf3_client_linux_x86.ini",
                   expand("[a]\nf=${A}::1\ng=${B}::1\nx_patch_=${C}::1::${D}::1::f\n[delete]\nold=1\n"
                          "[postinstall]\nrun=linux32\n")
                       .toUtf8());
        Configuration config;
        config.m_clientUpdate = 1;
        config.m_tempDir = temp.path();
        config.m_installDir = install.path();
        // The lists are not inspected here, so a fresh one is handed over and dropped.
        MakeDownloadReplaceListFunc func(&config, std::make_shared<DownloadReplaceLists>());
        QList<qreal> progress;
        connect(&func, &ASyncFunc::progress, [&](qreal p) { progress << p; });
        // Reports come after f, g and old only; there is no final report of 1.0.
        QVERIFY(func.run());
        // 5 keys in all; the patch and command keys count in the total only.
        QCOMPARE(progress, (QList<qreal>{1.0 / 5, 2.0 / 5, 3.0 / 5}));
    }

    void taskHandsOverOnlySuccessfulPlan()
    {
        QTemporaryDir install, temp;
        const QString iniPath = temp.path() + "/qf3_client_linux_x86.ini";
        writeBytes(iniPath, expand("[bin]\nf=${A}::1\n").toUtf8());
        Configuration config;
        config.m_clientUpdate = 1;
        config.m_tempDir = temp.path();
        config.m_installDir = install.path();
        DownloadReplaceLists target;
        // Unlike the function, the task writes into a target owned by the caller, which is only
        // changed on success.
        MakeDownloadReplaceListTaskSpecification task(&config, &target, nullptr, 0.05);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        QVERIFY(drainEvents());
        QCOMPARE(int(task.state()), int(Finished));
        // The finished task reports its weight of 0.05 as its progress.
        QCOMPARE(task.progress(), 0.05);
        QCOMPARE(describe(target), QString("D bin|f|A|1\nR bin|f|-|0||"));
        QCOMPARE(messages.first().at(0).toString(), COMPILING);

        // A plan that arrives after its run ended (here: the task was reset meanwhile) is
        // not handed over either.
        writeBytes(iniPath, expand("[bin]\nh=${C}::1\n").toUtf8());
        // A new ini with h is written first, so a plan that leaked through would show h in the
        // target.
        task.reset();
        task.execute();
        task.reset();  // waits for the work; its result is still on its way
        QCOMPARE(int(task.state()), int(Idle));
        // Draining delivers the late result; the task still stays Idle and the target keeps the
        // first plan.
        QVERIFY(drainEvents());
        QCOMPARE(int(task.state()), int(Idle));
        QCOMPARE(describe(target), QString("D bin|f|A|1\nR bin|f|-|0||"));

        // A failed plan leaves the main task's lists as they were.
        writeBytes(iniPath, expand("[bin]\ng=${B}::1\n[c]\nx_patch_=bad\n").toUtf8());
        task.reset();
        task.execute();
        QVERIFY(drainEvents());
        // The "[c]" patch line is malformed, so the run fails, although g was already planned.
        QCOMPARE(int(task.state()), int(Failed));
        QCOMPARE(describe(target), QString("D bin|f|A|1\nR bin|f|-|0||"));
    }
};

QTEST_GUILESS_MAIN(TestMakeDownloadReplaceList)
#include "tst_makedownloadreplacelist.moc"
