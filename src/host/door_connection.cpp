// A BBS caller's connection: a connected socket the BBS left open (telnet is
// spoken on it), or standard input and output (the BBS has done the telnet
// part). Output is queued and sent without blocking, so a caller who stops
// reading can hold the program only up to a bound, after which it counts as
// a hang-up; what the caller types goes through the telnet filter.
#include "host/door_connection.h"

#include "host/host_internal.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Answers slower than this are given up: the client may never give them.
constexpr int door_query_timeout_ms = 1000;
// Output the caller takes no byte of for this long means the caller is gone.
constexpr int stalled_output_limit_ms = 30000;
// At the end the caller has this long without taking a byte to take the
// last screen and the give-back; a caller who has stopped reading does not
// hold the end for the whole bound above.
constexpr int closing_output_limit_ms = 2000;
// Output waiting beyond this much means the same: screens are far smaller.
constexpr size_t longest_waiting_output = 1 << 20;

constexpr char interrupt_key =
    static_cast<char>(control::ctrl_c); // Ctrl+C, which the door's decoder takes as Ctrl+Break

struct DoorState {
    bool on_socket = false; // a socket (telnet spoken), else standard input and output
    TelnetFilter filter;
    std::string output;           // bytes the caller has not taken yet
    int64_t last_progress_ms = 0; // when the caller last took output (or output began to wait)
    bool hung_up = false;
    CallerCharset charset = CallerCharset::automatic; // what the caller's terminal shows
    int rows_without_size = 0;                        // the rows when the client tells no size
    int window_rows = 0;                              // the last NAWS size, 0 when none came
    int window_columns = 0;
    termios saved{}; // a caller on a terminal: its settings as found
    bool saved_valid = false;
    int saved_output_flags = -1; // standard output's flags before O_NONBLOCK
};

DoorState door;

bool on_socket()
{
    return door.on_socket;
}

// One write that does not wait: the socket is the BBS's too, so its flags
// stay as they are and each send says not to block.
ssize_t send_now(const char* bytes, size_t length)
{
    if (on_socket()) return send(connection.output_fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    return write(connection.output_fd, bytes, length);
}

void send_waiting_output()
{
    size_t sent = 0;
    while (sent < door.output.size() && !door.hung_up) {
        ssize_t count = send_now(door.output.data() + sent, door.output.size() - sent);
        if (count > 0) {
            sent += static_cast<size_t>(count);
            door.last_progress_ms = monotonic_ms();
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        door.hung_up = true; // EPIPE, ECONNRESET: the caller has gone
    }
    door.output.erase(0, sent);
    if (door.hung_up) door.output.clear();
}

// Queues the bytes as they are (escaped is true) or with every 255 doubled
// on a socket, and sends what the caller takes now.
void queue_output(std::string_view bytes, bool escaped = false)
{
    if (door.hung_up || bytes.empty()) return;
    if (door.output.empty()) door.last_progress_ms = monotonic_ms();
    if (on_socket() && !escaped)
        escape_telnet_output(bytes, door.output);
    else
        door.output.append(bytes);
    if (door.output.size() > longest_waiting_output) {
        door.hung_up = true;
        door.output.clear();
        return;
    }
    send_waiting_output();
}

// The caller's bytes after the telnet filter: negotiation answered, NAWS
// sizes kept, interrupts put in as Ctrl+C where they came.
std::string filter_caller_bytes(std::string_view raw)
{
    TelnetInput input;
    filter_telnet_input(door.filter, raw, input);
    queue_output(input.reply, true);
    if (input.window_columns > 0 && input.window_rows > 0) {
        door.window_rows = input.window_rows;
        door.window_columns = input.window_columns;
    }
    if (input.interrupts.empty()) return input.data;
    std::string data;
    size_t at = 0;
    for (size_t offset : input.interrupts) {
        data.append(input.data, at, offset - at);
        data += interrupt_key;
        at = offset;
    }
    data.append(input.data, at, std::string::npos);
    return data;
}

// Reads what is there now: the count, 0 for nothing, -1 for the end.
ssize_t read_raw(char* buffer, size_t size)
{
    for (;;) {
        ssize_t count = on_socket() ? recv(connection.fd, buffer, size, MSG_DONTWAIT)
                                    : read(connection.fd, buffer, size);
        if (count > 0) return count;
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return -1;
    }
}

bool terminal_window(int fd, int& rows, int& columns)
{
    winsize size{};
    if (isatty(fd) != 1 || ioctl(fd, TIOCGWINSZ, &size) != 0) return false;
    if (size.ws_row == 0 || size.ws_col == 0) return false;
    rows = size.ws_row;
    columns = size.ws_col;
    return true;
}

// The caller's window: NAWS, else the terminal's size (standard I/O on a
// terminal), else the cursor report from the far corner, else 80 columns
// and the rows the door asks for.
void choose_size(const ClientFindings& findings, int rows_without_size, int& rows, int& columns)
{
    rows = rows_without_size;
    columns = frame_width;
    if (door.window_rows > 0) {
        rows = door.window_rows;
        columns = door.window_columns;
        return;
    }
    if (!on_socket() && terminal_window(connection.fd, rows, columns)) return;
    if (findings.rows > 0 && findings.columns > 0) {
        rows = findings.rows;
        columns = findings.columns;
    }
}

// A caller on a terminal gets raw input as a local one does; standard output
// stops blocking, so output waits in the one poll.
void set_up_standard_io()
{
    if (isatty(connection.fd) == 1 && tcgetattr(connection.fd, &door.saved) == 0) {
        door.saved_valid = true;
        termios raw = door.saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | IEXTEN);
        raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(connection.fd, TCSANOW, &raw);
    }
    int flags = fcntl(connection.output_fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
        door.saved_output_flags = flags;
        fcntl(connection.output_fd, F_SETFL, flags | O_NONBLOCK);
    }
}

void put_back_standard_io()
{
    if (door.saved_valid) tcsetattr(connection.fd, TCSANOW, &door.saved);
    if (door.saved_output_flags >= 0) fcntl(connection.output_fd, F_SETFL, door.saved_output_flags);
}

// The caller's glyphs: plain ASCII when the drop file or the BBS says so,
// else UTF-8 when the BBS says so or the client showed it takes UTF-8, else
// the PC's own bytes (with CTerm's doorway pairs for the controls).
GlyphSet caller_glyphs(CallerCharset charset, bool utf8_client, bool doorway)
{
    if (charset == CallerCharset::ascii) return GlyphSet::ascii;
    if (charset == CallerCharset::utf8) return GlyphSet::utf8;
    if (charset == CallerCharset::automatic && utf8_client) return GlyphSet::utf8;
    return doorway ? GlyphSet::cp437_doorway : GlyphSet::cp437;
}

RenderTraits door_render_traits(GlyphSet glyphs)
{
    RenderTraits traits;
    traits.colours = ColourDepth::ansi_bbs;
    traits.cursor_style = CursorStyle::reverse_cell;
    traits.glyphs = glyphs;
    traits.erase_in_background = true; // BBS clients erase in the current attribute
    traits.synchronized_output = false;
    return traits;
}

} // namespace

