// Signals end to end on a pseudo-terminal: SIGTERM, SIGHUP and SIGQUIT
// while an answer is typed, during the refusal sweep, at the agreement key
// and while the application file is being written; SIGTSTP and SIGCONT in
// the middle of an answer. Each run is judged by its exit status, the
// application file and the terminal it leaves behind.
#include "harness.h"
#include "oracle.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <vterm.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace e2e;

struct SignalCase {
    const char* name;
    int number;
};

const SignalCase termination_signals[] = {
    {"SIGTERM", SIGTERM},
    {"SIGHUP", SIGHUP},
    {"SIGQUIT", SIGQUIT},
};

constexpr char old_application[] = "an older application\r\n";

// The terminal's settings after the end are those the program found.
void expect_settings_given_back(const TerminalSettingsProbe& probe)
{
    std::optional<termios> settings = probe.settings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings_differences(fresh_terminal_settings(), *settings), "");
}

// What every termination signal must leave: the shell sees 128 + the
// signal, the terminal is given back with the last screen on it.
void expect_ended_by(Session& session, const Oracle& oracle, const TerminalSettingsProbe& probe,
                     int signal_number)
{
    ExitStatus status = session.wait_exit();
    ASSERT_TRUE(status.exited) << status.describe();
    EXPECT_EQ(status.shell_status(), 128 + signal_number) << status.describe();
    EXPECT_EQ(terminal_state_faults(session), "");
    EXPECT_TRUE(oracle_holds_after_exit(session, oracle));
    expect_settings_given_back(probe);
}

// Runs the program to the first question, finds its terminal so that the
// settings can be read after the end, and types "Ran" there.
void type_into_the_first_answer(Session& session, const Oracle& oracle,
                                std::optional<TerminalSettingsProbe>& probe)
{
    ASSERT_TRUE(reach_first_question(session, oracle)) << oracle.differences(session);
    probe.emplace(session);
    ASSERT_TRUE(probe->found());
    ASSERT_TRUE(type_and_wait(session, oracle, "Ran", "Ran"));
}

TEST(SignalsTest, TerminationWhileAnAnswerIsTyped)
{
    disable_core_dumps();
    for (const SignalCase& signal : termination_signals) {
        for (bool keyboard_protocol : {false, true}) {
            SCOPED_TRACE(std::string(signal.name) +
                         (keyboard_protocol ? " with the keyboard protocol" : ""));
            Oracle oracle;
            Session session(oracle.options({.answer_keyboard_query = keyboard_protocol}));
            std::optional<TerminalSettingsProbe> probe;
            ASSERT_NO_FATAL_FAILURE(type_into_the_first_answer(session, oracle, probe));
            session.signal(signal.number);
            expect_ended_by(session, oracle, *probe, signal.number);
            EXPECT_TRUE(oracle.model_contains("What Is Your First name             :'(Ran"));
            if (keyboard_protocol) {
                EXPECT_EQ(session.raw_count("\x1b[>27u"), 1u);
            }
            EXPECT_FALSE(session.temp_dir()->exists(application_file));
        }
    }
}

