// The oracle: the frames the oracle build dumps, compared with libvterm's
// cells, colours and cursor; the waits for an idle program; and the checks
// of the terminal state and output stream a run leaves behind.
#include "oracle.h"

#include "flow_facts.h"
#include "harness.h"

#include "console/console.h"
#include "host/host_internal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace e2e {

namespace {

// Differences listed before the rest are only counted.
constexpr int differences_shown = 6;
// A frame written after the last output of its present can be missed by a
// wait that blocks on the terminal; the wait looks again this often.
constexpr auto frame_recheck = std::chrono::milliseconds(20);

constexpr std::string_view notice_format =
    "zov-net needs an 80x24 terminal; this one is %x%. Please enlarge the window.";

constexpr uint8_t blink_bit = 0x80;
constexpr uint8_t bright_bit = 0x08;

std::string describe_code_point(uint32_t code)
{
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", code);
    return text;
}

uint32_t expected_code_point(uint8_t code, GlyphSet glyphs)
{
    if (code >= 32 && code < 127) return code;
    switch (glyphs) {
    case GlyphSet::utf8:
        return cp437_code_point(code);
    case GlyphSet::cp437:
    case GlyphSet::cp437_doorway:
        // The bytes themselves, which libvterm shows as Latin-1 when it is
        // not in UTF-8 mode.
        if (code >= 128) return code;
        break;
    case GlyphSet::single_byte:
        // The locale's bytes as this process has learnt them (none unless
        // it ran learn_locale_characters under the program's locale).
        if (locale_characters.byte_of_code[code] != 0)
            return static_cast<unsigned char>(locale_characters.byte_of_code[code]);
        break;
    case GlyphSet::ascii:
        break;
    }
    return static_cast<unsigned char>(ascii_substitute(code));
}

std::string without_spaces(std::string_view text)
{
    std::string plain;
    for (char c : text) {
        if (c != ' ') plain += c;
    }
    return plain;
}

// The notice of a terminal too small for the PC screen: its words in order
// from the first row, the cursor hidden.
std::string notice_differences(const Session& session)
{
    std::string notice(notice_format);
    notice.replace(notice.find('%'), 1, std::to_string(session.cols()));
    notice.replace(notice.find('%'), 1, std::to_string(session.rows()));
    std::string shown;
    for (int row = 1; row <= session.rows(); ++row)
        shown += session.row_trimmed(row);
    std::string expected = without_spaces(notice);
    std::string got = without_spaces(shown);
    std::string faults;
    if (got.empty() || expected.compare(0, got.size(), got) != 0)
        faults += "the terminal shows \"" + shown + "\", not the notice \"" + notice + "\"\n";
    if (session.cursor_visible()) faults += "the cursor is visible over the notice\n";
    return faults;
}

struct CellExpectation {
    uint32_t code_point;
    int foreground;
    int background;
    bool blink;
    bool bold;
};

CellExpectation expectation_of(const OracleFrame& frame, int row, int column)
{
    uint8_t code = frame.characters[row - 1][column - 1];
    uint8_t attribute = frame.attributes[row - 1][column - 1];
    bool eight = static_cast<ColourDepth>(frame.colour_depth) == ColourDepth::eight_with_bold;
    CellExpectation expected{};
    expected.code_point = expected_code_point(code, static_cast<GlyphSet>(frame.glyph_set));
    expected.foreground = eight ? attribute & 0x07 : attribute & 0x0F;
    expected.background = (attribute >> 4) & 0x07;
    expected.blink = (attribute & blink_bit) != 0;
    expected.bold = eight && (attribute & bright_bit) != 0;
    return expected;
}

bool cell_matches(const Cell& cell, const CellExpectation& expected)
{
    return cell.ch == expected.code_point && !cell.fg_default && !cell.bg_default &&
           cell.fg == expected.foreground && cell.bg == expected.background &&
           cell.blink == expected.blink && cell.bold == expected.bold && !cell.reverse &&
           !cell.underline;
}

std::string describe_cell(const Cell& cell)
{
    std::ostringstream text;
    text << describe_code_point(cell.ch) << " '" << cell.text << "' ";
    if (cell.fg_default)
        text << "default";
    else
        text << cell.fg;
    text << "/";
    if (cell.bg_default)
        text << "default";
    else
        text << cell.bg;
    if (cell.blink) text << " blink";
    if (cell.bold) text << " bold";
    if (cell.reverse) text << " reverse";
    if (cell.underline) text << " underline";
    return text.str();
}

std::string describe_expectation(const CellExpectation& expected)
{
    std::ostringstream text;
    text << describe_code_point(expected.code_point) << " " << expected.foreground << "/"
         << expected.background;
    if (expected.blink) text << " blink";
    if (expected.bold) text << " bold";
    return text.str();
}

void cell_differences(const Session& session, const OracleFrame& frame, std::ostringstream& out)
{
    int found = 0;
    // A terminal of 24 rows shows the model without its row 25.
    for (int row = 1; row <= std::min(session.rows(), screen_height); ++row) {
        for (int column = 1; column <= screen_width; ++column) {
            CellExpectation expected = expectation_of(frame, row, column);
            Cell cell = session.cell(row, column);
            if (cell_matches(cell, expected)) continue;
            if (found++ < differences_shown)
                out << "cell " << row << "," << column << " shows " << describe_cell(cell)
                    << ", the model has " << describe_expectation(expected) << "\n";
        }
    }
    for (int row = 1; row <= session.rows(); ++row) {
        for (int column = row <= screen_height ? screen_width + 1 : 1; column <= session.cols();
             ++column) {
            // Blank in the terminal's own background, whatever scrolled or
            // was cleared beside it.
            Cell cell = session.cell(row, column);
            if (cell.ch == ' ' && cell.bg_default) continue;
            if (found++ < differences_shown)
                out << "cell " << row << "," << column << " outside the PC screen shows "
                    << describe_cell(cell) << "\n";
        }
    }
    if (found > differences_shown)
        out << "... " << found - differences_shown << " more cells differ\n";
}

void cursor_differences(const Session& session, const OracleFrame& frame, OracleMoment moment,
                        std::ostringstream& out)
{
    CursorPosition cursor = session.cursor();
    if (moment == OracleMoment::ended) {
        CursorPosition expected{frame.cursor_row,
                                std::clamp<int>(frame.cursor_column, 1, screen_width)};
        if (!session.cursor_visible()) out << "the cursor is hidden after the end\n";
        if (cursor != expected)
            out << "the cursor is at " << cursor.row << "," << cursor.col << " after the end, not "
                << expected.row << "," << expected.col << "\n";
        return;
    }
    if (!frame.cursor_visible) {
        if (session.cursor_visible()) out << "the cursor shows while the model hides it\n";
        return;
    }
    CursorPosition expected{std::clamp<int>(frame.shown_row, 1, screen_height),
                            std::clamp<int>(frame.shown_column, 1, screen_width)};
    if (!session.cursor_visible()) out << "the cursor is hidden while the model shows it\n";
    if (cursor != expected)
        out << "the cursor is at " << cursor.row << "," << cursor.col << ", the model's at "
            << expected.row << "," << expected.col << "\n";
    if (static_cast<CursorStyle>(frame.cursor_style) != CursorStyle::decscusr) return;
    bool underline = static_cast<CursorShape>(frame.cursor_shape) == CursorShape::underline;
    int shape = underline ? VTERM_PROP_CURSORSHAPE_UNDERLINE : VTERM_PROP_CURSORSHAPE_BLOCK;
    if (session.cursor_shape() != shape)
        out << "the cursor shape is " << session.cursor_shape() << ", the model's is "
            << (underline ? "underline" : "lower half") << "\n";
}

std::string read_text_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool alternate_screen_used(const Session& session)
{
    for (int mode : {47, 1047, 1049}) {
        if (session.last_private_mode(mode) != 0) return true;
    }
    return false;
}

// The parameters of the last SGR sequence in the stream, or nullopt.
std::optional<std::string> last_sgr_parameters(std::string_view raw)
{
    std::optional<std::string> last;
    for (size_t at = raw.find("\x1b["); at != std::string_view::npos;
         at = raw.find("\x1b[", at + 1)) {
        size_t end = at + 2;
        while (end < raw.size() && ((raw[end] >= '0' && raw[end] <= '9') || raw[end] == ';'))
            ++end;
        if (end < raw.size() && raw[end] == 'm')
            last = std::string(raw.substr(at + 2, end - at - 2));
    }
    return last;
}

// The last cursor-shape sequence (CSI n SP q) sent, or nullopt.
std::optional<std::string> last_cursor_shape(std::string_view raw)
{
    std::optional<std::string> last;
    for (size_t at = raw.find(" q"); at != std::string_view::npos; at = raw.find(" q", at + 1)) {
        size_t start = at;
        while (start > 0 && raw[start - 1] >= '0' && raw[start - 1] <= '9')
            --start;
        if (start >= 2 && raw.substr(start - 2, 2) == "\x1b[")
            last = std::string(raw.substr(start, at - start));
    }
    return last;
}

// One escape sequence of the output: CSI with an optional private marker,
// parameters, an optional space and the final byte.
struct CsiSequence {
    char marker = 0; // '?', '<', '>' or 0
    std::string parameters;
    bool space = false;
    char final = 0;
    size_t length = 0; // 0: malformed
};

CsiSequence parse_csi(std::string_view raw, size_t at)
{
    CsiSequence sequence;
    size_t end = at + 2;
    if (end < raw.size() && (raw[end] == '?' || raw[end] == '<' || raw[end] == '>'))
        sequence.marker = raw[end++];
    while (end < raw.size() && ((raw[end] >= '0' && raw[end] <= '9') || raw[end] == ';'))
        sequence.parameters += raw[end++];
    if (end < raw.size() && raw[end] == ' ') {
        sequence.space = true;
        ++end;
    }
    if (end >= raw.size()) return sequence;
    sequence.final = raw[end];
    sequence.length = end - at + 1;
    return sequence;
}

// The sequences the program sends: cursor moves, colours, erase, scroll
// region, modes, cursor shapes, the keyboard protocol and the start-up
// queries. Each query a terminal answers may come once only, at start-up.
std::string judge_csi(const CsiSequence& sequence, std::map<std::string, int>& queries)
{
    const std::string& p = sequence.parameters;
    bool plain = sequence.marker == 0 && !sequence.space;
    auto once = [&](const char* query) -> std::string {
        return ++queries[query] == 1 ? "" : "a terminal query the program did not send at start-up";
    };
    if (plain && std::string_view("HmrCD").find(sequence.final) != std::string_view::npos)
        return "";
    if (plain && sequence.final == 'K' && (p.empty() || p == "0")) return "";
    if (plain && sequence.final == 'J' && p == "2") return "";
    if (plain && sequence.final == 'n' && p == "6") return once("cursor position");
    if (plain && sequence.final == 'c' && p.empty()) return once("device attributes");
    if (sequence.marker == 0 && sequence.space && sequence.final == 'q' && p.size() == 1) return "";
    if (sequence.marker == '?' && !sequence.space) {
        if (sequence.final == 'h' || sequence.final == 'l') return "";
        if (sequence.final == 'c' && p.size() == 1) return ""; // the Linux console's cursor
        if (sequence.final == 'u' && p.empty()) return once("keyboard flags");
    }
    if (sequence.marker == '>' && sequence.final == 'u' && p == "27") return "";
    if (sequence.marker == '<' && sequence.final == 'u' && p.empty()) return "";
    return "an escape sequence outside the renderer's repertoire";
}

std::string show_bytes(std::string_view bytes)
{
    std::string text;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            text += hex;
        }
    }
    return text;
}

