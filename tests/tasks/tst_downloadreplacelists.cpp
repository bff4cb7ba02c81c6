#include "downloadreplacelists.h"

#include <QtTest>

namespace {
ReplaceEntry entry(const QString& fileName, const QString& targetName, const QString& patchName = {})
{
    ReplaceEntry e;
    e.remoteDir = "bin";
    e.fileName = fileName;
    e.targetName = targetName;
    e.patchName = patchName;
    return e;
}
}  // namespace

class TestDownloadReplaceLists : public QObject
{
    Q_OBJECT

private slots:
    void entryNames_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("targetName");
        QTest::addColumn<QString>("patchName");
        QTest::addColumn<bool>("packed");
        QTest::addColumn<bool>("patch");
        QTest::addColumn<QString>("installName");
        QTest::newRow("packed") << "bin/tool._lzma2_"
                                << "bin/tool"
                                << "" << true << false << "bin/tool";
        QTest::newRow("plain") << "lib/libx.so"
                               << ""
                               << "" << false << false << "lib/libx.so";
        QTest::newRow("patched") << "a._lzma2_"
                                 << "a"
                                 << "a.patch" << true << true << "a";
        QTest::newRow("blank patch counts") << "a._lzma2_"
                                            << "a"
                                            << " " << true << true << "a";
        QTest::newRow("blank target counts") << "a"
                                             << " "
                                             << "" << true << false << " ";
    }

    void entryNames()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, targetName);
        QFETCH(QString, patchName);
        QFETCH(bool, packed);
        QFETCH(bool, patch);
        QFETCH(QString, installName);
        const ReplaceEntry e = entry(fileName, targetName, patchName);
        QCOMPARE(isPacked(e), packed);
        QCOMPARE(hasPatch(e), patch);
        QCOMPARE(::installName(e), installName);
    }

    void installRelativePathWithPrefix_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty prefix keeps ./") << "./a"
                                               << ""
                                               << "./a";
        QTest::newRow("empty prefix keeps //") << "a//b"
                                               << ""
                                               << "a//b";
        QTest::newRow("no directory") << "update"
                                      << "new_"
                                      << "new_update";
        QTest::newRow("subdirectory") << "plugins/libfoo.so"
                                      << "new_"
                                      << "plugins/new_libfoo.so";
        QTest::newRow("deep") << "a/b/c.txt"
                              << "x"
                              << "a/b/xc.txt";
        QTest::newRow("leading ./ dropped") << "./a"
                                            << "p_"
                                            << "p_a";
        QTest::newRow("absolute") << "/abs/f"
                                  << "p_"
                                  << "/abs/p_f";
    }

    void installRelativePathWithPrefix()
    {
        QFETCH(QString, name);
        QFETCH(QString, prefix);
        QFETCH(QString, expected);
        QCOMPARE(installRelativePath(entry(name, ""), prefix), expected);
        // Packed entries use their installed name, not the download's.
        QCOMPARE(installRelativePath(entry(name + "._lzma2_", name), prefix), expected);
    }

    void clearAndAssign()
    {
        DownloadReplaceLists lists;
        lists.downloadList.append({"bin", "a", "00", 3});
        lists.replaceList.append(entry("a", ""));
        lists.deleteList.append({"old", true});
        lists.preInstallList.append({"pre.sh", {"x"}, false});
        lists.postInstallList.append({"post.sh", {}, true});

        DownloadReplaceLists copy;
        copy = lists;
        QCOMPARE(copy.downloadList.size(), 1);
        QCOMPARE(copy.downloadList[0].size, qint64(3));
        QCOMPARE(copy.replaceList[0].fileName, QString("a"));
        QCOMPARE(copy.deleteList[0].path, QString("old"));
        QVERIFY(copy.deleteList[0].recursive);
        QCOMPARE(copy.preInstallList[0].args, QStringList({"x"}));
        QVERIFY(!copy.preInstallList[0].required);
        QCOMPARE(copy.postInstallList[0].command, QString("post.sh"));

        // Assigning an empty value empties a filled one; the source copy is untouched.
        copy = DownloadReplaceLists();
        QVERIFY(copy.downloadList.isEmpty() && copy.replaceList.isEmpty() && copy.deleteList.isEmpty() &&
                copy.preInstallList.isEmpty() && copy.postInstallList.isEmpty());
        QCOMPARE(lists.downloadList.size(), 1);

        lists.clear();
        QVERIFY(lists.downloadList.isEmpty() && lists.replaceList.isEmpty() && lists.deleteList.isEmpty() &&
                lists.preInstallList.isEmpty() && lists.postInstallList.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDownloadReplaceLists)
#include "tst_downloadreplacelists.moc"
