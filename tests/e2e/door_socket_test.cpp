// The check of the socket a door32.sys names, against the descriptors a
// misconfigured BBS could pass instead; network sockets only on loopback.
#include "cterm.h"

#include "host/door_connection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

struct Descriptors {
    std::vector<int> fds;
    ~Descriptors()
    {
        for (int fd : fds)
            close(fd);
    }
    int keep(int fd)
    {
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
};

TEST(DoorSocket, TakesOnlyAConnectedStreamSocket)
{
    Descriptors open_fds;
    int stream[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
    open_fds.keep(stream[0]);
    open_fds.keep(stream[1]);
    int datagram[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, datagram), 0);
    open_fds.keep(datagram[0]);
    open_fds.keep(datagram[1]);
    int pipe_ends[2] = {-1, -1};
    ASSERT_EQ(pipe(pipe_ends), 0);
    open_fds.keep(pipe_ends[0]);
    open_fds.keep(pipe_ends[1]);
    int unconnected = open_fds.keep(socket(AF_INET, SOCK_STREAM, 0));
    int file = open_fds.keep(open("/dev/null", O_RDONLY));
    e2e::LoopbackListener listener;
    ASSERT_TRUE(listener.listening());
    int tcp_client = open_fds.keep(e2e::connect_loopback(listener.port()));
    int tcp_accepted = open_fds.keep(listener.accept_one(std::chrono::seconds(5)));
    ASSERT_GE(tcp_client, 0);
    ASSERT_GE(tcp_accepted, 0);
    // A listening socket bound on loopback, so that the test never listens
    // on every address of the machine.
    int listening = open_fds.keep(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback), 0);
    ASSERT_EQ(listen(listening, 1), 0);
    int closed = dup(file);
    close(closed);

    struct Case {
        const char* name;
        int fd;
        std::string expected; // part of the answer; empty: accepted
    };
    const Case cases[] = {
        {"an accepted TCP connection", tcp_accepted, ""},
        {"a connected Unix stream socket", stream[0], ""},
        {"a listening socket", listening, "is not connected"},
        {"a datagram socket", datagram[0], "is not a stream socket"},
        {"a pipe", pipe_ends[0], "is not a socket"},
        {"a device", file, "is not a socket"},
        {"a stream socket never connected", unconnected, "is not connected"},
        {"a closed descriptor", closed, "is not an open descriptor"},
        {"a negative handle", -1, "is not an open descriptor"},
    };
    for (const Case& c : cases) {
        std::string answer = check_door_socket(c.fd);
        if (c.expected.empty()) {
            EXPECT_EQ(answer, "") << c.name;
        } else {
            EXPECT_NE(answer.find(c.expected), std::string::npos) << c.name << ": " << answer;
            EXPECT_EQ(answer.rfind("handle " + std::to_string(c.fd), 0), 0u) << answer;
        }
    }
}

// An IPv6 listener on the loopback address given (::1, or IPv4's loopback
// as ::ffff:127.0.0.1 so that IPv4 clients reach it), and a connection to it
// from the family given; the accepted end, or -1 when the host has no IPv6.
struct Ipv6Call {
    Descriptors fds;
    int accepted = -1;
    int client_port = 0;

    Ipv6Call(const char* listen_address, int client_family)
    {
        int listener = fds.keep(socket(AF_INET6, SOCK_STREAM, 0));
        int both = 0;
        setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        inet_pton(AF_INET6, listen_address, &address.sin6_addr);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        int client = fds.keep(socket(client_family, SOCK_STREAM, 0));
        int connected = -1;
        if (client_family == AF_INET6) {
            connected = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in ipv4{};
            ipv4.sin_family = AF_INET;
            ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ipv4.sin_port = address.sin6_port;
            connected = connect(client, reinterpret_cast<sockaddr*>(&ipv4), sizeof ipv4);
        }
        sockaddr_storage own{};
        length = sizeof own;
        if (connected != 0 || getsockname(client, reinterpret_cast<sockaddr*>(&own), &length) != 0)
            return;
        client_port = ntohs(reinterpret_cast<sockaddr_in&>(own).sin_port);
        accepted = fds.keep(accept(listener, nullptr, nullptr));
    }
};

// The caller's address as the call log names it, for each family a listener
// can hand over; nothing for a local socket.
TEST(DoorSocket, PeerIsNamedByAddressAndPort)
{
    e2e::LoopbackListener listener;
    ASSERT_TRUE(listener.listening());
    Descriptors fds;
    int client = fds.keep(e2e::connect_loopback(listener.port()));
    int accepted = fds.keep(listener.accept_one(std::chrono::seconds(5)));
    sockaddr_in own{};
    socklen_t length = sizeof own;
    ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&own), &length), 0);
    EXPECT_EQ(describe_socket_peer(accepted), "127.0.0.1:" + std::to_string(ntohs(own.sin_port)));

    Ipv6Call mapped("::ffff:127.0.0.1", AF_INET);
    ASSERT_GE(mapped.accepted, 0);
    EXPECT_EQ(describe_socket_peer(mapped.accepted),
              "127.0.0.1:" + std::to_string(mapped.client_port));
    Ipv6Call ipv6("::1", AF_INET6);
    if (ipv6.accepted >= 0) {
        EXPECT_EQ(describe_socket_peer(ipv6.accepted), "[::1]:" + std::to_string(ipv6.client_port));
    }

    int pair[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fds.keep(pair[0]);
    fds.keep(pair[1]);
    EXPECT_EQ(describe_socket_peer(pair[0]), "");
    EXPECT_EQ(describe_socket_peer(-1), "");
}

} // namespace
