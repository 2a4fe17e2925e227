// The tone queue, the player and play_tone on a virtual tone-tick clock.
#include "sound_test_support.h"

#include <cmath>
#include <limits>
#include <numeric>

namespace {

using ToneQueueTest = VirtualClockTest;

uint16_t divisor_of(int frequency)
{
    return uint16_t(1193180 / frequency);
}

// Records taken by the player while the program waited.
std::vector<ToneRecord> taken_while_waiting;

void tick_and_note_take()
{
    uint32_t read = tone_queue.read_index.load();
    virtual_tick();
    uint32_t after = tone_queue.read_index.load();
    if (after != read)
        taken_while_waiting.push_back(tone_queue.slots[(after - 1) % tone_ring_slots]);
}

// The refusal sweep as the closing screen runs it, in single precision.
// Returns, for each call, the number of ticks run when it returned.
std::vector<uint64_t> run_refusal_sweep()
{
    std::vector<uint64_t> returned_at;
    for (float frequency = 2000; frequency >= 550; frequency -= 10) {
        play_tone(int(std::lround(frequency)), 250 / frequency);
        returned_at.push_back(virtual_ticks);
    }
    return returned_at;
}

TEST_F(ToneQueueTest, RefusalSweepGlidesDownIn146TonesOf1034Ticks)
{
    playback_mode = PlaybackMode::background;
    taken_while_waiting.clear();
    sound_wait_hook = tick_and_note_take;
    std::vector<uint64_t> returned_at = run_refusal_sweep();
    ASSERT_EQ(returned_at.size(), 146u);

    // The first 38 calls only queue; each later call returns as the player
    // takes the next record, call k as tone k - 38 begins.
    for (size_t call = 0; call < 38; ++call)
        EXPECT_EQ(returned_at[call], 0u) << "call " << call + 1;
    EXPECT_EQ(returned_at[38], 1u);

    // The 146th call returns as the 108th tone, 930 Hz, begins on tick 599,
    // with the 38 tones from 920 Hz down to 550 Hz (426 ticks) waiting.
    EXPECT_EQ(returned_at.back(), 600u);
    EXPECT_EQ(taken_while_waiting.size(), 108u);
    EXPECT_EQ(tone_player.divisor.load(), divisor_of(930));
    EXPECT_EQ(tone_player.ticks_left.load(), 9);
    std::vector<ToneRecord> waiting = waiting_records();
    ASSERT_EQ(waiting.size(), 38u);
    EXPECT_EQ(waiting.front().divisor, divisor_of(920));
    EXPECT_EQ(waiting.back().divisor, divisor_of(550));
    EXPECT_EQ(std::accumulate(waiting.begin(), waiting.end(), 0u,
                              [](unsigned sum, const ToneRecord& r) { return sum + r.duration; }),
              426u);

    std::vector<ToneRecord> sweep = taken_while_waiting;
    for (const TakenRecord& each : play_out())
        sweep.push_back(each.record);
    EXPECT_EQ(virtual_ticks, 1035u) << "the player stops on tick 1034";

    struct Band {
        int tones;
        uint16_t ticks;
    };
    constexpr Band table[] = {{43, 4},  {35, 6}, {22, 7}, {16, 9},
                              {11, 10}, {9, 12}, {7, 13}, {3, 15}};
    ASSERT_EQ(sweep.size(), 146u);
    size_t index = 0;
    int frequency = 2000;
    for (const Band& band : table) {
        for (int tone = 0; tone < band.tones; ++tone, ++index, frequency -= 10)
            EXPECT_EQ(sweep[index], (ToneRecord{1, band.ticks, divisor_of(frequency)}))
                << frequency << " Hz";
    }
    EXPECT_EQ(sweep.front().divisor, 596);
    EXPECT_EQ(sweep.back().divisor, 2169);
}

TEST_F(ToneQueueTest, StartUpMelodyQueuesTwelveRecordsAndPlays1076Ticks)
{
    play_melody("MBT200O2L04EEFL6EL3EL4D");
    EXPECT_EQ(virtual_ticks, 0u) << "returns before the first note sounds";
    EXPECT_EQ(playback_mode, PlaybackMode::background);
    EXPECT_EQ(records_waiting(), 12);
    EXPECT_EQ(notes_waiting(), 6);
    EXPECT_TRUE(player_running());

    std::vector<TakenRecord> taken = play_out();
    ASSERT_EQ(taken.size(), 12u);
    uint64_t tick = 0;
    for (const TakenRecord& each : taken) {
        EXPECT_EQ(each.tick, tick) << "records follow each other with no gap";
        tick += each.record.duration;
    }
    EXPECT_EQ(tick, 1076u);
    EXPECT_EQ(virtual_ticks, 1077u) << "the player stops on tick 1076";
    EXPECT_FALSE(sound_busy());
}

TEST_F(ToneQueueTest, QueueTakesThirtyEightRecordsAndTestsRoomBeforeFrequency)
{
    for (int record = 0; record < tone_queue_capacity; ++record)
        ASSERT_EQ(queue_tone(1, 2, 440), QueueAnswer::accepted);
    EXPECT_EQ(queue_tone(1, 2, 440), QueueAnswer::queue_full);
    EXPECT_EQ(queue_tone(1, 2, 5), QueueAnswer::queue_full);
    EXPECT_EQ(records_waiting(), 38);

    // The record that sounds has left the queue: 38 more can wait behind it.
    start_player();
    virtual_tick();
    EXPECT_EQ(records_waiting(), 37);
    EXPECT_EQ(queue_tone(1, 2, 5), QueueAnswer::bad_frequency);
    EXPECT_EQ(queue_tone(1, 2, 440), QueueAnswer::accepted);
    EXPECT_EQ(queue_tone(1, 2, 440), QueueAnswer::queue_full);
}

TEST_F(ToneQueueTest, QueuedRecordsTakeDurationAndDivisor)
{
    struct Case {
        int counts_as_note;
        unsigned units;
        int frequency;
        QueueAnswer answer;
        ToneRecord record;
    };
    const Case cases[] = {
        {1, 22, 440, QueueAnswer::accepted, {1, 33, 2711}},
        {1, 1, 440, QueueAnswer::accepted, {1, 1, 2711}},
        {1, 65535, 440, QueueAnswer::accepted, {1, 65535, 2711}},
        {1, 50000, 440, QueueAnswer::accepted, {1, 65535, 2711}},
        {0, 15, 330, QueueAnswer::accepted, {0, 22, 18}},
        {0, 15, 5, QueueAnswer::accepted, {0, 22, 18}},
        {1, 10, 0, QueueAnswer::accepted, {1, 15, 18}},
        {1, 10, 37, QueueAnswer::accepted, {1, 15, 32248}},
        {1, 10, 32767, QueueAnswer::accepted, {1, 15, 36}},
        {1, 10, 36, QueueAnswer::bad_frequency, {}},
        {1, 10, 1, QueueAnswer::bad_frequency, {}},
        {1, 10, -1, QueueAnswer::bad_frequency, {}},
        {1, 10, 32768, QueueAnswer::bad_frequency, {}},
    };
    for (const Case& c : cases) {
        reset_sound_service();
        SCOPED_TRACE(testing::Message()
                     << c.counts_as_note << ", " << c.units << ", " << c.frequency);
        EXPECT_EQ(queue_tone(c.counts_as_note, c.units, c.frequency), c.answer);
        if (c.answer == QueueAnswer::accepted) {
            ASSERT_EQ(waiting_records().size(), 1u);
            EXPECT_EQ(waiting_records()[0], c.record);
        } else {
            EXPECT_EQ(records_waiting(), 0);
        }
    }
}

TEST_F(ToneQueueTest, PlayToneCases)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        int frequency;
        float duration;
        bool error;
        int records; // queued
        ToneRecord record;
    };
    const Case cases[] = {
        {440, 1, false, 1, {1, 33, 2711}},
        {440, 0.125f, false, 1, {1, 4, 2711}},
        {440, 0.5f, false, 1, {1, 16, 2711}},
        {440, 1.0f / 45, false, 0, {}},        // u = 0: nothing queued
        {440, 0.0227f, false, 0, {}},          // 0.4994 units
        {440, 0.023f, false, 1, {1, 1, 2711}}, // 0.506 units
        {0, 1, false, 1, {1, 33, 18}},
        {37, 1, false, 1, {1, 33, 32248}},
        {36, 1, true, 0, {}},
        {-1, 1, true, 0, {}},
        {36, 0.01f, false, 0, {}}, // u = 0 is looked at before the frequency
        {440, 65535, false, 1, {1, 65535, 2711}},
        {440, 65535.4f, false, 1, {1, 65535, 2711}},
        {440, 65536, true, 0, {}},
        {440, -1, true, 0, {}},
        {440, -0.0f, true, 0, {}},
        {440, nan, true, 0, {}},
        {440, std::numeric_limits<float>::infinity(), true, 0, {}},
    };
    for (const Case& c : cases) {
        reset_sound_service();
        playback_mode = PlaybackMode::background;
        SCOPED_TRACE(testing::Message() << c.frequency << ", " << c.duration);
        bool raised = false;
        try {
            play_tone(c.frequency, c.duration);
        } catch (const Stop& error) {
            EXPECT_EQ(error.error, error_illegal_function_call);
            raised = true;
        }
        EXPECT_EQ(raised, c.error);
        ASSERT_EQ(records_waiting(), c.records);
        if (c.records == 1) {
            EXPECT_EQ(waiting_records()[0], c.record);
        }
        EXPECT_EQ(player_running(), c.records == 1) << "started only after queuing";
    }
}

