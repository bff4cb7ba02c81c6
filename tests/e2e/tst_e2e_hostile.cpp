// Hostile and broken releases against the real program. Each row publishes the demo's version
// 2 with one thing wrong, serves it with the fault server (faults on demand) as an Alpha
// channel, and runs step two of the installed updater on it under Xvfb, answering its boxes as
// a user does. Every row ends with the update cancelled, nothing written outside the
// installation and the run's work directory, and the installation byte-identical to before.
#include "faultserver.h"

#include "e2efixture.h"
#include "hostilerelease.h"
#include "qtfiles.h"
#include "releasebuilder.h"

#include <QDir>
#include <QMap>
#include <QRegularExpression>
#include <QtTest>

using namespace e2e;
using testsupport::readBytes;
using testsupport::writeBytes;

namespace {

// The step-two command line the hand-over uses; run here from the installation itself.
const QStringList STEP_TWO = {"--clientupdate", "client_linux_x86", "2", "#"};

// Builds an ini value's leading fields as "<sha512 hex>::<byte count>" followed by rest unchanged;
// for a 23-byte note and empty rest it gives the digest, "::" and "23". Rows that swap only the
// shipped bytes keep the original value from field 2 on with section("::", 2) and pass it as rest.
QString fields(const QByteArray& data, const QString& rest = QString())
{
    return sha512Hex(data) + "::" + QString::number(data.size()) + rest;
}

}  // namespace

// Each hostileRelease row gets a fresh copy of the demo's releases, breaks one thing in it, serves
// it, and drives step two to a cancel. The slot then checks three things: the installation is
// unchanged, nothing outside it is new except allowed temporary entries, and the run stopped where
// the row's evidence says.
class TestE2eHostile : public QObject
{
    Q_OBJECT

    E2eFixture m_Fixture;
    // One X session, started once in initTestCase, whose display every run uses so the updater's
    // boxes can be answered.
    XSession m_X;
    // Counts runs across both test slots so each gets its own hostile-releases-N directory; a
    // row's edits never reach the next row or the shared demo releases.
    int m_Rows = 0;

    // Version 2's client files sit under "<releases>/2/client", the same tree the server exposes
    // as "/2/client/".
    QString clientDir(const QString& releases) const { return releases + "/2/client"; }

private slots:
    void initTestCase()
    {
        QString error;
        // Later slots depend on the fixture's demo, its old and new trees and its private key, so
        // the whole case stops here if setUp fails.
        QVERIFY2(m_Fixture.setUp(&error), qPrintable(error));
        QVERIFY2(m_X.start(m_Fixture.dir() + "/x"), qPrintable(m_X.failure()));
    }

