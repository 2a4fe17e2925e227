// The audio side: two threads of the program's own. The clock thread keeps
// the tone timeline on the monotonic clock from the moment a sound starts;
// the device thread meanwhile loads SDL2 and opens the device, and closes
// it once the player has been stopped for a moment. Until the device has
// taken everything, the clock thread renders the sound into a backlog that
// the device plays from the sound's first sample, however long the device
// or its sound server takes to start; once the backlog is played out the
// device is handed the timeline and drives it on its own sample clock, so
// the next sound reaches it at once. No wait of the program ever depends on
// a device or a sound server: a device that does not open in time is given
// up for that sound, and one that stops taking samples is dropped. SDL's
// disk writer, which keeps no time, takes the backlog for as long as it is
// open.
//
// Whoever drives the timeline (the device's callback or the clock thread)
// runs the one renderer; what the callback plays changes hands only through
// the two atomics of release_device_source, never under a lock.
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
// A device that has samples to take and takes none this long is taken as
// lost. A stream that has only just started gets longer: a sound server
// may take its first buffer and then hold the stream for over a second
// before it plays (a suspended or waking sink).
constexpr int64_t stall_ns = 500'000'000;
constexpr int64_t start_up_stall_ns = 3'000'000'000;
constexpr uint32_t flowing_fills = 20;
// A device that has not opened this soon after its sound started is given
// up for that sound, which goes on silent.
constexpr int64_t device_ready_ns = 500'000'000;
// Silence a freshly opened device plays first: sound servers lose the
// first few milliseconds of a new stream.
constexpr uint32_t preroll_divisor = 50; // 1/50 s
// How often the clock thread looks at a backlog the device is taking.
constexpr int64_t backlog_poll_ns = 20'000'000;
// At the end of the program the device is given this long to take what is
// in its backlog; the program waits for the audio side that long and a
// second more.
constexpr int64_t end_drain_limit_ns = 3'000'000'000;
constexpr int64_t shut_down_wait_ns = 1'000'000'000;
constexpr int64_t release_retry_ns = 1'000'000;
constexpr size_t render_chunk_samples = 1024;
constexpr uint32_t backlog_capacity = 1u << 18; // 5.4 s at 48 kHz
// The device starts on its backlog once this much is in, so that taking a
// few buffers at once never runs it dry: half a second for the disk writer,
// whose clock thread may then be held up that long without a gap, and two
// buffers for a device.
constexpr uint32_t capture_cushion_divisor = 2;
constexpr uint32_t device_cushion_buffers = 2;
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

DeviceSide device_side;

ToneRenderer audio_renderer;

// What the device's callback plays. The clock thread hands the callback
// the backlog or the renderer and takes them back; the callback only reads.
enum class DeviceSource : uint8_t { silence, backlog, renderer };

std::atomic<DeviceSource> device_source{DeviceSource::silence};
std::atomic<bool> in_device_fill{false};
std::atomic<int64_t> last_fill_ns{0};
std::atomic<uint32_t> device_fills{0};
std::atomic<uint32_t> preroll_left{0};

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

Backlog backlog;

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

/* The backlog. */

uint32_t backlog_left()
{
    return backlog.head.load(std::memory_order_relaxed) -
           backlog.tail.load(std::memory_order_acquire);
}

// Only while the callback does not play the backlog.
void reset_backlog()
{
    backlog.head.store(0, std::memory_order_relaxed);
    backlog.tail.store(0, std::memory_order_relaxed);
    backlog.producer_idle.store(true, std::memory_order_relaxed);
    backlog.draining = false;
}

void push_backlog(const float* samples, size_t count)
{
    uint32_t head = backlog.head.load(std::memory_order_relaxed);
    uint32_t used = head - backlog.tail.load(std::memory_order_acquire);
    size_t room = std::min<size_t>(count, backlog_capacity - used);
    for (size_t index = 0; index < room; ++index)
        backlog.samples[(head + index) % backlog_capacity] = samples ? samples[index] : 0.0f;
    backlog.head.store(head + uint32_t(room), std::memory_order_release);
}

