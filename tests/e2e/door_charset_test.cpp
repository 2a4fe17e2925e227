// The caller's client end to end: glyphs sent as UTF-8, CP437 or ASCII as
// --charset says, accented answers typed in UTF-8 taken as one PC character
// each, stored as their PC codes, the line never drifting; and a client
// without scroll regions (fTelnet) showing the model on every screen.
#include "door_call.h"
#include "flow_facts.h"
#include "host/host_internal.h"
#include "oracle.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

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

// The applicant's first and last names and alias, as a client types them
// or as the file stores them.
struct Names {
    std::string first, last, alias;
};

// The example answers a line each, the three names as given.
std::vector<std::string> example_answers_with(const Names& names)
{
    std::vector<std::string> lines = e2e::example_answers();
    auto first_name = static_cast<size_t>(information_pauses());
    lines[first_name] = names.first;
    lines[first_name + 1] = names.last;
    lines[first_name + 2] = names.alias;
    return lines;
}

// The realistic application with the three names as stored.
std::string application_with(const Names& names)
{
    std::string expected = golden_application();
    auto replace_all = [&](std::string_view from, std::string_view to) {
        for (size_t at = expected.find(from); at != std::string::npos;
             at = expected.find(from, at + to.size()))
            expected.replace(at, from.size(), to);
    };
    replace_all("Randy", names.first);
    replace_all("Mercer", names.last);
    replace_all("Sound Man", names.alias);
    return expected;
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

    // The example answers with accented names, each typed as UTF-8, every
    // line ended with CR LF as a telnet client ends it, and the agreement.
    std::vector<std::string> lines = example_answers_with({"Ren\xc3\xa9"
                                                           "e",
                                                           "M\xc3\xbcller",
                                                           "Se\xc3\xb1or Stra\xc3\x9f"
                                                           "e"});
    std::string keys;
    for (size_t line = static_cast<size_t>(information_pauses()); line < lines.size(); ++line)
        keys += line + 1 < lines.size() ? lines[line] + "\r\n" : lines[line];
    call.send(keys);
    ASSERT_TRUE(call.wait_for_text("Application Form Completed"));
    ASSERT_TRUE(call.wait_until_idle());
    call.send(" ");
    e2e::ExitStatus status = call.wait_exit();
    EXPECT_TRUE(status.exited && status.code == 0) << status.describe() << call.stderr_output();
    EXPECT_EQ(call.node().read("ZOV-NET.APP"), application_with({"Ren\x82"
                                                                 "e",
                                                                 "M\x81ller",
                                                                 "Se\xa4or Stra\xe1"
                                                                 "e"}));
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
        {"auto: the probe finds a UTF-8 terminal",
         e2e::ClientKind::utf8,
         {},
         utf8_e + "\x01",
         utf8_e + "\xe2\x98\xba",
         "é☺"},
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

// Every way the client's screen differs from the model's last frame (the
// first few). The controls show as their PC symbols in UTF-8 and in
// CTerm's doorway mode, else as their ASCII look-alikes.
std::string differences(const e2e::CtermScreen& screen, const e2e::OracleFrame& model,
                        bool control_symbols)
{
    std::string found;
    int count = 0;
    int rows = std::min(screen.rows(), e2e::oracle_rows);
    for (int row = 1; row <= rows && count < 5; ++row) {
        for (int column = 1; column <= e2e::oracle_columns && count < 5; ++column) {
            uint8_t code = model.characters[row - 1][column - 1];
            uint8_t attribute = model.attributes[row - 1][column - 1];
            bool control = (code < 0x20 || code == 0x7f) && !control_symbols;
            char32_t expected = control ? char32_t(ascii_substitute(code)) : cp437_code_point(code);
            e2e::CtermCell shown = screen.cell(row, column);
            if (shown.ch == expected && shown.attribute == attribute) continue;
            found += "cell " + std::to_string(row) + "," + std::to_string(column) + " shows U+" +
                     std::to_string(shown.ch) + "/" + std::to_string(shown.attribute) +
                     ", the model " + std::to_string(code) + "/" + std::to_string(attribute) + "\n";
            ++count;
        }
    }
    if (model.cursor_visible != 0 &&
        (screen.cursor_row() != model.shown_row || screen.cursor_column() != model.shown_column))
        found += "cursor at " + std::to_string(screen.cursor_row()) + "," +
                 std::to_string(screen.cursor_column()) + ", the model's at " +
                 std::to_string(model.shown_row) + "," + std::to_string(model.shown_column) + "\n";
    return found;
}

// Backspace over a typed y, four times Left to an X, Delete, then Insert and
// a space: each key as the client sends it (fTelnet: Esc @ for Insert and
// 127 for Delete; xterm.js and PuTTY: 127 for Backspace).
std::string editing_keys(e2e::ClientKind client)
{
    const std::string left4 = "\x1b[D\x1b[D\x1b[D\x1b[D";
    switch (client) {
    case e2e::ClientKind::ftelnet:
        return "\b" + left4 + "\x7f\x1b@ ";
    case e2e::ClientKind::cterm:
        return "\b" + left4 + "\x7f\x1b[@ ";
    case e2e::ClientKind::vt100:
    case e2e::ClientKind::utf8:
        break;
    }
    return "\x7f" + left4 + "\x1b[3~\x1b[2~ ";
}

// A whole run from each kind of client, at a person's pace (a line at a
// time) with the key row on for a page: after every line the client shows
// the model cell for cell, whichever way its scrolls went. fTelnet takes
// no scroll region and cannot turn autowrap off, and its accented letters
// come as Latin-1 bytes, which are the PC codes they are (é as 233, Θ); a
// UTF-8 terminal is found by the probe and types UTF-8, stored as the PC's
// codes; a client that answers nothing gets no region either.
TEST(DoorClients, EveryClientShowsTheModelOnEveryScreen)
{
    // The names as fTelnet types them (Latin-1), as a UTF-8 terminal does,
    // and as the PC's codes, which the file stores and CP437 clients type.
    const Names latin1 = {"Ren\xe9"
                          "e",
                          "M\xfcller",
                          "Stra\xdf"
                          "e Se\xf1or"};
    const Names utf8 = {"Ren\xc3\xa9"
                        "e",
                        "M\xc3\xbcller",
                        "Stra\xc3\x9f"
                        "e Se\xc3\xb1or"};
    const Names pc = {"Ren\x82"
                      "e",
                      "M\x81ller",
                      "Stra\xe1"
                      "e Se\xa4or"};
    struct Case {
        const char* name;
        e2e::ClientKind client;
        int rows;
        bool reports;
        bool control_symbols;
        Names typed;
        Names stored;
    };
    const Case cases[] = {
        {"fTelnet, 80x25", e2e::ClientKind::ftelnet, 25, true, false, latin1, latin1},
        {"fTelnet, 80x24", e2e::ClientKind::ftelnet, 24, true, false, latin1, latin1},
        {"a UTF-8 terminal", e2e::ClientKind::utf8, 25, true, true, utf8, pc},
        {"SyncTERM", e2e::ClientKind::cterm, 25, true, true, pc, pc},
        {"a client that answers nothing", e2e::ClientKind::vt100, 25, false, false, pc, pc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Oracle oracle;
        e2e::SessionOptions oracle_options = oracle.options({});
        e2e::DoorCallOptions options;
        options.client = c.client;
        options.rows = c.rows;
        options.reports = c.reports;
        options.naws = c.reports;
        options.binary = oracle_options.binary;
        for (const auto& [name, value] : oracle_options.env)
            options.environment.push_back(name + "=" + value);
        e2e::DoorCall call(options);
        ASSERT_TRUE(call.started());
        std::vector<std::string> lines = example_answers_with(c.typed);
        auto first_name = static_cast<size_t>(information_pauses());
        // The key row on for the first page, and the BBS name edited with
        // Backspace, Left, Delete and Insert as the client sends them.
        lines[first_name + 3] = "\x14The Mixing BoardXBBSy" + editing_keys(c.client);
        lines[first_name + 4] = "\x14" + lines[first_name + 4];
        ASSERT_TRUE(call.wait_for_text("Press Enter"));
        for (size_t line = 0; line < lines.size(); ++line) {
            ASSERT_TRUE(call.wait_until_idle()) << "line " << line;
            std::optional<e2e::OracleFrame> model = oracle.frame();
            ASSERT_TRUE(model.has_value());
            EXPECT_EQ(differences(call.screen(), *model, c.control_symbols), "")
                << "before line " << line;
            bool agreement = line + 1 == lines.size();
            call.send(agreement ? lines[line] : lines[line] + "\r");
        }
        ASSERT_TRUE(call.wait_for_text("Application Form Completed"));
        ASSERT_TRUE(call.wait_until_idle());
        EXPECT_EQ(differences(call.screen(), *oracle.frame(), c.control_symbols), "")
            << "the completed screen";
        call.send(" ");
        e2e::ExitStatus status = call.wait_exit();
        EXPECT_TRUE(status.exited && status.code == 0) << status.describe() << call.stderr_output();
        EXPECT_EQ(call.node().read("ZOV-NET.APP"), application_with(c.stored));
        EXPECT_EQ(call.screen().stray_controls(), 0);
        // A scroll region only for a client that showed it honours one.
        if (!c.reports || c.client == e2e::ClientKind::ftelnet) {
            EXPECT_EQ(call.raw_output().find("\x1b[1;24r"), std::string::npos);
        }
    }
}

// The start-up probes sent to each client the tests play find what it is,
// and leave its screen blank with the cursor at home and autowrap off: the
// answers are the reports the client itself sends back.
TEST(DoorClients, ProbesFindWhatEachClientTakes)
{
    struct Case {
        const char* name;
        e2e::ClientKind client;
        int rows;
        ClientFindings expected;
    };
    const Case cases[] = {
        {"SyncTERM", e2e::ClientKind::cterm, 25, {25, 80, true, false, false}},
        {"a VT100-like CP437 client", e2e::ClientKind::vt100, 24, {24, 80, true, false, false}},
        {"fTelnet", e2e::ClientKind::ftelnet, 25, {25, 80, false, true, false}},
        {"a UTF-8 terminal", e2e::ClientKind::utf8, 30, {30, 80, true, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::CtermScreen screen(c.rows, 80);
        screen.client = c.client;
        for (const CursorProbe& probe : caller_cursor_probes)
            screen.feed(probe.query);
        std::vector<CursorReport> reports;
        std::string replies = screen.take_replies();
        for (size_t at = replies.find("\x1b["); at != std::string::npos;
             at = replies.find("\x1b[", at + 1)) {
            CursorReport report;
            char final = 0;
            if (std::sscanf(replies.c_str() + at, "\x1b[%d;%d%c", &report.row, &report.column,
                            &final) == 3 &&
                final == 'R')
                reports.push_back(report);
        }
        ClientFindings found = read_client_findings(reports, caller_cursor_probes);
        EXPECT_EQ(found.rows, c.expected.rows);
        EXPECT_EQ(found.columns, c.expected.columns);
        EXPECT_EQ(found.scroll_region, c.expected.scroll_region);
        EXPECT_EQ(found.wraps_at_once, c.expected.wraps_at_once);
        EXPECT_EQ(found.utf8, c.expected.utf8);
        for (int row = 1; row <= c.rows; ++row)
            EXPECT_EQ(screen.row_text(row), "") << "row " << row;
        EXPECT_EQ(screen.cursor_row(), 1);
        EXPECT_EQ(screen.cursor_column(), 1);
        // No region is left set: a line feed at the foot scrolls the whole screen.
        screen.feed("top\x1b[" + std::to_string(c.rows) + "H\n");
        EXPECT_EQ(screen.row_text(1), "") << "row 1 scrolled away";
    }
}

} // namespace
