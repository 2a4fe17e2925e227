// A crash during a door call, end to end: the low-level failure report goes
// to the caller (never to the BBS's own output), and the call's log line
// says it crashed, as every other ending leaves its line.
#include "door_call.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {
namespace {

constexpr int crash_status = 255;

// The wall clock as the crash line reads it (time() may lag it by a tick).
std::string now_utc()
{
    timespec clock{};
    clock_gettime(CLOCK_REALTIME, &clock);
    time_t now = clock.tv_sec;
    struct tm parts {};
    gmtime_r(&now, &parts);
    char text[32];
    size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, length);
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The value of a field (name=value, a quoted value without its quotes).
std::string field(const std::string& line, std::string_view name)
{
    size_t at = line.find(" " + std::string(name) + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    return line.substr(at, line.find(' ', at) - at);
}

struct CrashCase {
    const char* label;
    int signal_number;
    const char* code;
    const char* text;
};

const CrashCase crash_cases[] = {
    {"segmentation fault", SIGSEGV, "R6015", "unexpected interrupt"},
    {"bus error", SIGBUS, "R6015", "unexpected interrupt"},
    {"abort", SIGABRT, "R6015", "unexpected interrupt"},
    {"arithmetic fault", SIGFPE, "R6003", "integer divide by 0"},
};

std::string report_of(const CrashCase& c)
{
    return std::string("\r\nrun-time error ") + c.code + "\r\n- " + c.text + "\r\n";
}

std::string reason_of(const CrashCase& c)
{
    return std::string("run-time error ") + c.code + " - " + c.text;
}

// A caller on the socket and one on standard I/O, each crashed at the first
// screen by every crash signal: the report is the last thing the caller
// gets, after the screen was given back; nothing goes to the BBS's output;
// the log has the call's one line, outcome crash, with the moment it came.
TEST(DoorCrash, ReportGoesToTheCallerAndTheLogSaysCrash)
{
    for (bool standard_io : {false, true}) {
        for (const CrashCase& c : crash_cases) {
            SCOPED_TRACE(std::string(c.label) + (standard_io ? ", standard I/O" : ", socket"));
            TempDir logs;
            DoorCallOptions options;
            options.standard_io = standard_io;
            // socat may end on its child's end before it has passed on the
            // child's last bytes: the connection is the door's own here.
            options.standard_io_on_connection = true;
            options.args = {"--log", logs.file("calls.log").string()};
            if (!standard_io) options.bbs_output_name = "bbs-output";
            DoorCall call(options);
            ASSERT_TRUE(call.wait_for_text("Press Enter To Continue!"));
            ASSERT_TRUE(call.wait_until_idle());
            std::string before = now_utc();
            ASSERT_EQ(kill(call.program(), c.signal_number), 0);
            ExitStatus status = call.wait_exit();
            std::string after = now_utc();
            EXPECT_EQ(status.shell_status(), crash_status) << status.describe();

            const std::string& raw = call.raw_output();
            // The give-back ends by showing the cursor; the report follows.
            std::string ending = "\x1b[?25h" + report_of(c);
            ASSERT_GE(raw.size(), ending.size());
            EXPECT_EQ(raw.substr(raw.size() - ending.size()), ending);
            if (!standard_io) {
                EXPECT_EQ(call.node().read("bbs-output"), "");
            }

            std::vector<std::string> lines = lines_of(logs.read("calls.log"));
            ASSERT_EQ(lines.size(), 1u) << logs.read("calls.log");
            const std::string& line = lines[0];
            EXPECT_EQ(line.rfind("zov-net: start=", 0), 0u) << line;
            EXPECT_EQ(field(line, "node"), "3") << line;
            EXPECT_EQ(field(line, "caller"), "John Caller") << line;
            EXPECT_EQ(field(line, "outcome"), "crash") << line;
            EXPECT_EQ(field(line, "reason"), reason_of(c)) << line;
            EXPECT_EQ(field(line, "file"), "") << line;
            std::string end = field(line, "end");
            EXPECT_LE(before, end) << line;
            EXPECT_LE(end, after) << line;
            EXPECT_LE(field(line, "start"), end) << line;
            EXPECT_EQ(line.back(), '"') << "one line, ended";
        }
    }
}

// A crash after the application was saved: the file stays whole where the
// call put it, and the line names it. Without --log the line goes to
// standard error, which here is apart from the caller.
TEST(DoorCrash, AfterTheSaveTheLineNamesTheFile)
{
    DoorCall call;
    answer_everything(call, 'Y');
    ASSERT_TRUE(call.wait_until_idle());
    ASSERT_TRUE(call.node().exists("ZOV-NET.APP"));
    std::string saved = call.node().read("ZOV-NET.APP");
    ASSERT_EQ(kill(call.program(), SIGSEGV), 0);
    ExitStatus status = call.wait_exit();
    EXPECT_EQ(status.shell_status(), crash_status) << status.describe();
    EXPECT_EQ(call.node().read("ZOV-NET.APP"), saved);
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(call.stderr_output()))
        if (line.rfind("zov-net: start=", 0) == 0) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << call.stderr_output();
    EXPECT_EQ(field(lines[0], "outcome"), "crash") << lines[0];
    std::string file = field(lines[0], "file");
    EXPECT_GE(file.size(), std::string_view("/ZOV-NET.APP").size()) << lines[0];
    EXPECT_EQ(file.substr(file.rfind('/')), "/ZOV-NET.APP") << lines[0];
}

} // namespace
} // namespace e2e
