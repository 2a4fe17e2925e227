// Arbitrary bytes from a BBS client through the key decoder, a key at a
// time, with the first byte choosing what 127 and Esc @ mean and whether
// UTF-8 is one character: every call takes at least one byte and no more
// than it is given, waits for more only on a short unfinished form or
// character, and gives a key a PC could deliver (a code, or code 0 with a
// scan code).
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
    rules.utf8 = (data[0] & 4) != 0;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    while (!bytes.empty()) {
        BbsKeyResult waiting = decode_bbs_key(bytes, rules, true);
        if (waiting.status == BbsKeyStatus::incomplete) {
            check(bytes.size() < longest_bbs_sequence);
            auto first = static_cast<uint8_t>(bytes[0]);
            check(first == 0x1b || first == 0 || (rules.utf8 && first >= 0xc2 && first <= 0xf4));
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
