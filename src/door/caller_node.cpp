// The node of a call that no drop file numbers (--inetd): the lowest one
// free, taken with an advisory lock on a file per node in the output
// folder. The kernel lets a lock go when its process ends, however it ends,
// so a call that crashed or was killed never keeps its node, and no stale
// file needs cleaning.
#include "door/door.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// What the umask allows, so that every node of the hub's account can take
// the lock; the lock needs the file only open for reading.
constexpr mode_t node_lock_mode = 0666;

} // namespace

std::string node_lock_name(int node)
{
    return ".node" + std::to_string(node) + ".lock";
}

std::string claim_lowest_free_node(int folder_fd, int& node, int& lock_fd)
{
    for (int candidate = 1; candidate <= highest_node_number; ++candidate) {
        std::string name = node_lock_name(candidate);
        // Never through a link, and never waiting on a FIFO put there.
        int fd = openat(folder_fd, name.c_str(),
                        O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        node_lock_mode);
        if (fd < 0) return name + ": " + std::strerror(errno);
        struct stat status {};
        if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            close(fd);
            return name + ": not a plain file";
        }
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            node = candidate;
            lock_fd = fd;
            return "";
        }
        int error = errno;
        close(fd);
        if (error != EWOULDBLOCK) return name + ": " + std::strerror(error);
    }
    return "every node from 1 to " + std::to_string(highest_node_number) + " is taken";
}
