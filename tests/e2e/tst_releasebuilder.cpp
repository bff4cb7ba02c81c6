// The release builder's output is what the updater accepts: the packed product ini unpacks and
// verifies with the built-in key (and with openssl), the planner plans exactly the lines
// written, every planned download lies on the server where the updater asks for it and has its
// digest, and unpacking or patching each one gives the release's file.
#include "checksigfunc.h"
#include "configuration.h"
#include "downloadreplacelists.h"
#include "makedownloadreplacelisttaskspecification.h"

#include "bytesink.h"
#include "bytesource.h"
#include "ensemble.h"
#include "executablefixtures.h"
#include "preprocessedlzma.h"
#include "updateserverclient.h"

#include "demo.h"
#include "eventdrain.h"
#include "hostilerelease.h"
#include "qtfiles.h"
#include "releasebuilder.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using namespace e2e;
using testsupport::readBytes;

namespace {

bool sameFile(const QString& a, const QString& b)
{
    const QByteArray x = readBytes(a);
    return !x.isNull() && x == readBytes(b);
}

// The directive varint of a container (the third varint).
uint32_t containerDirective(const QByteArray& container)
{
    // Reads the first three varints of the container in order. If any of them is missing or
    // malformed, the result is 0 rather than a failure, so callers only learn that it matched no
    // directive they expected.
    binpatch::ByteSource in(reinterpret_cast<const uint8_t*>(container.constData()), size_t(container.size()));
    uint32_t magic = 0, checksum = 0, directive = 0;
    if (!in.ReadVarint(&magic) || !in.ReadVarint(&checksum) || !in.ReadVarint(&directive))
        return 0;
    return directive;
}

// Copies the fixture's bytes into a QByteArray. The size is narrowed to int, which the small
// compiled fixtures fit in.
QByteArray fromBytes(const exefixture::Bytes& b)
{
    return QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size()));
}

// Flattens a plan into one line per entry, so a whole plan can be checked with a single string
// comparison. Lists come in a fixed order (download, replace, delete, pre-install, post-install);
// within each list the planner's own order is kept. A patched replacement reads like "R
// client/update._lzma2_>update via update.from6_patch_".
QString describe(const DownloadReplaceLists& l)
{
    QStringList out;
    for (const DownloadEntry& e : l.downloadList)
        out << QString("D %1/%2").arg(e.remoteDir, e.fileName);
    for (const ReplaceEntry& e : l.replaceList)
        out << QString("R %1/%2>%3%4")
                   .arg(e.remoteDir, e.fileName, installName(e), hasPatch(e) ? " via " + e.patchName : "");
    // Recursive deletes carry a " recursive" suffix and plain deletes carry none, so "X olddir
    // recursive" and "X old.txt" can be told apart.
    for (const DeleteEntry& e : l.deleteList)
        out << QString("X %1%2").arg(e.path, e.recursive ? " recursive" : "");
    // A command that is not required gets " optional" appended. Pre-install and post-install lines
    // share this format and differ only in the prefix.
    for (const PrePostInstallEntry& e : l.preInstallList)
        out << QString("PRE %1 %2%3").arg(e.command, e.args.join(' '), e.required ? "" : " optional");
    for (const PrePostInstallEntry& e : l.postInstallList)
        out << QString("POST %1 %2%3").arg(e.command, e.args.join(' '), e.required ? "" : " optional");
    return out.join('\n');
}

}  // namespace

// Each test builds a signed release into its own fresh directories. It then runs it through the
// updater's real planner, checks the downloads against their digests, and produces each file with
// the real unpack and patch tools.
class TestReleaseBuilder : public QObject
{
    Q_OBJECT

    QTemporaryDir m_Dir;
    // Two builds of the same clang fixture, the second compiled with -DFIXTURE_VARIANT. They serve
    // as the old and new executable wherever a patch or a disassembled container is wanted.
    QByteArray m_ElfOld, m_ElfNew;
    // Only ever incremented by fresh(), so every directory handed out gets a unique numeric
    // prefix.
    int m_Case = 0;

    // Prefixes each name with a running count, so repeated names never collide inside the one
    // temporary directory. For example, if this is the third call, fresh("work") returns
    // ".../3-work". The result of mkpath is not checked here; callers find out later when writing
    // into the directory fails.
    QString fresh(const QString& name)
    {
        const QString path = m_Dir.filePath(QString("%1-%2").arg(++m_Case).arg(name));
        QDir().mkpath(path);
        return path;
    }

