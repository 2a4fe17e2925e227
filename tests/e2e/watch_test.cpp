// The keyboard watch end to end: Ctrl+Break from the interrupt signal and
// from the progressive keyboard protocol, Ctrl+Num Lock's pause and the
// printer echo, in the real program on a pseudo-terminal.
#include "flow_facts.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using e2e::Session;
using namespace std::chrono_literals;

constexpr const char pause_prompt[] = "Press Enter To Continue!";
constexpr const char key_wait[] = "Hit any key to return to system";
constexpr const char echo_list_heading[] = "list of available echo's on ZOV-Net";

// Progressive keyboard protocol presses: CSI key ; modifiers u, with Ctrl
// as modifier value 5 (1 + 4).
constexpr const char ctrl_num_lock[] = "\x1b[57360;5u";
constexpr const char ctrl_print_screen[] = "\x1b[57361;5u";
constexpr const char ctrl_pause[] = "\x1b[57362;5u";
constexpr const char left_shift[] = "\x1b[57441;2u";
constexpr const char letter_a[] = "\x1b[97;1:1u"; // a press of the A key, with no modifiers

// The row holding the text, or 0.
int row_of(const Session& session, std::string_view text)
{
    for (int row = 1; row <= session.rows(); ++row) {
        if (session.row_text(row).find(text) != std::string::npos) return row;
    }
    return 0;
}

// Whether the program has started a process of its own (a print job).
bool has_child(pid_t pid)
{
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    pid_t child = 0;
    return static_cast<bool>(children >> child);
}

// Types the bytes of one key and waits until the program has acted on it:
// it has read them and waits again, so that a pause it took is in force.
bool type_key(Session& session, std::string_view key)
{
    session.send(key);
    return session.wait_until_idle();
}

// True once the screen differs from the one given and waits at its pause.
bool next_pause_shown(const Session& session, const std::string& before)
{
    return session.screen_text() != before && session.row_trimmed(24) == pause_prompt;
}

void reach_form_page_one(Session& session)
{
    ASSERT_TRUE(session.wait_for([&] { return session.row_trimmed(24) == pause_prompt; }));
    for (int screen = 0; screen < information_pauses(); ++screen) {
        std::string before = session.screen_text();
        session.send("\r");
        if (screen + 1 < information_pauses()) {
            ASSERT_TRUE(session.wait_for([&] { return next_pause_shown(session, before); }))
                << session.screen_text();
        }
    }
    ASSERT_TRUE(session.wait_for_text("What Is Your First name             :'("));
}

// The key wait shows no cursor: the key is not echoed, and the cursor an
// answer showed would stand on a stale cell of the report.
void expect_key_wait_without_cursor(Session& session)
{
    ASSERT_TRUE(session.wait_for_text(key_wait)) << session.screen_text();
    ASSERT_TRUE(session.wait_until_idle());
    e2e::CursorPosition cursor = session.cursor();
    EXPECT_FALSE(session.cursor_visible()) << "cursor shown at " << cursor.row << "," << cursor.col;
}

// After "*Break*": the key wait on the next row, then one key ends the
// program with status 130 and no application file.
void expect_break_then_key_wait(Session& session, const std::string& break_row_text)
{
    expect_key_wait_without_cursor(session);
    int wait_row = row_of(session, key_wait);
    EXPECT_EQ(session.row_trimmed(wait_row), key_wait);
    EXPECT_EQ(session.row_trimmed(wait_row - 1), break_row_text);
    session.send("x");
    e2e::ExitStatus status = session.wait_exit();
    EXPECT_EQ(status.shell_status(), 130) << status.describe();
    EXPECT_FALSE(session.temp_dir()->exists("ZOV-NET.APP"));
}

TEST(WatchTest, InterruptAtAPauseBreaksAtOnce)
{
    Session session;
    ASSERT_TRUE(session.wait_for_text(pause_prompt));
    session.signal(SIGINT);
    expect_break_then_key_wait(session, std::string(pause_prompt) + "*Break*");
}

TEST(WatchTest, InterruptWhileAnAnswerIsTypedBreaksAtTheCursor)
{
    Session session;
    reach_form_page_one(session);
    session.send("Ran");
    ASSERT_TRUE(session.wait_for_text(":'(Ran"));
    session.signal(SIGINT);
    expect_break_then_key_wait(session, "What Is Your First name             :'(Ran*Break*");
}

// The single-key read does not act on the watch: the break waits for the
// key, then stops the program at the next line, before the file is written.
TEST(WatchTest, InterruptAtTheAgreementPromptWaitsForTheKey)
{
    Session session;
    reach_form_page_one(session);
    // Empty answers typed ahead, each page closed by its pause.
    session.send(empty_answers_to_the_agreement());
    ASSERT_TRUE(session.wait_for_text("Is This Understood...<Yes/No>  :'("));
    ASSERT_TRUE(session.wait_until_idle());
    session.signal(SIGINT);
    ASSERT_TRUE(session.wait_until_idle());
    session.settle();
    EXPECT_FALSE(session.screen_contains("*Break*"));
    EXPECT_TRUE(session.running());
    session.send("Y");
    expect_break_then_key_wait(session, "Is This Understood...<Yes/No>  :'(*Break*");
}

