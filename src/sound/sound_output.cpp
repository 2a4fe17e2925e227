// The audio side: two threads of the program's own. The clock thread keeps
// the tone timeline on the monotonic clock from the moment a sound starts;
// the device thread meanwhile loads SDL2 and opens the device, and closes
// it once the player has been stopped for a moment. A device that takes
// its first samples in time is handed the timeline and drives it on its own
// sample clock; one that is not ready in time is given up for that sound,
// and the clock carries the timeline alone, so no wait of the program ever
// depends on a device or a sound server that does not answer. SDL's disk
// writer, which keeps no time, takes what the clock thread renders.
//
// Whoever drives the timeline (the device's callback or the clock thread)
// runs the one renderer; it changes hands only through the two atomics of
// release_renderer, never under a lock.
#include "sound/sound_internal.h"

#include "host/host.h"
#include "runtime/runtime.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace {

// The one sample rate of the timeline, with or without a device (SDL
// converts for a device that runs at another).
constexpr uint32_t timeline_sample_rate = 48000;
// 10 ms buffers for SDL's disk writer: at this size it paces itself close
// to the real rate. A device (a sound server's stream above all) gets
// 43 ms, which a loaded machine still fills in time.
constexpr uint32_t preferred_buffer_samples = 480;
constexpr uint32_t device_buffer_samples = 2048;
constexpr int64_t nanoseconds_per_second = 1'000'000'000;
// Stopped this long, the player gives its device back.
constexpr int64_t idle_close_ns = 500'000'000;
constexpr int64_t supervise_ns = 100'000'000;
// A device that has not asked for samples this long is taken as lost.
constexpr int64_t stall_ns = 500'000'000;
// A device must be open and taking samples this soon after its sound has
// started, or the sound goes on without it.
constexpr int64_t device_ready_ns = 500'000'000;
// Silence a freshly opened device takes before it is handed the timeline:
// sound servers lose the first few milliseconds of a new stream.
constexpr uint32_t preroll_divisor = 50; // 1/50 s
constexpr int64_t capture_poll_ns = 20'000'000;
constexpr int64_t shut_down_wait_ns = 1'000'000'000;
constexpr size_t render_chunk_samples = 1024;
constexpr uint32_t capture_fifo_samples = 1u << 18; // 5.4 s at 48 kHz
// The disk writer starts taking a capture once this share of a second is
// in: the clock thread may then be held up that long without a gap.
constexpr uint32_t capture_cushion_divisor = 2;
// Signals that a thread raises on itself by what it executes (abort and
// traps included).
constexpr int synchronous_fault_signals[] = {SIGSEGV, SIGBUS,  SIGILL, SIGFPE,
                                             SIGABRT, SIGTRAP, SIGSYS};

pthread_mutex_t side_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t side_condition = PTHREAD_COND_INITIALIZER;
pthread_t side_thread;
bool side_started = false; // program side
// Set while the audio side sleeps on the condition for a request; written
// with read-modify-writes on both sides (see wake_sound_output).
std::atomic<int> side_waiting{0};
std::atomic<bool> shutting_down{false};
bool side_idle = false;     // under side_mutex
bool side_finished = false; // under side_mutex

// The device thread's state, under side_mutex. The clock thread asks for a
// device (open_wanted) and lets it go; the device thread does the opening
// and closing, which may take any time.
enum class DeviceState : uint8_t { closed, opening, open, failed, closing };

struct DeviceSide {
    pthread_t thread;
    bool started = false;
    bool finished = false;
    bool open_wanted = false;
    bool given_up = false; // not ready in time: never waited for again
    DeviceState state = DeviceState::closed;
    AudioDriverKind kind = AudioDriverKind::none;
};

DeviceSide device_side;

ToneRenderer audio_renderer;
std::atomic<bool> device_owns_renderer{false};
std::atomic<bool> in_device_fill{false};
std::atomic<int64_t> last_fill_ns{0};
std::atomic<uint64_t> device_samples_taken{0};

// Samples rendered on the clock thread on their way to SDL's disk writer:
// the thread appends at head, the writer takes at tail.
// Its storage is taken once and kept for the life of the process, so a
// writer thread can never outlive it.
struct CaptureFifo {
    float* samples = nullptr;
    std::atomic<uint32_t> head{0};
    std::atomic<uint32_t> tail{0};
    std::atomic<bool> producer_idle{true};
    uint32_t cushion = 0;
    bool draining = false; // the writer's thread only
};

