// The printer echo: what the text screen prints while the echo is on goes to
// the host's standard printer, one print job per echo period. The job is the
// lp command where it exists (it picks the default queue, LPDEST or PRINTER
// by itself) with the bytes on its standard input, else a printer device.
// The printer never holds the program: the bytes are held here, handed on
// without blocking and drained from the one wait, and a printer that stops
// taking them is reported as not ready.
#include "runtime/runtime.h"

#include "host/host.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char* printer_devices[] = {"/dev/usb/lp0", "/dev/lp0"};
constexpr const char* print_command = "lp";
constexpr int exec_failed_status = 127;
// The most bytes held for a printer slower than the screen. A print that
// finds them all held waits (in the one wait) until the printer takes some;
// a printer that takes none for the timeout stops the program with error 24.
constexpr size_t printer_hold_limit = 64 * 1024;
// Held bytes are handed on once this many have gathered, else at the next
// wait or check.
constexpr size_t printer_hand_on_size = 4096;
// A printer that takes nothing for this long is not ready: "Device timeout".
constexpr int default_printer_timeout_ms = 10000;
// How long the end of a job waits for lp to exit once it has been given
// everything; after that lp is left to finish on its own.
constexpr int default_lp_exit_wait_ms = 1000;
// While a job ends, the wait looks this often at how much lp has read.
constexpr int job_end_look_ms = 100;

int printer_timeout_ms = default_printer_timeout_ms;
int lp_exit_wait_ms = default_lp_exit_wait_ms;

struct PrintJob {
    bool open = false;
    int handle = -1;  // lp's standard input (non-blocking), or the printer device
    pid_t lp = -1;    // the lp process, or -1 for a device
    std::string held; // bytes the printer has not taken yet
    // The bytes not yet taken by the printer at the last look: those held
    // here and, for lp, those still unread in the socket.
    size_t untaken = 0;
    int64_t progress_ms = 0; // when the printer last took bytes (or had none to take)
    int failure = 0;         // an error found while handing on from a wait, for the next check
};

PrintJob print_job;
// lp processes of ended jobs that had not exited within the wait; reaped
// without blocking at the checks.
std::vector<pid_t> finishing_jobs;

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

// Closes the job without waiting for anything; an lp still running is
// reaped later.
void abandon_job()
{
    if (!print_job.open) return;
    PrintJob job = print_job;
    print_job = PrintJob{};
    close(job.handle);
    if (job.lp > 0 && waitpid(job.lp, nullptr, WNOHANG) == 0) finishing_jobs.push_back(job.lp);
}

// The echo ends with the failure, so nothing printed afterwards tries the
// printer again, and the program stops with the error.
[[noreturn]] void fail(int number, const void* site)
{
    keyboard_watch.printer_echo = 0;
    abandon_job();
    raise_run_time_error_at(number, site);
}

// Bytes lp has not read yet from its socket.
size_t unread_in_socket()
{
    int queued = 0;
    if (print_job.lp <= 0 || ioctl(print_job.handle, SIOCOUTQ, &queued) != 0 || queued < 0)
        return 0;
    return static_cast<size_t>(queued);
}

// Notes whether the printer has taken bytes since the last look.
void look_at_progress()
{
    size_t untaken = print_job.held.size() + unread_in_socket();
    if (untaken == 0 || untaken < print_job.untaken) print_job.progress_ms = monotonic_ms();
    print_job.untaken = untaken;
}

int64_t time_without_progress()
{
    return monotonic_ms() - print_job.progress_ms;
}

bool printer_stalled()
{
    return print_job.untaken > 0 && time_without_progress() >= printer_timeout_ms;
}

int progress_time_left()
{
    int64_t left = printer_timeout_ms - time_without_progress();
    return left < 0 ? 0 : static_cast<int>(left < INT_MAX ? left : INT_MAX);
}

