// The BBS clients' key forms as one table, and the decoder over it. Keys
// with a character code arrive as that byte; keys without one arrive as an
// escape sequence of the table or, in CTerm's doorway mode, as NUL and the
// PC scan code, exactly the PC's two-byte keys.
#include "host/host_internal.h"

#include <optional>
#include <string>

namespace {

constexpr uint8_t byte_nul = 0;
constexpr uint8_t byte_escape = 0x1b;
constexpr uint8_t byte_delete = 0x7f;
constexpr uint8_t first_upper_half = 0x80;
constexpr uint8_t code_backspace = 8;
constexpr uint8_t code_escape = 27;
constexpr uint8_t code_enter = 13;
constexpr uint8_t printable_first = 0x20;
constexpr uint8_t printable_last = 0x7e;
// A door's caller has no SIGINT: Ctrl+C stands for Ctrl+Break.
constexpr uint8_t code_ctrl_c = 3;
constexpr uint8_t csi_final_first = 0x40;
constexpr uint8_t csi_final_last = 0x7e;

constexpr Key scan(ScanCode code)
{
    return Key{0, code};
}

// F1 to F12 as the PC numbers them.
constexpr Key f_key(int number)
{
    return function_key_forms(number).plain;
}

constexpr uint8_t cterm = client_syncterm | client_netrunner | client_qodem;
constexpr uint8_t ansi_bbs = client_netrunner | client_qodem;
constexpr uint8_t vt = client_putty | client_xterm | client_xtermjs;
constexpr uint8_t xterm_like = client_xterm | client_xtermjs;
constexpr uint8_t all = cterm | vt | client_ftelnet;

using S = ScanCode;

// The forms of the keys without a modifier. SyncTERM's are CTerm's (F1-F5
// as ESC [ 11 ~ .. 15 ~ when doorway mode is off); NetRunner and qodem send
// the ANSI-BBS forms; fTelnet sends the ANSI-BBS cursor and editing keys
// (Insert as ESC @, Delete as 127, below). PuTTY's are its default (ESC [ n ~
// function keys, normal cursor keys); xterm's and xterm.js's SS3 cursor
// forms come in application cursor mode.
constexpr BbsKeyForm forms[] = {
    {"\x1b[A", scan(S::up), all},
    {"\x1b[B", scan(S::down), all},
    {"\x1b[C", scan(S::right), all},
    {"\x1b[D", scan(S::left), all},
    {"\x1bOA", scan(S::up), vt},
    {"\x1bOB", scan(S::down), vt},
    {"\x1bOC", scan(S::right), vt},
    {"\x1bOD", scan(S::left), vt},
    {"\x1b[H", scan(S::home), cterm | xterm_like | client_ftelnet},
    {"\x1bOH", scan(S::home), xterm_like},
    {"\x1b[1~", scan(S::home), client_putty},
    {"\x1b[K", scan(S::end), cterm | client_ftelnet},
    {"\x1b[F", scan(S::end), xterm_like},
    {"\x1bOF", scan(S::end), xterm_like},
    {"\x1b[4~", scan(S::end), client_putty},
    {"\x1b[@", scan(S::insert), cterm},
    {"\x1b[2~", scan(S::insert), vt},
    {"\x1b[3~", scan(S::del), vt},
    {"\x1b[V", scan(S::page_up), cterm | client_ftelnet},
    {"\x1b[5~", scan(S::page_up), vt},
    {"\x1b[U", scan(S::page_down), cterm | client_ftelnet},
    {"\x1b[6~", scan(S::page_down), vt},
    {"\x1bOP", f_key(1), ansi_bbs | xterm_like | client_ftelnet},
    {"\x1bOQ", f_key(2), ansi_bbs | xterm_like | client_ftelnet},
    {"\x1bOR", f_key(3), ansi_bbs | xterm_like | client_ftelnet},
    {"\x1bOS", f_key(4), ansi_bbs | xterm_like | client_ftelnet},
    {"\x1b[11~", f_key(1), client_putty | client_syncterm},
    {"\x1b[12~", f_key(2), client_putty | client_syncterm},
    {"\x1b[13~", f_key(3), client_putty | client_syncterm},
    {"\x1b[14~", f_key(4), client_putty | client_syncterm},
    {"\x1bOt", f_key(5), ansi_bbs | client_ftelnet},
    {"\x1b[15~", f_key(5), vt | client_syncterm},
    {"\x1b[17~", f_key(6), all},
    {"\x1b[18~", f_key(7), all},
    {"\x1b[19~", f_key(8), all},
    {"\x1b[20~", f_key(9), all},
    {"\x1b[21~", f_key(10), all},
    {"\x1b[23~", f_key(11), all},
    {"\x1b[24~", f_key(12), all},
    // Shift+Tab: SyncTERM, xterm and xterm.js (fTelnet sends Tab for it).
    {"\x1b[Z", scan(S::shift_tab), client_syncterm | xterm_like},
};

// Each form starts with Esc and none is the start of another, so the first
// form that matches is the only one.
constexpr bool forms_are_distinct()
{
    for (const BbsKeyForm& form : forms) {
        if (form.bytes.size() < 3 || form.bytes[0] != '\x1b' || form.clients == 0) return false;
        for (const BbsKeyForm& other : forms)
            if (&other != &form && other.bytes.starts_with(form.bytes)) return false;
    }
    return true;
}
static_assert(forms_are_distinct());

BbsKeyResult whole(size_t length, Key key)
{
    return {BbsKeyStatus::key, length, key};
}

// A CSI sequence no form names: its length once its final byte has come, 0
// while it is unfinished.
size_t csi_length(std::string_view bytes)
{
    for (size_t i = 2; i < bytes.size(); ++i) {
        auto c = static_cast<uint8_t>(bytes[i]);
        if (c >= csi_final_first && c <= csi_final_last) return i + 1;
        if (c < 0x20 || c > csi_final_last) return i; // not a CSI byte: the sequence ends before it
    }
    return 0;
}

// xterm's modified forms, which xterm.js and SyncTERM send too: the
// unmodified form's number (1 for the letter forms) and then 1 + the
// modifier bits (Shift 1, Alt 2, Ctrl 4), as CSI 1 ; 5 D for Ctrl+Left and
// CSI 15 ; 2 ~ for Shift+F5. The key is the table's form without them.
constexpr int xterm_modifier_shift = 1;
constexpr int xterm_modifier_alt = 2;
constexpr int xterm_modifier_ctrl = 4;
constexpr int largest_xterm_modifier = 16;

bool parse_small_number(std::string_view text, int& value)
{
    if (text.empty() || text.size() > 3) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

const BbsKeyForm* find_form(std::string_view bytes)
{
    for (const BbsKeyForm& form : forms)
        if (form.bytes == bytes) return &form;
    return nullptr;
}

// A whole CSI sequence as a modified form of a key of the table, or nothing.
std::optional<Key> modified_form(std::string_view sequence)
{
    char final = sequence.back();
    std::string_view body = sequence.substr(2, sequence.size() - 3);
    size_t separator = body.find(';');
    int number = 0;
    int modifier = 0;
    if (separator == std::string_view::npos ||
        !parse_small_number(body.substr(0, separator), number) ||
        !parse_small_number(body.substr(separator + 1), modifier))
        return std::nullopt;
    if (modifier < 1 || modifier > largest_xterm_modifier) return std::nullopt;
    const BbsKeyForm* form = nullptr;
    if (final == '~') {
        std::string plain = "\x1b[" + std::to_string(number) + "~";
        form = find_form(plain);
    } else if (number == 1) {
        form = find_form(std::string("\x1b[") + final);
        if (form == nullptr) form = find_form(std::string("\x1bO") + final);
    }
    if (form == nullptr) return std::nullopt;
    int bits = modifier - 1;
    uint8_t modifiers = 0;
    if (bits & xterm_modifier_shift) modifiers |= modifier_shift;
    if (bits & xterm_modifier_alt) modifiers |= modifier_alt;
    if (bits & xterm_modifier_ctrl) modifiers |= modifier_ctrl;
    return modified_key(form->key, modifiers);
}

// Esc and the byte after it, when they came together and start no sequence:
// Alt with that key. Printable characters are Alt with their key; xterm.js
// sends Alt+Backspace as Esc DEL and Alt+Enter as Esc CR.
std::optional<Key> alt_key(uint8_t next)
{
    if (next == byte_delete) return scan(S::alt_backspace);
    if (next == code_enter) return scan(S::alt_enter);
    if (next >= printable_first && next <= printable_last) return alt_character_key(next);
    return std::nullopt;
}

BbsKeyResult decode_escape(std::string_view bytes, const BbsKeyRules& rules, bool more_may_come)
{
    bool prefix_of_form = false;
    for (const BbsKeyForm& form : forms) {
        if (bytes.starts_with(form.bytes)) return whole(form.bytes.size(), form.key);
        if (form.bytes.starts_with(bytes)) prefix_of_form = true;
    }
    constexpr Key unknown = scan(S::unknown);
    bool csi = bytes.size() >= 2 && bytes[1] == '[';
    bool ss3 = bytes.size() >= 2 && bytes[1] == 'O';
    if (csi) {
        size_t length = csi_length(bytes);
        if (length > 0) {
            std::optional<Key> modified = modified_form(bytes.substr(0, length));
            return whole(length, modified.value_or(unknown));
        }
        if (bytes.size() >= longest_bbs_sequence) return whole(bytes.size(), unknown);
        if (more_may_come) return {};
        return whole(bytes.size(), unknown);
    }
    if (ss3 && bytes.size() >= 3) return whole(3, unknown);
    if (bytes.size() >= 2 && !ss3) {
        auto next = static_cast<uint8_t>(bytes[1]);
        if (next == '@' && rules.insert_is_escape_at) return whole(2, scan(S::insert));
        if (std::optional<Key> key = alt_key(next)) return whole(2, *key);
    }
    if ((prefix_of_form || bytes.size() == 1) && more_may_come) return {};
    if (ss3 && more_may_come) return {};
    return whole(1, Key{code_escape, S::none});
}

// A typed character from a client that may send UTF-8: a whole character
// is its PC code (the untypable key when the PC set lacks it, as at the
// local terminal); a byte that starts no character is the PC code it is.
BbsKeyResult decode_character(std::string_view bytes, bool more_may_come)
{
    Utf8Character character = decode_utf8(bytes);
    if (character.status == Utf8Status::incomplete && more_may_come) return {};
    if (character.status != Utf8Status::complete)
        return whole(1, Key{static_cast<uint8_t>(bytes.front()), S::none});
    uint8_t code = unicode_to_cp437(character.code_point);
    return whole(character.length, code != 0 ? Key{code, S::none} : scan(S::untypable));
}

} // namespace

std::span<const BbsKeyForm> bbs_key_forms()
{
    return forms;
}

bool bbs_escape_continues(uint8_t next, const BbsKeyRules& rules)
{
    return next == '[' || next == 'O' || (next == '@' && rules.insert_is_escape_at);
}

BbsKeyResult decode_bbs_key(std::string_view bytes, const BbsKeyRules& rules, bool more_may_come)
{
    auto first = static_cast<uint8_t>(bytes.front());
    if (first == byte_nul) {
        // CTerm's doorway mode: NUL and the scan code of a key without a code.
        if (bytes.size() < 2) return more_may_come ? BbsKeyResult{} : whole(1, scan(S::unknown));
        auto code = static_cast<uint8_t>(bytes[1]);
        return whole(2, code == 0 ? scan(S::unknown) : scan(static_cast<ScanCode>(code)));
    }
    if (first == byte_escape) return decode_escape(bytes, rules, more_may_come);
    if (first == byte_delete)
        return whole(1, rules.del_is_delete ? scan(S::del) : Key{code_backspace, S::none});
    if (first >= first_upper_half && rules.utf8) return decode_character(bytes, more_may_come);
    return whole(1, Key{first, S::none});
}

size_t take_bbs_keys(std::string_view bytes, const BbsKeyRules& rules, bool at_end,
                     std::vector<KeyEvent>& events)
{
    size_t start = 0;
    while (start < bytes.size()) {
        BbsKeyResult result = decode_bbs_key(bytes.substr(start), rules, !at_end);
        if (result.status == BbsKeyStatus::incomplete) break;
        start += result.length;
        KeyEvent event;
        if (result.key == Key{code_ctrl_c, S::none}) {
            event.watch = WatchKey::pause;
            event.modifiers = modifier_ctrl;
            event.has_key = false;
        } else {
            event.key = result.key;
        }
        events.push_back(event);
    }
    return start;
}
