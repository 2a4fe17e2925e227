// Start-up with an unusual set of file descriptors, end to end: standard
// descriptors closed by the caller, and an open-file limit too low for the
// terminal and the waits.
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <initializer_list>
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

// Too few descriptors for the waits or the terminal: the start-up failure
// with the true cause on standard error, never a run without a terminal or
// a terminal type taken as unknown. (Below 4 the loader itself cannot open
// the shared libraries.)
TEST(StartUpTest, TooFewDescriptorsIsAnInitializationError)
{
    for (rlim_t limit = 4; limit <= 7; ++limit) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        Session session({.capture_stderr = true, .body = run_with_descriptor_limit(limit)});
        ExitStatus status = session.wait_exit();
        ASSERT_TRUE(status.exited);
        EXPECT_EQ(status.code, 1) << status.describe();
        EXPECT_TRUE(session.screen_contains(initialization_error)) << session.screen_text();
        const std::string& diagnostic = session.stderr_output();
        EXPECT_NE(diagnostic.find("out of file descriptors"), std::string::npos) << diagnostic;
        EXPECT_NE(diagnostic.find("ulimit -n, is " + std::to_string(limit)), std::string::npos)
            << diagnostic;
        EXPECT_EQ(diagnostic.find("terminfo"), std::string::npos) << diagnostic;
    }
}

} // namespace
