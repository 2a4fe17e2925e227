// The one wait: every blocking point of the program waits here, in one poll
// of the host over the descriptors and moments of the sources the parts
// registered, with the caller's own descriptor and time limit. The wait
// knows its sources only as registrations.
#include "runtime/runtime.h"

#include "host/host.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

namespace {

// The poll's entries: one per source and the caller's descriptor.
constexpr size_t max_poll_entries = max_wait_sources + 1;

// The sources, kept in their wake order (in the order they were added
// within one order).
struct WaitRegistry {
    std::array<WaitSource*, max_wait_sources> sources{};
    size_t count = 0;
};

WaitRegistry registry;

bool registered(const WaitSource* source)
{
    auto end = registry.sources.begin() + static_cast<std::ptrdiff_t>(registry.count);
    return std::find(registry.sources.begin(), end, source) != end;
}

[[noreturn]] void registry_full()
{
    constexpr std::string_view message = "zov-net: more wait sources than the wait has room for\n";
    write_all(STDERR_FILENO, message.data(), message.size());
    std::abort();
}

int64_t earlier(int64_t deadline, int64_t other)
{
    if (other < 0) return deadline;
    return deadline < 0 ? other : std::min(deadline, other);
}

int time_left(int64_t deadline, int64_t now)
{
    if (deadline < 0) return -1;
    return static_cast<int>(std::clamp<int64_t>(deadline - now, 0, INT_MAX));
}

// What a wait reports: a hang-up first, then the strongest cause of a
// descriptor that was ready, then the time limit, else a signal.
WakeCause stronger(WakeCause current, WakeCause other)
{
    constexpr WakeCause strength[] = {WakeCause::signal, WakeCause::timeout, WakeCause::sound,
                                      WakeCause::ready,  WakeCause::input,   WakeCause::hang_up};
    auto rank = [&](WakeCause cause) { return std::find(strength, std::end(strength), cause); };
    return rank(other) > rank(current) ? other : current;
}

} // namespace

void add_wait_source(WaitSource& source)
{
    if (registered(&source)) return;
    if (registry.count == max_wait_sources) registry_full();
    auto end = registry.sources.begin() + static_cast<std::ptrdiff_t>(registry.count);
    auto at = std::find_if(registry.sources.begin(), end,
                           [&](const WaitSource* other) { return other->order > source.order; });
    std::move_backward(at, end, end + 1);
    *at = &source;
    ++registry.count;
}

void remove_wait_source(WaitSource& source)
{
    auto end = registry.sources.begin() + static_cast<std::ptrdiff_t>(registry.count);
    auto at = std::find(registry.sources.begin(), end, &source);
    if (at == end) return;
    std::move(at + 1, end, at);
    --registry.count;
}

// The frame drawn so far is sent, then one poll of the host until a
// source's descriptor or moment, the caller's descriptor or its time limit;
// every source is told what came before the wait returns.
WakeCause wait_for_event(const WaitRequest& request)
{
    // The keyboard watch's events are taken before blocking, so that one
    // recorded before the wait (a break typed while a screen was drawn)
    // does not wait for the next wake-up; keys that came with it are read
    // by the caller first.
    if (request.run_break_check) break_check();
    if (request.present_frame) present();

    // A source told may add or remove sources: this wait goes on with the
    // ones it began with that are still there.
    WaitRegistry taking = registry;
    std::array<int, max_wait_sources> slots{};
    std::array<pollfd, max_poll_entries> entries{};
    size_t count = 0;
    int64_t now = monotonic_ms();
    int64_t deadline = request.timeout_ms >= 0 ? now + request.timeout_ms : -1;
    for (size_t index = 0; index < taking.count; ++index) {
        WaitSource& source = *taking.sources[index];
        if (source.prepare != nullptr) source.prepare(source);
        slots[index] = -1;
        if (source.fd >= 0) {
            slots[index] = static_cast<int>(count);
            entries[count++] = pollfd{source.fd, source.events, 0};
        }
        deadline = earlier(deadline, source.deadline_ms);
    }
    int request_slot = -1;
    if (request.extra_fd >= 0) {
        request_slot = static_cast<int>(count);
        entries[count++] = pollfd{request.extra_fd, request.extra_events, 0};
    }

    int ready = poll_host(std::span(entries.data(), count), time_left(deadline, monotonic_ms()));
    WakeCause cause = ready == 0 ? WakeCause::timeout : WakeCause::signal;
    for (size_t index = 0; index < taking.count; ++index) {
        WaitSource& source = *taking.sources[index];
        if (!registered(&source)) continue;
        short revents = slots[index] >= 0 ? entries[static_cast<size_t>(slots[index])].revents : 0;
        if (source.woke != nullptr) source.woke(source, revents);
        if (revents != 0) cause = stronger(cause, source.cause);
    }
    if (request_slot >= 0 && entries[static_cast<size_t>(request_slot)].revents != 0)
        cause = stronger(cause, WakeCause::ready);
    take_termination_signal();
    if (terminal_hung_up()) return WakeCause::hang_up;
    return cause;
}

void wait_for_activity(int timeout_ms)
{
    WaitRequest request;
    request.timeout_ms = timeout_ms;
    wait_for_event(request);
}

void pause_briefly(int milliseconds)
{
    int64_t deadline = monotonic_ms() + milliseconds;
    for (;;) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) return;
        WaitRequest request;
        request.timeout_ms = static_cast<int>(left < INT_MAX ? left : INT_MAX);
        wait_for_event(request);
    }
}