// The callback's side: once a cushion has gathered (or the sound is over)
// it takes the backlog as it is, never padding it inside a sound.
void take_backlog(float* samples, size_t count)
{
    bool producer_idle = backlog.producer_idle.load(std::memory_order_acquire);
    uint32_t tail = backlog.tail.load(std::memory_order_relaxed);
    uint32_t available = backlog.head.load(std::memory_order_acquire) - tail;
    if (!backlog.draining) {
        if (available < backlog.cushion && !(producer_idle && available > 0)) {
            std::memset(samples, 0, count * sizeof(float));
            return;
        }
        backlog.draining = true;
    }
    uint32_t taken = uint32_t(std::min<size_t>(available, count));
    for (uint32_t index = 0; index < taken; ++index)
        samples[index] = backlog.samples[(tail + index) % backlog_capacity];
    std::memset(samples + taken, 0, (count - taken) * sizeof(float));
    backlog.tail.store(tail + taken, std::memory_order_release);
    if (taken < count) backlog.draining = false;
}

bool has_sound(const float* samples, size_t count)
{
    return std::any_of(samples, samples + count, [](float sample) { return sample != 0.0f; });
}

/* The device's callback and what it plays. */

void fill_device(float* samples, int count)
{
    in_device_fill.store(true, std::memory_order_seq_cst);
    size_t total = size_t(count);
    uint32_t preroll = preroll_left.load(std::memory_order_relaxed);
    size_t silent = std::min<size_t>(total, preroll);
    std::memset(samples, 0, silent * sizeof(float));
    preroll_left.store(preroll - uint32_t(silent), std::memory_order_relaxed);
    float* rest = samples + silent;
    size_t left = total - silent;
    switch (device_source.load(std::memory_order_seq_cst)) {
    case DeviceSource::renderer:
        if (left > 0) render_tones(audio_renderer, rest, left);
        break;
    case DeviceSource::backlog:
        take_backlog(rest, left);
        break;
    case DeviceSource::silence:
        std::memset(rest, 0, left * sizeof(float));
        break;
    }
    last_fill_ns.store(now_ns(), std::memory_order_relaxed);
    device_fills.fetch_add(1, std::memory_order_relaxed);
    in_device_fill.store(false, std::memory_order_release);
}

// Leaves the callback playing silence, so that the clock thread may use
// the renderer and the backlog again. A fill that is running is let finish.
void release_device_source()
{
    DeviceSource given = device_source.load(std::memory_order_relaxed);
    for (;;) {
        device_source.store(DeviceSource::silence, std::memory_order_seq_cst);
        if (!in_device_fill.load(std::memory_order_seq_cst)) return;
        device_source.store(given, std::memory_order_seq_cst);
        sleep_until(now_ns() + release_retry_ns);
    }
}

// Whether a device that was given samples to take has stopped taking them.
bool device_stalled(int64_t now)
{
    int64_t limit =
        device_fills.load(std::memory_order_relaxed) < flowing_fills ? start_up_stall_ns : stall_ns;
    return now - last_fill_ns.load(std::memory_order_relaxed) > limit;
}

/* The device thread. */

// With side_mutex held.
void set_open_wanted(bool wanted)
{
    device_side.open_wanted = wanted;
    pthread_cond_broadcast(&side_condition);
}

