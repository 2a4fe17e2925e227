// Output file channels: files opened under a number 1-255, written through a
// 512-byte buffer, and closed together. Every failure is a run-time error.
#include "runtime/runtime.h"

#include "host/host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

std::vector<std::unique_ptr<FileChannel>> file_channels;
std::string last_written_file;

namespace {

constexpr int highest_file_number = 255;
constexpr uint8_t mode_output = 2;
// The longest name the host takes. The bound is on the name as it is handed
// to the host, not on its resolved path: a limit of 129 characters on that,
// as on the machines this program first ran on (or of PATH_MAX), would refuse
// the fixed file name in a deep enough directory, where the host takes it.
constexpr size_t longest_name = PATH_MAX - 1;
constexpr size_t device_name_length = 4;
constexpr mode_t new_file_mode = 0666; // the kernel applies the user's umask
constexpr mode_t permission_bits = 0777;
// The most symbolic links followed from the name to the file it replaces,
// as many as the kernel follows in one path.
constexpr int link_follow_limit = 40;
// The temporary file's name: "." + the file's name (cut to fit) + "." +
// random hexadecimal digits, hidden from a listing and from a collector
// that looks for the file's own name.
constexpr size_t temporary_random_bytes = 6;
constexpr size_t temporary_name_room = NAME_MAX - 2 - 2 * temporary_random_bytes;
constexpr int temporary_name_tries = 16;
// The descriptors open_for_output holds at most at once: the file found
// under the name, its directory, and one more while a link is followed or
// the temporary file is made.
constexpr int descriptors_per_open = 3;

int reserved_descriptors[descriptors_per_open] = {-1, -1, -1};

constexpr std::string_view device_names[] = {"KYBD", "SCRN", "CONS", "COM1", "COM2",
                                             "LPT1", "LPT2", "LPT3", "PIPE"};
constexpr std::string_view bad_name_characters = "\"+,:;<=>[]|*?";

int write_stall_limit_ms = default_write_stall_limit_ms;
// What write_bounded answers for a wait that a termination signal ended.
constexpr int error_signalled = EINTR;

// Where the failing operation was called from, for the report's address.
const void* failure_site = nullptr;

[[noreturn]] void fail(int number)
{
    raise_run_time_error_at(number, failure_site);
}

char upper_case(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_device_name(std::string_view name)
{
    if (name.size() <= device_name_length || name[device_name_length] != ':') return false;
    for (std::string_view device : device_names) {
        bool same = true;
        for (size_t i = 0; i < device_name_length; ++i)
            same = same && upper_case(name[i]) == device[i];
        if (same) return true;
    }
    return false;
}

bool has_drive_letter(std::string_view name)
{
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

FileChannel* find_channel(int number)
{
    for (auto& channel : file_channels) {
        if (channel->number == number) return channel.get();
    }
    return nullptr;
}

void check_number(int number)
{
    if (number <= 0 || number > highest_file_number) fail(error_bad_file_name_or_number);
    if (find_channel(number) != nullptr) fail(error_file_already_open);
}

// Errors of opening or creating the file.
int open_failure(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
        return error_path_not_found;
    case EROFS:
    case ETXTBSY:
    case EAGAIN:
        return error_permission_denied;
    case EMFILE:
    case ENFILE:
    case ENOSPC:
    case EDQUOT:
        return error_too_many_files;
    case EIO:
        return error_device_io;
    case ENXIO:
    case ENODEV:
        return error_device_unavailable;
    case ENAMETOOLONG:
        return error_bad_file_name;
    case ENOMEM:
        return error_out_of_memory;
    default: // EACCES, EPERM, EISDIR: the file may not be opened for writing
        return error_path_file_access;
    }
}

// Errors of writing, truncating, syncing or closing an open file.
int write_failure(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return error_disk_full;
    case EIO:
    case ETIMEDOUT: // no progress within the stall limit
        return error_device_io;
    case EROFS:
    case EAGAIN:
    case ETXTBSY:
        return error_permission_denied;
    case ENXIO:
    case ENODEV:
        return error_device_unavailable;
    default:
        return error_path_file_access;
    }
}

int open_once(const std::string& name, int flags)
{
    for (;;) {
        int handle = open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | flags, new_file_mode);
        if (handle >= 0 || errno != EINTR) return handle;
    }
}

