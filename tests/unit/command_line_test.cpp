// The command line reader over a table that also holds options with
// arguments, long-only options and names that share a beginning, as the
// program's table will: words in, the options read and the first mistake out.
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum : int { help = 1, version, door, debug, output, out };

constexpr OptionRow options[] = {
    {"help", 'h', "", "display this help and exit", help},
    {"version", 'V', "", "output version information and exit", version},
    {"door", 0, "PATH", "run as a door", door},
    {"debug", 'd', "LEVEL", "say more", debug},
    {"output", 'o', "DIR", "write there", output},
    {"out", 0, "", "a name that begins another", out},
};

struct Case {
    std::vector<const char*> words;
    const char* read; // the options read, as "id" or "id=argument", space-separated
    const char* error;
};

std::string describe(const std::vector<GivenOption>& given)
{
    std::string text;
    for (const GivenOption& option : given) {
        if (!text.empty()) text += ' ';
        text += std::to_string(option.id);
        if (option.id == door || option.id == debug || option.id == output)
            text += "=" + std::string(option.argument);
    }
    return text;
}

TEST(CommandLineReader, ReadsOptionsAsGnuGetoptDoes)
{
    const Case cases[] = {
        {{}, "", ""},
        // Words that are not options are ignored wherever they stand; a
        // lone "-" is such a word, and "--" ends the options.
        {{"anything", "-", "else"}, "", ""},
        {{"word", "--version"}, "2", ""},
        {{"--", "--x", "-h"}, "", ""},
        {{"--help"}, "1", ""},
        {{"-h", "-V"}, "1 2", ""},
        {{"-hV"}, "1 2", ""},
        // Abbreviations, unless ambiguous; a whole name wins over a longer one.
        {{"--he"}, "1", ""},
        {{"--v"}, "2", ""},
        {{"--out"}, "6", ""},
        {{"--outp", "x"}, "5=x", ""},
        {{"--d"}, "", "option '--d' is ambiguous; possibilities: '--door' '--debug'"},
        {{"--o=x"}, "", "option '--o=x' is ambiguous; possibilities: '--output' '--out'"},
        // Arguments: after '=' or as the next word, whatever it looks like.
        {{"--door=/bbs/door.sys"}, "3=/bbs/door.sys", ""},
        {{"--door", "/bbs/door.sys"}, "3=/bbs/door.sys", ""},
        {{"--door="}, "3=", ""},
        {{"--door", "--help"}, "3=--help", ""},
        {{"--door"}, "", "option '--door' requires an argument"},
        {{"-d3"}, "4=3", ""},
        {{"-d", "3"}, "4=3", ""},
        {{"-Vd3", "-h"}, "2 4=3 1", ""},
        {{"-d"}, "", "option requires an argument -- 'd'"},
        {{"--help=yes"}, "", "option '--help' doesn't allow an argument"},
        // Unknown options; reading stops at the first mistake.
        {{"--x"}, "", "unrecognized option '--x'"},
        {{"--x=1"}, "", "unrecognized option '--x=1'"},
        {{"---"}, "", "unrecognized option '---'"},
        {{"-x"}, "", "invalid option -- 'x'"},
        {{"-hx", "-V"}, "1", "invalid option -- 'x'"},
        {{"--help", "--x", "-V"}, "1", "unrecognized option '--x'"},
        {{"--x", "--help"}, "", "unrecognized option '--x'"},
    };
    for (const Case& test : cases) {
        std::vector<const char*> argv = {"zov-net"};
        argv.insert(argv.end(), test.words.begin(), test.words.end());
        std::string shown;
        for (const char* word : test.words)
            shown += std::string(" ") + word;
        CommandLine line = parse_command_line(options, static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(describe(line.options), test.read) << "words:" << shown;
        EXPECT_EQ(line.error, test.error) << "words:" << shown;
    }
}

TEST(CommandLineReader, HelpListsEveryRowInOneAlignedColumn)
{
    EXPECT_EQ(describe_options(options),
              "  -h, --help         display this help and exit\n"
              "  -V, --version      output version information and exit\n"
              "      --door=PATH    run as a door\n"
              "  -d, --debug=LEVEL  say more\n"
              "  -o, --output=DIR   write there\n"
              "      --out          a name that begins another\n");
}

// A description past the 79th column goes on in the next line, from the
// same column, broken between words.
TEST(CommandLineReader, HelpWrapsALongDescriptionBetweenWords)
{
    constexpr OptionRow long_row[] = {
        {"outbound", 0, "DIR",
         "the mailer's outbound folder for its own zone, which must be a writable directory", 1},
    };
    EXPECT_EQ(describe_options(long_row),
              "      --outbound=DIR  the mailer's outbound folder for its own zone, which must\n"
              "                      be a writable directory\n");
}

} // namespace
