// The check of the descriptor a door32.sys names: it must be open, a
// socket, of the stream type and connected, or the door cannot reach its
// caller through it.
#include "host/door_connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

std::string check_door_socket(int fd)
{
    std::string name = "handle " + std::to_string(fd);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) return name + " is not an open descriptor";
    if (!S_ISSOCK(status.st_mode)) return name + " is not a socket";
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return name + " is not a stream socket";
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
        return name + " is not connected (" + std::strerror(errno) + ")";
    return {};
}
