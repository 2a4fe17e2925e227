// Dumps screens of the real program, as a terminal shows them, to ANSI
// files that ansilove draws with the PC font:
//   zov-screens BINARY OUTPUT-DIRECTORY
// title.ans (the title screen), echo-areas.ans (the echo-area list),
// form-page.ans (form page 1 filled in) and completed.ans (the last screen
// of an agreeing run) at 80x25; and form page 1 again on the whole of an
// 80x24 and of a 100x30 terminal, form-page-80x24.ans and
// form-page-100x30.ans, with the terminal's own background in dark grey.
#include "bench.h"
#include "flow_facts.h"

#include <iconv.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

constexpr int frame_deadline_ms = 20000;

// The PC colour of a terminal colour. The program sends the PC colours as
// the ANSI colours 0-15; anything else is taken as light grey or black.
int pc_colour(uint32_t colour, bool foreground)
{
    if (colour & colour_indexed) return static_cast<int>(colour & 0x0F);
    return foreground ? 7 : 0;
}

// The CP437 byte for a Unicode character; printable ASCII is itself.
char cp437_byte(uint32_t code_point)
{
    if (code_point >= 0x20 && code_point < 0x7F) return static_cast<char>(code_point);
    iconv_t to_cp437 = iconv_open("CP437", "UTF-32LE");
    if (to_cp437 == reinterpret_cast<iconv_t>(-1)) return '?';
    char input[4] = {
        static_cast<char>(code_point & 0xFF), static_cast<char>((code_point >> 8) & 0xFF),
        static_cast<char>((code_point >> 16) & 0xFF), static_cast<char>(code_point >> 24)};
    char output[4] = {};
    char* in = input;
    char* out = output;
    size_t in_left = sizeof input;
    size_t out_left = sizeof output;
    size_t done = iconv(to_cp437, &in, &in_left, &out, &out_left);
    iconv_close(to_cp437);
    return done == static_cast<size_t>(-1) || out == output ? '?' : output[0];
}

// Which cells a picture shows: the 80x25 PC screen, or the whole terminal
// with its own background (cells the program never coloured) in dark grey,
// drawn by ansilove's iCE colours (-i), where the blink bit brightens the
// background.
enum class Picture : uint8_t { pc_screen, whole_terminal };

constexpr int pc_rows = 25;
constexpr int pc_columns = 80;

// ANSI art of the screen: each row placed with its own cursor address,
// colours as SGR 30-37/40-47 with bold for bright and 5 for blink.
std::string ansi_art(const ScreenImage& image, Picture picture)
{
    bool whole = picture == Picture::whole_terminal;
    int rows = whole ? image.rows : std::min(pc_rows, image.rows);
    int columns = whole ? image.cols : std::min(pc_columns, image.cols);
    std::string art;
    for (int row = 0; row < rows; ++row) {
        art += "\x1b[" + std::to_string(row + 1) + ";1H";
        int pen_fg = -1;
        int pen_bg = -1;
        bool pen_blink = false;
        for (int col = 0; col < columns; ++col) {
            CellImage cell = image.at(row, col);
            if (whole && (cell.background & colour_default) != 0) cell.blink = true;
            int fg = pc_colour(cell.foreground, true);
            int bg = pc_colour(cell.background, false) & 7;
            if (cell.bold && fg < 8) fg += 8;
            if (cell.reverse) std::swap(fg, bg);
            if (fg != pen_fg || bg != pen_bg || cell.blink != pen_blink) {
                art += "\x1b[0;";
                if (fg >= 8) art += "1;";
                if (cell.blink) art += "5;";
                art += std::to_string(30 + fg % 8) + ";" + std::to_string(40 + bg) + "m";
                pen_fg = fg;
                pen_bg = bg;
                pen_blink = cell.blink;
            }
            art += cp437_byte(cell.character);
        }
    }
    art += "\x1b[0m";
    return art;
}

void write_screen(const PtySession& session, const std::string& path,
                  Picture picture = Picture::pc_screen)
{
    std::ofstream out(path, std::ios::binary);
    out << ansi_art(snapshot_screen(session), picture);
    if (!out) throw std::runtime_error("cannot write " + path);
    std::printf("%s\n", path.c_str());
}

void type_line(PtySession& session, const std::string& text)
{
    for (char key : text) {
        send_bytes(session, std::string_view(&key, 1));
        wait_until_idle(session, frame_deadline_ms);
    }
    send_bytes(session, "\r");
    wait_until_idle(session, frame_deadline_ms);
}

void wait_idle_or_fail(PtySession& session, const char* where)
{
    if (!wait_until_idle(session, frame_deadline_ms) || session.exited)
        throw std::runtime_error(std::string("the program did not reach ") + where);
}

void wait_for_title(PtySession& session)
{
    while (!title_screen_complete(session)) {
        if (pump_output(session, frame_deadline_ms) == 0 || poll_exit(session))
            throw std::runtime_error("the program did not draw its title screen");
    }
    wait_idle_or_fail(session, "the title pause");
}

void fill_form_page_one(PtySession& session)
{
    advance_to_first_question(session);
    for (int i = 0; i < questions_on_page(0); ++i)
        type_line(session, scripted_answers[i]);
    wait_idle_or_fail(session, "the pause of form page 1");
}

// Form page 1 filled in on a terminal of another size, the whole terminal.
void write_form_page_at(SessionSetup setup, int rows, int columns, const std::string& output)
{
    setup.rows = rows;
    setup.cols = columns;
    PtySession session;
    start_session(session, setup);
    wait_for_title(session);
    fill_form_page_one(session);
    write_screen(session,
                 output + "/form-page-" + std::to_string(columns) + "x" + std::to_string(rows) +
                     ".ans",
                 Picture::whole_terminal);
    end_session(session, SIGKILL);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ZOV-NET-BINARY OUTPUT-DIRECTORY\n", argv[0]);
        return 2;
    }
    std::string output = argv[2];
    std::string directory = make_temp_dir();
    try {
        SessionSetup setup;
        setup.argv = {std::filesystem::absolute(argv[1]).string()};
        setup.env = base_environment();
        setup.env["SDL_AUDIODRIVER"] = "dummy";
        setup.cwd = directory;
        PtySession session;
        start_session(session, setup);

        wait_for_title(session);
        write_screen(session, output + "/title.ans");

        send_bytes(session, "\r");
        wait_idle_or_fail(session, "the echo-area list");
        write_screen(session, output + "/echo-areas.ans");

        fill_form_page_one(session);
        write_screen(session, output + "/form-page.ans");

        // The rest of the form with empty answers, then the agreement.
        for (int step = 0; step < 60 && !session.exited; ++step) {
            ScreenImage image = snapshot_screen(session);
            std::string line = row_text(session, image.cursor_row);
            send_bytes(session, line.find("Is This Understood") != std::string::npos ? "Y" : "\r");
            wait_until_idle(session, frame_deadline_ms);
        }
        if (!session.exited)
            throw std::runtime_error("the program did not end after the agreement");
        write_screen(session, output + "/completed.ans");
        end_session(session, SIGKILL);

        write_form_page_at(setup, 24, 80, output);
        write_form_page_at(setup, 30, 100, output);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "zov-screens: %s\n", failure.what());
        remove_tree(directory);
        return 1;
    }
    remove_tree(directory);
    return 0;
}
