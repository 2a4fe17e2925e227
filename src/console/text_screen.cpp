// The text screen: 25 rows of 80 cells, printed like a teletype confined to
// rows 1-24, with the PC's colour attributes. Only the model lives here; the
// host's renderer draws it as a frame at each wait.
#include "console/console.h"

#include "host/host.h"
#include "runtime/runtime.h"
#include "sound/sound.h"

#include <new>

TextScreen text_screen;
bool key_row_shown = false;

namespace {

constexpr int fit_limit = 256; // texts this long never fit on the rest of a row
constexpr uint8_t code_bell = 7;
constexpr uint8_t code_home = 11;
constexpr uint8_t code_form_feed = 12;
constexpr uint8_t code_right = 28;
constexpr uint8_t code_left = 29;
constexpr uint8_t code_up = 30;
constexpr uint8_t code_down = 31;

// Column of the redirected standard output stream, for its fit rule and tabs.
int stream_column = 1;

ScreenCell* row_cells(int row)
{
    return text_screen.cells[row - 1];
}

void fill_row(int row, uint8_t attribute)
{
    for (int column = 0; column < screen_width; ++column)
        row_cells(row)[column] = ScreenCell{' ', attribute};
}

// A start-up cursor on row 25 scrolls the print area once, just before the
// first screen operation, so printing starts on a free row 24.
void begin_screen_operation()
{
    if (!text_screen.scroll_before_first_operation) return;
    text_screen.scroll_before_first_operation = false;
    scroll_print_area();
}

void echo_to_printer(uint8_t byte)
{
    if (keyboard_watch.printer_echo) printer_echo_byte(byte);
}

void echo_line_end_to_printer()
{
    echo_to_printer(control::carriage_return);
    echo_to_printer(control::line_feed);
}

bool at_tab_stop(int column)
{
    return (column - 1) % tab_width == 0 && column > 1;
}

// Cursor moves of the codes 28-31: within rows 1-24, never scrolling.
void move_cursor_by_code(uint8_t code)
{
    auto& screen = text_screen;
    int column = screen.cursor_column > screen_width ? screen_width : screen.cursor_column;
    int row = screen.cursor_row;
    switch (code) {
    case code_right:
        if (column < screen_width) {
            ++column;
        } else if (row < screen.print_bottom) {
            column = 1;
            ++row;
        }
        break;
    case code_left:
        if (column > 1) {
            --column;
        } else if (row > screen.print_top) {
            column = screen_width;
            --row;
        }
        break;
    case code_up:
        if (row > screen.print_top) --row;
        break;
    case code_down:
        if (row < screen.print_bottom) ++row;
        break;
    default:
        break;
    }
    screen.cursor_row = static_cast<uint8_t>(row);
    screen.cursor_column = static_cast<uint8_t>(column);
}

// One character of a printed text: the codes below 32 that act rather than
// show, and every other code placed as its glyph.
void print_character(uint8_t code)
{
    switch (code) {
    case control::carriage_return:
    case control::line_feed:
        new_line();
        echo_line_end_to_printer();
        return;
    case code_bell:
        console_bell();
        return;
    case control::tab:
        do {
            put_character(' ');
            echo_to_printer(' ');
        } while (!at_tab_stop(text_screen.cursor_column));
        return;
    case code_home:
        text_screen.cursor_row = 1;
        text_screen.cursor_column = 1;
        return;
    case code_form_feed:
        clear_screen();
        return;
    case code_right:
    case code_left:
    case code_up:
    case code_down:
        move_cursor_by_code(code);
        return;
    default:
        put_character(code);
        echo_to_printer(code);
        return;
    }
}

// The screen as the program leaves it, reports included, before the
// terminal is given back.
void present_last_screen(Stop&)
{
    present_screen();
}

} // namespace

uint8_t derive_attribute(int foreground, int background)
{
    int attribute = (background % 8) * 16 + (foreground % 16);
    if (foreground >= 16) attribute += 128;
    return static_cast<uint8_t>(attribute);
}

void start_text_screen(int cursor_row, int cursor_column)
{
    text_screen = TextScreen{};
    if (cursor_row < 1 || cursor_row > screen_height || cursor_column < 1 ||
        cursor_column > screen_width) {
        cursor_row = 1;
        cursor_column = 1;
    }
    if (cursor_row == screen_height) {
        cursor_row = print_area_bottom;
        text_screen.scroll_before_first_operation = true;
    }
    text_screen.cursor_row = static_cast<uint8_t>(cursor_row);
    text_screen.cursor_column = static_cast<uint8_t>(cursor_column);
    stream_column = 1;
    attach_frame(text_screen);
    set_report_screen({place_report_text, report_line_end, hide_cursor});
    add_end_step({EndOrder::screen, present_last_screen});
}

void present_screen()
{
    attach_frame(text_screen);
    present();
}

// Every value is tested before anything changes; all three must pass.
void set_colours(int foreground, int background, int border)
{
    for (int value : {foreground, background, border}) {
        if (value < 0 || value > 255) raise_run_time_error(error_illegal_function_call);
    }
    if (foreground > 31 || background > 15 || border > 15)
        raise_run_time_error(error_illegal_function_call);
    text_screen.foreground = static_cast<uint8_t>(foreground);
    text_screen.background = static_cast<uint8_t>(background);
    text_screen.border = static_cast<uint8_t>(border);
    text_screen.attribute = derive_attribute(foreground, background);
}

