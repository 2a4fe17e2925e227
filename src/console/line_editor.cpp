// The answer line editor: one line of up to 255 characters typed and
// corrected at the cursor, wrapping across rows like printed text. The
// editor keeps only the edit position; the screen cursor moves cell by cell
// in step with it (right by placing the character under it again, left by
// one cell back), so the line's cells are always exactly what was typed.
#include "console/console.h"

#include "host/host.h"
#include "runtime/runtime.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

enum class Action : uint8_t {
    type,   // into the typed batch
    finish, // Enter
    backspace,
    del,
    left,
    right,
    home,
    end,
    word_left,
    word_right,
    delete_to_end,
    erase_line,
    nothing, // acts only through its mode (Ctrl+Enter, Ctrl+J)
    toggle_insert,
    tab,
    toggle_key_row,
    stop, // Ctrl+C
    bell,
    ignore,
};

// Whether a key switches insert mode off before acting.
enum class Mode : uint8_t { kept, off, toggled };

// One row of the key table: a range of character codes, or of scan codes
// of keys without a code.
struct KeyRule {
    bool by_scan;
    uint8_t first;
    uint8_t last;
    Action action;
    Mode mode;
};

constexpr KeyRule code_rule(int first, int last, Action action, Mode mode)
{
    return {false, static_cast<uint8_t>(first), static_cast<uint8_t>(last), action, mode};
}

constexpr KeyRule scan_rule(ScanCode first, ScanCode last, Action action, Mode mode)
{
    return {true, static_cast<uint8_t>(first), static_cast<uint8_t>(last), action, mode};
}

constexpr KeyRule scan_rule(ScanCode scan, Action action, Mode mode)
{
    return scan_rule(scan, scan, action, mode);
}

// Each key is in at most one row (checked below); a key in no row is
// ignored without a sound, and so is a code the keyboard service drops,
// before the table is looked at.
constexpr KeyRule key_rules[] = {
    code_rule(32, 126, Action::type, Mode::kept),
    code_rule(127, 255, Action::type, Mode::kept),
    code_rule(1, 1, Action::type, Mode::kept),
    code_rule(4, 4, Action::type, Mode::kept),
    code_rule(15, 17, Action::type, Mode::kept),
    code_rule(19, 19, Action::type, Mode::kept),
    code_rule(22, 26, Action::type, Mode::kept),
    code_rule(13, 13, Action::finish, Mode::off),
    code_rule(8, 8, Action::backspace, Mode::kept),
    code_rule(29, 29, Action::left, Mode::off),
    code_rule(28, 28, Action::right, Mode::off),
    code_rule(11, 11, Action::home, Mode::off),
    code_rule(14, 14, Action::end, Mode::off),
    code_rule(2, 2, Action::word_left, Mode::off),
    code_rule(6, 6, Action::word_right, Mode::off),
    code_rule(5, 5, Action::delete_to_end, Mode::off),
    code_rule(27, 27, Action::erase_line, Mode::off),
    code_rule(21, 21, Action::erase_line, Mode::off),
    code_rule(10, 10, Action::nothing, Mode::off),
    code_rule(18, 18, Action::toggle_insert, Mode::toggled),
    code_rule(9, 9, Action::tab, Mode::kept),
    code_rule(20, 20, Action::toggle_key_row, Mode::kept),
    code_rule(3, 3, Action::stop, Mode::kept),
    code_rule(7, 7, Action::bell, Mode::kept),
    code_rule(12, 12, Action::bell, Mode::kept),
    code_rule(30, 31, Action::bell, Mode::kept),
    scan_rule(ScanCode::del, Action::del, Mode::kept),
    scan_rule(ScanCode::left, Action::left, Mode::off),
    scan_rule(ScanCode::right, Action::right, Mode::off),
    scan_rule(ScanCode::home, Action::home, Mode::off),
    scan_rule(ScanCode::end, Action::end, Mode::off),
    scan_rule(ScanCode::ctrl_left, Action::word_left, Mode::off),
    scan_rule(ScanCode::ctrl_right, Action::word_right, Mode::off),
    scan_rule(ScanCode::ctrl_end, Action::delete_to_end, Mode::off),
    scan_rule(ScanCode::insert, Action::toggle_insert, Mode::toggled),
    scan_rule(ScanCode::f1, ScanCode::f10, Action::nothing, Mode::kept),
    scan_rule(ScanCode::f11, ScanCode::f12, Action::nothing, Mode::kept),
    scan_rule(ScanCode::up, Action::bell, Mode::kept),
    scan_rule(ScanCode::down, Action::bell, Mode::kept),
    scan_rule(ScanCode::page_up, Action::bell, Mode::kept),
    scan_rule(ScanCode::page_down, Action::bell, Mode::kept),
    scan_rule(ScanCode::ctrl_home, Action::bell, Mode::kept),
    scan_rule(ScanCode::ctrl_page_up, Action::bell, Mode::kept),
    scan_rule(ScanCode::ctrl_page_down, Action::bell, Mode::kept),
    scan_rule(ScanCode::shift_tab, Action::bell, Mode::kept),
    scan_rule(ScanCode::ctrl_2, Action::bell, Mode::kept),
    scan_rule(ScanCode::ctrl_print_screen, Action::bell, Mode::kept),
    scan_rule(ScanCode::shift_f1, ScanCode::alt_f10, Action::bell, Mode::kept),
    scan_rule(ScanCode::shift_f11, ScanCode::alt_f12, Action::bell, Mode::kept),
    scan_rule(ScanCode::alt_q, ScanCode::alt_p, Action::bell, Mode::kept),
    scan_rule(ScanCode::alt_a, ScanCode::alt_l, Action::bell, Mode::kept),
    scan_rule(ScanCode::alt_z, ScanCode::alt_m, Action::bell, Mode::kept),
    scan_rule(ScanCode::alt_1, ScanCode::alt_equals, Action::bell, Mode::kept),
    scan_rule(ScanCode::untypable, Action::bell, Mode::kept),
    // A key sequence the decoder does not know: a key without a meaning.
    scan_rule(ScanCode::unknown, Action::bell, Mode::kept),
};

