// The file channel in the test process itself: run-time errors are seen
// through the hook instead of ending the process.
#include "run_time_error.h"
#include "runtime/runtime.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <climits>

namespace {

class FileChannelTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        directory = make_temp_directory();
        char here[PATH_MAX];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        previous_directory = here;
        ASSERT_EQ(chdir(directory.c_str()), 0);
    }
    void TearDown() override
    {
        while (error_of([] { close_all(); }) != 0) {
        }
        EXPECT_EQ(chdir(previous_directory.c_str()), 0);
        remove_tree(directory);
    }
    std::string file(const std::string& name) const { return read_whole_file(name); }

    std::string directory;
    std::string previous_directory;
};

// The new file is written beside the older one, under a hidden temporary
// name, and takes its name at the close: until then the older file stays
// whole. The buffer still goes out when the 513th byte comes.
TEST_F(FileChannelTest, OlderFileStaysWholeUntilTheNewOneIsClosed)
{
    const std::string older(1000, 'o');
    write_whole_file("ZOV-NET.APP", older);
    open_for_output("ZOV-NET.APP", 1);
    write_text(1, std::string(300, 'a'), false);
    write_text(1, std::string(212, 'b'), false);
    std::vector<std::string> names = directory_names(".");
    ASSERT_EQ(names.size(), 2u);
    const std::string temporary = names[0];
    EXPECT_EQ(temporary.rfind(".ZOV-NET.APP.", 0), 0u) << temporary;
    EXPECT_EQ(file(temporary), "") << "512 bytes are still buffered";
    write_text(1, "c", false);
    EXPECT_EQ(file(temporary), std::string(300, 'a') + std::string(212, 'b'))
        << "the 513th byte writes out the full buffer";
    write_text(1, std::string(186, 'd'), true);
    EXPECT_EQ(file("ZOV-NET.APP"), older);
    close_all();
    EXPECT_EQ(file("ZOV-NET.APP"),
              std::string(300, 'a') + std::string(212, 'b') + "c" + std::string(186, 'd') + "\r\n");
    EXPECT_EQ(directory_names("."), std::vector<std::string>{"ZOV-NET.APP"});
}

TEST_F(FileChannelTest, OpenAndCloseWithNothingWrittenLeavesAnEmptyFile)
{
    write_whole_file("ZOV-NET.APP", "an older application");
    open_for_output("ZOV-NET.APP", 1);
    close_all();
    EXPECT_EQ(file("ZOV-NET.APP"), "");
    open_for_output("NEW.TXT", 1);
    close_all();
    EXPECT_EQ(file("NEW.TXT"), "");
    close_all(); // nothing open: nothing happens
}

TEST_F(FileChannelTest, LongPiecesAndEveryByteValueGoOutUnchanged)
{
    std::string every_byte;
    for (int code = 0; code < 256; ++code)
        every_byte += static_cast<char>(code);
    open_for_output("ZOV-NET.APP", 1);
    write_text(1, std::string(300, 'x'), false);
    write_text(1, "]", true);
    write_text(1, "", true);
    write_text(1, every_byte, true);
    close_all();
    EXPECT_EQ(file("ZOV-NET.APP"), std::string(300, 'x') + "]\r\n\r\n" + every_byte + "\r\n")
        << "one line of 301 characters, an empty line, no byte 26 at the end";
}

TEST_F(FileChannelTest, SecondOpenOfANumberOrOfTheSameFileIsAlreadyOpen)
{
    open_for_output("ZOV-NET.APP", 1);
    EXPECT_EQ(error_of([] { open_for_output("ZOV-NET.APP", 1); }), error_file_already_open);
    EXPECT_EQ(error_of([] { open_for_output("OTHER.TXT", 1); }), error_file_already_open);
    // The same resolved, upper-cased path under another number.
    EXPECT_EQ(error_of([] { open_for_output("./sub/../ZOV-NET.APP", 2); }),
              error_file_already_open);
    EXPECT_EQ(error_of([] { open_for_output("zov-net.app", 2); }), error_file_already_open);
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    std::string absolute = std::string(here) + "/ZOV-NET.APP";
    EXPECT_EQ(error_of([&] { open_for_output(absolute, 2); }), error_file_already_open);
    EXPECT_EQ(error_of([] { open_for_output("ZOV-NET.AP", 2); }), 0);
}

