// Arbitrary bytes through the drop-file reader, as door32.sys when the first
// byte is even and as DOOR.SYS when it is odd: every file is read or refused
// with a text, and a file read gives only fields free of control bytes, of
// bounded length and inside their ranges.
#include "door/door.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

void check_text(const std::string& text)
{
    check(text.size() <= longest_drop_field);
    for (unsigned char c : text)
        check(c >= ' ' && c != 0x7f);
    check(text.empty() || (text.front() != ' ' && text.back() != ' '));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    DropFileKind kind = data[0] % 2 == 0 ? DropFileKind::door32 : DropFileKind::door_sys;
    std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
    DropFileResult result = parse_drop_file(kind, content);
    if (!result.ok) {
        check(!result.error.empty());
        return 0;
    }
    const DropFile& file = result.file;
    check(file.kind == kind);
    check_text(file.bbs_id);
    check_text(file.real_name);
    check_text(file.handle);
    check(!file.real_name.empty());
    check(file.node >= 0 && file.node <= 65535);
    check(file.minutes_left >= 0 && file.minutes_left <= 999999);
    check(file.baud >= 0);
    check(file.page_length >= 0 && file.page_length <= 255);
    if (kind == DropFileKind::door32) {
        check(file.comm != DropComm::standard_io);
        // A negative handle is read as -1: no handle, the caller on standard I/O.
        check(file.comm_handle >= -1);
    } else {
        check(file.comm == DropComm::local || file.comm == DropComm::standard_io);
        check((file.comm == DropComm::local) == (file.com_port == 0));
        check((file.emulation == DropEmulation::ansi) == file.graphics);
    }
    return 0;
}
