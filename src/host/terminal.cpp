// The terminal: found, checked, set to raw input and queried at start-up,
// given back on every way out, and written to.
#include "host/host_internal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>

Connection connection;

namespace {

// Answers to the start-up queries slower than this (a slow link) are given
// up; the program then starts at 1,1 without the keyboard protocol.
constexpr int query_timeout_ms = 200;
constexpr size_t read_chunk = 256;
// A write the terminal takes nothing of for this long (a terminal left in
// non-blocking mode that nobody reads) is given up.
constexpr int write_stall_limit_ms = 10'000;

constexpr std::string_view bell = "\a";

struct TerminalState {
    termios saved{};
    bool saved_valid = false;
    bool restored = false;
    int saved_stderr = -1;             // standard error before it was sent away from the screen
    GlyphSet glyphs = GlyphSet::ascii; // as the locale says
};

TerminalState terminal;
// Set while the terminal is taken into the program's modes; read by the crash
// handler.
volatile sig_atomic_t terminal_taken = 0;

// Room for the bytes that give the terminal back, built without allocating
// so that the crash handler builds them too.
constexpr size_t give_back_capacity = 128;

struct GiveBackBytes {
    char bytes[give_back_capacity];
    size_t length = 0;
};

bool same_device(int first, int second)
{
    struct stat a {};
    struct stat b {};
    return fstat(first, &a) == 0 && fstat(second, &b) == 0 && S_ISCHR(a.st_mode) &&
           a.st_rdev == b.st_rdev;
}

// A descriptor opened again on the terminal behind fd, for reading and
// writing, or -1.
int reopen_terminal_of(int fd)
{
    if (isatty(fd) != 1) return -1;
    const char* name = ttyname(fd);
    int reopened = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (reopened >= 0 && same_device(reopened, fd)) return reopened;
    if (reopened >= 0) close(reopened);
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// A descriptor of the terminal for both reading and writing: standard
// output's own terminal, else standard input's (so keys are still read
// from it when only the output is redirected), else the controlling
// terminal.
int open_screen_terminal()
{
    int fd = reopen_terminal_of(STDOUT_FILENO);
    if (fd < 0) fd = reopen_terminal_of(STDIN_FILENO);
    if (fd < 0) fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    return fd;
}

bool codeset_is(const char* codeset, std::initializer_list<std::string_view> names)
{
    std::string plain;
    for (const char* at = codeset; *at != 0; ++at) {
        if (*at != '-' && *at != '_') plain += static_cast<char>(std::toupper(*at));
    }
    for (std::string_view name : names) {
        if (plain == name) return true;
    }
    return false;
}

struct LocaleCharacterSet {
    GlyphSet glyphs = GlyphSet::ascii;
    InputEncoding input = InputEncoding::utf8;
};

// The character set of the user's locale. The process itself stays in the
// C locale: only the glyphs sent to the terminal and the typed characters
// depend on it. An 8-bit locale other than the PC's and plain ASCII has its
// characters learnt here, while it is in force; a multi-byte locale other
// than UTF-8 is shown in ASCII and kept for reading what is typed.
LocaleCharacterSet locale_character_set()
{
    std::string previous = std::setlocale(LC_CTYPE, nullptr);
    LocaleCharacterSet set;
    if (std::setlocale(LC_CTYPE, "") != nullptr) {
        const char* codeset = nl_langinfo(CODESET);
        if (codeset_is(codeset, {"UTF8"})) {
            set.glyphs = GlyphSet::utf8;
        } else if (codeset_is(codeset, {"IBM437", "CP437", "437"})) {
            set = {GlyphSet::cp437, InputEncoding::cp437};
        } else if (MB_CUR_MAX > 1) {
            if (learn_multi_byte_locale()) set.input = InputEncoding::multi_byte;
        } else if (!codeset_is(codeset, {"ANSIX3.41968", "ASCII", "USASCII"})) {
            learn_locale_characters();
            set = {GlyphSet::single_byte, InputEncoding::single_byte};
        }
    }
    std::setlocale(LC_CTYPE, previous.c_str());
    return set;
}

// The terminal description, or the one-line cause why the terminal cannot
// be driven and what it takes.
std::string check_terminal_type(int fd)
{
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == 0)
        return "TERM is not set; a terminal type that can address the cursor is needed, "
               "for example TERM=xterm-256color";
    std::string name = term;
    int error = 0;
    if (!load_terminal_description(term, fd, error)) {
        if (error == -1)
            return "the terminfo database cannot be found; it is needed to drive the terminal "
                   "(TERM=" +
                   name + ")";
        return "the terminal type '" + name +
               "' (TERM) is not known to terminfo; a known terminal type is needed, for example "
               "TERM=xterm-256color";
    }
    if (name == "dumb" || !terminal_has_string("cup"))
        return "the terminal type '" + name +
               "' (TERM) cannot address the cursor; a terminal with cursor addressing is needed, "
               "for example TERM=xterm-256color";
    return "";
}

// While the terminal's settings are changed or output is written, SIGTTOU
// is blocked in this thread, so that a process outside the terminal's
// foreground (while it gives the terminal back for a stop, or when it was
// continued in the background) is let through rather than sent SIGTTOU
// again for each attempt.
class TerminalOutputAllowed {
  public:
    TerminalOutputAllowed()
    {
        sigset_t output_stop;
        sigemptyset(&output_stop);
        sigaddset(&output_stop, SIGTTOU);
        pthread_sigmask(SIG_BLOCK, &output_stop, &previous_);
    }
    ~TerminalOutputAllowed() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    TerminalOutputAllowed(const TerminalOutputAllowed&) = delete;
    TerminalOutputAllowed& operator=(const TerminalOutputAllowed&) = delete;

