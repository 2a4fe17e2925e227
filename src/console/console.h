// The console: the 80x25 text screen, the answer input with its conversion
// rules, the one-line answer editor and the single-key read. It sits above
// runtime, whose wait and type-ahead give it keys; its screen is a host
// Frame, which the host draws at each wait.
#pragma once

#include "host/host_types.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

constexpr int screen_width = frame_width;
constexpr int screen_height = frame_height;
constexpr int print_area_bottom = 24;
// The writing cursor's column once a row is full: the wrap to the next row
// is pending until the next character.
constexpr int pending_wrap_column = screen_width + 1;
// Tab stops every eight columns, for printed text and the answer editor alike.
constexpr int tab_width = 8;

/* text_screen.cpp */

using ScreenCell = FrameCell;

// The one screen of the process: the frame the terminal shows (its cells,
// the writing cursor, where pending_wrap_column means the row is full and
// the wrap is pending, the shown cursor, which only the answer editor shows,
// and the print area's scroll count) with the console's colours and print
// area.
struct TextScreen : Frame {
    uint8_t foreground = 7;
    uint8_t background = 0;
    uint8_t border = 0;
    uint8_t attribute = 0x07;
    // Set when the start-up cursor stood on row 25: the print area is
    // scrolled once before the first screen operation takes effect.
    bool scroll_before_first_operation = false;
};

static_assert(print_area_bottom == frame_height - 1,
              "the frame's scrolling rows default to the print area");

extern TextScreen text_screen;
// Sends the screen to the terminal: every change since the last frame.
void present_screen();
// Whether the function-key label row is shown on row 25 (toggled by Ctrl+T).
extern bool key_row_shown;

// Start-up: adopt the terminal's cursor position (1-based), or 1,1.
void start_text_screen(int cursor_row, int cursor_column);
void set_colours(int foreground, int background, int border);
void set_text_mode(int mode);
void clear_screen();
void print_text(std::string_view text);
void print_line(std::string_view text);
std::string make_spaces(int count);
void put_character(uint8_t code);
void new_line();
void scroll_print_area();
void draw_key_row();
// Rings the terminal bell after any background melody has finished.
void console_bell();
uint8_t derive_attribute(int foreground, int background);
// Moves the screen cursor one cell left or right within rows 1-24 without
// scrolling, as the editor's cursor moves do.
void move_cursor_left();
void show_cursor(CursorShape shape);
void hide_cursor();
// Places text at the cursor like a report line, used when reports are
// merged into the screen: no fit rule, line ends stop at row 24.
void place_report_text(std::string_view text);
void report_line_end();
// Redirected standard output: text and line ends as bytes, with the stream's
// own column for the fit rule.
void stream_text(std::string_view text, bool fit_rule);
void stream_line_end();

/* screen_notice.cpp */

// Notices are bright white on red, so that they stand out from every screen.
constexpr uint8_t screen_notice_attribute = 0x4F;

// Draws the text centred in the row, over what the screen shows there, in
// the attribute; the covered cells are kept. A second notice replaces the
// first.
void show_screen_notice(int row, std::string_view text, uint8_t attribute);
// The same over consecutive rows from first_row, each line centred in its
// row; at most longest_screen_notice rows.
constexpr size_t longest_screen_notice = 2;
void show_screen_notice_rows(int first_row, std::span<const std::string_view> lines,
                             uint8_t attribute);
// Gives back the cells under the notice; a cell the screen has changed
// since is left as it now is.
void remove_screen_notice();
// The first row of the notice shown, or 0 when none is.
int screen_notice_row();

/* answer_input.cpp */

enum class AnswerKind { integer, string };

struct Answer {
    int16_t integer = 0;
    std::string text;
};

enum class Conversion { accepted, refused, overflow, type_mismatch, out_of_string_space };

// Prints the prompt, reads one line and returns it converted to the kind;
// a refused line is answered with "Redo from start" and asked again.
Answer read_answer(std::string_view prompt, AnswerKind kind);
Conversion convert_string_answer(std::string_view line, std::string& value);
Conversion convert_integer_answer(std::string_view line, int16_t& value);

/* line_editor.cpp */

constexpr int answer_line_capacity = 255;
constexpr int typed_batch_capacity = 16;

struct AnswerLine {
    uint8_t chars[answer_line_capacity] = {};
    int length = 0;
    int position = 0;
    bool insert_mode = false;
    uint8_t typed_batch[typed_batch_capacity] = {};
    int batch_length = 0;
};

// Edits one line from the cursor until Enter and returns it; with shown
// false (both standard input and output redirected) nothing is drawn.
std::string edit_answer_line(bool shown = true);

/* key_read.cpp */

// Waits for one key and returns its code as a one-byte text (0 for a key
// without a character code); nothing is echoed.
std::string read_key();
// Whether the keyboard service drops the code before any reader sees it:
// 253, and 224 and 240 as on a 101/102-key keyboard, which the host counts as.
bool dropped_key_code(uint8_t code);
