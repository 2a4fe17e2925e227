// --send-netmail: each application file queued as netmail, the applicant's
// name read from its lines. Signals are recorded and acted on between the
// files and during a busy node's retries, so that a node's busy flag is
// never left behind by a stop.
#include "send_netmail.h"

#include "flow/flow.h"
#include "host/host.h"
#include "netmail/netmail.h"
#include "runtime/runtime.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace {

bool interrupted = false;

bool stop_pending()
{
    if (take_interrupt_signal()) interrupted = true;
    return interrupted || pending_termination_signal != 0;
}

// The retry pause: the one poll over the signals, until the time is up or a
// stop comes.
bool pause_between_tries(int milliseconds)
{
    int64_t deadline = monotonic_ms() + milliseconds;
    while (!stop_pending()) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) return true;
        pollfd wake{signal_wake_fd(), POLLIN, 0};
        poll_host(std::span(&wake, wake.fd >= 0 ? 1 : 0), static_cast<int>(left));
        // A stop is taken here too: the process stops and goes on waiting.
        if (wake.revents != 0 && take_host_signals().stop) stop_process();
    }
    return false;
}

void report(const std::string& file, const std::string& text)
{
    std::string line = "zov-net: " + file + ": " + text + "\n";
    write_all(STDERR_FILENO, line.data(), line.size());
}

bool send_one_file(const std::string& file)
{
    NetmailLetter letter;
    std::string error;
    if (!read_bounded_file(file, longest_application_file, letter.file_bytes, error)) {
        if (error.empty()) error = "cannot read " + file + ": " + std::strerror(ENOENT);
        report(file, "netmail not queued: " + error);
        return false;
    }
    letter.file_name = file;
    letter.from_name = applicant_name_in_file(letter.file_bytes);
    QueueResult result = queue_netmail(netmail_settings, letter, pause_between_tries);
    for (const std::string& note : result.notes)
        report(file, note);
    report(file, describe_queue_result(result));
    return result.queued;
}

} // namespace

int send_netmail_files(const std::vector<std::string>& files)
{
    install_signal_handlers();
    bool all_queued = true;
    for (const std::string& file : files) {
        if (stop_pending()) break;
        all_queued = send_one_file(file) && all_queued;
    }
    if (interrupted) return exit_break;
    if (int signal_number = pending_termination_signal; signal_number != 0) {
        std::signal(signal_number, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal_number);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(signal_number);
        return 128 + signal_number;
    }
    return all_queued ? 0 : exit_netmail_failed;
}
