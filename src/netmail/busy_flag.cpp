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
void remove_stale_flag(const std::string& path, const struct stat& judged)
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

// A file that names this process, written whole under a temporary name in
// the folder, so that the flag can appear with its owner in one step.
std::string owned_flag_file(const std::string& folder, std::string& error)
{
    std::string path = temporary_name(folder, "bsy");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
    if (fd < 0) {
        error = "cannot create a file in " + folder + ": " + cause_of(errno);
        return "";
    }
    std::string owner = std::to_string(getpid()) + "\n";
    WriteResult written = write_all(fd, owner.data(), owner.size());
    close(fd);
    if (written.error != 0) {
        unlink(path.c_str());
        error = "cannot write " + path + ": " + cause_of(written.error);
        return "";
    }
    return path;
}

// Makes the flag, as a link to the owned file: the flag is there whole with
// its owner or not at all, whenever the process is killed, so that a flag
// cut short never names some other process that lives on. A folder without
// links gets the flag made in place.
int create_flag(const std::string& flag_path, const std::string& owned)
{
    if (link(owned.c_str(), flag_path.c_str()) == 0) return 0;
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return errno;
    int fd = open(flag_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
    if (fd < 0) return errno;
    std::string owner = std::to_string(getpid()) + "\n";
    WriteResult written = write_all(fd, owner.data(), owner.size());
    (void)written; // a flag without its process id is still a flag
    close(fd);
    return 0;
}

BusyTry try_busy_flag(BusyFlag& flag, std::vector<std::string>& notes, std::string& error)
{
    std::string owned = owned_flag_file(parent_of(flag.path), error);
    if (owned.empty()) return BusyTry::failed;
    int owned_slot = remove_on_crash(owned.c_str());
    // A flag that goes away under the look is tried again at once, a few times.
    constexpr int quick_tries = 4;
    BusyTry tried = BusyTry::busy;
    for (int attempt = 0; attempt < quick_tries; ++attempt) {
        int failure = create_flag(flag.path, owned);
        if (failure == 0) {
            flag.crash_slot = remove_on_crash(flag.path.c_str());
            flag.held = true;
            tried = BusyTry::taken;
            break;
        }
        if (failure != EEXIST) {
            error = "cannot create " + flag.path + ": " + cause_of(failure);
            tried = BusyTry::failed;
            break;
        }
        struct stat status {};
        if (stat(flag.path.c_str(), &status) != 0) continue;
        std::string reason;
        if (!busy_flag_stale(flag.path, status, reason)) break;
        notes.push_back("replaced the stale busy flag " + flag.path + " (" + reason + ")");
        remove_stale_flag(flag.path, status);
    }
    unlink(owned.c_str());
    forget_removal_on_crash(owned_slot);
    return tried;
}

} // namespace

void release_busy_flag(BusyFlag& flag)
{
    if (!flag.held) return;
    unlink(flag.path.c_str());
    forget_removal_on_crash(flag.crash_slot);
    flag.held = false;
}

// Claims the node's flag, trying a busy node again within the bound.
bool claim_busy_flag(BusyFlag& flag, RetryPause pause, std::vector<std::string>& notes,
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
