// The host layer: the only code that talks to the terminal, the audio
// device, signals and the file system. Everything above it works on the
// PC model (cells, key codes, tone records, file channels).
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>

/* keys.cpp */

// PC scan codes of the keys that have no character code, as the BIOS
// reports them; keys with a character code carry it in Key::code.
enum class ScanCode : uint8_t {
    none = 0,
    ctrl_2 = 3,
    shift_tab = 15,
    alt_q = 16, // Alt+letters run from 16 to 50 in keyboard order
    alt_m = 50,
    f1 = 59,
    f10 = 68,
    home = 71,
    up = 72,
    page_up = 73,
    left = 75,
    keypad_5 = 76,
    right = 77,
    end = 79,
    down = 80,
    page_down = 81,
    insert = 82,
    del = 83,
    shift_f1 = 84,   // to shift_f10 = 93
    ctrl_f1 = 94,    // to ctrl_f10 = 103
    alt_f1 = 104,    // to alt_f10 = 113
    ctrl_print_screen = 114,
    ctrl_left = 115,
    ctrl_right = 116,
    ctrl_end = 117,
    ctrl_page_down = 118,
    ctrl_home = 119,
    alt_1 = 120,     // Alt+1 .. Alt+0, Alt+-, Alt+= run from 120 to 131
    alt_equals = 131,
    ctrl_page_up = 132,
    f11 = 133,
    f12 = 134,
    shift_f11 = 135,
    shift_f12 = 136,
    ctrl_f11 = 137,
    ctrl_f12 = 138,
    alt_f11 = 139,
    alt_f12 = 140,
    unknown = 255, // a sequence the decoder does not know: a key without a code
};

// One key as the PC keyboard service delivers it: a character code 1-255,
// or code 0 with the scan code of a key that has none.
struct Key {
    uint8_t code = 0;
    ScanCode scan = ScanCode::none;
    bool operator==(const Key&) const = default;
};

// Keys the keyboard watch looks at beside the ordinary ones.
enum class WatchKey : uint8_t {
    none,
    pause,        // Pause/Break key (Ctrl+Pause is Ctrl+Break)
    scroll_lock,
    num_lock,
    print_screen,
    caps_lock,
    shift,
    ctrl,
    alt,
    insert,
};

enum KeyModifier : uint8_t {
    modifier_shift = 1,
    modifier_alt = 2,
    modifier_ctrl = 4,
};

// A decoded key event from the terminal: what the PC keyboard would have
// seen at the moment the key went down (or up, with the progressive
// keyboard protocol).
struct KeyEvent {
    Key key;
    WatchKey watch = WatchKey::none;
    uint8_t modifiers = 0;
    bool release = false;
    bool has_key = true; // false for modifier and lock keys, which give no key
};

/* terminal.cpp */

struct HostConsole {
    bool input_is_console = false;  // standard input is the terminal
    bool output_is_console = false; // standard output is the terminal
    bool headless = true;           // no terminal at all: nothing is drawn
    int terminal_fd = -1;           // where the screen is drawn and keys come from
    bool utf8 = false;               // glyphs as UTF-8 (else CP437 bytes or ASCII)
    bool cp437 = false;
    bool progressive_keyboard = false; // the terminal answered the keyboard protocol query
};

extern HostConsole host_console;

// Opens the terminal: standard output if it is one, else the controlling
// terminal. Returns an empty text on success, else one line naming the cause
// and what is needed. Learns the starting cursor (1,1 if unknown).
std::string open_terminal(int& cursor_row, int& cursor_column);
// Sends one frame: every change of the screen model since the last frame.
void present_screen();
// Puts the terminal back as it was found; safe to call more than once.
void restore_terminal();
// Gives the terminal back before a stop and takes it again after it.
void suspend_terminal();
void resume_terminal();
void terminal_bell();
// Writes to standard output, ignoring every failure.
void write_standard_output(std::string_view bytes);
// Called when the terminal size may have changed.
void note_terminal_resized();
// Tests may set this to see every frame; present_screen calls it, also
// when nothing is drawn.
extern void (*present_hook)();

/* signals.cpp */

void install_signal_handlers();
// Readable while a signal is waiting to be acted on.
int signal_wake_fd();
// Acts on resize, stop and continue; called by the waits.
void handle_host_signals();
// The termination signal (SIGTERM, SIGHUP, SIGQUIT) waiting to be taken, or 0.
extern volatile sig_atomic_t pending_termination_signal;
// Set by SIGINT: Ctrl+Break from outside.
extern volatile sig_atomic_t pending_interrupt;

/* input.cpp */

// True when a key is waiting in the type-ahead; first drains whatever the
// terminal has sent, without blocking.
bool key_waiting();
// Takes the next key, blocking until one comes. Returns false at the end of
// a redirected standard input (or when the terminal has gone away).
bool take_key(Key& key);
void discard_typeahead();
// Blocks until terminal input, a signal or a sound event arrives, or until
// timeout_ms passes (-1: no limit). Drains the terminal into the type-ahead.
void wait_for_activity(int timeout_ms);
// Sleeps for the given time, still draining keys and taking signals.
void pause_briefly(int milliseconds);
// Pushes a decoded event through the keyboard watch into the type-ahead;
// the one entry for terminal input and for tests.
void deliver_key_event(const KeyEvent& event);
