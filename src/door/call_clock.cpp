// A door call's two limits on the monotonic clock, as plain data: the time
// the BBS left the caller and the idle limit since the last key, each with
// its notice before the end.
#include "door/door.h"

#include <algorithm>
#include <charconv>

namespace {

constexpr int64_t ms_per_second = 1000;
constexpr int64_t ms_per_minute = 60 * ms_per_second;
// A notice comes this long before the end, or half the idle limit when that
// is shorter; the end of a call's time is shown at least this long.
constexpr int64_t notice_lead_ms = ms_per_minute;
constexpr int64_t shortest_notice_ms = 5 * ms_per_second;
constexpr double longest_idle_minutes = 24 * 60;

} // namespace

SessionClock start_session_clock(int64_t now, int64_t idle_limit_ms, int minutes_left)
{
    SessionClock clock;
    clock.idle_limit_ms = idle_limit_ms;
    clock.last_key_ms = now;
    int64_t time_end = now + static_cast<int64_t>(minutes_left) * ms_per_minute;
    clock.time_notice_ms = std::max(now, time_end - notice_lead_ms);
    clock.time_end_ms = std::max(time_end, clock.time_notice_ms + shortest_notice_ms);
    return clock;
}

int64_t idle_end_ms(const SessionClock& clock)
{
    return clock.last_key_ms + clock.idle_limit_ms;
}

int64_t idle_warning_ms(const SessionClock& clock)
{
    return idle_end_ms(clock) - std::min(notice_lead_ms, clock.idle_limit_ms / 2);
}

void note_session_key(SessionClock& clock, int64_t now)
{
    clock.last_key_ms = now;
    clock.idle_warned = false;
}

int64_t next_session_moment(const SessionClock& clock)
{
    int64_t next = std::min(clock.time_end_ms, idle_end_ms(clock));
    if (!clock.time_noticed) next = std::min(next, clock.time_notice_ms);
    if (!clock.idle_warned) next = std::min(next, idle_warning_ms(clock));
    return next;
}

SessionClockEvent step_session_clock(SessionClock& clock, int64_t now)
{
    if (now >= clock.time_end_ms) return SessionClockEvent::end_time;
    if (now >= idle_end_ms(clock)) return SessionClockEvent::end_idle;
    if (!clock.time_noticed && now >= clock.time_notice_ms) {
        clock.time_noticed = true;
        return SessionClockEvent::notice_time;
    }
    if (!clock.idle_warned && now >= idle_warning_ms(clock)) {
        clock.idle_warned = true;
        return SessionClockEvent::warn_idle;
    }
    return SessionClockEvent::none;
}

bool parse_idle_minutes(std::string_view text, int64_t& limit_ms)
{
    double minutes = 0;
    auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), minutes, std::chars_format::fixed);
    if (error != std::errc{} || end != text.data() + text.size()) return false;
    if (!(minutes > 0) || minutes > longest_idle_minutes) return false;
    limit_ms = std::max<int64_t>(1, static_cast<int64_t>(minutes * ms_per_minute));
    return true;
}
