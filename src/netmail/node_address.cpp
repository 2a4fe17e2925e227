// Node addresses: the zone:net/node[.point] text read and written, each part
// in its range.
#include "netmail/netmail.h"

#include <charconv>

namespace {

// Reads one part's digits up to the separator (or the end when it is 0) and
// moves text past them and the separator.
std::optional<uint16_t> read_part(std::string_view& text, char separator, uint16_t lowest)
{
    size_t end = separator == 0 ? text.size() : text.find(separator);
    if (end == std::string_view::npos || end == 0 || end > longest_address_part) return {};
    std::string_view digits = text.substr(0, end);
    for (char digit : digits)
        if (digit < '0' || digit > '9') return {};
    unsigned value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (value < lowest || value > highest_address_part) return {};
    text.remove_prefix(separator == 0 ? end : end + 1);
    return static_cast<uint16_t>(value);
}

} // namespace

std::optional<NodeAddress> parse_node_address(std::string_view text)
{
    NodeAddress address;
    std::optional<uint16_t> zone = read_part(text, ':', lowest_zone);
    if (!zone) return {};
    std::optional<uint16_t> net = read_part(text, '/', 0);
    if (!net) return {};
    bool has_point = text.find('.') != std::string_view::npos;
    std::optional<uint16_t> node = read_part(text, has_point ? '.' : 0, 0);
    if (!node) return {};
    address.zone = *zone;
    address.net = *net;
    address.node = *node;
    if (has_point) {
        std::optional<uint16_t> point = read_part(text, 0, 0);
        if (!point) return {};
        address.point = *point;
    }
    if (!text.empty()) return {};
    return address;
}

std::string format_node_address(const NodeAddress& address)
{
    std::string text = std::to_string(address.zone) + ":" + std::to_string(address.net) + "/" +
                       std::to_string(address.node);
    if (address.point != 0) text += "." + std::to_string(address.point);
    return text;
}
