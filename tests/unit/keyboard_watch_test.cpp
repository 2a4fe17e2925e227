// The keyboard watch: key events as they arrive, the check's passes over the
// event flags, and what the program does next.
#include "console/console.h"
#include "host/door_connection.h"
#include "host/host_internal.h"
#include "runtime/runtime.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <vector>

namespace {

KeyEvent watch_press(WatchKey key, uint8_t modifiers = 0)
{
    KeyEvent event;
    event.watch = key;
    event.modifiers = modifiers;
    event.has_key = false;
    return event;
}

KeyEvent character(char code, uint8_t modifiers = 0)
{
    KeyEvent event;
    event.key = Key{static_cast<uint8_t>(code), ScanCode::none};
    event.modifiers = modifiers;
    return event;
}

KeyEvent released(KeyEvent event)
{
    event.release = true;
    return event;
}

const KeyEvent ctrl_break = watch_press(WatchKey::pause, modifier_ctrl);
const KeyEvent ctrl_scroll_lock = watch_press(WatchKey::scroll_lock, modifier_ctrl);
const KeyEvent ctrl_num_lock = watch_press(WatchKey::num_lock, modifier_ctrl);
const KeyEvent ctrl_alt_num_lock = watch_press(WatchKey::num_lock, modifier_ctrl | modifier_alt);
const KeyEvent ctrl_alt_break = watch_press(WatchKey::pause, modifier_ctrl | modifier_alt);
const KeyEvent shift = watch_press(WatchKey::shift, modifier_shift);
const KeyEvent ctrl = watch_press(WatchKey::ctrl, modifier_ctrl);

KeyEvent ctrl_print_screen()
{
    KeyEvent event = watch_press(WatchKey::print_screen, modifier_ctrl);
    event.key = Key{0, ScanCode::ctrl_print_screen};
    event.has_key = true;
    return event;
}

// One step of a sequence: a key as it arrives (with whether it goes on to
// the type-ahead), a Ctrl+Break from the interrupt signal, or a check pass
// (with what it finds and the state it leaves).
struct Step {
    enum Kind { key, interrupt, check } kind;
    KeyEvent event{};
    bool passed = true;
    CheckOutcome found = CheckOutcome::go_on;
    int paused = -1;       // -1: not looked at
    int printer_echo = -1; // -1: not looked at
};

Step arrives(const KeyEvent& event, bool passed)
{
    return Step{Step::key, event, passed};
}

Step interrupt_signal()
{
    return Step{Step::interrupt};
}

Step check(CheckOutcome found, int paused = -1, int printer_echo = -1)
{
    return Step{Step::check, {}, true, found, paused, printer_echo};
}

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

void run_sequence(const Sequence& sequence)
{
    keyboard_watch = KeyboardWatch{};
    keyboard_watch.installed = 1;
    int index = 0;
    for (const Step& step : sequence.steps) {
        SCOPED_TRACE(std::string(sequence.name) + ", step " + std::to_string(++index));
        switch (step.kind) {
        case Step::key:
            EXPECT_EQ(watch_key(step.event), step.passed);
            break;
        case Step::interrupt:
            watch_break_signal();
            break;
        case Step::check:
            EXPECT_EQ(take_watch_events(), step.found);
            // A stop clears break_pending as the check does before stopping.
            if (step.found == CheckOutcome::stop) keyboard_watch.break_pending = 0;
            if (step.paused >= 0) {
                EXPECT_EQ(keyboard_watch.paused, step.paused);
            }
            if (step.printer_echo >= 0) {
                EXPECT_EQ(keyboard_watch.printer_echo, step.printer_echo);
            }
            break;
        }
    }
    keyboard_watch = KeyboardWatch{};
}

TEST(KeyboardWatch, EventSequencesAgainstTheCheck)
{
    using enum CheckOutcome;
    const Sequence sequences[] = {
        {"break twice stops once",
         {arrives(ctrl_break, false), arrives(ctrl_scroll_lock, false), check(stop, 0),
          check(go_on, 0)}},
        {"pause, Shift, then A goes on without typing the A",
         {arrives(ctrl_num_lock, false), check(wait, 1), arrives(shift, true), check(wait, 1),
          arrives(character('A', modifier_shift), false), check(go_on, 0),
          arrives(released(character('A')), true)}},
        {"pause, break goes on, a second break stops",
         {arrives(ctrl_num_lock, false), check(wait, 1), arrives(ctrl_break, false),
          check(go_on, 0), arrives(ctrl_break, false), check(stop, 0)}},
        {"echo twice before the check switches once",
         {arrives(ctrl_print_screen(), true), arrives(ctrl_print_screen(), true),
          check(go_on, 0, 1), arrives(ctrl_print_screen(), true), check(go_on, 0, 0)}},
        {"the interrupt signal during a pause ends it",
         {arrives(ctrl_num_lock, false), check(wait, 1), interrupt_signal(), check(go_on, 0),
          interrupt_signal(), check(stop, 0)}},
        {"echo and break before one check: the echo switches before the stop",
         {arrives(ctrl_print_screen(), true), arrives(ctrl_break, false), check(stop, 0, 1)}},
        {"pause and break before one check: the break stops and ends the pause",
         {arrives(ctrl_num_lock, false), arrives(ctrl_break, false), check(stop, 0)}},
        {"keys of the pause itself do not end it",
         {arrives(ctrl_num_lock, false), check(wait, 1), arrives(released(ctrl_num_lock), false),
          arrives(ctrl_num_lock, false), arrives(released(ctrl), true),
          arrives(watch_press(WatchKey::num_lock), false),
          arrives(watch_press(WatchKey::caps_lock), false),
          arrives(watch_press(WatchKey::scroll_lock), false),
          arrives(watch_press(WatchKey::alt, modifier_alt), false),
          arrives(watch_press(WatchKey::insert), false), arrives(ctrl, true), check(wait, 1)}},
        {"a release while paused ends the pause like a press",
         {arrives(ctrl_num_lock, false), check(wait, 1), arrives(released(character('x')), false),
          check(go_on, 0)}},
        {"Ctrl+Print Screen while paused switches the echo and ends the pause",
         {arrives(ctrl_num_lock, false), check(wait, 1), arrives(ctrl_print_screen(), false),
          check(go_on, 0, 1)}},
        {"Alt takes the pause and the break away",
         {arrives(ctrl_alt_num_lock, false), check(go_on, 0), arrives(ctrl_alt_break, true),
          check(go_on, 0)}},
        {"releases and ordinary keys pass while running",
         {arrives(character('a'), true), arrives(released(ctrl_break), true),
          arrives(released(ctrl_num_lock), true), arrives(shift, true), check(go_on, 0)}},
    };
    for (const auto& sequence : sequences)
        run_sequence(sequence);
}

TEST(KeyboardWatch, KeysPassUntilTheFirstCheckAndAfterRemoval)
{
    keyboard_watch = KeyboardWatch{};
    EXPECT_TRUE(watch_key(ctrl_break));
    EXPECT_EQ(keyboard_watch.break_event, 0);
    break_check(); // installs the watch
    EXPECT_FALSE(watch_key(ctrl_num_lock));
    EXPECT_EQ(keyboard_watch.pause_event, 1);
    keyboard_watch.pause_event = 0;
    remove_watch();
    EXPECT_TRUE(watch_key(ctrl_break));
    EXPECT_EQ(keyboard_watch.break_event, 0);
    keyboard_watch = KeyboardWatch{};
}

void start_redirected()
{
    connection.stdout_is_connection = false;
    connection.stdin_is_connection = false;
    install_signal_handlers();
    start_text_screen(1, 1);
    keyboard_watch = KeyboardWatch{};
}

TEST(LineCheckpoint, PendingBreakStopsTheProgramAtTheNextLine)
{
    ChildResult result = run_in_child([] {
        start_redirected();
        line_checkpoint(100);
        write_side("line 100 ran\n");
        watch_key(ctrl_break);
        write_side("rest of line 100 ran\n");
        line_checkpoint(110);
        write_side("line 110 ran\n");
    });
    EXPECT_TRUE(result.exited_with(exit_break)) << result.describe();
    EXPECT_EQ(result.side, "line 100 ran\nrest of line 100 ran\n");
    EXPECT_EQ(result.out, "*Break*");
}

TEST(LineCheckpoint, InterruptSignalIsCtrlBreak)
{
    ChildResult result = run_in_child([] {
        start_redirected();
        line_checkpoint(5);
        raise(SIGINT);
        line_checkpoint(10);
        write_side("line 10 ran\n");
    });
    EXPECT_TRUE(result.exited_with(exit_break)) << result.describe();
    EXPECT_EQ(result.side, "");
    EXPECT_EQ(result.out, "*Break*");
}

// While paused, the check blocks in the host's wait; the frame drawn just
// before the wait blocks is where this test sends the next event.
int frames_while_paused = 0;

void interrupt_at_frame()
{
    if (!keyboard_watch.paused) return;
    ++frames_while_paused;
    raise(SIGINT);
}

TEST(LineCheckpoint, PauseBlocksUntilTheNextEvent)
{
    ChildResult result = run_in_child([] {
        start_redirected();
        line_checkpoint(5);
        present_hook = interrupt_at_frame;
        watch_key(ctrl_num_lock);
        line_checkpoint(10);
        write_side("went on after " + std::to_string(frames_while_paused) + " frame(s), paused " +
                   std::to_string(keyboard_watch.paused) + "\n");
    });
    EXPECT_TRUE(result.exited_with(0)) << result.describe();
    EXPECT_EQ(result.side, "went on after 1 frame(s), paused 0\n");
    EXPECT_EQ(result.out, "");
}

// A caller who sends the last key and hangs up: the key is taken, and the
// end reaches the program only afterwards, in the look of the next line's
// check. What the key began (the agreement's file) is still done: the end
// is acted on at the next wait, not at the look.
TEST(LineCheckpoint, EndFoundByALookIsActedOnAtTheNextWait)
{
    ChildResult result = run_in_child([] {
        int ends[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) _exit(child_cannot_run);
        // The caller's "Y", there before the start-up round, so that the
        // round (which this caller never answers) keeps it.
        if (write(ends[1], "Y", 1) != 1) _exit(child_cannot_run);
        install_signal_handlers();
        if (!open_door_connection(ends[0], CallerCharset::cp437, 25).empty())
            _exit(child_cannot_run);
        int row = 1;
        int column = 1;
        wait_for_start_up_answers(row, column);
        Key key;
        if (!take_key(key) || key.code != 'Y') _exit(child_cannot_run);
        write_side("took Y\n");
        // The caller hangs up now, after the key was taken.
        shutdown(ends[1], SHUT_WR);
        pollfd end{ends[0], POLLRDHUP, 0};
        poll(&end, 1, 5000);
        line_checkpoint(10);
        write_side("line 10 ran\n");
        WaitRequest request;
        request.timeout_ms = 5000;
        wait_for_event(request);
        write_side("the wait went on\n");
    });
    EXPECT_TRUE(result.killed_by(SIGHUP)) << result.describe();
    EXPECT_EQ(result.side, "took Y\nline 10 ran\n");
}

} // namespace
