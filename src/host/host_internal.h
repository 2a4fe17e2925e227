// The host's internals, shared by its files and open to tests: the fixed
// escape sequences, the connection's operations, the renderer's state, the
// start-up replies, the terminal description, the glyph tables, the signal
// handling behind poll_host, and a BBS caller's telnet filter, key forms and
// CTerm modes.
#pragma once

#include "host/host.h"

#include <array>
#include <cstddef>
#include <span>

/* render.cpp, terminal.cpp, door_connection.cpp: the fixed escape sequences */

// The output sequences that the renderer, the terminal's set-up and give-back
// and a BBS caller's set-up all send, each written once.
namespace sequence {
// The introducer of every sequence built with parameters.
constexpr std::string_view csi = "\x1b[";
// Synchronized output: the terminal shows the frame between them at once.
constexpr std::string_view sync_begin = "\x1b[?2026h";
constexpr std::string_view sync_end = "\x1b[?2026l";
constexpr std::string_view cursor_hide = "\x1b[?25l";
constexpr std::string_view cursor_show = "\x1b[?25h";
// SGR reset: the terminal's default colours.
constexpr std::string_view pen_reset = "\x1b[0m";
// SGR reset and erase of the whole terminal, which leaves the cursor where it is.
constexpr std::string_view clear_terminal = "\x1b[0m\x1b[2J";
// The whole terminal as scroll region again.
constexpr std::string_view reset_scroll_region = "\x1b[r";
constexpr std::string_view erase_to_line_end = "\x1b[K";
// Back one column, then one blank inserted there (ICH), which pushes the
// cell under the cursor one column right.
constexpr std::string_view insert_before_cursor = "\x1b[D\x1b[@";
constexpr std::string_view autowrap_off = "\x1b[?7l";
constexpr std::string_view autowrap_on = "\x1b[?7h";
// Keys as escape codes with event types and their text: the keyboard
// watch sees key releases and the modifier and lock keys.
constexpr std::string_view keyboard_protocol_push = "\x1b[>27u";
constexpr std::string_view keyboard_protocol_pop = "\x1b[<u";
} // namespace sequence

/* key_forms.cpp */

