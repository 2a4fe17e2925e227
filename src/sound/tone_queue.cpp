// The tone queue, its player and timed tones.
//
// The program (one thread) appends records and asks the player to start or
// stop; the audio side (the device's callback or the clock thread) runs the
// player's step on the tone-tick timeline. They share the ring and a few
// atomics and never lock: every index and request word has one writer.
#include "sound/sound_internal.h"

#include "runtime/runtime.h"

#include <cmath>

ToneQueue tone_queue;
TonePlayer tone_player;
PlaybackMode playback_mode = PlaybackMode::foreground;
void (*sound_wait_hook)() = nullptr;

namespace {

constexpr uint32_t divisor_clock = 1193180; // the divisor's numerator, two below the clock
constexpr unsigned longest_record = 65535;
constexpr float units_per_clock_tick = 22.0f;
constexpr float longest_duration = 65535.0f;

// The program's requests, packed in one word so that the audio side always
// sees a consistent set: the index below which records were discarded by
// the last stop, a count of stops, a generation of starts, and whether a
// start has been asked for since the last stop.
struct PlayerRequests {
    uint32_t discard_index = 0;
    uint32_t stop_count = 0;       // 24 bits
    uint32_t start_generation = 0; // 7 bits
    bool started_since_stop = false;
};

constexpr uint32_t stop_count_mask = 0xFFFFFF;
constexpr uint32_t start_generation_mask = 0x7F;

uint64_t pack_requests(const PlayerRequests& requests)
{
    return uint64_t(requests.discard_index) |
           uint64_t(requests.stop_count & stop_count_mask) << 32 |
           uint64_t(requests.start_generation & start_generation_mask) << 56 |
           uint64_t(requests.started_since_stop) << 63;
}

PlayerRequests unpack_requests(uint64_t word)
{
    return {uint32_t(word), uint32_t(word >> 32) & stop_count_mask,
            uint32_t(word >> 56) & start_generation_mask, (word >> 63) != 0};
}

// What the audio side has carried out: the stop count and start generation
// it has seen, packed as stop_count << 8 | start_generation.
struct PlayerAcknowledgement {
    uint32_t stop_count = 0;
    uint32_t start_generation = 0;
};

uint32_t pack_acknowledgement(const PlayerAcknowledgement& acknowledgement)
{
    return (acknowledgement.stop_count & stop_count_mask) << 8 |
           (acknowledgement.start_generation & start_generation_mask);
}

PlayerAcknowledgement unpack_acknowledgement(uint32_t word)
{
    return {word >> 8, word & start_generation_mask};
}

// Whether the audio side has carried out every request.
bool requests_carried_out(const PlayerRequests& requests, const PlayerAcknowledgement& seen)
{
    return seen.stop_count == (requests.stop_count & stop_count_mask) &&
           seen.start_generation == (requests.start_generation & start_generation_mask);
}

std::atomic<uint64_t> player_requests{0};
std::atomic<uint32_t> player_acknowledgement{0};
// Program side: the requests as last posted.
PlayerRequests posted_requests;
// Audio side: the acknowledgement as last published.
PlayerAcknowledgement acknowledged;

// Waits in progress on the program's side; the player's step wakes them
// only while there are any, so an idle editor is never woken.
std::atomic<int> sound_waiters{0};

void notify_waiters()
{
    // On the program's clock the waiter is the thread that runs the ticks.
    if (timeline_on_program_clock()) return;
    // A read-modify-write, as the waiter's registration is: whichever comes
    // second in the counter's order sees the other, so either this sees the
    // waiter or the waiter, acquiring this, sees the new state.
    if (sound_waiters.fetch_add(0, std::memory_order_acq_rel) > 0) signal_sound_event();
}

void post_requests()
{
    player_requests.store(pack_requests(posted_requests), std::memory_order_release);
}

PlayerAcknowledgement acknowledgement_seen()
{
    return unpack_acknowledgement(player_acknowledgement.load(std::memory_order_acquire));
}

bool stop_pending(const PlayerAcknowledgement& seen)
{
    return seen.stop_count != (posted_requests.stop_count & stop_count_mask);
}

bool start_pending(const PlayerAcknowledgement& seen)
{
    return seen.start_generation != (posted_requests.start_generation & start_generation_mask);
}

// Index of the oldest record still waiting, as the program sees it: records
// below the last stop's discard index are gone even if the audio side has
// not yet stepped over them.
uint32_t first_waiting_index()
{
    uint32_t read = tone_queue.read_index.load(std::memory_order_acquire);
    uint32_t discard = posted_requests.discard_index;
    return int32_t(read - discard) < 0 ? discard : read;
}

uint16_t ticks_left_seen()
{
    if (stop_pending(acknowledgement_seen())) return 0;
    return tone_player.ticks_left.load(std::memory_order_acquire);
}

// Counts a wait while it lasts, for notify_waiters.
struct WaitRegistration {
    WaitRegistration() { sound_waiters.fetch_add(1, std::memory_order_acq_rel); }
    ~WaitRegistration() { sound_waiters.fetch_sub(1, std::memory_order_relaxed); }
    WaitRegistration(const WaitRegistration&) = delete;
    WaitRegistration& operator=(const WaitRegistration&) = delete;
};

// One blocking wait for the player to take a record, reach its last tick or
// stop (or for a key or signal, after which the caller looks again).
void wait_for_player_once()
{
    if (sound_wait_hook) {
        sound_wait_hook();
        return;
    }
    watch_sound_events();
    start_sound_output();
    if (!timeline_on_program_clock()) {
        wait_for_activity(-1);
        return;
    }
    // A tick that has fallen meanwhile may be what the caller waits for.
    ProgramClockTicks step = keep_program_clock();
    if (step.moved) return;
    wait_for_activity(step.timeout_ms);
    keep_program_clock();
}

template <typename Condition>
void wait_until(Condition condition, bool run_break_check)
{
    WaitRegistration registration;
    while (!condition()) {
        if (run_break_check) break_check();
        if (condition()) return;
        wait_for_player_once();
    }
}

uint16_t divisor_for(int frequency)
{
    return frequency == 0 ? silence_divisor : uint16_t(divisor_clock / unsigned(frequency));
}

} // namespace

