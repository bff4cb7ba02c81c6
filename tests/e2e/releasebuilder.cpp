/*
 * Turns a test's file tree and rules into a published release: a version directory of downloads
 * grouped by section, one patch per distinct older content, a signed LZMA2-packed product ini, and
 * separately the protobuf versions reply. writeRelease works in phases. It validates names, rules,
 * commands and groups, then reads each file and every previous installation's copy of it to
 * collect older contents and choose a packing. Next it checks that no two keys or installed names
 * collide, and writes downloads and patches while recording each ini line. Last it writes the ini
 * through QSettings, reads it back to verify it, and signs and packs it with publishProductIni.
 */
#include "releasebuilder.h"

#include "ensemblewriter.h"
#include "executabledetection.h"
#include "preprocessedlzma.h"
#include "rsacrypt.h"

#include "qtfiles.h"

#include "UpdateMessage.pb.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>

#include <zlib.h>

#include <algorithm>

namespace e2e {

namespace {

const QString PATCH_SUFFIX = "_patch_";

// This lets a check write "return fail(text)": the text is stored only when error is non-null, and
// the call always yields false.
struct Failure
{
    QString* error;
    bool operator()(const QString& text) const
    {
        if (error)
            *error = text;
        return false;
    }
};

bool readFile(const QString& path, QByteArray* out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    *out = f.readAll();
    // The result is false on an open or read error, and *out may already be assigned when a read
    // error occurs.
    return f.error() == QFileDevice::NoError;
}

bool writeFile(const QString& path, const QByteArray& data)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile f(path);
    // Parent directories are created first, and success needs the full length written and flushed.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size() && f.flush();
}

ensembletest::Bytes toBytes(const QByteArray& data)
{
    return ensembletest::Bytes(reinterpret_cast<const uint8_t*>(data.constData()),
                               reinterpret_cast<const uint8_t*>(data.constData()) + data.size());
}

QByteArray gzipBytes(const QByteArray& data, const QString& scratch, bool* ok)
{
    // zlib's file interface writes the same gzip member the gzip tool does.
    const QByteArray name = QFile::encodeName(scratch);
    *ok = false;
    gzFile gz = gzopen(name.constData(), "wb9");
    if (!gz)
        return {};
    // An empty file is never handed to gzwrite, so its member holds only the gzip framing.
    const bool written = data.isEmpty() || gzwrite(gz, data.constData(), unsigned(data.size())) == data.size();
    // gzclose has to succeed as well, because it writes the compressed tail of the member.
    if (gzclose(gz) != Z_OK || !written)
        return {};
    QByteArray out;
    *ok = readFile(scratch, &out);
    QFile::remove(scratch);
    return out;
}

QByteArray lzma2Bytes(const QString& source, const QString& scratch, bool disassemble, bool* ok)
{
    const QByteArray in = QFile::encodeName(source);
    const QByteArray out = QFile::encodeName(scratch);
    QByteArray packed;
    *ok =
        binpatch::CompressPreprocessedLzma(in.constData(), out.constData(), disassemble) && readFile(scratch, &packed);
    QFile::remove(scratch);
    return packed;
}

bool isExecutable(const QByteArray& data)
{
    binpatch::ExecutableKind kind;
    uint32_t length = 0;
    // This is true only when DetectExecutableKind recognises the data; the kind and length are
    // discarded.
    return binpatch::DetectExecutableKind(data.constData(), uint32_t(data.size()), &kind, &length) ==
        binpatch::STATUS_OK;
}

QByteArray patchBytes(const QByteArray& oldData, const QByteArray& newData, bool elements, QString* why)
{
    const ensembletest::Bytes oldFile = toBytes(oldData);
    const ensembletest::Bytes newFile = toBytes(newData);
    std::string error;
    ensembletest::Bytes patch;
    // With elements set, a patch with whole-file elements is tried first. An empty result falls
    // back to a plain byte patch, and a second empty result reports the writer's error through
    // *why.
    if (elements)
        patch = ensembletest::makeEnsemblePatch(oldFile, newFile, ensembletest::wholeFileElements(oldFile, newFile),
                                                &error);
    // An executable whose regions the writer cannot encode still gets a byte patch.
    if (patch.empty())
        patch = ensembletest::makeEnsemblePatch(oldFile, newFile, {}, &error);
    if (patch.empty()) {
        *why = QString::fromStdString(error);
        return {};
    }
    return QByteArray(reinterpret_cast<const char*>(patch.data()), int(patch.size()));
}

// Names the updater turns into paths and URLs: relative, no "..", no backslash, nothing that a
// URL would read as a query or fragment, no field separator.
bool isPublishableName(const QString& name)
{
    // "a//b" fails the "//" test, and "a::b" fails because "::" separates an ini value's fields.
    // "x/../y" passes this line but fails the part check below.
    if (name.isEmpty() || name.startsWith('/') || name.endsWith('/') || name.contains('\\') ||
        name.contains(QChar(0)) || name.contains("::") || name.contains('#') || name.contains('?') ||
        name.contains('%') || name.contains("//"))
        return false;
    const QStringList parts = name.split('/');
    return !parts.contains("..") && !parts.contains(".");
}

bool isPublishableGroup(const QString& group)
{
    // Only letters, digits, '.', '_' and '-' are allowed. The sections the ini itself uses for
    // deletes and commands are excluded, and so is "general" in any case.
    static const QRegularExpression plain("^[A-Za-z0-9._-]+$");
    // Qt's ini reader takes a [General] section (any case) for keys without a group.
    return plain.match(group).hasMatch() && group.compare("general", Qt::CaseInsensitive) != 0 && group != "delete" &&
        group != "preinstall" && group != "postinstall" && group != "." && group != "..";
}

struct SourceVersion
{
    int version = 0;
    QString path;
    QByteArray data;
    QString digest;
};

struct PlannedFile
{
    FileRule rule;
    QString group;
    QString source;
    QByteArray data;
    QString digest;
    QList<SourceVersion> olderVersions;  // one per distinct older content, lowest version first
    bool installedSomewhere = false;
    bool isCommand = false;
};

// "app" with Gzip becomes "app.gz", and either LZMA2 packing becomes "app._lzma2_". Plain and Auto
// keep the name as it is.
QString downloadKey(const QString& installName, Packing packing)
{
    switch (packing) {
    case Packing::Gzip:
        return installName + ".gz";
    case Packing::Lzma2:
    case Packing::Lzma2Disassembled:
        return installName + "._lzma2_";
    default:
        return installName;
    }
}

}  // namespace