// Host keys that carry no text, before they are sorted into PC keys.
enum class HostKey : uint8_t {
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
constexpr int host_key_count = static_cast<int>(HostKey::f1) + function_key_count;

constexpr HostKey function_key(int number)
{
    return static_cast<HostKey>(static_cast<int>(HostKey::f1) + number - 1);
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
// of the plain, Shift, Ctrl and Alt forms.
constexpr int first_function_run = 10;

// What the PC keyboard gives for one key alone and with Shift, Ctrl or Alt
// (Alt before Ctrl before Shift when several are held).
struct PcForms {
    Key plain, shift, ctrl, alt;
};

constexpr PcForms function_key_forms(int number)
{
    auto forms = [](ScanCode plain, ScanCode shift, ScanCode ctrl, ScanCode alt, int offset) {
        return PcForms{scan_key(scan_after(plain, offset)), scan_key(scan_after(shift, offset)),
                       scan_key(scan_after(ctrl, offset)), scan_key(scan_after(alt, offset))};
    };
    if (number <= first_function_run)
        return forms(ScanCode::f1, ScanCode::shift_f1, ScanCode::ctrl_f1, ScanCode::alt_f1,
                     number - 1);
    return forms(ScanCode::f11, ScanCode::shift_f11, ScanCode::ctrl_f11, ScanCode::alt_f11,
                 number - first_function_run - 1);
}

// The PC's forms of every host key, by HostKey.
extern const std::array<PcForms, host_key_count> pc_forms;

// CSI and SS3 sequences ending in a letter: cursor keys, Home, End, F1-F4.
struct LetterKey {
    char final;
    HostKey key;
};
extern const std::span<const LetterKey> letter_keys;

// CSI n ~ (and rxvt's CSI n ^, n $, n @): the editing keys and F1-F12 of
// xterm, rxvt, screen, tmux and the Linux console, some with a modifier
// the number itself carries.
struct TildeKey {
    int number;
    HostKey key;
    uint8_t modifiers;
};
extern const std::span<const TildeKey> tilde_keys;

// rxvt marks modified editing and function keys by the last byte.
struct RxvtFinal {
    char final;
    uint8_t modifiers;
};
extern const std::span<const RxvtFinal> rxvt_finals;

// Keys of the application keypad (SS3 forms) that type a character.
struct KeypadCharacter {
    char final;
    char character;
};
extern const std::span<const KeypadCharacter> keypad_characters;

// The keys Alt can be held with, by their unshifted characters on the US
// layout, row by row: each row's scan codes run on from its first key.
struct AltRow {
    std::string_view characters;
    ScanCode first;
    ScanCode last;
};
extern const std::span<const AltRow> alt_rows;

// Shifted characters of the US layout, and at the same place in the second
// text the key that types them.
extern const std::string_view shifted_characters;
extern const std::string_view unshifted_characters;

// Ctrl with a key that is not a letter: the codes the PC gives.
struct CtrlKey {
    char character;
    Key key;
};
extern const std::span<const CtrlKey> ctrl_keys;

// Look-alike characters a keyboard layout may give for a PC character.
struct LookAlike {
    uint16_t code_point;
    uint8_t code;
};
extern const std::span<const LookAlike> look_alikes;

// Terminal description capabilities of the keys without modifiers.
struct KeyCapability {
    const char* name;
    Key key;
};
extern const std::span<const KeyCapability> key_capabilities;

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
    char character; // 0: a key without text, given by key
    HostKey key;
};
extern const std::span<const ProtocolKeypadKey> protocol_keypad_keys;

// Lock, system and modifier keys of the protocol that the keyboard watch sees.
struct ProtocolWatchKey {
    uint32_t number;
    WatchKey watch;
};
extern const std::span<const ProtocolWatchKey> protocol_watch_keys;

/* keys.cpp */

// The PC character code of a Unicode character, or 0 when it has none.
uint8_t unicode_to_cp437(uint32_t code_point);
// The PC key for Alt held with the key that types the character on the US
// layout (Alt+x, Alt+5), or the unknown key when the PC has no such key.
Key alt_character_key(uint8_t character);
// The PC key for a key without a code held with modifiers (Shift, Ctrl, Alt
// bits): Ctrl+Left for Left with Ctrl. The key itself when it has no other
// forms; Alt wins over Ctrl, Ctrl over Shift, as on the PC.
Key modified_key(Key plain, uint8_t modifiers);

/* terminal.cpp */

// Marks the connection as taken into the program's modes (a door connection
// opened by door_connection.cpp).
void mark_terminal_taken();
// Writes everything to fd, waiting for room on a non-blocking one; any
// other failure means the terminal or the pipe is gone.
void write_fully(int fd, std::string_view bytes);

/* client_probes.cpp */

// One cursor position report (CSI row ; column R).
struct CursorReport {
    int row = 0;
    int column = 0;
    bool operator==(const CursorReport&) const = default;
};

// What the cursor report after a probe tells of a BBS caller's client.
enum class CursorFinding : uint8_t {
    size,          // the cursor sent to the far corner: the window's size
    scroll_region, // a scroll region homes the cursor where it is honoured
    wrap,          // a blank in the last column wraps at once, autowrap off or not
    utf8,          // a zero-width UTF-8 character moves the cursor by no cell or one
};

struct CursorProbe {
    std::string_view query;
    CursorFinding finding;
};

// The probes a BBS caller is sent, in order, each answered by one report;
// the character set's probe comes last, so that without it the others keep
// their places.
inline constexpr CursorProbe caller_cursor_probes[] = {
    // The cursor to the far corner: the report is the window's size.
    {"\x1b[999;999H\x1b[6n", CursorFinding::size},
    // A region set with the cursor at 5,5; then the region reset and the
    // cursor homed explicitly, since clients differ on what a reset does.
    {"\x1b[5;5H\x1b[2;3r\x1b[6n\x1b[r\x1b[H", CursorFinding::scroll_region},
    // Autowrap off, then one blank written in the last column of row 1.
    {"\x1b[?7l\x1b[1;999H \x1b[6n", CursorFinding::wrap},
    // U+FEFF (zero width no-break space) at the home position; then the
    // probe's row cleared and the cursor homed.
    {"\x1b[H\xef\xbb\xbf\x1b[6n\r\x1b[K", CursorFinding::utf8},
};
constexpr size_t caller_cursor_probe_count = std::size(caller_cursor_probes);

struct ClientFindings {
    int rows = 0; // the size from the far corner, 0 when no report is a size
    int columns = 0;
    bool scroll_region = false; // a client that never answered is taken to have none
    bool wraps_at_once = false; // the last column wraps at once whatever autowrap says
    bool utf8 = false;          // the client decodes UTF-8
};

// What the reports, answering the probes in order, say; a probe without
// its report finds nothing.
ClientFindings read_client_findings(std::span<const CursorReport> reports,
                                    std::span<const CursorProbe> probes);

/* start_up_round.cpp */

// The answers to the start-up queries found in what the connection sent.
struct StartUpReplies {
    int cursor_row = 0; // 0: no cursor position report; else the first one's
    int cursor_column = 0;
    // Every cursor report, in the order they came (a BBS caller is asked
    // for one after each of its probes).
    CursorReport cursor_reports[caller_cursor_probe_count];
    size_t cursor_report_count = 0;
    bool keyboard_protocol = false;
    bool cterm = false;    // the device attributes answer is CTerm's (SyncTERM)
    bool ftelnet = false;  // the device attributes answer is fTelnet's (CSI ? 50;86;84;88 c)
    bool complete = false; // the device attributes answer, sent last, has come
};

// Who the round's queries are for: each probe has its form for each. A
// caller whose character set the BBS named is not asked for it (the probe
// sends UTF-8, which a plain ASCII terminal must never get).
enum class StartUpAudience : uint8_t { terminal, caller, caller_of_named_charset };

// Reads the answers out of the bytes read so far; other bytes were typed
// and go to typed in order, an unfinished sequence stays in pending.
void read_start_up_replies(std::string& pending, StartUpReplies& replies, std::string& typed);
// Keeps bytes typed before the round as keys, ahead of those of the round.
void keep_start_up_input(std::string_view bytes);
// Sends the probes' queries for the audience; the answers may take limit_ms.
void begin_start_up_round(StartUpAudience audience, int limit_ms);

/* terminal.cpp, door_connection.cpp: the connection's operations */

// What one kind of connection does, filled in when it opens: none and the
// local terminal in terminal.cpp, a BBS caller (socket or standard I/O) in
// door_connection.cpp. The host's entry points call these and never ask
// which kind they have.
struct ConnectionOperations {
    // Sends bytes while the program holds the connection.
    void (*write)(std::string_view bytes);
    // Reads what is there: the count, 0 for nothing, -1 at the end.
    long (*read)(char* buffer, size_t size);
    // Sets the connection up from the start-up round's answers: its modes,
    // its size and the starting cursor.
    void (*finish_start_up)(const StartUpReplies& replies, int& cursor_row, int& cursor_column);
    // Puts the connection's settings back once the give-back bytes are written.
    void (*give_back)();
    // The same from the crash handler, the give-back bytes with it, then
    // the crash's report where the user reads it. Async-signal-safe.
    void (*give_back_after_crash)(const char* bytes, size_t length, const char* report,
                                  size_t report_length);
    // Before a stop of the process and after it continues.
    void (*suspend)();
    void (*resume)();
    // The size may have changed: learnt again, the screen drawn anew.
    void (*note_resized)();
    // Whether the far end is too small for the frame, asked anew.
    bool (*too_small)();
    // Whether the far end has gone (a caller's end of file, reset, stall).
    bool (*hung_up)();
    // How long output waiting for the far end may wait before that counts
    // as a hang-up, or -1 when nothing waits; and the send of what it takes now.
    int (*output_time_left)(int64_t now_ms);
    void (*flush_output)();
};

extern const ConnectionOperations terminal_operations;
extern const ConnectionOperations door_operations;

/* signals.cpp */

// A moment of the wall clock (seconds since 1970, UTC) as the log writes it,
// 2026-12-30T04:33:40Z, without the C library's time functions, which a
// signal handler may not call. Async-signal-safe.
constexpr size_t utc_moment_length = 20;
void format_utc_moment(int64_t seconds, char (&text)[utc_moment_length]);

/* input.cpp */

// One read of fd that does not wait for more than is there: the count, 0
// when nothing is there (a non-blocking descriptor), -1 at the end.
long read_descriptor(int fd, char* buffer, size_t size);

/* terminfo.cpp */

// setupterm for the terminal on fd; error as setupterm gives it (-1: no
// terminfo database, 0: unknown type).
bool load_terminal_description(const char* term, int fd, int& error);
// Whether the loaded description has the string capability.
// A string capability of the terminal, or nullptr when it has none.
const char* terminal_string(const char* name);
bool terminal_has_string(const char* name);
// The numeric capability, or a negative value when it is absent.
int terminal_number(const char* name);
bool terminal_flag(const char* name);

/* glyphs.cpp */

// The bytes the terminal is sent for a cell holding the code; never a
// control byte.
std::string_view glyph_bytes(uint8_t code, GlyphSet set);
char32_t cp437_code_point(uint8_t code);

enum class Utf8Status : uint8_t {
    complete,   // a whole character
    incomplete, // the start of one, whose other bytes have not come
    invalid,    // no UTF-8: the first byte stands alone
};

struct Utf8Character {
    Utf8Status status = Utf8Status::invalid;
    size_t length = 1; // bytes of the character, or of its start
    char32_t code_point = 0;
};

// The well-formed UTF-8 character at the front of bytes (not empty, the
// first byte 128 or more); overlong forms and surrogates are invalid.
Utf8Character decode_utf8(std::string_view bytes);
// The PC code a typed character stands for: printable ASCII and the upper
// half, or 0 (the glyphs of the controls type nothing).
uint8_t cp437_code_of(char32_t code_point);
char ascii_substitute(uint8_t code);

// The characters of the user's 8-bit locale as PC codes, both ways.
struct LocaleCharacters {
    char32_t code_point_of_byte[256] = {}; // what a typed byte is, 0 for none
    char byte_of_code[256] = {};           // how a PC code is shown, 0 for no such character
};

extern LocaleCharacters locale_characters;
// Fills locale_characters from the locale that LC_CTYPE names now.
void learn_locale_characters();

// The character at the start of bytes in the user's multi-byte locale:
// its length in bytes (0: its bytes have not all come yet; -1: no
// character starts there) and its code point.
struct LocaleCharacter {
    int length = -1;
    char32_t code_point = 0;
};

// Keeps the locale that LC_CTYPE names now for reading typed characters;
// false when it cannot be had.
bool learn_multi_byte_locale();
LocaleCharacter read_locale_character(std::string_view bytes);

/* render.cpp */

// One cell as the terminal shows it; unknown cells are always drawn.
struct ShownCell {
    uint8_t character = ' ';
    uint8_t attribute = 0;
    bool known = false;
};

// What the renderer knows of the terminal: its size, the cells it shows and
// its cursor, pen and modes, so that a frame sends only what changed.
struct Renderer {
    RenderTraits traits;
    int rows = frame_height; // terminal size
    int columns = frame_width;
    ShownCell shown[frame_height][frame_width];
    uint32_t scroll_count = 0; // the screen's scroll count the shown cells match
    bool clear_pending = true; // clear the terminal and draw everything
    bool notice_shown = false; // the terminal is too small and says so
    int cursor_row = 0;        // the terminal's cursor, 0 when unknown
    int cursor_column = 0;
    bool pen_known = false;
    uint8_t pen = 0;        // attribute the terminal's SGR state draws
    bool cursor_on = true;  // the terminal's cursor is visible
    bool shape_set = false; // a cursor shape has been sent
    CursorShape shape = CursorShape::underline;
};

extern Renderer renderer;
// Tests may set this to see every frame; present calls it, also when
// nothing is drawn.
extern void (*present_hook)();

// The attached frame, or nullptr before the first attach_frame.
extern const Frame* attached_frame;
// The bytes that bring the terminal from what it shows to the frame;
// updates what the renderer knows.
std::string render_frame(Renderer& state, const Frame& screen);
// Whether a terminal of the size shows the frame; a smaller one shows the
// notice that asks for a larger one.
bool frame_fits(int rows, int columns);
// Forgets what the terminal shows: the next frame clears it and draws all.
void invalidate_renderer(Renderer& state, int rows, int columns);
// The SGR sequence that changes the pen from one attribute to another (from
// an unknown pen when from_known is false).
std::string attribute_sequence(uint8_t from, bool from_known, uint8_t to, ColourDepth colours);
// The sequence that puts the cursor back to the terminal's own shape.
std::string_view cursor_shape_reset(CursorStyle style);
// The terminal family decides what it takes, whatever its terminfo entry
// says: colours, cursor shapes.
RenderTraits choose_render_traits(std::string_view term, std::string_view colorterm,
                                  int terminfo_colours, bool has_cursor_style, GlyphSet glyphs);
// Whether erasing fills the pen's background: terminfo's bce, or tmux, which
// always does whatever its TERM says.
bool erase_fills_background(std::string_view term, bool terminfo_bce, bool inside_tmux);

/* telnet.cpp */

// The longest subnegotiation kept; the rest of a longer one is dropped.
constexpr size_t longest_subnegotiation = 64;

// One side of one option, after RFC 1143's Q method without its queue: a
// request is sent only from no or yes, and an answer to our own request is
// never answered again, so negotiation cannot loop.
enum class TelnetOptionState : uint8_t { no, yes, want_no, want_yes };

struct TelnetFilter {
    // false: a caller on standard I/O, where the BBS has done the telnet
    // part; only CR NUL and CR LF are made one CR.
    bool telnet = true;
    uint8_t state = 0;     // where in a command the last byte left the filter
    uint8_t verb = 0;      // WILL, WONT, DO or DONT waiting for its option
    bool after_cr = false; // the last data byte was CR: a NUL or LF after it goes
    uint8_t subnegotiation_option = 0;
    size_t subnegotiation_length = 0;
    bool subnegotiation_overflow = false;
    std::array<uint8_t, longest_subnegotiation> subnegotiation{};
    std::array<TelnetOptionState, 256> ours{};   // options we perform (WILL/WONT)
    std::array<TelnetOptionState, 256> theirs{}; // options the client performs (DO/DONT)
};

// What one chunk of input gave.
struct TelnetInput {
    std::string data;               // the caller's bytes, commands removed
    std::string reply;              // negotiation answers to send back, escaped already
    std::vector<size_t> interrupts; // IAC IP and IAC BRK: before data[offset]
    int window_columns = 0;         // the last NAWS report, 0 when none came
    int window_rows = 0;
};

// The opening negotiation: BINARY both ways, WILL ECHO, WILL SUPPRESS-GO-AHEAD
// and DO NAWS. Marks the options as asked, so the client's answers are taken
// as answers.
std::string start_telnet_negotiation(TelnetFilter& filter);
// Filters a chunk of bytes from the caller; a command split between chunks
// is finished by the next one.
void filter_telnet_input(TelnetFilter& filter, std::string_view bytes, TelnetInput& input);
// Appends the bytes for the caller with every 255 doubled (IAC IAC).
void escape_telnet_output(std::string_view bytes, std::string& out);
// Whether the option is in force on the side named.
bool telnet_option_ours(const TelnetFilter& filter, uint8_t option);
bool telnet_option_theirs(const TelnetFilter& filter, uint8_t option);

// Telnet's command bytes and the options the door uses.
namespace telnet {
constexpr uint8_t se = 240;
constexpr uint8_t nop = 241;
constexpr uint8_t data_mark = 242;
constexpr uint8_t break_command = 243;
constexpr uint8_t interrupt_process = 244;
constexpr uint8_t ao = 245;
constexpr uint8_t ayt = 246;
constexpr uint8_t ec = 247;
constexpr uint8_t el = 248;
constexpr uint8_t ga = 249;
constexpr uint8_t sb = 250;
constexpr uint8_t will = 251;
constexpr uint8_t wont = 252;
constexpr uint8_t do_ = 253;
constexpr uint8_t dont = 254;
constexpr uint8_t iac = 255;

constexpr uint8_t option_binary = 0;
constexpr uint8_t option_echo = 1;
constexpr uint8_t option_suppress_go_ahead = 3;
constexpr uint8_t option_terminal_type = 24;
constexpr uint8_t option_naws = 31;
} // namespace telnet

/* key_forms.cpp: the BBS clients' forms */

// The clients known to send a form, as bits.
enum BbsClient : uint8_t {
    client_syncterm = 1, // and other CTerm-based clients
    client_netrunner = 2,
    client_qodem = 4,
    client_putty = 8,
    client_xterm = 16, // telnet inside xterm (and VTE terminals)
    client_ftelnet = 32,
    client_xtermjs = 64, // xterm.js behind a WebSocket bridge
};

struct BbsKeyForm {
    std::string_view bytes;
    Key key;
    uint8_t clients;
};

// Every escape sequence form of the BBS clients, each with the clients
// that send it.
std::span<const BbsKeyForm> bbs_key_forms();

/* bbs_keys.cpp */

// What the caller's client is known to send for the keys whose forms
// differ between clients.
struct BbsKeyRules {
    // Byte 127 is Delete (CTerm, fTelnet), not Backspace (PuTTY, xterm, xterm.js).
    bool del_is_delete = false;
    // Esc @ is Insert (fTelnet), not Alt+@.
    bool insert_is_escape_at = false;
    // A well-formed multi-byte UTF-8 sequence is one typed character: every
    // client not known to send CP437 (a transcoding BBS passes its caller's
    // UTF-8 keys on). Other bytes from 128 up are PC codes.
    bool utf8 = false;
};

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
// where the client sends it for Delete (CTerm, fTelnet), else Backspace
// (PuTTY, xterm and xterm.js send it for Backspace); Esc @ is Insert from a
// client that sends it for Insert (fTelnet). Esc with a printable character
// after it (not [ or O) is Alt with that key. With nothing more to come (the
// wait after an Esc is over), a lone Esc or an unfinished form is taken as
// it is, and the start of a UTF-8 character as PC codes.
BbsKeyResult decode_bbs_key(std::string_view bytes, const BbsKeyRules& rules, bool more_may_come);

// Whether a lone Esc left from an earlier read still starts a key with the
// next byte: only a sequence goes on across reads (Alt+key comes in one).
bool bbs_escape_continues(uint8_t next, const BbsKeyRules& rules);

// Decodes the keys at the front of a BBS caller's bytes into events, and
// returns how many bytes they took; an unfinished form stays unless at_end.
// Ctrl+C is Ctrl+Break.
size_t decode_bbs_keys(std::string_view bytes, const BbsKeyRules& rules, bool at_end,
                       std::vector<KeyEvent>& events);

/* bbs_output.cpp */

// CTerm's modes (SyncTERM; other clients ignore what they do not know).
namespace cterm {
// Keys without a code arrive as NUL and the scan code; NUL and a byte shows
// that byte's glyph.
constexpr std::string_view doorway_on = "\x1b[=255h";
constexpr std::string_view doorway_off = "\x1b[=255l";
// The client's answer to a cursor position report request is its size.
constexpr std::string_view size_report_request = "\x1b[255n";
// CTerm's own ANSI music introducer, and the byte that ends the string.
constexpr std::string_view music_introducer = "\x1b[|";
constexpr char music_terminator = '\x0e';
} // namespace cterm

// The longest melody sent as music.
constexpr size_t longest_ansi_music = 1024;

// Appends the melody as an ANSI music string (introducer, text, terminator)
// and returns true; returns false and appends nothing when the text holds a
// character CTerm does not take in music (it would drop the whole string)
// or is longer than the limit.
bool append_ansi_music(std::string_view melody, std::string& out);
