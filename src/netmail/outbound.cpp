// The BinkleyTerm Style Outbound: the node's folder and file names, its busy
// flag, the message serial counter, and the packet (with an attach's flow
// file) written so that the mailer, which may pick the files up at any
// moment, only ever finds each of them whole: every file is written under a
// temporary name, synced, renamed over its place, and the folder synced.
#include "netmail/netmail.h"

#include "host/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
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
constexpr mode_t new_file_mode = 0666;
constexpr mode_t new_folder_mode = 0777;
// Temporary names start with a dot and hold the process id, so that no
// mailer takes them for its own and a dead process's leftovers are known.
constexpr std::string_view temporary_prefix = ".zov-net-";
constexpr std::string_view serial_file_name = ".zov-net.serial";
// Attached files are spooled here, in the outbound, until the mailer has
// sent and removed them.
constexpr std::string_view attach_folder_name = "zov-net-files";
constexpr std::string_view application_subject = "ZOV-Net membership application";
constexpr std::string_view fallback_from_name = "ZOV-Net Applicant";
constexpr std::string_view fallback_to_name = "Coordinator";
constexpr size_t longest_busy_flag_read = 64;
constexpr size_t longest_serial_read = 32;

int temporary_count = 0;

std::string cause_of(int error)
{
    return std::strerror(error);
}

std::string hex_digits(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", digits, value);
    return text;
}

const FlavourName& name_of(Flavour flavour)
{
    return flavour_names[static_cast<size_t>(flavour)];
}

std::string parent_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_name(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes a rename or a new name in the folder last across a power cut.
bool sync_folder(const std::string& folder, std::string& error)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + folder + ": " + cause_of(errno);
        return false;
    }
    bool synced = fsync(fd) == 0 || errno == EINVAL;
    int sync_error = errno;
    close(fd);
    if (!synced) error = "cannot sync " + folder + ": " + cause_of(sync_error);
    return synced;
}

// The folder made when missing (its parent synced), or found a folder.
bool ensure_folder(const std::string& folder, std::string& error)
{
    if (mkdir(folder.c_str(), new_folder_mode) == 0) return sync_folder(parent_of(folder), error);
    struct stat status {};
    if (errno == EEXIST && stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return true;
    error = "cannot make the folder " + folder + ": " + cause_of(errno == EEXIST ? ENOTDIR : errno);
    return false;
}

} // namespace

bool read_bounded_file(const std::string& path, size_t limit, std::string& bytes,
                       std::string& error)
{
    bytes.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT) error = "cannot read " + path + ": " + cause_of(errno);
        return false;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = path + " is not a plain file";
        close(fd);
        return false;
    }
    char buffer[65536];
    while (true) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = "cannot read " + path + ": " + cause_of(errno);
            close(fd);
            return false;
        }
        if (got == 0) break;
        if (bytes.size() + static_cast<size_t>(got) > limit) {
            error = path + " is larger than " + std::to_string(limit) + " bytes";
            close(fd);
            return false;
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return true;
}