    // What the product-ini stage does with the published files: fetch both into the work
    // directory, unpack the container and check the signature with the built-in key.
    bool fetchAndVerifyIni(const ReleaseResult& r, const QString& work)
    {
        // QFile::copy refuses to overwrite an existing file. Each call therefore needs a work
        // directory that does not yet hold these names, which is why callers pass a fresh() one.
        const QString packed = work + "/" + r.iniName + "._lzma2_";
        if (!QFile::copy(r.versionDir + "/" + r.iniName + "._lzma2_", packed) ||
            !QFile::copy(r.versionDir + "/" + r.iniName + ".sig", work + "/" + r.iniName + ".sig"))
            return false;
        // The product ini must come in a container whose directive is plain. A disassembled or
        // otherwise preprocessed container is rejected here before it is unpacked.
        if (containerDirective(readBytes(packed)) != binpatch::PREPROCESS_PLAIN)
            return false;
        const QString ini = work + "/" + r.iniName;
        if (!binpatch::UnpackPreprocessedLzma(QFile::encodeName(packed).constData(),
                                              QFile::encodeName(ini).constData()))
            return false;
        // Both conditions must hold: the unpacked text equals what the builder says it wrote, and
        // the signature check passes. The check uses the .sig copied beside the ini above.
        return readBytes(ini) == r.iniText && CheckSigFunc(ini, QString()).run();
    }

    // Sets the configuration fields directly instead of reading settings. In the tests, product
    // kind 0 is the step-one updater release (update_linux_x86.ini) and kind 1 is the step-two
    // client release (qf3_client_linux_x86.ini).
    DownloadReplaceLists plan(int productKind, const QString& work, const QString& installation)
    {
        Configuration config;
        config.m_clientUpdate = productKind;
        config.m_tempDir = work;
        config.m_installDir = installation;
        DownloadReplaceLists lists;
        MakeDownloadReplaceListTaskSpecification task(&config, &lists, nullptr, 0.05);
        task.execute();
        // qFail only records the failure and does not leave the calling test. The lists, possibly
        // partial, are still returned and any later comparisons run on them.
        if (!testsupport::drainEvents() || task.state() != Finished)
            QTest::qFail("the planner did not accept the release", __FILE__, __LINE__);
        return lists;
    }

    // The download stage: every planned file from where the updater asks for it, checked
    // against its digest and size.
    void fetchDownloads(const DownloadReplaceLists& lists, const QString& versionDir, const QString& work)
    {
        // Each entry is looked up under the version directory at its remote group directory, for
        // example "client" or "libs", and copied flat into the work directory under its file name.
        // A failed QVERIFY returns from this helper only, so the caller's later checks still run.
        for (const DownloadEntry& e : lists.downloadList) {
            const QString from = versionDir + "/" + e.remoteDir + "/" + e.fileName;
            const QString to = work + "/" + e.fileName;
            QVERIFY2(QFileInfo(from).isFile(), qPrintable("not on the server: " + from));
            QVERIFY(QDir().mkpath(QFileInfo(to).absolutePath()));
            QVERIFY(QFile::copy(from, to));
            // The planned size must match before the digest is checked. A short copy is therefore
            // reported as a size mismatch rather than a digest mismatch.
            QCOMPARE(QFileInfo(to).size(), e.size);
            QVERIFY2(CheckSigFunc(to, e.sha512).run(), qPrintable("digest mismatch: " + e.fileName));
        }
    }

    // Turns one replace entry into the new file the way its kind says, with the real tools.
    QString produce(const ReplaceEntry& e, const QString& work, const QString& installation, const QString& out)
    {
        // A patched entry uses the downloaded patch file; every other kind uses the downloaded
        // file itself.
        const QString download = work + "/" + (hasPatch(e) ? e.patchName : e.fileName);
        const QByteArray target = QFile::encodeName(out);
        if (hasPatch(e)) {
            const QByteArray old = QFile::encodeName(installation + "/" + installName(e));
            // Applies the downloaded patch to the file currently installed under the entry's
            // install name and writes the result to out. Any status other than OK is returned in
            // the label, so it shows up in the caller's list.
            const int status = binpatch::ApplyEnsembleFiles(old.constData(), QFile::encodeName(download).constData(),
                                                            target.constData());
            return status == binpatch::STATUS_OK ? "patch" : QString("patch status %1").arg(status);
        }
        // Unpacked entries are copied as they are. If out already exists, the copy fails and is
        // reported as "copy failed".
        if (!isPacked(e))
            return QFile::copy(download, out) ? "plain" : "copy failed";
        // The file's suffix decides between the two packed formats. The container's directive is
        // read from the packed bytes before unpacking and goes into the label, so callers can see
        // whether a file came as a plain lzma2 container or a disassembled one.
        if (QFileInfo(e.fileName).suffix() == "_lzma2_") {
            const QByteArray packed = readBytes(download);
            const bool ok =
                binpatch::UnpackPreprocessedLzma(QFile::encodeName(download).constData(), target.constData());
            return ok ? QString("lzma2 directive %1").arg(containerDirective(packed)) : "unpack failed";
        }
        // Any other packed file is treated as gzip. It is decompressed to standard output, which
        // is redirected into out.
        QProcess gzip;
        gzip.setStandardOutputFile(out);
        gzip.start("gzip", {"-dc", download});
        // The label is "gzip" only if gzip finishes within 30 seconds and exits with status 0.
        return gzip.waitForFinished(30000) && gzip.exitCode() == 0 ? "gzip" : "gzip failed";
    }

