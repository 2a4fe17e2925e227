// The drop-file reader: the two formats as BBSes write them, and the files
// it must refuse, each with the line and field named.
#include "door/door.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Joins the lines with the line end a BBS writes.
std::string join(const std::vector<std::string>& lines, std::string_view end = "\r\n")
{
    std::string text;
    for (const std::string& line : lines)
        text += line + std::string(end);
    return text;
}

std::vector<std::string> door32_lines()
{
    return {"2",  "7", "38400", "Mystic 1.12 A48", "12", "Kari Lindqvist", "KariL", "20",
            "45", "1", "3"};
}

// A 52-line DOOR.SYS as a telnet BBS writes it for a caller on standard I/O.
std::vector<std::string> door_sys_lines()
{
    std::vector<std::string> lines = {"COM1:",
                                      "38400",
                                      "8",
                                      "4",
                                      "38400",
                                      "Y",
                                      "N",
                                      "Y",
                                      "Y",
                                      "Anna M\x81ller",
                                      "Basel",
                                      "000-000-0000",
                                      "000-000-0000",
                                      "SECRET",
                                      "20",
                                      "15",
                                      "12/24/26",
                                      "2700",
                                      "45",
                                      "GR",
                                      "24",
                                      "N",
                                      "",
                                      "",
                                      "01/01/99",
                                      "12",
                                      "Z",
                                      "0",
                                      "0",
                                      "0",
                                      "999999",
                                      "01/01/70",
                                      "C:\\BBS\\DATA",
                                      "C:\\BBS\\MSGS",
                                      "Sysop Name",
                                      "AnnaM"};
    while (lines.size() < 52)
        lines.push_back("0");
    return lines;
}

TEST(DropFile, ReadsDoor32AsMysticWritesIt)
{
    DropFileResult result = parse_drop_file(DropFileKind::door32, join(door32_lines()));
    ASSERT_TRUE(result.ok) << result.error;
    const DropFile& file = result.file;
    EXPECT_EQ(file.kind, DropFileKind::door32);
    EXPECT_EQ(file.comm, DropComm::telnet);
    EXPECT_EQ(file.comm_handle, 7);
    EXPECT_EQ(file.baud, 38400);
    EXPECT_EQ(file.bbs_id, "Mystic 1.12 A48");
    EXPECT_EQ(file.real_name, "Kari Lindqvist");
    EXPECT_EQ(file.handle, "KariL");
    EXPECT_EQ(file.minutes_left, 45);
    EXPECT_EQ(file.emulation, DropEmulation::ansi);
    EXPECT_EQ(file.node, 3);
    EXPECT_EQ(file.page_length, 0);
}

// A negative handle is none at all (ENiGMA writes -1 whatever the caller's
// connection): the caller is on standard I/O, as for a handle not open.
TEST(DropFile, NegativeHandleIsNoHandle)
{
    for (std::string handle : {"-1", "-7", "-1048575"}) {
        std::vector<std::string> lines = door32_lines();
        lines[1] = handle;
        DropFileResult result = parse_drop_file(DropFileKind::door32, join(lines));
        ASSERT_TRUE(result.ok) << handle << ": " << result.error;
        EXPECT_EQ(result.file.comm, DropComm::telnet) << handle;
        EXPECT_EQ(result.file.comm_handle, -1) << handle;
    }
}

TEST(DropFile, ReadsDoorSysAsATelnetBbsWritesIt)
{
    DropFileResult result = parse_drop_file(DropFileKind::door_sys, join(door_sys_lines()));
    ASSERT_TRUE(result.ok) << result.error;
    const DropFile& file = result.file;
    EXPECT_EQ(file.kind, DropFileKind::door_sys);
    EXPECT_EQ(file.comm, DropComm::standard_io);
    EXPECT_EQ(file.com_port, 1);
    EXPECT_EQ(file.baud, 38400);
    EXPECT_EQ(file.node, 4);
    EXPECT_EQ(file.real_name, "Anna M\x81ller"); // CP437 letters are kept as they are
    EXPECT_EQ(file.handle, "AnnaM");
    EXPECT_EQ(file.minutes_left, 45);
    EXPECT_TRUE(file.graphics);
    EXPECT_EQ(file.emulation, DropEmulation::ansi);
    EXPECT_EQ(file.page_length, 24);
}

