#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

class QSignalSpy;

namespace testsupport {

// Deterministic pseudo-random content for served and expected files.
QByteArray fixtureBytes(int size, uint32_t seed);
// Writes bytes to path, creating its directory; a failure fails the running test.
void writeBytes(const QString& path, const QByteArray& bytes);
// The whole file, or empty when it cannot be read.
QByteArray readBytes(const QString& path);
// The first (QString) argument of every emission a spy recorded, in order.
QStringList texts(const QSignalSpy& spy);

}  // namespace testsupport
