// Starts up like the updater as far as the single-instance guard goes, for
// tst_singleinstancechecker, and prints what happened as key=value lines on stdout:
//   role=other                  another updater of this user took the text "#"; the process ends
//   role=instance, listening=N  this process is the one instance (N: whether it is findable)
//   received=<text>             a text another instance sent (one line each)
// GUARD_MODE=name only prints name=<server name>. GUARD_MODE=hold takes the lock on the name the
// way the guard does, prints held=1 and stops itself (SIGSTOP), like an updater stopped while it
// held the lock. GUARD_EXIT=1 ends right after the role; otherwise the instance runs until it is
// stopped or has received GUARD_EXPECT texts.
#include "singleinstancechecker.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>

namespace {
void print(const QString& key, const QString& value)
{
    std::printf("%s=%s\n", qPrintable(key), qPrintable(value));
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariable("GUARD_MODE") == "name") {
        print("name", SingleInstanceChecker::serverName());
        return 0;
    }
    if (qEnvironmentVariable("GUARD_MODE") == "hold") {
        const QString lockPath = QDir::tempPath() + "/" + SingleInstanceChecker::serverName() + ".lock";
        const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            return 1;
        print("held", "1");
        std::raise(SIGSTOP);
        return 0;
    }
    SingleInstanceChecker guard;
    if (guard.handOverToRunningInstance("#")) {
        print("role", "other");
        return 0;
    }
    print("role", "instance");
    print("listening", guard.isListening() ? "1" : "0");
    if (qEnvironmentVariableIntValue("GUARD_EXIT"))
        return 0;
    const int expect = qEnvironmentVariableIntValue("GUARD_EXPECT");
    int received = 0;
    QObject::connect(&guard, &SingleInstanceChecker::otherInstanceActivate, [&](const QString& text) {
        print("received", text);
        if (++received == expect)
            QCoreApplication::quit();
    });
    return app.exec();
}