// Ranges run forwards, and a character code is never 0, which marks a key
// that is known by its scan code.
constexpr bool rows_are_ranges()
{
    for (const KeyRule& rule : key_rules) {
        if (rule.first > rule.last) return false;
        if (!rule.by_scan && rule.first == 0) return false;
    }
    return true;
}

constexpr bool no_key_listed_twice()
{
    for (size_t index = 0; index < std::size(key_rules); ++index) {
        for (size_t other = index + 1; other < std::size(key_rules); ++other) {
            const KeyRule& a = key_rules[index];
            const KeyRule& b = key_rules[other];
            if (a.by_scan == b.by_scan && a.first <= b.last && b.first <= a.last) return false;
        }
    }
    return true;
}

// Every mode is one of the three, and a key toggles insert mode exactly
// when its action is the toggle, so the mode column and the action agree.
constexpr bool modes_agree_with_actions()
{
    for (const KeyRule& rule : key_rules) {
        if (rule.mode != Mode::kept && rule.mode != Mode::off && rule.mode != Mode::toggled)
            return false;
        if ((rule.mode == Mode::toggled) != (rule.action == Action::toggle_insert)) return false;
    }
    return true;
}

static_assert(rows_are_ranges(), "a key row runs backwards or lists character code 0");
static_assert(no_key_listed_twice(), "a key is listed in two rows");
static_assert(modes_agree_with_actions(), "a key row's mode disagrees with its action");

constexpr KeyRule ignored_key = code_rule(0, 0, Action::ignore, Mode::kept);

const KeyRule& classify(Key key)
{
    bool by_scan = key.code == 0;
    if (!by_scan && dropped_key_code(key.code)) return ignored_key;
    uint8_t value = by_scan ? static_cast<uint8_t>(key.scan) : key.code;
    for (const KeyRule& rule : key_rules) {
        if (rule.by_scan == by_scan && value >= rule.first && value <= rule.last) return rule;
    }
    return ignored_key;
}

// The line and whether it is drawn (it is not when both standard input and
// output are redirected).
struct Editor {
    AnswerLine line;
    bool shown = true;
};

void place(const Editor& editor, uint8_t code)
{
    if (editor.shown) put_character(code);
}

void step_left(const Editor& editor)
{
    if (editor.shown) move_cursor_left();
}

