// The file list the download benchmark's programs share: one line per file,
// "<sha512 hex> <size> <directory on the server> <file name>".
#pragma once

#include <QFile>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <QVector>

struct ListedFile
{
    QString sha512;
    qint64 size = 0;
    QString remoteDir;
    QString fileName;
};

// False when the file cannot be read or a line is not of the form above.
inline bool readFileList(const QString& path, QVector<ListedFile>* files)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream in(&file);
    QString line;
    while (in.readLineInto(&line)) {
        const QStringList fields = line.split(' ', Qt::SkipEmptyParts);
        if (fields.isEmpty())
            continue;
        bool ok = false;
        ListedFile listed;
        listed.size = fields.size() == 4 ? fields[1].toLongLong(&ok) : 0;
        if (!ok)
            return false;
        listed.sha512 = fields[0];
        listed.remoteDir = fields[2];
        listed.fileName = fields[3];
        files->append(listed);
    }
    return true;
}
