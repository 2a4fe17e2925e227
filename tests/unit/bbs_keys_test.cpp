// The BBS clients' keys replayed as each client sends them, CTerm's doorway
// pairs, the two meanings of byte 127 and of Esc @, Alt as Esc and a key,
// xterm's modified forms, and forms split between reads.
#include "host/host_internal.h"

#include "key_builders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using S = ScanCode;

// Every key in the bytes, decoded one at a time as a door would.
constexpr BbsKeyRules cterm_keys{.del_is_delete = true};
constexpr BbsKeyRules ftelnet_keys{.del_is_delete = true, .insert_is_escape_at = true};
constexpr BbsKeyRules vt_keys{};

std::vector<Key> decode_all(std::string_view bytes, BbsKeyRules client)
{
    std::vector<Key> keys;
    while (!bytes.empty()) {
        BbsKeyResult result = decode_bbs_key(bytes, client, false);
        EXPECT_EQ(result.status, BbsKeyStatus::key);
        EXPECT_GT(result.length, 0u);
        if (result.length == 0) break;
        keys.push_back(result.key);
        bytes.remove_prefix(result.length);
    }
    return keys;
}

struct ClientKey {
    const char* key;
    std::string bytes;
    Key expected;
};

struct Client {
    const char* name;
    BbsKeyRules forms; // what the client is known to send 127 and Esc @ for
    std::vector<ClientKey> keys;
};

