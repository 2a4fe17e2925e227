// The start-up round: the queries a connection is sent when it opens, as a
// table of probes, and the reader of their answers. The host only sends
// and reads; the part above waits for the answers in its one wait, within
// the round's time limit, and then finishes the round, which sets the
// connection up from what came.
#include "host/host_internal.h"

namespace {

constexpr size_t read_chunk = 512;
// An answer longer than this is not one of ours.
constexpr size_t longest_reply = 32;
// Keys typed before the answers are kept up to this many bytes; then the
// round reads no more (the answers, if any, are behind them), and the rest
// is read as the keys are used.
constexpr size_t longest_typed_in_round = 4096;
constexpr std::string_view cterm_attributes = "=67;84;101;114;109";
constexpr std::string_view ftelnet_attributes = "50;86;84;88";

bool parse_number(std::string_view text, int& value)
{
    if (text.empty() || text.size() > 5) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

bool private_digits(std::string_view parameters)
{
    return parameters.starts_with('?') &&
           parameters.find_first_not_of("0123456789;", 1) == std::string_view::npos;
}

// CSI row ; column R.
bool read_cursor_report(std::string_view parameters, char final, StartUpReplies& replies)
{
    size_t separator = parameters.find(';');
    if (final != 'R' || separator == std::string_view::npos) return false;
    int row = 0;
    int column = 0;
    if (!parse_number(parameters.substr(0, separator), row) ||
        !parse_number(parameters.substr(separator + 1), column))
        return false;
    if (replies.cursor_report_count == 0) {
        replies.cursor_row = row;
        replies.cursor_column = column;
    }
    if (replies.cursor_report_count < std::size(replies.cursor_reports))
        replies.cursor_reports[replies.cursor_report_count++] = CursorReport{row, column};
    return true;
}

// CSI ? flags u: the progressive keyboard protocol is there.
bool read_keyboard_flags(std::string_view parameters, char final, StartUpReplies& replies)
{
    if (final != 'u' || !private_digits(parameters)) return false;
    replies.keyboard_protocol = true;
    return true;
}

// The primary device attributes, which every terminal answers and answers
// last: CSI ? ... c, fTelnet's CSI ? 50;86;84;88 c, or CTerm's
// CSI = 67;84;101;114;109;revision c ("CTerm").
bool read_device_attributes(std::string_view parameters, char final, StartUpReplies& replies)
{
    if (final != 'c') return false;
    if (private_digits(parameters)) {
        replies.ftelnet = parameters.substr(1) == ftelnet_attributes;
    } else if (parameters.starts_with(cterm_attributes)) {
        replies.cterm = true;
    } else {
        return false;
    }
    replies.complete = true;
    return true;
}

// One probe: the query a local terminal and a BBS caller are sent (empty:
// not sent to that one), and the reader of its answer. The device
// attributes come last, so that a terminal that knows none of the others
// costs no time limit.
struct StartUpProbe {
    std::string_view terminal_query;
    std::string_view caller_query;
    bool (*read_answer)(std::string_view parameters, char final, StartUpReplies& replies);
};

constexpr StartUpProbe start_up_probes[] = {
    // A terminal's report is where its cursor is; a caller's cursor is sent
    // to the far corner first, and the report is its size. A caller's other
    // probes follow, each answered by the next report.
    {"\x1b[6n", caller_cursor_probes[0].query, read_cursor_report},
    {"", caller_cursor_probes[1].query, read_cursor_report},
    {"", caller_cursor_probes[2].query, read_cursor_report},
    {"", caller_cursor_probes[3].query, read_cursor_report},
    {"\x1b[?u", "", read_keyboard_flags},
    {"\x1b[c", "\x1b[c", read_device_attributes},
};

static_assert(start_up_probes[std::size(start_up_probes) - 1].read_answer == read_device_attributes,
              "the device attributes, which every terminal answers, are asked last");

// Each of a caller's cursor probes is a row of the round, in its order.
constexpr bool caller_cursor_probes_in_order()
{
    size_t next = 0;
    for (const StartUpProbe& probe : start_up_probes) {
        if (probe.read_answer != read_cursor_report) continue;
        if (next >= caller_cursor_probe_count) return false;
        if (probe.caller_query != caller_cursor_probes[next++].query) return false;
    }
    return next == caller_cursor_probe_count;
}
static_assert(caller_cursor_probes_in_order(), "the caller's cursor probes are sent in order");

constexpr size_t charset_probe_index = caller_cursor_probe_count - 1;
static_assert(caller_cursor_probes[charset_probe_index].finding == CursorFinding::utf8,
              "the character set's probe comes last");

struct StartUpRound {
    bool begun = false; // begin_start_up_round ran and finish_start_up_round has not
    bool reading = false;
    int64_t deadline_ms = 0;
    StartUpReplies replies;
    std::string pending;
    std::string typed;
};

StartUpRound round;

// One complete CSI sequence: whether a probe takes it as its answer.
bool read_reply(std::string_view sequence, StartUpReplies& replies)
{
    std::string_view parameters = sequence.substr(2, sequence.size() - 3);
    char final = sequence.back();
    for (const StartUpProbe& probe : start_up_probes)
        if (probe.read_answer(parameters, final, replies)) return true;
    return false;
}

} // namespace

void read_start_up_replies(std::string& pending, StartUpReplies& replies, std::string& typed)
{
    size_t at = 0;
    while (at < pending.size()) {
        if (static_cast<uint8_t>(pending[at]) != control::escape) {
            typed += pending[at++];
            continue;
        }
        if (at + 1 >= pending.size()) break; // an escape whose next byte has not come
        if (pending[at + 1] != '[') {
            typed += pending[at++];
            continue;
        }
        size_t end = at + 2;
        while (end < pending.size() && end - at < longest_reply &&
               !(pending[end] >= 0x40 && pending[end] <= 0x7E))
            ++end;
        if (end >= pending.size()) break; // unfinished: wait for the rest
        if (end - at >= longest_reply) {
            typed += pending[at++];
            continue;
        }
        std::string_view sequence(pending.data() + at, end - at + 1);
        if (!read_reply(sequence, replies)) typed += sequence;
        at = end + 1;
    }
    pending.erase(0, at);
}

void keep_start_up_input(std::string_view bytes)
{
    round.typed.append(bytes);
}

void begin_start_up_round(StartUpAudience audience, int limit_ms)
{
    round.begun = true;
    round.reading = true;
    round.deadline_ms = monotonic_ms() + limit_ms;
    std::string queries;
    for (const StartUpProbe& probe : start_up_probes) {
        bool charset_probe = probe.caller_query == caller_cursor_probes[charset_probe_index].query;
        if (audience == StartUpAudience::terminal)
            queries += probe.terminal_query;
        else if (audience == StartUpAudience::caller || !charset_probe)
            queries += probe.caller_query;
    }
    write_terminal(queries);
}

int start_up_round_fd()
{
    if (round.reading && connection.operations->hung_up()) round.reading = false;
    return round.reading ? connection.fd : -1;
}

int64_t start_up_round_deadline_ms()
{
    return round.deadline_ms;
}

void read_start_up_answers()
{
    if (!round.reading) return;
    char buffer[read_chunk];
    long got = connection.operations->read(buffer, sizeof buffer);
    if (got < 0) round.reading = false; // the connection has ended: no answer will come
    if (got <= 0) return;
    round.pending.append(buffer, static_cast<size_t>(got));
    read_start_up_replies(round.pending, round.replies, round.typed);
    if (round.replies.complete || round.typed.size() >= longest_typed_in_round)
        round.reading = false;
}

void finish_start_up_round(int& cursor_row, int& cursor_column)
{
    cursor_row = 1;
    cursor_column = 1;
    if (!round.begun) return;
    round.begun = false;
    round.reading = false;
    // An answer cut short was typed.
    round.typed += round.pending;
    round.pending.clear();
    connection.operations->finish_start_up(round.replies, cursor_row, cursor_column);
}

std::string take_start_up_input()
{
    std::string input;
    input.swap(round.typed);
    return input;
}
