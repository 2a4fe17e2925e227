// Benchmarks of zov-net: the real binary on pseudo-terminals under libvterm,
// measured from outside (bytes, latency, CPU, wake-ups, start-up, memory).
// Benchmarks print tables; they are not tests and assert nothing.
#pragma once

#include <sys/types.h>

#include "harness.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

/* pty_session.cpp */

// One shown cell as the benchmarks compare it. Colours are packed: bit 24
// set for an indexed colour (index in the low byte), bit 25 for the
// terminal's default colour, else 0xRRGGBB.
struct CellImage {
    uint32_t character = 0; // Unicode code point; 0 for a never-written cell
    uint32_t foreground = 0;
    uint32_t background = 0;
    bool bold = false;
    bool blink = false;
    bool reverse = false;
    bool underline = false;
    bool italic = false;
    bool operator==(const CellImage&) const = default;
};

constexpr uint32_t colour_indexed = 1u << 24;
constexpr uint32_t colour_default = 1u << 25;

struct ScreenImage {
    int rows = 0;
    int cols = 0;
    std::vector<CellImage> cells; // rows * cols, row by row
    int cursor_row = 0;           // 0-based, as libvterm counts
    int cursor_col = 0;
    CellImage& at(int row, int col) { return cells[row * cols + col]; }
    const CellImage& at(int row, int col) const { return cells[row * cols + col]; }
};

struct SessionSetup {
    std::vector<std::string> argv; // argv[0] is the program to run
    std::map<std::string, std::string> env;
    std::string cwd;
    int rows = 25;
    int cols = 80;
};

// A program on the shared pseudo-terminal harness, with what the benchmarks
// measure of it. Replies of the terminal (cursor position, device
// attributes) go back to the program.
struct PtySession {
    std::unique_ptr<e2e::Session> terminal;
    pid_t pid = -1;
    uint64_t bytes_read = 0;
    double last_read_time = 0; // monotonic seconds when the last output was read
    double last_send_time = 0; // and just before the last input was written
    bool exited = false;
    int exit_status = 0; // as waitpid gives it
    long max_rss_kb = 0; // from wait4, once exited
    double user_seconds = 0;
    double system_seconds = 0;
    // The screen as it was at the last frame, moved along with every scroll
    // the terminal performed since: the reference for the lower bound.
    ScreenImage reference;
    bool tracking_scrolls = false;
    // When set, every byte read is also written here (ZOV_BENCH_STREAM).
    int stream_copy = -1;
};

// Starts the program with exactly the environment given; the session must
// stay at one address while it runs.
void start_session(PtySession& session, const SessionSetup& setup);
// Reads what the program has written, waiting up to timeout_ms for the first
// byte (-1: no limit, 0: only what is there). Returns the bytes read.
size_t pump_output(PtySession& session, int timeout_ms);
// Waits until the program is idle (the harness's test: every typed byte
// read, blocked in a wait without a time limit) with nothing left to read,
// or until it exits. Returns false when the deadline passes first.
bool wait_until_idle(PtySession& session, int deadline_ms);
void send_bytes(PtySession& session, std::string_view bytes);
// Ends the program with the signal (if it still runs) and collects it.
void end_session(PtySession& session, int signal_number);
// Collects an exited program without waiting; true once it has exited.
bool poll_exit(PtySession& session);
bool wait_for_exit(PtySession& session, int deadline_ms);
ScreenImage snapshot_screen(const PtySession& session);
// The character shown in one cell (0-based), without copying the screen.
uint32_t cell_character(const PtySession& session, int row, int col);
// The text of one row (0-based), UTF-8, trailing blanks kept.
std::string row_text(const PtySession& session, int row);
uint32_t utf8_length(uint32_t code_point);
double monotonic_seconds();

/* process_stats.cpp */

// CPU and scheduling counters of all live threads of a process.
struct ProcessStats {
    uint64_t cpu_ns = 0;            // /proc/PID/task/*/schedstat, on-CPU time
    uint64_t utime_stime_ticks = 0; // /proc/PID/stat, whole thread group
    uint64_t voluntary_switches = 0;
    uint64_t involuntary_switches = 0;
    int threads = 0;
    // Voluntary switches of each live thread, by "tid name".
    std::map<std::string, uint64_t> thread_switches;
    long vm_hwm_kb = 0;
    long vm_rss_kb = 0;
};

ProcessStats read_process_stats(pid_t pid);
// Whether a shared library whose file name contains the text is mapped.
bool library_mapped(pid_t pid, std::string_view name);
long clock_ticks_per_second();

/* frames.cpp */

// Bytes a terminal needs at the least to go from one frame to the next: one
// byte per changed ASCII cell, the UTF-8 length per glyph.
uint64_t changed_cell_bytes(const ScreenImage& before, const ScreenImage& after);
// Bytes of drawing the whole frame from scratch: home, each row addressed,
// colours set where they change, every cell's glyph.
uint64_t full_redraw_bytes(const ScreenImage& frame);
// Starts moving the session's reference along with the terminal's scrolls.
void track_scrolls(PtySession& session);
// The terminal has moved a block of cells: the reference follows.
void follow_screen_move(PtySession& session, const e2e::ScreenRect& to,
                        const e2e::ScreenRect& from);

/* scripted_run.cpp */

struct RunFigures {
    uint64_t total_bytes = 0;
    uint64_t bound_bytes = 0;
    uint64_t full_redraw_bytes = 0;
    int frames = 0;
    int answer_keys = 0; // typed characters after the first of an answer
    uint64_t answer_key_bytes = 0;
    int exit_status = 0;
    long max_rss_kb = 0;
    bool file_written = false;
    bool completed = false;
};

// The answers of the scripted run, one for each question of the form in the
// order it asks them.
constexpr size_t scripted_answer_count = 21;
extern const char* const scripted_answers[scripted_answer_count];

// Runs the whole agreeing session, typing the answers one key at a time and
// waiting for each frame, and measures it.
RunFigures run_agreeing_session(const std::string& binary,
                                const std::map<std::string, std::string>& extra_env);
// The environment every benchmark gives the program.
std::map<std::string, std::string> base_environment();
// Drives a fresh session to the first question of the form.
void advance_to_first_question(PtySession& session);
bool title_screen_complete(const PtySession& session);

/* temp_dir.cpp */

std::string make_temp_dir();
void remove_tree(const std::string& path);

/* door_bench.cpp */

// 32 and then 128 BBS callers of the door at once, each on a loopback
// socket of its own: memory, the cost of waiting, key to echo, the files.
void benchmark_door(const std::string& binary);
// One caller of each kind of BBS client: start-up and bytes of a whole run.
void benchmark_door_clients(const std::string& binary);
// One caller who floods the door for 10 s, beside one who types.
void benchmark_door_flood(const std::string& binary);
