// The one reader of keys: the terminal's bytes go through the key decoder
// and the keyboard watch into the type-ahead; a redirected standard input is
// read one byte at a time. Every wait is one poll() on the input, the signal
// wake-up and the sound player's events, with no timeout unless an Esc is
// still waiting to be told from the start of a sequence.
#include "host/host.h"

#include "runtime/runtime.h"
#include "sound/sound.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <deque>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr size_t read_chunk = 4096;
// One drain takes at most this much, so a flood of input cannot hold the
// program away from its screen.
constexpr size_t drain_limit = 64 * 1024;
constexpr uint8_t code_return = 13;
constexpr uint8_t code_line_feed = 10;
constexpr int max_poll_fds = 3;

struct InputState {
    std::deque<Key> typeahead;
    KeyDecoder decoder;
    bool decoder_ready = false;
    bool terminal_gone = false;
    bool start_up_input_taken = false;
    // Redirected standard input: one byte read ahead, the end, and whether
    // the last byte was a CR (a LF right after it belongs to it).
    int lookahead = -1;
    bool input_ended = false;
    bool after_return = false;
};

InputState input;

int64_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool input_redirected()
{
    return !host_console.input_is_console;
}

bool reading_terminal()
{
    return host_console.input_is_console && host_console.terminal_fd >= 0 && !input.terminal_gone;
}

void prepare_decoder()
{
    if (input.decoder_ready) return;
    input.decoder_ready = true;
    input.decoder.encoding =
        host_console.cp437 && !host_console.utf8 ? InputEncoding::cp437 : InputEncoding::utf8;
    if (host_console.terminal_fd >= 0) load_terminal_keys(input.decoder);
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

// The terminal closed under us: end as on a hang-up, and never read it again.
void terminal_went_away()
{
    input.terminal_gone = true;
    pending_termination_signal = SIGHUP;
    take_termination_signal();
}

bool readable_now(int fd)
{
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        int ready = poll(&entry, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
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
    while (reading_terminal() && taken < drain_limit && readable_now(host_console.terminal_fd)) {
        char buffer[read_chunk];
        ssize_t count = read(host_console.terminal_fd, buffer, sizeof buffer);
        if (count > 0) {
            feed_terminal_bytes(std::string_view(buffer, static_cast<size_t>(count)));
            taken += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        terminal_went_away();
        return;
    }
    expire_escape();
}

// Reads the next byte of a redirected standard input ahead, if one is there
// now. A LF right after a CR is part of that line end; a lone LF is Enter.
void fill_lookahead()
{
    while (input.lookahead < 0 && !input.input_ended && readable_now(STDIN_FILENO)) {
        unsigned char byte = 0;
        ssize_t count = read(STDIN_FILENO, &byte, 1);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count <= 0) {
            input.input_ended = true;
            return;
        }
        bool follows_return = input.after_return;
        input.after_return = byte == code_return;
        if (byte == code_line_feed && follows_return) continue;
        input.lookahead = byte == code_line_feed ? code_return : byte;
    }
}

// Takes in whatever input has arrived, from the terminal or standard input.
void take_in_input()
{
    if (input_redirected())
        fill_lookahead();
    else
        drain_terminal();
}

void clear_sound_event(int fd)
{
    char buffer[64];
    ssize_t ignored = read(fd, buffer, sizeof buffer);
    (void)ignored;
}

// One wait: the frame drawn so far is sent, then a single poll() until input,
// a signal, a sound event or the timeout (a pending Esc shortens it).
void wait_once(int timeout_ms)
{
    present();
    // The audio side (and with it SDL2) starts only once the first screen
    // is on the terminal, so it never delays what the user sees first.
    start_sound_output();
    pollfd fds[max_poll_fds];
    int count = 0;
    int input_slot = -1;
    int signal_slot = -1;
    int sound_slot = -1;
    auto add = [&](int fd, int& slot) {
        if (fd < 0) return;
        slot = count;
        fds[count++] = pollfd{fd, POLLIN, 0};
    };
    if (input_redirected()) {
        if (input.lookahead < 0 && !input.input_ended) add(STDIN_FILENO, input_slot);
    } else if (reading_terminal()) {
        add(host_console.terminal_fd, input_slot);
    }
    add(signal_wake_fd(), signal_slot);
    add(sound_event_fd(), sound_slot);

    int timeout = timeout_ms;
    int escape_left = decoder_timeout(input.decoder, monotonic_ms());
    if (escape_left >= 0 && (timeout < 0 || escape_left < timeout)) timeout = escape_left;
    if (count == 0 && timeout < 0) return; // nothing could ever end this wait

    int ready = poll(fds, static_cast<nfds_t>(count), timeout);
    if (ready > 0) {
        if (signal_slot >= 0 && fds[signal_slot].revents) handle_host_signals();
        if (sound_slot >= 0 && fds[sound_slot].revents) clear_sound_event(fds[sound_slot].fd);
        if (input_slot >= 0 && fds[input_slot].revents) take_in_input();
    }
    expire_escape();
    take_termination_signal();
}

bool input_ended()
{
    if (input_redirected()) return input.lookahead < 0 && input.input_ended;
    return input.typeahead.empty() && !reading_terminal();
}

} // namespace

void deliver_key_event(const KeyEvent& event)
{
    if (!watch_key(event)) return;
    if (!event.has_key || event.release) return;
    input.typeahead.push_back(event.key);
}

bool key_waiting()
{
    take_in_input();
    if (input_redirected()) return input.lookahead >= 0 || input.input_ended;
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
        if (!input_redirected() && !input.typeahead.empty()) {
            key = input.typeahead.front();
            input.typeahead.pop_front();
            return true;
        }
        if (input_ended()) return false;
        wait_once(-1);
    }
}

void discard_typeahead()
{
    if (!input_redirected()) drain_terminal();
    input.typeahead.clear();
}

void wait_for_activity(int timeout_ms)
{
    wait_once(timeout_ms);
}

void pause_briefly(int milliseconds)
{
    int64_t deadline = monotonic_ms() + milliseconds;
    for (;;) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) return;
        wait_once(static_cast<int>(left < INT_MAX ? left : INT_MAX));
    }
}
