// Benchmark of the sound path (not a test): the latency from play_tone to
// the first sample of its tone at several device buffer sizes, the cost of
// the audio callback per second of sound, and what the program spends
// while the start-up melody plays and it waits for a key.
//
// Built and run by bench/sound_bench.sh against the program's own library.
#include "runtime/runtime.h"
#include "sound/sound_internal.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t sample_rate = 48000;
constexpr int latency_trials = 200;

int64_t now_ns(clockid_t clock = CLOCK_MONOTONIC)
{
    timespec now;
    clock_gettime(clock, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void sleep_until(int64_t deadline)
{
    timespec at{time_t(deadline / 1'000'000'000), long(deadline % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, size_t(share * double(values.size())));
    return values[index];
}

void wait_on_sound_event()
{
    pollfd descriptor{sound_event_fd(), POLLIN, 0};
    poll(&descriptor, 1, 1000);
    uint64_t count;
    if (read(sound_event_fd(), &count, sizeof count) < 0) {
    }
}

// A device as SDL runs one: a thread that renders a buffer, then sleeps a
// buffer's time, on absolute deadlines. Notes when each buffer was rendered
// and where in it the first sound sample fell.
struct EmulatedDevice {
    uint32_t buffer_samples;
    ToneRenderer renderer;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> first_sound_ns{0}; // when that sample will play
    pthread_t thread;
};

void* run_emulated_device(void* argument)
{
    EmulatedDevice& device = *static_cast<EmulatedDevice*>(argument);
    std::vector<float> buffer(device.buffer_samples);
    int64_t period = int64_t(device.buffer_samples) * 1'000'000'000 / sample_rate;
    int64_t deadline = now_ns();
    while (!device.stop.load()) {
        int64_t rendered_at = now_ns();
        render_tones(device.renderer, buffer.data(), buffer.size());
        if (device.first_sound_ns.load() == 0) {
            auto first = std::find_if(buffer.begin(), buffer.end(), [](float s) { return s != 0; });
            if (first != buffer.end()) {
                // The buffer starts playing when the one before it has
                // played out: a buffer's time after it was asked for.
                int64_t offset = int64_t(first - buffer.begin()) * 1'000'000'000 / sample_rate;
                device.first_sound_ns.store(rendered_at + period + offset);
            }
        }
        deadline += period;
        sleep_until(deadline);
    }
    return nullptr;
}

void measure_latency()
{
    std::printf("\n1. Latency from play_tone to the first sample of its tone\n");
    std::printf("   (the rendering core driven like a device: one buffer rendered per buffer\n"
                "   period, played one period later; %d tones at random moments)\n",
                latency_trials);
    std::printf("   %-8s %-10s %10s %10s %10s %10s\n", "buffer", "(ms)", "p50 ms", "p99 ms",
                "max ms", "bound ms");
    for (uint32_t buffer : {128u, 256u, 480u, 1024u, 2048u}) {
        EmulatedDevice device;
        device.buffer_samples = buffer;
        reset_renderer(device.renderer, sample_rate);
        pthread_create(&device.thread, nullptr, run_emulated_device, &device);
        std::vector<double> latencies;
        srand(buffer);
        for (int trial = 0; trial < latency_trials; ++trial) {
            usleep(useconds_t(2000 + rand() % 20000));
            device.first_sound_ns.store(0);
            int64_t called = now_ns();
            play_tone(1000, 0.125f);
            while (device.first_sound_ns.load() == 0)
                usleep(200);
            latencies.push_back(double(device.first_sound_ns.load() - called) / 1e6);
            while (sound_busy())
                usleep(500);
        }
        device.stop.store(true);
        pthread_join(device.thread, nullptr);
        double period_ms = buffer * 1000.0 / sample_rate;
        std::printf("   %-8u %-10.2f %10.2f %10.2f %10.2f %10.2f\n", buffer, period_ms,
                    percentile(latencies, 0.5), percentile(latencies, 0.99),
                    *std::max_element(latencies.begin(), latencies.end()), 2 * period_ms);
    }
}

void measure_callback_cost()
{
    std::printf("\n2. Audio callback CPU per second of sound (480-sample buffers, 48 kHz)\n");
    std::printf("   %-32s %12s %14s %14s\n", "sound", "seconds", "CPU ms per s", "worst buffer us");
    struct Load {
        const char* name;
        void (*queue)();
    };
    const Load loads[] = {
        {"start-up melody, repeated", [] { play_melody("MBT200O2L04EEFL6EL3EL4D"); }},
        {"refusal sweep, repeated",
         [] {
             for (float frequency = 2000; frequency >= 800; frequency -= 10)
                 queue_tone(1, unsigned(std::nearbyint(22 * (250 / frequency))), int(frequency));
             start_player();
         }},
        {"silence (player stopped)", [] {}},
    };
    for (const Load& load : loads) {
        ToneRenderer renderer;
        reset_renderer(renderer, sample_rate);
        std::vector<float> buffer(480);
        const uint64_t total = 60ull * sample_rate;
        int64_t worst = 0;
        int64_t cpu = 0;
        while (renderer.sample < total) {
            if (!sound_busy()) load.queue();
            int64_t before = now_ns(CLOCK_THREAD_CPUTIME_ID);
            render_tones(renderer, buffer.data(), buffer.size());
            int64_t spent = now_ns(CLOCK_THREAD_CPUTIME_ID) - before;
            cpu += spent;
            worst = std::max(worst, spent);
        }
        stop_sound();
        render_tones(renderer, buffer.data(), buffer.size());
        std::printf("   %-32s %12.0f %14.3f %14.1f\n", load.name, double(total) / sample_rate,
                    double(cpu) / 1e6 / 60.0, double(worst) / 1e3);
    }
}

struct ProcessSample {
    int64_t cpu_ns;
    long wakeups; // voluntary context switches of all threads, ended ones too
};

ProcessSample sample_process()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return {(int64_t(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1'000'000'000 +
                (int64_t(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000,
            usage.ru_nvcsw};
}

// Waits for "a key" on a pipe nobody writes to, as the program's pause does,
// for the given time.
void wait_for_a_key(int milliseconds)
{
    static int pipe_ends[2] = {-1, -1};
    if (pipe_ends[0] < 0 && pipe(pipe_ends) != 0) return;
    int64_t deadline = now_ns() + int64_t(milliseconds) * 1'000'000;
    for (;;) {
        int left = int((deadline - now_ns()) / 1'000'000);
        if (left <= 0) return;
        pollfd descriptors[2] = {{pipe_ends[0], POLLIN, 0}, {sound_event_fd(), POLLIN, 0}};
        poll(descriptors, 2, left);
        uint64_t count;
        if (descriptors[1].revents && read(sound_event_fd(), &count, sizeof count) < 0) {
        }
    }
}

void measure_program_cost()
{
    std::printf("\n3. The program while the start-up melody plays and it waits for a key\n");
    const char* driver = std::getenv("SDL_AUDIODRIVER");
    std::printf("   (the real audio side: SDL2 loaded at run time, SDL_AUDIODRIVER=%s;\n"
                "   without a device the clock thread keeps the timeline)\n",
                driver ? driver : "(unset)");
    std::printf("   %-40s %10s %12s %12s\n", "stretch", "seconds", "CPU % core", "wake-ups/s");
    sound_wait_hook = wait_on_sound_event;
    ProcessSample start = sample_process();
    int64_t started = now_ns();
    play_melody("MBT200O2L04EEFL6EL3EL4D");
    start_sound_output();
    wait_for_a_key(2000);
    ProcessSample melody = sample_process();
    int64_t melody_end = now_ns();
    wait_for_a_key(1000);
    ProcessSample closing = sample_process();
    int64_t closing_end = now_ns();
    wait_for_a_key(10000);
    ProcessSample idle = sample_process();
    int64_t idle_end = now_ns();
    auto row = [](const char* name, ProcessSample from, ProcessSample to, int64_t from_ns,
                  int64_t to_ns) {
        double seconds = double(to_ns - from_ns) / 1e9;
        std::printf("   %-40s %10.2f %12.3f %12.1f\n", name, seconds,
                    100.0 * double(to.cpu_ns - from.cpu_ns) / 1e9 / seconds,
                    double(to.wakeups - from.wakeups) / seconds);
    };
    row("melody (loading SDL2, opening, playing)", start, melody, started, melody_end);
    row("after it, until the device is closed", melody, closing, melody_end, closing_end);
    row("waiting for a key, nothing playing", closing, idle, closing_end, idle_end);
    shut_down_sound();
}

} // namespace

int main(int argc, char** argv)
{
    std::string only = argc > 1 ? argv[1] : "";
    std::printf("zov-net sound benchmark\n");
    playback_mode = PlaybackMode::background;
    if (only.empty() || only == "latency") measure_latency();
    if (only.empty() || only == "callback") measure_callback_cost();
    if (only.empty() || only == "program") measure_program_cost();
    return 0;
}
