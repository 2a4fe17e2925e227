// The process's file descriptors at start-up: the three standard ones made
// sure of.
#include "host/host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr const char null_device[] = "/dev/null";

} // namespace

std::string open_missing_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Every descriptor below fd is open by now, so the open takes fd itself.
        int opened = open(null_device, fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened == fd) continue;
        if (opened >= 0) close(opened);
        return std::string("standard descriptor ") + std::to_string(fd) + " is closed and " +
               null_device + " cannot be opened in its place";
    }
    return "";
}
