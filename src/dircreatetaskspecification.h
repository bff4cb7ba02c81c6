#pragma once

#include "fastfileoptaskspecification.h"

// Creates a directory with every missing parent, each level with the rights of the one it is made
// in (see makeDirWithParentRights). Each level it creates is recorded as
// DIR_CREATE, outermost first, so that a rollback removes the innermost first; a directory that
// already existed is neither recorded nor ever removed by a rollback.
class DirCreateTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    DirCreateTaskSpecification(const QString& path, RollbackDataList* list, QObject* parent, qreal weight);

    bool doOp() override;

private:
    bool makeDirRecursive(const QString& path);
};
