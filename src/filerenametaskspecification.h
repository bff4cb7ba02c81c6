#pragma once

#include "fastfileoptaskspecification.h"

// Renames a file, creating one missing directory level for the new name (with the rights of the
// directory it is made in); records FILE_RENAME.
class FileRenameTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    FileRenameTaskSpecification(const QString& from, const QString& to, RollbackDataList* list, QObject* parent,
                                qreal weight);

    bool doOp() override;

private:
    QString m_FromPath;
};
