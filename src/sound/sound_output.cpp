// The audio side: one thread of the program's own that loads SDL2, opens
// the device when a sound starts and closes it once the player has been
// stopped for a moment, and keeps the tone timeline on a clock of its own
// when there is no device (or SDL's disk writer, which keeps no time).
//
// Whoever drives the timeline (the device's callback or this thread) runs
// the one renderer; it changes hands only through the two atomics of
// release_renderer, never under a lock.
#include "sound/sound_internal.h"

#include "host/host.h"
#include "runtime/runtime.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr uint32_t preferred_sample_rate = 48000;
// 10 ms buffers; at this size SDL's disk writer paces itself close to the
// real rate, too.
constexpr uint32_t preferred_buffer_samples = 480;
// The sample rate of the timeline kept without a device.
constexpr uint32_t clock_sample_rate = 48000;
constexpr int64_t nanoseconds_per_second = 1'000'000'000;
// Stopped this long, the player gives its device back.
constexpr int64_t idle_close_ns = 500'000'000;
constexpr int64_t supervise_ns = 100'000'000;
// A device that has not asked for samples this long is taken as lost; one
// that is only waking up (a Bluetooth headset, a suspended sink) gets longer
// before its samples flow.
constexpr int64_t stall_ns = 500'000'000;
constexpr int64_t start_up_stall_ns = 3'000'000'000;
constexpr uint32_t flowing_fills = 20;
// Silence given to a freshly opened device before the timeline starts: sound
// servers lose the first few milliseconds of a new stream.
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

ToneRenderer audio_renderer;
std::atomic<bool> device_owns_renderer{false};
std::atomic<bool> in_device_fill{false};
std::atomic<int64_t> last_fill_ns{0};
std::atomic<uint32_t> fills_since_open{0};
std::atomic<int64_t> preroll_left{0};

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
    if (device_owns_renderer.load(std::memory_order_seq_cst)) {
        int64_t preroll = preroll_left.load(std::memory_order_relaxed);
        if (preroll > 0) {
            std::memset(samples, 0, size_t(count) * sizeof(float));
            preroll_left.store(preroll - count, std::memory_order_relaxed);
        } else {
            render_tones(audio_renderer, samples, size_t(count));
        }
        last_fill_ns.store(now_ns(), std::memory_order_relaxed);
        fills_since_open.fetch_add(1, std::memory_order_relaxed);
    } else {
        std::memset(samples, 0, size_t(count) * sizeof(float));
    }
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

// Runs the renderer on CLOCK_MONOTONIC from base_ns, where the timeline
// stood at base_sample, waking at each tone tick's absolute deadline. Ends
// when the player has stopped (with a capture, once it has been stopped for
// a moment after the writer has taken everything).
void run_clock_session(CaptureFifo* fifo, int64_t base_ns, uint64_t base_sample)
{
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
            if (fifo) let_writer_finish(*fifo, rate);
            return;
        }
        bool busy = renderer_busy(audio_renderer);
        if (fifo) fifo->producer_idle.store(!busy, std::memory_order_release);
        if (!busy) {
            if (player_needs_ticks()) continue;
            if (!fifo) return;
            // The moment of silence is counted once the writer has taken
            // everything, as a device goes on playing for a moment.
            bool drained = fifo->head.load(std::memory_order_relaxed) ==
                           fifo->tail.load(std::memory_order_acquire);
            if (!drained)
                stopped_since = -1;
            else if (stopped_since < 0)
                stopped_since = now;
            else if (now - stopped_since >= idle_close_ns)
                return;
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
}

