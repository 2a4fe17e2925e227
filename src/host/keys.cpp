// The key decoder: bytes from the terminal become the keys a PC keyboard
// would have given. Escape sequences are cut by the CSI/SS3 grammar, so a
// sequence nobody knows is swallowed whole as one key without a code; known
// ones are looked up in the terminal description first, then in the tables
// below. Alt arrives as Esc in front of the key, told from a lone Esc by a
// short timeout. The progressive keyboard protocol (CSI code;mods:event;text u)
// gives presses, repeats and releases of every key, modifiers included.
#include "host/host_internal.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr uint8_t byte_escape = 0x1b;
constexpr uint8_t byte_delete = 0x7f;
constexpr uint8_t code_backspace = 8;
constexpr uint8_t code_enter = 13;
constexpr uint8_t code_ctrl_backspace = 127;

// Host keys that carry no text, before they are sorted into PC keys.
enum class Base : uint8_t {
    up,
    down,
    left,
    right,
    home,
    end,
    page_up,
    page_down,
    insert,
    del,
    keypad_5,
    tab,
    enter,
    keypad_enter,
    backspace,
    escape,
    f1, // f1 + n for F(n+1), to F12
};

constexpr int function_key_count = 12;
constexpr int base_count = static_cast<int>(Base::f1) + function_key_count;

constexpr Base function_key(int number)
{
    return static_cast<Base>(static_cast<int>(Base::f1) + number - 1);
}

constexpr Key code_key(uint8_t code)
{
    return Key{code, ScanCode::none};
}

constexpr Key scan_key(ScanCode scan)
{
    return Key{0, scan};
}

// The scan code count places after first, in one of the runs of keys the
// PC numbers in order (F1 to F10, Alt with a row of the keyboard).
constexpr ScanCode scan_after(ScanCode first, int count)
{
    return static_cast<ScanCode>(static_cast<int>(first) + count);
}

// The PC numbers F1 to F10 in one run and F11, F12 in a later one, in each
// of the plain, Shift, Ctrl and Alt forms; each run ends on its named last key.
constexpr int first_function_run = 10;
constexpr int second_function_run = function_key_count - first_function_run;

static_assert(scan_after(ScanCode::f1, first_function_run - 1) == ScanCode::f10);
static_assert(scan_after(ScanCode::shift_f1, first_function_run - 1) == ScanCode::shift_f10);
static_assert(scan_after(ScanCode::ctrl_f1, first_function_run - 1) == ScanCode::ctrl_f10);
static_assert(scan_after(ScanCode::alt_f1, first_function_run - 1) == ScanCode::alt_f10);
static_assert(scan_after(ScanCode::f11, second_function_run - 1) == ScanCode::f12);
static_assert(scan_after(ScanCode::shift_f11, second_function_run - 1) == ScanCode::shift_f12);
static_assert(scan_after(ScanCode::ctrl_f11, second_function_run - 1) == ScanCode::ctrl_f12);
static_assert(scan_after(ScanCode::alt_f11, second_function_run - 1) == ScanCode::alt_f12);

// What the PC keyboard gives for one key alone and with Shift, Ctrl or Alt
// (Alt before Ctrl before Shift when several are held).
struct PcForms {
    Key plain, shift, ctrl, alt;
};

constexpr PcForms function_key_forms(int number)
{
    using S = ScanCode;
    auto forms = [](S plain, S shift, S ctrl, S alt, int offset) {
        return PcForms{scan_key(scan_after(plain, offset)), scan_key(scan_after(shift, offset)),
                       scan_key(scan_after(ctrl, offset)), scan_key(scan_after(alt, offset))};
    };
    if (number <= first_function_run)
        return forms(S::f1, S::shift_f1, S::ctrl_f1, S::alt_f1, number - 1);
    return forms(S::f11, S::shift_f11, S::ctrl_f11, S::alt_f11, number - first_function_run - 1);
}

constexpr std::array<PcForms, base_count> make_pc_forms()
{
    using S = ScanCode;
    std::array<PcForms, base_count> forms{};
    auto set = [&forms](Base base, PcForms value) { forms[static_cast<int>(base)] = value; };
    set(Base::up, {scan_key(S::up), scan_key(S::up), scan_key(S::ctrl_up), scan_key(S::alt_up)});
    set(Base::down,
        {scan_key(S::down), scan_key(S::down), scan_key(S::ctrl_down), scan_key(S::alt_down)});
    set(Base::left,
        {scan_key(S::left), scan_key(S::left), scan_key(S::ctrl_left), scan_key(S::alt_left)});
    set(Base::right,
        {scan_key(S::right), scan_key(S::right), scan_key(S::ctrl_right), scan_key(S::alt_right)});
    set(Base::home,
        {scan_key(S::home), scan_key(S::home), scan_key(S::ctrl_home), scan_key(S::alt_home)});
    set(Base::end,
        {scan_key(S::end), scan_key(S::end), scan_key(S::ctrl_end), scan_key(S::alt_end)});
    set(Base::page_up, {scan_key(S::page_up), scan_key(S::page_up), scan_key(S::ctrl_page_up),
                        scan_key(S::alt_page_up)});
    set(Base::page_down, {scan_key(S::page_down), scan_key(S::page_down),
                          scan_key(S::ctrl_page_down), scan_key(S::alt_page_down)});
    set(Base::insert, {scan_key(S::insert), scan_key(S::insert), scan_key(S::ctrl_insert),
                       scan_key(S::alt_insert)});
    set(Base::del,
        {scan_key(S::del), scan_key(S::del), scan_key(S::ctrl_del), scan_key(S::alt_del)});
    set(Base::keypad_5, {scan_key(S::keypad_5), scan_key(S::keypad_5), scan_key(S::ctrl_keypad_5),
                         scan_key(S::unknown)});
    set(Base::tab,
        {code_key(9), scan_key(S::shift_tab), scan_key(S::ctrl_tab), scan_key(S::alt_tab)});
    set(Base::enter,
        {code_key(code_enter), code_key(code_enter), code_key(10), scan_key(S::alt_enter)});
    set(Base::keypad_enter,
        {code_key(code_enter), code_key(code_enter), code_key(10), scan_key(S::alt_keypad_enter)});
    set(Base::backspace, {code_key(code_backspace), code_key(code_backspace),
                          code_key(code_ctrl_backspace), scan_key(S::alt_backspace)});
    set(Base::escape, {code_key(27), code_key(27), code_key(27), scan_key(S::alt_escape)});
    for (int number = 1; number <= function_key_count; ++number)
        set(function_key(number), function_key_forms(number));
    return forms;
}