// With side_mutex held, released while the library works: SDL2 is started
// for each sound and ended once it is over, since some of its drivers keep
// threads that wake many times a second (ALSA's device watch does, ten
// times), and nothing may wake while nothing plays.
void open_device()
{
    device_side.serving = device_side.requests;
    device_side.state = DeviceState::opening;
    pthread_mutex_unlock(&side_mutex);

    AudioDriverKind kind = start_audio_library();
    bool capture = kind == AudioDriverKind::capture;
    AudioFormat format;
    preroll_left.store(capture ? 0 : timeline_sample_rate / preroll_divisor,
                       std::memory_order_relaxed);
    device_fills.store(0, std::memory_order_relaxed);
    last_fill_ns.store(now_ns(), std::memory_order_relaxed);
    bool opened = kind != AudioDriverKind::none &&
                  open_audio_device(timeline_sample_rate,
                                    capture ? preferred_buffer_samples : device_buffer_samples,
                                    fill_device, format);
    if (opened) {
        last_fill_ns.store(now_ns(), std::memory_order_relaxed);
        resume_audio_device();
    }

    pthread_mutex_lock(&side_mutex);
    device_side.given_up = false;
    device_side.kind = opened ? kind : AudioDriverKind::none;
    device_side.buffer_samples = opened ? format.buffer_samples : 0;
    device_side.state = opened ? DeviceState::open : DeviceState::failed;
    pthread_cond_broadcast(&side_condition);
}

// With side_mutex held: until no sound wants the device. A sound that asks
// while it is still open keeps it; one that asks after a failed open has
// it opened again.
void keep_device_while_wanted()
{
    for (;;) {
        if (!device_side.open_wanted) return;
        if (device_side.serving != device_side.requests) {
            if (device_side.state == DeviceState::failed) return;
            device_side.serving = device_side.requests;
            pthread_cond_broadcast(&side_condition);
        }
        pthread_cond_wait(&side_condition, &side_mutex);
    }
}

// With side_mutex held, released while the library works.
void close_device()
{
    device_side.state = DeviceState::closing;
    pthread_mutex_unlock(&side_mutex);
    close_audio_device();
    stop_audio_library();
    pthread_mutex_lock(&side_mutex);
    device_side.state = DeviceState::closed;
    pthread_cond_broadcast(&side_condition);
}

void* run_device_side(void*)
{
    pthread_setname_np(pthread_self(), "zov-device");
    pthread_mutex_lock(&side_mutex);
    for (;;) {
        while (!device_side.open_wanted && !shutting_down.load(std::memory_order_acquire))
            pthread_cond_wait(&side_condition, &side_mutex);
        if (!device_side.open_wanted) break;
        open_device();
        keep_device_while_wanted();
        close_device();
    }
    device_side.finished = true;
    pthread_cond_broadcast(&side_condition);
    pthread_mutex_unlock(&side_mutex);
    return nullptr;
}

/* One sound on the clock thread. */

// How the sound reaches a device: not at all, into the backlog while the
// device opens, or through the backlog the device takes.
enum class DevicePath : uint8_t { none, pending, playing };

struct ClockSound {
    int64_t base_ns = 0; // when the timeline stood at base_sample
    uint64_t base_sample = 0;
    DevicePath path = DevicePath::none;
    uint64_t request = 0;
    AudioDriverKind kind = AudioDriverKind::none;
    uint64_t backlog_end = 0; // the timeline's sample at the backlog's head
    int64_t stopped_since = -1;
};

// Starts the timeline where it stands and asks for a device, when there is
// a device thread and somewhere to keep the sound until the device opens.
ClockSound begin_sound()
{
    ClockSound sound;
    sound.base_ns = now_ns();
    if (!renderer_busy(audio_renderer)) reset_renderer(audio_renderer, timeline_sample_rate);
    sound.base_sample = audio_renderer.sample;
    sound.backlog_end = sound.base_sample;
    if (!backlog.samples) return sound;
    pthread_mutex_lock(&side_mutex);
    if (device_side.started) {
        reset_backlog();
        sound.request = ++device_side.requests;
        sound.path = DevicePath::pending;
        set_open_wanted(true);
    }
    pthread_mutex_unlock(&side_mutex);
    return sound;
}

// Lets the device go: the callback plays silence and the device thread
// closes it, unless the next sound asks for it first.
void let_device_go(ClockSound& sound)
{
    if (sound.path == DevicePath::none) return;
    if (sound.path == DevicePath::playing) release_device_source();
    sound.path = DevicePath::none;
    pthread_mutex_lock(&side_mutex);
    set_open_wanted(false);
    pthread_mutex_unlock(&side_mutex);
}