// Variations a BBS may write that still give a good record.
TEST(DropFile, AcceptsTheFormsBbsesWrite)
{
    struct Case {
        const char* name;
        DropFileKind kind;
        int line; // 1-based; 0 changes nothing
        std::string value;
        std::string end = "\r\n";
        size_t keep_lines = 0; // 0 keeps all
        std::string extra_line{};
    };
    const Case cases[] = {
        {"LF line ends", DropFileKind::door32, 0, "", "\n"},
        {"Avatar falls back to ANSI", DropFileKind::door32, 10, "2"},
        {"Max Graphics falls back to ANSI", DropFileKind::door32, 10, "4"},
        {"spaces around a number", DropFileKind::door32, 11, " 3 "},
        {"lower-case port without its colon", DropFileKind::door_sys, 1, "com0"},
        {"the 31-line DOOR.SYS, without an alias", DropFileKind::door_sys, 0, "", "\r\n", 31},
        {"lines past the ones read are not looked at", DropFileKind::door_sys, 0, "", "\r\n", 0,
         "extra \x01 line"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines =
            c.kind == DropFileKind::door32 ? door32_lines() : door_sys_lines();
        if (c.line > 0) lines[size_t(c.line) - 1] = c.value;
        if (c.keep_lines > 0) lines.resize(c.keep_lines);
        if (!c.extra_line.empty()) lines.push_back(c.extra_line);
        DropFileResult result = parse_drop_file(c.kind, join(lines, c.end));
        EXPECT_TRUE(result.ok) << c.name << ": " << result.error;
    }
    std::string unended = join(door32_lines());
    unended.resize(unended.size() - 2);
    EXPECT_TRUE(parse_drop_file(DropFileKind::door32, unended).ok) << "no line end at the end";
}

TEST(DropFile, EmulationAndCommTypesMapToTheirKinds)
{
    std::vector<std::string> lines = door32_lines();
    lines[0] = "0";
    lines[9] = "0";
    DropFileResult local = parse_drop_file(DropFileKind::door32, join(lines));
    ASSERT_TRUE(local.ok) << local.error;
    EXPECT_EQ(local.file.comm, DropComm::local);
    EXPECT_EQ(local.file.emulation, DropEmulation::ascii);
    lines[0] = "1";
    EXPECT_EQ(parse_drop_file(DropFileKind::door32, join(lines)).file.comm, DropComm::serial);

    std::vector<std::string> door_sys = door_sys_lines();
    door_sys[0] = "COM0:";
    door_sys[19] = "NG";
    DropFileResult plain = parse_drop_file(DropFileKind::door_sys, join(door_sys));
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_EQ(plain.file.comm, DropComm::local);
    EXPECT_FALSE(plain.file.graphics);
    EXPECT_EQ(plain.file.emulation, DropEmulation::ascii);
}

// Every refusal names the line and what is wrong with it.
TEST(DropFile, RefusesBadFieldsNamingTheLine)
{
    struct Case {
        DropFileKind kind;
        int line;
        std::string value;
        std::string expected; // a part of the error text
    };
    const Case cases[] = {
        {DropFileKind::door32, 1, "3", "line 1 (comm type) is out of range (0 to 2)"},
        {DropFileKind::door32, 2, "-", "line 2 (comm or socket handle) is not a number"},
        {DropFileKind::door32, 2, "--1", "line 2 (comm or socket handle) is not a number"},
        {DropFileKind::door32, 2, "1-", "line 2 (comm or socket handle) is not a number"},
        {DropFileKind::door32, 9, "-5", "line 9 (minutes left) is not a number"},
        {DropFileKind::door32, 2, "", "line 2 (comm or socket handle) is empty"},
        {DropFileKind::door32, 3, "12345678901", "line 3 (baud rate) is not a number in its"},
        {DropFileKind::door32, 6, "Kari\x1b[2JLindqvist",
         "line 6 (caller's real name) holds a "
         "control character (code 27)"},
        {DropFileKind::door32, 6, "", "line 6 (caller's real name) is empty"},
        {DropFileKind::door32, 7, std::string(129, 'x'),
         "line 7 (caller's handle) is longer "
         "than 128 characters"},
        {DropFileKind::door32, 4, "Mystic\tBBS", "line 4 (BBS software) holds a control"},
        {DropFileKind::door32, 9, "1000000", "line 9 (minutes left) is out of range"},
        {DropFileKind::door32, 10, "5", "line 10 (emulation) is out of range (0 to 4)"},
        {DropFileKind::door32, 11, "3\r", "line 11 (node number) holds a control character"},
        {DropFileKind::door_sys, 1, "LPT1:", "line 1 (comm port) is not COMn:"},
        {DropFileKind::door_sys, 1, "COM:", "line 1 (comm port) is not COMn:"},
        {DropFileKind::door_sys, 20, "ANSI", "line 20 (graphics mode) is not GR, NG or 7E"},
        {DropFileKind::door_sys, 21, "x24", "line 21 (page length) is not a number"},
        {DropFileKind::door_sys, 36, "Anna\x7f", "line 36 (caller's alias) holds a control"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines =
            c.kind == DropFileKind::door32 ? door32_lines() : door_sys_lines();
        lines[size_t(c.line) - 1] = c.value;
        DropFileResult result = parse_drop_file(c.kind, join(lines));
        EXPECT_FALSE(result.ok) << c.expected;
        EXPECT_NE(result.error.find(c.expected), std::string::npos)
            << "expected \"" << c.expected << "\" in \"" << result.error << "\"";
    }
}

TEST(DropFile, RefusesFilesTooShortOrTooLarge)
{
    std::vector<std::string> lines = door32_lines();
    lines.resize(10);
    DropFileResult short_file = parse_drop_file(DropFileKind::door32, join(lines));
    EXPECT_FALSE(short_file.ok);
    EXPECT_EQ(short_file.error,
              "door32.sys: ends after 10 lines; line 11 (node number) is missing");

    std::vector<std::string> door_sys = door_sys_lines();
    door_sys.resize(20);
    EXPECT_NE(parse_drop_file(DropFileKind::door_sys, join(door_sys))
                  .error.find("line 21 (page length) is missing"),
              std::string::npos);

    EXPECT_FALSE(parse_drop_file(DropFileKind::door32, "").ok);
    std::string huge = join(door32_lines()) + std::string(longest_drop_file, 'x');
    EXPECT_NE(parse_drop_file(DropFileKind::door32, huge).error.find("larger than"),
              std::string::npos);
}

TEST(DropFile, KindComesFromTheNameInAnyCase)
{
    struct Case {
        const char* path;
        bool known;
        DropFileKind kind;
    };
    const Case cases[] = {
        {"door32.sys", true, DropFileKind::door32},
        {"/bbs/node3/DOOR32.SYS", true, DropFileKind::door32},
        {"/bbs/temp/4/DOOR.SYS", true, DropFileKind::door_sys},
        {"Door.Sys", true, DropFileKind::door_sys},
        {"/bbs/door.sys/chain.txt", false, {}},
        {"door32.sys.bak", false, {}},
        {"DORINFO1.DEF", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        DropFileKind kind{};
        EXPECT_EQ(drop_file_kind_of(c.path, kind), c.known) << c.path;
        if (c.known) {
            EXPECT_EQ(kind, c.kind) << c.path;
        }
    }
}

TEST(DropFile, ReadsOnlyAPlainFileOfItsName)
{
    char pattern[] = "/tmp/zov-drop-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::filesystem::path directory = pattern;
    {
        std::ofstream out(directory / "DOOR32.SYS", std::ios::binary);
        out << join(door32_lines());
    }
    DropFileResult good = read_drop_file((directory / "DOOR32.SYS").string());
    EXPECT_TRUE(good.ok) << good.error;
    EXPECT_EQ(good.file.node, 3);

    std::filesystem::copy_file(directory / "DOOR32.SYS", directory / "chain.txt");
    EXPECT_NE(read_drop_file((directory / "chain.txt").string()).error.find("named door32.sys"),
              std::string::npos);
    EXPECT_NE(read_drop_file((directory / "door.sys").string()).error.find("cannot be opened"),
              std::string::npos);
    // A pipe of that name would keep the read waiting for a writer.
    std::filesystem::create_directory(directory / "fifo");
    ASSERT_EQ(mkfifo((directory / "fifo" / "door.sys").c_str(), 0600), 0);
    EXPECT_NE(read_drop_file((directory / "fifo" / "door.sys").string()).error.find("not a plain"),
              std::string::npos);
    std::filesystem::remove_all(directory);
}

} // namespace
