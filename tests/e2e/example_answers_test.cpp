// The example file of answers that the README names, fed to the program
// exactly as a user would (zov-net < doc/example-answers.txt): it must go
// through every pause and question, agree, and give the golden application.
#include "harness.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ExampleAnswers, TheDocumentedFileGivesTheGoldenApplication)
{
    e2e::SessionOptions options;
    options.stdin_path = ZOV_SOURCE_DIR "/doc/example-answers.txt";
    e2e::Session session(options);
    e2e::ExitStatus status = session.wait_exit();
    EXPECT_TRUE(status.exited && status.code == 0) << status.describe() << "\n"
                                                   << session.screen_text();
    EXPECT_FALSE(session.screen_contains("Redo from start")) << session.screen_text();
    EXPECT_EQ(session.temp_dir()->read("ZOV-NET.APP"), golden_application());
}

} // namespace
