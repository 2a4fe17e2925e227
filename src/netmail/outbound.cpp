// The BinkleyTerm Style Outbound: the node's folder and file names by zone,
// point and flavour, the message made for a letter, and the queuing of it
// under the node's busy flag: an attach's spooled copy and flow file, then
// the packet, made new or with the message added.
#include "netmail/netmail_internal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

NetmailSettings netmail_settings;

namespace {

struct FlavourName {
    std::string_view word;
    Flavour flavour;
    char packet_letter; // NNNNFFFF.?ut
    char flow_letter;   // NNNNFFFF.?lo
};

constexpr FlavourName flavour_names[] = {
    {"normal", Flavour::normal, 'o', 'f'},
    {"crash", Flavour::crash, 'c', 'c'},
    {"direct", Flavour::direct, 'd', 'd'},
    {"hold", Flavour::hold, 'h', 'h'},
};

// Zones above this get four hex digits in their folder's extension.
constexpr uint16_t highest_three_digit_zone = 0xFFF;
constexpr std::string_view application_subject = "ZOV-Net membership application";
constexpr std::string_view fallback_from_name = "ZOV-Net Applicant";
constexpr std::string_view fallback_to_name = "Coordinator";

const FlavourName& name_of(Flavour flavour)
{
    return flavour_names[static_cast<size_t>(flavour)];
}

// The packet's bytes before and after the messages.
struct MadeMessage {
    std::string bytes;
    std::string header;
};

PacketTime packet_time_of(const struct tm& local)
{
    return {static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon),
            static_cast<uint16_t>(local.tm_mday),        static_cast<uint16_t>(local.tm_hour),
            static_cast<uint16_t>(local.tm_min),         static_cast<uint16_t>(local.tm_sec)};
}

// The program's version, major and minor, for the packet's revision bytes.
void version_parts(uint8_t& major, uint8_t& minor)
{
    std::string_view version = ZOV_VERSION;
    unsigned first = 0;
    unsigned second = 0;
    auto [end, problem] = std::from_chars(version.data(), version.data() + version.size(), first);
    if (problem == std::errc() && end != version.data() + version.size() && *end == '.')
        std::from_chars(end + 1, version.data() + version.size(), second);
    major = static_cast<uint8_t>(first);
    minor = static_cast<uint8_t>(second);
}

// The body of an attach's message: the application travels as the file.
std::string attach_body(const NetmailLetter& letter, const std::string& spooled_name)
{
    return "The ZOV-Net membership application of " +
           header_field(letter.from_name, longest_user_name, fallback_from_name) +
           " is attached as the file " + spooled_name + ".\r";
}

// The packet with the message added: a new packet, or the old one with its
// terminator replaced by the message and a new terminator.
bool packet_with_message(const std::string& path, const MadeMessage& message, std::string& bytes,
                         std::string& error)
{
    std::string old;
    if (!read_bounded_file(path, longest_packet_added_to, old, error)) {
        if (!error.empty()) return false;
        bytes = message.header + message.bytes + std::string(packet_terminator);
        return true;
    }
    ReadPacket packet = read_packet(old);
    if (!packet.ok) {
        error = path + " cannot be added to: it " + packet.error;
        return false;
    }
    bytes =
        old.substr(0, packet.terminator_offset) + message.bytes + std::string(packet_terminator);
    return true;
}

// The flow file with one more line: the spooled file, removed once sent.
bool flow_with_file(const std::string& path, const std::string& file, std::string& bytes,
                    std::string& error)
{
    std::string old;
    if (!read_bounded_file(path, longest_packet_added_to, old, error) && !error.empty())
        return false;
    bool crlf = old.find("\r\n") != std::string::npos;
    bytes = old;
    if (!bytes.empty() && bytes.back() != '\n') bytes += crlf ? "\r\n" : "\n";
    bytes += "^" + file + (crlf ? "\r\n" : "\n");
    return true;
}

// The names of a folder's entries.
std::vector<std::string> folder_entries(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return names;
    while (const dirent* entry = readdir(listing))
        names.emplace_back(entry->d_name);
    closedir(listing);
    return names;
}

bool is_flow_file_name(std::string_view name)
{
    return name.size() == 12 && name[8] == '.' && name.ends_with("lo");
}

