#pragma once

#include "asyncfunc.h"
#include "asynctaskspecification.h"

class RollbackDataList;

// Asynchronous file work (copy, patch, unpack) from one or two inputs to one created target.
// On success the target is recorded for rollback; on failure the failure text goes to message().
class SlowFileOpSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    SlowFileOpSpecification(const QString& failureText, RollbackDataList* list, const QString& source,
                            const QString& target, QObject* parent, qreal weight);
    SlowFileOpSpecification(const QString& failureText, RollbackDataList* list, const QString& source,
                            const QString& second, const QString& target, QObject* parent, qreal weight);
    ~SlowFileOpSpecification() override;

    void runDone(bool ok) override;

protected:
    RollbackDataList* m_RollbackList;
    QString m_SourcePath;
    QString m_SecondPath;
    QString m_TargetPath;
    QString m_FailureText;
};

class SlowFileOpFunc : public ASyncFunc
{
    Q_OBJECT

public:
    SlowFileOpFunc(const QString& source, const QString& target);
    SlowFileOpFunc(const QString& source, const QString& second, const QString& target);
    ~SlowFileOpFunc() override;

protected:
    // True (with a debug line) when the target is one of the inputs, by name or through a link:
    // writing it would destroy the input before it is read.
    bool targetIsAnInput() const;
    // True when a regular file stands at the target; a successful write into anything else
    // (a device, say) created nothing that could be recorded or rolled back.
    bool targetIsRegularFile() const;

    QString m_SourcePath;
    QString m_SecondPath;
    QString m_TargetPath;
};
