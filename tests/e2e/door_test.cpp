// Door mode end to end: a BBS caller over a real loopback TCP connection,
// the socket named in a door32.sys or the connection on standard I/O
// through socat, rendered by the CTerm client.
#include "door_call.h"
#include "flow_facts.h"
#include "host/host_internal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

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
        ASSERT_TRUE(call.wait_until_idle()); // a key pressed once the prompt is read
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
        options.client = cterm ? e2e::ClientKind::cterm : e2e::ClientKind::vt100;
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
        options.client = forms.cterm ? e2e::ClientKind::cterm : e2e::ClientKind::vt100;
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

    // A window of 80x24 reported on the way: the screen is drawn again for
    // it, without a 25th row.
    before = call.raw_output().size();
    call.send("\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0"s);
    ASSERT_TRUE(call.wait_until_idle());
    std::string redraw = call.raw_output().substr(before);
    EXPECT_NE(redraw.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(redraw.find("\x1b[25H"), std::string::npos);
    EXPECT_NE(call.screen().row_text(call.screen().cursor_row()).find("Randy"), std::string::npos);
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
        {"handle not a socket", "door32.sys", e2e::door32_sys(0),
         "door32.sys: handle 0 is not a socket; a connected stream socket is needed\n"},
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

namespace {

// The control sequences of the door's output outside the ANSI-BBS
// repertoire a BBS client takes; empty when there are none.
std::vector<std::string> sequences_outside_the_repertoire(std::string_view raw)
{
    const std::vector<std::string_view> modes = {"?7", "?25", "=255"};
    std::vector<std::string> outside;
    for (size_t at = raw.find('\x1b'); at != std::string_view::npos;
         at = raw.find('\x1b', at + 1)) {
        if (at + 1 >= raw.size() || raw[at + 1] != '[') {
            outside.emplace_back(raw.substr(at, 2));
            continue;
        }
        size_t end = raw.find_first_of(
            "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~", at + 2);
        if (end == std::string_view::npos) break;
        std::string_view parameters = raw.substr(at + 2, end - at - 2);
        char final = raw[end];
        bool taken = false;
        switch (final) {
        case 'm': {
            taken = true;
            std::string list(parameters);
            std::stringstream items(list);
            for (std::string item; std::getline(items, item, ';');) {
                int value = item.empty() ? 0 : std::stoi(item);
                bool known = value == 0 || value == 1 || value == 5 ||
                             (value >= 30 && value <= 37) || (value >= 40 && value <= 47);
                taken = taken && known;
            }
            break;
        }
        case 'H':
        case 'K':
        case 'r':
        case 'C':
        case 'D':
            taken = parameters.find_first_not_of("0123456789;") == std::string_view::npos;
            break;
        case 'J':
            taken = parameters == "2";
            break;
        case 'n':
            taken = parameters == "6";
            break;
        case 'c':
            taken = parameters.empty();
            break;
        case 'h':
        case 'l':
            taken = std::find(modes.begin(), modes.end(), parameters) != modes.end();
            break;
        default:
            break;
        }
        if (!taken) outside.emplace_back(raw.substr(at, end - at + 1));
        at = end;
    }
    return outside;
}

// A whole run as an 80x24 CTerm client (NAWS), and a run with the key row on
// the 25th row drawn to its last cell: only the ANSI-BBS repertoire goes
// out, the last column never scrolls the screen, and the client gets its
// modes back at the end.
TEST(DoorCall, WholeRunInTheBbsRepertoireWithTheClientGivenBack)
{
    for (int rows : {24, 25}) {
        SCOPED_TRACE(rows);
        e2e::DoorCallOptions options;
        options.rows = rows;
        e2e::DoorCall call(options);
        reach_first_question(call);
        EXPECT_FALSE(call.screen().autowrap()); // while the door runs
        // The key row (Ctrl+T) fills the last row, to its last cell on a
        // 25-row screen; nothing moves up.
        int scrolled = call.screen().scrolled_lines();
        std::string title = call.screen().row_text(1);
        call.send("\x14");
        ASSERT_TRUE(call.wait_until_idle());
        EXPECT_EQ(call.screen().scrolled_lines(), scrolled);
        EXPECT_EQ(call.screen().row_text(1), title);
        if (rows == 25) {
            EXPECT_NE(call.screen().row_text(25), "");
        }
        call.send("\x14");
        std::string answers = example_answers("\r\n");
        call.send(answers.substr(static_cast<size_t>(information_pauses()) * 2));
        ASSERT_TRUE(call.wait_for_text("Application Form Completed"));
        ASSERT_TRUE(call.wait_until_idle());
        call.send(" "); // the closing screen stays for a key
        e2e::ExitStatus status = call.wait_exit();
        EXPECT_TRUE(status.exited && status.code == 0) << status.describe() << call.stderr_output();
        EXPECT_EQ(call.node().read("ZOV-NET.APP"), file_text(golden_application));
        std::string display;
        for (size_t at = 0; at < call.raw_output().size(); ++at) {
            // Telnet's commands are not the screen's.
            if (call.raw_output()[at] == '\xff') {
                at += 2;
                continue;
            }
            display += call.raw_output()[at];
        }
        EXPECT_EQ(sequences_outside_the_repertoire(display), std::vector<std::string>{});
        EXPECT_EQ(call.screen().stray_controls(), 0);
        EXPECT_FALSE(call.screen().doorway_mode());
        EXPECT_TRUE(call.screen().autowrap());
        EXPECT_TRUE(call.screen().cursor_visible());
        std::string tail = display.substr(display.rfind("\x1b[0m"));
        EXPECT_NE(tail.find("\x1b[?7h"), std::string::npos);
        EXPECT_NE(tail.find("\x1b[=255l"), std::string::npos);
    }
}

} // namespace

namespace {

// The renderer's frame for a BBS client writes the last cell of the last
// row. With autowrap off, as the door sets it, CTerm does not scroll there;
// fTelnet cannot turn autowrap off and wraps at once, so for a client like
// it the cell is put in from the column before.
TEST(DoorRender, LastCellOfTheLastRowDoesNotScrollTheClient)
{
    Frame frame;
    for (int column = 1; column <= frame_width; ++column) {
        frame.cells[0][column - 1] = FrameCell{'T', 0x1F};
        frame.cells[frame_height - 1][column - 1] = FrameCell{'L', 0x4E};
    }
    frame.cells[frame_height - 1][frame_width - 1] = FrameCell{'X', 0x4E};
    struct Case {
        const char* name;
        e2e::ClientKind client;
        bool autowrap_off_sent;
        bool last_cell_scrolls; // the renderer knows the client wraps at once
        bool scrolls;
    };
    const Case cases[] = {
        {"CTerm, autowrap off", e2e::ClientKind::cterm, true, false, false},
        {"CTerm, autowrap on", e2e::ClientKind::cterm, false, false, true},
        {"fTelnet, written as any cell", e2e::ClientKind::ftelnet, true, false, true},
        {"fTelnet, put in from the left", e2e::ClientKind::ftelnet, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Renderer state;
        state.traits = RenderTraits{ColourDepth::ansi_bbs, CursorStyle::reverse_cell,
                                    GlyphSet::cp437, true, false};
        state.traits.last_cell_scrolls = c.last_cell_scrolls;
        invalidate_renderer(state, frame_height, frame_width);
        std::string bytes = render_frame(state, frame);
        e2e::CtermScreen screen;
        screen.client = c.client;
        screen.feed((c.autowrap_off_sent ? "\x1b[?7l" : "") + bytes);
        EXPECT_EQ(screen.scrolled_lines(), c.scrolls ? 1 : 0);
        EXPECT_EQ(screen.row_text(1) == std::string(frame_width, 'T'), !c.scrolls);
        int last_row = c.scrolls ? frame_height - 1 : frame_height;
        EXPECT_EQ(screen.row_text(last_row), std::string(frame_width - 1, 'L') + "X");
        EXPECT_EQ(screen.cell(last_row, frame_width).attribute, 0x4E);
        EXPECT_EQ(screen.cell(last_row, frame_width - 1).attribute, 0x4E);
    }
}

} // namespace

namespace {

// Runs a tmux command on the test's own server; its output.
std::string tmux(const std::string& server, const std::string& arguments)
{
    std::string command = "tmux -f /dev/null -L " + server + " " + arguments + " 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got = 0;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, got);
        pclose(pipe);
    }
    return output;
}

// The distribution's telnet client in a pane of 80x25 of a tmux server of
// the test's own, in the locale given, calling the door on loopback; the
// door takes the accepted socket as a door32.sys names it.
class TmuxTelnetCall {
  public:
    TmuxTelnetCall(const std::string& locale, const std::vector<std::string>& door_args)
        : server_("door-" + std::to_string(getpid()))
    {
        e2e::LoopbackListener listener;
        if (!listener.listening()) return;
        tmux("new-session -d -x 80 -y 25 -s call 'LANG=" + locale + " LC_ALL=" + locale +
             " TERM=xterm telnet 127.0.0.1 " + std::to_string(listener.port()) + "'");
        // The pane stays once telnet has ended, showing its last words.
        tmux("set-option -t call remain-on-exit on");
        int accepted = listener.accept_one(e2e::default_deadline);
        if (accepted < 0) return;
        constexpr int handle = 5;
        node_.write("door32.sys", e2e::door32_sys(handle));
        std::vector<std::string> argv = {ZOV_BINARY, "--door", node_.file("door32.sys").string()};
        argv.insert(argv.end(), door_args.begin(), door_args.end());
        program_ = e2e::spawn_with_socket(argv, accepted, handle, node_.path.string());
        close(accepted);
        // What the pane shows is looked at again each time the pane has new
        // output, which tmux copies into a pipe of the test's.
        if (pipe2(pane_, O_CLOEXEC) != 0) return;
        tmux("pipe-pane -t call -o 'cat > /proc/" + std::to_string(getpid()) + "/fd/" +
             std::to_string(pane_[1]) + "'");
    }
    ~TmuxTelnetCall()
    {
        tmux("kill-server");
        for (int fd : pane_)
            if (fd >= 0) close(fd);
    }
    TmuxTelnetCall(const TmuxTelnetCall&) = delete;
    TmuxTelnetCall& operator=(const TmuxTelnetCall&) = delete;

    bool started() const { return program_ > 0 && pane_[0] >= 0; }
    pid_t program() const { return program_; }
    const e2e::TempDir& node() const { return node_; }
    std::string tmux(const std::string& arguments) const { return ::tmux(server_, arguments); }
    std::string capture() const { return tmux("capture-pane -p -t call"); }
    // The pane's cursor, from 1.
    std::pair<int, int> cursor() const
    {
        std::string place = tmux("display-message -p -t call '#{cursor_y} #{cursor_x}'");
        int row = -1;
        int column = -1;
        std::sscanf(place.c_str(), "%d %d", &row, &column);
        return {row + 1, column + 1};
    }
    // Waits until the pane shows the text (or the predicate on the pane
    // holds), looking again at each new output of the pane.
    bool shows(std::string_view text) const
    {
        return holds([&](const std::string& pane) { return pane.find(text) != std::string::npos; });
    }
    bool holds(const std::function<bool(const std::string&)>& predicate) const
    {
        for (auto end = e2e::Clock::now() + e2e::default_deadline; e2e::Clock::now() < end;) {
            if (predicate(capture())) return true;
            pollfd entry{pane_[0], POLLIN, 0};
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - e2e::Clock::now());
            if (poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) break;
            char buffer[4096];
            if (read(pane_[0], buffer, sizeof buffer) <= 0) break;
        }
        return predicate(capture());
    }
    // Waits until the door sleeps in its wait for the caller's key.
    bool waits_for_a_key() const
    {
        constexpr int recheck_ms = 2;
        for (auto end = e2e::Clock::now() + e2e::default_deadline; e2e::Clock::now() < end;) {
            if (e2e::main_thread_asleep(program_)) return true;
            poll(nullptr, 0, recheck_ms);
        }
        return false;
    }
    void type(const std::string& text) const { tmux("send-keys -t call -l '" + text + "'"); }
    void press(const std::string& key) const { tmux("send-keys -t call " + key); }

  private:
    std::string server_;
    e2e::TempDir node_;
    pid_t program_ = -1;
    int pane_[2] = {-1, -1};
};

// The distribution's telnet client, in a tmux pane of 80x25, for one whole
// run: it negotiates, sends its window and its Enter, and shows the screens.
TEST(DoorCall, DistributionTelnetClientInTmuxForAWholeRun)
{
    TmuxTelnetCall call("C", {});
    ASSERT_TRUE(call.started()) << call.capture();
    ASSERT_TRUE(call.shows("Press Enter")) << call.capture();
    std::string text = file_text(ZOV_SOURCE_DIR "/doc/example-answers.txt");
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) call.type(line);
        if (line != "Y") call.press("Enter");
    }
    // The closing screen stays for a key, pressed once it is read.
    ASSERT_TRUE(call.shows("Application Form Completed"));
    ASSERT_TRUE(call.waits_for_a_key());
    call.press("Space");
    int status = e2e::wait_for_exit(call.program(), e2e::default_deadline);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(call.node().read("ZOV-NET.APP"), file_text(golden_application));
    EXPECT_TRUE(call.shows("Connection closed by foreign host"));
}

