// Changes in a folder as inotify reports them, so that a test waits for
// what another process does there rather than sleeping and looking again.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

// What a test waits for: an event's kinds (IN_*) on the file of the name.
using FolderEventWanted = std::function<bool(uint32_t kinds, std::string_view name)>;

// Waits up to the limit for a wanted event on the inotify descriptor (made
// with IN_NONBLOCK), taking every event that comes meanwhile; false when the
// limit passes without one.
inline bool wait_for_folder_event(int fd, std::chrono::milliseconds limit,
                                  const FolderEventWanted& wanted)
{
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
        bool found = false;
        alignas(inotify_event) char events[4096];
        for (ssize_t got; (got = read(fd, events, sizeof events)) > 0;) {
            for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(got);) {
                inotify_event event;
                std::memcpy(&event, events + at, sizeof event);
                std::string_view name = event.len > 0 ? events + at + sizeof event : "";
                found = found || wanted(event.mask, name);
                at += sizeof event + event.len;
            }
        }
        if (found) return true;
    }
}
