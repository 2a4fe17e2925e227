// The application file in unusual places, end to end: a FIFO, a device or a
// link to one in its place, a file locked by another run, refused writes,
// syncs and closes (through a fault shim), and a working directory deeper
// than the host's longest path.
#include "harness.h"
#include "oracle.h"
#include "runtime/runtime.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace e2e;

// Runs the realistic application at the terminal and agrees.
bool agree(Session& session, const Oracle& oracle)
{
    if (!wait_until_idle(session, oracle)) return false;
    session.send(realistic_agreeing_keys());
    return true;
}

constexpr int open_line = 2370;
constexpr int close_line = 2720;

// The fatal-error report at the terminal: the message in its line, the key
// wait, and the end after one key with status 1.
void expect_stop(Session& session, const std::string& message, int line = open_line)
{
    ASSERT_TRUE(session.wait_for_text(key_wait_text)) << session.screen_text();
    EXPECT_TRUE(session.screen_contains(message + " in line " + std::to_string(line) +
                                        " of module ZOV-NET"))
        << session.screen_text();
    session.send(" ");
    ExitStatus status = session.wait_exit();
    EXPECT_TRUE(status.exited && status.code == 1) << status.describe();
}

// A FIFO or a device in the file's place, or a link to one: nothing waits
// for a reader, nothing is truncated. A FIFO nobody reads is a device that
// is not there; one that is read, and /dev/null, take the whole application.
TEST(ApplicationFileTest, FifosAndDevicesTakeTheBytesOrAreUnavailable)
{
    enum class Target : uint8_t { unread_fifo, read_fifo, null_device };
    struct Case {
        const char* name;
        Target target;
        bool through_link;
    };
    const Case cases[] = {
        {"a FIFO nobody reads", Target::unread_fifo, false},
        {"a link to a FIFO nobody reads", Target::unread_fifo, true},
        {"a FIFO that is read", Target::read_fifo, false},
        {"a link to a FIFO that is read", Target::read_fifo, true},
        {"a link to /dev/null", Target::null_device, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string fifo = dir.file(c.through_link ? "fifo" : application_file).string();
        if (c.target != Target::null_device) {
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        }
        if (c.through_link) {
            std::string target = c.target == Target::null_device ? "/dev/null" : fifo;
            ASSERT_EQ(symlink(target.c_str(), dir.file(application_file).c_str()), 0);
        }
        int reader = -1;
        if (c.target == Target::read_fifo) {
            reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
        }
        Oracle oracle;
        Session session(oracle.options({.cwd = dir.path.string()}));
        ASSERT_TRUE(agree(session, oracle)) << oracle.differences(session);
        if (c.target == Target::unread_fifo) {
            expect_stop(session, "Device unavailable");
        } else {
            ExitStatus status = session.wait_exit();
            EXPECT_TRUE(status.exited && status.code == 0) << status.describe() << "\n"
                                                           << session.screen_text();
            EXPECT_TRUE(session.screen_contains(completed_text)) << session.screen_text();
        }
        if (reader >= 0) {
            EXPECT_EQ(drain(reader), golden_application());
            close(reader);
        }
        struct stat status {};
        ASSERT_EQ(lstat(dir.file(application_file).c_str(), &status), 0);
        EXPECT_EQ(S_ISLNK(status.st_mode), c.through_link) << "the link is left as it was";
    }
}

// A FIFO whose reader has stopped reading, after the program's first
// write-out filled its last room: the write at the close waits for room,
// and a termination signal, a hang-up or Ctrl+Break (SIGINT from outside)
// ends the program in that wait, with the terminal given back, rather than
// after the wait's limit.
TEST(ApplicationFileTest, SignalEndsAWriteThatWaitsForAReader)
{
    constexpr int pipe_size = 4096; // one page, the smallest a pipe is made
    struct Case {
        const char* name;
        int signal_number; // 0: the terminal hangs up
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"a hang-up", 0}, {"Ctrl+Break", SIGINT}};
    const std::string filler(pipe_size - channel_buffer_size, 'f');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string fifo = dir.file(application_file).string();
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_EQ(fcntl(reader, F_SETPIPE_SZ, pipe_size), pipe_size);
        int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
        close(writer);
        Oracle oracle;
        Session session(oracle.options({.cwd = dir.path.string()}));
        ASSERT_TRUE(agree(session, oracle)) << oracle.differences(session);
        ASSERT_TRUE(session.wait_for([&] {
            int queued = 0;
            return ioctl(reader, FIONREAD, &queued) == 0 && queued == pipe_size;
        })) << "the first write-out never came";
        if (c.signal_number != 0)
            session.signal(c.signal_number);
        else
            session.close_master();
        if (c.signal_number == SIGINT) {
            ASSERT_TRUE(session.wait_for_text(key_wait_text)) << session.screen_text();
            EXPECT_TRUE(session.screen_contains("*Break*")) << session.screen_text();
            session.send(" ");
        }
        ExitStatus status = session.wait_exit();
        ASSERT_TRUE(status.exited) << "the write still waits";
        // Ctrl+Break ends with 130, as the break stop always does.
        EXPECT_EQ(status.shell_status(), 128 + (c.signal_number != 0 ? c.signal_number : SIGHUP))
            << status.describe();
        EXPECT_EQ(drain(reader), filler + golden_application().substr(0, channel_buffer_size));
        close(reader);
        if (c.signal_number != 0) {
            EXPECT_EQ(terminal_state_faults(session), "");
        }
    }
}

