// The type 2+ packet: its 58-byte header and its packed messages, written
// and read back byte for byte. Every word is little-endian.
#include "netmail/netmail.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Offsets of the header's fields.
constexpr size_t at_origin_node = 0;
constexpr size_t at_destination_node = 2;
constexpr size_t at_year = 4;
constexpr size_t at_month = 6;
constexpr size_t at_day = 8;
constexpr size_t at_hour = 10;
constexpr size_t at_minute = 12;
constexpr size_t at_second = 14;
constexpr size_t at_baud = 16;
constexpr size_t at_packet_type = 18;
constexpr size_t at_origin_net = 20;
constexpr size_t at_destination_net = 22;
constexpr size_t at_product_low = 24;
constexpr size_t at_revision_major = 25;
constexpr size_t at_password = 26;
constexpr size_t at_old_origin_zone = 34;
constexpr size_t at_old_destination_zone = 36;
constexpr size_t at_auxiliary_net = 38;
constexpr size_t at_capability_copy = 40;
constexpr size_t at_product_high = 42;
constexpr size_t at_revision_minor = 43;
constexpr size_t at_capability = 44;
constexpr size_t at_origin_zone = 46;
constexpr size_t at_destination_zone = 48;
constexpr size_t at_origin_point = 50;
constexpr size_t at_destination_point = 52;
static_assert(at_destination_point + 2 + 4 == packet_header_size);

// The capability word says type 2+; its copy is the same word byte-swapped.
constexpr uint16_t capability_type_2_plus = 0x0001;
constexpr uint16_t capability_copy = 0x0100;
// The net field of a packet from a point.
constexpr uint16_t point_net = 0xFFFF;
// The fixed part of a packed message: its type and six words.
constexpr size_t packed_message_words = 7;

void put_word(std::string& bytes, size_t at, uint16_t value)
{
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

void append_word(std::string& bytes, uint16_t value)
{
    bytes += static_cast<char>(value & 0xFF);
    bytes += static_cast<char>(value >> 8);
}

uint16_t word_at(std::string_view bytes, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                                 static_cast<uint8_t>(bytes[at + 1]) << 8);
}

// A bug in the caller, never a run-time condition.
void require(bool holds, const char* rule)
{
    if (holds) return;
    std::fprintf(stderr, "zov-net: internal error: %s\n", rule);
    std::abort();
}

// A zero-terminated string of at most field_size bytes with its terminator;
// moves at past it. False when there is none within the field.
bool read_string(std::string_view bytes, size_t& at, size_t field_size, std::string& text)
{
    size_t end = bytes.find('\0', at);
    if (end == std::string_view::npos || end - at >= field_size) return false;
    text = std::string(bytes.substr(at, end - at));
    at = end + 1;
    return true;
}

// One packed message from at, its type word already taken.
bool read_message(std::string_view bytes, size_t& at, PackedMessage& message)
{
    constexpr size_t fixed = (packed_message_words - 1) * 2;
    if (bytes.size() - at < fixed + message_date_size) return false;
    message.origin_node = word_at(bytes, at);
    message.destination_node = word_at(bytes, at + 2);
    message.origin_net = word_at(bytes, at + 4);
    message.destination_net = word_at(bytes, at + 6);
    message.attributes = word_at(bytes, at + 8);
    message.cost = word_at(bytes, at + 10);
    at += fixed;
    std::string_view date = bytes.substr(at, message_date_size);
    if (date.back() != '\0') return false;
    message.date_time = std::string(date.substr(0, date.find('\0')));
    at += message_date_size;
    if (!read_string(bytes, at, longest_user_name, message.to_name)) return false;
    if (!read_string(bytes, at, longest_user_name, message.from_name)) return false;
    if (!read_string(bytes, at, longest_subject, message.subject)) return false;
    return read_string(bytes, at, std::string_view::npos, message.text);
}

} // namespace

