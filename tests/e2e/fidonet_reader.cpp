// Type 2+ packets and stored messages read back byte by byte; see fidonet.h.
#include "fidonet.h"

#include <charconv>

namespace e2e {

namespace {

constexpr size_t packet_header_size = 58;
constexpr size_t stored_header_size = 190;
constexpr uint16_t packet_type = 2;
constexpr uint16_t packed_message_type = 2;
constexpr size_t date_time_size = 20;
constexpr size_t to_limit = 36;
constexpr size_t from_limit = 36;
constexpr size_t subject_limit = 72;
constexpr size_t password_size = 8;
// A type 2+ packet's capability word says so in its lowest bit.
constexpr uint16_t capability_type_2_plus = 0x0001;
// A point's packet may give the net as -1 and the real one as the aux net.
constexpr uint16_t net_of_a_point = 0xffff;
constexpr char control_mark = '\1';

uint16_t word_at(std::string_view bytes, size_t offset)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                 static_cast<unsigned char>(bytes[offset + 1]) << 8);
}

// A NUL-terminated field of at most limit bytes before its NUL, taken from
// the front of rest.
bool take_string(std::string_view& rest, size_t limit, std::string& out)
{
    size_t end = rest.find('\0');
    if (end == std::string_view::npos || end > limit) return false;
    out.assign(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    return true;
}

std::string field_without_padding(std::string_view field)
{
    return std::string(field.substr(0, field.find('\0')));
}

bool read_packed_message(std::string_view& rest, PackedMessage& message, std::string& error)
{
    constexpr size_t fixed_size = 14 + date_time_size;
    if (rest.size() < fixed_size) {
        error = "a packed message's fixed part is cut short";
        return false;
    }
    if (word_at(rest, 0) != packed_message_type) {
        error = "a packed message is not of type 2";
        return false;
    }
    message.origin_node = word_at(rest, 2);
    message.destination_node = word_at(rest, 4);
    message.origin_net = word_at(rest, 6);
    message.destination_net = word_at(rest, 8);
    message.attribute = word_at(rest, 10);
    message.cost = word_at(rest, 12);
    std::string_view date_time = rest.substr(14, date_time_size);
    if (date_time.find('\0') != date_time_size - 1) {
        error = "the date-time field is not 19 characters and a NUL";
        return false;
    }
    message.date_time.assign(date_time.substr(0, date_time_size - 1));
    rest.remove_prefix(fixed_size);
    if (!take_string(rest, to_limit, message.to) || !take_string(rest, from_limit, message.from) ||
        !take_string(rest, subject_limit, message.subject)) {
        error = "a name or the subject is unterminated or too long";
        return false;
    }
    size_t end = rest.find('\0');
    if (end == std::string_view::npos) {
        error = "the message text is unterminated";
        return false;
    }
    message.text.assign(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    return true;
}

bool is_control_line(std::string_view line)
{
    return !line.empty() && line.front() == control_mark;
}

// A control line's name: up to a space or a colon after the mark.
std::string_view control_name(std::string_view line)
{
    line.remove_prefix(1);
    return line.substr(0, line.find_first_of(" :"));
}

} // namespace

std::string address_text(const FtnAddress& address)
{
    std::string text = std::to_string(address.zone) + ":" + std::to_string(address.net) + "/" +
                       std::to_string(address.node);
    if (address.point != 0) text += "." + std::to_string(address.point);
    return text;
}

std::optional<FtnAddress> parse_address(std::string_view text)
{
    FtnAddress address;
    int* parts[] = {&address.zone, &address.net, &address.node, &address.point};
    const char separators[] = {':', '/', '.', '\0'};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (int index = 0; index < 4; ++index) {
        auto [next, problem] = std::from_chars(at, end, *parts[index]);
        if (problem != std::errc{}) return std::nullopt;
        at = next;
        if (at == end) return index >= 2 ? std::optional<FtnAddress>(address) : std::nullopt;
        if (*at != separators[index]) return std::nullopt;
        ++at;
    }
    return std::nullopt;
}

std::optional<Packet> read_packet(std::string_view bytes, std::string& error)
{
    if (bytes.size() < packet_header_size) {
        error = "shorter than a packet header";
        return std::nullopt;
    }
    Packet packet;
    PacketHeader& header = packet.header;
    if (word_at(bytes, 18) != packet_type) {
        error = "not a type 2 packet";
        return std::nullopt;
    }
    header.capability = word_at(bytes, 44);
    uint16_t validation = word_at(bytes, 40);
    if (static_cast<uint16_t>(validation >> 8 | validation << 8) != header.capability ||
        (header.capability & capability_type_2_plus) == 0) {
        error = "the capability word does not say type 2+";
        return std::nullopt;
    }
    header.origin = {word_at(bytes, 46), word_at(bytes, 20), word_at(bytes, 0), word_at(bytes, 50)};
    header.destination = {word_at(bytes, 48), word_at(bytes, 22), word_at(bytes, 2),
                          word_at(bytes, 52)};
    if (header.origin.point != 0 && word_at(bytes, 20) == net_of_a_point)
        header.origin.net = word_at(bytes, 38);
    header.year = word_at(bytes, 4);
    header.month = word_at(bytes, 6);
    header.day = word_at(bytes, 8);
    header.hour = word_at(bytes, 10);
    header.minute = word_at(bytes, 12);
    header.second = word_at(bytes, 14);
    header.password = field_without_padding(bytes.substr(26, password_size));
    std::string_view rest = bytes.substr(packet_header_size);
    for (;;) {
        if (rest.size() < 2) {
            error = "the packet ends without its terminator";
            return std::nullopt;
        }
        if (word_at(rest, 0) == 0) break;
        PackedMessage message;
        if (!read_packed_message(rest, message, error)) {
            error = "message " + std::to_string(packet.messages.size() + 1) + ": " + error;
            return std::nullopt;
        }
        packet.messages.push_back(std::move(message));
    }
    if (rest.size() != 2) {
        error = std::to_string(rest.size() - 2) + " bytes after the terminator";
        return std::nullopt;
    }
    return packet;
}

std::optional<StoredMessage> read_stored_message(std::string_view bytes, std::string& error)
{
    if (bytes.size() < stored_header_size) {
        error = "shorter than a stored message's header";
        return std::nullopt;
    }
    StoredMessage message;
    message.from = field_without_padding(bytes.substr(0, from_limit));
    message.to = field_without_padding(bytes.substr(36, to_limit));
    message.subject = field_without_padding(bytes.substr(72, subject_limit));
    message.date_time = field_without_padding(bytes.substr(144, date_time_size));
    message.destination_node = word_at(bytes, 166);
    message.origin_node = word_at(bytes, 168);
    message.origin_net = word_at(bytes, 172);
    message.destination_net = word_at(bytes, 174);
    message.attribute = word_at(bytes, 186);
    std::string_view text = bytes.substr(stored_header_size);
    message.text.assign(text.substr(0, text.find('\0')));
    return message;
}

std::vector<std::string> text_lines(std::string_view text)
{
    std::vector<std::string> lines;
    while (!text.empty()) {
        size_t end = text.find('\r');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
        if (!text.empty() && text.front() == '\n') text.remove_prefix(1);
    }
    return lines;
}

std::optional<std::string> control_line(std::string_view text, std::string_view name)
{
    for (const std::string& line : text_lines(text)) {
        if (!is_control_line(line) || control_name(line) != name) continue;
        std::string_view value = std::string_view(line).substr(1 + name.size());
        if (!value.empty() && value.front() == ':') value.remove_prefix(1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
    }
    return std::nullopt;
}

std::vector<std::string> control_names(std::string_view text)
{
    std::vector<std::string> names;
    for (const std::string& line : text_lines(text))
        if (is_control_line(line)) names.emplace_back(control_name(line));
    return names;
}

std::vector<std::string> body_lines(std::string_view text)
{
    std::vector<std::string> lines;
    for (std::string& line : text_lines(text))
        if (!is_control_line(line)) lines.push_back(std::move(line));
    return lines;
}

std::vector<std::string> file_lines(std::string_view content)
{
    std::vector<std::string> lines;
    while (!content.empty()) {
        size_t end = content.find("\r\n");
        lines.emplace_back(content.substr(0, end));
        if (end == std::string_view::npos) break;
        content.remove_prefix(end + 2);
    }
    return lines;
}

} // namespace e2e
