// The command line end to end: --help, --version and their short forms, an
// option the program does not know, a standard output that cannot be
// written, and words that are not options. Where the program ends at once
// it must leave the terminal exactly as it found it: nothing written to it,
// its settings unchanged, keys typed ahead still waiting, unread.
#include "harness.h"
#include "oracle.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace e2e;

constexpr std::string_view ready_marker = "ready\n";
constexpr std::string_view typed_ahead = "typed ahead\n";

// What the body below returns instead of the program's status when the
// terminal was touched.
constexpr int settings_changed = 101;
constexpr int type_ahead_lost = 102;
constexpr int program_not_ended = 103;

constexpr int exit_usage = 2;

// In the session's child: turns echo off (settings the program did not
// choose), waits for a line typed ahead, runs the program with the words on
// that terminal and checks what it left there.
int run_beside_type_ahead(const std::vector<std::string>& words)
{
    termios quiet{};
    tcgetattr(STDIN_FILENO, &quiet);
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    if (write(STDOUT_FILENO, ready_marker.data(), ready_marker.size()) < 0) return 1;
    pollfd typed{STDIN_FILENO, POLLIN, 0};
    if (poll(&typed, 1, static_cast<int>(default_deadline.count())) != 1) return 1;

    termios before{};
    tcgetattr(STDIN_FILENO, &before);
    pid_t program = fork();
    if (program == 0) {
        std::vector<char*> argv = {const_cast<char*>(ZOV_BINARY)};
        for (const std::string& word : words)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execv(ZOV_BINARY, argv.data());
        _exit(127);
    }
    int status = 0;
    if (program < 0 || waitpid(program, &status, 0) != program) return program_not_ended;

    termios after{};
    tcgetattr(STDIN_FILENO, &after);
    int waiting = 0;
    ioctl(STDIN_FILENO, FIONREAD, &waiting);
    if (!settings_differences(before, after).empty()) return settings_changed;
    if (waiting != static_cast<int>(typed_ahead.size())) return type_ahead_lost;
    if (!WIFEXITED(status)) return program_not_ended;
    return WEXITSTATUS(status);
}

struct QuickEnd {
    std::vector<std::string> words;
    int status;
    std::string terminal; // what the program wrote on the terminal
    std::string error;    // what it wrote on standard error
};

std::string with_crlf(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The words as a shell would show them, for failure messages.
std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
        text += " " + word;
    return text;
}

