// The CTerm client for the door tests, and the loopback sockets they use.
#include "cterm.h"

#include "host/host_internal.h"

#include <vterm.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace e2e {

namespace {

constexpr uint8_t byte_nul = 0;
constexpr uint8_t byte_bel = 7;
constexpr uint8_t byte_bs = 8;
constexpr uint8_t byte_tab = 9;
constexpr uint8_t byte_lf = 10;
constexpr uint8_t byte_ff = 12;
constexpr uint8_t byte_cr = 13;
constexpr uint8_t byte_music_end = 0x0e;
constexpr uint8_t byte_escape = 0x1b;
constexpr uint8_t byte_delete = 0x7f;
// A sequence longer than this is not one; its bytes are dropped.
constexpr size_t longest_sequence = 256;
constexpr size_t longest_music = 4096;
// CTerm's private modes, after CSI =.
constexpr int mode_lcf = 4;
constexpr int mode_lcf_locked = 5;
constexpr int mode_doorway = 255;
constexpr int report_size = 255; // CSI 255 n: the size as a cursor position report
// "CTerm" in decimals, then the revision.
constexpr std::string_view cterm_attributes = "\x1b[=67;84;101;114;109;1;316c";
// fTelnet answers as VTX does: "2VTX" in decimals.
constexpr std::string_view ftelnet_attributes = "\x1b[?50;86;84;88c";

void append_code_point(std::string& out, char32_t code)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xc0 | (code >> 6));
        out += char(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += char(0xe0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3f));
        out += char(0x80 | (code & 0x3f));
    } else {
        out += char(0xf0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3f));
        out += char(0x80 | ((code >> 6) & 0x3f));
        out += char(0x80 | (code & 0x3f));
    }
}

// The PC colour of an ANSI colour index (SGR 30-37 order).
constexpr uint8_t pc_of_ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

int first_parameter(std::string_view parameters)
{
    int value = 0;
    for (char c : parameters) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        if (value > 100000) break;
    }
    return value;
}

void output_callback(const char* bytes, size_t length, void* user)
{
    static_cast<CtermScreen*>(user)->on_output(bytes, length);
}

int push_line_callback(int, const VTermScreenCell*, void* user)
{
    static_cast<CtermScreen*>(user)->on_scroll();
    return 1;
}

int terminal_property_callback(VTermProp property, VTermValue* value, void* user)
{
    if (property == VTERM_PROP_CURSORVISIBLE)
        static_cast<CtermScreen*>(user)->on_cursor_visible(value->boolean != 0);
    return 1;
}

const VTermScreenCallbacks cterm_callbacks = {
    nullptr, nullptr, nullptr, terminal_property_callback, nullptr, nullptr, push_line_callback,
    nullptr,
};

int remaining_ms(std::chrono::steady_clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : int(left.count());
}

} // namespace

CtermScreen::CtermScreen(int rows, int columns) : rows_(rows), columns_(columns)
{
    vterm_ = vterm_new(rows, columns);
    vterm_set_utf8(vterm_, 1);
    vterm_output_set_callback(vterm_, output_callback, this);
    screen_ = vterm_obtain_screen(vterm_);
    vterm_screen_set_callbacks(screen_, &cterm_callbacks, this);
    vterm_screen_reset(screen_, 1);
}

CtermScreen::~CtermScreen()
{
    vterm_free(vterm_);
}

void CtermScreen::pass(std::string_view bytes)
{
    vterm_input_write(vterm_, bytes.data(), bytes.size());
}

void CtermScreen::feed(std::string_view bytes)
{
    for (char c : bytes)
        take_byte(static_cast<uint8_t>(c));
}

std::string CtermScreen::take_replies()
{
    std::string replies;
    replies.swap(replies_);
    return replies;
}

