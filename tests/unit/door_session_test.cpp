// A door call's session pieces: the two limits on a virtual clock, --idle's
// argument, the log line with a hostile caller's name, and the caller's own
// folder, which is never shared or reached through a link.
#include "door/door.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int64_t second = 1000;
constexpr int64_t minute = 60 * second;

struct Expected {
    int64_t at;
    SessionClockEvent step;
};

// Runs the clock from 0 by jumping to each moment it names, with keys at
// the given times, and returns what it did and when.
std::vector<Expected> run_clock(int64_t idle_limit, int minutes_left,
                                const std::vector<int64_t>& keys, int64_t until)
{
    SessionClock clock = start_session_clock(0, idle_limit, minutes_left);
    std::vector<Expected> seen;
    size_t next_key = 0;
    int64_t now = 0;
    while (now <= until) {
        int64_t next = next_session_moment(clock);
        if (next_key < keys.size() && keys[next_key] <= next) {
            now = keys[next_key++];
            note_session_key(clock, now);
            continue;
        }
        now = std::max(now, next);
        SessionClockEvent step = step_session_clock(clock, now);
        if (step == SessionClockEvent::none) continue;
        seen.push_back({now, step});
        if (step == SessionClockEvent::end_idle || step == SessionClockEvent::end_time) break;
    }
    return seen;
}

TEST(DoorSessionClock, LimitsGiveANoticeThenTheEnd)
{
    struct Case {
        const char* name;
        int64_t idle_limit;
        int minutes_left;
        std::vector<int64_t> keys;
        std::vector<Expected> expected;
    };
    const Case cases[] = {
        {"idle: warning a minute before the end",
         5 * minute,
         60,
         {},
         {{4 * minute, SessionClockEvent::warn_idle}, {5 * minute, SessionClockEvent::end_idle}}},
        {"a key after the warning starts the idle time again",
         5 * minute,
         60,
         {4 * minute + 10 * second},
         {{4 * minute, SessionClockEvent::warn_idle},
          {8 * minute + 10 * second, SessionClockEvent::warn_idle},
          {9 * minute + 10 * second, SessionClockEvent::end_idle}}},
        {"a short idle limit warns half-way",
         3 * second,
         60,
         {},
         {{1500, SessionClockEvent::warn_idle}, {3 * second, SessionClockEvent::end_idle}}},
        {"time left: a notice a minute before, keys do not lengthen it",
         30 * minute,
         3,
         {2 * minute + 30 * second},
         {{2 * minute, SessionClockEvent::notice_time}, {3 * minute, SessionClockEvent::end_time}}},
        {"no time left: the notice at once, the end a few seconds on",
         5 * minute,
         0,
         {},
         {{0, SessionClockEvent::notice_time}, {5 * second, SessionClockEvent::end_time}}},
        {"one minute left: the notice at once",
         5 * minute,
         1,
         {},
         {{0, SessionClockEvent::notice_time}, {minute, SessionClockEvent::end_time}}},
    };
    for (const Case& test : cases) {
        std::vector<Expected> seen =
            run_clock(test.idle_limit, test.minutes_left, test.keys, 24 * 60 * minute);
        ASSERT_EQ(seen.size(), test.expected.size()) << test.name;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].at, test.expected[i].at) << test.name << ", step " << i;
            EXPECT_EQ(seen[i].step, test.expected[i].step) << test.name << ", step " << i;
        }
    }
}

TEST(DoorSessionOptions, IdleMinutesTakeFractionsAndRefuseTheRest)
{
    struct Case {
        const char* text;
        bool ok;
        int64_t limit;
    };
    const Case cases[] = {
        {"5", true, 5 * minute}, {"0.05", true, 3 * second}, {"1440", true, 1440 * minute},
        {"0", false, 0},         {"-1", false, 0},           {"1441", false, 0},
        {"", false, 0},          {"5m", false, 0},           {"nan", false, 0},
        {"1e3", false, 0},       {" 5", false, 0},
    };
    for (const Case& test : cases) {
        int64_t limit = -1;
        EXPECT_EQ(parse_idle_minutes(test.text, limit), test.ok) << test.text;
        if (test.ok) {
            EXPECT_EQ(limit, test.limit) << test.text;
        }
    }
}

