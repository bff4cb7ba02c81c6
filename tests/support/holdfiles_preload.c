/* Loaded with LD_PRELOAD into everything the tests start, it holds back each regular file that a
 * helper process makes (a shell's redirection, touch, Python, nginx, tinyproxy, ...): right after
 * the open that creates or empties it, the process sleeps HOLD_FILES_MS milliseconds. For that
 * long the file exists empty, or whole under the temporary name it is renamed from afterwards: a
 * test that reads a helper's file before it is whole, or decides that a helper did nothing
 * before the helper could have acted, fails every time instead of now and then.
 *
 * HOLD_FILES_SKIP (colon-separated) names the programs left alone: an entry with a slash is a
 * directory (every program below it) or a program's path, one without a name pattern of the
 * program's file name wherever it lies. scripts/check-under-load.sh gives the build trees (the
 * test programs), the updater ("update", wherever a test installed it) and the drivers that tests
 * copy out of the build tree ("*_driver"): the hold is on the tests' helpers, not on what they test.
 * HOLD_FILES_LOG names a file that gets one line per hold ("<program> <file>"), to see what was
 * held. Without HOLD_FILES_MS, or with 0, nothing is held. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static long g_holdMs;
static char g_program[PATH_MAX];

static int skippedBy(const char* program, const char* entry)
{
    if (strchr(entry, '/')) {
        /* A directory skips what is below it: /a/build skips /a/build/x, not /a/build2/x. */
        const size_t n = strlen(entry);
        return strncmp(program, entry, n) == 0 && (program[n] == '/' || program[n] == '\0');
    }
    const char* base = strrchr(program, '/');
    return fnmatch(entry, base ? base + 1 : program, 0) == 0;
}

static int isSkipped(const char* program)
{
    const char* skip = getenv("HOLD_FILES_SKIP");
    char entry[PATH_MAX];
    while (skip && *skip) {
        const char* end = strchrnul(skip, ':');
        const size_t n = (size_t)(end - skip);
        if (n > 0 && n < sizeof entry) {
            memcpy(entry, skip, n);
            entry[n] = '\0';
            if (skippedBy(program, entry))
                return 1;
        }
        skip = *end ? end + 1 : end;
    }
    return 0;
}

__attribute__((constructor)) static void setUp(void)
{
    const char* ms = getenv("HOLD_FILES_MS");
    const long hold = ms ? strtol(ms, NULL, 10) : 0;
    if (hold <= 0)
        return;
    const ssize_t n = readlink("/proc/self/exe", g_program, sizeof g_program - 1);
    if (n <= 0)
        return;
    g_program[n] = '\0';
    if (!isSkipped(g_program))
        g_holdMs = hold;
}

static void record(const char* file)
{
    const char* log = getenv("HOLD_FILES_LOG");
    if (!log || !*log)
        return;
    char line[2 * PATH_MAX + 4];
    const int len = snprintf(line, sizeof line, "%s %s\n", g_program, file);
    if (len <= 0)
        return;
    /* The raw system call: our own open would hold the log itself. */
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    const ssize_t written = write(fd, line, (size_t)(len < (int)sizeof line ? len : (int)sizeof line - 1));
    (void)written;
    close(fd);
}

/* Called around an open: existed tells whether the name was there before it. The file was made
 * by the open when it was not, or emptied when the open truncated it. */
