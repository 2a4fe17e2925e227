// The keyboard watch: Ctrl+Break, Ctrl+Num Lock and Ctrl+Print Screen are
// recorded as one-byte event flags the moment they arrive, and acted upon
// only at the check points.
#include "runtime/runtime.h"

#include "host/host.h"

KeyboardWatch keyboard_watch;

namespace {

bool is_break_key(const KeyEvent& event)
{
    return event.watch == WatchKey::scroll_lock || event.watch == WatchKey::pause;
}

bool is_insert_key(const KeyEvent& event)
{
    return event.watch == WatchKey::insert ||
           (event.has_key && event.key.code == 0 && event.key.scan == ScanCode::insert);
}

// While paused, Ctrl and the Shift keys still pass so that the shift state
// stays right; the lock keys, Insert and Alt are taken without ending the pause.
enum class PausedKey : uint8_t { passed, swallowed, ends_pause };

PausedKey classify_while_paused(const KeyEvent& event)
{
    switch (event.watch) {
    case WatchKey::ctrl:
    case WatchKey::shift:
        return PausedKey::passed;
    case WatchKey::alt:
    case WatchKey::caps_lock:
    case WatchKey::num_lock:
    case WatchKey::scroll_lock:
        return PausedKey::swallowed;
    default:
        return is_insert_key(event) ? PausedKey::swallowed : PausedKey::ends_pause;
    }
}

} // namespace

// The host's decoder has already joined the PC's extended-key prefixes to
// their keys, so each event names its key whole.
bool watch_key(const KeyEvent& event)
{
    auto& watch = keyboard_watch;
    if (!watch.installed) return true;
    bool ctrl = (event.modifiers & modifier_ctrl) != 0;
    bool alt = (event.modifiers & modifier_alt) != 0;
    if (ctrl && event.watch == WatchKey::print_screen && !event.release) watch.echo_event = 1;
    bool paused = watch.paused != 0;
    // Releases do nothing when running; while paused they count as presses.
    if (event.release && !paused) return true;
    if (ctrl && event.watch == WatchKey::num_lock) {
        if (!alt && !paused) watch.pause_event = 1;
        return false;
    }
    if (ctrl && !alt && is_break_key(event)) {
        if (paused)
            watch.pause_event = 1;
        else
            watch.break_event = 1;
        return false;
    }
    if (!paused) return true;
    switch (classify_while_paused(event)) {
    case PausedKey::passed:
        return true;
    case PausedKey::ends_pause:
        watch.pause_event = 1;
        return false;
    case PausedKey::swallowed:
        return false;
    }
    return false;
}

void take_interrupt()
{
    if (take_interrupt_signal()) watch_break_signal();
}

void watch_break_signal()
{
    if (keyboard_watch.paused)
        keyboard_watch.pause_event = 1;
    else
        keyboard_watch.break_event = 1;
}

// Takes the events in the order echo, pause, break; events that arrive while
// this runs are taken by the same pass.
CheckOutcome take_watch_events()
{
    auto& watch = keyboard_watch;
    take_interrupt();
    for (;;) {
        if (watch.echo_event) {
            watch.echo_event = 0;
            watch.printer_echo = watch.printer_echo ? 0 : 1;
        } else if (watch.pause_event) {
            watch.pause_event = 0;
            watch.paused = watch.paused ? 0 : 1;
        } else if (watch.break_event) {
            watch.break_event = 0;
            watch.break_pending = 1;
            watch.paused = 0;
            break;
        } else if (watch.paused) {
            return CheckOutcome::wait;
        } else {
            break;
        }
    }
    return watch.break_pending ? CheckOutcome::stop : CheckOutcome::go_on;
}

// While paused the program blocks here until a key or a signal brings the
// next event; queued tones go on sounding meanwhile.
void break_check()
{
    auto& watch = keyboard_watch;
    if (!watch.installed) watch.installed = 1;
    for (;;) {
        CheckOutcome step = take_watch_events();
        follow_printer_echo();
        switch (step) {
        case CheckOutcome::go_on:
            return;
        case CheckOutcome::wait:
            wait_for_activity(-1);
            break;
        case CheckOutcome::stop:
            watch.break_pending = 0;
            break_stop();
        }
    }
}

// Terminal input that arrived while the program was busy is looked at first,
// so a Ctrl+Break typed while a screen was drawn stops it here.
void line_checkpoint(int line)
{
    current_line = line;
    key_waiting();
    take_termination_signal();
    break_check();
}

void remove_watch()
{
    keyboard_watch.installed = 0;
}
