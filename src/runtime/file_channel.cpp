// Output file channels: files opened under a number 1-255, written through a
// 512-byte buffer, and closed together. Every failure is a run-time error.
#include "runtime/runtime.h"

#include "host/host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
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

// Opens an existing file for writing without truncating it, creating it
// empty first when it does not exist.
int open_or_create(const std::string& name)
{
    int handle = open_for_writing(name, 0);
    if (handle >= 0) return handle;
    if (errno != ENOENT) fail(open_failure(errno));
    int created = open_for_writing(name, O_CREAT | O_EXCL);
    if (created < 0 && errno != EEXIST) fail(open_failure(errno));
    if (created >= 0 && close(created) != 0 && errno != EINTR) fail(write_failure(errno));
    handle = open_for_writing(name, 0);
    if (handle >= 0) return handle;
    // Still absent after being created or found present: a name that exists
    // but cannot be opened, such as a link to nowhere.
    fail(errno == ENOENT ? error_path_file_access : open_failure(errno));
}

// A regular file is locked against a second run writing it at the same
// time: the lock is taken on the handle that writes, never waited for, and
// held until that handle is closed. A file system without locks is written
// without one. FIFOs and devices take no lock. Returns whether the file is
// a regular one.
bool lock_regular_file(int handle)
{
    struct stat status {};
    if (fstat(handle, &status) != 0) {
        int error = errno;
        close(handle);
        fail(open_failure(error));
    }
    if (!S_ISREG(status.st_mode)) return false;
    if (flock(handle, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return true;
    close(handle);
    fail(error_permission_denied);
}

// Takes the channel out of the table, closes its handle and reports the
// failure: what was written before stays in the file.
[[noreturn]] void end_channel_and_fail(std::unique_ptr<FileChannel> channel, int number)
{
    close(channel->handle);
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
    close(channel->handle);
    channel.reset();
    take_termination_signal_now();
    fail(error_device_io); // not reached: the signal was pending
}

// The channel's first write-out discards the old content of the file; a full
// disk ends the channel, other refusals leave it open for the termination.
int write_out(FileChannel& channel)
{
    if (channel.truncate_pending) {
        channel.truncate_pending = false;
        if (ftruncate(channel.handle, 0) != 0) return errno;
    }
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

// Writes out, syncs and closes one channel that has already left the table.
void close_channel(std::unique_ptr<FileChannel> channel)
{
    int error = write_out(*channel);
    if (error == 0) {
        while (fsync(channel->handle) != 0) {
            // A file that cannot be synchronised (a device, a pipe) has
            // nothing to put on disk; that is not a failure.
            if (errno == EINTR) continue;
            if (errno != EINVAL && errno != EROFS) error = errno;
            break;
        }
    }
    if (error == error_signalled) end_channel_for_signal(std::move(channel));
    if (error != 0) end_channel_and_fail(std::move(channel), write_failure(error));
    int handle = channel->handle;
    std::string name = std::move(channel->name);
    channel.reset();
    if (close(handle) != 0 && errno != EINTR) fail(write_failure(errno));
    last_written_file = std::move(name);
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
    int handle = open_or_create(std::string(name));
    // Only a regular file has old content to discard.
    bool regular = lock_regular_file(handle);
    try {
        auto channel = std::make_unique<FileChannel>();
        channel->number = static_cast<uint8_t>(number);
        channel->mode = mode_output;
        channel->handle = handle;
        channel->truncate_pending = regular;
        channel->path = std::move(resolved.path);
        channel->name = name;
        file_channels.push_back(std::move(channel));
    } catch (const std::bad_alloc&) {
        close(handle);
        fail(error_out_of_memory);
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
