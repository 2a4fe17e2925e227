// A door call's session: the time the BBS left the caller and the idle
// limit (a notice over the screen, then the end as a hang-up), the closing
// screen held for a key, and the call's log line at the end. All of it is
// off in a local run.
#include "door/door.h"

#include "console/console.h"
#include "host/host.h"
#include "netmail/netmail.h"
#include "runtime/runtime.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <ctime>

namespace {

constexpr int64_t ms_per_second = 1000;

// The notice row: in the middle of the screen, so that an 80x24 client
// shows it too.
constexpr int notice_row = 12;

int64_t seconds_until(int64_t moment, int64_t now)
{
    return std::max<int64_t>(0, (moment - now + ms_per_second - 1) / ms_per_second);
}

// The moment a notice counts down to: the idle end, or the end of the time left.
int64_t notice_end_ms(SessionClockEvent step, const SessionClock& clock)
{
    return step == SessionClockEvent::warn_idle ? idle_end_ms(clock) : clock.time_end_ms;
}

std::string notice_text(SessionClockEvent step, int64_t seconds)
{
    std::string text = step == SessionClockEvent::warn_idle
                           ? " No key for a while: press a key, or the call ends in "
                           : " Your time on the BBS is nearly up: the call ends in ";
    text += std::to_string(seconds);
    text += seconds == 1 ? " second. " : " seconds. ";
    return text;
}

void show_session_notice(SessionClockEvent step, int64_t now)
{
    door_call.notice = step;
    door_call.notice_seconds = seconds_until(notice_end_ms(step, door_call.clock), now);
    show_screen_notice(notice_row, notice_text(step, door_call.notice_seconds),
                       screen_notice_attribute);
}

bool session_notice_shown()
{
    return door_call.notice != SessionClockEvent::none && screen_notice_row() == notice_row;
}

// When the shown notice's count goes one down, or -1 with none shown.
int64_t next_count_moment()
{
    if (!session_notice_shown()) return -1;
    return notice_end_ms(door_call.notice, door_call.clock) -
           (door_call.notice_seconds - 1) * ms_per_second;
}

// The end of a call for lack of time or of keys: the same end as a hang-up.
void end_call(CallOutcome outcome)
{
    if (!door_call.outcome_set) {
        door_call.outcome = outcome;
        door_call.outcome_set = true;
    }
    stop_as_hang_up();
}

bool session_running()
{
    return door_call.started && !door_call.closing && !door_call.outcome_set;
}

// The wait wakes for the session's next moment. Once the session has ended
// the call, the end waits only for the application file being written: no
// more moments to wake for. A crash while the program waits names the
// application file written before it.
void prepare_session_source(WaitSource& source)
{
    if (last_written_file != door_call.crash_line_file) log_door_call_on_crash();
    source.deadline_ms = -1;
    if (!session_running()) return;
    source.deadline_ms = next_session_moment(door_call.clock);
    if (int64_t count = next_count_moment(); count >= 0)
        source.deadline_ms = std::min(source.deadline_ms, count);
}

// After each wake: a key takes a notice away and restarts the idle time;
// a notice due is shown, and the one shown counts the seconds down; a
// limit reached ends the call as a hang-up.
void follow_door_session(WaitSource&, short)
{
    if (!session_running()) return;
    int64_t now = monotonic_ms();
    uint64_t keys = keys_delivered();
    if (keys != door_call.keys_seen) {
        door_call.keys_seen = keys;
        note_session_key(door_call.clock, now);
        remove_screen_notice();
        door_call.notice = SessionClockEvent::none;
    }
    for (;;) {
        SessionClockEvent step = step_session_clock(door_call.clock, now);
        switch (step) {
        case SessionClockEvent::none:
            if (session_notice_shown() &&
                seconds_until(notice_end_ms(door_call.notice, door_call.clock), now) !=
                    door_call.notice_seconds)
                show_session_notice(door_call.notice, now);
            return;
        case SessionClockEvent::warn_idle:
        case SessionClockEvent::notice_time:
            show_session_notice(step, now);
            break;
        case SessionClockEvent::end_idle:
        case SessionClockEvent::end_time:
            end_call(CallOutcome::time_out);
            return;
        }
    }
}

// A door caller's BBS draws its menu at once: at the normal end, the
// closing screen stays for a key first.
void hold_closing_screen_at_end(Stop& stop)
{
    if (stop.kind == StopKind::normal) hold_closing_screen();
}

// The call's log line names how the run ended.
void log_call_end(Stop& stop)
{
    switch (stop.kind) {
    case StopKind::error:
        log_door_call(CallOutcome::error, run_time_error_message(stop.error));
        return;
    case StopKind::start_up:
        log_door_call(CallOutcome::error, stop.cause);
        return;
    case StopKind::break_stop:
        log_door_call(CallOutcome::break_stop, "");
        return;
    case StopKind::signal:
        if (stop.signal != SIGHUP) {
            log_door_call(CallOutcome::signal, "signal " + std::to_string(stop.signal));
            return;
        }
        log_door_call(CallOutcome::hang_up, "");
        // A call its own limit ended is no hang-up to the BBS: its status
        // tells the two apart.
        if (door_call_timed_out()) {
            stop.signal = 0;
            stop.exit_status = exit_time_out;
        }
        return;
    case StopKind::normal:
        log_door_call(normal_end_outcome(), "");
        // A call whose line the log did not take does not end as a success.
        if (door_call.log_failed && stop.exit_status == 0) stop.exit_status = exit_fatal_error;
        return;
    }
}

WaitSource session_source{.order = WakeOrder::follow,
                          .cause = WakeCause::signal,
                          .prepare = prepare_session_source,
                          .woke = follow_door_session};

} // namespace

