// Netmail's formats: node addresses, the type 2+ packet header and packed
// message byte for byte, packets read back (and refused when broken), and
// the message text with its control lines.
#include "netmail/netmail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string bytes_of(std::initializer_list<int> values)
{
    std::string bytes;
    for (int value : values)
        bytes += static_cast<char>(value);
    return bytes;
}

NodeAddress address(uint16_t zone, uint16_t net, uint16_t node, uint16_t point = 0)
{
    return {zone, net, node, point};
}

TEST(NodeAddress, ReadsTheFormsAndRefusesEverythingElse)
{
    struct Case {
        std::string_view text;
        bool valid;
        NodeAddress expected;
    };
    const Case cases[] = {
        {"1:249/128", true, address(1, 249, 128)},
        {"86:100/1.7", true, address(86, 100, 1, 7)},
        {"2:5020/0", true, address(2, 5020, 0)},
        {"32767:32767/32767.32767", true, address(32767, 32767, 32767, 32767)},
        {"1:249/128.0", true, address(1, 249, 128)},
        {"01:0249/00128", true, address(1, 249, 128)},
        {"0:249/128", false, {}},
        {"32768:1/1", false, {}},
        {"1:32768/1", false, {}},
        {"1:1/32768", false, {}},
        {"1:1/1.32768", false, {}},
        {"1:1/000001", false, {}},
        {"", false, {}},
        {"1:249", false, {}},
        {"249/128", false, {}},
        {"1:249/", false, {}},
        {"1:/128", false, {}},
        {":249/128", false, {}},
        {"1:249/128.", false, {}},
        {"1:249/128.1.2", false, {}},
        {"1:249/128 ", false, {}},
        {" 1:249/128", false, {}},
        {"+1:249/128", false, {}},
        {"1:-249/128", false, {}},
        {"1:249/128@fidonet", false, {}},
        {"1:249:128", false, {}},
        {"1:249/12a", false, {}},
        {std::string_view("1:249/1\0", 8), false, {}},
    };
    for (const Case& row : cases) {
        std::optional<NodeAddress> got = parse_node_address(row.text);
        ASSERT_EQ(got.has_value(), row.valid) << "[" << row.text << "]";
        if (!row.valid) continue;
        EXPECT_EQ(*got, row.expected) << row.text;
        EXPECT_EQ(parse_node_address(format_node_address(*got)), got) << row.text;
    }
    EXPECT_EQ(format_node_address(address(1, 249, 128)), "1:249/128");
    EXPECT_EQ(format_node_address(address(86, 100, 1, 7)), "86:100/1.7");
}

PacketHeader sample_header()
{
    PacketHeader header;
    header.origin = address(1, 249, 1);
    header.destination = address(1, 249, 128);
    header.time = {2026, 11, 30, 1, 55, 7};
    header.password = "SeCrEt";
    header.product_major = 1;
    header.product_minor = 2;
    return header;
}

TEST(PacketHeader, IsTheTypeTwoPlusLayoutByteForByte)
{
    std::string expected = bytes_of({
        0x01, 0x00, 0x80, 0x00,                         // origin node 1, destination node 128
        0xEA, 0x07, 0x0B, 0x00, 0x1E, 0x00,             // 2026, December as 11, day 30
        0x01, 0x00, 0x37, 0x00, 0x07, 0x00,             // 01:55:07
        0x00, 0x00, 0x02, 0x00,                         // baud 0, packet type 2
        0xF9, 0x00, 0xF9, 0x00,                         // origin net 249, destination net 249
        0xFE, 0x01,                                     // product code, major revision
        'S',  'e',  'C',  'r',  'E',  't',  0x00, 0x00, // password padded with zero bytes
        0x01, 0x00, 0x01, 0x00,                         // zones (the older fields)
        0x00, 0x00,                                     // auxiliary net: not from a point
        0x00, 0x01,                                     // capability word, byte-swapped
        0x00, 0x02,                                     // product code high, minor revision
        0x01, 0x00,                                     // capability word: type 2+
        0x01, 0x00, 0x01, 0x00,                         // zones
        0x00, 0x00, 0x00, 0x00,                         // points
        0x00, 0x00, 0x00, 0x00,                         // product data
    });
    EXPECT_EQ(encode_packet_header(sample_header()), expected);
}

