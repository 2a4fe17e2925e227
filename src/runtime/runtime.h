// Run-time services: the one wait and the key type-ahead, the output file
// channels and the printer's job, the end of the program with its reports,
// and the keyboard watch with the line check point.
#pragma once

#include "host/host_types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

/* termination.cpp */

enum RunTimeError : int {
    error_illegal_function_call = 5,
    error_overflow = 6,
    error_out_of_memory = 7,
    error_type_mismatch = 13,
    error_out_of_string_space = 14,
    error_device_timeout = 24,
    error_device_fault = 25,
    error_out_of_paper = 27,
    error_bad_file_name_or_number = 52,
    error_file_already_open = 55,
    error_device_io = 57,
    error_disk_full = 61,
    error_input_past_end = 62,
    error_bad_file_name = 64,
    error_too_many_files = 67,
    error_device_unavailable = 68,
    error_permission_denied = 70,
    error_path_file_access = 75,
    error_path_not_found = 76,
};

// Exit statuses of the host: 0 for both normal endings.
constexpr int exit_fatal_error = 1;
constexpr int exit_break = 130;
// A door call ended by its idle or time-left limit.
constexpr int exit_time_out = 3;

// The key wait after a report waits for a key; a part may hold it its own
// way instead (a door call: a key or its closing hold, whichever is first).
extern void (*hold_end_key_wait)();

// The numbered line being run; named by fatal-error reports.
extern int current_line;
extern const char module_name[9]; // "ZOV-NET "

// The exact bytes of a fatal-error report (line end, message, location, line end).
std::string format_error_report(int number, int line, uint32_t address);
// A code address made relative to the load base of the file holding it, so
// that it is the same from run to run for the same place in the program.
uint32_t code_address(const void* place);

// What ends the run: the normal end, a run-time error, a break, a
// termination signal (a hang-up and a door call's time-out among them) or a
// start-up failure. The code that finds it throws it; main catches it, runs
// the end steps and ends the process as it says. Signal handlers and the
// sound threads only record: the main thread raises the stop at its next
// wait.
enum class StopKind : uint8_t { normal, error, break_stop, signal, start_up };

struct Stop {
    StopKind kind = StopKind::normal;
    int error = 0;        // error: the run-time error's number
    int line = 0;         // error: the numbered line it came in (0: none yet)
    uint32_t address = 0; // error: where it was raised, as code_address gives it
    int signal = 0;       // the termination signal the process ends by, or 0
    std::string text;     // start_up: the report's text
    std::string cause;    // start_up: the cause, for the log (and standard error)
    std::string shown;    // start_up: the cause standard error shows, if not the same
    int exit_status = 0;  // the status an end step found (netmail not queued, a call's time-out)
};

// The order of the end steps: what must happen before anything closes (a
// door caller's closing screen), the files written out, the devices (the
// printer's job, the sound side), the key wait after a report, the last
// screen, the terminal given back, and what is written about the run (the
// door's log line).
enum class EndOrder : uint8_t { closing, files, devices, report, screen, terminal, record };

// One step of the end, registered by the part it belongs to and told the
// stop the run ends with; a step may set the stop's exit status. After a
// start-up failure only the files and record steps run: nothing else has
// started.
struct EndStep {
    EndOrder order = EndOrder::files;
    void (*run)(Stop& stop) = nullptr;
};

// The most end steps registered; one more is a fault of the program.
constexpr size_t max_end_steps = 16;
// Registers the step (once, however often it is added).
void add_end_step(EndStep step);
// The end of the run: the stop's report, then every end step in order. A
// step that raises a stop of its own has that reported and merged into
// the stop (an error makes it an error's, a signal ends the process by
// it), and is run again, since it has moved past what failed, up to a
// bound. Returns the stop the process ends by.
Stop run_end_steps(Stop stop);
// Ends the process as the stop says: by its signal, re-raised with the
// default action, else with its exit status.
[[noreturn]] void exit_for_stop(const Stop& stop);

// Where reports and the end's key prompt go while standard output is the
// terminal: the screen the console registers (its text at the cursor, a
// line end, the shown cursor put out). Without one, and while standard
// output is redirected, they go to standard output as bytes.
struct ReportScreen {
    void (*place_text)(std::string_view text) = nullptr;
    void (*line_end)() = nullptr;
    void (*hide_cursor)() = nullptr;
};
void set_report_screen(const ReportScreen& screen);

