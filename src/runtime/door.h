// Door mode: what a BBS tells the program about its caller. The BBS writes
// a drop file for the node (door32.sys or DOOR.SYS) before it starts the
// program; the reader checks it and gives back a plain record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

/* drop_file.cpp */

enum class DropFileKind : uint8_t { door32, door_sys };

// How the caller is connected, as the drop file says.
enum class DropComm : uint8_t {
    local,       // a caller at the BBS machine itself (door32 type 0, DOOR.SYS COM0:)
    serial,      // door32 type 1: a serial port handle
    telnet,      // door32 type 2: a connected socket the BBS left open
    standard_io, // DOOR.SYS on another port: the BBS bridges the caller to standard I/O
};

// What the caller's terminal takes: plain ASCII, or ANSI colour and cursor
// control (door32's Avatar, RIP and Max Graphics are taken as ANSI).
enum class DropEmulation : uint8_t { ascii, ansi };

struct DropFile {
    DropFileKind kind = DropFileKind::door32;
    DropComm comm = DropComm::local;
    int comm_handle = -1; // door32: the descriptor of the serial port or socket
    int com_port = 0;     // DOOR.SYS: the n of COMn:
    long baud = 0;
    std::string bbs_id;    // door32: the BBS software's name and version
    std::string real_name; // the caller's real name
    std::string handle;    // the caller's alias (DOOR.SYS: empty in the short form)
    int node = 0;
    int minutes_left = 0;
    DropEmulation emulation = DropEmulation::ansi;
    bool graphics = false; // DOOR.SYS line 20 is "GR"
    int page_length = 0;   // DOOR.SYS line 21: the caller's page length; 0 in door32
};

// A read drop file, or the one line that says why it was refused.
struct DropFileResult {
    bool ok = false;
    DropFile file;
    std::string error;
};

// Longest drop file read: both formats are far smaller.
constexpr size_t longest_drop_file = 16384;
// Longest field taken; a longer one is not a drop file's.
constexpr size_t longest_drop_field = 128;

// The kind a file name stands for (door32.sys or DOOR.SYS in any case, the
// directory ignored); false for any other name.
bool drop_file_kind_of(std::string_view path, DropFileKind& kind);
// Checks the content of a drop file of the given kind and reads its fields.
DropFileResult parse_drop_file(DropFileKind kind, std::string_view content);
// Reads the drop file at path: its kind from its name, then its content.
DropFileResult read_drop_file(const std::string& path);

/* door_session.cpp */

// How a door call is run beside its connection: where the application goes,
// where the call is logged, and how long a caller may type nothing.
constexpr int64_t default_idle_limit_ms = 5 * 60 * 1000;
// The closing screen is held this long for a key before the call ends,
// since the BBS draws its menu over it at once.
constexpr int closing_hold_ms = 30'000;

struct DoorSessionSettings {
    std::string output_directory; // --output DIR: a folder of its own per caller under DIR
    std::string log_path;         // --log FILE; empty: standard error when that is not the caller
    int64_t idle_limit_ms = default_idle_limit_ms; // --idle MINUTES
    bool ansi_music = false;                       // --ansi-music
};

// How a call ended, as the log names it.
enum class CallOutcome : uint8_t { saved, declined, hang_up, time_out, error, break_stop, signal };

// The two limits of a call on the monotonic clock: the time the BBS left the
// caller (a notice, then the end) and the idle limit since the last key (a
// warning, then the end).
struct SessionClock {
    int64_t idle_limit_ms = default_idle_limit_ms;
    int64_t last_key_ms = 0;
    int64_t time_notice_ms = 0;
    int64_t time_end_ms = 0;
    bool idle_warned = false;
    bool time_noticed = false;
};

enum class SessionStep : uint8_t { none, warn_idle, notice_time, end_idle, end_time };

