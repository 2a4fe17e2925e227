// A notice over the screen: one or a few rows of text drawn over what the
// screen shows, and the cells under them given back when it is taken away.
#include "console/console.h"

#include <algorithm>

namespace {

// The rows under the notice while one is shown, and the notice itself.
struct NoticeOverlay {
    bool shown = false;
    int first_row = 0;
    int rows = 0;
    ScreenCell saved[longest_screen_notice][screen_width];
    ScreenCell drawn[longest_screen_notice][screen_width];
};

NoticeOverlay overlay;

// The text centred in a row of the attribute.
void draw_notice_row(ScreenCell* drawn, std::string_view text, uint8_t attribute)
{
    size_t shown = std::min<size_t>(text.size(), screen_width);
    size_t left = (screen_width - shown) / 2;
    for (size_t column = 0; column < screen_width; ++column) {
        char byte = column >= left && column < left + shown ? text[column - left] : ' ';
        drawn[column] = ScreenCell{static_cast<uint8_t>(byte), attribute};
    }
}

} // namespace

void show_screen_notice(int row, std::string_view text, uint8_t attribute)
{
    show_screen_notice_rows(row, std::span<const std::string_view>(&text, 1), attribute);
}

void show_screen_notice_rows(int first_row, std::span<const std::string_view> lines,
                             uint8_t attribute)
{
    int rows = static_cast<int>(std::min<size_t>(lines.size(), longest_screen_notice));
    if (rows == 0 || first_row < 1 || first_row + rows - 1 > screen_height) return;
    bool same_place = overlay.shown && overlay.first_row == first_row && overlay.rows == rows;
    if (overlay.shown && !same_place) remove_screen_notice();
    for (int at = 0; at < rows; ++at) {
        ScreenCell* cells = text_screen.cells[first_row - 1 + at];
        if (!overlay.shown) std::copy(cells, cells + screen_width, overlay.saved[at]);
        draw_notice_row(overlay.drawn[at], lines[static_cast<size_t>(at)], attribute);
        std::copy(std::begin(overlay.drawn[at]), std::end(overlay.drawn[at]), cells);
    }
    overlay.shown = true;
    overlay.first_row = first_row;
    overlay.rows = rows;
}

void remove_screen_notice()
{
    if (!overlay.shown) return;
    overlay.shown = false;
    for (int at = 0; at < overlay.rows; ++at) {
        ScreenCell* cells = text_screen.cells[overlay.first_row - 1 + at];
        for (int column = 0; column < screen_width; ++column) {
            if (cells[column] == overlay.drawn[at][column])
                cells[column] = overlay.saved[at][column];
        }
    }
}

int screen_notice_row()
{
    return overlay.shown ? overlay.first_row : 0;
}