// The same telnet in a UTF-8 pane, which the door finds at the start, a key
// at a time as a person types: accented names keep the line where it is (a column per character, so
// the cursor stands right after the answer and Ctrl+U erases exactly the answer, the prompt's "("
// kept) and are stored as the PC's codes.
TEST(DoorCall, DistributionTelnetInAUtf8PaneTypesAccentedAnswers)
{
    TmuxTelnetCall call("C.UTF-8", {});
    ASSERT_TRUE(call.started()) << call.capture();
    ASSERT_TRUE(call.shows("Press Enter")) << call.capture();
    for (int pause = 0; pause < information_pauses(); ++pause)
        call.press("Enter");
    const std::string prompt = "What Is Your First name             :'(";
    ASSERT_TRUE(call.shows(prompt)) << call.capture();
    const std::pair<int, int> start = call.cursor();
    const int row = start.first;
    const int column = start.second;
    auto row_of_prompt = [&](const std::string& pane) {
        std::stringstream rows(pane);
        std::string line;
        for (int index = 1; std::getline(rows, line); ++index)
            if (index == row) return line;
        return std::string();
    };
    for (const char* letter : {"R", "e", "n", "\u00e9", "e"})
        call.type(letter);
    ASSERT_TRUE(call.holds([&](const std::string& pane) {
        return row_of_prompt(pane).find(prompt + "Ren\u00e9e") != std::string::npos;
    })) << call.capture();
    ASSERT_TRUE(call.holds([&](const std::string&) {
        return call.cursor() == std::make_pair(row, column + 5);
    })) << call.cursor().second;
    call.press("C-u");
    ASSERT_TRUE(call.holds([&](const std::string& pane) {
        std::string line = row_of_prompt(pane);
        return line.find(prompt) != std::string::npos &&
               line.find_last_not_of(' ') == line.find(prompt) + prompt.size() - 1;
    })) << call.capture();
    EXPECT_EQ(call.cursor(), std::make_pair(row, column));

    // The answers, the names accented, the rest as the example's.
    std::vector<std::string> names = {"Ren\u00e9e", "M\u00fcller", "Se\u00f1or Stra\u00dfe"};
    std::vector<std::string> stored = {"Ren\x82"
                                       "e",
                                       "M\x81ller",
                                       "Se\xa4or Stra\xe1"
                                       "e"};
    std::string expected = file_text(golden_application);
    std::stringstream lines(file_text(ZOV_SOURCE_DIR "/doc/example-answers.txt"));
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        if (number <= information_pauses()) continue;
        size_t name = static_cast<size_t>(number - information_pauses() - 1);
        if (name < names.size()) {
            for (size_t at = expected.find(line); at != std::string::npos;
                 at = expected.find(line, at + stored[name].size()))
                expected.replace(at, line.size(), stored[name]);
            line = names[name];
        }
        if (!line.empty()) call.type(line);
        if (line != "Y") call.press("Enter");
    }
    ASSERT_TRUE(call.shows("Application Form Completed")) << call.capture();
    ASSERT_TRUE(call.waits_for_a_key());
    call.press("Space");
    int status = e2e::wait_for_exit(call.program(), e2e::default_deadline);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(call.node().read("ZOV-NET.APP"), expected);
}

} // namespace

