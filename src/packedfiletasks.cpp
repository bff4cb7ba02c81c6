/*
 * Adds to a composite the steps that turn a packed line's download into its file: one unpack step,
 * or a copy of the installed file followed by a patch that reads that copy.
 */
#include "packedfiletasks.h"

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"
#include "filecopytaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

bool addPackedFileTasks(ComposedTaskSpecification* composite, const ReplaceEntry& entry, const QString& workDir,
                        const QString& installed, const QString& target, qreal weight)
{
    if (!isPacked(entry))
        return false;
    if (!hasPatch(entry)) {
        const QString packed = localPath(workDir, entry.fileName);
        // The container kind is chosen by the download's name; anything not LZMA2 goes to the zip
        // unpacker.
        if (isLzma2Container(entry.fileName))
            composite->addSubTask(new FileUnpackTaskSpecification_lzma2(nullptr, packed, target, composite, weight));
        else
            composite->addSubTask(new FileUnpackTaskSpecification_zip(nullptr, packed, target, composite, weight));
        return true;
    }
    const QString rel = installRelativePath(entry, QString());
    qDebug() << "HAS PATCH" << entry.patchName;
    const QString oldCopy = localPath(workDir, rel + "_old");
    // Clears a copy left by an earlier run before the copy step makes a new one.
    qDebug() << "Remove" << oldCopy << (QFile::remove(oldCopy) ? "true" : "false");
    const QString oldDir = QFileInfo(oldCopy).absolutePath();
    // rel may hold subdirectories, whose counterparts under workDir need not exist yet.
    if (!QDir(oldDir).exists())
        qDebug() << "Created" << oldDir << (QDir().mkpath(oldDir) ? "true" : "false");
    // The patch reads a copy of the installed file as it is now; without one it cannot run, so
    // the copy is a step of its own whose failure ends the file.
    composite->addSubTask(new FileCopyTaskSpecification(nullptr, installed, oldCopy, composite, 0.0));
    emit composite->message(QString("Patching %1").arg(rel));
    // The copy has weight 0.0, so the patch step carries all of this file's progress.
    composite->addSubTask(new FileTaskSpecification_patch(nullptr, oldCopy, localPath(workDir, entry.patchName), target,
                                                          composite, weight));
    return true;
}
