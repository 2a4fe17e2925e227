// The printer echo through a stand-in lp command that records each job.
#include "console/console.h"
#include "host/host.h"
#include "run_time_error.h"
#include "runtime/runtime.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace {

// Each run of the stand-in writes its standard input to jobs/job.N and the
// number of its arguments to jobs/job.N.arguments, and exits with
// ZOV_TEST_LP_STATUS.
constexpr const char stand_in_lp[] = "#!/bin/sh\n"
                                     "PATH=/usr/bin:/bin\n"
                                     "n=$(ls \"$ZOV_TEST_JOBS\" | grep -c -v arguments)\n"
                                     "echo $# > \"$ZOV_TEST_JOBS/job.$n.arguments\"\n"
                                     "cat > \"$ZOV_TEST_JOBS/job.$n\"\n"
                                     "exit \"${ZOV_TEST_LP_STATUS:-0}\"\n";

KeyEvent ctrl_print_screen()
{
    KeyEvent event;
    event.watch = WatchKey::print_screen;
    event.modifiers = modifier_ctrl;
    event.key = Key{0, ScanCode::ctrl_print_screen};
    return event;
}

// Ctrl+Print Screen as it arrives, then the check that acts on it.
void switch_echo()
{
    EXPECT_TRUE(watch_key(ctrl_print_screen()));
    break_check();
}

class PrinterTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        directory = make_temp_directory();
        bin = directory + "/bin";
        jobs = directory + "/jobs";
        std::filesystem::create_directory(bin);
        std::filesystem::create_directory(jobs);
        write_whole_file(bin + "/lp", stand_in_lp);
        chmod((bin + "/lp").c_str(), 0755);
        const char* path = std::getenv("PATH");
        saved_path = path != nullptr ? path : "";
        setenv("PATH", bin.c_str(), 1);
        setenv("ZOV_TEST_JOBS", jobs.c_str(), 1);
        unsetenv("ZOV_TEST_LP_STATUS");
        run_time_error_hook = throw_run_time_error;
        connection.output_is_console = true;
        start_text_screen(1, 1);
        keyboard_watch = KeyboardWatch{};
        keyboard_watch.installed = 1;
    }
    void TearDown() override
    {
        error_of([] { close_printer_job(); });
        keyboard_watch = KeyboardWatch{};
        run_time_error_hook = nullptr;
        setenv("PATH", saved_path.c_str(), 1);
        unsetenv("ZOV_TEST_JOBS");
        unsetenv("ZOV_TEST_LP_STATUS");
        remove_tree(directory);
    }
    std::string job(int n) const { return read_whole_file(jobs + "/job." + std::to_string(n)); }
    size_t job_count() const
    {
        size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(jobs))
            count += entry.path().extension() != ".arguments";
        return count;
    }

    std::string directory, bin, jobs, saved_path;
};

TEST_F(PrinterTest, OneJobPerEchoPeriodWithWhatWasPrinted)
{
    print_line("before the echo");
    switch_echo();
    EXPECT_EQ(keyboard_watch.printer_echo, 1);
    print_text("Hello");
    print_line(" world");
    print_line("");
    switch_echo();
    EXPECT_EQ(keyboard_watch.printer_echo, 0);
    ASSERT_EQ(job_count(), 1u);
    EXPECT_EQ(job(0), "Hello world\r\n\r\n");
    EXPECT_EQ(read_whole_file(jobs + "/job.0.arguments"), "0\n") << "the bytes come on stdin";

    print_line("between the periods");
    switch_echo();
    print_line("second period");
    switch_echo();
    ASSERT_EQ(job_count(), 2u);
    EXPECT_EQ(job(1), "second period\r\n");
}

TEST_F(PrinterTest, FailedJobIsDeviceIOErrorWhenItCloses)
{
    setenv("ZOV_TEST_LP_STATUS", "1", 1);
    switch_echo();
    print_line("to a queue that refuses it");
    EXPECT_TRUE(watch_key(ctrl_print_screen()));
    EXPECT_EQ(error_of([] { break_check(); }), error_device_io);
    EXPECT_EQ(keyboard_watch.printer_echo, 0);
}

TEST_F(PrinterTest, NoPrinterAtAllIsDeviceIOError)
{
    for (const char* device : {"/dev/usb/lp0", "/dev/lp0"}) {
        if (access(device, F_OK) == 0) GTEST_SKIP() << device << " exists on this machine";
    }
    std::filesystem::remove(bin + "/lp");
    EXPECT_TRUE(watch_key(ctrl_print_screen()));
    EXPECT_EQ(error_of([] { break_check(); }), error_device_io);
    EXPECT_EQ(keyboard_watch.printer_echo, 0);
    print_line("printing goes on without the echo");
}

// A job still open at the end of the program is closed by the termination;
// a printer that fails then is reported in the line where it is seen.
TEST_F(PrinterTest, ProgramEndClosesTheJob)
{
    ChildResult good = run_in_child([] {
        run_time_error_hook = nullptr;
        line_checkpoint(3000);
        switch_echo();
        print_line("last words");
        end_program();
    });
    EXPECT_TRUE(good.exited_with(0)) << good.describe();
    EXPECT_EQ(job(0), "last words\r\n");

    setenv("ZOV_TEST_LP_STATUS", "2", 1);
    ChildResult failing = run_in_child([] {
        run_time_error_hook = nullptr;
        connection.output_is_console = false;
        line_checkpoint(3000);
        switch_echo();
        line_checkpoint(3005);
        end_program();
    });
    EXPECT_TRUE(failing.exited_with(exit_fatal_error)) << failing.describe();
    EXPECT_NE(failing.out.find("\r\nDevice I/O error in line 3005 of module ZOV-NET  at address "),
              std::string::npos)
        << failing.describe();
}

} // namespace
