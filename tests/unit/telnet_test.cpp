// The telnet filter: commands and negotiation taken out of the caller's
// keys, the answers it gives, NAWS sizes, interrupts, the CR rule, and the
// doubling of 255 on output.
#include "host/host_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace telnet;

std::string command(uint8_t verb, uint8_t option)
{
    return {char(iac), char(verb), char(option)};
}

std::string command(uint8_t verb)
{
    return {char(iac), char(verb)};
}

std::string naws(int columns, int rows)
{
    std::string text = {char(iac), char(sb), char(option_naws)};
    for (int value : {columns >> 8, columns & 0xff, rows >> 8, rows & 0xff}) {
        text += char(value);
        if (value == iac) text += char(iac);
    }
    return text + command(se);
}

// The filter fed the bytes in chunks of the given size (0: all at once).
TelnetInput feed(std::string_view bytes, size_t chunk = 0, TelnetFilter filter = {})
{
    TelnetInput input;
    if (chunk == 0) chunk = bytes.size() + 1;
    for (size_t at = 0; at < bytes.size(); at += chunk)
        filter_telnet_input(filter, bytes.substr(at, chunk), input);
    return input;
}

std::string printable(std::string_view bytes)
{
    std::string text;
    for (unsigned char c : bytes)
        text += c >= 32 && c < 127 ? std::string(1, char(c)) : "<" + std::to_string(c) + ">";
    return text;
}

TEST(Telnet, FilterTakesCommandsOutOfTheKeys)
{
    struct Case {
        const char* name;
        std::string in;
        std::string data;
        std::string reply = {};
        std::vector<size_t> interrupts = {};
    };
    const std::string sb_ttype =
        std::string{char(iac), char(sb), char(option_terminal_type), 0} + "ANSI" + command(se);
    const Case cases[] = {
        {"plain keys", "hello", "hello"},
        {"IAC IAC is one 255", "a" + command(iac) + "b",
         "a\xff"
         "b"},
        {"NOP, GA, AYT, DM and unknown commands vanish",
         "a" + command(nop) + command(ga) + command(ayt) + command(data_mark) + command(200) + "b",
         "ab"},
        {"IAC IP and IAC BRK are interrupts where they came",
         "ab" + command(interrupt_process) + "c" + command(break_command),
         "abc",
         "",
         {2, 3}},
        {"a subnegotiation vanishes", "a" + sb_ttype + "b", "ab"},
        {"IAC IAC inside a subnegotiation does not end it",
         "a" + std::string{char(iac), char(sb), 24, char(iac), char(iac), 'x'} + command(se) + "b",
         "ab"},
        {"another command inside a subnegotiation ends it",
         std::string{char(iac), char(sb), 24, 'x'} + command(interrupt_process) + "z",
         "z",
         "",
         {0}},
        {"CR NUL is one Enter", "a\r" + std::string(1, '\0') + "b", "a\rb"},
        {"CR LF is one Enter", "a\r\nb\r\n", "a\rb\r"},
        {"CR CR is two Enters", "\r\r\n", "\r\r"},
        {"LF alone stays LF", "a\nb", "a\nb"},
        {"a NUL not after CR stays", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"CR, a command, then LF is still one Enter", "\r" + command(nop) + "\n", "\r"},
        {"the client's offer we take is agreed once", command(will, option_suppress_go_ahead) + "x",
         "x", command(do_, option_suppress_go_ahead)},
        {"the client's offer we do not take is refused",
         command(will, option_terminal_type) + command(will, 39), "",
         command(dont, option_terminal_type) + command(dont, 39)},
        {"a request for an option we do not perform is refused", command(do_, 39), "",
         command(wont, 39)},
        {"a request for echo we grant", command(do_, option_echo), "", command(will, option_echo)},
        {"WONT and DONT for options that are off need no answer",
         command(wont, option_naws) + command(dont, option_echo), ""},
    };
    for (const Case& c : cases)
        for (size_t chunk : {size_t(0), size_t(1), size_t(2)}) {
            TelnetInput input = feed(c.in, chunk);
            EXPECT_EQ(printable(input.data), printable(c.data)) << c.name << ", chunk " << chunk;
            EXPECT_EQ(printable(input.reply), printable(c.reply)) << c.name << ", chunk " << chunk;
            EXPECT_EQ(input.interrupts, c.interrupts) << c.name << ", chunk " << chunk;
        }
}

