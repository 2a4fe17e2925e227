// The model-versus-terminal oracle: an oracle build of the program dumps its
// screen model at every frame, and the tests compare that model with what
// libvterm shows, cell by cell with colours and the cursor. Beside it, the
// checks of what a run leaves behind (terminal modes, settings, the output
// stream), shared by the signal, fault, random-key and security tests.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace testing {
class AssertionResult;
}

namespace e2e {

class Session;
struct SessionOptions;

/* oracle_hook.cpp */

// The variable that names the file the oracle build writes its frames to.
constexpr char oracle_file_variable[] = "ZOV_ORACLE_FILE";
constexpr uint32_t oracle_frame_magic = 0x464F565A; // "ZVOF"
constexpr int oracle_rows = 25;
constexpr int oracle_columns = 80;

// One frame of the screen model, written whole at offset 0 of the dump file
// at every present. The sequence number stands at both ends and a checksum
// covers everything between, so a frame read half-written is refused.
struct OracleFrame {
    uint32_t magic = 0;
    uint32_t sequence = 0;
    uint8_t characters[oracle_rows][oracle_columns] = {};
    uint8_t attributes[oracle_rows][oracle_columns] = {};
    uint8_t cursor_visible = 0; // the editor shows its cursor
    uint8_t shown_row = 0;      // where it shows it
    uint8_t shown_column = 0;
    uint8_t cursor_shape = 0; // CursorShape
    uint8_t cursor_row = 0;   // the model's print position
    uint8_t cursor_column = 0;
    uint8_t colour_depth = 0; // ColourDepth
    uint8_t glyph_set = 0;    // GlyphSet
    uint8_t cursor_style = 0; // CursorStyle
    uint8_t drawn = 0;        // the frame went to a terminal the program holds
    uint16_t terminal_rows = 0;
    uint16_t terminal_columns = 0;
    uint32_t checksum = 0;
    uint32_t sequence_end = 0;
};

// FNV-1a over the frame from its sequence number up to the checksum.
inline uint32_t oracle_checksum(const OracleFrame& frame)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&frame.sequence);
    const auto* end = reinterpret_cast<const uint8_t*>(&frame.checksum);
    uint32_t hash = 2166136261u;
    for (; bytes < end; ++bytes) {
        hash ^= *bytes;
        hash *= 16777619u;
    }
    return hash;
}

/* oracle.cpp */

// What the comparison expects of the cursor: the program's own while it
// runs, or, after it has ended, visible at the model's print position.
enum class OracleMoment : uint8_t { running, ended };

// The oracle build of the program and the file it dumps its frames into.
class Oracle {
  public:
    Oracle();
    ~Oracle();
    Oracle(const Oracle&) = delete;
    Oracle& operator=(const Oracle&) = delete;

    // The given options with the oracle build as the binary and the dump
    // file in its environment; forgets the frames of an earlier session.
    SessionOptions options(SessionOptions base);
    // The last frame written whole, if any.
    std::optional<OracleFrame> frame() const;
    // Every way in which the terminal differs from the last frame (the
    // first few cells), or an empty text.
    std::string differences(const Session& session,
                            OracleMoment moment = OracleMoment::running) const;
    // The process whose idleness the waits look at: the session's own
    // unless the program runs under another process.
    pid_t program(const Session& session) const;
    void watch_program(pid_t pid) { program_ = pid; }
    // The model's row as text: printable ASCII as itself, other codes as '.'.
    std::string model_row(int row) const;
    // Whether the model shows the text on one of its rows.
    bool model_contains(std::string_view text) const;

  private:
    std::string path_;
    int fd_ = -1;
    pid_t program_ = 0;
};

// Waits until the program has read everything typed so far, waits in poll
// without a time limit (for a key, a signal or the tone player), and the
// terminal shows its last frame; false at the deadline. A wait for the
// player (a bell held until the melody ends) counts as idle too.
bool wait_until_idle(Session& session, const Oracle& oracle,
                     std::chrono::milliseconds deadline = std::chrono::seconds(15));
// Waits until the model satisfies the condition, the program is idle and
// the terminal shows the frame.
bool wait_until_model(Session& session, const Oracle& oracle,
                      const std::function<bool(const Oracle&)>& condition,
                      std::chrono::milliseconds deadline = std::chrono::seconds(15));
bool wait_until_model_shows(Session& session, const Oracle& oracle, std::string_view text,
                            std::chrono::milliseconds deadline = std::chrono::seconds(15));