// A glyph written as CTerm writes it: at the last column the cursor moves
// to the start of the next line at once (scrolling at the bottom), unless
// autowrap is off or LCF mode keeps it there until the next character.
void CtermScreen::write_glyph(uint8_t code)
{
    if (client == ClientKind::utf8) {
        pass(std::string(1, char(code))); // libvterm decodes the UTF-8 itself
        return;
    }
    VTermPos position{};
    vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &position);
    std::string bytes;
    append_code_point(bytes,
                      code >= ' ' && code < byte_delete ? char32_t(code) : cp437_code_point(code));
    pass(bytes);
    if (position.col == columns_ - 1 && autowrap_ && !lcf_) pass("\r\n");
}

void CtermScreen::take_byte(uint8_t byte)
{
    switch (state_) {
    case State::text:
        break;
    case State::escape:
        sequence_ += char(byte);
        if (byte == '[') {
            state_ = State::csi;
        } else if (client == ClientKind::ftelnet) {
            state_ = State::text; // fTelnet knows no other escape: it shows the character
            write_glyph(byte);
        } else if (byte == ']' || byte == 'P' || byte == '_' || byte == '^' || byte == 'X') {
            state_ = State::string;
        } else if (byte >= 0x30 && byte <= 0x7e) {
            pass(sequence_);
            state_ = State::text;
        } else if (byte < 0x20 || byte > 0x7e || sequence_.size() > longest_sequence) {
            state_ = State::text;
        }
        return;
    case State::csi:
        sequence_ += char(byte);
        if (byte >= 0x40 && byte <= 0x7e) {
            state_ = State::text;
            take_csi();
        } else if (byte < 0x20 || sequence_.size() > longest_sequence) {
            state_ = State::text; // not a control sequence: dropped
        }
        return;
    case State::string:
        sequence_ += char(byte);
        if (byte == byte_escape) state_ = State::string_escape;
        if (sequence_.size() > longest_sequence) state_ = State::text;
        return;
    case State::string_escape:
        sequence_ += char(byte);
        if (byte == '\\') {
            pass(sequence_);
            state_ = State::text;
        } else {
            state_ = byte == byte_escape ? State::string_escape : State::string;
        }
        return;
    case State::music:
        if (byte == byte_music_end) {
            music_.push_back(music_text_);
            state_ = State::text;
        } else if (music_text_.size() < longest_music) {
            music_text_ += char(byte);
        }
        return;
    }

    if (doorway_pending_) {
        doorway_pending_ = false;
        write_glyph(byte);
        return;
    }
    switch (byte) {
    case byte_nul:
        if (doorway_) doorway_pending_ = true;
        return;
    case byte_escape:
        sequence_.assign(1, char(byte));
        state_ = State::escape;
        return;
    case byte_ff:
        pass(client == ClientKind::utf8
                 ? "\n"
                 : "\x1b[2J\x1b[H"); // a VT terminal's form feed is a line feed
        return;
    case byte_bel:
    case byte_bs:
    case byte_tab:
    case byte_lf:
    case byte_cr:
        pass(std::string(1, char(byte)));
        return;
    default:
        break;
    }
    if (byte < ' ' || byte == byte_delete) {
        ++stray_controls_;
        return;
    }
    write_glyph(byte);
}

// CTerm's private modes (CSI = Ps h / l, CSI = Ps M, CSI = Ps n): taken
// here, never shown to libvterm, which would not know them.
bool CtermScreen::take_cterm_mode(std::string_view parameters, char final)
{
    if (parameters.empty() || parameters.front() != '=') return false;
    int mode = first_parameter(parameters.substr(1));
    bool set = final == 'h';
    if (final == 'h' || final == 'l') {
        if (mode == mode_doorway && client == ClientKind::cterm) doorway_ = set;
        if (mode == mode_lcf && (set || !lcf_locked_)) lcf_ = set;
        if (mode == mode_lcf_locked && set) lcf_ = lcf_locked_ = true;
    }
    return true;
}

