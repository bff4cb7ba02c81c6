/*
 * Runs a CheckSigFunc for one file as a pool task and turns its verdict into checkDone() and the
 * task's end state.
 */
#include "checksignaturetaskspecification.h"

#include "checksigfunc.h"
#include "composedtaskspecification.h"

#include <QDebug>

CheckSignatureTaskSpecification::CheckSignatureTaskSpecification(const QString& file, const QString& expectedSha512,
                                                                 bool cancelOnFailure,
                                                                 ComposedTaskSpecification* parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_FileName(file)
    , m_Sha512(expectedSha512)
    , m_CancelOnFailure(cancelOnFailure)
{
}

void CheckSignatureTaskSpecification::setWrittenDigest(const QString& sha512, const FileStamp& stamp)
{
    m_WrittenSha512 = sha512;
    m_WrittenStamp = stamp;
}

ASyncFunc* CheckSignatureTaskSpecification::createFunc()
{
    // The work gets its own copies of the name, the expected digest and the written digest, so it
    // never reads the task while it runs.
    auto* func = new CheckSigFunc(m_FileName, m_Sha512);
    func->setWrittenDigest(m_WrittenSha512, m_WrittenStamp);
    return func;
}

void CheckSignatureTaskSpecification::runDone(bool ok)
{
    // A result that arrives after the task has left Running, for example after a cancel, is
    // dropped.
    if (m_TaskState != Running)
        return;
    if (ok) {
        emit checkDone(true, this);
        finish();
        return;
    }
    qDebug() << "Signature check failed for" << m_FileName;
    emit message(QString("Signature check failed for %1").arg(m_FileName));
    // checkDone(false) goes out in both failure cases, before the task ends Failed or Finished.
    emit checkDone(false, this);
    if (m_CancelOnFailure)
        fail();
    else
        finish();
}
