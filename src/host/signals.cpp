// Signals: the handlers only set flags and wake the wait through a pipe;
// the part above takes them there and acts on them. Crashes end in the low-level failure report.
#include "host/host_internal.h"

#include <fcntl.h>
#include <pthread.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>

volatile sig_atomic_t pending_termination_signal = 0;

namespace {

int wake_pipe[2] = {-1, -1};
volatile sig_atomic_t resize_pending = 0;
volatile sig_atomic_t stop_pending = 0;
volatile sig_atomic_t continue_pending = 0;
volatile sig_atomic_t interrupt_pending = 0;

// The crash handler runs on a stack of its own, so that a stack overflow
// can still be reported.
constexpr size_t alternate_stack_size = 64 * 1024;
alignas(16) char alternate_stack[alternate_stack_size];

// The main thread's stack: its lowest allowed address, and how near to it
// (or to the stack pointer) a fault counts as running off the stack.
uintptr_t stack_limit = 0;
constexpr uintptr_t stack_fault_reach = 256 * 1024;

constexpr int low_level_failure_status = 255;

// The paths to remove on a crash. A slot's path is written before the slot
// is marked used and the mark is cleared before the slot is reused, so the
// handler never reads a path half written.
constexpr size_t removal_path_size = 4096;
char removal_paths[crash_removal_slots][removal_path_size];
volatile sig_atomic_t removal_used[crash_removal_slots] = {};

// The log line of a crash: its text with the two places the moment and the
// cause go. Written like a removal slot: the text before the mark, the mark
// cleared first when it changes.
constexpr size_t crash_line_capacity = 8192;
char crash_line[crash_line_capacity];
size_t crash_line_moment_at = 0;
size_t crash_line_cause_at = 0;
size_t crash_line_length = 0;
int crash_line_fd = -1;
volatile sig_atomic_t crash_line_armed = 0;

// What the program does with each signal it takes over.
enum class SignalAction : uint8_t {
    resize, // the terminal size is read again
    stop,   // the terminal is given back, then the process stops
    // The same for the terminal's own stop signals, SIGTTIN and SIGTTOU. The
    // call they interrupt is not restarted: a read of the terminal from the
    // background would be sent the signal again at once, without end.
    terminal_stop,
    resume,      // the terminal is taken again and the screen drawn anew
    interrupt,   // Ctrl+Break from outside
    termination, // the terminal is given back, then the process ends by the signal
    crash,       // the low-level failure report, exit status 255
    ignore,      // the failure reaches the caller as an error of its call
};

struct SignalDisposition {
    int number;
    SignalAction action;
};

// Every signal that would end the process by default is taken over, so
// that no way out leaves the terminal raw. A closed pipe (SIGPIPE) and the
// file size limit (SIGXFSZ) arrive as EPIPE and EFBIG from the write, which
// the callers handle. The crash signals (the traps among them, raised by
// the instruction that runs) are crashes. The real-time signals, whose
// numbers are known only at run time, are termination signals too.
constexpr SignalDisposition signal_dispositions[] = {
    {SIGWINCH, SignalAction::resize},       {SIGTSTP, SignalAction::stop},
    {SIGTTIN, SignalAction::terminal_stop}, {SIGTTOU, SignalAction::terminal_stop},
    {SIGCONT, SignalAction::resume},        {SIGINT, SignalAction::interrupt},
    {SIGTERM, SignalAction::termination},   {SIGHUP, SignalAction::termination},
    {SIGQUIT, SignalAction::termination},   {SIGUSR1, SignalAction::termination},
    {SIGUSR2, SignalAction::termination},   {SIGALRM, SignalAction::termination},
    {SIGVTALRM, SignalAction::termination}, {SIGPROF, SignalAction::termination},
    {SIGXCPU, SignalAction::termination},   {SIGIO, SignalAction::termination},
    {SIGPWR, SignalAction::termination},    {SIGSTKFLT, SignalAction::termination},
    {SIGPIPE, SignalAction::ignore},        {SIGXFSZ, SignalAction::ignore},
};

void wake_waits()
{
    int saved = errno;
    char byte = 1;
    ssize_t ignored = write(wake_pipe[1], &byte, 1); // a full pipe is awake already
    (void)ignored;
    errno = saved;
}

void on_resize(int)
{
    resize_pending = 1;
    wake_waits();
}

void on_stop(int)
{
    stop_pending = 1;
    wake_waits();
}

void on_continue(int)
{
    continue_pending = 1;
    wake_waits();
}

void on_termination(int signal_number)
{
    pending_termination_signal = signal_number;
    wake_waits();
}

void on_interrupt(int)
{
    interrupt_pending = 1;
    wake_waits();
}

bool near(uintptr_t address, uintptr_t place)
{
    uintptr_t distance = address > place ? address - place : place - address;
    return distance < stack_fault_reach;
}

uintptr_t interrupted_stack_pointer(void* context)
{
    const auto* machine = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(machine->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(machine->uc_mcontext.sp);
#else
    (void)machine;
    return 0;
#endif
}

// A fault at the stack's limit, or right at the stack pointer, is the stack
// running over; any other fault is a stray access.
bool stack_overflowed(const siginfo_t* info, void* context)
{
    auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (address == 0) return false;
    if (stack_limit != 0 && near(address, stack_limit)) return true;
    uintptr_t stack_pointer = interrupted_stack_pointer(context);
    return stack_pointer != 0 && near(address, stack_pointer);
}

void on_crash(int signal_number, siginfo_t* info, void* context)
{
    if (signal_number == SIGFPE) report_low_level_failure("R6003", "integer divide by 0");
    if ((signal_number == SIGSEGV || signal_number == SIGBUS) && stack_overflowed(info, context))
        report_low_level_failure("R6000", "stack overflow");
    report_low_level_failure("R6015", "unexpected interrupt");
}

[[noreturn]] void on_terminate()
{
    report_low_level_failure("R6015", "unexpected interrupt");
}

void record_stack_limit()
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* lowest = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attributes, &lowest, &size) == 0)
        stack_limit = reinterpret_cast<uintptr_t>(lowest);
    pthread_attr_destroy(&attributes);
}

