// Arbitrary file names and numbers through the checks of open_for_output.
// The name resolution is compared with a reference built another way (a
// stack of components); names that must be refused before the file system
// is touched (empty, a device, a drive, a bad character, too long) go
// through open_for_output itself, which must fail with the error of the
// first check that refuses them and leave no channel open.
#include "runtime/runtime.h"

#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

// The longest name the channel takes: the host's own limit.
constexpr size_t longest_name = PATH_MAX - 1;
constexpr std::string_view bad_characters = "\"+,:;<=>[]|*?";
constexpr std::string_view device_names[] = {"KYBD", "SCRN", "CONS", "COM1", "COM2",
                                             "LPT1", "LPT2", "LPT3", "PIPE"};

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool has_bad_character(std::string_view name)
{
    for (char c : name) {
        if (static_cast<unsigned char>(c) < ' ' || bad_characters.find(c) != std::string_view::npos)
            return true;
    }
    return false;
}

// The reference resolution: components onto a stack, ".." taking one off.
std::string reference_path(std::string_view name, std::string_view directory)
{
    std::string joined = !name.empty() && name.front() == '/'
                             ? std::string(name)
                             : std::string(directory) + "/" + std::string(name);
    std::vector<std::string> parts;
    std::string part;
    auto take = [&] {
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
    };
    for (char c : joined) {
        if (c == '/')
            take();
        else
            part += upper(c);
    }
    take();
    std::string path;
    for (const std::string& each : parts)
        path += "/" + each;
    return path.empty() ? "/" : path;
}

void check_resolution(std::string_view name, std::string_view directory)
{
    ResolvedName resolved = resolve_file_name(name, directory);
    if (has_bad_character(name)) {
        check(resolved.error == error_bad_file_name);
        return;
    }
    // The bound is on the name as the host is given it; the resolved path of
    // a short name in a deep directory may be longer.
    if (name.size() > longest_name) {
        check(resolved.error == error_bad_file_name);
        return;
    }
    check(resolved.error == 0);
    check(resolved.path == reference_path(name, directory));
    // A resolved path resolves to itself, wherever the current directory is
    // (the directory's own characters are not checked, so one holding a
    // refused character is not resolved again), while it is short enough
    // to be a name itself.
    if (has_bad_character(resolved.path) || resolved.path.size() > longest_name) return;
    ResolvedName again = resolve_file_name(resolved.path, "/ELSEWHERE");
    check(again.error == 0 && again.path == resolved.path);
}

bool is_device_name(std::string_view name)
{
    if (name.size() < 5 || name[4] != ':') return false;
    for (std::string_view device : device_names) {
        bool same = true;
        for (size_t i = 0; i < device.size(); ++i)
            same = same && upper(name[i]) == device[i];
        if (same) return true;
    }
    return false;
}

bool has_drive_letter(std::string_view name)
{
    return name.size() >= 2 && name[1] == ':' && upper(name[0]) >= 'A' && upper(name[0]) <= 'Z';
}

// The error open_for_output must give before it touches the file system,
// or 0 when the name would be opened (and is not tried here).
int expected_refusal(std::string_view name, int number, const std::string& directory)
{
    if (name.empty()) return error_bad_file_name_or_number;
    if (is_device_name(name))
        return number <= 0 || number > 255 ? error_bad_file_name_or_number
                                           : error_device_unavailable;
    if (has_drive_letter(name)) return error_device_unavailable;
    if (resolve_file_name(name, directory).error != 0) return error_bad_file_name;
    return 0;
}

// open_for_output runs in a scratch directory, so that a name that slipped
// through the checks would be created there and not among real files; the
// fuzzer's own directory (where it writes its findings) is kept otherwise.
std::string scratch_directory;
std::string fuzzer_directory;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char pattern[] = "/tmp/zov-channel-open-fuzz-XXXXXX";
    char buffer[PATH_MAX];
    if (mkdtemp(pattern) == nullptr || getcwd(buffer, sizeof buffer) == nullptr) __builtin_trap();
    scratch_directory = pattern;
    fuzzer_directory = buffer;
    // Left behind only when it is not empty: a name got through the checks.
    std::atexit([] { rmdir(scratch_directory.c_str()); });
    return 0;
}

// The input: a file number (two bytes), then the name, then after a NUL
// byte (if any) a current directory to resolve against.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    int number = static_cast<int16_t>(data[0] | data[1] << 8);
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    size_t split = rest.find('\0');
    std::string_view name = rest.substr(0, split);
    std::string directory = "/";
    if (split != std::string_view::npos) directory += std::string(rest.substr(split + 1));

    check_resolution(name, scratch_directory);
    check_resolution(name, directory);

    int refusal = expected_refusal(name, number, scratch_directory);
    if (refusal == 0 || name.find('/') != std::string_view::npos) return 0;
    int got = 0;
    check(chdir(scratch_directory.c_str()) == 0);
    try {
        open_for_output(name, number);
    } catch (const Stop& refused) {
        got = refused.error;
    }
    check(chdir(fuzzer_directory.c_str()) == 0);
    check(got == refusal);
    check(file_channels.empty());
    return 0;
}
