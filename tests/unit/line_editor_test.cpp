// The answer line editor as key scripts run against the screen model: keys
// in, the line returned, the cells and the output position that matter.
#include "console/console.h"
#include "host/host_internal.h"
#include "runtime/runtime.h"

#include "key_builders.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct NamedKey {
    const char* name;
    Key key;
};

constexpr NamedKey named_keys[] = {
    {"Enter", code(13)},
    {"Esc", code(27)},
    {"BS", code(8)},
    {"Tab", code(9)},
    {"CtrlJ", code(10)},
    {"CtrlT", code(20)},
    {"CtrlU", code(21)},
    {"CtrlR", code(18)},
    {"CtrlE", code(5)},
    {"CtrlB", code(2)},
    {"CtrlF", code(6)},
    {"CtrlK", code(11)},
    {"CtrlN", code(14)},
    {"CtrlG", code(7)},
    {"Del", scan(ScanCode::del)},
    {"Left", scan(ScanCode::left)},
    {"Right", scan(ScanCode::right)},
    {"Home", scan(ScanCode::home)},
    {"End", scan(ScanCode::end)},
    {"Up", scan(ScanCode::up)},
    {"PgUp", scan(ScanCode::page_up)},
    {"Ins", scan(ScanCode::insert)},
    {"CtrlLeft", scan(ScanCode::ctrl_left)},
    {"CtrlRight", scan(ScanCode::ctrl_right)},
    {"CtrlEnd", scan(ScanCode::ctrl_end)},
    {"F1", scan(ScanCode::f1)},
    {"F11", scan(ScanCode::f11)},
    {"AltA", Key{0, static_cast<ScanCode>(30)}},
    {"Kp5", scan(ScanCode::keypad_5)},
    {"Unknown", scan(ScanCode::unknown)},
    {"Untypable", scan(ScanCode::untypable)},
};

// A script: characters are typed as their codes; {Name} is a named key and
// {#n} the character code n.
std::vector<Key> parse_script(std::string_view script)
{
    std::vector<Key> keys;
    for (size_t index = 0; index < script.size(); ++index) {
        if (script[index] != '{') {
            keys.push_back(code(static_cast<uint8_t>(script[index])));
            continue;
        }
        size_t close = script.find('}', index);
        std::string_view name = script.substr(index + 1, close - index - 1);
        index = close;
        if (name[0] == '#') {
            keys.push_back(code(std::stoi(std::string(name.substr(1)))));
            continue;
        }
        bool found = false;
        for (const NamedKey& entry : named_keys) {
            if (name == entry.name) {
                keys.push_back(entry.key);
                found = true;
            }
        }
        if (!found) throw std::invalid_argument("no key named " + std::string(name));
    }
    return keys;
}

