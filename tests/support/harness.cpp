// The pseudo-terminal harness: a pseudo-terminal, a child process on its
// slave side, libvterm as the terminal on the master side, and the test of
// whether the child is idle.
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace e2e {

namespace {

constexpr size_t read_chunk = 65536;
constexpr int exec_failed_status = 127;
constexpr int highest_signal = 64;

constexpr uint32_t pc_palette[16] = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};

// ANSI colour order is red-first, PC order blue-first; the swap is its own
// inverse.
constexpr int pc_of_ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::runtime_error failure(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

int remaining_ms(std::chrono::steady_clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void on_output(const char* bytes, size_t length, void* user)
{
    static_cast<Session*>(user)->on_terminal_reply(bytes, length);
}

int on_settermprop(VTermProp property, VTermValue* value, void* user)
{
    auto* session = static_cast<Session*>(user);
    if (property == VTERM_PROP_CURSORVISIBLE) session->on_property(property, value->boolean);
    if (property == VTERM_PROP_CURSORSHAPE) session->on_property(property, value->number);
    return 1;
}

int on_bell(void* user)
{
    static_cast<Session*>(user)->on_bell();
    return 1;
}

int on_moverect(VTermRect dest, VTermRect src, void* user)
{
    static_cast<Session*>(user)->on_move(
        ScreenRect{dest.start_row, dest.end_row, dest.start_col, dest.end_col},
        ScreenRect{src.start_row, src.end_row, src.start_col, src.end_col});
    return 1;
}

int on_csi(const char* leader, const long args[], int argc, const char* intermediate, char command,
           void* user)
{
    static_cast<Session*>(user)->on_unknown_csi(leader, args, argc, intermediate, command);
    return 0;
}

const VTermScreenCallbacks screen_callbacks = {
    nullptr, on_moverect, nullptr, on_settermprop, on_bell, nullptr, nullptr, nullptr,
};

const VTermParserCallbacks fallback_callbacks = {
    nullptr, nullptr, nullptr, on_csi, nullptr, nullptr, nullptr,
};

struct ChildSetup {
    std::vector<std::string> argv_text;
    std::vector<std::string> env_text;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

ChildSetup prepare_child(const SessionOptions& options, const std::filesystem::path& cwd)
{
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", cwd.string()},
        {"LANG", "C.UTF-8"},
        {"SDL_AUDIODRIVER", "dummy"},
    };
    if (options.term) env["TERM"] = *options.term;
    for (const auto& [name, value] : options.env)
        env[name] = value;
    for (const auto& name : options.unset_env)
        env.erase(name);

    ChildSetup setup;
    setup.argv_text.push_back(options.binary);
    for (const auto& arg : options.args)
        setup.argv_text.push_back(arg);
    for (const auto& [name, value] : env)
        setup.env_text.push_back(name + "=" + value);
    for (auto& text : setup.argv_text)
        setup.argv.push_back(text.data());
    setup.argv.push_back(nullptr);
    for (auto& text : setup.env_text)
        setup.envp.push_back(text.data());
    setup.envp.push_back(nullptr);
    return setup;
}

int open_or_throw(const std::string& path, int flags)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) throw failure("open " + path);
    return fd;
}

// In the forked child: only async-signal-safe calls until the exec (the
// test process has one thread, so a body may use the library).
[[noreturn]] void run_child(const ChildSetup& setup, const std::string& cwd, int stdin_fd,
                            int stdout_fd, int stderr_fd, const std::function<int()>& body)
{
    if (stdin_fd >= 0) dup2(stdin_fd, STDIN_FILENO);
    if (stdout_fd >= 0) dup2(stdout_fd, STDOUT_FILENO);
    if (stderr_fd >= 0) dup2(stderr_fd, STDERR_FILENO);
    for (int sig = 1; sig < highest_signal; ++sig)
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(cwd.c_str()) != 0) _exit(exec_failed_status);
    if (body) {
        clearenv();
        for (char* variable : setup.envp) {
            if (variable != nullptr) putenv(variable);
        }
        // Like a program's main: an exception that escapes ends in std::terminate.
        auto run = [&]() noexcept { return body(); };
        _exit(run());
    }
    execve(setup.argv[0], setup.argv.data(), setup.envp.data());
    _exit(exec_failed_status);
}

