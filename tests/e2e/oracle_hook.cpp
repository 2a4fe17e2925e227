// The oracle build's hook: at every frame the program writes its screen
// model, whole, to the file named by ZOV_ORACLE_FILE, so that the
// end-to-end tests can compare it with what the terminal shows. Only the
// oracle build defines ZOV_ORACLE_BUILD; elsewhere this file is empty.
#ifdef ZOV_ORACLE_BUILD

#include "oracle.h"

#include "console/console.h"
#include "host/host_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

int dump_fd = -1;
e2e::OracleFrame frame;

// Called by present_screen after the frame went to the terminal.
void dump_frame()
{
    frame.magic = e2e::oracle_frame_magic;
    ++frame.sequence;
    for (int row = 0; row < e2e::oracle_rows; ++row) {
        for (int column = 0; column < e2e::oracle_columns; ++column) {
            const ScreenCell& cell = text_screen.cells[row][column];
            frame.characters[row][column] = cell.character;
            frame.attributes[row][column] = cell.attribute;
        }
    }
    frame.cursor_visible = text_screen.cursor_visible ? 1 : 0;
    frame.shown_row = text_screen.shown_row;
    frame.shown_column = text_screen.shown_column;
    frame.cursor_shape = static_cast<uint8_t>(text_screen.cursor_shape);
    frame.cursor_row = text_screen.cursor_row;
    frame.cursor_column = text_screen.cursor_column;
    frame.colour_depth = static_cast<uint8_t>(renderer.traits.colours);
    frame.glyph_set = static_cast<uint8_t>(renderer.traits.glyphs);
    frame.cursor_style = static_cast<uint8_t>(renderer.traits.cursor_style);
    frame.drawn = connection.kind != ConnectionKind::none && is_terminal_taken() ? 1 : 0;
    frame.terminal_rows = static_cast<uint16_t>(renderer.rows);
    frame.terminal_columns = static_cast<uint16_t>(renderer.columns);
    frame.checksum = e2e::oracle_checksum(frame);
    frame.sequence_end = frame.sequence;
    // A failed dump only makes the test fail to find the frame.
    ssize_t ignored = pwrite(dump_fd, &frame, sizeof frame, 0);
    (void)ignored;
}

// Installed before main runs; without the variable the build behaves as the
// program does.
[[maybe_unused]] const bool hook_installed = [] {
    const char* path = std::getenv(e2e::oracle_file_variable);
    if (path == nullptr || *path == 0) return false;
    dump_fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (dump_fd < 0) return false;
    present_hook = dump_frame;
    return true;
}();

} // namespace

#endif
