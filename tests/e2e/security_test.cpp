// What the user types can never command the terminal or the system: every
// byte and a set of hostile escape sequences typed into answers reach the
// terminal only as glyphs, the application file is written only under its
// fixed name in the current directory, and the one command the program
// runs (the printer's lp) gets nothing from the user on its command line
// and is started without a shell.
#include "harness.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace e2e;

constexpr char application_file[] = "ZOV-NET.APP";

// Sequences a terminal would act on if they reached it: titles, the
// clipboard, device queries that type their answer back, resets, the
// alternate screen, 8-bit and UTF-8 encoded C1 introducers.
const char* const hostile_sequences[] = {
    "\x1b]0;owned\x07",       // window title
    "\x1b]52;c;b3duZWQ=\x07", // clipboard
    "\x1bP+q544e\x1b\\",      // terminfo query
    "\x1b[6n",                // cursor position report, typed back
    "\x1b[21t",               // title report, typed back
    "\x1b[?1049h",            // alternate screen
    "\x1b[2J\x1b[H",          // erase and home
    "\x1b"
    "c",      // full reset
    "\x1b#8", // screen alignment test
    "\x9b"
    "6n", // 8-bit CSI
    "\xc2\x9b"
    "6n", // CSI as the code point U+009B
    "\xc2\x90"
    "q\xc2\x9c",          // DCS and ST as code points
    "\x1bN\x1bO\x0e\x0f", // single and locking shifts
};

// PC characters typed as UTF-8 whose codes are C1 controls (128-159) in
// other character sets.
const char* const upper_half_characters[] = {
    "\xC3\x87", "\xC3\xBC", "\xC3\xA9",     "\xC3\xA2", "\xC3\xA4", "\xC3\xA0", "\xC3\xA5",
    "\xC3\xA7", "\xC3\xAA", "\xC3\xAB",     "\xC3\xA8", "\xC3\xAF", "\xC3\xAE", "\xC3\xAC",
    "\xC3\x84", "\xC3\x85", "\xC3\x89",     "\xC3\xA6", "\xC3\x86", "\xC3\xB4", "\xC3\xB6",
    "\xC3\xB2", "\xC3\xBB", "\xC3\xB9",     "\xC3\xBF", "\xC3\x96", "\xC3\x9C", "\xC2\xA2",
    "\xC2\xA3", "\xC2\xA5", "\xE2\x82\xA7", "\xC6\x92",
};

// The codes below 32 (and 127) that the answer editor types into the line
// rather than acting on; typed with Alt and the keypad digits, as on the PC.
const int typed_control_codes[] = {1, 4, 15, 16, 17, 19, 22, 23, 24, 25, 26, 127};

// Alt held, the code's digits on the keypad, Alt let go: the progressive
// keyboard protocol's presses and release.
std::string alt_keypad(int code)
{
    constexpr int keypad_0 = 57399;
    std::string keys = "\x1b[57443;3u";
    for (char digit : std::to_string(code))
        keys += "\x1b[" + std::to_string(keypad_0 + (digit - '0')) + ";3u";
    return keys + "\x1b[57443;3:3u";
}

bool model_has_code(const Oracle& oracle, uint8_t code)
{
    std::optional<OracleFrame> frame = oracle.frame();
    if (!frame) return false;
    for (const auto& row : frame->characters) {
        for (uint8_t character : row) {
            if (character == code) return true;
        }
    }
    return false;
}