    // Every planned replacement, produced and compared with the release tree.
    QStringList produceAll(const DownloadReplaceLists& lists, const QString& work, const QString& installation,
                           const QString& tree)
    {
        // One "name: kind" label per replace entry, plus an extra label for each mismatch found.
        // Callers either compare the whole list or filter for "differs", "digest" or "failed".
        QStringList kinds;
        for (const ReplaceEntry& e : lists.replaceList) {
            // A packed line with no patch must carry the installed file's digest; otherwise the
            // produced file could not be checked below.
            if (isPacked(e) && !hasPatch(e) && e.sha512.isEmpty())
                QTest::qFail("a packed line without the installed file's digest", __FILE__, __LINE__);
            // Outputs go under produced/ so they never overwrite the downloads in the same work
            // directory.
            const QString out = work + "/produced/" + installName(e);
            QDir().mkpath(QFileInfo(out).absolutePath());
            kinds << installName(e) + ": " + produce(e, work, installation, out);
            if (!sameFile(out, tree + "/" + installName(e)))
                kinds << installName(e) + " differs from the release";
            // Only packed entries are checked against the line's digest. Plain and patched entries
            // rely on the comparison with the release tree above.
            if (isPacked(e) && !CheckSigFunc(out, e.sha512).run())
                kinds << installName(e) + " does not have the line's digest";
        }
        return kinds;
    }

    // A version 7 client release with a single previous version 6 taken from the installation.
    // Tests that need more sources replace previous afterwards.
    ReleaseSpec clientSpec(const QString& tree, const QString& installation)
    {
        ReleaseSpec spec;
        spec.version = 7;
        spec.productKind = 1;
        spec.tree = tree;
        spec.previous = {{6, installation}};
        spec.privateKey = E2E_PRIVATE_KEY;
        return spec;
    }

private slots:
    // Without a private key no release can be signed, so the whole test case is skipped.
    void initTestCase()
    {
        if (QString(E2E_PRIVATE_KEY).isEmpty())
            QSKIP("the build compiles a vendor key in; no private key to sign releases with");
        QVERIFY(m_Dir.isValid());
        exefixture::Bytes a, b;
        std::string why;
        // The fixture builder takes a std::string path, so the directory is converted through the
        // local file-name encoding.
        const std::string work = QFile::encodeName(m_Dir.filePath("fixtures")).toStdString();
        QVERIFY(QDir().mkpath(m_Dir.filePath("fixtures")));
        QVERIFY2(exefixture::buildClangFixture("elf32-x86", work, &a, &why), why.c_str());
        QVERIFY2(exefixture::buildClangFixture("elf32-x86", work, &b, &why, "-DFIXTURE_VARIANT"), why.c_str());
        m_ElfOld = fromBytes(a);
        m_ElfNew = fromBytes(b);
    }

