// The least a download over Qt's network manager can cost: the same files, the same number of
// streams and the same direct connection as download_list_driver, but nothing of the update's
// own work — no tasks, no digests, no progress, no retries. Each body is written to its file as
// it arrives, in pieces of up to 256 KiB, as the download task writes it. What this process pays
// beyond curl is what Qt's HTTP layer costs; what the driver pays beyond this is ours.
//
//   qt_http_floor BASE_URL VERSION LIST WORK_DIR [STREAMS]
//
// LIST is download_list_driver's. The exit status is 0 when every file arrived whole.
#include "listfile.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QVector>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

struct Item
{
    QString url;
    QString localFile;
    qint64 size = 0;
};

bool readList(const QString& path, const QString& base, const QString& workDir, QVector<Item>* items)
{
    QVector<ListedFile> files;
    if (!readFileList(path, &files))
        return false;
    for (const ListedFile& listed : files)
        items->append({base + listed.remoteDir + "/" + listed.fileName, workDir + "/" + listed.fileName, listed.size});
    return true;
}

class Fetcher : public QObject
{
public:
    Fetcher(QNetworkAccessManager* manager, const QVector<Item>& items, int streams)
        : m_manager(manager)
        , m_items(items)
        , m_streams(streams)
        , m_buffer(256 * 1024)
    {
    }

    void start()
    {
        for (int i = 0; i < m_streams && m_next < m_items.size(); ++i)
            startNext();
        if (m_items.isEmpty())
            QCoreApplication::quit();
    }

    bool allWhole() const { return m_whole == m_items.size(); }

private:
    void startNext()
    {
        const Item& item = m_items[m_next++];
        const int fd =
            ::open(QFile::encodeName(item.localFile).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        QNetworkReply* reply = m_manager->get(QNetworkRequest(QUrl(item.url)));
        qint64* written = new qint64(0);
        connect(reply, &QNetworkReply::readyRead, this, [this, reply, fd, written] { drain(reply, fd, written); });
        connect(reply, &QNetworkReply::finished, this, [this, reply, fd, written, item] {
            drain(reply, fd, written);
            if (reply->error() == QNetworkReply::NoError && *written == item.size)
                ++m_whole;
            ::close(fd);
            delete written;
            reply->deleteLater();
            ++m_done;
            if (m_next < m_items.size())
                startNext();
            else if (m_done == m_items.size())
                QCoreApplication::quit();
        });
    }

    void drain(QNetworkReply* reply, int fd, qint64* written)
    {
        for (;;) {
            const qint64 n = reply->read(m_buffer.data(), qint64(m_buffer.size()));
            if (n <= 0)
                return;
            if (fd >= 0 && ::write(fd, m_buffer.data(), size_t(n)) == n)
                *written += n;
        }
    }

    QNetworkAccessManager* m_manager;
    QVector<Item> m_items;
    int m_streams;
    int m_next = 0;
    int m_done = 0;
    int m_whole = 0;
    std::vector<char> m_buffer;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5 || args.size() > 6) {
        std::fprintf(stderr, "usage: %s BASE_URL VERSION LIST WORK_DIR [STREAMS]\n", argv[0]);
        return 2;
    }
    QVector<Item> items;
    if (!readList(args[3], args[1] + args[2] + "/", args[4], &items)) {
        std::fprintf(stderr, "cannot read the list %s\n", qPrintable(args[3]));
        return 2;
    }
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    Fetcher fetcher(&manager, items, args.size() == 6 ? args[5].toInt() : 6);
    fetcher.start();
    if (!items.isEmpty())
        app.exec();
    return fetcher.allWhole() ? 0 : 1;
}