constexpr std::array<PcForms, base_count> pc_forms = make_pc_forms();

// CSI and SS3 sequences ending in a letter: cursor keys, Home, End, F1-F4.
struct LetterKey {
    char final;
    Base base;
};

constexpr LetterKey letter_keys[] = {
    {'A', Base::up},       {'B', Base::down},      {'C', Base::right},     {'D', Base::left},
    {'E', Base::keypad_5}, {'F', Base::end},       {'G', Base::keypad_5},  {'H', Base::home},
    {'P', Base::f1},       {'Q', function_key(2)}, {'R', function_key(3)}, {'S', function_key(4)},
    {'Z', Base::tab}, // Shift+Tab: the shift is added where it is decoded
};

// CSI n ~ (and rxvt's CSI n ^, n $, n @): the editing keys and F1-F12 of
// xterm, rxvt, screen, tmux and the Linux console. The last group is the
// Shift+F3 to Shift+F10 of rxvt and the Linux console.
struct TildeKey {
    int number;
    Base base;
    uint8_t modifiers;
};

constexpr TildeKey tilde_keys[] = {
    {1, Base::home, 0},
    {2, Base::insert, 0},
    {3, Base::del, 0},
    {4, Base::end, 0},
    {5, Base::page_up, 0},
    {6, Base::page_down, 0},
    {7, Base::home, 0},
    {8, Base::end, 0},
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
    {57427, Base::keypad_5, 0},
};

// rxvt marks modified editing and function keys by the last byte.
struct RxvtFinal {
    char final;
    uint8_t modifiers;
};

constexpr RxvtFinal rxvt_finals[] = {
    {'~', 0},
    {'$', modifier_shift},
    {'^', modifier_ctrl},
    {'@', modifier_ctrl | modifier_shift},
};

// Keys of the application keypad (SS3 forms) that type a character.
struct KeypadCharacter {
    char final;
    char character;
};

constexpr KeypadCharacter keypad_characters[] = {
    {'j', '*'}, {'k', '+'}, {'l', ','}, {'m', '-'}, {'n', '.'}, {'o', '/'},
    {'p', '0'}, {'q', '1'}, {'r', '2'}, {'s', '3'}, {'t', '4'}, {'u', '5'},
    {'v', '6'}, {'w', '7'}, {'x', '8'}, {'y', '9'}, {'X', '='},
};

// The keys Alt can be held with, by their unshifted characters on the US
// layout, row by row: each row's scan codes run on from its first key.
struct AltRow {
    std::string_view characters;
    ScanCode first;
    ScanCode last;
};

constexpr AltRow alt_rows[] = {
    {"1234567890-=", ScanCode::alt_1, ScanCode::alt_equals},
    {"qwertyuiop[]", ScanCode::alt_q, ScanCode::alt_right_bracket},
    {"asdfghjkl;'`", ScanCode::alt_a, ScanCode::alt_grave},
    {"\\zxcvbnm,./", ScanCode::alt_backslash, ScanCode::alt_slash},
};

constexpr bool alt_rows_end_on_their_last_key()
{
    for (const AltRow& row : alt_rows) {
        int count = static_cast<int>(row.characters.size());
        if (scan_after(row.first, count - 1) != row.last) return false;
    }
    return true;
}

static_assert(alt_rows_end_on_their_last_key(), "a row of Alt keys has a key too many or few");

// Shifted characters of the US layout and the key that types them.
constexpr char shifted_characters[] = "!@#$%^&*()_+{}:\"~|<>?";
constexpr char unshifted_characters[] = "1234567890-=[];'`\\,./";

// Ctrl with a key that is not a letter: the codes the PC gives.
struct CtrlKey {
    char character;
    Key key;
};

constexpr CtrlKey ctrl_keys[] = {
    {' ', code_key(' ')},
    {'2', scan_key(ScanCode::ctrl_2)},
    {'@', scan_key(ScanCode::ctrl_2)},
    {'6', code_key(30)},
    {'^', code_key(30)},
    {'-', code_key(31)},
    {'_', code_key(31)},
    {'[', code_key(27)},
    {'{', code_key(27)},
    {'\\', code_key(28)},
    {'|', code_key(28)},
    {']', code_key(29)},
    {'}', code_key(29)},
};

