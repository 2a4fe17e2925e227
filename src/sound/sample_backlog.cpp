// The backlog: samples rendered on the clock thread on their way to the
// device's callback, a ring with one writer and one reader.
#include "sound/audio_side.h"

#include <algorithm>
#include <cstring>

Backlog sample_backlog;

uint32_t backlog_left()
{
    return sample_backlog.head.load(std::memory_order_relaxed) -
           sample_backlog.tail.load(std::memory_order_acquire);
}

void reset_backlog()
{
    sample_backlog.head.store(0, std::memory_order_relaxed);
    sample_backlog.tail.store(0, std::memory_order_relaxed);
    sample_backlog.producer_idle.store(true, std::memory_order_relaxed);
    sample_backlog.draining = false;
}

void push_backlog(const float* samples, size_t count)
{
    uint32_t head = sample_backlog.head.load(std::memory_order_relaxed);
    uint32_t used = head - sample_backlog.tail.load(std::memory_order_acquire);
    size_t room = std::min<size_t>(count, backlog_capacity - used);
    for (size_t index = 0; index < room; ++index)
        sample_backlog.samples[(head + index) % backlog_capacity] = samples ? samples[index] : 0.0f;
    sample_backlog.head.store(head + uint32_t(room), std::memory_order_release);
}

// The callback's side: once a cushion has gathered (or the sound is over)
// it takes the backlog as it is, never padding it inside a sound.
void take_backlog(float* samples, size_t count)
{
    bool producer_idle = sample_backlog.producer_idle.load(std::memory_order_acquire);
    uint32_t tail = sample_backlog.tail.load(std::memory_order_relaxed);
    uint32_t available = sample_backlog.head.load(std::memory_order_acquire) - tail;
    if (!sample_backlog.draining) {
        if (available < sample_backlog.cushion && !(producer_idle && available > 0)) {
            std::memset(samples, 0, count * sizeof(float));
            return;
        }
        sample_backlog.draining = true;
    }
    uint32_t taken = uint32_t(std::min<size_t>(available, count));
    for (uint32_t index = 0; index < taken; ++index)
        samples[index] = sample_backlog.samples[(tail + index) % backlog_capacity];
    std::memset(samples + taken, 0, (count - taken) * sizeof(float));
    sample_backlog.tail.store(tail + taken, std::memory_order_release);
    if (taken < count) sample_backlog.draining = false;
}

bool has_sound(const float* samples, size_t count)
{
    return std::any_of(samples, samples + count, [](float sample) { return sample != 0.0f; });
}