void CtermScreen::take_csi()
{
    std::string_view parameters = std::string_view(sequence_).substr(2, sequence_.size() - 3);
    char final = sequence_.back();
    if (take_cterm_mode(parameters, final)) return;
    if (parameters.empty() && (final == '|' || final == 'N')) {
        music_text_.clear();
        state_ = State::music;
        return;
    }
    bool ftelnet = client == ClientKind::ftelnet;
    // fTelnet has no scroll regions and cannot turn autowrap off: it takes
    // both sequences and does nothing.
    if (ftelnet && (final == 'r' || parameters == "?7")) return;
    if (parameters == "?7" && (final == 'h' || final == 'l')) autowrap_ = final == 'h';
    // CTerm and fTelnet name themselves in their device attributes; libvterm
    // answers as a VT100, which is what the other clients play.
    if (final == 'c' && (parameters.empty() || parameters == "0")) {
        if (client == ClientKind::cterm) {
            replies_ += cterm_attributes;
            return;
        }
        if (ftelnet) {
            replies_ += ftelnet_attributes;
            return;
        }
    }
    bool bbs_client = client == ClientKind::cterm || ftelnet;
    if (final == 'n' && first_parameter(parameters) == report_size && bbs_client) {
        replies_ += "\x1b[" + std::to_string(rows_) + ";" + std::to_string(columns_) + "R";
        return;
    }
    pass(sequence_);
    // CTerm and fTelnet move the cursor home when they erase the whole screen.
    if (final == 'J' && first_parameter(parameters) == 2 && client != ClientKind::utf8)
        pass("\x1b[H");
}

CtermCell CtermScreen::cell(int row, int column) const
{
    VTermScreenCell raw{};
    vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &raw);
    CtermCell cell;
    cell.ch = raw.chars[0] == 0 ? U' ' : char32_t(raw.chars[0]);
    auto colour = [](const VTermColor& value, bool is_default, uint8_t fallback) {
        if (is_default || !VTERM_COLOR_IS_INDEXED(&value)) return fallback;
        return value.indexed.idx < 8 ? pc_of_ansi[value.indexed.idx]
                                     : uint8_t(pc_of_ansi[value.indexed.idx & 7] | 8);
    };
    uint8_t foreground = colour(raw.fg, VTERM_COLOR_IS_DEFAULT_FG(&raw.fg), 7);
    uint8_t background = colour(raw.bg, VTERM_COLOR_IS_DEFAULT_BG(&raw.bg), 0);
    if (raw.attrs.reverse) std::swap(foreground, background);
    if (raw.attrs.bold) foreground |= 8;
    cell.attribute = uint8_t((raw.attrs.blink ? 0x80 : 0) | (background & 7) << 4 | foreground);
    return cell;
}

std::string CtermScreen::row_text(int row) const
{
    std::string text;
    for (int column = 1; column <= columns_; ++column)
        append_code_point(text, cell(row, column).ch);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

bool CtermScreen::contains(std::string_view utf8) const
{
    for (int row = 1; row <= rows_; ++row)
        if (row_text(row).find(utf8) != std::string::npos) return true;
    return false;
}

int CtermScreen::cursor_row() const
{
    VTermPos position{};
    vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &position);
    return position.row + 1;
}

int CtermScreen::cursor_column() const
{
    VTermPos position{};
    vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &position);
    return position.col + 1;
}

namespace {

constexpr uint8_t telnet_se = 240;
constexpr uint8_t telnet_sb = 250;
constexpr uint8_t telnet_will = 251;
constexpr uint8_t telnet_wont = 252;
constexpr uint8_t telnet_do = 253;
constexpr uint8_t telnet_dont = 254;
constexpr uint8_t telnet_iac = 255;
constexpr uint8_t option_binary = 0;
constexpr uint8_t option_echo = 1;
constexpr uint8_t option_suppress_go_ahead = 3;
constexpr uint8_t option_naws = 31;

enum PeerState : uint8_t { peer_data, peer_command, peer_option, peer_sb, peer_sb_iac };

} // namespace