// Look-alike characters a keyboard layout may give for a PC character.
struct LookAlike {
    uint16_t code_point;
    uint8_t code;
};

constexpr LookAlike look_alikes[] = {
    {0x03B2, 225}, // Greek beta for sharp s
    {0x03BC, 230}, // Greek mu for micro sign
    {0x2126, 234}, // ohm sign for omega
    {0x2211, 228}, // n-ary sum for sigma
    {0x2208, 238}, // element of for epsilon
    {0x03D5, 237}, // phi symbol
    {0x2205, 237}, // empty set
};

// Terminal description capabilities of the keys without modifiers.
struct KeyCapability {
    const char* name;
    Key key;
};

constexpr KeyCapability key_capabilities[] = {
    {"kcuu1", scan_key(ScanCode::up)},       {"kcud1", scan_key(ScanCode::down)},
    {"kcub1", scan_key(ScanCode::left)},     {"kcuf1", scan_key(ScanCode::right)},
    {"khome", scan_key(ScanCode::home)},     {"kend", scan_key(ScanCode::end)},
    {"kich1", scan_key(ScanCode::insert)},   {"kdch1", scan_key(ScanCode::del)},
    {"kpp", scan_key(ScanCode::page_up)},    {"knp", scan_key(ScanCode::page_down)},
    {"kcbt", scan_key(ScanCode::shift_tab)}, {"kb2", scan_key(ScanCode::keypad_5)},
    {"kent", code_key(code_enter)},          {"kf1", function_key_forms(1).plain},
    {"kf2", function_key_forms(2).plain},    {"kf3", function_key_forms(3).plain},
    {"kf4", function_key_forms(4).plain},    {"kf5", function_key_forms(5).plain},
    {"kf6", function_key_forms(6).plain},    {"kf7", function_key_forms(7).plain},
    {"kf8", function_key_forms(8).plain},    {"kf9", function_key_forms(9).plain},
    {"kf10", function_key_forms(10).plain},  {"kf11", function_key_forms(11).plain},
    {"kf12", function_key_forms(12).plain},
};

// Key numbers of the progressive keyboard protocol.
enum ProtocolKey : uint32_t {
    protocol_tab = 9,
    protocol_enter = 13,
    protocol_escape = 27,
    protocol_backspace = 127,
    protocol_caps_lock = 57358,
    protocol_scroll_lock = 57359,
    protocol_num_lock = 57360,
    protocol_print_screen = 57361,
    protocol_pause = 57362,
    protocol_f13 = 57376,
    protocol_f35 = 57398,
    protocol_keypad_0 = 57399,
    protocol_keypad_9 = 57408,
    protocol_left_shift = 57441,
    protocol_left_ctrl = 57442,
    protocol_left_alt = 57443,
    protocol_right_shift = 57447,
    protocol_right_ctrl = 57448,
    protocol_right_alt = 57449,
    protocol_private_first = 57344,
    protocol_private_last = 63743,
};

// Protocol keypad keys from the decimal point on, in protocol order.
struct ProtocolKeypadKey {
    uint32_t number;
    char character; // 0: a key without text, given by base
    Base base;
};

constexpr ProtocolKeypadKey protocol_keypad_keys[] = {
    {57409, '.', Base::del},    {57410, '/', Base::del},     {57411, '*', Base::del},
    {57412, '-', Base::del},    {57413, '+', Base::del},     {57414, 0, Base::keypad_enter},
    {57415, '=', Base::del},    {57416, ',', Base::del},     {57417, 0, Base::left},
    {57418, 0, Base::right},    {57419, 0, Base::up},        {57420, 0, Base::down},
    {57421, 0, Base::page_up},  {57422, 0, Base::page_down}, {57423, 0, Base::home},
    {57424, 0, Base::end},      {57425, 0, Base::insert},    {57426, 0, Base::del},
    {57427, 0, Base::keypad_5},
};

// Lock, system and modifier keys of the protocol that the keyboard watch sees.
struct ProtocolWatchKey {
    uint32_t number;
    WatchKey watch;
};

constexpr ProtocolWatchKey protocol_watch_keys[] = {
    {protocol_caps_lock, WatchKey::caps_lock}, {protocol_scroll_lock, WatchKey::scroll_lock},
    {protocol_num_lock, WatchKey::num_lock},   {protocol_print_screen, WatchKey::print_screen},
    {protocol_pause, WatchKey::pause},         {protocol_left_shift, WatchKey::shift},
    {protocol_right_shift, WatchKey::shift},   {protocol_left_ctrl, WatchKey::ctrl},
    {protocol_right_ctrl, WatchKey::ctrl},     {protocol_left_alt, WatchKey::alt},
    {protocol_right_alt, WatchKey::alt},
};

constexpr int protocol_release = 3;
constexpr int protocol_modifier_shift = 1;
constexpr int protocol_modifier_alt = 2;
constexpr int protocol_modifier_ctrl = 4;
constexpr int protocol_modifier_meta = 32;

// The numbers of a CSI sequence: fields split by ';', sub-fields by ':'.
constexpr int max_fields = 4;
constexpr int max_subfields = 8;
constexpr int absent = -1;
constexpr int max_parameter = 1 << 20;

struct Parameters {
    int value[max_fields][max_subfields];
    int subfield_count[max_fields];
    int field_count = 0;
};

