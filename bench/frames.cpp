// What a frame costs at the least, and what it costs drawn from scratch.
#include "bench.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

int decimal_digits(unsigned value)
{
    int digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// Length of one colour's parameter in an SGR sequence, with its leading ';'.
int colour_parameter_length(uint32_t colour, bool foreground)
{
    if (colour & colour_default) return 0; // the reset to 0 gives the default
    if (colour & colour_indexed) {
        unsigned index = colour & 0xFF;
        if (index < 8) return 3;                   // ;3N or ;4N
        if (index < 16) return foreground ? 3 : 4; // ;9N or ;10N
        return 6 + decimal_digits(index);          // ;38;5;N
    }
    return 7 + decimal_digits((colour >> 16) & 0xFF) + decimal_digits((colour >> 8) & 0xFF) +
           decimal_digits(colour & 0xFF); // ;38;2;R;G;B
}

bool same_pen(const CellImage& a, const CellImage& b)
{
    return a.foreground == b.foreground && a.background == b.background && a.bold == b.bold &&
           a.blink == b.blink && a.reverse == b.reverse && a.underline == b.underline &&
           a.italic == b.italic;
}

// ESC [ 0 ; ... m setting every attribute of the cell at once.
int sgr_length(const CellImage& cell)
{
    int length = 4; // ESC [ 0 m
    length += cell.bold ? 2 : 0;
    length += cell.italic ? 2 : 0;
    length += cell.underline ? 2 : 0;
    length += cell.blink ? 2 : 0;
    length += cell.reverse ? 2 : 0;
    length += colour_parameter_length(cell.foreground, true);
    length += colour_parameter_length(cell.background, false);
    return length;
}

uint32_t shown_character(const CellImage& cell)
{
    return cell.character ? cell.character : ' ';
}

} // namespace

uint64_t changed_cell_bytes(const ScreenImage& before, const ScreenImage& after)
{
    uint64_t bytes = 0;
    for (size_t i = 0; i < after.cells.size(); ++i) {
        CellImage a = before.cells[i];
        CellImage b = after.cells[i];
        a.character = shown_character(a);
        b.character = shown_character(b);
        if (!(a == b)) bytes += utf8_length(b.character);
    }
    return bytes;
}

uint64_t full_redraw_bytes(const ScreenImage& frame)
{
    uint64_t bytes = 3; // ESC [ H
    bool pen_known = false;
    CellImage pen;
    for (int row = 0; row < frame.rows; ++row) {
        if (row > 0) bytes += 2; // CR LF to the next row
        for (int col = 0; col < frame.cols; ++col) {
            const CellImage& cell = frame.at(row, col);
            if (!pen_known || !same_pen(pen, cell)) {
                bytes += static_cast<uint64_t>(sgr_length(cell));
                pen = cell;
                pen_known = true;
            }
            bytes += utf8_length(shown_character(cell));
        }
    }
    return bytes;
}

// Where the terminal moves a block of cells (a scroll of a region, an
// inserted or deleted line or character): move the reference the same way,
// and take the cells it laid down blank from the terminal itself.
void follow_screen_move(PtySession& session, const e2e::ScreenRect& dest,
                        const e2e::ScreenRect& src)
{
    ScreenImage& reference = session.reference;
    if (!session.tracking_scrolls || reference.cells.empty()) return;
    ScreenImage moved = reference;
    int height = dest.end_row - dest.start_row;
    int width = dest.end_col - dest.start_col;
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col)
            moved.at(dest.start_row + row, dest.start_col + col) =
                reference.at(src.start_row + row, src.start_col + col);

    ScreenImage live = snapshot_screen(session);
    int top = std::min(dest.start_row, src.start_row);
    int bottom = std::max(dest.end_row, src.end_row);
    int left = std::min(dest.start_col, src.start_col);
    int right = std::max(dest.end_col, src.end_col);
    for (int row = top; row < bottom; ++row) {
        for (int col = left; col < right; ++col) {
            bool inside_dest = row >= dest.start_row && row < dest.end_row &&
                               col >= dest.start_col && col < dest.end_col;
            if (!inside_dest) moved.at(row, col) = live.at(row, col);
        }
    }
    reference = std::move(moved);
}

void track_scrolls(PtySession& session)
{
    session.reference = snapshot_screen(session);
    session.tracking_scrolls = true;
}
