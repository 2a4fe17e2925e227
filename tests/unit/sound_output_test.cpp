// The real audio path: SDL2 loaded at run time, the audio side thread, the
// clock that keeps the timeline, and SDL's disk writer capturing the samples.
// Everything is measured on the captured samples, never on the wall clock.
#include "sound_capture.h"
#include "sound_test_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace sound_capture;

constexpr int wait_limit_ms = 20000;

// The waits block on the sound event descriptor as the program's do.
int consecutive_timeouts = 0;

void wait_on_sound_event()
{
    pollfd descriptor{sound_event_fd(), POLLIN, 0};
    if (poll(&descriptor, 1, 1000) == 0) {
        if (++consecutive_timeouts * 1000 > wait_limit_ms)
            throw std::runtime_error("the audio side never moved on");
        return;
    }
    consecutive_timeouts = 0;
    uint64_t count;
    if (read(sound_event_fd(), &count, sizeof count) < 0) {
    }
}

class SoundOutputTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL))
            GTEST_SKIP() << "SDL2 is not installed";
        char pattern[] = "/tmp/zov-sound-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        setenv("SDL_AUDIODRIVER", "disk", 1);
        sound_wait_hook = wait_on_sound_event;
        consecutive_timeouts = 0;
        reset_sound_service();
    }
    void TearDown() override
    {
        shut_down_sound();
        reset_sound_service();
        sound_wait_hook = nullptr;
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
        if (!directory.empty()) {
            for (const char* name : {"/melody.raw", "/sweep.raw"})
                std::remove((directory + name).c_str());
            rmdir(directory.c_str());
        }
    }

    // The device is opened afresh for each capture: the disk writer starts
    // its file anew at each opening. Only set while the audio side is idle.
    std::string capture_into(const char* name)
    {
        std::string path = directory + name;
        setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
        return path;
    }

    std::string directory;
};

TEST_F(SoundOutputTest, StartUpMelodyAndRefusalSweepThroughTheDiskWriter)
{
    // The melody is queued before the audio side exists, as at start-up:
    // its timeline starts when the output does.
    std::string melody_path = capture_into("/melody.raw");
    play_melody("MBT200O2L04EEFL6EL3EL4D");
    start_sound_output();
    wait_for_sound_end();
    ASSERT_TRUE(wait_for_sound_output_idle(wait_limit_ms));
    std::vector<float> melody = read_capture(melody_path);

    std::vector<SoundRun> notes = sounding_runs(melody, 200);
    ASSERT_EQ(notes.size(), 6u);
    // The first sample of the timeline is the first note's phase 0, a zero.
    uint64_t origin = notes[0].first - 1;
    struct Note {
        uint64_t start_tick;
        uint64_t sounding_ticks;
        int divisor;
    };
    const Note table[] = {{0, 157, 3615},   {179, 157, 3615}, {358, 157, 3418},
                          {537, 105, 3615}, {657, 210, 3615}, {897, 157, 4058}};
    for (size_t index = 0; index < 6; ++index) {
        SCOPED_TRACE(testing::Message() << "note " << index + 1);
        const Note& note = table[index];
        double hertz = clock_hz / note.divisor;
        double period = capture_rate / hertz;
        int64_t start = int64_t(origin + tick_position(note.start_tick));
        int64_t end = int64_t(origin + tick_position(note.start_tick + note.sounding_ticks));
        EXPECT_LE(std::abs(int64_t(notes[index].first) - start), int64_t(period));
        EXPECT_LE(std::abs(int64_t(notes[index].end) - end), int64_t(period));
        double measured =
            measured_frequency(melody, notes[index].first + 48, notes[index].end - 48);
        EXPECT_NEAR(measured, hertz, hertz * 0.005);
    }
    // The last note's sounding part ends on tick 1054 (its gap then runs to
    // 1076), to the sample: its last sample has faded to zero, the one
    // before may sit on an edge.
    EXPECT_NEAR(double(notes[5].end), double(origin + tick_position(1054) - 1), 1.0);

    // The refusal sweep, cut by stop_sound as the 146th call returns.
    std::string sweep_path = capture_into("/sweep.raw");
    ASSERT_EQ(playback_mode, PlaybackMode::background);
    for (float frequency = 2000; frequency >= 550; frequency -= 10)
        play_tone(int(std::lround(frequency)), 250 / frequency);
    stop_sound();
    ASSERT_TRUE(wait_for_sound_output_idle(wait_limit_ms));
    std::vector<float> sweep = read_capture(sweep_path);

    std::vector<SoundRun> runs = sounding_runs(sweep, 3);
    ASSERT_EQ(runs.size(), 1u) << "the tones glide with no silence between them";
    origin = runs[0].first - 1;
    uint64_t tick = 0;
    for (int tone = 1, frequency = 2000; tone <= 107; ++tone, frequency -= 10) {
        int divisor = 1193180 / frequency;
        unsigned units = unsigned(std::nearbyint(22 * (250.0f / float(frequency))));
        uint64_t ticks = units + units / 2;
        double hertz = clock_hz / divisor;
        uint64_t margin = uint64_t(capture_rate / hertz) + 1;
        uint64_t first = origin + tick_position(tick) + margin;
        uint64_t end = origin + tick_position(tick + ticks) - margin;
        EXPECT_NEAR(measured_frequency(sweep, first, end), hertz, hertz * 0.005)
            << "tone " << tone << ", " << frequency << " Hz";
        tick += ticks;
    }
    EXPECT_EQ(tick, 599u);
    // The stop came after the 930 Hz tone began and cut the rest: after the
    // sound's end everything the device took is silence.
    EXPECT_GE(runs[0].end, origin + tick_position(599));
    EXPECT_LT(runs[0].end, origin + tick_position(1034 - 15));
    EXPECT_GT(sweep.size(), runs[0].end + capture_rate / 10);
}

