// The two endings: the completed screen after a saved application, and the
// refusal with its blinking warning, the falling sweep and the incomplete
// screen. Both leave the program to end with the screen as drawn.
#include "flow/flow.h"

#include "runtime/runtime.h"
#include "sound/sound.h"

#include <cmath>

namespace {

// The refusal sweep, held in single precision as it is computed: 146 tones
// from 2000 Hz down to 550 Hz, each lasting 250 / f clock ticks.
struct SweepParameters {
    float start_frequency;
    float end_frequency;
    float duration_constant;
    float step;
};

constexpr SweepParameters refusal_sweep = {2000.0f, 550.0f, 250.0f, -10.0f};

// The tones are only queued; once the queue is full each call waits for
// one tone to finish, so the loop ends about a second into the sweep.
void sound_sweep(const SweepParameters& sweep)
{
    for (float frequency = sweep.start_frequency; frequency >= sweep.end_frequency;
         frequency += sweep.step)
        play_tone(static_cast<int>(std::lround(frequency)), sweep.duration_constant / frequency);
}

} // namespace

void show_completed_screen()
{
    run_screen_script(completed_screen);
}

void run_refusal_ending()
{
    line_checkpoint(line_refusal_clear);
    clear_screen();
    line_checkpoint(line_sweep_parameters);
    const SweepParameters sweep = refusal_sweep;
    run_screen_script(refusal_warning);
    line_checkpoint(line_refusal_sweep);
    sound_sweep(sweep);
    run_screen_script(incomplete_screen);
}
