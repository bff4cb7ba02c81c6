#pragma once
// Ways a published release can be wrong or hostile, made from a good one: the product ini
// edited line by line and published again (signed or not), downloads swapped, and the special
// containers and patches that only an attacker or a broken build would publish.

#include <QByteArray>
#include <QString>

namespace e2e {

// The ini text with the value of [group] key (key as the planner reads it) replaced; the text
// unchanged when the line is not there.
QByteArray replaceIniValue(const QByteArray& ini, const QString& group, const QString& key, const QString& value);
// The value of [group] key, or empty.
QString iniValue(const QByteArray& ini, const QString& group, const QString& key);
// The ini text with a raw line added to [group] (the section is added when missing). rawKey
// is written as it stands, so it can carry what Qt's writer would have escaped.
QByteArray addIniLine(const QByteArray& ini, const QString& group, const QString& rawKey, const QString& rawValue);

// A directive-2 container whose plain unpacking gives file: one program that assembles to the
// file's first half, then a correction to the whole file.
QByteArray disAndDiffContainer(const QByteArray& file);
// A plain container of claimedBytes zero bytes made of repeated self-contained LZMA2 chunks:
// a few hundred kilobytes that unpack to claimedBytes (a multiple of 2 MiB).
QByteArray zeroBombContainer(quint32 claimedBytes);
// A patch that turns wrongOld (not the installed file) into newFile.
QByteArray patchFrom(const QByteArray& wrongOld, const QByteArray& newFile);

}  // namespace e2e