std::string start_door_session()
{
    door_call.started = true;
    door_call.start = time(nullptr);
    door_call.clock = start_session_clock(monotonic_ms(), door_call.options.idle_limit_ms,
                                          door_call.drop.minutes_left);

    add_end_step({EndOrder::closing, hold_closing_screen_at_end});
    add_end_step({EndOrder::record, log_call_end});
    hold_end_key_wait = hold_for_a_key;
    // The call's log line says what netmail did with the application.
    netmail_hand_over.in_call_log = true;
    std::string cause = open_call_log(door_call.options.log_path);
    if (cause.empty()) cause = enter_caller_folder();
    if (cause.empty()) log_door_call_on_crash();
    return cause;
}

void log_refused_call()
{
    door_call.started = true;
    door_call.start = time(nullptr);
    add_end_step({EndOrder::record, log_call_end});
    // A log that cannot be opened leaves the failure on standard error alone.
    open_call_log(door_call.options.log_path);
}

void follow_door_call()
{
    if (!door_call.started) return;
    door_call.keys_seen = keys_delivered();
    add_wait_source(session_source);
}

void hold_closing_screen()
{
    if (!door_call.started || door_call.closing) return;
    discard_typeahead();
    hold_for_a_key();
}

void hold_for_a_key()
{
    door_call.closing = true;
    // The session's own notice goes; one the closing screen drew stays.
    if (screen_notice_row() == notice_row) remove_screen_notice();
    int64_t start = monotonic_ms();
    int64_t deadline = start + closing_hold_ms;
    // Keys that come in the first moments were typed before the screen could
    // be read: they are let go. A caller gone meanwhile is found by the key
    // wait below, which ends the run as the hang-up it is.
    for (int64_t left = closing_settle_ms; left > 0;
         left = start + closing_settle_ms - monotonic_ms()) {
        WaitRequest request;
        request.timeout_ms = static_cast<int>(left);
        if (wait_for_event(request) == WakeCause::hang_up) break;
    }
    discard_typeahead();
    while (!key_waiting()) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) return;
        WaitRequest request;
        request.timeout_ms = static_cast<int>(left);
        if (wait_for_event(request) == WakeCause::hang_up) return;
    }
    Key key;
    take_key(key);
}

bool door_call_timed_out()
{
    return door_call.outcome_set && door_call.outcome == CallOutcome::time_out;
}

CallOutcome normal_end_outcome()
{
    return last_written_file.empty() ? CallOutcome::declined : CallOutcome::saved;
}

namespace {

CallRecord call_record(CallOutcome outcome, std::string_view detail)
{
    CallRecord record;
    record.start = door_call.start;
    record.end = time(nullptr);
    record.node = door_call.drop.node;
    record.caller = door_call.drop.real_name;
    record.alias = door_call.drop.handle;
    record.peer = door_call.peer;
    // The hang-up the session raised itself is its time-out; an error or a
    // break that came first keeps its own name.
    record.outcome =
        outcome == CallOutcome::hang_up && door_call.outcome_set ? door_call.outcome : outcome;
    record.detail = detail;
    if (!last_written_file.empty()) record.file = door_call.folder + "/" + last_written_file;
    if (netmail_hand_over.state != HandOverState::none) {
        const QueueResult& result = hand_over_result();
        record.netmail = result.queued ? "queued" : "failed";
        record.netmail_file = result.file;
        if (result.queued) record.message_id = result.message_id;
        record.netmail_reason = result.queued ? "" : result.error;
        for (const std::string& note : result.notes)
            record.netmail_note += (record.netmail_note.empty() ? "" : "; ") + note;
    }
    return record;
}

} // namespace

void log_door_call(CallOutcome outcome, std::string_view detail)
{
    if (!door_call.started || door_call.logged) return;
    door_call.logged = true;
    write_call_log_line(call_record(outcome, detail));
    forget_log_line_on_crash();
}

void log_door_call_on_crash()
{
    if (!door_call.started || door_call.logged) return;
    door_call.crash_line_file = last_written_file;
    write_call_log_line_on_crash(call_record(CallOutcome::crash, ""));
}
