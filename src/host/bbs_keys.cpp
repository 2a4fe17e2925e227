// The BBS clients' key decoder over the table of their forms (key_forms.cpp).
// Keys with a character code arrive as that byte; keys without one arrive
// as an escape sequence of the table or, in CTerm's doorway mode, as NUL and
// the PC scan code, exactly the PC's two-byte keys.
#include "host/host_internal.h"

#include <optional>
#include <string>

namespace {

constexpr uint8_t first_upper_half = 0x80;
constexpr uint8_t printable_first = 0x20;
constexpr uint8_t printable_last = 0x7e;
constexpr uint8_t csi_final_first = 0x40;
constexpr uint8_t csi_final_last = 0x7e;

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
    for (const BbsKeyForm& form : bbs_key_forms())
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
    if (next == control::del) return scan_key(ScanCode::alt_backspace);
    if (next == control::carriage_return) return scan_key(ScanCode::alt_enter);
    if (next >= printable_first && next <= printable_last) return alt_character_key(next);
    return std::nullopt;
}

BbsKeyResult decode_escape(std::string_view bytes, const BbsKeyRules& rules, bool more_may_come)
{
    bool prefix_of_form = false;
    for (const BbsKeyForm& form : bbs_key_forms()) {
        if (bytes.starts_with(form.bytes)) return whole(form.bytes.size(), form.key);
        if (form.bytes.starts_with(bytes)) prefix_of_form = true;
    }
    constexpr Key unknown = scan_key(ScanCode::unknown);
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
        if (next == '@' && rules.insert_is_escape_at) return whole(2, scan_key(ScanCode::insert));
        if (std::optional<Key> key = alt_key(next)) return whole(2, *key);
    }
    if ((prefix_of_form || bytes.size() == 1) && more_may_come) return {};
    if (ss3 && more_may_come) return {};
    return whole(1, Key{control::escape, ScanCode::none});
}

// A typed character from a client that may send UTF-8: a whole character
// is its PC code (the untypable key when the PC set lacks it, as at the
// local terminal); a byte that starts no character is the PC code it is.
BbsKeyResult decode_character(std::string_view bytes, bool more_may_come)
{
    Utf8Character character = decode_utf8(bytes);
    if (character.status == Utf8Status::incomplete && more_may_come) return {};
    if (character.status != Utf8Status::complete)
        return whole(1, Key{static_cast<uint8_t>(bytes.front()), ScanCode::none});
    uint8_t code = unicode_to_cp437(character.code_point);
    return whole(character.length,
                 code != 0 ? Key{code, ScanCode::none} : scan_key(ScanCode::untypable));
}

} // namespace

bool bbs_escape_continues(uint8_t next, const BbsKeyRules& rules)
{
    return next == '[' || next == 'O' || (next == '@' && rules.insert_is_escape_at);
}

BbsKeyResult decode_bbs_key(std::string_view bytes, const BbsKeyRules& rules, bool more_may_come)
{
    auto first = static_cast<uint8_t>(bytes.front());
    if (first == control::nul) {
        // CTerm's doorway mode: NUL and the scan code of a key without a code.
        if (bytes.size() < 2)
            return more_may_come ? BbsKeyResult{} : whole(1, scan_key(ScanCode::unknown));
        auto code = static_cast<uint8_t>(bytes[1]);
        return whole(2, code == 0 ? scan_key(ScanCode::unknown)
                                  : scan_key(static_cast<ScanCode>(code)));
    }
    if (first == control::escape) return decode_escape(bytes, rules, more_may_come);
    if (first == control::del)
        return whole(1, rules.del_is_delete ? scan_key(ScanCode::del)
                                            : Key{control::backspace, ScanCode::none});
    if (first >= first_upper_half && rules.utf8) return decode_character(bytes, more_may_come);
    return whole(1, Key{first, ScanCode::none});
}

size_t decode_bbs_keys(std::string_view bytes, const BbsKeyRules& rules, bool at_end,
                       std::vector<KeyEvent>& events)
{
    size_t start = 0;
    while (start < bytes.size()) {
        BbsKeyResult result = decode_bbs_key(bytes.substr(start), rules, !at_end);
        if (result.status == BbsKeyStatus::incomplete) break;
        start += result.length;
        KeyEvent event;
        // A door's caller has no SIGINT: Ctrl+C stands for Ctrl+Break.
        if (result.key == Key{control::ctrl_c, ScanCode::none}) {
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
