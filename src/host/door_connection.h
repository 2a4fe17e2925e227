// A BBS caller's connection, the second kind of connection beside the local
// terminal: what the door part opens it with. Once open, the rest of the
// program talks to it through the same operations as to the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/* door_connection.cpp */

// The character set of a BBS caller's terminal: found at start-up by the
// client's answer to a probe (automatic), or as the BBS says it is.
enum class CallerCharset : uint8_t { automatic, cp437, utf8, ascii };

// Whether the descriptor is open in this process (a drop file's handle
// that is not was the BBS's own, not left for the door).
bool descriptor_open(int fd);
// Opens the caller's connection: on socket_fd with telnet negotiated, or on
// standard input and output (socket_fd -1) in raw mode when that is a
// terminal; CTerm's modes where the client has them; the size from NAWS,
// the terminal or a cursor position report, else 80 columns and
// rows_without_size rows; the glyphs and typed characters in the charset
// given. Returns an empty text on success, else the cause.
std::string open_door_connection(int socket_fd, CallerCharset charset, int rows_without_size);

/* door_socket.cpp */

// An empty text when fd is a connected stream socket (TCP, or a Unix
// socket from a local bridge); else one line saying what it is instead.
std::string check_door_socket(int fd);
// The far end of a connected TCP socket as ADDRESS:PORT ([ADDRESS]:PORT for
// IPv6; an IPv4 caller on an IPv6 socket as IPv4); empty for another socket.
std::string describe_socket_peer(int fd);

/* bbs_output.cpp */

// Sends the melody to the caller's connection as ANSI music, queued with
// the screen's bytes; nothing for a melody that cannot go as music. Only
// for a BBS caller: a local terminal would print it.
void send_ansi_music(std::string_view melody);
