// The one wait: what ends it is what it says, and a signal handler only
// records what the wait then acts on.
#include "host/host.h"
#include "runtime/runtime.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace {

std::string cause_name(WakeCause cause)
{
    switch (cause) {
    case WakeCause::input:
        return "input";
    case WakeCause::timeout:
        return "timeout";
    case WakeCause::signal:
        return "signal";
    case WakeCause::sound:
        return "sound";
    case WakeCause::ready:
        return "ready";
    case WakeCause::hang_up:
        return "hang_up";
    }
    return "?";
}

// The child's standard input is /dev/null: its end is taken first, so the
// waits below are not woken by it.
void take_end_of_input()
{
    connection = Connection{};
    if (!key_waiting()) _exit(child_cannot_run);
}

} // namespace

TEST(WaitTest, EndsForTheCallersDescriptorOrItsTimeLimit)
{
    ChildResult result = run_in_child([] {
        take_end_of_input();
        int ends[2];
        if (pipe(ends) != 0) _exit(child_cannot_run);
        WaitRequest request;
        request.extra_fd = ends[0];
        request.extra_events = POLLIN;
        request.timeout_ms = 1;
        std::string seen = cause_name(wait_for_event(request));
        if (write(ends[1], "x", 1) != 1) _exit(child_cannot_run);
        request.timeout_ms = -1;
        seen += " " + cause_name(wait_for_event(request));
        write_side(seen);
    });
    EXPECT_TRUE(result.exited_with(0)) << result.describe();
    EXPECT_EQ(result.side, "timeout ready");
}

// SIGINT is Ctrl+Break from outside: the handler records it, and the
// keyboard watch sees it only once a wait has taken it.
TEST(WaitTest, InterruptIsRecordedByTheHandlerAndTakenByTheWait)
{
    ChildResult result = run_in_child([] {
        take_end_of_input();
        if (!install_signal_handlers().empty()) _exit(child_cannot_run);
        keyboard_watch.installed = 1;
        raise(SIGINT);
        std::string seen = std::to_string(keyboard_watch.break_event);
        WaitRequest request;
        request.timeout_ms = 0;
        seen += " " + cause_name(wait_for_event(request));
        seen += " " + std::to_string(keyboard_watch.break_event);
        write_side(seen);
    });
    EXPECT_TRUE(result.exited_with(0)) << result.describe();
    EXPECT_EQ(result.side, "0 signal 1");
}

namespace {

// What the sources below were told, in order.
std::string told;

void tell(WaitSource& source, short revents)
{
    told += static_cast<char>('0' + static_cast<int>(source.order));
    told += revents != 0 ? "!" : ".";
}

} // namespace

// The wait tells its sources in their order whatever order they came in,
// reports a wake through a source's descriptor as the source's cause, ends
// at a source's moment, and does not tell a source that another one took
// away during the same wait.
TEST(WaitTest, SourcesAreToldInTheirOrderAndEndTheWaitAsTheyAsk)
{
    ChildResult result = run_in_child([] {
        take_end_of_input();
        int ends[2];
        if (pipe(ends) != 0) _exit(child_cannot_run);
        static WaitSource follow{.order = WakeOrder::follow, .woke = tell};
        static WaitSource device{.order = WakeOrder::devices,
                                 .cause = WakeCause::sound,
                                 .woke = tell,
                                 .fd = ends[0],
                                 .events = POLLIN};
        static WaitSource signals{.order = WakeOrder::signals, .woke = tell};
        for (WaitSource* source : {&follow, &device, &signals, &follow})
            add_wait_source(*source);
        std::string seen;

        // The follow source's moment, already past, ends the wait at once.
        follow.deadline_ms = monotonic_ms();
        seen += cause_name(wait_for_event(WaitRequest{})) + " " + told;
        follow.deadline_ms = -1;

        told.clear();
        if (write(ends[1], "x", 1) != 1) _exit(child_cannot_run);
        seen += " | " + cause_name(wait_for_event(WaitRequest{})) + " " + told;

        // The device takes the follow source away when it is told.
        told.clear();
        device.woke = [](WaitSource& source, short revents) {
            tell(source, revents);
            remove_wait_source(follow);
        };
        seen += " | " + cause_name(wait_for_event(WaitRequest{})) + " " + told;
        remove_wait_source(device);
        remove_wait_source(signals);
        write_side(seen);
    });
    EXPECT_TRUE(result.exited_with(0)) << result.describe();
    EXPECT_EQ(result.side, "timeout 0.1.3. | sound 0.1!3. | sound 0.1!");
}
