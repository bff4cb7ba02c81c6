/*
 * Fakes network replies from scripts. Each ScriptedReply advances one step per queued call, so its
 * signals come from the event loop after createRequest has returned. s_Emitting counts the replies
 * that are currently inside a step, and the manager samples it as each request is made.
 */
#include "scriptednetwork.h"

#include <cstring>

int ScriptedReply::s_Emitting = 0;

ScriptedReply::ScriptedReply(const QNetworkRequest& request, const ReplyScript& script, QObject* parent)
    : QNetworkReply(parent)
    , m_Script(script)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::GetOperation);
    open(QIODevice::ReadOnly);
    scheduleStep();
}

void ScriptedReply::scheduleStep()
{
    QMetaObject::invokeMethod(this, &ScriptedReply::step, Qt::QueuedConnection);
}

void ScriptedReply::step()
{
    if (m_Aborted)
        return;
    ++s_Emitting;
    // Step 0 sends the status, step 1 announces the body, and any later step finishes the reply. A
    // status of 0 skips the header signal but still uses up step 0.
    switch (m_Step++) {
    case 0:
        if (m_Script.status != 0) {
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, m_Script.status);
            if (m_Script.announcedLength >= 0)
                setHeader(QNetworkRequest::ContentLengthHeader, m_Script.announcedLength);
            emit metaDataChanged();
        }
        break;
    case 1:
        if (!m_Script.body.isEmpty()) {
            emit downloadProgress(m_Script.body.size(), m_Script.announcedLength);
            emit readyRead();
        }
        break;
    default:
        if (m_Script.error != QNetworkReply::NoError)
            setError(m_Script.error, QString("scripted error %1").arg(int(m_Script.error)));
        setFinished(true);
        emit finished();
        --s_Emitting;
        return;
    }
    --s_Emitting;
    scheduleStep();
}

void ScriptedReply::abort()
{
    m_Aborted = true;
    setFinished(true);
}

qint64 ScriptedReply::bytesAvailable() const
{
    // m_Step reaches 2 only after step 1 has run, so the body is offered only once readyRead has
    // been emitted.
    if (m_Step < 2)
        return QNetworkReply::bytesAvailable();
    // For example, a 10-byte body with 4 bytes already read gives 6, plus anything held in
    // QIODevice's own buffer.
    return m_Script.body.size() - m_Pos + QNetworkReply::bytesAvailable();
}

qint64 ScriptedReply::readData(char* data, qint64 maxSize)
{
    if (m_Script.readFails) {
        setErrorString("scripted read failure");
        return -1;
    }
    const qint64 n = qMin(maxSize, m_Script.body.size() - m_Pos);
    std::memcpy(data, m_Script.body.constData() + m_Pos, size_t(n));
    m_Pos += n;
    return n;
}

QNetworkReply* ScriptedNetworkManager::createRequest(Operation op, const QNetworkRequest& request,
                                                     QIODevice* outgoingData)
{
    // A flag is recorded for every request, including those passed to the real network once the
    // scripts run out.
    madeInsideReplySignal << ScriptedReply::emitting();
    if (scripts.isEmpty())
        return QNetworkAccessManager::createRequest(op, request, outgoingData);
    return new ScriptedReply(request, scripts.takeFirst(), this);
}
