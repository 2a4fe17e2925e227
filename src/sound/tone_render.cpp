// The rendering core: the player's tone ticks placed exactly on a sample
// clock, and the speaker's square wave synthesised band-limited.
#include "sound/sound_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace {

constexpr uint32_t samples_per_fade_ms = 1000;
// A square's fundamental has amplitude 4/pi of the square's own.
constexpr double fundamental_amplitude = 4.0 / std::numbers::pi;

// The correction that turns a naive step at t = 0 into a band-limited one
// (polynomial BLEP), for t in periods and dt the period's share of a sample.
double poly_blep(double t, double dt)
{
    if (t < dt) {
        double x = t / dt;
        return x + x - x * x - 1.0;
    }
    if (t > 1.0 - dt) {
        double x = (t - 1.0) / dt;
        return x * x + x + x + 1.0;
    }
    return 0.0;
}

// One sample of the tone at phase (in 1/rate timer cycles) of a period of
// `period` such units. The edges' positions come from integers: the wave is
// high while 2 * phase < period, and each correction keeps that sign.
struct Wave {
    uint64_t period;
    uint64_t double_period;
    double inverse_double_period;
    double dt;
    bool fundamental_only; // its third harmonic would lie above Nyquist

    double at(uint64_t phase) const
    {
        uint64_t doubled = phase * 2;
        if (fundamental_only)
            return fundamental_amplitude *
                   std::sin(2.0 * std::numbers::pi * double(doubled) * inverse_double_period);
        bool high = doubled < period;
        uint64_t since_fall = high ? doubled + period : doubled - period;
        double value = high ? 1.0 : -1.0;
        value += poly_blep(double(doubled) * inverse_double_period, dt);
        value -= poly_blep(double(since_fall) * inverse_double_period, dt);
        return value;
    }
};

Wave make_wave(uint16_t divisor, uint32_t sample_rate)
{
    Wave wave;
    wave.period = uint64_t(divisor) * sample_rate;
    wave.double_period = wave.period * 2;
    wave.inverse_double_period = 1.0 / double(wave.double_period);
    wave.dt = double(timer_clock_hz) / double(wave.period);
    wave.fundamental_only = 6 * uint64_t(timer_clock_hz) >= wave.period;
    return wave;
}

void start_timeline(ToneRenderer& renderer)
{
    renderer.timeline_active = true;
    renderer.origin = renderer.sample;
    renderer.ticks = 0;
    renderer.next_tick = renderer.sample;
}

// Follows the player's new pitch; the phase carries on from one audible
// pitch to the next and starts afresh after silence.
void follow_pitch(ToneRenderer& renderer, uint16_t divisor)
{
    renderer.audible = divisor_audible(divisor, renderer.sample_rate);
    if (!renderer.audible) return;
    if (renderer.level == 0)
        renderer.phase = 0;
    else if (divisor != renderer.divisor)
        renderer.phase = renderer.phase * divisor / renderer.divisor;
    renderer.divisor = divisor;
}

void run_tick(ToneRenderer& renderer)
{
    player_step();
    ++renderer.ticks;
    renderer.next_tick = tick_sample(renderer, renderer.ticks);
    if (!tone_player.running.load(std::memory_order_relaxed)) {
        renderer.timeline_active = false;
        renderer.audible = false;
        return;
    }
    follow_pitch(renderer, tone_player.divisor.load(std::memory_order_relaxed));
}

// Samples of one stretch with no tick inside: the tone with its envelope,
// rising after silence and, in the last tick of a record followed by
// silence, falling so that it reaches zero as the record ends.
void render_stretch(ToneRenderer& renderer, float* out, size_t count)
{
    bool sounding = renderer.timeline_active && renderer.audible;
    if (!out) {
        renderer.level = 0;
        return;
    }
    if (!sounding && renderer.level == 0) {
        std::memset(out, 0, count * sizeof(float));
        return;
    }
    bool ending = sounding && tone_player.ticks_left.load(std::memory_order_relaxed) == 1 &&
                  !divisor_audible(next_record_divisor(), renderer.sample_rate);
    Wave wave = make_wave(renderer.divisor, renderer.sample_rate);
    uint32_t fade = renderer.fade_samples;
    for (size_t index = 0; index < count; ++index) {
        if (sounding) {
            renderer.level = std::min(renderer.level + 1, fade);
            if (ending) {
                uint64_t remaining = renderer.next_tick - (renderer.sample + index);
                renderer.level = uint32_t(std::min<uint64_t>(renderer.level, remaining - 1));
            }
        } else if (renderer.level > 0) {
            --renderer.level;
        }
        out[index] = float(wave.at(renderer.phase) * tone_amplitude * renderer.level / fade);
        renderer.phase += timer_clock_hz;
        if (renderer.phase >= wave.period) renderer.phase -= wave.period;
    }
}

} // namespace

void reset_renderer(ToneRenderer& renderer, uint32_t sample_rate)
{
    renderer = ToneRenderer{};
    renderer.sample_rate = sample_rate;
    renderer.fade_samples = std::max<uint32_t>(1, sample_rate / samples_per_fade_ms);
}

uint64_t tick_sample(const ToneRenderer& renderer, uint64_t tick)
{
    uint64_t cycles = tick * tone_tick_cycles * renderer.sample_rate;
    return renderer.origin + (cycles + timer_clock_hz - 1) / timer_clock_hz;
}

bool divisor_audible(uint16_t divisor, uint32_t sample_rate)
{
    return divisor != silence_divisor && divisor != 0 &&
           uint64_t(divisor) * sample_rate > 2 * uint64_t(timer_clock_hz);
}

bool renderer_busy(const ToneRenderer& renderer)
{
    return renderer.timeline_active || renderer.level > 0;
}

void render_tones(ToneRenderer& renderer, float* out, size_t count)
{
    bool running = take_player_requests();
    if (running && !renderer.timeline_active) {
        start_timeline(renderer);
    } else if (!running && renderer.timeline_active) {
        // Stopped by stop_sound: what sounds fades out at once.
        renderer.timeline_active = false;
        renderer.audible = false;
    }
    // A call runs the ticks that fall on its own samples; one with no
    // samples runs the tick due now, if any.
    size_t done = 0;
    for (;;) {
        if (done == count && count != 0) return;
        if (renderer.timeline_active && renderer.sample == renderer.next_tick) run_tick(renderer);
        if (done == count) return;
        size_t stretch = count - done;
        if (renderer.timeline_active)
            stretch = size_t(std::min<uint64_t>(stretch, renderer.next_tick - renderer.sample));
        render_stretch(renderer, out ? out + done : nullptr, stretch);
        renderer.sample += stretch;
        done += stretch;
    }
}
