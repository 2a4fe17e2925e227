// Door mode's start: the drop file read, the caller's connection chosen from
// it and opened, and the local sound switched off for a remote caller.
#include "runtime/door.h"

#include "host/host.h"
#include "sound/sound.h"

DoorRun door_run;

namespace {

// The connection the drop file named, found by prepare_door.
DoorRequest door_request;

} // namespace

std::string prepare_door(const DoorOptions& options)
{
    door_run.options = options;
    DropFileResult read = read_drop_file(options.drop_file_path);
    if (!read.ok) return read.error;
    door_run.drop = read.file;
    door_run.active = true;
    const DropFile& drop = door_run.drop;
    door_request = DoorRequest{};
    door_request.ascii_glyphs = drop.emulation == DropEmulation::ascii;
    // DOOR.SYS's page length is the caller's, not the window: it chooses the
    // short screen only when it is exactly that, and only when the client
    // tells no size.
    door_request.short_page = drop.page_length == least_terminal_rows;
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
        if (!descriptor_open(drop.comm_handle)) {
            door_request.kind = ConnectionKind::door_stdio;
            break;
        }
        if (std::string problem = check_door_socket(drop.comm_handle); !problem.empty())
            return options.drop_file_path + " names " + problem +
                   "; a connected stream socket is needed";
        door_request.kind = ConnectionKind::door_socket;
        door_request.socket_fd = drop.comm_handle;
        break;
    case DropComm::standard_io:
        door_request.kind = ConnectionKind::door_stdio;
        break;
    }
    door_run.remote = true;
    return "";
}

std::string open_door(int& cursor_row, int& cursor_column)
{
    if (!door_run.remote) return open_terminal(cursor_row, cursor_column);
    // A remote caller hears nothing from the BBS machine; the tones keep
    // their time on the clock.
    use_audio_device(false);
    cursor_row = 1;
    cursor_column = 1;
    return open_door_connection(door_request);
}
