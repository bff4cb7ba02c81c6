/*
 * Asks the version server once through an HTTPDownloader that check() starts, with a timeout for a
 * reply that stalls. The downloader's body arrives in on_updateCheckAvailable, which parses it
 * into a hash of channel names to version number and text, emits update_available and schedules
 * the checker's deletion. An unparsable or empty body still emits, with an empty hash. A checker
 * destroyed before the answer stops its downloader first.
 */
#include "updatechecker.h"

#include "httpdownloader.h"
#include "updateserverclient.h"

#include <QDebug>
#include <QNetworkRequest>
#include <QUrl>

UpdateChecker::UpdateChecker(QObject* parent)
    : QObject(parent)
{
}

UpdateChecker::~UpdateChecker()
{
    if (m_downloader) {
        // Disconnecting first keeps a reply that lands during stop() from reaching a checker that
        // is being destroyed.
        m_downloader->disconnect(this);
        m_downloader->stop();
        delete m_downloader.data();
    }
}

void UpdateChecker::check()
{
    const QUrl url(QString::fromUtf8(com::quillfern::update::versionServerUrl().c_str()), QUrl::TolerantMode);
    QNetworkRequest request(url);
    // Aborts the reply, which then ends with an error and an empty body.
    request.setTransferTimeout(NO_DATA_TIMEOUT_MS);
    m_downloader = new HTTPDownloader(request);
    connect(m_downloader.data(), &HTTPDownloader::download_available, this, &UpdateChecker::on_updateCheckAvailable);
    m_downloader->start(QThread::InheritPriority);
}

QPair<QString, QString> UpdateChecker::versionForChannel(const UpdateVersions& versions, int channel)
{
    static const char* const names[] = {"stable", "beta", "alpha"};
    // Any channel outside 0 to 2 gives the empty pair, for example channel 3.
    if (channel < 0 || channel > 2)
        return {};
    return versions.value(names[channel]);
}

void UpdateChecker::on_updateCheckAvailable(QByteArray data)
{
    using namespace com::quillfern::update;
    UpdateVersions versions;
    VersionsResult result;
    if (parseVersionsReply(data.constData(), data.size(), &result) == PARSE_OK) {
        for (const std::string& name : result.channelNames) {
            const auto it = result.channelVersions.find(name);
            // A channel that is listed but has no version entry gets number 0 and
            // emptyVersionString().
            const int32_t number = it != result.channelVersions.end() ? it->second.first : 0;
            const std::string& text = it != result.channelVersions.end() ? it->second.second : emptyVersionString();
            versions.insert(QString::fromStdString(name),
                            {QString::number(quint32(number)), QString::fromStdString(text)});
        }
    }
    emit update_available(versions);
    // Deferred, so that receivers of the signal above can still use the checker.
    deleteLater();
}
