// The answer input end to end: real escape sequences typed into the real
// program at its first pause ("Press Enter To Continue!", an integer
// answer on row 24), the cells and cursor the terminal shows, the refusal
// layout, the break, and answers read from a redirected standard input.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using e2e::Session;
using e2e::SessionOptions;

constexpr std::string_view pause_prompt = "Press Enter To Continue!";

std::string at_pause(std::string_view typed)
{
    return std::string(pause_prompt) + std::string(typed);
}

// Starts the program and waits for its first pause.
void reach_pause(Session& session)
{
    ASSERT_TRUE(session.wait_for([&] { return session.row_trimmed(24) == pause_prompt; }))
        << session.screen_text();
}

// The stop's key wait discards what is typed during its first moments, so
// the key is sent once the program has gone quiet.
void end_key_wait(Session& session, std::string_view key)
{
    ASSERT_TRUE(session.wait_for_text("Hit any key to return to system")) << session.screen_text();
    session.settle(e2e::Deadline(500));
    session.send(key);
}

bool row_becomes(Session& session, int row, const std::string& text)
{
    return session.wait_for([&] { return session.row_trimmed(row) == text; });
}

TEST(AnswerInputEndToEnd, EditingKeysFromAnXtermLikeTerminal)
{
    Session session;
    reach_pause(session);
    session.send("hello world\x1b[1;5DX");
    ASSERT_TRUE(row_becomes(session, 24, at_pause("hello Xorld"))) << session.screen_text();
    EXPECT_EQ(session.cursor(), (e2e::CursorPosition{24, 32}));
    EXPECT_TRUE(session.cursor_visible());
    // Home, two Right, Del, Backspace, End, Left twice, Ins, two letters.
    session.send("\x1b[H\x1b[C\x1b[C\x1b[3~\x7f\x1b[F\x1b[D\x1b[D\x1b[2~ZZ");
    ASSERT_TRUE(row_becomes(session, 24, at_pause("hlo XorZZld"))) << session.screen_text();
    EXPECT_EQ(session.cursor(), (e2e::CursorPosition{24, 34}));
}

TEST(AnswerInputEndToEnd, CursorShapesOfOverwriteAndInsert)
{
    Session session;
    reach_pause(session);
    session.send("a");
    ASSERT_TRUE(row_becomes(session, 24, at_pause("a")));
    session.settle();
    EXPECT_EQ(session.cursor_shape(), 2)
        << "overwrite: underline"; // VTERM_PROP_CURSORSHAPE_UNDERLINE
    session.send("\x1b[2~");
    ASSERT_TRUE(session.wait_for([&] { return session.cursor_shape() == 1; }))
        << "insert: block"; // VTERM_PROP_CURSORSHAPE_BLOCK
    session.send("\x1b[D");
    ASSERT_TRUE(session.wait_for([&] { return session.cursor_shape() == 2; }))
        << "Left switches insert off";
}

TEST(AnswerInputEndToEnd, RefusedAnswerOnRowTwentyFour)
{
    Session session;
    reach_pause(session);
    session.send("abc\r");
    // The answer row scrolls up with the untouched row, the message and the
    // prompt again below it.
    ASSERT_TRUE(row_becomes(session, 24, std::string(pause_prompt))) << session.screen_text();
    ASSERT_TRUE(row_becomes(session, 23, "Redo from start")) << session.screen_text();
    EXPECT_EQ(session.row_trimmed(22), "");
    EXPECT_EQ(session.row_trimmed(21), at_pause("abc"));
    EXPECT_EQ(session.cursor(), (e2e::CursorPosition{24, 25}));

    session.send("99999\r");
    ASSERT_TRUE(row_becomes(session, 23, "Redo from start")) << session.screen_text();
    ASSERT_TRUE(row_becomes(session, 22, "Overflow")) << session.screen_text();
    EXPECT_EQ(session.row_trimmed(21), "");
    EXPECT_EQ(session.row_trimmed(20), at_pause("99999"));
}

TEST(AnswerInputEndToEnd, LoneEscErasesTheLine)
{
    Session session;
    reach_pause(session);
    session.send("abc");
    ASSERT_TRUE(row_becomes(session, 24, at_pause("abc")));
    session.send("\x1b");
    ASSERT_TRUE(row_becomes(session, 24, std::string(pause_prompt))) << session.screen_text();
    EXPECT_EQ(session.cursor(), (e2e::CursorPosition{24, 25}));
}

