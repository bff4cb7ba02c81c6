#pragma once

#include <QString>

class ComposedTaskSpecification;
struct ReplaceEntry;

// How the verified download of a packed line becomes its file, for the replacement and the
// updater's self-assembly alike: a patch applied to a copy of the installed file (the copy a step
// of its own, whose failure fails the file), or the LZMA2 container or gzip stream unpacked.
// Adds the steps to composite; the making step carries weight. A plain line adds nothing and
// gives false.
bool addPackedFileTasks(ComposedTaskSpecification* composite, const ReplaceEntry& entry, const QString& workDir,
                        const QString& installed, const QString& target, qreal weight);