    // In each row, a null v6 means the file is absent from the old installation and a null v7
    // means it is absent from the new tree. The rows therefore cover new, removed, unchanged and
    // changed files.
    void stepTwoEveryKindIsPlannedFetchedAndProduced()
    {
        const QString installation = fresh("installed"), tree = fresh("tree"), releases = fresh("releases"),
                      work = fresh("work");
        const QByteArray data = testsupport::fixtureBytes(40000, 1);
        QByteArray dataNew = data;
        // Only 16 bytes at offset 1000 change. In the expected plan, data/catalog.dat is delivered
        // as a patch from version 6.
        dataNew.replace(1000, 16, "changed in seven");
        for (const auto& [name, v6, v7] : QList<std::tuple<QString, QByteArray, QByteArray>>{
                 {"update", "updater 6", "updater 7"},
                 {"new/plain.txt", QByteArray(), "new in 7"},
                 {"readme.gz.txt", "readme 6", "readme 7"},
                 {"lib/libcore.so.5", testsupport::fixtureBytes(5000, 2), testsupport::fixtureBytes(6000, 3)},
                 {"qf3client_linux_x86", m_ElfOld, m_ElfNew},
                 {"tools/mishap_relay", m_ElfOld, m_ElfNew},
                 {"data/catalog.dat", data, dataNew},
                 {"same.bin", "unchanged", "unchanged"},
                 {"preinstall.sh", QByteArray(), "#!/bin/sh\n"},
                 {"old.txt", "obsolete", QByteArray()},
                 {"olddir/a", "a", QByteArray()},
             }) {
            if (!v6.isNull())
                QVERIFY(writeInstalledFile(installation, name, v6));
            if (!v7.isNull())
                QVERIFY(writeInstalledFile(tree, name, v7));
        }
        ReleaseSpec spec = clientSpec(tree, installation);
        // Explicit rules: readme goes as gzip, libcore as lzma2 in group "libs" (hence
        // "libs/lib/libcore.so.5._lzma2_"), and the client executable as a disassembled lzma2
        // container. All three use Patches::None, so they are planned as packed downloads even
        // though version 6 exists.
        spec.files = {{"readme.gz.txt", Packing::Gzip, Patches::None},
                      {"lib/libcore.so.5", Packing::Lzma2, Patches::None, true, "libs"},
                      {"qf3client_linux_x86", Packing::Lzma2Disassembled, Patches::None}};
        // In the expected plan, old.txt is deleted without recursion, olddir recursively, and
        // never-installed does not appear at all.
        spec.deletes = {{"old.txt", "0"}, {"olddir", "2"}, {"never-installed", "1"}};
        // In the expected plan's PRE line, the __QF3_DIR__ placeholder in the argument is replaced
        // by the installation path.
        spec.commands = {{false, "preinstall.sh", {"linux32", "win32"}, {"--dir=__QF3_DIR__"}, false}};
        ReleaseResult r;
        QString error;
        QVERIFY2(writeRelease(spec, releases, &r, &error), qPrintable(error));
        QCOMPARE(r.iniName, QString("qf3_client_linux_x86.ini"));
        // The product ini must not contain a General group; refusedReleases shows that the builder
        // rejects that group name.
        QVERIFY(!r.iniText.contains("[General]"));
        QVERIFY(fetchAndVerifyIni(r, work));

        // Files with no explicit rule land in the client group. The changed ones are patched from
        // version 6 (the from6 names), and new files are sent plain.
        const DownloadReplaceLists lists = plan(1, work, installation);
        QCOMPARE(describe(lists),
                 QString("D client/data/catalog.dat.from6_patch_\n"
                         "D client/new/plain.txt\n"
                         "D client/preinstall.sh\n"
                         "D client/qf3client_linux_x86._lzma2_\n"
                         "D client/readme.gz.txt.gz\n"
                         "D client/tools/mishap_relay.from6_patch_\n"
                         "D client/update.from6_patch_\n"
                         "D libs/lib/libcore.so.5._lzma2_\n"
                         "R client/data/catalog.dat._lzma2_>data/catalog.dat via "
                         "data/catalog.dat.from6_patch_\n"
                         "R client/new/plain.txt>new/plain.txt\n"
                         "R client/preinstall.sh>preinstall.sh\n"
                         "R client/qf3client_linux_x86._lzma2_>qf3client_linux_x86\n"
                         "R client/readme.gz.txt.gz>readme.gz.txt\n"
                         "R client/tools/mishap_relay._lzma2_>tools/mishap_relay via "
                         "tools/mishap_relay.from6_patch_\n"
                         "R client/update._lzma2_>update via update.from6_patch_\n"
                         "R libs/lib/libcore.so.5._lzma2_>lib/libcore.so.5\n"
                         "X old.txt\n"
                         "X olddir recursive\n"
                         "PRE preinstall.sh --dir=" +
                         installation));
        fetchDownloads(lists, r.versionDir, work);
        // The expected labels pair Lzma2 (libcore) with directive 1 and Lzma2Disassembled (the
        // client executable) with directive 2. Every entry must also match the tree, since no
        // "differs" or "digest" labels are expected.
        QCOMPARE(produceAll(lists, work, installation, tree),
                 QStringList({"data/catalog.dat: patch", "new/plain.txt: plain", "preinstall.sh: plain",
                              "qf3client_linux_x86: lzma2 directive 2", "readme.gz.txt: gzip",
                              "tools/mishap_relay: patch", "update: patch", "lib/libcore.so.5: lzma2 directive 1"}));

        // Without the patch's source the same release falls back to the packed downloads.
        const QString other = fresh("other-installation");
        // This installation's update and mishap_relay match neither the version 6 files nor each
        // other, so no patch source fits them.
        QVERIFY(writeInstalledFile(other, "update", "an updater of another build"));
        QVERIFY(writeInstalledFile(other, "tools/mishap_relay", "not the old relay"));
        const QString work2 = fresh("work");
        QVERIFY(fetchAndVerifyIni(r, work2));
        const DownloadReplaceLists unpatched = plan(1, work2, other);
        fetchDownloads(unpatched, r.versionDir, work2);
        const QStringList produced = produceAll(unpatched, work2, other, tree);
        // Without a usable source, update comes from its plain lzma2 container and mishap_relay
        // from its disassembled one.
        QVERIFY2(produced.contains("update: lzma2 directive 1"), qPrintable(produced.join('\n')));
        QVERIFY2(produced.contains("tools/mishap_relay: lzma2 directive 2"), qPrintable(produced.join('\n')));
        // Even on the fallback path, every produced file must equal the release's file and carry
        // its digest.
        QCOMPARE(produced.filter("differs").size() + produced.filter("digest").size(), 0);
    }

