// The outbound's files: each one put in place whole or not at all (a
// temporary name beside it, written, synced, renamed over it, the folder
// synced), read back within a bound, and the temporary files of processes
// that died removed.
#include "netmail/netmail_internal.h"

#include "host/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

int temporary_count = 0;

} // namespace

std::string cause_of(int error)
{
    return std::strerror(error);
}

std::string hex_digits(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", digits, value);
    return text;
}

std::string parent_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_name(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes a rename or a new name in the folder last across a power cut.
bool sync_folder(const std::string& folder, std::string& error)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + folder + ": " + cause_of(errno);
        return false;
    }
    bool synced = fsync(fd) == 0 || errno == EINVAL;
    int sync_error = errno;
    close(fd);
    if (!synced) error = "cannot sync " + folder + ": " + cause_of(sync_error);
    return synced;
}

// The folder made when missing (its parent synced), or found a folder.
bool ensure_folder(const std::string& folder, std::string& error)
{
    if (mkdir(folder.c_str(), new_folder_mode) == 0) return sync_folder(parent_of(folder), error);
    struct stat status {};
    if (errno == EEXIST && stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return true;
    error = "cannot make the folder " + folder + ": " + cause_of(errno == EEXIST ? ENOTDIR : errno);
    return false;
}

bool read_bounded_file(const std::string& path, size_t limit, std::string& bytes,
                       std::string& error)
{
    bytes.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT) error = "cannot read " + path + ": " + cause_of(errno);
        return false;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = path + " is not a plain file";
        close(fd);
        return false;
    }
    char buffer[65536];
    while (true) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = "cannot read " + path + ": " + cause_of(errno);
            close(fd);
            return false;
        }
        if (got == 0) break;
        if (bytes.size() + static_cast<size_t>(got) > limit) {
            error = path + " is larger than " + std::to_string(limit) + " bytes";
            close(fd);
            return false;
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return true;
}

// A name in the folder no other process or call uses.
std::string temporary_name(const std::string& folder, std::string_view kind)
{
    return folder + "/" + std::string(temporary_prefix) + std::to_string(getpid()) + "-" +
           std::to_string(++temporary_count) + "." + std::string(kind);
}

// Puts the bytes at path, whole or not at all: a temporary name beside it,
// written and synced, then renamed over it and the folder synced. Once
// renamed the file is in place for the mailer, so a folder that then fails
// to sync does not make it a failure: that would report as unqueued a
// message that is sent.
bool replace_file(const std::string& path, std::string_view bytes, std::string& error)
{
    std::string folder = parent_of(path);
    std::string temporary = temporary_name(folder, "tmp");
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
    if (fd < 0) {
        error = "cannot create a file in " + folder + ": " + cause_of(errno);
        return false;
    }
    int slot = remove_on_crash(temporary.c_str());
    WriteResult written = write_all(fd, bytes.data(), bytes.size());
    int failure = written.error;
    if (failure == 0 && fsync(fd) != 0) failure = errno;
    if (close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
    if (failure != 0) {
        unlink(temporary.c_str());
        forget_removal_on_crash(slot);
        error = "cannot write " + path + ": " + cause_of(failure);
        return false;
    }
    forget_removal_on_crash(slot);
    std::string unsynced;
    sync_folder(folder, unsynced);
    return true;
}

// Removes temporary files that processes now gone left in the folder.
void remove_dead_leftovers(const std::string& folder)
{
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = readdir(listing)) {
        std::string_view name = entry->d_name;
        if (!name.starts_with(temporary_prefix)) continue;
        std::string_view rest = name.substr(temporary_prefix.size());
        int pid = 0;
        auto [end, problem] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        if (problem != std::errc() || end == rest.data() || *end != '-' || pid <= 0) continue;
        if (pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
        unlink((folder + "/" + std::string(name)).c_str());
    }
    closedir(listing);
}
