// The scripted agreeing run: Enter at every pause, realistic answers typed
// one key at a time, Y at the agreement. Every wait of the program for a key
// is one shown frame.
#include "bench.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

constexpr int frame_deadline_ms = 20000;

constexpr std::string_view pause_prompt_text = "Press Enter To Continue!";
constexpr std::string_view agreement_prompt_text = "Is This Understood";
constexpr std::string_view first_question_text = "What Is Your First name";

std::string cursor_row_text(PtySession& session)
{
    ScreenImage image = snapshot_screen(session);
    return row_text(session, image.cursor_row);
}

} // namespace

// The 21 answers in the order the form asks them, as a SysOp of the time
// would type them (no commas: a comma would start a second value).
const char* const scripted_answers[scripted_answer_count] = {
    "Jim",
    "Hartley",
    "Sound Man",
    "The Mixing Desk BBS",
    "416 555-0142",
    "24 Hours / 7 Days",
    "USRobotics Courier HST Dual Standard",
    "14400",
    "1345",
    "No Crash Mail Between 02:00 And 03:00 (Zone Mail Hour)",
    "Telegard 2.7",
    "FrontDoor 2.02",
    "GEcho 1.00",
    "Toronto / Ontario / Canada",
    "Yes",
    "17 Queen Street West Apt 4",
    "Toronto",
    "Ontario",
    "M5H 2M5",
    "04/12/61",
    "416 555-0199",
};

std::map<std::string, std::string> base_environment()
{
    return {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", "/tmp"},
        {"TERM", "xterm-256color"},
        {"LANG", "C.UTF-8"},
    };
}

bool title_screen_complete(const PtySession& session)
{
    return row_text(session, 23).starts_with(pause_prompt_text);
}

void advance_to_first_question(PtySession& session)
{
    for (int step = 0; step < 20; ++step) {
        if (!wait_until_idle(session, frame_deadline_ms) || session.exited)
            throw std::runtime_error("the program did not reach the form");
        std::string line = cursor_row_text(session);
        if (line.find(first_question_text) != std::string::npos) return;
        if (line.find(pause_prompt_text) == std::string::npos)
            throw std::runtime_error("unexpected screen before the form: " + line);
        send_bytes(session, "\r");
    }
    throw std::runtime_error("the form did not come after the information screens");
}

RunFigures run_agreeing_session(const std::string& binary,
                                const std::map<std::string, std::string>& extra_env)
{
    std::string directory = make_temp_dir();
    SessionSetup setup;
    setup.argv = {binary};
    setup.env = base_environment();
    for (const auto& [name, value] : extra_env)
        setup.env[name] = value;
    setup.cwd = directory;

    PtySession session;
    start_session(session, setup);
    track_scrolls(session);
    // ZOV_BENCH_STREAM=FILE keeps everything the program wrote, for a look
    // at where the bytes go.
    if (const char* copy = std::getenv("ZOV_BENCH_STREAM"))
        session.stream_copy = open(copy, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

    RunFigures figures;
    size_t next_answer = 0;
    std::string typing;        // the answer being typed
    size_t typed = 0;          // how many of its keys have been sent
    bool counting_key = false; // the last key sent is a steady-state answer key
    uint64_t bytes_before_key = 0;
    uint64_t frame_start = 0;
    // ZOV_BENCH_FRAMES=1 lists every frame on standard error.
    bool show_frames = std::getenv("ZOV_BENCH_FRAMES") != nullptr;

    for (;;) {
        if (!wait_until_idle(session, frame_deadline_ms)) {
            end_session(session, SIGKILL);
            remove_tree(directory);
            throw std::runtime_error("the program stopped drawing in the scripted run");
        }
        if (session.exited) break;

        ScreenImage frame = snapshot_screen(session);
        uint64_t frame_bound = changed_cell_bytes(session.reference, frame);
        if (show_frames)
            std::fprintf(stderr, "frame %4d: %6llu bytes written, bound %5llu, cursor row %d: %s\n",
                         figures.frames,
                         static_cast<unsigned long long>(session.bytes_read - frame_start),
                         static_cast<unsigned long long>(frame_bound), frame.cursor_row + 1,
                         row_text(session, frame.cursor_row).substr(0, 40).c_str());
        frame_start = session.bytes_read;
        figures.bound_bytes += frame_bound;
        figures.full_redraw_bytes += full_redraw_bytes(frame);
        ++figures.frames;
        session.reference = frame;
        if (counting_key) {
            ++figures.answer_keys;
            figures.answer_key_bytes += session.bytes_read - bytes_before_key;
        }

        counting_key = false;
        bytes_before_key = session.bytes_read;
        if (typed < typing.size()) {
            counting_key = typed > 0;
            send_bytes(session, typing.substr(typed++, 1));
            continue;
        }
        if (!typing.empty() || typed > 0) {
            typing.clear();
            typed = 0;
            send_bytes(session, "\r");
            continue;
        }
        std::string line = row_text(session, frame.cursor_row);
        if (line.find(pause_prompt_text) != std::string::npos) {
            send_bytes(session, "\r");
        } else if (line.find(agreement_prompt_text) != std::string::npos) {
            send_bytes(session, "Y");
        } else {
            typing = next_answer < std::size(scripted_answers) ? scripted_answers[next_answer] : "";
            ++next_answer;
            if (typing.empty()) {
                send_bytes(session, "\r");
            } else {
                send_bytes(session, typing.substr(0, 1));
                typed = 1;
            }
        }
    }

    if (session.stream_copy >= 0) close(session.stream_copy);
    figures.total_bytes = session.bytes_read;
    figures.exit_status = session.exit_status;
    figures.max_rss_kb = session.max_rss_kb;
    figures.file_written = std::filesystem::exists(directory + "/ZOV-NET.APP");
    figures.completed = WIFEXITED(session.exit_status) && WEXITSTATUS(session.exit_status) == 0 &&
                        next_answer == std::size(scripted_answers) && figures.file_written;
    end_session(session, SIGKILL);
    remove_tree(directory);
    return figures;
}
