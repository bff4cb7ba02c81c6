#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The plan of one update: what to download, replace, delete and run. Plain values built from
// Qt's implicitly shared types, so copies are cheap and may be released on any thread.

// One file to fetch from the file server into the work directory.
struct DownloadEntry
{
    QString remoteDir;  // product-ini group; directory below the version directory on the server
    QString fileName;  // relative to remoteDir on the server and to the work directory locally
    QString sha512;  // expected digest of the download, hexadecimal
    qint64 size = 0;  // expected size of the download in bytes
};

// One installed file to write: new, changed or patched.
struct ReplaceEntry
{
    QString remoteDir;
    QString fileName;  // name of the download (packed or plain) in the work directory
    QString sha512;  // digest of the installed file after the update; empty for a plain file
    qint64 size = 0;  // size of the installed file after the update; 0 for a plain file
    QString targetName;  // installed name of a packed file; empty for a plain file
    QString patchName;  // patch turning the installed file into the new one, if one was chosen
};

// One patch the product ini offers; used by the planner only.
struct PatchEntry
{
    QString remoteDir;
    QString patchFileName;
    QString sha512;
    qint64 size = 0;
    QString targetName;  // installed name the patch applies to
    QString sourceSha512;  // digest the installed file must have for the patch to apply
    qint64 sourceSize = 0;
};

struct DeleteEntry
{
    QString path;  // relative to the installation directory
    bool recursive = false;  // a directory goes with all its contents
};

struct PrePostInstallEntry
{
    QString command;
    QStringList args;
    bool required = true;  // false for commands the product ini marks optional
};

class DownloadReplaceLists
{
public:
    DownloadReplaceLists() = default;
    DownloadReplaceLists(const DownloadReplaceLists&) = default;
    DownloadReplaceLists& operator=(const DownloadReplaceLists& other);

    void clear();

    QList<DownloadEntry> downloadList;
    QList<ReplaceEntry> replaceList;
    QList<DeleteEntry> deleteList;
    QList<PrePostInstallEntry> preInstallList;
    QList<PrePostInstallEntry> postInstallList;
};

// Where the download lies below the version directory on the file server: its product-ini
// group is the directory.
QString remotePath(const DownloadEntry& entry);
// Where a file named relative to the work directory lies there: a download (under its file
// name), a patch, or a file the self-assembly writes under its installed name.
QString localPath(const QString& workDir, const QString& fileName);

// The ending of the name of a download in the LZMA2 container (after its last "."), and of the
// key of a patch line in the product ini.
extern const QString LZMA2_SUFFIX;
extern const QString PATCH_SUFFIX;

// A packed file line: the download is unpacked or patched into targetName.
bool isPacked(const ReplaceEntry& entry);
bool hasPatch(const ReplaceEntry& entry);
// The installed name, relative to the installation directory.
QString installName(const ReplaceEntry& entry);
// installName with prefix put in front of its last path component ("plugins/libfoo.so" with
// "new_" gives "plugins/new_libfoo.so"); an empty prefix returns installName unchanged.
QString installRelativePath(const ReplaceEntry& entry, const QString& prefix);
// Where a file line's file is installed below installDir.
QString installedPath(const QString& installDir, const ReplaceEntry& entry);
// The name, relative to the work directory, of the copy of the installed file that a patch is
// applied to.
QString oldCopyName(const ReplaceEntry& entry);
