#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

class HTTPDownloader;

// Channel name -> (version number as unsigned decimal text, version string). Empty when the
// version query failed in any way.
using UpdateVersions = QHash<QString, QPair<QString, QString>>;

// Asks the version server once for the current version of every release channel, delivers the
// result by update_available on the GUI thread and then deletes itself.
class UpdateChecker : public QObject
{
    Q_OBJECT

public:
    // A query that receives nothing for this long ends like one whose server cannot be reached.
    // A server that accepts the connection and never answers would otherwise keep the updater
    // waiting with nothing to do but close its window. Generous: the reply is a few hundred
    // bytes, and the time runs afresh whenever data arrives.
    static constexpr int NO_DATA_TIMEOUT_MS = 30000;

    explicit UpdateChecker(QObject* parent = nullptr);
    ~UpdateChecker() override;

    void check();

    // The entry of "stable", "beta" or "alpha" for channel 0, 1 or 2; two empty texts for any
    // other channel or a channel the hash does not hold.
    static QPair<QString, QString> versionForChannel(const UpdateVersions& versions, int channel);

signals:
    void update_available(UpdateVersions versions);

public slots:
    void on_updateCheckAvailable(QByteArray data);

private:
    // The query's thread, so that a checker destroyed before the answer stops it first.
    QPointer<HTTPDownloader> m_downloader;
};
