// The PC character set: one table of the Unicode code points of its 256
// codes, from which both the glyphs sent to the terminal and the look-up of
// typed characters are made. Every code has a glyph, the controls and the
// upper half included, and none of them may reach the terminal as a control
// byte.
#include "host/host_internal.h"

#include <algorithm>
#include <array>
#include <climits>
#include <clocale>
#include <cwchar>

namespace {

// The user's multi-byte locale, kept while the process itself stays in the
// C locale; null in every other locale.
locale_t multi_byte_locale = nullptr;

// Code page 437 as Unicode code points. Code 0 shows as a blank, like the
// PC display's empty cell.
constexpr char32_t cp437_code_points[256] = {
    // 0-31: the glyphs the display shows for control codes
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, //
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C, //
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, //
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, //
    // 32-127: ASCII, with the house glyph for 127
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027, //
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, //
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, //
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, //
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, //
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, //
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, //
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F, //
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, //
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, //
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, //
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302, //
    // 128-255: accented letters, currency, box drawing, blocks, Greek, maths
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, //
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, //
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, //
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, //
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, //
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, //
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, //
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, //
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, //
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, //
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, //
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, //
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, //
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, //
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, //
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0, //
};

constexpr int first_printable = 32;
constexpr int first_upper_half = 128;
constexpr int code_count = 256;

constexpr bool is_control_point(char32_t point)
{
    return point < 0x20 || (point >= 0x7F && point <= 0x9F);
}

// Printable ASCII is itself, and no glyph is a control character.
constexpr bool ascii_is_itself()
{
    for (int code = 0; code < code_count; ++code) {
        bool printable_ascii = code >= first_printable && code < control::del;
        if (printable_ascii && cp437_code_points[code] != static_cast<char32_t>(code)) return false;
        if (is_control_point(cp437_code_points[code])) return false;
    }
    return true;
}

// No two codes share a glyph, apart from code 0, which shows as a blank: so
// a typed character names at most one code, and the glyph on the terminal
// names its cell's code.
constexpr bool glyphs_are_distinct()
{
    for (int code = 1; code < code_count; ++code) {
        for (int other = code + 1; other < code_count; ++other) {
            if (cp437_code_points[code] == cp437_code_points[other]) return false;
        }
    }
    return true;
}

static_assert(ascii_is_itself(), "printable ASCII maps to itself and no glyph is a control");
static_assert(glyphs_are_distinct(), "every code but 0 has a glyph of its own");

// The codes a typed character can give: printable ASCII and the upper half.
// The glyphs of the controls and of 127 type nothing, so that a typed
// smiley face is not Ctrl+A.
struct TypedCode {
    char32_t code_point;
    uint8_t code;
};

constexpr int typed_code_count = (control::del - first_printable) + (code_count - first_upper_half);

constexpr std::array<TypedCode, typed_code_count> make_typed_codes()
{
    std::array<TypedCode, typed_code_count> codes{};
    size_t next = 0;
    for (int code = first_printable; code < code_count; ++code) {
        if (code == control::del) continue;
        codes[next++] = {cp437_code_points[code], static_cast<uint8_t>(code)};
    }
    std::sort(codes.begin(), codes.end(),
              [](const TypedCode& a, const TypedCode& b) { return a.code_point < b.code_point; });
    return codes;
}

// Sorted by code point for a halving search.
constexpr std::array<TypedCode, typed_code_count> typed_codes = make_typed_codes();

// The nearest printable ASCII character of each code, for terminals whose
// character set has neither UTF-8 nor the PC glyphs.
constexpr char ascii_substitutes[257] =
    // 0-31
    " oov+++*#o#oodd*><|!PS-|^v><L-^v"
    // 32-127
    " !\"#$%&'()*+,-./"
    "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~^"
    // 128-159
    "CueaaaaceeeiiiAAEaAooouuyOUcLYPf"
    // 160-191
    "aiounNao?--?"
    "?!<>###|++++++|+++++"
    // 192-223
    "++++-++++++++=+++++++++++++#####"
    // 224-255
    "aBGpSsutFOOd8fen=+><()/~o..vn2# ";

struct Utf8Glyph {
    char bytes[4] = {};
    uint8_t length = 0;
};

constexpr Utf8Glyph encode_utf8(char32_t code)
{
    Utf8Glyph glyph;
    if (code < 0x80) {
        glyph.bytes[0] = static_cast<char>(code);
        glyph.length = 1;
    } else if (code < 0x800) {
        glyph.bytes[0] = static_cast<char>(0xC0 | (code >> 6));
        glyph.bytes[1] = static_cast<char>(0x80 | (code & 0x3F));
        glyph.length = 2;
    } else {
        glyph.bytes[0] = static_cast<char>(0xE0 | (code >> 12));
        glyph.bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        glyph.bytes[2] = static_cast<char>(0x80 | (code & 0x3F));
        glyph.length = 3;
    }
    return glyph;
}

constexpr std::array<Utf8Glyph, 256> make_utf8_glyphs()
{
    std::array<Utf8Glyph, 256> glyphs{};
    for (int code = 0; code < 256; ++code)
        glyphs[static_cast<size_t>(code)] = encode_utf8(cp437_code_points[code]);
    return glyphs;
}

constexpr std::array<Utf8Glyph, 256> utf8_glyphs = make_utf8_glyphs();

constexpr bool substitutes_are_printable()
{
    for (int code = 0; code < 256; ++code) {
        char c = ascii_substitutes[code];
        if (c < 0x20 || c > 0x7E) return false;
    }
    return ascii_substitutes[256] == 0;
}

static_assert(substitutes_are_printable(), "every code needs one printable substitute");

// Every code as the single byte it is, for handing out views of one byte.
constexpr std::array<char, 256> make_single_bytes()
{
    std::array<char, 256> bytes{};
    for (int code = 0; code < 256; ++code)
        bytes[static_cast<size_t>(code)] = static_cast<char>(code);
    return bytes;
}

constexpr std::array<char, 256> single_bytes = make_single_bytes();

// CTerm's doorway mode shows the byte after a NUL as its glyph: each code
// 0-31 and 127 as NUL and the code, for handing out views of two bytes. Code
// 0 shows as a blank and goes as a space.
constexpr std::array<char, 2 * 256> make_doorway_pairs()
{
    std::array<char, 2 * 256> pairs{};
    for (int code = 0; code < 256; ++code)
        pairs[static_cast<size_t>(2 * code) + 1] = static_cast<char>(code);
    return pairs;
}

constexpr std::array<char, 2 * 256> doorway_pairs = make_doorway_pairs();
// The C1 controls: a byte from 128 to 159 is never sent, whatever the
// locale calls it, since an 8-bit terminal acts on it (155 is CSI).
constexpr int first_c1_control = 0x80;
constexpr int last_c1_control = 0x9F;

} // namespace