TEST(DoorSessionOptions, TimeLimitTakesWholeMinutesFromOneToADay)
{
    const std::pair<const char*, int> cases[] = {
        {"1", 1},  {"30", 30}, {"1440", 1440}, {"0", 0},  {"1441", 0}, {"-5", 0},
        {"+5", 0}, {"2.5", 0}, {"5m", 0},      {" 5", 0}, {"", 0},     {"99999999999", 0},
    };
    for (auto [text, expected] : cases) {
        int minutes = -1;
        EXPECT_EQ(parse_time_limit(text, minutes), expected != 0) << text;
        EXPECT_EQ(minutes, expected != 0 ? expected : -1) << text;
    }
}

TEST(DoorSessionLog, OneLineWithTheNameSanitised)
{
    CallRecord record;
    record.start = 1798168502; // 2026-12-25 03:15:02 UTC
    record.end = record.start + 310;
    record.node = 3;
    record.caller = "Eve\x1b]0;owned\x07\r\nzov-net: forged \"line\" \\ M\x81ller";
    record.alias = "eve";
    record.outcome = CallOutcome::saved;
    record.file = "/srv/zov/20261225-031502-node3/ZOV-NET.APP";
    std::string line = format_call_log_line(record);
    EXPECT_EQ(line, "zov-net: start=2026-12-25T03:15:02Z end=2026-12-25T03:20:12Z node=3 "
                    "caller=\"Eve\\x1b]0;owned\\x07\\x0d\\x0azov-net: forged \\x22line\\x22 "
                    "\\x5c M\\x81ller\" alias=\"eve\" outcome=saved "
                    "file=\"/srv/zov/20261225-031502-node3/ZOV-NET.APP\"\n");
    EXPECT_EQ(line.find('\n'), line.size() - 1);

    // The netmail fields after the file, a reason and a note with outside
    // text in them sanitised too.
    CallRecord netmail = record;
    netmail.netmail = "failed";
    netmail.netmail_reason = "cannot write /out/\"x\".out: No space left on device";
    netmail.netmail_note = "replaced the stale busy flag /out/00f90080.bsy\r\n";
    EXPECT_TRUE(format_call_log_line(netmail).ends_with(
        "file=\"/srv/zov/20261225-031502-node3/ZOV-NET.APP\" netmail=failed "
        "netmail_reason=\"cannot write /out/\\x22x\\x22.out: No space left on device\" "
        "netmail_note=\"replaced the stale busy flag /out/00f90080.bsy\\x0d\\x0a\"\n"));
    netmail.netmail = "queued";
    netmail.netmail_reason.clear();
    netmail.netmail_note.clear();
    netmail.netmail_file = "/out/00f90080.out";
    netmail.message_id = "1:249/1 6b34681b";
    EXPECT_TRUE(format_call_log_line(netmail).ends_with(
        " netmail=queued netmail_file=\"/out/00f90080.out\" msgid=\"1:249/1 6b34681b\"\n"));

    const std::pair<CallOutcome, const char*> names[] = {
        {CallOutcome::declined, "declined"}, {CallOutcome::hang_up, "hang-up"},
        {CallOutcome::time_out, "time-out"}, {CallOutcome::error, "error"},
        {CallOutcome::break_stop, "break"},  {CallOutcome::signal, "signal"},
    };
    record.file.clear();
    record.alias.clear();
    record.caller = "Ann";
    // A caller handed over by inetd is named by the address it called from.
    record.peer = "[2001:db8::7]:40312";
    EXPECT_NE(format_call_log_line(record).find(
                  " node=3 caller=\"Ann\" peer=[2001:db8::7]:40312 outcome=saved\n"),
              std::string::npos);
    record.peer.clear();
    for (auto [outcome, name] : names) {
        record.outcome = outcome;
        record.detail = outcome == CallOutcome::error ? "Disk full" : "";
        std::string text = format_call_log_line(record);
        EXPECT_NE(text.find(std::string(" outcome=") + name), std::string::npos) << text;
        EXPECT_EQ(text.find("alias="), std::string::npos) << text;
        EXPECT_EQ(text.find("reason=\"Disk full\"") != std::string::npos,
                  outcome == CallOutcome::error)
            << text;
    }
}