// Every other signal that ends a process by default, sent in the middle of
// an answer with the keyboard protocol pushed: the terminal is given back
// exactly as it was found (settings, autowrap, cursor and its shape, the
// protocol popped) before the process ends by the signal. The traps are
// reported as a crash, with the low-level failure status.
TEST(SignalsTest, EverySignalThatWouldEndTheProcessGivesTheTerminalBackFirst)
{
    disable_core_dumps();
    constexpr int crash_status = 255;
    struct Ending {
        int number;
        int status;
    };
    const std::vector<Ending> endings = {
        {SIGUSR1, 128 + SIGUSR1},
        {SIGUSR2, 128 + SIGUSR2},
        {SIGALRM, 128 + SIGALRM},
        {SIGVTALRM, 128 + SIGVTALRM},
        {SIGPROF, 128 + SIGPROF},
        {SIGXCPU, 128 + SIGXCPU},
        {SIGIO, 128 + SIGIO},
        {SIGPWR, 128 + SIGPWR},
        {SIGSTKFLT, 128 + SIGSTKFLT},
        {SIGRTMIN, 128 + SIGRTMIN},
        {SIGRTMIN + 1, 128 + SIGRTMIN + 1},
        {SIGRTMAX, 128 + SIGRTMAX},
        {SIGSYS, crash_status},
        {SIGTRAP, crash_status},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(std::string("signal ") + std::to_string(ending.number) + " (" +
                     strsignal(ending.number) + ")");
        Oracle oracle;
        Session session(oracle.options({.answer_keyboard_query = true}));
        std::optional<TerminalSettingsProbe> probe;
        ASSERT_NO_FATAL_FAILURE(type_into_the_first_answer(session, oracle, probe));
        ASSERT_EQ(session.cursor_shape(), VTERM_PROP_CURSORSHAPE_UNDERLINE);
        session.signal(ending.number);
        ExitStatus status = session.wait_exit();
        ASSERT_TRUE(status.exited) << status.describe();
        EXPECT_EQ(status.shell_status(), ending.status) << status.describe();
        EXPECT_EQ(terminal_state_faults(session), "");
        EXPECT_EQ(session.cursor_shape(), VTERM_PROP_CURSORSHAPE_BLOCK)
            << "the terminal's own shape";
        EXPECT_EQ(session.raw_count("\x1b[<u"), 1u) << "keyboard protocol popped";
        expect_settings_given_back(*probe);
        if (ending.status == crash_status)
            EXPECT_TRUE(session.screen_contains("run-time error R6015"));
        else
            EXPECT_TRUE(oracle_holds_after_exit(session, oracle));
    }
}

// The sweep queues its tones for about a second under the blinking
// warning; the signal cuts it short: no incomplete screen follows.
TEST(SignalsTest, TerminationDuringTheRefusalSweep)
{
    disable_core_dumps();
    for (const SignalCase& signal : termination_signals) {
        SCOPED_TRACE(signal.name);
        Oracle oracle;
        Session session(oracle.options({}));
        ASSERT_TRUE(reach_agreement(session, oracle)) << oracle.differences(session);
        TerminalSettingsProbe probe(session);
        ASSERT_TRUE(type_and_wait(session, oracle, "n", refusal_warning_text));
        session.signal(signal.number);
        expect_ended_by(session, oracle, probe, signal.number);
        EXPECT_TRUE(oracle.model_contains(refusal_warning_text));
        EXPECT_FALSE(oracle.model_contains(incomplete_text)) << "the sweep was cut short";
        EXPECT_FALSE(session.temp_dir()->exists(application_file));
    }
}

// At the agreement prompt nothing has been written: an older file stays as
// it was. A signal that races the Y key finds the file either untouched
// or complete, never in between; on a loaded machine the program may even
// finish its ending before the signal is sent, and then ends normally with
// the file complete.
TEST(SignalsTest, TerminationAtTheAgreementKeyLeavesTheOlderFileWhole)
{
    disable_core_dumps();
    for (const SignalCase& signal : termination_signals) {
        for (bool with_key : {false, true}) {
            SCOPED_TRACE(std::string(signal.name) + (with_key ? " racing the Y key" : ""));
            Oracle oracle;
            Session session(oracle.options({}));
            session.temp_dir()->write(application_file, old_application);
            ASSERT_TRUE(reach_agreement(session, oracle)) << oracle.differences(session);
            TerminalSettingsProbe probe(session);
            if (with_key) session.send("Y");
            session.signal(signal.number);
            ExitStatus status = session.wait_exit();
            ASSERT_TRUE(status.exited);
            std::string content = session.temp_dir()->read(application_file);
            bool ended_first = with_key && status.shell_status() == 0;
            if (!ended_first) {
                EXPECT_EQ(status.shell_status(), 128 + signal.number) << status.describe();
            }
            EXPECT_EQ(terminal_state_faults(session), "");
            expect_settings_given_back(probe);
            if (ended_first) {
                EXPECT_EQ(content, golden_application());
            } else if (with_key) {
                EXPECT_TRUE(content == old_application || content == golden_application())
                    << content;
            } else {
                EXPECT_EQ(content, old_application);
            }
        }
    }
}

