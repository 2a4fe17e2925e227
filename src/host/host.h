// The host layer: the connection (the local terminal, or a BBS caller on a
// socket or on standard input and output), signals, the clock, the audio
// library and the one write_all loop. It is a leaf: it knows bytes, cells,
// descriptors and time, draws the frame it is handed and reports what ended
// a poll; it includes no other part and never calls up. The file channels
// and the printer's process are runtime's, the drop file and the caller's
// folder the door's, the clock and device threads sound's; only host
// touches the connection, signals and the audio library. What the door
// opens a BBS caller's connection with is in host/door_connection.h.
#pragma once

#include "host/host_types.h"

#include <poll.h>

#include <csignal>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/* keys.cpp */

enum class InputEncoding : uint8_t {
    utf8,        // UTF-8, mapped to the PC character set
    cp437,       // bytes 128-255 are PC character codes already
    single_byte, // bytes 128-255 are characters of the user's 8-bit locale
    // Characters of the user's multi-byte locale other than UTF-8 (Shift
    // JIS, Big5, EUC), whose later bytes may be ASCII: read whole.
    multi_byte,
    // A BBS caller's bytes: PC character codes, the key forms of BBS clients
    // and CTerm's doorway pairs; Ctrl+C (with telnet's interrupts) is
    // Ctrl+Break, since no signal comes over a connection.
    bbs_client,
};

// The decoder's state between reads: bytes of a sequence not yet complete,
// and the keypad digits typed with Alt held (the PC's Alt+number entry).
struct KeyDecoder {
    std::string pending;
    int64_t pending_since_ms = 0;
    InputEncoding encoding = InputEncoding::utf8;
    bool del_is_delete = false;       // the terminal sends 127 for Delete (kdch1), not Backspace
    bool insert_is_escape_at = false; // a BBS client sends Esc @ for Insert
    bool utf8_keys = false;           // a BBS caller's multi-byte UTF-8 is one typed character
    // Sequences the terminal description gives, tried before the built-in forms.
    std::vector<std::pair<std::string, Key>> terminal_keys;
    int alt_number = -1;   // keypad digits typed with Alt held (mod 256), -1 when none
    bool skipping = false; // dropping the rest of an overlong sequence
};

// Waits longer than this after a lone Esc (or Esc [, Esc O) make it a key.
constexpr int escape_timeout_ms = 40;
// An unfinished longer sequence is given up (as one unknown key) after this.
constexpr int sequence_timeout_ms = 500;
// A sequence longer than this is swallowed as one unknown key.
constexpr size_t max_sequence_length = 128;

// Adds the key sequences of the terminal description (setupterm done by
// open_terminal) to the decoder.
void load_terminal_keys(KeyDecoder& decoder);
// Decodes bytes read from the terminal at now_ms; complete keys are appended
// to events, an unfinished sequence stays pending.
void decode_bytes(KeyDecoder& decoder, std::string_view bytes, int64_t now_ms,
                  std::vector<KeyEvent>& events);
// Milliseconds until the pending bytes must be taken as they are, or -1.
int decoder_timeout(const KeyDecoder& decoder, int64_t now_ms);
// Takes the pending bytes as keys once their time is up (a lone Esc is Esc).
void expire_pending(KeyDecoder& decoder, int64_t now_ms, std::vector<KeyEvent>& events);

/* descriptors.cpp */

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing the program opens later is taken for standard input or output.
// Called first thing in main; returns an empty text, or the cause when
// /dev/null cannot be opened.
std::string open_missing_standard_descriptors();
// Whether an error of open, pipe or dup means no descriptor could be had.
bool descriptors_exhausted(int error);
// The start-up failure's cause for a descriptor that could not be had for
// the purpose, with the open-file limit.
std::string descriptor_shortage(std::string_view purpose, int error);

/* terminal.cpp */

// Opens the terminal: standard output if it is one, else the controlling
// terminal, and sends it the start-up round's queries. Returns an empty
// text on success, else one line naming the cause and what is needed.
std::string open_terminal();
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
// Whether the terminal is too small for the frame (its size asked anew, so a
// resize not yet acted on counts), or still shows the notice of when it was.
bool terminal_too_small();
// Whether the program has taken the terminal (opened and not given back).
bool is_terminal_taken();
// Writes to the terminal while the program holds it, ignoring failures.
void write_terminal(std::string_view bytes);
// The terminal put back from a crash (only write, poll and tcsetattr, with
// bytes prepared at start-up) and the crash's report written where the user
// reads it: a door caller's connection, else standard output once the
// terminal is back. Async-signal-safe.
void give_terminal_back_after_crash(const char* report, size_t length);

/* start_up_round.cpp */

// The start-up round: a connection that opens sends its queries (the
// cursor, the keyboard protocol, the device attributes). The part above
// then waits in its one wait for start_up_round_fd to be readable, calls
// read_start_up_answers each time, and stops when the descriptor is -1
// (every answer in, or the connection gone) or the deadline on the
// monotonic clock has passed; finish_start_up_round then sets the
// connection up from what came and gives the starting cursor (1,1 if
// unknown).
int start_up_round_fd();
int64_t start_up_round_deadline_ms();
// Reads what the connection has sent, without waiting for more.
void read_start_up_answers();
void finish_start_up_round(int& cursor_row, int& cursor_column);
// Bytes typed before and during the round, which are not answers; the
// keyboard side takes them before reading the connection.
std::string take_start_up_input();

