// The printer echo: what the text screen prints while the echo is on goes to
// the host's standard printer, one print job per echo period. The job is the
// lp command where it exists (it picks the default queue, LPDEST or PRINTER
// by itself) with the bytes on its standard input, else a printer device.
#include "runtime/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* printer_devices[] = {"/dev/usb/lp0", "/dev/lp0"};
constexpr const char* print_command = "lp";
constexpr int exec_failed_status = 127;

struct PrintJob {
    bool open = false;
    int handle = -1; // lp's standard input, or the printer device
    pid_t lp = -1;   // the lp process, or -1 for a device
};

PrintJob print_job;

// The error for a printer that refused a byte or could not be opened.
int printer_failure(int error)
{
    switch (error) {
    case ENOSPC:
        return error_out_of_paper;
    case ETIMEDOUT:
        return error_device_timeout;
    default:
        return error_device_io;
    }
}

// The echo ends with the failure, so nothing printed afterwards tries the
// printer again, and the program stops with the error.
[[noreturn]] void fail(int number, const void* site)
{
    keyboard_watch.printer_echo = 0;
    if (print_job.open) {
        close(print_job.handle);
        if (print_job.lp > 0) {
            while (waitpid(print_job.lp, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        print_job = PrintJob{};
    }
    raise_run_time_error_at(number, site);
}

bool is_executable_file(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// Looks the command up on PATH as the shell would, without running a shell.
std::string find_on_path(std::string_view command)
{
    const char* value = std::getenv("PATH");
    std::string search = value != nullptr ? value : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= search.size()) {
        size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        std::string directory = search.substr(start, end - start);
        if (directory.empty()) directory = ".";
        std::string candidate = directory + "/" + std::string(command);
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return {};
}

// Starts lp reading the job from a socket, so that a write after lp has gone
// fails with an error instead of a SIGPIPE. lp's own messages go to
// /dev/null: they must not land on the screen.
bool start_lp(const std::string& path)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    int null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_device < 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    pid_t child = fork();
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(ends[1], STDIN_FILENO);
        dup2(null_device, STDOUT_FILENO);
        dup2(null_device, STDERR_FILENO);
        close_range(3, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        char* const arguments[] = {const_cast<char*>(print_command), nullptr};
        execv(path.c_str(), arguments);
        _exit(exec_failed_status);
    }
    close(ends[1]);
    close(null_device);
    if (child < 0) {
        close(ends[0]);
        return false;
    }
    shutdown(ends[0], SHUT_RD);
    print_job = PrintJob{true, ends[0], child};
    return true;
}

void start_job(const void* site)
{
    std::string lp = find_on_path(print_command);
    if (!lp.empty()) {
        if (!start_lp(lp)) fail(error_device_io, site);
        return;
    }
    int error = ENODEV;
    for (const char* device : printer_devices) {
        int handle = open(device, O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (handle >= 0) {
            print_job = PrintJob{true, handle, -1};
            return;
        }
        if (errno != ENOENT) error = errno;
    }
    fail(printer_failure(error), site);
}

void stop_job(const void* site)
{
    if (!print_job.open) return;
    PrintJob job = print_job;
    print_job = PrintJob{};
    int closed = close(job.handle);
    int close_error = errno;
    if (job.lp < 0) {
        if (closed != 0 && close_error != EINTR) fail(printer_failure(close_error), site);
        return;
    }
    int status = 0;
    while (waitpid(job.lp, &status, 0) < 0) {
        if (errno != EINTR) fail(error_device_io, site);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(error_device_io, site);
}

} // namespace

[[gnu::noinline]] void printer_echo_byte(uint8_t byte)
{
    const void* site = __builtin_return_address(0);
    if (!print_job.open) start_job(site);
    for (;;) {
        ssize_t written = print_job.lp > 0 ? send(print_job.handle, &byte, 1, MSG_NOSIGNAL)
                                           : write(print_job.handle, &byte, 1);
        if (written == 1) return;
        if (written < 0 && errno == EINTR) continue;
        fail(printer_failure(written < 0 ? errno : EIO), site);
    }
}

[[gnu::noinline]] void start_printer_echo()
{
    if (!print_job.open) start_job(__builtin_return_address(0));
}

[[gnu::noinline]] void stop_printer_echo()
{
    stop_job(__builtin_return_address(0));
}

[[gnu::noinline]] void follow_printer_echo()
{
    const void* site = __builtin_return_address(0);
    if (keyboard_watch.printer_echo && !print_job.open)
        start_job(site);
    else if (!keyboard_watch.printer_echo && print_job.open)
        stop_job(site);
}

[[gnu::noinline]] void close_printer_job()
{
    keyboard_watch.printer_echo = 0;
    stop_job(__builtin_return_address(0));
}
