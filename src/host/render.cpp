// The renderer: keeps what the terminal shows and sends, once per frame, only
// what differs from the screen model: print-area scrolls as terminal
// scrolls, changed runs of cells, the cursor.
#include "host/host_internal.h"

#include <algorithm>

using namespace sequence;

Renderer renderer;
void (*present_hook)() = nullptr;
const Frame* attached_frame = nullptr;

namespace {

constexpr uint8_t blink_bit = 0x80;
constexpr int bright_foreground = 8;

// PC colour order is blue-first, ANSI order red-first.
constexpr int ansi_of_pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct Rgb {
    int red, green, blue;
};

constexpr Rgb pc_palette[16] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

// Terminal families, by the start of TERM, that take SGR 90-97 whatever
// their terminfo entries say (tmux's default TERM=screen claims 8 colours),
// and whether they take DECSCUSR's cursor shapes too (the Linux console has
// shapes of its own, PuTTY none).
struct TerminalFamily {
    std::string_view name;
    bool cursor_shapes;
};

constexpr TerminalFamily terminal_families[] = {
    {"xterm", true},     {"screen", true}, {"tmux", true},    {"rxvt", true},    {"linux", false},
    {"alacritty", true}, {"foot", true},   {"kitty", true},   {"vte", true},     {"gnome", true},
    {"konsole", true},   {"st-", true},    {"st", true},      {"wezterm", true}, {"putty", false},
    {"iterm", true},     {"mintty", true}, {"contour", true}, {"ghostty", true},
};

// Unchanged cells between two changes on a row are sent again rather than
// moved over when that takes no more bytes than the move.
constexpr size_t longest_rewritten_gap = 8;

bool family_of(std::string_view term, std::string_view family)
{
    if (family == "st") return term == "st";
    return term.starts_with(family);
}

// Whether TERM is of one of the families above, of one that takes cursor
// shapes when shapes_needed.
bool in_families(std::string_view term, bool shapes_needed)
{
    return std::any_of(std::begin(terminal_families), std::end(terminal_families),
                       [&](const TerminalFamily& family) {
                           return family_of(term, family.name) &&
                                  (family.cursor_shapes || !shapes_needed);
                       });
}

void append_number(std::string& out, int number)
{
    out += std::to_string(number);
}

void add_parameter(std::string& parameters, std::string_view parameter)
{
    if (!parameters.empty()) parameters += ';';
    parameters += parameter;
}

std::string rgb_parameter(int selector, int colour)
{
    const Rgb& rgb = pc_palette[colour];
    return std::to_string(selector) + ";2;" + std::to_string(rgb.red) + ";" +
           std::to_string(rgb.green) + ";" + std::to_string(rgb.blue);
}

std::string foreground_parameter(int colour, ColourDepth colours)
{
    switch (colours) {
    case ColourDepth::direct:
        return rgb_parameter(38, colour);
    case ColourDepth::eight_with_bold:
    case ColourDepth::ansi_bbs:
        return std::to_string(30 + ansi_of_pc[colour & 7]);
    case ColourDepth::sixteen:
        break;
    }
    if (colour >= bright_foreground) return std::to_string(90 + ansi_of_pc[colour & 7]);
    return std::to_string(30 + ansi_of_pc[colour]);
}

std::string background_parameter(int colour, ColourDepth colours)
{
    if (colours == ColourDepth::direct) return rgb_parameter(48, colour);
    return std::to_string(40 + ansi_of_pc[colour]);
}

// The shortest way from the known cursor to a cell: CUP, or on the same row
// a carriage return, backspaces, CUF or CUB.
std::string cursor_move(const Renderer& state, int row, int column)
{
    std::string best(csi);
    append_number(best, row);
    if (column > 1) {
        best += ';';
        append_number(best, column);
    }
    best += 'H';
    if (state.cursor_row != row || state.cursor_column < 1) return best;
    int distance = column - state.cursor_column;
    std::string same_row(csi);
    if (distance != 1 && distance != -1)
        append_number(same_row, distance < 0 ? -distance : distance);
    same_row += distance > 0 ? 'C' : 'D';
    if (column == 1) same_row = "\r";
    if (distance < 0 && static_cast<size_t>(-distance) < same_row.size())
        same_row = std::string(static_cast<size_t>(-distance), '\b');
    return same_row.size() < best.size() ? same_row : best;
}

// One frame under construction: the drawing part and what it did.
struct FrameOutput {
    std::string body;
    int runs = 0;                 // separate places drawn
    bool first_at_cursor = false; // the first run began where the cursor stood
    bool drew = false;
    int run_row = 0; // where the last run lies
    int run_first = 0;
    int run_last = 0;
};

void move_cursor(Renderer& state, FrameOutput& frame, int row, int column)
{
    if (state.cursor_row == row && state.cursor_column == column) return;
    frame.body += cursor_move(state, row, column);
    state.cursor_row = row;
    state.cursor_column = column;
}

void use_pen(Renderer& state, FrameOutput& frame, uint8_t attribute)
{
    if (state.pen_known && state.pen == attribute) return;
    frame.body += attribute_sequence(state.pen, state.pen_known, attribute, state.traits.colours);
    state.pen = attribute;
    state.pen_known = true;
}

void draw_cell(Renderer& state, FrameOutput& frame, int row, int column, const FrameCell& cell)
{
    use_pen(state, frame, cell.attribute);
    frame.body += glyph_bytes(cell.character, state.traits.glyphs);
    state.shown[row - 1][column - 1] = ShownCell{cell.character, cell.attribute, true};
    frame.drew = true;
    if (column < frame_width || state.columns > frame_width) {
        state.cursor_column = column + 1;
        return;
    }
    // With autowrap off terminals differ on where the cursor stays after
    // the last column.
    state.cursor_row = 0;
    state.cursor_column = 0;
}

// Whether writing the cell would wrap at once at the terminal's last cell
// and scroll the whole screen.
bool cell_scrolls(const Renderer& state, int row, int column)
{
    return state.traits.last_cell_scrolls && column == frame_width &&
           state.columns == frame_width && row == state.rows;
}

// The terminal's last cell, where writing would scroll the screen: its
// glyph is written in the column before, pushed into place by a blank
// inserted in front of it, and the cell before is written again.
void draw_last_cell_from_the_left(Renderer& state, FrameOutput& frame, const Frame& screen, int row)
{
    const FrameCell& last = screen.cells[row - 1][frame_width - 1];
    const FrameCell& before = screen.cells[row - 1][frame_width - 2];
    move_cursor(state, frame, row, frame_width - 1);
    use_pen(state, frame, last.attribute);
    frame.body += glyph_bytes(last.character, state.traits.glyphs);
    frame.body += insert_before_cursor;
    use_pen(state, frame, before.attribute);
    frame.body += glyph_bytes(before.character, state.traits.glyphs);
    state.shown[row - 1][frame_width - 2] = ShownCell{before.character, before.attribute, true};
    state.shown[row - 1][frame_width - 1] = ShownCell{last.character, last.attribute, true};
    state.cursor_column = frame_width;
    frame.drew = true;
}

bool shown_matches(const ShownCell& shown, const FrameCell& cell)
{
    return shown.known && shown.character == cell.character && shown.attribute == cell.attribute;
}

// The cells between the cursor and the next change, when sending them again
// in the current pen is no longer than moving over them.
bool gap_worth_rewriting(const Renderer& state, const Frame& screen, int row, int column)
{
    if (state.cursor_row != row || state.cursor_column < 1 || state.cursor_column >= column)
        return false;
    if (!state.pen_known) return false;
    size_t bytes = 0;
    for (int at = state.cursor_column; at < column; ++at) {
        const FrameCell& cell = screen.cells[row - 1][at - 1];
        if (cell.attribute != state.pen) return false;
        bytes += glyph_bytes(cell.character, state.traits.glyphs).size();
    }
    return bytes <= longest_rewritten_gap && bytes <= cursor_move(state, row, column).size();
}

// The first column of the row's tail of blanks in one attribute without
// blink (an erase resets blink), or 0 when the row ends otherwise.
int blank_tail_start(const Frame& screen, int row)
{
    const FrameCell* cells = screen.cells[row - 1];
    uint8_t attribute = cells[frame_width - 1].attribute;
    if ((attribute & blink_bit) != 0) return 0;
    int start = frame_width + 1;
    while (start > 1 && cells[start - 2].character == ' ' &&
           cells[start - 2].attribute == attribute)
        --start;
    return start <= frame_width ? start : 0;
}

// Sends the row's blank tail from column on as one erase to the end of the
// line when that is shorter than sending the blanks that changed.
bool erase_blank_tail(Renderer& state, FrameOutput& frame, const Frame& screen, int row, int column)
{
    if (!state.traits.erase_in_background) return false;
    int tail = blank_tail_start(screen, row);
    if (tail == 0 || column < tail) return false;
    const FrameCell& blank = screen.cells[row - 1][frame_width - 1];
    size_t changed = 0;
    for (int at = column; at <= frame_width; ++at)
        changed += shown_matches(state.shown[row - 1][at - 1], blank) ? 0 : 1;
    size_t erase_bytes = state.columns == frame_width ? erase_to_line_end.size() : 5;
    if (changed <= erase_bytes) return false;
    if (state.cursor_row != row || state.cursor_column != column) {
        move_cursor(state, frame, row, column);
        ++frame.runs;
    } else if (!frame.drew) {
        frame.first_at_cursor = true;
        ++frame.runs;
    }
    frame.run_row = row;
    frame.run_first = column;
    frame.run_last = frame_width;
    if (!state.pen_known || state.pen != blank.attribute) {
        frame.body +=
            attribute_sequence(state.pen, state.pen_known, blank.attribute, state.traits.colours);
        state.pen = blank.attribute;
        state.pen_known = true;
    }
    // A terminal wider than the screen keeps its columns beyond 80 blank in
    // its own colours: erase only up to column 80 there.
    if (state.columns == frame_width) {
        frame.body += erase_to_line_end;
    } else {
        frame.body += csi;
        append_number(frame.body, frame_width + 1 - column);
        frame.body += 'X';
    }
    for (int at = column; at <= frame_width; ++at)
        state.shown[row - 1][at - 1] = ShownCell{' ', blank.attribute, true};
    frame.drew = true;
    return true;
}

// The frame's rows the terminal has: all of them, or all but the last.
int drawn_rows(const Renderer& state)
{
    return std::min(state.rows, frame_height);
}

void draw_changes(Renderer& state, FrameOutput& frame, const Frame& screen)
{
    for (int row = 1; row <= drawn_rows(state); ++row) {
        for (int column = 1; column <= frame_width; ++column) {
            const FrameCell& cell = screen.cells[row - 1][column - 1];
            if (shown_matches(state.shown[row - 1][column - 1], cell)) continue;
            if (erase_blank_tail(state, frame, screen, row, column)) break;
            bool at_cursor = state.cursor_row == row && state.cursor_column == column;
            bool rewrite = !at_cursor && gap_worth_rewriting(state, screen, row, column);
            bool starts_run = !at_cursor && !rewrite;
            if (starts_run) {
                move_cursor(state, frame, row, column);
                ++frame.runs;
            } else if (!frame.drew) {
                frame.first_at_cursor = true;
                starts_run = true;
                ++frame.runs;
            }
            if (starts_run) {
                frame.run_row = row;
                frame.run_first = rewrite ? state.cursor_column : column;
            }
            frame.run_last = column;
            if (rewrite) {
                for (int at = state.cursor_column; at < column; ++at)
                    draw_cell(state, frame, row, at, screen.cells[row - 1][at - 1]);
            }
            if (cell_scrolls(state, row, column))
                draw_last_cell_from_the_left(state, frame, screen, row);
            else
                draw_cell(state, frame, row, column, cell);
        }
    }
}

void forget_rows(Renderer& state, int first, int last)
{
    for (int row = first; row <= last; ++row) {
        for (auto& cell : state.shown[row - 1])
            cell.known = false;
    }
}

// The ways the print area's scrolls reach the terminal. Each frame with
// scrolls takes the one that sends the fewest bytes among those the
// terminal takes.
enum class ScrollWay : uint8_t {
    region,       // line feeds at the foot of a scroll region of the print area
    whole_screen, // line feeds at the terminal's last row; the rows that moved in are drawn
    redraw,       // the print area's rows drawn again from the frame
};

constexpr ScrollWay scroll_ways[] = {ScrollWay::region, ScrollWay::whole_screen, ScrollWay::redraw};

// What the terminal shows after its rows first..last moved up by lines:
// the rows that came in from below are unknown.
void shift_rows_up(Renderer& state, int first, int last, int lines)
{
    for (int row = first; row <= last - lines; ++row) {
        std::copy(std::begin(state.shown[row - 1 + lines]), std::end(state.shown[row - 1 + lines]),
                  std::begin(state.shown[row - 1]));
    }
    forget_rows(state, last - lines + 1, last);
}

// Scrolls of the print area since the last frame, sent the given way.
// Returns whether anything was sent.
bool send_scrolls(Renderer& state, FrameOutput& frame, const Frame& screen, ScrollWay way)
{
    uint32_t count = screen.scroll_count - state.scroll_count;
    state.scroll_count = screen.scroll_count;
    if (count == 0) return false;
    int top = screen.print_top;
    int bottom = screen.print_bottom;
    int area = bottom - top + 1;
    if (way == ScrollWay::redraw || count >= static_cast<uint32_t>(area)) {
        forget_rows(state, top, bottom);
        return false;
    }
    int lines = static_cast<int>(count);
    bool region = way == ScrollWay::region;
    frame.body += csi;
    if (region) {
        append_number(frame.body, top);
        frame.body += ';';
        append_number(frame.body, bottom);
        frame.body += 'r';
        frame.body += csi;
        append_number(frame.body, bottom);
    } else {
        append_number(frame.body, state.rows);
    }
    frame.body += 'H';
    // The rows scroll across the terminal's whole width and come in blank
    // in the pen's background: on a terminal larger than the frame the pen
    // is reset first, so the cells beyond it stay in the terminal's own
    // colours.
    bool beyond = state.columns > frame_width || (!region && state.rows > frame_height);
    if (beyond) {
        frame.body += pen_reset;
        state.pen_known = false;
    }
    frame.body.append(static_cast<size_t>(lines), '\n');
    if (region) {
        frame.body += reset_scroll_region;
        shift_rows_up(state, top, bottom, lines);
        // Clients differ on where a region reset leaves the cursor: the
        // next move is an absolute one.
        state.cursor_row = 0;
        state.cursor_column = 0;
        return true;
    }
    shift_rows_up(state, 1, drawn_rows(state), lines);
    bool in_frame = state.rows <= frame_height;
    state.cursor_row = in_frame ? state.rows : 0;
    state.cursor_column = in_frame ? 1 : 0;
    return true;
}

std::string_view cursor_shape_sequence(CursorStyle style, CursorShape shape)
{
    bool underline = shape == CursorShape::underline;
    switch (style) {
    case CursorStyle::decscusr:
        return underline ? "\x1b[4 q" : "\x1b[2 q";
    case CursorStyle::linux_console:
        return underline ? "\x1b[?2c" : "\x1b[?4c";
    case CursorStyle::none:
    case CursorStyle::reverse_cell:
        break;
    }
    return "";
}

// The cursor part of a frame: shown at its cell with its shape, or hidden.
// Returns whether the cursor had to move after drawing.
bool place_cursor(Renderer& state, std::string& out, const Frame& screen)
{
    if (!screen.cursor_visible) {
        if (state.cursor_on) out += cursor_hide;
        state.cursor_on = false;
        return false;
    }
    int row = std::clamp<int>(screen.shown_row, 1, drawn_rows(state));
    int column = std::clamp<int>(screen.shown_column, 1, frame_width);
    bool moved = state.cursor_row != row || state.cursor_column != column;
    if (moved) {
        out += cursor_move(state, row, column);
        state.cursor_row = row;
        state.cursor_column = column;
    }
    if (!cursor_shape_sequence(state.traits.cursor_style, screen.cursor_shape).empty() &&
        (!state.shape_set || state.shape != screen.cursor_shape)) {
        out += cursor_shape_sequence(state.traits.cursor_style, screen.cursor_shape);
        state.shape_set = true;
        state.shape = screen.cursor_shape;
    }
    if (!state.cursor_on) out += cursor_show;
    state.cursor_on = true;
    return moved;
}

// The notice of a terminal too small for the screen, laid out word by word
// over as many rows as it has.
std::string render_notice(Renderer& state)
{
    std::string text = "zov-net needs an " + std::to_string(frame_width) + "x" +
                       std::to_string(least_terminal_rows) + " terminal; this one is " +
                       std::to_string(state.columns) + "x" + std::to_string(state.rows) +
                       ". Please enlarge the window.";

    std::string out;
    if (state.traits.synchronized_output) out += sync_begin;
    if (state.cursor_on) out += cursor_hide;
    out += clear_terminal;
    std::string_view rest = text;
    for (int row = 1; row <= state.rows && !rest.empty(); ++row) {
        size_t width = static_cast<size_t>(state.columns);
        size_t take = std::min(rest.size(), width);
        if (take < rest.size()) {
            size_t space = rest.substr(0, take + 1).rfind(' ');
            if (space != std::string_view::npos && space > 0) take = space;
        }
        out += csi;
        append_number(out, row);
        out += 'H';
        out += rest.substr(0, take);
        rest.remove_prefix(take);
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
    }
    if (state.traits.synchronized_output) out += sync_end;
    state.notice_shown = true;
    state.clear_pending = true;
    state.pen_known = false;
    state.cursor_on = false;
    state.cursor_row = 0;
    state.cursor_column = 0;
    return out;
}

// The ANSI-BBS forms have no way to turn bright or blink off but SGR 0,
// after which the colours are sent again.
std::string bbs_attribute_sequence(uint8_t from, bool from_known, uint8_t to)
{
    bool bright = (to & 0x0F) >= bright_foreground;
    bool blink = (to & blink_bit) != 0;
    bool was_bright = (from & 0x0F) >= bright_foreground;
    bool was_blink = (from & blink_bit) != 0;
    bool reset = !from_known || (was_bright && !bright) || (was_blink && !blink);
    std::string parameters;
    if (reset) parameters = "0";
    if (bright && (reset || !was_bright)) add_parameter(parameters, "1");
    if (blink && (reset || !was_blink)) add_parameter(parameters, "5");
    if (reset || (to & 7) != (from & 7))
        add_parameter(parameters, std::to_string(30 + ansi_of_pc[to & 7]));
    if (reset || ((to >> 4) & 7) != ((from >> 4) & 7))
        add_parameter(parameters, std::to_string(40 + ansi_of_pc[(to >> 4) & 7]));
    if (parameters.empty()) return "";
    return std::string(csi) + parameters + "m";
}

} // namespace

