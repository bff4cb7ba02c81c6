#include "filefuncpatch.h"

#include "applyensemblepatch.h"

#include <QDebug>
#include <QFile>

FileFuncPatch::FileFuncPatch(const QString& src, const QString& patch, const QString& dst)
    : SlowFileOpFunc(src, patch, dst)
{
}

bool FileFuncPatch::run()
{
    if (targetIsAnInput())
        return false;
    return patchFile(m_SourcePath, m_SecondPath, m_TargetPath) && targetIsRegularFile();
}

bool FileFuncPatch::patchFile(const QString& oldFile, const QString& patchFile, const QString& newFile)
{
    // The engine opens by bytes; they must be the bytes QFile would use for the same names.
    const QByteArray oldName = QFile::encodeName(oldFile);
    const QByteArray patchName = QFile::encodeName(patchFile);
    const QByteArray newName = QFile::encodeName(newFile);
    const bool ok = ApplyEnsemblePatch(oldName.constData(), patchName.constData(), newName.constData());
    qDebug() << "Patch result" << (ok ? "true" : "false");
    return ok;
}
