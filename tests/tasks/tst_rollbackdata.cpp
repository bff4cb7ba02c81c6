/*
 * Tests RollbackDataList, which records directory creations, file creations, renames and replaced
 * files, then undoes them with rollbackAll. rollbackAll walks the records newest first and tries
 * every undo even after one fails. It returns false if any undo failed, and reports each failure
 * as "warning: ..." text through the receiver's message signal. The table-driven test builds and
 * disturbs a tree in a temporary directory. It then compares the result, the warnings (with the
 * root shown as "@") and the entries left on disk. Other tests cover receivers that lack the
 * signal or are null, appendList, replace records and commitAll.
 */
#include "rollbackdata.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "qtfiles.h"

#include <cstdio>
#include <unistd.h>

namespace {
// Any QObject with a message(QString) signal receives the warnings.
class Receiver : public QObject
{
    Q_OBJECT
signals:
    // Only the signal matters: rollbackAll is given this object, and the spy records each text it
    // emits.
    void message(QString text);
};

using testsupport::readBytes;
using testsupport::relativePaths;
using testsupport::writeBytes;

// Creates or truncates path with one byte; a failed QVERIFY here returns from touch only, so the
// calling test goes on.
void touch(const QString& path)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("x");
}
}  // namespace

class TestRollbackData : public QObject
{
    Q_OBJECT

private slots:
    // Each row builds a tree, records steps, optionally disturbs the tree, then undoes all.
    // Ops: "mkdir d", "touch f", "rename a b" do and record; "extra p" creates p unrecorded;
    // "gone p" removes p behind the records' back.
    void rollbackAll_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("expected");
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<QStringList>("remaining");

