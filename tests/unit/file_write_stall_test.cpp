// The application file as a FIFO whose reader stops reading: the write
// waits for room in the program's one wait and gives up after the stall
// limit (shortened here) with "Device I/O error" in its line. Each run is
// the application's own writer in a child, ended by the program's own stop.
#include "console/console.h"
#include "flow/flow.h"
#include "host/host.h"
#include "runtime/runtime.h"

#include "application_writer.h"
#include "child_process.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

namespace {

// One page: the smallest a pipe can be made, and less than the file.
constexpr int small_pipe_size = 4096;
constexpr int short_stall_limit_ms = 100;

// In the child: the writer's own run, with standard output a pipe.
void write_like_the_program()
{
    start_like_the_program();
    set_write_stall_limit(short_stall_limit_ms);
    write_application_file(long_answer_form());
    end_program();
}

class FileWriteStallTest : public ::testing::Test {
  protected:
    void SetUp() override { directory = make_temp_directory(); }
    void TearDown() override { remove_tree(directory); }

    // Runs the writer in the test directory, where the file is whatever the
    // case has put there.
    ChildResult run_writer() const
    {
        std::string dir = directory;
        return run_in_child([dir] {
            if (chdir(dir.c_str()) != 0) _exit(child_cannot_run);
            write_like_the_program();
        });
    }

    std::string directory;
};

TEST_F(FileWriteStallTest, ReaderThatStopsReadingIsDeviceIOErrorAfterTheLimit)
{
    ChildResult reference = run_writer();
    ASSERT_TRUE(reference.exited_with(0)) << reference.describe();
    std::string whole = read_whole_file(directory + "/" + application_file);
    ASSERT_GT(whole.size(), static_cast<size_t>(small_pipe_size));
    ASSERT_EQ(unlink((directory + "/" + application_file).c_str()), 0);

    struct Case {
        const char* name;
        int pipe_size; // 0: as the system makes it
        bool stalls;
    };
    const Case cases[] = {
        {"a reader with room for the whole file", 0, false},
        {"a reader with room for one page", small_pipe_size, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string fifo = directory + "/" + application_file;
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // The test's reader, which takes nothing until the writer has ended.
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        if (c.pipe_size > 0) {
            ASSERT_EQ(fcntl(reader, F_SETPIPE_SZ, c.pipe_size), c.pipe_size);
        }
        ChildResult result = run_writer();
        std::string taken = drain(reader);
        close(reader);
        unlink(fifo.c_str());
        if (!c.stalls) {
            EXPECT_TRUE(result.exited_with(0)) << result.describe();
            EXPECT_EQ(taken, whole);
            continue;
        }
        EXPECT_TRUE(result.exited_with(exit_fatal_error)) << result.describe();
        std::regex report("\r\nDevice I/O error in line 2[0-9]{3} of module ZOV-NET  at address "
                          "[0-9A-F]{4}:[0-9A-F]{4}\r\n");
        EXPECT_TRUE(std::regex_match(result.out, report)) << result.describe();
        EXPECT_EQ(taken, whole.substr(0, static_cast<size_t>(c.pipe_size)));
    }
}

} // namespace
