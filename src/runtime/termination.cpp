// The end of the program: the normal end, the fatal-error report, the break
// stop, termination signals and start-up failures, all through one
// termination sequence.
#include "runtime/runtime.h"

#include "door/door.h"

#include "console/console.h"
#include "host/host.h"
#include "netmail/netmail.h"
#include "sound/sound.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

int current_line = 0;
const char module_name[9] = "ZOV-NET ";
void (*run_time_error_hook)(int number) = nullptr;

namespace {

constexpr std::string_view line_end = "\r\n";
constexpr std::string_view break_text = "*Break*";
constexpr std::string_view key_wait_text = "Hit any key to return to system";
constexpr int hex_digits_per_half = 4;

// The short pause before the key wait, so that keys still being pressed
// when the program stopped are caught and discarded rather than taken.
constexpr int key_wait_pause_ms = 250;

// The termination runs again after a failure in its first step, once per
// failing channel; a fault that kept failing must not recurse without end.
constexpr int termination_run_limit = 8;

// The lines during which a termination signal waits, as the flow gave them.
int first_deferred_line = 0;
int last_deferred_line = -1;

enum class StopKind : uint8_t { none, normal, error, break_stop, signal };

// What is being reported: 0 while the program runs and at the normal end.
int error_code = 0;
StopKind stop_kind = StopKind::none;
// The termination signal that ended the program; re-raised at the exit.
int termination_signal = 0;
// Set once the termination's key wait has begun or been passed, so that a
// termination signal inside the wait finishes the sequence instead of
// starting it again.
bool key_wait_reached = false;
int termination_runs = 0;

bool stopping()
{
    return stop_kind != StopKind::none;
}

// The report and key-wait texts go into the screen model at the cursor when
// standard output is the terminal, else to standard output as bytes.
void report_text(std::string_view text)
{
    if (connection.output_is_console)
        place_report_text(text);
    else
        write_standard_output(text);
}

// A report's line end moves the model's cursor in either case, so the
// program-end step leaves the cursor below the report.
void report_end_of_line()
{
    if (!connection.output_is_console) write_standard_output(line_end);
    report_line_end();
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

// The prompt is shown once the pause is over and the type-ahead discarded,
// so that a key pressed on seeing it is never one of those discarded. The
// key is not echoed: the cursor an answer showed when the stop came is put
// out.
void wait_for_key_to_end()
{
    hide_cursor();
    report_end_of_line();
    pause_briefly(key_wait_pause_ms);
    discard_typeahead();
    report_text(key_wait_text);
    Key key;
    take_key(key);
    report_end_of_line();
}

int exit_status()
{
    switch (stop_kind) {
    case StopKind::error:
        return exit_fatal_error;
    case StopKind::break_stop:
        return exit_break;
    default:
        // A saved application that could not be queued as netmail.
        return hand_over_exit_status();
    }
}

// A door call's log line names how the program ended.
void log_call_end()
{
    switch (stop_kind) {
    case StopKind::error:
        log_door_call(CallOutcome::error, run_time_error_message(error_code));
        return;
    case StopKind::break_stop:
        log_door_call(CallOutcome::break_stop, "");
        return;
    case StopKind::signal:
        if (termination_signal == SIGHUP)
            log_door_call(CallOutcome::hang_up, "");
        else
            log_door_call(CallOutcome::signal, "signal " + std::to_string(termination_signal));
        return;
    default:
        log_door_call(normal_end_outcome(), "");
        return;
    }
}

// Ends the process after the termination; a termination signal is re-raised
// with its default action so the parent sees it.
[[noreturn]] void exit_process()
{
    log_call_end();
    // A door call's log line says what netmail did; a local run says it
    // on standard error, now that the terminal is given back.
    if (!door_call.started) report_hand_over();
    std::fflush(nullptr);
    if (termination_signal != 0) {
        std::signal(termination_signal, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, termination_signal);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(termination_signal);
        _exit(128 + termination_signal);
    }
    _exit(exit_status());
}

// Steps 4 to 7: the screen's program end, the watch removed, the exit.
[[noreturn]] void finish_termination()
{
    present_screen();
    restore_terminal();
    remove_watch();
    exit_process();
}

// The common termination sequence. A run-time error in its first step is
// reported and enters it again; by then the failing channel has gone.
[[noreturn]] void run_termination()
{
    if (++termination_runs > termination_run_limit) finish_termination();
    close_all();
    close_printer_job(termination_signal == 0);
    stop_sound();
    shut_down_sound();
    bool wait = error_code != 0 && termination_signal == 0 && !key_wait_reached &&
                connection.input_is_console && connection.output_is_console;
    key_wait_reached = true;
    if (wait) wait_for_key_to_end();
    finish_termination();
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

void end_program()
{
    if (!stopping()) {
        stop_kind = StopKind::normal;
        error_code = 0;
        // A door caller's BBS draws its menu at once: the closing screen
        // stays for a key first.
        hold_closing_screen();
    }
    run_termination();
}

[[gnu::noinline]] void raise_run_time_error(int number)
{
    raise_run_time_error_at(number, __builtin_return_address(0));
}

void raise_run_time_error_at(int number, const void* call_site)
{
    if (run_time_error_hook != nullptr) {
        run_time_error_hook(number);
        std::abort(); // the hook must not return
    }
    error_code = number;
    stop_kind = StopKind::error;
    write_report(format_error_report(number, current_line, code_address(call_site)));
    run_termination();
}

void break_stop()
{
    discard_typeahead();
    report_text(break_text);
    if (!stopping()) {
        stop_kind = StopKind::break_stop;
        error_code = -1;
    }
    run_termination();
}

void start_up_failure(std::string_view text, std::string_view cause)
{
    std::string report(line_end);
    report += text;
    report += line_end;
    write_standard_output(report);
    while (!cause.empty() && cause.back() == '\n')
        cause.remove_suffix(1);
    std::string diagnostic = "zov-net: ";
    diagnostic += cause;
    diagnostic += '\n';
    write_all(STDERR_FILENO, diagnostic.data(), diagnostic.size());
    log_door_call(CallOutcome::error, cause);
    close_all();
    std::fflush(nullptr);
    _exit(exit_fatal_error);
}

void defer_termination_between(int first_line, int last_line)
{
    first_deferred_line = first_line;
    last_deferred_line = last_line;
}

bool termination_deferred()
{
    return !stopping() && current_line >= first_deferred_line && current_line <= last_deferred_line;
}

void take_termination_signal()
{
    if (termination_deferred()) return;
    take_termination_signal_now();
}

void take_termination_signal_now()
{
    int signal_number = pending_termination_signal;
    if (signal_number == 0) return;
    pending_termination_signal = 0;
    termination_signal = signal_number;
    if (key_wait_reached) finish_termination();
    if (!stopping()) stop_kind = StopKind::signal;
    run_termination();
}