void install(int signal_number, void (*handler)(int), int flags = SA_RESTART)
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal_number, &action, nullptr);
}

void install_crash_handler(int signal_number)
{
    struct sigaction action {};
    action.sa_sigaction = on_crash;
    sigfillset(&action.sa_mask);
    // A second fault inside the handler ends the process by the default action.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigaction(signal_number, &action, nullptr);
}

void prepare_crash_reports()
{
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = alternate_stack_size;
    sigaltstack(&stack, nullptr);
    record_stack_limit();
    std::set_terminate(on_terminate);
}

void install_disposition(int signal_number, SignalAction action)
{
    switch (action) {
    case SignalAction::resize:
        install(signal_number, on_resize);
        return;
    case SignalAction::stop:
        install(signal_number, on_stop);
        return;
    case SignalAction::terminal_stop:
        install(signal_number, on_stop, 0);
        return;
    case SignalAction::resume:
        install(signal_number, on_continue);
        return;
    case SignalAction::interrupt:
        install(signal_number, on_interrupt);
        return;
    case SignalAction::termination:
        install(signal_number, on_termination);
        return;
    case SignalAction::crash:
        install_crash_handler(signal_number);
        return;
    case SignalAction::ignore:
        std::signal(signal_number, SIG_IGN);
        return;
    }
}

void remove_registered_paths()
{
    for (int slot = 0; slot < crash_removal_slots; ++slot)
        if (removal_used[slot] != 0) unlink(removal_paths[slot]);
}

void append(char* buffer, size_t& length, size_t capacity, const char* text)
{
    while (*text != 0 && length < capacity)
        buffer[length++] = *text++;
}

void append_bytes(char* buffer, size_t& length, size_t capacity, const char* bytes, size_t count)
{
    while (count-- > 0 && length < capacity)
        buffer[length++] = *bytes++;
}

void write_crash_line(const char* code, const char* text)
{
    if (crash_line_armed == 0) return;
    char line[crash_line_capacity + 128];
    size_t length = 0;
    append_bytes(line, length, sizeof line, crash_line, crash_line_moment_at);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char moment[utc_moment_length];
    format_utc_moment(now.tv_sec, moment);
    append_bytes(line, length, sizeof line, moment, utc_moment_length);
    append_bytes(line, length, sizeof line, crash_line + crash_line_moment_at,
                 crash_line_cause_at - crash_line_moment_at);
    append(line, length, sizeof line, "run-time error ");
    append(line, length, sizeof line, code);
    append(line, length, sizeof line, " - ");
    append(line, length, sizeof line, text);
    append_bytes(line, length, sizeof line, crash_line + crash_line_cause_at,
                 crash_line_length - crash_line_cause_at);
    // One write, so that the nodes sharing a log never interleave; a cut
    // line is ended, so that the next node's line never joins it.
    ssize_t written = write(crash_line_fd, line, length);
    if (written > 0 && static_cast<size_t>(written) < length) {
        ssize_t ended = write(crash_line_fd, "\n", 1);
        (void)ended;
    }
}

} // namespace