CaptureFifo capture;

int64_t now_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * nanoseconds_per_second + now.tv_nsec;
}

timespec to_timespec(int64_t ns)
{
    return {time_t(ns / nanoseconds_per_second), long(ns % nanoseconds_per_second)};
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

void fill_from_renderer(float* samples, int count)
{
    in_device_fill.store(true, std::memory_order_seq_cst);
    if (device_owns_renderer.load(std::memory_order_seq_cst))
        render_tones(audio_renderer, samples, size_t(count));
    else
        std::memset(samples, 0, size_t(count) * sizeof(float));
    last_fill_ns.store(now_ns(), std::memory_order_relaxed);
    device_samples_taken.fetch_add(uint64_t(count), std::memory_order_relaxed);
    in_device_fill.store(false, std::memory_order_release);
}

// Takes the renderer back from the device's callback; false while a fill is
// running, to be tried again later.
bool release_renderer()
{
    device_owns_renderer.store(false, std::memory_order_seq_cst);
    if (!in_device_fill.load(std::memory_order_seq_cst)) return true;
    device_owns_renderer.store(true, std::memory_order_seq_cst);
    return false;
}

// The disk writer's fill: once a cushion has gathered it takes the captured
// stream as it is, never padding it inside a sound.
void fill_from_capture(float* samples, int count)
{
    bool producer_idle = capture.producer_idle.load(std::memory_order_acquire);
    uint32_t tail = capture.tail.load(std::memory_order_relaxed);
    uint32_t available = capture.head.load(std::memory_order_acquire) - tail;
    if (!capture.draining) {
        if (available < capture.cushion && !(producer_idle && available > 0)) {
            std::memset(samples, 0, size_t(count) * sizeof(float));
            return;
        }
        capture.draining = true;
    }
    uint32_t taken = std::min(available, uint32_t(count));
    for (uint32_t index = 0; index < taken; ++index)
        samples[index] = capture.samples[(tail + index) % capture_fifo_samples];
    std::memset(samples + taken, 0, size_t(uint32_t(count) - taken) * sizeof(float));
    capture.tail.store(tail + taken, std::memory_order_release);
    if (taken < uint32_t(count)) capture.draining = false;
}

void push_capture(const float* samples, size_t count)
{
    uint32_t head = capture.head.load(std::memory_order_relaxed);
    uint32_t used = head - capture.tail.load(std::memory_order_acquire);
    size_t room = std::min<size_t>(count, capture_fifo_samples - used);
    for (size_t index = 0; index < room; ++index)
        capture.samples[(head + index) % capture_fifo_samples] = samples[index];
    capture.head.store(head + uint32_t(room), std::memory_order_release);
}

// At the end of the program the disk writer still gets what was rendered
// before the stop, so that a capture holds everything up to it: one sleep
// for the time the writer needs to take it.
void let_writer_finish(CaptureFifo& fifo, uint32_t rate)
{
    fifo.producer_idle.store(true, std::memory_order_release);
    uint32_t left =
        fifo.head.load(std::memory_order_relaxed) - fifo.tail.load(std::memory_order_acquire);
    sleep_until(now_ns() + nanoseconds_for(left + 2 * preferred_buffer_samples, rate));
}

bool has_sound(const float* samples, size_t count)
{
    return std::any_of(samples, samples + count, [](float sample) { return sample != 0.0f; });
}

// With side_mutex held.
void set_open_wanted(bool wanted)
{
    device_side.open_wanted = wanted;
    pthread_cond_broadcast(&side_condition);
}

// Gives the renderer to the device and looks in now and then, to take it
// back once the player has been stopped for a moment, or when the device is
// lost; true when it was lost (the clock then carries the timeline on).
bool let_device_drive()
{
    device_owns_renderer.store(true, std::memory_order_seq_cst);
    int64_t stopped_since = -1;
    bool lost = false;
    pthread_mutex_lock(&side_mutex);
    while (!shutting_down.load(std::memory_order_acquire)) {
        wait_on_condition_until(now_ns() + supervise_ns);
        if (shutting_down.load(std::memory_order_acquire)) break;
        int64_t now = now_ns();
        bool needed = player_needs_ticks();
        bool stalled = needed && now - last_fill_ns.load(std::memory_order_relaxed) > stall_ns;
        if (audio_device_failed() || stalled) {
            if (!release_renderer()) continue;
            lost = true;
            break;
        }
        if (needed) {
            stopped_since = -1;
            continue;
        }
        if (stopped_since < 0) stopped_since = now;
        if (now - stopped_since < idle_close_ns || !release_renderer()) continue;
        if (!player_needs_ticks()) break;
        device_owns_renderer.store(true, std::memory_order_seq_cst);
        stopped_since = -1;
    }
    pthread_mutex_unlock(&side_mutex);
    device_owns_renderer.store(false, std::memory_order_seq_cst);
    return lost;
}

// One sound on the clock thread. The device is asked for when the device
// thread is free; the renderer runs on CLOCK_MONOTONIC from the start,
// waking at each tone tick's absolute deadline, and rendering into the
// capture fifo while the device may turn out to be the disk writer. A
// device that is ready in time takes the timeline over. Ends when the
// player has stopped (with a capture, once it has been stopped for a moment
// after the writer has taken everything).
void run_sound()
{
    int64_t base_ns = now_ns();
    if (!renderer_busy(audio_renderer)) reset_renderer(audio_renderer, timeline_sample_rate);
    uint64_t base_sample = audio_renderer.sample;
    bool asked = false;
    pthread_mutex_lock(&side_mutex);
    if (device_side.started && device_side.state == DeviceState::closed) {
        capture.head.store(0, std::memory_order_relaxed);
        capture.tail.store(0, std::memory_order_relaxed);
        capture.producer_idle.store(true, std::memory_order_relaxed);
        capture.draining = false;
        capture.cushion = timeline_sample_rate / capture_cushion_divisor;
        device_samples_taken.store(0, std::memory_order_relaxed);
        set_open_wanted(true);
        asked = true;
    }
    pthread_mutex_unlock(&side_mutex);
    CaptureFifo* fifo = asked && capture.samples ? &capture : nullptr;
    bool device_pending = asked;

    float chunk[render_chunk_samples];
    uint32_t rate = audio_renderer.sample_rate;
    int64_t stopped_since = -1;
    for (;;) {
        int64_t now = now_ns();
        uint64_t target = base_sample + samples_after(now - base_ns, rate);
        for (;;) {
            render_tones(audio_renderer, nullptr, 0);
            if (audio_renderer.sample >= target) break;
            bool busy = renderer_busy(audio_renderer);
            size_t count =
                size_t(std::min<uint64_t>(render_chunk_samples, target - audio_renderer.sample));
            render_tones(audio_renderer, fifo ? chunk : nullptr, count);
            if (fifo && (busy || renderer_busy(audio_renderer) || has_sound(chunk, count)))
                push_capture(chunk, count);
        }
        if (shutting_down.load(std::memory_order_acquire)) {
            if (fifo && !device_pending) let_writer_finish(*fifo, rate);
            break;
        }
        if (device_pending) {
            pthread_mutex_lock(&side_mutex);
            DeviceState state = device_side.state;
            AudioDriverKind kind = device_side.kind;
            bool late = now - base_ns > device_ready_ns;
            if (late && state != DeviceState::open) device_side.given_up = true;
            pthread_mutex_unlock(&side_mutex);
            if (state == DeviceState::open && kind == AudioDriverKind::capture) {
                device_pending = false; // the writer takes the fifo from here on
            } else if (state == DeviceState::open && !renderer_busy(audio_renderer)) {
                device_pending = false; // the sound was over before the device came
                fifo = nullptr;
            } else if (state == DeviceState::open && renderer_busy(audio_renderer) &&
                       device_samples_taken.load(std::memory_order_relaxed) >=
                           timeline_sample_rate / preroll_divisor) {
                device_pending = false;
                fifo = nullptr;
                if (!let_device_drive()) break;
                base_ns = last_fill_ns.load(std::memory_order_relaxed);
                base_sample = audio_renderer.sample;
                continue;
            } else if (state == DeviceState::failed || late) {
                device_pending = false;
                fifo = nullptr;
            }
        }
        bool busy = renderer_busy(audio_renderer);
        if (fifo) fifo->producer_idle.store(!busy, std::memory_order_release);
        if (!busy) {
            if (player_needs_ticks()) continue;
            if (!fifo) break;
            // The sound is over before the device is there: it is waited
            // for within its bound, as it may be the disk writer, which
            // still takes what was rendered.
            if (device_pending) stopped_since = -1;
            // The moment of silence is counted once the writer has taken
            // everything, as a device goes on playing for a moment.
            bool drained = fifo->head.load(std::memory_order_relaxed) ==
                           fifo->tail.load(std::memory_order_acquire);
            if (!drained || device_pending)
                stopped_since = -1;
            else if (stopped_since < 0)
                stopped_since = now;
            else if (now - stopped_since >= idle_close_ns)
                break;
            pthread_mutex_lock(&side_mutex);
            side_waiting.exchange(1, std::memory_order_acq_rel);
            if (!player_needs_ticks() && !shutting_down.load(std::memory_order_acquire))
                wait_on_condition_until(now + capture_poll_ns);
            side_waiting.store(0, std::memory_order_relaxed);
            pthread_mutex_unlock(&side_mutex);
            continue;
        }
        stopped_since = -1;
        uint64_t next = audio_renderer.timeline_active
                            ? audio_renderer.next_tick
                            : audio_renderer.sample + audio_renderer.fade_samples;
        sleep_until(base_ns + nanoseconds_for(next - base_sample, rate));
    }
    if (!asked) return;
    pthread_mutex_lock(&side_mutex);
    set_open_wanted(false);
    pthread_mutex_unlock(&side_mutex);
}

// The device thread: opens a device when the clock thread asks for one and
// closes it when it is let go. SDL2 is started for each sound and ended
// once it is over: some of its drivers keep threads that wake many times a
// second (ALSA's device watch does, ten times), and nothing may wake while
// nothing plays.
void* run_device_side(void*)
{
    pthread_setname_np(pthread_self(), "zov-device");
    pthread_mutex_lock(&side_mutex);
    for (;;) {
        while (!device_side.open_wanted && !shutting_down.load(std::memory_order_acquire))
            pthread_cond_wait(&side_condition, &side_mutex);
        if (!device_side.open_wanted) break;
        device_side.state = DeviceState::opening;
        pthread_mutex_unlock(&side_mutex);

        AudioDriverKind kind = start_audio_library();
        AudioFormat format;
        bool opened =
            kind != AudioDriverKind::none &&
            open_audio_device(
                timeline_sample_rate,
                kind == AudioDriverKind::capture ? preferred_buffer_samples : device_buffer_samples,
                kind == AudioDriverKind::capture ? fill_from_capture : fill_from_renderer, format);
        if (opened) resume_audio_device();

        pthread_mutex_lock(&side_mutex);
        device_side.kind = opened ? kind : AudioDriverKind::none;
        device_side.state = opened ? DeviceState::open : DeviceState::failed;
        pthread_cond_broadcast(&side_condition);
        while (device_side.open_wanted)
            pthread_cond_wait(&side_condition, &side_mutex);
        device_side.state = DeviceState::closing;
        pthread_mutex_unlock(&side_mutex);

        close_audio_device();
        stop_audio_library();

        pthread_mutex_lock(&side_mutex);
        device_side.state = DeviceState::closed;
        pthread_cond_broadcast(&side_condition);
    }
    device_side.finished = true;
    pthread_cond_broadcast(&side_condition);
    pthread_mutex_unlock(&side_mutex);
    return nullptr;
}

// Sleeps on the condition until the player needs its ticks; false at the
// end of the program.
bool wait_for_work()
{
    pthread_mutex_lock(&side_mutex);
    side_idle = true;
    pthread_cond_broadcast(&side_condition);
    for (;;) {
        if (shutting_down.load(std::memory_order_acquire)) break;
        // A stop asked for while nothing plays needs no timeline.
        take_player_requests();
        if (player_needs_ticks()) break;
        side_waiting.exchange(1, std::memory_order_acq_rel);
        if (!player_needs_ticks() && !shutting_down.load(std::memory_order_acquire))
            pthread_cond_wait(&side_condition, &side_mutex);
        side_waiting.store(0, std::memory_order_relaxed);
    }
    side_idle = false;
    bool go_on = !shutting_down.load(std::memory_order_acquire);
    pthread_mutex_unlock(&side_mutex);
    return go_on;
}

void* run_audio_side(void*)
{
    pthread_setname_np(pthread_self(), "zov-audio");
    while (wait_for_work())
        run_sound();
    pthread_mutex_lock(&side_mutex);
    side_finished = true;
    pthread_cond_broadcast(&side_condition);
    pthread_mutex_unlock(&side_mutex);
    return nullptr;
}

// The timeline kept by the program's own thread, where there is no audio
// side: each tick is run when a look at the player finds it due, so the
// waits block in the program's one wait until the next tick they need.
struct ProgramClock {
    bool active = false;
    int64_t origin_ns = 0; // when tick 0 fell
    uint64_t ticks_run = 0;
};

ProgramClock program_clock;
// Read by the player's step on the audio side too; set once, by the program.
std::atomic<bool> timeline_kept_by_program{false};

constexpr int64_t nanoseconds_per_millisecond = 1'000'000;

// When tick k of the program clock's timeline falls.
int64_t program_tick_ns(uint64_t tick)
{
    uint64_t cycles = tick * tone_tick_cycles;
    uint64_t seconds = cycles / timer_clock_hz;
    uint64_t rest = cycles % timer_clock_hz;
    return program_clock.origin_ns + int64_t(seconds) * nanoseconds_per_second +
           int64_t((rest * nanoseconds_per_second + timer_clock_hz - 1) / timer_clock_hz);
}

// Ticks of the timeline that have fallen by now, tick 0 included.
uint64_t program_ticks_due(int64_t now)
{
    int64_t elapsed = now - program_clock.origin_ns;
    if (elapsed < 0) return 0;
    uint64_t seconds = uint64_t(elapsed / nanoseconds_per_second);
    uint64_t rest = uint64_t(elapsed % nanoseconds_per_second);
    uint64_t cycles = seconds * timer_clock_hz + rest * timer_clock_hz / nanoseconds_per_second;
    return cycles / tone_tick_cycles + 1;
}

void keep_timeline_on_program_clock(bool keep)
{
    timeline_kept_by_program.store(keep, std::memory_order_relaxed);
    if (keep) keep_program_clock();
}

} // namespace

