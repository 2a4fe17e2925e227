/* Faults in a mail outbound, loaded into the program with LD_PRELOAD. The
 * shim counts the calls that change what the directory holds (opening a
 * file there for writing or to create it, write, fsync, ftruncate, rename,
 * link, unlink, mkdir) made on paths under ZOV_OUTBOUND_FAULT_DIR or on
 * descriptors opened there, and at the one numbered ZOV_OUTBOUND_FAULT_AT
 * (from 1) does what ZOV_OUTBOUND_FAULT says:
 *   "kill"   the process is killed with SIGKILL before the call, or, for a
 *            write of two bytes or more, after half of its bytes
 *   "fail"   the call and every later one of its kind fail with the error
 *            number ZOV_OUTBOUND_FAULT_ERRNO, as on a disk that stays full
 *            (kinds: ZOV_OUTBOUND_FAULT_CALLS, "write" for writes and
 *            fsync, counted among themselves; "change" for every counted
 *            call; default "change")
 * Each counted call is also appended as one line to ZOV_OUTBOUND_FAULT_TRACE
 * when that names a file (the call, and the path where it has one), so that
 * a test can tell how many there are and which. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define TRACKED_LIMIT 1024

static char tracked[TRACKED_LIMIT];
static int calls_counted;
static int writes_counted;
static int failing;

static void* next(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

static const char* setting(const char* name)
{
    const char* value = getenv(name);
    return value && *value ? value : NULL;
}

/* Whether the path, absolute or taken from the directory descriptor (or
 * the working directory), lies under the outbound. */
static int is_under_outbound(int directory, const char* path)
{
    const char* outbound = setting("ZOV_OUTBOUND_FAULT_DIR");
    if (outbound == NULL || path == NULL) return 0;
    char full[2 * PATH_MAX + 2];
    if (path[0] == '/') {
        snprintf(full, sizeof full, "%s", path);
    } else if (directory != AT_FDCWD) {
        if (directory < 0 || directory >= TRACKED_LIMIT || !tracked[directory]) return 0;
        return 1;
    } else {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here) == NULL) return 0;
        snprintf(full, sizeof full, "%s/%s", here, path);
    }
    size_t length = strlen(outbound);
    return strncmp(full, outbound, length) == 0 && (full[length] == '/' || full[length] == '\0');
}

static int is_tracked(int fd)
{
    return fd >= 0 && fd < TRACKED_LIMIT && tracked[fd];
}

static void follow(int fd, int under)
{
    if (fd >= 0 && fd < TRACKED_LIMIT) tracked[fd] = (char)under;
}

static void trace(const char* call, const char* path)
{
    const char* trace_path = setting("ZOV_OUTBOUND_FAULT_TRACE");
    if (trace_path == NULL) return;
    static int (*real_open)(const char*, int, ...);
    static ssize_t (*real_write)(int, const void*, size_t);
    static int (*real_close)(int);
    if (!real_open) real_open = (int (*)(const char*, int, ...))next("open");
    if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))next("write");
    if (!real_close) real_close = (int (*)(int))next("close");
    int fd = real_open(trace_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[PATH_MAX + 64];
    int length = snprintf(line, sizeof line, "%d %s %s\n", calls_counted, call, path ? path : "-");
    if (length >= (int)sizeof line) length = (int)sizeof line - 1;
    if (real_write(fd, line, (size_t)length) < 0) {
    }
    real_close(fd);
}

/* Counts one call that changes the outbound; 1 when it is to fail (errno
 * set), after killing the process when that is the fault. A write's half is
 * written by the caller before the kill. */
static int fault_now(const char* call, const char* path, int is_write, size_t count, int fd,
                     const void* bytes)
{
    ++calls_counted;
    trace(call, path);
    const char* fault = setting("ZOV_OUTBOUND_FAULT");
    const char* at = setting("ZOV_OUTBOUND_FAULT_AT");
    if (fault == NULL || at == NULL) return 0;
    if (calls_counted == atoi(at) && strcmp(fault, "kill") == 0) {
        if (is_write && count >= 2) {
            static ssize_t (*real_write)(int, const void*, size_t);
            if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))next("write");
            if (real_write(fd, bytes, count / 2) < 0) {
            }
        }
        kill(getpid(), SIGKILL);
    }
    if (strcmp(fault, "fail") != 0) return 0;
    const char* kinds = setting("ZOV_OUTBOUND_FAULT_CALLS");
    int writes_only = kinds && strcmp(kinds, "write") == 0;
    if (writes_only && !is_write) return 0;
    if (is_write) ++writes_counted;
    if ((writes_only ? writes_counted : calls_counted) >= atoi(at)) failing = 1;
    if (!failing) return 0;
    const char* number = setting("ZOV_OUTBOUND_FAULT_ERRNO");
    errno = number ? atoi(number) : EIO;
    return 1;
}

