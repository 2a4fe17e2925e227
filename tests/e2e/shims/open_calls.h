/* The C library's open calls, for a fault shim that follows descriptors by
 * the files they were opened on: each call hands its arguments to the
 * shim's own open_through_shim, which opens the file and follows the
 * descriptor. The name passed is the call's family ("open" or "openat").
 * Included once, by the shim's .c file, after the shim declares
 *   static int open_through_shim(const char* call, int directory,
 *                                const char* path, int flags, mode_t mode); */
#ifndef ZOV_SHIM_OPEN_CALLS_H
#define ZOV_SHIM_OPEN_CALLS_H

#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

/* The mode argument comes only with O_CREAT or O_TMPFILE; O_TMPFILE holds
 * O_DIRECTORY's bit, so only all of its bits name it. */
static mode_t mode_argument(int flags, va_list arguments)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_through_shim("open", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_through_shim("open", AT_FDCWD, path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_through_shim("openat", directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_through_shim("openat", directory, path, flags, mode);
}

#endif
