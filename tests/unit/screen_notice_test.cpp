// A notice over the screen: drawn centred in its row, and the row given
// back cell for cell, colours included, except for cells the screen has
// changed since the notice was drawn.
#include "console/console.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint8_t notice_colours = 0x4F;
constexpr uint8_t screen_colours = 0x1E;

std::string row_text(int row)
{
    std::string text;
    for (const ScreenCell& cell : text_screen.cells[row - 1])
        text += static_cast<char>(cell.character);
    return text;
}

// Fills a row with a pattern of characters and colours, so that a cell
// given back wrongly shows.
void fill_row(int row)
{
    for (int column = 0; column < screen_width; ++column)
        text_screen.cells[row - 1][column] =
            ScreenCell{static_cast<uint8_t>('a' + column % 26),
                       static_cast<uint8_t>(screen_colours + column % 3)};
}

class ScreenNotice : public ::testing::Test {
  protected:
    void SetUp() override
    {
        remove_screen_notice();
        start_text_screen(1, 1);
        for (int row = 1; row <= screen_height; ++row)
            fill_row(row);
    }
    void TearDown() override { remove_screen_notice(); }
};

TEST_F(ScreenNotice, IsCentredAndTheRowComesBackAsItWas)
{
    ScreenCell before[screen_width];
    std::copy(text_screen.cells[11], text_screen.cells[11] + screen_width, before);
    show_screen_notice(12, "NOTICE", notice_colours);
    EXPECT_EQ(row_text(12), std::string(37, ' ') + "NOTICE" + std::string(37, ' '));
    for (const ScreenCell& cell : text_screen.cells[11])
        EXPECT_EQ(cell.attribute, notice_colours);

    // A second notice in the same row keeps what the first one covered.
    show_screen_notice(12, "LATER", notice_colours);
    remove_screen_notice();
    for (int column = 0; column < screen_width; ++column)
        EXPECT_EQ(text_screen.cells[11][column], before[column]) << "column " << column + 1;
}

TEST_F(ScreenNotice, CellsTheScreenChangedMeanwhileAreLeftAsTheyAre)
{
    show_screen_notice(12, "NOTICE", notice_colours);
    ScreenCell written{'#', 0x07};
    text_screen.cells[11][0] = written;  // under the blank part of the notice
    text_screen.cells[11][38] = written; // under its text
    remove_screen_notice();
    EXPECT_EQ(text_screen.cells[11][0], written);
    EXPECT_EQ(text_screen.cells[11][38], written);
    EXPECT_EQ(text_screen.cells[11][1].character, 'b');
}

TEST_F(ScreenNotice, ANoticeInAnotherRowGivesTheFirstRowBack)
{
    std::string first_row = row_text(12);
    show_screen_notice(12, "FIRST", notice_colours);
    show_screen_notice(20, "SECOND", notice_colours);
    EXPECT_EQ(row_text(12), first_row);
    remove_screen_notice();
    fill_row(25);
    EXPECT_EQ(row_text(20), row_text(25));
}

TEST_F(ScreenNotice, TextLongerThanTheRowIsCutAndAnOutsideRowIsIgnored)
{
    show_screen_notice(3, std::string(100, 'x'), notice_colours);
    EXPECT_EQ(row_text(3), std::string(screen_width, 'x'));
    remove_screen_notice();
    std::string last_row = row_text(25);
    show_screen_notice(0, "NONE", notice_colours);
    show_screen_notice(26, "NONE", notice_colours);
    EXPECT_EQ(row_text(25), last_row);
}

// A notice over two rows gives both back, also when a notice of another
// shape replaces it.
TEST_F(ScreenNotice, ANoticeOfTwoRowsGivesBothBack)
{
    std::string before_4 = row_text(4);
    std::string before_5 = row_text(5);
    const std::string_view lines[] = {"FIRST", "SECOND LINE"};
    show_screen_notice_rows(4, lines, notice_colours);
    EXPECT_EQ(row_text(4), std::string(37, ' ') + "FIRST" + std::string(38, ' '));
    EXPECT_EQ(row_text(5), std::string(34, ' ') + "SECOND LINE" + std::string(35, ' '));
    EXPECT_EQ(text_screen.cells[4][0].attribute, notice_colours);
    show_screen_notice(12, "ONE ROW", notice_colours);
    EXPECT_EQ(row_text(4), before_4);
    EXPECT_EQ(row_text(5), before_5);
    remove_screen_notice();
    // Rows past the screen's last are not drawn at all.
    show_screen_notice_rows(screen_height, lines, notice_colours);
    EXPECT_EQ(row_text(screen_height).substr(0, 5), "abcde");
}

} // namespace
