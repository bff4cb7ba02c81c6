#pragma once
// A demo installation of the client at version 1 and the release of version 2 that updates it,
// with every kind of file line: plain, gzip, LZMA2 (plain and disassembled), patches (of an
// executable and of data), an unchanged file, deletions (a file and a directory with
// contents) and install commands. The README's run command, the end-to-end tests and the
// benchmark all start from it.
//
// The demo's scripts leave markers in the directory named by QF3_DEMO_MARKERS (nothing when it
// is unset): the client start script writes "client-started" (its working directory, then its
// argument count and arguments, one per line), the install commands "preinstall-ran" and
// "postinstall-ran" (their arguments, one per line). A FIFO "hold-preinstall" (or
// "hold-postinstall") there holds the command until a line is written to it, after it has
// written its process id to "preinstall-waiting"; a file "postinstall-exit" (or
// "preinstall-exit") gives the command's exit status. The post-install command, released without
// execute permission like the pre-install one, reads preinstall.sh beside itself (through the
// directory of its own path) before it writes its marker, and fails without it.

#include "releasebuilder.h"

#include <QString>

namespace e2e {

struct DemoOptions
{
    QString dir;  // everything goes below it
    QString updaterBinary;  // the built updater; it is installed as version 1's "update"
    QString privateKey;  // signs both product inis
    int oldVersion = 1;
    int newVersion = 2;
    QString newVersionText = "2.0 demo";
    // Synthetic bulk files below "bulk/" for the benchmark: count, total bytes, the share of
    // them that changes (half of those as small edits, which get patches, half rewritten).
    int bulkFiles = 0;
    qint64 bulkBytes = 0;
    double bulkChanged = 0.1;
    // Synthetic new files below "many/" for the many-files benchmark: count and total bytes.
    // None of them is installed at the old version, so every one is a plain download.
    int newFiles = 0;
    qint64 newBytes = 0;
    // Synthetic files of version 1 that version 2 deletes, each its own line of the delete
    // list: "data/retired-<n>.dat", in the directory that version 2 keeps.
    int retiredFiles = 0;
    // Install commands in step two (a pre-install and a post-install command).
    bool commands = true;
};

struct Demo
{
    QString installation;  // version 1 as installed, with its update.ini
    QString clientTree;  // version 2 of the installation: what it must hold after the update
    QString updaterTree;  // version 2 of the updater's own files (step one)
    QString releases;  // the file server's root: <releases>/<version>/...
    QString versionsFile;  // the version server's reply, every channel at the new version
    ReleaseResult stepOne, stepTwo;
};

// Installed file modes follow the updater's rule: the names and library suffixes it makes
// executable get 0755, every other file 0644.
bool isExecutableByRule(const QString& installName);

bool makeDemo(const DemoOptions& options, Demo* demo, QString* error);

// Writes (or replaces) one file with the mode the rule gives it.
bool writeInstalledFile(const QString& root, const QString& installName, const QByteArray& data);

}  // namespace e2e