    // A step-one release (product kind 0, version 3 over 2). The updater changes, a notes file is
    // new, and the helper library is unchanged.
    void stepOnePatchesTheUpdaterAndCopiesCurrentFiles()
    {
        const QString installation = fresh("installed"), tree = fresh("tree"), releases = fresh("releases"),
                      work = fresh("work");
        QVERIFY(writeInstalledFile(installation, "update", m_ElfOld));
        QVERIFY(writeInstalledFile(installation, "lib/libhelper.so.5", "helper, current"));
        QVERIFY(writeInstalledFile(tree, "update", m_ElfNew));
        QVERIFY(writeInstalledFile(tree, "lib/libhelper.so.5", "helper, current"));
        QVERIFY(writeInstalledFile(tree, "update_notes.txt", "notes"));
        ReleaseSpec spec;
        spec.version = 3;
        spec.productKind = 0;
        spec.tree = tree;
        spec.previous = {{2, installation}};
        spec.privateKey = E2E_PRIVATE_KEY;
        ReleaseResult r;
        QString error;
        QVERIFY2(writeRelease(spec, releases, &r, &error), qPrintable(error));
        // Product kind 0 names the ini after the updater rather than the client.
        QCOMPARE(r.iniName, QString("update_linux_x86.ini"));
        QVERIFY(fetchAndVerifyIni(r, work));
        const DownloadReplaceLists lists = plan(0, work, installation);
        // The unchanged helper library gets no line of its own in the plan.
        QCOMPARE(describe(lists),
                 QString("D update/update.from2_patch_\n"
                         "D update/update_notes.txt\n"
                         "R update/update._lzma2_>update via update.from2_patch_\n"
                         "R update/update_notes.txt>update_notes.txt"));
        // The current file is already assembled in the work directory.
        QVERIFY(sameFile(work + "/lib/libhelper.so.5", tree + "/lib/libhelper.so.5"));
        // Downloads are fetched only after the work-directory check above, so the helper found
        // there did not come from this fetch.
        fetchDownloads(lists, r.versionDir, work);
        QCOMPARE(produceAll(lists, work, installation, tree),
                 QStringList({"update: patch", "update_notes.txt: plain"}));
    }

