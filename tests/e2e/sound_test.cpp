// The sound side seen from outside: the real program with its standard
// descriptors redirected to files, as a door launcher or a script runs it.
#include "../unit/sound_capture.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace e2e;

// Every pause and answer taken with Enter, then N at the agreement: the
// refusal ending, whose sweep waits on the tone queue.
std::string refusing_keys()
{
    constexpr int enters_before_agreement = 30;
    return std::string(enters_before_agreement, '\r') + "n";
}

struct RedirectedRun {
    ExitStatus status;
    std::string output;
    std::string errors;
};

// Runs the program in the directory with standard input from the text and
// standard output and standard error in files of their own.
RedirectedRun run_redirected(const TempDir& dir, const std::string& input,
                             const std::map<std::string, std::string>& env)
{
    dir.write("input", input);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(dir.file("input").c_str(), O_RDONLY);
        int out = open(dir.file("output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(dir.file("errors").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0 || chdir(dir.path.c_str()) != 0)
            _exit(127);
        setsid(); // no controlling terminal
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        execl(ZOV_BINARY, ZOV_BINARY, static_cast<char*>(nullptr));
        _exit(127);
    }
    RedirectedRun run;
    int raw = 0;
    if (pid > 0 && waitpid(pid, &raw, 0) == pid) {
        run.status.exited = true;
        run.status.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        run.status.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    }
    run.output = dir.read("output");
    run.errors = dir.read("errors");
    return run;
}

// libasound reports a missing card on standard error; none of it may reach
// a standard error that is a file (a launcher's log).
TEST(SoundEndToEnd, AudioLibrariesWriteNothingOnStandardError)
{
    TempDir dir;
    RedirectedRun run = run_redirected(
        dir, refusing_keys(), {{"SDL_AUDIODRIVER", "alsa"}, {"ALSA_CARD", "no-such-card"}});
    EXPECT_EQ(run.status.shell_status(), 0) << run.status.describe();
    EXPECT_NE(run.output.find("Application Not Being Saved"), std::string::npos) << run.output;
    EXPECT_EQ(run.errors, "");
}

// The shim's fault, raised on the audio thread as it loads SDL2.
std::map<std::string, std::string> audio_fault(const char* fault)
{
    return {{"LD_PRELOAD", ZOV_AUDIO_FAULT_SHIM},
            {"ZOV_AUDIO_FAULT", fault},
            // The shim comes before a sanitizer's run-time, which allows it.
            {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
}

// A crash on the audio thread ends the program as one on the main thread
// does: the terminal given back, then the low-level report and status 255.
TEST(SoundEndToEnd, CrashOnTheAudioThreadGivesTheLowLevelReport)
{
    Session session({.env = audio_fault("crash")});
    ExitStatus status = session.wait_exit();
    ASSERT_TRUE(status.exited);
    EXPECT_EQ(status.shell_status(), 255) << status.describe();
    const std::string& raw = session.raw_output();
    size_t report = raw.find("run-time error R6015");
    ASSERT_NE(report, std::string::npos) << raw;
    EXPECT_LT(raw.rfind("\x1b[?7h"), report) << "autowrap on again before the report";
    EXPECT_EQ(session.last_private_mode(25), 'h') << "cursor visible again";
    EXPECT_TRUE(session.local_modes() & ECHO) << "terminal settings restored";
}

// gcc names the sanitizers with macros, clang through __has_feature.
#if defined(__has_feature)
#define ZOV_CLANG_SANITIZED __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#else
#define ZOV_CLANG_SANITIZED 0
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || ZOV_CLANG_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Where the audio thread cannot be had, the program runs silent with the
// timeline on its own clock: the refusal sweep's waits end and the program
// reaches its end as usual. The limits are set in the child, which then
// runs a copy of the program that any user may run. The unprivileged user
// is one of the test's own, with no other process that counts against its
// limit.
TEST(SoundEndToEnd, WithoutAnAudioThreadTheProgramRunsSilently)
{
    struct LimitCase {
        const char* label;
        bool drop_privileges;
        int resource;
        rlim_t limit;
    };
    const LimitCase cases[] = {
        {"an unprivileged user at its process limit", true, RLIMIT_NPROC, 1},
        {"10 MB of address space", false, RLIMIT_AS, 10 << 20},
    };
    constexpr uid_t first_unused_id = 200000;
    constexpr uid_t unused_ids = 100000;
    uid_t user = first_unused_id + uid_t(getpid()) % unused_ids;
    TempDir copy;
    std::filesystem::permissions(copy.path, std::filesystem::perms(0755));
    std::filesystem::path binary = copy.file("zov-net");
    std::filesystem::copy_file(ZOV_BINARY, binary);
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A sanitizer's run-time reserves far more address space.
        if (c.resource == RLIMIT_AS && sanitized) continue;
        SessionOptions options;
        options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
        options.body = [&] {
            rlimit limit{c.limit, c.limit};
            if (setrlimit(c.resource, &limit) != 0) return 126;
            if (c.drop_privileges &&
                (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0))
                return 126;
            execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            return 127;
        };
        Session session(options);
        ASSERT_TRUE(session.wait_for_text("Press Enter To Continue!")) << session.screen_text();
        session.send(refusing_keys());
        ExitStatus status = session.wait_exit();
        EXPECT_EQ(status.shell_status(), 0) << status.describe() << "\n" << session.screen_text();
        EXPECT_TRUE(session.screen_contains("Application Form Incomplete"))
            << session.screen_text();
        EXPECT_EQ(session.raw_output().find("Out of memory"), std::string::npos);
    }
}

// A device that never answers holds up nothing: the clock keeps the
// timeline from the start, the device is given up on, the bell and the
// refusal sweep end on time and the program ends as usual.
TEST(SoundEndToEnd, ADeviceThatNeverAnswersHoldsUpNothing)
{
    TempDir fifo_dir;
    ASSERT_EQ(mkfifo(fifo_dir.file("speaker").c_str(), 0600), 0);
    struct HangCase {
        const char* label;
        std::map<std::string, std::string> env;
    };
    const HangCase cases[] = {
        {"the disk writer on a FIFO nobody reads",
         {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", fifo_dir.file("speaker").string()}}},
        {"an audio library that never returns", audio_fault("hang")},
    };
    for (const HangCase& c : cases) {
        SCOPED_TRACE(c.label);
        Session session({.env = c.env});
        ASSERT_TRUE(session.wait_for_text("Press Enter To Continue!")) << session.screen_text();
        // Up sounds the bell, whose wait lasts until the melody has ended.
        session.send("\x1b[A");
        session.send(refusing_keys());
        ExitStatus status = session.wait_exit();
        EXPECT_EQ(status.shell_status(), 0) << status.describe() << "\n" << session.screen_text();
        EXPECT_TRUE(session.screen_contains("Application Form Incomplete"))
            << session.screen_text();
        EXPECT_GE(session.bells(), 1);
    }
}

// Blocks until the file exists in the directory or the deadline passes.
bool wait_for_file(const TempDir& dir, const char* name, std::chrono::milliseconds deadline)
{
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(watch, dir.path.c_str(), IN_CREATE);
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!dir.exists(name) && std::chrono::steady_clock::now() < until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd event{watch, POLLIN, 0};
        poll(&event, 1, int(std::max<int64_t>(1, left.count())));
        char drained[4096];
        while (read(watch, drained, sizeof drained) > 0) {
        }
    }
    close(watch);
    return dir.exists(name);
}

// A sound that starts while the device is still being closed after the
// last one opens it again: the refusal's sweep, begun while SDL's disk
// writer is closed after the melody, is captured from its first tone to
// the end of the program (the disk writer starts its file afresh).
TEST(SoundEndToEnd, ASoundThatStartsWhileTheDeviceClosesIsPlayed)
{
    using namespace sound_capture;
    TempDir dir;
    Session session({.env = {{"LD_PRELOAD", ZOV_AUDIO_CLOSE_SHIM},
                             {"ZOV_AUDIO_CLOSE_MARKER", dir.file("closing").string()},
                             {"SDL_AUDIODRIVER", "disk"},
                             {"SDL_DISKAUDIOFILE", dir.file("speaker.raw").string()},
                             {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}}});
    ASSERT_TRUE(session.wait_for_text("Press Enter To Continue!")) << session.screen_text();
    ASSERT_TRUE(wait_for_file(dir, "closing", std::chrono::seconds(10)))
        << "the device is let go after the melody";
    session.send(refusing_keys());
    ExitStatus status = session.wait_exit();
    EXPECT_EQ(status.shell_status(), 0) << status.describe() << "\n" << session.screen_text();

    std::vector<float> samples = read_capture(dir.file("speaker.raw").string());
    std::vector<SoundRun> runs = sounding_runs(samples, 200);
    ASSERT_EQ(runs.size(), 1u) << "the sweep alone";
    // Its first tone, 2000 Hz, then everything up to the 107th tone, which
    // is over when the last call returns and the program ends.
    constexpr double first_hertz = 1193182.0 / (1193180 / 2000);
    EXPECT_NEAR(measured_frequency(samples, runs[0].first + 2, runs[0].first + 320), first_hertz,
                first_hertz * 0.001);
    EXPECT_GE(runs[0].end - runs[0].first + 3, tick_position(599));
}

} // namespace
