#pragma once

#include "fastfileoptaskspecification.h"

// Deletes a file, a link or a directory; records nothing (a deletion is not undoable). A link
// is removed as a link, whatever it points to. Without failOnError a failed deletion only
// leaves a debug line and the task still finishes.
class FileDeleteTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    FileDeleteTaskSpecification(bool failOnError, const QString& path, bool recursive, QObject* parent, qreal weight);

    bool doOp() override;

    // The directory the deletion must stay inside: nothing is deleted whose directory resolves
    // elsewhere (through a link), and emptied parents are removed only below it. Without a
    // boundary, only the path itself is removed.
    void setBoundary(const QString& dir) { m_Boundary = dir; }

private:
    bool insideBoundary(const QString& path) const;
    bool removeEmptyDirAndParents(const QString& path) const;

    bool m_FailOnError;
    bool m_Recursive;
    QString m_Boundary;
};
