#pragma once

#include <QByteArray>
#include <QDir>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>

class QSignalSpy;

namespace testsupport {

// Deterministic pseudo-random content for served and expected files.
QByteArray fixtureBytes(int size, uint32_t seed);
// Writes bytes to path, creating its directory; a failure fails the running test.
void writeBytes(const QString& path, const QByteArray& bytes);
// The whole file, or empty when it cannot be read.
QByteArray readBytes(const QString& path);
// Every entry below root that the filters take, as paths relative to root in sorted order (a
// directory before what it holds). Links are listed, never followed.
QStringList relativePaths(const QString& root, QDir::Filters filters = QDir::AllEntries | QDir::Hidden | QDir::System);
// Relative path -> content of every entry below root; a directory reads "<dir>", a link "<link>".
QMap<QString, QByteArray> treeContents(const QString& root);
// Sets the keys (sections as "group/key") in the ini file and syncs it; other keys stay.
void writeIni(const QString& path, const QVariantMap& values);
// The same for a map of plain values (QString).
template <typename Value>
void writeIni(const QString& path, const QMap<QString, Value>& values)
{
    QVariantMap asVariants;
    for (auto it = values.begin(); it != values.end(); ++it)
        asVariants.insert(it.key(), QVariant::fromValue(it.value()));
    writeIni(path, asVariants);
}
// The first (QString) argument of every emission a spy recorded, in order.
QStringList texts(const QSignalSpy& spy);

}  // namespace testsupport