/* glyphs.cpp */

// How PC codes outside printable ASCII reach the terminal: as UTF-8, as
// the PC's own bytes, as the characters of the user's 8-bit locale (ASCII
// look-alikes where it has none), or as ASCII look-alikes.
// cp437_doorway: CTerm's doorway mode, in which the glyphs of the controls
// go as NUL and their code.
enum class GlyphSet : uint8_t { utf8, cp437, single_byte, ascii, cp437_doorway };

/* render.cpp */

// How colours are sent: SGR 30-37/90-97 and 40-47, the same with bold for
// the bright foregrounds, the PC palette as direct RGB, or the ANSI-BBS
// repertoire (30-37, 40-47, 1 bright, 5 blink, and SGR 0 to turn either off).
enum class ColourDepth : uint8_t { sixteen, eight_with_bold, direct, ansi_bbs };
// How the cursor shape is set: not at all, DECSCUSR, the Linux console's
// own sequences, or (for clients without shapes) the lower-half cursor
// drawn as the cell under it in reverse colours.
enum class CursorStyle : uint8_t { none, decscusr, linux_console, reverse_cell };

struct RenderTraits {
    ColourDepth colours = ColourDepth::sixteen;
    CursorStyle cursor_style = CursorStyle::decscusr;
    GlyphSet glyphs = GlyphSet::ascii;
    // Erasing fills cells with the pen's background (terminfo's bce), so a
    // blank tail of a row can be sent as one erase to the end of the line.
    bool erase_in_background = false;
    // Frames that touch several places are wrapped in synchronized-output
    // marks (DEC mode 2026), which terminals without it ignore.
    bool synchronized_output = true;
    // The terminal honours a scroll region (DECSTBM). Without one the print
    // area scrolls with the whole screen, or is drawn again.
    bool scroll_region = true;
    // Autowrap cannot be turned off and the wrap comes as soon as the last
    // column is written: the last cell of the terminal's last row would
    // scroll the screen, so it is put in from the column before it.
    bool last_cell_scrolls = false;
};

// The frame the terminal shows from now on, kept by the part above for the
// whole run; the give-back leaves the cursor at its writing cursor.
void attach_frame(const Frame& frame);
// Sends every change of the attached frame since the last present.
void present();

/* terminal.cpp: the connection */

// What the program talks to. Each kind fills in its operations when it
// opens (ConnectionOperations in host_internal.h); nothing asks which kind
// it has to decide what to do.
enum class ConnectionKind : uint8_t {
    none,           // no terminal at all (both standard streams redirected): nothing is drawn
    local_terminal, // the terminal the program runs on, driven through termios and terminfo
    door_socket,    // a BBS caller on a connected stream socket, speaking telnet
    door_stdio,     // a BBS caller on standard input and output (a pty or pipes)
};

// What the far end takes, found once when the connection is opened.
struct ConnectionProfile {
    RenderTraits render;                       // glyph encoding, colour forms, cursor shapes, erase
    InputEncoding input = InputEncoding::utf8; // how typed characters arrive
    bool keyboard_protocol = false;            // the progressive keyboard protocol is in use
    bool autowrap_control = false;             // autowrap is turned off while the program runs
    bool doorway_mode = false;                 // CTerm's doorway mode is on while the program runs
    bool del_is_delete = false;       // byte 127 is the Delete key (CTerm, fTelnet), not Backspace
    bool insert_is_escape_at = false; // Esc @ is the Insert key (fTelnet), not Alt+@
    bool utf8_keys = false;           // a BBS caller may type UTF-8 (not known as CP437)
    // The window's size comes in the input itself (telnet's NAWS, or a
    // caller's terminal): input is read on while the frame does not fit,
    // its keys held until it does.
    bool size_in_input = false;
};

struct ConnectionOperations;
// What a connection does when there is none: nothing is drawn, and keys
// come from standard input or whatever descriptor fd names.
extern const ConnectionOperations no_connection_operations;

struct Connection {
    ConnectionKind kind = ConnectionKind::none;
    // Standard input and output are the connection: the terminal, or always
    // for a BBS caller. When not, they are a file or a pipe of their own.
    bool stdin_is_connection = false;
    bool stdout_is_connection = false;
    int fd = -1;        // where keys come from (and the screen is drawn)
    int output_fd = -1; // where the screen is drawn: fd, or standard output
    ConnectionProfile profile;
    const ConnectionOperations* operations = &no_connection_operations; // never null
};

extern Connection connection;

/* signals.cpp */

// The signals a thread raises on itself by what it executes (abort and the
// traps included). They go the way of a crash, and a thread of the program's
// own never blocks them: only the thread that raised one can take it.
constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// Returns an empty text, or the start-up failure's cause when the waits
// cannot be woken by signals (no descriptors for the wake-up pipe).
std::string install_signal_handlers();
// Readable while a signal is waiting to be acted on.
int signal_wake_fd();

