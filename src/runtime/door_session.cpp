// A door call's session: the caller's own folder for the application file,
// the time the BBS left the caller and the idle limit (a notice on the
// screen, then the end as a hang-up), the closing screen held for a key,
// and one log line per call. All of it is off in a local run.
#include "runtime/door.h"

#include "console/console.h"
#include "host/host.h"
#include "runtime/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

DoorSession door_session;

namespace {

constexpr int64_t ms_per_second = 1000;
constexpr int64_t ms_per_minute = 60 * ms_per_second;
// A notice comes this long before the end, or half the idle limit when that
// is shorter; the end of a call's time is shown at least this long.
constexpr int64_t notice_lead_ms = ms_per_minute;
constexpr int64_t shortest_notice_ms = 5 * ms_per_second;
constexpr double longest_idle_minutes = 24 * 60;

// A caller folder whose name is taken gets "-2", "-3", ... up to this.
constexpr int folder_suffix_limit = 100;
// What the umask allows, as for the application file itself, so that mail
// software of another account can collect it; a umask of 077 keeps it private.
constexpr mode_t caller_folder_mode = 0777;
constexpr mode_t log_file_mode = 0640;

// The notice row: in the middle of the screen, so that an 80x24 client
// shows it too, bright white on red.
constexpr int notice_row = 12;
constexpr uint8_t notice_attribute = 0x4F;

constexpr std::string_view outcome_names[] = {
    "saved", "declined", "hang-up", "time-out", "error", "break", "signal",
};
static_assert(std::size(outcome_names) == static_cast<size_t>(CallOutcome::signal) + 1);

// The row under the notice while one is shown, and the notice itself.
struct NoticeOverlay {
    bool shown = false;
    FrameCell saved[frame_width];
    FrameCell drawn[frame_width];
};

NoticeOverlay overlay;

std::string wall_clock_text(time_t when)
{
    struct tm parts {};
    gmtime_r(&when, &parts);
    char text[32];
    size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, length);
}

int64_t seconds_until(int64_t moment, int64_t now)
{
    return std::max<int64_t>(0, (moment - now + ms_per_second - 1) / ms_per_second);
}

// Writes the text centred in the notice row, keeping what it covers.
void show_notice(std::string_view text)
{
    if (!overlay.shown) {
        std::copy(std::begin(text_screen.cells[notice_row - 1]),
                  std::end(text_screen.cells[notice_row - 1]), overlay.saved);
    }
    size_t shown = std::min<size_t>(text.size(), frame_width);
    size_t left = (frame_width - shown) / 2;
    for (size_t column = 0; column < frame_width; ++column) {
        char byte = column >= left && column < left + shown ? text[column - left] : ' ';
        overlay.drawn[column] = FrameCell{static_cast<uint8_t>(byte), notice_attribute};
    }
    std::copy(std::begin(overlay.drawn), std::end(overlay.drawn),
              text_screen.cells[notice_row - 1]);
    overlay.shown = true;
}

// Puts back the cells under the notice; a cell the screen has changed
// since is left as it now is.
void remove_notice()
{
    if (!overlay.shown) return;
    overlay.shown = false;
    FrameCell* row = text_screen.cells[notice_row - 1];
    for (int column = 0; column < frame_width; ++column) {
        if (row[column] == overlay.drawn[column]) row[column] = overlay.saved[column];
    }
}

std::string notice_text(SessionStep step, const SessionClock& clock, int64_t now)
{
    std::string text;
    if (step == SessionStep::warn_idle) {
        text = " No key for a while: press a key, or the call ends in ";
        text += std::to_string(seconds_until(idle_end_ms(clock), now));
    } else {
        text = " Your time on the BBS is nearly up: the call ends in ";
        text += std::to_string(seconds_until(clock.time_end_ms, now));
    }
    text += " seconds. ";
    return text;
}

// The end of a call for lack of time or of keys: the same end as a hang-up.
void end_call(CallOutcome outcome)
{
    if (!door_session.outcome_set) {
        door_session.outcome = outcome;
        door_session.outcome_set = true;
    }
    pending_termination_signal = SIGHUP;
    take_termination_signal();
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
    if (door_session.log_fd >= 0) return door_session.log_fd;
    if (fcntl(STDERR_FILENO, F_GETFD) < 0) return -1;
    for (int drawn : {connection.fd, STDIN_FILENO, STDOUT_FILENO})
        if (same_file(STDERR_FILENO, drawn)) return -1;
    return STDERR_FILENO;
}