  private:
    sigset_t previous_{};
};

// Whether the process's group is the terminal's foreground one; a
// descriptor that is not its controlling terminal counts as foreground.
bool in_terminal_foreground(int fd)
{
    pid_t foreground = tcgetpgrp(fd);
    return foreground < 0 || foreground == getpgrp();
}

// A background job does not take the terminal: it stops, as the terminal
// would stop it, until it is brought to the foreground.
void stop_until_foreground(int fd)
{
    while (!in_terminal_foreground(fd))
        stop_process();
}

void set_raw_input(int fd)
{
    TerminalOutputAllowed allowed;
    termios raw = terminal.saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &raw);
}

// How many bytes the terminal holds for reading.
int queued_input_count(int fd)
{
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0) return 0;
    return queued;
}

// The first count bytes of input were typed before raw input was set, and
// the kernel's line editing turned each CR into a LF (which cannot be told
// from a typed Ctrl+J): they are kept as typed, with each LF as the Enter it
// was. They are there already, so no read waits.
void read_input_typed_before_raw(int fd, int count)
{
    while (count > 0) {
        pollfd entry{fd, POLLIN, 0};
        int ready = poll(&entry, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        char buffer[read_chunk];
        size_t wanted =
            static_cast<size_t>(count) < sizeof buffer ? static_cast<size_t>(count) : sizeof buffer;
        ssize_t got = read(fd, buffer, wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        for (ssize_t at = 0; at < got; ++at)
            buffer[at] = buffer[at] == '\n' ? '\r' : buffer[at];
        keep_start_up_input(std::string_view(buffer, static_cast<size_t>(got)));
        count -= static_cast<int>(got);
    }
}

// Gives back the settings of a terminal that the program does not drive
// after all; what was typed stays queued for whoever reads next.
void release_unused_terminal(int fd)
{
    terminal_taken = 0;
    connection.fd = -1;
    TerminalOutputAllowed allowed;
    if (terminal.saved_valid) tcsetattr(fd, TCSANOW, &terminal.saved);
    terminal.saved_valid = false;
    close(fd);
}

void append_bytes(GiveBackBytes& out, std::string_view bytes)
{
    size_t room = give_back_capacity - out.length;
    size_t take = bytes.size() < room ? bytes.size() : room;
    std::memcpy(out.bytes + out.length, bytes.data(), take);
    out.length += take;
}

// Digits without the library.
void append_decimal(GiveBackBytes& out, int value)
{
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && count < 11);
    while (count > 0 && out.length < give_back_capacity)
        out.bytes[out.length++] = digits[--count];
}

// The frame's writing cursor as the place where the terminal's cursor is
// left: the row below the last printed line, as the screen says.
void cursor_position_of_model(int& row, int& column)
{
    row = attached_frame != nullptr ? attached_frame->cursor_row : 1;
    column = attached_frame != nullptr ? attached_frame->cursor_column : 1;
    if (row < 1 || row > frame_height) row = 1;
    if (column < 1) column = 1;
    if (column > frame_width) column = frame_width;
}

// The bytes that give the terminal back, for the normal end and the crash
// handler alike (async-signal-safe): no synchronized frame left open,
// colours reset, the whole terminal as scroll region, the cursor where the
// frame's writing cursor is, then autowrap, the cursor's own shape (when
// one was set) and visibility, and the keyboard protocol popped.
GiveBackBytes give_back_bytes(bool shape_set)
{
    GiveBackBytes out;
    if (renderer.traits.synchronized_output) append_bytes(out, sequence::sync_end);
    append_bytes(out, sequence::pen_reset);
    if (renderer.traits.scroll_region) append_bytes(out, sequence::reset_scroll_region);
    int row = 1;
    int column = 1;
    cursor_position_of_model(row, column);
    append_bytes(out, sequence::csi);
    append_decimal(out, row);
    append_bytes(out, ";");
    append_decimal(out, column);
    append_bytes(out, "H");
    if (connection.profile.autowrap_control) append_bytes(out, sequence::autowrap_on);
    if (connection.profile.doorway_mode) append_bytes(out, cterm::doorway_off);
    if (shape_set) append_bytes(out, cursor_shape_reset(renderer.traits.cursor_style));
    append_bytes(out, sequence::cursor_show);
    if (connection.profile.keyboard_protocol) append_bytes(out, sequence::keyboard_protocol_pop);
    return out;
}

// Gives the terminal back in the state it was found: modes, cursor,
// keyboard protocol, then the saved settings.
void give_terminal_back()
{
    if (!terminal_taken) return;
    GiveBackBytes bytes = give_back_bytes(renderer.shape_set);
    write_terminal(std::string_view(bytes.bytes, bytes.length));
    terminal_taken = 0;
    connection.operations->give_back();
    renderer.shape_set = false;
}

// Takes the terminal into the program's modes: raw input, autowrap off, the
// keyboard protocol pushed when the terminal has it.
void take_terminal()
{
    bool was_taken = terminal_taken != 0;
    set_raw_input(connection.fd);
    terminal_taken = 1;
    std::string bytes;
    if (connection.profile.autowrap_control) bytes += sequence::autowrap_off;
    if (connection.profile.keyboard_protocol && !was_taken)
        bytes += sequence::keyboard_protocol_push;
    write_terminal(bytes);
}

// Library messages on standard error must not land on the drawn screen.
void send_standard_error_away(int fd)
{
    if (isatty(STDERR_FILENO) != 1 || !same_device(STDERR_FILENO, fd)) return;
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) return;
    terminal.saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    dup2(null_fd, STDERR_FILENO);
    close(null_fd);
}

