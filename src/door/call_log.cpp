// The call log: one line per call, each in one write, so that the nodes
// sharing a log never interleave; the caller's name and every other field
// from outside are sanitised, so that no line can be forged.
#include "door/door.h"

#include "host/host.h"
#include "runtime/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr mode_t log_file_mode = 0666; // the kernel applies the user's umask
// How long the log may take no part of the line (a FIFO whose reader has
// stopped) before the line is given up: the application file's bound.
constexpr int log_stall_limit_ms = default_write_stall_limit_ms;

constexpr std::string_view outcome_names[] = {
    "saved", "declined", "hang-up", "time-out", "error", "break", "signal", "crash",
};
static_assert(std::size(outcome_names) == static_cast<size_t>(CallOutcome::crash) + 1);

constexpr std::string_view reason_opening = " reason=\"";
constexpr std::string_view reason_closing = "\"";

std::string wall_clock_text(time_t when)
{
    struct tm parts {};
    gmtime_r(&when, &parts);
    char text[32];
    size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, length);
}

bool same_file(int first, int second)
{
    struct stat a {};
    struct stat b {};
    if (first < 0 || second < 0 || fstat(first, &a) != 0 || fstat(second, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether standard error is open and neither the caller's connection
// (inetd and socat put the connection on 0, 1 and 2) nor the terminal the
// screen is drawn on.
bool standard_error_apart()
{
    if (fcntl(STDERR_FILENO, F_GETFD) < 0) return false;
    // The caller's socket counts before the connection is opened on it.
    for (int drawn : {connection.fd, door_call.socket_fd, STDIN_FILENO, STDOUT_FILENO})
        if (same_file(STDERR_FILENO, drawn)) return false;
    return true;
}

// The log goes to standard error only when that is apart from the caller.
int log_destination()
{
    if (door_call.log_fd >= 0) return door_call.log_fd;
    return standard_error_apart() ? STDERR_FILENO : -1;
}

// Writes what the log takes of the bytes, waiting for room while it takes
// some within the bound; a termination signal ends the waiting. Returns
// the count written; error is 0 when that is all of them.
size_t write_within_bound(int fd, std::string_view bytes, int& error)
{
    error = 0;
    size_t done = 0;
    int64_t deadline = monotonic_ms() + log_stall_limit_ms;
    while (done < bytes.size()) {
        WriteResult result = write_all(fd, bytes.data() + done, bytes.size() - done);
        done += result.written;
        if (result.error == 0) break;
        if (result.error != EAGAIN && result.error != EWOULDBLOCK) {
            error = result.error;
            break;
        }
        if (result.written > 0) deadline = monotonic_ms() + log_stall_limit_ms;
        int64_t left = deadline - monotonic_ms();
        if (left <= 0 || pending_termination_signal != 0) {
            error = ETIMEDOUT;
            break;
        }
        pollfd entries[] = {{fd, POLLOUT, 0}, {signal_wake_fd(), POLLIN, 0}};
        poll_host(std::span(entries, entries[1].fd >= 0 ? 2 : 1), static_cast<int>(left));
        // The program is ending: a signal only wakes the wait (the pipe is
        // drained so that it does not wake it again); a termination signal
        // ends it at the next look.
        if (entries[1].revents != 0) take_host_signals();
    }
    return done;
}

// What became of a line the log did not take, on standard error, with the
// line itself, so that the SysOp keeps the call's record.
void report_log_failure(int fd, std::string_view line, size_t written, int error)
{
    door_call.log_failed = true;
    if (fd == STDERR_FILENO || !standard_error_apart()) return;
    std::string text = "zov-net: the call's line ";
    text += written > 0 ? "was cut short (" + std::to_string(written) + " of " +
                              std::to_string(line.size()) + " bytes) in the log "
                        : "was not written to the log ";
    text += door_call.options.log_path + ": ";
    text += error == ETIMEDOUT
                ? "it took nothing for " + std::to_string(log_stall_limit_ms / 1000) + " s"
                : std::strerror(error);
    text += "; the line was:\n";
    text += line; // ends with its own line end
    write_all(STDERR_FILENO, text.data(), text.size());
}

} // namespace

std::string open_call_log(const std::string& path)
{
    if (path.empty()) return "";
    // Without waiting, so that a FIFO nobody reads is refused at once rather
    // than holding the call in its open; never through a link, which another
    // account may have put in a shared log directory to aim the line at a
    // file of its choosing.
    door_call.log_fd =
        open(path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW,
             log_file_mode);
    if (door_call.log_fd >= 0) return "";
    std::string cause = "cannot open the log " + path + ": ";
    if (errno == ELOOP) return cause + "it is a symbolic link, which is not followed";
    if (errno == ENXIO) return cause + "it is a FIFO that no process reads";
    return cause + std::strerror(errno);
}

namespace {

// A path of the host the causes name, and how the caller's text names it
// when it begins the cause; elsewhere it follows the word for what it is
// ("the log PATH") and is left out with its blank.
struct HostPath {
    std::string path;
    std::string_view role;
};

bool ends_a_path(std::string_view text, size_t at)
{
    return at == text.size() || std::string_view(" :;,)").find(text[at]) != std::string_view::npos;
}

} // namespace

std::string cause_for_standard_error(std::string_view cause)
{
    if (standard_error_apart()) return std::string(cause);
    const DoorOptions& options = door_call.options;
    std::vector<HostPath> paths = {{options.drop_file_path, "the drop file"},
                                   {options.log_path, "the log"},
                                   {caller_folder_parent(), "the folder"},
                                   {door_call.folder, "the caller's folder"}};
    // The longest first: the drop file's path holds its folder's.
    std::sort(paths.begin(), paths.end(),
              [](const HostPath& a, const HostPath& b) { return a.path.size() > b.path.size(); });
    std::string text(cause);
    for (const HostPath& host : paths) {
        if (host.path.empty()) continue;
        for (size_t at = text.find(host.path); at != std::string::npos;
             at = text.find(host.path, at)) {
            size_t end = at + host.path.size();
            if (!ends_a_path(text, end)) {
                at = end;
                continue;
            }
            if (at == 0) {
                text.replace(0, end, host.role);
                at = host.role.size();
            } else if (text[at - 1] == ' ') {
                text.erase(at - 1, end - at + 1);
                at -= 1;
            } else {
                at = end;
            }
        }
    }
    return text;
}

std::string sanitised_for_log(std::string_view text)
{
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        auto byte = static_cast<uint8_t>(c);
        if (byte >= ' ' && byte < 127 && c != '"' && c != '\\') {
            out += c;
            continue;
        }
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

namespace {

// The line in three pieces: up to the end's moment, from there up to the
// reason, and after the reason.
std::string line_start(const CallRecord& record)
{
    return "zov-net: start=" + wall_clock_text(record.start) + " end=";
}

std::string fields_before_reason(const CallRecord& record)
{
    std::string line = " node=" + std::to_string(record.node);
    line += " caller=\"" + sanitised_for_log(record.caller) + "\"";
    if (!record.alias.empty()) line += " alias=\"" + sanitised_for_log(record.alias) + "\"";
    if (!record.peer.empty()) line += " peer=" + sanitised_for_log(record.peer);
    line += " outcome=";
    line += outcome_names[static_cast<size_t>(record.outcome)];
    if (!record.file.empty()) line += " file=\"" + sanitised_for_log(record.file) + "\"";
    return line;
}

std::string fields_after_reason(const CallRecord& record)
{
    std::string line;
    if (!record.netmail.empty()) line += " netmail=" + record.netmail;
    if (!record.netmail_file.empty())
        line += " netmail_file=\"" + sanitised_for_log(record.netmail_file) + "\"";
    if (!record.message_id.empty())
        line += " msgid=\"" + sanitised_for_log(record.message_id) + "\"";
    if (!record.netmail_reason.empty())
        line += " netmail_reason=\"" + sanitised_for_log(record.netmail_reason) + "\"";
    if (!record.netmail_note.empty())
        line += " netmail_note=\"" + sanitised_for_log(record.netmail_note) + "\"";
    line += '\n';
    return line;
}

} // namespace

std::string format_call_log_line(const CallRecord& record)
{
    std::string line = line_start(record) + wall_clock_text(record.end);
    line += fields_before_reason(record);
    if (!record.detail.empty()) {
        line += reason_opening;
        line += sanitised_for_log(record.detail);
        line += reason_closing;
    }
    return line + fields_after_reason(record);
}

void write_call_log_line_on_crash(const CallRecord& record)
{
    std::string before_cause = fields_before_reason(record) + std::string(reason_opening);
    std::string after_cause = std::string(reason_closing) + fields_after_reason(record);
    int fd = log_destination();
    if (fd < 0 || !log_line_on_crash(fd, {line_start(record), before_cause, after_cause}))
        forget_log_line_on_crash();
}

void write_call_log_line(const CallRecord& record)
{
    int fd = log_destination();
    if (fd < 0) return;
    std::string line = format_call_log_line(record);
    // One write per line, so that the nodes sharing a log never interleave.
    int error = 0;
    size_t written = write_within_bound(fd, line, error);
    if (error == 0) return;
    // A cut line is ended where the log takes one byte more, so that the
    // next node's line never joins it.
    if (written > 0) {
        ssize_t ended = write(fd, "\n", 1);
        (void)ended;
    }
    report_log_failure(fd, line, written, error);
}
