// The printer echo through stand-in lp commands: one that records each job,
// one that never reads, and one that is slow to exit after reading.
#include "console/console.h"
#include "host/host.h"
#include "run_time_error.h"
#include "runtime/runtime.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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
        gate = directory + "/gate";
        mkfifo(gate.c_str(), 0600);
        // Held open for reading and writing, so that neither the stand-ins
        // nor the test ever block in opening it.
        gate_fd = open(gate.c_str(), O_RDWR | O_CLOEXEC);
        setenv("ZOV_TEST_GATE", gate.c_str(), 1);
        std::string ready = directory + "/ready";
        mkfifo(ready.c_str(), 0600);
        ready_fd = open(ready.c_str(), O_RDWR | O_CLOEXEC);
        setenv("ZOV_TEST_READY", ready.c_str(), 1);
        connection.stdout_is_connection = true;
        start_text_screen(1, 1);
        keyboard_watch = KeyboardWatch{};
        keyboard_watch.installed = 1;
    }
    void TearDown() override
    {
        error_of([] { close_printer_job(); });
        open_gate();
        close(gate_fd);
        close(ready_fd);
        set_printer_time_limits(-1, -1);
        keyboard_watch = KeyboardWatch{};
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

    // Lets the given number of stand-ins waiting at the gate go on; each
    // takes one line.
    void open_gate(int stand_ins = max_stand_ins) const
    {
        std::string lines(static_cast<size_t>(stand_ins), '\n');
        ssize_t written = write(gate_fd, lines.data(), lines.size());
        EXPECT_EQ(written, static_cast<ssize_t>(lines.size()));
    }
    static constexpr int max_stand_ins = 8;
    // The pid a stand-in says once it waits at the gate.
    pid_t lp_at_gate() const
    {
        pollfd said{ready_fd, POLLIN, 0};
        if (poll(&said, 1, child_deadline_ms) != 1) return -1;
        char text[32] = {};
        if (read(ready_fd, text, sizeof text - 1) <= 0) return -1;
        return std::atoi(text);
    }
    // Opens the gate and waits until the stand-in has ended, without
    // reaping it: that is left to the printer's own checks.
    void let_lp_end(pid_t lp) const
    {
        int process = static_cast<int>(syscall(SYS_pidfd_open, lp, 0));
        ASSERT_GE(process, 0);
        open_gate(1);
        pollfd ended{process, POLLIN, 0};
        EXPECT_EQ(poll(&ended, 1, child_deadline_ms), 1) << "the stand-in ends at the gate";
        close(process);
    }
    static constexpr int child_deadline_ms = 15000;
    void use_lp(const char* script) const
    {
        write_whole_file(bin + "/lp", script);
        chmod((bin + "/lp").c_str(), 0755);
    }

    std::string directory, bin, jobs, saved_path, gate;
    int gate_fd = -1;
    int ready_fd = -1;
};

// Never reads its standard input; says its pid and ends when the gate opens.
constexpr const char lp_that_never_reads[] = "#!/bin/sh\n"
                                             "echo $$ > \"$ZOV_TEST_READY\"\n"
                                             "read x < \"$ZOV_TEST_GATE\"\n";
// Reads the whole job, says its pid, then exits only when the gate opens.
constexpr const char lp_slow_to_exit[] = "#!/bin/sh\n"
                                         "PATH=/usr/bin:/bin\n"
                                         "cat > \"$ZOV_TEST_JOBS/job.0\"\n"
                                         "echo $$ > \"$ZOV_TEST_READY\"\n"
                                         "read x < \"$ZOV_TEST_GATE\"\n"
                                         "exit \"${ZOV_TEST_LP_STATUS:-0}\"\n";

// A printer that takes nothing is reported at the check after the time
// without progress, not before it, and so is one that has not taken the
// whole job when the echo is switched off; the echo is off afterwards.
TEST_F(PrinterTest, PrinterThatTakesNothingIsADeviceTimeoutAtTheCheck)
{
    use_lp(lp_that_never_reads);
    for (bool switched_off : {false, true}) {
        SCOPED_TRACE(switched_off ? "at the end of the job" : "at a check during the job");
        switch_echo();
        pid_t lp = lp_at_gate();
        print_line("never taken");
        set_printer_time_limits(60 * 1000, -1);
        EXPECT_EQ(error_of([] { break_check(); }), 0) << "within the time it may still take them";
        EXPECT_EQ(keyboard_watch.printer_echo, 1);
        set_printer_time_limits(0, -1);
        if (switched_off) {
            EXPECT_TRUE(watch_key(ctrl_print_screen()));
        }
        EXPECT_EQ(error_of([] { break_check(); }), error_device_timeout);
        EXPECT_EQ(keyboard_watch.printer_echo, 0);
        let_lp_end(lp);
    }
}

// What is held for a printer that takes nothing is bounded: a long print
// stops with the device timeout instead of growing without end.
TEST_F(PrinterTest, HeldBytesAreBoundedWhenThePrinterTakesNothing)
{
    use_lp(lp_that_never_reads);
    set_printer_time_limits(0, -1);
    switch_echo();
    std::string line(79, 'x');
    EXPECT_EQ(error_of([&] {
                  for (int row = 0; row < 100000; ++row)
                      print_line(line);
              }),
              error_device_timeout);
    EXPECT_EQ(keyboard_watch.printer_echo, 0);
    let_lp_end(lp_at_gate());
}

// The end of a job does not wait for an lp that has read everything but is
// slow to exit; when it exits later, a failure is reported at the next check.
TEST_F(PrinterTest, JobEndDoesNotWaitForAnLpSlowToExit)
{
    struct Case {
        const char* status;
        int error_at_next_check;
    };
    for (Case exit_case : {Case{"0", 0}, Case{"3", error_device_io}}) {
        SCOPED_TRACE(std::string("lp exits with ") + exit_case.status);
        setenv("ZOV_TEST_LP_STATUS", exit_case.status, 1);
        use_lp(lp_slow_to_exit);
        set_printer_time_limits(-1, 0);
        switch_echo();
        print_line("the whole job");
        switch_echo();
        EXPECT_EQ(keyboard_watch.printer_echo, 0);
        // The stand-in says its pid once it has read everything, and waits
        // at the gate still: the job has ended without it.
        pid_t lp = lp_at_gate();
        ASSERT_GT(lp, 0);
        let_lp_end(lp);
        EXPECT_EQ(job(0), "the whole job\r\n");
        EXPECT_EQ(error_of([] { break_check(); }), exit_case.error_at_next_check);
        std::filesystem::remove(jobs + "/job.0");
    }
}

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
        line_checkpoint(3000);
        switch_echo();
        print_line("last words");
        end_program();
    });
    EXPECT_TRUE(good.exited_with(0)) << good.describe();
    EXPECT_EQ(job(0), "last words\r\n");

    setenv("ZOV_TEST_LP_STATUS", "2", 1);
    ChildResult failing = run_in_child([] {
        connection.stdout_is_connection = false;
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
