// The telnet filter: a state machine over the caller's bytes that removes
// commands and option negotiation, answers the client's requests once,
// keeps subnegotiations within a fixed buffer and reads NAWS window sizes
// from them. CR NUL and CR LF become one CR (Enter), with or without telnet.
#include "host/host_internal.h"

namespace {

using namespace telnet;

enum State : uint8_t {
    state_data,
    state_command,             // after IAC
    state_option,              // after IAC WILL/WONT/DO/DONT
    state_subnegotiation_name, // after IAC SB
    state_subnegotiation,      // inside IAC SB option ... IAC SE
    state_subnegotiation_iac,  // IAC inside a subnegotiation
};

constexpr size_t naws_length = 4;

// The options the door performs itself, and those it lets the client perform.
constexpr uint8_t options_ours[] = {option_binary, option_echo, option_suppress_go_ahead};
constexpr uint8_t options_theirs[] = {option_binary, option_suppress_go_ahead, option_naws};

template <size_t count>
constexpr bool listed(const uint8_t (&options)[count], uint8_t option)
{
    for (uint8_t listed_option : options)
        if (listed_option == option) return true;
    return false;
}

void send(TelnetInput& input, uint8_t verb, uint8_t option)
{
    input.reply += char(iac);
    input.reply += char(verb);
    input.reply += char(option);
}

void filter_data(TelnetFilter& filter, uint8_t byte, TelnetInput& input)
{
    if (filter.after_cr) {
        filter.after_cr = false;
        if (byte == control::nul || byte == control::line_feed) return;
    }
    input.data += char(byte);
    filter.after_cr = byte == control::carriage_return;
}

// WILL or WONT from the client (their side), DO or DONT (our side), by the
// Q method: a request is granted or refused once; an answer to our own
// request only settles the state.
void filter_negotiation(TelnetFilter& filter, uint8_t verb, uint8_t option, TelnetInput& input)
{
    bool enable = verb == will || verb == do_;
    bool their_side = verb == will || verb == wont;
    TelnetOptionState& state = their_side ? filter.theirs[option] : filter.ours[option];
    bool supported = their_side ? listed(options_theirs, option) : listed(options_ours, option);
    uint8_t agree = their_side ? do_ : will;
    uint8_t refuse = their_side ? dont : wont;
    switch (state) {
    case TelnetOptionState::no:
        if (!enable) return;
        if (supported) {
            state = TelnetOptionState::yes;
            send(input, agree, option);
        } else {
            send(input, refuse, option);
        }
        return;
    case TelnetOptionState::yes:
        if (enable) return;
        state = TelnetOptionState::no;
        send(input, refuse, option);
        return;
    case TelnetOptionState::want_no:
        state = TelnetOptionState::no;
        return;
    case TelnetOptionState::want_yes:
        state = enable ? TelnetOptionState::yes : TelnetOptionState::no;
        return;
    }
}

void finish_subnegotiation(TelnetFilter& filter, TelnetInput& input)
{
    if (filter.subnegotiation_overflow || filter.subnegotiation_option != option_naws ||
        filter.subnegotiation_length != naws_length)
        return;
    const auto& bytes = filter.subnegotiation;
    int columns = bytes[0] << 8 | bytes[1];
    int rows = bytes[2] << 8 | bytes[3];
    // Zero stands for a size the client does not know.
    if (columns == 0 || rows == 0) return;
    input.window_columns = columns;
    input.window_rows = rows;
}

void keep_subnegotiation_byte(TelnetFilter& filter, uint8_t byte)
{
    if (filter.subnegotiation_length == filter.subnegotiation.size()) {
        filter.subnegotiation_overflow = true;
        return;
    }
    filter.subnegotiation[filter.subnegotiation_length++] = byte;
}

// The byte after IAC outside a subnegotiation.
void filter_command(TelnetFilter& filter, uint8_t byte, TelnetInput& input)
{
    filter.state = state_data;
    switch (byte) {
    case iac:
        filter_data(filter, byte, input);
        return;
    case will:
    case wont:
    case do_:
    case dont:
        filter.verb = byte;
        filter.state = state_option;
        return;
    case sb:
        filter.state = state_subnegotiation_name;
        return;
    case interrupt_process:
    case break_command:
        input.interrupts.push_back(input.data.size());
        return;
    default:
        // NOP, data mark, GA, AYT, AO, EC, EL and unknown commands carry
        // nothing for the door.
        return;
    }
}

void filter_byte(TelnetFilter& filter, uint8_t byte, TelnetInput& input)
{
    switch (filter.state) {
    case state_data:
        if (byte == iac)
            filter.state = state_command;
        else
            filter_data(filter, byte, input);
        return;
    case state_command:
        filter_command(filter, byte, input);
        return;
    case state_option:
        filter.state = state_data;
        filter_negotiation(filter, filter.verb, byte, input);
        return;
    case state_subnegotiation_name:
        filter.subnegotiation_option = byte;
        filter.subnegotiation_length = 0;
        filter.subnegotiation_overflow = false;
        filter.state = state_subnegotiation;
        return;
    case state_subnegotiation:
        if (byte == iac)
            filter.state = state_subnegotiation_iac;
        else
            keep_subnegotiation_byte(filter, byte);
        return;
    case state_subnegotiation_iac:
        if (byte == iac) {
            keep_subnegotiation_byte(filter, byte);
            filter.state = state_subnegotiation;
            return;
        }
        if (byte == se) {
            filter.state = state_data;
            finish_subnegotiation(filter, input);
            return;
        }
        // Any other command ends a subnegotiation left unfinished.
        filter_command(filter, byte, input);
        return;
    }
}

} // namespace

std::string start_telnet_negotiation(TelnetFilter& filter)
{
    TelnetInput input;
    auto ask = [&](TelnetOptionState& state, uint8_t verb, uint8_t option) {
        if (state != TelnetOptionState::no) return;
        state = TelnetOptionState::want_yes;
        send(input, verb, option);
    };
    ask(filter.ours[option_binary], will, option_binary);
    ask(filter.theirs[option_binary], do_, option_binary);
    ask(filter.ours[option_echo], will, option_echo);
    ask(filter.ours[option_suppress_go_ahead], will, option_suppress_go_ahead);
    ask(filter.theirs[option_naws], do_, option_naws);
    return input.reply;
}

void filter_telnet_input(TelnetFilter& filter, std::string_view bytes, TelnetInput& input)
{
    for (char c : bytes) {
        auto byte = static_cast<uint8_t>(c);
        if (filter.telnet)
            filter_byte(filter, byte, input);
        else
            filter_data(filter, byte, input);
    }
}

void escape_telnet_output(std::string_view bytes, std::string& out)
{
    for (char c : bytes) {
        out += c;
        if (static_cast<uint8_t>(c) == iac) out += c;
    }
}

bool telnet_option_ours(const TelnetFilter& filter, uint8_t option)
{
    return filter.ours[option] == TelnetOptionState::yes;
}

bool telnet_option_theirs(const TelnetFilter& filter, uint8_t option)
{
    return filter.theirs[option] == TelnetOptionState::yes;
}
