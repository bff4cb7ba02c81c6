#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// Keeps one updater per installation and user. The checker takes a local server name made from
// the executable's path and the home directory; a second updater finds the name taken, hands its
// text ("#") to the running one and ends, and the running one reports the text so that its
// window comes to the front. Only connections from the same user count, in both directions.
class SingleInstanceChecker : public QObject
{
    Q_OBJECT

public:
    // Starts listening under serverName() at once. Binding the name is atomic, so of two updaters
    // started at the same moment exactly one gets it.
    explicit SingleInstanceChecker(QObject* parent = nullptr);
    ~SingleInstanceChecker() override;

    // "QF3ClientUpdate" and the lower-case hexadecimal CRC-16 (ISO 3309) of the lower-cased
    // executable path followed by the home directory, without any "/" or ":".
    static QString serverName();
    // The name under which the updater at executablePath (another copy of us) would listen.
    static QString serverNameFor(const QString& executablePath);

    // Connects to the server of a running updater of this user and sends text (Latin-1).
    // True when it was delivered; false when there is no such server or it did not take the text.
    static bool sendToRunningInstance(const QString& text);
    // The same for the updater listening under name.
    static bool sendToRunningInstance(const QString& text, const QString& name);

    // For a checker whose name was taken: hands text to the running updater that holds the name
    // and returns true, which means this process should end (also when that updater, busy with
    // another newcomer, did not take the text). A leftover socket of a process that
    // died is removed (only after a connection to it failed) and the name taken over. A name held
    // by another user is left alone, and this updater runs without being findable.
    bool handOverToRunningInstance(const QString& text);

    bool isListening() const;

signals:
    void otherInstanceActivate(QString text);

public slots:
    void onNewConnection();
    void onReadyRead();

private:
    // Delivered: a server of ours took the text. NotTaken: a server of ours accepted the connection
    // but not the text. NoServer: nothing listens under the name. Foreign: another user's server.
    enum class Probe { Delivered, NotTaken, NoServer, Foreign, Failed };
    static Probe probe(const QString& text, const QString& name);
    bool takeOverStaleName(const QString& text);

    QLocalServer* m_server;
    QLocalSocket* m_clientSocket;
};
