// The one loop that writes a whole buffer: every write of the program to a
// descriptor goes through it, including the crash handler's.
#include "host/host_internal.h"

#include <cerrno>
#include <unistd.h>

WriteResult write_all(int fd, const void* bytes, size_t count)
{
    const auto* at = static_cast<const char*>(bytes);
    WriteResult result;
    while (result.written < count) {
        ssize_t written = write(fd, at + result.written, count - result.written);
        if (written > 0) {
            result.written += static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        result.error = written < 0 ? errno : ENOSPC;
        return result;
    }
    return result;
}
