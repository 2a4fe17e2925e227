// ANSI music for BBS clients. CTerm plays a string of the PC's music
// notation placed between its introducer and SO (0x0E), and ignores the
// whole string when any character is outside the notation it knows.
#include "host/door_connection.h"

#include "host/host_internal.h"

namespace {

constexpr std::string_view music_characters = "aAbBcCdDeEfFgGlLmMnNoOpPsStT0123456789.-+#<> ";

} // namespace

bool append_ansi_music(std::string_view melody, std::string& out)
{
    if (melody.empty() || melody.size() > longest_ansi_music) return false;
    if (melody.find_first_not_of(music_characters) != std::string_view::npos) return false;
    out += cterm::music_introducer;
    out += melody;
    out += cterm::music_terminator;
    return true;
}

void send_ansi_music(std::string_view melody)
{
    std::string music;
    if (append_ansi_music(melody, music)) write_terminal(music);
}