uint8_t character_under_cursor(const Editor& editor)
{
    const AnswerLine& line = editor.line;
    return line.position < line.length ? line.chars[line.position] : ' ';
}

// The editor never leaves its cursor after column 80: a pending wrap is made
// visible at once by placing the character under the cursor (a blank at the
// end of the line) on the next row and stepping back onto it.
void settle_cursor(const Editor& editor)
{
    if (!editor.shown || text_screen.cursor_column < pending_wrap_column) return;
    put_character(character_under_cursor(editor));
    move_cursor_left();
}

void move_right_one(Editor& editor)
{
    place(editor, editor.line.chars[editor.line.position]);
    ++editor.line.position;
}

// Moves the edit position (and the cursor, cell by cell) to target.
void move_to(Editor& editor, int target)
{
    AnswerLine& line = editor.line;
    while (line.position > target) {
        step_left(editor);
        --line.position;
    }
    while (line.position < target)
        move_right_one(editor);
    settle_cursor(editor);
}

// Redraws characters from index first on, with the cursor standing on
// index cursor_at; removed is by how many characters the line got shorter.
void redraw(Editor& editor, int first, int cursor_at, int removed)
{
    const AnswerLine& line = editor.line;
    for (int index = cursor_at; index > first; --index)
        step_left(editor);
    for (int index = first; index < line.length; ++index)
        place(editor, line.chars[index]);
    for (int blank = 0; blank < removed; ++blank)
        place(editor, ' ');
    for (int blank = 0; blank < removed; ++blank)
        step_left(editor);
    for (int index = line.length; index > line.position; --index)
        step_left(editor);
    settle_cursor(editor);
}

// Places a batch of characters at the edit position, or refuses the whole
// batch with the bell when the line would grow past its capacity.
void place_characters(Editor& editor, const uint8_t* characters, int count)
{
    AnswerLine& line = editor.line;
    int start = line.position;
    if (line.insert_mode) {
        if (line.length + count > answer_line_capacity) {
            console_bell();
            return;
        }
        std::memmove(line.chars + start + count, line.chars + start,
                     static_cast<size_t>(line.length - start));
        line.length += count;
    } else {
        int growth = start + count - line.length;
        if (growth > 0 && line.length + growth > answer_line_capacity) {
            console_bell();
            return;
        }
        line.length = std::max(line.length, start + count);
    }
    std::memcpy(line.chars + start, characters, static_cast<size_t>(count));
    line.position += count;
    redraw(editor, start, start, 0);
}

void place_typed_batch(Editor& editor)
{
    AnswerLine& line = editor.line;
    if (line.batch_length == 0) return;
    int count = line.batch_length;
    line.batch_length = 0;
    place_characters(editor, line.typed_batch, count);
}

void place_spaces(Editor& editor, int count)
{
    uint8_t spaces[tab_width];
    std::memset(spaces, ' ', sizeof spaces);
    place_characters(editor, spaces, count);
}

void delete_at(Editor& editor, int index)
{
    AnswerLine& line = editor.line;
    std::memmove(line.chars + index, line.chars + index + 1,
                 static_cast<size_t>(line.length - index - 1));
    --line.length;
    redraw(editor, index, line.position, 1);
}

void backspace(Editor& editor)
{
    AnswerLine& line = editor.line;
    if (line.position > 0) {
        step_left(editor);
        --line.position;
        delete_at(editor, line.position);
    } else if (line.length > 0) {
        delete_at(editor, 0);
    }
}

void delete_to_end(Editor& editor)
{
    AnswerLine& line = editor.line;
    int removed = line.length - line.position;
    line.length = line.position;
    redraw(editor, line.position, line.position, removed);
}

void erase_line(Editor& editor)
{
    AnswerLine& line = editor.line;
    int removed = line.length;
    int cursor_at = line.position;
    line.length = 0;
    line.position = 0;
    redraw(editor, 0, cursor_at, removed);
}