bool queue_has_room()
{
    uint32_t write = tone_queue.write_index.load(std::memory_order_relaxed);
    if (write - first_waiting_index() >= uint32_t(tone_queue_capacity)) return false;
    // The slots of discarded records are reused only once the audio side has
    // stepped over them.
    return write - tone_queue.read_index.load(std::memory_order_acquire) < tone_ring_slots;
}

QueueAnswer queue_tone(int counts_as_note, unsigned units, int frequency)
{
    if (!queue_has_room()) return QueueAnswer::queue_full;
    uint32_t write = tone_queue.write_index.load(std::memory_order_relaxed);
    if (counts_as_note == 0) frequency = 0;
    if (frequency != 0 && (frequency < lowest_tone_frequency || frequency > highest_tone_frequency))
        return QueueAnswer::bad_frequency;

    unsigned ticks = units + units / 2;
    ToneRecord& slot = tone_queue.slots[write % tone_ring_slots];
    slot.counts_as_note = counts_as_note != 0;
    slot.duration = uint16_t(ticks > longest_record ? longest_record : ticks);
    slot.divisor = divisor_for(frequency);
    tone_queue.write_index.store(write + 1, std::memory_order_release);
    return QueueAnswer::accepted;
}

// Asks for a start unless one is already on its way; a running player
// ignores it, and a player that has just stopped itself starts again, so a
// record appended at the moment the player stops is never stranded. The
// generation moves only when the audio side has seen the last one, so it is
// never more than one ahead.
void start_player()
{
    watch_sound_events();
    bool changed = !posted_requests.started_since_stop;
    posted_requests.started_since_stop = true;
    if (!start_pending(acknowledgement_seen())) {
        posted_requests.start_generation =
            (posted_requests.start_generation + 1) & start_generation_mask;
        changed = true;
    }
    if (changed) post_requests();
    wake_sound_output();
}

void stop_sound()
{
    posted_requests.discard_index = tone_queue.write_index.load(std::memory_order_relaxed);
    posted_requests.stop_count = (posted_requests.stop_count + 1) & stop_count_mask;
    posted_requests.started_since_stop = false;
    post_requests();
    wake_sound_output();
}

int records_waiting()
{
    return int(tone_queue.write_index.load(std::memory_order_relaxed) - first_waiting_index());
}

int notes_waiting()
{
    uint32_t write = tone_queue.write_index.load(std::memory_order_relaxed);
    int notes = 0;
    for (uint32_t index = first_waiting_index(); index != write; ++index)
        notes += tone_queue.slots[index % tone_ring_slots].counts_as_note;
    return notes;
}

bool player_running()
{
    PlayerAcknowledgement seen = acknowledgement_seen();
    if (stop_pending(seen)) return posted_requests.started_since_stop;
    return start_pending(seen) || tone_player.running.load(std::memory_order_acquire);
}