std::string row_text(int row)
{
    std::string text;
    for (const ScreenCell& cell : text_screen.cells[row - 1])
        text += static_cast<char>(cell.character);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

class LineEditor : public testing::Test {
  protected:
    void SetUp() override
    {
        connection = Connection{};
        connection.stdin_is_connection = true;
        connection.stdout_is_connection = true;
        start_text_screen(1, 1);
        key_row_shown = false;
        keyboard_watch = KeyboardWatch{};
        discard_typeahead();
    }
    void TearDown() override { discard_typeahead(); }

    // Types the script ahead, then edits from (row, column).
    std::string edit(int row, int column, std::string_view script)
    {
        text_screen.cursor_row = static_cast<uint8_t>(row);
        text_screen.cursor_column = static_cast<uint8_t>(column);
        for (Key key : parse_script(script)) {
            KeyEvent event;
            event.key = key;
            deliver_key_event(event);
        }
        return edit_answer_line();
    }
};

struct RowText {
    int row;
    std::string text;
};

struct EditCase {
    const char* name;
    int row, column;
    std::string script;
    std::string line;
    int end_row, end_column; // the output position after Enter
    std::vector<RowText> rows;
};

std::string repeat(char character, int count)
{
    return std::string(static_cast<size_t>(count), character);
}

TEST_F(LineEditor, KeyScripts)
{
    const std::string x255 = repeat('x', 255);
    const std::string hundred = repeat('h', 100);
    const EditCase cases[] = {
        {"Enter alone", 3, 1, "{Enter}", "", 3, 1, {{3, ""}}},
        {"typed text", 3, 5, "hello{Enter}", "hello", 3, 10, {{3, "    hello"}}},
        {"Backspace deletes left", 3, 1, "abc{BS}{Enter}", "ab", 3, 3, {{3, "ab"}}},
        {"Backspace at the start deletes the first",
         3,
         1,
         "abc{Home}{BS}{Enter}",
         "bc",
         3,
         1,
         {{3, "bc"}}},
        {"Backspace on an empty line does nothing", 3, 1, "{BS}{Enter}", "", 3, 1, {}},
        {"Del under the cursor", 3, 1, "abc{Home}{Del}{Enter}", "bc", 3, 1, {{3, "bc"}}},
        {"Del at the end does nothing", 3, 1, "abc{Del}{Enter}", "abc", 3, 4, {}},
        {"Left then overwrite", 3, 1, "abc{Left}X{Enter}", "abX", 3, 4, {{3, "abX"}}},
        {"Ctrl+] and Ctrl+\\ move", 3, 1, "abc{#29}{#29}{#28}Y{Enter}", "abY", 3, 4, {}},
        {"Right at the end types a space", 3, 1, "ab{Right}{Right}{Enter}", "ab  ", 3, 5, {}},
        {"Home, End, Ctrl+K, Ctrl+N",
         3,
         1,
         "abc{Home}1{End}2{CtrlK}3{CtrlN}4{Enter}",
         "3bc24",
         3,
         6,
         {}},
        {"Enter in the middle returns the whole line",
         3,
         1,
         "hello{Home}{Right}{Enter}",
         "hello",
         3,
         2,
         {}},
        {"Ctrl+Left to word starts",
         3,
         1,
         "hello world{CtrlLeft}X{Enter}",
         "hello Xorld",
         3,
         8,
         {}},
        {"Ctrl+Left twice",
         3,
         1,
         "hello world{CtrlLeft}{CtrlLeft}X{Enter}",
         "Xello world",
         3,
         2,
         {}},
        {"Ctrl+Right to the next word",
         3,
         1,
         "hello world{Home}{CtrlRight}X{Enter}",
         "hello Xorld",
         3,
         8,
         {}},
        {"Ctrl+Right twice reaches the end",
         3,
         1,
         "hello world{Home}{CtrlRight}{CtrlRight}X{Enter}",
         "hello worldX",
         3,
         13,
         {}},
        {"Ctrl+B, Ctrl+F over punctuation",
         3,
         1,
         "a-b  c{CtrlB}{CtrlB}Z{Enter}",
         "a-Z  c",
         3,
         4,
         {}},
        {"Ctrl+End deletes to the end",
         3,
         1,
         "hello world{CtrlLeft}{CtrlEnd}{Enter}",
         "hello ",
         3,
         7,
         {{3, "hello"}}},
        {"Ctrl+E deletes to the end",
         3,
         1,
         "hello{Home}{Right}{CtrlE}{Enter}",
         "h",
         3,
         2,
         {{3, "h"}}},
        {"Esc erases the line", 3, 1, "hello{Esc}ok{Enter}", "ok", 3, 3, {{3, "ok"}}},
        {"Ctrl+U erases the line", 3, 1, "hello{Left}{CtrlU}{Enter}", "", 3, 1, {{3, ""}}},
        {"insert mode pushes the rest right",
         3,
         1,
         "abcdef{Home}{Ins}XY{Enter}",
         "XYabcdef",
         3,
         3,
         {{3, "XYabcdef"}}},
        {"Ctrl+R toggles insert too", 3, 1, "abc{Home}{CtrlR}X{CtrlR}Y{Enter}", "XYbc", 3, 3, {}},
        {"Left switches insert off", 3, 1, "abc{Home}{Ins}{Right}{Left}X{Enter}", "Xbc", 3, 2, {}},
        {"Ctrl+J does nothing but switch insert off",
         3,
         1,
         "abc{Home}{Ins}{CtrlJ}X{Enter}",
         "Xbc",
         3,
         2,
         {}},
        {"F1 keeps insert mode", 3, 1, "abc{Home}{Ins}{F1}X{Enter}", "Xabc", 3, 2, {}},
        {"bell rows change nothing",
         3,
         1,
         "ab{Up}{PgUp}{AltA}{CtrlG}{#12}{#30}{#31}{Untypable}{Unknown}c{Enter}",
         "abc",
         3,
         4,
         {}},
        {"silent keys change nothing",
         3,
         1,
         "a{F1}{F11}{Kp5}{#253}{#224}{#240}b{Enter}",
         "ab",
         3,
         3,
         {}},
        {"typed control codes are characters",
         3,
         1,
         "{#1}{#4}{#127}{#255}{Enter}",
         "\x01\x04\x7f\xff",
         3,
         5,
         {{3, "\x01\x04\x7f\xff"}}},
        {"Tab from position 3", 3, 1, "abc{Tab}|{Enter}", "abc     |", 3, 10, {}},
        {"Tab from position 8", 3, 1, "abcdefgh{Tab}|{Enter}", "abcdefgh        |", 3, 18, {}},
        {"Tab counts from the answer, not the column",
         3,
         7,
         "a{Tab}|{Enter}",
         "a       |",
         3,
         16,
         {}},
        {"Tab in insert mode inserts", 3, 1, "ab{Home}{Ins}{Tab}{Enter}", "        ab", 3, 9, {}},
        {"255 characters fill the line", 3, 1, x255 + "{Enter}", x255, 6, 16, {}},
        {"the 256th character is refused", 3, 1, x255 + "{Home}{End}y{Enter}", x255, 6, 16, {}},
        {"Right at the end of a full line is refused",
         3,
         1,
         x255 + "{Right}{Enter}",
         x255,
         6,
         16,
         {}},
        {"Tab at the end of a full line is refused", 3, 1, x255 + "{Tab}{Enter}", x255, 6, 16, {}},
        {"overwrite still works at 255",
         3,
         1,
         x255 + "{Home}abc{Enter}",
         "abc" + repeat('x', 252),
         3,
         4,
         {}},
        {"insert at 255 is refused", 3, 1, x255 + "{Home}{Ins}a{Enter}", x255, 3, 1, {}},
        {"a batch that does not fit is refused whole",
         3,
         1,
         repeat('x', 250) + "{End}abcdefgh{Enter}",
         repeat('x', 250),
         6,
         11,
         {}},
        {"a batch that fits is taken",
         3,
         1,
         repeat('x', 250) + "{End}abcde{Enter}",
         repeat('x', 250) + "abcde",
         6,
         16,
         {}},
        {"Esc after 100 characters", 5, 1, hundred + "{Esc}{Enter}", "", 5, 1, {{5, ""}, {6, ""}}},
    };
    for (const EditCase& row : cases) {
        SetUp();
        std::string line = edit(row.row, row.column, row.script);
        EXPECT_EQ(line, row.line) << row.name;
        EXPECT_EQ(text_screen.cursor_row, row.end_row) << row.name;
        EXPECT_EQ(text_screen.cursor_column, row.end_column) << row.name;
        for (const RowText& expected : row.rows)
            EXPECT_EQ(row_text(expected.row), expected.text)
                << row.name << ", row " << expected.row;
        EXPECT_FALSE(text_screen.cursor_visible) << row.name;
    }
}

// The answer fills columns 40-80; the cursor shows at once on column 1 of
// the next row, with a blank placed there, and the line end starts there.
TEST_F(LineEditor, FortyOneCharactersAfterAThirtyNineColumnPrompt)
{
    std::string answer = repeat('a', 41);
    EXPECT_EQ(edit(10, 40, answer + "{Enter}"), answer);
    EXPECT_EQ(row_text(10), repeat(' ', 39) + answer);
    EXPECT_EQ(text_screen.cursor_row, 11);
    EXPECT_EQ(text_screen.cursor_column, 1);
    EXPECT_EQ(text_screen.cells[10][0].character, ' ');
    EXPECT_EQ(text_screen.cells[10][0].attribute, text_screen.attribute);
}

TEST_F(LineEditor, FortyCharactersEndOnTheSameRow)
{
    EXPECT_EQ(edit(10, 40, repeat('a', 40) + "{Enter}"), repeat('a', 40));
    EXPECT_EQ(text_screen.cursor_row, 10);
    EXPECT_EQ(text_screen.cursor_column, 80);
}

TEST_F(LineEditor, WrapOnRowTwentyFourScrollsThePrintArea)
{
    text_screen.cells[0][0].character = 'T';
    text_screen.cells[1][0].character = 'U';
    text_screen.cells[24][0].character = 'K';
    uint32_t scrolls = text_screen.scroll_count;
    EXPECT_EQ(edit(24, 40, repeat('b', 41) + "{Enter}"), repeat('b', 41));
    EXPECT_EQ(text_screen.scroll_count, scrolls + 1);
    EXPECT_EQ(row_text(23), repeat(' ', 39) + repeat('b', 41));
    EXPECT_EQ(row_text(24), "");
    EXPECT_EQ(row_text(1), "U");
    EXPECT_EQ(row_text(25), "K"); // row 25 never moves
    EXPECT_EQ(text_screen.cursor_row, 24);
    EXPECT_EQ(text_screen.cursor_column, 1);
}

std::string keys(std::string_view name, int count)
{
    std::string script;
    for (int index = 0; index < count; ++index)
        script += "{" + std::string(name) + "}";
    return script;
}

// Moving over a line that spans rows goes cell by cell across the row end.
// From column 50, index 30 is at column 80 and index 31 on the next row.
TEST_F(LineEditor, MovesAcrossRowEnds)
{
    std::string answer = repeat('c', 30) + "d" + repeat('e', 20);
    EXPECT_EQ(edit(7, 50, answer + keys("Left", 21) + "D{Enter}"),
              repeat('c', 30) + "D" + repeat('e', 20));
    EXPECT_EQ(text_screen.cells[6][79].character, 'D');
    EXPECT_EQ(text_screen.cursor_row, 8); // the cursor stood on index 31
    EXPECT_EQ(text_screen.cursor_column, 1);

    SetUp();
    EXPECT_EQ(edit(7, 50, answer + "{Home}" + keys("Right", 30) + "{Enter}"), answer);
    EXPECT_EQ(text_screen.cursor_row, 7); // index 30, column 80
    EXPECT_EQ(text_screen.cursor_column, 80);
}

TEST_F(LineEditor, DeletingShiftsTheTailAndBlanksTheFreedCells)
{
    EXPECT_EQ(edit(4, 1, repeat('f', 85) + "{Home}{Del}{Del}{Del}{Enter}"), repeat('f', 82));
    EXPECT_EQ(row_text(4), repeat('f', 80));
    EXPECT_EQ(row_text(5), "ff");
}

TEST_F(LineEditor, EditingStartsOnAPendingWrap)
{
    text_screen.cells[4][79].character = 'p';
    EXPECT_EQ(edit(5, 81, "ab{Enter}"), "ab");
    EXPECT_EQ(row_text(5), repeat(' ', 79) + "p");
    EXPECT_EQ(row_text(6), "ab");
    EXPECT_EQ(text_screen.cursor_row, 6);
    EXPECT_EQ(text_screen.cursor_column, 3);
}

TEST_F(LineEditor, EditingStartsOnAPendingWrapOnRowTwentyFour)
{
    uint32_t scrolls = text_screen.scroll_count;
    EXPECT_EQ(edit(24, 81, "{Enter}"), "");
    EXPECT_EQ(text_screen.scroll_count, scrolls + 1);
    EXPECT_EQ(text_screen.cursor_row, 24);
    EXPECT_EQ(text_screen.cursor_column, 1);
}

TEST_F(LineEditor, TypedCharactersTakeTheColoursInForce)
{
    set_colours(12, 1, 0);
    edit(2, 1, "ab{Enter}");
    EXPECT_EQ(text_screen.cells[1][0].attribute, 0x1C);
    EXPECT_EQ(text_screen.cells[1][1].attribute, 0x1C);
}

TEST_F(LineEditor, KeyRowIsKeptAcrossAnswersAndClears)
{
    set_colours(14, 1, 0);
    edit(3, 1, "{CtrlT}{Enter}");
    EXPECT_TRUE(key_row_shown);
    EXPECT_EQ(row_text(25),
              "1       2       3       4       5       6       7       8       9       10");
    EXPECT_EQ(text_screen.cells[24][79].attribute, 0x1E);
    clear_screen();
    EXPECT_EQ(row_text(25),
              "1       2       3       4       5       6       7       8       9       10");
    edit(3, 1, "a{CtrlT}b{Enter}");
    EXPECT_FALSE(key_row_shown);
    EXPECT_EQ(row_text(25), "");
    EXPECT_EQ(row_text(3), "ab");
}

// Terminal bytes written into a pipe that stands for the terminal, one
// piece each time the editor waits (an empty piece: nothing that time), with
// the cursor seen at every wait.
struct PipeTerminal {
    static inline std::vector<std::string> pieces;
    static inline std::vector<std::pair<bool, CursorShape>> cursors;
    static inline int write_end = -1;

    explicit PipeTerminal(std::vector<std::string> script)
    {
        int ends[2];
        if (pipe(ends) != 0) std::abort();
        connection.fd = ends[0];
        write_end = ends[1];
        pieces = std::move(script);
        cursors.clear();
        present_hook = [] {
            cursors.emplace_back(text_screen.cursor_visible, text_screen.cursor_shape);
            if (pieces.empty()) return;
            std::string piece = pieces.front();
            pieces.erase(pieces.begin());
            if (piece.empty()) return; // this wait gets nothing
            if (write(write_end, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
                std::abort();
        };
    }
    ~PipeTerminal()
    {
        present_hook = nullptr;
        close(connection.fd);
        close(write_end);
        connection.fd = -1;
    }
};

TEST_F(LineEditor, CursorShapeFollowsInsertMode)
{
    PipeTerminal terminal({"a", "\x1b[2~", "b", "\x1b[D", "\r"});
    text_screen.cursor_row = 3;
    text_screen.cursor_column = 1;
    EXPECT_EQ(edit_answer_line(), "ab");
    using Shape = CursorShape;
    std::vector<std::pair<bool, CursorShape>> expected = {
        {true, Shape::underline},  {true, Shape::underline}, {true, Shape::lower_half},
        {true, Shape::lower_half}, {true, Shape::underline},
    };
    EXPECT_EQ(PipeTerminal::cursors, expected);
    EXPECT_FALSE(text_screen.cursor_visible);
}

// A lone Esc from the terminal erases the line once its short wait is over.
TEST_F(LineEditor, LoneEscFromTheTerminal)
{
    PipeTerminal terminal({"hello", "\x1b", "", "ok\r"});
    text_screen.cursor_row = 3;
    text_screen.cursor_column = 1;
    EXPECT_EQ(edit_answer_line(), "ok");
    EXPECT_EQ(row_text(3), "ok");
}

TEST_F(LineEditor, EndOfInputIsInputPastEnd)
{
    try {
        edit(3, 1, "abc");
        FAIL() << "the editor returned without Enter";
    } catch (const Stop& error) {
        EXPECT_EQ(error.error, error_input_past_end);
    }
}

TEST_F(LineEditor, NothingIsDrawnWhenNotShown)
{
    for (Key key : parse_script("hidden{Left}X{Tab}{CtrlT}{Enter}")) {
        KeyEvent event;
        event.key = key;
        deliver_key_event(event);
    }
    text_screen.cursor_row = 3;
    text_screen.cursor_column = 1;
    EXPECT_EQ(edit_answer_line(false), "hiddeX  ");
    EXPECT_EQ(row_text(3), "");
    EXPECT_EQ(row_text(25), "");
    EXPECT_EQ(text_screen.cursor_row, 3);
    EXPECT_EQ(text_screen.cursor_column, 1);
    key_row_shown = false;
}

} // namespace
