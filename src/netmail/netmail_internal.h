// Netmail's internals, shared by its files: the outbound's file operations,
// the node's busy flag and the message serial. The rest of the program uses
// netmail.h.
#pragma once

#include "netmail/netmail.h"

#include <sys/types.h>

/* outbound_files.cpp */

constexpr mode_t new_file_mode = 0666;
constexpr mode_t new_folder_mode = 0777;
// Temporary names start with a dot and hold the process id, so that no
// mailer takes them for its own and a dead process's leftovers are known.
constexpr std::string_view temporary_prefix = ".zov-net-";

std::string cause_of(int error);
// The value in lower-case hex, zero-padded to the digits.
std::string hex_digits(unsigned value, int digits);
std::string parent_of(const std::string& path);
std::string base_name(const std::string& path);
// Makes a rename or a new name in the folder last across a power cut.
bool sync_folder(const std::string& folder, std::string& error);
// The folder made when missing (its parent synced), or found a folder.
bool ensure_folder(const std::string& folder, std::string& error);
// A name in the folder no other process or call uses.
std::string temporary_name(const std::string& folder, std::string_view kind);
// Puts the bytes at path, whole or not at all.
bool replace_file(const std::string& path, std::string_view bytes, std::string& error);
// Removes temporary files that processes now gone left in the folder.
void remove_dead_leftovers(const std::string& folder);

/* busy_flag.cpp */

struct BusyFlag {
    std::string path;
    int crash_slot = -1; // the crash report's slot for the path
    bool held = false;
};

// Claims the node's flag, trying a busy node again within the bound; false
// with the reason in error. Notes say what was found on the way.
bool claim_busy_flag(BusyFlag& flag, RetryPause pause, std::vector<std::string>& notes,
                     std::string& error);
void release_busy_flag(BusyFlag& flag);

/* message_serial.cpp */

// The next serial: at least the time in seconds, and above every serial
// given before from this outbound.
bool next_serial(const std::string& outbound, time_t now, RetryPause pause, uint32_t& serial,
                 std::string& error);
