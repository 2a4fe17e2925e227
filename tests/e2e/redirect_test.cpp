// Standard output redirected while the keyboard is still the terminal: the
// printed text goes to the file, the keys still come from the terminal.
#include "harness.h"

#include <gtest/gtest.h>

namespace {

using namespace e2e;

TEST(RedirectedOutput, KeysStillComeFromTheTerminalAndTextGoesToTheFile)
{
    TempDir dir;
    SessionOptions options;
    options.stdout_path = dir.file("out.txt").string();
    Session session(options);
    auto file_holds = [&](std::string_view text) {
        return dir.read("out.txt").find(text) != std::string::npos;
    };
    ASSERT_TRUE(session.wait_for([&] { return file_holds("Press Enter To Continue!"); }));
    EXPECT_FALSE(file_holds("The following is a list"));
    session.send("\r");
    ASSERT_TRUE(session.wait_for([&] { return file_holds("The following is a list"); }));
    // Ctrl+C at the next pause stops the program; with the output
    // redirected no key is awaited after the report.
    session.send("\x03");
    ExitStatus status = session.wait_exit();
    EXPECT_EQ(status.shell_status(), 130) << status.describe();
    EXPECT_TRUE(file_holds("*Break*"));
    // The screen itself shows none of the printed text.
    EXPECT_FALSE(session.screen_contains("Press Enter"));
}

} // namespace
