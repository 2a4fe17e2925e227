// Arbitrary texts through the melody reader, with the tone player on a
// virtual clock: every text is read to its end or refused with "Illegal
// function call", the queue never holds more than its 38 records, every
// record it holds is one the player can sound, and the settings stay in
// their ranges.
#include "runtime/runtime.h"
#include "sound/sound_internal.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

constexpr uint32_t divisor_clock = 1193180;
// One record lasts at most this many ticks; a wait that has not moved on
// after it is stuck.
constexpr int longest_wait_ticks = 70000;

// The sound service's waits: the player runs tone ticks of the virtual
// clock until it takes the next record, nears its end or stops.
void run_player_until_it_moves()
{
    uint32_t read = tone_queue.read_index.load();
    for (int tick = 0; tick < longest_wait_ticks; ++tick) {
        on_tone_tick();
        if (tone_queue.read_index.load() != read || !player_running() ||
            tone_player.ticks_left.load() <= 1)
            return;
    }
    check(false);
}

void check_waiting_records()
{
    int waiting = records_waiting();
    check(waiting >= 0 && waiting <= tone_queue_capacity);
    uint32_t write = tone_queue.write_index.load();
    for (uint32_t index = write - uint32_t(waiting); index != write; ++index) {
        const ToneRecord& record = tone_queue.slots[index % tone_ring_slots];
        check(record.duration > 0);
        check(record.counts_as_note <= 1);
        check(record.divisor == silence_divisor ||
              (record.divisor >= divisor_clock / highest_tone_frequency &&
               record.divisor <= divisor_clock / lowest_tone_frequency));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sound_wait_hook = run_player_until_it_moves;
    stop_sound();
    on_tone_tick();
    playback_mode = PlaybackMode::foreground;
    melody_settings = MelodySettings{};

    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        play_melody(text);
        // A text read to its end in the foreground leaves at most the
        // last note sounding.
        if (playback_mode == PlaybackMode::foreground) check(notes_waiting() <= 1);
    } catch (const Stop& refused) {
        check(refused.error == error_illegal_function_call);
    }
    check_waiting_records();
    check(melody_settings.octave <= 6);
    check(melody_settings.tempo >= 32);
    check(melody_settings.default_length >= 1 && melody_settings.default_length <= 64);
    return 0;
}