void bring_back_standard_error()
{
    if (terminal.saved_stderr < 0) return;
    dup2(terminal.saved_stderr, STDERR_FILENO);
    close(terminal.saved_stderr);
    terminal.saved_stderr = -1;
}

void terminal_size(int fd, int& rows, int& columns)
{
    winsize size{};
    rows = frame_height;
    columns = frame_width;
    if (ioctl(fd, TIOCGWINSZ, &size) != 0) return;
    // A size of 0 means the terminal never said: take it as the PC screen.
    if (size.ws_row > 0) rows = size.ws_row;
    if (size.ws_col > 0) columns = size.ws_col;
}

// What the terminal takes, from its family, terminfo and COLORTERM, and its
// size; nothing of it is known to be shown yet.
void set_up_renderer(int fd, GlyphSet glyphs)
{
    const char* term = std::getenv("TERM");
    const char* colorterm = std::getenv("COLORTERM");
    RenderTraits& traits = connection.profile.render;
    traits = choose_render_traits(term, colorterm != nullptr ? colorterm : "",
                                  terminal_number("colors"), terminal_has_string("Ss"), glyphs);
    traits.erase_in_background = erase_fills_background(
        term != nullptr ? term : "", terminal_flag("bce"), std::getenv("TMUX") != nullptr);
    renderer = Renderer{};
    renderer.traits = traits;
    int rows = frame_height;
    int columns = frame_width;
    terminal_size(fd, rows, columns);
    invalidate_renderer(renderer, rows, columns);
}

