// A BBS caller's keys end to end over loopback TCP, at the first question:
// the forms a client sends, each in a write of its own as a client sends a
// key, edit the answer as the PC keys would; Alt with a key and a sequence
// nobody knows sound the bell and leave the answer alone; an Esc on its own
// still erases it.
#include "door_call.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr int information_pauses = 5;
constexpr std::string_view first_prompt = "What Is Your First name";
constexpr char bell = '\a';

struct KeysCase {
    const char* name;
    ClientKind client; // what the client answers the door's queries as
    std::vector<std::string> writes;
    std::string answer; // what the answer's row shows after the prompt
    long bells;
};

// The text after the prompt on the prompt's row.
std::string answer_shown(DoorCall& call)
{
    for (int row = 1; row <= call.screen().rows(); ++row) {
        std::string text = call.screen().row_text(row);
        size_t prompt = text.find(first_prompt);
        if (prompt == std::string::npos) continue;
        size_t open = text.find(":'(", prompt);
        return open == std::string::npos ? text : text.substr(open + 3);
    }
    return "(no prompt)";
}

TEST(DoorKeys, ClientFormsEditTheAnswerAsThePcKeysDo)
{
    const KeysCase cases[] = {
        {"xterm.js: Ctrl+Left, Ctrl+End, Alt+X, Shift+Tab and an unknown sequence",
         ClientKind::vt100,
         {"hello world", "\x1b[1;5D", "\x1b[1;5F", "\x1bx", "\x1b[Z", "\x1b[1;5X", "!"},
         "hello !",
         3},
        {"xterm.js: Ctrl+Right, Shift+Left, Delete and Backspace as 127",
         ClientKind::vt100,
         {"ab cd", "\x1b[H", "\x1b[1;5C", "\x1b[1;2D", "\x1b[3~", "\x7f", "X"},
         "aXd",
         0},
        {"an Esc on its own, then a letter, erases the answer",
         ClientKind::vt100,
         {"abc", "\x1b", "x"},
         "x",
         0},
        {"SyncTERM: Home, Delete as 127, Insert, F1",
         ClientKind::cterm,
         {"abc", "\x1b[H", "\x7f", "\x1b[@", "X", "\x1b[11~"},
         "Xbc",
         0},
        {"fTelnet: Home, Delete as 127, Insert as Esc @, End, Backspace as 8",
         ClientKind::ftelnet,
         {"abcd", "\x1b[H", "\x7f", "\x1b@", "X", "\x1b[K", "\x08", "!"},
         "Xbc!",
         0},
    };
    for (const KeysCase& c : cases) {
        DoorCallOptions options;
        options.client = c.client;
        DoorCall call(options);
        ASSERT_TRUE(call.started()) << c.name;
        for (int pause = 0; pause < information_pauses; ++pause) {
            ASSERT_TRUE(call.wait_until_idle()) << c.name;
            call.send("\r");
        }
        ASSERT_TRUE(call.wait_for_text(first_prompt)) << c.name;
        ASSERT_TRUE(call.wait_until_idle()) << c.name;
        size_t sent_before = call.raw_output().size();
        for (const std::string& write : c.writes) {
            call.send(write);
            ASSERT_TRUE(call.wait_until_idle()) << c.name;
        }
        std::string after = call.raw_output().substr(sent_before);
        EXPECT_EQ(answer_shown(call), c.answer) << c.name;
        EXPECT_EQ(std::count(after.begin(), after.end(), bell), c.bells) << c.name;
        call.hang_up();
        call.wait_exit(10s);
    }
}

} // namespace
} // namespace e2e
