// The end of the program: a stop is thrown where it is found and caught in
// main, which runs the end steps the parts registered, in one flat list,
// and ends the process as the stop says. The normal end, the fatal-error
// report, the break stop, termination signals and start-up failures all
// end this one way.
#include "runtime/runtime.h"

#include "host/host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

int current_line = 0;
const char module_name[9] = "ZOV-NET ";
void (*hold_end_key_wait)() = nullptr;

namespace {

constexpr std::string_view line_end = "\r\n";
constexpr std::string_view break_text = "*Break*";
constexpr std::string_view key_wait_text = "Hit any key to return to system";
constexpr int hex_digits_per_half = 4;

// The short pause before the key wait, so that keys still being pressed
// when the program stopped are caught and discarded rather than taken.
constexpr int key_wait_pause_ms = 250;

// A step that keeps failing is run again at most this often: each run has
// moved past what failed (the failing channel has gone), but a fault that
// kept failing must not hold the end for ever.
constexpr int end_step_attempts = 8;

// The lines during which a termination signal waits, as the flow gave them.
int first_deferred_line = 0;
int last_deferred_line = -1;

// Set once the end has begun: signals no longer wait for the application file.
bool stopping = false;
// A hang-up found while termination signals waited, taken with them.
int pending_hang_up = 0;
// Set once the key wait has begun or been passed, so that a stop inside
// it goes on with the end instead of waiting again.
bool key_wait_reached = false;

ReportScreen report_screen;

// The report and key-wait texts go into the screen model at the cursor when
// standard output is the terminal, else to standard output as bytes.
void report_text(std::string_view text)
{
    if (connection.stdout_is_connection && report_screen.place_text != nullptr)
        report_screen.place_text(text);
    else
        write_standard_output(text);
}

// A report's line end moves the model's cursor in either case, so the
// program-end step leaves the cursor below the report.
void report_end_of_line()
{
    if (!connection.stdout_is_connection || report_screen.line_end == nullptr)
        write_standard_output(line_end);
    if (report_screen.line_end != nullptr) report_screen.line_end();
}

void write_report(std::string_view report)
{
    while (!report.empty()) {
        size_t end = report.find(line_end);
        if (end == std::string_view::npos) {
            report_text(report);
            return;
        }
        if (end > 0) report_text(report.substr(0, end));
        report_end_of_line();
        report.remove_prefix(end + line_end.size());
    }
}

// The report a stop makes as it is taken: an error's, the break's text, or
// a start-up failure's report and its cause on standard error.
void report_stop(const Stop& stop)
{
    switch (stop.kind) {
    case StopKind::error:
        write_report(format_error_report(stop.error, stop.line, stop.address));
        return;
    case StopKind::break_stop:
        discard_typeahead();
        report_text(break_text);
        return;
    case StopKind::start_up: {
        std::string report(line_end);
        report += stop.text;
        report += line_end;
        write_standard_output(report);
        std::string diagnostic =
            "zov-net: " + (stop.shown.empty() ? stop.cause : stop.shown) + "\n";
        write_all(STDERR_FILENO, diagnostic.data(), diagnostic.size());
        return;
    }
    case StopKind::normal:
    case StopKind::signal:
        return;
    }
}

// A stop raised during the end joins the one the run ends by: an error
// becomes the run's error, a signal the signal the process ends by; a break
// or a normal end changes nothing once the run has stopped.
void merge_stop(Stop& stop, const Stop& later)
{
    if (later.kind == StopKind::error) {
        stop.kind = StopKind::error;
        stop.error = later.error;
    }
    if (later.signal != 0) stop.signal = later.signal;
}

[[noreturn]] void throw_stop(const Stop& stop)
{
    throw stop;
}

// The prompt is shown once the pause is over and the type-ahead discarded,
// so that a key pressed on seeing it is never one of those discarded. The
// key is not echoed: the cursor an answer showed when the stop came is put
// out. Only after a report (an error or a break) seen on the terminal, and
// never when a signal ends the run.
void wait_for_key_to_end(Stop& stop)
{
    bool reported = stop.kind == StopKind::error || stop.kind == StopKind::break_stop;
    bool wait = reported && stop.signal == 0 && !key_wait_reached &&
                connection.stdin_is_connection && connection.stdout_is_connection;
    key_wait_reached = true;
    if (!wait) return;
    if (report_screen.hide_cursor != nullptr) report_screen.hide_cursor();
    report_end_of_line();
    pause_briefly(key_wait_pause_ms);
    discard_typeahead();
    report_text(key_wait_text);
    if (hold_end_key_wait != nullptr) {
        hold_end_key_wait();
    } else {
        Key key;
        take_key(key);
    }
    report_end_of_line();
}

// A file that a stop cut short is never put in place of an older one.
void close_files(Stop& stop)
{
    if (stop.kind != StopKind::normal) discard_unfinished_files();
    close_all();
}

// A signal's end gives the printer only what it takes at once.
void close_printer(Stop& stop)
{
    close_printer_job(stop.signal == 0);
}

// The terminal given back and the watch removed.
void give_terminal_back(Stop&)
{
    restore_terminal();
    remove_watch();
}

struct EndSteps {
    std::array<EndStep, max_end_steps> steps{};
    size_t count = 0;
};

// Runtime's own steps; the parts add theirs.
EndSteps end_steps = {{{
                          {EndOrder::files, close_files},
                          {EndOrder::devices, close_printer},
                          {EndOrder::report, wait_for_key_to_end},
                          {EndOrder::terminal, give_terminal_back},
                      }},
                      4};

bool runs_after_start_up_failure(const EndStep& step)
{
    return step.order == EndOrder::files || step.order == EndOrder::record;
}

int exit_status(const Stop& stop)
{
    switch (stop.kind) {
    case StopKind::error:
    case StopKind::start_up:
        return exit_fatal_error;
    case StopKind::break_stop:
        return exit_break;
    case StopKind::normal:
        return stop.exit_status;
    case StopKind::signal:
        // A signal an end step took back: the status it gave.
        return stop.exit_status;
    }
    return 0;
}

std::string hex_half(uint32_t value)
{
    constexpr char digits[] = "0123456789ABCDEF";
    std::string text(hex_digits_per_half, '0');
    for (int i = hex_digits_per_half - 1; i >= 0; --i) {
        text[static_cast<size_t>(i)] = digits[value & 0xF];
        value >>= 4;
    }
    return text;
}

} // namespace

