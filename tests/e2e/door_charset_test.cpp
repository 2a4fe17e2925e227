// The caller's character set end to end: glyphs sent as UTF-8, CP437 or
// ASCII as --charset says, and accented answers typed in UTF-8 taken as one
// PC character each, stored as their PC codes, the line never drifting.
#include "door_call.h"
#include "flow_facts.h"
#include "whole_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void reach_first_question(e2e::DoorCall& call)
{
    ASSERT_TRUE(call.wait_for_text("Press Enter")) << call.stderr_output();
    call.send(std::string(static_cast<size_t>(information_pauses()), '\r'));
    ASSERT_TRUE(call.wait_until_idle());
}

// What the door sent, telnet's commands taken out.
std::string display_bytes(std::string_view raw)
{
    std::string display;
    for (size_t at = 0; at < raw.size(); ++at) {
        if (raw[at] == '\xff') {
            at += 2;
            continue;
        }
        display += raw[at];
    }
    return display;
}

// A UTF-8 caller types "Renée" in UTF-8: five characters on the screen and
// five columns of cursor, and Ctrl+U takes away exactly those five; the
// answers that follow reach the file as the PC's codes.
TEST(DoorCharset, Utf8CallerTypesOneCharacterPerColumn)
{
    e2e::DoorCallOptions options;
    options.client = e2e::ClientKind::utf8;
    options.args = {"--charset", "utf-8"};
    e2e::DoorCall call(options);
    reach_first_question(call);
    e2e::CtermScreen& screen = call.screen();
    int row = screen.cursor_row();
    int column = screen.cursor_column();
    std::string prompt = screen.row_text(row);

    call.send("Ren\xc3\xa9"
              "e");
    ASSERT_TRUE(call.wait_until_idle());
    EXPECT_EQ(screen.row_text(row), prompt + "Renée");
    EXPECT_EQ(screen.cursor_row(), row);
    EXPECT_EQ(screen.cursor_column(), column + 5);
    call.send("\x15"); // Ctrl+U
    ASSERT_TRUE(call.wait_until_idle());
    EXPECT_EQ(screen.row_text(row), prompt);
    EXPECT_EQ(screen.cursor_column(), column);

    // The example answers with accented names, each typed as UTF-8.
    std::string answers = "Ren\xc3\xa9"
                          "e\r\n"
                          "M\xc3\xbcller\r\n"
                          "Se\xc3\xb1or Stra\xc3\x9f"
                          "e\r\n";
    std::string keys = read_whole_file(ZOV_SOURCE_DIR "/doc/example-answers.txt");
    // The three names are the first three answers after the pauses.
    size_t names = 0;
    for (int line = 0; line < information_pauses() + 3; ++line)
        names = keys.find('\n', names) + 1;
    std::string rest;
    for (char c : keys.substr(names)) {
        if (c == '\n')
            rest += "\r\n";
        else
            rest += c;
    }
    while (!rest.empty() && rest.back() != 'Y')
        rest.pop_back();
    call.send(answers + rest);
    ASSERT_TRUE(call.wait_for_text("Application Form Completed"));
    ASSERT_TRUE(call.wait_until_idle());
    call.send(" ");
    e2e::ExitStatus status = call.wait_exit();
    EXPECT_TRUE(status.exited && status.code == 0) << status.describe() << call.stderr_output();

    std::string expected = read_whole_file(ZOV_GOLDEN_DIR "/application_file/realistic.app");
    auto replace_all = [&](std::string_view from, std::string_view to) {
        for (size_t at = expected.find(from); at != std::string::npos;
             at = expected.find(from, at + to.size()))
            expected.replace(at, from.size(), to);
    };
    replace_all("Randy", "Ren\x82"
                         "e");
    replace_all("Mercer", "M\x81ller");
    replace_all("Sound Man", "Se\xa4or Stra\xe1"
                             "e");
    EXPECT_EQ(call.node().read("ZOV-NET.APP"), expected);
}

// --charset chooses how the PC's glyphs reach the caller, whatever the
// client: a typed Ctrl+A's smiling face and é as UTF-8, as the PC's bytes
// (CTerm's doorway pair for the control) or as ASCII look-alikes. A
// character typed in UTF-8 is taken from every client but one known to send
// CP437.
TEST(DoorCharset, CharsetOptionChoosesTheGlyphsAndTheKeys)
{
    struct Case {
        const char* name;
        e2e::ClientKind client;
        std::vector<std::string> args;
        std::string typed;
        std::string echo; // the bytes that show the typed é and Ctrl+A
        std::string shown;
    };
    const std::string utf8_e = "\xc3\xa9";
    const Case cases[] = {
        {"utf-8 to a UTF-8 terminal",
         e2e::ClientKind::utf8,
         {"--charset", "utf-8"},
         utf8_e + "\x01",
         utf8_e + "\xe2\x98\xba",
         "é☺"},
        {"UTF-8 (as a BBS spells it)",
         e2e::ClientKind::utf8,
         {"--charset=UTF-8"},
         utf8_e + "\x01",
         utf8_e + "\xe2\x98\xba",
         "é☺"},
        {"cp437 to CTerm",
         e2e::ClientKind::cterm,
         {"--charset", "cp437"},
         "\x82\x01",
         std::string("\x82\0\x01", 3),
         "é☺"},
        {"cp437: UTF-8 keys are bytes",
         e2e::ClientKind::vt100,
         {"--charset", "CP437"},
         utf8_e,
         "\xc3\xa9",
         "├⌐"},
        {"auto: a client that is not CTerm may type UTF-8",
         e2e::ClientKind::vt100,
         {},
         utf8_e,
         "\x82",
         "é"},
        {"auto: CTerm types CP437", e2e::ClientKind::cterm, {}, utf8_e, "\xc3\xa9", "├⌐"},
        {"ascii", e2e::ClientKind::vt100, {"--charset", "us-ascii"}, "\x82\x01", "eo", "eo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::DoorCallOptions options;
        options.client = c.client;
        options.args = c.args;
        e2e::DoorCall call(options);
        reach_first_question(call);
        std::string prompt = call.screen().row_text(call.screen().cursor_row());
        size_t before = call.raw_output().size();
        call.send("<" + c.typed + ">");
        ASSERT_TRUE(call.wait_until_idle());
        std::string echo = display_bytes(call.raw_output().substr(before));
        EXPECT_NE(echo.find("<" + c.echo + ">"), std::string::npos) << echo;
        EXPECT_EQ(call.screen().row_text(call.screen().cursor_row()), prompt + "<" + c.shown + ">");
        EXPECT_EQ(call.screen().stray_controls(), 0);
    }
}

} // namespace