namespace {

// The drop files as ENiGMA writes them for a door on standard I/O: its
// door32.sys always names handle -1 and a fixed time left, its DOOR.SYS
// has 52 lines, COM1: and the caller's page length.
std::string enigma_door32_sys()
{
    return "2\r\n-1\r\n57600\r\nZOV Hub\r\n1\r\nJohn Caller\r\njcaller\r\n10\r\n546\r\n1\r\n3\r\n";
}

std::string enigma_door_sys()
{
    const char* lines[] = {"COM1:",
                           "57600",
                           "8",
                           "3",
                           "57600",
                           "Y",
                           "Y",
                           "Y",
                           "Y",
                           "John Caller",
                           "Anywhere",
                           "123-456-7890",
                           "123-456-7890",
                           "NOPE",
                           "10",
                           "4",
                           "12/30/26",
                           "15360",
                           "256",
                           "GR",
                           "25",
                           "N",
                           "1,2,3,4,5,6,7",
                           "1",
                           "01/01/99",
                           "1",
                           "Z",
                           "0",
                           "0",
                           "0",
                           "999999",
                           "01/01/80",
                           "X:\\MAIN\\",
                           "X:\\GEN\\",
                           "sysop",
                           "jcaller",
                           "00:05",
                           "Y",
                           "Y",
                           "Y",
                           "7",
                           "256",
                           "07/07/90",
                           "03:12",
                           "03:12",
                           "9999",
                           "0",
                           "0",
                           "0",
                           "None",
                           "0",
                           "0"};
    static_assert(std::size(lines) == 52);
    std::string text;
    for (const char* line : lines)
        text += std::string(line) + "\r\n";
    return text;
}

// A door32.sys that names no handle (ENiGMA's -1) or one that is not open
// in the program (the BBS's own number), and ENiGMA's DOOR.SYS: the caller
// is on standard input and output, for a whole call.
TEST(DoorCall, DropFilesWithoutAnOpenHandleTakeTheCallerOnStandardIo)
{
    struct Case {
        const char* name;
        const char* file;
        std::string content;
    };
    const Case cases[] = {
        {"door32.sys as ENiGMA writes it", "door32.sys", enigma_door32_sys()},
        {"DOOR.SYS as ENiGMA writes it", "DOOR.SYS", enigma_door_sys()},
        {"door32.sys naming a handle not open", "door32.sys", e2e::door32_sys(9)},
    };
    for (const Case& drop : cases) {
        SCOPED_TRACE(drop.name);
        e2e::DoorCallOptions options;
        options.standard_io = true;
        options.drop_file_name = drop.file;
        options.drop_content = drop.content;
        e2e::DoorCall call(options);
        ASSERT_TRUE(call.wait_for_text("Press Enter")) << call.stderr_output();
        call.send(example_answers("\r\n"));
        ASSERT_TRUE(call.wait_for_text("Application Form Completed")) << call.stderr_output();
        ASSERT_TRUE(call.wait_until_idle());
        call.send(" ");
        call.wait_exit();
        EXPECT_EQ(call.node().read("ZOV-NET.APP"), file_text(golden_application));
    }
}

// DOOR.SYS's page length is only a fallback: with a client that tells no
// size (no NAWS, no reports) a page of exactly 24 rows gives 24 rows, any
// other the PC's 25.
TEST(DoorCall, PageLengthOf24ChoosesTheShortScreenOnlyWithoutAClientSize)
{
    for (int page_length : {24, 23}) {
        SCOPED_TRACE(page_length);
        e2e::DoorCallOptions options;
        options.standard_io = true;
        options.naws = false;
        options.reports = false;
        options.drop_content = e2e::door_sys("COM1:", page_length);
        e2e::DoorCall call(options);
        ASSERT_TRUE(call.wait_for_text("Press Enter")) << call.stderr_output();
        ASSERT_TRUE(call.wait_until_idle());
        // The 25th row is written only on a screen that has it.
        bool row_25 = call.raw_output().find("\x1b[25H") != std::string::npos;
        EXPECT_EQ(row_25, page_length != 24);
    }
}

// A caller at the BBS machine itself (comm type 0) is a local run on the
// terminal, as without --door.
TEST(DoorCall, LocalCallerIsOnTheTerminal)
{
    e2e::TempDir node;
    node.write("door32.sys",
               "0\r\n0\r\n0\r\nTest BBS\r\n1\r\nSysop\r\nSY\r\n255\r\n60\r\n1\r\n1\r\n");
    e2e::SessionOptions options;
    options.cwd = node.path.string();
    options.args = {"--door", node.file("door32.sys").string()};
    e2e::Session session(options);
    ASSERT_TRUE(session.wait_for_text("Press Enter")) << session.screen_text();
    // The local terminal's forms: synchronized output, no doorway mode.
    EXPECT_GT(session.raw_count("\x1b[?2026h"), 0u);
    EXPECT_EQ(session.raw_count("\x1b[=255h"), 0u);
}

} // namespace

