// The message's text: the control lines a netmail carries (addresses with
// zones and points, a unique identifier, the program, the time zone, the
// character set), the application's lines, and the Via line of this system.
#include "netmail/netmail.h"

#include <cstdio>

namespace {

constexpr char control_byte = '\x01';
constexpr char line_end = '\r';
constexpr std::string_view program_identity = "zov-net " ZOV_VERSION;
// The application file's bytes are the PC's character set, level 2.
constexpr std::string_view character_set = "CP437 2";
constexpr std::string_view month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view visible_zero = "^@";
constexpr std::string_view visible_control = "^A";
constexpr int minutes_per_hour = 60;

std::string control_line(std::string_view keyword, std::string_view value)
{
    std::string line(1, control_byte);
    line += keyword;
    line += value;
    line += line_end;
    return line;
}

// zone:net/node without the point, as INTL names both ends.
std::string three_part(const NodeAddress& address)
{
    NodeAddress node = address;
    node.point = 0;
    return format_node_address(node);
}

std::string two_digits(int value)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02u", static_cast<unsigned>(value) % 100);
    return text;
}

// "@YYYYMMDD.HHMMSS.UTC", the Via line's moment.
std::string via_moment(time_t when)
{
    struct tm utc {};
    gmtime_r(&when, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "@%04d%02d%02d.%02d%02d%02d.UTC", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

} // namespace

std::string message_date_time(const struct tm& local)
{
    std::string text = two_digits(local.tm_mday) + " ";
    text += month_names[static_cast<size_t>(local.tm_mon) % std::size(month_names)];
    text += " " + two_digits(local.tm_year) + "  " + two_digits(local.tm_hour) + ":" +
            two_digits(local.tm_min) + ":" + two_digits(local.tm_sec);
    return text;
}

std::string utc_offset_text(int minutes)
{
    std::string text = minutes < 0 ? "-" : "";
    int size = minutes < 0 ? -minutes : minutes;
    return text + two_digits(size / minutes_per_hour) + two_digits(size % minutes_per_hour);
}

std::string visible_message_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool line_start = true;
    for (size_t at = 0; at < text.size(); ++at) {
        char byte = text[at];
        if (byte == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
        if (byte == '\r' || byte == '\n') {
            out += line_end;
            line_start = true;
            continue;
        }
        if (byte == '\0')
            out += visible_zero;
        else if (byte == control_byte && line_start)
            out += visible_control;
        else
            out += byte;
        line_start = false;
    }
    return out;
}

std::string header_field(std::string_view text, size_t field_size, std::string_view fallback)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    std::string field;
    for (char byte : text) {
        if (byte == '\0')
            field += visible_zero;
        else
            field += byte;
    }
    if (field.size() >= field_size) field.resize(field_size - 1);
    while (!field.empty() && field.back() == ' ')
        field.pop_back();
    if (field.empty()) field = fallback;
    return field;
}

std::string message_id(const NodeAddress& origin, uint32_t serial)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(serial));
    return format_node_address(origin) + " " + text;
}

std::string compose_message_text(const MessageEnvelope& envelope, std::string_view body)
{
    const NodeAddress& from = envelope.origin;
    const NodeAddress& to = envelope.destination;
    std::string text = control_line("INTL ", three_part(to) + " " + three_part(from));
    if (from.point != 0) text += control_line("FMPT ", std::to_string(from.point));
    if (to.point != 0) text += control_line("TOPT ", std::to_string(to.point));
    text += control_line("MSGID: ", message_id(from, envelope.serial));
    text += control_line("PID: ", program_identity);
    text += control_line("TZUTC: ", utc_offset_text(envelope.utc_offset_minutes));
    text += control_line("CHRS: ", character_set);
    std::string lines = visible_message_text(body);
    text += lines;
    if (!lines.empty() && lines.back() != line_end) text += line_end;
    text += control_line("Via ", format_node_address(from) + " " + via_moment(envelope.when) + " " +
                                     std::string(program_identity));
    return text;
}
