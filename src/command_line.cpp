// The command line: a table of options, a GNU-style reader over it, and the
// program's own --help and --version, which run before anything touches the
// terminal.
#include "command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::string_view program_name = "zov-net";
constexpr std::string_view end_of_options = "--";
constexpr size_t description_gap = 2;

enum ProgramOption : int {
    option_help,
    option_version,
    option_door,
    option_output,
    option_log,
    option_idle,
    option_ansi_music,
};

constexpr OptionRow program_options[] = {
    {"door", 0, "PATH", "run as a BBS door for the caller the drop file PATH names", option_door},
    {"output", 0, "DIR", "door: each caller's ZOV-NET.APP in a new folder under DIR",
     option_output},
    {"log", 0, "FILE", "door: append one line per call to FILE", option_log},
    {"idle", 0, "MINUTES", "door: end a call after MINUTES without a key (default 5)", option_idle},
    {"ansi-music", 0, "", "door: send the melody to the caller as ANSI music", option_ansi_music},
    {"help", 'h', "", "display this help and exit", option_help},
    {"version", 'V', "", "output version information and exit", option_version},
};

constexpr std::string_view usage_head =
    "Usage: zov-net [OPTION]...\n"
    "Apply for membership of ZOV-Net, the echomail network for musicians,\n"
    "recording and broadcast people.\n"
    "\n"
    "Run it in an 80x24 (or larger) terminal. It shows the network's\n"
    "information screens, asks 21 questions and, when you agree to the rules,\n"
    "writes your application to the file ZOV-NET.APP in the current directory.\n"
    "The answers may also come from a file: zov-net < answers.txt\n"
    "\n";

constexpr std::string_view usage_tail =
    "\n"
    "Exit status: 0 when the application was saved or declined, 1 after an\n"
    "error report, 2 for a command line it does not understand, 130 after\n"
    "Ctrl+Break.\n";

constexpr std::string_view version_text =
    "zov-net " ZOV_VERSION "\n"
    "Copyright (C) 2026 the ZOV-Net developers\n"
    "License Expat (MIT): <https://spdx.org/licenses/MIT.html>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

std::string quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

// The rows whose long name is the given name or, when none is, begins with it.
std::vector<const OptionRow*> matching_rows(std::span<const OptionRow> table, std::string_view name)
{
    std::vector<const OptionRow*> found;
    for (const OptionRow& row : table) {
        if (row.long_name == name) return {&row};
        if (row.long_name.starts_with(name)) found.push_back(&row);
    }
    return found;
}

// Reads the long option in argv[index], and its argument from the next
// word when it takes one and gave none after '='; index ends on the last
// word used. False after a mistake, which is then in line.error.
bool read_long_option(std::span<const OptionRow> table, int argc, const char* const* argv,
                      int& index, CommandLine& line)
{
    std::string_view word = argv[index];
    std::string_view text = word.substr(end_of_options.size());
    size_t equals = text.find('=');
    std::string_view name = text.substr(0, equals);
    std::vector<const OptionRow*> rows = matching_rows(table, name);
    if (rows.empty()) {
        line.error = "unrecognized option " + quoted(word);
        return false;
    }
    if (rows.size() > 1) {
        line.error = "option " + quoted(word) + " is ambiguous; possibilities:";
        for (const OptionRow* row : rows)
            line.error += " " + quoted(std::string(end_of_options) + std::string(row->long_name));
        return false;
    }
    const OptionRow& row = *rows.front();
    std::string full_name = std::string(end_of_options) + std::string(row.long_name);
    if (row.argument.empty()) {
        if (equals != std::string_view::npos) {
            line.error = "option " + quoted(full_name) + " doesn't allow an argument";
            return false;
        }
        line.options.push_back({row.id, {}});
        return true;
    }
    if (equals != std::string_view::npos) {
        line.options.push_back({row.id, text.substr(equals + 1)});
        return true;
    }
    if (index + 1 >= argc) {
        line.error = "option " + quoted(full_name) + " requires an argument";
        return false;
    }
    line.options.push_back({row.id, argv[++index]});
    return true;
}

