// Faults of the terminal and of standard output, end to end: the terminal
// going away at every kind of wait (with and without the hang-up signal),
// standard output a closed pipe or a full disk, a burst of resizes while an
// answer is typed, the C locale and a terminal of eight colours.
#include "flow_facts.h"
#include "harness.h"
#include "oracle.h"
#include "test_files.h"

#include "host/host_internal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

using namespace e2e;

constexpr char leader_result[] = "leader.result";
constexpr char leader_child[] = "leader.child";
// What the program may spend ending once its terminal has gone: far less
// than a wait that kept polling a dead terminal would burn.
constexpr long most_cpu_ms_after_hang_up = 1000;

long ticks_to_ms(long ticks)
{
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

// The session leader of a terminal whose hang-up is not passed on, as
// under nohup or a shell that ignores it: when the terminal goes away only
// the terminal itself can tell the program. It runs the oracle build,
// waits for it and keeps its status and CPU time in a file.
int run_under_a_leader_that_ignores_hang_ups()
{
    std::signal(SIGHUP, SIG_IGN);
    pid_t child = fork();
    if (child == 0) {
        char* argv[] = {const_cast<char*>(ZOV_ORACLE_BINARY), nullptr};
        execv(ZOV_ORACLE_BINARY, argv);
        _exit(127);
    }
    std::ofstream(leader_child) << child << "\n";
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    long cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    std::ofstream(leader_result) << status << " " << cpu_ms << "\n";
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Where the hang-up is tried: the program's position and how it learns of it.
struct HangUp {
    bool leader_ignores = false; // only the terminal tells the program
    pid_t program = 0;
    long cpu_ticks_before = 0;
};

HangUp start_session_program(Session& session, Oracle& oracle, bool leader_ignores)
{
    HangUp hang_up;
    hang_up.leader_ignores = leader_ignores;
    hang_up.program = session.pid();
    if (!leader_ignores) return hang_up;
    std::string pid_file = (session.cwd() / leader_child).string();
    session.wait_for([&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> hang_up.program);
    });
    oracle.watch_program(hang_up.program);
    return hang_up;
}

SessionOptions hang_up_options(Oracle& oracle, bool leader_ignores)
{
    SessionOptions options = oracle.options({});
    if (leader_ignores) options.body = run_under_a_leader_that_ignores_hang_ups;
    return options;
}

// Closes the terminal's master side and waits for the program to end.
// Returns the CPU time it used from the close to its end, or -1 when it did
// not end in time.
long hang_up_and_measure(Session& session, HangUp& hang_up)
{
    hang_up.cpu_ticks_before = cpu_ticks_of(hang_up.program);
    int pid_fd = static_cast<int>(syscall(SYS_pidfd_open, session.pid(), 0));
    session.close_master();
    if (hang_up.leader_ignores) {
        ExitStatus status = session.wait_exit();
        if (pid_fd >= 0) close(pid_fd);
        if (!status.exited) {
            // Not left behind when the session ends the leader.
            kill(hang_up.program, SIGKILL);
            return -1;
        }
        std::ifstream in(session.cwd() / leader_result);
        int raw_status = 0;
        long cpu_ms = -1;
        in >> raw_status >> cpu_ms;
        return cpu_ms - ticks_to_ms(hang_up.cpu_ticks_before);
    }
    // The program is its own session leader: it is read once it has ended
    // and before it is reaped, while /proc still shows its times.
    pollfd entry{pid_fd, POLLIN, 0};
    int ready = poll(&entry, 1, static_cast<int>(default_deadline.count()));
    long after = ready > 0 ? cpu_ticks_of(hang_up.program) : -1;
    close(pid_fd);
    session.wait_exit();
    if (after < 0) return -1;
    return ticks_to_ms(after - hang_up.cpu_ticks_before);
}

void expect_ended_alone(Session& session, long cpu_ms)
{
    ASSERT_GE(cpu_ms, 0) << "the program did not end after its terminal went away";
    EXPECT_LT(cpu_ms, most_cpu_ms_after_hang_up) << "CPU time after the hang-up";
    ExitStatus status = session.exit_status();
    ASSERT_TRUE(status.exited);
    EXPECT_EQ(status.shell_status(), 128 + SIGHUP) << status.describe();
}

// Shrinks the terminal below 80x24 at the first question and types keys
// behind the notice: the program waits with every one of them unread.
::testing::AssertionResult hold_keys_behind_the_notice(Session& session, const Oracle& oracle,
                                                       std::string_view keys, pid_t program = 0)
{
    if (!reach_first_question(session, oracle))
        return ::testing::AssertionFailure() << oracle.differences(session);
    session.resize(20, 60);
    if (!session.wait_for_text("this one is 60x20"))
        return ::testing::AssertionFailure() << "no notice: " << session.screen_text();
    session.send(keys);
    if (!session.wait_until_waiting_with_unread(static_cast<int>(keys.size()), default_deadline,
                                                program))
        return ::testing::AssertionFailure()
               << session.unread_input() << " of " << keys.size() << " typed bytes unread";
    if (oracle.model_contains(keys.substr(0, 1)) || !oracle.model_contains(first_question_text))
        return ::testing::AssertionFailure() << "the screen moved on behind the notice";
    return ::testing::AssertionSuccess();
}

TEST(FaultsTest, TerminalGoneWhileAnAnswerIsTyped)
{
    for (bool leader_ignores : {false, true}) {
        SCOPED_TRACE(leader_ignores ? "no hang-up signal" : "hang-up signal");
        Oracle oracle;
        Session session(hang_up_options(oracle, leader_ignores));
        HangUp hang_up = start_session_program(session, oracle, leader_ignores);
        ASSERT_TRUE(reach_first_question(session, oracle)) << oracle.differences(session);
        ASSERT_TRUE(type_and_wait(session, oracle, "Ran", "Ran"));
        expect_ended_alone(session, hang_up_and_measure(session, hang_up));
        EXPECT_FALSE(session.temp_dir()->exists(application_file));
    }
}

// A hang-up is still seen while the keys are held (the terminal is not read,
// and without the hang-up signal only its poll tells).
TEST(FaultsTest, TerminalGoneWhileKeysAreHeldBehindTheNotice)
{
    for (bool leader_ignores : {false, true}) {
        SCOPED_TRACE(leader_ignores ? "no hang-up signal" : "hang-up signal");
        Oracle oracle;
        Session session(hang_up_options(oracle, leader_ignores));
        HangUp hang_up = start_session_program(session, oracle, leader_ignores);
        ASSERT_TRUE(hold_keys_behind_the_notice(session, oracle, "Ran", hang_up.program));
        expect_ended_alone(session, hang_up_and_measure(session, hang_up));
        EXPECT_FALSE(session.temp_dir()->exists(application_file));
    }
}

TEST(FaultsTest, TerminalGoneDuringTheRefusalSweep)
{
    for (bool leader_ignores : {false, true}) {
        SCOPED_TRACE(leader_ignores ? "no hang-up signal" : "hang-up signal");
        Oracle oracle;
        Session session(hang_up_options(oracle, leader_ignores));
        HangUp hang_up = start_session_program(session, oracle, leader_ignores);
        ASSERT_TRUE(reach_agreement(session, oracle)) << oracle.differences(session);
        ASSERT_TRUE(type_and_wait(session, oracle, "n", refusal_warning_text));
        expect_ended_alone(session, hang_up_and_measure(session, hang_up));
        EXPECT_FALSE(oracle.model_contains(incomplete_text));
        EXPECT_FALSE(session.temp_dir()->exists(application_file));
    }
}

// A fatal error waits for a key under "Hit any key to return to system";
// with the terminal gone there is no key to come, and the program ends.
TEST(FaultsTest, TerminalGoneAtTheKeyWaitAfterAnError)
{
    for (bool leader_ignores : {false, true}) {
        SCOPED_TRACE(leader_ignores ? "no hang-up signal" : "hang-up signal");
        Oracle oracle;
        Session session(hang_up_options(oracle, leader_ignores));
        HangUp hang_up = start_session_program(session, oracle, leader_ignores);
        // A directory of the file's name cannot be opened for writing.
        std::filesystem::create_directory(session.cwd() / application_file);
        ASSERT_TRUE(reach_agreement(session, oracle)) << oracle.differences(session);
        ASSERT_TRUE(type_and_wait(session, oracle, "Y", key_wait_text))
            << oracle.differences(session);
        EXPECT_TRUE(oracle.model_contains("Path/File access error in line " +
                                          std::to_string(line_open_application_file)));
        expect_ended_alone(session, hang_up_and_measure(session, hang_up));
        EXPECT_TRUE(std::filesystem::is_directory(session.cwd() / application_file));
    }
}

// Held in the open of the application file by a lease while the terminal
// goes: the program writes the whole file, then ends.
TEST(FaultsTest, TerminalGoneWhileTheFileIsWritten)
{
    for (bool leader_ignores : {false, true}) {
        SCOPED_TRACE(leader_ignores ? "no hang-up signal" : "hang-up signal");
        Oracle oracle;
        Session session(hang_up_options(oracle, leader_ignores));
        start_session_program(session, oracle, leader_ignores);
        session.temp_dir()->write(application_file, "an older application\r\n");
        FileLease lease(session.temp_dir()->file(application_file).string());
        if (!lease.failure().empty()) GTEST_SKIP() << "needs file leases: " << lease.failure();
        ASSERT_TRUE(reach_agreement(session, oracle)) << oracle.differences(session);
        session.send("Y");
        ASSERT_TRUE(lease.wait_for_opener(default_deadline));
        session.close_master();
        lease.release();
        ExitStatus status = session.wait_exit();
        if (!status.exited && leader_ignores) kill(oracle.program(session), SIGKILL);
        ASSERT_TRUE(status.exited) << "the program did not end after its terminal went away";
        EXPECT_EQ(status.shell_status(), 128 + SIGHUP) << status.describe();
        EXPECT_EQ(session.temp_dir()->read(application_file), golden_application());
    }
}

// Standard output a pipe nobody reads or a full disk: the screen is drawn
// on the terminal, what goes to standard output is lost, and the program
// carries on to its normal end (SIGPIPE would end it with 141).
TEST(FaultsTest, StandardOutputThatCannotBeWrittenIsIgnored)
{
    for (bool closed_pipe : {true, false}) {
        SCOPED_TRACE(closed_pipe ? "a closed pipe" : "a full disk");
        TempDir dir;
        std::string out = closed_pipe ? (dir.path / "pipe").string() : "/dev/full";
        int reader = -1;
        if (closed_pipe) {
            ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
            reader = open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
        }
        Oracle oracle;
        Session session(oracle.options({.stdout_path = out}));
        if (reader >= 0) close(reader);
        // Keys typed before the program has the terminal in raw mode would
        // be taken by the terminal's line discipline (Enter as line feed).
        ASSERT_TRUE(wait_until_idle(session, oracle)) << oracle.differences(session);
        session.send(realistic_agreeing_keys());
        ExitStatus status = session.wait_exit();
        ASSERT_TRUE(status.exited);
        EXPECT_EQ(status.signal, 0) << status.describe();
        EXPECT_EQ(status.code, 0) << status.describe();
        EXPECT_EQ(session.temp_dir()->read(application_file), golden_application());
        EXPECT_EQ(terminal_state_faults(session), "");
    }
}

// A thousand sizes from 1x1 to 200x60 while an answer is being typed, some
// too small (the notice, with the keys typed behind it left unread), some
// larger than the PC screen. Most come faster than the program can draw; at
// every fiftieth the test lets it catch up and holds it to the oracle.
// Afterwards the exact screen with every key typed in between, in order.
TEST(FaultsTest, ResizeBurstWhileTypingEndsInTheExactScreen)
{
    Oracle oracle;
    Session session(oracle.options({}));
    ASSERT_TRUE(reach_first_question(session, oracle)) << oracle.differences(session);
    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> rows(1, 60);
    std::uniform_int_distribution<int> columns(1, 200);
    std::string typed;
    constexpr int resizes = 1000;
    for (int step = 0; step < resizes; ++step) {
        int r = rows(random);
        int c = columns(random);
        if (step == 10) r = c = 1;
        if (step == 20) r = 60, c = 200;
        session.resize(r, c);
        if (step % 5 == 0) {
            char key = static_cast<char>('a' + (step / 5) % 26);
            typed += key;
            session.send(std::string(1, key));
        }
        if (step % 50 == 49 && frame_fits(r, c)) {
            ASSERT_TRUE(oracle_holds(session, oracle)) << "at " << c << "x" << r;
        } else if (step % 50 == 49) {
            ASSERT_TRUE(session.wait_until_waiting_with_unread(Session::any_unread));
            ASSERT_EQ(oracle.differences(session), "") << "at " << c << "x" << r;
        }
    }
    session.resize(25, 80);
    ASSERT_TRUE(oracle_holds(session, oracle));
    std::string rows_text;
    for (int row = 1; row <= 25; ++row)
        rows_text += oracle.model_row(row);
    EXPECT_NE(rows_text.find("What Is Your First name             :'(" + typed), std::string::npos)
        << "every key typed between the resizes";
    session.resize(40, 120);
    ASSERT_TRUE(oracle_holds(session, oracle));
    EXPECT_TRUE(session.running());
    session.signal(SIGTERM);
    EXPECT_EQ(session.wait_exit().shell_status(), 128 + SIGTERM);
    EXPECT_EQ(terminal_state_faults(session), "");
}

// Typed as UTF-8 in the C locale, PC characters go into the answer and are
// shown by plain ASCII substitutes; nothing but ASCII reaches the terminal.
// Keys typed while the terminal is too small wait in the terminal, in order:
// nothing is answered behind the notice. Once the screen shows again they
// are taken: the first answer, Enter, and the start of the second.
TEST(FaultsTest, KeysTypedBehindTheNoticeAreTakenInOrderOnceTheScreenShows)
{
    Oracle oracle;
    Session session(oracle.options({}));
    ASSERT_TRUE(hold_keys_behind_the_notice(session, oracle, "Ran\rdy"));
    session.resize(25, 80);
    ASSERT_TRUE(wait_until_model(session, oracle, [](const Oracle& o) {
        return o.model_contains(std::string(first_question_text) + "             :'(Ran") &&
               o.model_contains("Last name              :'(dy");
    })) << oracle.differences(session);
    EXPECT_TRUE(oracle_holds(session, oracle));
}

// Ctrl+Break (the interrupt signal) and a termination signal still act while
// keys are held. The break's key wait takes no key typed before it: the
// held ones are discarded with the rest of the type-ahead, and the wait
// shows once the screen does.
TEST(FaultsTest, SignalsActWhileKeysAreHeldBehindTheNotice)
{
    {
        SCOPED_TRACE("interrupt");
        Oracle oracle;
        Session session(oracle.options({}));
        ASSERT_TRUE(hold_keys_behind_the_notice(session, oracle, "Ran"));
        session.signal(SIGINT);
        ASSERT_TRUE(wait_until_model_shows(session, oracle, key_wait_text));
        EXPECT_TRUE(session.running());
        session.resize(25, 80);
        ASSERT_TRUE(oracle_holds(session, oracle));
        EXPECT_TRUE(oracle.model_contains(":'(*Break*"));
        session.send("x");
        EXPECT_EQ(session.wait_exit().shell_status(), 130);
    }
    {
        SCOPED_TRACE("termination");
        Oracle oracle;
        Session session(oracle.options({}));
        ASSERT_TRUE(hold_keys_behind_the_notice(session, oracle, "Ran"));
        session.signal(SIGTERM);
        EXPECT_EQ(session.wait_exit().shell_status(), 128 + SIGTERM);
        EXPECT_EQ(terminal_state_faults(session), "");
    }
}

TEST(FaultsTest, CLocaleShowsAsciiSubstitutes)
{
    struct Substitute {
        const char* typed;
        char shown;
    };
    const Substitute substitutes[] = {
        {"\xC3\xA9", 'e'},     // e acute, PC 130
        {"\xC3\x87", 'C'},     // C cedilla, PC 128
        {"\xC3\xB1", 'n'},     // n tilde, PC 164
        {"\xE2\x96\x91", '#'}, // light shade, PC 176
        {"\xC3\x9F", 'B'},     // sharp s, PC 225
        {"\xCE\xA3", 'S'},     // capital sigma, PC 228
    };
    Oracle oracle;
    Session session(oracle.options({.env = {{"LANG", "C"}}, .utf8 = false}));
    ASSERT_TRUE(reach_first_question(session, oracle)) << oracle.differences(session);
    std::string typed;
    std::string shown;
    for (const Substitute& substitute : substitutes) {
        typed += substitute.typed;
        shown += substitute.shown;
    }
    ASSERT_TRUE(type_and_wait(session, oracle, typed));
    EXPECT_TRUE(oracle_holds(session, oracle));
    EXPECT_NE(session.row_text(4).find(":'(" + shown), std::string::npos) << session.row_text(4);
    EXPECT_EQ(foreign_sequences(session.raw_output(), false), "");
    session.signal(SIGTERM);
    EXPECT_EQ(session.wait_exit().shell_status(), 128 + SIGTERM);
}

// A terminal whose description has eight colours and whose family is not
// known to take more: bright foregrounds are bold with the base colour,
// and SGR 90-97 is never sent.
TEST(FaultsTest, EightColourTerminalGetsBoldForBright)
{
    Oracle oracle;
    Session session(oracle.options({.term = "ansi"}));
    ASSERT_TRUE(wait_until_model_shows(session, oracle, pause_prompt_text));
    ASSERT_TRUE(oracle_holds(session, oracle));
    std::optional<OracleFrame> frame = oracle.frame();
    ASSERT_TRUE(frame.has_value());
    int bright = 0;
    for (int row = 1; row <= 25; ++row) {
        for (int column = 1; column <= 80; ++column) {
            uint8_t attribute = frame->attributes[row - 1][column - 1];
            if ((attribute & 0x08) == 0) continue;
            ++bright;
            Cell cell = session.cell(row, column);
            ASSERT_TRUE(cell.bold) << row << "," << column;
            ASSERT_EQ(cell.fg, attribute & 0x07) << row << "," << column;
        }
    }
    EXPECT_GT(bright, 0) << "the title has bright colours";
    const std::string& raw = session.raw_output();
    for (size_t at = raw.find("\x1b["); at != std::string::npos; at = raw.find("\x1b[", at + 1)) {
        size_t end = raw.find_first_not_of("0123456789;", at + 2);
        if (end == std::string::npos || raw[end] != 'm') continue;
        std::stringstream parameters(raw.substr(at + 2, end - at - 2));
        std::string parameter;
        while (std::getline(parameters, parameter, ';')) {
            int value = parameter.empty() ? 0 : std::stoi(parameter);
            EXPECT_FALSE(value >= 90 && value <= 97) << "SGR " << value << " sent";
        }
    }
    session.signal(SIGTERM);
    EXPECT_EQ(session.wait_exit().shell_status(), 128 + SIGTERM);
}

} // namespace
