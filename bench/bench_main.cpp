// zov-net benchmarks: each one prints one Markdown table.
//   zov-bench BINARY [bytes|latency|idle|startup|memory|door]...
// The helpers (curses_echo, the preloads) are found beside this program.
#include "bench.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int latency_keys = 2000;
constexpr int keys_per_line = 200; // then Ctrl+U empties the answer again
constexpr int startup_runs = 20;
constexpr double melody_window_seconds = 1.5;
constexpr double settle_seconds = 3.0; // the audio side closes its device after a moment
constexpr double idle_window_seconds = 10.0;
constexpr int frame_deadline_ms = 20000;
constexpr int valgrind_deadline_ms = 120000;

std::string binary;
std::string helper_dir;

std::string helper(const char* name)
{
    return helper_dir + "/" + name;
}

using Row = std::vector<std::string>;

void print_table(const std::string& title, const Row& header, const std::vector<Row>& rows)
{
    std::printf("\n%s\n\n|", title.c_str());
    for (const auto& cell : header)
        std::printf(" %s |", cell.c_str());
    std::printf("\n|");
    for (size_t i = 0; i < header.size(); ++i)
        std::printf("%s", i == 0 ? "---|" : "---:|");
    std::printf("\n");
    for (const auto& row : rows) {
        std::printf("|");
        for (const auto& cell : row)
            std::printf(" %s |", cell.c_str());
        std::printf("\n");
    }
    std::fflush(stdout);
}

