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

} // namespace
