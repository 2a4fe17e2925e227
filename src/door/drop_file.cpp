// The drop-file reader: door32.sys (DOOR32 revision 1, 11 lines) and
// DOOR.SYS (52 lines, or the older 31), one field per line, lines ending in
// CR LF or LF. Only the lines the door uses are read and checked; a field
// with a control byte, an absurd length or a value out of its range refuses
// the whole file with one line naming the line and the field.
#include "door/door.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

namespace {

enum class Field : uint8_t {
    comm_type,
    comm_handle,
    baud,
    bbs_id,
    real_name,
    handle,
    minutes_left,
    emulation,
    node,
    com_port,
    graphics,
    page_length,
};

// One line the door reads: its number (from 1), what it holds, and whether
// a file without it is refused.
struct LineRule {
    int line;
    Field field;
    std::string_view label;
    bool required;
};

constexpr LineRule door32_lines[] = {
    {1, Field::comm_type, "comm type", true},
    {2, Field::comm_handle, "comm or socket handle", true},
    {3, Field::baud, "baud rate", true},
    {4, Field::bbs_id, "BBS software", true},
    {6, Field::real_name, "caller's real name", true},
    {7, Field::handle, "caller's handle", true},
    {9, Field::minutes_left, "minutes left", true},
    {10, Field::emulation, "emulation", true},
    {11, Field::node, "node number", true},
};

constexpr LineRule door_sys_lines[] = {
    {1, Field::com_port, "comm port", true},
    {2, Field::baud, "baud rate", true},
    {4, Field::node, "node number", true},
    {10, Field::real_name, "caller's name", true},
    {19, Field::minutes_left, "minutes left", true},
    {20, Field::graphics, "graphics mode", true},
    {21, Field::page_length, "page length", true},
    {36, Field::handle, "caller's alias", false}, // only in the 52-line form
};

// The values a numeric field may take.
struct NumberRange {
    Field field;
    long lowest;
    long highest;
};

constexpr long highest_handle = 1048575; // above any descriptor limit
constexpr long highest_baud = 999999999;
constexpr long highest_minutes = 999999;
constexpr long highest_emulation = 4; // 0 ASCII, 1 ANSI, 2 Avatar, 3 RIP, 4 Max Graphics
constexpr long highest_com_port = 255;
constexpr long highest_page_length = 255;
constexpr long door32_comm_telnet = 2;

constexpr NumberRange number_ranges[] = {
    {Field::comm_type, 0, door32_comm_telnet},
    // A negative handle means none: the BBS bridges the caller to standard
    // I/O (ENiGMA's door32.sys always says -1).
    {Field::comm_handle, -highest_handle, highest_handle},
    {Field::baud, 0, highest_baud},
    {Field::minutes_left, 0, highest_minutes},
    {Field::emulation, 0, highest_emulation},
    {Field::node, 0, highest_node_number},
    {Field::com_port, 0, highest_com_port},
    {Field::page_length, 0, highest_page_length},
};

// More digits than this cannot be in any range above.
constexpr size_t longest_number = 9;

constexpr std::string_view door32_name = "door32.sys";
constexpr std::string_view door_sys_name = "door.sys";

std::string_view kind_name(DropFileKind kind)
{
    return kind == DropFileKind::door32 ? "door32.sys" : "DOOR.SYS";
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

std::string_view trim_spaces(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// The lines of the file, each without its CR LF or LF.
std::vector<std::string_view> split_lines(std::string_view content)
{
    std::vector<std::string_view> lines;
    while (!content.empty()) {
        size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        content.remove_prefix(end + 1);
    }
    return lines;
}

const NumberRange* range_of(Field field)
{
    for (const NumberRange& range : number_ranges)
        if (range.field == field) return &range;
    return nullptr;
}

// Reads a decimal number of the field's range; an empty text when it is one.
std::string read_number(std::string_view text, const NumberRange& range, long& value)
{
    if (text.empty()) return "is empty";
    bool negative = range.lowest < 0 && text.front() == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty()) return "is not a number";
    if (text.size() > longest_number) return "is not a number in its range";
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return "is not a number";
        value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    if (value < range.lowest || value > range.highest)
        return "is out of range (" + std::to_string(range.lowest) + " to " +
               std::to_string(range.highest) + ")";
    return {};
}

// The port of a DOOR.SYS "COMn:" (the colon may be left out).
std::string read_com_port(std::string_view text, long& port)
{
    constexpr std::string_view prefix = "com";
    if (text.size() < prefix.size() || !equal_ignoring_case(text.substr(0, prefix.size()), prefix))
        return "is not COMn:";
    text.remove_prefix(prefix.size());
    if (!text.empty() && text.back() == ':') text.remove_suffix(1);
    std::string problem = read_number(text, *range_of(Field::com_port), port);
    return problem.empty() ? problem : "is not COMn:";
}

std::string read_graphics(std::string_view text, bool& graphics)
{
    // GR colour graphics, NG none, 7E a caller on 7 bits with even parity.
    constexpr std::string_view modes[] = {"GR", "NG", "7E"};
    for (std::string_view mode : modes)
        if (equal_ignoring_case(text, mode)) {
            graphics = mode == "GR";
            return {};
        }
    return "is not GR, NG or 7E";
}

// Stores one checked field in the record; an empty text when it is good.
std::string store_field(Field field, std::string_view text, DropFile& file)
{
    long number = 0;
    std::string problem;
    switch (field) {
    case Field::bbs_id:
        file.bbs_id = text;
        return {};
    case Field::real_name:
        if (text.empty()) return "is empty";
        file.real_name = text;
        return {};
    case Field::handle:
        file.handle = text;
        return {};
    case Field::com_port:
        problem = read_com_port(text, number);
        file.com_port = int(number);
        file.comm = number == 0 ? DropComm::local : DropComm::standard_io;
        return problem;
    case Field::graphics:
        problem = read_graphics(text, file.graphics);
        file.emulation = file.graphics ? DropEmulation::ansi : DropEmulation::ascii;
        return problem;
    default:
        break;
    }
    problem = read_number(text, *range_of(field), number);
    if (!problem.empty()) return problem;
    switch (field) {
    case Field::comm_type:
        file.comm = number == 0   ? DropComm::local
                    : number == 1 ? DropComm::serial
                                  : DropComm::telnet;
        break;
    case Field::comm_handle:
        file.comm_handle = number < 0 ? -1 : int(number);
        break;
    case Field::baud:
        file.baud = number;
        break;
    case Field::minutes_left:
        file.minutes_left = int(number);
        break;
    case Field::emulation:
        file.emulation = number == 0 ? DropEmulation::ascii : DropEmulation::ansi;
        break;
    case Field::node:
        file.node = int(number);
        break;
    case Field::page_length:
        file.page_length = int(number);
        break;
    default:
        break;
    }
    return {};
}

// Why a field's raw text cannot be taken at all, or an empty text.
std::string raw_field_problem(std::string_view text)
{
    if (text.size() > longest_drop_field)
        return "is longer than " + std::to_string(longest_drop_field) + " characters";
    for (unsigned char c : text)
        if (c < ' ' || c == 0x7f)
            return "holds a control character (code " + std::to_string(c) + ")";
    return {};
}

DropFileResult refuse(std::string text)
{
    DropFileResult result;
    result.error = std::move(text);
    return result;
}

} // namespace

bool drop_file_kind_of(std::string_view path, DropFileKind& kind)
{
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (equal_ignoring_case(name, door32_name)) {
        kind = DropFileKind::door32;
        return true;
    }
    if (equal_ignoring_case(name, door_sys_name)) {
        kind = DropFileKind::door_sys;
        return true;
    }
    return false;
}

DropFileResult parse_drop_file(DropFileKind kind, std::string_view content)
{
    std::string_view name = kind_name(kind);
    if (content.size() > longest_drop_file)
        return refuse(std::string(name) + ": larger than " + std::to_string(longest_drop_file) +
                      " bytes, not a drop file");
    std::vector<std::string_view> lines = split_lines(content);
    DropFileResult result;
    result.file.kind = kind;
    if (kind == DropFileKind::door_sys) result.file.emulation = DropEmulation::ascii;
    std::span<const LineRule> rules = kind == DropFileKind::door32
                                          ? std::span<const LineRule>(door32_lines)
                                          : std::span<const LineRule>(door_sys_lines);
    for (const LineRule& rule : rules) {
        std::string line =
            "line " + std::to_string(rule.line) + " (" + std::string(rule.label) + ")";
        if (size_t(rule.line) > lines.size()) {
            if (!rule.required) continue;
            return refuse(std::string(name) + ": ends after " + std::to_string(lines.size()) +
                          " lines; " + line + " is missing");
        }
        std::string_view raw = lines[size_t(rule.line) - 1];
        std::string problem = raw_field_problem(raw);
        if (problem.empty()) problem = store_field(rule.field, trim_spaces(raw), result.file);
        if (!problem.empty()) return refuse(std::string(name) + ", " + line + " " + problem);
    }
    result.ok = true;
    return result;
}

DropFileResult read_drop_file(const std::string& path)
{
    DropFileKind kind{};
    if (!drop_file_kind_of(path, kind))
        return refuse(path + ": a drop file is named door32.sys or DOOR.SYS");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return refuse(path + ": cannot be opened (" + std::strerror(errno) + ")");
    // Only a plain file: a pipe or a device could keep the read waiting.
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return refuse(path + ": not a plain file");
    }
    std::string content(longest_drop_file + 1, '\0');
    size_t length = 0;
    while (length < content.size()) {
        ssize_t got = read(fd, content.data() + length, content.size() - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int error = errno;
            close(fd);
            return refuse(path + ": cannot be read (" + std::strerror(error) + ")");
        }
        if (got == 0) break;
        length += size_t(got);
    }
    close(fd);
    content.resize(length);
    return parse_drop_file(kind, content);
}