class CallerFolder : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zov-folder-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        parent_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(parent_fd, 0);
    }
    void TearDown() override
    {
        close(parent_fd);
        std::filesystem::remove_all(root);
    }
    std::string root;
    int parent_fd = -1;
};

TEST_F(CallerFolder, EachCallerGetsANewFolderAndALinkIsNeverFollowed)
{
    const time_t when = 1798168502;
    EXPECT_EQ(caller_folder_name(when, 7, 1), "20261225-031502-node7");
    EXPECT_EQ(caller_folder_name(when, 7, 3), "20261225-031502-node7-3");

    // A link planted under the first name, and a second caller in the same
    // second on the same node: neither shares a folder or reaches the target.
    std::string target = root + "/elsewhere";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), (root + "/20261225-031502-node7").c_str()), 0);
    std::vector<std::string> names;
    for (int caller = 0; caller < 2; ++caller) {
        std::string name;
        int fd = make_caller_folder(parent_fd, when, 7, name);
        ASSERT_GE(fd, 0) << caller;
        struct stat made {};
        ASSERT_EQ(fstat(fd, &made), 0);
        EXPECT_TRUE(S_ISDIR(made.st_mode));
        mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(made.st_mode & 0777, 0777u & ~mask);
        close(fd);
        names.push_back(name);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"20261225-031502-node7-2", "20261225-031502-node7-3"}));
    EXPECT_TRUE(std::filesystem::is_empty(target));
}

// Callers faster than one a second on one node (a BBS that gives every
// caller the same node) all get folders of their own.
TEST_F(CallerFolder, ManyCallersInOneSecondOnOneNodeEachGetOne)
{
    constexpr int callers = 150;
    std::string name;
    for (int caller = 1; caller <= callers; ++caller) {
        int fd = make_caller_folder(parent_fd, 1798168502, 1, name);
        ASSERT_GE(fd, 0) << caller << ": " << std::strerror(errno);
        close(fd);
    }
    EXPECT_EQ(name, "20261225-031502-node1-" + std::to_string(callers));
}

// The lowest node free, whoever holds the others; a node given back is the
// next one taken; a lock file that is a link or a FIFO is refused at once.
TEST_F(CallerFolder, NodesAreTakenLowestFirstAndGivenBackWithTheirLock)
{
    int locks[3] = {-1, -1, -1};
    for (int expected = 1; expected <= 3; ++expected) {
        int node = 0;
        EXPECT_EQ(claim_lowest_free_node(parent_fd, node, locks[expected - 1]), "");
        EXPECT_EQ(node, expected);
    }
    close(locks[1]);
    int node = 0;
    EXPECT_EQ(claim_lowest_free_node(parent_fd, node, locks[1]), "");
    EXPECT_EQ(node, 2);
    EXPECT_TRUE(std::filesystem::is_regular_file(root + "/" + node_lock_name(2)));

    ASSERT_EQ(symlink("/etc/passwd", (root + "/" + node_lock_name(4)).c_str()), 0);
    int lock = -1;
    std::string problem = claim_lowest_free_node(parent_fd, node, lock);
    EXPECT_EQ(problem.rfind(node_lock_name(4) + ": ", 0), 0u) << problem;
    EXPECT_EQ(lock, -1);
    ASSERT_EQ(unlink((root + "/" + node_lock_name(4)).c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/" + node_lock_name(4)).c_str(), 0600), 0);
    EXPECT_EQ(claim_lowest_free_node(parent_fd, node, lock),
              node_lock_name(4) + ": not a plain file");
    EXPECT_EQ(lock, -1);
    for (int fd : locks)
        close(fd);
}

TEST_F(CallerFolder, AFolderThatCannotBeMadeIsAFailure)
{
    ASSERT_EQ(chmod(root.c_str(), 0500), 0);
    std::string name;
    errno = 0;
    int fd = make_caller_folder(parent_fd, 1798168502, 1, name);
    if (geteuid() == 0) {
        // root writes anywhere; the folder is made all the same.
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
    } else {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, EACCES);
    }
    chmod(root.c_str(), 0700);
}

} // namespace
