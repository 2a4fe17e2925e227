// Real file-system faults while the application file is written, each in a
// child process that runs the application's own writer and ends through the
// program's own fatal-error stop. What a fault keeps of the file is judged
// against what the same writer writes without one.
#include "console/console.h"
#include "flow/flow.h"
#include "host/host.h"
#include "runtime/runtime.h"

#include "application_writer.h"
#include "child_process.h"
#include "flow_facts.h"
#include "golden_files.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <regex>

namespace {

// What the writer prints on the screen before it closes the file.
constexpr char lines_before_the_close[] = "\r\n\r\n";

ApplicationForm empty_form()
{
    ApplicationForm form;
    form.agreement_key = "Y";
    return form;
}

const std::string& empty_form_file()
{
    static const std::string content = read_whole_file(golden_path("application_file/empty.app"));
    return content;
}

// Writes the application file with the application's writer, then ends the
// program normally.
void write_application(const ApplicationForm& form)
{
    write_application_file(form);
    end_program();
}

[[noreturn]] void cannot_run(const std::string& reason)
{
    write_side(reason);
    _exit(child_cannot_run);
}

// Root ignores file permissions; the permission faults run as nobody.
void drop_root_privileges()
{
    if (geteuid() != 0) return;
    struct passwd* nobody = getpwnam("nobody");
    uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
    gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        cannot_run("cannot become an unprivileged user: " + std::string(std::strerror(errno)));
}

void write_proc_file(const char* path, const std::string& text)
{
    int handle = open(path, O_WRONLY);
    if (handle < 0) return;
    if (write(handle, text.data(), text.size()) < 0) {
    }
    close(handle);
}

// A tmpfs of its own in a private mount namespace (a user namespace when
// not privileged), mounted on the directory the test runs in.
void mount_private_tmpfs(const std::string& directory, const char* options)
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            cannot_run("no private mount namespace here (unshare: " +
                       std::string(std::strerror(errno)) + ")");
        write_proc_file("/proc/self/setgroups", "deny");
        write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (mount("tmpfs", directory.c_str(), "tmpfs", 0, options) != 0)
        cannot_run("cannot mount a tmpfs (mount: " + std::string(std::strerror(errno)) + ")");
}

// Fills the file system with a filler file, then gives back one page.
void fill_all_but_one_page()
{
    int filler = open("FILLER", O_WRONLY | O_CREAT, 0600);
    std::string page(static_cast<size_t>(sysconf(_SC_PAGESIZE)), 'f');
    off_t size = 0;
    for (ssize_t written; (written = write(filler, page.data(), page.size())) > 0;)
        size += written;
    if (ftruncate(filler, size - static_cast<off_t>(page.size())) != 0)
        cannot_run("cannot give back a page of the filler");
    close(filler);
}

constexpr char older_application[] = "an older application\r\n";

struct Outcome {
    ChildResult child;
    std::string file;
    bool file_exists = false;
    // What the directory holds besides the fillers, "," after each name.
    std::string names;
};

// The state of the application file as the child's mount namespace sees
// it: first the names in the directory, then the file.
void report_file_state()
{
    std::string names;
    for (const std::string& name : directory_names(".")) {
        if (name.rfind("FILLER", 0) != 0) names += name + ",";
    }
    write_side(names + "\n");
    struct stat status {};
    if (lstat("ZOV-NET.APP", &status) != 0) {
        write_side("no file");
    } else if (S_ISREG(status.st_mode)) {
        write_side("file:" + read_whole_file("ZOV-NET.APP"));
    } else {
        write_side("not a file");
    }
}

class FileFaultTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        directory = make_temp_directory();
        // Open to everyone, so that the unprivileged child can reach it.
        chmod(directory.c_str(), 0777);
    }
    void TearDown() override { remove_tree(directory); }

    std::string path() const { return directory + "/ZOV-NET.APP"; }

    // Runs the writer in a grandchild from inside the test directory: the
    // child makes the surroundings (a mount namespace of its own), the
    // writer takes its limits and runs, and the child then reports the file
    // left, as seen from inside those surroundings.
    Outcome run(const std::function<void()>& surroundings, const std::function<void()>& limits,
                const ApplicationForm& form = empty_form())
    {
        std::string dir = directory;
        Outcome outcome;
        outcome.child = run_in_child([&, dir] {
            surroundings();
            if (chdir(dir.c_str()) != 0) cannot_run("cannot enter the test directory");
            pid_t writer = fork();
            if (writer == 0) {
                limits();
                start_like_the_program();
                write_application(form);
            }
            int status = 0;
            while (waitpid(writer, &status, 0) < 0) {
            }
            if (WIFEXITED(status) && WEXITSTATUS(status) == child_cannot_run)
                _exit(child_cannot_run);
            report_file_state();
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        });
        std::string side = outcome.child.side;
        size_t names_end = side.find('\n');
        if (names_end != std::string::npos) {
            outcome.names = side.substr(0, names_end);
            side.erase(0, names_end + 1);
        }
        outcome.file_exists = side.rfind("file:", 0) == 0;
        if (outcome.file_exists) outcome.file = side.substr(5);
        return outcome;
    }

    std::string directory;
};

void nothing() {}

#define SKIP_IF_NOT_ALLOWED(outcome)                                                               \
    if ((outcome).child.exited_with(child_cannot_run)) GTEST_SKIP() << (outcome).child.side

// The report of the fault, with any address, after what the writer printed
// on the screen before it.
void expect_report(const Outcome& outcome, const std::string& message, int line)
{
    EXPECT_TRUE(outcome.child.exited_with(exit_fatal_error)) << outcome.child.describe();
    std::string before = line == line_close_files ? lines_before_the_close : "";
    std::regex report(before + "\r\n" + message + " in line " + std::to_string(line) +
                      " of module ZOV-NET  at address [0-9A-F]{4}:[0-9A-F]{4}\r\n");
    EXPECT_TRUE(std::regex_match(outcome.child.out, report)) << outcome.child.describe();
}

TEST_F(FileFaultTest, WithoutAFaultTheWholeFileIsWritten)
{
    Outcome outcome = run(nothing, nothing);
    EXPECT_TRUE(outcome.child.exited_with(0)) << outcome.child.describe();
    EXPECT_EQ(outcome.file, empty_form_file());
}

TEST_F(FileFaultTest, DirectoryOfThatNameIsPathFileAccessError)
{
    ASSERT_EQ(mkdir(path().c_str(), 0755), 0);
    Outcome outcome = run(nothing, nothing);
    expect_report(outcome, "Path/File access error", line_open_application_file);
    EXPECT_FALSE(outcome.file_exists);
    EXPECT_EQ(outcome.names, "ZOV-NET.APP,") << "a directory of that name, and nothing else";
}

TEST_F(FileFaultTest, ReadOnlyFileIsPathFileAccessErrorAndStaysUntouched)
{
    write_whole_file(path(), "an older application\r\n");
    ASSERT_EQ(chmod(path().c_str(), 0444), 0);
    Outcome outcome = run(nothing, drop_root_privileges);
    SKIP_IF_NOT_ALLOWED(outcome);
    expect_report(outcome, "Path/File access error", line_open_application_file);
    EXPECT_EQ(outcome.file, "an older application\r\n");
}

TEST_F(FileFaultTest, ReadOnlyDirectoryIsPathFileAccessErrorAndCreatesNothing)
{
    ASSERT_EQ(chmod(directory.c_str(), 0555), 0);
    Outcome outcome = run(nothing, drop_root_privileges);
    SKIP_IF_NOT_ALLOWED(outcome);
    expect_report(outcome, "Path/File access error", line_open_application_file);
    EXPECT_FALSE(outcome.file_exists);
}

TEST_F(FileFaultTest, MissingCurrentDirectoryIsPathNotFound)
{
    std::string gone = directory + "/gone";
    Outcome outcome = run(nothing, [gone] {
        if (mkdir(gone.c_str(), 0755) != 0 || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0)
            cannot_run("cannot remove the current directory");
    });
    expect_report(outcome, "Path not found", line_open_application_file);
    EXPECT_FALSE(outcome.file_exists);
}