// The refusal's tone sweep waits for room in the tone queue for about a
// second after its warning is shown; a break there stops the program at
// once, below the warning.
TEST(WatchTest, InterruptDuringTheSoundWaitBreaksAtOnce)
{
    Session session;
    reach_form_page_one(session);
    session.send(empty_answers_to_the_agreement());
    ASSERT_TRUE(session.wait_for_text("Is This Understood...<Yes/No>  :'("));
    session.send("n");
    ASSERT_TRUE(session.wait_for_text("Application Not Being Saved!!"));
    session.signal(SIGINT);
    ASSERT_TRUE(session.wait_for_text(key_wait)) << session.screen_text();
    EXPECT_EQ(session.row_trimmed(1), "  Application Not Being Saved!!");
    expect_break_then_key_wait(session, "*Break*");
}

e2e::SessionOptions protocol_terminal()
{
    e2e::SessionOptions options;
    options.answer_keyboard_query = true;
    return options;
}

// Ctrl+Num Lock holds the program until a key that is not a shift or lock
// key; that key is taken by the pause. At the title's number pause a typed
// letter would be refused with "Redo from start".
TEST(WatchTest, CtrlNumLockPausesUntilAKeyThatIsTakenByThePause)
{
    Session session(protocol_terminal());
    ASSERT_TRUE(session.wait_for_text(pause_prompt));
    ASSERT_TRUE(session.wait_until_idle());
    ASSERT_TRUE(type_key(session, ctrl_num_lock));
    ASSERT_TRUE(type_key(session, left_shift));
    ASSERT_TRUE(type_key(session, letter_a));
    EXPECT_EQ(session.row_trimmed(row_of(session, pause_prompt)), pause_prompt);
    session.send("\r");
    ASSERT_TRUE(session.wait_for_text(echo_list_heading)) << session.screen_text();
    session.settle();
    EXPECT_FALSE(session.screen_contains("Redo from start"));
    EXPECT_TRUE(session.running());
}

TEST(WatchTest, CtrlPauseEndsAPauseAndASecondOneBreaks)
{
    Session session(protocol_terminal());
    ASSERT_TRUE(session.wait_for_text(pause_prompt));
    ASSERT_TRUE(session.wait_until_idle());
    ASSERT_TRUE(type_key(session, ctrl_num_lock));
    ASSERT_TRUE(type_key(session, ctrl_pause));
    EXPECT_FALSE(session.screen_contains("*Break*"));
    EXPECT_TRUE(session.running());
    session.send(ctrl_pause);
    expect_break_then_key_wait(session, std::string(pause_prompt) + "*Break*");
}

// A print job that fails when the echo is switched off stops the program
// with "Device I/O error" while the pause's answer shows its cursor.
TEST(WatchTest, FailingPrintJobStopsWithTheReportAndNoCursor)
{
    e2e::TempDir tools;
    tools.write("lp", "#!/bin/sh\ncat >/dev/null\nexit 1\n");
    chmod(tools.file("lp").c_str(), 0755);
    e2e::SessionOptions options = protocol_terminal();
    options.env["PATH"] = tools.path.string() + ":/usr/bin:/bin";
    Session session(options);
    ASSERT_TRUE(session.wait_for_text(pause_prompt));
    ASSERT_TRUE(session.wait_until_idle());
    // The job starts once the check has taken the first press (after the
    // melody, which the press's bell waits for); the second ends it.
    session.send(ctrl_print_screen);
    ASSERT_TRUE(session.wait_for([&] { return has_child(session.pid()); }));
    session.send(ctrl_print_screen);
    expect_key_wait_without_cursor(session);
    EXPECT_TRUE(session.screen_contains("Device I/O error")) << session.screen_text();
    session.send("x");
    e2e::ExitStatus status = session.wait_exit();
    EXPECT_EQ(status.shell_status(), 1) << status.describe();
}

// Ctrl+Print Screen sends what is printed to the printer: here a stand-in
// lp on PATH that keeps each job in a file.
TEST(WatchTest, CtrlPrintScreenEchoesPrintedTextToOneJob)
{
    e2e::TempDir tools;
    std::string jobs = (tools.path / "jobs").string();
    mkdir(jobs.c_str(), 0755);
    tools.write("lp", "#!/bin/sh\n"
                      "n=$(ls \"$ZOV_TEST_JOBS\" | wc -l)\n"
                      "cat > \"$ZOV_TEST_JOBS/job.$n\"\n");
    chmod(tools.file("lp").c_str(), 0755);
    e2e::SessionOptions options = protocol_terminal();
    options.env["PATH"] = tools.path.string() + ":/usr/bin:/bin";
    options.env["ZOV_TEST_JOBS"] = jobs;
    Session session(options);
    ASSERT_TRUE(session.wait_for_text(pause_prompt));
    ASSERT_TRUE(type_key(session, ctrl_print_screen));
    session.send("\r");
    ASSERT_TRUE(session.wait_for_text(echo_list_heading)) << session.screen_text();
    ASSERT_TRUE(session.wait_for([&] { return row_of(session, pause_prompt) != 0; }));
    ASSERT_TRUE(session.wait_until_idle());
    ASSERT_TRUE(type_key(session, ctrl_print_screen));
    session.signal(SIGTERM);
    e2e::ExitStatus status = session.wait_exit();
    EXPECT_EQ(status.shell_status(), 128 + SIGTERM) << status.describe();
    std::ifstream job(jobs + "/job.0", std::ios::binary);
    std::stringstream printed;
    printed << job.rdbuf();
    EXPECT_NE(printed.str().find(echo_list_heading), std::string::npos) << printed.str();
    EXPECT_NE(printed.str().find("\r\n"), std::string::npos);
    EXPECT_FALSE(std::ifstream(jobs + "/job.1").good()) << "one job for the one echo period";
}

} // namespace
