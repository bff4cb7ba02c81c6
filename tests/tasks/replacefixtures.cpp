/*
 * Makes test inputs with external tools or library writers and returns the result as bytes.
 * Failures are reported through QVERIFY2 inside a lambda that is called at once, because QVERIFY
 * returns from its enclosing void function and these functions return values. snapshot describes a
 * tree entry by entry through lstat, and buildEchoProgram compiles its C source through the same
 * runTool helper.
 */
#include "replacefixtures.h"

#include "ensemblewriter.h"
#include "preprocessedlzma.h"

#include "qtfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace replacetest {

namespace {
ensembletest::Bytes toBytes(const QByteArray& a)
{
    return ensembletest::Bytes(a.begin(), a.end());
}

// Writes input to the tool's stdin and closes it so the tool sees end of input. Success needs a
// start within 30 s, an end within 60 s, a normal exit and exit code 0. Output is copied only when
// a buffer is given.
bool runTool(const QString& program, const QStringList& args, const QByteArray& input, QByteArray* output)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(30000))
        return false;
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(60000))
        return false;
    if (output)
        *output = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}
}  // namespace

QString sha512Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex());
}

QByteArray gzipBytes(const QByteArray& content)
{
    QByteArray out;
    // gzip's -n leaves the name and time stamp out of the header, so equal content gives equal
    // bytes on every run.
    [&] { QVERIFY2(runTool("gzip", {"-c", "-n"}, content, &out), "gzip failed"); }();
    return out;
}

QByteArray lzma2Container(const QByteArray& content)
{
    QTemporaryDir dir;
    const QString in = dir.filePath("in");
    const QString out = dir.filePath("out");
    testsupport::writeBytes(in, content);
    const bool ok = binpatch::CompressPreprocessedLzma(QFile::encodeName(in).constData(),
                                                       QFile::encodeName(out).constData(), false);
    [&] { QVERIFY2(ok, "container writer failed"); }();
    // On failure the output file is not read, and empty bytes come back after the test has been
    // marked failed.
    return ok ? testsupport::readBytes(out) : QByteArray();
}

QByteArray ensemblePatch(const QByteArray& oldContent, const QByteArray& newContent)
{
    std::string error;
    const ensembletest::Bytes patch =
        ensembletest::makeEnsemblePatch(toBytes(oldContent), toBytes(newContent), {}, &error);
    [&] { QVERIFY2(!patch.empty(), error.c_str()); }();
    return QByteArray(reinterpret_cast<const char*>(patch.data()), int(patch.size()));
}

QStringList snapshot(const QString& root)
{
    QStringList lines;
    for (const QString& rel : testsupport::relativePaths(root)) {
        const QString path = root + "/" + rel;
        struct stat st;
        // lstat does not follow links, so a link is described as itself. An entry that disappears
        // between listing and stat gives a "vanished" line instead of ending the snapshot.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
            lines << path + " vanished";
            continue;
        }
        QString type, content;
        if (S_ISLNK(st.st_mode)) {
            type = "link";
            content = QFile::symLinkTarget(path);
        } else if (S_ISDIR(st.st_mode)) {
            type = "dir";
        } else {
            type = "file";
            // Only the first 16 hex digits of the SHA-512 digest are kept, which is 64 bits of it.
            content = sha512Hex(testsupport::readBytes(path)).left(16);
        }
        // The mode is printed as four zero-padded octal digits, including the setuid, setgid and
        // sticky bits: 0755 gives "0755" and 04755 gives "4755".
        lines << QString("%1 %2 %3 %4").arg(rel, type).arg(st.st_mode & 07777, 4, 8, QChar('0')).arg(content);
    }
    // Sorting makes the result independent of the order in which the paths were listed.
    lines.sort();
    return lines;
}

QString buildEchoProgram(const QString& dir, const QString& tag)
{
    const QString source = dir + "/echo_" + tag + ".c";
    const QString binary = dir + "/echo_" + tag;
    testsupport::writeBytes(source,
                            QByteArray("#include <stdio.h>\n"
                                       "int main(void) {\n"
                                       "    char line[256];\n"
                                       "    while (fgets(line, sizeof line, stdin)) {\n"
                                       "        printf(\"") +
                                tag.toUtf8() +
                                " %s\", line);\n"
                                "        fflush(stdout);\n"
                                "    }\n"
                                "    return 0;\n"
                                "}\n");
    QByteArray ignored;
    // The tag goes into the printf format of the source, so tag "a" answers the input line "x"
    // with "a x". The compiler's output is ignored, and any failure to compile gives an empty
    // string.
    if (!runTool("clang-14", {"-O1", "-fuse-ld=lld", "-o", binary, source}, {}, &ignored))
        return QString();
    return binary;
}

}  // namespace replacetest
