// The text screen model: printing, the fit rule, pending wrap, scrolling,
// clearing, colours and the control codes.
#include "console/console.h"
#include "host/host.h"
#include "run_time_error.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

class TextScreenTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        connection.stdout_is_connection = true;
        key_row_shown = false;
        start_text_screen(1, 1);
    }
};

std::string row_text(int row)
{
    std::string text;
    for (const ScreenCell& cell : text_screen.cells[row - 1])
        text += static_cast<char>(cell.character);
    return text;
}

std::string trimmed_row(int row)
{
    std::string text = row_text(row);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

void place_cursor(int row, int column)
{
    text_screen.cursor_row = static_cast<uint8_t>(row);
    text_screen.cursor_column = static_cast<uint8_t>(column);
}

struct PrintCase {
    const char* name;
    int start_row;
    int start_column;
    std::function<void()> print;
    int end_row;
    int end_column;
    std::function<void()> check;
};

TEST_F(TextScreenTest, PrintingLaysTextDownLikeATeletype)
{
    const std::string eighty(80, 'x');
    const PrintCase cases[] = {
        {"two full lines leave no blank row", 1, 1,
         [&] {
             print_line(eighty);
             print_line(eighty);
         },
         3, 1, [&] { EXPECT_EQ(row_text(2), eighty); }},
        {"empty line passes over a row untouched", 5, 1,
         [] {
             text_screen.cells[4][0] = ScreenCell{'Q', 0x1F};
             print_line("");
         },
         6, 1,
         [] {
             EXPECT_EQ(text_screen.cells[4][0], (ScreenCell{'Q', 0x1F}));
         }},
        {"six characters at column 75 leave the wrap pending", 3, 75, [] { print_text("abcdef"); },
         3, 81, [] { EXPECT_EQ(row_text(3).substr(74), "abcdef"); }},
        {"pending wrap then text goes to the next row", 3, 75,
         [] {
             print_text("abcdef");
             print_text("ghi");
         },
         4, 4, [] { EXPECT_EQ(trimmed_row(4), "ghi"); }},
        {"pending wrap then line end leaves no blank row", 3, 75,
         [] {
             print_text("abcdef");
             print_line("");
             print_text("z");
         },
         4, 2, [] { EXPECT_EQ(trimmed_row(4), "z"); }},
        {"a text that does not fit starts a fresh row", 3, 75, [] { print_text("0123456789"); }, 4,
         11,
         [] {
             EXPECT_EQ(trimmed_row(3), "");
             EXPECT_EQ(trimmed_row(4), "0123456789");
         }},
        {"a long text wraps within itself", 1, 1, [] { print_text(std::string(100, 'y')); }, 2, 21,
         [] { EXPECT_EQ(trimmed_row(2), std::string(20, 'y')); }},
        {"a 256-character text never fits, even at column 2", 1, 2,
         [] { print_text(std::string(256, 'k')); }, 5, 17, [] { EXPECT_EQ(trimmed_row(1), ""); }},
        {"an empty text always fits", 3, 81, [] { print_text(""); }, 3, 81, [] {}},
        {"a line on row 24 scrolls the print area", 24, 1, [] { print_line(std::string(78, 'L')); },
         24, 1,
         [] {
             EXPECT_EQ(trimmed_row(23), std::string(78, 'L'));
             EXPECT_EQ(trimmed_row(24), "");
             EXPECT_EQ(text_screen.scroll_count, 1u);
         }},
        {"tab goes to the next multiple of eight, at least one space", 1, 8,
         [] { print_text("\t"); }, 1, 9, [] {}},
        {"tab from a stop moves a whole stop", 1, 9, [] { print_text("\t"); }, 1, 17, [] {}},
        {"tab near the end leaves the wrap pending", 1, 75, [] { print_text("\t"); }, 1, 81, [] {}},
        {"carriage return and line feed each end a line", 2, 5, [] { print_text("a\rb\nc"); }, 4, 2,
         [] {
             EXPECT_EQ(trimmed_row(3), "b");
             EXPECT_EQ(trimmed_row(4), "c");
         }},
        {"vertical tab homes the cursor", 7, 7, [] { print_text("\x0b"); }, 1, 1, [] {}},
        {"cursor codes move without scrolling", 24, 80,
         [] {
             print_text("\x1c");
             print_text("\x1f");
         },
         24, 80, [] { EXPECT_EQ(text_screen.scroll_count, 0u); }},
        {"cursor left from column 1 goes to the row above", 5, 1, [] { print_text("\x1d"); }, 4, 80,
         [] {}},
        {"control codes without an action are placed as glyphs", 1, 1,
         [] { print_text(std::string("\x01\x08\x1b", 3)); }, 1, 4,
         [] {
             EXPECT_EQ(text_screen.cells[0][0].character, 1);
             EXPECT_EQ(text_screen.cells[0][1].character, 8);
             EXPECT_EQ(text_screen.cells[0][2].character, 27);
         }},
    };
    for (const PrintCase& c : cases) {
        SCOPED_TRACE(c.name);
        start_text_screen(1, 1);
        place_cursor(c.start_row, c.start_column);
        c.print();
        EXPECT_EQ(text_screen.cursor_row, c.end_row);
        EXPECT_EQ(text_screen.cursor_column, c.end_column);
        c.check();
    }
}

TEST_F(TextScreenTest, ScrollKeepsRowTwentyFiveAndBlanksRowTwentyFourInCurrentColours)
{
    text_screen.cells[24][0] = ScreenCell{'K', 0x4F};
    text_screen.cells[0][0] = ScreenCell{'A', 0x07};
    text_screen.cells[1][0] = ScreenCell{'B', 0x07};
    set_colours(14, 1, 0);
    scroll_print_area();
    EXPECT_EQ(text_screen.cells[0][0].character, 'B');
    EXPECT_EQ(text_screen.cells[23][5], (ScreenCell{' ', 0x1E}));
    EXPECT_EQ(text_screen.cells[24][0], (ScreenCell{'K', 0x4F}));
}

TEST_F(TextScreenTest, StartUpWipeLeavesPrintAreaBlankAndCursorOnRowTwentyFour)
{
    text_screen.cells[24][3] = ScreenCell{'Z', 0x07};
    set_colours(12, 0, 0);
    for (int start_column : {1, 40}) {
        place_cursor(10, start_column);
        print_line(make_spaces(2000));
        EXPECT_EQ(text_screen.cursor_row, 24);
        EXPECT_EQ(text_screen.cursor_column, 1);
        for (int row = 1; row <= 24; ++row)
            EXPECT_EQ(text_screen.cells[row - 1][79], (ScreenCell{' ', 0x0C})) << row;
        EXPECT_EQ(text_screen.cells[24][3].character, 'Z');
    }
}

TEST_F(TextScreenTest, ColoursDeriveTheAttributeAndRefuseOutOfRangeValues)
{
    struct ColourCase {
        int foreground, background;
        uint8_t attribute;
    };
    const ColourCase cases[] = {{15, 1, 0x1F}, {14, 1, 0x1E}, {14, 9, 0x1E}, {2, 1, 0x12},
                                {14, 0, 0x0E}, {9, 0, 0x09},  {11, 0, 0x0B}, {28, 0, 0x8C}};
    for (const ColourCase& c : cases) {
        set_colours(c.foreground, c.background, 0);
        EXPECT_EQ(text_screen.attribute, c.attribute) << c.foreground << "/" << c.background;
    }
    set_colours(9, 0, 0);
    const int refused[][3] = {{32, 0, 0}, {0, 16, 0}, {0, 0, 16}, {-1, 0, 0}, {256, 0, 0}};
    for (const auto& values : refused) {
        try {
            set_colours(values[0], values[1], values[2]);
            ADD_FAILURE() << "accepted " << values[0] << "/" << values[1] << "/" << values[2];
        } catch (const Stop& error) {
            EXPECT_EQ(error.error, error_illegal_function_call);
        }
        EXPECT_EQ(text_screen.attribute, 0x09);
        EXPECT_EQ(text_screen.foreground, 9);
    }
}

TEST_F(TextScreenTest, ClearScreenBlanksAllRowsOrRedrawsTheKeyRow)
{
    print_line("hello");
    set_colours(9, 0, 0);
    clear_screen();
    for (int row = 1; row <= 25; ++row)
        EXPECT_EQ(text_screen.cells[row - 1][0], (ScreenCell{' ', 0x09}));
    EXPECT_EQ(text_screen.cursor_row, 1);
    EXPECT_EQ(text_screen.cursor_column, 1);

    key_row_shown = true;
    set_colours(2, 0, 0);
    clear_screen();
    std::string labels = row_text(25);
    EXPECT_EQ(labels.size(), 80u);
    EXPECT_EQ(labels[0], '1');
    EXPECT_EQ(labels[8], '2');
    EXPECT_EQ(labels[64], '9');
    EXPECT_EQ(labels.substr(72, 2), "10");
    EXPECT_EQ(text_screen.cells[24][79], (ScreenCell{' ', 0x02}));
}

TEST_F(TextScreenTest, PartialRowKeepsTheClearColoursBeyondTheText)
{
    set_colours(7, 0, 0);
    clear_screen();
    set_colours(2, 1, 1);
    print_line(std::string(41, 'x'));
    EXPECT_EQ(text_screen.cells[0][40].attribute, 0x12);
    EXPECT_EQ(text_screen.cells[0][41].attribute, 0x07);
}

TEST_F(TextScreenTest, StartCursorOnRowTwentyFiveScrollsOnceBeforeTheFirstOperation)
{
    start_text_screen(25, 10);
    EXPECT_EQ(text_screen.cursor_row, 24);
    text_screen.cells[24][0] = ScreenCell{'S', 0x07};
    text_screen.cells[23][0] = ScreenCell{'P', 0x07};
    print_text("x");
    EXPECT_EQ(text_screen.scroll_count, 1u);
    EXPECT_EQ(text_screen.cells[22][0].character, 'P');
    EXPECT_EQ(text_screen.cells[24][0].character, 'S');
    EXPECT_EQ(text_screen.cells[23][9].character, 'x');

    start_text_screen(30, 100);
    EXPECT_EQ(text_screen.cursor_row, 1);
    EXPECT_EQ(text_screen.cursor_column, 1);

    // The last row of a 24-row terminal is the print area's own: printing
    // starts there and the next line end scrolls, as from any row 24.
    start_text_screen(24, 10);
    print_text("x");
    EXPECT_EQ(text_screen.scroll_count, 0u);
    EXPECT_EQ(text_screen.cells[23][9].character, 'x');
}

TEST_F(TextScreenTest, ModeAndSpacesRefuseBadArguments)
{
    set_text_mode(0);
    EXPECT_EQ(make_spaces(0), "");
    EXPECT_EQ(make_spaces(3), "   ");
    for (const std::function<void()>& call : std::initializer_list<std::function<void()>>{
             [] { set_text_mode(1); }, [] { (void)make_spaces(-1); }}) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const Stop& error) {
            EXPECT_EQ(error.error, error_illegal_function_call);
        }
    }
}

} // namespace
