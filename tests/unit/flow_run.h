// Runs the real application flow in a forked child with scripted keys on
// standard input, handing each key over only when the flow waits for one, and
// collects the screen as it stood at every frame.
#pragma once

#include "child_process.h"

#include "console/console.h"
#include "flow/flow.h"
#include "host/host_internal.h"
#include "runtime/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

// The screen as one frame showed it, with the numbered line being run.
struct ScreenFrame {
    int line = 0;
    uint8_t cursor_row = 0;
    uint8_t cursor_column = 0;
    uint8_t cursor_visible = 0;
    ScreenCell cells[screen_height][screen_width];

    bool same_screen(const ScreenFrame& other) const
    {
        return line == other.line && cursor_row == other.cursor_row &&
               cursor_column == other.cursor_column && cursor_visible == other.cursor_visible &&
               std::memcmp(cells, other.cells, sizeof cells) == 0;
    }
};

struct FlowRun {
    ChildResult child;
    std::vector<ScreenFrame> frames; // consecutive equal frames kept once

    // The last frame shown while the given line was being run, or null.
    const ScreenFrame* last_frame_at(int line) const
    {
        for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
            if (frame->line == line) return &*frame;
        }
        return nullptr;
    }
};

namespace flow_run_detail {

// State of the child; each run forks a fresh copy of the test process.
inline std::string scripted_keys;
inline size_t next_key = 0;
inline int key_feed_fd = -1;
inline std::set<int> answer_lines;
inline ScreenFrame last_sent;
inline bool any_sent = false;

// Lines in which the flow reads what is typed: every question and pause of
// the screen tables and the agreement key.
inline std::set<int> lines_reading_keys()
{
    std::set<int> lines{line_agreement_key};
    auto collect = [&](ScreenScript script) {
        for (const ScriptStep& step : script) {
            if (step.kind == StepKind::ask || step.kind == StepKind::pause) lines.insert(step.line);
        }
    };
    for (ScreenScript screen : information_screens)
        collect(screen);
    for (ScreenScript page : form_pages)
        collect(page);
    return lines;
}

inline bool input_pending()
{
    struct pollfd input = {STDIN_FILENO, POLLIN, 0};
    return poll(&input, 1, 0) > 0;
}

inline void send_frame()
{
    ScreenFrame frame;
    frame.line = current_line;
    frame.cursor_row = text_screen.cursor_row;
    frame.cursor_column = text_screen.cursor_column;
    frame.cursor_visible = text_screen.cursor_visible ? 1 : 0;
    std::memcpy(frame.cells, text_screen.cells, sizeof frame.cells);
    if (any_sent && frame.same_screen(last_sent)) return;
    last_sent = frame;
    any_sent = true;
    write_side(std::string(reinterpret_cast<const char*>(&frame), sizeof frame));
}

// Every frame is recorded. When the flow is about to wait for a key in a
// line that reads one and nothing is left to read, the next key is typed;
// after the last one standard input ends.
inline void on_frame()
{
    send_frame();
    if (key_feed_fd < 0 || !answer_lines.contains(current_line) || input_pending()) return;
    char key = scripted_keys[next_key++];
    if (write(key_feed_fd, &key, 1) != 1) std::abort();
    if (next_key == scripted_keys.size()) {
        close(key_feed_fd);
        key_feed_fd = -1;
    }
}

// Output is the console (the screen model, headless), input is not.
inline void prepare_child(const std::string& keys, const std::string& directory)
{
    int feed[2];
    if (pipe(feed) != 0) std::abort();
    dup2(feed[0], STDIN_FILENO);
    close(feed[0]);
    scripted_keys = keys;
    next_key = 0;
    key_feed_fd = keys.empty() ? -1 : feed[1];
    if (keys.empty()) close(feed[1]);
    answer_lines = lines_reading_keys();
    if (chdir(directory.c_str()) != 0) std::abort();
    connection.stdout_is_connection = true;
    connection.stdin_is_connection = false;
    start_text_screen(1, 1);
    present_hook = on_frame;
}

inline std::vector<ScreenFrame> split_frames(const std::string& side)
{
    std::vector<ScreenFrame> frames(side.size() / sizeof(ScreenFrame));
    std::memcpy(frames.data(), side.data(), frames.size() * sizeof(ScreenFrame));
    return frames;
}

} // namespace flow_run_detail

// Runs the whole application in the directory with the keys typed as given
// (Enter is 13). The child ends through the program's own termination.
inline FlowRun run_flow(const std::string& keys, const std::string& directory)
{
    FlowRun run;
    run.child = run_in_child([&] {
        flow_run_detail::prepare_child(keys, directory);
        run_application();
    });
    run.frames = flow_run_detail::split_frames(run.child.side);
    return run;
}

// Runs a part of the flow in the child under the same conditions, with
// standard input at its end at once.
inline ChildResult run_flow_part(const std::function<void()>& body, const std::string& directory)
{
    return run_in_child([&] {
        flow_run_detail::prepare_child("", directory);
        body();
    });
}

// The text screen row by row as typed: an answer and Enter.
inline std::string typed(const std::string& answer)
{
    return answer + '\r';
}