// Writes what the printer takes now; the error of a write that failed, or 0.
int write_held()
{
    while (!print_job.held.empty()) {
        ssize_t written =
            print_job.lp > 0
                ? send(print_job.handle, print_job.held.data(), print_job.held.size(), MSG_NOSIGNAL)
                : write(print_job.handle, print_job.held.data(), print_job.held.size());
        if (written > 0) {
            print_job.held.erase(0, static_cast<size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return written < 0 ? errno : EIO;
    }
    return 0;
}

void hand_on(const void* site)
{
    if (print_job.failure != 0) fail(print_job.failure, site);
    int error = write_held();
    if (error != 0) fail(printer_failure(error), site);
    look_at_progress();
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

// The wait watches the job's descriptor for room while bytes are held for
// the printer, and hands on what it takes then, without blocking.
void prepare_printer_source(WaitSource& source)
{
    bool holding = print_job.open && !print_job.held.empty() && print_job.failure == 0;
    source.fd = holding ? print_job.handle : -1;
    source.events = POLLOUT;
}

void act_on_printer_wake(WaitSource&, short revents)
{
    if (revents == 0 || !print_job.open || print_job.failure != 0) return;
    int error = write_held();
    if (error != 0) print_job.failure = printer_failure(error);
    look_at_progress();
}

WaitSource printer_source{.order = WakeOrder::devices,
                          .cause = WakeCause::signal,
                          .prepare = prepare_printer_source,
                          .woke = act_on_printer_wake};

void open_job(int handle, pid_t lp)
{
    add_wait_source(printer_source);
    print_job = PrintJob{};
    print_job.open = true;
    print_job.handle = handle;
    print_job.lp = lp;
    print_job.progress_ms = monotonic_ms();
}

// Starts lp reading the job from a socket, so that a write after lp has gone
// fails with an error instead of a SIGPIPE. Only lp's end blocks. lp's own
// messages go to /dev/null: they must not land on the screen.
bool start_lp(const std::string& path)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    int null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_device < 0 || fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
        if (null_device >= 0) close(null_device);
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
    open_job(ends[0], child);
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
        int handle = open(device, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (handle >= 0) {
            open_job(handle, -1);
            return;
        }
        if (errno != ENOENT) error = errno;
    }
    fail(printer_failure(error), site);
}

// Waits, in the one wait, until the printer has taken every byte of the
// job; a printer that takes nothing for the timeout is not ready.
void hand_on_everything(const void* site)
{
    for (;;) {
        hand_on(site);
        if (print_job.untaken == 0) return;
        if (printer_stalled()) fail(error_device_timeout, site);
        WaitRequest request;
        // Room for held bytes wakes the wait; what lp reads from its socket
        // does not, so it is looked at now and then.
        int left = progress_time_left();
        request.timeout_ms =
            print_job.held.empty() && left > job_end_look_ms ? job_end_look_ms : left;
        wait_for_event(request);
    }
}

// Whether the lp process has exited; with report, an lp that failed is
// error 57.
bool lp_exited(pid_t lp, const void* site, bool report)
{
    int status = 0;
    pid_t found = waitpid(lp, &status, WNOHANG);
    if (found == 0) return false;
    if (found < 0) return errno != EINTR;
    if (report && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) fail(error_device_io, site);
    return true;
}

// Waits a bounded time, in the one wait, for lp to exit after its input
// was closed; an lp that takes longer is reaped later.
void wait_for_lp(pid_t lp, const void* site, bool report)
{
    int process = static_cast<int>(syscall(SYS_pidfd_open, lp, 0));
    int64_t deadline = monotonic_ms() + lp_exit_wait_ms;
    for (;;) {
        if (lp_exited(lp, site, report)) break;
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            finishing_jobs.push_back(lp);
            break;
        }
        WaitRequest request;
        request.timeout_ms =
            process >= 0 || left < job_end_look_ms ? static_cast<int>(left) : job_end_look_ms;
        request.extra_fd = process;
        request.extra_events = POLLIN;
        wait_for_event(request);
    }
    if (process >= 0) close(process);
}

void stop_job(const void* site, bool hand_on_first)
{
    if (!print_job.open) return;
    if (hand_on_first) hand_on_everything(site);
    // Ending by a signal, the printer gets only what it takes at once, and
    // its failure is not reported.
    if (!hand_on_first) write_held();
    PrintJob job = print_job;
    print_job = PrintJob{};
    int closed = close(job.handle);
    int close_error = errno;
    if (job.lp < 0) {
        if (hand_on_first && closed != 0 && close_error != EINTR)
            fail(printer_failure(close_error), site);
        return;
    }
    wait_for_lp(job.lp, site, hand_on_first);
}

// lp processes of earlier jobs that have exited since; one that failed
// gives error 57.
void reap_finishing_jobs(const void* site)
{
    for (size_t index = 0; index < finishing_jobs.size();) {
        pid_t lp = finishing_jobs[index];
        int status = 0;
        pid_t found = waitpid(lp, &status, WNOHANG);
        if (found == 0) {
            ++index;
            continue;
        }
        finishing_jobs.erase(finishing_jobs.begin() + static_cast<std::ptrdiff_t>(index));
        if (found == lp && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
            fail(error_device_io, site);
    }
}

// A print that finds the held bytes at their limit waits for the printer.
void wait_for_room(const void* site)
{
    for (;;) {
        hand_on(site);
        if (print_job.held.size() < printer_hold_limit) return;
        if (printer_stalled()) fail(error_device_timeout, site);
        WaitRequest request;
        request.timeout_ms = progress_time_left();
        wait_for_event(request);
    }
}

} // namespace

[[gnu::noinline]] void printer_echo_byte(uint8_t byte)
{
    const void* site = __builtin_return_address(0);
    if (!print_job.open) start_job(site);
    if (print_job.held.size() >= printer_hold_limit) wait_for_room(site);
    if (print_job.untaken == 0) print_job.progress_ms = monotonic_ms();
    print_job.held.push_back(static_cast<char>(byte));
    ++print_job.untaken;
    if (print_job.held.size() >= printer_hand_on_size) hand_on(site);
}

[[gnu::noinline]] void follow_printer_echo()
{
    const void* site = __builtin_return_address(0);
    reap_finishing_jobs(site);
    if (keyboard_watch.printer_echo && !print_job.open)
        start_job(site);
    else if (!keyboard_watch.printer_echo && print_job.open)
        stop_job(site, true);
    if (!print_job.open) return;
    hand_on(site);
    if (printer_stalled()) fail(error_device_timeout, site);
}

[[gnu::noinline]] void close_printer_job(bool hand_on_first)
{
    keyboard_watch.printer_echo = 0;
    stop_job(__builtin_return_address(0), hand_on_first);
}

void set_printer_time_limits(int timeout_ms, int exit_wait_ms)
{
    printer_timeout_ms = timeout_ms >= 0 ? timeout_ms : default_printer_timeout_ms;
    lp_exit_wait_ms = exit_wait_ms >= 0 ? exit_wait_ms : default_lp_exit_wait_ms;
}
