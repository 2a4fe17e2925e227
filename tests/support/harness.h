// The pseudo-terminal harness of the end-to-end tests and the benchmarks:
// runs a program (the real zov-net unless told otherwise) on a
// pseudo-terminal, feeds everything it writes into libvterm and keeps the
// raw byte stream, so callers can assert or measure cells, colours, the
// cursor, the terminal modes left behind and the exit status; and tells when
// the program is idle, having read every typed byte and waiting for more.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace e2e {

using namespace std::chrono_literals;
using Deadline = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Generous limits: a slow or loaded machine must not fail a test that waits.
constexpr Deadline default_deadline = 15s;

// A private temporary directory, removed with everything in it at the end.
struct TempDir {
    std::filesystem::path path;

    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path file(std::string_view name) const { return path / name; }
    bool exists(std::string_view name) const;
    // The whole content of a file in the directory; empty when it is missing.
    std::string read(std::string_view name) const;
    void write(std::string_view name, std::string_view content) const;
};

// Appends the UTF-8 bytes of a code point.
void append_utf8(std::string& out, uint32_t code);

// A block of cells as libvterm reports it: rows and columns 0-based, the
// ends excluded.
struct ScreenRect {
    int start_row = 0;
    int end_row = 0;
    int start_col = 0;
    int end_col = 0;
};

struct SessionOptions {
    int rows = 25;
    int cols = 80;
    // TERM of the child; nullopt leaves TERM unset.
    std::optional<std::string> term = "xterm-256color";
    // Extra variables, or replacements of the fixed ones (PATH, HOME, LANG,
    // SDL_AUDIODRIVER, TERM); a variable named in unset_env is removed.
    std::map<std::string, std::string> env{};
    std::vector<std::string> unset_env{};
    // Working directory of the child; empty gives the session a fresh one.
    std::string cwd{};
#ifdef ZOV_BINARY
    std::string binary = ZOV_BINARY;
#else
    std::string binary{};
#endif
    std::vector<std::string> args{};
    // Answer the progressive keyboard query (CSI ? u) with flags 0, as a
    // terminal that speaks the protocol would; libvterm ignores it.
    bool answer_keyboard_query = false;
    // Forward libvterm's own replies (cursor position, device attributes)
    // to the program; off, the terminal seems to answer nothing.
    bool answer_reports = true;
    // Bytes are UTF-8 (the default) or single bytes shown as Latin-1.
    bool utf8 = true;
    // When set, the child's standard output goes to this file instead of
    // the terminal (the screen is then drawn on the controlling terminal).
    std::string stdout_path{};
    // When set, the child's standard input comes from this file.
    std::string stdin_path{};
    // Standard error to a pipe of its own (read with stderr_output) instead
    // of the terminal.
    bool capture_stderr = false;
    // When set, the forked child runs this instead of the binary, with the
    // same terminal, environment and directory, and exits with its result:
    // a tiny program of the test's own, linked with the library.
    std::function<int()> body{};
    // Called with every chunk of output as it is read, before the terminal
    // takes it.
    std::function<void(std::string_view bytes)> on_output{};
    // Called when the terminal moves a block of cells (a scroll, an inserted
    // or deleted line): where they went and where they came from.
    std::function<void(const ScreenRect& to, const ScreenRect& from)> on_screen_move{};
};

// What a cell shows. Colours are PC colour numbers (0-15) where the
// terminal colour maps to one, else -1 with the raw colour kept.
struct Cell {
    std::string text;  // UTF-8 of the cell, " " for an empty one
    uint32_t ch = ' '; // first code point
    int fg = 7;
    int bg = 0;
    bool fg_default = true; // the terminal's default colours
    bool bg_default = true;
    bool fg_rgb = false;
    bool bg_rgb = false;
    uint8_t fg_index = 0; // raw palette index when not RGB
    uint8_t bg_index = 0;
    uint32_t fg_rgb_value = 0; // 0xRRGGBB when RGB
    uint32_t bg_rgb_value = 0;
    bool blink = false;
    bool bold = false;
    bool reverse = false;
    bool underline = false;
};

struct CursorPosition {
    int row = 1; // 1-based
    int col = 1;
    bool operator==(const CursorPosition&) const = default;
};

// How a child ended.
struct ExitStatus {
    bool exited = false; // false: still running or not waited for
    int code = -1;       // exit code when it exited normally
    int signal = 0;      // the signal that ended it, else 0
    int wait_status = 0; // as waitpid gives it
    // What the child used, once it has been waited for.
    long max_rss_kb = 0;
    double user_seconds = 0;
    double system_seconds = 0;
    // The status a shell would show: the exit code, or 128 + the signal.
    int shell_status() const { return signal != 0 ? 128 + signal : code; }
    std::string describe() const;
};