bool is_word_character(uint8_t code)
{
    return (code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z') ||
           (code >= '0' && code <= '9');
}

// Start of the word before the position: over separators, then the word.
int word_start_before(const AnswerLine& line)
{
    int index = line.position;
    while (index > 0 && !is_word_character(line.chars[index - 1]))
        --index;
    while (index > 0 && is_word_character(line.chars[index - 1]))
        --index;
    return index;
}

// Start of the next word: over the rest of this word, then separators.
int next_word_start(const AnswerLine& line)
{
    int index = line.position;
    while (index < line.length && is_word_character(line.chars[index]))
        ++index;
    while (index < line.length && !is_word_character(line.chars[index]))
        ++index;
    return index;
}

// Row 25 shows the labels 1 to 10, or blanks, in the current colours.
void toggle_key_row(const Editor& editor)
{
    key_row_shown = !key_row_shown;
    if (!editor.shown) return;
    if (key_row_shown) {
        draw_key_row();
        return;
    }
    for (ScreenCell& cell : text_screen.cells[screen_height - 1])
        cell = ScreenCell{' ', text_screen.attribute};
}

// Enter: the line ends at its end as by End, then the output position goes
// back to the cell where the cursor stood, from where the caller ends the line.
std::string finish_line(Editor& editor)
{
    AnswerLine& line = editor.line;
    uint8_t row = text_screen.cursor_row;
    uint8_t column = text_screen.cursor_column;
    move_to(editor, line.length);
    line.insert_mode = false;
    if (editor.shown) {
        text_screen.cursor_row = row;
        text_screen.cursor_column = column;
        hide_cursor();
    }
    return std::string(reinterpret_cast<const char*>(line.chars), static_cast<size_t>(line.length));
}

// Waits until a key is waiting; the wait takes the keyboard watch's events
// (a break stops here, a pause holds here).
void wait_for_key()
{
    WaitRequest request;
    request.run_break_check = true;
    while (!key_waiting())
        wait_for_event(request);
}

// Acts on one key other than a typed character; true when the line is done.
bool act_on_key(Editor& editor, Action action)
{
    AnswerLine& line = editor.line;
    switch (action) {
    case Action::finish:
        return true;
    case Action::backspace:
        backspace(editor);
        break;
    case Action::del:
        if (line.position < line.length) delete_at(editor, line.position);
        break;
    case Action::left:
        if (line.position > 0) move_to(editor, line.position - 1);
        break;
    case Action::right:
        if (line.position < line.length)
            move_to(editor, line.position + 1);
        else
            place_spaces(editor, 1);
        break;
    case Action::home:
        move_to(editor, 0);
        break;
    case Action::end:
        move_to(editor, line.length);
        break;
    case Action::word_left:
        move_to(editor, word_start_before(line));
        break;
    case Action::word_right:
        move_to(editor, next_word_start(line));
        break;
    case Action::delete_to_end:
        delete_to_end(editor);
        break;
    case Action::erase_line:
        erase_line(editor);
        break;
    case Action::toggle_insert:
        line.insert_mode = !line.insert_mode;
        break;
    case Action::tab:
        place_spaces(editor, tab_width - line.position % tab_width);
        break;
    case Action::toggle_key_row:
        toggle_key_row(editor);
        break;
    case Action::stop:
        break_stop();
    case Action::bell:
        console_bell();
        break;
    case Action::type:
    case Action::nothing:
    case Action::ignore:
        break;
    }
    return false;
}

} // namespace

std::string edit_answer_line(bool shown)
{
    Editor editor;
    editor.shown = shown;
    AnswerLine& line = editor.line;
    if (shown && text_screen.cursor_column >= pending_wrap_column) {
        put_character(' ');
        move_cursor_left();
    }
    for (;;) {
        if (line.batch_length > 0 && !key_waiting()) place_typed_batch(editor);
        if (shown) show_cursor(line.insert_mode ? CursorShape::lower_half : CursorShape::underline);
        wait_for_key();
        Key key;
        bool got_key = take_key(key);
        if (shown) hide_cursor();
        if (!got_key) raise_run_time_error(error_input_past_end);

        const KeyRule& rule = classify(key);
        if (rule.action == Action::type) {
            if (line.batch_length == typed_batch_capacity) place_typed_batch(editor);
            line.typed_batch[line.batch_length++] = key.code;
            continue;
        }
        place_typed_batch(editor);
        if (rule.mode == Mode::off) line.insert_mode = false;
        if (act_on_key(editor, rule.action)) return finish_line(editor);
    }
}
