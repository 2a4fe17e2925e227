// zov-net: the ZOV-Net membership application.
#include "console/console.h"
#include "flow/flow.h"
#include "host/host.h"
#include "runtime/runtime.h"
#include "sound/sound.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char usage_text[] =
    "Usage: zov-net [--help] [--version]\n"
    "Apply for membership of ZOV-Net, the echomail network for musicians,\n"
    "recording and broadcast people.\n"
    "\n"
    "Run it in an 80x25 (or larger) terminal. It shows the network's\n"
    "information screens, asks 21 questions and, when you agree to the rules,\n"
    "writes your application to the file ZOV-NET.APP in the current directory.\n"
    "\n"
    "  --help     display this help and exit\n"
    "  --version  output version information and exit\n"
    "\n"
    "Exit status: 0 when the application was saved or declined, 1 after an\n"
    "error report, 130 after Ctrl+Break.\n";

constexpr const char version_text[] = "zov-net " ZOV_VERSION "\n";

// The program has always ignored its command line; only the two GNU options
// are recognised, and only as the first argument.
bool handle_options(int argc, char** argv)
{
    if (argc < 2) return false;
    if (std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage_text, stdout);
        return true;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::fputs(version_text, stdout);
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    std::string standard_cause = open_missing_standard_descriptors();
    if (!standard_cause.empty())
        start_up_failure("Error during run-time initialization", standard_cause);
    if (handle_options(argc, argv)) return 0;

    std::string cause = install_signal_handlers();
    // The waits' descriptors are taken before the terminal is, so that a
    // shortage is a start-up failure, never a wait that no event can end.
    if (cause.empty() && sound_event_fd() < 0)
        cause = descriptor_shortage("the sound's wake-up event", errno);
    int cursor_row = 1;
    int cursor_column = 1;
    if (cause.empty()) cause = open_terminal(cursor_row, cursor_column);
    if (!cause.empty()) start_up_failure("Error during run-time initialization", cause);
    start_text_screen(cursor_row, cursor_column);
    run_application();
}
