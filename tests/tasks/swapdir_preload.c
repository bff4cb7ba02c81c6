/* Loaded with LD_PRELOAD into a process that makes a directory in a shared installation, it plays
 * another writer of that installation who swaps something for a symbolic link at the worst moment.
 * It watches the one directory named by SWAPDIR_PATH (an absolute path without links, as the
 * process makes it through mkdir or mkdirat, relative to a directory or not), once, and either
 *
 *   SWAPDIR_MADE_FOR_LINK=<target>    right after the directory was made, renames it to
 *                                     "<path>.made" and puts a link to target at its name, before
 *                                     the process can open what it made, or
 *   SWAPDIR_PARENT_FOR_LINK=<other>   right before the directory is made, renames its parent to
 *                                     "<parent>.moved" and puts a link to other at the parent's
 *                                     path, after the process may have read the parent.
 *
 * Any other call, and every call when SWAPDIR_PATH is unset (setpriv, which starts the process
 * with the same environment), runs on as it is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int swapped;

/* The path that making name relative to dir makes, into path; 0 when it cannot be told. */
static int path_of(int dir, const char* name, char* path, size_t size)
{
    int n;
    if (name[0] == '/') {
        n = snprintf(path, size, "%s", name);
        return n > 0 && (size_t)n < size;
    }
    char base[PATH_MAX];
    if (dir == AT_FDCWD) {
        if (!getcwd(base, sizeof base))
            return 0;
    } else {
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", dir);
        const ssize_t length = readlink(self, base, sizeof base - 1);
        if (length <= 0)
            return 0;
        base[length] = '\0';
    }
    n = snprintf(path, size, "%s/%s", base, name);
    return n > 0 && (size_t)n < size;
}

/* Whether the call to make name relative to dir makes the watched directory, whose path it then
 * puts into path. */
static int watched(int dir, const char* name, char* path, size_t size)
{
    const char* wanted = getenv("SWAPDIR_PATH");
    return !swapped && wanted && path_of(dir, name, path, size) && strcmp(path, wanted) == 0;
}

/* Moves what is at path to path with suffix and puts a link to target in its place. */
static void swap_for_link(const char* path, const char* suffix, const char* target)
{
    char moved[PATH_MAX];
    const int n = snprintf(moved, sizeof moved, "%s%s", path, suffix);
    if (n > 0 && (size_t)n < sizeof moved && rename(path, moved) == 0) {
        if (symlink(target, path) != 0)
            perror("swapdir_preload: symlink");
    } else {
        perror("swapdir_preload: rename");
    }
}

static void before_making(const char* path)
{
    const char* other = getenv("SWAPDIR_PARENT_FOR_LINK");
    if (!other)
        return;
    char parent[PATH_MAX];
    snprintf(parent, sizeof parent, "%s", path);
    char* slash = strrchr(parent, '/');
    if (!slash || slash == parent)
        return;
    *slash = '\0';
    swap_for_link(parent, ".moved", other);
}

static void after_making(const char* path)
{
    const char* target = getenv("SWAPDIR_MADE_FOR_LINK");
    if (target)
        swap_for_link(path, ".made", target);
}

int mkdirat(int dir, const char* name, mode_t mode)
{
    static int (*real)(int, const char*, mode_t);
    if (!real)
        real = (int (*)(int, const char*, mode_t))dlsym(RTLD_NEXT, "mkdirat");
    char path[PATH_MAX];
    if (!watched(dir, name, path, sizeof path))
        return real(dir, name, mode);
    swapped = 1;
    before_making(path);
    const int r = real(dir, name, mode);
    const int error = errno;
    if (r == 0)
        after_making(path);
    errno = error;
    return r;
}

/* The same for a directory made by its path alone. */
int mkdir(const char* name, mode_t mode)
{
    static int (*real)(const char*, mode_t);
    if (!real)
        real = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "mkdir");
    char path[PATH_MAX];
    if (!watched(AT_FDCWD, name, path, sizeof path))
        return real(name, mode);
    swapped = 1;
    before_making(path);
    const int r = real(name, mode);
    const int error = errno;
    if (r == 0)
        after_making(path);
    errno = error;
    return r;
}
