// Command-line front of the tests' release builder, for the run script and the benchmark.
//
//   e2e_release release --version N --product update|client --tree DIR --out RELEASES --key DER
//                       [--previous V=DIR]... [--manifest FILE] [--group G]
//   e2e_release versions --out FILE NAME=NUMBER:TEXT...
//   e2e_release demo --dir DIR --updater BINARY --key DER [--bulk FILES:BYTES] [--new FILES:BYTES]
//
// A manifest has one rule per line ('#' starts a comment):
//   file <name> [packing=auto|plain|gzip|lzma2|lzma2-dis] [patches=auto|none] [elements=on|off] [group=G]
//   delete <path> <value>
//   preinstall|postinstall <name> [os=A::B] [args=X::Y] [optional]
#include "demo.h"
#include "releasebuilder.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <cstdio>

namespace {

// Every subcommand returns this on malformed arguments, so exit status 2 means bad usage and 1
// means a failed read, build or write.
int usage()
{
    std::fprintf(stderr, "usage: e2e_release release|versions|demo ... (see the source's header)\n");
    return 2;
}

// Prints one heading line, then one line per written file line with its group, its key and its
// second field (labelled as bytes); fields.value(1) gives a default value instead of reading out
// of range when a line has fewer fields.
void printResult(const e2e::ReleaseResult& r)
{
    QTextStream out(stdout);
    out << r.versionDir << "/" << r.iniName << ": " << r.lines.size() << " file lines\n";
    for (const e2e::WrittenLine& l : r.lines)
        out << "  [" << l.group << "] " << l.key << " (" << l.fields.value(1) << " bytes)\n";
}

// Leaves *packing untouched and returns false for an unknown word, so the caller can reject the
// line; for example, "lzma2-dis" gives Lzma2Disassembled.
bool parsePacking(const QString& text, e2e::Packing* packing)
{
    static const QHash<QString, e2e::Packing> names = {{"auto", e2e::Packing::Auto},
                                                       {"plain", e2e::Packing::Plain},
                                                       {"gzip", e2e::Packing::Gzip},
                                                       {"lzma2", e2e::Packing::Lzma2},
                                                       {"lzma2-dis", e2e::Packing::Lzma2Disassembled}};
    if (!names.contains(text))
        return false;
    *packing = names.value(text);
    return true;
}

// Appends to whatever spec already holds and stops at the first bad line, keeping the rules read
// before it; number counts every physical line, blank and comment-only ones included, so error
// positions match the file.
bool readManifest(const QString& path, e2e::ReleaseSpec* spec, QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = "cannot read " + path;
        return false;
    }
    int number = 0;
    while (!f.atEnd()) {
        ++number;
        // Text after the first '#' is dropped before splitting on single spaces, so a tab inside a
        // line stays part of a word rather than separating two.
        const QString line = QString::fromUtf8(f.readLine()).section('#', 0, 0).trimmed();
        const QStringList words = line.split(' ', Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        // Returns false so each branch can end with return bad(); the message quotes the trimmed
        // line with its path and line number.
        const auto bad = [&] {
            *error = QString("%1:%2: cannot read \"%3\"").arg(path).arg(number).arg(line);
            return false;
        };
        if (words[0] == "file" && words.size() >= 2) {
            e2e::FileRule rule{words[1]};
            for (const QString& option : words.mid(2)) {
                // The key is the text before the first '=' and the value everything after it, so
                // "group=a=b" gives group "a=b" and an option without '=' gets an empty value.
                const QString key = option.section('=', 0, 0), value = option.section('=', 1);
                // An unknown packing word does not stop here: it falls through to the chain below,
                // where "packing" matches no other key and ends in bad().
                if (key == "packing" && parsePacking(value, &rule.packing))
                    continue;
                if (key == "patches" && (value == "auto" || value == "none"))
                    rule.patches = value == "auto" ? e2e::Patches::Auto : e2e::Patches::None;
                else if (key == "elements" && (value == "on" || value == "off"))
                    rule.patchElements = value == "on";
                else if (key == "group")
                    rule.group = value;
                else
                    return bad();
            }
            spec->files << rule;
        } else if (words[0] == "delete" && words.size() == 3) {
            spec->deletes << e2e::DeleteRule{words[1], words[2]};
        } else if ((words[0] == "preinstall" || words[0] == "postinstall") && words.size() >= 2) {
            e2e::CommandRule command;
            command.post = words[0] == "postinstall";
            command.name = words[1];
            for (const QString& option : words.mid(2)) {
                // Lists are split on "::", so "args=a::b" gives {"a", "b"}; a repeated os= or
                // args= option replaces the earlier list.
                if (option.startsWith("os="))
                    command.osNames = option.mid(3).split("::");
                else if (option.startsWith("args="))
                    command.args = option.mid(5).split("::");
                else if (option == "optional")
                    command.optional = true;
                else
                    return bad();
            }
            spec->commands << command;
        } else {
            return bad();
        }
    }
    return true;
}

// Options are read in pairs while a value follows; an unknown option or an invalid value stops at
// once. --previous may repeat, and "1=/tmp/v1" adds version 1 with directory /tmp/v1.
int release(const QStringList& args)
{
    e2e::ReleaseSpec spec;
    QString out, manifest, error;
    for (int i = 0; i + 1 < args.size(); i += 2) {
        const QString& option = args[i];
        const QString& value = args[i + 1];
        if (option == "--version")
            spec.version = value.toInt();
        else if (option == "--product" && (value == "update" || value == "client"))
            spec.productKind = value == "client" ? 1 : 0;
        else if (option == "--tree")
            spec.tree = value;
        else if (option == "--out")
            out = value;
        else if (option == "--key")
            spec.privateKey = value;
        else if (option == "--previous" && value.contains('='))
            spec.previous << e2e::PreviousInstallation{value.section('=', 0, 0).toInt(), value.section('=', 1)};
        else if (option == "--manifest")
            manifest = value;
        else if (option == "--group")
            spec.defaultGroup = value;
        else
            return usage();
    }
    // The pair loop silently skips a trailing lone option, so the odd count is checked here;
    // --version, --product and --group may be left out and keep the spec's defaults.
    if (args.size() % 2 != 0 || out.isEmpty() || spec.tree.isEmpty() || spec.privateKey.isEmpty())
        return usage();
    // Manifest rules are read only after every option, into the same spec.
    if (!manifest.isEmpty() && !readManifest(manifest, &spec, &error)) {
        std::fprintf(stderr, "e2e_release: %s\n", qPrintable(error));
        return 1;
    }
    e2e::ReleaseResult result;
    if (!e2e::writeRelease(spec, out, &result, &error)) {
        std::fprintf(stderr, "e2e_release: %s\n", qPrintable(error));
        return 1;
    }
    printResult(result);
    return 0;
}

// Expects "--out FILE" and then at least one channel; "alpha=2:2.0 demo" gives name alpha, number
// 2 and text "2.0 demo", where the text is everything after the first ':' and may be empty.
int versions(const QStringList& args)
{
    if (args.size() < 3 || args[0] != "--out")
        return usage();
    QList<e2e::ChannelVersion> channels;
    for (const QString& item : args.mid(2)) {
        const QString name = item.section('=', 0, 0);
        const QString rest = item.section('=', 1);
        bool ok = false;
        const int number = rest.section(':', 0, 0).toInt(&ok);
        // A missing name or a non-numeric number rejects the whole command before the file is
        // opened, so no partial reply is written.
        if (name.isEmpty() || !ok)
            return usage();
        channels << e2e::ChannelVersion{name, number, rest.section(':', 1)};
    }
    const QByteArray reply = e2e::versionsReply(channels);
    QFile f(args[1]);
    // An existing file is replaced, and a short write counts as a failure.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(reply) != reply.size()) {
        std::fprintf(stderr, "e2e_release: cannot write %s\n", qPrintable(args[1]));
        return 1;
    }
    return 0;
}