    // Patch sources are matched by the installed file's content.
    void patchesAreChosenBySourceDigest()
    {
        // Three older installations, two of them with the same old file: two patches, named by
        // the lowest version that has each source, and each installation gets its own.
        const QString v4 = fresh("v4"), v5 = fresh("v5"), v6 = fresh("v6"), tree = fresh("tree"),
                      releases = fresh("releases");
        // v4 and v6 both get "older" and v5 gets "base", so there are two distinct sources for
        // data.bin across three installations.
        const QByteArray base = testsupport::fixtureBytes(30000, 9);
        QByteArray older = base, newer = base;
        older.replace(100, 8, "version4");
        newer.replace(20000, 8, "version7");
        for (const QString& dir : {v4, v6})
            QVERIFY(writeInstalledFile(dir, "data.bin", older));
        QVERIFY(writeInstalledFile(v5, "data.bin", base));
        QVERIFY(writeInstalledFile(tree, "data.bin", newer));
        // All three old installations share the same updater, so the expected keys hold a single
        // update patch, named after version 4.
        for (const QString& dir : {v4, v5, v6, tree})
            QVERIFY(writeInstalledFile(dir, "update", dir == tree ? "updater 7" : "updater"));
        ReleaseSpec spec = clientSpec(tree, v6);
        // Previous versions are listed newest first, yet both patches are named after the lowest
        // version with that source (from4, not from6).
        spec.previous = {{6, v6}, {5, v5}, {4, v4}};
        ReleaseResult r;
        QString error;
        QVERIFY2(writeRelease(spec, releases, &r, &error), qPrintable(error));
        QStringList keys;
        for (const WrittenLine& l : r.lines)
            keys << l.key;
        // The written lines are expected in this exact order: the packed file first, then its
        // patches by source version.
        QCOMPARE(keys,
                 QStringList({"data.bin._lzma2_", "data.bin.from4_patch_", "data.bin.from5_patch_", "update._lzma2_",
                              "update.from4_patch_"}));
        // v6 has the same data.bin as v4, so the planner must give it the from4 patch.
        for (const auto& [installation, patch] : QList<QPair<QString, QString>>{
                 {v4, "data.bin.from4_patch_"}, {v5, "data.bin.from5_patch_"}, {v6, "data.bin.from4_patch_"}}) {
            const QString work = fresh("work");
            QVERIFY(fetchAndVerifyIni(r, work));
            const DownloadReplaceLists lists = plan(1, work, installation);
            QVERIFY(!lists.replaceList.isEmpty());
            // Relies on data.bin's line coming first among the replacements, as it does in the
            // written keys.
            QCOMPARE(lists.replaceList.first().patchName, patch);
            fetchDownloads(lists, r.versionDir, work);
            QCOMPARE(produceAll(lists, work, installation, tree).filter("differs"), QStringList());
        }
    }

    // Checks the signature independently of the updater's own code.
    void signatureVerifiesWithOpenssl()
    {
        const QString installation = fresh("installed"), tree = fresh("tree"), releases = fresh("releases"),
                      keys = fresh("keys");
        QVERIFY(writeInstalledFile(tree, "update", "updater"));
        ReleaseResult r;
        QString error;
        QVERIFY2(writeRelease(clientSpec(tree, installation), releases, &r, &error), qPrintable(error));
        const QString ini = keys + "/" + r.iniName;
        testsupport::writeBytes(ini, r.iniText);
        QProcess pem;
        // Converts the DER RSAPublicKey given by E2E_PUBLIC_KEY into a PEM public key that openssl
        // dgst can read.
        pem.start("openssl",
                  {"rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", E2E_PUBLIC_KEY, "-pubout", "-out",
                   keys + "/public.pem"});
        QVERIFY(pem.waitForFinished(30000) && pem.exitCode() == 0);
        const auto verify = [&](const QString& data) {
            QProcess openssl;
            // Verifies using SHA-1 with PSS padding and an 8-byte salt against the published .sig
            // file. Success requires a normal exit with status 0.
            openssl.start("openssl",
                          {"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:8",
                           "-verify", keys + "/public.pem", "-signature", r.versionDir + "/" + r.iniName + ".sig",
                           data});
            return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit &&
                openssl.exitCode() == 0;
        };
        QVERIFY(verify(ini));
        // A 128-byte signature, which is the size of a 1024-bit RSA modulus.
        QCOMPARE(QFileInfo(r.versionDir + "/" + r.iniName + ".sig").size(), 128);
        // A single changed byte no longer verifies, with either checker.
        QByteArray tampered = r.iniText;
        // Flips the lowest bit of the middle byte, so the tampered text has the same length as the
        // original.
        tampered[tampered.size() / 2] = char(tampered[tampered.size() / 2] ^ 1);
        testsupport::writeBytes(ini, tampered);
        QVERIFY(!verify(ini));
        // Places the signature beside the tampered ini, the same layout fetchAndVerifyIni builds
        // before its CheckSigFunc call.
        QVERIFY(QFile::copy(r.versionDir + "/" + r.iniName + ".sig", ini + ".sig"));
        QVERIFY(!CheckSigFunc(ini, QString()).run());
    }

