// Run-time services: the output file channels, the end of the program with
// its reports, and the keyboard watch with the line check point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct KeyEvent;

/* termination.cpp */

enum RunTimeError : int {
    error_illegal_function_call = 5,
    error_overflow = 6,
    error_out_of_memory = 7,
    error_type_mismatch = 13,
    error_out_of_string_space = 14,
    error_device_fault = 25,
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
constexpr int exit_low_level_failure = 255;

struct ConsoleFlags {
    bool input_is_console = false;
    bool output_is_console = false;
};

extern ConsoleFlags console_flags;
// The numbered line being run; named by fatal-error reports.
extern int current_line;
extern const char module_name[9]; // "ZOV-NET "

// Tests may set this to see run-time errors instead of ending the process;
// the hook must not return (it throws).
extern void (*run_time_error_hook)(int number);

std::string_view run_time_error_message(int number);
// The exact bytes of a fatal-error report (line end, message, location, line end).
std::string format_error_report(int number, int line, uint32_t address);

void record_console_flags();
[[noreturn]] void end_program();
[[noreturn]] void raise_run_time_error(int number);
[[noreturn]] void break_stop();
[[noreturn]] void start_up_failure(std::string_view text, std::string_view cause);
// Takes a pending termination signal unless the application file is being
// written; runs the termination and re-raises the signal.
void take_termination_signal();
// Whether the lines being run write the application file (signals wait).
bool termination_deferred();

/* file_channel.cpp */

constexpr int channel_buffer_size = 512;

void open_for_output(std::string_view name, int number);
void write_text(int number, std::string_view text, bool end_line);
void close_all();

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

void line_checkpoint(int line);
void break_check();
void remove_watch();
// Looks at one key event as it arrives; true when the key goes on to the
// type-ahead, false when the watch swallows it.
bool watch_key(const KeyEvent& event);
// Ctrl+Break from the interrupt signal; async-signal-safe (single byte stores).
void watch_break_signal();

/* printer.cpp */

// Sends one byte of printed screen text to the printer while the echo is on.
void printer_echo_byte(uint8_t byte);
void start_printer_echo();
void stop_printer_echo();