// Appends rendered samples that start at the timeline's sample `first`.
// Silence that was not kept while nothing played is put back first while
// the device is still behind, so that sounds keep their distance.
void append_to_backlog(ClockSound& sound, uint64_t first, const float* samples, size_t count)
{
    if (first > sound.backlog_end && backlog_left() > 0)
        push_backlog(nullptr,
                     size_t(std::min<uint64_t>(first - sound.backlog_end, backlog_capacity)));
    push_backlog(samples, count);
    sound.backlog_end = first + count;
}

// Runs the renderer up to the present; while a device may take the sound,
// what it renders goes into the backlog.
void render_until_now(ClockSound& sound, int64_t now)
{
    float chunk[render_chunk_samples];
    uint32_t rate = audio_renderer.sample_rate;
    uint64_t target = sound.base_sample + samples_after(now - sound.base_ns, rate);
    for (;;) {
        render_tones(audio_renderer, nullptr, 0);
        if (audio_renderer.sample >= target) break;
        bool keep = sound.path != DevicePath::none;
        bool busy = renderer_busy(audio_renderer);
        uint64_t first = audio_renderer.sample;
        size_t count = size_t(std::min<uint64_t>(render_chunk_samples, target - first));
        render_tones(audio_renderer, keep ? chunk : nullptr, count);
        if (keep && (busy || renderer_busy(audio_renderer) || has_sound(chunk, count)))
            append_to_backlog(sound, first, chunk, count);
    }
    if (sound.path != DevicePath::none)
        backlog.producer_idle.store(!renderer_busy(audio_renderer), std::memory_order_release);
}

// While the device opens: once it is open it takes the backlog from the
// sound's start; failed, or not open in time, it is given up for this sound.
void follow_device_opening(ClockSound& sound, int64_t now)
{
    pthread_mutex_lock(&side_mutex);
    bool mine = device_side.serving == sound.request;
    DeviceState state = mine ? device_side.state : DeviceState::opening;
    bool late = now - sound.base_ns > device_ready_ns;
    if (late && state == DeviceState::opening) device_side.given_up = true;
    uint32_t buffer = device_side.buffer_samples;
    sound.kind = device_side.kind;
    pthread_mutex_unlock(&side_mutex);
    if (state == DeviceState::open) {
        backlog.cushion = sound.kind == AudioDriverKind::capture
                              ? timeline_sample_rate / capture_cushion_divisor
                              : device_cushion_buffers * buffer;
        device_source.store(DeviceSource::backlog, std::memory_order_seq_cst);
        sound.path = DevicePath::playing;
    } else if (state == DeviceState::failed || late) {
        let_device_go(sound);
    }
}

// Gives the renderer to the device and looks in now and then, to take it
// back once the player has been stopped for a moment, or when the device is
// lost; true when it was lost (the clock then carries the timeline on).
bool let_device_drive()
{
    device_source.store(DeviceSource::renderer, std::memory_order_seq_cst);
    int64_t stopped_since = -1;
    bool lost = false;
    pthread_mutex_lock(&side_mutex);
    while (!shutting_down.load(std::memory_order_acquire)) {
        wait_on_condition_until(now_ns() + supervise_ns);
        if (shutting_down.load(std::memory_order_acquire)) break;
        int64_t now = now_ns();
        bool needed = player_needs_ticks();
        if (audio_device_failed() || (needed && device_stalled(now))) {
            lost = true;
            break;
        }
        if (needed) {
            stopped_since = -1;
            continue;
        }
        if (stopped_since < 0) stopped_since = now;
        if (now - stopped_since < idle_close_ns) continue;
        release_device_source();
        if (!player_needs_ticks()) break;
        device_source.store(DeviceSource::renderer, std::memory_order_seq_cst);
        stopped_since = -1;
    }
    pthread_mutex_unlock(&side_mutex);
    release_device_source();
    return lost;
}

// With the backlog played out and nothing sounding, a device takes the
// timeline itself; false when the sound is over, true when the device was
// lost and the clock carries the timeline on.
bool hand_over_to_device(ClockSound& sound)
{
    bool lost = let_device_drive();
    let_device_go(sound);
    sound.base_ns = last_fill_ns.load(std::memory_order_relaxed);
    sound.base_sample = audio_renderer.sample;
    return lost;
}