std::string read_proc_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The state letter of a thread from its stat file, '?' when it is gone.
char thread_state(const std::string& task)
{
    std::string stat = read_proc_file(task + "/stat");
    size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() ? stat[name_end + 2] : '?';
}

// How often a thread has gone to sleep of its own accord; -1 when unknown.
long long voluntary_switches(const std::string& task)
{
    std::string status = read_proc_file(task + "/status");
    constexpr std::string_view field = "\nvoluntary_ctxt_switches:";
    size_t at = status.find(field);
    if (at == std::string::npos) return -1;
    return std::strtoll(status.c_str() + at + field.size(), nullptr, 10);
}

bool is_minus_one(const std::string& argument)
{
    return argument == "0xffffffff" || argument == "0xffffffffffffffff";
}

// A door call's waits carry its session's limits (the idle minutes, the
// closing screen's 30 s); a limit this long is a wait for the caller too.
constexpr long long caller_wait_limit_ms = 20'000;

// Whether a poll's time limit (in milliseconds, as an int in a register)
// is none or a wait for the caller.
bool poll_waits_for_caller(const std::string& argument)
{
    if (is_minus_one(argument)) return true;
    auto limit =
        static_cast<int>(static_cast<unsigned>(std::strtoull(argument.c_str(), nullptr, 16)));
    return limit >= caller_wait_limit_ms;
}

// Whether a thread, as its syscall file shows it, is blocked in a wait for
// input without a time limit. The file gives the call's number and its
// arguments as they stand in the registers; a wait's time limit is one of
// them (a value of -1 or a null pointer: no limit; for poll, a limit of a
// door's session). Where the system does not say, the sleeping thread is
// taken to wait without a limit.
bool waits_without_limit(const std::string& task)
{
    std::istringstream fields(read_proc_file(task + "/syscall"));
    std::string number;
    if (!(fields >> number)) return true;
    if (number == "running") return false;
    std::string argument[6];
    for (std::string& value : argument) {
        if (!(fields >> value)) return false;
    }
    long call = std::strtol(number.c_str(), nullptr, 10);
    switch (call) {
    case SYS_read:
        return true;
    case SYS_futex: // a condition or a lock waited on without a time limit
        return argument[3] == "0x0";
    case SYS_ppoll:
        return argument[2] == "0x0";
    case SYS_pselect6:
        return argument[4] == "0x0";
    case SYS_epoll_pwait:
        return is_minus_one(argument[3]);
#ifdef SYS_poll
    case SYS_poll:
        return poll_waits_for_caller(argument[2]);
#endif
#ifdef SYS_select
    case SYS_select:
        return argument[4] == "0x0";
#endif
#ifdef SYS_epoll_wait
    case SYS_epoll_wait:
        return is_minus_one(argument[3]);
#endif
    default:
        return false;
    }
}

} // namespace

