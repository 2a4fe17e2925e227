// The command line, read as GNU tools read theirs: long options (abbreviated
// while unambiguous, with --name=ARG or --name ARG), short options (-x,
// clustered, -xARG or -x ARG), "--" ending the options. Every other word is
// ignored, as the program has always ignored its arguments.
#pragma once

#include "door/door.h"
#include "netmail/netmail.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Exit status of a command line the program does not understand.
constexpr int exit_usage_error = 2;

// One option the program knows. An option with an argument names it in
// argument (shown in --help as --name=ARG); an empty argument takes none.
struct OptionRow {
    std::string_view long_name; // without the leading "--"
    char short_name;            // 0: no short form
    std::string_view argument;
    std::string_view description;
    int id;
};

struct GivenOption {
    int id;
    std::string_view argument; // empty for an option without one
};

// The options in the order given, up to the first mistake, and that mistake
// as GNU getopt words it (without the program's name); empty when none.
struct CommandLine {
    std::vector<GivenOption> options;
    std::vector<std::string_view> operands; // the other words, those after "--" too
    std::string error;
};

// What the command line asks of the run: an exit status when the program
// ends at once (--help, --version, a mistake), else the options' values.
struct ProgramOptions {
    std::optional<int> exit_status;
    DoorOptions door;
    NetmailSettings netmail;
    bool send_netmail = false;              // --send-netmail: queue the files and exit
    std::vector<std::string> netmail_files; // its FILEs
};

// command_line.cpp
CommandLine parse_command_line(std::span<const OptionRow> table, int argc, const char* const* argv);
std::string describe_options(std::span<const OptionRow> table);
ProgramOptions parse_command_line(int argc, const char* const* argv);
// Reports a command-line mistake on standard error as GNU tools do, with the
// pointer to --help; returns the usage error's exit status.
int report_usage_error(const std::string& error);
