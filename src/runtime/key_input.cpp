// The one reader of keys and what the wait does for the connection: the
// terminal's bytes go through the key decoder and the keyboard watch into
// the type-ahead, a redirected standard input is read one byte at a time,
// output the far end has not taken goes out as it takes it, and the
// signals are acted on (a stop, a continue, a resize, Ctrl+Break from
// outside). All three are sources of the one wait.
#include "runtime/runtime.h"

#include "host/host.h"

#include <poll.h>

#include <algorithm>
#include <csignal>
#include <deque>

namespace {

constexpr size_t read_chunk = 4096;
// The type-ahead holds at most this many keys, as the PC's keyboard buffer
// holds a few: while it is full the connection is not read, so a caller who
// sends faster than the keys are used is held back by the connection itself
// and the program's memory stays the same whatever is sent.
constexpr size_t typeahead_limit = 4096;

struct InputState {
    std::deque<Key> typeahead;
    KeyDecoder decoder;
    bool decoder_ready = false;
    bool start_up_input_taken = false;
    // Redirected standard input: one byte read ahead, the end, and whether
    // the last byte was a CR (a LF right after it belongs to it).
    int lookahead = -1;
    bool input_ended = false;
    bool after_return = false;
    uint64_t delivered = 0; // keys that reached the type-ahead
    // The connection ended with keys still in the type-ahead, or while the
    // program only looked between keys: the keys are used first, and what
    // the last of them began is done, before the end is acted on at the
    // next wait.
    bool end_pending = false;
    bool looking = false; // a look between keys (a wait without a time) is under way
};

InputState input;

bool reading_terminal()
{
    return !input_redirected() && input_fd() >= 0;
}

void prepare_decoder()
{
    if (input.decoder_ready) return;
    input.decoder_ready = true;
    input.decoder.encoding = connection.profile.input;
    if (connection.fd >= 0) load_terminal_keys(input.decoder);
}

void deliver_events(const std::vector<KeyEvent>& events)
{
    for (const KeyEvent& event : events)
        deliver_key_event(event);
}

void feed_terminal_bytes(std::string_view bytes)
{
    prepare_decoder();
    std::vector<KeyEvent> events;
    decode_bytes(input.decoder, bytes, monotonic_ms(), events);
    deliver_events(events);
}

// A lone Esc (or an unfinished sequence) whose time is up becomes its keys.
void expire_escape()
{
    if (input.decoder.pending.empty()) return;
    std::vector<KeyEvent> events;
    expire_pending(input.decoder, monotonic_ms(), events);
    deliver_events(events);
}

// The terminal closed under us (the host reads it no more): end as on a
// hang-up.
void terminal_went_away()
{
    stop_as_hang_up();
}

// The connection has ended (the caller hung up or half-closed it): keys
// that came before the end are still used, in order, and the hang-up is
// acted on when the program next waits (for a key or for time) with none
// left. An end found by a look between keys waits for that too: the key
// taken last (the agreement's Y) has its effect (the file written) first.
void input_came_to_its_end()
{
    if (!input.typeahead.empty() || input.looking) {
        input.end_pending = true;
        return;
    }
    input.end_pending = false;
    terminal_went_away();
}

size_t typeahead_room()
{
    return input.typeahead.size() < typeahead_limit ? typeahead_limit - input.typeahead.size() : 0;
}

// Takes in what the terminal has sent so far, without blocking, up to the
// room in the type-ahead: a byte gives at most one key, so no read makes it
// overflow. Keys typed while the terminal answered the start-up queries
// come first.
void drain_terminal()
{
    if (reading_terminal() && !input.start_up_input_taken) {
        input.start_up_input_taken = true;
        feed_terminal_bytes(take_start_up_input());
    }
    while (reading_terminal() && typeahead_room() > 0 && input_readable_now()) {
        char buffer[read_chunk];
        long count = read_input(buffer, std::min(sizeof buffer, typeahead_room()));
        if (count == 0) continue;
        if (count < 0) {
            input_came_to_its_end();
            return;
        }
        feed_terminal_bytes(std::string_view(buffer, static_cast<size_t>(count)));
    }
    expire_escape();
}

// Reads the next byte of a redirected standard input ahead, if one is there
// now. A LF right after a CR is part of that line end; a lone LF is Enter.
void fill_lookahead()
{
    while (input.lookahead < 0 && !input.input_ended && input_readable_now()) {
        char byte = 0;
        long count = read_input(&byte, 1);
        if (count == 0) continue;
        if (count < 0) {
            input.input_ended = true;
            return;
        }
        auto code = static_cast<uint8_t>(byte);
        bool follows_return = input.after_return;
        input.after_return = code == control::carriage_return;
        if (code == control::line_feed && follows_return) continue;
        input.lookahead = code == control::line_feed ? control::carriage_return : code;
    }
}

// While the terminal is too small for the screen, no key is handed out, so
// that nothing is answered behind the notice; the keys are taken in order
// once the screen shows again. A redirected input is never held.
bool input_held()
{
    return reading_terminal() && terminal_too_small();
}

// A held terminal's input is left unread, in the kernel; a connection whose
// window size comes in the input itself is read on (its keys held in the
// type-ahead), or the size that ends the hold could never arrive.
bool reading_held()
{
    return input_held() && !connection.profile.size_in_input;
}

// Takes in whatever input has arrived, from the terminal or standard input.
void read_arrived_input()
{
    if (input_redirected())
        fill_lookahead();
    else if (!reading_held())
        drain_terminal();
}

bool input_ended()
{
    if (input_redirected()) return input.lookahead < 0 && input.input_ended;
    return input.typeahead.empty() && !reading_terminal();
}

// The descriptor the wait reads keys from, or -1 when no key can come or
// one is read ahead already.
int waited_input_fd()
{
    if (input_redirected()) return input.lookahead < 0 && !input.input_ended ? input_fd() : -1;
    return reading_terminal() ? input_fd() : -1;
}

// The connection's input for the wait: read when it has bytes, its hang-up
// noted, a lone Esc given its time; a caller who has gone is read at once,
// so that the read gives the end.
void prepare_key_source(WaitSource& source)
{
    if (input.end_pending && !input.looking && input.typeahead.empty()) input_came_to_its_end();
    // The start-up round reads the connection's first bytes itself.
    if (start_up_round_fd() >= 0) {
        source.fd = -1;
        source.deadline_ms = -1;
        return;
    }
    source.fd = waited_input_fd();
    // A held input or a full type-ahead: poll reports only the hang-up.
    bool full = !input_redirected() && typeahead_room() == 0;
    source.events = reading_held() || full ? 0 : POLLIN;
    int64_t now = monotonic_ms();
    int escape_left = decoder_timeout(input.decoder, now);
    source.deadline_ms = escape_left >= 0 ? now + escape_left : -1;
    if (source.fd >= 0 && connection_hung_up()) source.deadline_ms = now;
}

void act_on_key_wake(WaitSource& source, short revents)
{
    bool hung_up = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (revents & POLLIN) == 0;
    bool gone = hung_up && !input_redirected();
    if (gone) note_input_hung_up();
    bool readable = revents != 0 && source.events != 0 && !gone;
    if (readable || (source.fd >= 0 && connection_hung_up())) read_arrived_input();
    if (gone) input_came_to_its_end();
    expire_escape();
}

// Output the far end has not taken yet goes out as room comes, and counts
// as a hang-up once it has waited past its bound.
void prepare_output_source(WaitSource& source)
{
    int left = connection_output_time_left(monotonic_ms());
    source.fd = left >= 0 ? connection_output_fd() : -1;
    source.events = POLLOUT;
    source.deadline_ms = left >= 0 ? monotonic_ms() + left : -1;
}

void act_on_output_wake(WaitSource&, short)
{
    flush_connection_output();
}

void prepare_signal_source(WaitSource& source)
{
    source.fd = signal_wake_fd();
    source.events = POLLIN;
}

// The signals the host recorded: a stop gives the terminal back for the
// stop and takes it again after, a continue from outside and a resize draw
// the screen anew, SIGINT is Ctrl+Break.
void act_on_signal_wake(WaitSource&, short revents)
{
    if (revents != 0) {
        HostSignals signals = take_host_signals();
        bool redraw = signals.stop || signals.resume || signals.resize;
        if (signals.stop) {
            suspend_terminal();
            stop_process();
            resume_terminal();
        } else if (signals.resume) {
            resume_terminal();
        }
        if (signals.resize) note_terminal_resized();
        if (redraw) present();
    }
    take_interrupt();
}

// The start-up round's answers, read as they come.
void prepare_answer_source(WaitSource& source)
{
    source.fd = start_up_round_fd();
    source.events = POLLIN;
    source.deadline_ms = start_up_round_deadline_ms();
}

void act_on_answer_wake(WaitSource&, short revents)
{
    if (revents != 0) read_start_up_answers();
}

WaitSource answer_source{.order = WakeOrder::keys,
                         .cause = WakeCause::input,
                         .prepare = prepare_answer_source,
                         .woke = act_on_answer_wake};

WaitSource signal_source{.order = WakeOrder::signals,
                         .cause = WakeCause::signal,
                         .prepare = prepare_signal_source,
                         .woke = act_on_signal_wake};
WaitSource output_source{.order = WakeOrder::devices,
                         .cause = WakeCause::signal,
                         .prepare = prepare_output_source,
                         .woke = act_on_output_wake};
WaitSource key_source{.order = WakeOrder::keys,
                      .cause = WakeCause::input,
                      .prepare = prepare_key_source,
                      .woke = act_on_key_wake};

// An empty type-ahead is filled again through a look of the one wait, not
// by reading the connection here: the look takes the signals and the
// limits of a call with the keys, so a caller who sends without end is
// still stopped by them. Keys typed during the start-up round and a lone
// Esc whose time is up need no read.
void refill_typeahead()
{
    if (input_redirected()) {
        read_arrived_input();
        return;
    }
    if (reading_held() || !input.typeahead.empty() || input.end_pending) return;
    if (!input.start_up_input_taken && reading_terminal()) drain_terminal();
    expire_escape();
    if (!input.typeahead.empty() || !reading_terminal() || !input_readable_now()) return;
    WaitRequest look;
    look.timeout_ms = 0;
    look.present_frame = false;
    input.looking = true;
    try {
        wait_for_event(look);
    } catch (...) {
        input.looking = false;
        throw;
    }
    input.looking = false;
}

} // namespace