// Another run writing in the same directory holds the directory's lock, and
// another program may hold one on the file itself: the run stops at the
// open with "Permission denied" and leaves the file as it was.
TEST(ApplicationFileTest, FileLockedByAnotherRunIsLeftAlone)
{
    constexpr char older[] = "an older application, longer than nothing\r\n";
    for (bool lock_directory : {true, false}) {
        SCOPED_TRACE(lock_directory ? "the directory locked" : "the file locked");
        TempDir dir;
        dir.write(application_file, older);
        std::string locked =
            lock_directory ? dir.path.string() : dir.file(application_file).string();
        int holder = open(locked.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        Oracle oracle;
        Session session(oracle.options({.cwd = dir.path.string()}));
        ASSERT_TRUE(agree(session, oracle)) << oracle.differences(session);
        expect_stop(session, "Permission denied");
        close(holder);
        EXPECT_EQ(dir.read(application_file), older);
        EXPECT_EQ(directory_names(dir.path.string()), std::vector<std::string>{application_file});
    }
}

// The shim's fault on the application file: the call, its error, and how
// many of the same calls succeed first.
std::map<std::string, std::string> file_fault(const char* call, int error, int skip)
{
    return {{"LD_PRELOAD", ZOV_FILE_FAULT_SHIM},
            {"ZOV_FILE_FAULT", call},
            {"ZOV_FILE_FAULT_ERRNO", std::to_string(error)},
            {"ZOV_FILE_FAULT_SKIP", std::to_string(skip)},
            // The shim comes before a sanitizer's run-time, which allows it.
            {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
}

// The line that writes the file line holding the 513th byte, where the
// buffer is first written out.
int first_write_out_line(const std::string& content)
{
    std::string_view before(content.data(), channel_buffer_size);
    size_t line_ends = 0;
    for (size_t at = before.find("\r\n"); at != std::string_view::npos;
         at = before.find("\r\n", at + 2))
        ++line_ends;
    return open_line + 10 * static_cast<int>(line_ends + 1);
}

// A write, sync, close or rename of the application file that the system
// refuses: the report names the error and the line, and the older
// application stays as it was, with nothing of the new one left beside it.
TEST(ApplicationFileTest, RefusedWriteSyncCloseOrRenameIsReportedInItsLine)
{
    constexpr char older[] = "an older application\r\n";
    const int write_out_line = first_write_out_line(golden_application());
    struct Case {
        const char* call;
        int error;
        int skip;
        const char* message;
        int line;
    };
    const Case cases[] = {
        {"write", ENOSPC, 0, "Disk full", write_out_line},
        {"write", EIO, 0, "Device I/O error", write_out_line},
        {"write", ENOSPC, 1, "Disk full", close_line},
        {"write", EROFS, 1, "Permission denied", close_line},
        {"fsync", EIO, 0, "Device I/O error", close_line},
        {"fsync", ENOSPC, 0, "Disk full", close_line},
        {"close", EIO, 0, "Device I/O error", close_line},
        {"close", EDQUOT, 0, "Disk full", close_line},
        {"rename", EIO, 0, "Device I/O error", close_line},
        {"rename", EACCES, 0, "Path/File access error", close_line},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " failing with " + strerror(c.error) + " after " +
                     std::to_string(c.skip));
        TempDir dir;
        dir.write(application_file, older);
        Oracle oracle;
        Session session(
            oracle.options({.env = file_fault(c.call, c.error, c.skip), .cwd = dir.path.string()}));
        ASSERT_TRUE(agree(session, oracle)) << oracle.differences(session);
        expect_stop(session, c.message, c.line);
        EXPECT_EQ(dir.read(application_file), older);
        EXPECT_EQ(directory_names(dir.path.string()), std::vector<std::string>{application_file});
    }
}

// A chain of directories below a temporary one, deeper in all than PATH_MAX,
// reached only through descriptors and relative names.
class DeepDirectory {
  public:
    static constexpr int levels = 45;
    static constexpr size_t name_length = 100;

    explicit DeepDirectory(const TempDir& top)
    {
        int parent = open(top.path.c_str(), O_DIRECTORY | O_CLOEXEC);
        for (int level = 0; level < levels && parent >= 0; ++level) {
            fds_.push_back(parent);
            if (mkdirat(parent, name().c_str(), 0700) != 0) return;
            parent = openat(parent, name().c_str(), O_DIRECTORY | O_CLOEXEC);
        }
        if (parent >= 0) fds_.push_back(parent);
    }
    ~DeepDirectory()
    {
        if (complete()) unlinkat(fds_.back(), application_file, 0);
        for (size_t level = fds_.size(); level-- > 1;) {
            close(fds_[level]);
            unlinkat(fds_[level - 1], name().c_str(), AT_REMOVEDIR);
        }
        if (!fds_.empty()) close(fds_.front());
    }
    DeepDirectory(const DeepDirectory&) = delete;
    DeepDirectory& operator=(const DeepDirectory&) = delete;

    bool complete() const { return fds_.size() == levels + 1; }
    // Enters the deepest directory from the top one, a level at a time.
    static bool enter()
    {
        for (int level = 0; level < levels; ++level) {
            if (chdir(name().c_str()) != 0) return false;
        }
        return true;
    }
    std::string read(const char* file) const
    {
        std::string content;
        int fd = openat(fds_.back(), file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return content;
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            content.append(buffer, static_cast<size_t>(got));
        close(fd);
        return content;
    }

  private:
    static std::string name() { return std::string(name_length, 'd'); }
    std::vector<int> fds_;
};

// The working directory cannot be named in PATH_MAX bytes, but the relative
// name opens: the application is written there and the run ends normally.
TEST(ApplicationFileTest, WrittenInADirectoryDeeperThanTheLongestPath)
{
    TempDir top;
    DeepDirectory deep(top);
    ASSERT_TRUE(deep.complete());
    TempDir input;
    input.write("answers", realistic_agreeing_keys());
    Session session(
        {.cwd = top.path.string(), .stdin_path = input.file("answers").string(), .body = [] {
             if (!DeepDirectory::enter()) return 126;
             char* argv[] = {const_cast<char*>(ZOV_BINARY), nullptr};
             execv(ZOV_BINARY, argv);
             return 127;
         }});
    ExitStatus status = session.wait_exit();
    ASSERT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0) << status.describe() << "\n" << session.screen_text();
    EXPECT_TRUE(session.screen_contains(completed_text)) << session.screen_text();
    EXPECT_EQ(deep.read(application_file), golden_application());
}

} // namespace
