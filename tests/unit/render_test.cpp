// The renderer against its own output: the exact bytes of small frames, the
// colour mapping, the glyph table, the start-up replies and the terminal
// traits.
#include "console/console.h"
#include "host/host_internal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr std::string_view sync_begin = "\x1b[?2026h";
constexpr std::string_view sync_end = "\x1b[?2026l";

std::string printable(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c == 0x1b) {
            out += "\\e";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A terminal that has shown one full frame of a blank screen.
class RenderTest : public testing::Test {
  protected:
    Renderer state;
    TextScreen screen;

    void SetUp() override
    {
        state.traits = RenderTraits{ColourDepth::sixteen, CursorStyle::decscusr, GlyphSet::utf8};
        invalidate_renderer(state, screen_height, screen_width);
        render_frame(state, screen);
    }

    std::string frame() { return render_frame(state, screen); }
    void put(int row, int column, char character, uint8_t attribute = 0x07)
    {
        screen.cells[row - 1][column - 1] = ScreenCell{static_cast<uint8_t>(character), attribute};
    }
    void fill_row(int row, char character)
    {
        for (int column = 1; column <= screen_width; ++column)
            put(row, column, character);
    }
};

// The first frame clears the terminal (on a larger one, all of it beyond the
// PC screen too) and draws the 25 rows; a frame without changes is empty.
TEST_F(RenderTest, FirstFrameClearsAndDrawsEveryCellRowByRow)
{
    std::string expected(sync_begin);
    expected += "\x1b[?25l\x1b[0m\x1b[2J";
    for (int row = 1; row <= screen_height; ++row) {
        expected += "\x1b[" + std::to_string(row) + "H";
        if (row == 1) expected += "\x1b[0;37;40m";
        expected += std::string(screen_width, ' ');
    }
    expected += sync_end;
    TextScreen blank;
    for (auto [rows, columns] : {std::pair{25, 80}, std::pair{40, 120}}) {
        Renderer fresh;
        fresh.traits = state.traits;
        invalidate_renderer(fresh, rows, columns);
        EXPECT_EQ(printable(render_frame(fresh, blank)), printable(expected))
            << rows << "x" << columns;
        EXPECT_EQ(render_frame(fresh, blank), "") << "nothing changed, nothing sent";
    }
}

TEST_F(RenderTest, OneChangedCellIsAMoveAndItsByte)
{
    put(5, 10, 'X');
    EXPECT_EQ(printable(frame()), printable("\x1b[5;10HX"));
    EXPECT_EQ(frame(), "");
}

TEST_F(RenderTest, ChangedColoursSendOnlyTheDifferingParts)
{
    put(3, 3, 'Y', 0x1E);
    EXPECT_EQ(printable(frame()), printable("\x1b[3;3H\x1b[93;44mY"));
    put(3, 4, 'Z', 0x9E);
    EXPECT_EQ(printable(frame()), printable("\x1b[5mZ"));
}

TEST_F(RenderTest, TypedKeyEchoIsJustItsByte)
{
    screen.cursor_visible = true;
    screen.shown_row = 5;
    screen.shown_column = 10;
    EXPECT_EQ(printable(frame()), printable("\x1b[5;10H\x1b[4 q\x1b[?25h"));
    put(5, 10, 'a');
    screen.shown_column = 11;
    EXPECT_EQ(printable(frame()), printable("a"));
    put(5, 11, static_cast<char>(130)); // é, two bytes in UTF-8
    screen.shown_column = 12;
    EXPECT_EQ(printable(frame()), printable("\xc3\xa9"));
}

// Edits where the cursor is and stays need neither marks nor a hidden cursor.
TEST_F(RenderTest, RubOutAndInsertionAtTheCursorAreUnwrapped)
{
    screen.cursor_visible = true;
    screen.shown_row = 5;
    screen.shown_column = 13;
    put(5, 10, 'a');
    put(5, 11, 'b');
    put(5, 12, 'c');
    frame();
    put(5, 12, ' ');
    screen.shown_column = 12;
    EXPECT_EQ(printable(frame()), printable("\b \b"));
    screen.shown_column = 10;
    frame();
    put(5, 10, 'x');
    put(5, 11, 'a');
    put(5, 12, 'b');
    screen.shown_column = 11;
    EXPECT_EQ(printable(frame()), printable("xab\b\b"));
}

TEST_F(RenderTest, CursorMovesAloneAreShortAndUnwrapped)
{
    screen.cursor_visible = true;
    screen.shown_row = 7;
    screen.shown_column = 20;
    frame();
    screen.shown_column = 19;
    EXPECT_EQ(printable(frame()), printable("\b"));
    screen.shown_column = 1;
    EXPECT_EQ(printable(frame()), printable("\r"));
    screen.shown_column = 30;
    EXPECT_EQ(printable(frame()), printable("\x1b[29C"));
    screen.shown_row = 8;
    EXPECT_EQ(printable(frame()), printable("\x1b[8;30H"));
    screen.cursor_shape = CursorShape::lower_half;
    EXPECT_EQ(printable(frame()), printable("\x1b[2 q"));
    screen.cursor_visible = false;
    EXPECT_EQ(printable(frame()), printable("\x1b[?25l"));
}

TEST_F(RenderTest, SeveralPlacesAreOneSynchronizedFrameWithTheCursorHidden)
{
    screen.cursor_visible = true;
    screen.shown_row = 10;
    screen.shown_column = 5;
    frame();
    put(2, 2, 'A');
    put(20, 40, 'B');
    EXPECT_EQ(
        printable(frame()),
        printable("\x1b[?2026h\x1b[?25l\x1b[2;2HA\x1b[20;40HB\x1b[10;5H\x1b[?25h\x1b[?2026l"));
}

TEST_F(RenderTest, ShortGapsAreSentAgainRatherThanMovedOver)
{
    put(2, 2, 'A');
    put(2, 5, 'B');
    EXPECT_EQ(printable(frame()), printable("\x1b[2;2HA  B"));
    put(2, 6, 'C');
    put(2, 30, 'D');
    EXPECT_EQ(printable(frame()), printable("\x1b[?2026hC\x1b[23CD\x1b[?2026l"));
}

// A scroll of the print area goes the cheapest way the terminal takes: a
// scroll region of rows 1-24, or line feeds at the terminal's last row
// when the whole screen's scroll moves only rows that are drawn again
// anyway (the 24-row terminal, or a client without scroll regions, which
// then gets row 25 drawn again). The cursor is never taken to be where a
// region reset leaves it. On a terminal larger than the frame the rows
// scroll across its whole width and come in blank in the pen's background:
// the pen is reset first, so the cells beyond the frame never take a colour.
TEST_F(RenderTest, PrintAreaScrollsGoTheCheapestWayTheTerminalTakes)
{
    const std::string blank_row(screen_width, ' ');
    const std::string key_row(screen_width, '#');
    struct ScrollCase {
        int rows;
        int columns;
        bool scroll_region;
        std::string bytes; // between the synchronized-output marks
    };
    const ScrollCase cases[] = {
        {25, 80, true, "\x1b[1;24r\x1b[24H\n\x1b[r\x1b[24H" + blank_row},
        {24, 80, true, "\x1b[24H\n" + blank_row},
        {30, 100, true, "\x1b[1;24r\x1b[24H\x1b[0m\n\x1b[r\x1b[24H\x1b[0;37;40m" + blank_row},
        // Without a region: the whole screen, and row 25 again.
        {25, 80, false, "\x1b[25H\n\x1b[24H" + blank_row + "\x1b[25H" + key_row},
        {24, 80, false, "\x1b[24H\n" + blank_row},
        {30, 100, false,
         "\x1b[30H\x1b[0m\n\x1b[24H\x1b[0;37;40m" + blank_row + "\x1b[25H" + key_row},
    };
    for (const ScrollCase& c : cases) {
        Renderer fresh;
        fresh.traits = state.traits;
        fresh.traits.scroll_region = c.scroll_region;
        invalidate_renderer(fresh, c.rows, c.columns);
        TextScreen lines;
        for (int row = 1; row <= print_area_bottom; ++row) {
            for (auto& cell : lines.cells[row - 1])
                cell.character = static_cast<uint8_t>('a' + row - 1);
        }
        for (auto& cell : lines.cells[screen_height - 1])
            cell.character = '#';
        render_frame(fresh, lines);
        for (int row = 1; row < print_area_bottom; ++row) {
            for (auto& cell : lines.cells[row - 1])
                cell.character = static_cast<uint8_t>('a' + row);
        }
        for (auto& cell : lines.cells[print_area_bottom - 1])
            cell.character = ' ';
        ++lines.scroll_count;
        std::string bytes = render_frame(fresh, lines);
        EXPECT_EQ(printable(bytes),
                  printable(std::string(sync_begin) + c.bytes + std::string(sync_end)))
            << c.rows << "x" << c.columns << (c.scroll_region ? "" : ", no scroll region");
        if (!c.scroll_region) {
            EXPECT_EQ(bytes.find('r'), std::string::npos) << "no region set or reset";
        }
    }
}

TEST_F(RenderTest, ScrollOfTheWholePrintAreaIsARedrawOfItsRows)
{
    for (int row = 1; row <= print_area_bottom; ++row)
        fill_row(row, 'x');
    screen.scroll_count += print_area_bottom;
    std::string bytes = frame();
    EXPECT_EQ(bytes.find("\x1b[1;24r"), std::string::npos) << printable(bytes);
    EXPECT_NE(bytes.find(std::string(screen_width, 'x')), std::string::npos);
}

// A terminal shows the frame with all 25 rows, or rows 1-24 when it has 24
// (row 25 is never addressed); narrower or shorter ones get the notice.
TEST_F(RenderTest, EachSizeShowsAllRowsRowsOneTo24OrTheNotice)
{
    struct SizeCase {
        int rows;
        int columns;
        bool notice;
        bool row_25;
    };
    constexpr SizeCase cases[] = {
        {25, 80, false, true},  {24, 80, false, false}, {24, 132, false, false},
        {30, 100, false, true}, {23, 80, true, false},  {24, 79, true, false},
        {23, 200, true, false},
    };
    TextScreen lines;
    for (int row = 1; row <= screen_height; ++row) {
        for (auto& cell : lines.cells[row - 1])
            cell.character = static_cast<uint8_t>('A' + row - 1);
    }
    for (const SizeCase& c : cases) {
        Renderer fresh;
        fresh.traits = state.traits;
        invalidate_renderer(fresh, c.rows, c.columns);
        std::string bytes = render_frame(fresh, lines);
        std::string notice = "zov-net needs an 80x24 terminal; this one is " +
                             std::to_string(c.columns) + "x" + std::to_string(c.rows) + ".";
        EXPECT_EQ(bytes.find(notice) != std::string::npos, c.notice)
            << c.rows << "x" << c.columns << ": " << printable(bytes);
        EXPECT_EQ(bytes.find("\x1b[24H" + std::string(screen_width, 'X')) != std::string::npos,
                  !c.notice)
            << c.rows << "x" << c.columns;
        EXPECT_EQ(bytes.find("\x1b[25H") != std::string::npos, c.row_25)
            << c.rows << "x" << c.columns;
    }
}

TEST_F(RenderTest, TooSmallTerminalShowsTheNoticeOnceThenTheExactScreen)
{
    put(1, 1, 'Q');
    invalidate_renderer(state, 20, 60);
    std::string notice = frame();
    EXPECT_NE(notice.find("zov-net needs an 80x24 terminal; this one is 60x20."), std::string::npos)
        << printable(notice);
    EXPECT_EQ(frame(), "");
    put(1, 2, 'R');
    EXPECT_EQ(frame(), "");
    invalidate_renderer(state, screen_height, screen_width);
    std::string redraw = frame();
    EXPECT_TRUE(redraw.starts_with(std::string(sync_begin) + "\x1b[0m\x1b[2J"))
        << printable(redraw);
    EXPECT_NE(redraw.find("QR"), std::string::npos);
}

TEST_F(RenderTest, OneByOneTerminalGetsWhatFits)
{
    invalidate_renderer(state, 1, 1);
    std::string notice = frame();
    EXPECT_NE(notice.find("\x1b[1Hz"), std::string::npos) << printable(notice);
    EXPECT_EQ(notice.find("\x1b[2H"), std::string::npos) << printable(notice);
}

// Every code in every cell: outside the renderer's own escape sequences no
// control byte may appear, whatever the character set.
TEST_F(RenderTest, NoCellContentBecomesAControlByte)
{
    for (GlyphSet glyphs : {GlyphSet::utf8, GlyphSet::cp437, GlyphSet::ascii}) {
        Renderer fresh;
        fresh.traits = RenderTraits{ColourDepth::sixteen, CursorStyle::decscusr, glyphs};
        invalidate_renderer(fresh, screen_height, screen_width);
        TextScreen all_codes;
        for (int code = 0; code < 256; ++code)
            all_codes.cells[code / screen_width][code % screen_width].character =
                static_cast<uint8_t>(code);
        std::string bytes = render_frame(fresh, all_codes);
        for (size_t at = 0; at < bytes.size(); ++at) {
            auto byte = static_cast<unsigned char>(bytes[at]);
            if (byte == 0x1b) {
                ASSERT_LT(at + 1, bytes.size());
                ASSERT_EQ(bytes[at + 1], '[');
                at += 2;
                while (at < bytes.size() && !(bytes[at] >= 0x40 && bytes[at] <= 0x7e))
                    ++at;
                continue;
            }
            ASSERT_TRUE(byte >= 0x20 && byte != 0x7f)
                << "byte " << int(byte) << " at " << at << " for set " << int(glyphs);
            if (glyphs == GlyphSet::ascii) {
                ASSERT_LT(byte, 0x80);
            }
        }
    }
}

struct ColourCase {
    uint8_t from;
    bool from_known;
    uint8_t to;
    ColourDepth colours;
    const char* expected;
};

// PC colour order is blue-first; ANSI red-first.
constexpr ColourCase colour_cases[] = {
    {0, false, 0x07, ColourDepth::sixteen, "\x1b[0;37;40m"},
    {0, false, 0x01, ColourDepth::sixteen, "\x1b[0;34;40m"},
    {0, false, 0x04, ColourDepth::sixteen, "\x1b[0;31;40m"},
    {0, false, 0x06, ColourDepth::sixteen, "\x1b[0;33;40m"},
    {0, false, 0x03, ColourDepth::sixteen, "\x1b[0;36;40m"},
    {0, false, 0x08, ColourDepth::sixteen, "\x1b[0;90;40m"},
    {0, false, 0x09, ColourDepth::sixteen, "\x1b[0;94;40m"},
    {0, false, 0x0C, ColourDepth::sixteen, "\x1b[0;91;40m"},
    {0, false, 0x0E, ColourDepth::sixteen, "\x1b[0;93;40m"},
    {0, false, 0x0F, ColourDepth::sixteen, "\x1b[0;97;40m"},
    {0, false, 0x1F, ColourDepth::sixteen, "\x1b[0;97;44m"},
    {0, false, 0x60, ColourDepth::sixteen, "\x1b[0;30;43m"},
    {0, false, 0x8C, ColourDepth::sixteen, "\x1b[0;91;40;5m"},
    {0x07, true, 0x07, ColourDepth::sixteen, ""},
    {0x07, true, 0x87, ColourDepth::sixteen, "\x1b[5m"},
    {0x87, true, 0x07, ColourDepth::sixteen, "\x1b[25m"},
    {0x1F, true, 0x1E, ColourDepth::sixteen, "\x1b[93m"},
    {0x1E, true, 0x0E, ColourDepth::sixteen, "\x1b[40m"},
    {0, false, 0x1F, ColourDepth::direct, "\x1b[0;38;2;255;255;255;48;2;0;0;170m"},
    {0, false, 0x06, ColourDepth::direct, "\x1b[0;38;2;170;85;0;48;2;0;0;0m"},
    {0, false, 0x0E, ColourDepth::eight_with_bold, "\x1b[0;1;33;40m"},
    {0, false, 0x06, ColourDepth::eight_with_bold, "\x1b[0;33;40m"},
    {0x0E, true, 0x06, ColourDepth::eight_with_bold, "\x1b[22m"},
    {0x06, true, 0x0E, ColourDepth::eight_with_bold, "\x1b[1m"},
    {0x06, true, 0x09, ColourDepth::eight_with_bold, "\x1b[1;34m"},
};

TEST(AttributeSequence, MapsPcColoursToTerminalColours)
{
    for (const auto& c : colour_cases) {
        EXPECT_EQ(printable(attribute_sequence(c.from, c.from_known, c.to, c.colours)),
                  printable(c.expected))
            << "from " << int(c.from) << " to " << int(c.to) << " depth " << int(c.colours);
    }
}

struct GlyphCase {
    uint8_t code;
    GlyphSet set;
    const char* expected;
};

constexpr GlyphCase glyph_cases[] = {
    {'A', GlyphSet::utf8, "A"},      {0, GlyphSet::utf8, " "},
    {1, GlyphSet::utf8, "\u263A"},   {13, GlyphSet::utf8, "\u266A"},
    {27, GlyphSet::utf8, "\u2190"},  {127, GlyphSet::utf8, "\u2302"},
    {130, GlyphSet::utf8, "\u00E9"}, {155, GlyphSet::utf8, "\u00A2"},
    {176, GlyphSet::utf8, "\u2591"}, {201, GlyphSet::utf8, "\u2554"},
    {219, GlyphSet::utf8, "\u2588"}, {225, GlyphSet::utf8, "\u00DF"},
    {254, GlyphSet::utf8, "\u25A0"}, {255, GlyphSet::utf8, "\u00A0"},
    {130, GlyphSet::cp437, "\x82"},  {155, GlyphSet::cp437, "\x9b"},
    {7, GlyphSet::cp437, "*"},       {27, GlyphSet::cp437, "<"},
    {127, GlyphSet::cp437, "^"},     {130, GlyphSet::ascii, "e"},
    {201, GlyphSet::ascii, "+"},     {205, GlyphSet::ascii, "="},
    {219, GlyphSet::ascii, "#"},     {13, GlyphSet::ascii, "d"},
    {0, GlyphSet::ascii, " "},
};

TEST(Glyphs, SpotChecksOfTheTable)
{
    for (const auto& c : glyph_cases) {
        EXPECT_EQ(printable(glyph_bytes(c.code, c.set)), printable(c.expected))
            << "code " << int(c.code) << " set " << int(c.set);
    }
}

TEST(Glyphs, NoCodeMapsToAControl)
{
    for (int code = 0; code < 256; ++code) {
        char32_t point = cp437_code_point(static_cast<uint8_t>(code));
        EXPECT_FALSE(point < 0x20 || (point >= 0x7F && point <= 0x9F)) << code;
        char substitute = ascii_substitute(static_cast<uint8_t>(code));
        EXPECT_TRUE(substitute >= 0x20 && substitute < 0x7F) << code;
    }
}

struct TraitsCase {
    const char* term;
    const char* colorterm;
    int colours;
    bool has_cursor_style;
    ColourDepth expected_colours;
    CursorStyle expected_cursor;
};

constexpr TraitsCase traits_cases[] = {
    {"xterm-256color", "", 256, true, ColourDepth::sixteen, CursorStyle::decscusr},
    {"xterm", "", 8, false, ColourDepth::sixteen, CursorStyle::decscusr},
    {"screen", "", 8, false, ColourDepth::sixteen, CursorStyle::decscusr},
    {"tmux-256color", "", 256, true, ColourDepth::sixteen, CursorStyle::decscusr},
    {"rxvt-unicode", "", 88, false, ColourDepth::sixteen, CursorStyle::decscusr},
    {"linux", "", 8, false, ColourDepth::sixteen, CursorStyle::linux_console},
    {"putty-256color", "", 256, false, ColourDepth::sixteen, CursorStyle::none},
    {"st-256color", "", 256, false, ColourDepth::sixteen, CursorStyle::decscusr},
    {"stterm", "", 8, false, ColourDepth::eight_with_bold, CursorStyle::none},
    {"xterm-256color", "truecolor", 256, true, ColourDepth::direct, CursorStyle::decscusr},
    {"xterm-256color", "24bit", 256, true, ColourDepth::direct, CursorStyle::decscusr},
    {"vt100", "", -1, false, ColourDepth::eight_with_bold, CursorStyle::none},
    {"ansi", "", 8, false, ColourDepth::eight_with_bold, CursorStyle::none},
    {"sun-color", "", 8, false, ColourDepth::eight_with_bold, CursorStyle::none},
    {"other-16color", "", 16, true, ColourDepth::sixteen, CursorStyle::decscusr},
};

TEST(RenderTraits, TerminalFamilyDecidesColoursAndCursorShapes)
{
    for (const auto& c : traits_cases) {
        RenderTraits traits = choose_render_traits(c.term, c.colorterm, c.colours,
                                                   c.has_cursor_style, GlyphSet::utf8);
        EXPECT_EQ(traits.colours, c.expected_colours) << c.term << " " << c.colorterm;
        EXPECT_EQ(traits.cursor_style, c.expected_cursor) << c.term;
    }
}

TEST(RenderTraits, CursorShapesPerStyle)
{
    Renderer state;
    state.traits = RenderTraits{ColourDepth::sixteen, CursorStyle::linux_console, GlyphSet::utf8};
    invalidate_renderer(state, screen_height, screen_width);
    TextScreen screen;
    render_frame(state, screen);
    screen.cursor_visible = true;
    EXPECT_EQ(printable(render_frame(state, screen)), printable("\x1b[1H\x1b[?2c\x1b[?25h"));
    screen.cursor_shape = CursorShape::lower_half;
    EXPECT_EQ(printable(render_frame(state, screen)), printable("\x1b[?4c"));
    EXPECT_EQ(cursor_shape_reset(CursorStyle::linux_console), "\x1b[?0c");
    EXPECT_EQ(cursor_shape_reset(CursorStyle::decscusr), "\x1b[0 q");
    EXPECT_EQ(cursor_shape_reset(CursorStyle::none), "");
}

struct RepliesCase {
    std::vector<std::string> reads; // what each read brought
    int row;
    int column;
    bool keyboard;
    bool complete;
    std::string typed;
    std::string left_pending;
};

TEST(StartUpReplies, AnswersAreTakenAndTypedBytesKeptInOrder)
{
    const RepliesCase cases[] = {
        {{"\x1b[12;5R\x1b[?0u\x1b[?1;2c"}, 12, 5, true, true, "", ""},
        {{"\x1b[3;4R\x1b[?62;22c"}, 3, 4, false, true, "", ""},
        {{"ab\x1b[3;4Rc\x1b[?6c"}, 3, 4, false, true, "abc", ""},
        {{"\x1b[A\x1b[1;1R\x1b[?1;2cq"}, 1, 1, false, true, "\x1b[Aq", ""},
        {{"\x1b[12;", "5R", "\x1b", "[?1;2c"}, 12, 5, false, true, "", ""},
        {{"\x1bOPx\x1b["}, 0, 0, false, false, "\x1bOPx", "\x1b["},
        {{"\x1b[2;2~\x1b[?1;2c"}, 0, 0, false, true, "\x1b[2;2~", ""},
        {{"\x1b[200;300R"}, 200, 300, false, false, "", ""},
    };
    for (const auto& c : cases) {
        StartUpReplies replies;
        std::string pending;
        std::string typed;
        for (const auto& read : c.reads) {
            pending += read;
            read_start_up_replies(pending, replies, typed);
        }
        std::string label = printable(c.reads.front());
        EXPECT_EQ(replies.cursor_row, c.row) << label;
        EXPECT_EQ(replies.cursor_column, c.column) << label;
        EXPECT_EQ(replies.keyboard_protocol, c.keyboard) << label;
        EXPECT_EQ(replies.complete, c.complete) << label;
        EXPECT_EQ(printable(typed), printable(c.typed)) << label;
        EXPECT_EQ(printable(pending), printable(c.left_pending)) << label;
    }
}

} // namespace