TEST_F(SoundOutputTest, StopSoundSilencesWhatIsQueued)
{
    // Forty tones of 33 ticks: the last two calls wait for the player to
    // take the first two, then everything is stopped. The capture ends long
    // before the queued tones would have.
    std::string path = capture_into("/melody.raw");
    playback_mode = PlaybackMode::background;
    start_sound_output();
    for (int tone = 0; tone < 40; ++tone)
        play_tone(tone % 2 ? 440 : 660, 1);
    stop_sound();
    EXPECT_FALSE(sound_busy());
    ASSERT_TRUE(wait_for_sound_output_idle(wait_limit_ms));
    std::vector<float> samples = read_capture(path);
    std::vector<SoundRun> runs = sounding_runs(samples, 200);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_GE(runs[0].end - runs[0].first, tick_position(33));
    EXPECT_LT(runs[0].end - runs[0].first, tick_position(33 * 38));
    EXPECT_GT(samples.size(), runs[0].end + capture_rate / 10) << "silence after the stop";
}

TEST_F(SoundOutputTest, WithoutAnyDeviceTheClockKeepsTheTimeline)
{
    // No driver at all: the clock thread runs the same timeline, so the
    // waits of play_tone still move on, and the console bell's wait ends.
    setenv("SDL_AUDIODRIVER", "none-such", 1);
    playback_mode = PlaybackMode::background;
    start_sound_output();
    // More tones than the queue holds: each call past the capacity returns
    // only once the clock has taken a record. How full the queue is when
    // the loop ends depends on how long this thread was kept from running.
    for (int tone = 0; tone < 45; ++tone) {
        play_tone(2000, 0.125f); // 4 ticks each
        ASSERT_LE(records_waiting(), tone_queue_capacity);
    }
    wait_for_sound_end();
    EXPECT_FALSE(sound_busy());
    EXPECT_TRUE(wait_for_sound_output_idle(wait_limit_ms));
}

// Threads of this process.
int thread_count()
{
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = readdir(tasks))
        count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

int64_t monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int64_t thread_cpu_ns()
{
    timespec used;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return int64_t(used.tv_sec) * 1'000'000'000 + used.tv_nsec;
}

int64_t ticks_ns(uint64_t ticks)
{
    return int64_t(ticks * 2048 * 1'000'000'000 / 1193182);
}

// Without an audio device the program's own thread keeps the timeline, in
// its one wait: the sweep's last call returns as the 108th tone begins and
// the bell's wait ends with the last tone, no sooner, with no thread started
// and the thread blocked, not spinning, meanwhile.
TEST(SoundProgramClock, WaitsLastAsLongAsTheTonesWithoutAnAudioSide)
{
    int threads = thread_count();
    use_audio_device(false);
    reset_sound_service();
    playback_mode = PlaybackMode::background;
    int64_t cpu_before = thread_cpu_ns();
    int64_t start = monotonic_ns();
    // The queue is full as each call past its capacity returns; how full it
    // still is when the test thread reads it depends on how long that thread
    // was kept from running, since the timeline runs on the clock.
    for (float frequency = 2000; frequency >= 550; frequency -= 10) {
        play_tone(int(std::lround(frequency)), 250 / frequency);
        ASSERT_LE(records_waiting(), tone_queue_capacity);
    }
    int64_t sweep_returned = monotonic_ns();
    wait_for_sound_end();
    int64_t sound_ended = monotonic_ns();
    int64_t cpu_used = thread_cpu_ns() - cpu_before;

    EXPECT_GE(sweep_returned - start, ticks_ns(599));
    EXPECT_GE(sound_ended - start, ticks_ns(1034));
    EXPECT_FALSE(sound_busy());
    EXPECT_EQ(thread_count(), threads) << "no audio side";
    EXPECT_LT(cpu_used * 4, sound_ended - start) << "the waits block";
    shut_down_sound();
    use_audio_device(true);
}

} // namespace