// The length of the UTF-8 character at, and its code point; 0 when malformed.
size_t utf8_character(std::string_view raw, size_t at, uint32_t& code)
{
    auto lead = static_cast<unsigned char>(raw[at]);
    size_t length = lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (lead >= 0xF5 || length == 0 || at + length > raw.size()) return 0;
    code = lead & (0x3F >> (length - 1));
    for (size_t i = 1; i < length; ++i) {
        auto next = static_cast<unsigned char>(raw[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3F);
    }
    bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    return length;
}

} // namespace

Oracle::Oracle()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "zov-oracle-XXXXXX").string();
    fd_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("mkostemp: " + std::string(std::strerror(errno)));
    path_ = pattern;
}

Oracle::~Oracle()
{
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
}

SessionOptions Oracle::options(SessionOptions base)
{
    program_ = 0;
    if (ftruncate(fd_, 0) != 0) throw std::runtime_error("ftruncate of the oracle's frame file");
    base.binary = ZOV_ORACLE_BINARY;
    base.env[oracle_file_variable] = path_;
    return base;
}

std::optional<OracleFrame> Oracle::frame() const
{
    OracleFrame frame;
    ssize_t got = pread(fd_, &frame, sizeof frame, 0);
    if (got != static_cast<ssize_t>(sizeof frame)) return std::nullopt;
    if (frame.magic != oracle_frame_magic || frame.sequence != frame.sequence_end ||
        frame.checksum != oracle_checksum(frame))
        return std::nullopt;
    return frame;
}

