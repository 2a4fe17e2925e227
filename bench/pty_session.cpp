// The benchmarks' sessions: the shared pseudo-terminal harness, with the
// bytes, times and resource use the benchmarks read off it.
#include "bench.h"

#include <vterm.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Variables the harness gives a child unless told otherwise; a benchmark
// gives the program exactly its own environment.
constexpr const char* harness_defaults[] = {"PATH", "HOME", "LANG", "SDL_AUDIODRIVER"};
constexpr e2e::Deadline end_deadline = 5s;

// Takes over how the program ended once the harness has collected it.
void take_exit(PtySession& session)
{
    const e2e::ExitStatus& status = session.terminal->exit_status();
    if (!status.exited || session.exited) return;
    session.exited = true;
    session.exit_status = status.wait_status;
    session.max_rss_kb = status.max_rss_kb;
    session.user_seconds = status.user_seconds;
    session.system_seconds = status.system_seconds;
}

void take_output(PtySession& session, std::string_view bytes)
{
    session.last_read_time = monotonic_seconds();
    session.bytes_read += bytes.size();
    if (session.stream_copy >= 0 && write(session.stream_copy, bytes.data(), bytes.size()) < 0)
        session.stream_copy = -1;
}

} // namespace

double monotonic_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

uint32_t utf8_length(uint32_t code_point)
{
    if (code_point < 0x80) return 1;
    if (code_point < 0x800) return 2;
    if (code_point < 0x10000) return 3;
    return 4;
}

void start_session(PtySession& session, const SessionSetup& setup)
{
    e2e::SessionOptions options;
    options.rows = setup.rows;
    options.cols = setup.cols;
    options.term = std::nullopt;
    options.env = setup.env;
    for (const char* name : harness_defaults) {
        if (setup.env.count(name) == 0) options.unset_env.push_back(name);
    }
    options.cwd = setup.cwd;
    options.binary = setup.argv.at(0);
    options.args.assign(setup.argv.begin() + 1, setup.argv.end());
    options.on_output = [&session](std::string_view bytes) { take_output(session, bytes); };
    options.on_screen_move = [&session](const e2e::ScreenRect& to, const e2e::ScreenRect& from) {
        follow_screen_move(session, to, from);
    };
    session.terminal = std::make_unique<e2e::Session>(std::move(options));
    session.pid = session.terminal->pid();
}

size_t pump_output(PtySession& session, int timeout_ms)
{
    e2e::Deadline wait = timeout_ms < 0 ? e2e::Deadline(24h) : e2e::Deadline(timeout_ms);
    size_t got = session.terminal->read_output(wait);
    take_exit(session);
    return got;
}

bool wait_until_idle(PtySession& session, int deadline_ms)
{
    bool idle = session.terminal->wait_until_idle(e2e::Deadline(deadline_ms));
    take_exit(session);
    return idle || session.exited;
}

void send_bytes(PtySession& session, std::string_view bytes)
{
    session.last_send_time = monotonic_seconds();
    session.terminal->send(bytes);
}

bool poll_exit(PtySession& session)
{
    session.terminal->pump();
    take_exit(session);
    return session.exited;
}

bool wait_for_exit(PtySession& session, int deadline_ms)
{
    session.terminal->wait_exit(e2e::Deadline(deadline_ms));
    take_exit(session);
    return session.exited;
}

void end_session(PtySession& session, int signal_number)
{
    if (!session.terminal) return;
    for (int signal : {signal_number, SIGKILL}) {
        if (session.exited) break;
        session.terminal->signal(signal);
        wait_for_exit(session, static_cast<int>(end_deadline.count()));
    }
    session.terminal.reset();
}

namespace {

uint32_t pack_colour(VTermScreen* screen, const VTermColor& colour, bool foreground)
{
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour))
        return colour_default;
    if (VTERM_COLOR_IS_INDEXED(&colour)) return colour_indexed | colour.indexed.idx;
    VTermColor rgb = colour;
    vterm_screen_convert_color_to_rgb(screen, &rgb);
    return (uint32_t{rgb.rgb.red} << 16) | (uint32_t{rgb.rgb.green} << 8) | rgb.rgb.blue;
}

} // namespace

ScreenImage snapshot_screen(const PtySession& session)
{
    ScreenImage image;
    VTermScreen* screen = session.terminal->vterm_screen();
    image.rows = session.terminal->rows();
    image.cols = session.terminal->cols();
    image.cells.resize(static_cast<size_t>(image.rows * image.cols));
    for (int row = 0; row < image.rows; ++row) {
        for (int col = 0; col < image.cols; ++col) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
            CellImage& shown = image.at(row, col);
            shown.character = cell.chars[0] ? cell.chars[0] : ' ';
            shown.foreground = pack_colour(screen, cell.fg, true);
            shown.background = pack_colour(screen, cell.bg, false);
            shown.bold = cell.attrs.bold;
            shown.blink = cell.attrs.blink;
            shown.reverse = cell.attrs.reverse;
            shown.underline = cell.attrs.underline != 0;
            shown.italic = cell.attrs.italic;
        }
    }
    e2e::CursorPosition cursor = session.terminal->cursor();
    image.cursor_row = cursor.row - 1;
    image.cursor_col = cursor.col - 1;
    return image;
}

uint32_t cell_character(const PtySession& session, int row, int col)
{
    return session.terminal->cell(row + 1, col + 1).ch;
}

std::string row_text(const PtySession& session, int row)
{
    return session.terminal->row_text(row + 1);
}