std::string attribute_sequence(uint8_t from, bool from_known, uint8_t to, ColourDepth colours)
{
    if (colours == ColourDepth::ansi_bbs) return bbs_attribute_sequence(from, from_known, to);
    int to_foreground = to & 0x0F;
    int to_background = (to >> 4) & 0x07;
    bool to_blink = (to & blink_bit) != 0;
    int from_foreground = from & 0x0F;
    int from_background = (from >> 4) & 0x07;
    bool from_blink = (from & blink_bit) != 0;

    std::string parameters;
    if (!from_known) parameters = "0";
    if (colours == ColourDepth::eight_with_bold) {
        bool bright = to_foreground >= bright_foreground;
        bool was_bright = from_foreground >= bright_foreground;
        if (from_known ? bright != was_bright : bright)
            add_parameter(parameters, bright ? "1" : "22");
        if (!from_known || (to_foreground & 7) != (from_foreground & 7))
            add_parameter(parameters, foreground_parameter(to_foreground, colours));
    } else if (!from_known || to_foreground != from_foreground) {
        add_parameter(parameters, foreground_parameter(to_foreground, colours));
    }
    if (!from_known || to_background != from_background)
        add_parameter(parameters, background_parameter(to_background, colours));
    if (from_known ? to_blink != from_blink : to_blink)
        add_parameter(parameters, to_blink ? "5" : "25");
    if (parameters.empty()) return "";
    return std::string(csi) + parameters + "m";
}

