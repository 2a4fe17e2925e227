// The key decoder: bytes from the terminal become the keys a PC keyboard
// would have given. Escape sequences are cut by the CSI/SS3 grammar, so a
// sequence nobody knows is swallowed whole as one key without a code; known
// ones are looked up in the terminal description first, then in the tables
// of key_forms.cpp. Alt arrives as Esc in front of the key, told from a lone Esc by a
// short timeout. The progressive keyboard protocol (CSI code;mods:event;text u)
// gives presses, repeats and releases of every key, modifiers included.
#include "host/host_internal.h"

#include <algorithm>
#include <string_view>

namespace {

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

KeyEvent functional_event(HostKey host_key, uint8_t modifiers, bool release)
{
    const PcForms& forms = pc_forms[static_cast<int>(host_key)];
    Key key = forms.plain;
    if (modifiers & modifier_alt)
        key = forms.alt;
    else if (modifiers & modifier_ctrl)
        key = forms.ctrl;
    else if (modifiers & modifier_shift)
        key = forms.shift;
    KeyEvent event = key_event(key, modifiers, release);
    if (host_key == HostKey::insert) event.watch = WatchKey::insert;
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
    size_t found = shifted_characters.find(character);
    if (found == std::string_view::npos) return character;
    return unshifted_characters[found];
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
    if (byte == control::del)
        return key_event(decoder.del_is_delete ? scan_key(ScanCode::del)
                                               : code_key(control::backspace));
    return key_event(code_key(byte));
}

// Esc followed by a byte that starts no sequence: Alt with that key.
KeyEvent alt_byte_event(uint8_t byte)
{
    switch (byte) {
    case control::del:
    case control::backspace:
        return key_event(scan_key(ScanCode::alt_backspace), modifier_alt);
    case control::carriage_return:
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
struct DecodeOutcome {
    size_t consumed = 0; // 0: more bytes are needed
    int event_count = 0;
    KeyEvent events[3];
    bool start_skipping = false;
};

DecodeOutcome emit(size_t consumed, KeyEvent event)
{
    DecodeOutcome step;
    step.consumed = consumed;
    step.event_count = 1;
    step.events[0] = event;
    return step;
}

DecodeOutcome emit_nothing(size_t consumed)
{
    DecodeOutcome step;
    step.consumed = consumed;
    return step;
}

DecodeOutcome need_more()
{
    return DecodeOutcome{};
}

// A character in the pending bytes (UTF-8, a PC code or a byte of the
// locale), at start.
DecodeOutcome decode_character(const KeyDecoder& decoder, std::string_view bytes, bool at_end)
{
    uint8_t lead = static_cast<uint8_t>(bytes[0]);
    if (lead < 0x80) return emit(1, character_event(lead, 0, false));
    if (decoder.encoding == InputEncoding::cp437) return emit(1, key_event(code_key(lead)));
    if (decoder.encoding == InputEncoding::single_byte) {
        char32_t character = locale_characters.code_point_of_byte[lead];
        if (character == 0) return emit(1, untypable_event());
        return emit(1, character_event(character, 0, false));
    }
    if (decoder.encoding == InputEncoding::multi_byte) {
        // A character of two or more bytes is one key, even where a later
        // byte is ASCII (Shift JIS and Big5 use backslash as one).
        LocaleCharacter character = read_locale_character(bytes);
        if (character.length < 0) return emit(1, untypable_event());
        if (character.length == 0)
            return at_end ? emit(bytes.size(), untypable_event()) : need_more();
        return emit(static_cast<size_t>(character.length),
                    character_event(character.code_point, 0, false));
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
DecodeOutcome protocol_key_step(KeyDecoder& decoder, size_t consumed, uint32_t number,
                                int modifier_value, int event_type, const Parameters& parameters)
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
        DecodeOutcome step = emit(consumed, event);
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
        return emit(consumed, functional_event(entry.key, modifiers, release));
    }
    switch (number) {
    case protocol_escape:
        return emit(consumed, functional_event(HostKey::escape, modifiers, release));
    case protocol_enter:
        return emit(consumed, functional_event(HostKey::enter, modifiers, release));
    case protocol_tab:
        return emit(consumed, functional_event(HostKey::tab, modifiers, release));
    case protocol_backspace:
    case control::backspace:
        return emit(consumed, functional_event(HostKey::backspace, modifiers, release));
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
        DecodeOutcome step;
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
DecodeOutcome csi_step(KeyDecoder& decoder, std::string_view body, size_t consumed, uint8_t extra)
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
        return emit(consumed, functional_event(key->key, all, release));
    }
    if (final >= 'a' && final <= 'd') {
        // rxvt's Shift with the cursor keys.
        constexpr HostKey arrows[] = {HostKey::up, HostKey::down, HostKey::right, HostKey::left};
        return emit(consumed,
                    functional_event(arrows[final - 'a'], modifiers | modifier_shift, false));
    }
    const LetterKey* letter = find_letter_key(final);
    if (letter == nullptr) return emit(consumed, unknown_event());
    if (final == 'Z') modifiers |= modifier_shift;
    return emit(consumed, functional_event(letter->key, modifiers, release));
}

// A complete SS3 sequence (without its Esc O).
DecodeOutcome ss3_step(std::string_view body, size_t consumed, uint8_t extra)
{
    char final = body.back();
    Parameters parameters = parse_parameters(body.substr(0, body.size() - 1));
    uint8_t modifiers = pc_modifiers(parameter(parameters, 0, 0, 1)) | extra;
    if (final == 'M')
        return emit(consumed, functional_event(HostKey::keypad_enter, modifiers, false));
    if (final >= 'a' && final <= 'd') {
        // rxvt's Ctrl with the cursor keys.
        constexpr HostKey arrows[] = {HostKey::up, HostKey::down, HostKey::right, HostKey::left};
        return emit(consumed,
                    functional_event(arrows[final - 'a'], modifiers | modifier_ctrl, false));
    }
    for (const KeypadCharacter& entry : keypad_characters) {
        if (entry.final == final)
            return emit(consumed, character_event(static_cast<uint8_t>(entry.character), 0, false));
    }
    const LetterKey* letter = find_letter_key(final);
    if (letter == nullptr || final == 'Z') return emit(consumed, unknown_event());
    return emit(consumed, functional_event(letter->key, modifiers, false));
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
DecodeOutcome sequence_step(KeyDecoder& decoder, std::string_view bytes, bool at_end, uint8_t extra)
{
    long length = sequence_length(bytes);
    bool csi = bytes[1] == '[';
    KeyEvent lone = alt_character_event(static_cast<uint8_t>(bytes[1]), modifier_alt, false);
    if (length < 0) return emit(2, lone);
    if (length == 0) {
        if (bytes.size() > max_sequence_length) {
            DecodeOutcome step = emit(bytes.size(), unknown_event());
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
            for (int host_key = 0; host_key < host_key_count; ++host_key) {
                if (pc_forms[static_cast<size_t>(host_key)].plain == *key) {
                    event = functional_event(static_cast<HostKey>(host_key), extra, false);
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
DecodeOutcome escape_step(KeyDecoder& decoder, std::string_view bytes, bool at_end)
{
    if (bytes.size() < 2)
        return at_end ? emit(1, functional_event(HostKey::escape, 0, false)) : need_more();
    uint8_t next = static_cast<uint8_t>(bytes[1]);
    if (next == '[' || next == 'O') return sequence_step(decoder, bytes, at_end, 0);
    if (next == control::escape) {
        // Esc Esc [ ... is Alt with a key (rxvt, screen); otherwise two Escs.
        if (bytes.size() < 3 && !at_end) return need_more();
        if (bytes.size() >= 4 && (bytes[2] == '[' || bytes[2] == 'O')) {
            DecodeOutcome step = sequence_step(decoder, bytes.substr(1), at_end, modifier_alt);
            if (step.consumed > 0) ++step.consumed;
            return step;
        }
        if (bytes.size() == 3 && (bytes[2] == '[' || bytes[2] == 'O') && !at_end)
            return need_more();
        return emit(1, functional_event(HostKey::escape, 0, false));
    }
    if (next >= 0x80) {
        // Alt with a character beyond ASCII: a key the PC does not have.
        if (decoder.encoding == InputEncoding::cp437) return emit(2, unknown_event());
        DecodeOutcome character = decode_character(decoder, bytes.substr(1), at_end);
        if (character.consumed == 0) return character;
        return emit(character.consumed + 1, key_event(scan_key(ScanCode::unknown), modifier_alt));
    }
    return emit(2, alt_byte_event(next));
}

// Decodes the key at the start of the pending bytes. With at_end, nothing
// more will come for them, so every unfinished form is taken as it is.
DecodeOutcome decode_step(KeyDecoder& decoder, std::string_view bytes, bool at_end)
{
    uint8_t lead = static_cast<uint8_t>(bytes[0]);
    if (lead == control::escape) return escape_step(decoder, bytes, at_end);
    if (lead < 0x20 || lead == control::del) return emit(1, control_byte_event(decoder, lead));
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
        size_t taken = decode_bbs_keys(decoder.pending, bbs_key_rules(decoder), at_end, events);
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
        DecodeOutcome step = decode_step(decoder, bytes.substr(start), at_end);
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
        if (sequence.size() < 3 || static_cast<uint8_t>(sequence[0]) != control::escape) continue;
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
