// The renderer never drifts from the screen model: random printing,
// scrolling, clearing, colours, cursor changes and resizes, each frame fed
// to libvterm and every cell, colour and the cursor compared with the model.
#include "console/console.h"
#include "cterm.h"
#include "host/host_internal.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <algorithm>
#include <random>
#include <string>

namespace {

constexpr int pc_of_ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct Terminal {
    VTerm* vterm = nullptr;
    VTermScreen* screen = nullptr;
    bool cursor_visible = true;
    int rows = screen_height;
    int columns = screen_width;

    Terminal()
    {
        vterm = vterm_new(rows, columns);
        vterm_set_utf8(vterm, 1);
        screen = vterm_obtain_screen(vterm);
        static const VTermScreenCallbacks callbacks = {
            nullptr,
            nullptr,
            nullptr,
            [](VTermProp property, VTermValue* value, void* user) {
                if (property == VTERM_PROP_CURSORVISIBLE)
                    static_cast<Terminal*>(user)->cursor_visible = value->boolean != 0;
                return 1;
            },
            nullptr,
            nullptr,
            nullptr,
            nullptr,
        };
        vterm_screen_set_callbacks(screen, &callbacks, this);
        vterm_screen_reset(screen, 1);
    }
    ~Terminal() { vterm_free(vterm); }

    void resize(int new_rows, int new_columns)
    {
        rows = new_rows;
        columns = new_columns;
        vterm_set_size(vterm, rows, columns);
    }
    void feed(const std::string& bytes) { vterm_input_write(vterm, bytes.data(), bytes.size()); }
};

int pc_colour(const VTermColor& colour, int default_colour)
{
    if (VTERM_COLOR_IS_DEFAULT_FG(&colour) || VTERM_COLOR_IS_DEFAULT_BG(&colour))
        return default_colour;
    if (!VTERM_COLOR_IS_INDEXED(&colour) || colour.indexed.idx > 15) return -1;
    int index = colour.indexed.idx;
    return (index & 8) | pc_of_ansi[index & 7];
}

// The first cell where the terminal differs from the model, or an empty text.
std::string compare(const Terminal& terminal)
{
    for (int row = 1; row <= screen_height; ++row) {
        for (int column = 1; column <= screen_width; ++column) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(terminal.screen, VTermPos{row - 1, column - 1}, &cell);
            const ScreenCell& model = text_screen.cells[row - 1][column - 1];
            char32_t shown = cell.chars[0] == 0 ? U' ' : cell.chars[0];
            char32_t expected = cp437_code_point(model.character);
            int foreground = pc_colour(cell.fg, -2);
            int background = pc_colour(cell.bg, -2);
            bool same = shown == expected && foreground == (model.attribute & 0x0F) &&
                        background == ((model.attribute >> 4) & 7) &&
                        (cell.attrs.blink != 0) == ((model.attribute & 0x80) != 0);
            if (!same) {
                return "cell " + std::to_string(row) + "," + std::to_string(column) + ": shows U+" +
                       std::to_string(shown) + " " + std::to_string(foreground) + "/" +
                       std::to_string(background) + " blink " + std::to_string(cell.attrs.blink) +
                       ", model " + std::to_string(model.character) + " attribute " +
                       std::to_string(model.attribute);
            }
        }
    }
    for (int row = 1; row <= terminal.rows; ++row) {
        for (int column = row <= screen_height ? screen_width + 1 : 1; column <= terminal.columns;
             ++column) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(terminal.screen, VTermPos{row - 1, column - 1}, &cell);
            if (cell.chars[0] != 0 && cell.chars[0] != ' ')
                return "outside the PC screen at " + std::to_string(row) + "," +
                       std::to_string(column);
        }
    }
    if (terminal.cursor_visible != text_screen.cursor_visible) return "cursor visibility";
    if (text_screen.cursor_visible) {
        VTermPos position{};
        vterm_state_get_cursorpos(vterm_obtain_state(terminal.vterm), &position);
        if (position.row + 1 != text_screen.shown_row ||
            position.col + 1 != text_screen.shown_column)
            return "cursor at " + std::to_string(position.row + 1) + "," +
                   std::to_string(position.col + 1);
    }
    return "";
}

class RenderOracle : public testing::Test {
  protected:
    void SetUp() override
    {
        saved_console = connection;
        connection.stdout_is_connection = true;
    }
    void TearDown() override { connection = saved_console; }

    Connection saved_console;
};

std::string random_text(std::mt19937& random, size_t length)
{
    std::string text;
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> any(0, 255);
    std::uniform_int_distribution<int> letter('a', 'z');
    for (size_t i = 0; i < length; ++i) {
        int code = kind(random) < 7 ? letter(random) : any(random);
        if (code == 7) code = 'b'; // the bell waits for the sound; not a screen matter
        text += static_cast<char>(code);
    }
    return text;
}

// Any code placed as a glyph, as the answer editor places typed keys.
int any_code(std::mt19937& random)
{
    return std::uniform_int_distribution<int>(0, 255)(random);
}