QString sha512Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

QString productIniName(int productKind)
{
    // Kind 1 names the client ini, and every other value names the updater ini.
    return productKind == 1 ? "qf3_client_linux_x86.ini" : "update_linux_x86.ini";
}

QByteArray signBytes(const QByteArray& data, const QString& privateKey, QString* error)
{
    try {
        RsaKey key;
        // The key file is read again on every call. length goes in as the buffer size and comes
        // back as the signature's length.
        rsaImportKeyFromFile(key, QFile::encodeName(privateKey).toStdString());
        unsigned char signature[1024];
        unsigned long length = sizeof signature;
        rsaSignSha1Pss(key, reinterpret_cast<const unsigned char*>(data.constData()), (unsigned long)data.size(),
                       signature, &length);
        return QByteArray(reinterpret_cast<const char*>(signature), int(length));
    } catch (const crypt_exception& e) {
        if (error)
            *error = QString("signing with %1: %2").arg(privateKey, QString::fromLatin1(e.what()));
        return {};
    }
}

bool publishProductIni(const QByteArray& iniText, const QString& versionDir, const QString& iniName,
                       const QString& privateKey, QString* error)
{
    const Failure fail{error};
    // The signature covers the plain ini text, not its container. On failure signBytes has already
    // set the message.
    const QByteArray signature = signBytes(iniText, privateKey, error);
    if (signature.isEmpty())
        return false;
    QTemporaryDir scratch;
    const QString plainIni = scratch.path() + "/" + iniName;
    if (!scratch.isValid() || !writeFile(plainIni, iniText))
        return fail("cannot write the product ini into a scratch directory");
    bool packed = false;
    // The ini is packed without disassembly and published as "<iniName>._lzma2_" beside
    // "<iniName>.sig".
    const QByteArray container = lzma2Bytes(plainIni, scratch.path() + "/packed", false, &packed);
    if (!packed)
        return fail("cannot pack the product ini");
    if (!writeFile(versionDir + "/" + iniName + "._lzma2_", container) ||
        !writeFile(versionDir + "/" + iniName + ".sig", signature))
        return fail("cannot write the product ini into " + versionDir);
    return true;
}

