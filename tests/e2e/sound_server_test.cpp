// Sound through a real sound server, as users hear it: a private PulseAudio
// daemon with a null sink, whose monitor parec records while the real
// program plays through SDL's pulseaudio driver. Pitches and the tone-tick
// timeline are measured on the recording, never on the wall clock.
#include "../unit/sound_capture.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The refusal sweep's tones up to its last call, queued behind the melody:
// its first tone is taken at the melody's last tick.
std::vector<Tone> sweep_tones_before_the_last_call(uint64_t first_tick)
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

// Each melody heard: the device joins a moment after the melody's timeline
// has started, so the first note may begin late; every later edge falls on
// its tick, reckoned from the second note's start.
void check_melody(const std::vector<float>& samples, const std::vector<SoundRun>& notes,
                  uint64_t& origin)
{
    std::vector<Tone> tones = melody_tones();
    origin = notes[1].first - 1 - tick_position(tones[1].start_tick);
    for (size_t index = 0; index < tones.size(); ++index) {
        SCOPED_TRACE(testing::Message() << "note " << index + 1);
        const Tone& tone = tones[index];
        double hertz = clock_hz / tone.divisor;
        int64_t period = int64_t(capture_rate / hertz);
        int64_t start = int64_t(origin + tick_position(tone.start_tick));
        int64_t end = int64_t(origin + tick_position(tone.start_tick + tone.ticks));
        if (index > 0) {
            EXPECT_LE(std::abs(int64_t(notes[index].first) - start), period);
        }
        EXPECT_GE(int64_t(notes[index].first), start - period);
        EXPECT_LE(std::abs(int64_t(notes[index].end) - end), period);
        EXPECT_NEAR(measured_frequency(samples, notes[index].first + 48, notes[index].end - 48),
                    hertz, hertz * 0.005);
    }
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

// An agreeing run, then a refusing one: each plays the start-up melody; the
// device is let go while the program waits at a pause; the refusal's sweep,
// queued behind the melody, glides on from its last tick until the end of
// the program cuts it.
TEST_F(SoundServerTest, MelodyAndSweepThroughPulseAudio)
{
    const std::string enters(30, '\r');
    {
        Session agreeing(program_options());
        ASSERT_TRUE(agreeing.wait_for_text("Press Enter To Continue!"));
        ASSERT_TRUE(program_connection_becomes(true)) << "the melody plays through the server";
        EXPECT_TRUE(program_connection_becomes(false)) << "the device is closed at the pause";
        agreeing.send(enters + "y");
        EXPECT_EQ(agreeing.wait_exit().shell_status(), 0);
        EXPECT_TRUE(agreeing.temp_dir()->exists("ZOV-NET.APP"));
    }
    {
        Session refusing(program_options());
        ASSERT_TRUE(refusing.wait_for_text("Press Enter To Continue!"));
        refusing.send(enters + "n");
        EXPECT_EQ(refusing.wait_exit().shell_status(), 0);
    }
    // Everything the sink played is in the recording a moment later.
    size_t after_end = recording_->size() + capture_rate / 2 * sizeof(float);
    ASSERT_TRUE(recording_->wait_until(
        [&](const std::string& bytes) { return bytes.size() >= after_end; }));
    std::vector<float> samples = as_samples(recording_->bytes());

    std::vector<SoundRun> runs = sounding_runs(samples, 200);
    // The agreeing run's six notes, the refusing run's six, then its sweep.
    ASSERT_EQ(runs.size(), 13u);
    uint64_t origin = 0;
    {
        SCOPED_TRACE("the agreeing run's melody");
        check_melody(samples, std::vector<SoundRun>(runs.begin(), runs.begin() + 6), origin);
    }
    {
        SCOPED_TRACE("the refusing run's melody");
        check_melody(samples, std::vector<SoundRun>(runs.begin() + 6, runs.begin() + 12), origin);
    }
    SCOPED_TRACE("the sweep");
    // The end of the program cuts the sweep as the 146th call returns, the
    // 107th tone over; a sound server drops what it still held, so the last
    // tones are cut by up to its latency (two device buffers allowed).
    const SoundRun& glide = runs[12];
    constexpr uint64_t server_latency_allowed = 2 * 2048;
    std::vector<Tone> sweep = sweep_tones_before_the_last_call(melody_ticks);
    ASSERT_EQ(sweep.back().start_tick + sweep.back().ticks, melody_ticks + 599);
    EXPECT_GE(glide.end + server_latency_allowed, origin + tick_position(melody_ticks + 599));
    EXPECT_LT(glide.end, origin + tick_position(melody_ticks + 1034 - 15));
    size_t heard_whole = 0;
    for (size_t index = 0; index < sweep.size(); ++index) {
        const Tone& tone = sweep[index];
        double hertz = clock_hz / tone.divisor;
        uint64_t margin = uint64_t(capture_rate / hertz) + 1;
        uint64_t first = origin + tick_position(tone.start_tick) + margin;
        uint64_t end = origin + tick_position(tone.start_tick + tone.ticks) - margin;
        if (end + margin > glide.end) break;
        EXPECT_NEAR(measured_frequency(samples, first, end), hertz, hertz * 0.005)
            << "tone " << index + 1;
        ++heard_whole;
    }
    EXPECT_GE(heard_whole, 100u);
}

} // namespace
