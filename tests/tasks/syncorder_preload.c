/* Loaded with LD_PRELOAD into a process that runs a replacement stage. It watches the C library
 * calls through which that process writes, syncs and renames files, and for every rename of a
 * staging file (a name starting with STAGING_PREFIX) writes one line to the file named by
 * SYNCORDER_LOG:
 *
 *   ok <source>        the file's data was synced after it was last written
 *   unsynced <source>  the file was written and not synced since: a crash could leave the
 *                      installed name pointing at a file whose bytes never reached the disk
 *   unseen <source>    no write of the file was seen (it was written by means not watched here)
 *
 * A file counts as written when a descriptor opened for writing on it is closed; it counts as
 * synced by fsync or fdatasync on any descriptor of it, by syncfs on its file system, or by
 * sync. Files are told apart by device and inode, so a rename of a file written under another
 * name is judged by that file's writes.
 *
 * Two more variables make the process see a system on which a sync of a whole file system cannot
 * be trusted; syncfs and sync then count for nothing, as there they may have reached no disk:
 *
 *   SYNCORDER_FS_TYPE       statfs and fstatfs answer this file-system type (a number, e.g.
 *                           0x65735546 for FUSE)
 *   SYNCORDER_KERNEL        uname answers this kernel release (e.g. 5.4.0)
 *
 * SYNCORDER_SHORT_COPY makes every copy_file_range and sendfile report the end of its source at
 * once, as a source on a file system that lost its connection might.
 *
 * SYNCORDER_NO_LINK (EPERM or EXDEV) makes link and linkat fail with that error, as on a file
 * system without hard links (FAT, exFAT, many FUSE file systems); an unnamed file (O_TMPFILE), which
 * only a link could name, cannot be made there either. The previous file is then kept as
 * a copy beside the installed one (a name starting with BACKUP_PREFIX), and a rename of a staging
 * file over an installed file writes a second line that judges that copy in the same way, its
 * path in place of the source. A kept previous file that is a second name of the installed file
 * itself is not judged: its bytes are those of the installed file, not written here.
 *
 * A staging file exchanged with the installed file (renameat2 with RENAME_EXCHANGE) is judged as
 * a rename; the move that follows, of the previous file from the staging name to its backup name,
 * is not: that file was installed before, not written here. SYNCORDER_NO_EXCHANGE makes every
 * exchange fail with EINVAL, as on a file system that cannot exchange two names.
 *
 * SYNCORDER_BACKUP_EIO names an installed file (its last component, such as "catalog.dat"): the
 * move of its staging name to its backup name fails with EIO, as on a failing disk, and so does
 * the next exchange of its staging name, the one that would put the previous file back. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#define STAGING_PREFIX ".qf3update-new-"
#define BACKUP_PREFIX ".qf3update-prev-"
#define MAX_FDS 65536
#define MAX_FILES 65536
#define MAX_DEVICES 64

struct watched_fd {
    int writing;
    dev_t dev;
    ino_t ino;
};

struct file_state {
    dev_t dev;
    ino_t ino;
    unsigned long written;  /* sequence number of the last close after writing, 0: none */
    unsigned long synced;   /* of the last fsync or fdatasync of the file itself */
};

