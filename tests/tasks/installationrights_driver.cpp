// Makes a directory or writes the session record as the user it was started as (the tests start
// it through setpriv as members and outsiders of an installation's group), under the umask it is
// given, and prints the result as key=value lines for tst_installationrights:
//   installationrights_driver <umask, octal> mkdir <path>      made=<0|1> and error=<errno text>
//   installationrights_driver <umask, octal> modify <app dir>  modified=<0|1>
#include "globals.h"
#include "installationrights.h"
#include "updateinidata.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return 64;
    bool octal = false;
    const mode_t mask = mode_t(args[1].toUInt(&octal, 8));
    if (!octal)
        return 64;
    ::umask(mask);
    QTextStream out(stdout);
    if (args[2] == "mkdir") {
        const bool made = makeDirWithParentRights(args[3]);
        out << "made=" << int(made) << "\n";
        if (!made)
            out << "error=" << std::strerror(errno) << "\n";
        return 0;
    }
    if (args[2] == "modify") {
        setApplicationDirOverride(args[3]);
        out << "modified="
            << int(UpdateIniData::modify(2, args[3] + "/no-work-dir", args[3], defaultClientType(ClientProduct)))
            << "\n";
        return 0;
    }
    return 64;
}