Parameters parse_parameters(std::string_view text)
{
    Parameters parameters{};
    for (auto& field : parameters.value)
        std::fill(std::begin(field), std::end(field), absent);
    int field = 0;
    int subfield = 0;
    parameters.field_count = 1;
    parameters.subfield_count[0] = 1;
    for (char byte : text) {
        if (byte == ';') {
            if (field + 1 >= max_fields) break;
            ++field;
            subfield = 0;
            parameters.field_count = field + 1;
            parameters.subfield_count[field] = 1;
        } else if (byte == ':') {
            if (subfield + 1 >= max_subfields) continue;
            ++subfield;
            parameters.subfield_count[field] = subfield + 1;
        } else if (byte >= '0' && byte <= '9') {
            int& value = parameters.value[field][subfield];
            if (value == absent) value = 0;
            value = std::min(value * 10 + (byte - '0'), max_parameter);
        }
    }
    return parameters;
}

int parameter(const Parameters& parameters, int field, int subfield, int fallback)
{
    int value = parameters.value[field][subfield];
    return value == absent ? fallback : value;
}

// Shift, Alt and Ctrl from a protocol modifier value (1 + bits); Meta counts
// as Alt, Super and Hyper and the lock states are not PC modifiers.
uint8_t pc_modifiers(int protocol_value)
{
    int bits = std::max(protocol_value, 1) - 1;
    uint8_t modifiers = 0;
    if (bits & protocol_modifier_shift) modifiers |= modifier_shift;
    if (bits & (protocol_modifier_alt | protocol_modifier_meta)) modifiers |= modifier_alt;
    if (bits & protocol_modifier_ctrl) modifiers |= modifier_ctrl;
    return modifiers;
}

KeyEvent key_event(Key key, uint8_t modifiers = 0, bool release = false)
{
    KeyEvent event;
    event.key = key;
    event.modifiers = modifiers;
    event.release = release;
    if (key.code == 0 && key.scan == ScanCode::insert) event.watch = WatchKey::insert;
    return event;
}

KeyEvent keyless_event(WatchKey watch, uint8_t modifiers, bool release)
{
    KeyEvent event;
    event.watch = watch;
    event.modifiers = modifiers;
    event.release = release;
    event.has_key = false;
    return event;
}

KeyEvent functional_event(Base base, uint8_t modifiers, bool release)
{
    const PcForms& forms = pc_forms[static_cast<int>(base)];
    Key key = forms.plain;
    if (modifiers & modifier_alt)
        key = forms.alt;
    else if (modifiers & modifier_ctrl)
        key = forms.ctrl;
    else if (modifiers & modifier_shift)
        key = forms.shift;
    KeyEvent event = key_event(key, modifiers, release);
    if (base == Base::insert) event.watch = WatchKey::insert;
    return event;
}

KeyEvent unknown_event()
{
    return key_event(scan_key(ScanCode::unknown));
}

KeyEvent untypable_event(bool release = false)
{
    return key_event(scan_key(ScanCode::untypable), 0, release);
}

// A typed character: its PC code, or the untypable key when it has none.
KeyEvent character_event(uint32_t code_point, uint8_t modifiers, bool release)
{
    uint8_t code = unicode_to_cp437(code_point);
    if (code == 0) return untypable_event(release);
    return key_event(code_key(code), modifiers, release);
}

char unshifted(char character)
{
    if (character >= 'A' && character <= 'Z') return static_cast<char>(character - 'A' + 'a');
    const char* found = std::strchr(shifted_characters, character);
    if (found == nullptr || character == 0) return character;
    return unshifted_characters[found - shifted_characters];
}

// Alt with a character key: the PC gives the key's scan code and no character.
KeyEvent alt_character_event(uint32_t code_point, uint8_t modifiers, bool release)
{
    if (code_point < 0x80) {
        char character = unshifted(static_cast<char>(code_point));
        for (const AltRow& row : alt_rows) {
            size_t index = row.characters.find(character);
            if (index == std::string_view::npos) continue;
            Key key = scan_key(scan_after(row.first, static_cast<int>(index)));
            return key_event(key, modifiers, release);
        }
    }
    return key_event(scan_key(ScanCode::unknown), modifiers, release);
}

// Ctrl with a character key: letters give 1-26, a few others their control
// codes; the PC gives nothing for the rest.
KeyEvent ctrl_character_event(uint32_t code_point, uint8_t modifiers, bool release)
{
    if (code_point < 0x80) {
        char character = static_cast<char>(code_point);
        if (character >= 'a' && character <= 'z')
            return key_event(code_key(static_cast<uint8_t>(character - 'a' + 1)), modifiers,
                             release);
        if (character >= 'A' && character <= 'Z')
            return key_event(code_key(static_cast<uint8_t>(character - 'A' + 1)), modifiers,
                             release);
        for (const CtrlKey& entry : ctrl_keys) {
            if (entry.character == character) return key_event(entry.key, modifiers, release);
        }
    }
    return keyless_event(WatchKey::none, modifiers, release);
}

// A character key pressed with modifiers, as the protocol or an Esc prefix
// reports it (no text given).
KeyEvent modified_character_event(uint32_t code_point, uint8_t modifiers, bool release)
{
    if ((modifiers & modifier_alt) && (modifiers & modifier_ctrl))
        return keyless_event(WatchKey::none, modifiers, release);
    if (modifiers & modifier_alt) return alt_character_event(code_point, modifiers, release);
    if (modifiers & modifier_ctrl) return ctrl_character_event(code_point, modifiers, release);
    if ((modifiers & modifier_shift) && code_point >= 'a' && code_point <= 'z')
        code_point -= 'a' - 'A';
    return character_event(code_point, modifiers, release);
}

