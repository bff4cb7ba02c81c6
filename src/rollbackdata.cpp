/*
 * Records one undoable file step each and undoes or finalizes them as a batch. RollbackDataList
 * collects the records of a stage. rollbackAll takes them off newest first, so a created directory
 * is removed only after the files made inside it. commitAll instead deletes the previous contents
 * kept by FILE_REPLACE records. Failures are reported by name to a receiver's message(QString)
 * method.
 */
#include "rollbackdata.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>
#include <QtGlobal>

#include <cstdio>

RollbackData::RollbackData(int op, const QString& from, const QString& to)
    : path(to)
    , oldPath(from)
    , op(op)
{
    // The two-path constructor only fits steps that involve two paths; the one-path form asserts
    // the opposite.
    Q_ASSERT_X(op == FILE_RENAME || op == FILE_REPLACE, "RollbackData", "op==FILE_RENAME || op==FILE_REPLACE");
}

RollbackData::RollbackData(int op, const QString& path)
    : path(path)
    , op(op)
{
    Q_ASSERT_X(op != FILE_RENAME && op != FILE_REPLACE, "RollbackData", "op!=FILE_RENAME && op!=FILE_REPLACE");
}

bool RollbackData::rollback(QObject* receiver) const
{
    switch (op) {
    case DIR_CREATE: {
        QDir parent = QFileInfo(path).dir();
        // QDir::rmdir removes only an empty directory, so any entries made inside must have been
        // undone first.
        if (parent.rmdir(QDir(path).dirName()))
            return true;
        message(receiver, QString("warning: rollback create dir %1 failed").arg(path));
        return false;
    }
    case FILE_CREATE:
        if (QFile::remove(path))
            return true;
        message(receiver, QString("warning: rollback create file %1 failed").arg(path));
        return false;
    case FILE_RENAME:
        if (QFile::rename(path, oldPath))
            return true;
        message(receiver, QString("warning: rollback rename %1 to %2 failed").arg(oldPath, path));
        return false;
    case FILE_REPLACE:
        // One rename puts the whole previous file back: the path never lacks a file and never
        // holds a mix of old and new bytes.
        if (::rename(QFile::encodeName(oldPath).constData(), QFile::encodeName(path).constData()) == 0)
            return true;
        message(receiver, QString("warning: rollback restore %1 from %2 failed").arg(path, oldPath));
        return false;
    default:
        qFatal("Should not reach here");
    }
    return false;
}

void RollbackData::message(QObject* receiver, const QString& text)
{
    if (!receiver)
        return;
    // The method is looked up by its signature first, so a receiver without message(QString) gets
    // a debug line instead of a failed invoke; AutoConnection queues the call when the receiver
    // lives in another thread.
    if (receiver->metaObject()->indexOfMethod("message(QString)") < 0) {
        qDebug("Warning: message signal was not found in RollbackData::message");
        return;
    }
    QMetaObject::invokeMethod(receiver, "message", Qt::AutoConnection, Q_ARG(QString, text));
}

void RollbackDataList::add(const RollbackData& data)
{
    append(data);
}

void RollbackDataList::clear()
{
    QList<RollbackData>::clear();
}

void RollbackDataList::appendList(const RollbackDataList& other)
{
    append(other);
}

void RollbackDataList::commitAll()
{
    for (const RollbackData& data : qAsConst(*this)) {
        // Only FILE_REPLACE records keep a file aside; the other records are simply dropped.
        if (data.op == RollbackData::FILE_REPLACE && !QFile::remove(data.oldPath))
            qDebug() << "Could not remove kept previous file" << data.oldPath;
    }
    QList<RollbackData>::clear();
}

bool RollbackDataList::rollbackAll(QObject* receiver)
{
    bool result = true;
    while (!isEmpty()) {
        const RollbackData data = takeLast();
        // rollback is called before && result, so one failure does not skip the older records:
        // with a failing newest record, result turns false and the rest are still undone.
        result = data.rollback(receiver) && result;
    }
    return result;
}
