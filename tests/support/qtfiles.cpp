/*
 * Qt-side fixture helpers over fileutil: seeded content, files written under QTest checks,
 * directory listings and snapshots, ini writing and signal-spy text. treeContents lists through
 * relativePaths and reads through readBytes, so two snapshots of a tree compare as plain maps.
 */
#include "qtfiles.h"

#include "fileutil.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

namespace testsupport {

QByteArray fixtureBytes(int size, uint32_t seed)
{
    const Bytes b = randomBytes(size_t(size), seed);
    return QByteArray(reinterpret_cast<const char*>(b.data()), size);
}

void writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // On failure QVERIFY2 and QCOMPARE mark the running test failed and return from this function
    // only; the caller goes on unless it checks QTest::currentTestFailed().
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

QByteArray readBytes(const QString& path)
{
    QFile f(path);
    // A missing file, an unreadable one and an empty one all give empty bytes.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList relativePaths(const QString& root, QDir::Filters filters)
{
    const QDir base(root);
    QStringList out;
    QDirIterator it(root, filters | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << base.relativeFilePath(it.next());
    out.sort();
    return out;
}

QMap<QString, QByteArray> treeContents(const QString& root)
{
    QMap<QString, QByteArray> out;
    for (const QString& rel : relativePaths(root)) {
        const QFileInfo fi(root + "/" + rel);
        // The link check comes first because isDir and isFile follow links: a link to a directory
        // would otherwise read as "<dir>".
        if (fi.isSymLink())
            out.insert(rel, "<link>");
        else if (fi.isDir())
            out.insert(rel, "<dir>");
        else if (!fi.isFile())
            out.insert(rel, "<special>");  // a FIFO would hold the read until someone writes it
        else
            out.insert(rel, readBytes(fi.filePath()));
    }
    return out;
}

void writeIni(const QString& path, const QVariantMap& values)
{
    QSettings s(path, QSettings::IniFormat);
    for (auto it = values.begin(); it != values.end(); ++it)
        s.setValue(it.key(), it.value());
    s.sync();
}

QStringList texts(const QSignalSpy& spy)
{
    QStringList out;
    for (const QList<QVariant>& args : spy)
        out << args.at(0).toString();
    return out;
}

}  // namespace testsupport