bool timeline_on_program_clock()
{
    return timeline_kept_by_program.load(std::memory_order_relaxed);
}

ProgramClockStep keep_program_clock()
{
    ProgramClockStep step;
    ProgramClock& clock = program_clock;
    int64_t now = now_ns();
    if (!clock.active) {
        if (!take_player_requests()) return step;
        clock = {true, now, 0};
    }
    uint64_t due = program_ticks_due(now);
    while (clock.active && clock.ticks_run < due) {
        on_tone_tick();
        ++clock.ticks_run;
        step.moved = true;
        if (!tone_player.running.load(std::memory_order_relaxed)) clock.active = false;
    }
    if (!clock.active) return step;
    // The waits look for the record before last tick (nearly idle) and for
    // the take of the next record.
    uint16_t left = tone_player.ticks_left.load(std::memory_order_relaxed);
    uint64_t wanted = clock.ticks_run + (left >= 2 ? left - 2 : 0);
    int64_t until = program_tick_ns(wanted) - now;
    step.timeout_ms =
        until <= 0 ? 0
                   : int((until + nanoseconds_per_millisecond - 1) / nanoseconds_per_millisecond);
    return step;
}

void use_audio_device(bool use)
{
    keep_timeline_on_program_clock(!use);
}

void start_sound_output()
{
    if (side_started || timeline_on_program_clock()) return;
    reset_renderer(audio_renderer, timeline_sample_rate);
    // Taken once and kept for the life of the process, so that a writer
    // thread can never outlive it; without it a capture is not offered.
    if (!capture.samples) capture.samples = new (std::nothrow) float[capture_fifo_samples];
    // The audio threads (SDL's among them, which inherit the mask) take no
    // asynchronous signals: those stay with the program's thread. A fault
    // is raised on the thread that causes it and cannot be held back, so
    // those signals stay open and a crash here reaches the crash handler.
    sigset_t asynchronous;
    sigset_t previous;
    sigfillset(&asynchronous);
    for (int fault : synchronous_fault_signals)
        sigdelset(&asynchronous, fault);
    pthread_sigmask(SIG_BLOCK, &asynchronous, &previous);
    // Without a device thread the clock thread plays silently. The device
    // thread's record is set before the clock thread that reads it exists.
    device_side.started =
        pthread_create(&device_side.thread, nullptr, run_device_side, nullptr) == 0;
    int result = pthread_create(&side_thread, nullptr, run_audio_side, nullptr);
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
    int64_t deadline = now_ns() + shut_down_wait_ns;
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