LocaleCharacters locale_characters;

// Runs with the user's locale in LC_CTYPE; the C library's wide characters
// are Unicode code points.
void learn_locale_characters()
{
    static_assert(__STDC_ISO_10646__ > 0, "wchar_t holds Unicode code points");
    locale_characters = LocaleCharacters{};
    for (int byte = first_upper_half; byte < code_count; ++byte) {
        char text = static_cast<char>(byte);
        wchar_t wide = 0;
        std::mbstate_t state{};
        if (std::mbrtowc(&wide, &text, 1, &state) == 1)
            locale_characters.code_point_of_byte[byte] = static_cast<char32_t>(wide);
    }
    for (int code = 0; code < code_count; ++code) {
        char32_t point = cp437_code_points[code];
        if (point < first_upper_half) continue; // ASCII, or a look-alike
        char bytes[MB_LEN_MAX];
        std::mbstate_t state{};
        if (std::wcrtomb(bytes, static_cast<wchar_t>(point), &state) != 1) continue;
        auto byte = static_cast<uint8_t>(bytes[0]);
        if (byte < first_upper_half || (byte >= first_c1_control && byte <= last_c1_control))
            continue;
        locale_characters.byte_of_code[code] = bytes[0];
    }
}

Utf8Character decode_utf8(std::string_view bytes)
{
    constexpr Utf8Character invalid{Utf8Status::invalid, 1, 0};
    auto lead = static_cast<uint8_t>(bytes[0]);
    size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    if (length == 0) return invalid;
    constexpr uint8_t lead_masks[] = {0, 0, 0x1F, 0x0F, 0x07};
    char32_t value = lead & lead_masks[length];
    for (size_t index = 1; index < length; ++index) {
        if (index >= bytes.size()) return {Utf8Status::incomplete, bytes.size(), 0};
        auto byte = static_cast<uint8_t>(bytes[index]);
        if ((byte & 0xC0) != 0x80) return invalid;
        value = (value << 6) | (byte & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return invalid;
    return {Utf8Status::complete, length, value};
}

bool learn_multi_byte_locale()
{
    if (multi_byte_locale != nullptr) freelocale(multi_byte_locale);
    multi_byte_locale = newlocale(LC_CTYPE_MASK, "", nullptr);
    if (multi_byte_locale == nullptr) return false;
    // The C library loads the locale's converter at its first use: here,
    // at start-up, rather than at the first key typed.
    read_locale_character("\x80");
    return true;
}

// The conversion runs in the kept locale on this thread alone.
LocaleCharacter read_locale_character(std::string_view bytes)
{
    LocaleCharacter character;
    if (multi_byte_locale == nullptr || bytes.empty()) return character;
    locale_t previous = uselocale(multi_byte_locale);
    wchar_t wide = 0;
    std::mbstate_t state{};
    size_t length = std::mbrtowc(&wide, bytes.data(), bytes.size(), &state);
    uselocale(previous);
    if (length == static_cast<size_t>(-2)) {
        character.length = 0;
    } else if (length != static_cast<size_t>(-1) && length != 0) {
        character.length = static_cast<int>(length);
        character.code_point = static_cast<char32_t>(wide);
    }
    return character;
}

char32_t cp437_code_point(uint8_t code)
{
    return cp437_code_points[code];
}

uint8_t cp437_code_of(char32_t code_point)
{
    auto entry = std::lower_bound(
        typed_codes.begin(), typed_codes.end(), code_point,
        [](const TypedCode& typed, char32_t wanted) { return typed.code_point < wanted; });
    if (entry == typed_codes.end() || entry->code_point != code_point) return 0;
    return entry->code;
}

char ascii_substitute(uint8_t code)
{
    return ascii_substitutes[code];
}

// Printable ASCII goes as itself; a CP437 terminal takes the upper half as
// the bytes themselves, an 8-bit locale its own characters; everything
// else is a glyph of the chosen set. The controls 0-31 and 127 never go as
// bytes, since a terminal would act on them.
std::string_view glyph_bytes(uint8_t code, GlyphSet set)
{
    bool printable_ascii = code >= first_printable && code < control::del;
    if (printable_ascii) return std::string_view(&single_bytes[code], 1);
    switch (set) {
    case GlyphSet::utf8: {
        const Utf8Glyph& glyph = utf8_glyphs[code];
        return std::string_view(glyph.bytes, glyph.length);
    }
    case GlyphSet::cp437:
        if (code >= first_upper_half) return std::string_view(&single_bytes[code], 1);
        return std::string_view(&ascii_substitutes[code], 1);
    case GlyphSet::cp437_doorway:
        if (code >= first_upper_half) return std::string_view(&single_bytes[code], 1);
        if (code == 0) return std::string_view(&single_bytes[' '], 1);
        return std::string_view(&doorway_pairs[static_cast<size_t>(2 * code)], 2);
    case GlyphSet::single_byte:
        if (locale_characters.byte_of_code[code] != 0)
            return std::string_view(&locale_characters.byte_of_code[code], 1);
        return std::string_view(&ascii_substitutes[code], 1);
    case GlyphSet::ascii:
        break;
    }
    return std::string_view(&ascii_substitutes[code], 1);
}