// The keys a C0 control byte or DEL stands for on a terminal without the
// protocol: Ctrl with a letter, Enter, Tab, Esc; DEL is Backspace.
KeyEvent control_byte_event(const KeyDecoder& decoder, uint8_t byte)
{
    if (byte == 0) return key_event(scan_key(ScanCode::ctrl_2));
    if (byte == byte_delete)
        return key_event(decoder.del_is_delete ? scan_key(ScanCode::del)
                                               : code_key(code_backspace));
    return key_event(code_key(byte));
}

// Esc followed by a byte that starts no sequence: Alt with that key.
KeyEvent alt_byte_event(uint8_t byte)
{
    switch (byte) {
    case byte_delete:
    case code_backspace:
        return key_event(scan_key(ScanCode::alt_backspace), modifier_alt);
    case code_enter:
        return key_event(scan_key(ScanCode::alt_enter), modifier_alt);
    case 9:
        return key_event(scan_key(ScanCode::alt_tab), modifier_alt);
    default:
        break;
    }
    if (byte < 0x20) return keyless_event(WatchKey::none, modifier_alt | modifier_ctrl, false);
    return alt_character_event(byte, modifier_alt, false);
}

// The outcome of decoding the start of the pending bytes.
struct Step {
    size_t consumed = 0; // 0: more bytes are needed
    int event_count = 0;
    KeyEvent events[3];
    bool start_skipping = false;
};

Step emit(size_t consumed, KeyEvent event)
{
    Step step;
    step.consumed = consumed;
    step.event_count = 1;
    step.events[0] = event;
    return step;
}

Step emit_nothing(size_t consumed)
{
    Step step;
    step.consumed = consumed;
    return step;
}

Step need_more()
{
    return Step{};
}

// A character in the pending bytes (UTF-8, a PC code or a byte of the
// locale), at start.
Step decode_character(const KeyDecoder& decoder, std::string_view bytes, bool at_end)
{
    uint8_t lead = static_cast<uint8_t>(bytes[0]);
    if (lead < 0x80) return emit(1, character_event(lead, 0, false));
    if (decoder.encoding == InputEncoding::cp437) return emit(1, key_event(code_key(lead)));
    if (decoder.encoding == InputEncoding::single_byte) {
        char32_t character = locale_characters.code_point_of_byte[lead];
        if (character == 0) return emit(1, untypable_event());
        return emit(1, character_event(character, 0, false));
    }
    Utf8Character character = decode_utf8(bytes);
    if (character.status == Utf8Status::invalid) return emit(1, untypable_event());
    if (character.status == Utf8Status::incomplete)
        return at_end ? emit(bytes.size(), untypable_event()) : need_more();
    return emit(character.length, character_event(character.code_point, 0, false));
}

bool is_parameter_byte(uint8_t byte)
{
    return byte >= 0x30 && byte <= 0x3F;
}

bool is_intermediate_byte(uint8_t byte)
{
    return byte >= 0x20 && byte <= 0x2F;
}

bool is_final_byte(uint8_t byte)
{
    return byte >= 0x40 && byte <= 0x7E;
}

// Where a CSI or SS3 sequence starting at bytes[0] (Esc) ends: its length,
// 0 when more bytes are needed, or -1 when a byte outside the grammar
// breaks it off.
long sequence_length(std::string_view bytes)
{
    bool csi = bytes[1] == '[';
    size_t index = 2;
    if (csi && bytes.size() > 2 && bytes[2] == '[') {
        // The Linux console's F1-F5: Esc [ [ A to Esc [ [ E.
        if (bytes.size() < 4) return 0;
        return is_final_byte(static_cast<uint8_t>(bytes[3])) ? 4 : -1;
    }
    for (; index < bytes.size(); ++index) {
        uint8_t byte = static_cast<uint8_t>(bytes[index]);
        bool digits_so_far = index > 2 && bytes[2] >= '0' && bytes[2] <= '9';
        // rxvt ends Shift+Insert and the like with '$' after the digits.
        if (csi && byte == '$' && digits_so_far) return static_cast<long>(index + 1);
        if (is_final_byte(byte)) return static_cast<long>(index + 1);
        if (is_parameter_byte(byte)) continue;
        if (csi && is_intermediate_byte(byte)) continue;
        return -1;
    }
    return 0;
}

const LetterKey* find_letter_key(char final)
{
    for (const LetterKey& entry : letter_keys) {
        if (entry.final == final) return &entry;
    }
    return nullptr;
}

const TildeKey* find_tilde_key(int number)
{
    for (const TildeKey& entry : tilde_keys) {
        if (entry.number == number) return &entry;
    }
    return nullptr;
}