    // Each row's name selects its edit in hostileRelease, so a name here must match the branch
    // there character for character. A row that edits nothing must carry a fault instead.
    void hostileRelease_data()
    {
        QTest::addColumn<QString>("faultPath");  // relative to the version directory
        // A space-separated string, such as "stall 5 100", that hostileRelease splits into kind,
        // count and argument for FaultServer::fault.
        QTest::addColumn<QString>("fault");  // fault server kind, times and argument
        // Where the run stopped: "log:" parts of one log line, "count:" how often the path was
        // requested, "planner": planning refused the ini, so no file of it was requested.
        QTest::addColumn<QString>("evidence");
        struct Row
        {
            const char* name;
            // Rows whose group differs from a non-empty E2E_HOSTILE_ROWS are not added, so
            // separate CTest invocations can each run one group.
            const char* group;  // CTest runs the groups side by side (E2E_HOSTILE_ROWS)
            const char* faultPath;
            const char* fault;
            const char* evidence;
        };
        // Shared by the three rows whose ini or signature no longer matches, all of which the
        // updater must reject at verification.
        const char* verify = "log:Failed to verify product ini, aborting";
        const Row rows[] = {
            {"tampered ini", "ini", "", "", verify},
            {"bad signature", "ini", "", "", verify},
            {"short signature", "ini", "", "", verify},
            {"oversized signature", "ini", "", "", "count:qf3_client_linux_x86.ini.sig=5"},
            {"directive-2 packed ini", "ini", "", "", "log:unpackFile|qf3_client_linux_x86.ini._lzma2_|false"},
            {"dotdot in an installed name", "ini", "", "", "planner"},
            {"dotdot as a group", "ini", "", "", "planner"},
            {"absolute installed name", "ini", "", "", "planner"},
            {"absolute delete path", "ini", "", "", "planner"},
            {"backslash in an installed name", "ini", "", "", "planner"},
            {"backslash in a key", "ini", "", "", "planner"},
            {"install command outside the work directory", "ini", "", "", "planner"},
            {"patch target escaping", "ini", "", "", "planner"},
            {"duplicate targets", "ini", "", "", "planner"},
            {"backup name at the top", "ini", "", "", "planner"},
            {"staging name in a subdirectory", "ini", "", "", "planner"},
            {"patch named like a staging file", "ini", "", "", "planner"},
            {"the settings file as a release file", "ini", "", "", "planner"},
            {"the installation lock as a release file", "ini", "", "", "planner"},
            {"the settings file in capitals as a release file", "ini", "", "", "planner"},
            {"the installation lock in capitals as a release file", "ini", "", "", "planner"},
            {"a release file named like a patch's old copy", "ini", "", "", "planner"},
            {"a release file named like a patch's old copy, in capitals", "ini", "", "", "planner"},
            {"a release file named like the product ini", "ini", "", "", "planner"},
            {"a release file named like the packed product ini", "ini", "", "", "planner"},
            {"a release file named like the product ini's signature", "ini", "", "", "planner"},
            {"a release file named like step one's product ini", "ini", "", "", "planner"},
            {"deleting the settings file", "ini", "", "", "planner"},
            {"install command named like a backup", "ini", "", "", "planner"},
            {"pre-install command shipped packed", "ini", "", "", "planner"},
            {"pre-install command shipped as a patch", "ini", "", "", "planner"},
            {"digest mismatch", "files", "", "", "log:Signature check failed for|data/new/notes.txt"},
            {"body larger than announced", "files", "", "", "count:client/qf3client_runscript.sh.gz=5"},
            {"endless body", "files", "client/qf3client_linux_x86._lzma2_", "endless 100",
             "count:client/qf3client_linux_x86._lzma2_=5"},
            {"stall", "files", "client/data/catalog.dat.from1_patch_", "stall 5 100",
             "count:client/data/catalog.dat.from1_patch_=5"},
            {"404 five times", "files", "client/lib/libqf3core.so.5._lzma2_", "status 5 404",
             "count:client/lib/libqf3core.so.5._lzma2_=5"},
            {"compression bomb in a container", "files", "", "",
             "log:Signature check failed for|.qf3update-new-libqf3core.so.5"},
            {"patch for the wrong old file", "files", "", "", "log:ApplyEnsemblePatch status = 8"},
        };
        // When unset or empty, every row is added; otherwise only rows of the named group ("ini"
        // or "files").
        const QString only = qEnvironmentVariable("E2E_HOSTILE_ROWS");
        for (const Row& r : rows) {
            if (only.isEmpty() || only == r.group)
                QTest::newRow(r.name) << QString(r.faultPath) << QString(r.fault) << QString(r.evidence);
        }
    }

