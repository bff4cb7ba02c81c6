#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream(stdout)
        << "usage: update [--clientupdate | --nouser] <client type> <version number> [<version text> | #]\n"
           "       update <client type> <version number>\n"
           "       update\n";
    return 0;
}
