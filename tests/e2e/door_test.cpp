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
        // The closing screen stays for a key.
        ASSERT_TRUE(call.wait_for_text(ending.saved ? "Application Form Completed"
                                                    : "Application Form Incomplete"));
        ASSERT_TRUE(call.wait_until_idle());
        call.send(" ");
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

namespace {

// Types the information pauses away, so that the next keys answer the first
// question; waits until the program takes keys again.
void reach_first_question(e2e::DoorCall& call)
{
    ASSERT_TRUE(call.wait_for_text("Press Enter")) << call.stderr_output();
    call.send(std::string(static_cast<size_t>(information_pauses()), '\r'));
    ASSERT_TRUE(call.wait_until_idle());
}

// The first question's row, where the answer is echoed.
std::string answer_row(e2e::DoorCall& call)
{
    e2e::CtermScreen& screen = call.screen();
    return screen.row_text(screen.cursor_row());
}

// In door mode Ctrl+C and telnet's interrupt and break commands are
// Ctrl+Break: the run stops with *Break*, waits for a key and ends with 130.
TEST(DoorCall, CtrlCAndTelnetInterruptsAreCtrlBreak)
{
    struct BreakCase {
        const char* name;
        std::string bytes;
    };
    const BreakCase cases[] = {
        {"Ctrl+C", "\x03"},
        {"IAC IP", "\xff\xf4"},
        {"IAC BRK", "\xff\xf3"},
    };
    for (const BreakCase& key : cases) {
        SCOPED_TRACE(key.name);
        e2e::DoorCall call;
        reach_first_question(call);
        call.send("Ra" + key.bytes);
        ASSERT_TRUE(call.wait_for_text("Hit any key to return to system"));
        EXPECT_TRUE(call.screen().contains("*Break*"));
        call.send("x");
        e2e::ExitStatus status = call.wait_exit();
        EXPECT_EQ(status.code, 130) << status.describe();
        EXPECT_FALSE(call.node().exists("ZOV-NET.APP"));
    }
}

// Typed control codes reach the screen only as glyphs: in CTerm's doorway
// mode as NUL and the code, for a client without it as ASCII look-alikes;
// never as a control byte the client would act on.
TEST(DoorCall, TypedControlCodesAreShownAsGlyphs)
{
    // Ctrl+A, D, O, P, Q, S, V, W, X, Y, Z type their codes.
    const std::string controls = "\x01\x04\x0f\x10\x11\x13\x16\x17\x18\x19\x1a";
    for (bool cterm : {true, false}) {
        SCOPED_TRACE(cterm ? "CTerm" : "VT100");
        e2e::DoorCallOptions options;
        options.cterm = cterm;
        e2e::DoorCall call(options);
        reach_first_question(call);
        size_t before = call.raw_output().size();
        call.send("<" + controls + ">");
        ASSERT_TRUE(call.wait_for_text(">"));
        ASSERT_TRUE(call.wait_until_idle());
        std::string echo = call.raw_output().substr(before);
        if (cterm) {
            EXPECT_TRUE(call.screen().doorway_mode());
            EXPECT_NE(answer_row(call).find("<☺♦☼►◄‼▬↨↑↓→>"), std::string::npos)
                << answer_row(call);
            EXPECT_NE(echo.find(std::string("\0\x01\0\x04", 4)), std::string::npos);
        } else {
            EXPECT_FALSE(call.screen().doorway_mode());
            EXPECT_EQ(echo.find('\0'), std::string::npos);
        }
        // A control byte goes only as the second of a doorway pair.
        for (size_t at = echo.find_first_of(controls); at != std::string::npos;
             at = echo.find_first_of(controls, at + 1))
            EXPECT_TRUE(cterm && at > 0 && echo[at - 1] == '\0') << at;
        EXPECT_EQ(call.screen().stray_controls(), 0);
    }
}

// The editing keys as each BBS client sends them (a client other than CTerm
// sends 127 for Backspace): one edit script per client, the same result.
TEST(DoorCall, EditingKeysInEveryClientsForm)
{
    struct Forms {
        const char* client;
        bool cterm;
        std::string home, end, left, insert, backspace, del;
    };
    const Forms clients[] = {
        {"SyncTERM", true, "\x1b[H", "\x1b[K", "\x1b[D", "\x1b[@", "\x08", "\x7f"},
        {"SyncTERM doorway", true, std::string("\0\x47", 2), std::string("\0\x4f", 2),
         std::string("\0\x4b", 2), std::string("\0\x52", 2), "\x08", std::string("\0\x53", 2)},
        {"PuTTY", false, "\x1b[1~", "\x1b[4~", "\x1b[D", "\x1b[2~", "\x7f", "\x1b[3~"},
        {"telnet in xterm", false, "\x1bOH", "\x1bOF", "\x1bOD", "\x1b[2~", "\x7f", "\x1b[3~"},
    };
    for (const Forms& forms : clients) {
        SCOPED_TRACE(forms.client);
        e2e::DoorCallOptions options;
        options.cterm = forms.cterm;
        e2e::DoorCall call(options);
        reach_first_question(call);
        // "World", then "Hi " inserted at the start, "!" at the end; a
        // Backspace and a Delete before the last two characters.
        call.send("World" + forms.home + forms.insert + "Hi " + forms.end + "!" + forms.left +
                  forms.left + forms.backspace + forms.del);
        ASSERT_TRUE(call.wait_until_idle());
        EXPECT_NE(answer_row(call).find("Hi Wor!"), std::string::npos) << answer_row(call);
    }
}

// Telnet commands and negotiation between the keys are taken out; an option
// the door does not perform is refused, and a window size change is taken.
TEST(DoorCall, TelnetNegotiationMixedIntoTheKeys)
{
    e2e::DoorCall call;
    reach_first_question(call);
    size_t before = call.raw_output().size();
    using namespace std::string_literals;
    call.send("Ra"s + "\xff\xfb\x18"s +                        // IAC WILL TERMINAL-TYPE
              "n"s + "\xff\xf1"s +                             // IAC NOP
              "d"s + "\xff\xfa\x1f\x00\x50\x00\x19\xff\xf0"s + // NAWS 80x25
              "\xff\xfd\x05"s +                                // IAC DO STATUS
              "y"s);
    ASSERT_TRUE(call.wait_until_idle());
    EXPECT_NE(answer_row(call).find("Randy"), std::string::npos) << answer_row(call);
    std::string answers = call.raw_output().substr(before);
    EXPECT_NE(answers.find("\xff\xfe\x18"), std::string::npos); // DONT TERMINAL-TYPE
    EXPECT_NE(answers.find("\xff\xfc\x05"), std::string::npos); // WONT STATUS
}

// Without a socket or terminal of its own a door cannot start: a clear line
// on standard error, exit status 1, nothing sent to the caller.
TEST(DoorCall, UnusableDropFileOrHandleIsAClearError)
{
    struct Refusal {
        const char* name;
        std::string file;
        std::string content;
        std::string message;
    };
    const Refusal cases[] = {
        {"serial port", "door32.sys",
         "1\r\n5\r\n38400\r\nBBS\r\n1\r\nJohn\r\nJC\r\n10\r\n60\r\n1\r\n1\r\n", "serial port"},
        {"handle not a socket", "door32.sys", e2e::door32_sys(0), "handle 0 is not a socket"},
        {"not a drop file's content", "DOOR.SYS", "COM1:\r\n", "DOOR.SYS"},
        {"not a drop file's name", "node.txt", "2\r\n5\r\n", "door32.sys or DOOR.SYS"},
    };
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        e2e::DoorCallOptions options;
        options.drop_file_name = refusal.file;
        options.drop_content = refusal.content;
        e2e::DoorCall call(options);
        e2e::ExitStatus status = call.wait_exit();
        EXPECT_EQ(status.code, 1) << status.describe();
        EXPECT_NE(call.stderr_output().find(refusal.message), std::string::npos)
            << call.stderr_output();
        EXPECT_EQ(call.stderr_output().rfind("zov-net: ", 0), 0u) << call.stderr_output();
        EXPECT_EQ(call.raw_output(), "");
    }
}