std::string Oracle::differences(const Session& session, OracleMoment moment) const
{
    std::optional<OracleFrame> last = frame();
    if (!last) return "no whole frame of the model has been written\n";
    if (moment == OracleMoment::running && !last->drawn)
        return "the last frame was not drawn on a terminal\n";
    if (last->terminal_rows != session.rows() || last->terminal_columns != session.cols())
        return "the program draws for " + std::to_string(last->terminal_columns) + "x" +
               std::to_string(last->terminal_rows) + ", the terminal is " +
               std::to_string(session.cols()) + "x" + std::to_string(session.rows()) + "\n";
    if (!frame_fits(session.rows(), session.cols()))
        return moment == OracleMoment::running ? notice_differences(session) : "";
    std::ostringstream out;
    cell_differences(session, *last, out);
    cursor_differences(session, *last, moment, out);
    return out.str();
}

pid_t Oracle::program(const Session& session) const
{
    return program_ > 0 ? program_ : session.pid();
}

std::string Oracle::model_row(int row) const
{
    std::optional<OracleFrame> last = frame();
    if (!last || row < 1 || row > oracle_rows) return "";
    std::string text;
    for (uint8_t code : last->characters[row - 1])
        text += code >= 32 && code < 127 ? static_cast<char>(code) : '.';
    return text;
}

