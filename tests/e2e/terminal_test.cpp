// The terminal host layer end to end: the real program on a pseudo-terminal
// under libvterm at several sizes, its start-up failures, the signals that
// end or stop it, and the crash report of a tiny program of our own.
#include "harness.h"

#include "console/console.h"
#include "host/host.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

using namespace e2e;

// What the PC screen shows: the text and colours of the top-left 80x25.
struct Snapshot {
    std::vector<Cell> cells;

    static Snapshot of(const Session& session, int rows = screen_height)
    {
        Snapshot snapshot;
        for (int row = 1; row <= rows; ++row) {
            for (int column = 1; column <= screen_width; ++column)
                snapshot.cells.push_back(session.cell(row, column));
        }
        return snapshot;
    }
};

// The first difference between two screens, or an empty text.
std::string difference(const Snapshot& expected, const Snapshot& got)
{
    for (size_t at = 0; at < std::min(expected.cells.size(), got.cells.size()); ++at) {
        const Cell& a = expected.cells[at];
        const Cell& b = got.cells[at];
        if (a.text != b.text || a.fg != b.fg || a.bg != b.bg || a.blink != b.blink) {
            return "cell " + std::to_string(at / screen_width + 1) + "," +
                   std::to_string(at % screen_width + 1) + ": expected '" + a.text + "' " +
                   std::to_string(a.fg) + "/" + std::to_string(a.bg) + ", got '" + b.text + "' " +
                   std::to_string(b.fg) + "/" + std::to_string(b.bg);
        }
    }
    return "";
}

// The program is waiting for a key: it has shown its cursor and gone quiet.
bool wait_until_waiting(Session& session)
{
    bool shown = session.wait_for(
        [&] { return session.raw_count("\x1b[?25h") > 0 && session.cursor_visible(); });
    session.settle();
    return shown;
}

// The screen the program shows at its first wait on an 80x25 terminal.
const Snapshot& first_screen()
{
    static const Snapshot snapshot = [] {
        Session session;
        if (!wait_until_waiting(session)) throw std::runtime_error("the program never waited");
        return Snapshot::of(session);
    }();
    return snapshot;
}

bool alternate_screen_used(const Session& session)
{
    for (int mode : {47, 1047, 1049}) {
        if (session.last_private_mode(mode) != 0) return true;
    }
    return false;
}

// After every way out: the modes the program set are back to the
// terminal's own, and nothing ever took the screen away.
void expect_terminal_given_back(const Session& session, bool keyboard_protocol)
{
    EXPECT_EQ(session.last_private_mode(7), 'h') << "autowrap on again";
    EXPECT_EQ(session.last_private_mode(25), 'h') << "cursor visible again";
    EXPECT_TRUE(session.cursor_visible());
    char synchronized = session.last_private_mode(2026);
    EXPECT_TRUE(synchronized == 0 || synchronized == 'l') << "no synchronized frame left open";
    EXPECT_FALSE(alternate_screen_used(session));
    const std::string& raw = session.raw_output();
    size_t region = raw.rfind("\x1b[1;24r");
    EXPECT_TRUE(region == std::string::npos || raw.rfind("\x1b[r") > region)
        << "the scroll region is the whole terminal again";
    if (keyboard_protocol) {
        EXPECT_GT(raw.rfind("\x1b[<u"), raw.rfind("\x1b[>27u")) << "keyboard protocol popped last";
        EXPECT_EQ(session.raw_count("\x1b[<u"), session.raw_count("\x1b[>27u"));
    } else {
        EXPECT_EQ(raw.find("\x1b[>"), std::string::npos)
            << "no keyboard protocol without an answer";
    }
}

TEST(TerminalStartUp, DrawsThePcScreenIn80x25WithPcColoursAndNoAlternateScreen)
{
    Session session;
    ASSERT_TRUE(wait_until_waiting(session)) << session.screen_text();
    EXPECT_EQ(session.last_private_mode(7), 'l') << "autowrap off while running";
    EXPECT_FALSE(alternate_screen_used(session));
    EXPECT_NE(session.raw_output().find("\x1b[6n"), std::string::npos) << "cursor position asked";
    for (int row = 1; row <= screen_height; ++row) {
        for (int column = 1; column <= screen_width; ++column) {
            Cell cell = session.cell(row, column);
            ASSERT_FALSE(cell.fg_default || cell.bg_default) << row << "," << column;
            ASSERT_GE(cell.fg, 0) << row << "," << column;
            ASSERT_GE(cell.bg, 0) << row << "," << column;
            ASSERT_LT(cell.bg, 8) << "a cell shows only eight backgrounds";
        }
    }
    EXPECT_EQ(difference(first_screen(), Snapshot::of(session)), "");
}