// A remote caller hears nothing from the BBS machine: SDL is never loaded.
TEST(DoorCall, PlaysNothingLocally)
{
    e2e::DoorCall call;
    reach_first_question(call);
    std::ifstream maps("/proc/" + std::to_string(call.program()) + "/maps");
    std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("libSDL2"), std::string::npos);
}

// CTerm has no cursor shapes: insert mode shows as the cell under the
// cursor in reverse colours, and no shape sequence is ever sent.
TEST(DoorCall, InsertModeShowsAsAReverseCell)
{
    e2e::DoorCall call;
    reach_first_question(call);
    call.send("ab\x1b[D");
    ASSERT_TRUE(call.wait_until_idle());
    e2e::CtermScreen& screen = call.screen();
    int row = screen.cursor_row();
    int column = screen.cursor_column();
    uint8_t overwrite = screen.cell(row, column).attribute;
    call.send("\x1b[@"); // Insert
    ASSERT_TRUE(call.wait_until_idle());
    uint8_t insert = screen.cell(row, column).attribute;
    EXPECT_EQ(insert, uint8_t((overwrite & 0x80) | (overwrite & 7) << 4 | (overwrite >> 4 & 7)));
    call.send("\x1b[@");
    ASSERT_TRUE(call.wait_until_idle());
    EXPECT_EQ(screen.cell(row, column).attribute, overwrite);
    EXPECT_EQ(call.raw_output().find(" q"), std::string::npos);
}

// A caller whose client stops reading cannot hold the door: with its output
// stuck the program still waits in its one poll and ends at a signal.
TEST(DoorCall, CallerWhoStopsReadingDoesNotBlockTheDoor)
{
    e2e::DoorCallOptions options;
    options.small_buffers = true;
    e2e::DoorCall call(options);
    ASSERT_TRUE(call.wait_for_text("Press Enter"));
    call.stop_reading();
    // Each Enter draws a screen, far more than the connection holds.
    call.send(std::string(static_cast<size_t>(information_pauses()), '\r'));
    ASSERT_TRUE(call.wait_until_output_stuck());
    kill(call.program(), SIGTERM);
    e2e::ExitStatus status = call.wait_exit();
    EXPECT_EQ(status.signal, SIGTERM) << status.describe();
}

} // namespace
