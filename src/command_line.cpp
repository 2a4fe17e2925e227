// The command line: a table of options, a GNU-style reader over it, and the
// program's own --help and --version, which run before anything touches the
// terminal.
#include "command_line.h"

#include "flow/network_texts.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::string_view program_name = "zov-net";
constexpr std::string_view end_of_options = "--";
constexpr size_t description_gap = 2;
constexpr size_t label_indent = 2;
// --help's lines fit an 80-column terminal.
constexpr size_t help_width = 79;

enum ProgramOption : int {
    option_help,
    option_version,
    option_door,
    option_inetd,
    option_netmail_from,
    option_outbound,
    option_netmail_to,
    option_packet_password,
    option_flavour,
    option_netmail_attach,
    option_send_netmail,
    // Options from here on are door mode's alone.
    option_output,
    option_log,
    option_idle,
    option_ansi_music,
    option_charset,
    option_time_limit,
};

constexpr OptionRow program_options[] = {
    {"door", 0, "PATH", "run as a BBS door for the drop file PATH's caller", option_door},
    {"inetd", 0, "", "run as a door for the caller on standard input", option_inetd},
    {"output", 0, "DIR", "door: each ZOV-NET.APP in a new folder under DIR", option_output},
    {"log", 0, "FILE", "door: append one line per call to FILE", option_log},
    {"idle", 0, "MINUTES", "door: end a call idle for MINUTES (default 5)", option_idle},
    {"ansi-music", 0, "", "door: send the melody to the caller as ANSI music", option_ansi_music},
    {"charset", 0, "SET", "door: the caller's characters: auto, cp437, utf-8 or ascii",
     option_charset},
    {"netmail-from", 0, "ADDRESS", "queue the application as netmail from ADDRESS",
     option_netmail_from},
    {"outbound", 0, "DIR", "netmail: the mailer's outbound for its own zone", option_outbound},
    {"netmail-to", 0, "ADDRESS", "netmail: to ADDRESS, not the coordinator's node",
     option_netmail_to},
    {"packet-password", 0, "WORD", "netmail: packet password (at most 8 characters)",
     option_packet_password},
    {"flavour", 0, "FLAVOUR", "netmail: normal, crash, direct or hold", option_flavour},
    {"netmail-attach", 0, "", "netmail: send the file as a file attach", option_netmail_attach},
    {"send-netmail", 0, "", "queue the files FILE... as netmail and exit", option_send_netmail},
    {"time-limit", 0, "MINUTES", "inetd: the caller's minutes (default 30)", option_time_limit},
    {"help", 'h', "", "display this help and exit", option_help},
    {"version", 'V', "", "output version information and exit", option_version},
};

constexpr std::string_view usage_head =
    "Usage: zov-net [OPTION]...\n"
    "  or:  zov-net --netmail-from=ADDRESS --outbound=DIR --send-netmail FILE...\n"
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
    "error report, 2 for a command line it does not understand, 3 when a door\n"
    "call ended at its idle limit or the caller's time left, 4 when an\n"
    "application was saved but could not be queued as netmail, 130 after\n"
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

struct CharsetName {
    std::string_view name;
    CallerCharset charset;
};

// The names --charset takes, in any case: ours, and the ones a BBS fills in
// for its caller ("UTF-8", "CP437", "US-ASCII").
constexpr CharsetName charset_names[] = {
    {"auto", CallerCharset::automatic}, {"cp437", CallerCharset::cp437},
    {"utf-8", CallerCharset::utf8},     {"utf8", CallerCharset::utf8},
    {"ascii", CallerCharset::ascii},    {"us-ascii", CallerCharset::ascii},
};