namespace {

// Where erasing fills the pen's background, a row's changed tail of blanks
// in one attribute goes as one erase: to the end of the line on an 80-column
// terminal, by count on a wider one (its columns beyond 80 keep their own
// colours), and never for blinking blanks, which an erase would not blink.
TEST(RenderErase, BlankTailOfARowIsOneErase)
{
    struct EraseCase {
        const char* name;
        int columns;
        bool bce;
        uint8_t blank_attribute;
        std::string expected;
    };
    const EraseCase cases[] = {
        {"80 columns", 80, true, 0x1E, "\x1b[2;4H\x1b[93;44m\x1b[K"},
        {"wider terminal", 120, true, 0x1E, "\x1b[2;4H\x1b[93;44m\x1b[77X"},
        {"no background erase", 80, false, 0x1E, ""},
        {"blinking blanks", 80, true, 0x9E, ""},
    };
    for (const EraseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Renderer state;
        state.traits = RenderTraits{ColourDepth::sixteen, CursorStyle::decscusr, GlyphSet::utf8};
        state.traits.erase_in_background = c.bce;
        TextScreen screen;
        for (auto& cell : screen.cells[1])
            cell = ScreenCell{'x', 0x07};
        invalidate_renderer(state, 25, c.columns);
        render_frame(state, screen);
        for (int column = 4; column <= screen_width; ++column)
            screen.cells[1][column - 1] = ScreenCell{' ', c.blank_attribute};
        std::string frame = render_frame(state, screen);
        if (!c.expected.empty())
            EXPECT_EQ(printable(frame), printable(c.expected));
        else
            EXPECT_EQ(frame.find("\x1b[K"), std::string::npos) << printable(frame);
        EXPECT_EQ(render_frame(state, screen), "") << "the erased cells are known as shown";
    }
}

TEST(RenderErase, BackgroundEraseFromTerminfoOrTmux)
{
    EXPECT_TRUE(erase_fills_background("xterm-256color", true, false));
    EXPECT_FALSE(erase_fills_background("vt100", false, false));
    EXPECT_TRUE(erase_fills_background("screen", false, true));   // tmux's default TERM
    EXPECT_FALSE(erase_fills_background("screen", false, false)); // GNU screen without defbce
    EXPECT_TRUE(erase_fills_background("tmux-256color", false, false));
}

} // namespace