// Plays through a real device: its callback drives the timeline on the
// device's sample clock while this thread looks in now and then, to give the
// device back once the player has been stopped for a moment, or to carry the
// timeline on by the clock when the device is lost.
bool run_device_session()
{
    AudioFormat format;
    if (!open_audio_device(preferred_sample_rate, preferred_buffer_samples, fill_from_renderer,
                           format))
        return false;
    if (!renderer_busy(audio_renderer)) reset_renderer(audio_renderer, format.sample_rate);
    last_fill_ns.store(now_ns(), std::memory_order_relaxed);
    fills_since_open.store(0, std::memory_order_relaxed);
    preroll_left.store(format.sample_rate / preroll_divisor, std::memory_order_relaxed);
    device_owns_renderer.store(true, std::memory_order_seq_cst);
    resume_audio_device();

    int64_t stopped_since = -1;
    bool lost = false;
    pthread_mutex_lock(&side_mutex);
    while (!shutting_down.load(std::memory_order_acquire)) {
        wait_on_condition_until(now_ns() + supervise_ns);
        if (shutting_down.load(std::memory_order_acquire)) break;
        int64_t now = now_ns();
        bool needed = player_needs_ticks();
        int64_t limit = fills_since_open.load(std::memory_order_relaxed) < flowing_fills
                            ? start_up_stall_ns
                            : stall_ns;
        bool stalled = needed && now - last_fill_ns.load(std::memory_order_relaxed) > limit;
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
    if (lost) {
        run_clock_session(nullptr, last_fill_ns.load(std::memory_order_relaxed),
                          audio_renderer.sample);
    }
    device_owns_renderer.store(false, std::memory_order_seq_cst);
    close_audio_device();
    return true;
}

// Plays into SDL's disk writer: the clock thread keeps the timeline and
// renders, the writer takes the samples through the fifo.
bool run_capture_session()
{
    if (!capture.samples) capture.samples = new float[capture_fifo_samples];
    capture.head.store(0, std::memory_order_relaxed);
    capture.tail.store(0, std::memory_order_relaxed);
    capture.producer_idle.store(true, std::memory_order_relaxed);
    capture.draining = false;
    AudioFormat format;
    if (!open_audio_device(preferred_sample_rate, preferred_buffer_samples, fill_from_capture,
                           format))
        return false;
    capture.cushion = format.sample_rate / capture_cushion_divisor;
    if (!renderer_busy(audio_renderer)) reset_renderer(audio_renderer, format.sample_rate);
    resume_audio_device();
    run_clock_session(&capture, now_ns(), audio_renderer.sample);
    close_audio_device();
    return true;
}

void run_plain_clock_session()
{
    if (!renderer_busy(audio_renderer)) reset_renderer(audio_renderer, clock_sample_rate);
    run_clock_session(nullptr, now_ns(), audio_renderer.sample);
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

// SDL2 is started for each sound and ended once it is over: some of its
// drivers keep threads that wake many times a second (ALSA's device watch
// does, ten times), and nothing may wake while nothing plays.
void* run_audio_side(void*)
{
    pthread_setname_np(pthread_self(), "zov-audio");
    while (wait_for_work()) {
        AudioDriverKind kind = start_audio_library();
        bool played = (kind == AudioDriverKind::device && run_device_session()) ||
                      (kind == AudioDriverKind::capture && run_capture_session());
        stop_audio_library();
        if (!played) run_plain_clock_session();
    }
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
    reset_renderer(audio_renderer, clock_sample_rate);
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
    int result = pthread_create(&side_thread, nullptr, run_audio_side, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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
    int64_t deadline = now_ns() + shut_down_wait_ns;
    while (!side_finished && wait_on_condition_until(deadline)) {
    }
    bool finished = side_finished;
    pthread_mutex_unlock(&side_mutex);
    if (!finished) {
        // Stuck in the audio library (a hung sound server): the program
        // ends without it; it renders nothing more.
        pthread_detach(side_thread);
        return;
    }
    pthread_join(side_thread, nullptr);
    side_started = false;
    side_finished = false;
    shutting_down.store(false, std::memory_order_release);
}

bool wait_for_sound_output_idle(int timeout_ms)
{
    if (!side_started) return true;
    int64_t deadline = now_ns() + int64_t(timeout_ms) * 1'000'000;
    pthread_mutex_lock(&side_mutex);
    while (!side_finished && !(side_idle && !player_needs_ticks()) &&
           wait_on_condition_until(deadline)) {
    }
    bool idle = side_finished || (side_idle && !player_needs_ticks());
    pthread_mutex_unlock(&side_mutex);
    return idle;
}
