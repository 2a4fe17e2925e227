// The refusal sweep on a virtual tone clock: which tones it queues, and where
// the loop stands when the incomplete screen is drawn.
#include "flow_run.h"

#include "flow/flow.h"
#include "sound/sound_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct QueuedTone {
    int frequency; // from the record's timer divisor
    int duration;  // tone ticks
};

// The tone a record holds, as the speaker would sound it.
QueuedTone tone_of(const ToneRecord& record)
{
    return {static_cast<int>(std::lround(double(timer_clock_hz) / record.divisor)),
            record.duration};
}

std::string describe(const ToneRecord& record)
{
    QueuedTone tone = tone_of(record);
    return std::to_string(tone.frequency) + " " + std::to_string(tone.duration) + "\n";
}

// In the child: the player takes one tone tick at each wait, and every
// record it takes is written to the side channel, then "waiting" and the
// records still queued when the refusal ending has drawn its last screen.
void run_sweep_on_virtual_clock()
{
    present_hook = nullptr;
    playback_mode = PlaybackMode::background; // as the start-up melody leaves it
    static std::string taken;
    sound_wait_hook = [] {
        uint32_t before = tone_queue.read_index.load();
        on_tone_tick();
        if (tone_queue.read_index.load() != before)
            taken += describe(tone_queue.slots[before % tone_ring_slots]);
    };
    run_refusal_ending();
    std::string report = taken + "waiting\n";
    for (uint32_t index = tone_queue.read_index.load(); index != tone_queue.write_index.load();
         ++index)
        report += describe(tone_queue.slots[index % tone_ring_slots]);
    write_side(report);
}

std::vector<QueuedTone> parse_tones(std::istringstream& lines, const std::string& until)
{
    std::vector<QueuedTone> tones;
    std::string line;
    while (std::getline(lines, line) && line != until) {
        QueuedTone tone{};
        std::istringstream(line) >> tone.frequency >> tone.duration;
        tones.push_back(tone);
    }
    return tones;
}

TEST(RefusalSweepTest, FallsFrom2000To550HzAndEndsWithTheLastTonesQueued)
{
    std::string directory = make_temp_directory();
    ChildResult child = run_flow_part(run_sweep_on_virtual_clock, directory);
    remove_tree(directory);
    ASSERT_TRUE(child.exited_with(0)) << child.describe();

    std::istringstream lines(child.side);
    std::vector<QueuedTone> sounded = parse_tones(lines, "waiting");
    std::vector<QueuedTone> waiting = parse_tones(lines, "");
    // The loop ends as the 930 Hz tone starts, 920 Hz to 550 Hz still queued.
    ASSERT_EQ(sounded.size(), 108u);
    ASSERT_EQ(waiting.size(), static_cast<size_t>(tone_queue_capacity));
    std::vector<QueuedTone> sweep = sounded;
    sweep.insert(sweep.end(), waiting.begin(), waiting.end());

    // 146 tones, 10 Hz apart; the timer divisor rounds the pitch by a few hertz.
    constexpr int divisor_tolerance_hz = 4;
    for (size_t index = 0; index < sweep.size(); ++index) {
        int expected = 2000 - 10 * static_cast<int>(index);
        EXPECT_NEAR(sweep[index].frequency, expected, divisor_tolerance_hz) << "tone " << index;
        if (index > 0) {
            EXPECT_GE(sweep[index].duration, sweep[index - 1].duration) << "tone " << index;
        }
    }
    // 250 / f clock ticks: 0.125 at 2000 Hz, about 0.4545 at 550 Hz.
    EXPECT_GT(sweep.back().duration, 3 * sweep.front().duration);
    EXPECT_LT(sweep.back().duration, 5 * sweep.front().duration);
}

} // namespace
