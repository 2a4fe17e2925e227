// The key decoder: terminal bytes in, PC keys out, as tables per terminal
// family, plus the Esc timeout and the progressive keyboard protocol.
#include "host/host_internal.h"

#include "key_builders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using S = ScanCode;

// Every event the bytes give, with anything left pending taken at the end.
std::vector<KeyEvent> decode_all(std::string_view bytes, KeyDecoder decoder = {})
{
    std::vector<KeyEvent> events;
    decode_bytes(decoder, bytes, 0, events);
    expire_pending(decoder, 100000, events);
    return events;
}

// The keys that reach the type-ahead: presses and repeats that carry a key.
std::vector<Key> keys_of(const std::vector<KeyEvent>& events)
{
    std::vector<Key> keys;
    for (const KeyEvent& event : events) {
        if (event.has_key && !event.release) keys.push_back(event.key);
    }
    return keys;
}

std::string describe(const std::vector<Key>& keys)
{
    std::string text;
    for (Key key : keys) {
        text += key.code != 0 ? "code " + std::to_string(key.code)
                              : "scan " + std::to_string(static_cast<int>(key.scan));
        text += "; ";
    }
    return text;
}

struct DecodeCase {
    const char* family;
    std::string bytes;
    std::vector<Key> keys;
};

void check_cases(const std::vector<DecodeCase>& cases, const KeyDecoder& decoder = {})
{
    for (const DecodeCase& row : cases) {
        std::vector<Key> keys = keys_of(decode_all(row.bytes, decoder));
        EXPECT_EQ(describe(keys), describe(row.keys))
            << row.family << ": " << testing::PrintToString(row.bytes);
    }
}

TEST(KeyDecoder, ControlBytesAndText)
{
    check_cases({
        {"DEL is Backspace", "\x7f", {code(8)}},
        {"Ctrl+H is Backspace too", "\x08", {code(8)}},
        {"Enter", "\r", {code(13)}},
        {"Ctrl+J", "\n", {code(10)}},
        {"Ctrl+C is a key", "\x03", {code(3)}},
        {"Ctrl+S and Ctrl+Q are keys", "\x13\x11", {code(19), code(17)}},
        {"Ctrl+\\ and Ctrl+]", "\x1c\x1d", {code(28), code(29)}},
        {"NUL is Ctrl+2", std::string(1, '\0'), {scan(S::ctrl_2)}},
        {"Tab", "\t", {code(9)}},
        {"printable ASCII", "Az ~", {code('A'), code('z'), code(' '), code('~')}},
        {"UTF-8 into the PC character set",
         "\xc3\xa9\xc3\x91\xc2\xbd",
         {code(130), code(165), code(171)}},
        {"box drawing and Greek", "\xe2\x95\x94\xce\xb1", {code(201), code(224)}},
        {"a look-alike", "\xce\xbc", {code(230)}},
        {"a character the PC lacks",
         "a\xe2\x82\xac"
         "b",
         {code('a'), scan(S::untypable), code('b')}},
        {"a broken UTF-8 sequence", "\xc3(", {scan(S::untypable), code('(')}},
        {"an unfinished UTF-8 sequence at the end", "\xe2\x82", {scan(S::untypable)}},
    });
}

