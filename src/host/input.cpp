// Reading the connection and the one poll that every wait blocks in: the
// connection's input, the signal wake-up, the sound event, one descriptor
// of the caller's and one that output is held for, with the signals that
// woke it acted on and reported.
#include "host/host_internal.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int max_poll_fds = 6;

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
    return !connection.input_is_console;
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
        if (count < 0 && errno == EINTR) continue;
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

HostWake poll_host(const HostPoll& request)
{
    pollfd fds[max_poll_fds];
    int count = 0;
    int slots[max_poll_fds] = {-1, -1, -1, -1, -1, -1};
    auto add = [&](int which, int fd, short events) {
        if (fd < 0) return;
        slots[which] = count;
        fds[count++] = pollfd{fd, events, 0};
    };
    enum { input_slot, signal_slot, sound_slot, extra_slot, output_slot, caller_slot };
    // A held input is polled for no event: poll still reports its hang-up.
    add(input_slot, request.input_fd, request.input_held ? 0 : POLLIN);
    add(signal_slot, signal_wake_fd(), POLLIN);
    add(sound_slot, request.sound_fd, POLLIN);
    add(extra_slot, request.extra_fd, request.extra_events);
    add(output_slot, request.output_fd, POLLOUT);
    // Output the far end has not taken yet goes out as room comes, and
    // counts as a hang-up once it has waited past its bound.
    const ConnectionOperations& operations = *connection.operations;
    int output_left = operations.output_time_left(monotonic_ms());
    if (output_left >= 0) add(caller_slot, connection.output_fd, POLLOUT);
    int timeout_ms = request.timeout_ms;
    if (output_left >= 0 && (timeout_ms < 0 || output_left < timeout_ms)) timeout_ms = output_left;

    HostWake wake;
    // A caller who has gone is reported as input while input is read: its
    // read gives the end.
    if (operations.hung_up() && request.input_fd >= 0) {
        wake.input = true;
        return wake;
    }
    if (count == 0 && timeout_ms < 0) return wake; // nothing could ever end this wait
    int ready = poll(fds, static_cast<nfds_t>(count), timeout_ms);
    operations.flush_output();
    if (operations.hung_up() && request.input_fd >= 0) {
        wake.input = true;
        return wake;
    }
    if (ready <= 0) {
        wake.timed_out = ready == 0 && timeout_ms == request.timeout_ms;
        return wake;
    }
    auto woke = [&](int which) { return slots[which] >= 0 && fds[slots[which]].revents != 0; };
    if (woke(signal_slot)) wake.signals = handle_host_signals();
    if (woke(sound_slot)) {
        char buffer[64];
        ssize_t ignored = read(request.sound_fd, buffer, sizeof buffer);
        (void)ignored;
        wake.sound = true;
    }
    if (woke(input_slot)) {
        short events = fds[slots[input_slot]].revents;
        bool hung_up = (events & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (events & POLLIN) == 0;
        wake.hang_up = hung_up && !input_redirected();
        if (wake.hang_up) terminal_gone = true;
        wake.input = !request.input_held && !wake.hang_up;
    }
    wake.extra = woke(extra_slot);
    wake.output = woke(output_slot);
    return wake;
}
