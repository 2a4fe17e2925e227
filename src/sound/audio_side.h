// The audio side's records, helpers and bounds, shared by its files: the
// program's side that starts and ends it, the clock thread, the device
// thread and its callback, the backlog between them, and the program's own
// clock. Nothing outside the audio side includes this header.
#pragma once

#include "sound/sound_internal.h"

#include "host/host.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

/* sound_output.cpp */

// The one sample rate of the timeline, with or without a device (SDL
// converts for a device that runs at another).
constexpr uint32_t timeline_sample_rate = 48000;
constexpr int64_t nanoseconds_per_second = 1'000'000'000;
// At the end of the program the device is given this long to take what is
// in its backlog; the program waits for the audio side that long and a
// second more.
constexpr int64_t end_drain_limit_ns = 3'000'000'000;

extern pthread_mutex_t side_mutex;
extern pthread_cond_t side_condition;
// Set while the audio side sleeps on the condition for a request; written
// with read-modify-writes on both sides (see wake_sound_output).
extern std::atomic<int> side_waiting;
extern std::atomic<bool> shutting_down;
extern bool side_idle;     // under side_mutex
extern bool side_finished; // under side_mutex
// The one renderer, run by whoever drives the timeline.
extern ToneRenderer audio_renderer;

int64_t now_ns();
void sleep_until(int64_t deadline_ns);
// With side_mutex held; false when the deadline has passed.
bool wait_on_condition_until(int64_t deadline_ns);
// Samples of the timeline reached elapsed_ns after its base, and back.
uint64_t samples_after(int64_t elapsed_ns, uint32_t rate);
int64_t nanoseconds_for(uint64_t samples, uint32_t rate);

/* sample_backlog.cpp */

constexpr uint32_t backlog_capacity = 1u << 18; // 5.4 s at 48 kHz

// Samples rendered on the clock thread on their way to the device: the
// thread appends at head, the device's callback takes at tail. Its storage
// is taken once and kept for the life of the process, so a device thread
// left behind at the end can never outlive it.
struct Backlog {
    float* samples = nullptr;
    std::atomic<uint32_t> head{0};
    std::atomic<uint32_t> tail{0};
    std::atomic<bool> producer_idle{true};
    uint32_t cushion = 0;
    bool draining = false; // the callback's only
};

extern Backlog sample_backlog;

uint32_t backlog_left();
// Only while the callback does not play the backlog.
void reset_backlog();
void push_backlog(const float* samples, size_t count);
// The callback's side: once a cushion has gathered (or the sound is over)
// it takes the backlog as it is, never padding it inside a sound.
void take_backlog(float* samples, size_t count);
bool has_sound(const float* samples, size_t count);

/* device_thread.cpp */

// The device thread's state, under side_mutex. Each sound on the clock
// thread asks for a device with a request number of its own and lets it go
// at its end; the device thread opens and closes, which may take any time,
// and keeps an open device for a sound that asks before it has closed.
enum class DeviceState : uint8_t { closed, opening, open, failed, closing };

struct DeviceSide {
    pthread_t thread;
    bool started = false;
    bool finished = false;
    bool open_wanted = false;
    uint64_t requests = 0; // requests made so far; the last is the one wanted
    uint64_t serving = 0;  // the request the device was opened or kept for
    // The device thread is in an open that was not ready in time: it may
    // never come back from the library, so nothing waits for it.
    bool given_up = false;
    DeviceState state = DeviceState::closed;
    AudioDriverKind kind = AudioDriverKind::none;
    uint32_t buffer_samples = 0;
};

extern DeviceSide device_side;

// What the device's callback plays. The clock thread hands the callback
// the backlog or the renderer and takes them back; the callback only reads.
enum class DeviceSource : uint8_t { silence, backlog, renderer };

extern std::atomic<DeviceSource> device_source;
// When the callback last took samples.
extern std::atomic<int64_t> last_fill_ns;

// With side_mutex held.
void set_open_wanted(bool wanted);
// Leaves the callback playing silence, so that the clock thread may use
// the renderer and the backlog again. A fill that is running is let finish.
void release_device_source();
// Whether a device that was given samples to take has stopped taking them.
bool device_stalled(int64_t now);
// The device thread: opens a device when a sound asks for one and closes
// it once no sound wants it.
void* run_device_thread(void*);

/* clock_thread.cpp */

// The clock thread: sleeps until a sound starts and keeps its timeline.
void* run_clock_thread(void*);

/* program_clock.cpp */

// Whether the program's own thread keeps the timeline from now on; set
// by the program only.
void keep_timeline_on_program_clock(bool keep);