bool erase_fills_background(std::string_view term, bool terminfo_bce, bool inside_tmux)
{
    bool multiplexer = term.starts_with("screen") || term.starts_with("tmux");
    if (multiplexer) return inside_tmux || term.starts_with("tmux");
    return terminfo_bce;
}

std::string_view cursor_shape_reset(CursorStyle style)
{
    switch (style) {
    case CursorStyle::decscusr:
        return "\x1b[0 q";
    case CursorStyle::linux_console:
        return "\x1b[?0c";
    case CursorStyle::none:
    case CursorStyle::reverse_cell:
        break;
    }
    return "";
}

RenderTraits choose_render_traits(std::string_view term, std::string_view colorterm,
                                  int terminfo_colours, bool has_cursor_style, GlyphSet glyphs)
{
    RenderTraits traits;
    traits.glyphs = glyphs;
    bool linux_console = term == "linux" || term.starts_with("linux-");
    if (colorterm == "truecolor" || colorterm == "24bit")
        traits.colours = ColourDepth::direct;
    else if (in_families(term, false) || terminfo_colours >= 16)
        traits.colours = ColourDepth::sixteen;
    else
        traits.colours = ColourDepth::eight_with_bold;
    if (linux_console)
        traits.cursor_style = CursorStyle::linux_console;
    else if (in_families(term, true) || has_cursor_style)
        traits.cursor_style = CursorStyle::decscusr;
    else
        traits.cursor_style = CursorStyle::none;
    return traits;
}

