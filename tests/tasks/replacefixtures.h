#pragma once
// Release files for replacement tests, made by the real tools: gzip streams by `gzip`, LZMA2
// containers by the engine's container writer, ensemble patches by the tests' patch writer.
// Failures fail the running test (QVERIFY) and return empty bytes.

#include <QByteArray>
#include <QString>
#include <QStringList>

class ComposedTaskSpecification;

namespace replacetest {

QString sha512Hex(const QByteArray& bytes);
QByteArray gzipBytes(const QByteArray& content);
QByteArray lzma2Container(const QByteArray& content);
QByteArray ensemblePatch(const QByteArray& oldContent, const QByteArray& newContent);

// Every entry below root, links not followed, as sorted lines "path type mode content" where
// content is a digest of a file's bytes or a link's target: equal snapshots mean byte-identical
// trees with the same permissions and links.
QStringList snapshot(const QString& root);

// The subtasks of composite as lines "class weight", each composite among them followed by its
// own subtasks in parentheses: the shape of the task tree and the shares of its progress.
QStringList subtaskPlan(const ComposedTaskSpecification* composite);

// Runs the first subtask of a started composite, the making of a patched file, through its
// queued starts one at a time up to the end of the copy of the installed file, so that the
// patch's start is the next thing queued. False when the tree does not get there.
bool runUpToThePatch(ComposedTaskSpecification* composite);

// Builds a small C program with clang-14/lld-14 that answers each input line with tag and the
// line; empty on failure.
QString buildEchoProgram(const QString& dir, const QString& tag);

}  // namespace replacetest
