// The host's internals, shared by its files and open to tests: the
// renderer's state, the start-up replies, the terminal description, the
// glyph tables and the signal handling behind poll_host.
#pragma once

#include "host/host.h"

/* keys.cpp */

// The PC character code of a Unicode character, or 0 when it has none.
uint8_t unicode_to_cp437(uint32_t code_point);

/* terminal.cpp */

// The answers to the start-up queries found in what the terminal sent.
struct StartUpReplies {
    int cursor_row = 0; // 0: no cursor position report
    int cursor_column = 0;
    bool keyboard_protocol = false;
    bool cterm = false;    // the device attributes answer is CTerm's (SyncTERM)
    bool complete = false; // the device attributes answer, sent last, has come
};

// Takes the answers out of the bytes read so far; other bytes were typed
// and go to typed in order, an unfinished sequence stays in pending.
void take_start_up_replies(std::string& pending, StartUpReplies& replies, std::string& typed);
// Marks the connection as held in the program's modes (a door connection
// opened by door_connection.cpp).
void hold_terminal();

/* door_connection.cpp */

// Whether the connection is a BBS caller's (either door kind).
bool door_connection();
// Queues bytes for the caller (every 255 doubled on a socket) and sends what
// the connection takes now, without blocking.
void write_door(std::string_view bytes);
// Reads the caller's bytes as read_input does, telnet taken out on a socket
// and CR NUL / CR LF made one CR; telnet's interrupts become Ctrl+C (3).
long read_door_input(char* buffer, size_t size);
// Whether the caller has gone: an end of file, a reset, a failed write, or
// output the caller stopped taking for too long.
bool door_hung_up();
// Whether output waits for the caller to take it, and how long until that
// counts as a hang-up (-1: nothing waits).
bool door_output_waiting();
int door_output_time_left(int64_t now_ms);
// Sends what the caller takes now; output stalled past its bound is a hang-up.
void flush_door_output();
// Sends what is left within a bound, then puts back the terminal settings
// and descriptor flags of a caller on standard I/O.
void give_door_connection_back();
// The same from the crash handler: the bytes sent without waiting, settings
// put back. Async-signal-safe.
void restore_door_after_crash(const char* bytes, size_t length);
// The caller's bytes that came with the start-up answers and are keys.
std::string take_door_start_up_input();
// The size again after a resize signal (a caller on a terminal), and the
// screen drawn anew.
void note_door_resized();

/* terminfo.cpp */

// setupterm for the terminal on fd; error as setupterm gives it (-1: no
// terminfo database, 0: unknown type).
bool load_terminal_description(const char* term, int fd, int& error);
// Whether the loaded description has the string capability.
// A string capability of the terminal, or nullptr when it has none.
const char* terminal_string(const char* name);
bool terminal_has_string(const char* name);
// The numeric capability, or a negative value when it is absent.
int terminal_number(const char* name);
bool terminal_flag(const char* name);

/* glyphs.cpp */

// The bytes the terminal is sent for a cell holding the code; never a
// control byte.
std::string_view glyph_bytes(uint8_t code, GlyphSet set);
char32_t cp437_code_point(uint8_t code);
// The PC code a typed character stands for: printable ASCII and the upper
// half, or 0 (the glyphs of the controls type nothing).
uint8_t cp437_code_of(char32_t code_point);
char ascii_substitute(uint8_t code);

// The characters of the user's 8-bit locale as PC codes, both ways.
struct LocaleCharacters {
    char32_t code_point_of_byte[256] = {}; // what a typed byte is, 0 for none
    char byte_of_code[256] = {};           // how a PC code is shown, 0 for no such character
};

extern LocaleCharacters locale_characters;
// Fills locale_characters from the locale that LC_CTYPE names now.
void learn_locale_characters();

/* render.cpp */

// One cell as the terminal shows it; unknown cells are always drawn.
struct ShownCell {
    uint8_t character = ' ';
    uint8_t attribute = 0;
    bool known = false;
};

// What the renderer knows of the terminal: its size, the cells it shows and
// its cursor, pen and modes, so that a frame sends only what changed.
struct Renderer {
    RenderTraits traits;
    int rows = frame_height; // terminal size
    int columns = frame_width;
    ShownCell shown[frame_height][frame_width];
    uint32_t scroll_count = 0; // the screen's scroll count the shown cells match
    bool clear_pending = true; // clear the terminal and draw everything
    bool notice_shown = false; // the terminal is too small and says so
    int cursor_row = 0;        // the terminal's cursor, 0 when unknown
    int cursor_column = 0;
    bool pen_known = false;
    uint8_t pen = 0;        // attribute the terminal's SGR state draws
    bool cursor_on = true;  // the terminal's cursor is visible
    bool shape_set = false; // a cursor shape has been sent
    CursorShape shape = CursorShape::underline;
};

extern Renderer renderer;
// Tests may set this to see every frame; present calls it, also when
// nothing is drawn.
extern void (*present_hook)();

// The attached frame, or nullptr before the first attach_frame.
extern const Frame* attached_frame;
// The bytes that bring the terminal from what it shows to the frame;
// updates what the renderer knows.
std::string render_frame(Renderer& state, const Frame& screen);
// Whether a terminal of the size shows the frame; a smaller one shows the
// notice that asks for a larger one.
bool frame_fits(int rows, int columns);
// Forgets what the terminal shows: the next frame clears it and draws all.
void invalidate_renderer(Renderer& state, int rows, int columns);
// The SGR sequence that changes the pen from one attribute to another (from
// an unknown pen when from_known is false).
std::string attribute_sequence(uint8_t from, bool from_known, uint8_t to, ColourDepth colours);
// The sequence that puts the cursor back to the terminal's own shape.
std::string_view cursor_shape_reset(CursorStyle style);
// The terminal family decides what it takes, whatever its terminfo entry
// says: colours, cursor shapes.
RenderTraits choose_render_traits(std::string_view term, std::string_view colorterm,
                                  int terminfo_colours, bool has_cursor_style, GlyphSet glyphs);
// Whether erasing fills the pen's background: terminfo's bce, or tmux, which
// always does whatever its TERM says.
bool erase_fills_background(std::string_view term, bool terminfo_bce, bool inside_tmux);

/* signals.cpp */

// Acts on resize, stop and continue (the terminal given back and taken
// again) and reports what the signals recorded; called by poll_host.
HostSignals handle_host_signals();
