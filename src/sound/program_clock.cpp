// The program's own clock: without an audio side (none wanted, or no
// thread to be had) the program's thread keeps the tone timeline in its one
// wait, so that every wait for the player lasts as long as its tones would
// sound.
#include "sound/audio_side.h"

namespace {

// The timeline kept by the program's own thread, where there is no audio
// side: each tick is run when a look at the player finds it due, so the
// waits block in the program's one wait until the next tick they need.
struct ProgramClock {
    bool active = false;
    int64_t origin_ns = 0; // when tick 0 fell
    uint64_t ticks_run = 0;
};

ProgramClock program_clock;
// Read by the player's step on the audio side too; set once, by the program.
std::atomic<bool> timeline_kept_by_program{false};

constexpr int64_t nanoseconds_per_millisecond = 1'000'000;

// When tick k of the program clock's timeline falls.
int64_t program_tick_ns(uint64_t tick)
{
    uint64_t cycles = tick * tone_tick_cycles;
    uint64_t seconds = cycles / timer_clock_hz;
    uint64_t rest = cycles % timer_clock_hz;
    return program_clock.origin_ns + int64_t(seconds) * nanoseconds_per_second +
           int64_t((rest * nanoseconds_per_second + timer_clock_hz - 1) / timer_clock_hz);
}

// Ticks of the timeline that have fallen by now, tick 0 included.
uint64_t program_ticks_due(int64_t now)
{
    int64_t elapsed = now - program_clock.origin_ns;
    if (elapsed < 0) return 0;
    uint64_t seconds = uint64_t(elapsed / nanoseconds_per_second);
    uint64_t rest = uint64_t(elapsed % nanoseconds_per_second);
    uint64_t cycles = seconds * timer_clock_hz + rest * timer_clock_hz / nanoseconds_per_second;
    return cycles / tone_tick_cycles + 1;
}

} // namespace

void keep_timeline_on_program_clock(bool keep)
{
    timeline_kept_by_program.store(keep, std::memory_order_relaxed);
    if (keep) keep_program_clock();
}

bool timeline_on_program_clock()
{
    return timeline_kept_by_program.load(std::memory_order_relaxed);
}

ProgramClockTicks keep_program_clock()
{
    ProgramClockTicks step;
    ProgramClock& clock = program_clock;
    int64_t now = now_ns();
    if (!clock.active) {
        if (!take_player_requests()) return step;
        clock = {true, now, 0};
    }
    uint64_t due = program_ticks_due(now);
    while (clock.active && clock.ticks_run < due) {
        on_tone_tick();
        ++clock.ticks_run;
        step.moved = true;
        if (!tone_player.running.load(std::memory_order_relaxed)) clock.active = false;
    }
    if (!clock.active) return step;
    // The waits look for the record before last tick (nearly idle) and for
    // the take of the next record.
    uint16_t left = tone_player.ticks_left.load(std::memory_order_relaxed);
    uint64_t wanted = clock.ticks_run + (left >= 2 ? left - 2 : 0);
    int64_t until = program_tick_ns(wanted) - now;
    step.timeout_ms =
        until <= 0 ? 0
                   : int((until + nanoseconds_per_millisecond - 1) / nanoseconds_per_millisecond);
    return step;
}

void use_audio_device(bool use)
{
    keep_timeline_on_program_clock(!use);
}
