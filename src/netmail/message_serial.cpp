// The MSGID serial: one counter file in the outbound, locked while it is
// read and written, so that every door node sharing the outbound gets its
// own serial, also within one second.
#include "netmail/netmail_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace {

constexpr size_t longest_serial_read = 32;

} // namespace

// The next serial: at least the time in seconds, and above every serial
// given before from this outbound, so that callers at the same second on
// many nodes each get their own. The counter file is locked while it is
// read and written, and synced.
bool next_serial(const std::string& outbound, time_t now, RetryPause pause, uint32_t& serial,
                 std::string& error)
{
    std::string path = outbound + "/" + std::string(serial_file_name);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, new_file_mode);
    if (fd < 0) {
        error = "cannot open " + path + ": " + cause_of(errno);
        return false;
    }
    for (int waited = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; waited += busy_retry_step_ms) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || waited >= busy_retry_limit_ms || !pause(busy_retry_step_ms)) {
            error = "cannot lock " + path + ": " + cause_of(errno);
            close(fd);
            return false;
        }
    }
    char buffer[longest_serial_read] = {};
    ssize_t got = pread(fd, buffer, sizeof buffer - 1, 0);
    uint32_t last = 0;
    bool known = false;
    if (got > 0) {
        auto [end, problem] = std::from_chars(buffer, buffer + got, last, 16);
        known = problem == std::errc() && end != buffer;
    }
    uint32_t clock = static_cast<uint32_t>(now);
    serial = known && last >= clock ? last + 1 : clock;
    std::string text = hex_digits(serial, 8) + "\n";
    bool stored = pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
                  ftruncate(fd, static_cast<off_t>(text.size())) == 0 && fsync(fd) == 0;
    int store_error = errno;
    close(fd);
    if (!stored) {
        error = "cannot write " + path + ": " + cause_of(store_error);
        return false;
    }
    return true;
}
