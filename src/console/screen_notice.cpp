// A notice over the screen: one row of text drawn over what the screen
// shows, and the cells under it given back when it is taken away.
#include "console/console.h"

#include <algorithm>

namespace {

// The row under the notice while one is shown, and the notice itself.
struct NoticeOverlay {
    bool shown = false;
    int row = 0;
    ScreenCell saved[screen_width];
    ScreenCell drawn[screen_width];
};

NoticeOverlay overlay;

} // namespace

void show_screen_notice(int row, std::string_view text, uint8_t attribute)
{
    if (row < 1 || row > screen_height) return;
    if (overlay.shown && overlay.row != row) remove_screen_notice();
    ScreenCell* cells = text_screen.cells[row - 1];
    if (!overlay.shown) std::copy(cells, cells + screen_width, overlay.saved);
    size_t shown = std::min<size_t>(text.size(), screen_width);
    size_t left = (screen_width - shown) / 2;
    for (size_t column = 0; column < screen_width; ++column) {
        char byte = column >= left && column < left + shown ? text[column - left] : ' ';
        overlay.drawn[column] = ScreenCell{static_cast<uint8_t>(byte), attribute};
    }
    std::copy(std::begin(overlay.drawn), std::end(overlay.drawn), cells);
    overlay.shown = true;
    overlay.row = row;
}

void remove_screen_notice()
{
    if (!overlay.shown) return;
    overlay.shown = false;
    ScreenCell* cells = text_screen.cells[overlay.row - 1];
    for (int column = 0; column < screen_width; ++column) {
        if (cells[column] == overlay.drawn[column]) cells[column] = overlay.saved[column];
    }
}