// The PC key a protocol key number stands for (CSI number ; mods : event ;
// text u), with the Alt+keypad number entry kept in the decoder.
Step protocol_key_step(KeyDecoder& decoder, size_t consumed, uint32_t number, int modifier_value,
                       int event_type, const Parameters& parameters)
{
    uint8_t modifiers = pc_modifiers(modifier_value);
    bool release = event_type == protocol_release;
    bool alt_only = (modifiers & modifier_alt) && !(modifiers & modifier_ctrl);

    if (number >= protocol_keypad_0 && number <= protocol_keypad_9) {
        int digit = static_cast<int>(number - protocol_keypad_0);
        if (alt_only) {
            if (!release) decoder.alt_number = (std::max(decoder.alt_number, 0) * 10 + digit) % 256;
            return emit(consumed, keyless_event(WatchKey::none, modifiers, release));
        }
        return emit(consumed, character_event('0' + digit, 0, release));
    }
    for (const ProtocolWatchKey& entry : protocol_watch_keys) {
        if (entry.number != number) continue;
        KeyEvent event = keyless_event(entry.watch, modifiers, release);
        if (entry.watch == WatchKey::print_screen && (modifiers & modifier_ctrl)) {
            event.key = scan_key(ScanCode::ctrl_print_screen);
            event.has_key = true;
        }
        Step step = emit(consumed, event);
        if (entry.watch == WatchKey::alt && release && decoder.alt_number >= 0) {
            // The PC types the code of the digits when Alt goes up; 0 types nothing.
            uint8_t code = static_cast<uint8_t>(decoder.alt_number);
            decoder.alt_number = -1;
            if (code != 0) {
                step.events[1] = step.events[0];
                step.events[0] = key_event(code_key(code));
                step.event_count = 2;
            }
        }
        return step;
    }
    if (!release && !(modifiers & modifier_alt)) decoder.alt_number = -1;
    for (const ProtocolKeypadKey& entry : protocol_keypad_keys) {
        if (entry.number != number) continue;
        if (entry.character != 0 && !(modifiers & (modifier_alt | modifier_ctrl)))
            return emit(consumed,
                        character_event(static_cast<uint8_t>(entry.character), 0, release));
        if (entry.character != 0)
            return emit(consumed, key_event(scan_key(ScanCode::unknown), modifiers, release));
        return emit(consumed, functional_event(entry.base, modifiers, release));
    }
    switch (number) {
    case protocol_escape:
        return emit(consumed, functional_event(Base::escape, modifiers, release));
    case protocol_enter:
        return emit(consumed, functional_event(Base::enter, modifiers, release));
    case protocol_tab:
        return emit(consumed, functional_event(Base::tab, modifiers, release));
    case protocol_backspace:
    case code_backspace:
        return emit(consumed, functional_event(Base::backspace, modifiers, release));
    default:
        break;
    }
    if (number >= protocol_f13 && number <= protocol_f35)
        return emit(consumed, key_event(scan_key(ScanCode::unknown), modifiers, release));
    if (number >= protocol_private_first && number <= protocol_private_last)
        return emit(consumed, keyless_event(WatchKey::none, modifiers, release));

    // A text key: the text the terminal gives wins; without it the key itself.
    int text_count = parameters.field_count > 2 ? parameters.subfield_count[2] : 0;
    bool plain_or_shifted = !(modifiers & (modifier_alt | modifier_ctrl));
    if (text_count > 0 && parameters.value[2][0] != absent && plain_or_shifted) {
        Step step;
        step.consumed = consumed;
        for (int index = 0; index < text_count && step.event_count < 3; ++index) {
            int value = parameters.value[2][index];
            if (value == absent) continue;
            step.events[step.event_count++] =
                character_event(static_cast<uint32_t>(value), modifiers, release);
        }
        return step;
    }
    if (number == 0) return emit_nothing(consumed);
    return emit(consumed, modified_character_event(number, modifiers, release));
}

// A complete CSI sequence (without its Esc [), with extra modifiers from an
// Esc in front of it.
Step csi_step(KeyDecoder& decoder, std::string_view body, size_t consumed, uint8_t extra)
{
    char final = body.back();
    std::string_view text = body.substr(0, body.size() - 1);
    if (!text.empty() && (text[0] == '<' || text[0] == '=' || text[0] == '>' || text[0] == '?'))
        return emit_nothing(consumed); // a report from the terminal, not a key
    if (!text.empty() && text[0] == '[') {
        if (final >= 'A' && final <= 'E')
            return emit(consumed, functional_event(function_key(final - 'A' + 1), extra, false));
        return emit(consumed, unknown_event());
    }
    Parameters parameters = parse_parameters(text);
    int modifier_value = parameter(parameters, 1, 0, 1);
    int event_type = parameter(parameters, 1, 1, 1);
    uint8_t modifiers = pc_modifiers(modifier_value) | extra;
    bool release = event_type == protocol_release;
    int number = parameter(parameters, 0, 0, 1);

    if (final == 'u') {
        int protocol_modifiers = modifier_value;
        if (extra & modifier_alt)
            protocol_modifiers = ((std::max(modifier_value, 1) - 1) | protocol_modifier_alt) + 1;
        return protocol_key_step(decoder, consumed, static_cast<uint32_t>(number),
                                 protocol_modifiers, event_type, parameters);
    }
    if (final == '~' && number == 27 && parameters.field_count >= 3) {
        // xterm's modifyOtherKeys form: CSI 27 ; mods ; key ~
        return protocol_key_step(decoder, consumed,
                                 static_cast<uint32_t>(parameter(parameters, 2, 0, 0)),
                                 modifier_value, 1, Parameters{});
    }
    for (const RxvtFinal& entry : rxvt_finals) {
        if (entry.final != final) continue;
        const TildeKey* key = find_tilde_key(number);
        if (key == nullptr) return emit(consumed, unknown_event());
        uint8_t all = modifiers | entry.modifiers | key->modifiers;
        return emit(consumed, functional_event(key->base, all, release));
    }
    if (final >= 'a' && final <= 'd') {
        // rxvt's Shift with the cursor keys.
        constexpr Base arrows[] = {Base::up, Base::down, Base::right, Base::left};
        return emit(consumed,
                    functional_event(arrows[final - 'a'], modifiers | modifier_shift, false));
    }
    const LetterKey* letter = find_letter_key(final);
    if (letter == nullptr) return emit(consumed, unknown_event());
    if (final == 'Z') modifiers |= modifier_shift;
    return emit(consumed, functional_event(letter->base, modifiers, release));
}