std::string install_signal_handlers()
{
    std::string cause;
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        cause = descriptor_shortage("the signals' wake-up pipe", errno);
        wake_pipe[0] = -1;
        wake_pipe[1] = -1;
    }
    prepare_crash_reports();
    for (const SignalDisposition& disposition : signal_dispositions)
        install_disposition(disposition.number, disposition.action);
    for (int signal_number : crash_signals)
        install_disposition(signal_number, SignalAction::crash);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        install_disposition(signal_number, SignalAction::termination);
    return cause;
}

int signal_wake_fd()
{
    return wake_pipe[0];
}

bool take_interrupt_signal()
{
    if (!interrupt_pending) return false;
    interrupt_pending = 0;
    return true;
}

HostSignals take_host_signals()
{
    char drained[64];
    while (wake_pipe[0] >= 0 && read(wake_pipe[0], drained, sizeof drained) > 0) {
    }
    // Each flag is cleared right after it is read: a signal that comes in
    // between sets it again, and its byte in the pipe wakes the next wait.
    HostSignals signals;
    signals.stop = stop_pending != 0;
    stop_pending = 0;
    signals.resume = continue_pending != 0;
    continue_pending = 0;
    signals.resize = resize_pending != 0;
    resize_pending = 0;
    return signals;
}

int remove_on_crash(const char* path)
{
    size_t length = std::strlen(path);
    if (length >= removal_path_size) return -1;
    for (int slot = 0; slot < crash_removal_slots; ++slot) {
        if (removal_used[slot] != 0) continue;
        std::memcpy(removal_paths[slot], path, length + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        removal_used[slot] = 1;
        return slot;
    }
    return -1;
}

void forget_removal_on_crash(int slot)
{
    if (slot < 0 || slot >= crash_removal_slots) return;
    removal_used[slot] = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The civil date from the day count, by the proleptic Gregorian calendar's
// 400-year eras (days counted from 0000-03-01, so that a leap day ends its year).
void format_utc_moment(int64_t seconds, char (&text)[utc_moment_length])
{
    seconds = std::max<int64_t>(seconds, 0);
    int64_t days = seconds / 86400 + 719468; // 0000-03-01 to 1970-01-01
    int64_t of_day = seconds % 86400;
    int64_t era = days / 146097;
    int64_t of_era = days - era * 146097;
    int64_t year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    int64_t day_of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t month_index = (5 * day_of_year + 2) / 153; // March is 0
    int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    int64_t year = std::min<int64_t>(year_of_era + era * 400 + (month <= 2 ? 1 : 0), 9999);
    struct Field {
        int64_t value;
        int digits;
        char after;
    };
    const Field fields[] = {{year, 4, '-'},
                            {month, 2, '-'},
                            {day, 2, 'T'},
                            {of_day / 3600, 2, ':'},
                            {of_day / 60 % 60, 2, ':'},
                            {of_day % 60, 2, 'Z'}};
    size_t at = 0;
    for (const Field& field : fields) {
        int64_t value = field.value;
        for (int place = field.digits - 1; place >= 0; --place) {
            text[at + static_cast<size_t>(place)] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        at += static_cast<size_t>(field.digits);
        text[at++] = field.after;
    }
}

bool log_line_on_crash(int fd, const CrashLineParts& parts)
{
    forget_log_line_on_crash();
    size_t length =
        parts.before_moment.size() + parts.before_cause.size() + parts.after_cause.size();
    if (fd < 0 || length > crash_line_capacity) return false;
    size_t at = 0;
    for (std::string_view part : {parts.before_moment, parts.before_cause, parts.after_cause}) {
        std::memcpy(crash_line + at, part.data(), part.size());
        at += part.size();
    }
    crash_line_moment_at = parts.before_moment.size();
    crash_line_cause_at = crash_line_moment_at + parts.before_cause.size();
    crash_line_length = length;
    crash_line_fd = fd;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    crash_line_armed = 1;
    return true;
}

void forget_log_line_on_crash()
{
    crash_line_armed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void stop_process()
{
    raise(SIGSTOP);
    // Running again: the continue that woke the process is this one.
    continue_pending = 0;
}

// Line end, "run-time error ", the code, line end, "- ", the text, line end,
// where the user reads it once the terminal has been given back.
void report_low_level_failure(const char* code, const char* text)
{
    constexpr size_t capacity = 128;
    char report[capacity];
    size_t length = 0;
    append(report, length, capacity, "\r\nrun-time error ");
    append(report, length, capacity, code);
    append(report, length, capacity, "\r\n- ");
    append(report, length, capacity, text);
    append(report, length, capacity, "\r\n");
    give_terminal_back_after_crash(report, length);
    remove_registered_paths();
    write_crash_line(code, text);
    _exit(low_level_failure_status);
}
