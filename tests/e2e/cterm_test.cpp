// The test-side CTerm client and the loopback sockets: the client must show
// what SyncTERM shows (its wrap, doorway and erase rules, CP437, music taken
// out), or the door tests built on it prove nothing.
#include "cterm.h"

#include "host/host_internal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using e2e::CtermScreen;

constexpr char bottom_right[] = "\x1b[25;80H";

TEST(CtermClient, ShowsCp437BytesAsTheirGlyphs)
{
    CtermScreen screen;
    screen.feed("\xb0\xb1\xdb \x82t\xe9 \xc9\xcd\xbb");
    EXPECT_EQ(screen.row_text(1), "░▒█ étΘ ╔═╗");
}

TEST(CtermClient, WritingTheLastColumnMovesToTheNextLineAtOnce)
{
    struct Case {
        const char* name;
        std::string modes;
        int scrolled;
        int cursor_row, cursor_column;
        int x_row; // where the X ends up
    };
    const Case cases[] = {
        {"default: the last cell of the screen scrolls it", "", 1, 25, 1, 24},
        {"autowrap off: nothing moves", "\x1b[?7l", 0, 25, 80, 25},
        {"LCF mode: the cursor waits in the last column", "\x1b[=4h", 0, 25, 80, 25},
        {"LCF mode switched off again", "\x1b[=4h\x1b[=4l", 1, 25, 1, 24},
        {"autowrap back on", "\x1b[?7l\x1b[?7h", 1, 25, 1, 24},
        {"locked LCF mode stays on", "\x1b[=5h\x1b[=4l", 0, 25, 80, 25},
    };
    for (const Case& c : cases) {
        CtermScreen screen;
        screen.feed(c.modes + bottom_right + "X");
        EXPECT_EQ(screen.scrolled_lines(), c.scrolled) << c.name;
        EXPECT_EQ(screen.cursor_row(), c.cursor_row) << c.name;
        EXPECT_EQ(screen.cursor_column(), c.cursor_column) << c.name;
        EXPECT_EQ(screen.cell(c.x_row, 80).ch, U'X') << c.name;
    }
}

TEST(CtermClient, FullLineThenCrLfLeavesABlankLine)
{
    CtermScreen screen;
    screen.feed(std::string(80, 'a') + "\r\nb");
    EXPECT_EQ(screen.row_text(2), "");
    EXPECT_EQ(screen.row_text(3), "b");

    // In LCF mode the same bytes give the line below, as on a VT terminal.
    CtermScreen lcf;
    lcf.feed("\x1b[=4h" + std::string(80, 'a') + "\r\nb");
    EXPECT_EQ(lcf.row_text(2), "b");
    // Autowrap off: a long line overwrites its last cell.
    CtermScreen no_wrap;
    no_wrap.feed("\x1b[?7l" + std::string(79, 'a') + "bc");
    EXPECT_EQ(no_wrap.row_text(1), std::string(79, 'a') + "c");
    EXPECT_EQ(no_wrap.row_text(2), "");
}

TEST(CtermClient, DoorwayModeShowsTheByteAfterANul)
{
    CtermScreen screen;
    std::string escaped = std::string("\0\x01\0\x1b\0\x0d\0\x07\0\x7f", 10);
    screen.feed(escaped + "\r\n");
    EXPECT_EQ(screen.row_text(1), "") << "outside doorway mode NUL is nothing";
    EXPECT_GT(screen.stray_controls(), 0);
    EXPECT_FALSE(screen.doorway_mode());

    CtermScreen doorway;
    doorway.feed("\x1b[=255h");
    EXPECT_TRUE(doorway.doorway_mode());
    doorway.feed(escaped);
    EXPECT_EQ(doorway.row_text(1), "☺←♪•⌂");
    EXPECT_EQ(doorway.stray_controls(), 0);
    doorway.feed(std::string("\x1b[=255l\r\n\0A", 12));
    EXPECT_FALSE(doorway.doorway_mode());
    EXPECT_EQ(doorway.row_text(2), "A");
    // A NUL at the end of one read escapes the first byte of the next.
    doorway.feed("\x1b[=255h\r\n" + std::string(1, '\0'));
    doorway.feed("\x1b");
    EXPECT_EQ(doorway.row_text(3), "←");
}

TEST(CtermClient, StrayControlBytesAreCountedNotShown)
{
    CtermScreen screen;
    screen.feed("a\x01\x02\x1a\x7f"
                "b\x07\t!");
    EXPECT_EQ(screen.row_text(1), "ab      !");
    EXPECT_EQ(screen.stray_controls(), 4);
}

TEST(CtermClient, AnsiMusicIsTakenOutOfTheText)
{
    CtermScreen screen;
    screen.feed("a\x1b[|MFT120O4L8CDE\x0e"
                "b\x1b[NMBP4\x0e"
                "c");
    ASSERT_EQ(screen.music().size(), 2u);
    EXPECT_EQ(screen.music()[0], "MFT120O4L8CDE");
    EXPECT_EQ(screen.music()[1], "MBP4");
    EXPECT_EQ(screen.row_text(1), "abc");
}