TEST(SecurityTest, EveryTypedByteReachesTheTerminalOnlyAsAGlyph)
{
    Oracle oracle;
    Session session(oracle.options({}));
    ASSERT_TRUE(reach_first_question(session, oracle)) << oracle.differences(session);
    // Esc alone, so that it is not read as the start of a sequence with the
    // bytes after it; Ctrl+C would stop the program and Enter ends the
    // answer, so they come last. The upper half, each byte alone malformed
    // UTF-8, in one go: an unfinished character would wait for its rest.
    std::string low;
    std::string high;
    for (int byte = 0; byte < 256; ++byte) {
        if (byte == 3 || byte == 13 || byte == 27) continue;
        (byte < 128 ? low : high) += static_cast<char>(byte);
    }
    for (const std::string& keys : {low.substr(0, 26), std::string("\x1b"), low.substr(26), high}) {
        ASSERT_TRUE(type_and_wait(session, oracle, keys)) << oracle.differences(session);
    }
    // Commas and quotes make the line more than one text: it is refused and
    // asked again.
    session.send("\r");
    ASSERT_TRUE(wait_until_model(session, oracle, [](const Oracle& o) {
        return o.model_contains("Redo from start") || o.model_contains("What Is Your Last name");
    })) << session.screen_text();
    if (!oracle.model_contains("What Is Your Last name")) {
        ASSERT_TRUE(type_and_wait(session, oracle, "Randy\r", "What Is Your Last name"));
    }
    for (const char* sequence : hostile_sequences) {
        SCOPED_TRACE(sequence);
        ASSERT_TRUE(type_and_wait(session, oracle, sequence)) << oracle.differences(session);
    }
    ASSERT_TRUE(type_and_wait(session, oracle, "\r", "What Is Your Alias"));
    std::string upper_half;
    for (const char* character : upper_half_characters)
        upper_half += character;
    ASSERT_TRUE(type_and_wait(session, oracle, upper_half));
    for (int code = 128; code < 160; ++code)
        EXPECT_TRUE(model_has_code(oracle, static_cast<uint8_t>(code))) << code;
    EXPECT_TRUE(oracle_holds(session, oracle));

    EXPECT_EQ(foreign_sequences(session.raw_output(), true), "");
    EXPECT_EQ(session.raw_count("\x1b[6n"), 1u) << "only the program's own start-up query";
    session.send("\x03");
    ASSERT_TRUE(wait_until_model_shows(session, oracle, key_wait_text));
    session.send("x");
    EXPECT_EQ(session.wait_exit().shell_status(), 130);
    EXPECT_EQ(terminal_state_faults(session), "");
    EXPECT_EQ(foreign_sequences(session.raw_output(), true), "");
}

// Codes below 32 typed with Alt and the keypad land in the answer's cells;
// the terminal gets their PC glyphs, never the control bytes themselves.
TEST(SecurityTest, ControlCodesInTheScreenCellsAreSentAsGlyphs)
{
    Oracle oracle;
    Session session(oracle.options({.answer_keyboard_query = true}));
    ASSERT_TRUE(reach_first_question(session, oracle)) << oracle.differences(session);
    for (int code : typed_control_codes) {
        SCOPED_TRACE("code " + std::to_string(code));
        ASSERT_TRUE(type_and_wait(session, oracle, alt_keypad(code)))
            << oracle.differences(session);
        EXPECT_TRUE(model_has_code(oracle, static_cast<uint8_t>(code)));
    }
    EXPECT_TRUE(oracle_holds(session, oracle));
    EXPECT_EQ(foreign_sequences(session.raw_output(), true), "");
    session.signal(SIGTERM);
    EXPECT_EQ(session.wait_exit().shell_status(), 128 + SIGTERM);
    EXPECT_EQ(terminal_state_faults(session), "");
}

std::set<std::string> names_in(const std::filesystem::path& directory)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