// Every path that a flow file of the outbound names: the default zone's
// folder, the other zones' siblings and their points' folders.
void collect_flow_lines(const std::string& outbound, std::vector<std::string>& named)
{
    std::string parent = parent_of(outbound);
    std::string base = base_name(outbound);
    std::vector<std::string> folders;
    for (const std::string& name : folder_entries(parent))
        if (name == base || (name.starts_with(base + ".") && name.size() <= base.size() + 5))
            folders.push_back(parent + "/" + name);
    for (size_t index = 0; index < folders.size(); ++index) {
        for (const std::string& name : folder_entries(folders[index])) {
            std::string path = folders[index] + "/" + name;
            if (name.ends_with(".pnt")) folders.push_back(path);
            if (!is_flow_file_name(name)) continue;
            std::string bytes;
            std::string error;
            read_bounded_file(path, longest_packet_added_to, bytes, error);
            size_t start = 0;
            while (start < bytes.size()) {
                size_t end = bytes.find('\n', start);
                if (end == std::string::npos) end = bytes.size();
                std::string line = bytes.substr(start, end - start);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty() && (line[0] == '^' || line[0] == '#' || line[0] == '~'))
                    line.erase(0, 1);
                named.push_back(line);
                start = end + 1;
            }
        }
    }
}

// Removes spooled copies that no flow file names once they are older than
// the stale bound: a run killed between spooling a copy and naming it left
// them, and no mailer would ever send them. A copy being queued now is
// named within moments, and one waiting to be sent is named.
void remove_orphaned_copies(const std::string& outbound)
{
    std::string folder = outbound + "/" + std::string(attach_folder_name);
    std::vector<std::string> entries = folder_entries(folder);
    if (entries.empty()) return;
    std::vector<std::string> named;
    collect_flow_lines(outbound, named);
    time_t now = time(nullptr);
    for (const std::string& name : entries) {
        std::string path = folder + "/" + name;
        struct stat status {};
        if (name.starts_with('.') || lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        if (static_cast<int64_t>(now) - static_cast<int64_t>(status.st_mtime) <=
            stale_busy_age_seconds)
            continue;
        if (std::find(named.begin(), named.end(), path) == named.end()) unlink(path.c_str());
    }
}

// Keeps the flow file as it is under a second name (kept stays empty when
// there is none), so that it can be put back; false when it cannot be kept.
bool keep_flow(const std::string& flow_path, std::string& kept, std::string& error)
{
    kept = temporary_name(parent_of(flow_path), "flo");
    if (link(flow_path.c_str(), kept.c_str()) == 0) return true;
    int failure = errno;
    kept.clear();
    if (failure == ENOENT) return true;
    error = "cannot keep " + flow_path + ": " + cause_of(failure);
    return false;
}

// The flow file as it was before this message, by a rename that needs no
// room on the disk; false when it could not be put back.
bool restore_flow(const std::string& flow_path, const std::string& kept)
{
    if (kept.empty()) return unlink(flow_path.c_str()) == 0;
    return rename(kept.c_str(), flow_path.c_str()) == 0;
}

// The node's files written under its flag: an attach's flow file first, so
// that a message announcing a file never arrives without the file, and put
// back as it was when the message cannot follow, so that the file is never
// sent without its message either.
bool write_node_files(const NetmailSettings& settings, const std::string& folder,
                      const MadeMessage& message, const std::string& spooled, QueueResult& result,
                      bool& flow_written)
{
    std::string stem = folder + "/" + node_file_stem(settings.to);
    const FlavourName& names = name_of(settings.flavour);
    std::string flow_path = stem + "." + names.flow_letter + "lo";
    std::string kept_flow;
    if (settings.attach) {
        std::string flow;
        if (!flow_with_file(flow_path, spooled, flow, result.error)) return false;
        if (!keep_flow(flow_path, kept_flow, result.error)) return false;
        if (!replace_file(flow_path, flow, result.error)) {
            if (!kept_flow.empty()) unlink(kept_flow.c_str());
            return false;
        }
        flow_written = true;
    }
    std::string packet_path = stem + "." + names.packet_letter + "ut";
    std::string packet;
    if (!packet_with_message(packet_path, message, packet, result.error) ||
        !replace_file(packet_path, packet, result.error)) {
        if (flow_written && restore_flow(flow_path, kept_flow)) flow_written = false;
        return false;
    }
    if (!kept_flow.empty()) unlink(kept_flow.c_str());
    result.file = packet_path;
    return true;
}

// The folders from the outbound down to the node's.
bool ensure_node_folder(const NetmailSettings& settings, std::string& folder, std::string& error)
{
    NodeAddress node = settings.to;
    node.point = 0;
    std::string zone_folder = node_directory(settings.outbound, settings.from.zone, node);
    if (!ensure_folder(zone_folder, error)) return false;
    folder = node_directory(settings.outbound, settings.from.zone, settings.to);
    return folder == zone_folder || ensure_folder(folder, error);
}

// An attach's copy of the file, whole, in the outbound's spool folder.
bool spool_attachment(const NetmailSettings& settings, const NetmailLetter& letter, uint32_t serial,
                      std::string& spooled, std::string& error)
{
    std::string folder = settings.outbound + "/" + std::string(attach_folder_name);
    if (!ensure_folder(folder, error)) return false;
    remove_dead_leftovers(folder);
    spooled = folder + "/" + hex_digits(serial, 8) + ".app";
    return replace_file(spooled, letter.file_bytes, error);
}

} // namespace

