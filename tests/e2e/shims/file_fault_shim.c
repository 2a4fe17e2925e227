/* Faults on the application file, loaded into the program with LD_PRELOAD.
 * The shim follows the descriptors opened on a file named ZOV-NET.APP, or on
 * the hidden temporary file it is written as (.ZOV-NET.APP.<random>), and
 * makes one call on them fail, or the rename of the temporary file to
 * ZOV-NET.APP, as the environment says:
 *   ZOV_FILE_FAULT        "write", "fsync", "close" or "rename"
 *   ZOV_FILE_FAULT_ERRNO  the error number the call fails with
 *   ZOV_FILE_FAULT_SKIP   how many such calls succeed first (default 0)
 * A failing close still closes the descriptor, as the kernel's does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#define TRACKED_LIMIT 1024

static const char application_file[] = "ZOV-NET.APP";
static const char temporary_prefix[] = ".ZOV-NET.APP.";
static char tracked[TRACKED_LIMIT];
static int calls_seen;

static void* next(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

static const char* base_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static int is_application_file(const char* path)
{
    const char* base = base_name(path);
    return strcmp(base, application_file) == 0 ||
           strncmp(base, temporary_prefix, sizeof temporary_prefix - 1) == 0;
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

/* Every open is followed, by the file's name. */
static int open_through_shim(const char* call, int directory, const char* path, int flags,
                             mode_t mode)
{
    (void)call;
    static int (*real_openat)(int, const char*, int, ...);
    if (!real_openat) real_openat = (int (*)(int, const char*, int, ...))next("openat");
    int fd = real_openat(directory, path, flags, mode);
    follow(fd, path);
    return fd;
}

#include "open_calls.h"

/* The rename onto ZOV-NET.APP is a call of its own, on no descriptor. */
int renameat(int from_directory, const char* from, int to_directory, const char* to)
{
    static int (*real_renameat)(int, const char*, int, const char*);
    if (!real_renameat)
        real_renameat = (int (*)(int, const char*, int, const char*))next("renameat");
    const char* fault = getenv("ZOV_FILE_FAULT");
    if (fault != NULL && strcmp(fault, "rename") == 0 &&
        strcmp(base_name(to), application_file) == 0) {
        const char* skip = getenv("ZOV_FILE_FAULT_SKIP");
        if (calls_seen++ >= (skip ? atoi(skip) : 0)) {
            const char* number = getenv("ZOV_FILE_FAULT_ERRNO");
            errno = number ? atoi(number) : EIO;
            return -1;
        }
    }
    return real_renameat(from_directory, from, to_directory, to);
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
