// The one wait and the one reader of keys: every blocking point of the
// program waits here, in one poll of the host on the input, the signal
// wake-up, the sound event and a descriptor of the caller's. The terminal's
// bytes go through the key decoder and the keyboard watch into the
// type-ahead; a redirected standard input is read one byte at a time.
#include "runtime/runtime.h"

#include "door/door.h"

#include "host/host.h"
#include "sound/sound.h"

#include <climits>
#include <csignal>
#include <deque>

namespace {

constexpr size_t read_chunk = 4096;
// One drain takes at most this much, so a flood of input cannot hold the
// program away from its screen.
constexpr size_t drain_limit = 64 * 1024;
constexpr uint8_t code_return = 13;
constexpr uint8_t code_line_feed = 10;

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
    pending_termination_signal = SIGHUP;
    take_termination_signal();
}

// Takes in what the terminal has sent so far, without blocking. Keys typed
// while the terminal answered the start-up queries come first.
void drain_terminal()
{
    if (reading_terminal() && !input.start_up_input_taken) {
        input.start_up_input_taken = true;
        feed_terminal_bytes(take_start_up_input());
    }
    size_t taken = 0;
    while (reading_terminal() && taken < drain_limit && input_readable_now()) {
        char buffer[read_chunk];
        long count = read_input(buffer, sizeof buffer);
        if (count == 0) continue;
        if (count < 0) {
            terminal_went_away();
            return;
        }
        feed_terminal_bytes(std::string_view(buffer, static_cast<size_t>(count)));
        taken += static_cast<size_t>(count);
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
        input.after_return = code == code_return;
        if (code == code_line_feed && follows_return) continue;
        input.lookahead = code == code_line_feed ? code_return : code;
    }
}

// While the terminal is too small for the screen, what is typed is left
// unread, in the kernel and in order, so that nothing is answered behind the
// notice; it is taken once the screen shows again. A redirected input is
// never held.
bool input_held()
{
    return reading_terminal() && terminal_too_small();
}

// Takes in whatever input has arrived, from the terminal or standard input.
void take_in_input()
{
    if (input_redirected())
        fill_lookahead();
    else if (!input_held())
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

} // namespace

void deliver_key_event(const KeyEvent& event)
{
    if (!watch_key(event)) return;
    if (!event.has_key || event.release) return;
    note_door_key();
    input.typeahead.push_back(event.key);
}

// The frame drawn so far is sent, then one poll of the host until input, a
// signal, a sound event, the caller's descriptor, room for the printer's
// held bytes or the timeout (a pending Esc shortens it); what woke it is
// acted on before it is returned.
WakeCause wait_for_event(const WaitRequest& request)
{
    // The keyboard watch's events are taken before blocking, so that one
    // recorded before the wait (a break typed while a screen was drawn)
    // does not wait for the next wake-up; keys that came with it are read
    // by the caller first.
    if (request.run_break_check) break_check();
    present();
    // The audio side (and with it SDL2) starts only once the first screen
    // is on the terminal, so it never delays what the user sees first.
    start_sound_output();
    HostPoll poll;
    poll.input_fd = waited_input_fd();
    poll.input_held = input_held();
    poll.sound_fd = sound_event_fd();
    poll.extra_fd = request.extra_fd;
    poll.extra_events = request.extra_events;
    poll.output_fd = printer_wait_fd();
    poll.timeout_ms = door_session_timeout(request.timeout_ms);
    int escape_left = decoder_timeout(input.decoder, monotonic_ms());
    if (escape_left >= 0 && (poll.timeout_ms < 0 || escape_left < poll.timeout_ms))
        poll.timeout_ms = escape_left;

    HostWake wake = poll_host(poll);
    if (wake.signals.redraw) present();
    take_interrupt();
    if (wake.output) hand_on_printer_bytes();
    if (wake.input) take_in_input();
    if (wake.hang_up) terminal_went_away();
    expire_escape();
    follow_door_session();
    take_termination_signal();
    if (terminal_hung_up()) return WakeCause::hang_up;
    if (wake.input) return WakeCause::input;
    if (wake.extra) return WakeCause::ready;
    if (wake.sound) return WakeCause::sound;
    if (wake.timed_out) return WakeCause::timeout;
    return WakeCause::signal;
}

bool key_waiting()
{
    take_in_input();
    if (input_redirected()) return input.lookahead >= 0 || input.input_ended;
    if (input_held()) return false;
    return !input.typeahead.empty() || input_ended();
}

bool take_key(Key& key)
{
    for (;;) {
        take_in_input();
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
        if (input_ended()) return false;
        wait_for_event(WaitRequest{});
    }
}

// Keys held behind the notice are discarded too: they were typed before the
// stop, unseen.
void discard_typeahead()
{
    if (!input_redirected()) drain_terminal();
    input.typeahead.clear();
}

void wait_for_activity(int timeout_ms)
{
    WaitRequest request;
    request.timeout_ms = timeout_ms;
    wait_for_event(request);
}

void pause_briefly(int milliseconds)
{
    int64_t deadline = monotonic_ms() + milliseconds;
    for (;;) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) return;
        WaitRequest request;
        request.timeout_ms = static_cast<int>(left < INT_MAX ? left : INT_MAX);
        wait_for_event(request);
    }
}
