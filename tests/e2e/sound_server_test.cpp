// Sound through a real sound server, as users hear it: a private PulseAudio
// daemon with a null sink, whose monitor parec records while the real
// program plays through SDL's pulseaudio driver. Pitches and the tone-tick
// timeline are measured on the recording, never on the wall clock.
#include "../unit/sound_capture.h"
#include "harness.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e;
using namespace sound_capture;

constexpr auto server_deadline = std::chrono::seconds(10);

std::vector<char*> pointers(const std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (const std::string& text : strings)
        result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
}

// The test's environment with the settings added (NAME=value each).
std::vector<std::string> with_environment(const std::vector<std::string>& settings)
{
    std::vector<std::string> result(settings);
    for (char** entry = environ; *entry != nullptr; ++entry)
        result.emplace_back(*entry);
    return result;
}

// A child process whose standard output a thread of the test collects.
class Collected {
  public:
    Collected(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        std::vector<char*> args = pointers(argv);
        std::vector<std::string> full_env = with_environment(env);
        std::vector<char*> envp = pointers(full_env);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(ends[1], STDOUT_FILENO);
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, STDIN_FILENO);
            dup2(null_fd, STDERR_FILENO);
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(ends[1]);
        fd_ = ends[0];
        reader_ = std::thread([this] { collect(); });
    }
    ~Collected()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    Collected(const Collected&) = delete;
    Collected& operator=(const Collected&) = delete;

    // Blocks until the collected bytes satisfy the predicate or the deadline.
    template <typename Predicate>
    bool wait_until(Predicate predicate, std::chrono::milliseconds deadline = server_deadline)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return predicate(bytes_) || ended_; }) &&
               predicate(bytes_);
    }
    size_t size()
    {
        std::lock_guard lock(mutex_);
        return bytes_.size();
    }
    std::string bytes()
    {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

  private:
    void collect()
    {
        char buffer[65536];
        for (;;) {
            ssize_t got = read(fd_, buffer, sizeof buffer);
            std::lock_guard lock(mutex_);
            if (got <= 0) {
                ended_ = true;
                changed_.notify_all();
                return;
            }
            bytes_.append(buffer, size_t(got));
            changed_.notify_all();
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string bytes_;
    bool ended_ = false;
};

std::string command_output(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    pclose(pipe);
    return output;
}

// A private daemon in its own runtime directory: a null sink at the
// program's own rate and a socket that any client of the test may use.
class SoundServer {
  public:
    SoundServer()
    {
        socket_ = dir_.file("native").string();
        env_ = {"HOME=" + dir_.path.string(), "XDG_RUNTIME_DIR=" + dir_.path.string(),
                "PULSE_RUNTIME_PATH=" + dir_.path.string(),
                "PULSE_STATE_PATH=" + dir_.file("state").string(),
                "XDG_CONFIG_HOME=" + dir_.file("config").string()};
        int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        inotify_add_watch(watch, dir_.path.c_str(), IN_CREATE);
        std::string sink =
            "module-null-sink sink_name=zov format=float32le rate=" + std::to_string(capture_rate) +
            " channels=1";
        std::string native = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_;
        std::vector<std::string> argv = {"pulseaudio",
                                         "-n",
                                         "--daemonize=no",
                                         "--exit-idle-time=-1",
                                         "--use-pid-file=no",
                                         "--disable-shm=yes",
                                         "-L",
                                         sink,
                                         "-L",
                                         native};
        std::vector<char*> args = pointers(argv);
        std::vector<std::string> full_env = with_environment(env_);
        std::vector<char*> envp = pointers(full_env);
        pid_ = fork();
        if (pid_ == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, STDIN_FILENO);
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
        // Ready once its socket exists: the sink is loaded before it.
        auto until = std::chrono::steady_clock::now() + server_deadline;
        while (!ready_ && std::chrono::steady_clock::now() < until) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ready_ = access(socket_.c_str(), F_OK) == 0;
            if (ready_) break;
            pollfd event{watch, POLLIN, 0};
            poll(&event, 1, 100);
            char drained[4096];
            while (read(watch, drained, sizeof drained) > 0) {
            }
        }
        close(watch);
    }
    ~SoundServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool ready() const { return ready_; }
    std::string address() const { return "unix:" + socket_; }
    const std::vector<std::string>& env() const { return env_; }
    // pactl against this server.
    std::string control(const std::string& arguments) const
    {
        return command_output("pactl --server=" + address() + " " + arguments + " 2>/dev/null");
    }
    bool program_connected() const
    {
        return control("list clients").find("\"zov-net\"") != std::string::npos;
    }

  private:
    TempDir dir_;
    std::string socket_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

std::vector<float> as_samples(const std::string& bytes)
{
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

struct Tone {
    uint64_t start_tick;
    uint64_t ticks;
    int divisor;
};

// The start-up melody's sounding parts.
std::vector<Tone> melody_tones()
{
    return {{0, 157, 3615},   {179, 157, 3615}, {358, 157, 3418},
            {537, 105, 3615}, {657, 210, 3615}, {897, 157, 4058}};
}

constexpr uint64_t melody_ticks = 1076;
// The refusal sweep: 146 tones, 107 of them over when its last call returns
// and the program ends, which cuts it.
constexpr uint64_t sweep_ticks = 1034;
constexpr uint64_t sweep_ticks_before_the_cut = 599;
// Where an edge may lie from its tick: the fades' first and last samples
// are near zero, and nothing between the program and the recording
// resamples.
constexpr int64_t edge_tolerance = 3;
constexpr double pitch_tolerance = 0.001;

// The sweep's tones up to its last call, from its first tick on.
std::vector<Tone> sweep_tones_before_the_cut(uint64_t first_tick)
{
    std::vector<Tone> tones;
    uint64_t tick = first_tick;
    for (int tone = 1, frequency = 2000; tone <= 107; ++tone, frequency -= 10) {
        unsigned units = unsigned(std::nearbyint(22 * (250.0f / float(frequency))));
        uint64_t ticks = units + units / 2;
        tones.push_back({tick, ticks, 1193180 / frequency});
        tick += ticks;
    }
    return tones;
}

double hertz_of(const Tone& tone)
{
    return clock_hz / tone.divisor;
}

int64_t edge_sample(uint64_t origin, uint64_t tick)
{
    return int64_t(origin + tick_position(tick));
}

// Cycles the tones' square waves have run from their first start up to
// sample `at`, with the timeline's tick 0 at sample `origin`.
double cycles_until(const std::vector<Tone>& tones, uint64_t origin, double at)
{
    double cycles = 0;
    for (const Tone& tone : tones) {
        double start = double(edge_sample(origin, tone.start_tick));
        double end = double(edge_sample(origin, tone.start_tick + tone.ticks));
        if (at <= start) break;
        cycles += (std::min(at, end) - start) * hertz_of(tone) / capture_rate;
    }
    return cycles;
}

// The phase runs on from tone to tone, so each rising crossing comes one
// cycle after the one before, where the tones' lengths and pitches put it:
// a sample lost, doubled or moved anywhere in [first, end) shows.
void check_phase_runs_on(const std::vector<float>& samples, const std::vector<Tone>& tones,
                         uint64_t origin, uint64_t first, uint64_t end)
{
    std::vector<double> crossings = rising_crossings(samples, first, end);
    ASSERT_GE(crossings.size(), 2u);
    double start = cycles_until(tones, origin, crossings[0]);
    double worst = 0;
    size_t worst_at = 0;
    for (size_t index = 1; index < crossings.size(); ++index) {
        double drift = cycles_until(tones, origin, crossings[index]) - start - double(index);
        if (std::abs(drift) > std::abs(worst)) {
            worst = drift;
            worst_at = index;
        }
    }
    EXPECT_LT(std::abs(worst), 0.25) << "crossing " << worst_at << " of " << crossings.size()
                                     << " is " << worst << " cycles off";
}

// A melody heard whole: every note starts and ends on its tick, counted
// from the first note's start, with its pitch and its phase unbroken.
// Returns the sample of the melody's tick 0.
uint64_t check_melody(const std::vector<float>& samples, const std::vector<SoundRun>& notes)
{
    std::vector<Tone> tones = melody_tones();
    uint64_t origin = notes[0].first;
    for (size_t index = 0; index < tones.size(); ++index) {
        SCOPED_TRACE(testing::Message() << "note " << index + 1);
        const Tone& tone = tones[index];
        const SoundRun& note = notes[index];
        EXPECT_LE(std::abs(int64_t(note.first) - edge_sample(origin, tone.start_tick)),
                  edge_tolerance);
        EXPECT_LE(std::abs(int64_t(note.end) - edge_sample(origin, tone.start_tick + tone.ticks)),
                  edge_tolerance);
        EXPECT_NEAR(measured_frequency(samples, note.first + 48, note.end - 48), hertz_of(tone),
                    hertz_of(tone) * pitch_tolerance);
        check_phase_runs_on(samples, {tone}, origin, note.first, note.end);
    }
    return origin;
}

// The sweep heard from its first tick, with the timeline's tick 0 at
// `origin`, up to the end of the program, which cuts it: nothing is lost
// before the cut, every tone is on its ticks at its pitch.
void check_sweep(const std::vector<float>& samples, const SoundRun& glide, uint64_t origin,
                 uint64_t first_tick)
{
    std::vector<Tone> tones = sweep_tones_before_the_cut(first_tick);
    ASSERT_EQ(tones.back().start_tick + tones.back().ticks,
              first_tick + sweep_ticks_before_the_cut);
    int64_t cut = edge_sample(origin, first_tick + sweep_ticks_before_the_cut);
    EXPECT_LE(std::abs(int64_t(glide.first) - edge_sample(origin, first_tick)), edge_tolerance)
        << "the sweep starts on its tick";
    EXPECT_GE(int64_t(glide.end) + edge_tolerance, cut) << "the sweep is heard up to the end";
    EXPECT_LT(int64_t(glide.end), edge_sample(origin, first_tick + sweep_ticks - 15))
        << "the end of the program cuts the sweep";
    for (size_t index = 0; index < tones.size(); ++index) {
        const Tone& tone = tones[index];
        uint64_t start = uint64_t(edge_sample(origin, tone.start_tick));
        uint64_t end = uint64_t(edge_sample(origin, tone.start_tick + tone.ticks));
        EXPECT_NEAR(measured_frequency(samples, start + 2, end - 2), hertz_of(tone),
                    hertz_of(tone) * pitch_tolerance)
            << "tone " << index + 1;
    }
    check_phase_runs_on(samples, tones, origin, glide.first, uint64_t(cut - edge_tolerance));
}

class SoundServerTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (system("command -v pulseaudio >/dev/null && command -v parec >/dev/null") != 0)
            GTEST_SKIP() << "pulseaudio or parec is not installed";
        server_ = std::make_unique<SoundServer>();
        if (!server_->ready()) GTEST_SKIP() << "pulseaudio could not be started";
        recording_ = std::make_unique<Collected>(
            std::vector<std::string>{"parec", "--server=" + server_->address(), "-d", "zov.monitor",
                                     "--raw", "--format=float32le",
                                     "--rate=" + std::to_string(capture_rate), "--channels=1",
                                     "--latency-msec=20"},
            server_->env());
        // Recording once the monitor's silence flows.
        ASSERT_TRUE(recording_->wait_until([](const std::string& bytes) { return !bytes.empty(); }))
            << "parec records nothing";
        events_ = std::make_unique<Collected>(
            std::vector<std::string>{"pactl", "--server=" + server_->address(), "subscribe"},
            server_->env());
    }
    void TearDown() override
    {
        events_.reset();
        recording_.reset();
        server_.reset();
    }

    SessionOptions program_options() const
    {
        return {.env = {{"SDL_AUDIODRIVER", "pulseaudio"}, {"PULSE_SERVER", server_->address()}}};
    }

    // Blocks on the server's client events until the program's connection
    // is there (or not), or the deadline.
    bool program_connection_becomes(bool connected)
    {
        for (auto until = std::chrono::steady_clock::now() + server_deadline;
             std::chrono::steady_clock::now() < until;) {
            size_t seen = events_->size();
            if (server_->program_connected() == connected) return true;
            events_->wait_until([&](const std::string& bytes) { return bytes.size() > seen; },
                                std::chrono::milliseconds(1000));
        }
        return server_->program_connected() == connected;
    }

    std::unique_ptr<SoundServer> server_;
    std::unique_ptr<Collected> recording_;
    std::unique_ptr<Collected> events_;
};

// Two refusing runs. In the first every key comes at once: the sweep is
// queued behind the melody, and both reach a device that opens as the
// melody starts. In the second the program waits at the title until the
// melody is over and the device has been let go, as it does for a person
// reading the screen, and the sweep starts on a device opened again for
// it. Every sound is heard whole, from its first tick to the end of the
// program, on its ticks and at its pitch.
TEST_F(SoundServerTest, EverySoundPlaysWholeAtAnyPace)
{
    const std::string enters(30, '\r');
    {
        Session all_at_once(program_options());
        ASSERT_TRUE(all_at_once.wait_for_text(pause_prompt_text));
        all_at_once.send(enters + "n");
        EXPECT_EQ(all_at_once.wait_exit().shell_status(), 0);
    }
    {
        Session paced(program_options());
        ASSERT_TRUE(paced.wait_for_text(pause_prompt_text));
        ASSERT_TRUE(program_connection_becomes(true)) << "the melody plays through the server";
        ASSERT_TRUE(program_connection_becomes(false)) << "the device is let go at the pause";
        paced.send(enters);
        ASSERT_TRUE(paced.wait_for_text(agreement_prompt_text));
        paced.send("n");
        EXPECT_EQ(paced.wait_exit().shell_status(), 0);
    }
    // Everything the sink played is in the recording a moment later.
    size_t after_end = recording_->size() + capture_rate / 2 * sizeof(float);
    ASSERT_TRUE(recording_->wait_until(
        [&](const std::string& bytes) { return bytes.size() >= after_end; }));
    std::vector<float> samples = as_samples(recording_->bytes());

    // Each run's six notes, then its sweep.
    std::vector<SoundRun> runs = sounding_runs(samples, 200);
    ASSERT_EQ(runs.size(), 14u);
    {
        SCOPED_TRACE("every key at once");
        uint64_t origin = check_melody(samples, {runs.begin(), runs.begin() + 6});
        check_sweep(samples, runs[6], origin, melody_ticks);
    }
    {
        SCOPED_TRACE("at a person's pace");
        check_melody(samples, {runs.begin() + 7, runs.begin() + 13});
        check_sweep(samples, runs[13], runs[13].first, 0);
    }
}

} // namespace
