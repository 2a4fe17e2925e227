// The fatal-error stop end to end: a directory named ZOV-NET.APP makes the
// agreeing ending fail at its first file line, with standard input and
// output at the terminal or redirected.
#include "flow_facts.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

namespace {

using e2e::Session;
using namespace std::chrono_literals;

const std::string report_text = "Path/File access error in line " +
                                std::to_string(line_open_application_file) +
                                " of module ZOV-NET  at address [0-9A-F]{4}:[0-9A-F]{4}";
constexpr const char key_wait[] = "Hit any key to return to system";

// Every key of a run that answers everything with Enter and agrees: Enter
// at the information screens, empty answers and the pages' pauses, then the
// agreement key.
std::string keys_of_an_agreeing_run()
{
    return std::string(static_cast<size_t>(information_pauses()), '\r') +
           empty_answers_to_the_agreement() + "Y";
}

// A working directory in which the application file cannot be created.
struct BlockedDirectory {
    e2e::TempDir directory;
    BlockedDirectory() { mkdir(directory.file("ZOV-NET.APP").c_str(), 0755); }
};

void expect_terminal_restored(const Session& session)
{
    EXPECT_TRUE(session.cursor_visible());
    EXPECT_EQ(session.last_private_mode(7), 'h') << "autowrap back on";
    EXPECT_NE(session.last_private_mode(2026), 'h') << "no synchronized output left on";
    EXPECT_EQ(session.raw_count("\x1b[?1049h"), 0u) << "no alternate screen";
}

// At the terminal the report is merged into the screen at the cursor (the
// screen was just cleared), the key wait follows on the next row and one
// key ends the program with status 1.
TEST(FatalErrorEndToEnd, ReportAndKeyWaitAtTheTerminal)
{
    BlockedDirectory work;
    e2e::SessionOptions options;
    options.cwd = work.directory.path.string();
    Session session(options);
    ASSERT_TRUE(session.wait_for_text("Press Enter To Continue!"));
    session.send(keys_of_an_agreeing_run());
    ASSERT_TRUE(session.wait_for_text(key_wait)) << session.screen_text();
    EXPECT_EQ(session.row_trimmed(1), "");
    EXPECT_TRUE(std::regex_match(session.row_trimmed(2), std::regex(report_text)))
        << session.row_trimmed(2);
    EXPECT_EQ(session.row_trimmed(3), "");
    EXPECT_EQ(session.row_trimmed(4), key_wait);
    EXPECT_TRUE(session.running());
    session.send(" ");
    e2e::ExitStatus status = session.wait_exit();
    EXPECT_TRUE(status.exited && status.code == 1) << status.describe();
    EXPECT_EQ(session.cursor(), (e2e::CursorPosition{5, 1}));
    expect_terminal_restored(session);
}

// With standard output redirected the report bytes land in the file, no key
// is awaited, and the screen on the terminal does not show them.
TEST(FatalErrorEndToEnd, RedirectedOutputGetsTheReportWithoutAKeyWait)
{
    e2e::TempDir output;
    e2e::SessionOptions options;
    options.stdout_path = output.file("stdout").string();
    BlockedDirectory work;
    options.cwd = work.directory.path.string();
    Session session(options);
    // The screens go to the file; the terminal is ready for keys once it is
    // set up (autowrap turned off).
    ASSERT_TRUE(session.wait_for([&] { return session.raw_count("\x1b[?7l") > 0; }));
    session.send(keys_of_an_agreeing_run());
    e2e::ExitStatus status = session.wait_exit();
    EXPECT_TRUE(status.exited && status.code == 1) << status.describe();
    std::string written = output.read("stdout");
    std::regex report("\r\n" + report_text + "\r\n");
    EXPECT_TRUE(std::regex_search(written, report)) << written;
    EXPECT_EQ(written.find(key_wait), std::string::npos);
    EXPECT_FALSE(session.screen_contains("Path/File access error"));
    expect_terminal_restored(session);
}

// With the answers read from a file no key is awaited either; the report is
// still shown on the screen.
TEST(FatalErrorEndToEnd, RedirectedInputShowsTheReportWithoutAKeyWait)
{
    e2e::TempDir input;
    input.write("answers", keys_of_an_agreeing_run());
    e2e::SessionOptions options;
    options.stdin_path = input.file("answers").string();
    BlockedDirectory work;
    options.cwd = work.directory.path.string();
    Session session(options);
    e2e::ExitStatus status = session.wait_exit();
    EXPECT_TRUE(status.exited && status.code == 1) << status.describe();
    EXPECT_TRUE(std::regex_match(session.row_trimmed(2), std::regex(report_text)))
        << session.screen_text();
    EXPECT_FALSE(session.screen_contains(key_wait));
    EXPECT_EQ(session.cursor(), (e2e::CursorPosition{3, 1}));
    expect_terminal_restored(session);
}

} // namespace
