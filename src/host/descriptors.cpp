// The process's file descriptors at start-up: the three standard ones made
// sure of, and a shortage of descriptors told as what it is.
#include "host/host_internal.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

bool descriptors_exhausted(int error)
{
    return error == EMFILE || error == ENFILE;
}

std::string descriptor_shortage(std::string_view purpose, int error)
{
    std::string cause = "out of file descriptors: none is left for ";
    cause += purpose;
    cause += " (";
    cause += std::strerror(error);
    rlimit limit{};
    if (error == EMFILE && getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        cause += "; the open-file limit, ulimit -n, is " + std::to_string(limit.rlim_cur);
    cause += ")";
    return cause;
}