static int changes(int flags)
{
    return (flags & (O_CREAT | O_TRUNC)) || (flags & O_TMPFILE) == O_TMPFILE ||
           (flags & O_ACCMODE) != O_RDONLY;
}

/* An open under the outbound: counted when it may change it; the
 * descriptor is followed either way, since a directory's descriptor names
 * the files opened from it. */
static int open_counted(const char* name, int directory, const char* path, int flags, mode_t mode)
{
    int under = is_under_outbound(directory, path);
    if (under && changes(flags) && fault_now(name, path, 0, 0, -1, NULL)) return -1;
    static int (*real_openat)(int, const char*, int, ...);
    if (!real_openat) real_openat = (int (*)(int, const char*, int, ...))next("openat");
    int fd = real_openat(directory, path, flags, mode);
    follow(fd, under);
    return fd;
}

static int open_through_shim(const char* call, int directory, const char* path, int flags,
                             mode_t mode)
{
    return open_counted(call, directory, path, flags, mode);
}

#include "open_calls.h"

int creat(const char* path, mode_t mode)
{
    return open_counted("creat", AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

ssize_t write(int fd, const void* bytes, size_t count)
{
    static ssize_t (*real_write)(int, const void*, size_t);
    if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))next("write");
    if (is_tracked(fd) && fault_now("write", NULL, 1, count, fd, bytes)) return -1;
    return real_write(fd, bytes, count);
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset)
{
    static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
    if (!real_pwrite) real_pwrite = (ssize_t(*)(int, const void*, size_t, off_t))next("pwrite");
    if (is_tracked(fd) && fault_now("pwrite", NULL, 1, 0, fd, NULL)) return -1;
    return real_pwrite(fd, bytes, count, offset);
}

ssize_t writev(int fd, const struct iovec* vector, int count)
{
    static ssize_t (*real_writev)(int, const struct iovec*, int);
    if (!real_writev) real_writev = (ssize_t(*)(int, const struct iovec*, int))next("writev");
    if (is_tracked(fd) && fault_now("writev", NULL, 1, 0, fd, NULL)) return -1;
    return real_writev(fd, vector, count);
}

int fsync(int fd)
{
    static int (*real_fsync)(int);
    if (!real_fsync) real_fsync = (int (*)(int))next("fsync");
    if (is_tracked(fd) && fault_now("fsync", NULL, 1, 0, fd, NULL)) return -1;
    return real_fsync(fd);
}

int fdatasync(int fd)
{
    static int (*real_fdatasync)(int);
    if (!real_fdatasync) real_fdatasync = (int (*)(int))next("fdatasync");
    if (is_tracked(fd) && fault_now("fdatasync", NULL, 1, 0, fd, NULL)) return -1;
    return real_fdatasync(fd);
}

int ftruncate(int fd, off_t length)
{
    static int (*real_ftruncate)(int, off_t);
    if (!real_ftruncate) real_ftruncate = (int (*)(int, off_t))next("ftruncate");
    if (is_tracked(fd) && fault_now("ftruncate", NULL, 0, 0, fd, NULL)) return -1;
    return real_ftruncate(fd, length);
}

int close(int fd)
{
    static int (*real_close)(int);
    if (!real_close) real_close = (int (*)(int))next("close");
    follow(fd, 0);
    return real_close(fd);
}

int dup(int fd)
{
    static int (*real_dup)(int);
    if (!real_dup) real_dup = (int (*)(int))next("dup");
    int copy = real_dup(fd);
    follow(copy, is_tracked(fd));
    return copy;
}

int dup2(int fd, int copy)
{
    static int (*real_dup2)(int, int);
    if (!real_dup2) real_dup2 = (int (*)(int, int))next("dup2");
    int result = real_dup2(fd, copy);
    if (result >= 0) follow(result, is_tracked(fd));
    return result;
}

