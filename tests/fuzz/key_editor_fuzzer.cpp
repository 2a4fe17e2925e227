// Arbitrary terminal or BBS client bytes through the key decoder and into
// the answer line editor: no crash, no sanitizer report, the line never longer than 255 and
// the cursor always on the screen.
#include "console/console.h"
#include "host/host.h"
#include "runtime/runtime.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

// Keys that would end the process (Ctrl+C) or hand the run to the
// keyboard watch (break, pause) are left out; everything else is typed.
bool typed_through(const KeyEvent& event)
{
    if (event.watch != WatchKey::none && event.watch != WatchKey::insert) return false;
    return !(event.has_key && event.key.code == 3);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    connection = Connection{};
    connection.stdin_is_connection = true;
    connection.stdout_is_connection = true;
    keyboard_watch = KeyboardWatch{};
    start_text_screen(1 + (size % 24), 1 + (size % 80));
    discard_typeahead();

    // The first byte splits the input into two reads at different times, so
    // sequences cut across reads and the Esc timeout are both exercised.
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    size_t split = size > 0 ? data[0] % (size + 1) : 0;
    // The last byte chooses the terminal's encoding, or a BBS client and
    // what it sends 127 and Esc @ for.
    KeyDecoder decoder;
    uint8_t last = size > 0 ? data[size - 1] : 0;
    constexpr InputEncoding encodings[] = {InputEncoding::utf8, InputEncoding::cp437,
                                           InputEncoding::bbs_client};
    decoder.encoding = encodings[last % 3];
    decoder.del_is_delete = (last & 8) != 0;
    decoder.insert_is_escape_at = (last & 16) != 0;
    std::vector<KeyEvent> events;
    decode_bytes(decoder, bytes.substr(0, split), 0, events);
    decode_bytes(decoder, bytes.substr(split), size % 64, events);
    expire_pending(decoder, 1000000, events);
    check(decoder.pending.empty());

    for (const KeyEvent& event : events) {
        if (typed_through(event)) deliver_key_event(event);
    }
    try {
        for (int line = 0; line < 64; ++line) {
            std::string answer = edit_answer_line(size % 3 != 0);
            check(answer.size() <= answer_line_capacity);
            check(text_screen.cursor_row >= 1 && text_screen.cursor_row <= print_area_bottom);
            check(text_screen.cursor_column >= 1 && text_screen.cursor_column <= screen_width);
        }
    } catch (const Stop&) {
    }
    check(text_screen.cursor_row >= 1 && text_screen.cursor_row <= screen_height);
    return 0;
}
