// The answer input and the single-key read: the prompt, the refusal layout
// on the screen model, redirected standard input and output (in a child
// process), and the key codes the single-key read returns.
#include "child_process.h"

#include "console/console.h"
#include "host/host.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string row_text(int row)
{
    std::string text;
    for (const ScreenCell& cell : text_screen.cells[row - 1])
        text += static_cast<char>(cell.character);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

void type_keys(std::string_view bytes)
{
    for (char byte : bytes) {
        KeyEvent event;
        event.key = Key{static_cast<uint8_t>(byte), ScanCode::none};
        deliver_key_event(event);
    }
}

void type_key(Key key)
{
    KeyEvent event;
    event.key = key;
    deliver_key_event(event);
}

class AnswerInput : public testing::Test {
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

    void place_cursor(int row, int column)
    {
        text_screen.cursor_row = static_cast<uint8_t>(row);
        text_screen.cursor_column = static_cast<uint8_t>(column);
    }
};

TEST_F(AnswerInput, PlainRefusalLeavesOneRowUntouched)
{
    text_screen.cells[10][40].character = 'M'; // row 11 must keep this
    place_cursor(10, 1);
    type_keys("abc\r42\r");
    Answer answer = read_answer("Age? ", AnswerKind::integer);
    EXPECT_EQ(answer.integer, 42);
    EXPECT_EQ(row_text(10), "Age? abc");
    EXPECT_EQ(row_text(11), std::string(40, ' ') + "M");
    EXPECT_EQ(row_text(12), "Redo from start");
    EXPECT_EQ(row_text(13), "Age? 42");
    EXPECT_EQ(text_screen.cursor_row, 14);
    EXPECT_EQ(text_screen.cursor_column, 1);
}

TEST_F(AnswerInput, ConversionErrorsComeBeforeRedoFromStart)
{
    struct Case {
        const char* typed;
        const char* message;
    };
    const Case cases[] = {
        {"40000\r7\r", "Overflow"},
        {"1.5%\r7\r", "Type mismatch"},
    };
    for (const Case& row : cases) {
        SetUp();
        set_colours(14, 1, 0);
        place_cursor(10, 1);
        type_keys(row.typed);
        EXPECT_EQ(read_answer("N ", AnswerKind::integer).integer, 7);
        EXPECT_EQ(row_text(11), "") << row.message;
        EXPECT_EQ(row_text(12), row.message);
        EXPECT_EQ(row_text(13), "Redo from start");
        EXPECT_EQ(row_text(14), "N 7");
        EXPECT_EQ(text_screen.cells[11][0].attribute, 0x1E) << "messages take the colours in force";
    }
}

TEST_F(AnswerInput, StringAnswers)
{
    place_cursor(3, 1);
    type_keys("Toronto, Ontario\r\"Toronto, Ontario\"\r");
    EXPECT_EQ(read_answer("City ", AnswerKind::string).text, "Toronto, Ontario");
    EXPECT_EQ(row_text(5), "Redo from start");
    EXPECT_EQ(row_text(6), "City \"Toronto, Ontario\"");

    place_cursor(10, 1);
    type_keys("   Blue Lake   \r");
    EXPECT_EQ(read_answer("", AnswerKind::string).text, "Blue Lake");
    EXPECT_EQ(row_text(10), "   Blue Lake");
}

// The prompt is placed like typed text: no fit rule, it wraps after column 80.
TEST_F(AnswerInput, PromptWrapsWithoutTheFitRule)
{
    place_cursor(5, 75);
    type_keys("x\r");
    read_answer("0123456789", AnswerKind::string);
    EXPECT_EQ(row_text(5), std::string(74, ' ') + "012345");
    EXPECT_EQ(row_text(6), "6789x");
}

// A 39-character prompt and a 41-character answer end at column 80: the
// line end starts from the row below, which holds only the editor's blank.
TEST_F(AnswerInput, AnswerEndingAtColumnEightyLeavesAnEmptyRow)
{
    std::string prompt(39, 'p');
    std::string typed(41, 'a');
    place_cursor(8, 1);
    type_keys(typed + "\r");
    EXPECT_EQ(read_answer(prompt, AnswerKind::string).text, typed);
    EXPECT_EQ(row_text(8), prompt + typed);
    EXPECT_EQ(row_text(9), "");
    EXPECT_EQ(text_screen.cursor_row, 10);

    place_cursor(8, 1);
    type_keys(std::string(40, 'b') + "\r");
    read_answer(prompt, AnswerKind::string);
    EXPECT_EQ(text_screen.cursor_row, 9) << "a 40-character answer ends the line on the next row";
}

TEST_F(AnswerInput, SingleKeyReadCodes)
{
    type_key(Key{'y', ScanCode::none});
    type_key(Key{253, ScanCode::none});
    type_key(Key{224, ScanCode::none});
    type_key(Key{240, ScanCode::none});
    type_key(Key{0, ScanCode::up});
    type_key(Key{0, ScanCode::f1});
    type_key(Key{0, static_cast<ScanCode>(21)}); // Alt+Y
    type_key(Key{3, ScanCode::none});
    type_key(Key{0, ScanCode::untypable});
    type_key(Key{13, ScanCode::none});
    type_key(Key{27, ScanCode::none});
    EXPECT_EQ(read_key(), "y");
    EXPECT_EQ(read_key(), std::string(1, '\0')) << "253, 224 and 240 are skipped";
    EXPECT_EQ(read_key(), std::string(1, '\0'));
    EXPECT_EQ(read_key(), std::string(1, '\0'));
    EXPECT_EQ(read_key(), "\x03") << "Ctrl+C is a key here";
    EXPECT_EQ(read_key(), "\r") << "an untypable character is not a key";
    EXPECT_EQ(read_key(), "\x1b");
    EXPECT_EQ(row_text(1), "") << "nothing is echoed";
    EXPECT_FALSE(text_screen.cursor_visible);
}

// Runs the body in a child with the given standard input, standard input
// and output both redirected unless told otherwise.
ChildResult run_redirected(const std::string& input, const std::function<void()>& body,
                           bool stdout_is_connection = false)
{
    std::string directory = make_temp_directory();
    std::string path = directory + "/answers";
    write_whole_file(path, input);
    ChildResult result = run_in_child([&] {
        int file = open(path.c_str(), O_RDONLY);
        dup2(file, STDIN_FILENO);
        close(file);
        connection = Connection{};
        connection.stdout_is_connection = stdout_is_connection;
        start_text_screen(1, 1);
        body();
    });
    remove_tree(directory);
    return result;
}

TEST(RedirectedAnswerInput, BothRedirectedGoesToStandardOutputOnly)
{
    ChildResult result = run_redirected("abc\r\n42\r\n", [] {
        Answer answer = read_answer("Age? ", AnswerKind::integer);
        write_side(std::to_string(answer.integer) + "|" + row_text(1));
    });
    EXPECT_TRUE(result.exited_with(0)) << result.describe();
    EXPECT_EQ(result.out, "Age? abc\r\n\r\nRedo from start\r\nAge? 42\r\n");
    EXPECT_EQ(result.side, "42|") << "nothing is shown on the screen";
}

TEST(RedirectedAnswerInput, EveryLineEndFormEndsOneLine)
{
    struct Case {
        const char* name;
        std::string input;
    };
    const Case cases[] = {
        {"CR LF", "one\r\ntwo\r\ny"},
        {"LF", "one\ntwo\ny"},
        {"CR", "one\rtwo\ry"},
        {"mixed", "one\r\ntwo\ny"},
    };
    for (const Case& row : cases) {
        ChildResult result = run_redirected(row.input, [] {
            std::string first = read_answer("", AnswerKind::string).text;
            std::string second = read_answer("", AnswerKind::string).text;
            std::string key = read_key();
            write_side(first + "|" + second + "|" + key);
        });
        EXPECT_EQ(result.side, "one|two|y") << row.name << ": " << result.describe();
    }
}

TEST(RedirectedAnswerInput, EditingBytesKeepTheirMeaning)
{
    // 8 deletes to the left, 27 erases the line, Tab gives spaces.
    ChildResult result = run_redirected(
        "abd\bc\x1bxy\tz\r", [] { write_side(read_answer("", AnswerKind::string).text); });
    EXPECT_EQ(result.side, "xy      z") << result.describe();
}

TEST(RedirectedAnswerInput, ScreenEchoWhenOnlyInputIsRedirected)
{
    ChildResult result = run_redirected(
        "Lake\r",
        [] {
            std::string text = read_answer("City ", AnswerKind::string).text;
            write_side(text + "|" + row_text(1) + "|" + std::to_string(text_screen.cursor_row));
        },
        true);
    EXPECT_EQ(result.side, "Lake|City Lake|2") << result.describe();
    EXPECT_EQ(result.out, "");
}

TEST(RedirectedAnswerInput, EndOfInputWhileReadingIsInputPastEndOfFile)
{
    for (std::string input : {"", "unfinished"}) {
        ChildResult result = run_redirected(input, [] {
            read_answer("Age? ", AnswerKind::integer);
            write_side("returned");
        });
        EXPECT_EQ(result.side, "") << result.describe();
        EXPECT_NE(result.out.find("Input past end of file"), std::string::npos)
            << result.describe();
        EXPECT_TRUE(result.exited_with(exit_fatal_error)) << result.describe();
    }
}

TEST(RedirectedAnswerInput, SingleKeyReadAtTheEndOfInputEndsNormally)
{
    ChildResult result = run_redirected("", [] {
        read_key();
        write_side("returned");
    });
    EXPECT_EQ(result.side, "") << result.describe();
    EXPECT_TRUE(result.exited_with(0)) << result.describe();
    EXPECT_EQ(result.out, "");
}

TEST(RedirectedAnswerInput, SingleKeyReadGivesRawBytes)
{
    ChildResult result = run_redirected(std::string("\xe0\x00Y", 3), [] {
        std::string keys = read_key();
        keys += read_key();
        keys += read_key();
        write_side(keys);
    });
    EXPECT_EQ(result.side, std::string("\xe0\x00Y", 3)) << result.describe();
}

} // namespace
