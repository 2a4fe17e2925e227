// One BBS caller of the door, end to end over a real loopback TCP socket: a
// listener takes the client's connection, a drop file naming it is written
// into a fresh node directory, and zov-net --door starts with the accepted
// socket inherited (door32.sys, comm type 2) or, through Debian's socat,
// with the connection on its standard input and output (DOOR.SYS on COM1:).
// The client answers telnet as a BBS client does and renders what comes as
// CTerm (tests/e2e/cterm.h); the call tells when the program is idle, and
// hangs up with an orderly close or a reset.
#pragma once

#include "cterm.h"
#include "harness.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

/* door_call.cpp */

// The descriptor the door's socket has in the program.
constexpr int door_handle = 5;

struct DoorCallOptions {
    // The caller on standard I/O through socat, with a DOOR.SYS; else the
    // socket itself, named in a door32.sys.
    bool standard_io = false;
    // The drop file's name and content; empty content: the standard one for
    // the form chosen above (node 3, caller "John Caller", 60 minutes).
    std::string drop_file_name{};
    std::string drop_content{};
    // The client's window, reported by NAWS when naws is set.
    int rows = 25;
    int columns = 80;
    bool naws = true;
    // The client the caller uses: CTerm (doorway mode), a VT100, fTelnet, a
    // UTF-8 terminal.
    ClientKind client = ClientKind::cterm;
    // The client answers the door's queries (cursor position, attributes);
    // off, it answers none, as some clients do not.
    bool reports = true;
    // Options after --door PATH.
    std::vector<std::string> args{};
    // With standard_io: the connection itself is the program's standard
    // input and output, as a BBS that hands its door the caller's
    // descriptor gives it, in place of socat's pipes.
    bool standard_io_on_connection = false;
    // The BBS's own standard output for a caller on the socket, a file the
    // call makes in its node directory under this name (else /dev/null).
    std::string bbs_output_name{};
    // The program, and variables (NAME=VALUE) added to its environment, each
    // in place of an inherited one of the same name.
    std::string binary = ZOV_BINARY;
    std::vector<std::string> environment{};
    // The smallest socket buffers both ways, so that a client who stops
    // reading soon leaves the door's output waiting.
    bool small_buffers = false;
    // The client resets the connection before the program starts, so the
    // handle the drop file names is a socket whose peer has gone.
    bool reset_before_start = false;
    // A listener that starts the program itself for each connection, as
    // inetd does: the client connects to this port on 127.0.0.1 and
    // find_program names the process that took the call, given the client's
    // own port. No drop file is written, and the program is not the test's
    // child (wait_exit tells only that it ended).
    int listener_port = 0;
    std::function<pid_t(int client_port)> find_program{};
};

// The standard drop files: a door32.sys naming the handle, a DOOR.SYS on COM1:.
std::string door32_sys(int handle, int emulation = 1, int node = 3);
std::string door_sys(std::string_view port = "COM1:", int page_length = 25, int node = 3);

class DoorCall;

// The lines of the example answers: the information pauses, the answers and
// the agreement key.
constexpr int answer_lines = 31;
std::vector<std::string> example_answers();
// Types the example answers, each line once the door waits for it (the
// first name replaced when one is given), and the agreement key last; a
// failure is a test failure.
void answer_everything(DoorCall& call, char agreement, std::string_view first_name = {});
// Types the information pauses away, so that the next keys answer the first
// question, and waits until the program takes keys again; a failure is a
// test failure.
void reach_first_question(DoorCall& call);

class DoorCall {
  public:
    explicit DoorCall(DoorCallOptions options = {});
    ~DoorCall();
    DoorCall(const DoorCall&) = delete;
    DoorCall& operator=(const DoorCall&) = delete;

    bool started() const { return program_ > 0; }
    // Bytes from the client as they are (telnet commands included).
    void send(std::string_view bytes);
    // As much of the bytes as the connection takes now, without waiting:
    // the count sent (0 while the door is not reading).
    size_t send_now(std::string_view bytes);
    // Reads the door's output for up to the time given, renders it and sends
    // the client's answers; false once the connection has closed.
    bool pump(Deadline wait);
    bool wait_for(const std::function<bool()>& predicate, Deadline deadline = default_deadline);
    bool wait_for_text(std::string_view text, Deadline deadline = default_deadline);
    // Pumps until the program has read every byte sent and every thread of
    // it sleeps in a wait without a limit (so no sound is playing, whose end
    // keys may wait for), then takes the rest of its output.
    bool wait_until_idle(Deadline deadline = default_deadline);
    // The client stops reading (and rendering) what the door sends.
    void stop_reading() { reading_ = false; }
    // Waits until output waits in the door's socket that the client has no
    // room for, with the program asleep.
    bool wait_until_output_stuck(Deadline deadline = default_deadline);
    // Hangs up: a reset (as a dropped line), or an orderly close.
    void hang_up();
    void close_connection();
    // Says the client sends no more (a half-close), still reading.
    void half_close();
    // Waits for the program (and socat) to end, pumping meanwhile.
    ExitStatus wait_exit(Deadline deadline = default_deadline);

    CtermScreen& screen() { return *screen_; }
    const TelnetPeer& peer() const { return peer_; }
    // Everything the door sent, before the client's telnet side.
    const std::string& raw_output() const { return raw_; }
    const std::string& stderr_output() const { return stderr_; }
    const TempDir& node() const { return node_; }
    pid_t program() const { return program_; }
    // The client's own port on 127.0.0.1, in a call to a listener.
    int client_port() const { return client_port_; }

  private:
    void start_program();
    void call_listener();
    bool input_read() const;
    void drain_stderr();

    DoorCallOptions options_;
    TempDir node_;
    std::unique_ptr<CtermScreen> screen_;
    TelnetPeer peer_;
    int client_ = -1;   // the client's end of the connection
    int accepted_ = -1; // the door's end, kept to see what it has not read
    int stderr_fd_ = -1;
    pid_t child_ = -1;   // the process started: zov-net, or socat
    pid_t program_ = -1; // zov-net itself
    int client_port_ = 0;
    int program_pidfd_ = -1; // a listener's program: its end, seen without waiting for it
    bool closed_ = false;
    bool reading_ = true;
    std::string raw_;
    std::string stderr_;
    ExitStatus exit_;
};

} // namespace e2e