// One line of the call log.
struct CallRecord {
    time_t start = 0;
    time_t end = 0;
    int node = 0;
    std::string caller;
    std::string alias;
    CallOutcome outcome = CallOutcome::declined;
    std::string file;   // the application file written, if any
    std::string detail; // an error's text or a signal
};

// The call being served: set up at start-up in door mode, never in a local run.
struct DoorSession {
    bool active = false;
    SessionClock clock;
    bool key_seen = false; // a key came since the clock last looked
    bool closing = false;  // the closing screen is held: the limits no longer apply
    time_t start = 0;
    int node = 0;
    std::string caller;
    std::string alias;
    std::string folder; // where the application file goes
    int log_fd = -1;
    bool outcome_set = false; // the session ended the call itself (time-out)
    CallOutcome outcome = CallOutcome::time_out;
    bool logged = false;
};

extern DoorSession door_session;

// The limits from the start of a call; a call with under a minute left has
// its notice at once and lasts at least a few seconds more.
SessionClock start_session_clock(int64_t now, int64_t idle_limit_ms, int minutes_left);
int64_t idle_end_ms(const SessionClock& clock);
int64_t idle_warning_ms(const SessionClock& clock);
void note_session_key(SessionClock& clock, int64_t now);
// The next moment at which step_session_clock has something to do.
int64_t next_session_moment(const SessionClock& clock);
// What is due at now, each notice once; the ends first.
SessionStep step_session_clock(SessionClock& clock, int64_t now);
// --idle's argument: minutes, fractions allowed, above 0 and at most a day.
bool parse_idle_minutes(std::string_view text, int64_t& limit_ms);
// Bytes outside printable ASCII, the double quote and the backslash as \xNN.
std::string sanitised_for_log(std::string_view text);
std::string format_call_log_line(const CallRecord& record);
// "YYYYMMDD-HHMMSS-nodeN" in UTC, with "-2", "-3", ... after the first attempt.
std::string caller_folder_name(time_t when, int node, int attempt);
// Makes a new folder for the caller under parent_fd and opens it; a name
// that exists (a link included) is never used. -1 with errno on failure.
int make_caller_folder(int parent_fd, time_t when, int node, std::string& name);
// Starts the session of the door run: the caller's folder made (under
// --output, else the drop file's directory) and made the current
// directory, the log opened, the clock started. Returns an empty text, or
// the start-up failure's cause.
std::string start_door_session();
// The wait's time limit shortened to the session's next moment.
int door_session_timeout(int timeout_ms);
// A key came from the caller.
void note_door_key();
// After each wake: a key takes a notice away and restarts the idle time;
// a notice due is shown; a limit reached ends the call as a hang-up.
void follow_door_session();
// The closing screen stays until a key or closing_hold_ms.
void hold_closing_screen();
// Saved when the application file was written, else declined.
CallOutcome normal_end_outcome();
// Writes the call's log line once, at the end.
void log_door_call(CallOutcome outcome, std::string_view detail);

/* door.cpp */

// What the command line asks of door mode.
struct DoorOptions {
    bool requested = false;     // --door was given: the run is a BBS door's
    std::string drop_file_path; // --door PATH
    DoorSessionSettings session;
};

// The door run: the options, the drop file read at start-up, and the
// connection it names. The session's parts read it.
struct DoorRun {
    bool active = false; // started with --door and the drop file read
    DoorOptions options;
    DropFile drop;
    bool remote = false; // the caller is on a socket or standard I/O, not the local terminal
};

extern DoorRun door_run;

// Reads the drop file and checks the connection it names, before the
// program opens descriptors of its own (so a handle the BBS did not leave
// open is never taken for one of them). Returns an empty text, or the
// start-up failure's cause.
std::string prepare_door(const DoorOptions& options);
// Opens the connection prepare_door found: the caller's socket or standard
// I/O, or the local terminal for a caller at the BBS machine. Returns an
// empty text, or the start-up failure's cause; cursor as open_terminal.
std::string open_door(int& cursor_row, int& cursor_column);