TEST(PacketHeader, FromAPointTheNetIsAllOnesAndTheRealNetAuxiliary)
{
    PacketHeader header = sample_header();
    header.origin = address(2, 5020, 1042, 77);
    header.destination = address(1, 249, 128, 3);
    std::string bytes = encode_packet_header(header);
    EXPECT_EQ(bytes.substr(20, 2), bytes_of({0xFF, 0xFF}));
    EXPECT_EQ(bytes.substr(38, 2), bytes_of({0x9C, 0x13})); // 5020
    EXPECT_EQ(bytes.substr(46, 8), bytes_of({0x02, 0x00, 0x01, 0x00, 0x4D, 0x00, 0x03, 0x00}));
    std::string packet = bytes + std::string(packet_terminator);
    ReadPacket read = read_packet(packet);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.header, header);
}

PackedMessage sample_message()
{
    PackedMessage message;
    message.origin_net = 249;
    message.origin_node = 1;
    message.destination_net = 249;
    message.destination_node = 128;
    message.attributes = attribute_private | attribute_crash;
    message.date_time = "30 Dec 26  01:55:07";
    message.to_name = "Jory Halvern";
    message.from_name = "Ann Lee";
    message.subject = "Hi";
    message.text = "Line\r";
    return message;
}

TEST(PackedMessage, IsTheStandardLayoutByteForByte)
{
    std::string expected = bytes_of({0x02, 0x00, 0x01, 0x00, 0x80, 0x00, 0xF9, 0x00, 0xF9, 0x00,
                                     0x03, 0x00, 0x00, 0x00}) +
                           std::string("30 Dec 26  01:55:07\0", 20) +
                           std::string("Jory Halvern\0Ann Lee\0Hi\0Line\r\0", 30);
    EXPECT_EQ(encode_packed_message(sample_message()), expected);
}

TEST(ReadPacket, GivesBackWhatWasWrittenWithEveryByteValue)
{
    PacketHeader header = sample_header();
    std::vector<PackedMessage> messages;
    for (int first = 1; first < 256; first += 51) {
        PackedMessage message = sample_message();
        message.from_name.clear();
        for (int byte = first; byte < first + 35 && byte < 256; ++byte)
            message.from_name += static_cast<char>(byte);
        message.text.clear();
        for (int byte = 1; byte < 256; ++byte)
            message.text += static_cast<char>(byte);
        messages.push_back(message);
    }
    std::string packet = encode_packet_header(header);
    for (const PackedMessage& message : messages)
        packet += encode_packed_message(message);
    packet += packet_terminator;
    ReadPacket read = read_packet(packet);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.header, header);
    EXPECT_EQ(read.messages, messages);
    EXPECT_EQ(read.terminator_offset, packet.size() - 2);
}

TEST(ReadPacket, RefusesPacketsThatAreNotWhole)
{
    std::string header = encode_packet_header(sample_header());
    std::string message = encode_packed_message(sample_message());
    std::string whole = header + message + std::string(packet_terminator);
    std::string wrong_type = whole;
    wrong_type[18] = 3;
    std::string unknown_message = whole;
    unknown_message[header.size()] = 1;
    std::string long_name = header + message.substr(0, 34) + std::string(36, 'x') + '\0' +
                            std::string("a\0b\0c\0\0\0", 8);
    std::string undated = whole;
    undated[header.size() + 14 + 19] = 'x';
    struct Case {
        std::string name;
        std::string bytes;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"empty", "", "is shorter than a packet"},
        {"header only", header, "is shorter than a packet"},
        {"wrong type", wrong_type, "is not a type 2 packet"},
        {"no terminator", header + message, "ends without its terminator"},
        {"half a terminator", header + message + '\0', "ends without its terminator"},
        {"text cut short", header + message.substr(0, message.size() - 3) + '\0' + '\0',
         "ends without its terminator"},
        {"message cut in its date", header + message.substr(0, 20), "holds a message cut short"},
        {"unknown message type", unknown_message, "holds a message of an unknown type"},
        {"name longer than its field", long_name, "holds a message cut short"},
        {"date without its terminator", undated, "holds a message cut short"},
        {"bytes after the terminator", whole + "x", "has bytes after its terminator"},
    };
    for (const Case& row : cases) {
        ReadPacket read = read_packet(row.bytes);
        EXPECT_FALSE(read.ok) << row.name;
        EXPECT_EQ(read.error, row.error) << row.name;
    }
    EXPECT_TRUE(read_packet(header + std::string(packet_terminator)).ok);
}