// What each client sends, from its documentation, its key tables and its
// keyboard code.
const std::vector<Client>& clients()
{
    static const std::vector<Client> list = {
        {"SyncTERM (CTerm)",
         cterm_keys,
         {{"Up", "\x1b[A", scan(S::up)},
          {"Down", "\x1b[B", scan(S::down)},
          {"Right", "\x1b[C", scan(S::right)},
          {"Left", "\x1b[D", scan(S::left)},
          {"Home", "\x1b[H", scan(S::home)},
          {"End", "\x1b[K", scan(S::end)},
          {"Insert", "\x1b[@", scan(S::insert)},
          {"Delete", "\x7f", scan(S::del)},
          {"Backspace", "\x08", code(8)},
          {"PgUp", "\x1b[V", scan(S::page_up)},
          {"PgDn", "\x1b[U", scan(S::page_down)},
          {"F1", "\x1b[11~", scan(59)},
          {"F2", "\x1b[12~", scan(60)},
          {"F3", "\x1b[13~", scan(61)},
          {"F4", "\x1b[14~", scan(62)},
          {"F5", "\x1b[15~", scan(63)},
          {"F6", "\x1b[17~", scan(64)},
          {"F7", "\x1b[18~", scan(65)},
          {"F8", "\x1b[19~", scan(66)},
          {"F9", "\x1b[20~", scan(67)},
          {"F10", "\x1b[21~", scan(68)},
          {"F11", "\x1b[23~", scan(S::f11)},
          {"F12", "\x1b[24~", scan(S::f12)},
          {"Shift+F1", "\x1b[11;2~", scan(S::shift_f1)},
          {"Ctrl+F5", "\x1b[15;5~", scan(98)},
          {"Alt+F12", "\x1b[24;3~", scan(S::alt_f12)},
          {"Shift+Tab", "\x1b[Z", scan(S::shift_tab)}}},
        {"SyncTERM in doorway mode",
         cterm_keys,
         {{"Up", std::string("\0H", 2), scan(S::up)},
          {"Down", std::string("\0P", 2), scan(S::down)},
          {"Left", std::string("\0K", 2), scan(S::left)},
          {"Right", std::string("\0M", 2), scan(S::right)},
          {"Home", std::string("\0G", 2), scan(S::home)},
          {"End", std::string("\0O", 2), scan(S::end)},
          {"Insert", std::string("\0R", 2), scan(S::insert)},
          {"Delete", "\x7f", scan(S::del)},
          {"PgUp", std::string("\0I", 2), scan(S::page_up)},
          {"PgDn", std::string("\0Q", 2), scan(S::page_down)},
          {"F1", std::string("\0;", 2), scan(59)},
          {"F10", std::string("\0D", 2), scan(68)},
          {"F11", std::string("\0\x85", 2), scan(S::f11)},
          {"F12", std::string("\0\x86", 2), scan(S::f12)},
          {"Ctrl+Left", std::string("\0s", 2), scan(S::ctrl_left)},
          {"Ctrl+End", std::string("\0u", 2), scan(S::ctrl_end)},
          {"Alt+Q", std::string("\0\x10", 2), scan(S::alt_q)},
          {"Ctrl+2", std::string("\0\x03", 2), scan(S::ctrl_2)},
          {"Shift+Tab", std::string("\0\x0f", 2), scan(S::shift_tab)},
          {"a letter", "y", code('y')},
          {"Backspace", "\x08", code(8)}}},
        {"NetRunner",
         cterm_keys,
         {{"Up", "\x1b[A", scan(S::up)},
          {"Home", "\x1b[H", scan(S::home)},
          {"End", "\x1b[K", scan(S::end)},
          {"Insert", "\x1b[@", scan(S::insert)},
          {"PgUp", "\x1b[V", scan(S::page_up)},
          {"PgDn", "\x1b[U", scan(S::page_down)},
          {"F1", "\x1bOP", scan(59)},
          {"F6", "\x1b[17~", scan(64)}}},
        {"qodem (ANSI)",
         cterm_keys,
         {{"Left", "\x1b[D", scan(S::left)},
          {"Home", "\x1b[H", scan(S::home)},
          {"End", "\x1b[K", scan(S::end)},
          {"Insert", "\x1b[@", scan(S::insert)},
          {"PgUp", "\x1b[V", scan(S::page_up)},
          {"PgDn", "\x1b[U", scan(S::page_down)},
          {"F4", "\x1bOS", scan(62)},
          {"F12", "\x1b[24~", scan(S::f12)}}},
        {"fTelnet",
         ftelnet_keys,
         {{"Up", "\x1b[A", scan(S::up)},
          {"Down", "\x1b[B", scan(S::down)},
          {"Right", "\x1b[C", scan(S::right)},
          {"Left", "\x1b[D", scan(S::left)},
          {"Home", "\x1b[H", scan(S::home)},
          {"End", "\x1b[K", scan(S::end)},
          {"Insert", "\x1b@", scan(S::insert)},
          {"Delete", "\x7f", scan(S::del)},
          {"Backspace", "\x08", code(8)},
          {"PgUp", "\x1b[V", scan(S::page_up)},
          {"PgDn", "\x1b[U", scan(S::page_down)},
          {"F1", "\x1bOP", scan(59)},
          {"F4", "\x1bOS", scan(62)},
          {"F5", "\x1bOt", scan(63)},
          {"F6", "\x1b[17~", scan(64)},
          {"F12", "\x1b[24~", scan(S::f12)},
          {"Tab (and Shift+Tab)", "\t", code(9)},
          {"Esc", "\x1b", code(27)}}},
        {"xterm.js",
         vt_keys,
         {{"Up", "\x1b[A", scan(S::up)},
          {"Left, application cursor keys", "\x1bOD", scan(S::left)},
          {"Home", "\x1b[H", scan(S::home)},
          {"End", "\x1b[F", scan(S::end)},
          {"End, application cursor keys", "\x1bOF", scan(S::end)},
          {"Insert", "\x1b[2~", scan(S::insert)},
          {"Delete", "\x1b[3~", scan(S::del)},
          {"PgUp", "\x1b[5~", scan(S::page_up)},
          {"PgDn", "\x1b[6~", scan(S::page_down)},
          {"Backspace", "\x7f", code(8)},
          {"Ctrl+Backspace", "\x08", code(8)},
          {"F1", "\x1bOP", scan(59)},
          {"F5", "\x1b[15~", scan(63)},
          {"F12", "\x1b[24~", scan(S::f12)},
          {"Shift+Tab", "\x1b[Z", scan(S::shift_tab)},
          {"Ctrl+Left", "\x1b[1;5D", scan(S::ctrl_left)},
          {"Ctrl+Right", "\x1b[1;5C", scan(S::ctrl_right)},
          {"Ctrl+Home", "\x1b[1;5H", scan(S::ctrl_home)},
          {"Ctrl+End", "\x1b[1;5F", scan(S::ctrl_end)},
          {"Ctrl+Up", "\x1b[1;5A", scan(S::ctrl_up)},
          {"Ctrl+PgUp", "\x1b[5;5~", scan(S::ctrl_page_up)},
          {"Ctrl+Delete", "\x1b[3;5~", scan(S::ctrl_del)},
          {"Shift+Left moves as Left", "\x1b[1;2D", scan(S::left)},
          {"Alt+Left", "\x1b[1;3D", scan(S::alt_left)},
          {"Ctrl+Alt+Left: Alt wins", "\x1b[1;7D", scan(S::alt_left)},
          {"Shift+F1", "\x1b[1;2P", scan(S::shift_f1)},
          {"Ctrl+F4", "\x1b[1;5S", scan(97)},
          {"Alt+F6", "\x1b[17;3~", scan(109)},
          {"Alt+x", "\x1bx", scan(45)},
          {"Alt+Shift+X", "\x1bX", scan(45)},
          {"Alt+5",
           "\x1b"
           "5",
           scan(124)},
          {"Alt+Space (no PC key)", "\x1b ", scan(S::unknown)},
          {"Alt+@ (Alt with 2)", "\x1b@", scan(121)},
          {"Alt+Backspace", "\x1b\x7f", scan(S::alt_backspace)},
          {"Alt+Enter", "\x1b\r", scan(S::alt_enter)}}},
        {"PuTTY (defaults)",
         vt_keys,
         {{"Up", "\x1b[A", scan(S::up)},
          {"Left", "\x1b[D", scan(S::left)},
          {"Up, application cursor keys", "\x1bOA", scan(S::up)},
          {"Home", "\x1b[1~", scan(S::home)},
          {"Insert", "\x1b[2~", scan(S::insert)},
          {"Delete", "\x1b[3~", scan(S::del)},
          {"End", "\x1b[4~", scan(S::end)},
          {"PgUp", "\x1b[5~", scan(S::page_up)},
          {"PgDn", "\x1b[6~", scan(S::page_down)},
          {"Backspace", "\x7f", code(8)},
          {"F1", "\x1b[11~", scan(59)},
          {"F2", "\x1b[12~", scan(60)},
          {"F3", "\x1b[13~", scan(61)},
          {"F4", "\x1b[14~", scan(62)},
          {"F5", "\x1b[15~", scan(63)},
          {"F6", "\x1b[17~", scan(64)},
          {"F10", "\x1b[21~", scan(68)},
          {"F11", "\x1b[23~", scan(S::f11)},
          {"F12", "\x1b[24~", scan(S::f12)}}},
        {"telnet inside xterm",
         vt_keys,
         {{"Up", "\x1b[A", scan(S::up)},
          {"Down, application cursor keys", "\x1bOB", scan(S::down)},
          {"Home", "\x1b[H", scan(S::home)},
          {"Home, application cursor keys", "\x1bOH", scan(S::home)},
          {"End", "\x1b[F", scan(S::end)},
          {"End, application cursor keys", "\x1bOF", scan(S::end)},
          {"Insert", "\x1b[2~", scan(S::insert)},
          {"Delete", "\x1b[3~", scan(S::del)},
          {"PgUp", "\x1b[5~", scan(S::page_up)},
          {"PgDn", "\x1b[6~", scan(S::page_down)},
          {"Backspace", "\x7f", code(8)},
          {"Backspace sending ^H", "\x08", code(8)},
          {"F1", "\x1bOP", scan(59)},
          {"F4", "\x1bOS", scan(62)},
          {"F5", "\x1b[15~", scan(63)},
          {"F9", "\x1b[20~", scan(67)},
          {"F12", "\x1b[24~", scan(S::f12)}}},
    };
    return list;
}

