#pragma once

#include "asynctaskspecification.h"
#include "filestamp.h"

#include <QString>

class ComposedTaskSpecification;

// Checks one file on the pool (see CheckSigFunc); the result is the task's final state and
// checkDone(). With cancelOnFailure clear, a failed check still ends the task Finished.
class CheckSignatureTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    CheckSignatureTaskSpecification(const QString& file, const QString& expectedSha512, bool cancelOnFailure,
                                    ComposedTaskSpecification* parent, qreal weight);

    // The digest of the file's bytes as they were written, and the stamp of the file then: when
    // the file is still in exactly that state, the check compares that digest instead of
    // reading the file again.
    void setWrittenDigest(const QString& sha512, const FileStamp& stamp);

    ASyncFunc* createFunc() override;
    void runDone(bool ok) override;

signals:
    void checkDone(bool ok, CheckSignatureTaskSpecification* task);

private:
    QString m_FileName;
    QString m_Sha512;
    bool m_CancelOnFailure;
    QString m_WrittenSha512;
    FileStamp m_WrittenStamp;
};