[[noreturn]] void end_program();
[[noreturn]] void raise_run_time_error(int number);
// The same, naming the given call site in the report's address part; for
// services whose failures are found below their entry point.
[[noreturn]] void raise_run_time_error_at(int number, const void* call_site);
[[noreturn]] void break_stop();
// The report's text, and the cause: as standard error shows it (shown;
// empty, the cause itself) and as the log keeps it.
[[noreturn]] void start_up_failure(std::string_view text, std::string_view cause,
                                   std::string_view shown = {});
// The connection has gone, or a door call's time is up: the run ends as by
// a hang-up (SIGHUP), at once or, while the application file is written,
// once it has been.
void stop_as_hang_up();
// Takes a pending termination signal (or hang-up) unless the application
// file is being written: the run stops by it.
void take_termination_signal();
// The same while the application file is written: for a write that waits
// on a reader, which the signal must not leave waiting.
void take_termination_signal_now();
// Termination signals wait while lines first_line..last_line run (those
// that write the application file).
void defer_termination_between(int first_line, int last_line);
// Whether the lines being run are those (signals wait).
bool termination_deferred();

/* run_time_errors.cpp */

// The text a report gives for the error number; "Unprintable error" for a
// number without one.
std::string_view run_time_error_message(int number);

/* file_channel.cpp */

constexpr int channel_buffer_size = 512;

// One open output file under its number.
struct FileChannel {
    uint8_t number = 0;
    uint8_t mode = 0; // 2: output, the only mode
    int handle = -1;
    uint8_t buffer[channel_buffer_size] = {};
    uint16_t fill = 0;
    std::string path; // fully resolved and upper-cased, for the same-file test
    std::string name; // as opened
    // A regular file is written under a temporary name in its directory and
    // renamed over the file's name only once it is complete, so that a
    // failure leaves the older file whole. A FIFO or a device is written in
    // place, with directory -1.
    int directory = -1;     // held locked against a second run meanwhile
    std::string temporary;  // the name written, in directory
    std::string final_name; // the name it replaces, in directory
    int crash_slot = -1;    // where a crash finds the temporary file to remove
};

// The open channels, in the order they were opened; the table owns them.
extern std::vector<std::unique_ptr<FileChannel>> file_channels;
// The name (as opened) of the last file closed with everything written and
// synced; empty while none has been.
extern std::string last_written_file;

struct ResolvedName {
    int error = 0; // 0, or the run-time error the name gives
    std::string path;
};

// Checks the characters and the length (at most PATH_MAX - 1) of a file name
// and resolves it against the current directory: "." and ".." taken out,
// letters upper-cased.
ResolvedName resolve_file_name(std::string_view name, std::string_view current_directory);
void open_for_output(std::string_view name, int number);
// How long a write may make no progress (a reader that stopped reading)
// before it fails with "Device I/O error"; tests shorten it.
constexpr int default_write_stall_limit_ms = 10'000;
void set_write_stall_limit(int milliseconds);
void write_text(int number, std::string_view text, bool end_line);
void close_all();
// Removes every file still being written under a temporary name, unrenamed,
// and closes its channel; files written in place stay open. For a stop that
// leaves such a file incomplete.
void discard_unfinished_files();
// Holds the descriptors that opening a file takes, from start-up until the
// first open, so that a run which starts can always save its application.
// Returns the cause when they cannot be had.
std::string reserve_file_descriptors();

/* keyboard_watch.cpp */

struct KeyboardWatch {
    volatile uint8_t installed = 0;
    volatile uint8_t break_event = 0;
    volatile uint8_t pause_event = 0;
    volatile uint8_t echo_event = 0;
    volatile uint8_t paused = 0;
    volatile uint8_t break_pending = 0;
    volatile uint8_t printer_echo = 0;
};

extern KeyboardWatch keyboard_watch;

// What one pass of the check found: go on, block for the next event while
// paused, or stop the program for a break.
enum class CheckOutcome : uint8_t { go_on, wait, stop };

// Sets the line a fatal-error report names, takes a pending termination
// signal and runs the check.
void line_checkpoint(int line);
void break_check();
// One pass of the check over the event flags, without blocking or stopping.
CheckOutcome take_watch_events();
void remove_watch();
// Looks at one key event as it arrives; true when the key goes on to the
// type-ahead, false when the watch swallows it.
bool watch_key(const KeyEvent& event);
// Ctrl+Break from the interrupt signal.
void watch_break_signal();
// Takes a SIGINT the host recorded as Ctrl+Break.
void take_interrupt();

/* wait.cpp */

