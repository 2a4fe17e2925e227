// The single-key read: the next key from the type-ahead as a one-byte text,
// not echoed, the cursor hidden. Keys without a character code read as 0.
#include "console/console.h"

#include "host/host.h"
#include "runtime/runtime.h"

namespace {

constexpr uint8_t dropped_key_codes[] = {253, 224, 240};

} // namespace

bool dropped_key_code(uint8_t code)
{
    for (uint8_t dropped : dropped_key_codes) {
        if (code == dropped) return true;
    }
    return false;
}

std::string read_key()
{
    hide_cursor();
    Key key;
    if (!connection.stdin_is_connection) {
        // Standard input redirected: the next byte as it is; at its end the
        // program ends as at its normal end.
        if (!take_key(key)) end_program();
        return std::string(1, static_cast<char>(key.code));
    }
    for (;;) {
        if (!take_key(key)) end_program();
        if (key.code != 0) {
            if (dropped_key_code(key.code)) continue;
            return std::string(1, static_cast<char>(key.code));
        }
        if (key.scan == ScanCode::untypable) {
            console_bell();
            continue;
        }
        return std::string(1, '\0');
    }
}
