#pragma once

#include <QList>
#include <QString>

class QObject;

// One undoable step of file work: a created file, a created directory, a rename, or an
// installed file replaced while its previous content was kept aside.
class RollbackData
{
public:
    // FILE_REPLACE: `path` was replaced by a new file; its previous content is kept at `oldPath`
    // and is renamed back over `path` on rollback.
    enum Op { FILE_RENAME = 0, FILE_CREATE = 1, DIR_CREATE = 2, FILE_REPLACE = 3 };

    // FILE_RENAME: the file was moved from `from` to `to`. FILE_REPLACE: the file at `to` was
    // replaced and `from` holds its previous content.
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
    // Makes the recorded work final: the previous contents kept by FILE_REPLACE records are
    // removed and the list is emptied, since nothing could restore those files any more.
    void commitAll();
};
