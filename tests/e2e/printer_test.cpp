// The printer echo with a printer that does not keep up, end to end: lp
// stand-ins on PATH that never read, or read and then do not exit. Keys and
// termination signals act all the while, and the end of a job does not wait
// for lp.
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace {

using namespace e2e;

constexpr char pause_prompt[] = "Press Enter To Continue!";
constexpr char echo_list_heading[] = "list of available echo's on ZOV-Net";
// Ctrl+Print Screen in the progressive keyboard protocol.
constexpr char ctrl_print_screen[] = "\x1b[57361;5u";

// Both stand-ins say when they are under way and then wait at a gate that
// the test opens only at the end.
constexpr char lp_that_never_reads[] = "#!/bin/sh\n"
                                       "echo started > \"$ZOV_TEST_READY\"\n"
                                       "read x < \"$ZOV_TEST_GATE\"\n";
constexpr char lp_slow_to_exit[] = "#!/bin/sh\n"
                                   "cat > /dev/null\n"
                                   "echo read > \"$ZOV_TEST_READY\"\n"
                                   "read x < \"$ZOV_TEST_GATE\"\n";

// A directory with the stand-in as lp, and the gate and the stand-in's
// word as FIFOs that the test holds open both ways, so no open blocks.
struct PrinterStandIn {
    TempDir tools;
    int gate = -1;
    int ready = -1;

    explicit PrinterStandIn(const char* script)
    {
        tools.write("lp", script);
        chmod(tools.file("lp").c_str(), 0755);
        mkfifo(tools.file("gate").c_str(), 0600);
        mkfifo(tools.file("ready").c_str(), 0600);
        gate = open(tools.file("gate").c_str(), O_RDWR | O_CLOEXEC);
        ready = open(tools.file("ready").c_str(), O_RDWR | O_CLOEXEC);
    }
    ~PrinterStandIn()
    {
        constexpr char lines[] = "\n\n\n\n";
        ssize_t ignored = write(gate, lines, sizeof lines - 1); // lets the stand-in end
        (void)ignored;
        close(gate);
        close(ready);
    }
    SessionOptions options() const
    {
        SessionOptions options;
        options.answer_keyboard_query = true;
        options.env["PATH"] = tools.path.string() + ":/usr/bin:/bin";
        options.env["ZOV_TEST_GATE"] = tools.file("gate").string();
        options.env["ZOV_TEST_READY"] = tools.file("ready").string();
        return options;
    }
    // The stand-in's word: what it has done so far.
    std::string word() const
    {
        pollfd said{ready, POLLIN, 0};
        if (poll(&said, 1, static_cast<int>(default_deadline.count())) != 1) return "";
        char text[32] = {};
        ssize_t got = read(ready, text, sizeof text - 1);
        return got > 0 ? std::string(text, static_cast<size_t>(got)) : "";
    }
};

bool type_key(Session& session, std::string_view key)
{
    session.send(key);
    return session.wait_until_idle();
}

// The echo is switched on at the title and the next screen is printed
// with it.
void print_a_screen(Session& session)
{
    ASSERT_TRUE(session.wait_for_text(pause_prompt));
    ASSERT_TRUE(type_key(session, ctrl_print_screen));
    session.send("\r");
    ASSERT_TRUE(session.wait_for_text(echo_list_heading)) << session.screen_text();
    ASSERT_TRUE(session.wait_until_idle());
}

void expect_ended_by_sigterm(Session& session)
{
    session.signal(SIGTERM);
    ExitStatus status = session.wait_exit();
    EXPECT_EQ(status.shell_status(), 128 + SIGTERM) << status.describe();
}

// lp takes nothing of the job: the program goes on through its screens,
// and SIGTERM ends it at once, with the job still open.
TEST(PrinterEndToEnd, PrinterThatNeverReadsHoldsNothing)
{
    PrinterStandIn printer(lp_that_never_reads);
    Session session(printer.options());
    print_a_screen(session);
    ASSERT_EQ(printer.word(), "started\n");
    std::string before = session.screen_text();
    session.send("\r");
    ASSERT_TRUE(session.wait_for([&] { return session.screen_text() != before; }))
        << "Enter still moves the program on";
    ASSERT_TRUE(session.wait_until_idle());
    expect_ended_by_sigterm(session);
}

// lp reads the whole job and then does not exit: the echo is switched off,
// the job ends without waiting for lp, and the program takes keys again.
TEST(PrinterEndToEnd, JobEndDoesNotWaitForAnLpThatDoesNotExit)
{
    PrinterStandIn printer(lp_slow_to_exit);
    Session session(printer.options());
    print_a_screen(session);
    ASSERT_TRUE(type_key(session, ctrl_print_screen)) << "the job's end comes back";
    ASSERT_EQ(printer.word(), "read\n");
    std::string before = session.screen_text();
    session.send("\r");
    ASSERT_TRUE(session.wait_for([&] { return session.screen_text() != before; }))
        << "Enter moves the program on while lp has not exited";
    ASSERT_TRUE(session.wait_until_idle());
    expect_ended_by_sigterm(session);
}

} // namespace