bool Oracle::model_contains(std::string_view text) const
{
    for (int row = 1; row <= oracle_rows; ++row) {
        if (model_row(row).find(text) != std::string::npos) return true;
    }
    return false;
}

bool wait_until_model(Session& session, const Oracle& oracle,
                      const std::function<bool(const Oracle&)>& condition,
                      std::chrono::milliseconds deadline)
{
    auto ready = [&] {
        return condition(oracle) && session.program_idle(oracle.program(session)) &&
               oracle.differences(session).empty();
    };
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ready();
        if (session.wait_for(ready, std::min(left, frame_recheck))) return true;
        if (!session.running()) return false;
    }
}

bool wait_until_idle(Session& session, const Oracle& oracle, std::chrono::milliseconds deadline)
{
    return wait_until_model(
        session, oracle, [](const Oracle&) { return true; }, deadline);
}

bool wait_until_model_shows(Session& session, const Oracle& oracle, std::string_view text,
                            std::chrono::milliseconds deadline)
{
    return wait_until_model(
        session, oracle, [&](const Oracle& o) { return o.model_contains(text); }, deadline);
}

bool type_and_wait(Session& session, const Oracle& oracle, std::string_view keys,
                   std::string_view model_text)
{
    std::optional<OracleFrame> before = oracle.frame();
    uint32_t sequence = before ? before->sequence : 0;
    session.send(keys);
    return wait_until_model(session, oracle, [&](const Oracle& o) {
        std::optional<OracleFrame> now = o.frame();
        return now && now->sequence > sequence &&
               (model_text.empty() || o.model_contains(model_text));
    });
}

::testing::AssertionResult oracle_holds(Session& session, const Oracle& oracle)
{
    if (wait_until_idle(session, oracle)) return ::testing::AssertionSuccess();
    std::ostringstream model;
    for (int row = 1; row <= oracle_rows; ++row)
        model << "|" << oracle.model_row(row) << "|\n";
    return ::testing::AssertionFailure()
           << "the terminal does not show the model"
           << (session.running()
                   ? ""
                   : " (the program has ended: " + session.exit_status().describe() + ")")
           << ":\n"
           << oracle.differences(session) << "model:\n"
           << model.str() << "terminal:\n"
           << session.screen_text();
}

