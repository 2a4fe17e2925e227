// Door mode: what a BBS tells the program about its caller. The BBS writes
// a drop file for the node (door32.sys or DOOR.SYS) before it starts the
// program; the reader checks it and gives back a plain record.
#pragma once

#include <cstddef>
#include <cstdint>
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
