// Arbitrary bytes from a BBS client through the key decoder, a key at a
// time, with the first byte choosing what 127 and Esc @ mean: every call takes at
// least one byte and no more than it is given, waits for more only on a
// short unfinished form, and gives a key a PC could deliver (a code, or
// code 0 with a scan code).
#include "host/host_internal.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    BbsKeyRules rules;
    rules.del_is_delete = (data[0] & 1) != 0;
    rules.insert_is_escape_at = (data[0] & 2) != 0;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    while (!bytes.empty()) {
        BbsKeyResult waiting = decode_bbs_key(bytes, rules, true);
        if (waiting.status == BbsKeyStatus::incomplete) {
            check(bytes.size() < longest_bbs_sequence);
            check(bytes[0] == '\x1b' || bytes[0] == '\0');
        }
        BbsKeyResult result = decode_bbs_key(bytes, rules, false);
        check(result.status == BbsKeyStatus::key);
        check(result.length >= 1 && result.length <= bytes.size());
        if (waiting.status == BbsKeyStatus::key) check(waiting.length == result.length);
        check((result.key.code == 0) != (result.key.scan == ScanCode::none));
        bytes.remove_prefix(result.length);
    }
    return 0;
}
