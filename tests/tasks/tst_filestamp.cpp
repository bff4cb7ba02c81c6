/*
 * Checks that the stamp sealWrittenFile takes on the descriptor that wrote a file matches a later
 * fileStampOf of the same path only while the file is untouched or only read. writeAndSeal
 * truncates, writes and seals on one descriptor, and each data row changes the file before the
 * path is stamped again. Overwriting a byte with itself, appending one byte, or renaming an
 * identical copy over the file must each break the match. A device, a bad descriptor, a directory
 * and a missing path must give invalid stamps, and two invalid stamps must never match.
 */
#include "filestamp.h"

#include "qtfiles.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using testsupport::fixtureBytes;
using testsupport::readBytes;
using testsupport::writeBytes;

namespace {

// Writes bytes through a descriptor of our own and seals the file before closing it, as a
// download does.
FileStamp writeAndSeal(const QString& path, const QByteArray& bytes)
{
    // O_TRUNC matters because every row reuses the same path, so a file left by the previous row
    // is emptied before the new bytes go in.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return FileStamp();
    // A short write or a failure (-1) makes this false, and then no seal is taken over partial
    // content.
    const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    const FileStamp stamp = written ? sealWrittenFile(fd) : FileStamp();
    ::close(fd);
    return stamp;
}

}  // namespace

class TestFileStamp : public QObject
{
    Q_OBJECT

private:
    // One directory serves every row, and each row writes sealed.bin afresh at the same path.
    QTemporaryDir m_Dir;

private slots:
    // Every change comes right after the seal, well within one tick of the file system's clock:
    // the times alone would often not show it.
    void sealedFileTellsLaterChanges_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("same");
        // The empty change matches none of the branches below, so the file is stamped again with
        // nothing done to it.
        QTest::newRow("untouched") << "" << true;
        QTest::newRow("read") << "read" << true;
        QTest::newRow("one byte rewritten in place") << "flip" << false;
        // The byte written back is the one already there, so the content stays the same and only
        // the write itself can tell the stamps apart.
        QTest::newRow("same bytes rewritten in place") << "rewrite" << false;
        QTest::newRow("one byte appended") << "append" << false;
        QTest::newRow("replaced by another file") << "replace" << false;
    }

    void sealedFileTellsLaterChanges()
    {
        QFETCH(QString, change);
        QFETCH(bool, same);
        const QString path = m_Dir.filePath("sealed.bin");
        const QByteArray bytes = fixtureBytes(70000, 4);
        const FileStamp sealed = writeAndSeal(path, bytes);
        QVERIFY(sealed.valid);
        QCOMPARE(sealed.size, qint64(bytes.size()));
        if (change == "read") {
            QCOMPARE(readBytes(path), bytes);
        } else if (change == "flip" || change == "rewrite") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.seek(1234));
            // For "flip", XOR with 0x20 changes one bit of the byte at offset 1234. For "rewrite",
            // the same byte is written back.
            QCOMPARE(file.write(QByteArray(1, change == "flip" ? char(bytes[1234] ^ 0x20) : bytes[1234])), qint64(1));
        } else if (change == "append") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::Append));
            QCOMPARE(file.write("x", 1), qint64(1));
        } else if (change == "replace") {
            writeBytes(path + ".new", bytes);
            // The replacement has the same bytes and size as the sealed file, so only the file's
            // identity differs.
            QVERIFY(::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData()) == 0);
        }
        QCOMPARE(fileStampOf(path).sameFileState(sealed), same);
    }

    void onlyRegularFilesAreStamped()
    {
        // A character device is not a regular file, so no stamp is valid for it even though the
        // descriptor is open.
        const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QVERIFY(!sealWrittenFile(fd).valid);
        ::close(fd);
        QVERIFY(!sealWrittenFile(-1).valid);
        QVERIFY(!fileStampOf(m_Dir.path()).valid);
        QVERIFY(!fileStampOf(m_Dir.filePath("absent")).valid);
        // Two invalid stamps never stand for the same state.
        QVERIFY(!FileStamp().sameFileState(FileStamp()));
    }
};

QTEST_GUILESS_MAIN(TestFileStamp)
#include "tst_filestamp.moc"
