// The oracle over whole runs: after every step of both endings, on the
// terminals the renderer treats differently, the cells, colours and cursor
// libvterm shows are the screen model's. Long answers that wrap and scroll,
// refused answers, edits, the key row, clears and resizes in between.
#include "harness.h"
#include "oracle.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace e2e;

// The terminals whose output differs: colours as SGR 90-97, as bold for
// bright, as RGB; glyphs as UTF-8 or ASCII; cursor shapes by DECSCUSR, the
// Linux console's own sequence, or none.
// Sizes: the PC screen's own; 24 rows, without row 25; and larger, where
// every cell beyond the PC screen keeps the terminal's own background
// through the scrolls and clears.
struct TerminalCase {
    const char* label;
    const char* term;
    const char* lang;
    const char* colorterm;
    int rows = 25;
    int columns = 80;
};

const TerminalCase terminal_cases[] = {
    {"xterm, UTF-8", "xterm-256color", "C.UTF-8", nullptr},
    {"xterm, true colour", "xterm-256color", "C.UTF-8", "truecolor"},
    {"screen", "screen", "C.UTF-8", nullptr},
    {"Linux console", "linux", "C.UTF-8", nullptr},
    {"8-colour terminal", "ansi", "C.UTF-8", nullptr},
    {"C locale", "xterm-256color", "C", nullptr},
    {"xterm, 80x24", "xterm-256color", "C.UTF-8", nullptr, 24, 80},
    {"xterm, 100x30", "xterm-256color", "C.UTF-8", nullptr, 30, 100},
};

SessionOptions options_for(const TerminalCase& c)
{
    SessionOptions options;
    options.rows = c.rows;
    options.cols = c.columns;
    options.term = c.term;
    options.env["LANG"] = c.lang;
    if (c.colorterm != nullptr) options.env["COLORTERM"] = c.colorterm;
    return options;
}

// A line longer than the rest of the row, with PC characters typed as
// UTF-8: a shade block, accents, a fraction, Greek.
std::string long_line(char first)
{
    std::string text;
    for (int i = 0; i < 90; ++i)
        text += static_cast<char>(first + i % 26);
    return text + "\xE2\x96\x91\xC3\xA9\xC2\xBD\xCE\xA3";
}

// Keys as an xterm sends them.
constexpr char key_home[] = "\x1b[H";
constexpr char key_end[] = "\x1b[F";
constexpr char key_left[] = "\x1b[D";
constexpr char key_ctrl_right[] = "\x1b[1;5C";
constexpr char key_delete[] = "\x1b[3~";
constexpr char key_insert[] = "\x1b[2~";
constexpr char key_backspace[] = "\x7f";
constexpr char key_row_toggle[] = "\x14"; // Ctrl+T
constexpr char key_escape[] = "\x1b";

// Every kind of edit on a line that wraps: moves, insert and overwrite,
// deletes, then Esc (alone, so it is not the start of a sequence) erases it.
void type_and_erase_a_long_line(Session& session, const Oracle& oracle, char first)
{
    for (std::string keys :
         {long_line(first), std::string(key_home) + key_ctrl_right + key_delete + key_delete,
          std::string(key_insert) + "INSERTED" + key_left + key_left,
          std::string(key_insert) + "over" + key_end + key_backspace + key_backspace,
          std::string(key_escape)}) {
        ASSERT_TRUE(type_and_wait(session, oracle, keys)) << oracle.differences(session);
    }
}

// At a pause a long line wraps off row 24 and scrolls the print area; a
// number pause refuses it with "Redo from start" and asks again.
void pass_pause_with_a_long_line(Session& session, const Oracle& oracle)
{
    ASSERT_TRUE(pass_pause(session, oracle, long_line('a'))) << oracle.differences(session);
}

void resize_and_check(Session& session, const Oracle& oracle, int rows, int columns)
{
    session.resize(rows, columns);
    ASSERT_TRUE(wait_until_idle(session, oracle))
        << rows << "x" << columns << ": " << oracle.differences(session);
}

TEST(OracleTest, TerminalSeenChangedBehindTheProgramsBackIsADifference)
{
    Oracle oracle;
    Session session(oracle.options({}));
    ASSERT_TRUE(wait_until_model_shows(session, oracle, pause_prompt_text));
    ASSERT_EQ(oracle.differences(session), "");
    // Another writer on the same terminal, as a background job would be.
    std::string terminal = "/proc/" + std::to_string(session.pid()) + "/fd/0";
    int fd = open(terminal.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "\x1b[5;7HX", 8), 8);
    close(fd);
    ASSERT_TRUE(session.wait_for([&] { return session.cell(5, 7).ch == 'X'; }));
    EXPECT_NE(oracle.differences(session).find("cell 5,7"), std::string::npos)
        << oracle.differences(session);
}