TEST(TerminalStartUp, LargerTerminalShowsThePcScreenTopLeftAndTheRestBlank)
{
    Session session({.rows = 40, .cols = 120});
    ASSERT_TRUE(wait_until_waiting(session));
    EXPECT_EQ(difference(first_screen(), Snapshot::of(session)), "");
    for (int row = 1; row <= 40; ++row) {
        for (int column = row <= screen_height ? screen_width + 1 : 1; column <= 120; ++column) {
            Cell cell = session.cell(row, column);
            ASSERT_EQ(cell.text, " ") << row << "," << column;
            ASSERT_TRUE(cell.bg_default) << row << "," << column;
        }
    }
    CursorPosition cursor = session.cursor();
    EXPECT_LE(cursor.row, screen_height);
    EXPECT_LE(cursor.col, screen_width);
}

// On 24 rows the PC screen shows without row 25, which holds nothing but
// the key row. Ctrl+T still switches that row, and it shows as soon as the
// terminal has a row 25 for it.
TEST(TerminalStartUp, TwentyFourRowsShowTheScreenWithoutRowTwentyFive)
{
    constexpr int rows = least_terminal_rows;
    Session session({.rows = rows, .cols = screen_width});
    ASSERT_TRUE(wait_until_waiting(session)) << session.screen_text();
    EXPECT_EQ(difference(first_screen(), Snapshot::of(session, rows)), "");
    EXPECT_EQ(session.cursor(), (CursorPosition{rows, 25})) << "at the title's pause";

    const std::string labels = "1       2       3       4       5       6       7       8       9"
                               "       10";
    session.send("\x14"); // Ctrl+T: the key row on
    ASSERT_TRUE(session.wait_until_idle());
    EXPECT_EQ(difference(first_screen(), Snapshot::of(session, rows)), "");
    session.resize(screen_height, screen_width);
    ASSERT_TRUE(session.wait_for([&] { return session.row_trimmed(screen_height) == labels; }))
        << session.screen_text();

    session.resize(rows, screen_width);
    ASSERT_TRUE(session.wait_until_idle());
    session.send("\x14"); // and off again, unseen
    ASSERT_TRUE(session.wait_until_idle());
    session.resize(screen_height, screen_width);
    ASSERT_TRUE(session.wait_for([&] {
        return difference(first_screen(), Snapshot::of(session)).empty();
    })) << difference(first_screen(), Snapshot::of(session));
    EXPECT_TRUE(session.running());
}

TEST(TerminalStartUp, SmallerTerminalShowsANoticeAndTheExactScreenOnceItFits)
{
    Session session({.rows = 20, .cols = 60});
    ASSERT_TRUE(session.wait_for_text("needs an 80x24 terminal; this one is 60x20"))
        << session.screen_text();
    session.settle();
    ASSERT_TRUE(session.running());

    session.resize(25, 80);
    ASSERT_TRUE(session.wait_for([&] {
        return difference(first_screen(), Snapshot::of(session)).empty();
    })) << difference(first_screen(), Snapshot::of(session));

    session.resize(1, 1);
    session.settle();
    ASSERT_TRUE(session.running());
    EXPECT_EQ(session.row_text(1), "z");

    // A burst of sizes, small and large, ends in the exact screen again.
    for (int step = 0; step < 60; ++step)
        session.resize(1 + step % 60, 1 + (step * 7) % 200);
    session.resize(25, 80);
    ASSERT_TRUE(session.wait_for([&] {
        return difference(first_screen(), Snapshot::of(session)).empty();
    })) << difference(first_screen(), Snapshot::of(session));
    EXPECT_TRUE(session.running());
}

struct SignalCase {
    int signal_number;
    int shell_status;
};

TEST(TerminalSignals, TerminationSignalsGiveTheTerminalBackAndEndWith128PlusTheSignal)
{
    for (SignalCase c :
         {SignalCase{SIGTERM, 143}, SignalCase{SIGHUP, 129}, SignalCase{SIGQUIT, 131}}) {
        for (bool keyboard_protocol : {false, true}) {
            SCOPED_TRACE("signal " + std::to_string(c.signal_number) +
                         (keyboard_protocol ? " with" : " without") + " keyboard protocol");
            Session session({.answer_keyboard_query = keyboard_protocol});
            ASSERT_TRUE(wait_until_waiting(session));
            EXPECT_EQ(session.raw_count("\x1b[>27u"), keyboard_protocol ? 1u : 0u);
            Snapshot before = Snapshot::of(session);
            session.signal(c.signal_number);
            ExitStatus status = session.wait_exit();
            ASSERT_TRUE(status.exited);
            EXPECT_EQ(status.shell_status(), c.shell_status) << status.describe();
            expect_terminal_given_back(session, keyboard_protocol);
            EXPECT_EQ(difference(before, Snapshot::of(session)), "") << "the last screen stays";
            EXPECT_TRUE(session.local_modes() & ECHO) << "terminal settings restored";
        }
    }
}

