/* Loaded with LD_PRELOAD into a process that takes the installation lock, it stops that process
 * at the moment a new lock file is being given its rights: the first fchown or fchmod of the
 * process creates the file named by HOLDRIGHTS_HELD and then waits until the file named by
 * HOLDRIGHTS_RELEASE exists, before it does what was asked. Every later call, and every call when
 * the two variables are unset, runs on at once. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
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
