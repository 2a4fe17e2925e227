/* Faults on the door's call log, loaded into the program with LD_PRELOAD.
 * The shim follows the descriptors opened on the path ZOV_LOG_FAULT_PATH
 * names and does what ZOV_LOG_FAULT says:
 *   "cut"    the first write there takes only ZOV_LOG_FAULT_CUT bytes of
 *            what it is given and the next fails with ENOSPC, as on a disk
 *            that fills mid-line; later writes go through, as once another
 *            process has freed a little room
 *   "stall"  a poll for room there that finds none at once returns as if
 *            its whole limit had passed, and the calling thread's monotonic
 *            clock moves on by that limit, so that a bound of seconds on a
 *            log whose reader stopped passes in no time; each such poll's
 *            limit is appended as a line to ZOV_LOG_FAULT_TRACE
 *   "trickle" a reader that takes ZOV_LOG_FAULT_CUT bytes every
 *            ZOV_LOG_FAULT_STEP ms: a write there takes that many when room
 *            has come and fails with EAGAIN otherwise, and a poll for room
 *            moves the thread's clock on by the step (room has come) or by
 *            its own limit when that is shorter (none has); each move is
 *            traced as "stall" traces it */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define TRACKED_LIMIT 1024

static char tracked[TRACKED_LIMIT];
static int writes_seen;
/* Whether the trickling reader has made room for the next write. */
static int room_made = 1;
/* How far this thread's monotonic clock is ahead of the system's. */
static __thread int64_t clock_ahead_ms;

static void* next(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

static int fault_is(const char* name)
{
    const char* fault = getenv("ZOV_LOG_FAULT");
    return fault != NULL && strcmp(fault, name) == 0;
}

static void follow(int fd, const char* path)
{
    const char* log = getenv("ZOV_LOG_FAULT_PATH");
    if (fd >= 0 && fd < TRACKED_LIMIT) tracked[fd] = (char)(log && strcmp(path, log) == 0);
}

static int is_tracked(int fd)
{
    return fd >= 0 && fd < TRACKED_LIMIT && tracked[fd];
}

static int open_followed(int directory, const char* path, int flags, mode_t mode)
{
    static int (*real_openat)(int, const char*, int, ...);
    if (!real_openat) real_openat = (int (*)(int, const char*, int, ...))next("openat");
    int fd = real_openat(directory, path, flags, mode);
    follow(fd, path);
    return fd;
}

static int open_through_shim(const char* call, int directory, const char* path, int flags,
                             mode_t mode)
{
    (void)call;
    return open_followed(directory, path, flags, mode);
}

#include "open_calls.h"

int close(int fd)
{
    static int (*real_close)(int);
    if (!real_close) real_close = (int (*)(int))next("close");
    if (fd >= 0 && fd < TRACKED_LIMIT) tracked[fd] = 0;
    return real_close(fd);
}

ssize_t write(int fd, const void* bytes, size_t count)
{
    static ssize_t (*real_write)(int, const void*, size_t);
    if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))next("write");
    if (is_tracked(fd) && fault_is("trickle")) {
        if (!room_made) {
            errno = EAGAIN;
            return -1;
        }
        room_made = 0;
        size_t taken = (size_t)atoi(getenv("ZOV_LOG_FAULT_CUT"));
        return real_write(fd, bytes, taken < count ? taken : count);
    }
    if (!is_tracked(fd) || !fault_is("cut")) return real_write(fd, bytes, count);
    ++writes_seen;
    if (writes_seen == 1) {
        const char* cut = getenv("ZOV_LOG_FAULT_CUT");
        size_t taken = cut ? (size_t)atoi(cut) : 0;
        return real_write(fd, bytes, taken < count ? taken : count);
    }
    if (writes_seen == 2) {
        errno = ENOSPC;
        return -1;
    }
    return real_write(fd, bytes, count);
}

static void trace_wait(int milliseconds)
{
    const char* trace_path = getenv("ZOV_LOG_FAULT_TRACE");
    if (trace_path == NULL) return;
    static ssize_t (*real_write)(int, const void*, size_t);
    if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))next("write");
    int fd = open_followed(AT_FDCWD, trace_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[32];
    int length = snprintf(line, sizeof line, "%d\n", milliseconds);
    if (real_write(fd, line, (size_t)length) < 0) {
    }
    close(fd);
}

int poll(struct pollfd* entries, nfds_t count, int timeout)
{
    static int (*real_poll)(struct pollfd*, nfds_t, int);
    if (!real_poll) real_poll = (int (*)(struct pollfd*, nfds_t, int))next("poll");
    int for_log_room = 0;
    for (nfds_t at = 0; at < count; ++at)
        if (is_tracked(entries[at].fd) && (entries[at].events & POLLOUT)) for_log_room = 1;
    if (for_log_room && fault_is("trickle") && timeout > 0) {
        int step = atoi(getenv("ZOV_LOG_FAULT_STEP"));
        int waited = step < timeout ? step : timeout;
        clock_ahead_ms += waited;
        trace_wait(waited);
        room_made = step <= timeout;
        for (nfds_t at = 0; at < count; ++at)
            entries[at].revents = room_made && is_tracked(entries[at].fd) ? POLLOUT : 0;
        return room_made;
    }
    if (!for_log_room || !fault_is("stall") || timeout <= 0)
        return real_poll(entries, count, timeout);
    int ready = real_poll(entries, count, 0);
    if (ready != 0) return ready;
    clock_ahead_ms += timeout;
    trace_wait(timeout);
    return 0;
}

int clock_gettime(clockid_t clock, struct timespec* now)
{
    static int (*real_clock_gettime)(clockid_t, struct timespec*);
    if (!real_clock_gettime)
        real_clock_gettime = (int (*)(clockid_t, struct timespec*))next("clock_gettime");
    int result = real_clock_gettime(clock, now);
    if (result != 0 || clock != CLOCK_MONOTONIC || clock_ahead_ms == 0) return result;
    int64_t nanoseconds = (int64_t)now->tv_nsec + (clock_ahead_ms % 1000) * 1000000;
    now->tv_sec += (time_t)(clock_ahead_ms / 1000 + nanoseconds / 1000000000);
    now->tv_nsec = (long)(nanoseconds % 1000000000);
    return 0;
}