TEST_F(ToneQueueTest, SilenceDelaysTheTonesQueuedAfterIt)
{
    playback_mode = PlaybackMode::background;
    play_tone(0, 1);
    play_tone(440, 1);
    std::vector<TakenRecord> taken = play_out();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].record, (ToneRecord{1, 33, 18}));
    EXPECT_EQ(taken[1].tick, 33u);
}

TEST_F(ToneQueueTest, ZeroDurationStopsEverythingWhateverTheFrequency)
{
    playback_mode = PlaybackMode::background;
    for (int tone = 0; tone < 10; ++tone)
        play_tone(440, 1);
    virtual_tick();
    play_tone(5, 0);
    EXPECT_EQ(records_waiting(), 0);
    EXPECT_FALSE(player_running());
    EXPECT_FALSE(sound_busy());
    virtual_tick();
    EXPECT_EQ(tone_player.divisor.load(), silence_divisor);
    EXPECT_TRUE(play_out().empty());
}

// Stopping at each moment of a short sequence leaves nothing queued or
// sounding, and what is queued after the stop plays from its start.
TEST_F(ToneQueueTest, StopSoundAtAnyPoint)
{
    for (int stop_after = -1; stop_after <= 40; ++stop_after) {
        reset_sound_service();
        playback_mode = PlaybackMode::background;
        SCOPED_TRACE(testing::Message() << "stopped after " << stop_after << " ticks");
        play_tone(440, 0.5f); // 16 ticks
        play_tone(0, 0.125f); // 4 ticks
        play_tone(880, 0.5f); // 16 ticks
        // At -1 the stop comes while the start is still on its way.
        for (int tick = 0; tick < stop_after; ++tick)
            virtual_tick();
        stop_sound();
        EXPECT_EQ(records_waiting(), 0);
        EXPECT_EQ(notes_waiting(), 0);
        EXPECT_FALSE(player_running());
        EXPECT_FALSE(sound_busy());
        EXPECT_TRUE(player_nearly_idle());

        virtual_tick();
        EXPECT_FALSE(tone_player.running.load());
        EXPECT_EQ(tone_player.divisor.load(), silence_divisor);
        EXPECT_EQ(tone_player.ticks_left.load(), 0);

        play_tone(1000, 0.125f);
        std::vector<TakenRecord> taken = play_out();
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].record.divisor, divisor_of(1000));
    }
}

