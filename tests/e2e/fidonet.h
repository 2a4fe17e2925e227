// The FidoNet side of the netmail tests: a reader of type 2+ packets and of
// stored (*.msg) messages written from the public packet and message
// formats, independent of the program's own writer; and two real mailers on
// loopback, a hub binkd that sends from the program's outbound and a
// coordinator binkd (with a secure inbound and a password for the hub) that
// receives, with crashmail to toss what arrived into a *.msg netmail area.
// Everything lives under a private temporary directory; no process outlives
// its call.
#pragma once

#include "harness.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

/* fidonet_reader.cpp */

struct FtnAddress {
    int zone = 0;
    int net = 0;
    int node = 0;
    int point = 0;
    bool operator==(const FtnAddress&) const = default;
};

// "zone:net/node" with ".point" when there is one; parse takes the same form.
std::string address_text(const FtnAddress& address);
std::optional<FtnAddress> parse_address(std::string_view text);

// The message attributes a packet or a stored message carries.
constexpr uint16_t attribute_private = 0x0001;
constexpr uint16_t attribute_crash = 0x0002;
constexpr uint16_t attribute_sent = 0x0008;
constexpr uint16_t attribute_file_attached = 0x0010;
constexpr uint16_t attribute_kill_sent = 0x0080;
constexpr uint16_t attribute_local = 0x0100;

struct PacketHeader {
    FtnAddress origin;
    FtnAddress destination;
    int year = 0;
    int month = 0; // 0-11
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::string password; // up to 8 bytes, the padding removed
    uint16_t capability = 0;
};

struct PackedMessage {
    uint16_t origin_node = 0;
    uint16_t destination_node = 0;
    uint16_t origin_net = 0;
    uint16_t destination_net = 0;
    uint16_t attribute = 0;
    uint16_t cost = 0;
    std::string date_time; // the 19 characters before its NUL
    std::string to;
    std::string from;
    std::string subject;
    std::string text;
};

struct Packet {
    PacketHeader header;
    std::vector<PackedMessage> messages;
};

// A whole type 2+ packet: the header, every packed message with each field
// in its bounds, and the two terminating zero bytes as the last bytes. A
// packet that is torn, padded or malformed is refused with the reason.
std::optional<Packet> read_packet(std::string_view bytes, std::string& error);

struct StoredMessage {
    std::string from;
    std::string to;
    std::string subject;
    std::string date_time;
    uint16_t destination_node = 0;
    uint16_t origin_node = 0;
    uint16_t origin_net = 0;
    uint16_t destination_net = 0;
    uint16_t attribute = 0;
    std::string text; // up to its NUL
};

// One *.msg file: the 190-byte header and the text.
std::optional<StoredMessage> read_stored_message(std::string_view bytes, std::string& error);

// A message text's lines, split at CR (a linefeed after a CR is dropped).
std::vector<std::string> text_lines(std::string_view text);
// The value of the first control line ("\1NAME value" or "\1NAME: value")
// of that name, or nullopt.
std::optional<std::string> control_line(std::string_view text, std::string_view name);
// Every control line's name, in order.
std::vector<std::string> control_names(std::string_view text);
// The lines that are not control lines.
std::vector<std::string> body_lines(std::string_view text);
// An application file's lines, split at CR LF.
std::vector<std::string> file_lines(std::string_view content);

/* fidonet_mailers.cpp */

struct MailerOptions {
    std::string hub = "1:249/200";
    std::string coordinator = "1:249/128";
    // The binkp session's password, and the packets' password that the
    // coordinator's tosser checks.
    std::string session_password = "Sesame";
    std::string packet_password = "ZOVPKT";
};

// What a directory holds: each regular file's path relative to it and its
// bytes.
using DirectoryFiles = std::map<std::string, std::string>;
DirectoryFiles files_under(const std::filesystem::path& directory);

class Mailers {
  public:
    explicit Mailers(MailerOptions options = {});
    Mailers(const Mailers&) = delete;
    Mailers& operator=(const Mailers&) = delete;

    const MailerOptions& options() const { return options_; }
    // The hub's BinkleyTerm Style Outbound for its own zone, which the
    // program queues into.
    std::filesystem::path outbound() const { return root_.path / "hub" / "outbound"; }
    // A scratch directory of the test's own beside the mailers.
    std::filesystem::path scratch() const { return root_.path / "scratch"; }
    std::filesystem::path secure_inbound() const { return root_.path / "coordinator" / "inbound"; }
    std::filesystem::path insecure_inbound() const
    {
        return root_.path / "coordinator" / "insecure";
    }
    std::filesystem::path netmail_area() const { return root_.path / "coordinator" / "netmail"; }

    // What the hub's binkd would send now: each packet (*.?ut) in the
    // outbounds of every zone and every point folder, and each file that a
    // flow file (*.?lo) names, by path.
    DirectoryFiles outbound_mail() const;
    // Puts packets into the coordinator's secure inbound as a session
    // would, for a test that needs the tosser but not the mailers.
    void deliver(const std::vector<std::string>& packets) const;

    // One binkp session: the hub's binkd calls the coordinator on a loopback
    // port of the system's choosing, the coordinator's binkd answers it and
    // both end. False (with the reason in report()) when either failed or
    // took too long.
    bool poll();
    // crashmail tosses the secure inbound with its security checks on
    // (packet password, packet destination). False when it failed or left
    // a packet it refused.
    bool toss();
    // The netmail area's messages in the order they were written.
    std::vector<StoredMessage> netmail() const;
    // The mailers' logs and what went wrong, for a failed assertion.
    std::string report() const;

  private:
    void write_configuration() const;

    MailerOptions options_;
    TempDir root_;
    std::string failure_;
};

} // namespace e2e