TEST(BbsKeys, EachClientsFormsGiveThePcKeys)
{
    for (const Client& client : clients())
        for (const ClientKey& key : client.keys) {
            std::vector<Key> keys = decode_all(key.bytes, client.forms);
            ASSERT_EQ(keys.size(), 1u) << client.name << " " << key.key;
            EXPECT_EQ(keys[0], key.expected) << client.name << " " << key.key;
        }
}

TEST(BbsKeys, FormsRunTogetherWithTypedCharacters)
{
    std::string typed = std::string("ab\x1b[Dc\x1b[K\0Sd\x7f", 13) + "\r";
    std::vector<Key> keys = decode_all(typed, cterm_keys);
    std::vector<Key> expected = {code('a'),    code('b'), scan(S::left), code('c'), scan(S::end),
                                 scan(S::del), code('d'), scan(S::del),  code('\r')};
    EXPECT_EQ(keys, expected);
    // CP437 bytes are the PC's codes already.
    EXPECT_EQ(decode_all("\x82\xab\xff", vt_keys),
              (std::vector<Key>{code(0x82), code(0xab), code(0xff)}));
}

TEST(BbsKeys, FormSplitBetweenReadsWaitsForTheRest)
{
    for (const BbsKeyForm& form : bbs_key_forms())
        for (size_t length = 1; length < form.bytes.size(); ++length) {
            BbsKeyResult result = decode_bbs_key(form.bytes.substr(0, length), ftelnet_keys, true);
            EXPECT_EQ(result.status, BbsKeyStatus::incomplete)
                << "form " << form.bytes.substr(1) << ", first " << length << " bytes";
        }
    EXPECT_EQ(decode_bbs_key(std::string(1, '\0'), cterm_keys, true).status,
              BbsKeyStatus::incomplete);
    EXPECT_EQ(decode_bbs_key("\x1b", ftelnet_keys, true).status, BbsKeyStatus::incomplete);
}