// Reads a cluster of short options (-hV); an option with an argument takes
// the rest of the word, or the next word when the rest is empty.
bool read_short_options(std::span<const OptionRow> table, int argc, const char* const* argv,
                        int& index, CommandLine& line)
{
    std::string_view word = argv[index];
    for (size_t at = 1; at < word.size(); ++at) {
        char letter = word[at];
        auto row = std::find_if(table.begin(), table.end(), [&](const OptionRow& option) {
            return option.short_name == letter;
        });
        if (row == table.end()) {
            line.error = "invalid option -- " + quoted(std::string_view(&word[at], 1));
            return false;
        }
        if (row->argument.empty()) {
            line.options.push_back({row->id, {}});
            continue;
        }
        if (at + 1 < word.size()) {
            line.options.push_back({row->id, word.substr(at + 1)});
            return true;
        }
        if (index + 1 >= argc) {
            line.error = "option requires an argument -- " + quoted(std::string_view(&letter, 1));
            return false;
        }
        line.options.push_back({row->id, argv[++index]});
        return true;
    }
    return true;
}

// The left column of an option in --help: "-h, --help" or "    --name=ARG".
std::string option_label(const OptionRow& row)
{
    std::string label = row.short_name != 0 ? std::string{'-', row.short_name, ','} : "   ";
    label += " --" + std::string(row.long_name);
    if (!row.argument.empty()) label += "=" + std::string(row.argument);
    return label;
}

// Writes the text to standard output; a write that fails (a full disk, a
// closed pipe) is reported and ends with a failure status, as GNU tools do.
int print_to_standard_output(std::string_view text)
{
    bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) written = false;
    if (written) return EXIT_SUCCESS;
    int error = errno;
    std::fprintf(stderr, "%.*s: write error: %s\n", static_cast<int>(program_name.size()),
                 program_name.data(), std::strerror(error));
    return EXIT_FAILURE;
}

int report_usage_error(const std::string& error)
{
    std::string text = std::string(program_name) + ": " + error + "\nTry '" +
                       std::string(program_name) + " --help' for more information.\n";
    std::fputs(text.c_str(), stderr);
    return exit_usage_error;
}

} // namespace

CommandLine parse_command_line(std::span<const OptionRow> table, int argc, const char* const* argv)
{
    CommandLine line;
    for (int index = 1; index < argc; ++index) {
        std::string_view word = argv[index];
        if (word == end_of_options) break;
        // A lone "-" is an ordinary word, as for every GNU tool.
        if (word.size() < 2 || word[0] != '-') continue;
        bool read = word.starts_with(end_of_options)
                        ? read_long_option(table, argc, argv, index, line)
                        : read_short_options(table, argc, argv, index, line);
        if (!read) break;
    }
    return line;
}

std::string describe_options(std::span<const OptionRow> table)
{
    size_t width = 0;
    for (const OptionRow& row : table)
        width = std::max(width, option_label(row).size());
    std::string text;
    for (const OptionRow& row : table) {
        std::string label = option_label(row);
        text += "  " + label + std::string(width - label.size() + description_gap, ' ');
        text += std::string(row.description) + "\n";
    }
    return text;
}

// Options act in the order given, so the first of --help, --version and a
// mistake decides; without an exit status the program runs with the values.
ProgramOptions take_command_line(int argc, const char* const* argv)
{
    CommandLine line = parse_command_line(program_options, argc, argv);
    ProgramOptions options;
    for (const GivenOption& option : line.options) {
        switch (option.id) {
        case option_help:
            options.exit_status = print_to_standard_output(std::string(usage_head) +
                                                           describe_options(program_options) +
                                                           std::string(usage_tail));
            return options;
        case option_version:
            options.exit_status = print_to_standard_output(version_text);
            return options;
        case option_door:
            options.door.requested = true;
            options.door.drop_file_path = std::string(option.argument);
            break;
        case option_output:
            options.door.output_directory = std::string(option.argument);
            break;
        case option_log:
            options.door.log_path = std::string(option.argument);
            break;
        case option_idle:
            if (!parse_idle_minutes(option.argument, options.door.idle_limit_ms)) {
                options.exit_status = report_usage_error("invalid argument " +
                                                         quoted(option.argument) + " for '--idle'");
                return options;
            }
            break;
        case option_ansi_music:
            options.door.ansi_music = true;
            break;
        }
    }
    if (!line.error.empty()) {
        options.exit_status = report_usage_error(line.error);
        return options;
    }
    // The session's options mean nothing at the local terminal.
    if (!options.door.requested) {
        for (const GivenOption& option : line.options) {
            if (option.id < option_output) continue;
            const OptionRow* row =
                std::find_if(std::begin(program_options), std::end(program_options),
                             [&](const OptionRow& candidate) { return candidate.id == option.id; });
            std::string name = std::string(end_of_options) + std::string(row->long_name);
            options.exit_status =
                report_usage_error("option " + quoted(name) + " is for door mode (--door PATH)");
            return options;
        }
    }
    return options;
}