TEST_F(ToneQueueTest, ToneQueuedRightAfterAStopPlaysBeforeTheStopReachesThePlayer)
{
    playback_mode = PlaybackMode::background;
    play_tone(440, 1);
    virtual_tick();
    stop_sound();
    play_tone(880, 0.125f);
    EXPECT_EQ(records_waiting(), 1);
    EXPECT_TRUE(player_running());
    std::vector<TakenRecord> taken = play_out();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].tick, 1u) << "the stop cut the 440 Hz tone at once";
    EXPECT_EQ(taken[0].record.divisor, divisor_of(880));
}

TEST_F(ToneQueueTest, StopThenFillingTheQueueAgainWaitsForNothing)
{
    // Discarded records keep their slots until the player steps over them;
    // the program sees them gone at once.
    playback_mode = PlaybackMode::background;
    for (int tone = 0; tone < 38; ++tone)
        ASSERT_EQ(queue_tone(1, 2, 440), QueueAnswer::accepted);
    stop_sound();
    for (int tone = 0; tone < 38; ++tone)
        ASSERT_EQ(queue_tone(1, 2, 880), QueueAnswer::accepted);
    EXPECT_EQ(queue_tone(1, 2, 880), QueueAnswer::queue_full);
    stop_sound();
    for (int tone = 0; tone < 38; ++tone)
        ASSERT_EQ(queue_tone(1, 2, 1000), QueueAnswer::accepted);
    start_player();
    std::vector<TakenRecord> taken = play_out();
    ASSERT_EQ(taken.size(), 38u);
    for (const TakenRecord& each : taken)
        EXPECT_EQ(each.record.divisor, divisor_of(1000));
}

