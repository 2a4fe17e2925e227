// The telnet side of a BBS caller's connection: a byte-stream filter that
// takes telnet commands and option negotiation out of what the caller sends,
// and the escaping of what is sent back. Pure functions on bytes, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/* telnet.cpp */

// The longest subnegotiation kept; the rest of a longer one is dropped.
constexpr size_t longest_subnegotiation = 64;

// One side of one option, after RFC 1143's Q method without its queue: a
// request is sent only from no or yes, and an answer to our own request is
// never answered again, so negotiation cannot loop.
enum class TelnetOptionState : uint8_t { no, yes, want_no, want_yes };

struct TelnetFilter {
    // false: a caller on standard I/O, where the BBS has done the telnet
    // part; only CR NUL and CR LF are made one CR.
    bool telnet = true;
    uint8_t state = 0;     // where in a command the last byte left the filter
    uint8_t verb = 0;      // WILL, WONT, DO or DONT waiting for its option
    bool after_cr = false; // the last data byte was CR: a NUL or LF after it goes
    uint8_t subnegotiation_option = 0;
    size_t subnegotiation_length = 0;
    bool subnegotiation_overflow = false;
    std::array<uint8_t, longest_subnegotiation> subnegotiation{};
    std::array<TelnetOptionState, 256> ours{};   // options we perform (WILL/WONT)
    std::array<TelnetOptionState, 256> theirs{}; // options the client performs (DO/DONT)
};

// What one chunk of input gave.
struct TelnetInput {
    std::string data;               // the caller's bytes, commands removed
    std::string reply;              // negotiation answers to send back, escaped already
    std::vector<size_t> interrupts; // IAC IP and IAC BRK: before data[offset]
    int window_columns = 0;         // the last NAWS report, 0 when none came
    int window_rows = 0;
};

// The opening negotiation: BINARY both ways, WILL ECHO, WILL SUPPRESS-GO-AHEAD
// and DO NAWS. Marks the options as asked, so the client's answers are taken
// as answers.
std::string start_telnet_negotiation(TelnetFilter& filter);
// Filters a chunk of bytes from the caller; a command split between chunks
// is finished by the next one.
void filter_telnet_input(TelnetFilter& filter, std::string_view bytes, TelnetInput& input);
// Appends the bytes for the caller with every 255 doubled (IAC IAC).
void escape_telnet_output(std::string_view bytes, std::string& out);
// Whether the option is in force on the side named.
bool telnet_option_ours(const TelnetFilter& filter, uint8_t option);
bool telnet_option_theirs(const TelnetFilter& filter, uint8_t option);

// Telnet's command bytes and the options the door uses.
namespace telnet {
constexpr uint8_t se = 240;
constexpr uint8_t nop = 241;
constexpr uint8_t data_mark = 242;
constexpr uint8_t break_command = 243;
constexpr uint8_t interrupt_process = 244;
constexpr uint8_t ao = 245;
constexpr uint8_t ayt = 246;
constexpr uint8_t ec = 247;
constexpr uint8_t el = 248;
constexpr uint8_t ga = 249;
constexpr uint8_t sb = 250;
constexpr uint8_t will = 251;
constexpr uint8_t wont = 252;
constexpr uint8_t do_ = 253;
constexpr uint8_t dont = 254;
constexpr uint8_t iac = 255;

constexpr uint8_t option_binary = 0;
constexpr uint8_t option_echo = 1;
constexpr uint8_t option_suppress_go_ahead = 3;
constexpr uint8_t option_terminal_type = 24;
constexpr uint8_t option_naws = 31;
} // namespace telnet
