// The call log: one line per call, each in one write, so that the nodes
// sharing a log never interleave; the caller's name and every other field
// from outside are sanitised, so that no line can be forged.
#include "door/door.h"

#include "host/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr mode_t log_file_mode = 0640;

constexpr std::string_view outcome_names[] = {
    "saved", "declined", "hang-up", "time-out", "error", "break", "signal",
};
static_assert(std::size(outcome_names) == static_cast<size_t>(CallOutcome::signal) + 1);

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

// The log goes to standard error only when that is not the caller's
// connection (inetd and socat put the connection on 0, 1 and 2) or the
// terminal the screen is drawn on.
int log_destination()
{
    if (door_call.log_fd >= 0) return door_call.log_fd;
    if (fcntl(STDERR_FILENO, F_GETFD) < 0) return -1;
    for (int drawn : {connection.fd, STDIN_FILENO, STDOUT_FILENO})
        if (same_file(STDERR_FILENO, drawn)) return -1;
    return STDERR_FILENO;
}

} // namespace

std::string open_call_log(const std::string& path)
{
    if (path.empty()) return "";
    door_call.log_fd =
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, log_file_mode);
    if (door_call.log_fd >= 0) return "";
    return "cannot open the log " + path + ": " + std::strerror(errno);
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

std::string format_call_log_line(const CallRecord& record)
{
    std::string line = "zov-net: start=" + wall_clock_text(record.start);
    line += " end=" + wall_clock_text(record.end);
    line += " node=" + std::to_string(record.node);
    line += " caller=\"" + sanitised_for_log(record.caller) + "\"";
    if (!record.alias.empty()) line += " alias=\"" + sanitised_for_log(record.alias) + "\"";
    if (!record.peer.empty()) line += " peer=" + sanitised_for_log(record.peer);
    line += " outcome=";
    line += outcome_names[static_cast<size_t>(record.outcome)];
    if (!record.file.empty()) line += " file=\"" + sanitised_for_log(record.file) + "\"";
    if (!record.detail.empty()) line += " reason=\"" + sanitised_for_log(record.detail) + "\"";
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

void write_call_log_line(const CallRecord& record)
{
    int fd = log_destination();
    if (fd < 0) return;
    std::string line = format_call_log_line(record);
    // One write per line, so that the nodes sharing a log never interleave.
    write_all(fd, line.data(), line.size());
}
