#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>

// What one scripted reply does, one step per event-loop turn: the status line (metaDataChanged),
// the body (readyRead), the end (finished, with the error if one is set).
struct ReplyScript
{
    int status = 200;
    QByteArray body;
    qint64 announcedLength = -1;  // the Content-Length header; -1: none
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    bool readFails = false;  // data is announced, but reading it fails
};

// A reply that plays a ReplyScript. For the states a real exchange cannot produce on demand,
// such as a reply that Qt ends without an error although its body is shorter than announced.
class ScriptedReply : public QNetworkReply
{
    Q_OBJECT

public:
    ScriptedReply(const QNetworkRequest& request, const ReplyScript& script, QObject* parent);

    // True while some scripted reply is inside the emission of one of its signals.
    static bool emitting() { return s_Emitting > 0; }

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    void step();
    void scheduleStep();

    ReplyScript m_Script;
    int m_Step = 0;
    qint64 m_Pos = 0;
    bool m_Aborted = false;
    static int s_Emitting;
};

// A network manager that answers its next requests from scripts and passes every further
// request on to the real network. It records, per request, whether it was made from inside
// the signal of a scripted reply.
class ScriptedNetworkManager : public QNetworkAccessManager
{
    Q_OBJECT

public:
    QList<ReplyScript> scripts;
    QList<bool> madeInsideReplySignal;

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;
};