TEST(BbsKeys, WithNothingMoreToComeEscapesAreTakenAsTheyAre)
{
    struct Case {
        const char* name;
        std::string bytes;
        size_t length;
        Key key;
    };
    const Case cases[] = {
        {"a lone Esc is Esc", "\x1b", 1, code(27)},
        {"Esc and a control byte: Esc, then the byte", "\x1b\x08", 1, code(27)},
        {"Esc Esc: Esc, then Esc", "\x1b\x1b", 1, code(27)},
        {"Esc O alone: Esc, then the letter", "\x1bO", 1, code(27)},
        {"an unfinished CSI is one unknown key", "\x1b[1", 3, scan(S::unknown)},
        {"an unknown CSI is one key", "\x1b[1;5X", 6, scan(S::unknown)},
        {"a modified form of no key is one unknown key", "\x1b[99;5~", 7, scan(S::unknown)},
        {"a modifier out of range is one unknown key", "\x1b[1;99D", 7, scan(S::unknown)},
        {"a modifier after a letter form's number other than 1", "\x1b[2;5D", 6, scan(S::unknown)},
        {"an unknown CSI ends before a control byte", "\x1b[1\r", 3, scan(S::unknown)},
        {"an unknown SS3 form is one key", "\x1bOz", 3, scan(S::unknown)},
        {"an overlong CSI is one unknown key", "\x1b[" + std::string(40, '1'), 42,
         scan(S::unknown)},
        {"a NUL alone is an unknown key", std::string(1, '\0'), 1, scan(S::unknown)},
        {"NUL NUL is an unknown key", std::string(2, '\0'), 2, scan(S::unknown)},
    };
    for (const Case& c : cases) {
        BbsKeyResult result = decode_bbs_key(c.bytes, cterm_keys, false);
        EXPECT_EQ(result.status, BbsKeyStatus::key) << c.name;
        EXPECT_EQ(result.length, c.length) << c.name;
        EXPECT_EQ(result.key, c.key) << c.name;
    }
    // An overlong sequence is not waited for even when more may come.
    std::string overlong = "\x1b[" + std::string(longest_bbs_sequence, '1');
    EXPECT_EQ(decode_bbs_key(overlong, cterm_keys, true).status, BbsKeyStatus::key);
}