TEST(KeyDecoder, XtermForms)
{
    check_cases({
        {"xterm",
         "\x1b[A\x1b[B\x1b[C\x1b[D",
         {scan(S::up), scan(S::down), scan(S::right), scan(S::left)}},
        {"xterm", "\x1bOA\x1bOH\x1bOF", {scan(S::up), scan(S::home), scan(S::end)}},
        {"xterm", "\x1b[H\x1b[F", {scan(S::home), scan(S::end)}},
        {"xterm", "\x1b[1;5D\x1b[1;5C", {scan(S::ctrl_left), scan(S::ctrl_right)}},
        {"xterm", "\x1b[1;5H\x1b[1;5F", {scan(S::ctrl_home), scan(S::ctrl_end)}},
        {"xterm", "\x1b[5;5~\x1b[6;5~", {scan(S::ctrl_page_up), scan(S::ctrl_page_down)}},
        {"xterm",
         "\x1b[5~\x1b[6~\x1b[2~\x1b[3~",
         {scan(S::page_up), scan(S::page_down), scan(S::insert), scan(S::del)}},
        {"xterm", "\x1b[Z", {scan(S::shift_tab)}},
        {"xterm",
         "\x1bOP\x1bOS\x1b[15~\x1b[21~\x1b[23~\x1b[24~",
         {scan(59), scan(62), scan(63), scan(68), scan(S::f11), scan(S::f12)}},
        {"xterm Shift+F1, Ctrl+F5, Alt+F12",
         "\x1b[1;2P\x1b[15;5~\x1b[24;3~",
         {scan(S::shift_f1), scan(98), scan(S::alt_f12)}},
        {"xterm Shift+F3 (not a cursor report)", "\x1b[1;2R", {scan(86)}},
        {"xterm Shift+arrow is the arrow", "\x1b[1;2D", {scan(S::left)}},
        {"xterm Alt+Up, Ctrl+Up", "\x1b[1;3A\x1b[1;5A", {scan(S::alt_up), scan(S::ctrl_up)}},
        {"xterm keypad 5", "\x1b[E\x1bOE", {scan(S::keypad_5), scan(S::keypad_5)}},
        {"xterm keypad Enter", "\x1bOM", {code(13)}},
        {"application keypad digits", "\x1bOq\x1bOy\x1bOn", {code('1'), code('9'), code('.')}},
        {"modifyOtherKeys Ctrl+Enter", "\x1b[27;5;13~", {code(10)}},
    });
}

TEST(KeyDecoder, TmuxScreenRxvtAndLinuxConsoleForms)
{
    check_cases({
        {"tmux/screen Home, End", "\x1b[1~\x1b[4~", {scan(S::home), scan(S::end)}},
        {"rxvt Home, End", "\x1b[7~\x1b[8~", {scan(S::home), scan(S::end)}},
        {"rxvt F1-F4", "\x1b[11~\x1b[14~", {scan(59), scan(62)}},
        {"rxvt Ctrl+Left, Ctrl+Right", "\x1bOd\x1bOc", {scan(S::ctrl_left), scan(S::ctrl_right)}},
        {"rxvt Ctrl+Home, Ctrl+End, Ctrl+PgUp",
         "\x1b[7^\x1b[8^\x1b[5^",
         {scan(S::ctrl_home), scan(S::ctrl_end), scan(S::ctrl_page_up)}},
        {"rxvt Shift+Insert, Shift+Left", "\x1b[2$\x1b[d", {scan(S::insert), scan(S::left)}},
        {"rxvt Shift+F3, Shift+F11, Ctrl+F1",
         "\x1b[25~\x1b[23$\x1b[11^",
         {scan(86), scan(S::shift_f11), scan(S::ctrl_f1)}},
        {"rxvt Alt+Up", "\x1b\x1b[A", {scan(S::alt_up)}},
        {"Linux console F1, F5", "\x1b[[A\x1b[[E", {scan(59), scan(63)}},
        {"Linux console keypad 5", "\x1b[G", {scan(S::keypad_5)}},
    });
}

TEST(KeyDecoder, AltAsEscPrefix)
{
    check_cases({
        {"Alt+A either case",
         "\x1b"
         "a\x1b"
         "A",
         {scan(30), scan(30)}},
        {"Alt+Z, Alt+M", "\x1bz\x1bm", {scan(44), scan(50)}},
        {"Alt+1, Alt+0, Alt+-, Alt+=",
         "\x1b"
         "1\x1b"
         "0\x1b-\x1b=",
         {scan(120), scan(129), scan(130), scan(131)}},
        {"Alt+Shift+1 is Alt+1", "\x1b!", {scan(120)}},
        {"Alt+Backspace, Alt+Enter",
         "\x1b\x7f\x1b\r",
         {scan(S::alt_backspace), scan(S::alt_enter)}},
        {"Esc Esc then a letter", "\x1b\x1bx", {code(27), scan(45)}},
    });
}

TEST(KeyDecoder, UnknownSequencesAreSwallowedWhole)
{
    std::string overlong = "\x1b[" + std::string(300, '1') + "A";
    check_cases({
        {"an unknown CSI final", "\x1b[99;99Xq", {scan(S::unknown), code('q')}},
        {"an unknown tilde number", "\x1b[200~x", {scan(S::unknown), code('x')}},
        {"an unknown SS3 final", "\x1bO~", {scan(S::unknown)}},
        {"terminal reports give no key", "\x1b[?1;2c\x1b[?0u\x1b[>1;2c", {}},
        {"an overlong sequence is one key", overlong + "x", {scan(S::unknown), code('x')}},
        {"a control byte breaks off a sequence", "\x1b[\x03", {scan(S::alt_left_bracket), code(3)}},
    });
}