namespace {

// Every glyph and every attribute reach a CTerm client as the frame holds
// them, through the door's renderer: the first frame, and a second in which
// every cell changes, so bright and blink go off and on from a known pen
// (SGR 0 and the colours again, the only way the ANSI-BBS forms have).
TEST(DoorRender, EveryGlyphAndAttributeReachesTheClient)
{
    for (GlyphSet glyphs : {GlyphSet::cp437_doorway, GlyphSet::cp437}) {
        SCOPED_TRACE(glyphs == GlyphSet::cp437_doorway ? "doorway" : "without doorway");
        Renderer state;
        state.traits =
            RenderTraits{ColourDepth::ansi_bbs, CursorStyle::reverse_cell, glyphs, true, false};
        invalidate_renderer(state, frame_height, frame_width);
        e2e::CtermScreen screen;
        screen.feed(glyphs == GlyphSet::cp437_doorway ? "\x1b[?7l\x1b[=255h" : "\x1b[?7l");
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            Frame frame;
            for (int row = 1; row <= frame_height; ++row) {
                for (int column = 1; column <= frame_width; ++column) {
                    int at = (row - 1) * frame_width + column - 1;
                    frame.cells[row - 1][column - 1] =
                        FrameCell{static_cast<uint8_t>(at % 256),
                                  static_cast<uint8_t>((at * 7 + pass * 131) % 256)};
                }
            }
            screen.feed(render_frame(state, frame));
            for (int row = 1; row <= frame_height; ++row) {
                for (int column = 1; column <= frame_width; ++column) {
                    const FrameCell& cell = frame.cells[row - 1][column - 1];
                    e2e::CtermCell shown = screen.cell(row, column);
                    bool control = cell.character < 32 || cell.character == 127;
                    char32_t glyph = glyphs == GlyphSet::cp437 && control
                                         ? char32_t(ascii_substitute(cell.character))
                                         : cp437_code_point(cell.character);
                    ASSERT_EQ(shown.ch, glyph) << row << "," << column;
                    ASSERT_EQ(shown.attribute, cell.attribute) << row << "," << column;
                }
            }
        }
        EXPECT_EQ(screen.stray_controls(), 0);
        EXPECT_EQ(screen.scrolled_lines(), 0);
    }
}

} // namespace