void TelnetPeer::negotiate(uint8_t verb, uint8_t option, std::string& reply)
{
    bool door_performs = verb == telnet_will || verb == telnet_wont;
    bool enable = verb == telnet_will || verb == telnet_do;
    (door_performs ? asked_will_ : asked_do_).push_back(option);
    if (!answers || !enable) return;
    bool supported = door_performs ? option == option_binary || option == option_echo ||
                                         option == option_suppress_go_ahead
                                   : option == option_binary || option == option_naws ||
                                         option == option_suppress_go_ahead;
    uint8_t answer = door_performs ? (supported ? telnet_do : telnet_dont)
                                   : (supported ? telnet_will : telnet_wont);
    uint16_t key = uint16_t(answer << 8 | option);
    for (uint16_t given : answered_)
        if (given == key) return;
    answered_.push_back(key);
    reply += {char(telnet_iac), char(answer), char(option)};
    if (answer == telnet_will && option == option_naws) {
        reply += {char(telnet_iac), char(telnet_sb), char(option_naws)};
        for (int value : {columns_ >> 8, columns_ & 0xff, rows_ >> 8, rows_ & 0xff}) {
            reply += char(value);
            if (value == telnet_iac) reply += char(value);
        }
        reply += {char(telnet_iac), char(telnet_se)};
    }
}

void TelnetPeer::take(std::string_view bytes, std::string& display, std::string& reply)
{
    for (char c : bytes) {
        auto byte = static_cast<uint8_t>(c);
        switch (state_) {
        case peer_data:
            if (byte == telnet_iac)
                state_ = peer_command;
            else
                display += c;
            break;
        case peer_command:
            state_ = peer_data;
            if (byte == telnet_iac) display += c;
            if (byte >= telnet_will) {
                verb_ = byte;
                state_ = peer_option;
            }
            if (byte == telnet_sb) state_ = peer_sb;
            break;
        case peer_option:
            state_ = peer_data;
            negotiate(verb_, byte, reply);
            break;
        case peer_sb:
            if (byte == telnet_iac) state_ = peer_sb_iac;
            break;
        case peer_sb_iac:
            state_ = byte == telnet_se ? peer_data : peer_sb;
            break;
        }
    }
}

LoopbackListener::LoopbackListener()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
    port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener()
{
    if (fd_ >= 0) close(fd_);
}

int LoopbackListener::accept_one(Deadline deadline)
{
    if (fd_ < 0) return -1;
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, int(deadline.count())) != 1) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::vector<char*> exec_arguments(const std::vector<std::string>& argv)
{
    std::vector<char*> arguments;
    for (const std::string& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    return arguments;
}

pid_t spawn_with_socket(const std::vector<std::string>& argv, int socket_fd, int child_fd,
                        const std::string& cwd)
{
    std::vector<char*> arguments = exec_arguments(argv);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: only async-signal-safe calls until exec.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    if (socket_fd == child_fd) {
        int flags = fcntl(child_fd, F_GETFD);
        if (flags < 0 || fcntl(child_fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) _exit(127);
    } else if (dup2(socket_fd, child_fd) < 0) {
        _exit(127); // dup2 leaves the copy without close-on-exec
    }
    execv(arguments[0], arguments.data());
    _exit(127);
}

void reset_connection(int fd)
{
    linger abrupt{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    close(fd);
}

int wait_for_exit(pid_t pid, Deadline deadline)
{
    int status = 0;
    auto end = std::chrono::steady_clock::now() + deadline;
    // A pidfd becomes readable when the child ends: no polling of waitpid.
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return waitpid(pid, &status, 0) == pid ? status : -1;
    pollfd waiting{pidfd, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&waiting, 1, remaining_ms(end));
    } while (ready < 0 && errno == EINTR);
    close(pidfd);
    if (ready != 1) return -1;
    return waitpid(pid, &status, 0) == pid ? status : -1;
}

bool read_available(int fd, std::string& out, Deadline quiet, Deadline deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int left = remaining_ms(end);
        if (left == 0) return true;
        pollfd waiting{fd, POLLIN, 0};
        int ready = poll(&waiting, 1, std::min(left, int(quiet.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return true;
        char buffer[4096];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out.append(buffer, size_t(got));
    }
}

} // namespace e2e