// Mode 0, the colour text screen, is the only mode and is always in force.
void set_text_mode(int mode)
{
    if (mode != 0) raise_run_time_error(error_illegal_function_call);
}

void clear_screen()
{
    begin_screen_operation();
    for (int row = 1; row <= print_area_bottom; ++row)
        fill_row(row, text_screen.attribute);
    if (key_row_shown)
        draw_key_row();
    else
        fill_row(screen_height, text_screen.attribute);
    text_screen.cursor_row = 1;
    text_screen.cursor_column = 1;
    text_screen.cursor_visible = false;
}

void put_character(uint8_t code)
{
    begin_screen_operation();
    if (text_screen.cursor_column >= pending_wrap_column) new_line();
    row_cells(text_screen.cursor_row)[text_screen.cursor_column - 1] =
        ScreenCell{code, text_screen.attribute};
    ++text_screen.cursor_column;
}

void new_line()
{
    begin_screen_operation();
    text_screen.cursor_column = 1;
    if (text_screen.cursor_row < text_screen.print_bottom) {
        ++text_screen.cursor_row;
        return;
    }
    scroll_print_area();
    text_screen.cursor_row = text_screen.print_bottom;
}

void scroll_print_area()
{
    auto& screen = text_screen;
    for (int row = screen.print_top; row < screen.print_bottom; ++row) {
        for (int column = 0; column < screen_width; ++column)
            row_cells(row)[column] = row_cells(row + 1)[column];
    }
    fill_row(screen.print_bottom, screen.attribute);
    ++screen.scroll_count;
}

void print_text(std::string_view text)
{
    if (!connection.stdout_is_connection) {
        stream_text(text, true);
        for (char byte : text) {
            if (byte == control::carriage_return || byte == control::line_feed)
                echo_line_end_to_printer();
            else if (byte != 0)
                echo_to_printer(static_cast<uint8_t>(byte));
        }
        return;
    }
    begin_screen_operation();
    text_screen.cursor_visible = false;
    int length = static_cast<int>(text.size());
    int column = text_screen.cursor_column;
    bool fits = length < fit_limit && length <= pending_wrap_column - column;
    if (!fits && column > 1) new_line();
    for (char byte : text)
        print_character(static_cast<uint8_t>(byte));
}

void print_line(std::string_view text)
{
    print_text(text);
    if (!connection.stdout_is_connection) {
        stream_line_end();
        echo_line_end_to_printer();
        return;
    }
    new_line();
    echo_line_end_to_printer();
}

std::string make_spaces(int count)
{
    if (count < 0) raise_run_time_error(error_illegal_function_call);
    try {
        return std::string(static_cast<size_t>(count), ' ');
    } catch (const std::bad_alloc&) {
        raise_run_time_error(error_out_of_string_space);
    }
}

// Row 25 with the labels 1 to 10, eight columns each, in the current colours.
void draw_key_row()
{
    constexpr int label_width = 8;
    constexpr int label_count = 10;
    fill_row(screen_height, text_screen.attribute);
    ScreenCell* cells = row_cells(screen_height);
    for (int label = 1; label <= label_count; ++label) {
        int column = (label - 1) * label_width;
        if (label < 10) {
            cells[column].character = static_cast<uint8_t>('0' + label);
        } else {
            cells[column].character = '1';
            cells[column + 1].character = '0';
        }
    }
}

void console_bell()
{
    wait_for_sound_end();
    terminal_bell();
}

void move_cursor_left()
{
    auto& screen = text_screen;
    if (screen.cursor_column > screen_width) {
        screen.cursor_column = screen_width;
        return;
    }
    if (screen.cursor_column > 1) {
        --screen.cursor_column;
    } else if (screen.cursor_row > screen.print_top) {
        screen.cursor_column = screen_width;
        --screen.cursor_row;
    }
}

void show_cursor(CursorShape shape)
{
    auto& screen = text_screen;
    screen.cursor_visible = true;
    screen.cursor_shape = shape;
    screen.shown_row = screen.cursor_row;
    screen.shown_column = screen.cursor_column > screen_width ? screen_width : screen.cursor_column;
}

void hide_cursor()
{
    text_screen.cursor_visible = false;
}

void place_report_text(std::string_view text)
{
    for (char byte : text)
        put_character(static_cast<uint8_t>(byte));
}

void report_line_end()
{
    new_line();
}

void stream_text(std::string_view text, bool fit_rule)
{
    int length = static_cast<int>(text.size());
    if (fit_rule && stream_column > 1 &&
        (length >= fit_limit || length > pending_wrap_column - stream_column))
        stream_line_end();
    std::string bytes;
    bytes.reserve(text.size() + 8);
    for (char byte : text) {
        uint8_t code = static_cast<uint8_t>(byte);
        if (code == 0) continue;
        if (code == control::carriage_return || code == control::line_feed) {
            bytes += "\r\n";
            stream_column = 1;
        } else if (code == control::tab) {
            bytes += '\t';
            stream_column = ((stream_column - 1) / tab_width + 1) * tab_width + 1;
        } else {
            bytes += byte;
            ++stream_column;
        }
    }
    write_standard_output(bytes);
}

void stream_line_end()
{
    write_standard_output("\r\n");
    stream_column = 1;
}
