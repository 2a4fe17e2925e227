// Shared by the sound tests: run-time errors as exceptions, a virtual
// tone-tick clock for the waits, and a look at what the queue holds.
#pragma once

#include "run_time_error.h"
#include "runtime/runtime.h"
#include "sound/sound_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// Ticks run by the virtual clock since the fixture began; the waits of the
// sound service advance it by one tick instead of blocking.
inline uint64_t virtual_ticks = 0;

inline void virtual_tick()
{
    on_tone_tick();
    ++virtual_ticks;
}

struct TakenRecord {
    uint64_t tick; // the tick (counted from 0) at which the player took it
    ToneRecord record;
};

inline bool operator==(const ToneRecord& a, const ToneRecord& b)
{
    return a.counts_as_note == b.counts_as_note && a.duration == b.duration &&
           a.divisor == b.divisor;
}

inline std::ostream& operator<<(std::ostream& out, const ToneRecord& record)
{
    return out << "{" << int(record.counts_as_note) << ", " << record.duration << ", "
               << record.divisor << "}";
}

// The records waiting in the queue, oldest first.
inline std::vector<ToneRecord> waiting_records()
{
    std::vector<ToneRecord> records;
    uint32_t write = tone_queue.write_index.load();
    for (uint32_t index = write - uint32_t(records_waiting()); index != write; ++index)
        records.push_back(tone_queue.slots[index % tone_ring_slots]);
    return records;
}

// Puts the sound service back as the program starts: nothing queued or
// playing, foreground mode, default melody settings.
inline void reset_sound_service()
{
    stop_sound();
    on_tone_tick();
    playback_mode = PlaybackMode::foreground;
    melody_settings = MelodySettings{};
}

// Every test of the queue runs on the virtual clock with errors thrown.
class VirtualClockTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        sound_wait_hook = virtual_tick;
        reset_sound_service();
        virtual_ticks = 0;
    }
    void TearDown() override
    {
        reset_sound_service();
        sound_wait_hook = nullptr;
    }

    // Runs ticks until the player stops, noting each record as it is taken.
    std::vector<TakenRecord> play_out(uint64_t limit = 1'000'000)
    {
        std::vector<TakenRecord> taken;
        for (uint64_t tick = 0; tick < limit; ++tick) {
            uint32_t read = tone_queue.read_index.load();
            virtual_tick();
            uint32_t after = tone_queue.read_index.load();
            if (after != read)
                taken.push_back(
                    {virtual_ticks - 1, tone_queue.slots[(after - 1) % tone_ring_slots]});
            if (!player_running()) break;
        }
        return taken;
    }
};