std::string format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string integer(uint64_t value)
{
    return std::to_string(value);
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

std::string exit_text(int status)
{
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "?";
}

// Keeps reading the program's output for the given time (the program runs
// on meanwhile; this only sleeps in poll).
void drain_for(PtySession& session, double seconds)
{
    double until = monotonic_seconds() + seconds;
    for (double now = monotonic_seconds(); now < until; now = monotonic_seconds())
        pump_output(session, std::max(1, static_cast<int>((until - now) * 1000)));
}

SessionSetup program_setup(const std::string& directory,
                           const std::map<std::string, std::string>& extra_env = {})
{
    SessionSetup setup;
    setup.argv = {binary};
    setup.env = base_environment();
    for (const auto& [name, value] : extra_env)
        setup.env[name] = value;
    setup.cwd = directory;
    return setup;
}

// Waits until the title screen is complete and the program waits at its pause.
bool wait_for_title(PtySession& session, int deadline_ms)
{
    double deadline = monotonic_seconds() + deadline_ms / 1000.0;
    while (!title_screen_complete(session)) {
        if (monotonic_seconds() > deadline || poll_exit(session)) return false;
        pump_output(session, 50);
    }
    return wait_until_idle(session, deadline_ms);
}

/* 1. Terminal bytes */

void benchmark_bytes()
{
    RunFigures run = run_agreeing_session(binary, {});
    auto ratio = [&](uint64_t bytes) {
        return format("%.2f", run.bound_bytes ? double(bytes) / double(run.bound_bytes) : 0);
    };
    std::vector<Row> rows = {
        {"written by zov-net", integer(run.total_bytes), ratio(run.total_bytes)},
        {"lower bound: changed cells after the terminal's scrolls", integer(run.bound_bytes),
         "1.00"},
        {"every frame drawn in full (no diff, no scrolls)", integer(run.full_redraw_bytes),
         ratio(run.full_redraw_bytes)},
    };
    std::string per_key =
        run.answer_keys ? format("%.2f", double(run.answer_key_bytes) / run.answer_keys) : "-";
    rows.push_back(
        {"per typed key at an answer, steady state (" + integer(run.answer_keys) + " keys)",
         per_key, ""});
    std::string title = "Terminal bytes: scripted agreeing run at 80x25, " +
                        integer(static_cast<uint64_t>(run.frames)) + " frames, " +
                        exit_text(run.exit_status) +
                        (run.completed ? ", application written" : ", RUN INCOMPLETE");
    print_table(title, {"", "bytes", "x bound"}, rows);
}

/* 2. Key to echo */

struct EchoTarget {
    const char* name;
    PtySession session;
    std::vector<double> latencies_us;
    uint64_t bytes = 0;
    int keys = 0;
};

// Sends one key and waits for its character to appear in the cell where the
// cursor stood; returns the time that took.
double time_echo(PtySession& session, char key)
{
    ScreenImage before = snapshot_screen(session);
    int row = before.cursor_row;
    int col = before.cursor_col;
    send_bytes(session, std::string_view(&key, 1));
    for (;;) {
        if (pump_output(session, frame_deadline_ms) == 0)
            throw std::runtime_error("no echo within the deadline");
        if (cell_character(session, row, col) == static_cast<uint32_t>(key))
            return (session.last_read_time - session.last_send_time) * 1e6;
    }
}

void benchmark_latency()
{
    std::string directory = make_temp_dir();
    EchoTarget targets[2] = {{"zov-net", {}, {}, 0, 0},
                             {"minimal curses echo (ncurses)", {}, {}, 0, 0}};
    start_session(targets[0].session, program_setup(directory));
    advance_to_first_question(targets[0].session);
    SessionSetup curses = program_setup(directory);
    curses.argv = {helper("curses_echo")};
    start_session(targets[1].session, curses);
    wait_until_idle(targets[1].session, frame_deadline_ms);

    for (int key = 0; key < latency_keys; ++key) {
        for (auto& target : targets) {
            if (key > 0 && key % keys_per_line == 0) {
                send_bytes(target.session, "\x15");
                wait_until_idle(target.session, frame_deadline_ms);
            }
            uint64_t before = target.session.bytes_read;
            target.latencies_us.push_back(time_echo(target.session, char('a' + key % 26)));
            wait_until_idle(target.session, frame_deadline_ms);
            target.bytes += target.session.bytes_read - before;
            ++target.keys;
        }
    }

    std::vector<Row> rows;
    for (auto& target : targets) {
        rows.push_back({target.name, format("%.0f", percentile(target.latencies_us, 0.5)),
                        format("%.0f", percentile(target.latencies_us, 0.99)),
                        format("%.0f", percentile(target.latencies_us, 1.0)),
                        format("%.2f", double(target.bytes) / target.keys)});
        end_session(target.session, SIGKILL);
    }
    remove_tree(directory);
    print_table("Key to echo: " + std::to_string(latency_keys) +
                    " keys at an answer, alternating between the two programs (microseconds)",
                {"program", "p50", "p99", "max", "bytes per key (lines wrap twice)"}, rows);
}

/* 3. Idle cost */

struct IdleFigures {
    double melody_cpu_percent = 0;
    double melody_wakeups_per_second = 0;
    double idle_cpu_ms = 0;
    double idle_tick_ms = 0;
    uint64_t idle_wakeups = 0;
    int threads_playing = 0;
    int threads_idle = 0;
    bool sdl_loaded = false;
    std::string woken_playing; // the threads that woke while the melody played
    std::string woken;         // and while idle, with their counts
};

// "name count" for every thread whose voluntary switches grew.
std::string woken_threads(const ProcessStats& before, const ProcessStats& after)
{
    std::string text;
    for (const auto& [thread, count] : after.thread_switches) {
        auto earlier = before.thread_switches.find(thread);
        uint64_t grown = count - (earlier == before.thread_switches.end() ? 0 : earlier->second);
        if (grown == 0) continue;
        if (!text.empty()) text += ", ";
        text += thread.substr(thread.find(' ') + 1) + " " + std::to_string(grown);
    }
    return text.empty() ? "none" : text;
}

IdleFigures measure_idle(const std::map<std::string, std::string>& extra_env,
                         PtySession* beside = nullptr, ProcessStats* beside_delta = nullptr)
{
    std::string directory = make_temp_dir();
    PtySession session;
    start_session(session, program_setup(directory, extra_env));
    IdleFigures figures;
    if (!wait_for_title(session, frame_deadline_ms)) throw std::runtime_error("no title screen");

    ProcessStats playing_start = read_process_stats(session.pid);
    double start = monotonic_seconds();
    drain_for(session, melody_window_seconds);
    ProcessStats playing_end = read_process_stats(session.pid);
    double played = monotonic_seconds() - start;
    figures.melody_cpu_percent =
        double(playing_end.cpu_ns - playing_start.cpu_ns) / (played * 1e9) * 100;
    figures.melody_wakeups_per_second =
        double(playing_end.voluntary_switches - playing_start.voluntary_switches) / played;
    figures.threads_playing = playing_end.threads;
    figures.woken_playing = woken_threads(playing_start, playing_end);

    // The echo-area list: a pause with nothing playing.
    send_bytes(session, "\r");
    wait_until_idle(session, frame_deadline_ms);
    drain_for(session, settle_seconds);
    long ticks = clock_ticks_per_second();
    ProcessStats idle_start = read_process_stats(session.pid);
    ProcessStats beside_start = beside ? read_process_stats(beside->pid) : ProcessStats{};
    drain_for(session, idle_window_seconds);
    ProcessStats idle_end = read_process_stats(session.pid);
    if (beside) {
        ProcessStats beside_end = read_process_stats(beside->pid);
        beside_delta->cpu_ns = beside_end.cpu_ns - beside_start.cpu_ns;
        beside_delta->utime_stime_ticks =
            beside_end.utime_stime_ticks - beside_start.utime_stime_ticks;
        beside_delta->voluntary_switches =
            beside_end.voluntary_switches - beside_start.voluntary_switches;
        beside_delta->threads = beside_end.threads;
    }
    figures.idle_cpu_ms = double(idle_end.cpu_ns - idle_start.cpu_ns) / 1e6;
    figures.idle_tick_ms =
        double(idle_end.utime_stime_ticks - idle_start.utime_stime_ticks) * 1000.0 / ticks;
    figures.idle_wakeups = idle_end.voluntary_switches - idle_start.voluntary_switches;
    figures.threads_idle = idle_end.threads;
    figures.woken = woken_threads(idle_start, idle_end);
    figures.sdl_loaded = library_mapped(session.pid, "libSDL2");
    end_session(session, SIGKILL);
    remove_tree(directory);
    return figures;
}

void benchmark_idle()
{
    struct Config {
        const char* name;
        std::map<std::string, std::string> env;
    };
    std::vector<Config> configs = {
        {"SDL2 not installed (clock thread)", {{"LD_PRELOAD", helper("libno_sdl_preload.so")}}},
        {"SDL2, no device (dummy driver)", {{"SDL_AUDIODRIVER", "dummy"}}},
        {"SDL2, device open (disk driver)",
         {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", "/dev/null"}}},
        {"SDL2, this machine's default", {}},
    };

    // The curses program waits beside the first configuration's idle window.
    std::string directory = make_temp_dir();
    PtySession curses;
    SessionSetup setup = program_setup(directory);
    setup.argv = {helper("curses_echo")};
    start_session(curses, setup);
    wait_until_idle(curses, frame_deadline_ms);

    std::vector<Row> rows;
    ProcessStats curses_idle;
    for (size_t i = 0; i < configs.size(); ++i) {
        IdleFigures f = measure_idle(configs[i].env, i == 0 ? &curses : nullptr, &curses_idle);
        rows.push_back({configs[i].name, format("%.2f", f.melody_cpu_percent),
                        format("%.0f", f.melody_wakeups_per_second), format("%.2f", f.idle_cpu_ms),
                        format("%.0f", f.idle_tick_ms), integer(f.idle_wakeups),
                        std::to_string(f.threads_playing) + " / " + std::to_string(f.threads_idle),
                        f.woken_playing, f.woken});
    }
    long ticks = clock_ticks_per_second();
    rows.push_back({"minimal curses echo, waiting for a key", "-", "-",
                    format("%.2f", double(curses_idle.cpu_ns) / 1e6),
                    format("%.0f", double(curses_idle.utime_stime_ticks) * 1000.0 / ticks),
                    integer(curses_idle.voluntary_switches), std::to_string(curses_idle.threads),
                    "-", curses_idle.voluntary_switches ? "curses_echo" : "none"});
    end_session(curses, SIGKILL);
    remove_tree(directory);
    print_table(
        "Idle cost: while the melody plays (first 1.5 s of the title screen) and during 10 s "
        "at a pause with no sound",
        {"audio path", "melody: CPU % of a core", "melody: wake-ups/s", "idle 10 s: CPU ms",
         "idle 10 s: utime+stime ms", "idle 10 s: wake-ups", "threads (melody / idle)",
         "wake-ups by thread, melody", "wake-ups by thread, idle"},
        rows);
}

/* 4. Start-up */

// Exec to the title screen fully drawn, in seconds; notes whether SDL2 was
// already mapped then.
double time_to_title(const std::string& directory, const std::map<std::string, std::string>& env,
                     bool& sdl_mapped)
{
    PtySession session;
    SessionSetup setup = program_setup(directory, env);
    double start = monotonic_seconds();
    start_session(session, setup);
    while (!title_screen_complete(session)) {
        if (pump_output(session, frame_deadline_ms) == 0 || poll_exit(session)) {
            end_session(session, SIGKILL);
            throw std::runtime_error("no title screen");
        }
    }
    double elapsed = session.last_read_time - start;
    sdl_mapped = library_mapped(session.pid, "libSDL2");
    end_session(session, SIGKILL);
    return elapsed;
}

double time_tput_clear(const std::string& directory)
{
    PtySession session;
    SessionSetup setup = program_setup(directory);
    setup.argv = {"/usr/bin/tput", "clear"};
    double start = monotonic_seconds();
    start_session(session, setup);
    wait_for_exit(session, frame_deadline_ms);
    double elapsed = monotonic_seconds() - start;
    end_session(session, SIGKILL);
    return elapsed;
}

bool valgrind_available()
{
    return access("/usr/bin/valgrind", X_OK) == 0 &&
           access("/usr/bin/callgrind_control", X_OK) == 0;
}

// The "summary:" or "totals:" figure of a callgrind output file.
uint64_t callgrind_total(const std::string& path, bool& mentions_sdl)
{
    std::ifstream in(path);
    std::string line;
    uint64_t total = 0;
    mentions_sdl = false;
    while (std::getline(in, line)) {
        if (line.starts_with("summary:") || line.starts_with("totals:"))
            total = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        if ((line.starts_with("ob=") || line.starts_with("fn=")) &&
            line.find("SDL") != std::string::npos)
            mentions_sdl = true;
    }
    return total;
}

int run_command(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Instructions from exec to the title screen, dumped by callgrind_control
// as soon as the title is complete.
uint64_t callgrind_to_title(const std::string& directory,
                            const std::map<std::string, std::string>& env, bool& mentions_sdl)
{
    std::string out = directory + "/callgrind.title";
    PtySession session;
    SessionSetup setup = program_setup(directory, env);
    setup.argv = {"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, binary};
    start_session(session, setup);
    if (!wait_for_title(session, valgrind_deadline_ms)) {
        end_session(session, SIGKILL);
        throw std::runtime_error("no title screen under callgrind");
    }
    run_command({"/usr/bin/callgrind_control", "--dump=title", std::to_string(session.pid)});
    end_session(session, SIGKILL);
    uint64_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("callgrind.title") && name.ends_with(".1"))
            total = callgrind_total(entry.path().string(), mentions_sdl);
    }
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.path().filename().string().starts_with("callgrind.title"))
            std::filesystem::remove(entry.path());
    return total;
}

uint64_t callgrind_tput(const std::string& directory)
{
    std::string out = directory + "/callgrind.tput";
    PtySession session;
    SessionSetup setup = program_setup(directory);
    setup.argv = {"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                  "/usr/bin/tput", "clear"};
    start_session(session, setup);
    wait_for_exit(session, valgrind_deadline_ms);
    end_session(session, SIGKILL);
    bool ignored = false;
    uint64_t total = callgrind_total(out, ignored);
    std::filesystem::remove(out);
    return total;
}

void benchmark_startup()
{
    std::string directory = make_temp_dir();
    std::map<std::string, std::string> no_sdl = {{"LD_PRELOAD", helper("libno_sdl_preload.so")}};
    std::vector<double> program_times;
    std::vector<double> no_sdl_times;
    std::vector<double> tput_times;
    int sdl_mapped_runs = 0;
    for (int run = 0; run < startup_runs; ++run) {
        bool sdl_mapped = false;
        program_times.push_back(time_to_title(directory, {}, sdl_mapped) * 1000);
        sdl_mapped_runs += sdl_mapped;
        no_sdl_times.push_back(time_to_title(directory, no_sdl, sdl_mapped) * 1000);
        tput_times.push_back(time_tput_clear(directory) * 1000);
    }
    double tput_median = percentile(tput_times, 0.5);
    auto timing_row = [&](const char* name, const std::vector<double>& times) {
        double median = percentile(times, 0.5);
        return Row{name, format("%.2f", median), format("%.2f", percentile(times, 0.0)),
                   format("%.2f", percentile(times, 1.0)), format("%.2f", median / tput_median)};
    };
    std::vector<Row> rows = {
        timing_row("zov-net: exec to the title screen drawn", program_times),
        timing_row("the same with SDL2 not installed", no_sdl_times),
        timing_row("tput clear: exec to exit", tput_times),
    };
    print_table(
        "Start-up: " + std::to_string(startup_runs) +
            " runs of each, in turn (milliseconds). The title is drawn when its pause prompt "
            "shows; the sound side's device thread, started after the title's text, had mapped "
            "SDL2 by then "
            "in " +
            std::to_string(sdl_mapped_runs) + " of " + std::to_string(startup_runs) + " runs",
        {"", "median", "min", "max", "x tput clear"}, rows);

    std::vector<Row> instruction_rows;
    if (!valgrind_available()) {
        instruction_rows.push_back({"valgrind is not installed", "-", "-", "-"});
    } else {
        bool sdl_blocked_mentions = false;
        bool sdl_mentions = false;
        uint64_t tput = callgrind_tput(directory);
        uint64_t with_sdl = callgrind_to_title(directory, {}, sdl_mentions);
        uint64_t without_sdl = callgrind_to_title(
            directory, {{"LD_PRELOAD", helper("libno_sdl_preload.so")}}, sdl_blocked_mentions);
        auto ratio = [&](uint64_t value) {
            return format("%.2f", tput ? double(value) / double(tput) : 0);
        };
        instruction_rows.push_back({"zov-net to the title screen, SDL2 installed",
                                    integer(with_sdl), ratio(with_sdl),
                                    sdl_mentions ? "yes" : "no"});
        instruction_rows.push_back({"zov-net to the title screen, SDL2 not installed",
                                    integer(without_sdl), ratio(without_sdl),
                                    sdl_blocked_mentions ? "yes" : "no"});
        instruction_rows.push_back({"tput clear, whole run", integer(tput), "1.00", "no"});
    }
    std::filesystem::remove(directory + "/ZOV-NET.APP");
    remove_tree(directory);
    print_table(
        "Start-up instructions (valgrind --tool=callgrind, all threads, dumped when the title is "
        "complete)",
        {"", "instructions", "x tput clear", "SDL code run"}, instruction_rows);
}

/* 5. Memory */

struct AllocationCounters {
    uint64_t device_opens;
    uint64_t callbacks;
    uint64_t callback_bytes;
    uint64_t allocations_in_callback;
    uint64_t frees_in_callback;
};

AllocationCounters read_counters(const std::string& path)
{
    AllocationCounters counters{};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(&counters), sizeof counters);
    return counters;
}

std::string megabytes(long kilobytes)
{
    return format("%.2f", double(kilobytes) / 1024.0);
}

void benchmark_memory()
{
    struct Config {
        const char* name;
        std::map<std::string, std::string> env;
    };
    std::vector<Config> configs = {
        {"SDL2 not installed", {{"LD_PRELOAD", helper("libno_sdl_preload.so")}}},
        {"SDL2 loaded, no device (dummy driver)", {{"SDL_AUDIODRIVER", "dummy"}}},
        {"SDL2 audio path, device open (disk driver)",
         {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", "/dev/null"}}},
    };
    std::vector<Row> rows;
    for (const auto& config : configs) {
        RunFigures run = run_agreeing_session(binary, config.env);
        rows.push_back({config.name, megabytes(run.max_rss_kb), run.completed ? "yes" : "NO"});
    }
    // The curses program for comparison: started, one key, ended.
    {
        std::string directory = make_temp_dir();
        PtySession curses;
        SessionSetup setup = program_setup(directory);
        setup.argv = {helper("curses_echo")};
        start_session(curses, setup);
        wait_until_idle(curses, frame_deadline_ms);
        send_bytes(curses, "a\x04");
        wait_for_exit(curses, frame_deadline_ms);
        rows.push_back({"minimal curses echo", megabytes(curses.max_rss_kb), "-"});
        end_session(curses, SIGKILL);
        remove_tree(directory);
    }
    print_table("Memory: peak RSS over the whole agreeing run (MB, from wait4)",
                {"audio path", "peak RSS", "run completed"}, rows);

    // Allocations made inside the audio callback, counted by a preloaded
    // allocator; the control program allocates once per callback on purpose.
    std::string directory = make_temp_dir();
    std::string counter_file = directory + "/counters";
    std::map<std::string, std::string> counting = {
        {"LD_PRELOAD", helper("libaudio_alloc_counter.so")},
        {"ZOV_BENCH_ALLOC_FILE", counter_file},
        {"SDL_AUDIODRIVER", "disk"},
        {"SDL_DISKAUDIOFILE", "/dev/null"}};
    RunFigures run = run_agreeing_session(binary, counting);
    AllocationCounters program = read_counters(counter_file);
    std::filesystem::remove(counter_file);

    PtySession probe;
    SessionSetup setup = program_setup(directory, counting);
    setup.argv = {helper("alloc_probe")};
    start_session(probe, setup);
    wait_for_exit(probe, frame_deadline_ms);
    end_session(probe, SIGKILL);
    AllocationCounters control = read_counters(counter_file);
    remove_tree(directory);

    std::vector<Row> counter_rows = {
        {std::string("zov-net, agreeing run") + (run.completed ? "" : " (INCOMPLETE)"),
         integer(program.device_opens), integer(program.callbacks),
         integer(program.callback_bytes / sizeof(float)), integer(program.allocations_in_callback),
         integer(program.frees_in_callback)},
        {"control: a callback that allocates once per call", integer(control.device_opens),
         integer(control.callbacks), integer(control.callback_bytes / sizeof(float)),
         integer(control.allocations_in_callback), integer(control.frees_in_callback)},
    };
    print_table("Allocations in the audio callback (preloaded counting allocator, SDL disk driver)",
                {"program", "device opens", "callbacks", "samples", "allocations", "frees"},
                counter_rows);
}

std::string directory_of_self()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s ZOV-NET-BINARY [bytes|latency|idle|startup|memory|door]...\n",
                     argv[0]);
        return 2;
    }
    binary = std::filesystem::absolute(argv[1]).string();
    helper_dir = directory_of_self();
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> chosen(argv + 2, argv + argc);
    if (chosen.empty()) chosen = {"bytes", "latency", "idle", "startup", "memory", "door"};
    try {
        for (const auto& name : chosen) {
            if (name == "bytes")
                benchmark_bytes();
            else if (name == "latency")
                benchmark_latency();
            else if (name == "idle")
                benchmark_idle();
            else if (name == "startup")
                benchmark_startup();
            else if (name == "memory")
                benchmark_memory();
            else if (name == "door") {
                benchmark_door_clients(binary);
                benchmark_door(binary);
                benchmark_door_flood(binary);
            } else if (name == "flood")
                benchmark_door_flood(binary);
            else
                throw std::runtime_error("unknown benchmark: " + name);
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "zov-bench: %s\n", failure.what());
        return 1;
    }
    return 0;
}