// Sends the keys, then waits until the program has drawn a frame after them,
// is idle, and the terminal shows that frame (and the model the text, when
// one is given).
bool type_and_wait(Session& session, const Oracle& oracle, std::string_view keys,
                   std::string_view model_text = {});
// The oracle as a test assertion: the program goes idle and the terminal
// shows its model; otherwise the failure names the differences.
::testing::AssertionResult oracle_holds(Session& session, const Oracle& oracle);
// After the program has ended: the cells of its last frame stay on the
// terminal and the cursor is visible below what was printed.
::testing::AssertionResult oracle_holds_after_exit(const Session& session, const Oracle& oracle);

// The answers of a complete application, page by page; each is typed with
// Enter, and each page but the last is closed with Enter at its pause.
extern const std::vector<std::vector<std::string>> realistic_answers;
extern const int information_screen_pauses;
// Every key of the realistic application and the agreement, in one string:
// Enter at each information screen, the answers, and Y.
std::string realistic_agreeing_keys();
constexpr char pause_prompt_text[] = "Press Enter To Continue!";
constexpr char agreement_prompt_text[] = "Is This Understood...<Yes/No>";
constexpr char key_wait_text[] = "Hit any key to return to system";
constexpr char first_question_text[] = "What Is Your First name";
constexpr char refusal_warning_text[] = "Application Not Being Saved!!";
constexpr char completed_text[] = "ZOV-Net Application Form Completed...";
constexpr char incomplete_text[] = "ZOV-Net Application Form Incomplete...";

// Types the text and Enter at a pause and waits for the next screen: a
// number pause refuses the text ("Redo from start") and Enter passes it.
bool pass_pause(Session& session, const Oracle& oracle, std::string_view text = {});
// Presses Enter at each information screen until the first question waits.
bool reach_first_question(Session& session, const Oracle& oracle);
// Types every answer of the realistic application, page pauses included,
// and waits at the agreement prompt.
bool reach_agreement(Session& session, const Oracle& oracle);

// Every fault in the terminal state a run left behind, judged from the raw
// output stream: autowrap and cursor back on, no synchronized frame left
// open, no alternate screen ever, the scroll region reset, the keyboard
// protocol popped as often as pushed. Empty when the terminal is sane.
std::string terminal_state_faults(const Session& session);
// Every byte sequence in the output that the renderer does not send itself:
// escape sequences outside its repertoire, control bytes, C1 controls,
// malformed UTF-8. Empty when the stream is clean.
std::string foreign_sequences(std::string_view raw, bool utf8);

// The master side of a session's pseudo-terminal, found among the test's
// own descriptors while the program runs, so that the terminal settings
// can still be read after the program has ended (until the session closes
// its master).
class TerminalSettingsProbe {
  public:
    explicit TerminalSettingsProbe(Session& session);
    bool found() const { return master_ >= 0; }
    std::optional<termios> settings() const;

  private:
    int master_ = -1;
};

// A read lease on a file held by the test: a program that opens the file
// for writing blocks in its open until the lease is let go, and the test
// learns at once that it has got there.
class FileLease {
  public:
    explicit FileLease(const std::string& path);
    ~FileLease();
    FileLease(const FileLease&) = delete;
    FileLease& operator=(const FileLease&) = delete;

    // Empty when the lease is held, else why it could not be taken.
    const std::string& failure() const { return failure_; }
    // Blocks until a program tries to open the file for writing.
    bool wait_for_opener(std::chrono::milliseconds deadline);
    void release();

  private:
    int fd_ = -1;
    int signal_fd_ = -1;
    bool held_ = false;
    std::string failure_;
};

// The settings of a fresh pseudo-terminal, as the program finds them.
termios fresh_terminal_settings();
// The settings of the terminal the process has as standard input, read
// through /proc; nullopt when they cannot be read.
std::optional<termios> terminal_settings_of(pid_t pid);
// What differs between two terminal settings, or an empty text.
std::string settings_differences(const termios& expected, const termios& got);
// User plus system CPU time of a process (a zombie included) in clock
// ticks, from /proc; -1 when it cannot be read.
long cpu_ticks_of(pid_t pid);
// The state letter of a process's main thread, '?' when it is gone.
char process_state_of(pid_t pid);
// Keeps core dumps of the children out of the test (SIGQUIT dumps core).
void disable_core_dumps();

} // namespace e2e