TEST(OracleTest, EditsWrapsScrollsKeyRowAndResizesNeverDrift)
{
    for (const TerminalCase& c : {terminal_cases[0], terminal_cases[3], terminal_cases[4],
                                  terminal_cases[6], terminal_cases[7]}) {
        SCOPED_TRACE(c.label);
        Oracle oracle;
        Session session(oracle.options(options_for(c)));
        ASSERT_TRUE(wait_until_model_shows(session, oracle, pause_prompt_text));
        for (int screen = 0; screen < information_screen_pauses; ++screen)
            pass_pause_with_a_long_line(session, oracle);
        ASSERT_TRUE(wait_until_model_shows(session, oracle, first_question_text))
            << session.screen_text();
        for (size_t page = 0; page < realistic_answers.size(); ++page) {
            // The key row is shown on pages 1, 3 and 5, across their clears.
            ASSERT_TRUE(type_and_wait(session, oracle, key_row_toggle));
            for (size_t answer = 0; answer < realistic_answers[page].size(); ++answer) {
                type_and_erase_a_long_line(session, oracle, static_cast<char>('A' + answer));
                if (page == 2 && answer == 1) {
                    resize_and_check(session, oracle, 30, 100);
                    resize_and_check(session, oracle, 20, 60);
                    resize_and_check(session, oracle, c.rows, c.columns);
                }
                ASSERT_TRUE(type_and_wait(session, oracle, realistic_answers[page][answer] + "\r"))
                    << oracle.differences(session);
            }
            if (page + 1 < realistic_answers.size()) pass_pause_with_a_long_line(session, oracle);
        }
        ASSERT_TRUE(wait_until_model_shows(session, oracle, agreement_prompt_text));
        ASSERT_TRUE(type_and_wait(session, oracle, "x")) << "a key that is neither Y nor N";
        session.send("Y");
        ExitStatus status = session.wait_exit();
        EXPECT_EQ(status.shell_status(), 0) << status.describe();
        EXPECT_TRUE(oracle.model_contains(completed_text));
        EXPECT_TRUE(oracle_holds_after_exit(session, oracle));
        EXPECT_EQ(terminal_state_faults(session), "");
        EXPECT_EQ(session.temp_dir()->read("ZOV-NET.APP"), golden_application())
            << "the edits left exactly the answers typed last";
    }
}

// The warning blinks while the sweep sounds; the incomplete screen follows.
TEST(OracleTest, RefusingRunWithTheBlinkingWarning)
{
    Oracle oracle;
    Session session(oracle.options({}));
    ASSERT_TRUE(reach_first_question(session, oracle));
    for (size_t page = 0; page < realistic_answers.size(); ++page) {
        for (size_t answer = 0; answer < realistic_answers[page].size(); ++answer)
            ASSERT_TRUE(type_and_wait(session, oracle, "\r"));
        if (page + 1 < realistic_answers.size()) {
            ASSERT_TRUE(type_and_wait(session, oracle, "\r"));
        }
    }
    ASSERT_TRUE(wait_until_model_shows(session, oracle, agreement_prompt_text));
    ASSERT_TRUE(type_and_wait(session, oracle, "n", refusal_warning_text))
        << oracle.differences(session);
    EXPECT_TRUE(session.cell(1, 3).blink);
    ExitStatus status = session.wait_exit();
    EXPECT_EQ(status.shell_status(), 0) << status.describe();
    EXPECT_TRUE(oracle.model_contains(incomplete_text));
    EXPECT_TRUE(oracle_holds_after_exit(session, oracle));
    EXPECT_EQ(terminal_state_faults(session), "");
    EXPECT_FALSE(session.temp_dir()->exists("ZOV-NET.APP"));
}

TEST(OracleTest, AgreeingRunOnEveryKindOfTerminal)
{
    for (const TerminalCase& c : terminal_cases) {
        SCOPED_TRACE(c.label);
        Oracle oracle;
        Session session(oracle.options(options_for(c)));
        ASSERT_TRUE(wait_until_model_shows(session, oracle, pause_prompt_text))
            << oracle.differences(session);
        ASSERT_TRUE(oracle_holds(session, oracle));
        ASSERT_TRUE(reach_agreement(session, oracle)) << oracle.differences(session);
        ASSERT_TRUE(oracle_holds(session, oracle));
        session.send("Y");
        ExitStatus status = session.wait_exit();
        EXPECT_EQ(status.shell_status(), 0) << status.describe();
        EXPECT_TRUE(oracle.model_contains(completed_text));
        EXPECT_TRUE(oracle_holds_after_exit(session, oracle));
        EXPECT_EQ(terminal_state_faults(session), "");
    }
}

} // namespace