::testing::AssertionResult oracle_holds_after_exit(const Session& session, const Oracle& oracle)
{
    std::string faults = oracle.differences(session, OracleMoment::ended);
    if (faults.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "after the end the terminal does not show the "
                                            "model's last frame:\n"
                                         << faults;
}

namespace {

// The answers in the order the form asks them, split into its pages below.
const std::vector<std::string> realistic_answer_list = {
    "Randy",
    "Mercer",
    "Sound Man",
    "The Mixing Board BBS",
    "416 555-0192",
    "24 Hours",
    "USRobotics Courier HST Dual Standard",
    "14400",
    "1345",
    "No Crash Mail",
    "Renegade 04-05",
    "FrontDoor 2.02",
    "GEcho 1.00",
    "\"Toronto, Ontario, Canada\"",
    "Yes",
    "1234 Queen Street West",
    "Toronto",
    "Ontario",
    "M5V 2A1",
    "04/17/61",
    "416 555-0143",
};

std::vector<std::vector<std::string>> answers_by_page(const std::vector<std::string>& answers)
{
    std::vector<std::vector<std::string>> pages;
    auto next = answers.begin();
    for (int page = 0; page < form_page_count; ++page) {
        auto count = std::min<std::ptrdiff_t>(questions_on_page(page), answers.end() - next);
        pages.emplace_back(next, next + count);
        next += count;
    }
    if (next != answers.end()) throw std::logic_error("more answers than the form asks");
    return pages;
}

} // namespace

const std::vector<std::vector<std::string>> realistic_answers =
    answers_by_page(realistic_answer_list);
const int information_screen_pauses = information_pauses();

std::string realistic_agreeing_keys()
{
    std::string keys(information_screen_pauses, '\r');
    for (size_t page = 0; page < realistic_answers.size(); ++page) {
        for (const std::string& answer : realistic_answers[page])
            keys += answer + "\r";
        if (page + 1 < realistic_answers.size()) keys += "\r";
    }
    return keys + "Y";
}

namespace {

std::string model_text(const Oracle& oracle)
{
    std::string text;
    for (int row = 1; row <= oracle_rows; ++row)
        text += oracle.model_row(row);
    return text;
}

constexpr char redo_text[] = "Redo from start";

} // namespace

bool pass_pause(Session& session, const Oracle& oracle, std::string_view text)
{
    std::string before = model_text(oracle);
    // The typed text as the model's rows show it: its printable ASCII start.
    std::string marker(text.substr(0, 20));
    size_t plain = marker.find_first_not_of(
        " !\"#$%&'()*+,-./"
        "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~");
    marker = marker.substr(0, plain);
    session.send(std::string(text) + "\r");
    // The next screen has cleared the typed text away; a refusal shows it
    // above "Redo from start".
    auto next_screen = [&](const Oracle& o) {
        std::string now = model_text(o);
        return now != before && (marker.empty() || now.find(marker) == std::string::npos);
    };
    auto refused = [&](const Oracle& o) {
        std::string now = model_text(o);
        return !marker.empty() && now.find(marker) != std::string::npos &&
               now.find(redo_text) != std::string::npos;
    };
    if (!wait_until_model(session, oracle,
                          [&](const Oracle& o) { return next_screen(o) || refused(o); }))
        return false;
    if (!refused(oracle)) return true;
    session.send("\r");
    return wait_until_model(session, oracle, next_screen);
}

bool reach_first_question(Session& session, const Oracle& oracle)
{
    if (!wait_until_model_shows(session, oracle, pause_prompt_text)) return false;
    for (int screen = 0; screen < information_screen_pauses; ++screen) {
        if (!pass_pause(session, oracle)) return false;
    }
    return wait_until_model_shows(session, oracle, first_question_text);
}

bool reach_agreement(Session& session, const Oracle& oracle)
{
    if (!reach_first_question(session, oracle)) return false;
    for (size_t page = 0; page < realistic_answers.size(); ++page) {
        for (const std::string& answer : realistic_answers[page]) {
            if (!type_and_wait(session, oracle, answer + "\r")) return false;
        }
        if (page + 1 < realistic_answers.size() && !type_and_wait(session, oracle, "\r"))
            return false;
    }
    return wait_until_model_shows(session, oracle, agreement_prompt_text);
}

std::string terminal_state_faults(const Session& session)
{
    const std::string& raw = session.raw_output();
    std::string faults;
    if (session.last_private_mode(7) != 'h') faults += "autowrap is not on again\n";
    if (session.last_private_mode(25) != 'h') faults += "the cursor is not shown again\n";
    if (session.last_private_mode(2026) == 'h') faults += "a synchronized frame is left open\n";
    if (alternate_screen_used(session)) faults += "the alternate screen was used\n";
    size_t region = raw.rfind("\x1b[1;24r");
    if (region != std::string::npos && raw.rfind("\x1b[r") < region)
        faults += "the scroll region is left at the print area\n";
    size_t pushes = session.raw_count("\x1b[>27u");
    size_t pops = session.raw_count("\x1b[<u");
    if (pushes != pops)
        faults += "the keyboard protocol was pushed " + std::to_string(pushes) +
                  " times and popped " + std::to_string(pops) + " times\n";
    else if (pushes > 0 && raw.rfind("\x1b[<u") < raw.rfind("\x1b[>27u"))
        faults += "the keyboard protocol was pushed again after the last pop\n";
    std::optional<std::string> sgr = last_sgr_parameters(raw);
    if (sgr && !sgr->empty() && *sgr != "0") faults += "the colours are left at SGR " + *sgr + "\n";
    std::optional<std::string> shape = last_cursor_shape(raw);
    if (shape && *shape != "0") faults += "the cursor shape is left at " + *shape + "\n";
    return faults;
}

std::string foreign_sequences(std::string_view raw, bool utf8)
{
    std::string faults;
    int found = 0;
    std::map<std::string, int> queries;
    auto fault = [&](size_t at, size_t length, const std::string& what) {
        if (found++ < differences_shown)
            faults += "at byte " + std::to_string(at) + ": " + what + " \"" +
                      show_bytes(raw.substr(at, std::max<size_t>(length, 1))) + "\"\n";
    };
    size_t at = 0;
    while (at < raw.size()) {
        auto byte = static_cast<unsigned char>(raw[at]);
        if (byte == 0x1B) {
            if (at + 1 >= raw.size() || raw[at + 1] != '[') {
                fault(at, 2, "an escape sequence other than CSI");
                at += 2;
                continue;
            }
            CsiSequence sequence = parse_csi(raw, at);
            if (sequence.length == 0) {
                fault(at, raw.size() - at, "an unfinished escape sequence");
                break;
            }
            std::string verdict = judge_csi(sequence, queries);
            if (!verdict.empty()) fault(at, sequence.length, verdict);
            at += sequence.length;
            continue;
        }
        if (byte < 0x20 || byte == 0x7F) {
            if (byte != '\r' && byte != '\n' && byte != '\b' && byte != '\a')
                fault(at, 1, "a control byte");
            ++at;
            continue;
        }
        if (byte < 0x80) {
            ++at;
            continue;
        }
        if (!utf8) {
            fault(at, 1, "a byte outside ASCII");
            ++at;
            continue;
        }
        uint32_t code = 0;
        size_t length = utf8_character(raw, at, code);
        if (length == 0) {
            fault(at, 1, "malformed UTF-8");
            ++at;
            continue;
        }
        if (code >= 0x80 && code <= 0x9F) fault(at, length, "a C1 control");
        at += length;
    }
    if (found > differences_shown)
        faults += "... " + std::to_string(found - differences_shown) + " more\n";
    return faults;
}

TerminalSettingsProbe::TerminalSettingsProbe(Session& session)
{
    // The program's standard input names the terminal's number once the
    // child has made it its terminal.
    std::string link = "/proc/" + std::to_string(session.pid()) + "/fd/0";
    std::string target;
    session.wait_for([&] {
        std::error_code ignored;
        target = std::filesystem::read_symlink(link, ignored).string();
        return target.starts_with("/dev/pts/");
    });
    if (!target.starts_with("/dev/pts/")) return;
    unsigned number = static_cast<unsigned>(std::atoi(target.c_str() + 9));
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        std::string name = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (name != "/dev/ptmx" && name != "/dev/pts/ptmx") continue;
        int fd = std::atoi(entry.path().filename().c_str());
        unsigned found_number = 0;
        if (ioctl(fd, TIOCGPTN, &found_number) == 0 && found_number == number) {
            master_ = fd;
            return;
        }
    }
}