TEST(Telnet, OpeningAsksOnceAndAnswersSettleWithoutReplies)
{
    TelnetFilter filter;
    std::string opening = start_telnet_negotiation(filter);
    EXPECT_EQ(printable(opening),
              printable(command(will, option_binary) + command(do_, option_binary) +
                        command(will, option_echo) + command(will, option_suppress_go_ahead) +
                        command(do_, option_naws)));
    EXPECT_EQ(start_telnet_negotiation(filter), "") << "asked already";

    // A client that agrees to everything: no answer goes back, so nothing
    // can go round in a loop.
    TelnetInput input;
    filter_telnet_input(filter,
                        command(do_, option_binary) + command(will, option_binary) +
                            command(do_, option_echo) + command(do_, option_suppress_go_ahead) +
                            command(will, option_naws) + naws(80, 24),
                        input);
    EXPECT_EQ(input.reply, "");
    EXPECT_TRUE(telnet_option_ours(filter, option_binary));
    EXPECT_TRUE(telnet_option_theirs(filter, option_binary));
    EXPECT_TRUE(telnet_option_ours(filter, option_echo));
    EXPECT_TRUE(telnet_option_theirs(filter, option_naws));
    EXPECT_EQ(input.window_columns, 80);
    EXPECT_EQ(input.window_rows, 24);

    // The same agreement again is not answered; a later refusal of an
    // option in force is acknowledged once.
    TelnetInput again;
    filter_telnet_input(filter, command(will, option_naws) + command(do_, option_echo), again);
    EXPECT_EQ(again.reply, "");
    filter_telnet_input(filter, command(dont, option_echo) + command(dont, option_echo), again);
    EXPECT_EQ(printable(again.reply), printable(command(wont, option_echo)));
    EXPECT_FALSE(telnet_option_ours(filter, option_echo));
}

TEST(Telnet, ClientThatRefusesTheOpeningGetsNoAnswers)
{
    TelnetFilter filter;
    start_telnet_negotiation(filter);
    TelnetInput input;
    filter_telnet_input(filter,
                        command(dont, option_binary) + command(wont, option_binary) +
                            command(dont, option_echo) + command(wont, option_naws) + "k",
                        input);
    EXPECT_EQ(input.reply, "");
    EXPECT_EQ(input.data, "k");
    EXPECT_FALSE(telnet_option_ours(filter, option_binary));
    EXPECT_FALSE(telnet_option_theirs(filter, option_naws));
}

TEST(Telnet, NawsReportsTheLastGoodSize)
{
    struct Case {
        const char* name;
        std::string in;
        int columns, rows;
    };
    std::string overlong = std::string{char(iac), char(sb), char(option_naws)} +
                           std::string(longest_subnegotiation + 10, 'x') + command(se);
    const Case cases[] = {
        {"80x25", naws(80, 25), 80, 25},
        {"a 255 in the size is doubled on the wire", naws(255, 50), 255, 50},
        {"the last of two", naws(80, 25) + naws(132, 43), 132, 43},
        {"zero means unknown", naws(0, 24), 0, 0},
        {"too short", std::string{char(iac), char(sb), char(option_naws), 0, 80} + command(se), 0,
         0},
        {"longer than the buffer", overlong, 0, 0},
    };
    for (const Case& c : cases)
        for (size_t chunk : {size_t(0), size_t(1)}) {
            TelnetInput input = feed(c.in, chunk);
            EXPECT_EQ(input.window_columns, c.columns) << c.name;
            EXPECT_EQ(input.window_rows, c.rows) << c.name;
            EXPECT_EQ(input.data, "") << c.name;
        }
}

TEST(Telnet, WithoutTelnetOnlyTheCrRuleApplies)
{
    TelnetFilter filter;
    filter.telnet = false;
    std::string in = "a\r\nb\r" + std::string(1, '\0') + command(interrupt_process) + "\xfe";
    TelnetInput input = feed(in, 1, filter);
    EXPECT_EQ(printable(input.data), printable("a\rb\r" + command(interrupt_process) + "\xfe"));
    EXPECT_EQ(input.reply, "");
    EXPECT_TRUE(input.interrupts.empty());
}

TEST(Telnet, OutputDoublesEvery255)
{
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"\xff", "\xff\xff"},
        {"a\xff\xff"
         "b",
         "a\xff\xff\xff\xff"
         "b"},
        {"\xfe\xfd", "\xfe\xfd"},
    };
    for (const Case& c : cases) {
        std::string out = "x";
        escape_telnet_output(c.in, out);
        EXPECT_EQ(printable(out), printable("x" + c.out));
        // What goes out comes back through the filter as it was.
        EXPECT_EQ(feed(out.substr(1)).data, c.in);
    }
}

} // namespace