TEST_F(FileChannelTest, NameAndNumberChecks)
{
    struct NameCase {
        std::string name;
        int number;
        int error;
    };
    open_for_output("BUSY.TXT", 9);
    const NameCase cases[] = {
        {"", 1, error_bad_file_name_or_number},
        {"", 0, error_bad_file_name_or_number},
        {"GOOD.TXT", 0, error_bad_file_name_or_number},
        {"GOOD.TXT", 256, error_bad_file_name_or_number},
        {"GOOD.TXT", -1, error_bad_file_name_or_number},
        {"GOOD.TXT", 9, error_file_already_open},
        {"LPT1:", 1, error_device_unavailable},
        {"lpt2:anything", 1, error_device_unavailable},
        {"Cons:", 1, error_device_unavailable},
        {"PIPE:", 0, error_bad_file_name_or_number},
        {"KYBD:", 9, error_file_already_open},
        {"COM3:", 1, error_bad_file_name},
        {"A:FILE.TXT", 1, error_device_unavailable},
        {"BAD\"NAME", 1, error_bad_file_name},
        {"BAD+NAME", 1, error_bad_file_name},
        {"BAD,NAME", 1, error_bad_file_name},
        {"BAD;NAME", 1, error_bad_file_name},
        {"BAD<NAME", 1, error_bad_file_name},
        {"BAD=NAME", 1, error_bad_file_name},
        {"BAD>NAME", 1, error_bad_file_name},
        {"BAD[NAME", 1, error_bad_file_name},
        {"BAD]NAME", 1, error_bad_file_name},
        {"BAD|NAME", 1, error_bad_file_name},
        {"BAD*", 1, error_bad_file_name},
        {"BAD?", 1, error_bad_file_name},
        {"ABC:D", 1, error_bad_file_name},
        {std::string("BAD\x1F"), 1, error_bad_file_name},
        {std::string("BAD\0NAME", 8), 1, error_bad_file_name},
        {"/" + std::string(PATH_MAX, 'L'), 1, error_bad_file_name},
        {"bad name+", 0, error_bad_file_name}, // the name is checked before the number
        {"MISSING/GOOD.TXT", 1, error_path_not_found},
        {"BUSY.TXT/GOOD.TXT", 1, error_path_not_found},
        {"GOOD.TXT", 255, 0},
        {"good two.txt", 1, 0},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(error_of([&] { open_for_output(row.name, row.number); }), row.error)
            << "name [" << row.name << "] number " << row.number;
    }
    EXPECT_EQ(error_of([] { write_text(0, "x", true); }), error_bad_file_name_or_number);
    EXPECT_EQ(error_of([] { write_text(256, "x", true); }), error_bad_file_name_or_number);
    EXPECT_EQ(error_of([] { write_text(2, "x", true); }), error_bad_file_name_or_number);
}