std::optional<termios> TerminalSettingsProbe::settings() const
{
    termios settings{};
    if (master_ < 0 || tcgetattr(master_, &settings) != 0) return std::nullopt;
    return settings;
}

FileLease::FileLease(const std::string& path)
{
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        failure_ = "open " + path + ": " + std::strerror(errno);
        return;
    }
    // The lease break comes as SIGIO, taken here through a signalfd.
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    pthread_sigmask(SIG_BLOCK, &io, nullptr);
    signal_fd_ = signalfd(-1, &io, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0 || fcntl(fd_, F_SETLEASE, F_RDLCK) != 0) {
        failure_ = std::string("a read lease cannot be taken: ") + std::strerror(errno);
        return;
    }
    held_ = true;
}

FileLease::~FileLease()
{
    release();
    if (fd_ >= 0) close(fd_);
    if (signal_fd_ >= 0) {
        signalfd_siginfo info;
        while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        close(signal_fd_);
    }
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    // A SIGIO still pending would end the test process once unblocked.
    timespec none{};
    while (sigtimedwait(&io, nullptr, &none) == SIGIO) {
    }
    pthread_sigmask(SIG_UNBLOCK, &io, nullptr);
}

bool FileLease::wait_for_opener(std::chrono::milliseconds deadline)
{
    if (!held_) return false;
    pollfd entry{signal_fd_, POLLIN, 0};
    int ready;
    do {
        ready = poll(&entry, 1, static_cast<int>(deadline.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

void FileLease::release()
{
    if (!held_) return;
    held_ = false;
    fcntl(fd_, F_SETLEASE, F_UNLCK);
}

termios fresh_terminal_settings()
{
    int master = -1;
    int slave = -1;
    termios settings{};
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty: " + std::string(std::strerror(errno)));
    tcgetattr(slave, &settings);
    close(slave);
    close(master);
    return settings;
}

std::optional<termios> terminal_settings_of(pid_t pid)
{
    std::string terminal = "/proc/" + std::to_string(pid) + "/fd/0";
    int fd = open(terminal.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    termios settings{};
    bool read = tcgetattr(fd, &settings) == 0;
    close(fd);
    if (!read) return std::nullopt;
    return settings;
}

std::string settings_differences(const termios& expected, const termios& got)
{
    std::ostringstream out;
    auto flags = [&](const char* name, tcflag_t a, tcflag_t b) {
        if (a != b)
            out << name << " is " << std::hex << b << ", expected " << a << std::dec << "\n";
    };
    flags("c_iflag", expected.c_iflag, got.c_iflag);
    flags("c_oflag", expected.c_oflag, got.c_oflag);
    flags("c_cflag", expected.c_cflag, got.c_cflag);
    flags("c_lflag", expected.c_lflag, got.c_lflag);
    for (size_t i = 0; i < NCCS; ++i) {
        if (expected.c_cc[i] != got.c_cc[i])
            out << "c_cc[" << i << "] is " << int(got.c_cc[i]) << ", expected "
                << int(expected.c_cc[i]) << "\n";
    }
    return out.str();
}

long cpu_ticks_of(pid_t pid)
{
    std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    long utime = -1;
    long stime = -1;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = std::atol(field.c_str());
        if (number == 15) stime = std::atol(field.c_str());
    }
    if (utime < 0 || stime < 0) return -1;
    return utime + stime;
}

char process_state_of(pid_t pid)
{
    std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return '?';
    return stat[name_end + 2];
}

void disable_core_dumps()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_CORE, &limit) != 0) return;
    limit.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &limit);
}

} // namespace e2e