namespace {

// A caller whose drop file says plain ASCII (door32.sys emulation 0) gets
// nothing but ASCII: the PC's glyphs as their look-alikes.
TEST(DoorCall, AsciiEmulationSendsOnlyAscii)
{
    e2e::DoorCallOptions options;
    options.drop_content = e2e::door32_sys(e2e::door_handle, 0);
    e2e::DoorCall call(options);
    reach_first_question(call);
    call.send("\x82\x01\xb1"); // é, Ctrl+A, a shade
    ASSERT_TRUE(call.wait_until_idle());
    std::string display;
    const std::string& raw = call.raw_output();
    for (size_t at = 0; at < raw.size(); ++at) {
        if (raw[at] == '\xff') {
            at += 2; // telnet's commands
            continue;
        }
        display += raw[at];
    }
    for (char c : display)
        ASSERT_TRUE(static_cast<unsigned char>(c) < 128 && c != '\0') << int(c);
    EXPECT_EQ(call.screen().stray_controls(), 0);
}

} // namespace

namespace {

// A BBS that bridges its caller through a pseudo-terminal: DOOR.SYS on
// COM1: with standard I/O on a terminal, which is put in raw mode for the
// call and given back as it was found.
TEST(DoorCall, StandardIoOnATerminalIsRawForTheCallAndGivenBack)
{
    e2e::TempDir node;
    node.write("DOOR.SYS", e2e::door_sys());
    e2e::SessionOptions options;
    options.cwd = node.path.string();
    options.args = {"--door", node.file("DOOR.SYS").string()};
    options.utf8 = false; // the caller's terminal takes CP437 bytes
    e2e::Session session(options);
    ASSERT_TRUE(session.wait_for_text("Press Enter")) << session.screen_text();
    session.send(std::string(static_cast<size_t>(information_pauses()), '\r') + "Ra");
    ASSERT_TRUE(session.wait_for_text("Ra"));
    EXPECT_EQ(session.local_modes() & (ICANON | ECHO), 0u);
    session.send("\x03"); // Ctrl+C: Ctrl+Break in door mode
    ASSERT_TRUE(session.wait_for_text("Hit any key to return to system"));
    ASSERT_TRUE(session.wait_until_idle()); // a key pressed once the prompt is read
    session.send("x");
    e2e::ExitStatus status = session.wait_exit();
    EXPECT_EQ(status.code, 130) << status.describe();
    EXPECT_EQ(session.local_modes() & (ICANON | ECHO), unsigned(ICANON | ECHO));
    EXPECT_EQ(session.raw_count("\x1b[?2026h"), 0u); // the BBS repertoire, not the terminal's
}

} // namespace