TEST(TerminalSignals, StopGivesTheTerminalBackAndContinueDrawsTheScreenAgain)
{
    Session session;
    ASSERT_TRUE(wait_until_waiting(session));
    EXPECT_FALSE(session.local_modes() & (ECHO | ICANON | ISIG)) << "raw input while running";
    size_t clears = session.raw_count("\x1b[2J");

    session.signal(SIGTSTP);
    ASSERT_TRUE(session.wait_for([&] { return session.last_private_mode(7) == 'h'; }));
    ASSERT_TRUE(session.wait_stopped());
    EXPECT_EQ(session.last_private_mode(25), 'h');
    EXPECT_TRUE(session.local_modes() & ECHO) << "a sane terminal while stopped";
    EXPECT_TRUE(session.local_modes() & ICANON);

    session.signal(SIGCONT);
    ASSERT_TRUE(session.wait_for([&] { return session.raw_count("\x1b[2J") > clears; }));
    session.settle();
    EXPECT_EQ(session.last_private_mode(7), 'l');
    EXPECT_FALSE(session.local_modes() & (ECHO | ICANON));
    EXPECT_EQ(difference(first_screen(), Snapshot::of(session)), "");

    session.signal(SIGTERM);
    EXPECT_EQ(session.wait_exit().shell_status(), 143);
}

struct TermCase {
    const char* label;
    std::optional<std::string> term;
    const char* named; // what the standard error line must name
};

const TermCase term_cases[] = {
    {"unset", std::nullopt, "TERM"},
    {"unknown", "no-such-terminal-type", "no-such-terminal-type"},
    {"dumb", "dumb", "cursor"},
};

constexpr std::string_view start_up_report = "\r\nError during run-time initialization\r\n";

TEST(TerminalStartUpFailure, TerminalTypeThatCannotBeDrivenGivesTheStartUpReport)
{
    for (const TermCase& c : term_cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        std::string out = dir.file("stdout").string();
        Session session({.term = c.term, .stdout_path = out, .capture_stderr = true});
        ExitStatus status = session.wait_exit();
        ASSERT_TRUE(status.exited);
        EXPECT_EQ(status.shell_status(), 1) << status.describe();
        EXPECT_EQ(dir.read("stdout"), start_up_report);
        const std::string& err = session.stderr_output();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(c.named), std::string::npos) << err;
        EXPECT_EQ(session.raw_output(), "") << "the terminal is not touched";
        EXPECT_TRUE(session.local_modes() & ECHO);
    }
}

TEST(TerminalStartUpFailure, ReportOnTheTerminalItselfIsPlainText)
{
    Session session({.term = "dumb", .capture_stderr = true});
    EXPECT_EQ(session.wait_exit().shell_status(), 1);
    EXPECT_EQ(session.raw_output().find('\x1b'), std::string::npos) << "no query, no mode";
    EXPECT_TRUE(session.screen_contains("Error during run-time initialization"));
    EXPECT_EQ(session.row_text(1).find("Error"), std::string::npos) << "after a line end";
}

// A terminal with 8 colours gets bold for the bright foregrounds; one that
// takes direct colour gets the PC palette as RGB. Either shows the same screen.
TEST(TerminalStartUp, ColourModesShowTheSamePcColours)
{
    const Snapshot& expected = first_screen();
    {
        Session session({.term = "ansi"});
        ASSERT_TRUE(wait_until_waiting(session));
        Snapshot got = Snapshot::of(session);
        for (size_t at = 0; at < got.cells.size(); ++at) {
            const Cell& cell = got.cells[at];
            int foreground = expected.cells[at].fg;
            ASSERT_EQ(cell.text, expected.cells[at].text) << at;
            ASSERT_EQ(cell.bold, foreground >= 8) << at;
            ASSERT_EQ(cell.fg, foreground & 7) << at;
            ASSERT_EQ(cell.bg, expected.cells[at].bg) << at;
        }
    }
    {
        Session session({.env = {{"COLORTERM", "truecolor"}}});
        ASSERT_TRUE(wait_until_waiting(session));
        Snapshot got = Snapshot::of(session);
        EXPECT_EQ(difference(expected, got), "");
        for (const Cell& cell : got.cells)
            ASSERT_TRUE(cell.fg_rgb && cell.bg_rgb);
    }
}

// A terminal that answers none of the start-up queries costs only the
// short timeout: the program starts at 1,1 and draws its screen.
TEST(TerminalStartUp, SilentTerminalStillStarts)
{
    Session session({.answer_reports = false});
    ASSERT_TRUE(wait_until_waiting(session));
    EXPECT_EQ(difference(first_screen(), Snapshot::of(session)), "");
}

