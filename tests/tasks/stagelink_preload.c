/* Loaded with LD_PRELOAD into a process that runs a replacement, it plays another writer of the
 * installation who puts a symbolic link at a staging file's name after the replacement removed
 * what stood there and before its write opens the name. It watches the file name given by
 * STAGELINK_NAME (the last component only, such as ".qf3update-new-pack.dat") and, the first
 * time the process opens that name to create it (open, open64, openat, openat64 with O_CREAT;
 * fopen, fopen64 for writing or appending), puts a link to STAGELINK_TARGET there first, then
 * lets the call go on as it was made.
 *
 * STAGELINK_KIND says what is put there instead of a symbolic link: "hard link" (a second name of
 * STAGELINK_TARGET), or "file" (a file of its own, holding PLANTED_BYTES, with the owner and group
 * of STAGELINK_TARGET and mode 0644).
 *
 * Every other call, and every call when either variable is unset, runs on as it is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define PLANTED_BYTES "planted by another writer\n"

static int planted;

static void *next_symbol(const char *name)
{
    void *symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) {
        fprintf(stderr, "stagelink_preload: no %s\n", name);
        abort();
    }
    return symbol;
}

/* A file of someone else's at path (relative to dir): of the owner and group of owner_of. */
static void plant_file(int dir, const char *path, const char *owner_of)
{
    static int (*real_openat)(int, const char *, int, ...);
    if (!real_openat)
        real_openat = (int (*)(int, const char *, int, ...))next_symbol("openat");
    struct stat owner;
    if (stat(owner_of, &owner) != 0) {
        perror("stagelink_preload: stat");
        return;
    }
    const int fd = real_openat(dir, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror("stagelink_preload: create");
        return;
    }
    const size_t n = sizeof PLANTED_BYTES - 1;
    if (write(fd, PLANTED_BYTES, n) != (ssize_t)n || fchown(fd, owner.st_uid, owner.st_gid) != 0 ||
        fchmod(fd, 0644) != 0)
        perror("stagelink_preload: plant");
    close(fd);
}

/* Puts the link (or what STAGELINK_KIND names) at path (relative to dir) when path names the
 * watched file and the call would create it. */
static void before_create(int dir, const char *path, int creates)
{
    const char *name = getenv("STAGELINK_NAME");
    const char *target = getenv("STAGELINK_TARGET");
    if (planted || !creates || !name || !target || !path)
        return;
    const char *slash = strrchr(path, '/');
    if (strcmp(slash ? slash + 1 : path, name) != 0 || __atomic_exchange_n(&planted, 1, __ATOMIC_SEQ_CST))
        return;
    const char *kind = getenv("STAGELINK_KIND");
    if (!kind) {
        if (symlinkat(target, dir, path) != 0)
            perror("stagelink_preload: symlink");
    } else if (strcmp(kind, "hard link") == 0) {
        if (linkat(AT_FDCWD, target, dir, path, 0) != 0)
            perror("stagelink_preload: link");
    } else if (strcmp(kind, "file") == 0) {
        plant_file(dir, path, target);
    } else {
        fprintf(stderr, "stagelink_preload: unknown STAGELINK_KIND %s\n", kind);
        abort();
    }
}

static int creates_by_flags(int flags)
{
    return (flags & O_CREAT) != 0;
}

static int creates_by_mode(const char *mode)
{
    return mode && (strchr(mode, 'w') || strchr(mode, 'a'));
}

#define OPEN_HOOK(name)                                                                           \
    int name(const char *path, int flags, ...)                                                    \
    {                                                                                             \
        static int (*real)(const char *, int, ...);                                               \
        if (!real)                                                                                \
            real = (int (*)(const char *, int, ...))next_symbol(#name);                           \
        mode_t mode = 0;                                                                          \
        if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {                         \
            va_list args;                                                                         \
            va_start(args, flags);                                                                \
            mode = va_arg(args, mode_t);                                                          \
            va_end(args);                                                                         \
        }                                                                                         \
        before_create(AT_FDCWD, path, creates_by_flags(flags));                                   \
        return real(path, flags, mode);                                                           \
    }

#define OPENAT_HOOK(name)                                                                         \
    int name(int dir, const char *path, int flags, ...)                                           \
    {                                                                                             \
        static int (*real)(int, const char *, int, ...);                                          \
        if (!real)                                                                                \
            real = (int (*)(int, const char *, int, ...))next_symbol(#name);                      \
        mode_t mode = 0;                                                                          \
        if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {                         \
            va_list args;                                                                         \
            va_start(args, flags);                                                                \
            mode = va_arg(args, mode_t);                                                          \
            va_end(args);                                                                         \
        }                                                                                         \
        before_create(dir, path, creates_by_flags(flags));                                        \
        return real(dir, path, flags, mode);                                                      \
    }

#define FOPEN_HOOK(name)                                                                          \
    FILE *name(const char *path, const char *mode)                                                \
    {                                                                                             \
        static FILE *(*real)(const char *, const char *);                                         \
        if (!real)                                                                                \
            real = (FILE * (*)(const char *, const char *)) next_symbol(#name);                   \
        before_create(AT_FDCWD, path, creates_by_mode(mode));                                     \
        return real(path, mode);                                                                  \
    }

OPEN_HOOK(open)
OPEN_HOOK(open64)
OPENAT_HOOK(openat)
OPENAT_HOOK(openat64)
FOPEN_HOOK(fopen)
FOPEN_HOOK(fopen64)
