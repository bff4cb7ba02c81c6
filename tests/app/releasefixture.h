#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Publishes one product version on a test file server the way the vendor does: the files under
// <root>/<version>/<remote dir>/, a product ini listing them with their digests, packed in the
// LZMA2 container and signed with the private half of the key built into this build.
class ReleaseFixture
{
public:
    // productKind 1: the client (ini "qf3_client_linux_x86.ini"); 0: the updater.
    ReleaseFixture(const QString& serverRoot, int version, int productKind);

    // A file downloaded as installed.
    void addPlain(const QString& remoteDir, const QString& name, const QByteArray& content);
    // A file downloaded packed (gzip when gzip is true, else the LZMA2 container) and unpacked
    // into name.
    void addPacked(const QString& remoteDir, const QString& name, const QByteArray& content, bool gzip = false);
    void addDelete(const QString& path, int value);
    // A pre- or post-install command; items as the product ini's list value.
    void addCommand(const QString& group, const QString& command, const QStringList& items);

    // Writes everything under the server root; false (with a warning) when a tool failed.
    bool publish();

    QString iniName() const;
    // URL paths ("/<version>/...") of what the server serves, for the server's counters.
    QString iniUrlPath() const;
    QString sigUrlPath() const;
    QString fileUrlPath(const QString& remoteDir, const QString& key) const;
    // Key of a packed file in the product ini.
    static QString packedKey(const QString& name, bool gzip);

    static QString sha512(const QByteArray& data);
    // The private key of this build's built-in public key, or empty when the build has none.
    static QString signingKey();

private:
    struct Entry
    {
        QString remoteDir;
        QString name;
        QByteArray content;
        bool packed = false;
        bool gzip = false;
    };
    struct Command
    {
        QString group;
        QString command;
        QStringList items;
    };

    QString versionDir() const;

    QString m_Root;
    int m_Version;
    int m_ProductKind;
    QList<Entry> m_Files;
    QList<QPair<QString, int>> m_Deletes;
    QList<Command> m_Commands;
};