void append_utf8(std::string& out, uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

int pc_colour_of_ansi_index(int index)
{
    if (index < 0 || index > 15) return -1;
    return (index & 8) | pc_of_ansi[index & 7];
}

int pc_colour_of_rgb(uint32_t rgb)
{
    for (int colour = 0; colour < 16; ++colour) {
        if (pc_palette[colour] == rgb) return colour;
    }
    return -1;
}

std::string ExitStatus::describe() const
{
    if (!exited) return "still running";
    if (signal != 0) return "killed by signal " + std::to_string(signal);
    return "exit code " + std::to_string(code);
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "zov-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw failure("mkdtemp");
    path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

bool TempDir::exists(std::string_view name) const
{
    return std::filesystem::exists(file(name));
}

std::string TempDir::read(std::string_view name) const
{
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void TempDir::write(std::string_view name, std::string_view content) const
{
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

Session::Session(SessionOptions options) : options_(std::move(options))
{
    start(options_);
}

Session::~Session()
{
    if (pid_ > 0 && !exit_.exited) {
        kill(pid_, SIGKILL);
        reap(true);
    }
    for (int fd : {master_, stderr_fd_, pid_fd_}) {
        if (fd >= 0) close(fd);
    }
    if (vterm_ != nullptr) vterm_free(vterm_);
}

void Session::start(const SessionOptions& options)
{
    rows_ = options.rows;
    cols_ = options.cols;
    if (options.cwd.empty()) {
        temp_dir_ = std::make_unique<TempDir>();
        cwd_ = temp_dir_->path;
    } else {
        cwd_ = options.cwd;
    }
    ChildSetup setup = prepare_child(options, cwd_);

    vterm_ = vterm_new(rows_, cols_);
    vterm_set_utf8(vterm_, options.utf8 ? 1 : 0);
    vterm_output_set_callback(vterm_, on_output, this);
    screen_ = vterm_obtain_screen(vterm_);
    vterm_screen_set_callbacks(screen_, &screen_callbacks, this);
    vterm_screen_set_unrecognised_fallbacks(screen_, &fallback_callbacks, this);
    vterm_screen_reset(screen_, 1);

    int stdin_fd = options.stdin_path.empty() ? -1 : open_or_throw(options.stdin_path, O_RDONLY);
    int stdout_fd = options.stdout_path.empty()
                        ? -1
                        : open_or_throw(options.stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
    int stderr_pipe[2] = {-1, -1};
    if (options.capture_stderr && pipe2(stderr_pipe, O_CLOEXEC) != 0) throw failure("pipe2");

    struct winsize size {};
    size.ws_row = static_cast<unsigned short>(rows_);
    size.ws_col = static_cast<unsigned short>(cols_);
    std::string cwd_text = cwd_.string();
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) throw failure("forkpty");
    if (pid_ == 0) run_child(setup, cwd_text, stdin_fd, stdout_fd, stderr_pipe[1], options.body);

    for (int fd : {stdin_fd, stdout_fd, stderr_pipe[1]}) {
        if (fd >= 0) close(fd);
    }
    stderr_fd_ = stderr_pipe[0];
    if (stderr_fd_ >= 0) fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
    fcntl(master_, F_SETFL, O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    pid_fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

void Session::on_terminal_reply(const char* bytes, size_t length)
{
    if (options_.answer_reports) write_master(std::string_view(bytes, length));
}

void Session::on_unknown_csi(const char* leader, const long*, int, const char* intermediate,
                             char command)
{
    bool keyboard_query = leader != nullptr && std::strcmp(leader, "?") == 0 &&
                          (intermediate == nullptr || intermediate[0] == 0) && command == 'u';
    if (keyboard_query && options_.answer_keyboard_query) write_master("\x1b[?0u");
}

void Session::on_property(int property, int value)
{
    if (property == VTERM_PROP_CURSORVISIBLE) cursor_visible_ = value != 0;
    if (property == VTERM_PROP_CURSORSHAPE) cursor_shape_ = value;
}

void Session::write_master(std::string_view bytes)
{
    while (!bytes.empty() && master_ >= 0) {
        ssize_t written = write(master_, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno != EAGAIN) return; // the terminal is gone
        // The program is not reading: take its output meanwhile, so that
        // neither side blocks on a full buffer.
        pollfd entry{master_, POLLOUT | POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(default_deadline.count())) <= 0) return;
        if (entry.revents & POLLIN) {
            char buffer[read_chunk];
            ssize_t got = read(master_, buffer, sizeof buffer);
            if (got > 0) feed(buffer, static_cast<size_t>(got));
        }
        if (entry.revents & (POLLHUP | POLLERR) && !(entry.revents & POLLOUT)) return;
    }
}

void Session::send(std::string_view bytes)
{
    write_master(bytes);
}

void Session::on_move(const ScreenRect& to, const ScreenRect& from)
{
    if (options_.on_screen_move) options_.on_screen_move(to, from);
}

void Session::feed(const char* bytes, size_t length)
{
    last_output_time_ = Clock::now();
    if (options_.on_output) options_.on_output(std::string_view(bytes, length));
    raw_.append(bytes, length);
    vterm_input_write(vterm_, bytes, length);
}

void Session::record_exit(int status, const rusage& usage)
{
    exit_.exited = true;
    exit_.wait_status = status;
    if (WIFEXITED(status)) exit_.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit_.signal = WTERMSIG(status);
    exit_.max_rss_kb = usage.ru_maxrss;
    exit_.user_seconds = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
    exit_.system_seconds =
        static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
    if (pid_fd_ >= 0) {
        close(pid_fd_);
        pid_fd_ = -1;
    }
}

void Session::reap(bool block)
{
    if (pid_ <= 0 || exit_.exited) return;
    int status = 0;
    rusage usage{};
    pid_t result;
    do {
        result = wait4(pid_, &status, block ? 0 : WNOHANG, &usage);
    } while (result < 0 && errno == EINTR);
    if (result == pid_) record_exit(status, usage);
}

void Session::drain_stderr()
{
    char buffer[read_chunk];
    while (stderr_fd_ >= 0) {
        ssize_t got = read(stderr_fd_, buffer, sizeof buffer);
        if (got > 0) {
            stderr_.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return;
        close(stderr_fd_);
        stderr_fd_ = -1;
    }
}

bool Session::pump_once(int timeout_ms)
{
    pollfd entries[3];
    int count = 0;
    int master_at = -1, stderr_at = -1, pid_at = -1;
    if (master_ >= 0 && !master_done_) {
        master_at = count;
        entries[count++] = pollfd{master_, POLLIN, 0};
    }
    if (stderr_fd_ >= 0) {
        stderr_at = count;
        entries[count++] = pollfd{stderr_fd_, POLLIN, 0};
    }
    if (pid_fd_ >= 0) {
        pid_at = count;
        entries[count++] = pollfd{pid_fd_, POLLIN, 0};
    }
    if (count == 0) {
        reap(true);
        return false;
    }
    int ready = poll(entries, static_cast<nfds_t>(count), timeout_ms);
    if (ready <= 0) return true;
    last_pump_active_ = true;
    if (master_at >= 0 && entries[master_at].revents != 0) {
        char buffer[read_chunk];
        for (;;) {
            ssize_t got = read(master_, buffer, sizeof buffer);
            if (got > 0) {
                feed(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) break;
            master_done_ = true; // EIO: every slave side has been closed
            break;
        }
    }
    if (stderr_at >= 0 && entries[stderr_at].revents != 0) drain_stderr();
    if (pid_at >= 0 && entries[pid_at].revents != 0) reap(false);
    if (pid_fd_ < 0 && master_done_ && !exit_.exited) reap(true);
    return true;
}

void Session::pump()
{
    do {
        last_pump_active_ = false;
        pump_once(0);
    } while (last_pump_active_);
}

bool Session::wait_for(const std::function<bool()>& predicate, Deadline deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (predicate()) return true;
        int left = remaining_ms(end);
        if (left == 0) return false;
        if (!pump_once(left)) return predicate();
    }
}

size_t Session::read_output(Deadline first_byte)
{
    size_t before = raw_.size();
    pump_once(static_cast<int>(first_byte.count()));
    pump();
    return raw_.size() - before;
}

int Session::unread_input() const
{
    if (master_ < 0) return -1;
    // A fresh descriptor of the terminal's slave side: its poll first moves
    // whatever is still on its way from the master into the input queue,
    // so that the count of unread bytes that follows includes every byte
    // typed so far.
    char name[64];
    if (ptsname_r(master_, name, sizeof name) != 0) return -1;
    int input = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (input < 0) return -1;
    pollfd entry{input, POLLIN, 0};
    int unread = -1;
    if (poll(&entry, 1, 0) < 0 || ioctl(input, FIONREAD, &unread) != 0) unread = -1;
    close(input);
    return unread;
}

bool Session::program_idle(pid_t program) const
{
    return unread_input() == 0 && program_waiting(program);
}

bool Session::program_waiting(pid_t program) const
{
    return main_thread_asleep(program > 0 ? program : pid_);
}

bool all_threads_asleep(pid_t program)
{
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(program) + "/task", error);
    if (error) return false;
    for (const auto& entry : tasks) {
        std::string task = entry.path().string();
        long long switches = voluntary_switches(task);
        if (!waits_without_limit(task) || thread_state(task) != 'S' ||
            voluntary_switches(task) != switches)
            return false;
    }
    return true;
}

bool main_thread_sleeps(pid_t program)
{
    return thread_state("/proc/" + std::to_string(program) + "/task/" + std::to_string(program)) ==
           'S';
}

// Asleep in a wait without a limit, and not gone to sleep anew meanwhile, so
// that the wait seen is the one it sleeps in.
bool main_thread_asleep(pid_t program)
{
    std::string task = "/proc/" + std::to_string(program) + "/task/" + std::to_string(program);
    long long switches = voluntary_switches(task);
    return waits_without_limit(task) && thread_state(task) == 'S' &&
           voluntary_switches(task) == switches;
}

bool Session::wait_until_idle(Deadline deadline, pid_t program)
{
    return wait_until_waiting_with_unread(0, deadline, program);
}

bool Session::wait_until_waiting_with_unread(int unread, Deadline deadline, pid_t program)
{
    // The program is looked at again after each output and at this interval.
    constexpr Deadline recheck = 2ms;
    auto end = Clock::now() + deadline;
    for (;;) {
        pump();
        if (!running()) return false;
        int left_unread = unread_input();
        bool counted = unread == any_unread ? left_unread >= 0 : left_unread == unread;
        if (counted && program_waiting(program)) break;
        int left = remaining_ms(end);
        if (left == 0) return false;
        if (!pump_once(std::min(left, static_cast<int>(recheck.count())))) return false;
    }
    pump();
    return true;
}

bool Session::wait_for_text(std::string_view text, Deadline deadline)
{
    return wait_for([&] { return screen_contains(text); }, deadline);
}

void Session::settle(Deadline quiet, Deadline deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int left = remaining_ms(end);
        if (left == 0) return;
        last_pump_active_ = false;
        if (!pump_once(std::min(left, static_cast<int>(quiet.count())))) return;
        if (!last_pump_active_) return;
    }
}

Cell Session::cell(int row, int col) const
{
    VTermScreenCell raw{};
    vterm_screen_get_cell(screen_, VTermPos{row - 1, col - 1}, &raw);
    Cell cell;
    cell.text.clear();
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && raw.chars[i] != 0; ++i)
        append_utf8(cell.text, raw.chars[i]);
    if (cell.text.empty()) cell.text = " ";
    cell.ch = raw.chars[0] == 0 ? ' ' : raw.chars[0];
    cell.bold = raw.attrs.bold;
    cell.blink = raw.attrs.blink;
    cell.reverse = raw.attrs.reverse;
    cell.underline = raw.attrs.underline != 0;

    auto take = [](const VTermColor& colour, bool is_default, int default_colour, int& pc,
                   bool& defaulted, bool& rgb, uint8_t& index, uint32_t& rgb_value) {
        defaulted = is_default;
        if (is_default) {
            pc = default_colour;
            return;
        }
        if (VTERM_COLOR_IS_RGB(&colour)) {
            rgb = true;
            rgb_value = (uint32_t{colour.rgb.red} << 16) | (uint32_t{colour.rgb.green} << 8) |
                        colour.rgb.blue;
            pc = pc_colour_of_rgb(rgb_value);
            return;
        }
        index = colour.indexed.idx;
        pc = pc_colour_of_ansi_index(index);
    };
    take(raw.fg, VTERM_COLOR_IS_DEFAULT_FG(&raw.fg), 7, cell.fg, cell.fg_default, cell.fg_rgb,
         cell.fg_index, cell.fg_rgb_value);
    take(raw.bg, VTERM_COLOR_IS_DEFAULT_BG(&raw.bg), 0, cell.bg, cell.bg_default, cell.bg_rgb,
         cell.bg_index, cell.bg_rgb_value);
    return cell;
}

std::string Session::row_text(int row) const
{
    std::string text;
    for (int col = 1; col <= cols_; ++col)
        text += cell(row, col).text;
    return text;
}

std::string Session::row_trimmed(int row) const
{
    std::string text = row_text(row);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

std::string Session::screen_text() const
{
    std::string text;
    for (int row = 1; row <= rows_; ++row) {
        if (row > 1) text += '\n';
        text += row_trimmed(row);
    }
    return text;
}

bool Session::screen_contains(std::string_view text) const
{
    for (int row = 1; row <= rows_; ++row) {
        if (row_text(row).find(text) != std::string::npos) return true;
    }
    return false;
}

CursorPosition Session::cursor() const
{
    VTermPos position{};
    vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &position);
    return CursorPosition{position.row + 1, position.col + 1};
}

size_t Session::raw_count(std::string_view text) const
{
    size_t count = 0;
    for (size_t at = raw_.find(text); at != std::string::npos; at = raw_.find(text, at + 1))
        ++count;
    return count;
}

char Session::last_private_mode(int mode) const
{
    char last = 0;
    for (size_t at = raw_.find("\x1b[?"); at != std::string::npos;
         at = raw_.find("\x1b[?", at + 1)) {
        size_t end = at + 3;
        bool named = false;
        int value = 0;
        bool digits = false;
        while (end < raw_.size() &&
               (std::isdigit(static_cast<unsigned char>(raw_[end])) || raw_[end] == ';')) {
            if (raw_[end] == ';') {
                named |= digits && value == mode;
                value = 0;
                digits = false;
            } else {
                value = value * 10 + (raw_[end] - '0');
                digits = true;
            }
            ++end;
        }
        named |= digits && value == mode;
        if (end < raw_.size() && named && (raw_[end] == 'h' || raw_[end] == 'l')) last = raw_[end];
    }
    return last;
}

void Session::signal(int signal_number)
{
    if (pid_ > 0 && !exit_.exited) kill(pid_, signal_number);
}

void Session::resize(int rows, int cols)
{
    pump();
    rows_ = rows;
    cols_ = cols;
    vterm_set_size(vterm_, rows, cols);
    struct winsize size {};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    if (master_ >= 0) ioctl(master_, TIOCSWINSZ, &size);
}

ExitStatus Session::wait_exit(Deadline deadline)
{
    wait_for([&] { return exit_.exited; }, deadline);
    if (exit_.exited) pump();
    return exit_;
}

bool Session::wait_stopped()
{
    if (pid_ <= 0 || exit_.exited) return false;
    int status = 0;
    rusage usage{};
    pid_t result;
    do {
        result = wait4(pid_, &status, WUNTRACED, &usage);
    } while (result < 0 && errno == EINTR);
    if (result != pid_) return false;
    if (WIFSTOPPED(status)) return true;
    record_exit(status, usage);
    return false;
}

unsigned Session::local_modes() const
{
    termios modes{};
    if (master_ < 0 || tcgetattr(master_, &modes) != 0) return 0;
    return modes.c_lflag;
}

void Session::close_master()
{
    if (master_ < 0) return;
    close(master_);
    master_ = -1;
}

} // namespace e2e