    // The data tags are more than labels: refusedReleases chooses each row's setup by comparing
    // against these exact strings. Renaming a tag without changing the comparison leaves that row
    // with the default spec.
    void refusedReleases_data()
    {
        QTest::addColumn<QString>("expected");
        // The expected value is a substring that writeRelease's error text must contain.
        QTest::newRow("group General") << "a group the updater cannot read";
        QTest::newRow("group general in lower case") << "a group the updater cannot read";
        QTest::newRow("group delete") << "a group the updater cannot read";
        QTest::newRow("step two without the updater") << "must list the updater";
        QTest::newRow("plain line over an installed file") << "needs a packed or patch line";
        QTest::newRow("two files meet in the work directory") << "would meet in the work directory";
        QTest::newRow("install command in a directory") << "top-level file";
        QTest::newRow("install command packed") << "needs a plain line";
        QTest::newRow("fragment sign in a name") << "cannot publish";
        QTest::newRow("name ending like a patch") << "cannot publish";
        QTest::newRow("rule for a missing file") << "does not have";
        QTest::newRow("delete escapes the installation") << "would refuse";
    }

    // Every row starts from a valid release and changes one thing.
    void refusedReleases()
    {
        QFETCH(QString, expected);
        const QString row = QTest::currentDataTag();
        const QString installation = fresh("installed"), tree = fresh("tree"), releases = fresh("releases");
        QVERIFY(writeInstalledFile(installation, "data.txt", "old"));
        QVERIFY(writeInstalledFile(tree, "data.txt", "new"));
        // Every row except one gets the updater, so only that row fails for its absence.
        if (row != "step two without the updater")
            QVERIFY(writeInstalledFile(tree, "update", "updater"));
        ReleaseSpec spec = clientSpec(tree, installation);
        if (row == "group General")
            spec.defaultGroup = "General";
        else if (row == "group general in lower case")
            spec.files = {{"data.txt", Packing::Auto, Patches::Auto, true, "general"}};
        else if (row == "group delete")
            spec.defaultGroup = "delete";
        else if (row == "plain line over an installed file")
            spec.files = {{"data.txt", Packing::Plain}};
        else if (row == "two files meet in the work directory") {
            // Gzip packing of data.txt would publish data.txt.gz, the same name as this plain tree
            // file.
            QVERIFY(writeInstalledFile(tree, "data.txt.gz", "a plain file named like a packed one"));
            spec.files = {{"data.txt", Packing::Gzip}};
        } else if (row == "install command in a directory") {
            QVERIFY(writeInstalledFile(tree, "bin/setup.sh", "#!/bin/sh\n"));
            // The second field of the command names a file inside a directory, which the expected
            // error says must be a top-level file.
            spec.commands = {{false, "bin/setup.sh"}};
        } else if (row == "install command packed") {
            QVERIFY(writeInstalledFile(tree, "setup.sh", "#!/bin/sh\n"));
            spec.files = {{"setup.sh", Packing::Gzip}};
            // The command's file is also given a gzip rule, which the expected error says needs a
            // plain line.
            spec.commands = {{true, "setup.sh"}};
        } else if (row == "fragment sign in a name")
            QVERIFY(writeInstalledFile(tree, "a#b", "x"));
        else if (row == "name ending like a patch")
            QVERIFY(writeInstalledFile(tree, "x.from1_patch_", "x"));
        else if (row == "rule for a missing file")
            spec.files = {{"nothing-here"}};
        else if (row == "delete escapes the installation")
            spec.deletes = {{"../outside", "0"}};
        ReleaseResult r;
        QString error;
        // A refused release must fail and produce an error containing the row's phrase.
        QVERIFY(!writeRelease(spec, releases, &r, &error));
        QVERIFY2(error.contains(expected), qPrintable(error));
        // A refused release must leave no version 7 directory behind.
        QVERIFY(!QFileInfo::exists(releases + "/7"));
    }

