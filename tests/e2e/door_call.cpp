// One BBS caller of the door over a loopback socket; see door_call.h.
#include "door_call.h"

#include "flow_facts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace e2e {

namespace {

// Below the system's least socket buffer, which it then takes.
constexpr int smallest_buffer = 1;
constexpr Deadline accept_deadline = 5s;
constexpr Deadline recheck = 2ms;

int left_ms(Clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// The first child of a process, or -1 while it has none.
pid_t first_child(pid_t parent)
{
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                     "/children");
    pid_t child = -1;
    in >> child;
    return in ? child : -1;
}

// Bytes waiting unread in the descriptor's queue, or -1 when unknown.
int unread_bytes(int fd)
{
    int count = -1;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// Bytes the descriptor has sent that the other side has not yet taken in.
int unsent_bytes(int fd)
{
    int count = -1;
    return ioctl(fd, SIOCOUTQ, &count) == 0 ? count : -1;
}

// A connection to the loopback port; with small buffers its receive buffer
// is set before the connection is made, so the window follows it.
int connect_to(int port, bool small_buffers)
{
    if (!small_buffers) return connect_loopback(port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest_buffer, sizeof smallest_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

ExitStatus exit_status_of(int status)
{
    ExitStatus exit;
    if (status < 0) return exit;
    exit.exited = true;
    exit.wait_status = status;
    if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    return exit;
}

// Starts argv with the descriptors given as 0, 1 and 2 and the socket as
// door_handle (when one is given); every other descriptor is close-on-exec.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err, int socket_fd,
            const std::string& cwd, const std::vector<std::string>& environment)
{
    std::vector<char*> arguments = exec_arguments(argv);
    // A variable given replaces the inherited one of its name, since the
    // first of two is the one a program reads.
    auto given = [&](std::string_view inherited) {
        std::string_view name = inherited.substr(0, inherited.find('=') + 1);
        return std::any_of(environment.begin(), environment.end(),
                           [&](const std::string& variable) { return variable.starts_with(name); });
    };
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (!given(*variable)) variables.emplace_back(*variable);
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> envp = exec_arguments(variables);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: only async-signal-safe calls until exec.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    // dup2 onto itself would leave close-on-exec set.
    if (socket_fd == door_handle && fcntl(door_handle, F_SETFD, 0) != 0) _exit(127);
    if (socket_fd >= 0 && socket_fd != door_handle && dup2(socket_fd, door_handle) < 0) _exit(127);
    execve(arguments[0], arguments.data(), envp.data());
    _exit(127);
}

} // namespace

std::string door32_sys(int handle, int emulation, int node)
{
    std::ostringstream text;
    text << "2\r\n"
         << handle << "\r\n38400\r\nTest BBS 1.0\r\n7\r\nJohn Caller\r\nJC\r\n20\r\n60\r\n"
         << emulation << "\r\n"
         << node << "\r\n";
    return text.str();
}

std::string door_sys(std::string_view port, int page_length, int node)
{
    std::vector<std::string> lines(52, "");
    lines[0] = std::string(port);
    lines[1] = "38400";
    lines[2] = "8";
    lines[3] = std::to_string(node);
    lines[9] = "John Caller";
    lines[18] = "60";
    lines[19] = "GR";
    lines[20] = std::to_string(page_length);
    lines[35] = "JC";
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

std::vector<std::string> example_answers()
{
    std::ifstream in(ZOV_SOURCE_DIR "/doc/example-answers.txt");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

void reach_first_question(DoorCall& call)
{
    ASSERT_TRUE(call.wait_for_text("Press Enter")) << call.stderr_output();
    call.send(std::string(static_cast<size_t>(information_pauses()), '\r'));
    ASSERT_TRUE(call.wait_until_idle());
}

void answer_everything(DoorCall& call, char agreement, std::string_view first_name)
{
    std::vector<std::string> lines = example_answers();
    ASSERT_EQ(lines.size(), static_cast<size_t>(answer_lines));
    for (int line = 1; line < answer_lines; ++line) {
        ASSERT_TRUE(call.wait_until_idle()) << "before line " << line;
        // The first name is the first line after the pauses.
        bool first = line == information_pauses() + 1 && !first_name.empty();
        std::string text = first ? std::string(first_name) : lines[static_cast<size_t>(line - 1)];
        call.send(text + "\r");
    }
    ASSERT_TRUE(call.wait_until_idle());
    call.send(std::string(1, agreement));
    bool agreed = agreement == 'Y' || agreement == 'y';
    ASSERT_TRUE(
        call.wait_for_text(agreed ? "Application Form Completed" : "Application Form Incomplete"));
    ASSERT_TRUE(call.wait_until_idle());
}

DoorCall::DoorCall(DoorCallOptions options)
    : options_(std::move(options)),
      screen_(std::make_unique<CtermScreen>(options_.rows, options_.columns)),
      peer_(options_.rows, options_.columns)
{
    screen_->client = options_.client;
    peer_.answers = options_.naws;
    if (options_.listener_port > 0)
        call_listener();
    else
        start_program();
}

// Connects to the listener and finds the program that took the call, and
// its end of the connection, which it has as descriptor 0.
void DoorCall::call_listener()
{
    client_ = connect_loopback(options_.listener_port);
    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (client_ < 0 || getsockname(client_, reinterpret_cast<sockaddr*>(&own), &length) != 0)
        return;
    client_port_ = ntohs(own.sin_port);
    pid_t pid = options_.find_program(client_port_);
    int pidfd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    auto end = Clock::now() + accept_deadline;
    // The listener's child may not have put the connection on 0 yet.
    while (pidfd >= 0 && accepted_ < 0 && left_ms(end) > 0) {
        int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, 0, 0));
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        if (fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 &&
            peer.sin_port == own.sin_port) {
            accepted_ = fd;
            break;
        }
        if (fd >= 0) close(fd);
        poll(nullptr, 0, static_cast<int>(recheck.count()));
    }
    // Kept, so that the end is seen even once the listener has reaped it.
    if (accepted_ >= 0) {
        program_ = pid;
        program_pidfd_ = pidfd;
    } else if (pidfd >= 0) {
        close(pidfd);
    }
}

// Starts the program with a drop file naming the connection accepted here.
void DoorCall::start_program()
{
    LoopbackListener listener;
    if (!listener.listening()) return;
    client_ = connect_to(listener.port(), options_.small_buffers);
    accepted_ = listener.accept_one(accept_deadline);
    if (client_ < 0 || accepted_ < 0) return;
    if (options_.small_buffers)
        setsockopt(accepted_, SOL_SOCKET, SO_SNDBUF, &smallest_buffer, sizeof smallest_buffer);
    if (options_.reset_before_start) {
        reset_connection(client_);
        client_ = -1;
        // The reset has reached the door's end (poll leaves its error pending).
        pollfd entry{accepted_, POLLIN, 0};
        poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(accept_deadline).count()));
    }