// What ended a wait.
enum class WakeCause : uint8_t { input, timeout, signal, sound, ready, hang_up };

// The order in which the sources are told after a wait: the signals first
// (a stop or a resize changes what is shown), then the devices that took
// what was held for them, then the keys, then what follows the keys and
// the clock (a door call's notices and limits).
enum class WakeOrder : uint8_t { signals, devices, keys, follow };

// A source of wake-ups, registered with the one wait by the part it
// belongs to. Before each wait, after the frame is presented, prepare (when
// set) says what the source waits for this time: a descriptor and its poll
// events (fd -1: none; events 0: only its hang-up) and a moment of the
// monotonic clock (-1: none). After each wait, woke is called with the
// descriptor's poll result (0 when it had none); a source looks at its own
// moment. Neither blocks. A wake through the descriptor ends the wait as
// cause says.
struct WaitSource {
    WakeOrder order = WakeOrder::devices;
    WakeCause cause = WakeCause::signal;
    void (*prepare)(WaitSource& source) = nullptr;
    void (*woke)(WaitSource& source, short revents) = nullptr;
    int fd = -1;
    short events = 0;
    int64_t deadline_ms = -1;
};

// The most sources registered at once; one more is a fault of the program.
constexpr size_t max_wait_sources = 16;

// Registers the source for every wait from now on (once, however often it
// is added); the record must stay in place while it is registered.
void add_wait_source(WaitSource& source);
void remove_wait_source(WaitSource& source);

struct WaitRequest {
    int timeout_ms = -1;          // -1: no limit
    bool run_break_check = false; // run the keyboard watch's check before blocking
    int extra_fd = -1;            // a descriptor waited on as well (a pipe, a FIFO)
    short extra_events = 0;       // its poll events
    // Draw the frame before the poll; off for a look between keys (a time
    // limit of 0), which only takes what has come.
    bool present_frame = true;
};

// Blocks until a registered source, the extra descriptor or the timeout
// ends the wait; presents the frame first, tells every source what came,
// then takes a termination signal.
WakeCause wait_for_event(const WaitRequest& request);
// The same with only a time limit (-1: none).
void wait_for_activity(int timeout_ms);
// Sleeps for the given time, still draining keys and taking signals.
void pause_briefly(int milliseconds);

/* key_input.cpp */

// Registers the reader of the connection's keys, its output and the
// signals with the wait; done when the program starts and by the first use
// of the operations below, so that keys are read at every wait.
void start_key_input();
// Waits in the one wait for the answers to the start-up queries of the
// connection just opened, within the round's time limit, and sets the
// connection up from them; gives the starting cursor (1,1 if unknown).
void wait_for_start_up_answers(int& cursor_row, int& cursor_column);
// The count of keys that have reached the type-ahead so far.
uint64_t keys_delivered();
// True when a key is waiting in the type-ahead, or when the input has ended
// (take_key then returns false at once); first takes in whatever the
// terminal (or a redirected standard input) has sent, without blocking.
bool key_waiting();
// Takes the next key, blocking until one comes. Returns false at the end of
// a redirected standard input (or when the terminal has gone away). A
// redirected standard input gives one byte per key, its code; CR LF, CR and
// LF each give one Enter (13).
bool take_key(Key& key);
void discard_typeahead();
// Whether the connection has ended with no key left and the end is still to
// be acted on (it was found by a look between keys): the run's end is then
// the hang-up's.
bool connection_end_noted();
// Pushes a decoded event through the keyboard watch into the type-ahead;
// the one entry for terminal input and for tests.
void deliver_key_event(const KeyEvent& event);

/* printer.cpp */

// The printer never holds the program: its bytes are held and handed on
// without blocking, from the one wait; a printer that takes nothing for
// printer_timeout_ms gives error 24 at the next check.

// Sends one byte of printed screen text to the printer while the echo is on
// (a line end is the two bytes 13 10).
void printer_echo_byte(uint8_t byte);
// Opens or closes the job so that it matches keyboard_watch.printer_echo,
// and reports a printer that has failed or stopped taking bytes.
void follow_printer_echo();
// Closes a job still open at the end of the program; with hand_on, what is
// held for the printer is handed on first, else (at the end by a signal)
// only what it takes at once. Either way lp's exit is waited for within
// its bound.
void close_printer_job(bool hand_on = true);
// Test hook: the time without progress that is a device timeout, and how
// long the end of a job waits for lp to exit (the defaults with -1).
void set_printer_time_limits(int timeout_ms, int exit_wait_ms);