TEST(BbsKeys, ByteDelAndEscAtMeanWhatTheClientSendsThemFor)
{
    EXPECT_EQ(decode_all("\x7f", cterm_keys), std::vector<Key>{scan(S::del)});
    EXPECT_EQ(decode_all("\x7f", ftelnet_keys), std::vector<Key>{scan(S::del)});
    EXPECT_EQ(decode_all("\x7f", vt_keys), std::vector<Key>{code(8)});
    EXPECT_EQ(decode_all("\x08", cterm_keys), std::vector<Key>{code(8)});
    EXPECT_EQ(decode_all("\x1b@", ftelnet_keys), std::vector<Key>{scan(S::insert)});
    EXPECT_EQ(decode_all("\x1b@", cterm_keys), std::vector<Key>{scan(121)});
}

// Through the door's decoder, read by read: Alt+key is Esc and the key in
// one read; an Esc that came alone and a letter in the next read are Esc
// and the letter; a sequence split between reads is still one key.
TEST(BbsKeys, AltKeyComesInOneReadEscAloneStaysEsc)
{
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        bool ftelnet;
        std::vector<Key> keys;
    };
    const Case cases[] = {
        {"Alt+x in one read", {"ab\x1bxc"}, false, {code('a'), code('b'), scan(45), code('c')}},
        {"Esc, then x in the next read",
         {"ab\x1b", "x"},
         false,
         {code('a'), code('b'), code(27), code('x')}},
        {"a cursor key split after its Esc", {"\x1b", "[D"}, false, {scan(S::left)}},
        {"a cursor key split inside", {"\x1b[", "1;5", "D"}, false, {scan(S::ctrl_left)}},
        {"SS3 split after its Esc", {"\x1b", "OP"}, false, {scan(59)}},
        {"fTelnet's Insert split after its Esc", {"\x1b", "@"}, true, {scan(S::insert)}},
        {"Esc, then @ from another client", {"\x1b", "@"}, false, {code(27), code('@')}},
        {"Esc Esc in one read", {"\x1b\x1b"}, false, {code(27), code(27)}},
    };
    for (const Case& c : cases) {
        KeyDecoder decoder;
        decoder.encoding = InputEncoding::bbs_client;
        decoder.insert_is_escape_at = c.ftelnet;
        std::vector<KeyEvent> events;
        for (const std::string& read : c.reads)
            decode_bytes(decoder, read, 0, events);
        expire_pending(decoder, 100000, events);
        std::vector<Key> keys;
        for (const KeyEvent& event : events)
            if (event.has_key) keys.push_back(event.key);
        EXPECT_EQ(keys, c.keys) << c.name;
    }
}

// The device attributes answer tells the client's kind: CTerm (SyncTERM),
// fTelnet, or another terminal.
TEST(BbsKeys, DeviceAttributesNameTheClient)
{
    struct Case {
        std::string answer;
        bool cterm;
        bool ftelnet;
    };
    const Case cases[] = {
        {"\x1b[=67;84;101;114;109;1;332c", true, false},
        {"\x1b[?50;86;84;88c", false, true},
        {"\x1b[?1;2c", false, false},
        {"\x1b[?50;86;84;88;1c", false, false},
    };
    for (const Case& c : cases) {
        StartUpReplies replies;
        std::string pending = c.answer;
        std::string typed;
        read_start_up_replies(pending, replies, typed);
        EXPECT_TRUE(replies.complete) << c.answer.substr(1);
        EXPECT_EQ(replies.cterm, c.cterm) << c.answer.substr(1);
        EXPECT_EQ(replies.ftelnet, c.ftelnet) << c.answer.substr(1);
        EXPECT_EQ(typed, "");
    }
}