class Session {
  public:
    explicit Session(SessionOptions options = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Types bytes at the terminal, as a user would.
    void send(std::string_view bytes);
    // Pumps the program's output into the terminal until the predicate holds
    // or the deadline passes; true when it held. Blocks in poll meanwhile.
    bool wait_for(const std::function<bool()>& predicate, Deadline deadline = default_deadline);
    // Waits until the screen shows the text somewhere.
    bool wait_for_text(std::string_view text, Deadline deadline = default_deadline);
    // Pumps output until nothing more comes for the quiet time (or the deadline).
    void settle(Deadline quiet = 300ms, Deadline deadline = default_deadline);
    // Reads whatever output is already waiting, without blocking.
    void pump();
    // Waits up to the time given for output, then reads all that is there;
    // returns how many bytes came.
    size_t read_output(Deadline first_byte);
    // When the last output was read.
    Clock::time_point last_output_time() const { return last_output_time_; }

    // Whether the program (the session's child unless another process on
    // the same terminal is named) is idle: it has read every byte typed at
    // the terminal and its main thread sleeps in a wait without a time limit
    // (poll, select or epoll without a timeout, or a read). A program that
    // waits with a limit (an Esc not yet told from a sequence) is busy.
    bool program_idle(pid_t program = 0) const;
    // Pumps output until the program is idle, then takes the rest of its
    // output; false when the deadline passes or the program ends first.
    bool wait_until_idle(Deadline deadline = default_deadline, pid_t program = 0);
    // How many bytes typed at the terminal nobody has read yet, or -1 when
    // that cannot be told.
    int unread_input() const;
    // Whether the program's main thread sleeps in a wait without a time
    // limit, whatever is left unread.
    bool program_waiting(pid_t program = 0) const;
    // As wait_until_idle, for a program that leaves the given number of
    // typed bytes unread while it waits (any_unread: whatever number).
    static constexpr int any_unread = -1;
    bool wait_until_waiting_with_unread(int unread, Deadline deadline = default_deadline,
                                        pid_t program = 0);

    // Screen contents, rows and columns 1-based.
    std::string row_text(int row) const;    // every column of the row
    std::string row_trimmed(int row) const; // without trailing spaces
    std::string screen_text() const;        // every row trimmed, joined by '\n'
    bool screen_contains(std::string_view text) const;
    Cell cell(int row, int col) const;
    CursorPosition cursor() const;
    bool cursor_visible() const { return cursor_visible_; }
    int cursor_shape() const { return cursor_shape_; } // libvterm's VTERM_PROP_CURSORSHAPE_*
    int bells() const { return bells_; }
    int rows() const { return rows_; }
    int cols() const { return cols_; }

    // Everything the program wrote to the terminal, as it was written.
    const std::string& raw_output() const { return raw_; }
    // Standard error when capture_stderr was set.
    const std::string& stderr_output() const { return stderr_; }
    // How many times the raw output holds the text.
    size_t raw_count(std::string_view text) const;
    // The last setting of a DEC private mode in the raw output: 'h', 'l',
    // or 0 when it was never set.
    char last_private_mode(int mode) const;

    pid_t pid() const { return pid_; }
    void signal(int signal_number);
    // Changes the terminal size; the program gets SIGWINCH.
    void resize(int rows, int cols);
    // Waits for the program to end, pumping its output meanwhile.
    ExitStatus wait_exit(Deadline deadline = default_deadline);
    // Waits until the child has stopped (job control); call it only once the
    // child has shown it is about to stop. False when it ended instead.
    bool wait_stopped();
    // The terminal's local mode flags (c_lflag) as the program left them.
    unsigned local_modes() const;
    const ExitStatus& exit_status() const { return exit_; }
    bool running() const { return !exit_.exited; }
    // Hangs up: closes the terminal's master side.
    void close_master();

    const std::filesystem::path& cwd() const { return cwd_; }
    // The session's own working directory when the options gave none.
    const TempDir* temp_dir() const { return temp_dir_.get(); }
    // libvterm's screen, for readers that need more than cell() gives.
    VTermScreen* vterm_screen() const { return screen_; }

    // Called by libvterm's callbacks.
    void on_terminal_reply(const char* bytes, size_t length);
    void on_unknown_csi(const char* leader, const long args[], int argc, const char* intermediate,
                        char command);
    void on_property(int property, int value);
    void on_bell() { ++bells_; }
    void on_move(const ScreenRect& to, const ScreenRect& from);

  private:
    void start(const SessionOptions& options);
    void feed(const char* bytes, size_t length);
    // One poll over the master, the stderr pipe and the child; false when
    // there was nothing to wait for any more.
    bool pump_once(int timeout_ms);
    void reap(bool block);
    void record_exit(int status, const rusage& usage);
    void drain_stderr();
    void write_master(std::string_view bytes);

    SessionOptions options_;
    std::unique_ptr<TempDir> temp_dir_;
    std::filesystem::path cwd_;
    int master_ = -1;
    bool master_done_ = false;      // every slave side closed: nothing more to read
    bool last_pump_active_ = false; // the last poll found something
    int stderr_fd_ = -1;
    int pid_fd_ = -1;
    pid_t pid_ = -1;
    int rows_ = 25;
    int cols_ = 80;
    VTerm* vterm_ = nullptr;
    VTermScreen* screen_ = nullptr;
    std::string raw_;
    std::string stderr_;
    Clock::time_point last_output_time_{};
    bool cursor_visible_ = true;
    int cursor_shape_ = 1;
    int bells_ = 0;
    ExitStatus exit_;
};

// Whether the process's main thread sleeps in a wait without a time limit
// (poll, select or epoll without a timeout, or a read).
bool main_thread_asleep(pid_t program);
// The same for every thread of the process: no sound is playing on the
// audio side's clock, whose end the program may be waiting for.
bool all_threads_asleep(pid_t program);
// Whether the main thread sleeps at all (in a wait with a time limit too).
bool main_thread_sleeps(pid_t program);

// PC colour of a terminal palette index 0-15 (ANSI order), or -1.
int pc_colour_of_ansi_index(int index);
// PC colour of an RGB value of the PC palette, or -1.
int pc_colour_of_rgb(uint32_t rgb);

} // namespace e2e
