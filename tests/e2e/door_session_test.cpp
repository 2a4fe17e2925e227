// A door call's session end to end over loopback TCP: the idle and time-left
// endings, the closing screen held for a key, each caller's own folder, the
// log line of each outcome and of a log that stalls or fills mid-line, and
// ANSI music only when asked for.
#include "door_call.h"
#include "test_files.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A call its idle or time-left limit ended exits with this status.
constexpr int time_out_status = 3;

constexpr std::string_view start_melody = "MBT200O2L04EEFL6EL3EL4D";

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t count_lines(std::string_view text)
{
    size_t lines = 0;
    for (size_t at = text.find("\r\n"); at != std::string_view::npos;
         at = text.find("\r\n", at + 2))
        ++lines;
    return lines;
}

// The time limit of the poll the program's main thread sleeps in, or -2
// when it is not in poll.
long long poll_limit_ms(pid_t pid)
{
    std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
    std::istringstream fields(read_file(task + "/syscall"));
    std::string number, fds, count, timeout;
    if (!(fields >> number >> fds >> count >> timeout)) return -2;
    if (number != std::to_string(SYS_poll)) return -2;
    return static_cast<int>(static_cast<unsigned>(std::stoull(timeout, nullptr, 16)));
}

std::vector<std::filesystem::path> folders_in(const std::filesystem::path& parent)
{
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(parent))
        if (entry.is_directory()) found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> log_lines(const TempDir& dir)
{
    std::istringstream text(dir.read("calls.log"));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(text, line))
        lines.push_back(line);
    return lines;
}

DoorCallOptions with_args(std::vector<std::string> args)
{
    DoorCallOptions options;
    options.args = std::move(args);
    return options;
}

TEST(DoorSession, IdleCallerIsWarnedAKeyTakesTheWarningAwayThenTheCallEnds)
{
    TempDir logs;
    // 0.1 minutes: the warning after 3 s without a key, the end after 6 s.
    DoorCall call(with_args({"--idle", "0.1", "--log", logs.file("calls.log").string()}));
    ASSERT_TRUE(call.started());
    // The row the warning covers, as the title screen has it.
    constexpr int warning_row = 12;
    auto row_cells = [&] {
        std::vector<std::pair<char32_t, uint8_t>> cells;
        for (int column = 1; column <= call.screen().columns(); ++column) {
            CtermCell cell = call.screen().cell(warning_row, column);
            cells.emplace_back(cell.ch, cell.attribute);
        }
        return cells;
    };
    // The prompt is the title's last text: the rows above it are drawn.
    ASSERT_TRUE(call.wait_for_text("Press Enter To Continue!"));
    ASSERT_FALSE(call.screen().contains("No key for a while"));
    auto title_row = row_cells();
    ASSERT_TRUE(call.wait_for_text("No key for a while", 10s));
    EXPECT_NE(call.screen().row_text(warning_row).find("No key for a while"), std::string::npos);
    call.send("7");
    ASSERT_TRUE(call.wait_for([&] { return !call.screen().contains("No key for a while"); }, 10s));
    EXPECT_EQ(row_cells(), title_row);
    ASSERT_TRUE(call.wait_for_text("No key for a while", 10s));
    // The warning counts the seconds down to the end: each count the screen
    // showed, in order, down to "1 second."
    std::vector<int> counts;
    std::string last_row;
    call.wait_for(
        [&] {
            std::string row = call.screen().row_text(warning_row);
            constexpr std::string_view lead = "the call ends in ";
            size_t at = row.find(lead);
            if (at == std::string::npos) return false;
            last_row = row;
            int count = std::atoi(row.c_str() + at + lead.size());
            if (counts.empty() || counts.back() != count) counts.push_back(count);
            return count == 1;
        },
        10s);
    ASSERT_GE(counts.size(), 2u) << last_row;
    EXPECT_LE(counts.front(), 3);
    EXPECT_TRUE(std::is_sorted(counts.rbegin(), counts.rend())) << last_row;
    EXPECT_EQ(std::adjacent_find(counts.begin(), counts.end()), counts.end());
    EXPECT_EQ(counts.back(), 1);
    EXPECT_NE(last_row.find("the call ends in 1 second."), std::string::npos) << last_row;
    ExitStatus status = call.wait_exit(10s);
    EXPECT_EQ(status.shell_status(), time_out_status) << status.describe();
    EXPECT_FALSE(call.node().exists("ZOV-NET.APP"));
    std::vector<std::string> lines = log_lines(logs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" node=3 caller=\"John Caller\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" outcome=time-out"), std::string::npos) << lines[0];
}

TEST(DoorSession, NoTimeLeftGivesANoticeAndEndsTheCall)
{
    TempDir logs;
    DoorCallOptions options = with_args({"--log", logs.file("calls.log").string()});
    options.drop_file_name = "door32.sys";
    std::string drop = door32_sys(door_handle);
    size_t minutes = drop.find("\r\n60\r\n");
    ASSERT_NE(minutes, std::string::npos);
    drop.replace(minutes, 6, "\r\n0\r\n");
    options.drop_content = drop;
    DoorCall call(options);
    ASSERT_TRUE(call.wait_for_text("Your time on the BBS is nearly up", 10s));
    ExitStatus status = call.wait_exit(15s);
    EXPECT_EQ(status.shell_status(), time_out_status) << status.describe();
    std::vector<std::string> lines = log_lines(logs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" outcome=time-out"), std::string::npos) << lines[0];
}

