// A test-side BBS client: renders what a door sends as SyncTERM's CTerm
// emulation shows it, a CP437 ANSI-BBS terminal. CTerm's own rules are
// applied in front of libvterm: CP437 bytes, the wrap to the next line as
// soon as the last column is written (unless autowrap is off or LCF mode
// is on), doorway mode's NUL-escaped glyphs, the cursor homed by an erase
// of the whole screen, form feed as a clear, and ANSI music strings taken
// out of the stream. It also plays three other clients: one without
// CTerm's modes, fTelnet (the web client BBSes embed), and a UTF-8
// terminal. Beside it, a loopback listener that starts a program with the
// accepted socket as an inherited descriptor, so that a door32.sys can
// name it, and an abrupt close that the other side sees as a reset.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace e2e {

/* cterm.cpp */

// The client a screen plays.
enum class ClientKind : uint8_t {
    cterm, // SyncTERM: CP437, CTerm's modes, CTerm's device attributes
    vt100, // a CP437 ANSI-BBS client without CTerm's modes: libvterm's own answers
    // fTelnet: CP437 and CTerm's wrap, but no scroll regions and no way to
    // turn autowrap off; its device attributes are VTX's, and Esc followed by
    // anything but [ shows that character.
    ftelnet,
    // A UTF-8 terminal (telnet on a modern desktop, xterm.js): UTF-8 decoded
    // and every rule a VT terminal's (the wrap held at the last column, an
    // erase of the screen leaves the cursor where it is); libvterm's answers.
    utf8,
};

struct CtermCell {
    char32_t ch = ' ';
    uint8_t attribute = 0x07; // the PC attribute: blink, background, bright, foreground
};

class CtermScreen {
  public:
    explicit CtermScreen(int rows = 25, int columns = 80);
    ~CtermScreen();
    CtermScreen(const CtermScreen&) = delete;
    CtermScreen& operator=(const CtermScreen&) = delete;

    // Takes bytes from the door; a sequence split between calls is finished
    // by the next one.
    void feed(std::string_view bytes);

    int rows() const { return rows_; }
    int columns() const { return columns_; }
    // Rows and columns from 1.
    CtermCell cell(int row, int column) const;
    // The row's glyphs as UTF-8, trailing blanks removed.
    std::string row_text(int row) const;
    bool contains(std::string_view utf8) const;
    int cursor_row() const;
    int cursor_column() const;
    bool cursor_visible() const { return cursor_visible_; }

    bool doorway_mode() const { return doorway_; }
    bool autowrap() const { return autowrap_; }
    bool lcf_mode() const { return lcf_; }
    // Lines scrolled off the top of the screen so far.
    int scrolled_lines() const { return scrolled_; }
    // Each ANSI music string received (introducer and terminator removed).
    const std::vector<std::string>& music() const { return music_; }
    // Control bytes that CTerm gives no meaning (codes 1-6, 11, 14-26,
    // 28-31 and 127 outside a sequence): a door should never send them.
    int stray_controls() const { return stray_controls_; }
    // What the terminal answers (cursor position and size reports), taken
    // away by the call.
    std::string take_replies();

    ClientKind client = ClientKind::cterm;

    // Called by libvterm.
    void on_output(const char* bytes, size_t length) { replies_.append(bytes, length); }
    void on_scroll() { ++scrolled_; }
    void on_cursor_visible(bool visible) { cursor_visible_ = visible; }

  private:
    enum class State : uint8_t { text, escape, csi, string, string_escape, music };

    void take_byte(uint8_t byte);
    void take_csi();
    bool take_cterm_mode(std::string_view parameters, char final);
    void write_glyph(uint8_t code);
    void pass(std::string_view bytes);

    int rows_;
    int columns_;
    VTerm* vterm_ = nullptr;
    VTermScreen* screen_ = nullptr;
    State state_ = State::text;
    std::string sequence_;
    std::string music_text_;
    bool doorway_ = false;
    bool doorway_pending_ = false; // a NUL came in doorway mode: the next byte is a glyph
    bool autowrap_ = true;
    bool lcf_ = false;
    bool lcf_locked_ = false;
    bool cursor_visible_ = true;
    int scrolled_ = 0;
    int stray_controls_ = 0;
    std::vector<std::string> music_;
    std::string replies_;
};

/* cterm.cpp: the client's telnet side */

// The client end of telnet, as a BBS client answers a door: options it
// supports are agreed to once, the rest refused; NAWS is reported when the
// door asks for it. What is left is the bytes to show.
class TelnetPeer {
  public:
    TelnetPeer(int rows = 25, int columns = 80) : rows_(rows), columns_(columns) {}
    // Takes the door's bytes; appends what is to be shown to display and
    // the client's answers to reply.
    void take(std::string_view bytes, std::string& display, std::string& reply);
    // The options the door asked the client for: DO (the client performs)
    // and WILL (the door performs), in the order they came.
    const std::vector<uint8_t>& door_asked_do() const { return asked_do_; }
    const std::vector<uint8_t>& door_asked_will() const { return asked_will_; }
    // Answers the client may give are switched off to play a client that
    // ignores negotiation.
    bool answers = true;

  private:
    void negotiate(uint8_t verb, uint8_t option, std::string& reply);

    int rows_;
    int columns_;
    uint8_t state_ = 0;
    uint8_t verb_ = 0;
    std::vector<uint8_t> asked_do_;
    std::vector<uint8_t> asked_will_;
    std::vector<uint16_t> answered_; // verb << 8 | option of each answer given
};

/* cterm.cpp: loopback sockets */

using Deadline = std::chrono::milliseconds;

// A TCP listener on 127.0.0.1 on a port of the system's choosing, for one
// connection.
class LoopbackListener {
  public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool listening() const { return fd_ >= 0; }
    int port() const { return port_; }
    // The accepted connection's descriptor, or -1 when none came in time.
    int accept_one(Deadline deadline);

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A connection to the port on 127.0.0.1, or -1.
int connect_loopback(int port);
// argv as execv takes it: pointers into the strings, ending in a null; the
// strings must outlive the exec.
std::vector<char*> exec_arguments(const std::vector<std::string>& argv);
// Starts the program (argv[0] a path) with the socket as descriptor
// child_fd, inherited across exec; other descriptors of the test are not
// inherited. Returns the pid, or -1.
pid_t spawn_with_socket(const std::vector<std::string>& argv, int socket_fd, int child_fd,
                        const std::string& cwd = {});
// Closes the socket so that the peer gets a reset (RST), not an end of file.
void reset_connection(int fd);
// Waits for the child to end; its wait status, or -1 at the deadline.
int wait_for_exit(pid_t pid, Deadline deadline);
// Reads what the socket has within the time, until it is quiet for quiet
// or closes; false when the peer has closed (or reset) the connection.
bool read_available(int fd, std::string& out, Deadline quiet, Deadline deadline);

} // namespace e2e
