// The keys of BBS clients: the byte forms that SyncTERM, NetRunner, qodem,
// PuTTY and a telnet inside xterm send for the keys without a character
// code, CTerm's doorway pairs (NUL and the PC scan code), and a decoder of
// one key at a time over them.
#pragma once

#include "host/host.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

/* bbs_keys.cpp */

// The clients known to send a form, as bits.
enum BbsClient : uint8_t {
    client_syncterm = 1, // and other CTerm-based clients
    client_netrunner = 2,
    client_qodem = 4,
    client_putty = 8,
    client_xterm = 16, // telnet inside xterm (and VTE terminals)
};

struct BbsKeyForm {
    std::string_view bytes;
    Key key;
    uint8_t clients;
};

// Every escape sequence form in the table.
std::span<const BbsKeyForm> bbs_key_forms();

enum class BbsKeyStatus : uint8_t {
    key,        // a whole key at the front of the bytes
    incomplete, // the bytes may be the start of a longer form: wait for more
};

struct BbsKeyResult {
    BbsKeyStatus status = BbsKeyStatus::incomplete;
    size_t length = 0; // bytes taken by the key
    Key key;
};

// Longest escape sequence waited for; a longer one is one unknown key.
constexpr size_t longest_bbs_sequence = 16;

// Decodes the key at the front of bytes (not empty). Byte 127 is Delete
// where the client sends it for Delete (CTerm), else Backspace (PuTTY and
// xterm send it for Backspace). With nothing more to come (the wait after
// an Esc is over), a lone Esc or an unfinished form is taken as it is.
BbsKeyResult decode_bbs_key(std::string_view bytes, bool del_is_delete, bool more_may_come);

// Takes the keys at the front of a BBS caller's bytes into events, and
// returns how many bytes they took; an unfinished form stays unless at_end.
// Ctrl+C is Ctrl+Break.
size_t take_bbs_keys(std::string_view bytes, bool del_is_delete, bool at_end,
                     std::vector<KeyEvent>& events);
