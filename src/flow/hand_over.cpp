// The saved application handed to the hub's mailer as netmail, when the
// command line turned netmail on: the file as written, from the applicant
// as answered. Once it is queued, a notice over the completed screen's
// instruction to send the file says that nothing more is to be sent.
#include "flow/flow.h"

#include "netmail/netmail.h"
#include "runtime/runtime.h"

#include <cstring>

namespace {

constexpr std::string_view queued_notice[] = {
    " Your application has gone to the coordinator by netmail, ",
    " so there is no need to send ZOV-NET.APP yourself. ",
};
static_assert(std::size(queued_notice) == completed_instruction_rows);
static_assert(std::size(queued_notice) <= longest_screen_notice);

// A busy node is tried again after a pause in the one wait, where keys,
// signals and a hang-up are still taken; the node's flag is never held
// across it.
bool pause_before_retry(int milliseconds)
{
    pause_briefly(milliseconds);
    return true;
}

// At the end, after the door's log line: a local run says what the
// hand-over did on standard error, now that the terminal is given back,
// and a saved application that could not be queued ends the run with its
// own exit status.
void finish_hand_over(Stop& stop)
{
    if (!netmail_hand_over.in_call_log) report_hand_over();
    if (stop.kind == StopKind::normal) stop.exit_status = hand_over_exit_status();
}

} // namespace

void hand_over_application(const ApplicationForm& form)
{
    if (!netmail_settings.enabled) return;
    add_end_step({EndOrder::record, finish_hand_over});
    netmail_hand_over.state = HandOverState::queuing;
    netmail_hand_over.file_name = application_file_name;
    NetmailLetter letter;
    letter.file_name = application_file_name;
    letter.from_name = form.first_name + " " + form.last_name;
    QueueResult result;
    if (read_bounded_file(application_file_name, longest_application_file, letter.file_bytes,
                          result.error))
        result = queue_netmail(netmail_settings, letter, pause_before_retry);
    else if (result.error.empty())
        result.error =
            std::string("cannot read ") + application_file_name + ": " + std::strerror(ENOENT);
    netmail_hand_over.result = result;
    netmail_hand_over.state = HandOverState::done;
    if (result.queued)
        show_screen_notice_rows(completed_instruction_row, queued_notice, screen_notice_attribute);
}