struct device_state {
    dev_t dev;
    unsigned long synced;  /* of the last syncfs of the file system */
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct watched_fd fds[MAX_FDS];
static struct file_state files[MAX_FILES];
static int file_count;
static struct device_state devices[MAX_DEVICES];
static int device_count;
static unsigned long sequence;
static unsigned long everything_synced; /* of the last sync() */

static void* next_symbol(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

static struct file_state* file_of(dev_t dev, ino_t ino)
{
    for (int i = 0; i < file_count; ++i) {
        if (files[i].dev == dev && files[i].ino == ino)
            return &files[i];
    }
    if (file_count == MAX_FILES)
        return NULL;
    struct file_state* f = &files[file_count++];
    f->dev = dev;
    f->ino = ino;
    f->written = 0;
    f->synced = 0;
    return f;
}

static struct device_state* device_of(dev_t dev)
{
    for (int i = 0; i < device_count; ++i) {
        if (devices[i].dev == dev)
            return &devices[i];
    }
    if (device_count == MAX_DEVICES)
        return NULL;
    devices[device_count].dev = dev;
    devices[device_count].synced = 0;
    return &devices[device_count++];
}

static void opened(int fd, int flags)
{
    if (fd < 0 || fd >= MAX_FDS)
        return;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    pthread_mutex_lock(&lock);
    fds[fd].writing = (flags & O_ACCMODE) != O_RDONLY;
    fds[fd].dev = st.st_dev;
    fds[fd].ino = st.st_ino;
    pthread_mutex_unlock(&lock);
}

static void synced_fd(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    pthread_mutex_lock(&lock);
    struct file_state* f = file_of(st.st_dev, st.st_ino);
    if (f)
        f->synced = ++sequence;
    pthread_mutex_unlock(&lock);
}

static void log_line(const char* verdict, const char* path)
{
    const char* log = getenv("SYNCORDER_LOG");
    if (!log)
        return;
    static int (*real_open)(const char*, int, ...);
    if (!real_open)
        real_open = (int (*)(const char*, int, ...))next_symbol("open");
    const int fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char line[4352];
    const int n = snprintf(line, sizeof line, "%s %s\n", verdict, path);
    if (n > 0 && (size_t)n < sizeof line) {
        ssize_t ignored = write(fd, line, (size_t)n);
        (void)ignored;
    }
    static int (*real_close)(int);
    if (!real_close)
        real_close = (int (*)(int))next_symbol("close");
    real_close(fd);
}

/* Judges the file at path, of status st: whether its data was synced after it was last written. */
static void judge_file(const char* path, struct stat st)
{
    const char* verdict = "unseen";
    pthread_mutex_lock(&lock);
    struct file_state* f = file_of(st.st_dev, st.st_ino);
    struct device_state* d = device_of(st.st_dev);
    if (f && f->written) {
        unsigned long synced = f->synced;
        if (d && d->synced > synced)
            synced = d->synced;
        if (everything_synced > synced)
            synced = everything_synced;
        verdict = synced > f->written ? "ok" : "unsynced";
    }
    pthread_mutex_unlock(&lock);
    log_line(verdict, path);
}

/* Judges the previous file kept beside target, when one is there and is a file of its own. */
static void judge_kept(int dirfd, const char* target)
{
    const char* slash = strrchr(target, '/');
    const size_t dirLength = slash ? (size_t)(slash - target + 1) : 0;
    char kept[4096];
    const int n = snprintf(kept, sizeof kept, "%.*s%s%s", (int)dirLength, target, BACKUP_PREFIX, target + dirLength);
    if (n <= 0 || (size_t)n >= sizeof kept)
        return;
    struct stat keptSt;
    struct stat installedSt;
    if (fstatat(dirfd, kept, &keptSt, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(keptSt.st_mode))
        return;
    if (fstatat(dirfd, target, &installedSt, AT_SYMLINK_NOFOLLOW) == 0 && installedSt.st_dev == keptSt.st_dev &&
        installedSt.st_ino == keptSt.st_ino)
        return;
    judge_file(kept, keptSt);
}

/* Judges a rename of source over target, before it happens. */
static void judge_rename(int sourceDir, const char* source, int targetDir, const char* target)
{
    const char* base = strrchr(source, '/');
    base = base ? base + 1 : source;
    if (strncmp(base, STAGING_PREFIX, strlen(STAGING_PREFIX)) != 0)
        return;
    const char* targetBase = strrchr(target, '/');
    targetBase = targetBase ? targetBase + 1 : target;
    if (strncmp(targetBase, BACKUP_PREFIX, strlen(BACKUP_PREFIX)) == 0)
        return;
    struct stat st;
    if (fstatat(sourceDir, source, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    judge_file(source, st);
    judge_kept(targetDir, target);
}

/* The error a link fails with where hard links are not to be had, or 0. */
static int link_error(void)
{
    const char* no = getenv("SYNCORDER_NO_LINK");
    if (!no)
        return 0;
    return strcmp(no, "EXDEV") == 0 ? EXDEV : EPERM;
}

/* Without hard links there is no unnamed file either: it would get its name by a link. */
#define OPEN_WRAPPER(name)                                                                        \
    int name(const char* path, int flags, ...)                                                    \
    {                                                                                             \
        static int (*real)(const char*, int, ...);                                                \
        if (!real)                                                                                \
            real = (int (*)(const char*, int, ...))next_symbol(#name);                            \
        mode_t mode = 0;                                                                          \
        if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {                            \
            va_list ap;                                                                           \
            va_start(ap, flags);                                                                  \
            mode = va_arg(ap, mode_t);                                                            \
            va_end(ap);                                                                           \
        }                                                                                         \
        if ((flags & O_TMPFILE) == O_TMPFILE && link_error()) {                                   \
            errno = EOPNOTSUPP;                                                                   \
            return -1;                                                                            \
        }                                                                                         \
        const int fd = real(path, flags, mode);                                                   \
        opened(fd, flags);                                                                        \
        return fd;                                                                                \
    }

#define OPENAT_WRAPPER(name)                                                                      \
    int name(int dirfd, const char* path, int flags, ...)                                         \
    {                                                                                             \
        static int (*real)(int, const char*, int, ...);                                           \
        if (!real)                                                                                \
            real = (int (*)(int, const char*, int, ...))next_symbol(#name);                       \
        mode_t mode = 0;                                                                          \
        if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {                            \
            va_list ap;                                                                           \
            va_start(ap, flags);                                                                  \
            mode = va_arg(ap, mode_t);                                                            \
            va_end(ap);                                                                           \
        }                                                                                         \
        if ((flags & O_TMPFILE) == O_TMPFILE && link_error()) {                                   \
            errno = EOPNOTSUPP;                                                                   \
            return -1;                                                                            \
        }                                                                                         \
        const int fd = real(dirfd, path, flags, mode);                                            \
        opened(fd, flags);                                                                        \
        return fd;                                                                                \
    }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

int creat(const char* path, mode_t mode)
{
    return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int creat64(const char* path, mode_t mode)
{
    return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

/* Stops watching fd, which is about to be closed; returns what it was. */
static struct watched_fd closing(int fd)
{
    struct watched_fd was = {0, 0, 0};
    if (fd < 0 || fd >= MAX_FDS)
        return was;
    pthread_mutex_lock(&lock);
    was = fds[fd];
    fds[fd].writing = 0;
    pthread_mutex_unlock(&lock);
    return was;
}

/* The file counts as written once its descriptor is closed: every write through it is done. */
static void closed(struct watched_fd was)
{
    if (!was.writing)
        return;
    pthread_mutex_lock(&lock);
    struct file_state* f = file_of(was.dev, was.ino);
    if (f)
        f->written = ++sequence;
    pthread_mutex_unlock(&lock);
}

int close(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))next_symbol("close");
    const struct watched_fd was = closing(fd);
    const int r = real(fd);
    closed(was);
    return r;
}

/* The C library's streams open and close their descriptors inside the library, unseen above. */
#define FOPEN_WRAPPER(name)                                                                       \
    FILE* name(const char* path, const char* mode)                                                \
    {                                                                                             \
        static FILE* (*real)(const char*, const char*);                                           \
        if (!real)                                                                                \
            real = (FILE * (*)(const char*, const char*)) next_symbol(#name);                     \
        FILE* file = real(path, mode);                                                            \
        if (file)                                                                                 \
            opened(fileno(file), strpbrk(mode, "wa+") ? O_WRONLY : O_RDONLY);                     \
        return file;                                                                              \
    }

FOPEN_WRAPPER(fopen)
FOPEN_WRAPPER(fopen64)

int fclose(FILE* file)
{
    static int (*real)(FILE*);
    if (!real)
        real = (int (*)(FILE*))next_symbol("fclose");
    /* The data still buffered is written by the close itself. */
    const struct watched_fd was = closing(fileno(file));
    const int r = real(file);
    closed(was);
    return r;
}

/* True when syncfs and sync are not to be trusted by the process watched. */
static int whole_syncs_count(void)
{
    return !getenv("SYNCORDER_FS_TYPE") && !getenv("SYNCORDER_KERNEL");
}

int fsync(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))next_symbol("fsync");
    const int r = real(fd);
    if (r == 0)
        synced_fd(fd);
    return r;
}

int fdatasync(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))next_symbol("fdatasync");
    const int r = real(fd);
    if (r == 0)
        synced_fd(fd);
    return r;
}

int syncfs(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))next_symbol("syncfs");
    /* What is written while the call runs may or may not be covered: count from its start. */
    struct stat st;
    const int known = fstat(fd, &st) == 0;
    pthread_mutex_lock(&lock);
    const unsigned long at = ++sequence;
    pthread_mutex_unlock(&lock);
    const int r = real(fd);
    if (r == 0 && known && whole_syncs_count()) {
        pthread_mutex_lock(&lock);
        struct device_state* d = device_of(st.st_dev);
        if (d && d->synced < at)
            d->synced = at;
        pthread_mutex_unlock(&lock);
    }
    return r;
}

void sync(void)
{
    static void (*real)(void);
    if (!real)
        real = (void (*)(void))next_symbol("sync");
    pthread_mutex_lock(&lock);
    const unsigned long at = ++sequence;
    pthread_mutex_unlock(&lock);
    real();
    if (!whole_syncs_count())
        return;
    pthread_mutex_lock(&lock);
    if (everything_synced < at)
        everything_synced = at;
    pthread_mutex_unlock(&lock);
}

static void answer_fs_type(int r, struct statfs* buf)
{
    const char* type = getenv("SYNCORDER_FS_TYPE");
    if (r == 0 && type)
        buf->f_type = (__fsword_t)strtoul(type, NULL, 0);
}

int statfs(const char* path, struct statfs* buf)
{
    static int (*real)(const char*, struct statfs*);
    if (!real)
        real = (int (*)(const char*, struct statfs*))next_symbol("statfs");
    const int r = real(path, buf);
    answer_fs_type(r, buf);
    return r;
}

int fstatfs(int fd, struct statfs* buf)
{
    static int (*real)(int, struct statfs*);
    if (!real)
        real = (int (*)(int, struct statfs*))next_symbol("fstatfs");
    const int r = real(fd, buf);
    answer_fs_type(r, buf);
    return r;
}

/* The same calls under their large-file names, which a program built for them reaches instead. */
int statfs64(const char* path, struct statfs64* buf)
{
    static int (*real)(const char*, struct statfs64*);
    if (!real)
        real = (int (*)(const char*, struct statfs64*))next_symbol("statfs64");
    const int r = real(path, buf);
    const char* type = getenv("SYNCORDER_FS_TYPE");
    if (r == 0 && type)
        buf->f_type = (__fsword_t)strtoul(type, NULL, 0);
    return r;
}

int fstatfs64(int fd, struct statfs64* buf)
{
    static int (*real)(int, struct statfs64*);
    if (!real)
        real = (int (*)(int, struct statfs64*))next_symbol("fstatfs64");
    const int r = real(fd, buf);
    const char* type = getenv("SYNCORDER_FS_TYPE");
    if (r == 0 && type)
        buf->f_type = (__fsword_t)strtoul(type, NULL, 0);
    return r;
}

int uname(struct utsname* buf)
{
    static int (*real)(struct utsname*);
    if (!real)
        real = (int (*)(struct utsname*))next_symbol("uname");
    const int r = real(buf);
    const char* release = getenv("SYNCORDER_KERNEL");
    if (r == 0 && release) {
        strncpy(buf->release, release, sizeof buf->release - 1);
        buf->release[sizeof buf->release - 1] = '\0';
    }
    return r;
}

ssize_t copy_file_range(int in, loff_t* inOffset, int out, loff_t* outOffset, size_t length, unsigned int flags)
{
    static ssize_t (*real)(int, loff_t*, int, loff_t*, size_t, unsigned int);
    if (!real)
        real = (ssize_t(*)(int, loff_t*, int, loff_t*, size_t, unsigned int))next_symbol("copy_file_range");
    if (getenv("SYNCORDER_SHORT_COPY"))
        return 0;
    return real(in, inOffset, out, outOffset, length, flags);
}

ssize_t sendfile(int out, int in, off_t* offset, size_t count)
{
    static ssize_t (*real)(int, int, off_t*, size_t);
    if (!real)
        real = (ssize_t(*)(int, int, off_t*, size_t))next_symbol("sendfile");
    if (getenv("SYNCORDER_SHORT_COPY"))
        return 0;
    return real(out, in, offset, count);
}

ssize_t sendfile64(int out, int in, off64_t* offset, size_t count)
{
    static ssize_t (*real)(int, int, off64_t*, size_t);
    if (!real)
        real = (ssize_t(*)(int, int, off64_t*, size_t))next_symbol("sendfile64");
    if (getenv("SYNCORDER_SHORT_COPY"))
        return 0;
    return real(out, in, offset, count);
}

int link(const char* source, const char* target)
{
    static int (*real)(const char*, const char*);
    if (!real)
        real = (int (*)(const char*, const char*))next_symbol("link");
    const int error = link_error();
    if (error) {
        errno = error;
        return -1;
    }
    return real(source, target);
}

int linkat(int sourceDir, const char* source, int targetDir, const char* target, int flags)
{
    static int (*real)(int, const char*, int, const char*, int);
    if (!real)
        real = (int (*)(int, const char*, int, const char*, int))next_symbol("linkat");
    const int error = link_error();
    if (error) {
        errno = error;
        return -1;
    }
    return real(sourceDir, source, targetDir, target, flags);
}

/* Whether path's last component is prefix followed by name. */
static int named(const char* path, const char* prefix, const char* name)
{
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    const size_t n = strlen(prefix);
    return strncmp(base, prefix, n) == 0 && strcmp(base + n, name) == 0;
}

static int backup_move_failed;

/* True, with errno EIO, where the rename of source to target is the failing move to the backup
 * name or the exchange back after it (exchange set). */
static int fails_with_eio(const char* source, const char* target, int exchange)
{
    const char* name = getenv("SYNCORDER_BACKUP_EIO");
    if (!name || !named(source, STAGING_PREFIX, name))
        return 0;
    if (exchange) {
        if (!__atomic_exchange_n(&backup_move_failed, 0, __ATOMIC_SEQ_CST))
            return 0;
    } else if (named(target, BACKUP_PREFIX, name)) {
        __atomic_store_n(&backup_move_failed, 1, __ATOMIC_SEQ_CST);
    } else {
        return 0;
    }
    errno = EIO;
    return 1;
}

int rename(const char* source, const char* target)
{
    static int (*real)(const char*, const char*);
    if (!real)
        real = (int (*)(const char*, const char*))next_symbol("rename");
    if (fails_with_eio(source, target, 0))
        return -1;
    judge_rename(AT_FDCWD, source, AT_FDCWD, target);
    return real(source, target);
}

int renameat(int sourceDir, const char* source, int targetDir, const char* target)
{
    static int (*real)(int, const char*, int, const char*);
    if (!real)
        real = (int (*)(int, const char*, int, const char*))next_symbol("renameat");
    if (fails_with_eio(source, target, 0))
        return -1;
    judge_rename(sourceDir, source, targetDir, target);
    return real(sourceDir, source, targetDir, target);
}

int renameat2(int sourceDir, const char* source, int targetDir, const char* target, unsigned int flags)
{
    static int (*real)(int, const char*, int, const char*, unsigned int);
    if (!real)
        real = (int (*)(int, const char*, int, const char*, unsigned int))next_symbol("renameat2");
    if ((flags & RENAME_EXCHANGE) != 0 && getenv("SYNCORDER_NO_EXCHANGE")) {
        errno = EINVAL;
        return -1;
    }
    if (fails_with_eio(source, target, (flags & RENAME_EXCHANGE) != 0))
        return -1;
    judge_rename(sourceDir, source, targetDir, target);
    return real(sourceDir, source, targetDir, target, flags);
}
