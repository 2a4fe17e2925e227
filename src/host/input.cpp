// Reading the connection, its state for the wait above, and the one poll
// that every wait blocks in, over the descriptors the wait gives it.
#include "host/host_internal.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace {

bool terminal_gone = false;

} // namespace

int64_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool input_redirected()
{
    return !connection.stdin_is_connection;
}

int input_fd()
{
    if (input_redirected()) return STDIN_FILENO;
    if (connection.fd < 0 || terminal_gone) return -1;
    return connection.fd;
}

bool terminal_hung_up()
{
    return terminal_gone;
}

bool input_readable_now()
{
    int fd = input_fd();
    if (fd < 0) return false;
    if (connection.operations->hung_up()) return true; // the next read reports the end
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        int ready = poll(&entry, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

long read_descriptor(int fd, char* buffer, size_t size)
{
    for (;;) {
        ssize_t count = read(fd, buffer, size);
        if (count > 0) return static_cast<long>(count);
        // A read the terminal's stop signal cut short: nothing now; the
        // wait takes the stop first.
        if (count < 0 && errno == EINTR) return 0;
        if (count < 0 && errno == EAGAIN) return 0;
        return -1;
    }
}

long read_input(char* buffer, size_t size)
{
    int fd = input_fd();
    if (fd < 0) return -1;
    if (input_redirected()) return read_descriptor(fd, buffer, size);
    long count = connection.operations->read(buffer, size);
    // The connection closed under us is never read again.
    if (count < 0) terminal_gone = true;
    return count;
}

void note_input_hung_up()
{
    terminal_gone = true;
}

bool connection_hung_up()
{
    return connection.operations->hung_up();
}

int connection_output_fd()
{
    return connection.output_fd;
}

int connection_output_time_left(int64_t now_ms)
{
    return connection.operations->output_time_left(now_ms);
}

void flush_connection_output()
{
    connection.operations->flush_output();
}

int poll_host(std::span<pollfd> entries, int timeout_ms)
{
    if (entries.empty() && timeout_ms < 0) return 0; // nothing could ever end this wait
    int ready = poll(entries.data(), static_cast<nfds_t>(entries.size()), timeout_ms);
    if (ready < 0) {
        for (pollfd& entry : entries)
            entry.revents = 0;
        return -1;
    }
    return ready;
}