void set_report_screen(const ReportScreen& screen)
{
    report_screen = screen;
}

void add_end_step(EndStep step)
{
    auto end = end_steps.steps.begin() + static_cast<std::ptrdiff_t>(end_steps.count);
    if (std::any_of(end_steps.steps.begin(), end,
                    [&](const EndStep& other) { return other.run == step.run; }))
        return;
    if (end_steps.count == max_end_steps) {
        constexpr std::string_view message = "zov-net: more end steps than the end has room for\n";
        write_all(STDERR_FILENO, message.data(), message.size());
        std::abort();
    }
    auto at = std::find_if(end_steps.steps.begin(), end,
                           [&](const EndStep& other) { return other.order > step.order; });
    std::move_backward(at, end, end + 1);
    *at = step;
    ++end_steps.count;
}

Stop run_end_steps(Stop stop)
{
    stopping = true;
    report_stop(stop);
    for (size_t index = 0; index < end_steps.count; ++index) {
        const EndStep step = end_steps.steps[index];
        if (stop.kind == StopKind::start_up && !runs_after_start_up_failure(step)) continue;
        for (int attempt = 0; attempt < end_step_attempts; ++attempt) {
            try {
                step.run(stop);
                break;
            } catch (const Stop& later) {
                report_stop(later);
                merge_stop(stop, later);
            }
        }
    }
    return stop;
}

void exit_for_stop(const Stop& stop)
{
    std::fflush(nullptr);
    if (stop.signal != 0) {
        std::signal(stop.signal, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, stop.signal);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(stop.signal);
        _exit(128 + stop.signal);
    }
    _exit(exit_status(stop));
}

uint32_t code_address(const void* place)
{
    auto address = reinterpret_cast<uintptr_t>(place);
    Dl_info info{};
    if (dladdr(place, &info) != 0 && info.dli_fbase != nullptr)
        address -= reinterpret_cast<uintptr_t>(info.dli_fbase);
    return static_cast<uint32_t>(address);
}

// Line 0 means no numbered line has begun yet; the location then names only
// the module and the address.
std::string format_error_report(int number, int line, uint32_t address)
{
    std::string report(line_end);
    report += run_time_error_message(number);
    report += " in ";
    if (line > 0) {
        report += "line ";
        report += std::to_string(line);
        report += " of ";
    }
    report += "module ";
    report += module_name;
    report += " at address ";
    report += hex_half(address >> 16);
    report += ':';
    report += hex_half(address & 0xFFFF);
    report += line_end;
    return report;
}

// A connection that ended after its last key ends the run as the hang-up
// it is, once what that key began is done: the end steps run as for a
// normal end (a door caller's closing screen, whose wait finds the end).
void end_program()
{
    Stop stop;
    if (connection_end_noted()) stop.signal = SIGHUP;
    throw_stop(stop);
}

[[gnu::noinline]] void raise_run_time_error(int number)
{
    raise_run_time_error_at(number, __builtin_return_address(0));
}

void raise_run_time_error_at(int number, const void* call_site)
{
    Stop stop;
    stop.kind = StopKind::error;
    stop.error = number;
    stop.line = current_line;
    stop.address = code_address(call_site);
    throw_stop(stop);
}

void break_stop()
{
    Stop stop;
    stop.kind = StopKind::break_stop;
    throw_stop(stop);
}

void start_up_failure(std::string_view text, std::string_view cause, std::string_view shown)
{
    auto without_line_ends = [](std::string_view line) {
        while (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        return line;
    };
    Stop stop;
    stop.kind = StopKind::start_up;
    stop.text = text;
    stop.cause = without_line_ends(cause);
    stop.shown = without_line_ends(shown);
    throw_stop(stop);
}

void defer_termination_between(int first_line, int last_line)
{
    first_deferred_line = first_line;
    last_deferred_line = last_line;
}

bool termination_deferred()
{
    return !stopping && current_line >= first_deferred_line && current_line <= last_deferred_line;
}

void stop_as_hang_up()
{
    pending_hang_up = SIGHUP;
    take_termination_signal();
}

void take_termination_signal()
{
    if (termination_deferred()) return;
    take_termination_signal_now();
}

void take_termination_signal_now()
{
    int signal_number =
        pending_termination_signal != 0 ? pending_termination_signal : pending_hang_up;
    if (signal_number == 0) return;
    pending_termination_signal = 0;
    pending_hang_up = 0;
    Stop stop;
    stop.kind = StopKind::signal;
    stop.signal = signal_number;
    throw_stop(stop);
}
