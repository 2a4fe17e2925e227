// The key forms the terminal decoder knows, as tables: what the PC gives
// for each host key alone and with Shift, Ctrl and Alt, the CSI and SS3
// forms of xterm, rxvt, screen, tmux and the Linux console, the keys of the
// US layout that Alt and Ctrl are held with, the terminal description's
// key capabilities, the keys of the progressive keyboard protocol, and the
// BBS clients' forms with the clients that send each. The tables are built
// and checked at compile time: a key named twice fails the build.
#include "host/host_internal.h"

#include <array>
#include <span>
#include <string_view>

namespace {

constexpr std::array<PcForms, host_key_count> make_pc_forms()
{
    std::array<PcForms, host_key_count> forms{};
    auto set = [&forms](HostKey key, PcForms value) { forms[static_cast<int>(key)] = value; };
    set(HostKey::up, {scan_key(ScanCode::up), scan_key(ScanCode::up), scan_key(ScanCode::ctrl_up),
                      scan_key(ScanCode::alt_up)});
    set(HostKey::down, {scan_key(ScanCode::down), scan_key(ScanCode::down),
                        scan_key(ScanCode::ctrl_down), scan_key(ScanCode::alt_down)});
    set(HostKey::left, {scan_key(ScanCode::left), scan_key(ScanCode::left),
                        scan_key(ScanCode::ctrl_left), scan_key(ScanCode::alt_left)});
    set(HostKey::right, {scan_key(ScanCode::right), scan_key(ScanCode::right),
                         scan_key(ScanCode::ctrl_right), scan_key(ScanCode::alt_right)});
    set(HostKey::home, {scan_key(ScanCode::home), scan_key(ScanCode::home),
                        scan_key(ScanCode::ctrl_home), scan_key(ScanCode::alt_home)});
    set(HostKey::end, {scan_key(ScanCode::end), scan_key(ScanCode::end),
                       scan_key(ScanCode::ctrl_end), scan_key(ScanCode::alt_end)});
    set(HostKey::page_up, {scan_key(ScanCode::page_up), scan_key(ScanCode::page_up),
                           scan_key(ScanCode::ctrl_page_up), scan_key(ScanCode::alt_page_up)});
    set(HostKey::page_down,
        {scan_key(ScanCode::page_down), scan_key(ScanCode::page_down),
         scan_key(ScanCode::ctrl_page_down), scan_key(ScanCode::alt_page_down)});
    set(HostKey::insert, {scan_key(ScanCode::insert), scan_key(ScanCode::insert),
                          scan_key(ScanCode::ctrl_insert), scan_key(ScanCode::alt_insert)});
    set(HostKey::del, {scan_key(ScanCode::del), scan_key(ScanCode::del),
                       scan_key(ScanCode::ctrl_del), scan_key(ScanCode::alt_del)});
    set(HostKey::keypad_5, {scan_key(ScanCode::keypad_5), scan_key(ScanCode::keypad_5),
                            scan_key(ScanCode::ctrl_keypad_5), scan_key(ScanCode::unknown)});
    set(HostKey::tab, {code_key(control::tab), scan_key(ScanCode::shift_tab),
                       scan_key(ScanCode::ctrl_tab), scan_key(ScanCode::alt_tab)});
    set(HostKey::enter, {code_key(control::carriage_return), code_key(control::carriage_return),
                         code_key(control::line_feed), scan_key(ScanCode::alt_enter)});
    set(HostKey::keypad_enter,
        {code_key(control::carriage_return), code_key(control::carriage_return),
         code_key(control::line_feed), scan_key(ScanCode::alt_keypad_enter)});
    set(HostKey::backspace, {code_key(control::backspace), code_key(control::backspace),
                             code_key(control::del), scan_key(ScanCode::alt_backspace)});
    set(HostKey::escape, {code_key(control::escape), code_key(control::escape),
                          code_key(control::escape), scan_key(ScanCode::alt_escape)});
    for (int number = 1; number <= function_key_count; ++number)
        set(function_key(number), function_key_forms(number));
    return forms;
}

constexpr LetterKey letter_keys_table[] = {
    {'A', HostKey::up},       {'B', HostKey::down},     {'C', HostKey::right},
    {'D', HostKey::left},     {'E', HostKey::keypad_5}, {'F', HostKey::end},
    {'G', HostKey::keypad_5}, {'H', HostKey::home},     {'P', HostKey::f1},
    {'Q', function_key(2)},   {'R', function_key(3)},   {'S', function_key(4)},
    {'Z', HostKey::tab}, // Shift+Tab: the shift is added where it is decoded
};

constexpr TildeKey tilde_keys_table[] = {
    {1, HostKey::home, 0},
    {2, HostKey::insert, 0},
    {3, HostKey::del, 0},
    {4, HostKey::end, 0},
    {5, HostKey::page_up, 0},
    {6, HostKey::page_down, 0},
    {7, HostKey::home, 0},
    {8, HostKey::end, 0},
    {11, function_key(1), 0},
    {12, function_key(2), 0},
    {13, function_key(3), 0},
    {14, function_key(4), 0},
    {15, function_key(5), 0},
    {17, function_key(6), 0},
    {18, function_key(7), 0},
    {19, function_key(8), 0},
    {20, function_key(9), 0},
    {21, function_key(10), 0},
    {23, function_key(11), 0},
    {24, function_key(12), 0},
    {25, function_key(3), modifier_shift},
    {26, function_key(4), modifier_shift},
    {28, function_key(5), modifier_shift},
    {29, function_key(6), modifier_shift},
    {31, function_key(7), modifier_shift},
    {32, function_key(8), modifier_shift},
    {33, function_key(9), modifier_shift},
    {34, function_key(10), modifier_shift},
    {57427, HostKey::keypad_5, 0},
};

constexpr RxvtFinal rxvt_finals_table[] = {
    {'~', 0},
    {'$', modifier_shift},
    {'^', modifier_ctrl},
    {'@', modifier_ctrl | modifier_shift},
};

constexpr KeypadCharacter keypad_characters_table[] = {
    {'j', '*'}, {'k', '+'}, {'l', ','}, {'m', '-'}, {'n', '.'}, {'o', '/'},
    {'p', '0'}, {'q', '1'}, {'r', '2'}, {'s', '3'}, {'t', '4'}, {'u', '5'},
    {'v', '6'}, {'w', '7'}, {'x', '8'}, {'y', '9'}, {'X', '='},
};

constexpr AltRow alt_rows_table[] = {
    {"1234567890-=", ScanCode::alt_1, ScanCode::alt_equals},
    {"qwertyuiop[]", ScanCode::alt_q, ScanCode::alt_right_bracket},
    {"asdfghjkl;'`", ScanCode::alt_a, ScanCode::alt_grave},
    {"\\zxcvbnm,./", ScanCode::alt_backslash, ScanCode::alt_slash},
};

constexpr bool alt_rows_end_on_their_last_key()
{
    for (const AltRow& row : alt_rows_table) {
        int count = static_cast<int>(row.characters.size());
        if (scan_after(row.first, count - 1) != row.last) return false;
    }
    return true;
}

static_assert(alt_rows_end_on_their_last_key(), "a row of Alt keys has a key too many or few");

constexpr std::string_view shifted_table = "!@#$%^&*()_+{}:\"~|<>?";
constexpr std::string_view unshifted_table = "1234567890-=[];'`\\,./";

constexpr CtrlKey ctrl_keys_table[] = {
    {' ', code_key(' ')},
    {'2', scan_key(ScanCode::ctrl_2)},
    {'@', scan_key(ScanCode::ctrl_2)},
    {'6', code_key(30)},
    {'^', code_key(30)},
    {'-', code_key(31)},
    {'_', code_key(31)},
    {'[', code_key(control::escape)},
    {'{', code_key(control::escape)},
    {'\\', code_key(28)},
    {'|', code_key(28)},
    {']', code_key(29)},
    {'}', code_key(29)},
};

constexpr LookAlike look_alikes_table[] = {
    {0x03B2, 225}, // Greek beta for sharp s
    {0x03BC, 230}, // Greek mu for micro sign
    {0x2126, 234}, // ohm sign for omega
    {0x2211, 228}, // n-ary sum for sigma
    {0x2208, 238}, // element of for epsilon
    {0x03D5, 237}, // phi symbol
    {0x2205, 237}, // empty set
};

constexpr KeyCapability key_capabilities_table[] = {
    {"kcuu1", scan_key(ScanCode::up)},
    {"kcud1", scan_key(ScanCode::down)},
    {"kcub1", scan_key(ScanCode::left)},
    {"kcuf1", scan_key(ScanCode::right)},
    {"khome", scan_key(ScanCode::home)},
    {"kend", scan_key(ScanCode::end)},
    {"kich1", scan_key(ScanCode::insert)},
    {"kdch1", scan_key(ScanCode::del)},
    {"kpp", scan_key(ScanCode::page_up)},
    {"knp", scan_key(ScanCode::page_down)},
    {"kcbt", scan_key(ScanCode::shift_tab)},
    {"kb2", scan_key(ScanCode::keypad_5)},
    {"kent", code_key(control::carriage_return)},
    {"kf1", function_key_forms(1).plain},
    {"kf2", function_key_forms(2).plain},
    {"kf3", function_key_forms(3).plain},
    {"kf4", function_key_forms(4).plain},
    {"kf5", function_key_forms(5).plain},
    {"kf6", function_key_forms(6).plain},
    {"kf7", function_key_forms(7).plain},
    {"kf8", function_key_forms(8).plain},
    {"kf9", function_key_forms(9).plain},
    {"kf10", function_key_forms(10).plain},
    {"kf11", function_key_forms(11).plain},
    {"kf12", function_key_forms(12).plain},
};

constexpr ProtocolKeypadKey protocol_keypad_keys_table[] = {
    {57409, '.', HostKey::del},    {57410, '/', HostKey::del},
    {57411, '*', HostKey::del},    {57412, '-', HostKey::del},
    {57413, '+', HostKey::del},    {57414, 0, HostKey::keypad_enter},
    {57415, '=', HostKey::del},    {57416, ',', HostKey::del},
    {57417, 0, HostKey::left},     {57418, 0, HostKey::right},
    {57419, 0, HostKey::up},       {57420, 0, HostKey::down},
    {57421, 0, HostKey::page_up},  {57422, 0, HostKey::page_down},
    {57423, 0, HostKey::home},     {57424, 0, HostKey::end},
    {57425, 0, HostKey::insert},   {57426, 0, HostKey::del},
    {57427, 0, HostKey::keypad_5},
};

constexpr ProtocolWatchKey protocol_watch_keys_table[] = {
    {protocol_caps_lock, WatchKey::caps_lock}, {protocol_scroll_lock, WatchKey::scroll_lock},
    {protocol_num_lock, WatchKey::num_lock},   {protocol_print_screen, WatchKey::print_screen},
    {protocol_pause, WatchKey::pause},         {protocol_left_shift, WatchKey::shift},
    {protocol_right_shift, WatchKey::shift},   {protocol_left_ctrl, WatchKey::ctrl},
    {protocol_right_ctrl, WatchKey::ctrl},     {protocol_left_alt, WatchKey::alt},
    {protocol_right_alt, WatchKey::alt},
};

// ---- The BBS clients' forms ----

constexpr uint8_t cterm = client_syncterm | client_netrunner | client_qodem;
constexpr uint8_t ansi_bbs = client_netrunner | client_qodem;
constexpr uint8_t vt = client_putty | client_xterm | client_xtermjs;
constexpr uint8_t xterm_like = client_xterm | client_xtermjs;
constexpr uint8_t all = cterm | vt | client_ftelnet;

// BBS clients' forms of the keys without a modifier. SyncTERM's are CTerm's
// (F1-F5 as ESC [ 11 ~ .. 15 ~ when doorway mode is off); NetRunner and qodem
// send the ANSI-BBS forms; fTelnet sends the ANSI-BBS cursor and editing
// keys, its Insert as ESC @ and Delete as 127, which the decoder's rules
// take. PuTTY's are its default (ESC [ n ~ function keys, normal cursor
// keys); xterm's and xterm.js's SS3 cursor forms come in application
// cursor mode.
constexpr BbsKeyForm bbs_forms[] = {
    {"\x1b[A", scan_key(ScanCode::up), all},
    {"\x1b[B", scan_key(ScanCode::down), all},
    {"\x1b[C", scan_key(ScanCode::right), all},
    {"\x1b[D", scan_key(ScanCode::left), all},
    {"\x1bOA", scan_key(ScanCode::up), vt},
    {"\x1bOB", scan_key(ScanCode::down), vt},
    {"\x1bOC", scan_key(ScanCode::right), vt},
    {"\x1bOD", scan_key(ScanCode::left), vt},
    {"\x1b[H", scan_key(ScanCode::home), cterm | xterm_like | client_ftelnet},
    {"\x1bOH", scan_key(ScanCode::home), xterm_like},
    {"\x1b[1~", scan_key(ScanCode::home), client_putty},
    {"\x1b[K", scan_key(ScanCode::end), cterm | client_ftelnet},
    {"\x1b[F", scan_key(ScanCode::end), xterm_like},
    {"\x1bOF", scan_key(ScanCode::end), xterm_like},
    {"\x1b[4~", scan_key(ScanCode::end), client_putty},
    {"\x1b[@", scan_key(ScanCode::insert), cterm},
    {"\x1b[2~", scan_key(ScanCode::insert), vt},
    {"\x1b[3~", scan_key(ScanCode::del), vt},
    {"\x1b[V", scan_key(ScanCode::page_up), cterm | client_ftelnet},
    {"\x1b[5~", scan_key(ScanCode::page_up), vt},
    {"\x1b[U", scan_key(ScanCode::page_down), cterm | client_ftelnet},
    {"\x1b[6~", scan_key(ScanCode::page_down), vt},
    {"\x1bOP", function_key_forms(1).plain, ansi_bbs | xterm_like | client_ftelnet},
    {"\x1bOQ", function_key_forms(2).plain, ansi_bbs | xterm_like | client_ftelnet},
    {"\x1bOR", function_key_forms(3).plain, ansi_bbs | xterm_like | client_ftelnet},
    {"\x1bOS", function_key_forms(4).plain, ansi_bbs | xterm_like | client_ftelnet},
    {"\x1b[11~", function_key_forms(1).plain, client_putty | client_syncterm},
    {"\x1b[12~", function_key_forms(2).plain, client_putty | client_syncterm},
    {"\x1b[13~", function_key_forms(3).plain, client_putty | client_syncterm},
    {"\x1b[14~", function_key_forms(4).plain, client_putty | client_syncterm},
    {"\x1bOt", function_key_forms(5).plain, ansi_bbs | client_ftelnet},
    {"\x1b[15~", function_key_forms(5).plain, vt | client_syncterm},
    {"\x1b[17~", function_key_forms(6).plain, all},
    {"\x1b[18~", function_key_forms(7).plain, all},
    {"\x1b[19~", function_key_forms(8).plain, all},
    {"\x1b[20~", function_key_forms(9).plain, all},
    {"\x1b[21~", function_key_forms(10).plain, all},
    {"\x1b[23~", function_key_forms(11).plain, all},
    {"\x1b[24~", function_key_forms(12).plain, all},
    // Shift+Tab: SyncTERM, xterm and xterm.js (fTelnet sends Tab for it).
    {"\x1b[Z", scan_key(ScanCode::shift_tab), client_syncterm | xterm_like},
};

// Each form starts with Esc and none is the start of another, so the first
// form that matches is the only one.
constexpr bool bbs_forms_are_distinct()
{
    for (const BbsKeyForm& form : bbs_forms) {
        if (form.bytes.size() < 3 || form.bytes[0] != '\x1b' || form.clients == 0) return false;
        for (const BbsKeyForm& other : bbs_forms)
            if (&other != &form && other.bytes.starts_with(form.bytes)) return false;
    }
    return true;
}
static_assert(bbs_forms_are_distinct());

// ---- Checks at compile time: each table names a key once ----

constexpr bool every_host_key_has_a_pc_key()
{
    for (const PcForms& forms : make_pc_forms())
        if (forms.plain == Key{}) return false;
    return true;
}
static_assert(every_host_key_has_a_pc_key(), "a host key has no PC form");

// Each entry's key field (as the lambda gives it) differs from the others'.
template <typename Entry, size_t count, typename Field>
constexpr bool fields_are_distinct(const Entry (&table)[count], Field field)
{
    for (size_t index = 0; index < count; ++index)
        for (size_t other = index + 1; other < count; ++other)
            if (field(table[index]) == field(table[other])) return false;
    return true;
}

static_assert(fields_are_distinct(letter_keys_table, [](const LetterKey& e) { return e.final; }));
static_assert(fields_are_distinct(tilde_keys_table, [](const TildeKey& e) { return e.number; }));
static_assert(fields_are_distinct(rxvt_finals_table, [](const RxvtFinal& e) { return e.final; }));
static_assert(fields_are_distinct(keypad_characters_table,
                                  [](const KeypadCharacter& e) { return e.final; }));
static_assert(fields_are_distinct(ctrl_keys_table, [](const CtrlKey& e) { return e.character; }));
static_assert(fields_are_distinct(look_alikes_table,
                                  [](const LookAlike& e) { return e.code_point; }));
static_assert(fields_are_distinct(key_capabilities_table,
                                  [](const KeyCapability& e) { return std::string_view(e.name); }));
static_assert(fields_are_distinct(protocol_keypad_keys_table,
                                  [](const ProtocolKeypadKey& e) { return e.number; }));
static_assert(fields_are_distinct(protocol_watch_keys_table,
                                  [](const ProtocolWatchKey& e) { return e.number; }));
static_assert(shifted_table.size() == unshifted_table.size(),
              "every shifted character has its key");

// The PC numbers F1 to F10 in one run and F11, F12 in a later one, in each
// of the plain, Shift, Ctrl and Alt forms; each run ends on its named last key.
constexpr int second_function_run = function_key_count - first_function_run;
static_assert(scan_after(ScanCode::f1, first_function_run - 1) == ScanCode::f10);
static_assert(scan_after(ScanCode::shift_f1, first_function_run - 1) == ScanCode::shift_f10);
static_assert(scan_after(ScanCode::ctrl_f1, first_function_run - 1) == ScanCode::ctrl_f10);
static_assert(scan_after(ScanCode::alt_f1, first_function_run - 1) == ScanCode::alt_f10);
static_assert(scan_after(ScanCode::f11, second_function_run - 1) == ScanCode::f12);
static_assert(scan_after(ScanCode::shift_f11, second_function_run - 1) == ScanCode::shift_f12);
static_assert(scan_after(ScanCode::ctrl_f11, second_function_run - 1) == ScanCode::ctrl_f12);
static_assert(scan_after(ScanCode::alt_f11, second_function_run - 1) == ScanCode::alt_f12);

} // namespace

constexpr std::array<PcForms, host_key_count> pc_forms = make_pc_forms();
const std::span<const LetterKey> letter_keys = letter_keys_table;
const std::span<const TildeKey> tilde_keys = tilde_keys_table;
const std::span<const RxvtFinal> rxvt_finals = rxvt_finals_table;
const std::span<const KeypadCharacter> keypad_characters = keypad_characters_table;
const std::span<const AltRow> alt_rows = alt_rows_table;
const std::string_view shifted_characters = shifted_table;
const std::string_view unshifted_characters = unshifted_table;
const std::span<const CtrlKey> ctrl_keys = ctrl_keys_table;
const std::span<const LookAlike> look_alikes = look_alikes_table;
const std::span<const KeyCapability> key_capabilities = key_capabilities_table;
const std::span<const ProtocolKeypadKey> protocol_keypad_keys = protocol_keypad_keys_table;
const std::span<const ProtocolWatchKey> protocol_watch_keys = protocol_watch_keys_table;

std::span<const BbsKeyForm> bbs_key_forms()
{
    return bbs_forms;
}
