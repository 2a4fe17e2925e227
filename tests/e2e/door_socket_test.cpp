// The check of the socket a door32.sys names, against the descriptors a
// misconfigured BBS could pass instead; network sockets only on loopback.
#include "cterm.h"

#include "host/door_connection.h"

#include <gtest/gtest.h>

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
    int listening = open_fds.keep(socket(AF_INET, SOCK_STREAM, 0));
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

} // namespace
