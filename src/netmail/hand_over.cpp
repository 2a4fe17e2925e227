// The hand-over of a run's saved application: what queuing it did, kept to
// the end of the program for the call log, the exit status and, in a local
// run, one line on standard error once the terminal is given back.
#include "netmail/netmail.h"

#include "host/host.h"

#include <unistd.h>

NetmailHandOver netmail_hand_over;

namespace {

constexpr std::string_view ended_while_queuing = "the program ended before it was queued";

} // namespace

const QueueResult& hand_over_result()
{
    static QueueResult unfinished;
    if (netmail_hand_over.state == HandOverState::queuing && unfinished.error.empty())
        unfinished.error = ended_while_queuing;
    return netmail_hand_over.state == HandOverState::done ? netmail_hand_over.result : unfinished;
}

int hand_over_exit_status()
{
    if (netmail_hand_over.state == HandOverState::none) return 0;
    return hand_over_result().queued ? 0 : exit_netmail_failed;
}

void report_hand_over()
{
    if (netmail_hand_over.state == HandOverState::none) return;
    const QueueResult& result = hand_over_result();
    std::string text;
    for (const std::string& note : result.notes)
        text += "zov-net: " + netmail_hand_over.file_name + ": " + note + "\n";
    text += "zov-net: " + netmail_hand_over.file_name + ": " + describe_queue_result(result) + "\n";
    write_all(STDERR_FILENO, text.data(), text.size());
}