bool frame_fits(int rows, int columns)
{
    return rows >= least_terminal_rows && columns >= frame_width;
}

void invalidate_renderer(Renderer& state, int rows, int columns)
{
    state.rows = rows;
    state.columns = columns;
    state.clear_pending = true;
    state.notice_shown = false;
    state.pen_known = false;
    state.cursor_row = 0;
    state.cursor_column = 0;
    forget_rows(state, 1, frame_height);
}

namespace {

// The bytes of one frame with its scrolls sent the given way. Wraps the
// frame in synchronized-output marks when it touches several places, and
// hides the cursor while drawing unless the frame is one run at the cursor
// (a typed key's echo is just its byte).
std::string render_frame_with(Renderer& state, const Frame& screen, ScrollWay way)
{
    FrameOutput frame;
    bool cleared = state.clear_pending;
    bool scrolled = false;
    if (cleared) {
        frame.body += clear_terminal;
        state.clear_pending = false;
        state.notice_shown = false;
        state.pen_known = false;
        state.scroll_count = screen.scroll_count;
        forget_rows(state, 1, frame_height);
    } else {
        scrolled = send_scrolls(state, frame, screen, way);
    }
    bool cursor_was_on = state.cursor_on;
    draw_changes(state, frame, screen);

    // One run where the cursor is and stays: a typed key's echo, a rubbed-out
    // character, the rest of a line moved by an insertion.
    bool one_run = frame.runs == 1 && !scrolled && !cleared;
    bool simple_echo = one_run && frame.first_at_cursor;
    bool local_edit = one_run && screen.cursor_visible && screen.shown_row == frame.run_row &&
                      screen.shown_column >= frame.run_first &&
                      screen.shown_column <= frame.run_last + 1;
    bool hide = cursor_was_on && (frame.drew || cleared || scrolled) && !simple_echo && !local_edit;
    if (hide) state.cursor_on = false;
    std::string tail;
    bool moved_after = place_cursor(state, tail, screen);
    int places = frame.runs + (scrolled ? 1 : 0) + (cleared ? 1 : 0) +
                 (moved_after && frame.drew && !local_edit ? 1 : 0);
    bool wrap = places >= 2 && state.traits.synchronized_output;

    std::string out;
    if (wrap) out += sync_begin;
    if (hide) out += cursor_hide;
    out += frame.body;
    out += tail;
    if (wrap) out += sync_end;
    return out;
}

} // namespace

