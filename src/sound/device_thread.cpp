// The device thread and the device's callback. The thread loads SDL2 and
// opens the device when a sound asks for one, keeps it for a sound that
// asks before it has closed, and closes it once no sound wants it; the
// callback plays what the clock thread hands it: silence, the backlog or
// the renderer.
#include "sound/audio_side.h"

#include <algorithm>
#include <cstring>
#include <pthread.h>

namespace {

// 10 ms buffers for SDL's disk writer: at this size it paces itself close
// to the real rate. A device (a sound server's stream above all) gets
// 43 ms, which a loaded machine still fills in time.
constexpr uint32_t preferred_buffer_samples = 480;
constexpr uint32_t device_buffer_samples = 2048;
// A device that has samples to take and takes none this long is taken as
// lost. A stream that has only just started gets longer: a sound server
// may take its first buffer and then hold the stream for over a second
// before it plays (a suspended or waking sink).
constexpr int64_t stall_ns = 500'000'000;
constexpr int64_t start_up_stall_ns = 3'000'000'000;
constexpr uint32_t flowing_fills = 20;
// Silence a freshly opened device plays first: sound servers lose the
// first few milliseconds of a new stream.
constexpr uint32_t preroll_divisor = 50; // 1/50 s
constexpr int64_t release_retry_ns = 1'000'000;

std::atomic<bool> in_device_fill{false};
std::atomic<uint32_t> device_fills{0};
std::atomic<uint32_t> preroll_left{0};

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

} // namespace

DeviceSide device_side;
std::atomic<DeviceSource> device_source{DeviceSource::silence};
std::atomic<int64_t> last_fill_ns{0};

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

bool device_stalled(int64_t now)
{
    int64_t limit =
        device_fills.load(std::memory_order_relaxed) < flowing_fills ? start_up_stall_ns : stall_ns;
    return now - last_fill_ns.load(std::memory_order_relaxed) > limit;
}

void set_open_wanted(bool wanted)
{
    device_side.open_wanted = wanted;
    pthread_cond_broadcast(&side_condition);
}

void* run_device_thread(void*)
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
