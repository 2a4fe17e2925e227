// Arbitrary file names and current directories through the channel's name
// checks: no crash, no sanitizer report, and every accepted name is no
// longer than the host allows and resolves to a clean, upper-cased absolute
// path.
#include "runtime/runtime.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

// The current directory is the system's and is not checked for the
// characters a file name may not hold; a path holding them is not resolved
// a second time.
bool has_refused_character(std::string_view text)
{
    for (char c : text) {
        if (static_cast<unsigned char>(c) < ' ' ||
            std::string_view("\"+,:;<=>[]|*?").find(c) != std::string_view::npos)
            return true;
    }
    return false;
}

} // namespace

// The input is the name, a NUL byte, then the current directory.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find('\0');
    std::string_view name = input.substr(0, split);
    std::string current = "/";
    if (split != std::string_view::npos) current += input.substr(split + 1);

    ResolvedName resolved = resolve_file_name(name, current);
    check(resolved.error == 0 || resolved.error == error_bad_file_name);
    if (resolved.error != 0) {
        check(resolved.path.empty());
        return 0;
    }
    const std::string& path = resolved.path;
    check(name.size() < PATH_MAX);
    check(!path.empty() && path.front() == '/');
    for (char c : path)
        check(c < 'a' || c > 'z');
    check(path == "/" || path.back() != '/');
    check(path.find("//") == std::string::npos);
    check(path.find("/./") == std::string::npos && path.find("/../") == std::string::npos);
    check(!path.ends_with("/.") && !path.ends_with("/.."));
    // Resolving the result again changes nothing (a result too long to be
    // given as a name itself is not given).
    if (has_refused_character(path) || path.size() >= PATH_MAX) return 0;
    ResolvedName again = resolve_file_name(path, "/elsewhere");
    check(again.error == 0 && again.path == path);
    return 0;
}