    // Checks the hostile containers themselves before other tests use them.
    void hostileContainersUnpackAsClaimed()
    {
        // The end-to-end rows rely on these being what they claim to be.
        const QByteArray bomb = zeroBombContainer(8u * 1024 * 1024);
        // An 8 MiB run of zeros packed into under 64 KiB, with a plain directive.
        QVERIFY(!bomb.isEmpty());
        QVERIFY(bomb.size() < 64 * 1024);
        QCOMPARE(containerDirective(bomb), uint32_t(binpatch::PREPROCESS_PLAIN));
        binpatch::ByteSink unpacked;
        QVERIFY(binpatch::UnpackPreprocessedLzmaBytes(reinterpret_cast<const uint8_t*>(bomb.constData()),
                                                      size_t(bomb.size()), &unpacked));
        // The unpacked size must be exactly what was asked for, and every byte must be zero.
        QCOMPARE(unpacked.length(), size_t(8 * 1024 * 1024));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(unpacked.data()), int(unpacked.length())),
                 QByteArray(8 * 1024 * 1024, '\0'));

        const QByteArray ini = "[client]\nupdate=abc::3\n";
        // An ini wrapped in a disassemble-and-diff container must still unpack to the same bytes,
        // so its directive alone tells it apart from a plain container.
        const QByteArray packed = disAndDiffContainer(ini);
        QCOMPARE(containerDirective(packed), uint32_t(binpatch::PREPROCESS_DIS_AND_DIFF));
        binpatch::ByteSink plain;
        QVERIFY(binpatch::UnpackPreprocessedLzmaBytes(reinterpret_cast<const uint8_t*>(packed.constData()),
                                                      size_t(packed.size()), &plain));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(plain.data()), int(plain.length())), ini);
    }

    // The builder's ini edits must read back through QSettings as the updater reads them.
    void iniEditsReadBackThroughQt()
    {
        const QString dir = fresh("ini");
        QByteArray ini = "[client]\nlib\\a.so=1::2\nb=3::4\n\n[delete]\nx=0\n";
        // A backslash in a written key is addressed with a slash: "lib\a.so" is found as
        // "lib/a.so".
        QCOMPARE(iniValue(ini, "client", "lib/a.so"), QString("1::2"));
        ini = replaceIniValue(ini, "client", "lib/a.so", "5::6");
        ini = addIniLine(ini, "client", "..%5Cc", "7::8");
        ini = addIniLine(ini, "preinstall", "..\\cmd", "linux32");
        testsupport::writeBytes(dir + "/x.ini", ini);
        QSettings settings(dir + "/x.ini", QSettings::IniFormat);
        QCOMPARE(settings.value("client/lib/a.so").toString(), QString("5::6"));
        // QSettings decodes "%5C" in the written key back to a backslash.
        QCOMPARE(settings.value("client/..\\c").toString(), QString("7::8"));
        QCOMPARE(settings.value("client/b").toString(), QString("3::4"));
        QCOMPARE(settings.value("delete/x").toString(), QString("0"));
        settings.beginGroup("preinstall");
        // A backslash written in a key reads back as a slash.
        QCOMPARE(settings.allKeys(), QStringList({"../cmd"}));
    }

    // The demo's step one is checked with kind 0 against the updater tree, and step two with kind
    // 1 against the client tree.
    void demoReleaseIsWhatThePlannerExpects()
    {
        // The demo of the run command and the end-to-end tests: both steps plan from it, and
        // step two produces the whole release tree.
        DemoOptions options;
        options.dir = fresh("demo");
        options.updaterBinary = E2E_UPDATER;
        options.privateKey = E2E_PRIVATE_KEY;
        Demo demo;
        QString error;
        QVERIFY2(makeDemo(options, &demo, &error), qPrintable(error));
        for (const ReleaseResult* r : {&demo.stepOne, &demo.stepTwo}) {
            const int kind = r == &demo.stepTwo ? 1 : 0;
            const QString work = fresh("work");
            QVERIFY(fetchAndVerifyIni(*r, work));
            const DownloadReplaceLists lists = plan(kind, work, demo.installation);
            fetchDownloads(lists, r->versionDir, work);
            const QStringList produced =
                produceAll(lists, work, demo.installation, kind == 1 ? demo.clientTree : demo.updaterTree);
            // No produced file may differ from its tree, miss its digest or fail to produce.
            QCOMPARE(produced.filter("differs") + produced.filter("digest") + produced.filter("failed"), QStringList());
            if (kind == 1) {
                QCOMPARE(lists.deleteList.size(), 2);
                QCOMPARE(lists.preInstallList.size(), 1);
                QCOMPARE(lists.postInstallList.size(), 1);
                // Every kind of line is in the demo.
                for (const char* kindName : {"plain", "gzip", "lzma2 directive 1", "lzma2 directive 2", "patch"})
                    QVERIFY2(!produced.filter(QString(": ") + kindName).isEmpty(), kindName);
            }
        }
        com::quillfern::update::VersionsResult versions;
        const QByteArray reply = readBytes(demo.versionsFile);
        // The versions file must parse with result 0. The demo advertises version 2 on alpha and
        // the label "2.0 demo" on stable.
        QCOMPARE(com::quillfern::update::parseVersionsReply(reply.constData(), reply.size(), &versions), 0);
        QCOMPARE(versions.channelVersions.at("alpha").first, 2);
        QCOMPARE(versions.channelVersions.at("stable").second, std::string("2.0 demo"));
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestReleaseBuilder)
#include "tst_releasebuilder.moc"