static void holdIfMade(int fd, int flags, int existed, const char* path)
{
    if (fd < 0 || g_holdMs <= 0 || !(flags & (O_CREAT | O_TRUNC)))
        return;
    if (existed && !(flags & O_TRUNC))
        return;
    if ((flags & O_ACCMODE) == O_RDONLY)
        return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const int saved = errno;
    record(path);
    struct timespec left = {g_holdMs / 1000, (g_holdMs % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) { }
    errno = saved;
}

static int existsAt(int dirfd, const char* path, int flags)
{
    if (g_holdMs <= 0 || !(flags & O_CREAT))
        return 1;
    struct stat st;
    const int saved = errno;
    const int there = fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
    errno = saved;
    return there;
}

/* The functions ours stand in front of, looked up once as the program starts. A lookup at each
 * call would take the dynamic loader's lock, and a program that forks while one of its threads
 * holds it (the updater, starting an install command) leaves its child stuck in the open it
 * makes before exec, for good: that child keeps the installation's lock. */
enum { OPEN, OPEN64, OPENAT, OPENAT64, FOPEN, FOPEN64, NEXT_COUNT };
static const char* const NEXT_NAMES[NEXT_COUNT] = {"open", "open64", "openat", "openat64", "fopen", "fopen64"};
static void* g_next[NEXT_COUNT];

static void* next(int which)
{
    /* Only a library's constructor that runs before ours, still single-threaded, gets here. */
    if (!g_next[which])
        g_next[which] = dlsym(RTLD_NEXT, NEXT_NAMES[which]);
    return g_next[which];
}

__attribute__((constructor(101))) static void lookUpNext(void)
{
    for (int i = 0; i < NEXT_COUNT; ++i)
        next(i);
}

typedef int (*OpenAtFn)(int, const char*, int, ...);
typedef int (*OpenFn)(const char*, int, ...);

static int realOpenAt(int which, int dirfd, const char* path, int flags, mode_t mode)
{
    OpenAtFn real = (OpenAtFn)next(which);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(dirfd, path, flags, mode);
}

static int realOpen(int which, const char* path, int flags, mode_t mode)
{
    OpenFn real = (OpenFn)next(which);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(path, flags, mode);
}

static mode_t modeArgument(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

#define DEFINE_OPEN(symbol, which)                                                                                     \
    int symbol(const char* path, int flags, ...)                                                                       \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, flags);                                                                                         \
        const mode_t mode = modeArgument(flags, args);                                                                 \
        va_end(args);                                                                                                  \
        const int existed = existsAt(AT_FDCWD, path, flags);                                                           \
        const int fd = realOpen(which, path, flags, mode);                                                             \
        holdIfMade(fd, flags, existed, path);                                                                          \
        return fd;                                                                                                     \
    }

#define DEFINE_OPENAT(symbol, which)                                                                                   \
    int symbol(int dirfd, const char* path, int flags, ...)                                                            \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, flags);                                                                                         \
        const mode_t mode = modeArgument(flags, args);                                                                 \
        va_end(args);                                                                                                  \
        const int existed = existsAt(dirfd, path, flags);                                                              \
        const int fd = realOpenAt(which, dirfd, path, flags, mode);                                                    \
        holdIfMade(fd, flags, existed, path);                                                                          \
        return fd;                                                                                                     \
    }

DEFINE_OPEN(open, OPEN)
DEFINE_OPEN(open64, OPEN64)
DEFINE_OPENAT(openat, OPENAT)
DEFINE_OPENAT(openat64, OPENAT64)

int creat(const char* path, mode_t mode)
{
    return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int creat64(const char* path, mode_t mode)
{
    return open64(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

/* glibc's stdio opens through its own internal calls, which an interposed open never sees. */
typedef FILE* (*FopenFn)(const char*, const char*);

static FILE* heldFopen(int which, const char* path, const char* how)
{
    FopenFn real = (FopenFn)next(which);
    if (!real) {
        errno = ENOSYS;
        return NULL;
    }
    const int writes = how[0] == 'w' || how[0] == 'a';
    const int existed = writes ? existsAt(AT_FDCWD, path, O_CREAT) : 1;
    FILE* f = real(path, how);
    if (f && writes)
        holdIfMade(fileno(f), O_WRONLY | O_CREAT | (how[0] == 'w' ? O_TRUNC : 0), existed, path);
    return f;
}

FILE* fopen(const char* path, const char* how)
{
    return heldFopen(FOPEN, path, how);
}

FILE* fopen64(const char* path, const char* how)
{
    return heldFopen(FOPEN64, path, how);
}
