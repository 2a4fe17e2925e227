// The audio side's life, seen from the program: it starts the clock
// thread and the device thread at the first wait after the first sound,
// wakes the clock thread for the player's requests, waits for it to go
// idle, and ends both at the end of the program. The threads themselves
// are in clock_thread.cpp and device_thread.cpp.
//
// Whoever drives the timeline (the device's callback or the clock thread)
// runs the one renderer; what the callback plays changes hands only through
// the two atomics of release_device_source, never under a lock.
#include "sound/audio_side.h"

#include <cerrno>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int64_t shut_down_wait_ns = 1'000'000'000;

pthread_t side_thread;
bool side_started = false; // program side

timespec to_timespec(int64_t ns)
{
    return {time_t(ns / nanoseconds_per_second), long(ns % nanoseconds_per_second)};
}

} // namespace

pthread_mutex_t side_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t side_condition = PTHREAD_COND_INITIALIZER;
std::atomic<int> side_waiting{0};
std::atomic<bool> shutting_down{false};
bool side_idle = false;
bool side_finished = false;
ToneRenderer audio_renderer;

int64_t now_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * nanoseconds_per_second + now.tv_nsec;
}

void sleep_until(int64_t deadline_ns)
{
    timespec deadline = to_timespec(deadline_ns);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// With side_mutex held; false when the deadline has passed.
bool wait_on_condition_until(int64_t deadline_ns)
{
    timespec deadline = to_timespec(deadline_ns);
    return pthread_cond_clockwait(&side_condition, &side_mutex, CLOCK_MONOTONIC, &deadline) !=
           ETIMEDOUT;
}

// Samples of the timeline reached elapsed_ns after its base, and back.
uint64_t samples_after(int64_t elapsed_ns, uint32_t rate)
{
    if (elapsed_ns <= 0) return 0;
    uint64_t seconds = uint64_t(elapsed_ns / nanoseconds_per_second);
    uint64_t rest = uint64_t(elapsed_ns % nanoseconds_per_second);
    return seconds * rate + rest * rate / nanoseconds_per_second;
}

int64_t nanoseconds_for(uint64_t samples, uint32_t rate)
{
    uint64_t seconds = samples / rate;
    uint64_t rest = samples % rate;
    return int64_t(seconds) * nanoseconds_per_second +
           int64_t((rest * nanoseconds_per_second + rate - 1) / rate);
}

void start_sound_output()
{
    if (side_started || timeline_on_program_clock()) return;
    reset_renderer(audio_renderer, timeline_sample_rate);
    // Taken once and kept for the life of the process, so that a device
    // thread can never outlive it; without it no device is opened.
    if (!sample_backlog.samples)
        sample_backlog.samples = new (std::nothrow) float[backlog_capacity];
    // The audio threads (SDL's among them, which inherit the mask) take no
    // asynchronous signals: those stay with the program's thread. A fault
    // is raised on the thread that causes it and cannot be held back, so
    // those signals stay open and a crash here reaches the crash handler.
    sigset_t asynchronous;
    sigset_t previous;
    sigfillset(&asynchronous);
    for (int fault : crash_signals)
        sigdelset(&asynchronous, fault);
    pthread_sigmask(SIG_BLOCK, &asynchronous, &previous);
    // Without a device thread the clock thread plays silently. The device
    // thread's record is set before the clock thread that reads it exists.
    device_side.started =
        pthread_create(&device_side.thread, nullptr, run_device_thread, nullptr) == 0;
    int result = pthread_create(&side_thread, nullptr, run_clock_thread, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (result != 0 && device_side.started) {
        pthread_mutex_lock(&side_mutex);
        shutting_down.store(true, std::memory_order_release);
        pthread_cond_broadcast(&side_condition);
        pthread_mutex_unlock(&side_mutex);
        pthread_join(device_side.thread, nullptr);
        device_side = DeviceSide{};
        shutting_down.store(false, std::memory_order_release);
    }
    if (result != 0) {
        // No thread to be had (a process limit, too little address space):
        // silent, as without SDL2, with the timeline on the program's clock.
        keep_timeline_on_program_clock(true);
        return;
    }
    side_started = true;
}

// Made at its first use, never before main: main first makes sure of the
// standard descriptors, which it could otherwise take the place of.
int sound_event_fd()
{
    static const int event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return event_fd;
}

void signal_sound_event()
{
    uint64_t one = 1;
    if (write(sound_event_fd(), &one, sizeof one) < 0) {
        // Full or gone: the waiter is awake already or there is none.
    }
}

void wake_sound_output()
{
    if (timeline_on_program_clock()) {
        keep_program_clock();
        return;
    }
    // Whichever read-modify-write of side_waiting comes second sees the
    // other: either this sees the audio side waiting, or the audio side,
    // acquiring this, sees the request posted before it.
    if (side_waiting.fetch_add(0, std::memory_order_acq_rel) == 0) return;
    pthread_mutex_lock(&side_mutex);
    pthread_cond_broadcast(&side_condition);
    pthread_mutex_unlock(&side_mutex);
}

void shut_down_sound()
{
    stop_sound();
    if (!side_started) return;
    shutting_down.store(true, std::memory_order_release);
    pthread_mutex_lock(&side_mutex);
    pthread_cond_broadcast(&side_condition);
    // A device thread given up on may never come back from the library.
    auto device_done = [] {
        return !device_side.started || device_side.given_up || device_side.finished;
    };
    int64_t deadline = now_ns() + end_drain_limit_ns + shut_down_wait_ns;
    while (!(side_finished && device_done()) && wait_on_condition_until(deadline)) {
    }
    bool clock_finished = side_finished;
    bool finished = clock_finished && (!device_side.started || device_side.finished);
    pthread_mutex_unlock(&side_mutex);
    if (!finished) {
        // Stuck in the audio library (a hung sound server or device): the
        // program ends without it; it renders nothing more.
        if (clock_finished)
            pthread_join(side_thread, nullptr);
        else
            pthread_detach(side_thread);
        if (device_side.started) pthread_detach(device_side.thread);
        return;
    }
    pthread_join(side_thread, nullptr);
    if (device_side.started) pthread_join(device_side.thread, nullptr);
    device_side = DeviceSide{};
    side_started = false;
    side_finished = false;
    shutting_down.store(false, std::memory_order_release);
}

bool wait_for_sound_output_idle(int timeout_ms)
{
    if (!side_started) return true;
    int64_t deadline = now_ns() + int64_t(timeout_ms) * 1'000'000;
    pthread_mutex_lock(&side_mutex);
    auto idle_now = [] {
        return side_finished ||
               (side_idle && !player_needs_ticks() && device_side.state == DeviceState::closed);
    };
    while (!idle_now() && wait_on_condition_until(deadline)) {
    }
    bool idle = idle_now();
    pthread_mutex_unlock(&side_mutex);
    return idle;
}