        // Undo removes d/f first, then the now empty d, so nothing remains.
        QTest::newRow("dir then file") << QStringList{"mkdir d", "touch d/f"} << true << QStringList{} << QStringList{};
        QTest::newRow("nested dirs") << QStringList{"mkdir a", "mkdir a/b", "touch a/b/f"} << true << QStringList{}
                                     << QStringList{};
        // Undo runs g, then d/f, then d: g and d/f are removed, but d still holds the unrecorded
        // d/other, so removing d fails and both stay.
        QTest::newRow("dir no longer empty")
            << QStringList{"mkdir d", "touch d/f", "extra d/other", "touch g"} << false
            << QStringList{"warning: rollback create dir @/d failed"} << QStringList{"d", "d/other"};
        // The recorded file was removed before undo, so its undo fails; the tree ends empty
        // anyway.
        QTest::newRow("file already gone") << QStringList{"touch f", "gone f"} << false
                                           << QStringList{"warning: rollback create file @/f failed"} << QStringList{};
        // The undo renames b back to a, so exactly the unrecorded file under its first name
        // remains.
        QTest::newRow("rename undone") << QStringList{"extra a", "rename a b"} << true << QStringList{}
                                       << QStringList{"a"};
        // With b removed, renaming it back fails; a is already gone, so nothing is left. The
        // warning names the old path first.
        QTest::newRow("rename undo fails")
            << QStringList{"extra a", "rename a b", "gone b"} << false
            << QStringList{"warning: rollback rename @/a to @/b failed"} << QStringList{};
        // No records: rollbackAll succeeds and emits nothing.
        QTest::newRow("empty list") << QStringList{} << true << QStringList{} << QStringList{};
    }

    void rollbackAll()
    {
        QFETCH(QStringList, steps);
        QFETCH(bool, expected);
        QFETCH(QStringList, warnings);
        QFETCH(QStringList, remaining);

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString root = tmp.path();
        auto abs = [&](const QString& rel) { return root + "/" + rel; };
        RollbackDataList list;
        for (const QString& step : steps) {
            // Words are split on single spaces: w[1] is the path, and w[2] is the target for
            // rename only.
            const QStringList w = step.split(' ');
            if (w[0] == "mkdir") {
                QVERIFY(QDir().mkdir(abs(w[1])));
                list.add(RollbackData(RollbackData::DIR_CREATE, abs(w[1])));
            } else if (w[0] == "touch") {
                touch(abs(w[1]));
                list.add(RollbackData(RollbackData::FILE_CREATE, abs(w[1])));
            } else if (w[0] == "rename") {
                QVERIFY(QFile::rename(abs(w[1]), abs(w[2])));
                // FILE_RENAME takes the old name first and the new name second, the same order the
                // file was renamed in.
                list.add(RollbackData(RollbackData::FILE_RENAME, abs(w[1]), abs(w[2])));
            } else if (w[0] == "extra") {
                touch(abs(w[1]));
            } else if (w[0] == "gone") {
                // Removing without recording leaves a record that points at a missing path.
                QVERIFY(QFile::remove(abs(w[1])));
            }
        }

        Receiver receiver;
        QSignalSpy spy(&receiver, &Receiver::message);
        QCOMPARE(list.rollbackAll(&receiver), expected);
        // Records are cleared even when some undo failed, as the failing rows show.
        QVERIFY(list.isEmpty());
        QStringList got;
        for (const auto& args : spy)
            got << args.at(0).toString().replace(root, "@");
        QCOMPARE(got, warnings);

        // Hidden entries are included, so a leftover kept file whose name starts with a dot would
        // show up here.
        QCOMPARE(relativePaths(root, QDir::AllEntries | QDir::Hidden), remaining);
    }

    void everyRecordIsAttemptedNewestFirst()
    {
        QTemporaryDir tmp;
        RollbackDataList list;
        // Three missing files: each undo fails, and the warnings come newest first.
        for (const char* name : {"one", "two", "three"})
            list.add(RollbackData(RollbackData::FILE_CREATE, tmp.path() + "/" + name));
        Receiver receiver;
        QSignalSpy spy(&receiver, &Receiver::message);
        QVERIFY(!list.rollbackAll(&receiver));
        QCOMPARE(spy.count(), 3);
        QVERIFY(spy.at(0).at(0).toString().endsWith("/three failed"));
        QVERIFY(spy.at(2).at(0).toString().endsWith("/one failed"));
    }

    void receiverWithoutMessageStillUndoes()
    {
        QTemporaryDir tmp;
        const QString f = tmp.path() + "/f";
        touch(f);
        RollbackDataList list;
        list.add(RollbackData(RollbackData::FILE_CREATE, f));
        list.add(RollbackData(RollbackData::FILE_CREATE, tmp.path() + "/missing"));
        QObject plain;
        // The failed undo of "missing" still produces this debug line instead of a signal. The
        // test expects it, and the real file is removed regardless.
        QTest::ignoreMessage(QtDebugMsg, "Warning: message signal was not found in RollbackData::message");
        QVERIFY(!list.rollbackAll(&plain));
        QVERIFY(!QFile::exists(f));
    }

    void nullReceiverSilencesWarningsOnly()
    {
        QTemporaryDir tmp;
        const QString d = tmp.path() + "/d";
        QVERIFY(QDir().mkdir(d));
        RollbackDataList list;
        list.add(RollbackData(RollbackData::DIR_CREATE, d));
        // With no receiver the warnings go nowhere, but the directory is still removed and the
        // result still counts.
        QVERIFY(list.rollbackAll(nullptr));
        QVERIFY(!QFileInfo::exists(d));
    }

    void appendListKeepsOrderAndSource()
    {
        RollbackDataList a, b;
        a.add(RollbackData(RollbackData::FILE_CREATE, "1"));
        b.add(RollbackData(RollbackData::FILE_CREATE, "2"));
        b.add(RollbackData(RollbackData::DIR_CREATE, "3"));
        // b's records are added after a's in their own order, and b keeps its two records.
        a.appendList(b);
        QCOMPARE(a.size(), 3);
        QCOMPARE(a.at(1).path, QString("2"));
        QCOMPARE(a.at(2).op, int(RollbackData::DIR_CREATE));
        QCOMPARE(b.size(), 2);
        a.clear();
        QVERIFY(a.isEmpty());
    }

    // A replaced file comes back whole from the kept previous file: content, permissions and the
    // file itself (a process holding the new file keeps it; the path names the old one again).
    void replaceRecordRestoresPreviousFile()
    {
        QTemporaryDir tmp;
        const QString target = tmp.path() + "/lib.so";
        const QString kept = tmp.path() + "/.kept";
        writeBytes(target, "previous");
        QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // A hard link makes kept a second name for the previous file, so its content and
        // permission bits survive the rename below.
        QVERIFY(::link(QFile::encodeName(target).constData(), QFile::encodeName(kept).constData()) == 0);
        writeBytes(tmp.path() + "/staged", "new");
        // rename swaps the target name to the new file atomically, while kept still holds the old
        // one.
        QVERIFY(::rename(QFile::encodeName(tmp.path() + "/staged").constData(),
                         QFile::encodeName(target).constData()) == 0);

        RollbackDataList list;
        // FILE_REPLACE takes the kept path first and the installed path second.
        list.add(RollbackData(RollbackData::FILE_REPLACE, kept, target));
        Receiver receiver;
        QSignalSpy spy(&receiver, &Receiver::message);
        QVERIFY(list.rollbackAll(&receiver));
        QCOMPARE(spy.count(), 0);
        QCOMPARE(readBytes(target), QByteArray("previous"));
        // 0x7000 masks the owner bits of QFile::Permissions (ReadOwner 0x4000, WriteOwner 0x2000,
        // ExeOwner 0x1000), so other bits set by the umask are ignored.
        QCOMPARE(QFile::permissions(target) & 0x7000, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The restore consumes the kept name rather than copying from it.
        QVERIFY(!QFileInfo::exists(kept));
    }

    void replaceRecordWithoutKeptFileWarnsAndKeepsNewFile()
    {
        QTemporaryDir tmp;
        const QString target = tmp.path() + "/f";
        writeBytes(target, "new");
        RollbackDataList list;
        list.add(RollbackData(RollbackData::FILE_REPLACE, tmp.path() + "/.gone", target));
        list.add(RollbackData(RollbackData::FILE_CREATE, tmp.path() + "/created"));
        writeBytes(tmp.path() + "/created", "x");
        Receiver receiver;
        QSignalSpy spy(&receiver, &Receiver::message);
        // The create record is newest and is undone first. The replace undo then fails because the
        // kept file is missing, and the target keeps its new content.
        QVERIFY(!list.rollbackAll(&receiver));
        QCOMPARE(
            testsupport::texts(spy),
            QStringList{QString("warning: rollback restore %1 from %2 failed").arg(target, tmp.path() + "/.gone")});
        QCOMPARE(readBytes(target), QByteArray("new"));
        QVERIFY(!QFileInfo::exists(tmp.path() + "/created"));
    }

    // Once a stage is final the kept previous files go, and nothing is left that a later undo
    // could half-apply.
    void commitAllDropsKeptFilesAndRecords()
    {
        QTemporaryDir tmp;
        const QString target = tmp.path() + "/f";
        const QString kept = tmp.path() + "/.kept";
        const QString created = tmp.path() + "/created";
        const QString dir = tmp.path() + "/d";
        writeBytes(target, "new");
        writeBytes(kept, "previous");
        writeBytes(created, "x");
        QVERIFY(QDir().mkdir(dir));
        RollbackDataList list;
        list.add(RollbackData(RollbackData::DIR_CREATE, dir));
        list.add(RollbackData(RollbackData::FILE_CREATE, created));
        list.add(RollbackData(RollbackData::FILE_REPLACE, kept, target));
        // Only the kept file of the replace record is deleted. The created file, the directory and
        // the installed target stay.
        list.commitAll();
        QVERIFY(list.isEmpty());
        QVERIFY(!QFileInfo::exists(kept));
        QCOMPARE(readBytes(target), QByteArray("new"));
        QVERIFY(QFileInfo::exists(created));
        QVERIFY(QFileInfo(dir).isDir());
        // No records remain, so this undo does nothing and succeeds.
        QVERIFY(list.rollbackAll(nullptr));
        QVERIFY(QFileInfo::exists(created));
    }

    void renameRecordKeepsBothNames()
    {
        RollbackData r(RollbackData::FILE_RENAME, "old", "new");
        QCOMPARE(r.oldPath, QString("old"));
        QCOMPARE(r.path, QString("new"));
        RollbackData k(RollbackData::FILE_REPLACE, "kept", "installed");
        QCOMPARE(k.oldPath, QString("kept"));
        QCOMPARE(k.path, QString("installed"));
        RollbackData c(RollbackData::DIR_CREATE, "dir");
        // A one-path record leaves oldPath empty; two-path records keep the first argument in
        // oldPath.
        QVERIFY(c.oldPath.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestRollbackData)
#include "tst_rollbackdata.moc"
