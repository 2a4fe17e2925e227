// The check of the descriptor a door32.sys names: it must be open, a
// socket, of the stream type and connected, or the door cannot reach its
// caller through it. Also the caller's address, for the call log.
#include "host/door_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0) return {};
    int error = errno;
    // A connection the caller reset (or that timed out) before the door
    // started is no longer connected but keeps the error that ended it: the
    // caller's socket all the same, whose first read or write is the
    // hang-up. A socket that was never connected has no such error.
    int pending = 0;
    socklen_t pending_length = sizeof pending;
    if (error == ENOTCONN && getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pending_length) == 0 &&
        pending != 0)
        return {};
    return name + " is not connected (" + std::strerror(error) + ")";
}

std::string describe_socket_peer(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET) {
        const auto& address = reinterpret_cast<const sockaddr_in&>(peer);
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
    }
    if (peer.ss_family != AF_INET6) return {};
    const auto& address = reinterpret_cast<const sockaddr_in6&>(peer);
    std::string port = ":" + std::to_string(ntohs(address.sin6_port));
    // A listener on both families (systemd's ListenStream=PORT) sees an
    // IPv4 caller as ::ffff:a.b.c.d; the log names it as IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&address.sin6_addr)) {
        inet_ntop(AF_INET, &address.sin6_addr.s6_addr[12], text, sizeof text);
        return std::string(text) + port;
    }
    inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]" + port;
}