// What a client types in the upper half: UTF-8 from a client that may send
// it (one character, its PC code, the untypable key when the PC lacks it),
// the PC's bytes from one known to send CP437; bytes that start no UTF-8
// character (fTelnet's Latin-1) are PC codes either way.
TEST(BbsKeys, TypedUtf8IsOneCharacterUnlessTheClientSendsCp437)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Key> utf8_client;
        std::vector<Key> cp437_client;
    };
    const Case cases[] = {
        {"é", "\xc3\xa9", {code(130)}, {code(0xc3), code(0xa9)}},
        {"Renée",
         "Ren\xc3\xa9"
         "e",
         {code('R'), code('e'), code('n'), code(130), code('e')},
         {code('R'), code('e'), code('n'), code(0xc3), code(0xa9), code('e')}},
        {"ß ü ñ",
         "\xc3\x9f\xc3\xbc\xc3\xb1",
         {code(225), code(129), code(164)},
         {code(0xc3), code(0x9f), code(0xc3), code(0xbc), code(0xc3), code(0xb1)}},
        {"a shade, three bytes", "\xe2\x96\x92", {code(177)}, {code(0xe2), code(0x96), code(0x92)}},
        {"the euro sign: not in the PC set",
         "\xe2\x82\xac",
         {scan(S::untypable)},
         {code(0xe2), code(0x82), code(0xac)}},
        {"an emoji: four bytes, untypable",
         "\xf0\x9f\x8e\xb5",
         {scan(S::untypable)},
         {code(0xf0), code(0x9f), code(0x8e), code(0xb5)}},
        {"Latin-1 é then e",
         "\xe9"
         "e",
         {code(0xe9), code('e')},
         {code(0xe9), code('e')}},
        {"an overlong form is bytes",
         "\xc0\xaf",
         {code(0xc0), code(0xaf)},
         {code(0xc0), code(0xaf)}},
        {"a surrogate is bytes",
         "\xed\xa0\x80",
         {code(0xed), code(0xa0), code(0x80)},
         {code(0xed), code(0xa0), code(0x80)}},
        {"a lone continuation byte", "\xa9", {code(0xa9)}, {code(0xa9)}},
        {"a character cut short, then a key",
         "\xe2\x96\x1b[A",
         {code(0xe2), code(0x96), scan(S::up)},
         {code(0xe2), code(0x96), scan(S::up)}},
    };
    for (const Case& c : cases) {
        for (bool utf8 : {true, false}) {
            std::vector<KeyEvent> events;
            std::string_view bytes = c.bytes;
            size_t taken = decode_bbs_keys(bytes, BbsKeyRules{.utf8 = utf8}, true, events);
            EXPECT_EQ(taken, bytes.size()) << c.name;
            std::vector<Key> keys;
            for (const KeyEvent& event : events)
                keys.push_back(event.key);
            EXPECT_EQ(keys, utf8 ? c.utf8_client : c.cp437_client)
                << c.name << (utf8 ? ", UTF-8 client" : ", CP437 client");
        }
    }
}

// A character whose bytes come in separate reads (a slow link, a person's
// pace) is waited for, and taken as its bytes only once nothing more comes.
TEST(BbsKeys, Utf8CharacterSplitBetweenReadsWaitsForTheRest)
{
    constexpr BbsKeyRules utf8_rules{.utf8 = true};
    const std::string shade = "\xe2\x96\x92";
    for (size_t length = 1; length < shade.size(); ++length) {
        std::string start = shade.substr(0, length);
        EXPECT_EQ(decode_bbs_key(start, utf8_rules, true).status, BbsKeyStatus::incomplete)
            << length;
        BbsKeyResult alone = decode_bbs_key(start, utf8_rules, false);
        EXPECT_EQ(alone.length, 1u) << length;
        EXPECT_EQ(alone.key, code(0xe2)) << length;
    }
    BbsKeyResult whole = decode_bbs_key(shade, utf8_rules, true);
    EXPECT_EQ(whole.status, BbsKeyStatus::key);
    EXPECT_EQ(whole.length, 3u);
    EXPECT_EQ(whole.key, code(177));
    // A CP437 client's upper-half byte is never waited on.
    EXPECT_EQ(decode_bbs_key("\xe2", cterm_keys, true).key, code(0xe2));
}

} // namespace
