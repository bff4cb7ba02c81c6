#include "filedeletetaskspecification.h"

#include "booltext.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

QString cleanAbsolute(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// True when path is dir itself or lies below it (both cleaned and absolute).
bool isAtOrBelow(const QString& path, const QString& dir)
{
    return path == dir || path.startsWith(dir.endsWith('/') ? dir : dir + '/');
}

}  // namespace

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool failOnError, const QString& path, bool recursive,
                                                         QObject* parent, qreal weight)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight)
    , m_FailOnError(failOnError)
    , m_Recursive(recursive)
{
}

bool FileDeleteTaskSpecification::doOp()
{
    // "link/." opens the link's target, while its cleaned form names the link itself (the
    // boundary check cleans). The checks and the removal must all work on the one cleaned
    // path, so that a link is removed as a link and never emptied through.
    const QString p = QDir::cleanPath(m_Path);
    const QFileInfo info(p);
    bool ok = false;
    if (!m_Boundary.isEmpty() && !insideBoundary(p)) {
        qDebug() << "Not deleting" << p << "outside of" << m_Boundary;
    } else if (info.isSymLink()) {
        // Removing the link must never reach what it points to.
        ok = QFile::remove(p);
        qDebug() << "Deleted link" << p << boolText(ok);
        if (ok)
            emit message(QString("Deleted file '%1'").arg(p));
    } else if (info.isDir()) {
        if (m_Recursive) {
            ok = QDir(p).removeRecursively();
            qDebug() << "Recursively deleted directory" << p << boolText(ok);
            if (ok)
                emit message(QString("Recursively deleted directory '%1'").arg(p));
        } else {
            ok = removeEmptyDirAndParents(p);
            qDebug() << "Deleted directory" << p << boolText(ok);
            if (ok)
                emit message(QString("Deleted directory '%1'").arg(p));
        }
    } else {
        ok = QFile::remove(p);
        qDebug() << "Deleted file" << p << boolText(ok);
        if (ok)
            emit message(QString("Deleted file '%1'").arg(p));
    }
    if (m_FailOnError && !ok) {
        emit message(QString("Could not delete '%1'").arg(p));
        return false;
    }
    return true;
}

bool FileDeleteTaskSpecification::insideBoundary(const QString& path) const
{
    // The entry itself may be a link (it is removed as one); every directory above it must
    // resolve to a place below the boundary, or the deletion would reach through a link.
    const QString boundary = QFileInfo(m_Boundary).canonicalFilePath();
    const QString parent = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
    if (boundary.isEmpty() || parent.isEmpty())
        return false;
    return isAtOrBelow(parent, boundary);
}

bool FileDeleteTaskSpecification::removeEmptyDirAndParents(const QString& path) const
{
    QDir dir;
    if (!dir.rmdir(path))
        return false;
    if (m_Boundary.isEmpty())
        return true;
    // Directories emptied by the removal go too, but never the boundary or anything above it.
    const QString boundary = cleanAbsolute(m_Boundary);
    QString current = QFileInfo(cleanAbsolute(path)).path();
    while (current != boundary && isAtOrBelow(current, boundary)) {
        if (!dir.rmdir(current))
            break;
        current = QFileInfo(current).path();
    }
    return true;
}