TEST(CommandLine, EndsAtOnceWithoutTouchingTheTerminal)
{
    const std::string unknown_long =
        "zov-net: unrecognized option '--x'\nTry 'zov-net --help' for more information.\n";
    const std::string unknown_short =
        "zov-net: invalid option -- 'x'\nTry 'zov-net --help' for more information.\n";
    const std::string with_argument = "zov-net: option '--help' doesn't allow an argument\n"
                                      "Try 'zov-net --help' for more information.\n";
    const QuickEnd cases[] = {
        {{"--x"}, exit_usage, "", unknown_long},
        {{"words", "before", "--x", "--help"}, exit_usage, "", unknown_long},
        {{"-x"}, exit_usage, "", unknown_short},
        {{"--help=please"}, exit_usage, "", with_argument},
        {{"-h"}, 0, "Usage: zov-net [OPTION]...\n", ""},
        {{"--he", "--x"}, 0, "Usage: zov-net [OPTION]...\n", ""},
        {{"-V"}, 0, "zov-net " ZOV_VERSION "\n", ""},
        {{"anything", "--version"}, 0, "zov-net " ZOV_VERSION "\n", ""},
        // The door's session options: a bad idle time, or one without --door.
        {{"--door", "door32.sys", "--idle", "5m"},
         exit_usage,
         "",
         "zov-net: invalid argument '5m' for '--idle'\n"
         "Try 'zov-net --help' for more information.\n"},
        {{"--idle=0", "--help"},
         exit_usage,
         "",
         "zov-net: invalid argument '0' for '--idle'\n"
         "Try 'zov-net --help' for more information.\n"},
        {{"--output", "/tmp"},
         exit_usage,
         "",
         "zov-net: option '--output' is for door mode (--door PATH or --inetd)\n"
         "Try 'zov-net --help' for more information.\n"},
        {{"--ansi"},
         exit_usage,
         "",
         "zov-net: option '--ansi-music' is for door mode (--door PATH or --inetd)\n"
         "Try 'zov-net --help' for more information.\n"},
        // --inetd: no drop file, a folder for the nodes, a socket on
        // standard input (here the terminal is there instead).
        {{"--inetd"},
         exit_usage,
         "",
         "zov-net: option '--inetd' needs --output DIR\n"
         "Try 'zov-net --help' for more information.\n"},
        {{"--inetd", "--output", "/tmp"},
         exit_usage,
         "",
         "zov-net: option '--inetd' needs the caller's connected stream socket on standard "
         "input: handle 0 is not a socket\n"
         "Try 'zov-net --help' for more information.\n"},
        {{"--door", "door32.sys", "--inetd", "--output", "/tmp"},
         exit_usage,
         "",
         "zov-net: options '--door' and '--inetd' cannot be used together\n"
         "Try 'zov-net --help' for more information.\n"},
        {{"--door", "door32.sys", "--time-limit", "10"},
         exit_usage,
         "",
         "zov-net: option '--time-limit' is for --inetd\n"
         "Try 'zov-net --help' for more information.\n"},
        {{"--inetd", "--output", "/tmp", "--time-limit", "0"},
         exit_usage,
         "",
         "zov-net: invalid argument '0' for '--time-limit'\n"
         "Try 'zov-net --help' for more information.\n"},
        // A character set it does not know, listed with the ones it does.
        {{"--door", "door32.sys", "--charset", "latin1"},
         exit_usage,
         "",
         "zov-net: invalid argument 'latin1' for '--charset'\n"
         "Valid arguments are:\n"
         "  - 'auto'\n"
         "  - 'cp437'\n"
         "  - 'utf-8', 'utf8'\n"
         "  - 'ascii', 'us-ascii'\n"
         "Try 'zov-net --help' for more information.\n"},
        {{"--charset=utf-8"},
         exit_usage,
         "",
         "zov-net: option '--charset' is for door mode (--door PATH or --inetd)\n"
         "Try 'zov-net --help' for more information.\n"},
    };
    for (const QuickEnd& c : cases) {
        SessionOptions options;
        options.capture_stderr = true;
        options.body = [&c] { return run_beside_type_ahead(c.words); };
        Session session(options);
        ASSERT_TRUE(
            session.wait_for([&] { return session.raw_output() == with_crlf(ready_marker); }));
        session.send(typed_ahead);
        ExitStatus status = session.wait_exit();
        const std::string& shown = session.raw_output();
        ASSERT_TRUE(status.exited) << joined(c.words);
        EXPECT_NE(status.code, settings_changed) << joined(c.words) << ": settings changed";
        EXPECT_NE(status.code, type_ahead_lost) << joined(c.words) << ": type-ahead read or lost";
        EXPECT_EQ(status.code, c.status) << joined(c.words);
        EXPECT_EQ(session.stderr_output(), c.error) << joined(c.words);
        std::string expected = with_crlf(ready_marker) + with_crlf(c.terminal);
        EXPECT_EQ(shown.substr(0, expected.size()), expected) << joined(c.words);
        if (c.terminal.empty()) {
            EXPECT_EQ(shown, expected) << joined(c.words);
        }
        EXPECT_EQ(shown.find('\x1b'), std::string::npos) << joined(c.words) << ": " << shown;
        EXPECT_FALSE(session.temp_dir()->exists("ZOV-NET.APP"));
    }
}

// GNU tools end with a failure when their output cannot be written, so that
// `zov-net --help > file` on a full disk does not pass for a success.
TEST(CommandLine, HelpAndVersionFailOnAFullDisk)
{
    for (const char* word : {"--help", "-h", "--version", "-V"}) {
        SessionOptions options;
        options.args = {word};
        options.stdout_path = "/dev/full";
        options.capture_stderr = true;
        Session session(options);
        ExitStatus status = session.wait_exit();
        EXPECT_TRUE(status.exited && status.code == 1) << word << ": " << status.describe();
        EXPECT_EQ(session.stderr_output(), "zov-net: write error: No space left on device\n")
            << word;
        EXPECT_EQ(session.raw_output(), "") << word;
    }
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The version names the program, and its copyright line is the one of the
// licence shipped beside it.
TEST(CommandLine, VersionCarriesTheLicenceFilesCopyright)
{
    TempDir output;
    SessionOptions options;
    options.args = {"--version"};
    options.stdout_path = output.file("version").string();
    Session session(options);
    ASSERT_EQ(session.wait_exit().shell_status(), 0);
    std::vector<std::string> version = lines_of(output.read("version"));
    std::vector<std::string> licence = lines_of(read_whole_file(ZOV_SOURCE_DIR "/LICENSE"));
    ASSERT_GE(version.size(), 3u);
    ASSERT_FALSE(licence.empty());
    EXPECT_EQ(version[0], "zov-net " ZOV_VERSION);
    EXPECT_EQ(version[1], licence[0]);
    EXPECT_NE(version[2].find("Expat"), std::string::npos) << version[2];
}

// Words that are not options, a lone "-", and everything after "--" are
// ignored: the program runs as it always has.
TEST(CommandLine, OtherWordsAreIgnored)
{
    SessionOptions options;
    options.args = {"anything", "-", "--", "--x", "-h"};
    Session session(options);
    EXPECT_TRUE(session.wait_for_text("Press Enter To Continue!")) << session.screen_text();
    EXPECT_TRUE(session.running());
}

} // namespace