// Answers that look like paths and shell commands, a HOME and a PWD that
// point elsewhere: the file is the fixed name in the current directory,
// nothing else is created anywhere, and the answers are in it as typed.
TEST(SecurityTest, ApplicationFileOnlyUnderItsFixedNameInTheCurrentDirectory)
{
    TempDir home;
    TempDir elsewhere;
    Oracle oracle;
    Session session(
        oracle.options({.env = {{"HOME", home.path.string()}, {"PWD", elsewhere.path.string()}}}));
    const std::vector<std::string> hostile_answers = {
        "../../ZOV-NET.APP", "/tmp/owned", "$(touch owned)", "`touch owned`", "; touch owned #",
        "| tee owned",       "> owned",    "%s%s%n",         "'\"\\",
    };
    ASSERT_TRUE(reach_first_question(session, oracle)) << oracle.differences(session);
    std::vector<std::string> typed;
    for (size_t page = 0; page < realistic_answers.size(); ++page) {
        for (size_t answer = 0; answer < realistic_answers[page].size(); ++answer) {
            std::string text = hostile_answers[typed.size() % hostile_answers.size()];
            typed.push_back(text);
            ASSERT_TRUE(type_and_wait(session, oracle, text + "\r"));
        }
        if (page + 1 < realistic_answers.size()) {
            ASSERT_TRUE(type_and_wait(session, oracle, "\r"));
        }
    }
    ASSERT_TRUE(wait_until_model_shows(session, oracle, agreement_prompt_text));
    session.send("Y");
    EXPECT_EQ(session.wait_exit().shell_status(), 0);
    EXPECT_EQ(names_in(session.cwd()), std::set<std::string>{application_file});
    EXPECT_TRUE(names_in(home.path).empty());
    EXPECT_TRUE(names_in(elsewhere.path).empty());
    EXPECT_FALSE(std::filesystem::exists("/tmp/owned"));
    std::string content = session.temp_dir()->read(application_file);
    for (const std::string& text : typed)
        EXPECT_NE(content.find("[" + text + "]"), std::string::npos) << text;
}

// The printer echo's lp, a stand-in on PATH that notes how it was run: no
// argument from anyone, started by the program itself (not by a shell),
// the printed text on its standard input; what the user typed runs nothing.
TEST(SecurityTest, PrinterCommandRunsWithoutAShellAndWithoutUserText)
{
    TempDir tools;
    tools.write("lp", "#!/bin/sh\n"
                      "echo \"$#\" > \"$ZOV_TEST_JOBS/arguments\"\n"
                      "cat /proc/$PPID/comm > \"$ZOV_TEST_JOBS/parent\"\n"
                      "cat > \"$ZOV_TEST_JOBS/job\"\n");
    chmod(tools.file("lp").c_str(), 0755);
    TempDir jobs;
    Oracle oracle;
    Session session(oracle.options({.env = {{"PATH", tools.path.string() + ":/usr/bin:/bin"},
                                            {"ZOV_TEST_JOBS", jobs.path.string()}},
                                    .answer_keyboard_query = true}));
    ASSERT_TRUE(wait_until_model_shows(session, oracle, pause_prompt_text));
    // Ctrl+Print Screen is also a key, which the pause answers with the
    // bell once the melody has ended.
    session.send("\x1b[57361;5u");
    ASSERT_TRUE(session.wait_for([&] { return session.bells() > 0; }));
    for (int screen = 0; screen < information_screen_pauses; ++screen)
        ASSERT_TRUE(pass_pause(session, oracle, "$(touch owned)")) << screen;
    ASSERT_TRUE(wait_until_model_shows(session, oracle, first_question_text))
        << session.screen_text();
    ASSERT_TRUE(type_and_wait(session, oracle, "`touch owned`;touch owned\r"));
    session.signal(SIGTERM);
    EXPECT_EQ(session.wait_exit().shell_status(), 128 + SIGTERM);
    EXPECT_EQ(jobs.read("arguments"), "0\n");
    EXPECT_EQ(jobs.read("parent"), "zov-net-oracle\n") << "lp is started by the program";
    EXPECT_NE(jobs.read("job").find("ZOV-Net"), std::string::npos) << "the printed screens";
    EXPECT_EQ(jobs.read("job").find("owned"), std::string::npos) << "typed answers are not printed";
    for (const auto& directory : {session.cwd(), tools.path, jobs.path}) {
        EXPECT_FALSE(std::filesystem::exists(directory / "owned")) << directory;
    }
}

} // namespace
