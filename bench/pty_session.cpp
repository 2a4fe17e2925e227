// A program on a pseudo-terminal, its output fed to libvterm, and the test
// of whether it is idle: asleep in a wait with every input byte taken and
// nothing more to read.
#include "bench.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// System calls in which a thread waits for input, a signal or time.
constexpr long waiting_syscalls[] = {
    SYS_read,         SYS_ppoll, SYS_pselect6,      SYS_futex,       SYS_clock_nanosleep,
    SYS_nanosleep,    SYS_wait4, SYS_rt_sigsuspend, SYS_epoll_pwait,
#ifdef SYS_poll
    SYS_poll,
#endif
#ifdef SYS_select
    SYS_select,
#endif
#ifdef SYS_pause
    SYS_pause,
#endif
#ifdef SYS_epoll_wait
    SYS_epoll_wait,
#endif
#ifdef SYS_epoll_pwait2
    SYS_epoll_pwait2,
#endif
};

// How long the output must stay quiet before an idle program counts as idle.
constexpr int quiet_ms = 2;

void forward_reply(const char* bytes, size_t length, void* user)
{
    auto* session = static_cast<PtySession*>(user);
    while (length > 0) {
        ssize_t written = write(session->master, bytes, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes += written;
        length -= static_cast<size_t>(written);
    }
}

std::string read_text_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

uint64_t main_thread_switches(pid_t pid)
{
    std::string status =
        read_text_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    constexpr std::string_view field = "\nvoluntary_ctxt_switches:";
    size_t at = status.find(field);
    if (at == std::string::npos) return 0;
    return std::strtoull(status.c_str() + at + field.size(), nullptr, 10);
}

size_t input_pending(const PtySession& session)
{
    int pending = 0;
    if (ioctl(session.slave, FIONREAD, &pending) != 0) return 0;
    return static_cast<size_t>(pending);
}

void collect(PtySession& session, int status, const rusage& usage)
{
    session.exited = true;
    session.exit_status = status;
    session.max_rss_kb = usage.ru_maxrss;
    session.user_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
    session.system_seconds = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

} // namespace

double monotonic_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

uint32_t utf8_length(uint32_t code_point)
{
    if (code_point < 0x80) return 1;
    if (code_point < 0x800) return 2;
    if (code_point < 0x10000) return 3;
    return 4;
}

void start_session(PtySession& session, const SessionSetup& setup)
{
    winsize size{};
    size.ws_row = static_cast<unsigned short>(setup.rows);
    size.ws_col = static_cast<unsigned short>(setup.cols);
    if (openpty(&session.master, &session.slave, nullptr, nullptr, &size) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    fcntl(session.master, F_SETFD, FD_CLOEXEC);
    fcntl(session.slave, F_SETFD, FD_CLOEXEC);

    std::vector<std::string> env_text;
    for (const auto& [name, value] : setup.env)
        env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = setup.argv;
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    session.vterm = vterm_new(setup.rows, setup.cols);
    vterm_set_utf8(session.vterm, 1);
    vterm_output_set_callback(session.vterm, forward_reply, &session);
    session.screen = vterm_obtain_screen(session.vterm);
    vterm_screen_reset(session.screen, 1);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        setsid();
        ioctl(session.slave, TIOCSCTTY, 0);
        dup2(session.slave, 0);
        dup2(session.slave, 1);
        dup2(session.slave, 2);
        if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    session.pid = pid;
    session.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

size_t pump_output(PtySession& session, int timeout_ms)
{
    size_t total = 0;
    char buffer[65536];
    int wait = timeout_ms;
    for (;;) {
        pollfd fd{session.master, POLLIN, 0};
        int ready = poll(&fd, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || !(fd.revents & POLLIN)) break;
        ssize_t got = read(session.master, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        session.last_read_time = monotonic_seconds();
        session.bytes_read += static_cast<uint64_t>(got);
        if (session.stream_copy >= 0 &&
            write(session.stream_copy, buffer, static_cast<size_t>(got)) < 0)
            session.stream_copy = -1;
        total += static_cast<size_t>(got);
        vterm_input_write(session.vterm, buffer, static_cast<size_t>(got));
        wait = 0;
    }
    vterm_screen_flush_damage(session.screen);
    return total;
}

bool main_thread_blocked(pid_t pid)
{
    std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
    std::string stat = read_text_file(task + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return false;
    char state = stat[close_paren + 2];
    if (state != 'S' && state != 'D') return false;
    std::string syscall = read_text_file(task + "/syscall");
    if (syscall.empty() || syscall[0] < '0' || syscall[0] > '9') return false;
    long number = std::atol(syscall.c_str());
    for (long waiting : waiting_syscalls)
        if (number == waiting) return true;
    return false;
}

bool wait_until_idle(PtySession& session, int deadline_ms)
{
    double deadline = monotonic_seconds() + deadline_ms / 1000.0;
    while (monotonic_seconds() < deadline) {
        if (pump_output(session, 1) > 0) continue;
        if (poll_exit(session)) {
            pump_output(session, 0);
            return true;
        }
        if (input_pending(session) > 0) continue;
        if (!main_thread_blocked(session.pid)) continue;
        if (main_thread_switches(session.pid) <= session.switches_at_send) continue;
        if (pump_output(session, quiet_ms) > 0) continue;
        if (input_pending(session) == 0 && main_thread_blocked(session.pid)) return true;
    }
    return false;
}

void send_bytes(PtySession& session, std::string_view bytes)
{
    session.switches_at_send = main_thread_switches(session.pid);
    session.last_send_time = monotonic_seconds();
    forward_reply(bytes.data(), bytes.size(), &session);
}

bool poll_exit(PtySession& session)
{
    if (session.exited) return true;
    int status = 0;
    rusage usage{};
    pid_t got = wait4(session.pid, &status, WNOHANG, &usage);
    if (got == session.pid) collect(session, status, usage);
    return session.exited;
}

bool wait_for_exit(PtySession& session, int deadline_ms)
{
    double deadline = monotonic_seconds() + deadline_ms / 1000.0;
    while (!poll_exit(session)) {
        double left = deadline - monotonic_seconds();
        if (left <= 0) return false;
        pollfd fds[2] = {{session.master, POLLIN, 0}, {session.pidfd, POLLIN, 0}};
        int ready =
            poll(fds, session.pidfd >= 0 ? 2 : 1, session.pidfd >= 0 ? int(left * 1000) + 1 : 5);
        if (ready < 0 && errno != EINTR) return false;
        if (fds[0].revents & POLLIN) pump_output(session, 0);
    }
    pump_output(session, 0);
    return true;
}

void end_session(PtySession& session, int signal_number)
{
    if (!session.exited && session.pid > 0) {
        kill(session.pid, signal_number);
        if (!wait_for_exit(session, 5000)) {
            kill(session.pid, SIGKILL);
            int status = 0;
            rusage usage{};
            if (wait4(session.pid, &status, 0, &usage) == session.pid)
                collect(session, status, usage);
        }
    }
    if (session.vterm) vterm_free(session.vterm);
    session.vterm = nullptr;
    session.screen = nullptr;
    if (session.master >= 0) close(session.master);
    if (session.slave >= 0) close(session.slave);
    if (session.pidfd >= 0) close(session.pidfd);
    session.master = session.slave = session.pidfd = -1;
}

namespace {

uint32_t pack_colour(VTermScreen* screen, const VTermColor& colour, bool foreground)
{
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour))
        return colour_default;
    if (VTERM_COLOR_IS_INDEXED(&colour)) return colour_indexed | colour.indexed.idx;
    VTermColor rgb = colour;
    vterm_screen_convert_color_to_rgb(screen, &rgb);
    return (uint32_t{rgb.rgb.red} << 16) | (uint32_t{rgb.rgb.green} << 8) | rgb.rgb.blue;
}

} // namespace

ScreenImage snapshot_screen(const PtySession& session)
{
    ScreenImage image;
    vterm_get_size(session.vterm, &image.rows, &image.cols);
    image.cells.resize(static_cast<size_t>(image.rows * image.cols));
    for (int row = 0; row < image.rows; ++row) {
        for (int col = 0; col < image.cols; ++col) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(session.screen, VTermPos{row, col}, &cell);
            CellImage& shown = image.at(row, col);
            shown.character = cell.chars[0] ? cell.chars[0] : ' ';
            shown.foreground = pack_colour(session.screen, cell.fg, true);
            shown.background = pack_colour(session.screen, cell.bg, false);
            shown.bold = cell.attrs.bold;
            shown.blink = cell.attrs.blink;
            shown.reverse = cell.attrs.reverse;
            shown.underline = cell.attrs.underline != 0;
            shown.italic = cell.attrs.italic;
        }
    }
    VTermPos cursor{};
    vterm_state_get_cursorpos(vterm_obtain_state(session.vterm), &cursor);
    image.cursor_row = cursor.row;
    image.cursor_col = cursor.col;
    return image;
}

uint32_t cell_character(const PtySession& session, int row, int col)
{
    VTermScreenCell cell{};
    vterm_screen_get_cell(session.screen, VTermPos{row, col}, &cell);
    return cell.chars[0] ? cell.chars[0] : ' ';
}

std::string row_text(const PtySession& session, int row)
{
    int rows = 0;
    int cols = 0;
    vterm_get_size(session.vterm, &rows, &cols);
    std::string text;
    for (int col = 0; col < cols; ++col) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(session.screen, VTermPos{row, col}, &cell);
        uint32_t code = cell.chars[0] ? cell.chars[0] : ' ';
        if (code < 0x80) {
            text += static_cast<char>(code);
        } else if (code < 0x800) {
            text += static_cast<char>(0xC0 | (code >> 6));
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            text += static_cast<char>(0xE0 | (code >> 12));
            text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return text;
}