std::string standard_error_of(const Session& session)
{
    std::error_code error;
    auto target =
        std::filesystem::read_symlink("/proc/" + std::to_string(session.pid()) + "/fd/2", error);
    return target.string();
}

// Audio libraries write to standard error (ALSA without a sound card); when
// standard error is the terminal it is sent away while the screen is drawn.
TEST(TerminalStartUp, LibraryMessagesOnStandardErrorNeverReachTheScreen)
{
    Session session({.env = {{"SDL_AUDIODRIVER", "alsa"}, {"ALSA_CARD", "no-such-card"}}});
    ASSERT_TRUE(wait_until_waiting(session));
    EXPECT_EQ(standard_error_of(session), "/dev/null");
    EXPECT_EQ(session.raw_output().find("ALSA"), std::string::npos);
    EXPECT_EQ(difference(first_screen(), Snapshot::of(session)), "");

    Session piped({.capture_stderr = true});
    ASSERT_TRUE(wait_until_waiting(piped));
    EXPECT_NE(standard_error_of(piped), "/dev/null") << "only the terminal is protected";
}

// The tiny crash program: the program's own start-up, a drawn line, then
// the fault.
enum class Fault { null_access, divide_by_zero, stack_overflow, abort_call, uncaught_exception };

volatile int zero_divisor = 0;
int* volatile null_pointer = nullptr;

volatile int never = -1;

[[gnu::noinline]] int recurse(int depth)
{
    if (depth == never) return 0;
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}

// Real faults, not checks: a sanitizer build must let them happen.
__attribute__((no_sanitize("undefined", "address"), noinline)) int fault_now(Fault fault)
{
    switch (fault) {
    case Fault::null_access:
        return *null_pointer;
    case Fault::divide_by_zero:
        return 10 / zero_divisor;
    case Fault::stack_overflow:
        return recurse(0);
    case Fault::abort_call:
        std::abort();
    case Fault::uncaught_exception:
        throw std::runtime_error("not caught");
    }
    return 0;
}

int crash_program(Fault fault)
{
    install_signal_handlers();
    if (!open_terminal().empty()) return 2;
    int row = 1;
    int column = 1;
    wait_for_start_up_answers(row, column);
    start_text_screen(row, column);
    print_line("before the fault");
    present_screen();
    return fault_now(fault);
}

struct CrashCase {
    const char* label;
    Fault fault;
    const char* report;
};

const CrashCase crash_cases[] = {
    {"null access", Fault::null_access, "\r\nrun-time error R6015\r\n- unexpected interrupt\r\n"},
    {"divide by zero", Fault::divide_by_zero,
     "\r\nrun-time error R6003\r\n- integer divide by 0\r\n"},
    {"stack overflow", Fault::stack_overflow, "\r\nrun-time error R6000\r\n- stack overflow\r\n"},
    {"abort", Fault::abort_call, "\r\nrun-time error R6015\r\n- unexpected interrupt\r\n"},
    {"uncaught exception", Fault::uncaught_exception,
     "\r\nrun-time error R6015\r\n- unexpected interrupt\r\n"},
};

TEST(TerminalCrash, FaultGivesTheTerminalBackAndTheLowLevelFailureReport)
{
    for (const CrashCase& c : crash_cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        Session session({.stdout_path = dir.file("stdout").string(),
                         .body = [fault = c.fault] { return crash_program(fault); }});
        ExitStatus status = session.wait_exit();
        ASSERT_TRUE(status.exited);
        EXPECT_EQ(status.shell_status(), 255) << status.describe();
        // Standard output is a file, so the printed line went there too.
        EXPECT_EQ(dir.read("stdout"), std::string("before the fault\r\n") + c.report);
        expect_terminal_given_back(session, false);
        EXPECT_TRUE(session.local_modes() & ECHO);
    }
}

TEST(TerminalCrash, ReportOnTheTerminalComesAfterTheRestoreBelowTheScreen)
{
    Session session({.body = [] { return crash_program(Fault::divide_by_zero); }});
    ExitStatus status = session.wait_exit();
    EXPECT_EQ(status.shell_status(), 255) << status.describe();
    const std::string& raw = session.raw_output();
    size_t report = raw.find("run-time error R6003");
    ASSERT_NE(report, std::string::npos);
    EXPECT_LT(raw.rfind("\x1b[?7h"), report) << "the report follows the restore";
    EXPECT_EQ(session.row_trimmed(1), "before the fault");
    EXPECT_EQ(session.row_trimmed(3), "run-time error R6003");
    EXPECT_EQ(session.row_trimmed(4), "- integer divide by 0");
}

} // namespace