TEST(KeyDecoder, OverlongSequenceArrivingInPiecesIsOneKey)
{
    KeyDecoder decoder;
    std::vector<KeyEvent> events;
    decode_bytes(decoder, "\x1b[" + std::string(200, '1'), 0, events);
    decode_bytes(decoder, std::string(100, ';'), 1, events);
    decode_bytes(decoder, "5Dx", 2, events);
    EXPECT_EQ(describe(keys_of(events)), describe({scan(S::unknown), code('x')}));
}

TEST(KeyDecoder, TerminalDescriptionComesFirst)
{
    KeyDecoder decoder;
    decoder.terminal_keys = {{"\x1b[29~", scan(59)}};
    decoder.del_is_delete = true;
    check_cases(
        {
            {"a described sequence", "\x1b[29~", {scan(59)}},
            {"with Esc in front: Alt", "\x1b\x1b[29~", {scan(104)}},
            {"DEL is Delete when the description says so", "\x7f", {scan(S::del)}},
            {"other sequences still decode", "\x1b[A", {scan(S::up)}},
        },
        decoder);
}

TEST(KeyDecoder, PcCharacterSetInput)
{
    KeyDecoder decoder;
    decoder.encoding = InputEncoding::cp437;
    check_cases({{"bytes 128-255 are PC codes", "\x82\xe0", {code(130), code(224)}}}, decoder);
}

TEST(KeyDecoder, LoneEscWaitsForItsTimeout)
{
    KeyDecoder decoder;
    std::vector<KeyEvent> events;
    decode_bytes(decoder, "\x1b", 1000, events);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(decoder_timeout(decoder, 1000), escape_timeout_ms);
    EXPECT_EQ(decoder_timeout(decoder, 1030), escape_timeout_ms - 30);
    expire_pending(decoder, 1000 + escape_timeout_ms - 1, events);
    EXPECT_TRUE(events.empty());
    expire_pending(decoder, 1000 + escape_timeout_ms, events);
    EXPECT_EQ(describe(keys_of(events)), describe({code(27)}));
    EXPECT_EQ(decoder_timeout(decoder, 2000), -1);
}

TEST(KeyDecoder, SequenceSplitAcrossReadsWithinTheTimeout)
{
    KeyDecoder decoder;
    std::vector<KeyEvent> events;
    decode_bytes(decoder, "\x1b", 0, events);
    decode_bytes(decoder, "[1;", 10, events);
    EXPECT_TRUE(events.empty());
    // An unfinished longer sequence gets the longer wait.
    EXPECT_EQ(decoder_timeout(decoder, 10), sequence_timeout_ms - 10);
    decode_bytes(decoder, "5D", 20, events);
    EXPECT_EQ(describe(keys_of(events)), describe({scan(S::ctrl_left)}));
}

TEST(KeyDecoder, UnfinishedFormsAtTheirTimeout)
{
    check_cases({
        {"Esc [ alone is Alt+[", "\x1b[", {scan(S::alt_left_bracket)}},
        {"Esc O alone is Alt+O", "\x1bO", {scan(24)}},
        {"a longer unfinished sequence is one unknown key", "\x1b[1;5", {scan(S::unknown)}},
        {"two Escs are two Escs", "\x1b\x1b", {code(27), code(27)}},
    });
}