void write_log_line(const CallRecord& record)
{
    int fd = log_destination();
    if (fd < 0) return;
    std::string line = format_call_log_line(record);
    // One write per line, so that the nodes sharing a log never interleave.
    write_all(fd, line.data(), line.size());
}

} // namespace

SessionClock start_session_clock(int64_t now, int64_t idle_limit_ms, int minutes_left)
{
    SessionClock clock;
    clock.idle_limit_ms = idle_limit_ms;
    clock.last_key_ms = now;
    int64_t time_end = now + static_cast<int64_t>(minutes_left) * ms_per_minute;
    clock.time_notice_ms = std::max(now, time_end - notice_lead_ms);
    clock.time_end_ms = std::max(time_end, clock.time_notice_ms + shortest_notice_ms);
    return clock;
}

int64_t idle_end_ms(const SessionClock& clock)
{
    return clock.last_key_ms + clock.idle_limit_ms;
}

int64_t idle_warning_ms(const SessionClock& clock)
{
    return idle_end_ms(clock) - std::min(notice_lead_ms, clock.idle_limit_ms / 2);
}

void note_session_key(SessionClock& clock, int64_t now)
{
    clock.last_key_ms = now;
    clock.idle_warned = false;
}

int64_t next_session_moment(const SessionClock& clock)
{
    int64_t next = std::min(clock.time_end_ms, idle_end_ms(clock));
    if (!clock.time_noticed) next = std::min(next, clock.time_notice_ms);
    if (!clock.idle_warned) next = std::min(next, idle_warning_ms(clock));
    return next;
}

SessionStep step_session_clock(SessionClock& clock, int64_t now)
{
    if (now >= clock.time_end_ms) return SessionStep::end_time;
    if (now >= idle_end_ms(clock)) return SessionStep::end_idle;
    if (!clock.time_noticed && now >= clock.time_notice_ms) {
        clock.time_noticed = true;
        return SessionStep::notice_time;
    }
    if (!clock.idle_warned && now >= idle_warning_ms(clock)) {
        clock.idle_warned = true;
        return SessionStep::warn_idle;
    }
    return SessionStep::none;
}

bool parse_idle_minutes(std::string_view text, int64_t& limit_ms)
{
    double minutes = 0;
    auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), minutes, std::chars_format::fixed);
    if (error != std::errc{} || end != text.data() + text.size()) return false;
    if (!(minutes > 0) || minutes > longest_idle_minutes) return false;
    limit_ms = std::max<int64_t>(1, static_cast<int64_t>(minutes * ms_per_minute));
    return true;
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
    line += " outcome=";
    line += outcome_names[static_cast<size_t>(record.outcome)];
    if (!record.file.empty()) line += " file=\"" + sanitised_for_log(record.file) + "\"";
    if (!record.detail.empty()) line += " reason=\"" + sanitised_for_log(record.detail) + "\"";
    line += '\n';
    return line;
}

std::string caller_folder_name(time_t when, int node, int attempt)
{
    struct tm parts {};
    gmtime_r(&when, &parts);
    char text[32];
    size_t length = strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    std::string name(text, length);
    name += "-node" + std::to_string(node);
    if (attempt > 1) name += "-" + std::to_string(attempt);
    return name;
}

