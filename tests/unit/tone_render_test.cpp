// The rendering core: tone ticks on the sample clock, the square wave's
// edges, the fades and the silences, sample by sample.
#include "sound_test_support.h"

#include <cmath>
#include <random>

namespace {

constexpr uint64_t clock_hz = 1193182;

using ToneRenderTest = VirtualClockTest;

struct Segment {
    int counts_as_note;
    unsigned units;
    int frequency;
};

void queue_segments(const std::vector<Segment>& segments)
{
    for (const Segment& segment : segments)
        ASSERT_EQ(queue_tone(segment.counts_as_note, segment.units, segment.frequency),
                  QueueAnswer::accepted);
}

// The sample on which tick k of a timeline begun at sample 0 falls,
// worked out in long double as a check on the integer arithmetic.
uint64_t exact_tick_sample(uint64_t tick, uint32_t rate)
{
    long double samples = (long double)(tick)*2048.0L * rate / (long double)(clock_hz);
    return uint64_t(std::ceil(samples - 1e-9L));
}

struct RenderedSamples {
    std::vector<float> samples;
    std::vector<uint32_t> levels; // the fade envelope at each sample
    std::vector<uint64_t> takes;  // sample at which each record was taken
    uint64_t stopped_at = 0;      // sample at which the player stopped
};

// Renders one sample per call, noting where the player takes its records.
RenderedSamples render_sample_by_sample(ToneRenderer& renderer, size_t count)
{
    RenderedSamples rendered;
    rendered.samples.resize(count);
    rendered.levels.resize(count);
    for (size_t index = 0; index < count; ++index) {
        uint32_t read = tone_queue.read_index.load();
        bool was_running = tone_player.running.load();
        render_tones(renderer, &rendered.samples[index], 1);
        rendered.levels[index] = renderer.level;
        if (tone_queue.read_index.load() != read) rendered.takes.push_back(renderer.sample - 1);
        if (was_running && !tone_player.running.load()) rendered.stopped_at = renderer.sample - 1;
    }
    return rendered;
}

TEST_F(ToneRenderTest, TicksFallOnTheSampleClockExactly)
{
    const std::vector<Segment> segments = {
        {1, 4, 440}, {1, 2, 880}, {0, 10, 0}, {1, 1, 1000}, {1, 22, 37}, {1, 3, 0}, {1, 7, 2000},
    };
    for (uint32_t rate : {48000u, 44100u, 22050u, 96000u, 8000u}) {
        SCOPED_TRACE(rate);
        reset_sound_service();
        ToneRenderer renderer;
        reset_renderer(renderer, rate);
        queue_segments(segments);
        start_player();
        RenderedSamples rendered = render_sample_by_sample(renderer, rate / 5);

        ASSERT_EQ(rendered.takes.size(), segments.size());
        uint64_t tick = 0;
        for (size_t index = 0; index < segments.size(); ++index) {
            EXPECT_EQ(rendered.takes[index], exact_tick_sample(tick, rate)) << "record " << index;
            unsigned units = segments[index].units;
            tick += units + units / 2;
        }
        EXPECT_EQ(rendered.stopped_at, exact_tick_sample(tick, rate));
    }
}

TEST_F(ToneRenderTest, LongTimelinesDoNotDrift)
{
    // 38 records of 65535 ticks, 43 minutes at 48 kHz: the player stops on
    // the very sample of tick 2490330.
    ToneRenderer renderer;
    reset_renderer(renderer, 48000);
    for (int record = 0; record < tone_queue_capacity; ++record)
        queue_tone(1, 65535, 440);
    start_player();
    uint64_t end = exact_tick_sample(38 * 65535ull, 48000);
    EXPECT_EQ(tick_sample(renderer, 38 * 65535ull), end);
    while (renderer.sample < end)
        render_tones(renderer, nullptr, std::min<uint64_t>(1'000'000, end - renderer.sample));
    EXPECT_TRUE(tone_player.running.load());
    render_tones(renderer, nullptr, 1);
    EXPECT_FALSE(tone_player.running.load());
    EXPECT_FALSE(renderer.timeline_active);
}

TEST_F(ToneRenderTest, ChunkSizesDoNotChangeTheSamples)
{
    auto render_melody = [](std::vector<size_t> chunks) {
        reset_sound_service();
        ToneRenderer renderer;
        reset_renderer(renderer, 48000);
        play_melody("MBT200O2L04EEFL6EL3EL4D");
        std::vector<float> samples(100'000);
        size_t done = 0;
        for (size_t chunk = 0; done < samples.size(); ++chunk) {
            size_t count = std::min(chunks[chunk % chunks.size()], samples.size() - done);
            render_tones(renderer, samples.data() + done, count);
            done += count;
        }
        return samples;
    };
    std::mt19937 random(7);
    std::vector<size_t> uneven;
    for (int chunk = 0; chunk < 500; ++chunk)
        uneven.push_back(std::uniform_int_distribution<size_t>(1, 1500)(random));
    std::vector<float> whole = render_melody({100'000});
    EXPECT_EQ(render_melody({1}), whole);
    EXPECT_EQ(render_melody({480}), whole);
    EXPECT_EQ(render_melody(uneven), whole);
}

// The sign each sample must have for a square wave of divisor d begun at
// phase `start` (in 1/rate timer cycles), and whether it sits on an edge.
struct IdealSquare {
    uint64_t period;
    uint64_t start;
    int sign(uint64_t sample) const
    {
        uint64_t phase = (start + sample * clock_hz) % period;
        if (phase == 0 || 2 * phase == period) return 0;
        return 2 * phase < period ? 1 : -1;
    }
};

int sign_of(float value)
{
    return value > 0 ? 1 : value < 0 ? -1 : 0;
}

TEST_F(ToneRenderTest, EdgesSitWhereTheSquareWaveSaysAndThePhaseCarriesOn)
{
    for (uint32_t rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        reset_sound_service();
        ToneRenderer renderer;
        reset_renderer(renderer, rate);
        // 550 Hz after silence, then 2000 Hz, then 930 Hz.
        queue_segments({{1, 10, 550}, {1, 3, 2000}, {1, 6, 930}});
        start_player();
        RenderedSamples rendered = render_sample_by_sample(renderer, rate / 10);
        ASSERT_EQ(rendered.takes.size(), 3u);

        uint64_t start_phase = 0;
        const uint16_t divisors[] = {2169, 596, 1282};
        for (size_t record = 0; record < 3; ++record) {
            uint64_t period = uint64_t(divisors[record]) * rate;
            uint64_t first = rendered.takes[record];
            uint64_t end = record + 1 < 3 ? rendered.takes[record + 1] : rendered.stopped_at;
            IdealSquare ideal{period, start_phase};
            int rising_edges = 0;
            // The last record fades out into the stop: its final sample is 0.
            uint64_t checked_end = record == 2 ? end - 1 : end;
            for (uint64_t sample = first; sample < checked_end; ++sample) {
                int expected = ideal.sign(sample - first);
                ASSERT_EQ(sign_of(rendered.samples[sample]), expected)
                    << "record " << record << ", sample " << sample - first;
                if (sample > first && expected >= 0 && ideal.sign(sample - first - 1) < 0)
                    ++rising_edges;
            }
            // As many periods as the record's time holds at 1193182 / d Hz.
            double periods = double(end - first) * clock_hz / double(period);
            EXPECT_NEAR(rising_edges, periods, 1.0) << "record " << record;

            // The next record goes on from the same point of the period.
            uint64_t phase_at_end = (start_phase + (end - first) * clock_hz) % period;
            if (record + 1 < 3)
                start_phase = phase_at_end * divisors[record + 1] / divisors[record];
        }
    }
}

TEST_F(ToneRenderTest, FadesOnlyFromAndIntoSilenceInsideTheRecord)
{
    ToneRenderer renderer;
    reset_renderer(renderer, 48000);
    const uint32_t fade = renderer.fade_samples;
    EXPECT_EQ(fade, 48u);
    // Silence, 1000 Hz, 800 Hz, silence, 1000 Hz to the stop.
    queue_segments({{1, 2, 0}, {1, 14, 1000}, {1, 14, 800}, {0, 8, 0}, {1, 14, 1000}});
    start_player();
    RenderedSamples rendered = render_sample_by_sample(renderer, 48000 / 5);
    ASSERT_EQ(rendered.takes.size(), 5u);
    const std::vector<float>& out = rendered.samples;
    const uint64_t* at = rendered.takes.data();
    const float amplitude = tone_amplitude;

    for (uint64_t sample = at[0]; sample < at[1]; ++sample)
        ASSERT_EQ(out[sample], 0.0f) << "silence is zeros";
    for (uint64_t sample = at[3]; sample < at[4]; ++sample)
        ASSERT_EQ(out[sample], 0.0f) << "silence is zeros";
    for (uint64_t sample = rendered.stopped_at; sample < out.size(); ++sample)
        ASSERT_EQ(out[sample], 0.0f) << "a stopped player is zeros";

    const std::vector<uint32_t>& level = rendered.levels;
    for (uint32_t index = 0; index < fade; ++index) {
        EXPECT_EQ(level[at[1] + index], index + 1) << "fade in " << index;
        EXPECT_EQ(level[at[4] + index], index + 1) << "fade in " << index;
        EXPECT_EQ(level[at[3] - 1 - index], index) << "fade out " << index;
        EXPECT_EQ(level[rendered.stopped_at - 1 - index], index) << "fade out " << index;
    }
    for (uint64_t sample = 0; sample < out.size(); ++sample)
        ASSERT_LE(std::fabs(out[sample]), amplitude * float(level[sample]) / float(fade) + 1e-6f)
            << sample;
    // From one tone to the next the level stays full: no fade, no dip.
    for (uint64_t sample = at[1] + fade; sample < at[3] - fade; ++sample)
        ASSERT_EQ(level[sample], fade) << sample;
    // At full level the wave's flat stretches are exactly at the amplitude.
    auto full = std::count_if(out.begin() + long(at[1] + fade), out.begin() + long(at[3] - fade),
                              [&](float sample) { return std::fabs(sample) == amplitude; });
    EXPECT_GT(full, long(at[3] - at[1] - 2 * fade) * 85 / 100);
}

TEST_F(ToneRenderTest, SilenceDivisorAndUnhearablePitchesRenderZeros)
{
    // A 66.3 kHz square (divisor 18) would alias into hearing: zeros. So
    // would any pitch above half the sample rate.
    for (int frequency : {0, 32767, 25000}) {
        SCOPED_TRACE(frequency);
        reset_sound_service();
        ToneRenderer renderer;
        reset_renderer(renderer, 48000);
        queue_segments({{1, 20, frequency}});
        start_player();
        std::vector<float> out(5000, 1.0f);
        render_tones(renderer, out.data(), out.size());
        EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 5000);
    }
    // At 192 kHz the same 33 kHz tone can be played: as its fundamental.
    reset_sound_service();
    ToneRenderer renderer;
    reset_renderer(renderer, 192000);
    queue_segments({{1, 20, 32767}});
    start_player();
    std::vector<float> out(5000);
    render_tones(renderer, out.data(), out.size());
    float peak = *std::max_element(out.begin(), out.end());
    EXPECT_GT(peak, tone_amplitude);
    EXPECT_LE(peak, tone_amplitude * 4 / 3.14159265f + 1e-6f);
}

TEST_F(ToneRenderTest, StopSoundSilencesWithinTheFade)
{
    ToneRenderer renderer;
    reset_renderer(renderer, 48000);
    queue_segments({{1, 100, 440}, {1, 100, 880}});
    start_player();
    std::vector<float> out(4000);
    render_tones(renderer, out.data(), out.size());
    EXPECT_NE(std::count(out.begin(), out.end(), 0.0f), 4000);

    stop_sound();
    render_tones(renderer, out.data(), out.size());
    for (uint32_t index = 0; index < out.size(); ++index) {
        if (index >= renderer.fade_samples)
            ASSERT_EQ(out[index], 0.0f) << index;
        else
            ASSERT_LE(std::fabs(out[index]), tone_amplitude *
                                                     float(renderer.fade_samples - 1 - index) /
                                                     float(renderer.fade_samples) +
                                                 1e-6f);
    }
    EXPECT_FALSE(renderer_busy(renderer));
    render_tones(renderer, out.data(), out.size());
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 4000);
}

TEST_F(ToneRenderTest, TimelineBeginsWithTheFirstBufferAfterTheStart)
{
    ToneRenderer renderer;
    reset_renderer(renderer, 48000);
    std::vector<float> out(1000, 1.0f);
    render_tones(renderer, out.data(), out.size());
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 1000);
    EXPECT_FALSE(renderer.timeline_active);

    // Queued and started between two buffers: the first tick is the first
    // sample of the next buffer, so the tone is late but never shortened.
    queue_segments({{1, 2, 1000}});
    start_player();
    RenderedSamples rendered = render_sample_by_sample(renderer, 1000);
    ASSERT_EQ(rendered.takes.size(), 1u);
    EXPECT_EQ(renderer.origin, 1000u);
    EXPECT_EQ(rendered.takes[0], 1000u);
    EXPECT_EQ(rendered.stopped_at, 1000 + exact_tick_sample(3, 48000));
}

} // namespace