// A complete SS3 sequence (without its Esc O).
Step ss3_step(std::string_view body, size_t consumed, uint8_t extra)
{
    char final = body.back();
    Parameters parameters = parse_parameters(body.substr(0, body.size() - 1));
    uint8_t modifiers = pc_modifiers(parameter(parameters, 0, 0, 1)) | extra;
    if (final == 'M') return emit(consumed, functional_event(Base::keypad_enter, modifiers, false));
    if (final >= 'a' && final <= 'd') {
        // rxvt's Ctrl with the cursor keys.
        constexpr Base arrows[] = {Base::up, Base::down, Base::right, Base::left};
        return emit(consumed,
                    functional_event(arrows[final - 'a'], modifiers | modifier_ctrl, false));
    }
    for (const KeypadCharacter& entry : keypad_characters) {
        if (entry.final == final)
            return emit(consumed, character_event(static_cast<uint8_t>(entry.character), 0, false));
    }
    const LetterKey* letter = find_letter_key(final);
    if (letter == nullptr || final == 'Z') return emit(consumed, unknown_event());
    return emit(consumed, functional_event(letter->base, modifiers, false));
}

// A sequence the terminal description names, if the bytes are one.
const Key* terminal_key(const KeyDecoder& decoder, std::string_view sequence)
{
    for (const auto& [bytes, key] : decoder.terminal_keys) {
        if (bytes == sequence) return &key;
    }
    return nullptr;
}

// A CSI or SS3 sequence at bytes[0] (Esc), with extra modifiers.
Step sequence_step(KeyDecoder& decoder, std::string_view bytes, bool at_end, uint8_t extra)
{
    long length = sequence_length(bytes);
    bool csi = bytes[1] == '[';
    KeyEvent lone = alt_character_event(static_cast<uint8_t>(bytes[1]), modifier_alt, false);
    if (length < 0) return emit(2, lone);
    if (length == 0) {
        if (bytes.size() > max_sequence_length) {
            Step step = emit(bytes.size(), unknown_event());
            step.start_skipping = true;
            return step;
        }
        if (!at_end) return need_more();
        // Given up: Esc [ or Esc O alone are Alt with [ or O; a longer
        // unfinished sequence is one unknown key.
        return bytes.size() == 2 ? emit(2, lone) : emit(bytes.size(), unknown_event());
    }
    size_t size = static_cast<size_t>(length);
    if (size > max_sequence_length) return emit(size, unknown_event());
    std::string_view sequence = bytes.substr(0, size);
    if (const Key* key = terminal_key(decoder, sequence)) {
        KeyEvent event = key_event(*key, extra);
        if (extra & modifier_alt) {
            // An Esc in front of a described key: Alt with that key.
            for (int base = 0; base < base_count; ++base) {
                if (pc_forms[base].plain == *key) {
                    event = functional_event(static_cast<Base>(base), extra, false);
                    break;
                }
            }
        }
        return emit(size, event);
    }
    std::string_view body = sequence.substr(2);
    return csi ? csi_step(decoder, body, size, extra) : ss3_step(body, size, extra);
}

// Esc at the start of the pending bytes: a sequence, Alt with a key, or Esc.
Step escape_step(KeyDecoder& decoder, std::string_view bytes, bool at_end)
{
    if (bytes.size() < 2)
        return at_end ? emit(1, functional_event(Base::escape, 0, false)) : need_more();
    uint8_t next = static_cast<uint8_t>(bytes[1]);
    if (next == '[' || next == 'O') return sequence_step(decoder, bytes, at_end, 0);
    if (next == byte_escape) {
        // Esc Esc [ ... is Alt with a key (rxvt, screen); otherwise two Escs.
        if (bytes.size() < 3 && !at_end) return need_more();
        if (bytes.size() >= 4 && (bytes[2] == '[' || bytes[2] == 'O')) {
            Step step = sequence_step(decoder, bytes.substr(1), at_end, modifier_alt);
            if (step.consumed > 0) ++step.consumed;
            return step;
        }
        if (bytes.size() == 3 && (bytes[2] == '[' || bytes[2] == 'O') && !at_end)
            return need_more();
        return emit(1, functional_event(Base::escape, 0, false));
    }
    if (next >= 0x80) {
        // Alt with a character beyond ASCII: a key the PC does not have.
        if (decoder.encoding == InputEncoding::cp437) return emit(2, unknown_event());
        Step character = decode_character(decoder, bytes.substr(1), at_end);
        if (character.consumed == 0) return character;
        return emit(character.consumed + 1, key_event(scan_key(ScanCode::unknown), modifier_alt));
    }
    return emit(2, alt_byte_event(next));
}

