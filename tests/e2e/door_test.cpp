// Door mode end to end: a BBS caller over a real loopback TCP connection,
// the socket named in a door32.sys or the connection on standard I/O
// through socat, rendered by the CTerm client.
#include "door_call.h"
#include "flow_facts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The example answers as a telnet client sends them: each line ended by the
// client's Enter (CR LF or CR NUL).
std::string example_answers(std::string_view line_end, char agreement = 'Y')
{
    std::string text = file_text(ZOV_SOURCE_DIR "/doc/example-answers.txt");
    while (!text.empty() && (text.back() == '\n' || text.back() == 'Y'))
        text.pop_back();
    std::string keys;
    for (char c : text) {
        if (c == '\n')
            keys += line_end;
        else
            keys += c;
    }
    keys += line_end;
    return keys + agreement;
}

const std::string golden_application = ZOV_GOLDEN_DIR "/application_file/realistic.app";

struct EndingCase {
    const char* name;
    bool standard_io;
    std::string_view line_end;
    char agreement;
    bool saved;
};

// Both endings, on the socket and on standard I/O, with both telnet line ends.
TEST(DoorCall, EndsWithTheApplicationSavedOrDeclined)
{
    const EndingCase cases[] = {
        {"socket, CR LF, agreed", false, "\r\n", 'Y', true},
        {"socket, CR NUL, declined", false, std::string_view("\r\0", 2), 'n', false},
        {"standard I/O, CR NUL, agreed", true, std::string_view("\r\0", 2), 'y', true},
        {"standard I/O, CR LF, declined", true, "\r\n", 'N', false},
    };
    for (const EndingCase& ending : cases) {
        SCOPED_TRACE(ending.name);
        e2e::DoorCallOptions options;
        options.standard_io = ending.standard_io;
        e2e::DoorCall call(options);
        ASSERT_TRUE(call.started()) << call.stderr_output();
        ASSERT_TRUE(call.wait_for_text("Press Enter")) << call.stderr_output();
        call.send(example_answers(ending.line_end, ending.agreement));
        e2e::ExitStatus status = call.wait_exit();
        EXPECT_TRUE(status.exited && status.code == 0) << status.describe() << call.stderr_output();
        EXPECT_FALSE(call.screen().contains("Redo from start"));
        // The file keeps the agreement key as typed.
        std::string expected = file_text(golden_application);
        expected[expected.rfind("[Y]") + 1] = ending.agreement;
        if (ending.saved) {
            EXPECT_EQ(call.node().read("ZOV-NET.APP"), expected);
        } else {
            EXPECT_FALSE(call.node().exists("ZOV-NET.APP"));
        }
        EXPECT_EQ(call.screen().stray_controls(), 0);
    }
}

} // namespace

namespace {

// A caller who drops the line in the middle of an answer ends the run as a
// terminal hang-up does, at once and without a file: a reset (SO_LINGER 0)
// and an orderly close on the socket, and a reset through socat.
TEST(DoorCall, HangUpMidAnswerEndsTheRunWithoutAFile)
{
    struct HangUp {
        const char* name;
        bool standard_io;
        bool reset;
    };
    const HangUp cases[] = {
        {"socket, reset", false, true},
        {"socket, closed", false, false},
        {"standard I/O, reset", true, true},
    };
    for (const HangUp& hang_up : cases) {
        SCOPED_TRACE(hang_up.name);
        e2e::DoorCallOptions options;
        options.standard_io = hang_up.standard_io;
        e2e::DoorCall call(options);
        ASSERT_TRUE(call.wait_for_text("Press Enter")) << call.stderr_output();
        call.send(std::string(static_cast<size_t>(information_pauses()), '\r') + "Ran");
        ASSERT_TRUE(call.wait_for_text("Ran"));
        ASSERT_TRUE(call.wait_until_idle());
        if (hang_up.reset)
            call.hang_up();
        else
            call.close_connection();
        e2e::ExitStatus status = call.wait_exit();
        ASSERT_TRUE(status.exited);
        // Through socat the status is socat's own.
        if (!hang_up.standard_io) {
            EXPECT_EQ(status.signal, SIGHUP) << status.describe();
        }
        EXPECT_FALSE(call.node().exists("ZOV-NET.APP"));
    }
}

} // namespace
