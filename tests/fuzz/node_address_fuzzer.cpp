// Arbitrary text through the node address reader: an address it reads is in
// range, made only of digits and its three separators, and reads back the
// same from the form it is written in.
#include "netmail/netmail.h"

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
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<NodeAddress> address = parse_node_address(text);
    if (!address) return 0;
    for (char c : text)
        check((c >= '0' && c <= '9') || c == ':' || c == '/' || c == '.');
    check(address->zone >= lowest_zone && address->zone <= highest_address_part);
    check(address->net <= highest_address_part && address->node <= highest_address_part);
    check(address->point <= highest_address_part);
    std::string written = format_node_address(*address);
    check(written.size() <= text.size());
    check(parse_node_address(written) == address);
    return 0;
}