// Decodes the key at the start of the pending bytes. With at_end, nothing
// more will come for them, so every unfinished form is taken as it is.
Step decode_step(KeyDecoder& decoder, std::string_view bytes, bool at_end)
{
    uint8_t lead = static_cast<uint8_t>(bytes[0]);
    if (lead == byte_escape) return escape_step(decoder, bytes, at_end);
    if (lead < 0x20 || lead == byte_delete) return emit(1, control_byte_event(decoder, lead));
    return decode_character(decoder, bytes, at_end);
}

// Drops the rest of an overlong sequence up to and including its final byte.
size_t skip_overlong(KeyDecoder& decoder, std::string_view bytes)
{
    size_t index = 0;
    while (index < bytes.size()) {
        uint8_t byte = static_cast<uint8_t>(bytes[index]);
        if (is_parameter_byte(byte) || is_intermediate_byte(byte)) {
            ++index;
            continue;
        }
        decoder.skipping = false;
        if (is_final_byte(byte)) ++index;
        return index;
    }
    return index;
}

BbsKeyRules bbs_key_rules(const KeyDecoder& decoder)
{
    BbsKeyRules rules;
    rules.del_is_delete = decoder.del_is_delete;
    rules.insert_is_escape_at = decoder.insert_is_escape_at;
    rules.utf8 = decoder.utf8_keys;
    return rules;
}

void run_decoder(KeyDecoder& decoder, int64_t now_ms, bool at_end, std::vector<KeyEvent>& events)
{
    if (decoder.encoding == InputEncoding::bbs_client) {
        size_t taken = take_bbs_keys(decoder.pending, bbs_key_rules(decoder), at_end, events);
        if (taken > 0) {
            decoder.pending.erase(0, taken);
            decoder.pending_since_ms = now_ms;
        }
        return;
    }
    size_t start = 0;
    std::string_view bytes = decoder.pending;
    while (start < bytes.size()) {
        if (decoder.skipping) {
            start += skip_overlong(decoder, bytes.substr(start));
            continue;
        }
        Step step = decode_step(decoder, bytes.substr(start), at_end);
        if (step.consumed == 0) break;
        for (int index = 0; index < step.event_count; ++index)
            events.push_back(step.events[index]);
        if (step.start_skipping) decoder.skipping = true;
        start += step.consumed;
    }
    if (start > 0) {
        decoder.pending.erase(0, start);
        decoder.pending_since_ms = now_ms;
    }
}

} // namespace

uint8_t unicode_to_cp437(uint32_t code_point)
{
    if (uint8_t code = cp437_code_of(code_point)) return code;
    for (const LookAlike& entry : look_alikes) {
        if (entry.code_point == code_point) return entry.code;
    }
    return 0;
}

Key alt_character_key(uint8_t character)
{
    return alt_character_event(character, modifier_alt, false).key;
}

Key modified_key(Key plain, uint8_t modifiers)
{
    for (const PcForms& forms : pc_forms) {
        if (forms.plain != plain || plain.code != 0) continue;
        if (modifiers & modifier_alt) return forms.alt;
        if (modifiers & modifier_ctrl) return forms.ctrl;
        if (modifiers & modifier_shift) return forms.shift;
        return plain;
    }
    return plain;
}

void load_terminal_keys(KeyDecoder& decoder)
{
    // A BBS caller has no terminal description; CTerm sends 127 for Delete,
    // and a client not known to send CP437 may type UTF-8.
    if (decoder.encoding == InputEncoding::bbs_client) {
        decoder.del_is_delete = connection.profile.del_is_delete;
        decoder.insert_is_escape_at = connection.profile.insert_is_escape_at;
        decoder.utf8_keys = connection.profile.utf8_keys;
        return;
    }
    for (const KeyCapability& capability : key_capabilities) {
        const char* value = terminal_string(capability.name);
        if (value == nullptr) continue;
        std::string sequence = value;
        if (capability.key == scan_key(ScanCode::del) && sequence == "\x7f")
            decoder.del_is_delete = true;
        if (sequence.size() < 3 || static_cast<uint8_t>(sequence[0]) != byte_escape) continue;
        decoder.terminal_keys.emplace_back(std::move(sequence), capability.key);
    }
}

void decode_bytes(KeyDecoder& decoder, std::string_view bytes, int64_t now_ms,
                  std::vector<KeyEvent>& events)
{
    if (bytes.empty()) return;
    // A BBS client sends Alt+key as Esc and the key in one write: an Esc
    // that came alone is Esc unless the new bytes carry on its sequence.
    if (decoder.encoding == InputEncoding::bbs_client && decoder.pending == "\x1b" &&
        !bbs_escape_continues(static_cast<uint8_t>(bytes[0]), bbs_key_rules(decoder)))
        run_decoder(decoder, now_ms, true, events);
    if (decoder.pending.empty()) decoder.pending_since_ms = now_ms;
    decoder.pending.append(bytes);
    run_decoder(decoder, now_ms, false, events);
}

int decoder_timeout(const KeyDecoder& decoder, int64_t now_ms)
{
    if (decoder.pending.empty()) return -1;
    int wait = decoder.pending.size() <= 2 ? escape_timeout_ms : sequence_timeout_ms;
    int64_t left = decoder.pending_since_ms + wait - now_ms;
    return left < 0 ? 0 : static_cast<int>(left);
}

void expire_pending(KeyDecoder& decoder, int64_t now_ms, std::vector<KeyEvent>& events)
{
    if (decoder.pending.empty() || decoder_timeout(decoder, now_ms) > 0) return;
    run_decoder(decoder, now_ms, true, events);
}