TEST(AnswerInputEndToEnd, BellRowsRingAndSilentKeysDoNot)
{
    Session session;
    reach_pause(session);
    session.send("\x1bOP\x1b[24~"); // F1, F12: nothing at all
    session.send("q");
    ASSERT_TRUE(row_becomes(session, 24, at_pause("q")));
    EXPECT_EQ(session.bells(), 0);
    session.send("\x1b[A\x1b[5~\x1b"
                 "a"); // Up, PgUp, Alt+A
    ASSERT_TRUE(session.wait_for([&] { return session.bells() == 3; })) << session.bells();
    EXPECT_EQ(session.row_trimmed(24), at_pause("q"));
}

TEST(AnswerInputEndToEnd, TypedUtf8BecomesThePcCharacter)
{
    Session session;
    reach_pause(session);
    session.send("caf\xc3\xa9 \xe2\x82\xac!");
    ASSERT_TRUE(row_becomes(session, 24, at_pause("caf\xc3\xa9 !"))) << session.screen_text();
    EXPECT_EQ(session.bells(), 1) << "the euro sign is not in the PC character set";
}

TEST(AnswerInputEndToEnd, CtrlCStopsWithBreakAfterTheAnswer)
{
    Session session;
    reach_pause(session);
    session.send("abc\x03");
    ASSERT_TRUE(session.wait_for_text(at_pause("abc*Break*"))) << session.screen_text();
    end_key_wait(session, " ");
    e2e::ExitStatus status = session.wait_exit();
    EXPECT_EQ(status.shell_status(), 130) << status.describe();
}

TEST(AnswerInputEndToEnd, ProgressiveKeyboardKeys)
{
    SessionOptions options;
    options.answer_keyboard_query = true;
    Session session(options);
    reach_pause(session);
    // Text keys with their text, releases, a modifier key alone, Ctrl+Left.
    session.send("\x1b[104;1;104u\x1b[104;1:3u\x1b[105;1;105u\x1b[57441;2u\x1b[105;2;73u"
                 "\x1b[57441;1:3u\x1b[1;5D\x1b[107u");
    ASSERT_TRUE(row_becomes(session, 24, at_pause("kiI"))) << session.screen_text();
    // Ctrl+C arrives as CSI 99;5u and is still the break key.
    session.send("\x1b[99;5u");
    // The cursor stood after the k (Ctrl+Left, then k): the break is written
    // there, over the rest of the answer.
    ASSERT_TRUE(session.wait_for_text(at_pause("k*Break*"))) << session.screen_text();
    end_key_wait(session, "\x1b[32u");
    EXPECT_EQ(session.wait_exit().shell_status(), 130);
}

TEST(AnswerInputEndToEnd, AnswersFromARedirectedStandardInput)
{
    e2e::TempDir directory;
    directory.write("answers", "abc\n7\n");
    SessionOptions options;
    options.stdin_path = directory.file("answers").string();
    Session session(options);
    // The first pause refuses abc, takes 7; the pause of the second screen
    // meets the end of the file. Nothing waits on the way, so no frame
    // shows the first screen's refusal.
    ASSERT_TRUE(session.wait_for_text("Input past end of file")) << session.screen_text();
    EXPECT_TRUE(session.screen_contains("Echo Tag")) << session.screen_text();
    EXPECT_EQ(session.wait_exit().shell_status(), 1);
}

TEST(AnswerInputEndToEnd, EmptyRedirectedStandardInput)
{
    e2e::TempDir directory;
    directory.write("answers", "");
    SessionOptions options;
    options.stdin_path = directory.file("answers").string();
    Session session(options);
    ASSERT_TRUE(session.wait_for_text("Input past end of file")) << session.screen_text();
    EXPECT_TRUE(session.screen_contains(pause_prompt)) << session.screen_text();
    EXPECT_EQ(session.wait_exit().shell_status(), 1);
}

} // namespace

namespace {

// The terminal closing under the program ends it as a hang-up would, and it
// never spins on the dead terminal.
TEST(AnswerInputEndToEnd, TerminalGoingAwayEndsAsAHangUp)
{
    e2e::Session session;
    reach_pause(session);
    session.send("abc");
    ASSERT_TRUE(row_becomes(session, 24, at_pause("abc")));
    session.close_master();
    e2e::ExitStatus status = session.wait_exit();
    EXPECT_EQ(status.shell_status(), 128 + SIGHUP) << status.describe();
}

} // namespace