// A full disk at a write-out ends the channel: its number is free again,
// the new file is gone and the older one is as it was.
TEST_F(FileChannelTest, DiskFullEndsTheChannelAndKeepsTheOlderFile)
{
    write_whole_file("ZOV-NET.APP", "an older application\r\n");
    struct rlimit previous {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = {100, previous.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    open_for_output("ZOV-NET.APP", 1);
    int error = error_of([] { write_text(1, std::string(channel_buffer_size + 1, 'z'), false); });
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_EQ(error, error_disk_full);
    EXPECT_EQ(file("ZOV-NET.APP"), "an older application\r\n");
    EXPECT_EQ(directory_names("."), std::vector<std::string>{"ZOV-NET.APP"});
    EXPECT_EQ(error_of([] { write_text(1, "x", false); }), error_bad_file_name_or_number);
    EXPECT_EQ(error_of([] { open_for_output("ZOV-NET.APP", 1); }), 0);
}

// A stop that leaves a file unfinished removes what was written of it; a
// FIFO or device channel, written in place, stays open for the close.
TEST_F(FileChannelTest, UnfinishedFilesAreDiscardedAndTheOlderOneKept)
{
    write_whole_file("ZOV-NET.APP", "an older application\r\n");
    ASSERT_EQ(symlink("/dev/null", "NULL.TXT"), 0);
    open_for_output("ZOV-NET.APP", 1);
    open_for_output("NEW.TXT", 2);
    open_for_output("NULL.TXT", 3);
    write_text(1, std::string(2 * channel_buffer_size, 'n'), true);
    write_text(2, "new", true);
    discard_unfinished_files();
    ASSERT_EQ(file_channels.size(), 1u);
    EXPECT_EQ(file_channels.front()->number, 3);
    EXPECT_EQ(directory_names("."), (std::vector<std::string>{"NULL.TXT", "ZOV-NET.APP"}));
    EXPECT_EQ(file("ZOV-NET.APP"), "an older application\r\n");
}

TEST(ResolveFileName, PathsAreResolvedAndUpperCased)
{
    struct ResolveCase {
        std::string name;
        std::string current;
        std::string path;
        int error;
    };
    const ResolveCase cases[] = {
        {"ZOV-NET.APP", "/home/sysop", "/HOME/SYSOP/ZOV-NET.APP", 0},
        {"./a/../b.txt", "/tmp/x", "/TMP/X/B.TXT", 0},
        {"/abs//./p", "/ignored", "/ABS/P", 0},
        {"../../../../up", "/one", "/UP", 0},
        {"x", "/", "/X", 0},
        {"caf\xC3\xA9", "/", "/CAF\xC3\xA9", 0}, // only a to z change case
        // The length limit (the host's PATH_MAX) applies to the name as the
        // host is given it, so a current directory of any depth takes a short
        // name.
        {"ZOV-NET.APP", "/" + std::string(200, 'd'), "/" + std::string(200, 'D') + "/ZOV-NET.APP",
         0},
        {std::string(PATH_MAX - 1, 'n'), "/abc", "/ABC/" + std::string(PATH_MAX - 1, 'N'), 0},
        {std::string(PATH_MAX, 'n'), "/abc", "", error_bad_file_name},
        {"n", "/" + std::string(PATH_MAX, 'd'), "/" + std::string(PATH_MAX, 'D') + "/N", 0},
        {"short", "/" + std::string(PATH_MAX, 'd') + "/..", "/SHORT", 0},
    };
    for (const auto& row : cases) {
        ResolvedName resolved = resolve_file_name(row.name, row.current);
        EXPECT_EQ(resolved.error, row.error) << row.name;
        EXPECT_EQ(resolved.path, row.path) << row.name;
    }
}

// A new file gets what the umask allows; a file replaced keeps its own
// permissions; a link is followed and its target replaced, in the target's
// directory, with the link left as it is.
TEST_F(FileChannelTest, PermissionsAndLinksOfTheReplacedFile)
{
    mode_t previous = umask(027);
    open_for_output("ZOV-NET.APP", 1);
    close_all();
    struct stat status {};
    ASSERT_EQ(stat("ZOV-NET.APP", &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    ASSERT_EQ(chmod("ZOV-NET.APP", 0604), 0);
    open_for_output("ZOV-NET.APP", 1);
    close_all();
    umask(previous);
    ASSERT_EQ(stat("ZOV-NET.APP", &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0604u);

    ASSERT_EQ(mkdir("elsewhere", 0755), 0);
    write_whole_file("elsewhere/target.txt", "old");
    ASSERT_EQ(symlink("elsewhere/target.txt", "sub-link"), 0);
    ASSERT_EQ(mkdir("here", 0755), 0);
    ASSERT_EQ(symlink("../sub-link", "here/LINKED.APP"), 0);
    open_for_output("here/LINKED.APP", 1);
    write_text(1, "through the link", true);
    close_all();
    EXPECT_EQ(file("elsewhere/target.txt"), "through the link\r\n");
    EXPECT_EQ(directory_names("elsewhere"), std::vector<std::string>{"target.txt"});
    EXPECT_EQ(directory_names("here"), std::vector<std::string>{"LINKED.APP"});
    ASSERT_EQ(lstat("here/LINKED.APP", &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
}

} // namespace
