// The installation lock as a process of another user meets it, for tst_installationlock and the
// end-to-end tests (run as root, which may become any user):
//   hold <uid> <file> [mode]       makes the file (mode 0644, or the octal mode given) if needed,
//                                  gives it to uid, becomes that user and locks it; prints
//                                  "locked" and holds the lock until its standard input ends (or
//                                  it is killed)
//   acquire <uid> <dir> <waitMs>   becomes uid and takes the installation lock of dir as the
//                                  updater does; prints the result (taken, held, nolocking,
//                                  unusable), and why on standard error as "failure: <clause>"
//                                  where the lock says why; once its standard input has ended,
//                                  lets go of what it took the way the updater does at its end
//   readlock <uid> <file>          becomes uid and locks the file through a descriptor open for
//                                  reading, as anyone who may read it could; prints "locked"
//                                  (and holds it until its standard input ends), "held" or
//                                  "cannot open"
//   takeover <uid> <dir>           takes the lock that the starting process handed over, as step
//                                  two does; prints "taken" or "not taken", and holds it until
//                                  its standard input ends, then lets go as the updater does
// A process that is already uid (started through setpriv, with the groups it was given) stays as
// it is. Exit code 3: the user could not be changed.
#include "installationlock.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
bool becomeUser(uid_t uid)
{
    if (::geteuid() == uid)
        return true;
    // The group first: once the user is changed, no group can be given up or set any more.
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid_t(uid)) == 0 && ::setuid(uid) == 0 && ::geteuid() == uid;
}

void waitForEndOfInput()
{
    char byte;
    while (::read(0, &byte, 1) > 0) { }
}

const char* resultWord(InstallationLock::Result result)
{
    switch (result) {
    case InstallationLock::Result::Taken:
        return "taken";
    case InstallationLock::Result::HeldElsewhere:
        return "held";
    case InstallationLock::Result::NoLocking:
        return "nolocking";
    case InstallationLock::Result::Unusable:
        return "unusable";
    }
    return "?";
}
}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 4)
        return 2;
    const std::string mode = argv[1];
    const uid_t uid = uid_t(std::strtoul(argv[2], nullptr, 10));
    if (mode == "hold") {
        const mode_t fileMode = argc > 4 ? mode_t(std::strtoul(argv[4], nullptr, 8)) : 0644;
        const int fd = ::open(argv[3], O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, fileMode);
        if (fd < 0 || ::fchmod(fd, fileMode) != 0 || ::fchown(fd, uid, gid_t(uid)) != 0)
            return 2;
        if (!becomeUser(uid))
            return 3;
        if (::flock(fd, LOCK_EX) != 0)
            return 2;
        std::printf("locked\n");
        std::fflush(stdout);
        waitForEndOfInput();
        return 0;
    }
    if (mode == "acquire" && argc == 5) {
        if (!becomeUser(uid))
            return 3;
        QCoreApplication app(argc, argv);
        InstallationLock lock;
        std::printf("%s\n", resultWord(lock.acquire(QString::fromLocal8Bit(argv[3]), std::atoi(argv[4]))));
        std::fflush(stdout);
        if (!lock.failure().isEmpty())
            std::fprintf(stderr, "failure: %s\n", lock.failure().toLocal8Bit().constData());
        waitForEndOfInput();
        lock.release();
        return 0;
    }
    if (mode == "readlock") {
        if (!becomeUser(uid))
            return 3;
        const int fd = ::open(argv[3], O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            std::printf("cannot open\n");
            return 0;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            std::printf("held\n");
            return 0;
        }
        std::printf("locked\n");
        std::fflush(stdout);
        waitForEndOfInput();
        return 0;
    }
    if (mode == "takeover") {
        if (!becomeUser(uid))
            return 3;
        QCoreApplication app(argc, argv);
        InstallationLock lock;
        std::printf("%s\n", lock.takeHandedOver(QString::fromLocal8Bit(argv[3])) ? "taken" : "not taken");
        std::fflush(stdout);
        waitForEndOfInput();
        return 0;
    }
    return 2;
}