namespace {

// A name in the folder no other process or call uses.
std::string temporary_name(const std::string& folder, std::string_view kind)
{
    return folder + "/" + std::string(temporary_prefix) + std::to_string(getpid()) + "-" +
           std::to_string(++temporary_count) + "." + std::string(kind);
}

// Puts the bytes at path, whole or not at all: a temporary name beside it,
// written and synced, then renamed over it and the folder synced.
bool replace_file(const std::string& path, std::string_view bytes, std::string& error)
{
    std::string folder = parent_of(path);
    std::string temporary = temporary_name(folder, "tmp");
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
    if (fd < 0) {
        error = "cannot create a file in " + folder + ": " + cause_of(errno);
        return false;
    }
    int slot = remove_on_crash(temporary.c_str());
    WriteResult written = write_all(fd, bytes.data(), bytes.size());
    int failure = written.error;
    if (failure == 0 && fsync(fd) != 0) failure = errno;
    if (close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
    if (failure != 0) {
        unlink(temporary.c_str());
        forget_removal_on_crash(slot);
        error = "cannot write " + path + ": " + cause_of(failure);
        return false;
    }
    forget_removal_on_crash(slot);
    return sync_folder(folder, error);
}

// Removes temporary files that processes now gone left in the folder.
void remove_dead_leftovers(const std::string& folder)
{
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = readdir(listing)) {
        std::string_view name = entry->d_name;
        if (!name.starts_with(temporary_prefix)) continue;
        std::string_view rest = name.substr(temporary_prefix.size());
        int pid = 0;
        auto [end, problem] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        if (problem != std::errc() || end == rest.data() || *end != '-' || pid <= 0) continue;
        if (pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
        unlink((folder + "/" + std::string(name)).c_str());
    }
    closedir(listing);
}

/* The busy flag. */

enum class BusyTry : uint8_t { taken, busy, failed };

struct BusyFlag {
    std::string path;
    int crash_slot = -1;
    bool held = false;
};

// The process id a busy flag names on its first line, or 0.
int busy_flag_owner(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    char buffer[longest_busy_flag_read];
    ssize_t got = read(fd, buffer, sizeof buffer);
    close(fd);
    if (got <= 0) return 0;
    std::string_view text(buffer, static_cast<size_t>(got));
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    int pid = 0;
    auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (problem != std::errc() || end == text.data() || pid <= 0) return 0;
    if (end != text.data() + text.size() && *end != '\n' && *end != '\r' && *end != ' ') return 0;
    return pid;
}

// Whether a flag is stale: its process gone from this machine, or, when it
// names none, older than the bound. Says why in reason.
bool busy_flag_stale(const std::string& path, const struct stat& status, std::string& reason)
{
    int owner = busy_flag_owner(path);
    if (owner > 0) {
        if (kill(owner, 0) == 0 || errno != ESRCH) return false;
        reason = "its process " + std::to_string(owner) + " is gone";
        return true;
    }
    time_t now = time(nullptr);
    int64_t age = static_cast<int64_t>(now) - static_cast<int64_t>(status.st_mtime);
    if (age <= stale_busy_age_seconds) return false;
    reason = "it names no process and is " + std::to_string(age / 60) + " minutes old";
    return true;
}

// Moves a stale flag out of the way, making sure that the file moved is the
// one judged stale and not a fresh flag another process made meanwhile.
void take_away_stale_flag(const std::string& path, const struct stat& judged)
{
    std::string moved = temporary_name(parent_of(path), "stale");
    if (rename(path.c_str(), moved.c_str()) != 0) return;
    struct stat status {};
    if (stat(moved.c_str(), &status) == 0 &&
        (status.st_ino != judged.st_ino || status.st_dev != judged.st_dev)) {
        // Another process's fresh flag: put it back where it was.
        int restored = link(moved.c_str(), path.c_str());
        (void)restored; // a flag made again meanwhile stays
    }
    unlink(moved.c_str());
}

BusyTry try_busy_flag(BusyFlag& flag, std::vector<std::string>& notes, std::string& error)
{
    // A flag that goes away under the look is tried again at once, a few times.
    constexpr int quick_tries = 4;
    for (int attempt = 0; attempt < quick_tries; ++attempt) {
        int fd = open(flag.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
        if (fd >= 0) {
            flag.crash_slot = remove_on_crash(flag.path.c_str());
            flag.held = true;
            std::string owner = std::to_string(getpid()) + "\n";
            WriteResult written = write_all(fd, owner.data(), owner.size());
            (void)written; // a flag without its process id is still a flag
            close(fd);
            return BusyTry::taken;
        }
        if (errno != EEXIST) {
            error = "cannot create " + flag.path + ": " + cause_of(errno);
            return BusyTry::failed;
        }
        struct stat status {};
        if (stat(flag.path.c_str(), &status) != 0) continue;
        std::string reason;
        if (!busy_flag_stale(flag.path, status, reason)) return BusyTry::busy;
        notes.push_back("replaced the stale busy flag " + flag.path + " (" + reason + ")");
        take_away_stale_flag(flag.path, status);
    }
    return BusyTry::busy;
}

void release_busy_flag(BusyFlag& flag)
{
    if (!flag.held) return;
    unlink(flag.path.c_str());
    forget_removal_on_crash(flag.crash_slot);
    flag.held = false;
}

// Takes the node's flag, trying a busy node again within the bound.
bool take_busy_flag(BusyFlag& flag, RetryPause pause, std::vector<std::string>& notes,
                    std::string& error)
{
    for (int waited = 0;; waited += busy_retry_step_ms) {
        BusyTry tried = try_busy_flag(flag, notes, error);
        if (tried == BusyTry::taken) return true;
        if (tried == BusyTry::failed) return false;
        if (waited >= busy_retry_limit_ms || !pause(busy_retry_step_ms)) break;
    }
    error = "the node is busy: " + flag.path + " is held by another process";
    return false;
}

/* The message serial. */

// The next serial: at least the time in seconds, and above every serial
// given before from this outbound, so that callers at the same second on
// many nodes each get their own. The counter file is locked while it is
// read and written, and synced.
bool next_serial(const std::string& outbound, time_t now, RetryPause pause, uint32_t& serial,
                 std::string& error)
{
    std::string path = outbound + "/" + std::string(serial_file_name);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, new_file_mode);
    if (fd < 0) {
        error = "cannot open " + path + ": " + cause_of(errno);
        return false;
    }
    for (int waited = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; waited += busy_retry_step_ms) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || waited >= busy_retry_limit_ms || !pause(busy_retry_step_ms)) {
            error = "cannot lock " + path + ": " + cause_of(errno);
            close(fd);
            return false;
        }
    }
    char buffer[longest_serial_read] = {};
    ssize_t got = pread(fd, buffer, sizeof buffer - 1, 0);
    uint32_t last = 0;
    bool known = false;
    if (got > 0) {
        auto [end, problem] = std::from_chars(buffer, buffer + got, last, 16);
        known = problem == std::errc() && end != buffer;
    }
    uint32_t clock = static_cast<uint32_t>(now);
    serial = known && last >= clock ? last + 1 : clock;
    std::string text = hex_digits(serial, 8) + "\n";
    bool stored = pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
                  ftruncate(fd, static_cast<off_t>(text.size())) == 0 && fsync(fd) == 0;
    int store_error = errno;
    close(fd);
    if (!stored) {
        error = "cannot write " + path + ": " + cause_of(store_error);
        return false;
    }
    return true;
}

/* The message. */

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

// The node's files written under its flag: an attach's flow file first, so
// that a message announcing a file never arrives without the file.
bool write_node_files(const NetmailSettings& settings, const std::string& folder,
                      const MadeMessage& message, const std::string& spooled, QueueResult& result,
                      bool& flow_written)
{
    std::string stem = folder + "/" + node_file_stem(settings.to);
    const FlavourName& names = name_of(settings.flavour);
    if (settings.attach) {
        std::string flow_path = stem + "." + names.flow_letter + "lo";
        std::string flow;
        if (!flow_with_file(flow_path, spooled, flow, result.error)) return false;
        if (!replace_file(flow_path, flow, result.error)) return false;
        flow_written = true;
    }
    std::string packet_path = stem + "." + names.packet_letter + "ut";
    std::string packet;
    if (!packet_with_message(packet_path, message, packet, result.error)) return false;
    if (!replace_file(packet_path, packet, result.error)) return false;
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
    if (!take_busy_flag(flag, pause, result.notes, result.error)) {
        if (!spooled.empty()) unlink(spooled.c_str());
        result.attachment.clear();
        return result;
    }
    remove_dead_leftovers(folder);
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
