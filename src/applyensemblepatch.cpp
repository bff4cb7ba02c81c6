/*
 * Applies an ensemble binary patch with the binpatch engine and turns its status into a success
 * flag, logging the paths and a reason for each known failure.
 */
#include "applyensemblepatch.h"

#include "patchstatus.h"

#include <QDebug>

bool ApplyEnsemblePatch(const binpatch::oschar* oldPath, const binpatch::oschar* patchPath,
                        const binpatch::oschar* newPath)
{
    const binpatch::PatchStatus status = binpatch::ApplyEnsembleFiles(oldPath, patchPath, newPath);
    // The status is logged as its integer value first, so a status with no case below still shows
    // up in the log.
    qDebug() << "ApplyEnsemblePatch status =" << int(status) << oldPath << patchPath << newPath;
    switch (status) {
    case binpatch::STATUS_OK:
        return true;
    case binpatch::STATUS_NOT_A_PATCH:
        qDebug() << "Not a binpatch patch";
        break;
    case binpatch::STATUS_WRONG_VERSION:
        qDebug() << "Wrong version patch";
        break;
    case binpatch::STATUS_CORRUPT_PATCH:
        qDebug() << "Corrupt patch";
        break;
    case binpatch::STATUS_STREAM_ERROR:
        qDebug() << "Stream error (likely out of memory or disk space)";
        break;
    case binpatch::STATUS_DISASSEMBLY_FAILED:
        qDebug() << "Disassembly failed (could be because of memory issues)";
        break;
    default:
        break;
    }
    return false;
}
