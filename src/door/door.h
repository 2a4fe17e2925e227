// The door: the program run by a BBS for one caller. The BBS writes a drop
// file for the node (door32.sys or DOOR.SYS) and starts the program; the
// door reads it, opens the caller's connection that it names (through
// host/door_connection.h), makes the caller's own folder, keeps the time
// the BBS left the caller and the idle limit (notices over the screen, then
// the end), holds the closing screen for a key and writes one log line per
// call. The rest of the program never asks whether it serves a caller.
#pragma once

#include "host/door_connection.h"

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
// The highest node number a drop file may name or a call may take.
constexpr int highest_node_number = 65535;

// The kind a file name stands for (door32.sys or DOOR.SYS in any case, the
// directory ignored); false for any other name.
bool drop_file_kind_of(std::string_view path, DropFileKind& kind);
// Checks the content of a drop file of the given kind and reads its fields.
DropFileResult parse_drop_file(DropFileKind kind, std::string_view content);
// Reads the drop file at path: its kind from its name, then its content.
DropFileResult read_drop_file(const std::string& path);

/* door_start.cpp */

// How long a caller may type nothing before the call ends.
constexpr int64_t default_idle_limit_ms = 5 * 60 * 1000;
// A caller started by inetd or systemd (--inetd) has no drop file: the name
// logged, and the minutes left unless --time-limit says otherwise.
constexpr std::string_view inetd_caller_name = "Guest";
constexpr int default_time_limit_minutes = 30;
constexpr int longest_time_limit_minutes = 24 * 60;

// What the command line asks of door mode.
struct DoorOptions {
    bool requested = false;     // --door PATH or --inetd was given: the run is a BBS door's
    bool inetd = false;         // --inetd: the caller's socket on standard input, no drop file
    std::string drop_file_path; // --door PATH
    int time_limit_minutes = default_time_limit_minutes; // --time-limit MINUTES (--inetd)
    std::string output_directory; // --output DIR: a folder of its own per caller under DIR
    std::string log_path;         // --log FILE; empty: standard error when that is not the caller
    int64_t idle_limit_ms = default_idle_limit_ms;    // --idle MINUTES
    bool ansi_music = false;                          // --ansi-music
    CallerCharset charset = CallerCharset::automatic; // --charset
};

// Reads the drop file and checks the connection it names, before the
// program opens descriptors of its own (so a handle the BBS did not leave
// open is never taken for one of them). Returns an empty text, or the
// start-up failure's cause.
std::string prepare_door(const DoorOptions& options);
// --time-limit's argument: whole minutes, from 1 to a day.
bool parse_time_limit(std::string_view text, int& minutes);
// With --inetd, an empty text when standard input is the caller's
// connected stream socket; else the command-line mistake to report.
std::string check_inetd_caller();
// Opens the connection prepare_door found: the caller's socket or standard
// I/O, or the local terminal for a caller at the BBS machine. Returns an
// empty text, or the start-up failure's cause; the start-up round follows,
// as after open_terminal.
std::string open_door();

/* call_clock.cpp */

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

// What the clock of a call has due: nothing, a notice, or an end.
enum class SessionClockEvent : uint8_t { none, warn_idle, notice_time, end_idle, end_time };

// The limits from the start of a call; a call with under a minute left has
// its notice at once and lasts at least a few seconds more.
SessionClock start_session_clock(int64_t now, int64_t idle_limit_ms, int minutes_left);
int64_t idle_end_ms(const SessionClock& clock);
int64_t idle_warning_ms(const SessionClock& clock);
void note_session_key(SessionClock& clock, int64_t now);
// The next moment at which step_session_clock has something to do.
int64_t next_session_moment(const SessionClock& clock);
// What is due at now, each notice once; the ends first.
SessionClockEvent step_session_clock(SessionClock& clock, int64_t now);
// --idle's argument: minutes, fractions allowed, above 0 and at most a day.
bool parse_idle_minutes(std::string_view text, int64_t& limit_ms);

/* call_log.cpp */

// How a call ended, as the log names it.
enum class CallOutcome : uint8_t {
    saved,
    declined,
    hang_up,
    time_out,
    error,
    break_stop,
    signal,
    crash,
};

// One line of the call log.
struct CallRecord {
    time_t start = 0;
    time_t end = 0;
    int node = 0;
    std::string caller;
    std::string alias;
    std::string peer; // the caller's address and port, when known
    CallOutcome outcome = CallOutcome::declined;
    std::string file;   // the application file written, if any
    std::string detail; // an error's text or a signal
    // With netmail on: "queued" with the packet and the MSGID, or "failed"
    // with the reason.
    std::string netmail;
    std::string netmail_file;
    std::string message_id;
    std::string netmail_reason;
    std::string netmail_note; // what queuing found on the way (a stale flag replaced)
};

