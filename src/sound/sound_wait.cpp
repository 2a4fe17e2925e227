// The sound side as a source of the one wait and a step of the end: the
// player's event wakes the wait when it has taken a record or stopped, the
// audio side starts at the first wait after the first sound, once the
// screen drawn so far is on the terminal, so that it never delays what the
// user sees first, and it is silenced and closed at the end.
#include "sound/sound_internal.h"

#include "runtime/runtime.h"

#include <poll.h>
#include <unistd.h>

namespace {

void prepare_sound_source(WaitSource& source)
{
    start_sound_output();
    source.fd = sound_event_fd();
    source.events = POLLIN;
}

// The event only wakes: what the player did is looked at by the waits.
void act_on_sound_wake(WaitSource&, short revents)
{
    if (revents == 0) return;
    char drained[64];
    ssize_t ignored = read(sound_event_fd(), drained, sizeof drained);
    (void)ignored;
}

WaitSource sound_source{.order = WakeOrder::devices,
                        .cause = WakeCause::sound,
                        .prepare = prepare_sound_source,
                        .woke = act_on_sound_wake};

// At the end the speaker is silenced and the audio side closed, once.
void end_sound(Stop&)
{
    stop_sound();
    shut_down_sound();
}

} // namespace

void watch_sound_events()
{
    add_wait_source(sound_source);
    add_end_step({EndOrder::devices, end_sound});
}