bool descriptor_open(int fd)
{
    return fd >= 0 && fcntl(fd, F_GETFD) >= 0;
}

std::string open_door_connection(int socket_fd, CallerCharset charset, int rows_without_size)
{
    connection = Connection{};
    door = DoorState{};
    door.on_socket = socket_fd >= 0;
    connection.kind = door.on_socket ? ConnectionKind::door_socket : ConnectionKind::door_stdio;
    connection.operations = &door_operations;
    connection.stdin_is_connection = true;
    connection.stdout_is_connection = true;
    if (door.on_socket) {
        connection.fd = socket_fd;
        connection.output_fd = socket_fd;
        // The caller's socket stays out of the programs the door starts.
        fcntl(connection.fd, F_SETFD, FD_CLOEXEC);
        // Echoes go out at once, not held back behind the last unacknowledged
        // reply (Nagle's rule); a Unix socket has no such option.
        int on = 1;
        setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    } else {
        connection.fd = STDIN_FILENO;
        connection.output_fd = STDOUT_FILENO;
        door.filter.telnet = false;
        set_up_standard_io();
    }
    door.charset = charset;
    door.rows_without_size = rows_without_size;
    mark_terminal_taken();
    if (on_socket()) queue_output(start_telnet_negotiation(door.filter), true);
    begin_start_up_round(charset == CallerCharset::automatic
                             ? StartUpAudience::caller
                             : StartUpAudience::caller_of_named_charset,
                         door_query_timeout_ms);
    return "";
}

