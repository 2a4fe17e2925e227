// The BBS clients' keys replayed as each client sends them, CTerm's doorway
// pairs, the two meanings of byte 127, and forms split between reads.
#include "host/host_internal.h"

#include "key_builders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using S = ScanCode;

// Every key in the bytes, decoded one at a time as a door would.
std::vector<Key> decode_all(std::string_view bytes, bool del_is_delete)
{
    std::vector<Key> keys;
    while (!bytes.empty()) {
        BbsKeyResult result = decode_bbs_key(bytes, del_is_delete, false);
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
    bool del_is_delete; // the client sends 127 for Delete
    std::vector<ClientKey> keys;
};

// What each client sends, from its documentation and key tables.
const std::vector<Client>& clients()
{
    static const std::vector<Client> list = {
        {"SyncTERM (CTerm)",
         true,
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
          {"F1", "\x1bOP", scan(59)},
          {"F2", "\x1bOQ", scan(60)},
          {"F3", "\x1bOR", scan(61)},
          {"F4", "\x1bOS", scan(62)},
          {"F5", "\x1bOt", scan(63)},
          {"F6", "\x1b[17~", scan(64)},
          {"F7", "\x1b[18~", scan(65)},
          {"F8", "\x1b[19~", scan(66)},
          {"F9", "\x1b[20~", scan(67)},
          {"F10", "\x1b[21~", scan(68)},
          {"F11", "\x1b[23~", scan(S::f11)},
          {"F12", "\x1b[24~", scan(S::f12)}}},
        {"SyncTERM in doorway mode",
         true,
         {{"Up", std::string("\0H", 2), scan(S::up)},
          {"Down", std::string("\0P", 2), scan(S::down)},
          {"Left", std::string("\0K", 2), scan(S::left)},
          {"Right", std::string("\0M", 2), scan(S::right)},
          {"Home", std::string("\0G", 2), scan(S::home)},
          {"End", std::string("\0O", 2), scan(S::end)},
          {"Insert", std::string("\0R", 2), scan(S::insert)},
          {"Delete", std::string("\0S", 2), scan(S::del)},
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
         true,
         {{"Up", "\x1b[A", scan(S::up)},
          {"Home", "\x1b[H", scan(S::home)},
          {"End", "\x1b[K", scan(S::end)},
          {"Insert", "\x1b[@", scan(S::insert)},
          {"PgUp", "\x1b[V", scan(S::page_up)},
          {"PgDn", "\x1b[U", scan(S::page_down)},
          {"F1", "\x1bOP", scan(59)},
          {"F6", "\x1b[17~", scan(64)}}},
        {"qodem (ANSI)",
         true,
         {{"Left", "\x1b[D", scan(S::left)},
          {"Home", "\x1b[H", scan(S::home)},
          {"End", "\x1b[K", scan(S::end)},
          {"Insert", "\x1b[@", scan(S::insert)},
          {"PgUp", "\x1b[V", scan(S::page_up)},
          {"PgDn", "\x1b[U", scan(S::page_down)},
          {"F4", "\x1bOS", scan(62)},
          {"F12", "\x1b[24~", scan(S::f12)}}},
        {"PuTTY (defaults)",
         false,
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
         false,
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
            std::vector<Key> keys = decode_all(key.bytes, client.del_is_delete);
            ASSERT_EQ(keys.size(), 1u) << client.name << " " << key.key;
            EXPECT_EQ(keys[0], key.expected) << client.name << " " << key.key;
        }
}

TEST(BbsKeys, FormsRunTogetherWithTypedCharacters)
{
    std::string typed = std::string("ab\x1b[Dc\x1b[K\0Sd\x7f", 13) + "\r";
    std::vector<Key> keys = decode_all(typed, true);
    std::vector<Key> expected = {code('a'),    code('b'), scan(S::left), code('c'), scan(S::end),
                                 scan(S::del), code('d'), scan(S::del),  code('\r')};
    EXPECT_EQ(keys, expected);
    // CP437 bytes are the PC's codes already.
    EXPECT_EQ(decode_all("\x82\xab\xff", false),
              (std::vector<Key>{code(0x82), code(0xab), code(0xff)}));
}

TEST(BbsKeys, FormSplitBetweenReadsWaitsForTheRest)
{
    for (const BbsKeyForm& form : bbs_key_forms())
        for (size_t length = 1; length < form.bytes.size(); ++length) {
            BbsKeyResult result = decode_bbs_key(form.bytes.substr(0, length), true, true);
            EXPECT_EQ(result.status, BbsKeyStatus::incomplete)
                << "form " << form.bytes.substr(1) << ", first " << length << " bytes";
        }
    EXPECT_EQ(decode_bbs_key(std::string(1, '\0'), true, true).status, BbsKeyStatus::incomplete);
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
        {"Esc and a letter: Esc, then the letter", "\x1bx", 1, code(27)},
        {"an unfinished CSI is one unknown key", "\x1b[1", 3, scan(S::unknown)},
        {"an unknown CSI is one key", "\x1b[1;5A", 6, scan(S::unknown)},
        {"an unknown CSI ends before a control byte", "\x1b[1\r", 3, scan(S::unknown)},
        {"an unknown SS3 form is one key", "\x1bOz", 3, scan(S::unknown)},
        {"an overlong CSI is one unknown key", "\x1b[" + std::string(40, '1'), 42,
         scan(S::unknown)},
        {"a NUL alone is an unknown key", std::string(1, '\0'), 1, scan(S::unknown)},
        {"NUL NUL is an unknown key", std::string(2, '\0'), 2, scan(S::unknown)},
    };
    for (const Case& c : cases) {
        BbsKeyResult result = decode_bbs_key(c.bytes, true, false);
        EXPECT_EQ(result.status, BbsKeyStatus::key) << c.name;
        EXPECT_EQ(result.length, c.length) << c.name;
        EXPECT_EQ(result.key, c.key) << c.name;
    }
    // An overlong sequence is not waited for even when more may come.
    std::string overlong = "\x1b[" + std::string(longest_bbs_sequence, '1');
    EXPECT_EQ(decode_bbs_key(overlong, true, true).status, BbsKeyStatus::key);
}

TEST(BbsKeys, ByteDelIsDeleteOrBackspaceByClient)
{
    EXPECT_EQ(decode_all("\x7f", true), std::vector<Key>{scan(S::del)});
    EXPECT_EQ(decode_all("\x7f", false), std::vector<Key>{code(8)});
    EXPECT_EQ(decode_all("\x08", true), std::vector<Key>{code(8)});
}

} // namespace
