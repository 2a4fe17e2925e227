// Arbitrary bytes from a caller through the telnet filter, after the
// opening negotiation: fed whole and fed in chunks whose sizes the first
// byte chooses, the filter gives the same keys, answers, interrupts and
// window size; every answer is one IAC verb option triple, at most one per
// negotiation received; and output escaped for the caller comes back
// through a fresh filter as it was.
#include "host/host_internal.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

TelnetInput run(std::string_view bytes, size_t chunk)
{
    TelnetFilter filter;
    start_telnet_negotiation(filter);
    TelnetInput input;
    for (size_t at = 0; at < bytes.size(); at += chunk)
        filter_telnet_input(filter, bytes.substr(at, chunk), input);
    return input;
}

size_t negotiations_in(std::string_view bytes)
{
    size_t count = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
        if (uint8_t(bytes[i]) == telnet::iac && uint8_t(bytes[i + 1]) >= telnet::will &&
            uint8_t(bytes[i + 1]) <= telnet::dont)
            ++count;
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    size_t chunk = size_t(data[0] % 7) + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    TelnetInput whole = run(bytes, bytes.size() + 1);
    TelnetInput pieces = run(bytes, chunk);
    check(whole.data == pieces.data);
    check(whole.reply == pieces.reply);
    check(whole.interrupts == pieces.interrupts);
    check(whole.window_columns == pieces.window_columns);
    check(whole.window_rows == pieces.window_rows);

    check(whole.data.size() <= bytes.size());
    check(whole.reply.size() % 3 == 0);
    check(whole.reply.size() / 3 <= negotiations_in(bytes));
    for (size_t i = 0; i < whole.reply.size(); i += 3) {
        check(uint8_t(whole.reply[i]) == telnet::iac);
        check(uint8_t(whole.reply[i + 1]) >= telnet::will);
    }
    for (size_t offset : whole.interrupts)
        check(offset <= whole.data.size());
    check((whole.window_columns == 0) == (whole.window_rows == 0));

    // Bytes without CR survive the escaping and the filter unchanged.
    std::string plain;
    for (char c : bytes)
        if (c != '\r') plain += c;
    std::string escaped;
    escape_telnet_output(plain, escaped);
    check(run(escaped, chunk).data == plain);
    return 0;
}