std::string render_frame(Renderer& state, const Frame& screen)
{
    if (!frame_fits(state.rows, state.columns)) {
        if (state.notice_shown) return "";
        return render_notice(state);
    }
    if (state.clear_pending || screen.scroll_count == state.scroll_count)
        return render_frame_with(state, screen, ScrollWay::redraw);
    std::string best;
    Renderer chosen;
    bool found = false;
    for (ScrollWay way : scroll_ways) {
        if (way == ScrollWay::region && !state.traits.scroll_region) continue;
        Renderer trial = state;
        std::string bytes = render_frame_with(trial, screen, way);
        if (found && bytes.size() >= best.size()) continue;
        best = std::move(bytes);
        chosen = trial;
        found = true;
    }
    state = chosen;
    return best;
}

void attach_frame(const Frame& frame)
{
    attached_frame = &frame;
}

namespace {

// Where the client has no cursor shapes, the lower-half (insert) cursor is
// shown as the cell under it in reverse colours.
const Frame& frame_with_cursor_cell(const Frame& frame, Frame& marked)
{
    bool shown = renderer.traits.cursor_style == CursorStyle::reverse_cell &&
                 frame.cursor_visible && frame.cursor_shape == CursorShape::lower_half;
    if (!shown) return frame;
    marked = frame;
    int row = std::clamp<int>(frame.shown_row, 1, frame_height);
    int column = std::clamp<int>(frame.shown_column, 1, frame_width);
    uint8_t& attribute = marked.cells[row - 1][column - 1].attribute;
    attribute = static_cast<uint8_t>((attribute & blink_bit) | ((attribute & 7) << 4) |
                                     ((attribute >> 4) & 7));
    return marked;
}

} // namespace

void present()
{
    if (attached_frame != nullptr && connection.kind != ConnectionKind::none &&
        is_terminal_taken()) {
        Frame marked;
        std::string bytes = render_frame(renderer, frame_with_cursor_cell(*attached_frame, marked));
        if (!bytes.empty()) write_terminal(bytes);
    }
    if (present_hook != nullptr) present_hook();
}
