#pragma once

#include <QList>
#include <QString>

class QObject;

// One undoable step of file work: a created file, a created directory, or a rename.
class RollbackData
{
public:
    enum Op { FILE_RENAME = 0, FILE_CREATE = 1, DIR_CREATE = 2 };

    // FILE_RENAME only: the file was moved from `from` to `to`.
    RollbackData(int op, const QString& from, const QString& to);
    // FILE_CREATE or DIR_CREATE of `path`.
    RollbackData(int op, const QString& path);

    // Undoes this step; on failure sends a warning to receiver's message(QString) and returns false.
    bool rollback(QObject* receiver) const;
    static void message(QObject* receiver, const QString& text);

    QString path;
    QString oldPath;
    int op;
};

// Records of one stage of file work, undone newest first.
class RollbackDataList : public QList<RollbackData>
{
public:
    void add(const RollbackData& data);
    void clear();
    void appendList(const RollbackDataList& other);
    // Undoes every record, newest first, also after a failure; leaves the list empty.
    bool rollbackAll(QObject* receiver);
};
