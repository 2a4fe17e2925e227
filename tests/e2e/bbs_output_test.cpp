// The door's output for BBS clients, as the CTerm client shows it: its
// modes do what they are sent for, and a melody goes as music that CTerm
// takes out of the text.
#include "cterm.h"

#include "host/host_internal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using e2e::CtermScreen;

TEST(BbsOutput, ModesSwitchTheClientAndGiveItBack)
{
    CtermScreen screen;
    std::string bytes;
    bytes += cterm::doorway_on;
    bytes += sequence::cursor_hide;
    screen.feed(bytes);
    EXPECT_TRUE(screen.doorway_mode());
    EXPECT_FALSE(screen.cursor_visible());

    std::string back;
    back += cterm::doorway_off;
    back += sequence::cursor_show;
    screen.feed(back);
    EXPECT_FALSE(screen.doorway_mode());
    EXPECT_TRUE(screen.cursor_visible());

    screen.feed(std::string(sequence::autowrap_off));
    EXPECT_FALSE(screen.autowrap());
    screen.feed(std::string(sequence::autowrap_on));
    EXPECT_TRUE(screen.autowrap());
    screen.feed(std::string(cterm::size_report_request));
    EXPECT_EQ(screen.take_replies(), "\x1b[25;80R");
}

TEST(BbsOutput, MelodyGoesAsMusicOnlyWhenCtermTakesEveryCharacter)
{
    struct Case {
        std::string melody;
        bool sent;
    };
    const Case cases[] = {
        {"MBT200O2L04EEFL6EL3EL4D", true},
        {"mf t120 o3 c8 d8 e4. p4 n36 c# d- <c >c", true},
        {"", false},
        {"T120XA$;", false}, // substrings of the notation CTerm does not know
        {"O3=5;C", false},
        {"C\x0e"
         "D",
         false}, // the terminator cannot be inside
        {"C\x1b[2J", false},
        {std::string(longest_ansi_music, 'C'), true},
        {std::string(longest_ansi_music + 1, 'C'), false},
    };
    for (const Case& c : cases) {
        std::string out = "x";
        EXPECT_EQ(append_ansi_music(c.melody, out), c.sent) << c.melody.substr(0, 40);
        if (!c.sent) {
            EXPECT_EQ(out, "x");
            continue;
        }
        CtermScreen screen;
        screen.feed(out + "y");
        ASSERT_EQ(screen.music().size(), 1u);
        EXPECT_EQ(screen.music()[0], c.melody);
        EXPECT_EQ(screen.row_text(1), "xy");
    }
}

} // namespace