bool same_letters(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool parse_caller_charset(std::string_view text, CallerCharset& charset)
{
    for (const CharsetName& entry : charset_names) {
        if (!same_letters(text, entry.name)) continue;
        charset = entry.charset;
        return true;
    }
    return false;
}

// GNU's words for an argument outside a fixed list, with the list.
std::string invalid_choice(std::string_view argument, std::string_view option)
{
    std::string text = "invalid argument " + quoted(argument) + " for " + quoted(option) +
                       "\nValid arguments are:";
    for (size_t at = 0; at < std::size(charset_names); ++at) {
        bool synonym = at > 0 && charset_names[at].charset == charset_names[at - 1].charset;
        text += synonym ? ", " : "\n  - ";
        text += quoted(charset_names[at].name);
    }
    return text;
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

// A description that would run past the help's width goes on in further
// lines from the same column, broken between words.
std::string wrapped(std::string_view description, size_t column)
{
    std::string text;
    size_t used = column;
    while (!description.empty()) {
        size_t end = description.find(' ');
        std::string_view word = description.substr(0, end);
        if (used > column && used + 1 + word.size() > help_width) {
            text += "\n" + std::string(column, ' ');
            used = column;
        } else if (used > column) {
            text += ' ';
            ++used;
        }
        text += word;
        used += word.size();
        description.remove_prefix(end == std::string_view::npos ? description.size() : end + 1);
    }
    return text;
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

std::string long_name_of(int id)
{
    for (const OptionRow& row : program_options)
        if (row.id == id) return std::string(end_of_options) + std::string(row.long_name);
    return {};
}

// What is wrong with the door options given together, or an empty text: a
// session's options mean nothing at the local terminal, an inetd caller has
// no drop file and needs a folder for the node locks and the applications.
std::string door_mode_mistake(const CommandLine& line, DoorOptions& door)
{
    bool door_file = door.requested;
    door.requested = door_file || door.inetd;
    if (door_file && door.inetd) return "options '--door' and '--inetd' cannot be used together";
    for (const GivenOption& option : line.options) {
        if (option.id == option_time_limit && !door.inetd)
            return "option " + quoted(long_name_of(option.id)) + " is for --inetd";
        if (option.id >= option_output && !door.requested)
            return "option " + quoted(long_name_of(option.id)) +
                   " is for door mode (--door PATH or --inetd)";
    }
    if (door.inetd && door.output_directory.empty()) return "option '--inetd' needs --output DIR";
    return {};
}

bool given(const CommandLine& line, int id)
{
    return std::any_of(line.options.begin(), line.options.end(),
                       [&](const GivenOption& option) { return option.id == id; });
}

// Applies one netmail option's value to the settings; the text of the
// mistake, or empty.
std::string apply_netmail_option(const GivenOption& option, ProgramOptions& options)
{
    NetmailSettings& netmail = options.netmail;
    std::string name = quoted(long_name_of(option.id));
    switch (option.id) {
    case option_netmail_from:
    case option_netmail_to: {
        std::optional<NodeAddress> address = parse_node_address(option.argument);
        if (!address)
            return "invalid node address " + quoted(option.argument) + " for " + name +
                   " (zone:net/node[.point]: zone 1 to 32767, the others 0 to 32767)";
        (option.id == option_netmail_from ? netmail.from : netmail.to) = *address;
        netmail.enabled = netmail.enabled || option.id == option_netmail_from;
        return "";
    }
    case option_outbound:
        netmail.outbound = std::string(option.argument);
        while (netmail.outbound.size() > 1 && netmail.outbound.back() == '/')
            netmail.outbound.pop_back();
        return "";
    case option_packet_password:
        // The password itself is never repeated in a message.
        if (option.argument.size() > packet_password_size)
            return "the packet password of " + name + " is longer than 8 characters";
        for (char c : option.argument)
            if (c <= ' ' || c > '~')
                return "the packet password of " + name + " holds a space or a byte that does " +
                       "not print";
        netmail.password = std::string(option.argument);
        return "";
    case option_flavour: {
        std::optional<Flavour> flavour = parse_flavour(option.argument);
        if (!flavour)
            return "invalid argument " + quoted(option.argument) + " for " + name +
                   " (normal, crash, direct or hold)";
        netmail.flavour = *flavour;
        return "";
    }
    case option_netmail_attach:
        netmail.attach = true;
        return "";
    case option_send_netmail:
        options.send_netmail = true;
        return "";
    }
    return "";
}

// The netmail options together: what each needs, and the outbound usable.
std::string check_netmail_options(const CommandLine& line, ProgramOptions& options)
{
    NetmailSettings& netmail = options.netmail;
    if (!netmail.enabled) {
        for (const GivenOption& option : line.options)
            if (option.id > option_netmail_from && option.id < option_output)
                return "option " + quoted(long_name_of(option.id)) + " needs " +
                       quoted("--netmail-from ADDRESS");
        return "";
    }
    if (!given(line, option_outbound))
        return "option " + quoted("--netmail-from") + " needs " + quoted("--outbound DIR");
    if (!given(line, option_netmail_to))
        netmail.to = *parse_node_address(coordinator_contact.direct_address);
    netmail.to_name = std::string(coordinator_contact.first_name) + " " +
                      std::string(coordinator_contact.last_name);
    std::string problem = outbound_problem(netmail.outbound);
    if (!problem.empty())
        return "cannot use " + quoted(netmail.outbound) + " as the outbound of " +
               quoted("--outbound") + ": " + problem;
    if (!options.send_netmail) return "";
    if (options.door.requested)
        return "option " + quoted("--send-netmail") + " is not for door mode";
    if (line.operands.empty())
        return "option " + quoted("--send-netmail") + " needs at least one FILE";
    for (std::string_view file : line.operands)
        options.netmail_files.emplace_back(file);
    return "";
}

} // namespace

CommandLine parse_command_line(std::span<const OptionRow> table, int argc, const char* const* argv)
{
    CommandLine line;
    for (int index = 1; index < argc; ++index) {
        std::string_view word = argv[index];
        if (word == end_of_options) {
            for (++index; index < argc; ++index)
                line.operands.push_back(argv[index]);
            break;
        }
        // A lone "-" is an ordinary word, as for every GNU tool.
        if (word.size() < 2 || word[0] != '-') {
            line.operands.push_back(word);
            continue;
        }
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
    size_t column = label_indent + width + description_gap;
    std::string text;
    for (const OptionRow& row : table) {
        std::string label = option_label(row);
        text += std::string(label_indent, ' ') + label +
                std::string(width - label.size() + description_gap, ' ');
        text += wrapped(row.description, column) + "\n";
    }
    return text;
}

// Options act in the order given, so the first of --help, --version and a
// mistake decides; without an exit status the program runs with the values.
ProgramOptions parse_command_line(int argc, const char* const* argv)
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
        case option_inetd:
            options.door.inetd = true;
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
        case option_charset:
            if (!parse_caller_charset(option.argument, options.door.charset)) {
                options.exit_status =
                    report_usage_error(invalid_choice(option.argument, "--charset"));
                return options;
            }
            break;
        case option_time_limit:
            if (!parse_time_limit(option.argument, options.door.time_limit_minutes)) {
                options.exit_status = report_usage_error(
                    "invalid argument " + quoted(option.argument) + " for '--time-limit'");
                return options;
            }
            break;
        default: {
            std::string mistake = apply_netmail_option(option, options);
            if (!mistake.empty()) {
                options.exit_status = report_usage_error(mistake);
                return options;
            }
            break;
        }
        }
    }
    if (!line.error.empty()) {
        options.exit_status = report_usage_error(line.error);
        return options;
    }
    if (std::string mistake = door_mode_mistake(line, options.door); !mistake.empty()) {
        options.exit_status = report_usage_error(mistake);
        return options;
    }
    std::string netmail_mistake = check_netmail_options(line, options);
    if (!netmail_mistake.empty()) {
        options.exit_status = report_usage_error(netmail_mistake);
        return options;
    }
    return options;
}

int report_usage_error(const std::string& error)
{
    std::string text = std::string(program_name) + ": " + error + "\nTry '" +
                       std::string(program_name) + " --help' for more information.\n";
    std::fputs(text.c_str(), stderr);
    return exit_usage_error;
}
