// Start-up end to end: standard descriptors closed by the caller, an
// open-file limit too low for the terminal and the waits, and keys typed
// before the program has set up its terminal.
#include "harness.h"
#include "oracle.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace e2e;

constexpr char initialization_error[] = "Error during run-time initialization";

// A forked child's body that closes the given descriptors (as a shell's
// `<&-` does) and runs the program in its place.
std::function<int()> run_with_closed(std::vector<int> closed)
{
    return [closed] {
        for (int fd : closed)
            close(fd);
        char* argv[] = {const_cast<char*>(ZOV_BINARY), nullptr};
        execv(ZOV_BINARY, argv);
        return 127;
    };
}

// Standard input closed, alone or with the other two: the program reads it
// as an empty redirected input (not a descriptor of its own that happens to
// be 0) and ends at the first pause with "Input past end of file". With
// standard output closed too, the screens and the report go to /dev/null.
TEST(StartUpTest, ClosedStandardDescriptorsReadAsAnEmptyInput)
{
    struct Case {
        const char* name;
        std::vector<int> closed;
        bool output_is_terminal;
    };
    const Case cases[] = {
        {"standard input", {0}, true},
        {"standard input and error", {0, 2}, true},
        {"all three", {0, 1, 2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session({.body = run_with_closed(c.closed)});
        ExitStatus status = session.wait_exit();
        ASSERT_TRUE(status.exited) << "the program waited at the title screen";
        EXPECT_EQ(status.code, 1) << status.describe();
        EXPECT_EQ(session.screen_contains("Thank you for your interest in ZOV-Net"),
                  c.output_is_terminal)
            << session.screen_text();
        EXPECT_EQ(session.screen_contains("Input past end of file in line 145"),
                  c.output_is_terminal)
            << session.screen_text();
    }
}

// A forked child's body that runs the program with no descriptor open but
// the standard three and an open-file limit of the given size.
std::function<int()> run_with_descriptor_limit(rlim_t limit)
{
    return [limit] {
        close_range(3, ~0u, 0);
        rlimit bound{limit, limit};
        if (setrlimit(RLIMIT_NOFILE, &bound) != 0) return 126;
        char* argv[] = {const_cast<char*>(ZOV_BINARY), nullptr};
        execv(ZOV_BINARY, argv);
        return 127;
    };
}

// Too few descriptors for what the run takes (the waits, the terminal, the
// application file): the start-up failure with the true cause on standard
// error, never a run without a terminal, a terminal type taken as unknown
// or answers that cannot be saved. At the lowest limit that starts, a whole
// run saves its application. (Below 4 the loader itself cannot open the
// shared libraries.)
TEST(StartUpTest, TooFewDescriptorsIsAnInitializationErrorAndARunThatStartsSaves)
{
    constexpr rlim_t highest_tried = 32;
    rlim_t limit = 4;
    for (; limit <= highest_tried; ++limit) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        auto session = std::make_unique<Session>(
            SessionOptions{.capture_stderr = true, .body = run_with_descriptor_limit(limit)});
        ASSERT_TRUE(session->wait_for(
            [&] { return !session->running() || session->screen_contains(pause_prompt_text); }));
        if (session->running()) {
            ASSERT_TRUE(session->wait_until_idle());
            session->send(realistic_agreeing_keys());
            ExitStatus status = session->wait_exit();
            EXPECT_EQ(status.shell_status(), 0) << status.describe() << session->screen_text();
            EXPECT_TRUE(session->screen_contains(completed_text)) << session->screen_text();
            EXPECT_EQ(session->temp_dir()->read(application_file), golden_application());
            break;
        }
        ExitStatus status = session->wait_exit();
        EXPECT_EQ(status.code, 1) << status.describe();
        EXPECT_TRUE(session->screen_contains(initialization_error)) << session->screen_text();
        const std::string& diagnostic = session->stderr_output();
        EXPECT_NE(diagnostic.find("out of file descriptors"), std::string::npos) << diagnostic;
        EXPECT_NE(diagnostic.find("ulimit -n, is " + std::to_string(limit)), std::string::npos)
            << diagnostic;
        EXPECT_EQ(diagnostic.find("terminfo"), std::string::npos) << diagnostic;
    }
    EXPECT_LE(limit, highest_tried) << "no limit tried lets the program start";
}

// The model's 25 rows as one text.
std::string model_screen(const Oracle& oracle)
{
    std::string screen;
    for (int row = 1; row <= 25; ++row)
        screen += oracle.model_row(row) + "\n";
    return screen;
}

// Keys typed before the program starts (a slow start, a slow link) reach
// the terminal while it still edits lines itself, which turns each Enter
// into a line feed: they count as typed all the same. The forked child
// holds the program back until the terminal has echoed the keys, so they
// are queued in the kernel before the program sees the terminal; the run
// must reach the screen that the same keys give when typed at the title.
TEST(StartUpTest, KeysTypedBeforeTheStartAreTakenAsTyped)
{
    constexpr std::string_view keys = "\rSam\r";
    std::string expected;
    {
        Oracle oracle;
        Session session(oracle.options({}));
        ASSERT_TRUE(wait_until_model_shows(session, oracle, pause_prompt_text));
        std::string title = model_screen(oracle);
        ASSERT_TRUE(type_and_wait(session, oracle, keys));
        expected = model_screen(oracle);
        ASSERT_NE(expected, title) << "the keys move the program on";
        session.signal(SIGTERM);
        session.wait_exit();
    }
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    Oracle oracle;
    SessionOptions options = oracle.options({});
    std::string binary = options.binary;
    options.body = [&] {
        char opened = 0;
        if (read(gate[0], &opened, 1) != 1) return 126;
        char* argv[] = {binary.data(), nullptr};
        execv(binary.c_str(), argv);
        return 127;
    };
    Session session(options);
    close(gate[0]);
    session.send(keys);
    ASSERT_TRUE(session.wait_for_text("Sam")) << "the terminal's own echo";
    ASSERT_EQ(write(gate[1], "", 1), 1);
    close(gate[1]);
    EXPECT_TRUE(wait_until_model(session, oracle,
                                 [&](const Oracle& o) { return model_screen(o) == expected; }))
        << model_screen(oracle) << "expected:\n"
        << expected;
    EXPECT_TRUE(oracle_holds(session, oracle));
    session.signal(SIGTERM);
    EXPECT_EQ(session.wait_exit().shell_status(), 128 + SIGTERM);
    EXPECT_EQ(terminal_state_faults(session), "");
}

} // namespace