void start_key_input()
{
    add_wait_source(signal_source);
    add_wait_source(output_source);
    add_wait_source(key_source);
}

void wait_for_start_up_answers(int& cursor_row, int& cursor_column)
{
    start_key_input();
    add_wait_source(answer_source);
    while (start_up_round_fd() >= 0 && monotonic_ms() < start_up_round_deadline_ms())
        wait_for_activity(-1);
    remove_wait_source(answer_source);
    finish_start_up_round(cursor_row, cursor_column);
}

uint64_t keys_delivered()
{
    return input.delivered;
}

void deliver_key_event(const KeyEvent& event)
{
    if (!watch_key(event)) return;
    if (!event.has_key || event.release) return;
    ++input.delivered;
    input.typeahead.push_back(event.key);
}

bool key_waiting()
{
    start_key_input();
    refill_typeahead();
    if (input_redirected()) return input.lookahead >= 0 || input.input_ended;
    if (input_held()) return false;
    return !input.typeahead.empty() || input_ended();
}

bool take_key(Key& key)
{
    start_key_input();
    for (;;) {
        // However fast keys come, a termination signal is acted on before
        // the next one is used.
        take_termination_signal();
        refill_typeahead();
        if (input_redirected() && input.lookahead >= 0) {
            key = Key{static_cast<uint8_t>(input.lookahead), ScanCode::none};
            input.lookahead = -1;
            return true;
        }
        if (!input_redirected() && !input_held() && !input.typeahead.empty()) {
            key = input.typeahead.front();
            input.typeahead.pop_front();
            return true;
        }
        if (input.end_pending) input_came_to_its_end();
        if (input_ended()) return false;
        wait_for_event(WaitRequest{});
    }
}

bool connection_end_noted()
{
    return input.end_pending && input.typeahead.empty();
}

// Keys held behind the notice are discarded too: they were typed before the
// stop, unseen.
void discard_typeahead()
{
    start_key_input();
    if (!input_redirected()) drain_terminal();
    input.typeahead.clear();
}