// The local terminal's own operations.

// The start-up answers: the keyboard protocol and the cursor; then the
// program's modes, the renderer, and standard error away from the screen.
void finish_local_terminal(const StartUpReplies& replies, int& cursor_row, int& cursor_column)
{
    connection.profile.keyboard_protocol = replies.keyboard_protocol;
    bool inside = replies.cursor_row >= 1 && replies.cursor_row <= frame_height &&
                  replies.cursor_column >= 1 && replies.cursor_column <= frame_width;
    if (inside) {
        cursor_row = replies.cursor_row;
        cursor_column = replies.cursor_column;
    }
    std::string modes;
    if (connection.profile.autowrap_control) modes += sequence::autowrap_off;
    if (connection.profile.keyboard_protocol) modes += sequence::keyboard_protocol_push;
    write_terminal(modes);

    set_up_renderer(connection.fd, terminal.glyphs);
    send_standard_error_away(connection.fd);
}

void write_local_terminal(std::string_view bytes)
{
    TerminalOutputAllowed allowed;
    write_fully(connection.fd, bytes);
}

long read_local_terminal(char* buffer, size_t size)
{
    return read_descriptor(connection.fd, buffer, size);
}

void put_terminal_settings_back()
{
    TerminalOutputAllowed allowed;
    if (terminal.saved_valid) tcsetattr(connection.fd, TCSADRAIN, &terminal.saved);
}

// The report follows on standard output, below the screen once the
// terminal is back (or in the file standard output is).
void put_terminal_back_after_crash(const char* bytes, size_t length, const char* report,
                                   size_t report_length)
{
    write_all(connection.fd, bytes, length);
    if (terminal.saved_valid) tcsetattr(connection.fd, TCSANOW, &terminal.saved);
    write_all(STDOUT_FILENO, report, report_length);
}

// After a stop (or a continue from outside, when the terminal may have been
// changed meanwhile): the program's modes again and the screen drawn anew.
// Continued in the background, the program gives the terminal back and
// stops again until it is in the foreground.
void retake_local_terminal()
{
    if (!in_terminal_foreground(connection.fd)) {
        give_terminal_back();
        stop_until_foreground(connection.fd);
    }
    take_terminal();
    note_terminal_resized();
}

void note_local_terminal_resized()
{
    int rows = frame_height;
    int columns = frame_width;
    terminal_size(connection.fd, rows, columns);
    invalidate_renderer(renderer, rows, columns);
}

bool local_terminal_too_small()
{
    int rows = frame_height;
    int columns = frame_width;
    terminal_size(connection.fd, rows, columns);
    return !frame_fits(rows, columns) || renderer.notice_shown;
}

// What no connection does: nothing, and reads of whatever fd names (a
// test's pipe; standard input is read as redirected input).

void write_nothing(std::string_view) {}
void finish_nothing(const StartUpReplies&, int&, int&) {}
void do_nothing() {}
void report_after_crash_only(const char*, size_t, const char* report, size_t report_length)
{
    write_all(STDOUT_FILENO, report, report_length);
}
bool never()
{
    return false;
}
int nothing_waits(int64_t)
{
    return -1;
}

} // namespace

const ConnectionOperations no_connection_operations = {
    .write = write_nothing,
    .read = read_local_terminal,
    .finish_start_up = finish_nothing,
    .give_back = do_nothing,
    .give_back_after_crash = report_after_crash_only,
    .suspend = do_nothing,
    .resume = do_nothing,
    .note_resized = do_nothing,
    .too_small = never,
    .hung_up = never,
    .output_time_left = nothing_waits,
    .flush_output = do_nothing,
};

const ConnectionOperations terminal_operations = {
    .write = write_local_terminal,
    .read = read_local_terminal,
    .finish_start_up = finish_local_terminal,
    .give_back = put_terminal_settings_back,
    .give_back_after_crash = put_terminal_back_after_crash,
    .suspend = give_terminal_back,
    .resume = retake_local_terminal,
    .note_resized = note_local_terminal_resized,
    .too_small = local_terminal_too_small,
    .hung_up = never,
    .output_time_left = nothing_waits,
    .flush_output = do_nothing,
};