// Notes are counted before ticks_left is read: notes only fall between the
// two reads, so both conditions held at the second one.
bool player_nearly_idle()
{
    if (notes_waiting() > 1) return false;
    return ticks_left_seen() <= 1;
}

bool sound_busy()
{
    return records_waiting() > 0 || player_running();
}

void play_tone(int frequency, float duration)
{
    if (std::signbit(duration)) raise_run_time_error(error_illegal_function_call);
    if (duration == 0.0f) {
        stop_sound();
        return;
    }
    float whole = std::nearbyint(duration);
    if (!(whole >= 0.0f && whole <= longest_duration))
        raise_run_time_error(error_illegal_function_call);
    float scaled = std::nearbyint(units_per_clock_tick * duration);
    unsigned units = scaled > longest_duration ? longest_record : unsigned(scaled);
    if (units == 0) return;
    if (playback_mode == PlaybackMode::foreground) wait_for_player_nearly_idle();
    QueueAnswer answer;
    while ((answer = queue_tone(1, units, frequency)) == QueueAnswer::queue_full)
        wait_for_queue_room();
    if (answer == QueueAnswer::bad_frequency) raise_run_time_error(error_illegal_function_call);
    start_player();
}

void wait_for_queue_room()
{
    wait_until([] { return queue_has_room(); }, true);
}

void wait_for_player_nearly_idle()
{
    wait_until([] { return player_nearly_idle(); }, true);
}

void wait_for_sound_end()
{
    wait_until([] { return !sound_busy(); }, false);
}

void on_tone_tick()
{
    if (take_player_requests()) player_step();
}

bool take_player_requests()
{
    PlayerRequests requests = unpack_requests(player_requests.load(std::memory_order_acquire));
    bool changed = false;
    if (requests.stop_count != acknowledged.stop_count) {
        uint32_t read = tone_queue.read_index.load(std::memory_order_relaxed);
        if (int32_t(read - requests.discard_index) < 0)
            tone_queue.read_index.store(requests.discard_index, std::memory_order_release);
        tone_player.ticks_left.store(0, std::memory_order_relaxed);
        tone_player.divisor.store(silence_divisor, std::memory_order_relaxed);
        tone_player.running.store(requests.started_since_stop, std::memory_order_relaxed);
        acknowledged = {requests.stop_count, requests.start_generation};
        changed = true;
    } else if (requests.start_generation != acknowledged.start_generation) {
        if (!tone_player.running.load(std::memory_order_relaxed)) {
            tone_player.ticks_left.store(0, std::memory_order_relaxed);
            tone_player.running.store(true, std::memory_order_relaxed);
        }
        acknowledged.start_generation = requests.start_generation;
        changed = true;
    }
    if (changed) {
        player_acknowledgement.store(pack_acknowledgement(acknowledged), std::memory_order_release);
        notify_waiters();
    }
    return tone_player.running.load(std::memory_order_relaxed);
}

// One tone tick: count down the record that sounds, then take the next one
// or stop when the queue is empty.
void player_step()
{
    uint16_t left = tone_player.ticks_left.load(std::memory_order_relaxed);
    if (left > 0) {
        --left;
        tone_player.ticks_left.store(left, std::memory_order_release);
        if (left > 0) {
            if (left == 1) notify_waiters();
            return;
        }
    }
    uint32_t read = tone_queue.read_index.load(std::memory_order_relaxed);
    if (read == tone_queue.write_index.load(std::memory_order_acquire)) {
        tone_player.divisor.store(silence_divisor, std::memory_order_relaxed);
        tone_player.running.store(false, std::memory_order_release);
        notify_waiters();
        return;
    }
    ToneRecord record = tone_queue.slots[read % tone_ring_slots];
    tone_queue.read_index.store(read + 1, std::memory_order_release);
    tone_player.divisor.store(record.divisor, std::memory_order_relaxed);
    tone_player.ticks_left.store(record.duration, std::memory_order_release);
    notify_waiters();
}

uint16_t next_record_divisor()
{
    PlayerRequests requests = unpack_requests(player_requests.load(std::memory_order_acquire));
    if (requests.stop_count != acknowledged.stop_count) return 0;
    uint32_t read = tone_queue.read_index.load(std::memory_order_relaxed);
    if (read == tone_queue.write_index.load(std::memory_order_acquire)) return 0;
    return tone_queue.slots[read % tone_ring_slots].divisor;
}

bool player_needs_ticks()
{
    PlayerRequests requests = unpack_requests(player_requests.load(std::memory_order_acquire));
    if (!requests_carried_out(requests, acknowledgement_seen())) return true;
    return tone_player.running.load(std::memory_order_acquire);
}