QByteArray versionsReply(const QList<ChannelVersion>& channels, int licenseAgreementId)
{
    com::quillfern::update::Versions message;
    message.set_licenseagreementid(licenseAgreementId);
    // Channels go into the message in list order, one each.
    for (const ChannelVersion& c : channels) {
        com::quillfern::update::Channel* channel = message.add_channels();
        channel->set_name(c.name.toStdString());
        channel->set_version_number(c.number);
        channel->set_version_string(c.text.toStdString());
    }
    const std::string bytes = message.SerializeAsString();
    return QByteArray(bytes.data(), int(bytes.size()));
}

bool writeRelease(const ReleaseSpec& spec, const QString& releasesRoot, ReleaseResult* result, QString* error)
{
    const Failure fail{error};
    *result = ReleaseResult();
    // The default group is "client" for kind 1, otherwise "update".
    const QString defaultGroup =
        spec.defaultGroup.isEmpty() ? (spec.productKind == 1 ? "client" : "update") : spec.defaultGroup;
    if (spec.version <= 0)
        return fail("the version must be a positive number");

    // Every file of the tree, in a stable order.
    QStringList names;
    const QDir tree(spec.tree);
    if (!tree.exists())
        return fail("no tree at " + spec.tree);
    // Hidden and system files are included, and any symlink stops the release.
    for (const QString& rel : testsupport::relativePaths(spec.tree, QDir::Files | QDir::Hidden | QDir::System)) {
        const QString path = spec.tree + "/" + rel;
        if (QFileInfo(path).isSymLink())
            return fail("the updater installs no links: " + path);
        names << rel;
    }

    QHash<QString, FileRule> rules;
    for (const FileRule& rule : spec.files) {
        // Each rule must name a tree file, and only one rule may name it.
        if (!names.contains(rule.installName))
            return fail("a rule names a file the tree does not have: " + rule.installName);
        if (rules.contains(rule.installName))
            return fail("two rules for " + rule.installName);
        rules.insert(rule.installName, rule);
    }
    QSet<QString> commandNames;
    for (const CommandRule& c : spec.commands) {
        // Install commands run from the work directory's top level, where only a plain line
        // without a directory puts them.
        if (c.name.contains('/') || !names.contains(c.name))
            return fail("an install command must be a top-level file of the release: " + c.name);
        commandNames.insert(c.name);
    }
    // Without it, step two leaves the installation with its old updater.
    if (spec.productKind == 1 && !names.contains("update"))
        return fail("step two's release must list the updater \"update\" too");

    QList<PlannedFile> files;
    for (const QString& name : qAsConst(names)) {
        PlannedFile f;
        // A file without a rule gets FileRule{name}, and installName is forced to the tree name.
        f.rule = rules.value(name, FileRule{name});
        f.rule.installName = name;
        f.group = f.rule.group.isEmpty() ? defaultGroup : f.rule.group;
        f.source = tree.filePath(name);
        f.isCommand = commandNames.contains(name);
        // Names ending in PATCH_SUFFIX are refused because patch keys end that way.
        if (!isPublishableName(name) || name.endsWith(PATCH_SUFFIX))
            return fail("a name the updater cannot publish: " + name);
        if (!isPublishableGroup(f.group))
            return fail("a group the updater cannot read as a remote directory: " + f.group);
        if (!readFile(f.source, &f.data))
            return fail("cannot read " + f.source);
        f.digest = sha512Hex(f.data);
        result->fullSize += f.data.size();
        for (const PreviousInstallation& p : spec.previous) {
            const QString oldPath = QDir(p.dir).filePath(name);
            if (!QFileInfo(oldPath).isFile())
                continue;
            f.installedSomewhere = true;
            SourceVersion old;
            old.version = p.version;
            old.path = oldPath;
            if (!readFile(oldPath, &old.data))
                return fail("cannot read " + oldPath);
            old.digest = sha512Hex(old.data);
            // Content identical to the new file needs no patch. Among equal older contents the
            // lowest version is kept. For example, v1 and v2 holding one content and v3 another
            // give {v1, v3}.
            if (old.digest == f.digest)
                continue;
            auto same = std::find_if(f.olderVersions.begin(), f.olderVersions.end(),
                                     [&](const SourceVersion& s) { return s.digest == old.digest; });
            if (same == f.olderVersions.end())
                f.olderVersions << old;
            else if (old.version < same->version)
                *same = old;
        }
        std::sort(f.olderVersions.begin(), f.olderVersions.end(),
                  [](const SourceVersion& a, const SourceVersion& b) { return a.version < b.version; });

        Packing& packing = f.rule.packing;
        // Commands are forced to Plain. Auto becomes Plain when no older content differs,
        // otherwise Lzma2Disassembled for executables and Lzma2 for everything else.
        if (f.isCommand) {
            if (packing != Packing::Auto && packing != Packing::Plain)
                return fail("an install command needs a plain line: " + name);
            packing = Packing::Plain;
        } else if (packing == Packing::Auto) {
            packing = f.olderVersions.isEmpty() ? Packing::Plain
                                                : (isExecutable(f.data) ? Packing::Lzma2Disassembled : Packing::Lzma2);
        }
        // Step two writes installed files; a plain line only creates a file that is missing.
        if (spec.productKind == 1 && packing == Packing::Plain && !f.olderVersions.isEmpty() && !f.isCommand)
            return fail(QString("%1 is installed in version %2 with other content: it needs a packed or patch line")
                            .arg(name)
                            .arg(f.olderVersions.first().version));
        files << f;
    }

    // Everything lands in the work directory by its key (downloads) or its installed name
    // (unpacked files in step one, up-to-date copies): no two may meet there.
    QHash<QString, QString> workDirNames;
    // A cleaned name may be claimed again by the same owner, as when a Plain file's key equals its
    // installed name. A different owner fails, such as a gzipped "a" beside a tree file named
    // "a.gz".
    const auto claim = [&](const QString& workName, const QString& owner) {
        const QString cleaned = QDir::cleanPath(workName);
        if (workDirNames.contains(cleaned) && workDirNames.value(cleaned) != owner)
            return false;
        workDirNames.insert(cleaned, owner);
        return true;
    };
    for (const PlannedFile& f : qAsConst(files)) {
        const QString& name = f.rule.installName;
        QStringList keys{downloadKey(name, f.rule.packing)};
        // Patch keys look like "app.from3_patch_", one per older version.
        if (f.rule.packing != Packing::Plain && f.rule.patches == Patches::Auto) {
            for (const SourceVersion& old : f.olderVersions)
                keys << QString("%1.from%2%3").arg(name).arg(old.version).arg(PATCH_SUFFIX);
        }
        for (const QString& key : qAsConst(keys)) {
            if (!claim(key, name))
                return fail("two files would meet in the work directory as " + key);
        }
        if (!claim(name, name))
            return fail("two files would meet in the work directory as " + name);
    }
    for (const DeleteRule& d : spec.deletes) {
        if (!isPublishableName(d.path))
            return fail("a delete entry the updater would refuse: " + d.path);
        // A delete entry must be publishable and must not name a file this release installs.
        if (names.contains(d.path))
            return fail("a file of the release cannot be deleted by it: " + d.path);
    }

    // Write the downloads.
    const QString versionDir = QDir(releasesRoot).filePath(QString::number(spec.version));
    // Both steps of a version share its directory: each writes only its own files.
    if (!QDir().mkpath(versionDir))
        return fail("cannot create " + versionDir);
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return fail("no scratch directory");

    QList<WrittenLine> lines;
    for (const PlannedFile& f : qAsConst(files)) {
        const QString& name = f.rule.installName;
        const QString key = downloadKey(name, f.rule.packing);
        QByteArray download;
        bool ok = true;
        switch (f.rule.packing) {
        case Packing::Gzip:
            download = gzipBytes(f.data, scratch.filePath("gz"), &ok);
            break;
        case Packing::Lzma2:
        case Packing::Lzma2Disassembled:
            download =
                lzma2Bytes(f.source, scratch.filePath("lzma2"), f.rule.packing == Packing::Lzma2Disassembled, &ok);
            break;
        default:
            download = f.data;
        }
        if (!ok || !writeFile(versionDir + "/" + f.group + "/" + key, download))
            return fail("cannot write the download of " + name);
        // Fields are the download's digest and size. Packed lines add the unpacked digest,
        // unpacked size and installed name, giving five fields.
        WrittenLine line{f.group, key, {sha512Hex(download), QString::number(download.size())}};
        if (f.rule.packing != Packing::Plain)
            line.fields << f.digest << QString::number(f.data.size()) << name;
        lines << line;
        if (f.rule.packing == Packing::Plain || f.rule.patches == Patches::None)
            continue;
        // Each patch line has five fields: patch digest, patch size, old digest, old size and
        // installed name.
        for (const SourceVersion& old : f.olderVersions) {
            QString why;
            const QByteArray patch = patchBytes(old.data, f.data, f.rule.patchElements, &why);
            if (patch.isEmpty())
                return fail(
                    QString("cannot make the patch of %1 from version %2: %3").arg(name).arg(old.version).arg(why));
            const QString patchKey = QString("%1.from%2%3").arg(name).arg(old.version).arg(PATCH_SUFFIX);
            if (!writeFile(versionDir + "/" + f.group + "/" + patchKey, patch))
                return fail("cannot write " + patchKey);
            lines << WrittenLine{
                f.group,
                patchKey,
                {sha512Hex(patch), QString::number(patch.size()), old.digest, QString::number(old.data.size()), name}};
        }
    }

    // The product ini, through Qt's own writer so that the reader sees exactly these keys.
    const QString iniName = productIniName(spec.productKind);
    const QString iniPath = scratch.filePath(iniName);
    {
        QSettings ini(iniPath, QSettings::IniFormat);
        for (const WrittenLine& l : qAsConst(lines))
            ini.setValue(l.group + "/" + l.key, l.fields.join("::"));
        for (const DeleteRule& d : spec.deletes)
            ini.setValue("delete/" + d.path, d.value);
        for (const CommandRule& c : spec.commands) {
            QStringList items{c.osNames.join("::")};
            // The args slot is written, even when empty, whenever "optional" follows, so that flag
            // always sits in the third position.
            if (!c.args.isEmpty() || c.optional)
                items << c.args.join("::");
            if (c.optional)
                items << "optional";
            ini.setValue(QString(c.post ? "postinstall/" : "preinstall/") + c.name, items);
        }
        ini.sync();
        // The block ends here so this writer is closed before a second QSettings reads the file.
        if (ini.status() != QSettings::NoError)
            return fail("cannot write the product ini");
    }
    // Read it back as the planner will: the same groups, keys and values, or the release is
    // not what the lines say.
    {
        QSettings ini(iniPath, QSettings::IniFormat);
        int count = 0;
        for (const QString& g : ini.childGroups()) {
            ini.beginGroup(g);
            count += ini.allKeys().size();
            ini.endGroup();
        }
        // A key that was merged or dropped on writing shows up here as a count that differs from
        // lines plus deletes plus commands.
        if (count != lines.size() + spec.deletes.size() + spec.commands.size())
            return fail("the product ini does not read back as written");
        for (const WrittenLine& l : qAsConst(lines)) {
            ini.beginGroup(l.group);
            const QString value = ini.value(l.key).toString();
            ini.endGroup();
            if (value != l.fields.join("::"))
                return fail("the product ini reads " + l.key + " back as " + value);
        }
    }
    QByteArray iniText;
    // The text that is signed is exactly the bytes on disk.
    if (!readFile(iniPath, &iniText))
        return fail("cannot read the product ini back");
    if (!publishProductIni(iniText, versionDir, iniName, spec.privateKey, error))
        return false;

    // These results are filled only on success; fullSize was summed while files were read.
    result->versionDir = versionDir;
    result->iniName = iniName;
    result->iniText = iniText;
    result->lines = lines;
    return true;
}

}  // namespace e2e