TEST(DoorSession, ClosingScreenWaitsThirtySecondsForAKey)
{
    TempDir logs;
    DoorCall call(with_args({"--log", logs.file("calls.log").string()}));
    answer_everything(call, 'Y');
    // Blocked in the one wait with the closing screen's bound, not ended.
    long long limit = poll_limit_ms(call.program());
    EXPECT_GT(limit, 25'000);
    EXPECT_LE(limit, 30'000);
    EXPECT_FALSE(call.wait_for([] { return false; }, 300ms)); // still there
    call.send(" ");
    ExitStatus status = call.wait_exit();
    EXPECT_EQ(status.shell_status(), 0) << status.describe();
    std::vector<std::string> lines = log_lines(logs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find(" outcome=saved file=\"" + call.node().path.string() + "/ZOV-NET.APP\""),
        std::string::npos)
        << lines[0];
    EXPECT_EQ(count_lines(call.node().read("ZOV-NET.APP")), static_cast<size_t>(answer_lines));
}

// A caller who ends the agreement's key with Enter, as every other answer
// ends, has typed it before the closing screen could be read: it is let
// go, and the screen stays up for a key pressed after.
TEST(DoorSession, ClosingScreenLetsGoOfTheKeysTypedBeforeItCouldBeRead)
{
    const std::pair<char, const char*> agreements[] = {{'Y', "Application Form Completed"},
                                                       {'N', "Application Form Incomplete"}};
    for (const auto& [agreement, screen] : agreements) {
        SCOPED_TRACE(agreement);
        DoorCall call;
        std::vector<std::string> lines = example_answers();
        for (int line = 1; line < answer_lines; ++line) {
            ASSERT_TRUE(call.wait_until_idle());
            call.send(lines[static_cast<size_t>(line - 1)] + "\r");
        }
        ASSERT_TRUE(call.wait_until_idle());
        call.send(std::string(1, agreement));
        ASSERT_TRUE(call.wait_for_text(screen));
        call.send("\r");
        ASSERT_TRUE(call.wait_until_idle());
        EXPECT_GT(poll_limit_ms(call.program()), 25'000) << "still held for a key";
        call.send(" ");
        ExitStatus status = call.wait_exit();
        EXPECT_EQ(status.shell_status(), 0) << status.describe();
    }
}

// After Ctrl+C the prompt to return is held as the closing screen is, a
// key or 30 s at most, so the node is never held for the idle limit; the
// status stays the break's and the log says so.
TEST(DoorSession, BreakPromptIsHeldThirtySecondsAtMost)
{
    TempDir logs;
    DoorCall call(with_args({"--log", logs.file("calls.log").string()}));
    ASSERT_TRUE(call.wait_for_text("Press Enter To Continue!"));
    call.send("\r\r\r\r\rRa\x03");
    ASSERT_TRUE(call.wait_for_text("Hit any key to return to system"));
    ASSERT_TRUE(call.wait_until_idle());
    long long limit = poll_limit_ms(call.program());
    EXPECT_GT(limit, 25'000);
    EXPECT_LE(limit, 30'000);
    call.send("x");
    ExitStatus status = call.wait_exit();
    EXPECT_EQ(status.shell_status(), 130) << status.describe();
    std::vector<std::string> lines = log_lines(logs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" outcome=break"), std::string::npos) << lines[0];
}

// A drop file the door refuses is a call too: its log line says why, as
// standard error does.
TEST(DoorSession, RefusedDropFileIsLogged)
{
    TempDir logs;
    DoorCallOptions options = with_args({"--log", logs.file("calls.log").string()});
    options.drop_file_name = "door32.sys";
    std::string drop = door32_sys(door_handle);
    drop.replace(drop.find("\r\n"), 2, "\r\nx");
    options.drop_content = drop;
    DoorCall call(options);
    ExitStatus status = call.wait_exit();
    EXPECT_EQ(status.shell_status(), 1) << status.describe();
    EXPECT_NE(call.stderr_output().find("line 2 (comm or socket handle) is not a number"),
              std::string::npos)
        << call.stderr_output();
    std::vector<std::string> lines = log_lines(logs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" outcome=error reason=\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("line 2 (comm or socket handle) is not a number"), std::string::npos)
        << lines[0];
}

TEST(DoorSession, TwoCallersWriteTwoFilesInTwoFoldersOfTheirOwn)
{
    TempDir shared;
    std::filesystem::create_directory(shared.file("applications"));
    std::vector<std::string> args = {"--output", shared.file("applications").string(), "--log",
                                     shared.file("calls.log").string()};
    DoorCall first(with_args(args));
    DoorCall second(with_args(args)); // the same node: the folder is never shared
    answer_everything(first, 'Y', "Alice");
    answer_everything(second, 'Y', "Bob");
    for (DoorCall* call : {&first, &second}) {
        call->send("\r");
        EXPECT_EQ(call->wait_exit().shell_status(), 0);
        EXPECT_FALSE(call->node().exists("ZOV-NET.APP"));
    }
    std::vector<std::filesystem::path> folders = folders_in(shared.file("applications"));
    ASSERT_EQ(folders.size(), 2u);
    std::vector<std::string> signers;
    for (const auto& folder : folders) {
        EXPECT_NE(folder.filename().string().find("-node3"), std::string::npos) << folder;
        std::string file = read_file(folder / "ZOV-NET.APP");
        EXPECT_EQ(count_lines(file), static_cast<size_t>(answer_lines)) << folder;
        signers.push_back(file.find("I, Alice ") != std::string::npos ? "Alice" : "Bob");
    }
    std::sort(signers.begin(), signers.end());
    EXPECT_EQ(signers, (std::vector<std::string>{"Alice", "Bob"}));
    std::vector<std::string> lines = log_lines(shared);
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        bool names_a_folder = false;
        for (const auto& folder : folders)
            names_a_folder |=
                line.find("file=\"" + folder.string() + "/ZOV-NET.APP\"") != std::string::npos;
        EXPECT_TRUE(names_a_folder) << line;
    }
}

// With netmail on, the saved application goes into the outbound: the
// notice covers the completed screen's instruction to send the file (the
// contact lines stay), and the log names the packet and the MSGID; a packet
// that cannot be added to leaves the file saved, the instruction shown, the
// reason in the log and exit status 4.
TEST(DoorSession, NetmailQueuesTheApplicationAndTheLogSaysWhere)
{
    struct Case {
        std::string name;
        std::string old_packet;
        int status;
    };
    const Case cases[] = {{"queued", "", 0}, {"failed", std::string(100, 'x'), 4}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir shared;
        std::filesystem::path outbound = shared.file("outbound");
        std::filesystem::create_directory(outbound);
        std::string packet = (outbound / "00f90080.out").string();
        if (!row.old_packet.empty()) std::ofstream(packet) << row.old_packet;
        DoorCall call(with_args({"--log", shared.file("calls.log").string(), "--netmail-from",
                                 "1:249/1", "--outbound", outbound.string()}));
        answer_everything(call, 'Y');
        bool queued = row.status == 0;
        EXPECT_EQ(call.screen().row_text(4).find("gone to the coordinator by netmail") !=
                      std::string::npos,
                  queued)
            << call.screen().row_text(4);
        EXPECT_EQ(call.screen().row_text(5).find("ZOV-NET.APP to your nearest host/hub") !=
                      std::string::npos,
                  !queued)
            << call.screen().row_text(5);
        EXPECT_EQ(call.screen().row_text(14).substr(0, 20), "Fido-Net   1:249/128");
        call.send(" ");
        ExitStatus status = call.wait_exit();
        EXPECT_EQ(status.shell_status(), row.status) << status.describe();
        EXPECT_EQ(count_lines(call.node().read("ZOV-NET.APP")), static_cast<size_t>(answer_lines));
        std::vector<std::string> lines = log_lines(shared);
        ASSERT_EQ(lines.size(), 1u);
        std::string expected = queued ? " outcome=saved file=\"" + call.node().path.string() +
                                            "/ZOV-NET.APP\" netmail=queued netmail_file=\"" +
                                            packet + "\" msgid=\"1:249/1 "
                                      : "/ZOV-NET.APP\" netmail=failed netmail_reason=\"" + packet +
                                            " cannot be added to: it is not a type 2 packet\"";
        EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
        EXPECT_EQ(read_file(packet).empty(), false);
    }
}

TEST(DoorSession, LogLineNamesTheOutcome)
{
    // Declined at the agreement; hung up mid-answer; a folder that cannot be
    // made (an error before the first screen).
    TempDir logs;
    std::string log = logs.file("calls.log").string();
    {
        DoorCall call(with_args({"--log", log}));
        answer_everything(call, 'N');
        call.send("\r");
        EXPECT_EQ(call.wait_exit().shell_status(), 0);
        EXPECT_FALSE(call.node().exists("ZOV-NET.APP"));
    }
    {
        DoorCall call(with_args({"--log", log}));
        ASSERT_TRUE(call.wait_until_idle());
        call.send("\r");
        ASSERT_TRUE(call.wait_until_idle());
        call.send("half an ans");
        ASSERT_TRUE(call.wait_until_idle());
        call.hang_up();
        EXPECT_EQ(call.wait_exit().shell_status(), 128 + SIGHUP);
    }
    {
        DoorCall call(with_args({"--output", logs.file("missing").string(), "--log", log}));
        ExitStatus status = call.wait_exit();
        EXPECT_EQ(status.shell_status(), 1) << status.describe();
        EXPECT_NE(call.stderr_output().find("cannot open the folder"), std::string::npos)
            << call.stderr_output();
    }
    std::vector<std::string> lines = log_lines(logs);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" outcome=declined"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("file="), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" outcome=hang-up"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" outcome=error reason=\"cannot open the folder"), std::string::npos)
        << lines[2];
}

TEST(DoorSession, MelodyGoesAsAnsiMusicOnlyWhenAskedFor)
{
    for (bool asked : {false, true}) {
        DoorCall call(with_args(asked ? std::vector<std::string>{"--ansi-music"}
                                      : std::vector<std::string>{}));
        ASSERT_TRUE(call.wait_for_text("Press Enter To Continue!")) << asked;
        ASSERT_TRUE(call.wait_until_idle()) << asked;
        std::vector<std::string> expected;
        if (asked) expected.push_back(std::string(start_melody));
        EXPECT_EQ(call.screen().music(), expected) << asked;
        EXPECT_EQ(call.screen().stray_controls(), 0u) << asked;
    }
}

struct StreamsCall {
    std::string received; // what the client received
    std::string piped;    // what came on the pipe
    int status = -1;      // the wait status
};

// Runs the door as inetd does, the connection on descriptors 0, 1 and 2
// (handle 0 in the drop file), or with standard error on a pipe, with the
// arguments given after the program's name. The client answers nothing.
StreamsCall call_on_standard_streams(const std::vector<std::string>& args, bool stderr_on_pipe)
{
    LoopbackListener listener;
    int client = connect_loopback(listener.port());
    int accepted = listener.accept_one(5s);
    int pipe_fds[2] = {-1, -1};
    if (client < 0 || accepted < 0 || pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    std::vector<std::string> argv = {ZOV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> arguments = exec_arguments(argv);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(accepted, 0);
        dup2(accepted, 1);
        dup2(stderr_on_pipe ? pipe_fds[1] : accepted, 2);
        execv(arguments[0], arguments.data());
        _exit(127);
    }
    close(accepted);
    close(pipe_fds[1]);
    StreamsCall call;
    read_available(client, call.received, 15s, 15s);
    call.status = wait_for_exit(pid, 15s);
    char buffer[4096];
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        call.piped.append(buffer, static_cast<size_t>(got));
    close(pipe_fds[0]);
    close(client);
    return call;
}

// A whole call on the standard streams with the options given, which ends
// itself at its idle limit (after 1.2 s): what the client received, and
// what came on the pipe.
std::pair<std::string, std::string> inetd_call(bool stderr_on_pipe,
                                               const std::vector<std::string>& more = {})
{
    TempDir node;
    node.write("door32.sys", door32_sys(0));
    std::vector<std::string> words = {"--door", node.file("door32.sys").string(), "--idle", "0.02"};
    words.insert(words.end(), more.begin(), more.end());
    StreamsCall call = call_on_standard_streams(words, stderr_on_pipe);
    return {call.received, call.piped};
}

// A log that cannot be opened refuses the call at once, before a byte goes
// to the caller: a FIFO that nobody reads (which would otherwise hold the
// open for ever) and a link (which another account may have made in a
// shared log directory), whose target is left alone.
TEST(DoorSession, LogThatCannotBeOpenedRefusesTheCallAtOnce)
{
    struct Case {
        const char* name;
        bool fifo;
        const char* cause;
    };
    const Case cases[] = {
        {"a FIFO nobody reads", true, "it is a FIFO that no process reads"},
        {"a symbolic link", false, "it is a symbolic link, which is not followed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir logs;
        std::string log = logs.file("calls.log").string();
        if (c.fifo) {
            ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
        } else {
            logs.write("target", "another account's file\n");
            ASSERT_EQ(symlink(logs.file("target").c_str(), log.c_str()), 0);
        }
        DoorCall call(with_args({"--log", log}));
        ExitStatus status = call.wait_exit();
        EXPECT_EQ(status.shell_status(), 1) << status.describe();
        EXPECT_NE(call.stderr_output().find("cannot open the log " + log + ": " + c.cause),
                  std::string::npos)
            << call.stderr_output();
        if (!c.fifo) {
            EXPECT_EQ(logs.read("target"), "another account's file\n");
        }
    }
}

// A new log gets what the umask allows; a log that refuses the line (a full
// disk) is told on standard error and the call that would have ended with 0
// ends with 1.
TEST(DoorSession, LogLineThatCannotBeWrittenIsToldAndEndsWithOne)
{
    TempDir logs;
    std::string log = logs.file("calls.log").string();
    {
        DoorCall call(with_args({"--log", log}));
        answer_everything(call, 'N');
        call.send("\r");
        EXPECT_EQ(call.wait_exit().shell_status(), 0);
    }
    mode_t mask = umask(0);
    umask(mask);
    struct stat status {};
    ASSERT_EQ(stat(log.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666u & ~mask);

    DoorCall call(with_args({"--log", "/dev/full"}));
    answer_everything(call, 'N');
    call.send("\r");
    EXPECT_EQ(call.wait_exit().shell_status(), 1);
    EXPECT_NE(call.stderr_output().find(
                  "the call's line was not written to the log /dev/full: No space left on device"),
              std::string::npos)
        << call.stderr_output();
}

// The environment that loads the log fault shim over the log at the path.
std::vector<std::string> log_fault(const std::string& fault, const std::string& log,
                                   std::vector<std::string> settings)
{
    settings.insert(settings.end(),
                    {std::string("LD_PRELOAD=") + ZOV_LOG_FAULT_SHIM, "ZOV_LOG_FAULT=" + fault,
                     "ZOV_LOG_FAULT_PATH=" + log,
                     // The shim comes before a sanitizer's run-time, which allows it.
                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
    return settings;
}

// How long the shim's polls for room in the log waited, on its clock.
long long shim_waits_ms(const TempDir& logs)
{
    std::istringstream waits(logs.read("waits"));
    long long waited_ms = 0;
    for (long long wait; waits >> wait;)
        waited_ms += wait;
    return waited_ms;
}

// A log that is a FIFO whose reader stopped reading: the line waits for
// room up to the bound (which the shim lets pass in no time, as the poll's
// whole limit each time), is given up, told on standard error, and the
// call that would have ended with 0 ends with 1. A reader with room takes
// the line whole, under the same shim.
TEST(DoorSession, LogWhoseReaderStoppedIsGivenUpAfterTheBound)
{
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "a reader that stopped" : "a reader with room");
        TempDir logs;
        std::string log = logs.file("calls.log").string();
        std::string trace = logs.file("waits").string();
        ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
        int reader = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        // What the reader has not read yet: the FIFO full to the last byte.
        if (stopped) {
            int filler = open(log.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(filler, 0);
            std::string page(4096, 'x');
            while (write(filler, page.data(), page.size()) > 0) {
            }
            while (write(filler, "x", 1) > 0) {
            }
            close(filler);
        }
        DoorCallOptions options = with_args({"--log", log});
        options.environment = log_fault("stall", log, {"ZOV_LOG_FAULT_TRACE=" + trace});
        DoorCall call(options);
        answer_everything(call, 'N');
        call.send("\r");
        ExitStatus status = call.wait_exit();
        std::string taken = drain(reader);
        close(reader);
        if (!stopped) {
            EXPECT_EQ(status.shell_status(), 0) << status.describe();
            EXPECT_TRUE(taken.starts_with("zov-net: start=")) << taken;
            EXPECT_NE(taken.find(" outcome=declined\n"), std::string::npos) << taken;
            EXPECT_EQ(logs.read("waits"), "");
            continue;
        }
        EXPECT_EQ(status.shell_status(), 1) << status.describe();
        EXPECT_EQ(taken.find("zov-net: start="), std::string::npos);
        EXPECT_NE(call.stderr_output().find("the call's line was not written to the log " + log +
                                            ": it took nothing for 10 s"),
                  std::string::npos)
            << call.stderr_output();
        // The line was given up once the bound had passed without room, not
        // before it and not long after.
        long long waited_ms = shim_waits_ms(logs);
        EXPECT_LE(waited_ms, default_write_stall_limit_ms);
        EXPECT_GT(waited_ms, default_write_stall_limit_ms - 1000);
    }
}

// A log whose reader takes a little of the line at a time, each part
// within the bound but the whole well past it: each part taken starts the
// bound again, so the line goes whole and the call ends as it would.
TEST(DoorSession, LogThatTakesTheLineSlowlyGetsItWhole)
{
    constexpr int step_ms = default_write_stall_limit_ms * 9 / 10;
    TempDir logs;
    std::string log = logs.file("calls.log").string();
    DoorCallOptions options = with_args({"--log", log});
    options.environment =
        log_fault("trickle", log,
                  {"ZOV_LOG_FAULT_CUT=20", "ZOV_LOG_FAULT_STEP=" + std::to_string(step_ms),
                   "ZOV_LOG_FAULT_TRACE=" + logs.file("waits").string()});
    DoorCall call(options);
    answer_everything(call, 'N');
    call.send("\r");
    ExitStatus status = call.wait_exit();
    EXPECT_EQ(status.shell_status(), 0) << status.describe() << call.stderr_output();
    EXPECT_EQ(call.stderr_output().find("the call's line"), std::string::npos)
        << call.stderr_output();
    std::vector<std::string> lines = log_lines(logs);
    ASSERT_EQ(lines.size(), 1u) << logs.read("calls.log");
    EXPECT_TRUE(lines[0].starts_with("zov-net: start=")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" outcome=declined")) << lines[0];
    EXPECT_GT(shim_waits_ms(logs), 2 * default_write_stall_limit_ms);
}

// A disk that fills mid-line: the cut line is told on standard error with
// what was written, the call ends with 1, and the newline the log still
// takes ends the cut line, so that the next call's line stands on its own.
TEST(DoorSession, CutLogLineIsEndedSoTheNextLineStandsAlone)
{
    constexpr size_t cut_at = 40;
    TempDir logs;
    std::string log = logs.file("calls.log").string();
    {
        DoorCallOptions options = with_args({"--log", log});
        options.environment =
            log_fault("cut", log, {"ZOV_LOG_FAULT_CUT=" + std::to_string(cut_at)});
        DoorCall call(options);
        answer_everything(call, 'N');
        call.send("\r");
        EXPECT_EQ(call.wait_exit().shell_status(), 1);
        // The line itself follows, so that the SysOp keeps the call's record.
        std::regex told("the call's line was cut short \\(40 of [0-9]+ bytes\\) in the log " + log +
                        ": No space left on device; the line was:\nzov-net: start=[^\n]* "
                        "outcome=declined\n");
        EXPECT_TRUE(std::regex_search(call.stderr_output(), told)) << call.stderr_output();
    }
    {
        DoorCall call(with_args({"--log", log}));
        answer_everything(call, 'N');
        call.send("\r");
        EXPECT_EQ(call.wait_exit().shell_status(), 0);
    }
    std::vector<std::string> lines = log_lines(logs);
    ASSERT_EQ(lines.size(), 2u) << logs.read("calls.log");
    EXPECT_EQ(lines[0].size(), cut_at) << lines[0];
    EXPECT_TRUE(lines[0].starts_with("zov-net: start=")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("zov-net: start=")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" outcome=declined")) << lines[1];
}

TEST(DoorSession, LogGoesToStandardErrorOnlyWhenThatIsNotTheCaller)
{
    auto [on_connection, nothing] = inetd_call(false);
    EXPECT_NE(on_connection.find("Press Enter To Continue!"), std::string::npos);
    EXPECT_EQ(on_connection.find("outcome="), std::string::npos);
    auto [shown, piped] = inetd_call(true);
    EXPECT_EQ(shown.find("outcome="), std::string::npos);
    EXPECT_NE(piped.find(" node=3 caller=\"John Caller\" alias=\"JC\" outcome=time-out"),
              std::string::npos)
        << piped;
}

// A log that refuses the line (a full disk) is told on standard error only
// where that is apart from the caller: a caller whose connection is the
// door's standard error reads nothing of it.
TEST(DoorSession, LogFailureIsToldOnlyWhereTheCallerCannotReadIt)
{
    const std::vector<std::string> full_log = {"--log", "/dev/full"};
    auto [on_connection, nothing] = inetd_call(false, full_log);
    EXPECT_NE(on_connection.find("Press Enter To Continue!"), std::string::npos);
    EXPECT_EQ(on_connection.find("the call's line"), std::string::npos) << on_connection;
    auto [shown, piped] = inetd_call(true, full_log);
    EXPECT_EQ(shown.find("the call's line"), std::string::npos) << shown;
    EXPECT_NE(piped.find("the call's line was not written to the log"), std::string::npos) << piped;
}

// A start-up failure the caller reads on standard error names no path of
// the BBS host: the drop file, the log and the folders are named by what
// they are; the log (on a path of its own) keeps the whole cause. The same
// failures with standard error apart from the caller show the paths.
TEST(DoorSession, StartUpFailureTheCallerReadsNamesNoPathOfTheHost)
{
    struct Case {
        const char* label;
        const char* shown; // what the caller reads after "zov-net: "
        bool logged;       // the refused call has its log line
    };
    const Case cases[] = {
        {"missing drop file", "the drop file: cannot be opened (No such file or directory)", true},
        {"serial port", "the drop file names a serial port (comm type 1)", true},
        {"log is a link", "cannot open the log: it is a symbolic link, which is not followed",
         false},
        {"missing output folder", "cannot open the folder: No such file or directory", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir node;
        TempDir logs;
        std::string drop = node.file("door32.sys").string();
        std::string log = logs.file("calls.log").string();
        std::vector<std::string> args = {"--door", drop, "--log", log};
        std::string label = c.label;
        if (label == "serial port") {
            std::string content = door32_sys(0);
            content.replace(0, 1, "1");
            node.write("door32.sys", content);
        } else if (label != "missing drop file") {
            node.write("door32.sys", door32_sys(0));
        }
        if (label == "log is a link") {
            std::filesystem::create_symlink(node.file("elsewhere"), log);
        }
        if (label == "missing output folder") {
            args.insert(args.end(), {"--output", node.file("missing").string()});
        }

        for (bool stderr_on_pipe : {false, true}) {
            StreamsCall call = call_on_standard_streams(args, stderr_on_pipe);
            ASSERT_TRUE(WIFEXITED(call.status));
            EXPECT_EQ(WEXITSTATUS(call.status), 1);
            EXPECT_NE(call.received.find("Error during run-time initialization"), std::string::npos)
                << call.received;
            if (!stderr_on_pipe) {
                EXPECT_NE(call.received.find(std::string("zov-net: ") + c.shown), std::string::npos)
                    << call.received;
                for (const TempDir* dir : {&node, &logs})
                    EXPECT_EQ(call.received.find(dir->path.filename().string()), std::string::npos)
                        << call.received;
            } else {
                bool names_a_path = call.piped.find(node.path.string()) != std::string::npos ||
                                    call.piped.find(logs.path.string()) != std::string::npos;
                EXPECT_TRUE(names_a_path) << call.piped;
                EXPECT_EQ(call.received.find("zov-net: "), std::string::npos) << call.received;
            }
        }
        if (!c.logged) continue;
        std::vector<std::string> lines = log_lines(logs);
        ASSERT_EQ(lines.size(), 2u);
        for (const std::string& line : lines)
            EXPECT_NE(line.find(node.path.string()), std::string::npos) << line;
    }
}

} // namespace
} // namespace e2e