// The program is held in the open of the application file (line 2370) by
// a lease while the signal comes: it is deferred across the lines that
// write the file and taken after the close, so the file is complete.
TEST(SignalsTest, TerminationWhileTheFileIsWrittenWaitsForTheClose)
{
    disable_core_dumps();
    for (const SignalCase& signal : termination_signals) {
        SCOPED_TRACE(signal.name);
        Oracle oracle;
        Session session(oracle.options({}));
        session.temp_dir()->write(application_file, old_application);
        FileLease lease(session.temp_dir()->file(application_file).string());
        if (!lease.failure().empty()) GTEST_SKIP() << "needs file leases: " << lease.failure();
        ASSERT_TRUE(reach_agreement(session, oracle)) << oracle.differences(session);
        TerminalSettingsProbe probe(session);
        session.send("Y");
        ASSERT_TRUE(lease.wait_for_opener(default_deadline)) << "the program never opened the file";
        // Pending from here on: it is taken in the open's own return at the latest.
        session.signal(signal.number);
        lease.release();
        expect_ended_by(session, oracle, probe, signal.number);
        EXPECT_EQ(session.temp_dir()->read(application_file), golden_application());
        EXPECT_FALSE(oracle.model_contains(completed_text)) << "the signal is taken at line 2730";
    }
}

// One stop by the signal and the continue after it, at the first answer.
void stop_and_continue_in_an_answer(int stop_signal)
{
    Oracle oracle;
    Session session(oracle.options({.answer_keyboard_query = true}));
    ASSERT_TRUE(reach_first_question(session, oracle)) << oracle.differences(session);
    ASSERT_TRUE(type_and_wait(session, oracle, "Ran", "Ran"));
    termios fresh = fresh_terminal_settings();
    std::optional<termios> running = terminal_settings_of(session.pid());
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(running->c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << "raw input while running";

    session.signal(stop_signal);
    // The terminal is given back just before the stop, so the wait for the
    // stop itself cannot hang.
    ASSERT_TRUE(session.wait_for([&] { return session.last_private_mode(7) == 'h'; }));
    ASSERT_TRUE(session.wait_stopped());
    session.pump();
    EXPECT_EQ(terminal_state_faults(session), "") << "the terminal is sane while stopped";
    std::optional<termios> stopped = terminal_settings_of(session.pid());
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(settings_differences(fresh, *stopped), "");

    // The shell writes its job message and prompt over the screen.
    std::string terminal = "/proc/" + std::to_string(session.pid()) + "/fd/0";
    int fd = open(terminal.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string shell = "\r\n[1]+  Stopped                 zov-net\r\n$ ";
    ASSERT_EQ(write(fd, shell.data(), shell.size()), static_cast<ssize_t>(shell.size()));
    close(fd);
    ASSERT_TRUE(session.wait_for_text("Stopped"));

    session.signal(SIGCONT);
    ASSERT_TRUE(oracle_holds(session, oracle));
    EXPECT_FALSE(session.screen_contains("Stopped"));
    EXPECT_EQ(session.last_private_mode(7), 'l') << "autowrap off again";
    EXPECT_EQ(session.raw_count("\x1b[>27u"), 2u) << "keyboard protocol pushed again";
    std::optional<termios> resumed = terminal_settings_of(session.pid());
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(resumed->c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);

    ASSERT_TRUE(type_and_wait(session, oracle, "dy\r", "What Is Your Last name"));
    EXPECT_TRUE(oracle.model_contains("What Is Your First name             :'(Randy"));
    session.signal(SIGTERM);
    EXPECT_EQ(session.wait_exit().shell_status(), 128 + SIGTERM);
    EXPECT_EQ(terminal_state_faults(session), "");
}

// Stopped in the middle of an answer (by SIGTSTP, or by the terminal's own
// stop signals, SIGTTIN and SIGTTOU, as a background read or write or
// kill -TTOU sends them), the program gives the terminal back as it found
// it, keyboard protocol popped; a shell writes on it; on continue the
// program takes it again and draws its exact screen, and the answer goes
// on where it stood.
TEST(SignalsTest, StopAndContinueInTheMiddleOfAnAnswer)
{
    for (int stop_signal : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        SCOPED_TRACE(strsignal(stop_signal));
        stop_and_continue_in_an_answer(stop_signal);
    }
}

} // namespace
