// The clock thread: it keeps each sound's timeline on the monotonic clock
// from its first tick. While the device opens it renders the sound into
// the backlog, which the device plays from the sound's first sample however
// long the device or its sound server takes to start; once the backlog is
// played out the device is handed the timeline and drives it on its own
// sample clock, so the next sound reaches it at once. No wait of the
// program ever depends on a device or a sound server: a device that does
// not open in time is given up for that sound, and one that stops taking
// samples is dropped. SDL's disk writer, which keeps no time, takes the
// backlog for as long as it is open.
#include "sound/audio_side.h"

#include <algorithm>
#include <pthread.h>

namespace {

// Stopped this long, the player gives its device back.
constexpr int64_t idle_close_ns = 500'000'000;
constexpr int64_t supervise_ns = 100'000'000;
// A device that has not opened this soon after its sound started is given
// up for that sound, which goes on silent.
constexpr int64_t device_ready_ns = 500'000'000;
// How often the clock thread looks at a backlog the device is taking.
constexpr int64_t backlog_poll_ns = 20'000'000;
constexpr size_t render_chunk_samples = 1024;
// The device starts on its backlog once this much is in, so that taking a
// few buffers at once never runs it dry: half a second for the disk writer,
// whose clock thread may then be held up that long without a gap, and two
// buffers for a device.
constexpr uint32_t capture_cushion_divisor = 2;
constexpr uint32_t device_cushion_buffers = 2;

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
    if (!sample_backlog.samples) return sound;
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
        sample_backlog.producer_idle.store(!renderer_busy(audio_renderer),
                                           std::memory_order_release);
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
        sample_backlog.cushion = sound.kind == AudioDriverKind::capture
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
// the backlog until it has played it out; then a device takes the timeline
// over, and the disk writer, which keeps no time, is kept for a moment, as
// a device goes on playing.
bool sound_goes_on_after_silence(ClockSound& sound, int64_t now)
{
    if (sound.path == DevicePath::none) return false;
    if (sound.path == DevicePath::pending) {
        wait_for_request_until(sound.base_ns + device_ready_ns + 1);
        return true;
    }
    bool played_out = backlog_left() == 0;
    if (played_out && sound.kind == AudioDriverKind::device) return hand_over_to_device(sound);
    if (!played_out)
        sound.stopped_since = -1;
    else if (sound.stopped_since < 0)
        sound.stopped_since = now;
    else if (now - sound.stopped_since >= idle_close_ns)
        return false;
    wait_for_request_until(now + backlog_poll_ns);
    return true;
}

// Whether the device taking the backlog has failed or stopped taking it.
bool device_lost(int64_t now)
{
    return audio_device_failed() || (backlog_left() > 0 && device_stalled(now));
}

// Sleeps until the renderer's next tick, or the next step of a fade.
void sleep_until_next_tick(const ClockSound& sound)
{
    uint64_t next = audio_renderer.timeline_active
                        ? audio_renderer.next_tick
                        : audio_renderer.sample + audio_renderer.fade_samples;
    sleep_until(sound.base_ns +
                nanoseconds_for(next - sound.base_sample, audio_renderer.sample_rate));
}

// At the end of the program the device still gets what was rendered before
// the stop, within a bound, and the time to play what it has taken.
void drain_backlog_at_end(const ClockSound& sound)
{
    if (sound.path != DevicePath::playing) return;
    sample_backlog.producer_idle.store(true, std::memory_order_release);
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
        if (sound.path == DevicePath::playing && device_lost(now)) let_device_go(sound);
        if (renderer_busy(audio_renderer) || player_needs_ticks()) {
            sound.stopped_since = -1;
            sleep_until_next_tick(sound);
        } else if (!sound_goes_on_after_silence(sound, now)) {
            break;
        }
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

} // namespace

void* run_clock_thread(void*)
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