// A size limit inside the first write-out of the buffer, and one inside the
// last write-out, at the close: the report names the line, and what was
// written is taken away, so an older application stays as it was and no
// application is left where there was none.
TEST_F(FileFaultTest, SizeLimitLeavesNoPartOfTheNewFile)
{
    const std::string& content = empty_form_file();
    size_t last_write_out = content.size() / channel_buffer_size * channel_buffer_size;
    ASSERT_GT(content.size() - last_write_out, 1u) << "the close writes nothing out";
    ASSERT_GT(last_write_out, 0u) << "the file fits one write-out";
    struct Case {
        rlim_t limit;
        int line;
        bool older;
    };
    const Case cases[] = {
        {channel_buffer_size / 2, line_writing_byte(content, channel_buffer_size + 1), true},
        {last_write_out + (content.size() - last_write_out) / 2, line_close_files, true},
        {last_write_out + (content.size() - last_write_out) / 2, line_close_files, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::to_string(test.limit) + (test.older ? " over an older file" : ""));
        std::filesystem::remove(path());
        if (test.older) write_whole_file(path(), older_application);
        rlim_t limit = test.limit;
        Outcome outcome = run(nothing, [limit] {
            struct rlimit size_limit = {limit, limit};
            setrlimit(RLIMIT_FSIZE, &size_limit);
        });
        expect_report(outcome, "Disk full", test.line);
        EXPECT_EQ(outcome.file, test.older ? older_application : "");
        EXPECT_EQ(outcome.file_exists, test.older);
        EXPECT_EQ(outcome.names, test.older ? "ZOV-NET.APP," : "");
    }
}

TEST_F(FileFaultTest, FullFileSystemIsDiskFullWithTheOlderFileKept)
{
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    Outcome whole = run(nothing, nothing, long_answer_form());
    ASSERT_TRUE(whole.child.exited_with(0)) << whole.child.describe();
    const std::string content = whole.file;
    if (page + channel_buffer_size >= content.size())
        GTEST_SKIP() << "pages too large to fill the disk midway";
    std::filesystem::remove(path());
    std::string dir = directory;
    Outcome outcome = run(
        [dir] {
            mount_private_tmpfs(dir, "size=16k");
            if (chdir(dir.c_str()) != 0) cannot_run("cannot enter the tmpfs");
            write_whole_file("ZOV-NET.APP", older_application);
            fill_all_but_one_page();
        },
        nothing, long_answer_form());
    SKIP_IF_NOT_ALLOWED(outcome);
    expect_report(outcome, "Disk full", line_writing_byte(content, page + channel_buffer_size + 1));
    EXPECT_EQ(outcome.file, older_application);
    EXPECT_EQ(outcome.names, "ZOV-NET.APP,");
}

TEST_F(FileFaultTest, WriteProtectedFileSystemIsPermissionDenied)
{
    std::string dir = directory;
    Outcome outcome = run(
        [dir] {
            mount_private_tmpfs(dir, "size=16k");
            if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                cannot_run("cannot make the tmpfs read-only: " + std::string(std::strerror(errno)));
        },
        nothing);
    SKIP_IF_NOT_ALLOWED(outcome);
    expect_report(outcome, "Permission denied", line_open_application_file);
    EXPECT_FALSE(outcome.file_exists);
}

TEST_F(FileFaultTest, NoRoomForANewDirectoryEntryIsTooManyFiles)
{
    std::string dir = directory;
    Outcome outcome = run(
        [dir] {
            mount_private_tmpfs(dir, "size=16k,nr_inodes=4");
            if (chdir(dir.c_str()) != 0) cannot_run("cannot enter the tmpfs");
            for (int i = 0; i < 8; ++i) {
                std::string name = "FILLER" + std::to_string(i);
                int handle = open(name.c_str(), O_WRONLY | O_CREAT, 0600);
                if (handle < 0) break;
                close(handle);
            }
        },
        nothing);
    SKIP_IF_NOT_ALLOWED(outcome);
    expect_report(outcome, "Too many files", line_open_application_file);
    EXPECT_FALSE(outcome.file_exists);
}

TEST_F(FileFaultTest, NoFreeFileHandleIsTooManyFiles)
{
    Outcome outcome = run(nothing, [] {
        struct rlimit handles = {32, 32};
        setrlimit(RLIMIT_NOFILE, &handles);
        while (open("/dev/null", O_RDONLY) >= 0) {
        }
    });
    expect_report(outcome, "Too many files", line_open_application_file);
    EXPECT_FALSE(outcome.file_exists);
}

} // namespace
