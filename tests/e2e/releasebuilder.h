#pragma once
// The tests' release builder: from the files of version N as they are to be installed and the
// installations that may be updated to it, it writes the version directory a file server
// publishes (the packed and signed product ini of one step and every download it lists) the
// way the updater reads it.
//
// Layout written below the releases root:
//   <N>/<ini>._lzma2_          the product ini in the LZMA2 container (plain form)
//   <N>/<ini>.sig              RSA-PSS signature over the unpacked ini
//   <N>/<group>/<key>          every download; it lands in the work directory as <key>
// where <ini> is update_linux_x86.ini (step one) or qf3_client_linux_x86.ini (step two).

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace e2e {

// How a file line offers the new file.
enum class Packing {
    Auto,  // plain when no installation has another version of it, else LZMA2 (disassembled
           // when the engine takes it for an executable)
    Plain,  // the file itself, downloaded as installed
    Gzip,  // <name>.gz
    Lzma2,  // <name>._lzma2_, plain container
    Lzma2Disassembled,  // <name>._lzma2_, executables as encoded programs plus a correction
};

enum class Patches {
    Auto,  // one patch per distinct older version found in the previous installations
    None,
};

struct FileRule
{
    FileRule(const QString& name = QString(), Packing packing = Packing::Auto, Patches patches = Patches::Auto,
             bool patchElements = true, const QString& group = QString())
        : installName(name)
        , packing(packing)
        , patches(patches)
        , patchElements(patchElements)
        , group(group)
    {
    }

    QString installName;  // relative to the installation, "/" separated
    Packing packing = Packing::Auto;
    Patches patches = Patches::Auto;
    // Disassemble executables in patches (whole-file elements); off gives a pure byte patch.
    bool patchElements = true;
    QString group;  // product-ini group; empty: the release's default group
};

struct DeleteRule
{
    QString path;
    QString value;  // as written into the ini ("0", "2", ...)
};

struct CommandRule
{
    CommandRule(bool post = false, const QString& name = QString(), const QStringList& osNames = {"linux32"},
                const QStringList& args = {}, bool optional = false)
        : post(post)
        , name(name)
        , osNames(osNames)
        , args(args)
        , optional(optional)
    {
    }

    bool post = false;  // postinstall instead of preinstall
    QString name;  // a file of the release, downloaded into the work directory's top level
    QStringList osNames;
    QStringList args;
    bool optional = false;
};

struct PreviousInstallation
{
    int version = 0;  // names the patches made from it: <key>.from<version>_patch_
    QString dir;
};

struct ReleaseSpec
{
    int version = 0;
    int productKind = 1;  // 0: step one (the updater), 1: step two (the client)
    QString tree;  // the files of version N, as installed
    QList<PreviousInstallation> previous;
    // Rules for some files; every other file of the tree gets the default rule.
    QList<FileRule> files;
    QList<DeleteRule> deletes;
    QList<CommandRule> commands;
    QString defaultGroup;  // empty: "update" in step one, "client" in step two
    QString privateKey;  // DER private key that signs the product ini
};

// One line of the written product ini, for tests that check what the builder chose.
struct WrittenLine
{
    QString group;
    QString key;
    QStringList fields;
};

struct ReleaseResult
{
    QString versionDir;
    QString iniName;
    QByteArray iniText;  // the signed, unpacked product ini
    QList<WrittenLine> lines;
    qint64 fullSize = 0;  // bytes of every file of the tree
};

// Product-ini base name of a step: "update_linux_x86.ini" or "qf3_client_linux_x86.ini".
QString productIniName(int productKind);

// Writes <releasesRoot>/<version>/. False with a reason when the release breaks a rule the
// updater depends on (see the checks in the source); nothing is then published.
bool writeRelease(const ReleaseSpec& spec, const QString& releasesRoot, ReleaseResult* result, QString* error);

// Publishes arbitrary ini text as a step's product ini in versionDir: packed into the
// container and signed. Hostile releases start from a good one and replace its ini this way.
bool publishProductIni(const QByteArray& iniText, const QString& versionDir, const QString& iniName,
                       const QString& privateKey, QString* error);

// Signs data with a DER private key: the raw RSA-PSS signature.
QByteArray signBytes(const QByteArray& data, const QString& privateKey, QString* error);

// The version server's reply: one serialized Versions message. channels: name -> (number, text).
struct ChannelVersion
{
    QString name;
    int number = 0;
    QString text;
};
QByteArray versionsReply(const QList<ChannelVersion>& channels, int licenseAgreementId = 1);

// Lower-case hex SHA-512 of data.
QString sha512Hex(const QByteArray& data);

}  // namespace e2e
