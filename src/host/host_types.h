// The host's plain types that other parts share without its operations:
// a key as the PC keyboard delivers it, a decoded key event, and the frame
// of character cells the host draws.
#pragma once

#include <cstdint>

/* keys.cpp */

// The ASCII control bytes the program names, as bytes of a connection and as
// PC character codes alike.
namespace control {
constexpr uint8_t nul = 0;
constexpr uint8_t ctrl_c = 3;
constexpr uint8_t backspace = 8;
constexpr uint8_t tab = 9;
constexpr uint8_t line_feed = 10;
constexpr uint8_t carriage_return = 13;
constexpr uint8_t escape = 27;
constexpr uint8_t del = 127;
} // namespace control

// PC scan codes of the keys that have no character code, as the BIOS
// reports them; keys with a character code carry it in Key::code.
enum class ScanCode : uint8_t {
    none = 0,
    ctrl_2 = 3,
    shift_tab = 15,
    alt_q = 16, // Alt+letters run from 16 to 50 in keyboard order
    alt_p = 25,
    alt_a = 30,
    alt_l = 38,
    alt_z = 44,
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
    shift_f1 = 84, // Shift, Ctrl and Alt with F1 to F10 run from their F1
    shift_f10 = 93,
    ctrl_f1 = 94,
    ctrl_f10 = 103,
    alt_f1 = 104,
    alt_f10 = 113,
    ctrl_print_screen = 114,
    ctrl_left = 115,
    ctrl_right = 116,
    ctrl_end = 117,
    ctrl_page_down = 118,
    ctrl_home = 119,
    alt_1 = 120, // Alt+1 .. Alt+0, Alt+-, Alt+= run from 120 to 131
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
    // The keys of the enhanced (101/102-key) keyboard with Ctrl or Alt.
    ctrl_up = 141,
    ctrl_keypad_5 = 143,
    ctrl_down = 145,
    ctrl_insert = 146,
    ctrl_del = 147,
    ctrl_tab = 148,
    alt_home = 151,
    alt_up = 152,
    alt_page_up = 153,
    alt_left = 155,
    alt_right = 157,
    alt_end = 159,
    alt_down = 160,
    alt_page_down = 161,
    alt_insert = 162,
    alt_del = 163,
    alt_tab = 165,
    alt_keypad_enter = 166,
    alt_escape = 1,
    alt_backspace = 14,
    alt_enter = 28,
    alt_left_bracket = 26, // Alt with [ ] ; ' ` \ , . / keep their key's scan code
    alt_right_bracket = 27,
    alt_semicolon = 39,
    alt_apostrophe = 40,
    alt_grave = 41,
    alt_backslash = 43,
    alt_comma = 51,
    alt_period = 52,
    alt_slash = 53,
    // A typed character that has no code in the PC character set: the
    // console sounds the bell and types nothing.
    untypable = 254,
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
    pause, // Pause/Break key (Ctrl+Pause is Ctrl+Break)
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

/* render.cpp */

// The size of the PC text screen that every frame has.
constexpr int frame_width = 80;
constexpr int frame_height = 25;
// A terminal one row shorter than the frame shows it without its last row.
constexpr int least_terminal_rows = frame_height - 1;

// One character cell: the PC character code and the attribute byte
// (bits 0-3 foreground, 4-6 background, 7 blink).
struct FrameCell {
    uint8_t character = ' ';
    uint8_t attribute = 0x07;
    bool operator==(const FrameCell&) const = default;
};

enum class CursorShape : uint8_t { underline, lower_half };

// What the terminal is to show: the cells, the writing cursor (where the
// terminal's cursor is left when it is given back), the shown cursor, and a
// count of the scrolls of rows print_top..print_bottom, so that the
// renderer can send scrolls instead of redrawing. Rows and columns are
// 1-based; cells[row - 1][column - 1].
struct Frame {
    FrameCell cells[frame_height][frame_width];
    uint8_t cursor_row = 1;
    uint8_t cursor_column = 1; // may be one past the last column
    bool cursor_visible = false;
    CursorShape cursor_shape = CursorShape::underline;
    uint8_t shown_row = 1;
    uint8_t shown_column = 1;
    uint32_t scroll_count = 0;
    uint8_t print_top = 1; // the rows that scroll
    uint8_t print_bottom = frame_height - 1;
};
