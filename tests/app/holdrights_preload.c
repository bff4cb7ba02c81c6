/* Loaded with LD_PRELOAD into a process that takes the installation lock, it stops that process
 * at the moment a new lock file is being given its rights: the first fchown or fchmod of the
 * process creates the file named by HOLDRIGHTS_HELD and then waits until the file named by
 * HOLDRIGHTS_RELEASE exists, before it does what was asked. Every later call, and every call when
 * the two variables are unset, runs on at once.
 *
 * HOLDRIGHTS_NO_LINK (EPERM or EXDEV) makes every linkat fail with that error, as on a file system
 * without hard links, and creates the file named by HOLDRIGHTS_NO_LINK_SEEN when it does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static int held;

static void holdOnce(void)
{
    const char* heldFile = getenv("HOLDRIGHTS_HELD");
    const char* release = getenv("HOLDRIGHTS_RELEASE");
    if (held || !heldFile || !release)
        return;
    held = 1;
    const int fd = open(heldFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    const struct timespec step = {0, 10 * 1000 * 1000};
    while (access(release, F_OK) != 0)
        nanosleep(&step, NULL);
}

int fchown(int fd, uid_t owner, gid_t group)
{
    static int (*real)(int, uid_t, gid_t);
    if (!real)
        real = (int (*)(int, uid_t, gid_t))dlsym(RTLD_NEXT, "fchown");
    holdOnce();
    return real(fd, owner, group);
}

int fchmod(int fd, mode_t mode)
{
    static int (*real)(int, mode_t);
    if (!real)
        real = (int (*)(int, mode_t))dlsym(RTLD_NEXT, "fchmod");
    holdOnce();
    return real(fd, mode);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags)
{
    static int (*real)(int, const char*, int, const char*, int);
    if (!real)
        real = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
    const char* noLink = getenv("HOLDRIGHTS_NO_LINK");
    if (!noLink)
        return real(fromDir, from, toDir, to, flags);
    const char* seen = getenv("HOLDRIGHTS_NO_LINK_SEEN");
    if (seen) {
        const int fd = open(seen, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
    }
    errno = strcmp(noLink, "EXDEV") == 0 ? EXDEV : EPERM;
    return -1;
}
