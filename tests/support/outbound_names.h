// The names netmail gives its own files in a mail outbound, as the tests
// look for them: the counter of MSGID serials, and the folder that holds
// the spooled copies of attached files.
#pragma once

constexpr char serial_file_name[] = ".zov-net.serial";
constexpr char attach_folder_name[] = "zov-net-files";