int dup3(int fd, int copy, int flags)
{
    static int (*real_dup3)(int, int, int);
    if (!real_dup3) real_dup3 = (int (*)(int, int, int))next("dup3");
    int result = real_dup3(fd, copy, flags);
    if (result >= 0) follow(result, is_tracked(fd));
    return result;
}

int rename(const char* from, const char* to)
{
    static int (*real_rename)(const char*, const char*);
    if (!real_rename) real_rename = (int (*)(const char*, const char*))next("rename");
    if ((is_under_outbound(AT_FDCWD, from) || is_under_outbound(AT_FDCWD, to)) &&
        fault_now("rename", to, 0, 0, -1, NULL))
        return -1;
    return real_rename(from, to);
}

int renameat(int from_directory, const char* from, int to_directory, const char* to)
{
    static int (*real_renameat)(int, const char*, int, const char*);
    if (!real_renameat)
        real_renameat = (int (*)(int, const char*, int, const char*))next("renameat");
    if ((is_under_outbound(from_directory, from) || is_under_outbound(to_directory, to)) &&
        fault_now("renameat", to, 0, 0, -1, NULL))
        return -1;
    return real_renameat(from_directory, from, to_directory, to);
}

int renameat2(int from_directory, const char* from, int to_directory, const char* to,
              unsigned int flags)
{
    static int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
    if (!real_renameat2)
        real_renameat2 =
            (int (*)(int, const char*, int, const char*, unsigned int))next("renameat2");
    if ((is_under_outbound(from_directory, from) || is_under_outbound(to_directory, to)) &&
        fault_now("renameat2", to, 0, 0, -1, NULL))
        return -1;
    return real_renameat2(from_directory, from, to_directory, to, flags);
}

int link(const char* from, const char* to)
{
    static int (*real_link)(const char*, const char*);
    if (!real_link) real_link = (int (*)(const char*, const char*))next("link");
    if (is_under_outbound(AT_FDCWD, to) && fault_now("link", to, 0, 0, -1, NULL)) return -1;
    return real_link(from, to);
}

int linkat(int from_directory, const char* from, int to_directory, const char* to, int flags)
{
    static int (*real_linkat)(int, const char*, int, const char*, int);
    if (!real_linkat)
        real_linkat = (int (*)(int, const char*, int, const char*, int))next("linkat");
    if (is_under_outbound(to_directory, to) && fault_now("linkat", to, 0, 0, -1, NULL)) return -1;
    return real_linkat(from_directory, from, to_directory, to, flags);
}

int unlink(const char* path)
{
    static int (*real_unlink)(const char*);
    if (!real_unlink) real_unlink = (int (*)(const char*))next("unlink");
    if (is_under_outbound(AT_FDCWD, path) && fault_now("unlink", path, 0, 0, -1, NULL)) return -1;
    return real_unlink(path);
}

int unlinkat(int directory, const char* path, int flags)
{
    static int (*real_unlinkat)(int, const char*, int);
    if (!real_unlinkat) real_unlinkat = (int (*)(int, const char*, int))next("unlinkat");
    if (is_under_outbound(directory, path) && fault_now("unlinkat", path, 0, 0, -1, NULL))
        return -1;
    return real_unlinkat(directory, path, flags);
}

int remove(const char* path)
{
    static int (*real_remove)(const char*);
    if (!real_remove) real_remove = (int (*)(const char*))next("remove");
    if (is_under_outbound(AT_FDCWD, path) && fault_now("remove", path, 0, 0, -1, NULL)) return -1;
    return real_remove(path);
}

int mkdir(const char* path, mode_t mode)
{
    static int (*real_mkdir)(const char*, mode_t);
    if (!real_mkdir) real_mkdir = (int (*)(const char*, mode_t))next("mkdir");
    if (is_under_outbound(AT_FDCWD, path) && fault_now("mkdir", path, 0, 0, -1, NULL)) return -1;
    return real_mkdir(path, mode);
}

int mkdirat(int directory, const char* path, mode_t mode)
{
    static int (*real_mkdirat)(int, const char*, mode_t);
    if (!real_mkdirat) real_mkdirat = (int (*)(int, const char*, mode_t))next("mkdirat");
    if (is_under_outbound(directory, path) && fault_now("mkdirat", path, 0, 0, -1, NULL)) return -1;
    return real_mkdirat(directory, path, mode);
}
