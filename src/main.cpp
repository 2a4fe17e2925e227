// zov-net: the ZOV-Net membership application.
#include "command_line.h"
#include "console/console.h"
#include "door/door.h"
#include "flow/flow.h"
#include "host/host.h"
#include "runtime/runtime.h"
#include "send_netmail.h"
#include "sound/sound.h"

#include <cerrno>

namespace {

constexpr std::string_view initialization_error = "Error during run-time initialization";

// The run from the first check to the end of the application; it ends by
// throwing the stop that ends it.
[[noreturn]] void run_program(ProgramOptions& options)
{
    // A BBS door's drop file and the caller's handle are checked before the
    // program opens descriptors of its own.
    if (options.door.requested) {
        std::string door_cause = prepare_door(options.door);
        // Then the call's own folder, its log and its time limits; a call
        // refused here is logged too.
        if (door_cause.empty())
            door_cause = start_door_session();
        else
            log_refused_call();
        if (!door_cause.empty())
            start_up_failure(initialization_error, door_cause,
                             cause_for_standard_error(door_cause));
    }

    std::string cause = install_signal_handlers();
    // The waits' descriptors are taken before the terminal is, so that a
    // shortage is a start-up failure, never a wait that no event can end.
    if (cause.empty() && sound_event_fd() < 0)
        cause = descriptor_shortage("the sound's wake-up event", errno);
    if (cause.empty()) cause = options.door.requested ? open_door() : open_terminal();
    // Last, so that every descriptor the run holds is counted before them.
    if (cause.empty()) cause = reserve_file_descriptors();
    if (!cause.empty())
        start_up_failure(initialization_error, cause,
                         options.door.requested ? cause_for_standard_error(cause) : "");
    int cursor_row = 1;
    int cursor_column = 1;
    wait_for_start_up_answers(cursor_row, cursor_column);
    start_text_screen(cursor_row, cursor_column);
    if (options.door.requested) follow_door_call();
    run_application();
}

} // namespace

// Every way the run ends is a Stop caught here: the end steps the parts
// registered run once, in one list, and the process ends as the stop says.
int main(int argc, char** argv)
{
    try {
        std::string standard_cause = open_missing_standard_descriptors();
        if (!standard_cause.empty()) start_up_failure(initialization_error, standard_cause);
        ProgramOptions options = parse_command_line(argc, argv);
        if (options.exit_status) return *options.exit_status;
        netmail_settings = options.netmail;
        if (options.send_netmail) return send_netmail_files(options.netmail_files);
        // inetd and systemd hand the caller over as a connected socket on
        // standard input; anything else there means the program was started wrong.
        if (options.door.inetd) {
            std::string problem = check_inetd_caller();
            if (!problem.empty()) return report_usage_error(problem);
        }
        run_program(options);
    } catch (const Stop& stop) {
        exit_for_stop(run_end_steps(stop));
    }
}
