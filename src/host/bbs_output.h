// What a door sends a BBS client beside the screen itself: the CTerm modes
// it switches on and gives back, and a melody as ANSI music.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/* bbs_output.cpp */

// CTerm's modes (SyncTERM; other clients ignore what they do not know).
namespace cterm {
// Keys without a code arrive as NUL and the scan code; NUL and a byte shows
// that byte's glyph.
constexpr std::string_view doorway_on = "\x1b[=255h";
constexpr std::string_view doorway_off = "\x1b[=255l";
// The cursor stays in the last column until the next character (STD-070),
// so the last cell of the screen can be written without a scroll.
constexpr std::string_view last_column_flag_on = "\x1b[=4h";
constexpr std::string_view last_column_flag_off = "\x1b[=4l";
constexpr std::string_view autowrap_off = "\x1b[?7l";
constexpr std::string_view autowrap_on = "\x1b[?7h";
constexpr std::string_view cursor_hide = "\x1b[?25l";
constexpr std::string_view cursor_show = "\x1b[?25h";
// The client's answer to a cursor position report request is its size.
constexpr std::string_view size_report_request = "\x1b[255n";
// CTerm's own ANSI music introducer, and the byte that ends the string.
constexpr std::string_view music_introducer = "\x1b[|";
constexpr char music_terminator = '\x0e';
} // namespace cterm

// The longest melody sent as music.
constexpr size_t longest_ansi_music = 1024;

// Appends the melody as an ANSI music string (introducer, text, terminator)
// and returns true; returns false and appends nothing when the text holds a
// character CTerm does not take in music (it would drop the whole string)
// or is longer than the limit.
bool append_ansi_music(std::string_view melody, std::string& out);
// Sends the melody to a BBS caller's connection as ANSI music, queued with
// the screen's bytes; nothing on the local terminal, nothing for a melody
// that cannot go as music.
void send_ansi_music(std::string_view melody);