TEST(KeyDecoder, ProgressiveKeyboardKeys)
{
    check_cases({
        {"Ctrl+C", "\x1b[99;5u", {code(3)}},
        {"a text key", "\x1b[97u", {code('a')}},
        {"with its text", "\x1b[97;2;65u", {code('A')}},
        {"Shift without text", "\x1b[97;2u", {code('A')}},
        {"text beyond ASCII", "\x1b[233;;233u", {code(130)}},
        {"text the PC lacks", "\x1b[8364;;8364u", {scan(S::untypable)}},
        {"Enter, Ctrl+Enter, keypad Enter",
         "\x1b[13u\x1b[13;5u\x1b[57414u",
         {code(13), code(10), code(13)}},
        {"Backspace, Ctrl+Backspace", "\x1b[127u\x1b[127;5u", {code(8), code(127)}},
        {"Esc, Tab, Shift+Tab",
         "\x1b[27u\x1b[9u\x1b[9;2u",
         {code(27), code(9), scan(S::shift_tab)}},
        {"Ctrl+I is Tab, Ctrl+2", "\x1b[105;5u\x1b[50;5u", {code(9), scan(S::ctrl_2)}},
        {"Alt+A, Alt+Shift+1", "\x1b[97;3u\x1b[49;4u", {scan(30), scan(120)}},
        {"keypad digit and keypad 5 without Num Lock",
         "\x1b[57404u\x1b[57427u",
         {code('5'), scan(S::keypad_5)}},
        {"keypad arrow", "\x1b[57417;5u", {scan(S::ctrl_left)}},
        {"F3 and its old form", "\x1b[13~\x1b[R", {scan(61), scan(61)}},
        {"functional keys with event types",
         "\x1b[1;1:1A\x1b[1;1:2A\x1b[1;1:3A",
         {scan(S::up), scan(S::up)}},
        {"releases give no key", "\x1b[97;1:3u\x1b[3;1:3~", {}},
        {"modifier and lock keys give no key", "\x1b[57441u\x1b[57358u\x1b[57360;5u", {}},
        {"Ctrl+Print Screen is a key", "\x1b[57361;5u", {scan(S::ctrl_print_screen)}},
        {"media and super keys give no key", "\x1b[57428u\x1b[57444u", {}},
    });
}

TEST(KeyDecoder, ProgressiveKeyboardEventsForTheWatch)
{
    std::vector<KeyEvent> events =
        decode_all("\x1b[57360;5u\x1b[57362;5u\x1b[57359;5:3u\x1b[57442u\x1b[2~");
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].watch, WatchKey::num_lock);
    EXPECT_EQ(events[0].modifiers, modifier_ctrl);
    EXPECT_FALSE(events[0].has_key);
    EXPECT_EQ(events[1].watch, WatchKey::pause);
    EXPECT_EQ(events[2].watch, WatchKey::scroll_lock);
    EXPECT_TRUE(events[2].release);
    EXPECT_EQ(events[3].watch, WatchKey::ctrl);
    EXPECT_EQ(events[4].watch, WatchKey::insert);
    EXPECT_TRUE(events[4].has_key);
}

TEST(KeyDecoder, AltWithKeypadDigitsTypesTheCode)
{
    // Alt down, keypad 1 3 0, Alt up: code 130; digits beyond a byte wrap.
    std::string alt_down = "\x1b[57443;3u";
    std::string alt_up = "\x1b[57443;3:3u";
    auto digit = [](int value) { return "\x1b[" + std::to_string(57399 + value) + ";3u"; };
    check_cases({
        {"Alt+130", alt_down + digit(1) + digit(3) + digit(0) + alt_up, {code(130)}},
        {"Alt+321 is 65", alt_down + digit(3) + digit(2) + digit(1) + alt_up, {code('A')}},
        {"Alt+0 types nothing", alt_down + digit(0) + alt_up, {}},
        {"Alt alone types nothing", alt_down + alt_up, {}},
    });
}

// A glyph pasted from the screen (as UTF-8) types the code of its cell:
// every code of printable ASCII and of the upper half comes back as itself,
// the glyphs of the controls and of 127 are untypable, and code 0's blank
// is a space.
TEST(KeyDecoder, EveryGlyphOnTheScreenTypesItsCode)
{
    for (int value = 0; value < 256; ++value) {
        auto code_of_cell = static_cast<uint8_t>(value);
        bool control = value < 32 || value == 127;
        Key expected = value == 0 ? code(' ') : control ? scan(S::untypable) : code(value);
        std::string_view glyph = glyph_bytes(code_of_cell, GlyphSet::utf8);
        EXPECT_EQ(describe(keys_of(decode_all(glyph))), describe({expected})) << "code " << value;
    }
}

TEST(KeyDecoder, UnicodeToPcCharacterSet)
{
    EXPECT_EQ(unicode_to_cp437('A'), 'A');
    EXPECT_EQ(unicode_to_cp437(0x00E9), 130);
    EXPECT_EQ(unicode_to_cp437(0x00A0), 255);
    EXPECT_EQ(unicode_to_cp437(0x2592), 177);
    EXPECT_EQ(unicode_to_cp437(0x20AC), 0);
    EXPECT_EQ(unicode_to_cp437(0x263A), 0); // the glyph of code 1 is not typed as Ctrl+A
    EXPECT_EQ(unicode_to_cp437(0x7F), 0);
}

} // namespace