namespace {

// A BBS client's scroll of one line under a blank row 25, each way it can
// take: the whole screen's line feed and an erase of row 25 beat the
// region's set, feed, reset and the erase of the row that came in.
TEST(RenderScrollWays, BbsClientScrollUnderABlankRow25IsTheWholeScreens)
{
    for (bool region : {true, false}) {
        Renderer state;
        state.traits = RenderTraits{ColourDepth::ansi_bbs, CursorStyle::reverse_cell,
                                    GlyphSet::cp437, true, false};
        state.traits.scroll_region = region;
        invalidate_renderer(state, screen_height, screen_width);
        Frame frame;
        for (int row = 1; row <= print_area_bottom; ++row)
            for (auto& cell : frame.cells[row - 1])
                cell.character = static_cast<uint8_t>('a' + row - 1);
        render_frame(state, frame);
        for (int row = 1; row < print_area_bottom; ++row)
            for (auto& cell : frame.cells[row - 1])
                cell.character = static_cast<uint8_t>('a' + row);
        for (auto& cell : frame.cells[print_area_bottom - 1])
            cell.character = ' ';
        ++frame.scroll_count;
        EXPECT_EQ(printable(render_frame(state, frame)), printable("\x1b[25H\n\x1b[K"))
            << (region ? "with" : "without") << " a scroll region";
    }
}

} // namespace
