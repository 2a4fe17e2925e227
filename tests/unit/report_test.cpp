// Fatal-error reports, the break stop, the normal end, termination signals
// and start-up failures: the exact bytes, where they land and the exit status.
#include "console/console.h"
#include "flow/flow.h"
#include "host/host_internal.h"
#include "runtime/runtime.h"

#include "child_process.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <regex>

extern char** environ;

namespace {

struct MessageCase {
    int number;
    const char* message;
};

TEST(ErrorMessages, EachNumberSelectsItsText)
{
    const MessageCase cases[] = {
        {2, "Syntax error"},
        {5, "Illegal function call"},
        {7, "Out of memory"},
        {14, "Out of string space"},
        {24, "Device timeout"},
        {27, "Out of paper"},
        {52, "Bad file name or number"},
        {55, "File already open"},
        {57, "Device I/O error"},
        {61, "Disk full"},
        {62, "Input past end of file"},
        {64, "Bad file name"},
        {67, "Too many files"},
        {68, "Device unavailable"},
        {69, "Communication-buffer overflow"},
        {70, "Permission denied"},
        {75, "Path/File access error"},
        {76, "Path not found"},
        // Numbers without a row of their own, at the edges of each gap.
        {0, "Unprintable error"},
        {1, "Unprintable error"},
        {8, "Unprintable error"},
        {12, "Unprintable error"},
        {15, "Unprintable error"},
        {17, "Unprintable error"},
        {18, "Unprintable error"},
        {21, "Unprintable error"},
        {23, "Unprintable error"},
        {26, "Unprintable error"},
        {28, "Unprintable error"},
        {38, "Unprintable error"},
        {41, "Unprintable error"},
        {49, "Unprintable error"},
        {60, "Unprintable error"},
        {65, "Unprintable error"},
        {66, "Unprintable error"},
        {77, "Unprintable error"},
        {254, "Unprintable error"},
        {255, "Unprintable error"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(run_time_error_message(row.number), row.message) << "error " << row.number;
}

TEST(ErrorReport, ExactBytesWithTwoSpacesBeforeAt)
{
    EXPECT_EQ(format_error_report(61, 2720, 0x0001ABCD),
              "\r\nDisk full in line 2720 of module ZOV-NET  at address 0001:ABCD\r\n");
    EXPECT_EQ(format_error_report(1, 5, 0xFEDC0A0B),
              "\r\nUnprintable error in line 5 of module ZOV-NET  at address FEDC:0A0B\r\n");
    // Before the first numbered line there is no line to name.
    EXPECT_EQ(format_error_report(7, 0, 0),
              "\r\nOut of memory in module ZOV-NET  at address 0000:0000\r\n");
    EXPECT_EQ(std::string(module_name), "ZOV-NET ");
}

const std::regex report_pattern("\r\nPath/File access error in line 2370 of module ZOV-NET  at "
                                "address [0-9A-F]{4}:[0-9A-F]{4}\r\n");

// Puts a child into the state of a run with standard output redirected.
void redirected_run()
{
    connection.stdout_is_connection = false;
    connection.stdin_is_connection = false;
    start_text_screen(1, 1);
}

TEST(FatalError, RedirectedReportExitsWithStatusOne)
{
    ChildResult result = run_in_child([] {
        redirected_run();
        line_checkpoint(2370);
        raise_run_time_error(error_path_file_access);
    });
    EXPECT_TRUE(result.exited_with(exit_fatal_error)) << result.describe();
    EXPECT_TRUE(std::regex_match(result.out, report_pattern)) << result.describe();
}

// The model as the renderer would take it at the program end.
void dump_screen_at_present()
{
    std::string dump;
    for (int row = 1; row <= 3; ++row) {
        for (const ScreenCell& cell : text_screen.cells[row - 1])
            dump += static_cast<char>(cell.character);
        dump += '\n';
    }
    dump += "cursor " + std::to_string(text_screen.cursor_row) + "," +
            std::to_string(text_screen.cursor_column) + "\n";
    write_side(dump);
}

void console_output_run()
{
    connection.stdout_is_connection = true;
    connection.stdin_is_connection = false;
    start_text_screen(1, 1);
    present_hook = dump_screen_at_present;
}

std::string padded(std::string text)
{
    text.resize(screen_width, ' ');
    return text;
}

TEST(FatalError, ReportIsMergedIntoTheScreenAtTheCursor)
{
    ChildResult result = run_in_child([] {
        console_output_run();
        print_text("Your Name? ");
        line_checkpoint(2370);
        raise_run_time_error(error_path_file_access);
    });
    ASSERT_TRUE(result.exited_with(exit_fatal_error)) << result.describe();
    EXPECT_EQ(result.out, "");
    std::istringstream rows(result.side);
    std::string row1, row2, row3, cursor;
    std::getline(rows, row1);
    std::getline(rows, row2);
    std::getline(rows, row3);
    std::getline(rows, cursor);
    EXPECT_EQ(row1, padded("Your Name? "));
    EXPECT_TRUE(std::regex_match(
        row2, std::regex("Path/File access error in line 2370 of module ZOV-NET  at address "
                         "[0-9A-F]{4}:[0-9A-F]{4} *")))
        << row2;
    EXPECT_EQ(row3, padded(""));
    EXPECT_EQ(cursor, "cursor 3,1");
}

TEST(BreakStop, BreakAtTheCursorExitsWith130)
{
    ChildResult shown = run_in_child([] {
        console_output_run();
        print_text("Your Name? ");
        break_stop();
    });
    ASSERT_TRUE(shown.exited_with(exit_break)) << shown.describe();
    EXPECT_EQ(shown.out, "");
    EXPECT_EQ(shown.side.substr(0, screen_width), padded("Your Name? *Break*"));
    EXPECT_NE(shown.side.find("cursor 1,19"), std::string::npos) << shown.side;

    ChildResult redirected = run_in_child([] {
        redirected_run();
        break_stop();
    });
    EXPECT_TRUE(redirected.exited_with(exit_break)) << redirected.describe();
    EXPECT_EQ(redirected.out, "*Break*");
}

class TerminationInDirectory : public ::testing::Test {
  protected:
    void SetUp() override { directory = make_temp_directory(); }
    void TearDown() override { remove_tree(directory); }
    std::string directory;
};

TEST_F(TerminationInDirectory, NormalEndWritesNothingAndClosesOpenFiles)
{
    std::string dir = directory;
    ChildResult result = run_in_child([dir] {
        redirected_run();
        if (chdir(dir.c_str()) != 0) _exit(child_cannot_run);
        open_for_output("OPEN.TXT", 3);
        write_text(3, "still buffered", true);
        end_program();
    });
    EXPECT_TRUE(result.exited_with(0)) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_whole_file(directory + "/OPEN.TXT"), "still buffered\r\n");
}

// The termination closes every channel first; a channel that fails there is
// reported like any other error, naming the line that started the stop,
// and the termination runs again to its end. A device is written in place,
// so its buffer goes out at the stop.
TEST_F(TerminationInDirectory, FailureWhileClosingIsReportedAndTheEndCompletes)
{
    std::string dir = directory;
    ChildResult result = run_in_child([dir] {
        redirected_run();
        install_signal_handlers();
        if (chdir(dir.c_str()) != 0 || symlink("/dev/full", "ZOV-NET.APP") != 0)
            _exit(child_cannot_run);
        line_checkpoint(2370);
        open_for_output("ZOV-NET.APP", 1);
        line_checkpoint(2380);
        write_text(1, std::string(100, 'a'), true);
        raise_run_time_error(error_illegal_function_call);
    });
    EXPECT_TRUE(result.exited_with(exit_fatal_error)) << result.describe();
    std::regex two_reports("\r\nIllegal function call in line 2380 of module ZOV-NET  at address "
                           "[0-9A-F:]{9}\r\n"
                           "\r\nDisk full in line 2380 of module ZOV-NET  at address "
                           "[0-9A-F:]{9}\r\n");
    EXPECT_TRUE(std::regex_match(result.out, two_reports)) << result.describe();
}

// A stop while a file is being written leaves the older file as it was and
// no trace of the new one.
TEST_F(TerminationInDirectory, ErrorStopKeepsTheOlderFile)
{
    write_whole_file(directory + "/ZOV-NET.APP", "an older application\r\n");
    std::string dir = directory;
    ChildResult result = run_in_child([dir] {
        redirected_run();
        if (chdir(dir.c_str()) != 0) _exit(child_cannot_run);
        line_checkpoint(2370);
        open_for_output("ZOV-NET.APP", 1);
        line_checkpoint(2380);
        write_text(1, std::string(2 * channel_buffer_size, 'a'), true);
        raise_run_time_error(error_illegal_function_call);
    });
    EXPECT_TRUE(result.exited_with(exit_fatal_error)) << result.describe();
    EXPECT_EQ(read_whole_file(directory + "/ZOV-NET.APP"), "an older application\r\n");
    EXPECT_EQ(directory_names(directory), std::vector<std::string>{"ZOV-NET.APP"});
}

TEST_F(TerminationInDirectory, SignalWaitsWhileTheApplicationFileIsWritten)
{
    std::string dir = directory;
    ChildResult result = run_in_child([dir] {
        redirected_run();
        if (chdir(dir.c_str()) != 0) _exit(child_cannot_run);
        defer_termination_between(line_open_application_file, line_close_files);
        line_checkpoint(2370);
        open_for_output("ZOV-NET.APP", 1);
        pending_termination_signal = SIGTERM;
        for (int line = 2380; line <= 2680; line += 10) {
            line_checkpoint(line);
            write_text(1, "line " + std::to_string(line), true);
        }
        line_checkpoint(2720);
        close_all();
        write_side("file closed\n");
        line_checkpoint(2730);
        write_side("still running\n");
    });
    EXPECT_TRUE(result.killed_by(SIGTERM)) << result.describe();
    EXPECT_EQ(result.side, "file closed\n");
    std::string file = read_whole_file(directory + "/ZOV-NET.APP");
    EXPECT_EQ(file.substr(file.size() - 11), "line 2680\r\n");
}

// A termination signal while files are open: a FIFO's reader gets what was
// buffered, a regular file that was not finished is never put in place of
// the older one; the signal is raised again at the end.
TEST_F(TerminationInDirectory, SignalWritesOutFifosDiscardsUnfinishedFilesAndIsRaisedAgain)
{
    write_whole_file(directory + "/OTHER.TXT", "older");
    std::string fifo = directory + "/PIPE.TXT";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string dir = directory;
    ChildResult result = run_in_child([dir] {
        redirected_run();
        if (chdir(dir.c_str()) != 0) _exit(child_cannot_run);
        open_for_output("OTHER.TXT", 2);
        write_text(2, "unfinished", false);
        open_for_output("PIPE.TXT", 3);
        write_text(3, "kept", false);
        line_checkpoint(100);
        pending_termination_signal = SIGHUP;
        line_checkpoint(110);
        write_side("still running\n");
    });
    EXPECT_TRUE(result.killed_by(SIGHUP)) << result.describe();
    EXPECT_EQ(result.side, "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(drain(reader), "kept");
    close(reader);
    EXPECT_EQ(read_whole_file(directory + "/OTHER.TXT"), "older");
    EXPECT_EQ(directory_names(directory), (std::vector<std::string>{"OTHER.TXT", "PIPE.TXT"}));
}

TEST(StartUpFailure, ReportOnOutputOneLineOnErrorStatusOne)
{
    ChildResult result = run_in_child([] {
        redirected_run();
        start_up_failure("Error during run-time initialization",
                         "TERM is not set: set it to the name of your terminal, e.g. xterm");
    });
    EXPECT_TRUE(result.exited_with(exit_fatal_error)) << result.describe();
    EXPECT_EQ(result.out, "\r\nError during run-time initialization\r\n");
    EXPECT_EQ(result.err,
              "zov-net: TERM is not set: set it to the name of your terminal, e.g. xterm\n");
}

// The address part of a report names the failing call site the same way in
// every run, though the program is loaded at a different place each time.
constexpr const char fixed_site_variable[] = "ZOV_TEST_RAISE_AT_FIXED_SITE";

[[gnu::noinline]] void raise_at_first_site()
{
    raise_run_time_error(error_device_io);
}

// A different error number keeps an optimising build from folding the two
// sites into one function.
[[gnu::noinline]] void raise_at_second_site()
{
    raise_run_time_error(error_disk_full);
}

std::string address_of_run(const char* site)
{
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=ReportAddress.SameFromRunToRun";
    std::string variable = std::string(fixed_site_variable) + "=" + site;
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.push_back(*entry);
    environment.push_back(variable.data());
    environment.push_back(nullptr);
    int output[2];
    if (pipe(output) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    char* arguments[] = {program.data(), filter.data(), nullptr};
    pid_t child = -1;
    int spawned =
        posix_spawn(&child, program.c_str(), &actions, nullptr, arguments, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    close(output[0]);
    if (spawned != 0) return {};
    int status = 0;
    waitpid(child, &status, 0);
    std::smatch found;
    if (!std::regex_search(text, found, std::regex("at address ([0-9A-F]{4}:[0-9A-F]{4})\r\n")))
        return "no report in: " + text;
    return found[1];
}

TEST(ReportAddress, SameFromRunToRun)
{
    if (const char* site = std::getenv(fixed_site_variable)) {
        redirected_run();
        try {
            line_checkpoint(10);
            if (std::string(site) == "first") raise_at_first_site();
            raise_at_second_site();
        } catch (const Stop& stop) {
            exit_for_stop(run_end_steps(stop));
        }
    }
    std::string first = address_of_run("first");
    EXPECT_EQ(first.size(), 9u) << first;
    EXPECT_EQ(address_of_run("first"), first);
    std::string second = address_of_run("second");
    EXPECT_EQ(address_of_run("second"), second);
    EXPECT_NE(first, second);
}

} // namespace

namespace {

int files_runs = 0;
bool signalled = false;

} // namespace

// The end steps run in their order whatever order the parts added them in;
// a step that raises a stop has it reported and merged (an error makes the
// run end as one, a signal ends the process by it) and is run again, and
// the steps after it still run.
TEST(EndSteps, RunInTheirOrderAndAFailingStepIsReportedAndRunAgain)
{
    ChildResult result = run_in_child([] {
        redirected_run();
        if (!install_signal_handlers().empty()) _exit(child_cannot_run);
        add_end_step({EndOrder::record, [](Stop& stop) {
                          write_side(" record:" + std::to_string(static_cast<int>(stop.kind)) +
                                     ":" + std::to_string(stop.signal));
                      }});
        add_end_step({EndOrder::closing, [](Stop&) {
                          write_side("closing");
                          // A termination signal in a step's wait.
                          if (!signalled) {
                              signalled = true;
                              raise(SIGTERM); // recorded by the handler
                              take_termination_signal();
                          }
                      }});
        add_end_step({EndOrder::files, [](Stop&) {
                          write_side(" files");
                          if (++files_runs == 1) raise_run_time_error(error_disk_full);
                      }});
        end_program();
    });
    EXPECT_TRUE(result.killed_by(SIGTERM)) << result.describe();
    EXPECT_EQ(result.side, "closingclosing files files record:1:15");
    EXPECT_NE(result.out.find("Disk full in module ZOV-NET "), std::string::npos) << result.out;
}

// The crash report's log line writes its moment without the C library: it
// must say what gmtime says, across leap days, century years and the ends
// of months and years.
TEST(CrashLogMoment, SaysWhatTheCalendarSays)
{
    auto expected = [](int64_t seconds) {
        time_t when = static_cast<time_t>(seconds);
        struct tm parts {};
        gmtime_r(&when, &parts);
        char text[32];
        size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
        return std::string(text, length);
    };
    auto formatted = [](int64_t seconds) {
        char text[utc_moment_length];
        format_utc_moment(seconds, text);
        return std::string(text, utc_moment_length);
    };
    const int64_t named[] = {
        0,            // 1970-01-01T00:00:00Z
        951782400,    // 2000-02-29, a leap day of a century divisible by 400
        951868799,    // its last second
        4107542400,   // 2100-03-01, after a century year without a leap day
        1798675199,   // 2026-12-31T23:59:59Z
        1798675200,   // 2027-01-01T00:00:00Z
        253402300799, // 9999-12-31T23:59:59Z
    };
    for (int64_t seconds : named)
        EXPECT_EQ(formatted(seconds), expected(seconds)) << seconds;
    // Every day of four centuries, at a second that moves through the day.
    for (int64_t day = 0; day < 146097; ++day) {
        int64_t seconds = day * 86400 + (day * 7919) % 86400;
        ASSERT_EQ(formatted(seconds), expected(seconds)) << seconds;
    }
}
