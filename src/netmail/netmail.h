// Netmail: the saved application handed to the hub's FidoNet mailer. The
// part writes a type 2+ packet with one packed message addressed to the
// coordinator into the mailer's BinkleyTerm Style Outbound, under the node's
// busy flag, so that the mailer sends it at its next session. Opt-in: only
// --netmail-from turns it on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The names netmail gives its own files in a mail outbound: the counter of
// MSGID serials, and the folder that holds the spooled copies of attached
// files.
constexpr std::string_view serial_file_name = ".zov-net.serial";
constexpr std::string_view attach_folder_name = "zov-net-files";

/* node_address.cpp */

// A FidoNet node address, zone:net/node[.point].
struct NodeAddress {
    uint16_t zone = 0;
    uint16_t net = 0;
    uint16_t node = 0;
    uint16_t point = 0;

    friend bool operator==(const NodeAddress&, const NodeAddress&) = default;
};

// The ranges the nodelist gives each part; the packet's words hold them.
constexpr uint16_t lowest_zone = 1;
constexpr uint16_t highest_address_part = 32767;
// The digits of the longest part; more (leading zeros included) is refused.
constexpr size_t longest_address_part = 5;

// Reads "zone:net/node" or "zone:net/node.point" in decimal; nothing else
// may stand before, between or after the numbers.
std::optional<NodeAddress> parse_node_address(std::string_view text);
// The address as parse_node_address reads it, the point only when it is one.
std::string format_node_address(const NodeAddress& address);

/* packet.cpp */

// Attribute bits of a packed message that a packet carries.
constexpr uint16_t attribute_private = 0x0001;
constexpr uint16_t attribute_crash = 0x0002;
constexpr uint16_t attribute_file_attached = 0x0010;

// Sizes of the packet's parts, the terminating zero byte counted in the
// header fields.
constexpr size_t packet_header_size = 58;
constexpr size_t packet_password_size = 8;
constexpr size_t message_date_size = 20;
constexpr size_t longest_user_name = 36;
constexpr size_t longest_subject = 72;
constexpr uint16_t packet_type = 2;
constexpr uint16_t packed_message_type = 2;
constexpr std::string_view packet_terminator{"\0\0", 2};
// The product code of a program that has none of its own.
constexpr uint8_t unassigned_product_code = 0xFE;

// When a packet was made, as its header holds it (month 0-11).
struct PacketTime {
    uint16_t year = 0;
    uint16_t month = 0;
    uint16_t day = 0;
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;

    friend bool operator==(const PacketTime&, const PacketTime&) = default;
};

struct PacketHeader {
    NodeAddress origin;
    NodeAddress destination;
    PacketTime time;
    std::string password; // at most 8 bytes; empty for none
    uint8_t product_major = 0;
    uint8_t product_minor = 0;

    friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

// One packed message. Its header names nets and nodes only; points and
// zones travel in the text's control lines.
struct PackedMessage {
    uint16_t origin_net = 0;
    uint16_t origin_node = 0;
    uint16_t destination_net = 0;
    uint16_t destination_node = 0;
    uint16_t attributes = 0;
    uint16_t cost = 0;
    std::string date_time; // 19 characters; the 20th byte is its terminator
    std::string to_name;
    std::string from_name;
    std::string subject;
    std::string text;

