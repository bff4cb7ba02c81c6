#pragma once

#include <QString>
#include <QTextStream>
#include <QtGlobal>

class QDateTime;
class QFile;

// The optional log file of one run. Logging is on when the switch file "qf3_update_log" exists
// in the system temporary directory when this object is made; then every Qt message becomes one
// line of a new file in the private directory "quillfern_update_log" there. One object per
// process, made on first use and never destroyed. Messages arrive from the GUI thread and from
// pool threads, so everything touching the file happens under one lock.
class UpdateLogFile
{
public:
    // The one object, made (and its file opened) on first use.
    static UpdateLogFile* instance();

    // Reads the switch (sets g_updateLogEnabled); no file yet.
    UpdateLogFile();
    // The process's own log object is never destroyed; others close their file here.
    ~UpdateLogFile();
    UpdateLogFile(const UpdateLogFile&) = delete;
    UpdateLogFile& operator=(const UpdateLogFile&) = delete;

    // Opens a new log file named after the current local time when logging is on.
    void open();
    // The same with a given time stamp for the file name.
    void open(const QDateTime& now);

    // Writes one line: time, level tag, text (credentials taken out of URLs), line feed; then
    // flushes. A type other than the five message levels writes nothing.
    void write(QtMsgType type, const QString& text);

    // Flushes and closes the file under the lock, so that a pool thread still logging cannot
    // write into a closing stream; later lines are dropped.
    void close();

    // Path of the open file, or empty.
    QString fileName() const;

    // The text with the user name and password removed from every "scheme://user:pass@host"
    // in it: URLs reach the log in many messages, and a log file is meant to be handed around.
    static QString withoutUrlCredentials(const QString& text);

private:
    friend void logMessageHandler(QtMsgType, const QMessageLogContext&, const QString&);

    static UpdateLogFile* instanceLocked();
    void openLocked(const QDateTime& now);

    QFile* m_file = nullptr;
    QTextStream m_stream;
    // A file opened from its descriptor has no name of its own in QFile.
    QString m_fileName;
};

// The one log object, null until first use.
extern UpdateLogFile* g_updateLogFile;
// Set once by the UpdateLogFile constructor: the switch file existed then.
extern bool g_updateLogEnabled;

// Qt message handler that writes through UpdateLogFile; with logging off it does nothing at all.
// A fatal message aborts the process after its line is in the file.
void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text);
