// --send-netmail: the applicant's name read from a file's lines, files
// queued by the real program with one line each and the exit status, and a
// stop while a busy node is tried again.
#include "flow/flow.h"
#include "netmail/netmail.h"

#include "child_process.h"
#include "folder_events.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(ApplicantName, ComesFromTheFirstAndLastNameLines)
{
    struct Case {
        std::string file;
        std::string name;
    };
    const Case cases[] = {
        {"First Name  [Ann]\r\nLast Name  [Lee]\r\n", "Ann Lee"},
        {"x\nLast Name  [Lee]\nFirst Name  [Ann]\n", "Ann Lee"},
        {"First Name  [A]nn]\r\nLast Name  [[Lee]\r\n", "A]nn [Lee"},
        {"First Name  []\r\nLast Name  []\r\n", " "},
        {"First Name  [Ann\r\nLast Name  [Lee]", " Lee"},
        {"", " "},
        {"  I, Ann Lee, have read\r\nFirst Name  [Ann]", "Ann "},
    };
    for (const Case& row : cases)
        EXPECT_EQ(applicant_name_in_file(row.file), row.name) << row.file;
    EXPECT_EQ(applicant_name_in_file(golden_application()), "Randy Mercer");
}

struct SendRun {
    int status = 0;
    std::string err;
};

// Runs the real program with the words, standard error kept.
pid_t start_program(const std::vector<std::string>& words, int err_fd)
{
    pid_t child = fork();
    if (child == 0) {
        dup2(err_fd, STDERR_FILENO);
        std::vector<char*> argv = {const_cast<char*>(ZOV_BINARY)};
        for (const std::string& word : words)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execv(ZOV_BINARY, argv.data());
        _exit(127);
    }
    return child;
}

SendRun run_program(const std::vector<std::string>& words)
{
    int err[2];
    if (pipe(err) != 0) std::abort();
    pid_t child = start_program(words, err[1]);
    close(err[1]);
    SendRun run;
    run.err = drain(err[0]);
    close(err[0]);
    waitpid(child, &run.status, 0);
    return run;
}

struct Folder {
    std::string root = make_temp_directory();
    std::string outbound = root + "/out";
    Folder() { mkdir(outbound.c_str(), 0777); }
    ~Folder() { remove_tree(root); }
};

TEST(SendNetmail, QueuesEachFileAndSaysSoOnALineOfItsOwn)
{
    Folder folder;
    std::string first = folder.root + "/first.app";
    std::string second = folder.root + "/second.app";
    std::string missing = folder.root + "/missing.app";
    write_whole_file(first, golden_application());
    write_whole_file(second, "First Name  [Ann]\r\nLast Name  [Lee]\r\n");
    std::string packet_path = folder.outbound + "/00f90080.out";

    SendRun all = run_program(
        {"--netmail-from", "1:249/1", "--outbound", folder.outbound, "--send-netmail", first});
    EXPECT_TRUE(WIFEXITED(all.status) && WEXITSTATUS(all.status) == 0) << all.err;
    EXPECT_TRUE(all.err.starts_with("zov-net: " + first + ": queued as netmail in " + packet_path +
                                    " (MSGID 1:249/1 "))
        << all.err;

    SendRun some = run_program({"--netmail-from", "1:249/1", "--outbound", folder.outbound,
                                "--send-netmail", missing, second});
    EXPECT_TRUE(WIFEXITED(some.status) && WEXITSTATUS(some.status) == exit_netmail_failed)
        << some.err;
    size_t line_end = some.err.find('\n');
    EXPECT_EQ(some.err.substr(0, line_end), "zov-net: " + missing +
                                                ": netmail not queued: cannot read " + missing +
                                                ": " + std::strerror(ENOENT));
    EXPECT_TRUE(some.err.substr(line_end + 1).starts_with("zov-net: " + second + ": queued"))
        << some.err;

    ReadPacket packet = read_packet(read_whole_file(packet_path));
    ASSERT_TRUE(packet.ok) << packet.error;
    ASSERT_EQ(packet.messages.size(), 2u);
    EXPECT_EQ(packet.messages[0].from_name, "Randy Mercer");
    EXPECT_EQ(packet.messages[1].from_name, "Ann Lee");
    EXPECT_NE(packet.messages[0].text.find(visible_message_text(golden_application())),
              std::string::npos);
}

// A termination signal while a busy node is tried again ends the program by
// that signal at once, with the other process's flag left as it was.
TEST(SendNetmail, AStopDuringTheRetriesEndsItByTheSignal)
{
    Folder folder;
    std::string file = folder.root + "/a.app";
    write_whole_file(file, golden_application());
    std::string flag = folder.outbound + "/00f90080.bsy";
    std::string owner = std::to_string(getpid()) + "\n";
    write_whole_file(flag, owner);
    int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    ASSERT_GE(inotify_add_watch(events, folder.outbound.c_str(), IN_CLOSE_WRITE), 0);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    auto start = std::chrono::steady_clock::now();
    pid_t child = start_program(
        {"--netmail-from", "1:249/1", "--outbound", folder.outbound, "--send-netmail", file},
        err[1]);
    close(err[1]);
    // The serial is taken, and its file closed, before the node's flag is tried.
    EXPECT_TRUE(wait_for_folder_event(
        events, std::chrono::seconds(15), [](uint32_t kinds, std::string_view name) {
            return (kinds & IN_CLOSE_WRITE) && name == serial_file_name;
        }));
    close(events);
    kill(child, SIGTERM);
    std::string said = drain(err[0]);
    close(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << said;
    EXPECT_LT(took, std::chrono::milliseconds(busy_retry_limit_ms));
    EXPECT_EQ(read_whole_file(flag), owner);
    EXPECT_FALSE(std::filesystem::exists(folder.outbound + "/00f90080.out"));
}

} // namespace
