// Door mode's start: the drop file read, the caller's connection chosen from
// it and opened, and the local sound switched off for a remote caller.
#include "door/door.h"

#include "host/door_connection.h"
#include "host/host.h"
#include "sound/sound.h"

#include <unistd.h>

#include <charconv>

DoorCall door_call;

namespace {

// A melody's text for the caller's client to play (--ansi-music).
void send_melody_to_caller(std::string_view melody)
{
    send_ansi_music(melody);
}

} // namespace

bool parse_time_limit(std::string_view text, int& minutes)
{
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return false;
    if (value < 1 || value > longest_time_limit_minutes) return false;
    minutes = value;
    return true;
}

std::string check_inetd_caller()
{
    std::string problem = check_door_socket(STDIN_FILENO);
    if (problem.empty()) return problem;
    return "option '--inetd' needs the caller's connected stream socket on standard input: " +
           problem;
}

namespace {

// A caller started by inetd or systemd: no drop file, the connected socket
// on standard input (checked with the command line), telnet spoken on it as
// for a door32.sys of comm type 2; the node is taken with the caller's
// folder.
void prepare_inetd_call()
{
    DropFile& drop = door_call.drop;
    drop.comm = DropComm::telnet;
    drop.comm_handle = STDIN_FILENO;
    drop.real_name = inetd_caller_name;
    drop.minutes_left = door_call.options.time_limit_minutes;
    drop.emulation = DropEmulation::ansi;
    door_call.active = true;
    door_call.remote = true;
    door_call.socket_fd = STDIN_FILENO;
    door_call.peer = describe_socket_peer(STDIN_FILENO);
}

} // namespace

std::string prepare_door(const DoorOptions& options)
{
    door_call.options = options;
    if (options.inetd) {
        prepare_inetd_call();
        if (options.ansi_music) listen_to_melodies(send_melody_to_caller);
        return "";
    }
    DropFileResult read = read_drop_file(options.drop_file_path);
    if (!read.ok) return read.error;
    door_call.drop = read.file;
    door_call.active = true;
    const DropFile& drop = door_call.drop;
    switch (drop.comm) {
    case DropComm::local:
        return "";
    case DropComm::serial:
        return options.drop_file_path +
               " names a serial port (comm type 1); zov-net takes a caller on a telnet socket "
               "(comm type 2) or on standard input and output";
    case DropComm::telnet:
        // A handle that is not open in this process was the BBS's own: the
        // caller is bridged to standard input and output instead.
        if (!descriptor_open(drop.comm_handle)) break;
        if (std::string problem = check_door_socket(drop.comm_handle); !problem.empty())
            return options.drop_file_path + ": " + problem +
                   "; a connected stream socket is needed";
        door_call.socket_fd = drop.comm_handle;
        break;
    case DropComm::standard_io:
        break;
    }
    door_call.remote = true;
    if (options.ansi_music) listen_to_melodies(send_melody_to_caller);
    return "";
}

std::string open_door()
{
    if (!door_call.remote) return open_terminal();
    // A remote caller hears nothing from the BBS machine; the tones keep
    // their time on the clock.
    use_audio_device(false);
    const DropFile& drop = door_call.drop;
    // A drop file that says the caller's terminal is plain ASCII holds
    // whatever the BBS passed as the character set.
    CallerCharset charset =
        drop.emulation == DropEmulation::ascii ? CallerCharset::ascii : door_call.options.charset;
    // DOOR.SYS's page length is the caller's, not the window: it chooses the
    // short screen only when it is exactly that, and only when the client
    // tells no size.
    int rows_without_size =
        drop.page_length == least_terminal_rows ? least_terminal_rows : frame_height;
    return open_door_connection(door_call.socket_fd, charset, rows_without_size);
}