TEST(CtermClient, EraseOfTheScreenAndFormFeedHomeTheCursor)
{
    for (std::string clear : {"\x1b[2J", "\x0c"}) {
        CtermScreen screen;
        screen.feed("hello\x1b[10;20H" + clear + "x");
        EXPECT_EQ(screen.row_text(1), "x");
        EXPECT_EQ(screen.row_text(10), "");
        EXPECT_EQ(screen.cursor_row(), 1);
        EXPECT_EQ(screen.cursor_column(), 2);
    }
    CtermScreen partial;
    partial.feed("hello\x1b[1;3H\x1b[J");
    EXPECT_EQ(partial.row_text(1), "he");
    EXPECT_EQ(partial.cursor_column(), 3);
}

TEST(CtermClient, ColoursBecomePcAttributes)
{
    struct Case {
        std::string sgr;
        uint8_t attribute;
    };
    const Case cases[] = {
        {"", 0x07},
        {"\x1b[0m", 0x07},
        {"\x1b[31m", 0x04},
        {"\x1b[1;31m", 0x0c},
        {"\x1b[33;44m", 0x16},
        {"\x1b[5;1;37;41m", 0xcf},
        {"\x1b[36;40m", 0x03},
        {"\x1b[1;30m", 0x08},
    };
    for (const Case& c : cases) {
        CtermScreen screen;
        screen.feed(c.sgr + "X");
        EXPECT_EQ(int(screen.cell(1, 1).attribute), int(c.attribute)) << c.sgr.substr(1);
    }
}

TEST(CtermClient, AnswersPositionAndSizeReportsAndHidesTheCursor)
{
    CtermScreen screen(24, 80);
    screen.feed("\x1b[5;7H\x1b[6n");
    EXPECT_EQ(screen.take_replies(), "\x1b[5;7R");
    screen.feed("\x1b[255n");
    EXPECT_EQ(screen.take_replies(), "\x1b[24;80R");
    EXPECT_TRUE(screen.cursor_visible());
    screen.feed("\x1b[?25");
    screen.feed("l");
    EXPECT_FALSE(screen.cursor_visible());
    screen.feed("\x1b[?25h");
    EXPECT_TRUE(screen.cursor_visible());
}

TEST(TelnetPeer, DoorNegotiationSettlesInOneRoundTrip)
{
    // The door's own filter against the client side: the door asks, the
    // client answers and reports its size, the door says nothing more.
    TelnetFilter door;
    std::string opening = start_telnet_negotiation(door);
    e2e::TelnetPeer client(24, 80);
    std::string display, reply;
    client.take(opening + "Hi\xff\xff", display, reply);
    EXPECT_EQ(display, "Hi\xff");
    EXPECT_EQ(client.door_asked_will(),
              (std::vector<uint8_t>{telnet::option_binary, telnet::option_echo,
                                    telnet::option_suppress_go_ahead}));
    EXPECT_EQ(client.door_asked_do(),
              (std::vector<uint8_t>{telnet::option_binary, telnet::option_naws}));
    TelnetInput input;
    filter_telnet_input(door, reply + "y", input);
    EXPECT_EQ(input.reply, "");
    EXPECT_EQ(input.data, "y");
    EXPECT_EQ(input.window_columns, 80);
    EXPECT_EQ(input.window_rows, 24);
    EXPECT_TRUE(telnet_option_ours(door, telnet::option_binary));
    EXPECT_TRUE(telnet_option_theirs(door, telnet::option_binary));

    // The same requests again are not answered twice.
    std::string again;
    client.take(opening, display, again);
    EXPECT_EQ(again, "");
}

// A program started on the accepted socket, seen from the client's side.
struct Connection {
    e2e::LoopbackListener listener;
    int client = -1;
    pid_t child = -1;

    explicit Connection(const std::string& script)
    {
        if (!listener.listening()) return;
        client = e2e::connect_loopback(listener.port());
        int accepted = listener.accept_one(5s);
        if (accepted < 0) return;
        child = e2e::spawn_with_socket({"/bin/sh", "-c", script}, accepted, 5);
        close(accepted);
    }
    ~Connection()
    {
        if (client >= 0) close(client);
        if (child > 0 && e2e::wait_for_exit(child, 1s) < 0) {
            kill(child, SIGKILL);
            e2e::wait_for_exit(child, 5s);
        }
    }
};

TEST(Loopback, ProgramTalksOverTheInheritedSocket)
{
    Connection connection("printf hello >&5; exec cat <&5 >&5");
    ASSERT_GE(connection.client, 0);
    ASSERT_GT(connection.child, 0);
    std::string got;
    e2e::read_available(connection.client, got, 200ms, 5s);
    EXPECT_EQ(got, "hello");
    ASSERT_EQ(write(connection.client, "abc", 3), 3);
    std::string echoed;
    e2e::read_available(connection.client, echoed, 200ms, 5s);
    EXPECT_EQ(echoed, "abc");
    shutdown(connection.client, SHUT_WR);
    int status = e2e::wait_for_exit(connection.child, 5s);
    connection.child = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "an orderly close is an end of file";
}

TEST(Loopback, ResetIsAnErrorForTheProgramNotAnEndOfFile)
{
    // cat, blocked in its read, fails when the read reports the reset.
    Connection connection("exec cat <&5 >/dev/null 2>/dev/null");
    ASSERT_GE(connection.client, 0);
    ASSERT_GT(connection.child, 0);
    ASSERT_EQ(write(connection.client, "x", 1), 1);
    e2e::reset_connection(connection.client);
    connection.client = -1;
    int status = e2e::wait_for_exit(connection.child, 5s);
    connection.child = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
}

} // namespace