// What the signals recorded since the last look asked for; the part above
// acts on them.
struct HostSignals {
    bool stop = false;   // SIGTSTP: give the terminal back, then stop_process
    bool resume = false; // SIGCONT from outside: the terminal taken again
    bool resize = false; // SIGWINCH: the size learnt again
};

// Empties the wake-up pipe and takes what the signals recorded.
HostSignals take_host_signals();
// Stops the process (SIGSTOP) until it is continued; the continue that
// wakes it is this stop's, not one to act on.
void stop_process();
// Whether SIGINT (Ctrl+Break from outside) came since the last look; clears it.
bool take_interrupt_signal();
// The termination signal (SIGTERM, SIGHUP, SIGQUIT and every other signal that
// ends the process by default) waiting to be taken, or 0.
extern volatile sig_atomic_t pending_termination_signal;
// Paths the crash report removes before the process ends: a part that holds
// a lock file or a temporary name registers it for as long as it does. The
// path is copied into a fixed slot, so the crash path only calls unlink.
constexpr int crash_removal_slots = 4;
// The slot the path is kept in, or -1 when every slot is taken or the path
// does not fit.
int remove_on_crash(const char* path);
// The path of the slot is no longer the caller's; -1 is ignored.
void forget_removal_on_crash(int slot);
// A log line the crash report writes before the process ends, so that a
// crash leaves its trace where the run's other endings do: the parts' text
// with the moment of the crash (UTC, as 2026-12-30T04:33:40Z) and the
// report's words (run-time error R6015 - unexpected interrupt) put in, in
// one write; a line cut short is ended where the log takes a line end. The
// parts are copied into fixed storage: false when they do not fit. A line
// registered again replaces the last one.
struct CrashLineParts {
    std::string_view before_moment;
    std::string_view before_cause;
    std::string_view after_cause;
};
bool log_line_on_crash(int fd, const CrashLineParts& parts);
void forget_log_line_on_crash();
// The low-level failure report of a crash: restores the terminal, writes
// the report where the user reads it, removes the registered paths, writes
// the registered log line and ends the process with status 255.
// Async-signal-safe.
[[noreturn]] void report_low_level_failure(const char* code, const char* text);

/* input.cpp */

// Milliseconds of the monotonic clock.
int64_t monotonic_ms();
// Keys come from a redirected standard input, not from the terminal.
bool input_redirected();
// The descriptor keys arrive on, or -1 when there is none (any more).
int input_fd();
// Whether the terminal has gone away under the program (read_input saw it).
bool terminal_hung_up();
// Whether input_fd has bytes (or its end) to read now.
bool input_readable_now();
// Reads what is there: the count, 0 when nothing is there, -1 at the end of
// the input or when the terminal has gone away (then never read again).
long read_input(char* buffer, size_t size);

// Blocks in one poll on the descriptors given until one is ready, a signal
// comes or the time is up (-1: no limit), filling in their revents; the
// part above builds the list from what it waits for. Returns the count
// ready, 0 when the time is up, -1 when a signal cut the poll short.
// Returns 0 at once when there is nothing to wait for and no time limit.
int poll_host(std::span<pollfd> entries, int timeout_ms);
// Takes note that poll reported the connection's input hung up: it is
// never read again.
void note_input_hung_up();
// Whether the far end of the connection has gone (a caller's end of file,
// reset or stalled output), before its input says so.
bool connection_hung_up();
// Output the far end has not taken yet: the descriptor to wait on for room,
// and how long it may wait before that counts as a hang-up (-1: nothing
// waits). flush_connection_output sends what the far end takes now.
int connection_output_fd();
int connection_output_time_left(int64_t now_ms);
void flush_connection_output();

/* write.cpp */

struct WriteResult {
    int error = 0; // 0, or the errno of the write that failed (ENOSPC when it took nothing)
    size_t written = 0;
};

// Writes all the bytes, going on after interrupted and short writes, until
// one fails; async-signal-safe, so the crash handler writes with it too.
WriteResult write_all(int fd, const void* bytes, size_t count);

/* audio.cpp */

// What the audio library found: nothing to play on, a real output with its
// own sample clock, or SDL's disk writer (a capture, paced by whole-
// millisecond sleeps and so no clock).
enum class AudioDriverKind : uint8_t { none, device, capture };

struct AudioFormat {
    uint32_t sample_rate = 0;
    uint32_t buffer_samples = 0;
};

// Fills count mono samples; runs on the device's own thread.
using AudioFill = void (*)(float* samples, int count);

// Loads SDL2 at run time (nothing when it is missing) and starts its audio
// subsystem, with its signal handlers and log output off.
AudioDriverKind start_audio_library();
// Opens the default output for mono float samples, paused; false when none.
bool open_audio_device(uint32_t sample_rate, uint32_t buffer_samples, AudioFill fill,
                       AudioFormat& opened);
void resume_audio_device();
// Whether the open device has stopped working (unplugged, server gone).
bool audio_device_failed();
// Closes the device; no fill runs after it returns.
void close_audio_device();
void stop_audio_library();