void write_fully(int fd, std::string_view bytes)
{
    int64_t given_up_ms = monotonic_ms() + write_stall_limit_ms;
    for (;;) {
        WriteResult result = write_all(fd, bytes.data(), bytes.size());
        if (result.error != EAGAIN) return;
        bytes.remove_prefix(result.written);
        int64_t now = monotonic_ms();
        if (result.written > 0) given_up_ms = now + write_stall_limit_ms;
        if (now >= given_up_ms) return;
        pollfd entry{fd, POLLOUT, 0};
        if (poll(&entry, 1, static_cast<int>(given_up_ms - now)) < 0 && errno != EINTR) return;
    }
}

std::string open_terminal()
{
    connection = Connection{};
    connection.stdout_is_connection = isatty(STDOUT_FILENO) == 1;
    int fd = open_screen_terminal();
    if (fd < 0 && descriptors_exhausted(errno)) return descriptor_shortage("the terminal", errno);
    if (fd < 0) return ""; // no terminal at all: headless
    // Reading the terminal description takes one descriptor more for a
    // moment; without it the terminal type would seem unknown.
    int spare = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (spare < 0) {
        int error = errno;
        close(fd);
        return descriptor_shortage("the terminal description", error);
    }
    close(spare);
    // Started in the background, the program waits to be brought forward.
    stop_until_foreground(fd);
    // Raw input before anything else, so that keys typed during the rest of
    // the start-up arrive as they were typed.
    int typed_before_raw = 0;
    if (tcgetattr(fd, &terminal.saved) == 0) {
        terminal.saved_valid = true;
        connection.fd = fd;
        set_raw_input(fd);
        terminal_taken = 1;
        typed_before_raw = queued_input_count(fd);
    }
    std::string cause = check_terminal_type(fd);
    if (!cause.empty() || !terminal.saved_valid) {
        release_unused_terminal(fd);
        return cause;
    }
    read_input_typed_before_raw(fd, typed_before_raw);
    connection.output_fd = fd;
    connection.stdin_is_connection = isatty(STDIN_FILENO) == 1 && same_device(STDIN_FILENO, fd);
    connection.kind = ConnectionKind::local_terminal;
    connection.operations = &terminal_operations;
    LocaleCharacterSet character_set = locale_character_set();
    terminal.glyphs = character_set.glyphs;
    connection.profile.input = character_set.input;
    connection.profile.autowrap_control = true;
    begin_start_up_round(StartUpAudience::terminal, query_timeout_ms);
    return "";
}

bool is_terminal_taken()
{
    return terminal_taken != 0;
}

void mark_terminal_taken()
{
    terminal_taken = 1;
}

void write_terminal(std::string_view bytes)
{
    if (!terminal_taken || connection.fd < 0) return;
    connection.operations->write(bytes);
}

void restore_terminal()
{
    if (terminal.restored) return;
    terminal.restored = true;
    give_terminal_back();
    bring_back_standard_error();
}

void suspend_terminal()
{
    connection.operations->suspend();
}

void resume_terminal()
{
    if (terminal.restored) return;
    connection.operations->resume();
}

void terminal_bell()
{
    write_terminal(bell);
}

void write_standard_output(std::string_view bytes)
{
    write_fully(STDOUT_FILENO, bytes);
}

void note_terminal_resized()
{
    connection.operations->note_resized();
}

bool terminal_too_small()
{
    return connection.operations->too_small();
}

void give_terminal_back_after_crash(const char* report, size_t length)
{
    if (!terminal_taken || connection.fd < 0) {
        write_all(STDOUT_FILENO, report, length);
        return;
    }
    terminal_taken = 0;
    // The shape is reset whenever the terminal has shapes: the handler
    // cannot know whether a frame was cut short after setting one.
    GiveBackBytes bytes = give_back_bytes(renderer.traits.cursor_style != CursorStyle::none);
    connection.operations->give_back_after_crash(bytes.bytes, bytes.length, report, length);
}
