// The node's busy flag: made with O_EXCL before any of the node's files are
// touched and removed afterwards; a flag another process holds is tried
// again within a bound, and a stale one (its process gone, or old and
// naming none) is reported and replaced.
#include "netmail/netmail_internal.h"

#include "host/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>

namespace {

constexpr size_t longest_busy_flag_read = 64;

enum class BusyTry : uint8_t { taken, busy, failed };

// The process id a busy flag names on its first line, or 0.
int busy_flag_owner(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    char buffer[longest_busy_flag_read];
    ssize_t got = read(fd, buffer, sizeof buffer);
    close(fd);
    if (got <= 0) return 0;
    std::string_view text(buffer, static_cast<size_t>(got));
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    int pid = 0;
    auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (problem != std::errc() || end == text.data() || pid <= 0) return 0;
    if (end != text.data() + text.size() && *end != '\n' && *end != '\r' && *end != ' ') return 0;
    return pid;
}

// Whether a flag is stale: the process it names gone from this machine, or
// the flag older than the bound, whatever it names (a mailer touches the
// flags of its sessions, and a process id may have been given again). Says
// why in reason.
bool busy_flag_stale(const std::string& path, const struct stat& status, std::string& reason)
{
    int owner = busy_flag_owner(path);
    if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) {
        reason = "its process " + std::to_string(owner) + " is gone";
        return true;
    }
    time_t now = time(nullptr);
    int64_t age = static_cast<int64_t>(now) - static_cast<int64_t>(status.st_mtime);
    if (age <= stale_busy_age_seconds) return false;
    reason = "it is " + std::to_string(age / 60) + " minutes old";
    return true;
}

// Moves a stale flag out of the way, making sure that the file moved is the
// one judged stale and not a fresh flag another process made meanwhile.
void take_away_stale_flag(const std::string& path, const struct stat& judged)
{
    std::string moved = temporary_name(parent_of(path), "stale");
    if (rename(path.c_str(), moved.c_str()) != 0) return;
    struct stat status {};
    if (stat(moved.c_str(), &status) == 0 &&
        (status.st_ino != judged.st_ino || status.st_dev != judged.st_dev)) {
        // Another process's fresh flag: put it back where it was.
        int restored = link(moved.c_str(), path.c_str());
        (void)restored; // a flag made again meanwhile stays
    }
    unlink(moved.c_str());
}

BusyTry try_busy_flag(BusyFlag& flag, std::vector<std::string>& notes, std::string& error)
{
    // A flag that goes away under the look is tried again at once, a few times.
    constexpr int quick_tries = 4;
    for (int attempt = 0; attempt < quick_tries; ++attempt) {
        int fd = open(flag.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
        if (fd >= 0) {
            flag.crash_slot = remove_on_crash(flag.path.c_str());
            flag.held = true;
            std::string owner = std::to_string(getpid()) + "\n";
            WriteResult written = write_all(fd, owner.data(), owner.size());
            (void)written; // a flag without its process id is still a flag
            close(fd);
            return BusyTry::taken;
        }
        if (errno != EEXIST) {
            error = "cannot create " + flag.path + ": " + cause_of(errno);
            return BusyTry::failed;
        }
        struct stat status {};
        if (stat(flag.path.c_str(), &status) != 0) continue;
        std::string reason;
        if (!busy_flag_stale(flag.path, status, reason)) return BusyTry::busy;
        notes.push_back("replaced the stale busy flag " + flag.path + " (" + reason + ")");
        take_away_stale_flag(flag.path, status);
    }
    return BusyTry::busy;
}

} // namespace

void release_busy_flag(BusyFlag& flag)
{
    if (!flag.held) return;
    unlink(flag.path.c_str());
    forget_removal_on_crash(flag.crash_slot);
    flag.held = false;
}

// Takes the node's flag, trying a busy node again within the bound.
bool take_busy_flag(BusyFlag& flag, RetryPause pause, std::vector<std::string>& notes,
                    std::string& error)
{
    for (int waited = 0;; waited += busy_retry_step_ms) {
        BusyTry tried = try_busy_flag(flag, notes, error);
        if (tried == BusyTry::taken) return true;
        if (tried == BusyTry::failed) return false;
        if (waited >= busy_retry_limit_ms || !pause(busy_retry_step_ms)) break;
    }
    error = "the node is busy: " + flag.path + " is held by another process";
    return false;
}