// Opens without waiting, so that a FIFO nobody reads fails at once (ENXIO,
// "Device unavailable") instead of holding the program in its open; the
// handle then blocks again. A file under a lease that is being broken
// answers EWOULDBLOCK: that open is made again and waits for the holder, as
// long as the kernel lets a lease break take.
int open_for_writing(const std::string& name, int flags)
{
    int handle = open_once(name, flags | O_NONBLOCK);
    if (handle < 0 && errno == EWOULDBLOCK) return open_once(name, flags);
    if (handle < 0) return handle;
    int status = fcntl(handle, F_GETFL);
    if (status != -1) fcntl(handle, F_SETFL, status & ~O_NONBLOCK);
    return handle;
}

void close_keeping_errno(int handle)
{
    int error = errno;
    close(handle);
    errno = error;
}

// Gives back the descriptors held since start-up, for the open to take.
void release_reserved_descriptors()
{
    for (int& fd : reserved_descriptors) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// The directory part of a name ("." for none) and its last component.
std::pair<std::string, std::string> split_name(std::string_view name)
{
    size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return {".", std::string(name)};
    std::string directory(name.substr(0, slash));
    if (directory.empty()) directory = "/";
    return {directory, std::string(name.substr(slash + 1))};
}

// Where a file is written: its directory, held open, and its name there.
struct FilePlace {
    int directory = -1;
    std::string name;
    // The directory as a path from the working directory, when the name
    // led there without a link; empty otherwise.
    std::string path;
};

// Follows the links from the name to the file they end at, a directory at a
// time through descriptors, so that a directory deeper than PATH_MAX works
// as well; the file's directory is then opened for reading (for the lock
// and the sync), or only as a place where its search permission alone is
// given. Returns the place, or fails with errno set.
bool find_file_place(std::string_view name, FilePlace& place)
{
    auto [directory_part, base] = split_name(name);
    int directory = open(directory_part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return false;
    for (int links = 0;; ++links) {
        struct stat status {};
        if (fstatat(directory, base.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(status.st_mode))
            break;
        if (links == link_follow_limit) {
            close(directory);
            errno = ELOOP;
            return false;
        }
        std::string target(PATH_MAX, '\0');
        ssize_t length = readlinkat(directory, base.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<size_t>(length) >= target.size()) {
            if (length >= 0) errno = ENAMETOOLONG;
            close_keeping_errno(directory);
            return false;
        }
        target.resize(static_cast<size_t>(length));
        auto [target_directory, target_base] = split_name(target);
        int next = openat(directory, target_directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        close_keeping_errno(directory);
        if (next < 0) return false;
        directory = next;
        base = std::move(target_base);
        directory_part.clear();
    }
    int readable = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable >= 0) {
        close(directory);
        directory = readable;
    }
    place.directory = directory;
    place.name = std::move(base);
    place.path = std::move(directory_part);
    return true;
}

// Whether the place names the file that the handle has open.
bool place_holds(const FilePlace& place, int handle)
{
    struct stat at_place {};
    struct stat opened {};
    return fstatat(place.directory, place.name.c_str(), &at_place, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(handle, &opened) == 0 && at_place.st_dev == opened.st_dev &&
           at_place.st_ino == opened.st_ino;
}

bool same_file(int one, int other)
{
    struct stat first {};
    struct stat second {};
    return fstat(one, &first) == 0 && fstat(other, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// A directory is locked against a second run writing a file in it at the
// same time: the lock is never waited for, and held until the channel ends.
// The directory is what the lock is taken on, since the rename replaces the
// file. A directory that another channel of this run holds already is
// shared with it, lock and all. A directory that cannot be locked (opened
// for search only, a file system without locks) is written in without one.
bool lock_directory(int& directory)
{
    for (const auto& channel : file_channels) {
        if (channel->directory < 0 || !same_file(channel->directory, directory)) continue;
        int shared = fcntl(channel->directory, F_DUPFD_CLOEXEC, 0);
        if (shared < 0) break;
        close(directory);
        directory = shared;
        return true;
    }
    return flock(directory, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

// Another program may hold a lock on the file itself: then the file is
// left alone as well.
bool file_unlocked(int handle)
{
    return flock(handle, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

std::string random_suffix()
{
    uint8_t bytes[temporary_random_bytes] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t more = getrandom(bytes + got, sizeof bytes - got, GRND_NONBLOCK);
        if (more > 0) {
            got += static_cast<size_t>(more);
            continue;
        }
        if (more < 0 && errno == EINTR) continue;
        // No entropy yet this early after boot: the clock and the process
        // still make a name that O_EXCL checks.
        uint64_t fallback =
            static_cast<uint64_t>(monotonic_ms()) * 2654435761u ^ static_cast<uint64_t>(getpid());
        for (uint8_t& byte : bytes) {
            byte = static_cast<uint8_t>(fallback);
            fallback = fallback >> 8 | fallback << 56;
        }
        break;
    }
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

// Makes the temporary file in the place's directory, new and empty, with
// the given permissions where the older file had them, else the umask's.
// Returns its handle, or -1 with errno set.
int create_temporary(const FilePlace& place, const struct stat* older, std::string& temporary)
{
    for (int attempt = 0; attempt < temporary_name_tries; ++attempt) {
        temporary = "." + place.name.substr(0, temporary_name_room) + "." + random_suffix();
        int handle = openat(place.directory, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, new_file_mode);
        if (handle < 0 && errno == EINTR) continue;
        if (handle < 0 && errno == EEXIST) continue;
        if (handle >= 0 && older != nullptr) fchmod(handle, older->st_mode & permission_bits);
        return handle;
    }
    return -1;
}

// What open_for_output opened: the handle written, and for a regular file
// the place of the temporary file that the close renames.
struct OpenedFile {
    int handle = -1;
    FilePlace place;
    std::string temporary;
    int crash_slot = -1;
};

[[noreturn]] void fail_open(int handle, const FilePlace& place, int number)
{
    if (handle >= 0) close(handle);
    if (place.directory >= 0) close(place.directory);
    fail(number);
}

// A regular file (found, or to be made) gets a temporary file beside it,
// with the directory locked; older is the file found, or null.
OpenedFile open_replacement(std::string_view name, int found, const struct stat* older)
{
    OpenedFile opened;
    if (!find_file_place(name, opened.place)) fail_open(found, opened.place, open_failure(errno));
    if (opened.place.name.empty() || (found >= 0 && !place_holds(opened.place, found)))
        fail_open(found, opened.place, error_path_file_access);
    if (!lock_directory(opened.place.directory) || (found >= 0 && !file_unlocked(found)))
        fail_open(found, opened.place, error_permission_denied);
    if (found >= 0) close(found);
    opened.handle = create_temporary(opened.place, older, opened.temporary);
    if (opened.handle < 0) fail_open(-1, opened.place, open_failure(errno));
    // A crash removes the temporary file too, where its path can be named.
    if (!opened.place.path.empty())
        opened.crash_slot = remove_on_crash((opened.place.path + "/" + opened.temporary).c_str());
    return opened;
}

// Opens the file under the name: a FIFO or a device as it is, a regular
// file (or a missing one) through a temporary file.
OpenedFile open_output_file(const std::string& name)
{
    int found = open_for_writing(name, 0);
    if (found < 0) {
        if (errno != ENOENT) fail(open_failure(errno));
        // A name that exists but cannot be opened, such as a link to
        // nowhere, may not be written.
        struct stat status {};
        if (lstat(name.c_str(), &status) == 0) fail(error_path_file_access);
        return open_replacement(name, -1, nullptr);
    }
    struct stat status {};
    if (fstat(found, &status) != 0) {
        close_keeping_errno(found);
        fail(open_failure(errno));
    }
    if (S_ISREG(status.st_mode)) return open_replacement(name, found, &status);
    OpenedFile opened;
    opened.handle = found;
    return opened;
}

// Closes a channel's handle and, for a file written under a temporary
// name, removes that file and gives up the directory: the older file stays.
// A FIFO or a device keeps what was written to it.
void end_channel(FileChannel& channel)
{
    if (channel.handle >= 0) close(channel.handle);
    channel.handle = -1;
    if (channel.directory < 0) return;
    if (!channel.temporary.empty()) unlinkat(channel.directory, channel.temporary.c_str(), 0);
    forget_removal_on_crash(channel.crash_slot);
    channel.crash_slot = -1;
    close(channel.directory);
    channel.directory = -1;
}

// Ends a channel that has left the table and reports the failure.
[[noreturn]] void end_channel_and_fail(std::unique_ptr<FileChannel> channel, int number)
{
    end_channel(*channel);
    channel.reset();
    fail(number);
}

std::unique_ptr<FileChannel> take_out_of_table(FileChannel* channel)
{
    for (auto it = file_channels.begin(); it != file_channels.end(); ++it) {
        if (it->get() != channel) continue;
        std::unique_ptr<FileChannel> owned = std::move(*it);
        file_channels.erase(it);
        return owned;
    }
    return nullptr;
}

// Writes every byte with the handle non-blocking. While a reader (a FIFO's)
// takes nothing, the program waits for room in its one wait, so keys,
// Ctrl+Break and signals are still taken; a wait without progress for the stall limit
// fails with ETIMEDOUT, and one that a termination signal ended with
// error_signalled. Returns 0 or the error.
int write_bounded(int handle, const uint8_t* bytes, size_t count)
{
    int flags = fcntl(handle, F_GETFL);
    bool made_non_blocking =
        flags != -1 && (flags & O_NONBLOCK) == 0 && fcntl(handle, F_SETFL, flags | O_NONBLOCK) == 0;
    int error = 0;
    int64_t deadline = monotonic_ms() + write_stall_limit_ms;
    size_t done = 0;
    while (done < count) {
        WriteResult result = write_all(handle, bytes + done, count - done);
        done += result.written;
        if (result.error != EAGAIN && result.error != EWOULDBLOCK) {
            error = result.error;
            break;
        }
        if (result.written > 0) deadline = monotonic_ms() + write_stall_limit_ms;
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            error = ETIMEDOUT;
            break;
        }
        if (pending_termination_signal != 0) {
            error = error_signalled;
            break;
        }
        WaitRequest request;
        request.timeout_ms = static_cast<int>(left);
        request.extra_fd = handle;
        request.extra_events = POLLOUT;
        request.run_break_check = true; // Ctrl+Break stops a waiting write too
        wait_for_event(request);
    }
    if (made_non_blocking) fcntl(handle, F_SETFL, flags);
    return error;
}

// Closes the handle of a channel that has left the table and ends the
// program for the termination signal that came while it waited.
[[noreturn]] void end_channel_for_signal(std::unique_ptr<FileChannel> channel)
{
    end_channel(*channel);
    channel.reset();
    take_termination_signal_now();
    fail(error_device_io); // not reached: the signal was pending
}

// A full disk ends the channel, other refusals leave it open for the
// termination.
int write_out(FileChannel& channel)
{
    size_t count = channel.fill;
    channel.fill = 0;
    if (count == 0) return 0;
    return write_bounded(channel.handle, channel.buffer, count);
}

void write_out_while_open(FileChannel& channel)
{
    int error = write_out(channel);
    if (error == 0) return;
    if (error == error_signalled) end_channel_for_signal(take_out_of_table(&channel));
    int number = write_failure(error);
    if (number == error_disk_full) end_channel_and_fail(take_out_of_table(&channel), number);
    fail(number);
}

void put_byte(FileChannel& channel, uint8_t byte)
{
    if (channel.fill == channel_buffer_size) write_out_while_open(channel);
    channel.buffer[channel.fill++] = byte;
}

// Puts what was written on disk: 0 or the error. A file that cannot be
// synchronised (a device, a pipe, a directory opened for search only) has
// nothing to put there; that is not a failure.
int sync_to_disk(int handle)
{
    while (fsync(handle) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == EROFS || errno == EBADF) return 0;
        return errno;
    }
    return 0;
}

// The complete temporary file takes the file's name, and the directory is
// synced so that the rename outlives a power cut; 0 or the error.
int rename_into_place(FileChannel& channel)
{
    if (renameat(channel.directory, channel.temporary.c_str(), channel.directory,
                 channel.final_name.c_str()) != 0)
        return errno;
    channel.temporary.clear();
    forget_removal_on_crash(channel.crash_slot);
    channel.crash_slot = -1;
    return sync_to_disk(channel.directory);
}

// Writes out, syncs and closes one channel that has already left the table;
// a file written under a temporary name then replaces the file's own.
void close_channel(std::unique_ptr<FileChannel> channel)
{
    int error = write_out(*channel);
    if (error == 0) error = sync_to_disk(channel->handle);
    if (error == error_signalled) end_channel_for_signal(std::move(channel));
    if (error != 0) end_channel_and_fail(std::move(channel), write_failure(error));
    int handle = channel->handle;
    channel->handle = -1;
    if (close(handle) != 0 && errno != EINTR)
        end_channel_and_fail(std::move(channel), write_failure(errno));
    if (channel->directory >= 0) {
        error = rename_into_place(*channel);
        if (error != 0) end_channel_and_fail(std::move(channel), write_failure(error));
        close(channel->directory);
        channel->directory = -1;
    }
    last_written_file = std::move(channel->name);
}

} // namespace

ResolvedName resolve_file_name(std::string_view name, std::string_view current_directory)
{
    ResolvedName result;
    if (name.size() > longest_name) {
        result.error = error_bad_file_name;
        return result;
    }
    for (char c : name) {
        auto code = static_cast<unsigned char>(c);
        if (code < ' ' || bad_name_characters.find(c) != std::string_view::npos) {
            result.error = error_bad_file_name;
            return result;
        }
    }
    std::string joined;
    if (name.empty() || name.front() != '/') {
        joined = current_directory;
        joined += '/';
    }
    joined += name;
    // "." and ".." components are resolved by their names alone.
    std::string path;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t end = joined.find('/', start);
        if (end == std::string::npos) end = joined.size();
        std::string_view part(joined.data() + start, end - start);
        if (part == "..") {
            size_t cut = path.rfind('/');
            path.resize(cut == std::string::npos ? 0 : cut);
        } else if (!part.empty() && part != ".") {
            path += '/';
            for (char c : part)
                path += upper_case(c);
        }
        start = end + 1;
    }
    if (path.empty()) path = "/";
    result.path = std::move(path);
    return result;
}

[[gnu::noinline]] void open_for_output(std::string_view name, int number)
{
    failure_site = __builtin_return_address(0);
    if (name.empty()) fail(error_bad_file_name_or_number);
    if (is_device_name(name)) {
        check_number(number);
        fail(error_device_unavailable);
    }
    // This host has no drive letters: a named drive is never available.
    if (has_drive_letter(name)) fail(error_device_unavailable);
    std::string current_directory;
    if (name.front() != '/') {
        // Sized by the library, so that a directory deeper than PATH_MAX is
        // named as well; the name itself is opened relative to it.
        char* here = getcwd(nullptr, 0);
        if (here == nullptr)
            fail(errno == ENOENT ? error_path_not_found : error_device_unavailable);
        current_directory = here;
        std::free(here);
    }
    ResolvedName resolved = resolve_file_name(name, current_directory);
    if (resolved.error != 0) fail(resolved.error);
    check_number(number);
    for (const auto& channel : file_channels) {
        if (channel->path == resolved.path) fail(error_file_already_open);
    }
    release_reserved_descriptors();
    OpenedFile opened = open_output_file(std::string(name));
    try {
        auto channel = std::make_unique<FileChannel>();
        channel->number = static_cast<uint8_t>(number);
        channel->mode = mode_output;
        channel->handle = opened.handle;
        channel->path = std::move(resolved.path);
        channel->name = name;
        channel->directory = opened.place.directory;
        // Copied, so that a failure leaves the names for the clean-up below.
        channel->temporary = opened.temporary;
        channel->final_name = opened.place.name;
        channel->crash_slot = opened.crash_slot;
        file_channels.push_back(std::move(channel));
    } catch (const std::bad_alloc&) {
        forget_removal_on_crash(opened.crash_slot);
        if (opened.place.directory >= 0)
            unlinkat(opened.place.directory, opened.temporary.c_str(), 0);
        fail_open(opened.handle, opened.place, error_out_of_memory);
    }
}

void set_write_stall_limit(int milliseconds)
{
    write_stall_limit_ms = milliseconds;
}

[[gnu::noinline]] void write_text(int number, std::string_view text, bool end_line)
{
    failure_site = __builtin_return_address(0);
    FileChannel* channel =
        number > 0 && number <= highest_file_number ? find_channel(number) : nullptr;
    if (channel == nullptr) fail(error_bad_file_name_or_number);
    for (char byte : text)
        put_byte(*channel, static_cast<uint8_t>(byte));
    if (end_line) {
        put_byte(*channel, '\r');
        put_byte(*channel, '\n');
    }
}

// Each channel leaves the table before it is written out and closed, so a
// failure reported here never meets the same channel again.
[[gnu::noinline]] void close_all()
{
    failure_site = __builtin_return_address(0);
    while (!file_channels.empty()) {
        std::unique_ptr<FileChannel> channel = std::move(file_channels.front());
        file_channels.erase(file_channels.begin());
        close_channel(std::move(channel));
    }
}

void discard_unfinished_files()
{
    for (auto it = file_channels.begin(); it != file_channels.end();) {
        if ((*it)->directory < 0) {
            ++it;
            continue;
        }
        end_channel(**it);
        it = file_channels.erase(it);
    }
}

std::string reserve_file_descriptors()
{
    release_reserved_descriptors();
    for (int& fd : reserved_descriptors) {
        fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) continue;
        int error = errno;
        release_reserved_descriptors();
        return descriptor_shortage("the application file", error);
    }
    return "";
}