    friend bool operator==(const PackedMessage&, const PackedMessage&) = default;
};

// A packet read back: the header, its messages, and where its terminator
// begins (a message is added there).
struct ReadPacket {
    bool ok = false;
    std::string error;
    PacketHeader header;
    std::vector<PackedMessage> messages;
    size_t terminator_offset = 0;
};

// The 58 bytes of a type 2+ header: little-endian words, the capability
// word and its byte-swapped copy, the points, the password padded with
// zero bytes. From a point, the net is 0xFFFF and the real net the
// auxiliary net.
std::string encode_packet_header(const PacketHeader& header);
// The packed message's bytes. The strings must fit their fields and hold no
// zero byte: anything else is a bug, and aborts.
std::string encode_packed_message(const PackedMessage& message);
// Reads a whole packet: a type 2 header, messages, the terminator, and
// nothing after it.
ReadPacket read_packet(std::string_view bytes);

/* message_text.cpp */

// What the hub's link needs of a message besides the application.
struct MessageEnvelope {
    NodeAddress origin;
    NodeAddress destination;
    uint32_t serial = 0;        // the MSGID's serial number
    time_t when = 0;            // the moment the message is made
    int utc_offset_minutes = 0; // local time's offset east of UTC
};

// "DD Mon YY  HH:MM:SS", the packed message's date and time.
std::string message_date_time(const struct tm& local);
// The zone's offset as TZUTC writes it: "0100", "-0500".
std::string utc_offset_text(int minutes);
// Bytes the message format gives a meaning, made visible: a zero byte as
// "^@" anywhere and byte 1 as "^A" at a line's start; CR LF and a lone LF
// become one CR, the message's line end.
std::string visible_message_text(std::string_view text);
// A name or subject for the packed message's header: zero bytes as "^@",
// surrounding spaces taken off, cut to the field; the fallback when empty.
std::string header_field(std::string_view text, size_t field_size, std::string_view fallback);
// The whole text: INTL, FMPT and TOPT for points, MSGID, PID, TZUTC, CHRS,
// the body made visible, then the Via line.
std::string compose_message_text(const MessageEnvelope& envelope, std::string_view body);
// The MSGID line's value, "zone:net/node[.point] serial" (serial in 8 hex digits).
std::string message_id(const NodeAddress& origin, uint32_t serial);

/* outbound.cpp */

// Exit status of a run whose application was saved but could not be queued.
constexpr int exit_netmail_failed = 4;

// Which outbound file the mailer reads, as its flavour names it.
enum class Flavour : uint8_t { normal, crash, direct, hold };

// How long a node whose busy flag another process holds is tried again,
// and how often; then queuing fails and says so.
constexpr int busy_retry_limit_ms = 5'000;
constexpr int busy_retry_step_ms = 50;
// A busy flag this old is stale whatever process it names: a mailer keeps
// its own only for a session and touches it while the session lasts.
constexpr int64_t stale_busy_age_seconds = 60 * 60;
// The largest packet a message is added into; a larger one is refused.
constexpr size_t longest_packet_added_to = 64u << 20;
// The largest application file sent.
constexpr size_t longest_application_file = 1u << 20;

// What the command line set: netmail is on once from is given.
struct NetmailSettings {
    bool enabled = false;
    NodeAddress from;
    NodeAddress to;
    std::string outbound; // the default zone's outbound, without a trailing '/'
    std::string password;
    Flavour flavour = Flavour::normal;
    bool attach = false;
    std::string to_name;
};

extern NetmailSettings netmail_settings;

// One application to send: its file's bytes, its name for an attach, and
// the applicant's name as answered.
struct NetmailLetter {
    std::string file_bytes;
    std::string file_name;
    std::string from_name;
};

// What queuing did: where the message went and its MSGID, or why it could
// not; notes are what was found on the way (a stale flag replaced).
struct QueueResult {
    bool queued = false;
    std::string file;       // the packet it went into
    std::string attachment; // an attach: the spooled copy
    std::string message_id;
    std::string error;
    std::vector<std::string> notes;
};

// Waits the given time before a busy node is tried again; false when the
// program is to stop instead (the retry is given up).
using RetryPause = bool (*)(int milliseconds);

// The packet header and the message that queuing writes for the letter.
struct NetmailMessage {
    PacketHeader header;
    PackedMessage message;
};

// "--flavour"'s words.
std::optional<Flavour> parse_flavour(std::string_view word);
// The packet's extension letter and the flow file's, by flavour.
char packet_letter(Flavour flavour);
char flow_letter(Flavour flavour);
// The folder that holds the node's files: the outbound, its sibling
// ".zzz" for another zone than default_zone, "NNNNFFFF.pnt" for a point.
std::string node_directory(std::string_view outbound, uint16_t default_zone,
                           const NodeAddress& node);
// "NNNNFFFF" for a node, "0000PPPP" for a point, lower-case hex.
std::string node_file_stem(const NodeAddress& node);
// The header and message for the letter with the given serial at the given
// moment; an attach names its spooled copy attached_name.
NetmailMessage make_netmail_message(const NetmailSettings& settings, const NetmailLetter& letter,
                                    uint32_t serial, time_t when, const std::string& attached_name);
// Why the folder cannot be an outbound (not a directory, not writable), or empty.
std::string outbound_problem(const std::string& path);
// Queues the letter as the settings say, as one message in the node's
// packet (and an attach's flow file). The busy flag is held only while the
// node's files are written, and never across a wait.
QueueResult queue_netmail(const NetmailSettings& settings, const NetmailLetter& letter,
                          RetryPause pause);
// The line that says what queuing did, for standard error and the log.
std::string describe_queue_result(const QueueResult& result);

/* outbound_files.cpp */

// Reads a whole plain file of at most limit bytes; false when it is missing
// (error empty) or cannot be read (error says why).
bool read_bounded_file(const std::string& path, size_t limit, std::string& bytes,
                       std::string& error);

/* hand_over.cpp */

// Where the hand-over of a run's saved application stands.
enum class HandOverState : uint8_t { none, queuing, done };

struct NetmailHandOver {
    HandOverState state = HandOverState::none;
    std::string file_name;    // the application file, as the run named it
    QueueResult result;       // once done
    bool in_call_log = false; // a door call's log line says what it did
};

extern NetmailHandOver netmail_hand_over;

// What the hand-over did; a hand-over the end of the program cut short
// failed, and says so.
const QueueResult& hand_over_result();
// 0 without a hand-over or when it queued the application, else 4.
int hand_over_exit_status();
// The hand-over's notes and its one line, on standard error.
void report_hand_over();
