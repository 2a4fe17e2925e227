// The network's own words: the banner, the coordinator's two pages, his name
// and the node addresses where he takes mail. Fixed when the program is built.
#pragma once

#include <string_view>

// Centred on the title screen's first row between 17 spaces and the padding.
inline constexpr std::string_view banner_words = "ZOV-Net  *  Echomail For Music & Broadcasting";

// One pre-broken line of the coordinator's prose and the width of its row:
// where the words fall short of the width, spaces fill the row.
struct ProseLine {
    std::string_view text;
    int width;
};

// Why the network was started, whom it serves, how the moderators were chosen.
inline constexpr ProseLine intentions_paragraph_1[] = {
    {"  ZOV-Net was started late in 1992, because too many of us who make music, or", 78},
    {"work in radio, had no place on the nets to talk shop with people who get it.", 76},
};
inline constexpr ProseLine intentions_paragraph_2[] = {
    {"  The network is here for musicians, recording engineers, radio and television", 78},
    {"people, producers, songwriters, publishers, and just about anybody who works", 76},
    {"with sound, for a living or just for the love of it.  You'll find echo areas", 76},
    {"for studio work, MIDI and digital music, commercial and public broadcasting,", 76},
    {"copyright questions, buying and selling gear, and a referral service so that", 76},
    {"players can find one another.", 29},
};
inline constexpr ProseLine intentions_paragraph_3[] = {
    {"  Every moderator on ZOV-Net was chosen because he or she works in the very", 76},
    {"field that their echo covers.  The recording echo is run by a studio owner,", 76},
    {"the broadcasting echoes by people who are on the air every day, and so on...", 76},
    {"Each of them was a regular caller or SysOp here long before being asked, and", 76},
    {"every one of them knows how to be fair.", 39},
};

// The coordinator's own work in radio and music.
inline constexpr ProseLine background_paragraph_1[] = {
    {"  I have been in radio since 1979, when I got my start spinning records on the", 78},
    {"overnight shift at a little AM station, for minimum wage and free coffee.", 73},
    {"Since then, I have worked as a board operator, a news anchor, a production", 74},
    {"director, and for the past seven years as the program director of a big FM", 74},
    {"station.  These days I spend most of my time writing and producing spots", 72},
    {"and promos...", 13},
};
inline constexpr ProseLine background_paragraph_2[] = {
    {"  Music came first, though.  I have played bass in bar bands since high school", 78},
    {"and still work weekends with a country and rock group.  A few years ago I", 73},
    {"put together a little MIDI studio in the basement, and that is where I now", 74},
    {"do jingles, demos for local bands and now and then some sound effects for", 73},
    {"a theatre company.  The BBS grew out of that studio, as a way for my clients", 77},
    {"and friends to swap files, and ZOV-Net grew out of the BBS when the callers", 75},
    {"wanted more room...", 19},
};
inline constexpr ProseLine background_paragraph_3[] = {
    {"  If you have questions about the network, or just want to talk gear, drop me", 77},
    {"a line at any of the addresses on the last screen.  I read my mail every day.", 77},
    {"Thanks for stopping by!", 23},
};

// A network the coordinator is on and his node address there (zone:net/node).
struct NodeContact {
    std::string_view label;
    std::string_view address;
};

struct CoordinatorContact {
    std::string_view first_name;
    std::string_view last_name;
    std::string_view direct_address; // where applications may be sent directly
    NodeContact nodes[4];
};

// ZOV-Net runs as zone 86 of its own nodelist.
inline constexpr CoordinatorContact coordinator_contact = {
    "Jory",
    "Halvern",
    "1:249/128",
    {
        {"Fido-Net", "1:249/128"},
        {"Itc-Net", "85:853/2"},
        {"Sga-Net", "57:102/11"},
        {"Zov-Net", "86:100/1"},
    },
};