// Pairs are read as in release(); "--bulk 100:1048576" asks for 100 files totalling 1048576 bytes,
// while bulkChanged, retiredFiles and commands keep their DemoOptions defaults.
int demo(const QStringList& args)
{
    e2e::DemoOptions options;
    for (int i = 0; i + 1 < args.size(); i += 2) {
        const QString& option = args[i];
        const QString& value = args[i + 1];
        if (option == "--dir")
            options.dir = value;
        else if (option == "--updater")
            options.updaterBinary = value;
        else if (option == "--key")
            options.privateKey = value;
        else if (option == "--bulk" && value.contains(':')) {
            options.bulkFiles = value.section(':', 0, 0).toInt();
            options.bulkBytes = value.section(':', 1).toLongLong();
        } else if (option == "--new" && value.contains(':')) {
            options.newFiles = value.section(':', 0, 0).toInt();
            options.newBytes = value.section(':', 1).toLongLong();
        } else
            return usage();
    }
    if (args.size() % 2 != 0 || options.dir.isEmpty() || options.updaterBinary.isEmpty() ||
        options.privateKey.isEmpty())
        return usage();
    e2e::Demo d;
    QString error;
    if (!e2e::makeDemo(options, &d, &error)) {
        std::fprintf(stderr, "e2e_release: %s\n", qPrintable(error));
        return 1;
    }
    printResult(d.stepOne);
    printResult(d.stepTwo);
    QTextStream(stdout) << "installation " << d.installation << "\nrelease tree " << d.clientTree << "\nreleases "
                        << d.releases << "\nversions " << d.versionsFile << "\nfull size " << d.stepTwo.fullSize
                        << "\n";
    return 0;
}

}  // namespace

// The QCoreApplication is built first so that arguments() can be read; the first argument picks
// the subcommand and the rest go to it.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage();
    const QString command = args[0];
    if (command == "release")
        return release(args.mid(1));
    if (command == "versions")
        return versions(args.mid(1));
    if (command == "demo")
        return demo(args.mid(1));
    return usage();
}
