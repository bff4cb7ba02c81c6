// The load check's file hold: which opens of which programs it holds, and that a held file
// really keeps its maker waiting. What was held is read from the hold's own list, written before
// each hold; the wait is a lower bound only, which no machine can undercut.
#include "childprocess.h"
#include "qtfiles.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QtTest>

namespace {

// Delay of each hold; two holds in a row must therefore take at least 600 ms.
const int HOLD_MS = 300;

}  // namespace

class TestHoldFiles : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_Dir;

    // Valid only after init has made this test function's directory.
    QString path(const QString& name) const { return m_Dir->filePath(name); }

    // Runs script in sh with the hold loaded; returns the held files' names ("<program> <file>"
    // lines shortened to "<program name> <file name>").
    QStringList held(const QString& script, const QString& skip = QString(), int holdMs = HOLD_MS,
                     qint64* elapsedMs = nullptr)
    {
        // The system environment is kept so that sh finds its tools; only the hold's own variables
        // and DIR are set on top.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LD_PRELOAD", HOLD_FILES_PRELOAD);
        env.insert("HOLD_FILES_MS", QString::number(holdMs));
        // Set even when empty, so a HOLD_FILES_SKIP from the surrounding environment never reaches
        // the child.
        env.insert("HOLD_FILES_SKIP", skip);
        env.insert("HOLD_FILES_LOG", path("held.log"));
        env.insert("DIR", m_Dir->path());
        // Each hold appends to the log, so a log left from an earlier row would add its lines to
        // this one.
        QFile::remove(path("held.log"));
        // The clock spans the whole sh run, so its reading is at least the sum of the holds made.
        QElapsedTimer clock;
        clock.start();
        const testsupport::ChildResult run = testsupport::runChild("/bin/sh", {"-c", script}, env);
        if (elapsedMs)
            *elapsedMs = clock.elapsed();
        if (!run.finished || run.exitCode != 0) {
            qWarning().noquote() << "sh failed:" << run.exitCode << run.err;
            // A lone "failed" entry makes any comparison with an expected list fail, with the
            // warning above giving the reason.
            return {"failed"};
        }
        QStringList out;
        const QString log = QString::fromLocal8Bit(testsupport::readBytes(path("held.log")));
        for (const QString& line : log.split('\n', Qt::SkipEmptyParts)) {
            const QString program = line.section(' ', 0, 0);
            // section(' ', 1) keeps the rest of the line, so spaces in the file's path stay in the
            // file part.
            const QString file = line.section(' ', 1);
            // Trailing digits and dots are cut from the program name: "python3.11" becomes
            // "python".
            out << QFileInfo(program).fileName().remove(QRegularExpression("[0-9.]+$")) + " " +
                    QFileInfo(file).fileName();
        }
        return out;
    }

private slots:
    void init()
    {
        // init runs before each data row too, so every row starts with "old" present and no "new".
        m_Dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_Dir->isValid());
        // "old" lets rows tell a truncating redirection, which is held, from an append to an
        // existing file, which is not.
        testsupport::writeBytes(path("old"), "old content\n");
    }

    void whatIsHeld_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("skip");
        QTest::addColumn<QStringList>("expected");
        // sh may be a link; the canonical path gives the file name that /proc/self/exe, and so the
        // log, shows.
        const QString dash = QFileInfo(QStandardPaths::findExecutable("sh")).canonicalFilePath();
        const QString sh = QFileInfo(dash).fileName();
        QTest::newRow("a new file of a redirection") << "echo x >\"$DIR/new\""
                                                     << "" << QStringList{sh + " new"};
        QTest::newRow("a file emptied by a redirection") << "echo x >\"$DIR/old\""
                                                         << "" << QStringList{sh + " old"};
        QTest::newRow("appended to") << "echo x >>\"$DIR/old\""
                                     << "" << QStringList();
        QTest::newRow("a new file appended to") << "echo x >>\"$DIR/new\""
                                                << "" << QStringList{sh + " new"};
        QTest::newRow("read") << "cat \"$DIR/old\" >/dev/null"
                              << "" << QStringList();
        // The redirection truncates /dev/null, but it is not a regular file, so fstat rules it
        // out.
        QTest::newRow("a device") << "echo x >/dev/null"
                                  << "" << QStringList();
        QTest::newRow("made by another program") << "touch \"$DIR/touched\""
                                                 << "" << QStringList{"touch touched"};
        // mv renames without opening a.tmp for writing, so only the two creations are held, and
        // the log keeps the temporary name.
        QTest::newRow("one after the other, then renamed")
            << "echo 1 >\"$DIR/a.tmp\" && echo 2 >\"$DIR/b\" && mv \"$DIR/a.tmp\" \"$DIR/a\""
            << "" << QStringList{sh + " a.tmp", sh + " b"};
        // "to*" has no slash, so it matches touch by file name and only sh's own file is held.
        QTest::newRow("program skipped by its name") << "echo x >\"$DIR/new\"; touch \"$DIR/touched\""
                                                     << "to*" << QStringList{sh + " new"};
        // When touch lies in sh's directory, that one entry skips both programs and nothing is
        // held.
        QTest::newRow("program skipped by its directory")
            << "echo x >\"$DIR/new\"; touch \"$DIR/touched\"" << QFileInfo(dash).absolutePath()
            << (QFileInfo(QStandardPaths::findExecutable("touch")).canonicalPath() == QFileInfo(dash).absolutePath()
                    ? QStringList()
                    : QStringList{"touch touched"});
        // Dropping the last character gives a string prefix of sh's path that is not a directory
        // above it, so sh is still held.
        QTest::newRow("a directory is not a prefix of another")
            << "echo x >\"$DIR/new\"" << dash.chopped(1) << QStringList{sh + " new"};
    }

    void whatIsHeld()
    {
        QFETCH(QString, script);
        QFETCH(QString, skip);
        QFETCH(QStringList, expected);
        QCOMPARE(held(script, skip), expected);
    }

    void pythonsFilesAreHeld()
    {
        const QString python = QStandardPaths::findExecutable("python3");
        if (python.isEmpty())
            QSKIP("needs python3");
        // $DIR is closed out of the single quotes so that sh expands it into Python's string
        // literal.
        const QStringList got = held("\"" + python + "\" -c 'open(\"'\"$DIR\"'/py\", \"w\").write(\"x\")'");
        QCOMPARE(got.size(), 1);
        QVERIFY2(got.first().startsWith("python") && got.first().endsWith(" py"), qPrintable(got.join('|')));
    }

    void theMakerWaitsWhileItsFileIsHeld()
    {
        qint64 elapsed = 0;
        // Two files, so sh waits through two holds of HOLD_MS each before it can exit.
        QCOMPARE(held("echo 1 >\"$DIR/a\"; echo 2 >\"$DIR/b\"", QString(), HOLD_MS, &elapsed).size(), 2);
        QVERIFY2(elapsed >= 2 * HOLD_MS, qPrintable(QString::number(elapsed)));
        // What was written after the hold is there whole.
        QCOMPARE(testsupport::readBytes(path("b")), QByteArray("2\n"));
    }

    void nothingIsHeldWithoutADelay()
    {
        // With 0 the constructor leaves the hold off: the file is made, and the log is never
        // written, so it reads as empty.
        QCOMPARE(held("echo x >\"$DIR/new\"", QString(), 0), QStringList());
        QVERIFY(QFileInfo::exists(path("new")));
    }
};

QTEST_GUILESS_MAIN(TestHoldFiles)
#include "tst_holdfiles.moc"