    std::string name = options_.drop_file_name;
    if (name.empty()) name = options_.standard_io ? "DOOR.SYS" : "door32.sys";
    std::string content = options_.drop_content;
    if (content.empty()) content = options_.standard_io ? door_sys() : door32_sys(door_handle);
    node_.write(name, content);

    std::vector<std::string> door_argv = {options_.binary, "--door", node_.file(name).string()};
    door_argv.insert(door_argv.end(), options_.args.begin(), options_.args.end());
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int err[2] = {-1, -1};
    if (null_fd < 0 || pipe2(err, O_CLOEXEC) != 0) return;
    stderr_fd_ = err[0];
    bool through_socat = options_.standard_io && !options_.standard_io_on_connection;
    if (through_socat) {
        // socat bridges the accepted connection to the program's standard
        // input and output, on pipes.
        std::string command;
        for (const std::string& word : door_argv)
            command += (command.empty() ? "" : " ") + word;
        std::vector<std::string> socat_argv = {
            "/usr/bin/socat", "FD:" + std::to_string(door_handle), "EXEC:" + command + ",pipes"};
        child_ = spawn(socat_argv, null_fd, null_fd, err[1], accepted_, node_.path.string(),
                       options_.environment);
    } else if (options_.standard_io) {
        child_ = spawn(door_argv, accepted_, accepted_, err[1], -1, node_.path.string(),
                       options_.environment);
        program_ = child_;
    } else {
        int out = null_fd;
        if (!options_.bbs_output_name.empty())
            out = open(node_.file(options_.bbs_output_name).c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        child_ = spawn(door_argv, null_fd, out < 0 ? null_fd : out, err[1], accepted_,
                       node_.path.string(), options_.environment);
        if (out != null_fd && out >= 0) close(out);
        program_ = child_;
    }
    close(null_fd);
    close(err[1]);
    if (through_socat && child_ > 0) {
        // The program is socat's child, there once the door's first bytes come.
        wait_for([&] { return !raw_.empty(); });
        program_ = first_child(child_);
    }
}

DoorCall::~DoorCall()
{
    if (child_ > 0 && !exit_.exited) {
        kill(child_, SIGKILL);
        if (program_ > 0 && program_ != child_) kill(program_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }
    for (int fd : {client_, accepted_, stderr_fd_, program_pidfd_})
        if (fd >= 0) close(fd);
}

void DoorCall::send(std::string_view bytes)
{
    while (!bytes.empty() && client_ >= 0) {
        ssize_t sent = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
}

size_t DoorCall::send_now(std::string_view bytes)
{
    if (client_ < 0 || bytes.empty()) return 0;
    ssize_t sent = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent > 0 ? static_cast<size_t>(sent) : 0;
}

void DoorCall::drain_stderr()
{
    while (stderr_fd_ >= 0) {
        pollfd entry{stderr_fd_, POLLIN, 0};
        if (poll(&entry, 1, 0) != 1) return;
        char buffer[1024];
        ssize_t got = read(stderr_fd_, buffer, sizeof buffer);
        if (got <= 0) {
            close(stderr_fd_);
            stderr_fd_ = -1;
            return;
        }
        stderr_.append(buffer, static_cast<size_t>(got));
    }
}

bool DoorCall::pump(Deadline wait)
{
    drain_stderr();
    if (client_ < 0 || closed_) return false;
    if (!reading_) return true;
    pollfd entry{client_, POLLIN, 0};
    int ready = poll(&entry, 1, static_cast<int>(wait.count()));
    if (ready <= 0) return true;
    char buffer[8192];
    ssize_t got = recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got <= 0) {
        closed_ = true;
        return false;
    }
    raw_.append(buffer, static_cast<size_t>(got));
    std::string display;
    std::string reply;
    peer_.take(std::string_view(buffer, static_cast<size_t>(got)), display, reply);
    screen_->feed(display);
    std::string reports = screen_->take_replies();
    if (options_.reports) reply += reports;
    send(reply);
    return true;
}

bool DoorCall::wait_for(const std::function<bool()>& predicate, Deadline deadline)
{
    auto end = Clock::now() + deadline;
    while (!predicate()) {
        int left = left_ms(end);
        if (left == 0) return false;
        if (!pump(std::chrono::milliseconds(left)) && !predicate()) return false;
    }
    return true;
}

bool DoorCall::wait_for_text(std::string_view text, Deadline deadline)
{
    return wait_for([&] { return screen_->contains(text); }, deadline);
}

// Every byte the client sent has reached the program (none on its way in
// the connection and, through socat, none in socat or the pipe to the
// program), and every byte the door sent has reached the client.
bool DoorCall::input_read() const
{
    if (unsent_bytes(client_) != 0 || unread_bytes(accepted_) != 0) return false;
    if (unsent_bytes(accepted_) != 0) return false;
    if (!options_.standard_io || options_.standard_io_on_connection) return true;
    if (!main_thread_asleep(child_)) return false;
    int pipe_fd = open(("/proc/" + std::to_string(program_) + "/fd/0").c_str(),
                       O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (pipe_fd < 0) return false;
    bool empty = unread_bytes(pipe_fd) == 0;
    close(pipe_fd);
    return empty;
}

bool DoorCall::wait_until_idle(Deadline deadline)
{
    auto end = Clock::now() + deadline;
    for (;;) {
        if (!pump(0ms)) return false;
        if (program_ > 0 && input_read() && all_threads_asleep(program_)) break;
        int left = left_ms(end);
        if (left == 0) return false;
        if (!pump(std::min<Deadline>(Deadline(left), recheck))) return false;
    }
    // What the program sent before it went to sleep.
    while (reading_ && pump(0ms) && unread_bytes(client_) > 0) {
    }
    return true;
}

bool DoorCall::wait_until_output_stuck(Deadline deadline)
{
    auto end = Clock::now() + deadline;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, program_, 0));
    bool stuck = false;
    while (!stuck && pidfd >= 0) {
        stuck = unsent_bytes(accepted_) > 0 && unread_bytes(client_) > 0 &&
                main_thread_sleeps(program_);
        int left = left_ms(end);
        if (stuck || left == 0) break;
        // Looked at again at this interval, or at once when the program ends.
        pollfd entry{pidfd, POLLIN, 0};
        if (poll(&entry, 1, std::min(left, static_cast<int>(recheck.count()))) > 0) break;
    }
    if (pidfd >= 0) close(pidfd);
    return stuck;
}

void DoorCall::hang_up()
{
    if (client_ < 0) return;
    reset_connection(client_);
    client_ = -1;
}

void DoorCall::half_close()
{
    if (client_ >= 0) shutdown(client_, SHUT_WR);
}

void DoorCall::close_connection()
{
    if (client_ < 0) return;
    close(client_);
    client_ = -1;
}

ExitStatus DoorCall::wait_exit(Deadline deadline)
{
    pid_t waited = child_ > 0 ? child_ : program_;
    if (exit_.exited || waited <= 0) return exit_;
    auto end = Clock::now() + deadline;
    // The door's last output is read while it ends, so it never waits on a
    // full connection; a pidfd tells the end.
    int pidfd = child_ > 0 ? static_cast<int>(syscall(SYS_pidfd_open, waited, 0)) : program_pidfd_;
    while (pidfd >= 0 && client_ >= 0 && !closed_) {
        int left = left_ms(end);
        if (left == 0) break;
        pollfd entries[2] = {{pidfd, POLLIN, 0}, {client_, POLLIN, 0}};
        nfds_t count = reading_ ? 2 : 1;
        if (poll(entries, count, left) < 0 && errno != EINTR) break;
        if (count == 2 && entries[1].revents != 0) pump(0ms);
        if (entries[0].revents != 0) break;
    }
    if (child_ > 0) {
        exit_ = exit_status_of(wait_for_exit(child_, Deadline(left_ms(end))));
    } else {
        // Another process's child: only its end can be seen.
        pollfd ended{pidfd, POLLIN, 0};
        exit_.exited = pidfd >= 0 && poll(&ended, 1, left_ms(end)) == 1;
    }
    if (pidfd >= 0 && pidfd != program_pidfd_) close(pidfd);
    while (reading_ && client_ >= 0 && pump(0ms) && unread_bytes(client_) > 0) {
    }
    drain_stderr();
    return exit_;
}

} // namespace e2e