namespace {

// The answers to the start-up round: CTerm's modes and key forms, the
// glyphs, and the size.
void finish_door_start_up(const StartUpReplies& replies, int&, int&)
{
    ConnectionProfile& profile = connection.profile;
    profile.input = InputEncoding::bbs_client;
    profile.autowrap_control = true;
    profile.doorway_mode = replies.cterm;
    // CTerm and fTelnet send 127 for Delete; fTelnet sends Esc @ for Insert.
    profile.del_is_delete = replies.cterm || replies.ftelnet;
    profile.insert_is_escape_at = replies.ftelnet;
    // A client that answered as CTerm, or one the BBS calls CP437, types
    // CP437; any other may send UTF-8 keys.
    profile.utf8_keys = !replies.cterm && door.charset != CallerCharset::cp437;
    profile.size_in_input = true;
    // The character set's probe, the last, went only where the BBS named none.
    std::span<const CursorProbe> probes(caller_cursor_probes);
    if (door.charset != CallerCharset::automatic) probes = probes.first(probes.size() - 1);
    ClientFindings findings = read_client_findings(
        std::span(replies.cursor_reports, replies.cursor_report_count), probes);
    profile.render = door_render_traits(caller_glyphs(door.charset, findings.utf8, replies.cterm));
    // A scroll region only where the client showed it honours one; fTelnet
    // takes neither a region nor autowrap off.
    profile.render.scroll_region = findings.scroll_region && !replies.ftelnet;
    profile.render.last_cell_scrolls = findings.wraps_at_once || replies.ftelnet;
    std::string modes(sequence::autowrap_off);
    if (profile.doorway_mode) modes += cterm::doorway_on;
    queue_output(modes);

    int rows = frame_height;
    int columns = frame_width;
    choose_size(findings, door.rows_without_size, rows, columns);
    renderer = Renderer{};
    renderer.traits = profile.render;
    invalidate_renderer(renderer, rows, columns);
}

void write_door(std::string_view bytes)
{
    queue_output(bytes);
}

long read_door_input(char* buffer, size_t size)
{
    if (door.hung_up) return -1;
    ssize_t got = read_raw(buffer, size);
    if (got < 0) {
        door.hung_up = true;
        door.output.clear();
        return -1;
    }
    if (got == 0) return 0;
    int rows = door.window_rows;
    int columns = door.window_columns;
    std::string data = filter_caller_bytes(std::string_view(buffer, static_cast<size_t>(got)));
    if (door.window_rows != rows || door.window_columns != columns)
        invalidate_renderer(renderer, door.window_rows, door.window_columns);
    // The filter never makes the bytes more: a command is two bytes or more.
    std::memcpy(buffer, data.data(), data.size());
    return static_cast<long>(data.size());
}

bool door_hung_up()
{
    return door.hung_up;
}

bool door_output_waiting()
{
    return !door.hung_up && !door.output.empty();
}

int output_time_left(int64_t now_ms, int limit_ms)
{
    if (!door_output_waiting()) return -1;
    int64_t left = door.last_progress_ms + limit_ms - now_ms;
    return left < 0 ? 0 : static_cast<int>(left);
}

int door_output_time_left(int64_t now_ms)
{
    return output_time_left(now_ms, stalled_output_limit_ms);
}

// Sends what the caller takes now; output stalled past its bound is a hang-up.
void flush_door_output()
{
    if (!door_output_waiting()) return;
    send_waiting_output();
    if (door_output_waiting() && door_output_time_left(monotonic_ms()) == 0) {
        door.hung_up = true;
        door.output.clear();
    }
}

// The program is ending: what is queued goes out while the caller takes it,
// up to the closing bound; a signal ends the wait at once. Then the
// terminal settings and descriptor flags of a caller on standard I/O are
// put back.
void give_door_connection_back()
{
    door.last_progress_ms = monotonic_ms();
    while (door_output_waiting()) {
        int left = output_time_left(monotonic_ms(), closing_output_limit_ms);
        if (left == 0) break;
        pollfd entries[2] = {{connection.output_fd, POLLOUT, 0}, {signal_wake_fd(), POLLIN, 0}};
        int ready = poll(entries, entries[1].fd >= 0 ? 2 : 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || entries[1].revents != 0) break;
        send_waiting_output();
    }
    put_back_standard_io();
}

// Sends the bytes as the caller takes them until the deadline; false once
// the connection refuses them or the time is up. Async-signal-safe.
bool send_before(const char* bytes, size_t length, int64_t deadline_ms)
{
    size_t sent = 0;
    while (sent < length) {
        ssize_t count = send_now(bytes + sent, length - sent);
        if (count > 0) {
            sent += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) return false;
        pollfd entry{connection.output_fd, POLLOUT, 0};
        poll(&entry, 1, static_cast<int>(left));
    }
    return true;
}

// The give-back bytes and the crash's report go to the caller, who sees the
// report where the screen was (the BBS's standard output is not the
// caller's), within the time the end leaves a caller to take its last
// bytes; then the settings are put back. Async-signal-safe.
void restore_door_after_crash(const char* bytes, size_t length, const char* report,
                              size_t report_length)
{
    int64_t deadline = monotonic_ms() + closing_output_limit_ms;
    if (!door.hung_up && send_before(bytes, length, deadline))
        send_before(report, report_length, deadline);
    put_back_standard_io();
}

// The size again after a resize signal (a caller on a terminal), and the
// screen drawn anew.
void note_door_resized()
{
    int rows = renderer.rows;
    int columns = renderer.columns;
    if (!on_socket()) terminal_window(connection.fd, rows, columns);
    invalidate_renderer(renderer, rows, columns);
}

// A caller's connection stays as it is while the program is stopped.
void keep_door_connection() {}

// The caller's window (NAWS, its terminal's size or its cursor report) is
// smaller than the frame, or the notice that says so is still shown.
bool door_too_small()
{
    return !frame_fits(renderer.rows, renderer.columns) || renderer.notice_shown;
}

} // namespace

const ConnectionOperations door_operations = {
    .write = write_door,
    .read = read_door_input,
    .finish_start_up = finish_door_start_up,
    .give_back = give_door_connection_back,
    .give_back_after_crash = restore_door_after_crash,
    .suspend = keep_door_connection,
    .resume = note_door_resized,
    .note_resized = note_door_resized,
    .too_small = door_too_small,
    .hung_up = door_hung_up,
    .output_time_left = door_output_time_left,
    .flush_output = flush_door_output,
};