// One random change of the model, as the program makes them: printing,
// colours, clears, scrolls, the cursor, a glyph placed. Returns the
// operation drawn; a resize (90-93) is left to the caller.
int change_model_at_random(std::mt19937& random)
{
    std::uniform_int_distribution<int> operation(0, 99);
    std::uniform_int_distribution<int> length(0, 130);
    std::uniform_int_distribution<int> colour(0, 31);
    std::uniform_int_distribution<int> background(0, 15);
    int what = operation(random);
    if (what < 35) {
        print_text(random_text(random, static_cast<size_t>(length(random))));
    } else if (what < 60) {
        print_line(random_text(random, static_cast<size_t>(length(random) / 4)));
    } else if (what < 68) {
        set_colours(colour(random), background(random), 0);
    } else if (what < 72) {
        clear_screen();
    } else if (what < 78) {
        scroll_print_area();
    } else if (what < 86) {
        show_cursor(what % 2 == 0 ? CursorShape::underline : CursorShape::lower_half);
    } else if (what < 90) {
        hide_cursor();
    } else if (what >= 94) {
        put_character(static_cast<uint8_t>(any_code(random)));
    }
    return what;
}

void run_random_session(unsigned seed, int steps)
{
    std::mt19937 random(seed);
    start_text_screen(1, 1);
    renderer = Renderer{};
    renderer.traits = RenderTraits{ColourDepth::sixteen, CursorStyle::decscusr, GlyphSet::utf8};
    invalidate_renderer(renderer, screen_height, screen_width);
    Terminal terminal;
    for (int step = 0; step < steps; ++step) {
        int what = change_model_at_random(random);
        if (what >= 90 && what < 94) {
            // Mostly sizes that fit, sometimes one that does not.
            std::uniform_int_distribution<int> rows(what < 92 ? 25 : 1, 60);
            std::uniform_int_distribution<int> columns(what < 92 ? 80 : 1, 200);
            terminal.resize(rows(random), columns(random));
            invalidate_renderer(renderer, terminal.rows, terminal.columns);
        }
        terminal.feed(render_frame(renderer, text_screen));
        if (terminal.rows < screen_height || terminal.columns < screen_width) continue;
        std::string fault = compare(terminal);
        ASSERT_EQ(fault, "") << "seed " << seed << " step " << step << " operation " << what;
    }
}

// The first cell where an fTelnet client differs from the model (as the
// CP437 glyphs go: the controls as their ASCII look-alikes), or the cursor.
std::string compare(const e2e::CtermScreen& client)
{
    int rows = std::min(client.rows(), screen_height);
    for (int row = 1; row <= rows; ++row) {
        for (int column = 1; column <= screen_width; ++column) {
            const ScreenCell& model = text_screen.cells[row - 1][column - 1];
            uint8_t code = model.character;
            bool control = code < 0x20 || code == 0x7f;
            char32_t expected = control ? char32_t(ascii_substitute(code)) : cp437_code_point(code);
            e2e::CtermCell shown = client.cell(row, column);
            if (shown.ch != expected || shown.attribute != model.attribute)
                return "cell " + std::to_string(row) + "," + std::to_string(column) + ": shows U+" +
                       std::to_string(shown.ch) + " attribute " + std::to_string(shown.attribute) +
                       ", model " + std::to_string(code) + " attribute " +
                       std::to_string(model.attribute);
        }
    }
    if (client.cursor_visible() != text_screen.cursor_visible) return "cursor visibility";
    if (text_screen.cursor_visible && (client.cursor_row() != text_screen.shown_row ||
                                       client.cursor_column() != text_screen.shown_column))
        return "cursor at " + std::to_string(client.cursor_row()) + "," +
               std::to_string(client.cursor_column());
    return "";
}

// A client without scroll regions that wraps as soon as the last column is
// written, whatever it is told (fTelnet): the print area's scrolls and the
// last cell of the last row still leave it showing the model, at 80x25
// (row 25 written to its last cell now and then) and at 80x24.
void run_random_session_without_regions(unsigned seed, int steps, int rows)
{
    std::mt19937 random(seed);
    start_text_screen(1, 1);
    renderer = Renderer{};
    renderer.traits =
        RenderTraits{ColourDepth::ansi_bbs, CursorStyle::none, GlyphSet::cp437, true, false};
    renderer.traits.scroll_region = false;
    renderer.traits.last_cell_scrolls = true;
    invalidate_renderer(renderer, rows, screen_width);
    e2e::CtermScreen client(rows, screen_width);
    client.client = e2e::ClientKind::ftelnet;
    client.feed("\x1b[?7l");
    std::uniform_int_distribution<int> code('A', 'Z');
    for (int step = 0; step < steps; ++step) {
        int what = change_model_at_random(random);
        if (what >= 90 && what < 94) {
            // The key row, as Ctrl+T shows it: row 25 to its last cell.
            for (auto& cell : text_screen.cells[screen_height - 1])
                cell = ScreenCell{static_cast<uint8_t>(code(random)), 0x4E};
        }
        client.feed(render_frame(renderer, text_screen));
        std::string fault = compare(client);
        ASSERT_EQ(fault, "") << "seed " << seed << " step " << step << " operation " << what;
    }
    EXPECT_EQ(client.stray_controls(), 0);
}

} // namespace

TEST_F(RenderOracle, TerminalMatchesTheModelAfterEveryFrame)
{
    for (unsigned seed = 1; seed <= 20; ++seed)
        run_random_session(seed, 400);
}

TEST_F(RenderOracle, ClientWithoutScrollRegionsMatchesTheModelAfterEveryFrame)
{
    for (int rows : {screen_height, screen_height - 1})
        for (unsigned seed = 1; seed <= 10; ++seed)
            run_random_session_without_regions(seed, 400, rows);
}
