// The packet writer's inputs from arbitrary bytes: addresses, flavour and
// attach from the first bytes, then the applicant's name and the file's
// bytes (every byte value). The packet written must read back as exactly
// what was meant, with names that fit and are never empty, and with no
// control line but the writer's own: the text cannot bring in a zero byte
// or a line starting with byte 1. Bytes after a 0xFF selector go straight
// to the packet reader, which must refuse or read them without fault.
#include "netmail/netmail.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

constexpr size_t settings_bytes = 12;
constexpr uint8_t reader_only = 0xFF;

uint16_t part(const uint8_t* data, size_t at, uint16_t lowest)
{
    uint16_t value =
        static_cast<uint16_t>(data[at] | data[at + 1] << 8) % (highest_address_part + 1);
    return value < lowest ? lowest : value;
}

// The lines of the text that begin with byte 1, each without it.
std::vector<std::string_view> control_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\r', start);
        if (end == std::string_view::npos) end = text.size();
        if (text[start] == '\x01') lines.push_back(text.substr(start + 1, end - start - 1));
        start = end + 1;
    }
    return lines;
}

void check_control_lines(const NetmailSettings& settings, std::string_view text)
{
    std::vector<std::string_view> lines = control_lines(text);
    size_t expected = 6 + (settings.from.point != 0) + (settings.to.point != 0);
    check(lines.size() == expected);
    check(lines.front().starts_with("INTL "));
    check(lines.back().starts_with("Via " + format_node_address(settings.from) + " @"));
    check(text.ends_with("\r"));
}

void read_arbitrary(std::string_view bytes)
{
    ReadPacket packet = read_packet(bytes);
    check(packet.ok != !packet.error.empty());
    if (!packet.ok) return;
    check(packet.terminator_offset + 2 == bytes.size());
    for (const PackedMessage& message : packet.messages) {
        check(message.to_name.size() < longest_user_name);
        check(message.subject.size() < longest_subject);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0 && data[0] == reader_only) {
        read_arbitrary(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
        return 0;
    }
    if (size < settings_bytes) return 0;
    NetmailSettings settings;
    settings.enabled = true;
    settings.from = {part(data, 0, 1), part(data, 2, 0), part(data, 4, 0),
                     static_cast<uint16_t>(data[6] % 4)};
    settings.to = {part(data, 7, 1), 249, 128, static_cast<uint16_t>(data[9] % 3)};
    settings.flavour = static_cast<Flavour>(data[10] % 4);
    settings.attach = (data[10] & 0x10) != 0;
    settings.password = std::string(data[11] % 9, 'P');
    settings.to_name = "Jory Halvern";
    std::string_view rest(reinterpret_cast<const char*>(data + settings_bytes),
                          size - settings_bytes);
    size_t split = rest.find('\n');
    NetmailLetter letter;
    letter.from_name = std::string(rest.substr(0, split));
    if (split != std::string_view::npos) letter.file_bytes = std::string(rest.substr(split + 1));

    NetmailMessage made = make_netmail_message(settings, letter, 0x12345678, 1798595707,
                                               settings.attach ? "12345678.app" : "");
    std::string packet = encode_packet_header(made.header) + encode_packed_message(made.message) +
                         std::string(packet_terminator);
    ReadPacket read = read_packet(packet);
    check(read.ok);
    check(read.header == made.header);
    check(read.messages.size() == 1 && read.messages[0] == made.message);

    const PackedMessage& message = made.message;
    check(!message.from_name.empty() && message.from_name.size() < longest_user_name);
    check(message.to_name == "Jory Halvern");
    check(message.date_time.size() + 1 == message_date_size);
    check(((message.attributes & attribute_crash) != 0) == (settings.flavour == Flavour::crash));
    check(((message.attributes & attribute_file_attached) != 0) == settings.attach);
    check_control_lines(settings, message.text);
    if (!settings.attach)
        check(message.text.find(visible_message_text(letter.file_bytes)) != std::string::npos);
    return 0;
}
