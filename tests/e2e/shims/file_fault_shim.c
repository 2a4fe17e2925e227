/* Faults on the application file, loaded into the program with LD_PRELOAD.
 * The shim follows the descriptors opened on a file named ZOV-NET.APP and
 * makes one call on them fail, as the environment says:
 *   ZOV_FILE_FAULT        "write", "fsync" or "close"
 *   ZOV_FILE_FAULT_ERRNO  the error number the call fails with
 *   ZOV_FILE_FAULT_SKIP   how many such calls succeed first (default 0)
 * A failing close still closes the descriptor, as the kernel's does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#define TRACKED_LIMIT 1024

static const char application_file[] = "ZOV-NET.APP";
static char tracked[TRACKED_LIMIT];
static int calls_seen;

static void* next(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

static int is_application_file(const char* path)
{
    const char* base = strrchr(path, '/');
    return strcmp(base ? base + 1 : path, application_file) == 0;
}

static void follow(int fd, const char* path)
{
    if (fd >= 0 && fd < TRACKED_LIMIT) tracked[fd] = (char)is_application_file(path);
}

static int is_tracked(int fd)
{
    return fd >= 0 && fd < TRACKED_LIMIT && tracked[fd];
}

/* Whether this call on a tracked descriptor is the one that fails; errno is
 * set when it is. */
static int fault_now(const char* call, int fd)
{
    const char* fault = getenv("ZOV_FILE_FAULT");
    if (!is_tracked(fd) || fault == NULL || strcmp(fault, call) != 0) return 0;
    const char* skip = getenv("ZOV_FILE_FAULT_SKIP");
    if (calls_seen++ < (skip ? atoi(skip) : 0)) return 0;
    const char* number = getenv("ZOV_FILE_FAULT_ERRNO");
    errno = number ? atoi(number) : EIO;
    return 1;
}

static mode_t mode_argument(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
}

int open(const char* path, int flags, ...)
{
    static int (*real_open)(const char*, int, ...);
    if (!real_open) real_open = (int (*)(const char*, int, ...))next("open");
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    int fd = real_open(path, flags, mode);
    follow(fd, path);
    return fd;
}

int open64(const char* path, int flags, ...)
{
    static int (*real_open64)(const char*, int, ...);
    if (!real_open64) real_open64 = (int (*)(const char*, int, ...))next("open64");
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    int fd = real_open64(path, flags, mode);
    follow(fd, path);
    return fd;
}

ssize_t write(int fd, const void* bytes, size_t count)
{
    static ssize_t (*real_write)(int, const void*, size_t);
    if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))next("write");
    if (fault_now("write", fd)) return -1;
    return real_write(fd, bytes, count);
}

int fsync(int fd)
{
    static int (*real_fsync)(int);
    if (!real_fsync) real_fsync = (int (*)(int))next("fsync");
    if (fault_now("fsync", fd)) return -1;
    return real_fsync(fd);
}

int close(int fd)
{
    static int (*real_close)(int);
    if (!real_close) real_close = (int (*)(int))next("close");
    int fails = fault_now("close", fd);
    int error = errno;
    if (fd >= 0 && fd < TRACKED_LIMIT) tracked[fd] = 0;
    int result = real_close(fd);
    if (!fails) return result;
    errno = error;
    return -1;
}