std::string encode_packet_header(const PacketHeader& header)
{
    require(header.password.size() <= packet_password_size, "packet password too long");
    std::string bytes(packet_header_size, '\0');
    const NodeAddress& from = header.origin;
    const NodeAddress& to = header.destination;
    put_word(bytes, at_origin_node, from.node);
    put_word(bytes, at_destination_node, to.node);
    put_word(bytes, at_year, header.time.year);
    put_word(bytes, at_month, header.time.month);
    put_word(bytes, at_day, header.time.day);
    put_word(bytes, at_hour, header.time.hour);
    put_word(bytes, at_minute, header.time.minute);
    put_word(bytes, at_second, header.time.second);
    put_word(bytes, at_baud, 0);
    put_word(bytes, at_packet_type, packet_type);
    put_word(bytes, at_origin_net, from.point != 0 ? point_net : from.net);
    put_word(bytes, at_destination_net, to.net);
    bytes[at_product_low] = static_cast<char>(unassigned_product_code);
    bytes[at_revision_major] = static_cast<char>(header.product_major);
    header.password.copy(&bytes[at_password], header.password.size());
    put_word(bytes, at_old_origin_zone, from.zone);
    put_word(bytes, at_old_destination_zone, to.zone);
    put_word(bytes, at_auxiliary_net, from.point != 0 ? from.net : 0);
    put_word(bytes, at_capability_copy, capability_copy);
    bytes[at_product_high] = 0;
    bytes[at_revision_minor] = static_cast<char>(header.product_minor);
    put_word(bytes, at_capability, capability_type_2_plus);
    put_word(bytes, at_origin_zone, from.zone);
    put_word(bytes, at_destination_zone, to.zone);
    put_word(bytes, at_origin_point, from.point);
    put_word(bytes, at_destination_point, to.point);
    return bytes;
}

std::string encode_packed_message(const PackedMessage& message)
{
    require(message.date_time.size() < message_date_size, "date too long");
    require(message.to_name.size() < longest_user_name, "to-name too long");
    require(message.from_name.size() < longest_user_name, "from-name too long");
    require(message.subject.size() < longest_subject, "subject too long");
    for (const std::string* text : {&message.date_time, &message.to_name, &message.from_name,
                                    &message.subject, &message.text})
        require(text->find('\0') == std::string::npos, "zero byte in a message field");
    std::string bytes;
    append_word(bytes, packed_message_type);
    append_word(bytes, message.origin_node);
    append_word(bytes, message.destination_node);
    append_word(bytes, message.origin_net);
    append_word(bytes, message.destination_net);
    append_word(bytes, message.attributes);
    append_word(bytes, message.cost);
    std::string date = message.date_time;
    date.resize(message_date_size, '\0');
    bytes += date;
    for (const std::string* text :
         {&message.to_name, &message.from_name, &message.subject, &message.text}) {
        bytes += *text;
        bytes += '\0';
    }
    return bytes;
}

ReadPacket read_packet(std::string_view bytes)
{
    ReadPacket packet;
    if (bytes.size() < packet_header_size + packet_terminator.size()) {
        packet.error = "is shorter than a packet";
        return packet;
    }
    if (word_at(bytes, at_packet_type) != packet_type) {
        packet.error = "is not a type 2 packet";
        return packet;
    }
    PacketHeader& header = packet.header;
    bool plus = word_at(bytes, at_capability) == capability_type_2_plus &&
                word_at(bytes, at_capability_copy) == capability_copy;
    header.origin.node = word_at(bytes, at_origin_node);
    header.destination.node = word_at(bytes, at_destination_node);
    header.time = {word_at(bytes, at_year), word_at(bytes, at_month),  word_at(bytes, at_day),
                   word_at(bytes, at_hour), word_at(bytes, at_minute), word_at(bytes, at_second)};
    header.origin.net = word_at(bytes, at_origin_net);
    header.destination.net = word_at(bytes, at_destination_net);
    header.product_major = static_cast<uint8_t>(bytes[at_revision_major]);
    std::string_view password = bytes.substr(at_password, packet_password_size);
    header.password = std::string(password.substr(0, password.find('\0')));
    header.origin.zone = word_at(bytes, at_old_origin_zone);
    header.destination.zone = word_at(bytes, at_old_destination_zone);
    if (plus) {
        header.product_minor = static_cast<uint8_t>(bytes[at_revision_minor]);
        header.origin.zone = word_at(bytes, at_origin_zone);
        header.destination.zone = word_at(bytes, at_destination_zone);
        header.origin.point = word_at(bytes, at_origin_point);
        header.destination.point = word_at(bytes, at_destination_point);
        if (header.origin.point != 0 && header.origin.net == point_net)
            header.origin.net = word_at(bytes, at_auxiliary_net);
    }
    size_t at = packet_header_size;
    while (true) {
        if (bytes.size() - at < 2) {
            packet.error = "ends without its terminator";
            return packet;
        }
        uint16_t type = word_at(bytes, at);
        if (type == 0) break;
        if (type != packed_message_type) {
            packet.error = "holds a message of an unknown type";
            return packet;
        }
        at += 2;
        PackedMessage message;
        if (!read_message(bytes, at, message)) {
            packet.error = "holds a message cut short";
            return packet;
        }
        packet.messages.push_back(std::move(message));
    }
    packet.terminator_offset = at;
    if (at + packet_terminator.size() != bytes.size()) {
        packet.error = "has bytes after its terminator";
        return packet;
    }
    packet.ok = true;
    return packet;
}