// Sleeps until the moment the next look is due, or a request (a new sound,
// the end of the program) wakes the clock thread.
void wait_for_request_until(int64_t deadline_ns)
{
    pthread_mutex_lock(&side_mutex);
    side_waiting.exchange(1, std::memory_order_acq_rel);
    if (!player_needs_ticks() && !shutting_down.load(std::memory_order_acquire))
        wait_on_condition_until(deadline_ns);
    side_waiting.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&side_mutex);
}

// Nothing sounds and nothing is asked for: whether the sound is over yet.
// A device still opening is waited for within its bound, one still taking
// the backlog until it has played it out, and the disk writer, which keeps
// no time, for a moment after that, as a device goes on playing.
bool sound_goes_on_after_silence(ClockSound& sound, int64_t now)
{
    if (sound.path == DevicePath::none) return false;
    if (sound.path == DevicePath::pending) {
        wait_for_request_until(sound.base_ns + device_ready_ns + 1);
        return true;
    }
    if (backlog_left() > 0)
        sound.stopped_since = -1;
    else if (sound.stopped_since < 0)
        sound.stopped_since = now;
    else if (now - sound.stopped_since >= idle_close_ns)
        return false;
    wait_for_request_until(now + backlog_poll_ns);
    return true;
}

// At the end of the program the device still gets what was rendered before
// the stop, within a bound, and the time to play what it has taken.
void drain_backlog_at_end(const ClockSound& sound)
{
    if (sound.path != DevicePath::playing) return;
    backlog.producer_idle.store(true, std::memory_order_release);
    int64_t deadline = now_ns() + end_drain_limit_ns;
    for (int64_t now = now_ns(); backlog_left() > 0; now = now_ns()) {
        if (now >= deadline || device_stalled(now) || audio_device_failed()) return;
        sleep_until(now + backlog_poll_ns);
    }
    pthread_mutex_lock(&side_mutex);
    uint32_t buffer = device_side.buffer_samples;
    pthread_mutex_unlock(&side_mutex);
    sleep_until(now_ns() + nanoseconds_for(2 * uint64_t(buffer), timeline_sample_rate));
}

// One sound on the clock thread: the renderer runs on CLOCK_MONOTONIC from
// the start, waking at each tone tick's absolute deadline, while the device
// opens and takes the backlog; a device that has played it out takes the
// timeline over. Ends when the player has stopped and the device is let go.
void run_sound()
{
    ClockSound sound = begin_sound();
    for (;;) {
        int64_t now = now_ns();
        render_until_now(sound, now);
        if (shutting_down.load(std::memory_order_acquire)) {
            drain_backlog_at_end(sound);
            break;
        }
        if (sound.path == DevicePath::pending) follow_device_opening(sound, now);
        bool busy = renderer_busy(audio_renderer) || player_needs_ticks();
        if (sound.path == DevicePath::playing) {
            if (device_stalled(now) && backlog_left() > 0) {
                let_device_go(sound);
            } else if (audio_device_failed()) {
                let_device_go(sound);
            } else if (!busy && sound.kind == AudioDriverKind::device && backlog_left() == 0) {
                if (!hand_over_to_device(sound)) break;
                continue;
            }
        }
        if (!busy) {
            if (!sound_goes_on_after_silence(sound, now)) break;
            continue;
        }
        sound.stopped_since = -1;
        uint64_t next = audio_renderer.timeline_active
                            ? audio_renderer.next_tick
                            : audio_renderer.sample + audio_renderer.fade_samples;
        sleep_until(sound.base_ns +
                    nanoseconds_for(next - sound.base_sample, audio_renderer.sample_rate));
    }
    let_device_go(sound);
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
    // Taken once and kept for the life of the process, so that a device
    // thread can never outlive it; without it no device is opened.
    if (!backlog.samples) backlog.samples = new (std::nothrow) float[backlog_capacity];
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