TEST_F(ToneQueueTest, NearlyIdleCountsNotesAndTheLastTick)
{
    // Gaps (records that do not count as notes) do not hold the program up.
    EXPECT_TRUE(player_nearly_idle());
    queue_tone(1, 4, 440); // 6 ticks
    queue_tone(0, 4, 0);
    EXPECT_EQ(notes_waiting(), 1);
    EXPECT_TRUE(player_nearly_idle());
    queue_tone(1, 4, 440);
    EXPECT_FALSE(player_nearly_idle());
    start_player();
    virtual_tick(); // takes the first note: 6 ticks left, one note waiting
    EXPECT_EQ(notes_waiting(), 1);
    EXPECT_FALSE(player_nearly_idle());
    for (int tick = 0; tick < 4; ++tick)
        virtual_tick();
    EXPECT_EQ(tone_player.ticks_left.load(), 2);
    EXPECT_FALSE(player_nearly_idle());
    virtual_tick();
    EXPECT_EQ(tone_player.ticks_left.load(), 1);
    EXPECT_TRUE(player_nearly_idle());
}

TEST_F(ToneQueueTest, ForegroundToneWaitsUntilThePlayerIsNearlyIdle)
{
    EXPECT_EQ(playback_mode, PlaybackMode::foreground);
    play_tone(440, 1); // 33 ticks
    play_tone(440, 1);
    EXPECT_EQ(virtual_ticks, 0u) << "one note waiting is nearly idle";
    play_tone(440, 1);
    // Waited until the first tone was in its last tick and one note waited.
    EXPECT_EQ(virtual_ticks, 33u);
    EXPECT_EQ(records_waiting(), 2);
    std::vector<TakenRecord> taken = play_out();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].tick, 33u);
    EXPECT_EQ(taken[1].tick, 66u);
}

} // namespace