TEST(MessageText, DatesAndZonesAreWrittenInTheirFixedForms)
{
    struct tm local {};
    local.tm_year = 126;
    local.tm_mon = 0;
    local.tm_mday = 5;
    local.tm_hour = 3;
    local.tm_min = 4;
    local.tm_sec = 9;
    EXPECT_EQ(message_date_time(local), "05 Jan 26  03:04:09");
    EXPECT_EQ(message_date_time(local).size() + 1, message_date_size);
    local.tm_year = 100;
    local.tm_mon = 11;
    EXPECT_EQ(message_date_time(local), "05 Dec 00  03:04:09");
    EXPECT_EQ(utc_offset_text(0), "0000");
    EXPECT_EQ(utc_offset_text(60), "0100");
    EXPECT_EQ(utc_offset_text(-300), "-0500");
    EXPECT_EQ(utc_offset_text(345), "0545");
    EXPECT_EQ(utc_offset_text(-570), "-0930");
}

TEST(MessageText, BytesWithAMeaningAreMadeVisible)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"a\r\nb\r\n", "a\rb\r"},
        {"a\nb", "a\rb"},
        {"a\rb", "a\rb"},
        {"\r\n\r\n", "\r\r"},
        {std::string("a\0b", 3), "a^@b"},
        {"\x01INTL 1:1/1 2:2/2\r\n", "^AINTL 1:1/1 2:2/2\r"},
        {"x\r\n\x01MSGID", "x\r^AMSGID"},
        {"x\x01y", "x\x01y"},
        {"\x01\x01", "^A\x01"},
        {"\xff\x8d\x80", "\xff\x8d\x80"},
        {"\r\n\n\r", "\r\r\r"},
    };
    for (const Case& row : cases)
        EXPECT_EQ(visible_message_text(row.in), row.out) << row.in;
}

TEST(MessageText, HeaderFieldsFitAndAreNeverEmpty)
{
    EXPECT_EQ(header_field("  Ann Lee ", longest_user_name, "X"), "Ann Lee");
    EXPECT_EQ(header_field("   ", longest_user_name, "X"), "X");
    EXPECT_EQ(header_field("", longest_user_name, "X"), "X");
    EXPECT_EQ(header_field(std::string("a\0b", 3), longest_user_name, "X"), "a^@b");
    std::string long_name(40, 'n');
    EXPECT_EQ(header_field(long_name, longest_user_name, "X"), std::string(35, 'n'));
    EXPECT_EQ(header_field(std::string(34, 'n') + " m", longest_user_name, "X"),
              std::string(34, 'n'));
}

TEST(MessageText, ControlLinesComeFirstAndTheViaLineLast)
{
    MessageEnvelope envelope;
    envelope.origin = address(1, 249, 1);
    envelope.destination = address(1, 249, 128);
    envelope.serial = 0x6953a1f0;
    envelope.when = 1798595707; // 2026-12-30 01:55:07 UTC
    envelope.utc_offset_minutes = -300;
    std::string body = "Dear Mr. Jory Halvern,\r\n\r\nFirst Name  [Ann]\r\n";
    std::string expected = "\x01INTL 1:249/128 1:249/1\r"
                           "\x01MSGID: 1:249/1 6953a1f0\r"
                           "\x01PID: zov-net " ZOV_VERSION "\r"
                           "\x01TZUTC: -0500\r"
                           "\x01"
                           "CHRS: CP437 2\r"
                           "Dear Mr. Jory Halvern,\r\rFirst Name  [Ann]\r"
                           "\x01Via 1:249/1 @20261230.015507.UTC zov-net " ZOV_VERSION "\r";
    EXPECT_EQ(compose_message_text(envelope, body), expected);

    envelope.origin = address(1, 249, 1, 5);
    envelope.destination = address(86, 100, 1, 2);
    envelope.utc_offset_minutes = 60;
    std::string text = compose_message_text(envelope, "no line end");
    EXPECT_TRUE(text.starts_with("\x01INTL 86:100/1 1:249/1\r\x01"
                                 "FMPT 5\r\x01TOPT 2\r\x01MSGID: 1:249/1.5 6953a1f0\r"))
        << text;
    EXPECT_NE(text.find("\x01TZUTC: 0100\r"), std::string::npos);
    EXPECT_NE(text.find("no line end\r\x01Via 1:249/1.5 @"), std::string::npos) << text;
}

} // namespace