// Opens the log (--log FILE) for appending, kept open to the end of the
// call; an empty path opens nothing. Returns an empty text, or the cause.
std::string open_call_log(const std::string& path);
// Bytes outside printable ASCII, the double quote and the backslash as \xNN.
std::string sanitised_for_log(std::string_view text);
std::string format_call_log_line(const CallRecord& record);
// Registers the record's line for a crash to write where the line at the
// end would go, the crash report putting in the end's moment and the
// cause as the reason. Nothing is registered when the log has nowhere to
// go or the line does not fit.
void write_call_log_line_on_crash(const CallRecord& record);
// Appends the line in one write to the log (--log), else to standard error
// when that is neither the caller's connection nor the drawn terminal. A
// log that takes no part of it for the application file's bound, or
// refuses it, is told on standard error (when that is apart from the
// caller) and sets log_failed; a cut line is ended where the log takes it.
void write_call_log_line(const CallRecord& record);
// A start-up failure's cause as standard error shows it: as it is when
// standard error is apart from the caller; else, since the caller reads it
// there, with every path of the BBS host the call knows taken out (the
// drop file, the log and the folders), so that a caller learns nothing of
// the host's layout. The log's line keeps the whole cause.
std::string cause_for_standard_error(std::string_view cause);

/* caller_folder.cpp */

// "YYYYMMDD-HHMMSS-nodeN" in UTC, with "-2", "-3", ... after the first attempt.
std::string caller_folder_name(time_t when, int node, int attempt);
// Makes a new folder for the caller under parent_fd and opens it; a name
// that exists (a link included) is never used. -1 with errno on failure.
int make_caller_folder(int parent_fd, time_t when, int node, std::string& name);
// The folder the caller's folders are made in: --output, else the drop
// file's own directory.
std::string caller_folder_parent();
// Makes the folder the application file goes into the current directory:
// a new one under --output, else the drop file's own directory. Sets
// door_call.folder; returns an empty text, or the cause.
std::string enter_caller_folder();

/* caller_node.cpp */

// ".nodeN.lock": the file in the output folder whose lock is node N's.
std::string node_lock_name(int node);
// Claims the lowest node from 1 that no other call holds, by an advisory
// lock on a file per node in the folder; lock_fd keeps it until it is
// closed or the process ends, however it ends. Returns an empty text, or
// the cause.
std::string claim_lowest_free_node(int folder_fd, int& node, int& lock_fd);

/* door_call.cpp */

// The closing screen is held this long for a key before the call ends,
// since the BBS draws its menu over it at once.
constexpr int closing_hold_ms = 30'000;
// Keys that come this soon after the closing screen (or the prompt at the
// end) were typed before the caller could read it, such as the Enter after
// the agreement's Y: they are let go, and the screen stays up.
constexpr int closing_settle_ms = 1'000;

// The one call being served: its options, the drop file, the connection it
// names, its clock, the caller's folder and its log. Filled at start-up in
// door mode, never in a local run.
struct DoorCall {
    bool active = false; // started with --door and the drop file read
    DoorOptions options;
    DropFile drop;
    bool remote = false; // the caller is on a socket or standard I/O, not the local terminal
    int socket_fd = -1;  // the caller's connected socket, or -1 for standard I/O
    std::string peer;    // --inetd: the caller's address, for the log

    bool started = false; // the session runs: folder entered or tried, clock started
    time_t start = 0;
    SessionClock clock;
    uint64_t keys_seen = 0; // the keys delivered when the clock last looked
    // The notice the clock shows over the screen, and the seconds it says.
    SessionClockEvent notice = SessionClockEvent::none;
    int64_t notice_seconds = 0;
    bool closing = false; // the closing screen is held: the limits no longer apply
    std::string folder;   // where the application file goes
    int log_fd = -1;
    int node_lock_fd = -1;    // --inetd: held to the end, the node taken under --output
    bool outcome_set = false; // the call ended itself (time-out)
    CallOutcome outcome = CallOutcome::time_out;
    bool logged = false;
    bool log_failed = false;     // the call's line could not be written whole
    std::string crash_line_file; // the file the crash's line names
};

extern DoorCall door_call;

// Starts the session of the door run: the log opened, the caller's folder
// made and entered, the clock started. Returns an empty text, or the
// start-up failure's cause.
std::string start_door_session();
// A call whose drop file or handle was refused is logged as well: the log
// is opened now, when no descriptor of the caller's is kept any more.
void log_refused_call();
// From the first screen on, the call's clock is followed after every wait:
// a key takes a notice away and restarts the idle time, a notice due is
// shown over the screen, a limit reached ends the call as a hang-up.
void follow_door_call();
// The closing screen stays until a key or closing_hold_ms.
void hold_closing_screen();
// A door call's key wait at its end (the closing screen, the prompt after
// a break or an error): a key pressed after closing_settle_ms, taken, or
// closing_hold_ms, whichever comes first; the call's limits no longer apply.
void hold_for_a_key();
// Whether the call's idle or time-left limit ended it.
bool door_call_timed_out();
// Saved when the application file was written, else declined.
CallOutcome normal_end_outcome();
// Writes the call's log line once, at the end.
void log_door_call(CallOutcome outcome, std::string_view detail);
// Registers the line a crash writes instead, as the call stands now (the
// application file written, if any); the line written at the end takes
// its place.
void log_door_call_on_crash();