int make_caller_folder(int parent_fd, time_t when, int node, std::string& name)
{
    for (int attempt = 1; attempt <= folder_suffix_limit; ++attempt) {
        name = caller_folder_name(when, node, attempt);
        // mkdirat makes a new folder or fails: a name that exists, a link
        // included, is never followed or shared.
        if (mkdirat(parent_fd, name.c_str(), caller_folder_mode) != 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        return openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    errno = EEXIST;
    return -1;
}

namespace {

// The log is opened for appending, and kept open to the end of the call.
std::string open_door_log(const std::string& path)
{
    if (path.empty()) return "";
    door_session.log_fd =
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, log_file_mode);
    if (door_session.log_fd >= 0) return "";
    return "cannot open the log " + path + ": " + std::strerror(errno);
}

// The folder the application file goes into, made the current directory.
std::string enter_caller_folder(const DoorSessionSettings& settings, const std::string& drop_path)
{
    std::string parent = settings.output_directory;
    if (parent.empty()) {
        size_t slash = drop_path.rfind('/');
        parent = slash == std::string::npos ? "." : drop_path.substr(0, slash + 1);
    }
    int parent_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) return "cannot open the folder " + parent + ": " + std::strerror(errno);
    int folder_fd = parent_fd;
    if (!settings.output_directory.empty()) {
        std::string name;
        folder_fd = make_caller_folder(parent_fd, door_session.start, door_session.node, name);
        int error = errno;
        close(parent_fd);
        if (folder_fd < 0)
            return "cannot make a folder for the caller in " + parent + ": " + std::strerror(error);
    }
    int changed = fchdir(folder_fd);
    int error = errno;
    close(folder_fd);
    if (changed != 0)
        return "cannot enter the caller's folder: " + std::string(std::strerror(error));
    char* here = getcwd(nullptr, 0);
    if (here != nullptr) door_session.folder = here;
    std::free(here);
    return "";
}

} // namespace

std::string start_door_session()
{
    const DoorSessionSettings& settings = door_run.options.session;
    const DropFile& drop = door_run.drop;
    door_session.active = true;
    door_session.start = time(nullptr);
    door_session.node = drop.node;
    door_session.caller = drop.real_name;
    door_session.alias = drop.handle;
    door_session.clock =
        start_session_clock(monotonic_ms(), settings.idle_limit_ms, drop.minutes_left);
    std::string cause = open_door_log(settings.log_path);
    if (cause.empty()) cause = enter_caller_folder(settings, door_run.options.drop_file_path);
    return cause;
}

int door_session_timeout(int timeout_ms)
{
    // Once the session has ended the call, the end waits only for the
    // application file being written: no more moments to wake for.
    if (!door_session.active || door_session.closing || door_session.outcome_set) return timeout_ms;
    int64_t left = std::max<int64_t>(0, next_session_moment(door_session.clock) - monotonic_ms());
    if (timeout_ms >= 0 && timeout_ms < left) return timeout_ms;
    return static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

void note_door_key()
{
    if (door_session.active) door_session.key_seen = true;
}

void follow_door_session()
{
    if (!door_session.active || door_session.closing || door_session.outcome_set) return;
    int64_t now = monotonic_ms();
    if (door_session.key_seen) {
        door_session.key_seen = false;
        note_session_key(door_session.clock, now);
        remove_notice();
    }
    for (;;) {
        SessionStep step = step_session_clock(door_session.clock, now);
        switch (step) {
        case SessionStep::none:
            return;
        case SessionStep::warn_idle:
        case SessionStep::notice_time:
            show_notice(notice_text(step, door_session.clock, now));
            break;
        case SessionStep::end_idle:
        case SessionStep::end_time:
            end_call(CallOutcome::time_out);
            return;
        }
    }
}

void hold_closing_screen()
{
    if (!door_session.active || door_session.closing) return;
    door_session.closing = true;
    remove_notice();
    discard_typeahead();
    int64_t deadline = monotonic_ms() + closing_hold_ms;
    while (!key_waiting()) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) return;
        WaitRequest request;
        request.timeout_ms = static_cast<int>(left);
        if (wait_for_event(request) == WakeCause::hang_up) return;
    }
    Key key;
    take_key(key);
}

CallOutcome normal_end_outcome()
{
    return last_written_file.empty() ? CallOutcome::declined : CallOutcome::saved;
}

void log_door_call(CallOutcome outcome, std::string_view detail)
{
    // A drop file refused at start-up is logged when the log is open.
    if ((!door_session.active && door_session.log_fd < 0) || door_session.logged) return;
    if (!door_session.active) door_session.start = time(nullptr);
    door_session.logged = true;
    CallRecord record;
    record.start = door_session.start;
    record.end = time(nullptr);
    record.node = door_session.node;
    record.caller = door_session.caller;
    record.alias = door_session.alias;
    // The hang-up the session raised itself is its time-out; an error or a
    // break that came first keeps its own name.
    record.outcome = outcome == CallOutcome::hang_up && door_session.outcome_set
                         ? door_session.outcome
                         : outcome;
    record.detail = detail;
    if (!last_written_file.empty()) record.file = door_session.folder + "/" + last_written_file;
    write_log_line(record);
}