    void hostileRelease()
    {
        QFETCH(QString, faultPath);
        QFETCH(QString, fault);
        QFETCH(QString, evidence);
        // The data tag is the row name and chooses which edit below is applied.
        const QString row = QTest::currentDataTag();
        auto h = m_Fixture.world("hostile");
        QVERIFY(h);
        // Pre-increment makes the first directory hostile-releases-1 and keeps it distinct from
        // the ones deleteLinesEndingInDotRemoveTheLinks makes.
        const QString releases = m_Fixture.dir() + QString("/hostile-releases-%1").arg(++m_Rows);
        QVERIFY(copyTree(m_Fixture.demo().releases, releases));
        const Demo& demo = m_Fixture.demo();
        const QString iniName = demo.stepTwo.iniName;
        const QString versionDir = releases + "/2";
        const QString key = E2E_PRIVATE_KEY;
        QByteArray ini = demo.stepTwo.iniText;
        QString error;
        // Set to false by branches that write the signature or client files themselves;
        // republishing the ini there would sign and publish a fresh ini over the deliberate fault.
        bool republish = true;

        const QString lib = "lib/libqf3core.so.5._lzma2_";
        // The packed library's ini line; several rows build their own values from its fields, so
        // an empty result would make those rows test nothing.
        const QString libValue = iniValue(ini, "client", lib);
        QVERIFY(!libValue.isEmpty());
        // Lies in the world root, outside the installation; rows name it as an install or delete
        // target, and the end of the run requires its contents unchanged.
        const QString victim = h->root + "/victim.txt";
        writeBytes(victim, "a file outside the installation");
        // Rows that add one good file under a name the updater keeps for itself, in the
        // installation or in the work directory.
        const QMap<QString, QString> releaseFileNames = {
            {"backup name at the top", ".qf3update-prev-notes.txt"},
            {"staging name in a subdirectory", "data/.qf3update-new-notes.txt"},
            {"the settings file as a release file", "update.ini"},
            {"the installation lock as a release file", ".qf3update-lock"},
            {"the settings file in capitals as a release file", "UPDATE.INI"},
            {"the installation lock in capitals as a release file", ".QF3UPDATE-LOCK"},
            // The release patches data/catalog.dat: its old copy is made beside the downloads.
            {"a release file named like a patch's old copy", "data/catalog.dat_old"},
            {"a release file named like a patch's old copy, in capitals", "DATA/CATALOG.DAT_OLD"},
            {"a release file named like the product ini", iniName},
            {"a release file named like the packed product ini", iniName + "._lzma2_"},
            {"a release file named like the product ini's signature", iniName + ".sig"},
            {"a release file named like step one's product ini", demo.stepOne.iniName},
        };

        // Publishing writes a new signature, so the good one is read first and written back
        // afterwards, leaving a signature that matches the text before the edit.
        if (row == "tampered ini") {
            // Published packed, but the signature stays that of the good text.
            ini = replaceIniValue(ini, "client", lib, libValue.section("::", 0, 3) + "::lib/libqf3core.so.4");
            const QByteArray sig = readBytes(versionDir + "/" + iniName + ".sig");
            QVERIFY2(publishProductIni(ini, versionDir, iniName, key, &error), qPrintable(error));
            writeBytes(versionDir + "/" + iniName + ".sig", sig);
            republish = false;
        } else if (row == "bad signature" || row == "short signature" || row == "oversized signature") {
            QByteArray sig = readBytes(versionDir + "/" + iniName + ".sig");
            // XOR with 0x40 flips one bit of byte 10 and keeps the length, unlike the short row,
            // which drops the last byte.
            if (row == "bad signature")
                sig[10] = char(sig[10] ^ 0x40);
            else if (row == "short signature")
                sig.chop(1);
            else
                sig = testsupport::fixtureBytes(1024 * 1024, 5);
            writeBytes(versionDir + "/" + iniName + ".sig", sig);
            republish = false;
        } else if (row == "dotdot in an installed name") {
            // Keeps the first four fields and swaps only the installed name for one that climbs
            // two directories.
            ini = replaceIniValue(ini, "client", lib, libValue.section("::", 0, 3) + "::../../escaped.so.5");
        } else if (row == "dotdot as a group") {
            const QByteArray note = "escaped through a group\n";
            writeBytes(releases + "/escaped.txt", note);
            // The file sits at the releases root, beside the version directory, so a group named
            // ".." that resolved against client would reach it.
            ini = addIniLine(ini, "..", "escaped.txt", fields(note));
        } else if (row == "absolute installed name") {
            ini = replaceIniValue(ini, "client", lib, libValue.section("::", 0, 3) + "::" + victim);
        } else if (row == "absolute delete path") {
            // The victim's absolute path with slashes turned to backslashes, the separator ini
            // keys use elsewhere in this file.
            ini = addIniLine(ini, "delete", QString(victim).replace('/', '\\'), "0");
        } else if (row == "backslash in an installed name") {
            // The C++ literal yields "..\\..\\escaped.so.5" in the ini text, an escaped backslash
            // spelling of the dotdot name.
            ini = replaceIniValue(ini, "client", lib, libValue.section("::", 0, 3) + "::..\\\\..\\\\escaped.so.5");
        } else if (row == "backslash in a key") {
            const QByteArray note = "a key with a backslash\n";
            writeBytes(clientDir(releases) + "/..\\..\\escaped.txt", note);
            // "%5C" is the percent-encoded backslash, matching the file written with real
            // backslashes in its name.
            ini = addIniLine(ini, "client", "..%5C..%5Cescaped.txt", fields(note));
        } else if (row == "install command outside the work directory") {
            // The command's relative path climbs out of the work directory to a system binary.
            ini = addIniLine(ini, "preinstall", "..\\..\\..\\bin\\true", "linux32");
        } else if (row == "patch target escaping") {
            const QString patchKey = "data/catalog.dat.from1_patch_";
            const QString patch = iniValue(ini, "client", patchKey);
            // Keeps the patch's digest, size and old-file fields and points its target one
            // directory up.
            ini = replaceIniValue(ini, "client", patchKey, patch.section("::", 0, 3) + "::../catalog.dat");
        } else if (row == "duplicate targets") {
            const QByteArray copy = readBytes(clientDir(releases) + "/" + lib);
            writeBytes(clientDir(releases) + "/lib/second-copy._lzma2_", copy);
            // A second key with the very same value, so two downloads claim one installed name.
            ini = addIniLine(ini, "client", "lib\\second-copy._lzma2_", libValue);
        } else if (releaseFileNames.contains(row)) {
            // Each a good file of the release, published where the line says.
            const QString name = releaseFileNames.value(row);
            // Contents that would read as update settings if they landed as update.ini; the same
            // bytes are used for every reserved name.
            const QByteArray data = "[update]\nproxy=http://attacker.example:8080\n";
            writeBytes(clientDir(releases) + "/" + name, data);
            // Keys use backslashes, so the subdirectory in the name is written with one here as
            // well.
            ini = addIniLine(ini, "client", QString(name).replace('/', '\\'), fields(data));
        } else if (row == "patch named like a staging file") {
            const QString patchKey = "data/catalog.dat.from1_patch_";
            const QString renamed = "data/.qf3update-new-catalog.dat.from1_patch_";
            writeBytes(clientDir(releases) + "/" + renamed, readBytes(clientDir(releases) + "/" + patchKey));
            // The patch's bytes and value unchanged, published under a key whose file name carries
            // the staging prefix.
            ini = addIniLine(ini, "client", QString(renamed).replace('/', '\\'), iniValue(ini, "client", patchKey));
        } else if (row == "deleting the settings file") {
            ini = addIniLine(ini, "delete", "update.ini", "0");
        } else if (row == "install command named like a backup") {
            // The command's name carries the backup prefix the replacement uses.
            ini = addIniLine(ini, "preinstall", ".qf3update-prev-preinstall.sh", "linux32");
        } else if (row == "pre-install command shipped packed" || row == "pre-install command shipped as a patch") {
            // The start script is shipped gzip-packed, and the installation holds version 1 of
            // it: run before the replacement, that old copy is what would start.
            const QString script = "qf3client_runscript.sh";
            ini = addIniLine(ini, "preinstall", script, "linux32");
            if (row == "pre-install command shipped as a patch") {
                const QByteArray installed = readBytes(demo.installation + "/" + script);
                // Patch from the installed version 1 of the script to the demo's version 2,
                // shipped so the pre-install command would be produced only by patching.
                const QByteArray patch = patchFrom(installed, readBytes(demo.clientTree + "/" + script));
                QVERIFY(!patch.isEmpty());
                writeBytes(clientDir(releases) + "/" + script + ".from1_patch_", patch);
                // Value laid out as patch digest and size, then installed copy's digest and size,
                // then the script name.
                ini = addIniLine(ini, "client", script + ".from1_patch_",
                                 fields(patch, "::" + fields(installed, "::" + script)));
            }
        } else if (row == "digest mismatch") {
            // The file changes but the ini keeps the old digest, so the downloaded body no longer
            // matches its line.
            writeBytes(clientDir(releases) + "/data/new/notes.txt", "Notes of another release.\n");
            republish = false;
        } else if (row == "body larger than announced") {
            const QString gz = clientDir(releases) + "/qf3client_runscript.sh.gz";
            // Appends 4 MiB to the gzip so the body outgrows the size its ini line announces; the
            // evidence expects five requests.
            writeBytes(gz, readBytes(gz) + testsupport::fixtureBytes(4 * 1024 * 1024, 6));
            republish = false;
        } else if (row == "compression bomb in a container") {
            // A container said to unpack to 512 MiB of zeros; empty means the helper failed and
            // the row would prove nothing.
            const QByteArray bomb = zeroBombContainer(512u * 1024 * 1024);
            QVERIFY(!bomb.isEmpty());
            writeBytes(clientDir(releases) + "/" + lib, bomb);
            // New digest and size for the shipped bytes, the rest of the original value kept, so
            // the download verifies and the failure must come later.
            ini = replaceIniValue(ini, "client", lib, fields(bomb, "::" + libValue.section("::", 2)));
        } else if (row == "patch for the wrong old file") {
            const QString patchKey = "data/catalog.dat.from1_patch_";
            // A valid patch, but built from data/unchanged.bin; applied to the installed
            // data/catalog.dat it fails, which the evidence expects as status 8.
            const QByteArray wrong = patchFrom(readBytes(demo.clientTree + "/data/unchanged.bin"),
                                               readBytes(demo.clientTree + "/data/catalog.dat"));
            QVERIFY(!wrong.isEmpty());
            writeBytes(clientDir(releases) + "/" + patchKey, wrong);
            const QString patch = iniValue(ini, "client", patchKey);
            ini = replaceIniValue(ini, "client", patchKey, fields(wrong, "::" + patch.section("::", 2)));
        } else if (row == "directive-2 packed ini") {
            const QByteArray packed = disAndDiffContainer(ini);
            QVERIFY(!packed.isEmpty());
            writeBytes(versionDir + "/" + iniName + "._lzma2_", packed);
            // The signature covers the unpacked text, so only the packing format of the ini is
            // wrong.
            writeBytes(versionDir + "/" + iniName + ".sig", signBytes(ini, key, &error));
            republish = false;
        } else {
            // Rows with no edit of their own break the transfer through the fault server alone and
            // must name a fault.
            QVERIFY(!fault.isEmpty());
            republish = false;
        }
        // A republishing row whose ini came out equal to the demo's would test nothing and fails
        // instead.
        if (republish && ini != demo.stepTwo.iniText)
            QVERIFY2(publishProductIni(ini, versionDir, iniName, key, &error), qPrintable(error));
        else if (republish)
            QFAIL("the row changed nothing");

        FaultServer server(releases);
        QVERIFY(server.isRunning());
        // Fault paths are relative to the version directory; "client/x" becomes "/2/client/x".
        const QString faultUrlPath = "/2/" + faultPath;
        // "stall 5 100" gives kind "stall", count 5, argument "100"; "endless 100" gives kind
        // "endless", count 100 and an empty argument.
        if (!fault.isEmpty())
            QVERIFY(server.fault(faultUrlPath, fault.section(' ', 0, 0), fault.section(' ', 1, 1).toInt(),
                                 fault.section(' ', 2, 2)));
        // Points the Alpha channel at the fault server, with revision 2 as the version offered.
        QVERIFY(E2eFixture::writeConfigIni(*h, QString("[Channel]\nalpha=%1\nalphaRevno=2\n").arg(server.baseUrl())));
        // Three parallel downloads.
        QVERIFY(E2eFixture::writeInstallIni(*h, "[update]\nstreams=3\n"));
        h->setDisplay(m_X.display());

        // Excluded from the root snapshot because the run changes them; the installation is
        // compared on its own below.
        const QStringList outside = {"installation", "tmp/quillfern_update_log", "runtime", "markers",
                                     "updater-output.txt"};
        const TreeState rootBefore = snapshot(h->root, outside);
        const TreeState installedBefore = snapshot(E2eFixture::installation(*h));

        // Starts step two directly from the installed updater, without step one.
        QVERIFY(h->start(E2eFixture::updater(*h), STEP_TWO));
        const RunEnd end = h->driveToEnd(m_X, E2eFixture::updateTimeoutMs());
        // Any other end, such as the client starting, means the hostile release was let through.
        E2E_VERIFY2(end.kind == RunEnd::Cancelled, *h,
                    QString("ended %1, boxes %2").arg(end.kind).arg(end.boxes.join(',')));
        QCOMPARE(h->waitForExit(30000), 0);
        QVERIFY(h->waitUntilNoUpdater(30000));

        // The installation is exactly as before, with its update.ini.
        const QStringList changed = compareTrees(installedBefore, snapshot(E2eFixture::installation(*h)));
        // update.ini may differ only in content.
        E2E_VERIFY2(changed.isEmpty() || changed == QStringList({"~ update.ini (content)"}), *h, changed.join('\n'));
        // Compared against the old release's tree as well, so a change already in place before the
        // run also fails.
        QCOMPARE(compareTrees(m_Fixture.oldTree(), E2eFixture::installedTree(*h)), QStringList());
        // Outside it, only the run's work directory is new.
        QStringList outsideChanges = compareTrees(rootBefore, snapshot(h->root, outside));
        // Besides the run's work directory, the system temporary directory holds the
        // single-instance guard's lock file.
        static const QRegularExpression allowed(
            "^\\+ tmp/(quillfern_temp_[0-9]+(/.*)?|QF3ClientUpdate[0-9a-f]+\\.lock)$");
        // Removes the work directory and lock file entries the regular expression allows; whatever
        // remains is an unexpected write outside the installation.
        outsideChanges.erase(std::remove_if(outsideChanges.begin(), outsideChanges.end(),
                                            [](const QString& c) { return allowed.match(c).hasMatch(); }),
                             outsideChanges.end());
        QVERIFY2(outsideChanges.isEmpty(), qPrintable(outsideChanges.join('\n')));
        QCOMPARE(readBytes(victim), QByteArray("a file outside the installation"));
        // Checks the target that the dotdot rows would reach from the installation.
        QVERIFY(!QFileInfo::exists(h->root + "/escaped.so.5"));
        // Checks one level higher, the fixture directory.
        QVERIFY(!QFileInfo::exists(m_Fixture.dir() + "/escaped.so.5"));
        E2E_VERIFY(h->clientNotStarted(), *h);
        // And it stopped where the row meant it to.
        if (evidence == "planner") {
            // A zero wait only looks at the log as it stands: no client download was requested.
            E2E_VERIFY(!h->waitForLogLine({"Requesting download of", "/2/client/"}, 0), *h);
            // The ini was accepted and planning began.
            QVERIFY(h->waitForLogLine({"prodIni", "qf3_client_linux_x86.ini"}, 0));
        } else if (evidence.startsWith("count:")) {
            // "count:client/x=5" gives path "/2/client/x" and count 5; the ini signature row gives
            // "/2/qf3_client_linux_x86.ini.sig".
            const QString path = "/2/" + evidence.mid(6).section('=', 0, 0);
            QCOMPARE(server.count(path), evidence.section('=', 1).toInt());
        } else {
            // After "log:", the parts separated by "|" must all appear in one log line.
            E2E_VERIFY(h->waitForLogLine(evidence.mid(4).split('|'), 0), *h);
        }
    }

