#pragma once

#include "asynctaskspecification.h"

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

    ASyncFunc* createFunc() override;
    void runDone(bool ok) override;

signals:
    void checkDone(bool ok, CheckSignatureTaskSpecification* task);

private:
    QString m_FileName;
    QString m_Sha512;
    bool m_CancelOnFailure;
};