std::optional<Flavour> parse_flavour(std::string_view word)
{
    for (const FlavourName& name : flavour_names)
        if (name.word == word) return name.flavour;
    return {};
}

char packet_letter(Flavour flavour)
{
    return name_of(flavour).packet_letter;
}

char flow_letter(Flavour flavour)
{
    return name_of(flavour).flow_letter;
}

std::string node_directory(std::string_view outbound, uint16_t default_zone,
                           const NodeAddress& node)
{
    std::string folder(outbound);
    if (node.zone != default_zone)
        folder += "." + hex_digits(node.zone, node.zone > highest_three_digit_zone ? 4 : 3);
    if (node.point != 0)
        folder += "/" + hex_digits(node.net, 4) + hex_digits(node.node, 4) + ".pnt";
    return folder;
}

std::string node_file_stem(const NodeAddress& node)
{
    if (node.point != 0) return "0000" + hex_digits(node.point, 4);
    return hex_digits(node.net, 4) + hex_digits(node.node, 4);
}

NetmailMessage make_netmail_message(const NetmailSettings& settings, const NetmailLetter& letter,
                                    uint32_t serial, time_t now, const std::string& spooled_name)
{
    struct tm local {};
    localtime_r(&now, &local);
    MessageEnvelope envelope{settings.from, settings.to, serial, now,
                             static_cast<int>(local.tm_gmtoff / 60)};
    PackedMessage message;
    message.origin_net = settings.from.net;
    message.origin_node = settings.from.node;
    message.destination_net = settings.to.net;
    message.destination_node = settings.to.node;
    message.attributes = attribute_private;
    if (settings.flavour == Flavour::crash) message.attributes |= attribute_crash;
    if (settings.attach) message.attributes |= attribute_file_attached;
    message.date_time = message_date_time(local);
    message.to_name = header_field(settings.to_name, longest_user_name, fallback_to_name);
    message.from_name = header_field(letter.from_name, longest_user_name, fallback_from_name);
    message.subject = settings.attach ? spooled_name : std::string(application_subject);
    message.text = compose_message_text(
        envelope, settings.attach ? attach_body(letter, spooled_name) : letter.file_bytes);
    PacketHeader header;
    header.origin = settings.from;
    header.destination = settings.to;
    header.time = packet_time_of(local);
    header.password = settings.password;
    version_parts(header.product_major, header.product_minor);
    return {header, message};
}

std::string outbound_problem(const std::string& path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return cause_of(errno);
    if (!S_ISDIR(status.st_mode)) return cause_of(ENOTDIR);
    if (access(path.c_str(), W_OK | X_OK) != 0) return cause_of(errno);
    return "";
}

QueueResult queue_netmail(const NetmailSettings& settings, const NetmailLetter& letter,
                          RetryPause pause)
{
    QueueResult result;
    time_t now = time(nullptr);
    uint32_t serial = 0;
    if (!next_serial(settings.outbound, now, pause, serial, result.error)) return result;
    result.message_id = message_id(settings.from, serial);
    std::string folder;
    if (!ensure_node_folder(settings, folder, result.error)) return result;
    std::string spooled;
    if (settings.attach) {
        if (!spool_attachment(settings, letter, serial, spooled, result.error)) return result;
        result.attachment = spooled;
    }
    NetmailMessage made = make_netmail_message(settings, letter, serial, now, base_name(spooled));
    MadeMessage message{encode_packed_message(made.message), encode_packet_header(made.header)};
    BusyFlag flag;
    flag.path = folder + "/" + node_file_stem(settings.to) + ".bsy";
    if (!claim_busy_flag(flag, pause, result.notes, result.error)) {
        if (!spooled.empty()) unlink(spooled.c_str());
        result.attachment.clear();
        return result;
    }
    remove_dead_leftovers(folder);
    remove_orphaned_copies(settings.outbound);
    bool flow_written = false;
    result.queued = write_node_files(settings, folder, message, spooled, result, flow_written);
    release_busy_flag(flag);
    // Once the flow file names the copy, the mailer sends it: it stays.
    if (flow_written && !result.queued)
        result.notes.push_back("the file " + spooled + " is queued without its message");
    if (!result.queued && !flow_written && !spooled.empty()) {
        unlink(spooled.c_str());
        result.attachment.clear();
    }
    return result;
}

std::string describe_queue_result(const QueueResult& result)
{
    if (!result.queued) return "netmail not queued: " + result.error;
    std::string text = "queued as netmail in " + result.file;
    if (!result.attachment.empty()) text += " with the file " + result.attachment;
    return text + " (MSGID " + result.message_id + ")";
}