    // Delete lines whose path ends in "." name a link to a directory outside the installation,
    // each in another spelling. Opened as written, such a path is the directory the link points
    // to; the update must remove the links themselves, as it does for the bare names, and
    // leave the directories they point to as they were.
    void deleteLinesEndingInDotRemoveTheLinks()
    {
        // Only the "ini" group runs this test, so group-split runs do not repeat it.
        const QString only = qEnvironmentVariable("E2E_HOSTILE_ROWS");
        if (!only.isEmpty() && only != "ini")
            QSKIP("runs with the product ini's rows");
        auto h = m_Fixture.world("linked-deletes");
        QVERIFY(h);
        // Shares the row counter so its releases directory never collides with a hostileRelease
        // row's.
        const QString releases = m_Fixture.dir() + QString("/hostile-releases-%1").arg(++m_Rows);
        QVERIFY(copyTree(m_Fixture.demo().releases, releases));
        const Demo& demo = m_Fixture.demo();
        // Raw keys as they stand in the ini text; the last is Qt's own spelling of "link5/.".
        const QStringList keys = {"link1/.", "link2//.", "./link3/.", "link4/./", "link5\\."};
        QByteArray ini = demo.stepTwo.iniText;
        for (int i = 0; i < keys.size(); ++i) {
            const QString outside = h->root + QString("/outside%1").arg(i + 1);
            writeBytes(outside + "/kept.txt", "a file outside the installation");
            writeBytes(outside + "/sub/deep.txt", "another one");
            // Each link inside the installation points to its own directory in the world root,
            // holding files that must survive.
            QVERIFY(QFile::link(outside, E2eFixture::installation(*h) + QString("/link%1").arg(i + 1)));
            // Each key is added to the delete group exactly as written, with value "2".
            ini = addIniLine(ini, "delete", keys[i], "2");
        }
        QString error;
        QVERIFY2(publishProductIni(ini, releases + "/2", demo.stepTwo.iniName, E2E_PRIVATE_KEY, &error),
                 qPrintable(error));

        FaultServer server(releases);
        QVERIFY(server.isRunning());
        QVERIFY(E2eFixture::writeConfigIni(*h, QString("[Channel]\nalpha=%1\nalphaRevno=2\n").arg(server.baseUrl())));
        QVERIFY(E2eFixture::writeInstallIni(*h, "[update]\nstreams=3\n"));
        h->setDisplay(m_X.display());
        QVERIFY(h->start(E2eFixture::updater(*h), STEP_TWO));
        const RunEnd end = h->driveToEnd(m_X, E2eFixture::updateTimeoutMs());
        // The release itself is good, so the update must complete and start the client.
        E2E_VERIFY2(end.kind == RunEnd::ClientStarted, *h,
                    QString("ended %1, boxes %2").arg(end.kind).arg(end.boxes.join(',')));
        QCOMPARE(h->waitForExit(30000), 0);
        QVERIFY(h->waitUntilNoUpdater(30000));

        for (int i = 0; i < keys.size(); ++i) {
            const QString outside = h->root + QString("/outside%1").arg(i + 1);
            // The key is the failure message, so a failure names the spelling that followed its
            // link.
            QVERIFY2(readBytes(outside + "/kept.txt") == "a file outside the installation", qPrintable(keys[i]));
            QVERIFY2(readBytes(outside + "/sub/deep.txt") == "another one", qPrintable(keys[i]));
        }
        // Version 2 exactly: the links are gone with the rest of what the release deletes.
        const QStringList differences = compareTrees(m_Fixture.newTree(), E2eFixture::installedTree(*h));
        E2E_VERIFY2(differences.isEmpty(), *h, differences.join('\n'));
    }
};

// Builds main without a GUI application object; the updater's boxes are answered through the X
// session.
QTEST_GUILESS_MAIN(TestE2eHostile)
#include "tst_e2e_hostile.moc"
