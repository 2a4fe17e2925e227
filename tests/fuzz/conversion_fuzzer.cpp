// Arbitrary lines through both answer conversions: no crash, no sanitizer
// report, and the results keep their rules.
#include "console/console.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view line(reinterpret_cast<const char*>(data), size);

    std::string text = "unchanged";
    Conversion string_result = convert_string_answer(line, text);
    check(string_result == Conversion::accepted || string_result == Conversion::refused);
    if (string_result == Conversion::accepted) {
        check(text.size() <= line.size());
        check(text.empty() || line.find(text) != std::string_view::npos);
    } else {
        check(text == "unchanged");
    }

    int16_t value = 12345;
    Conversion integer_result = convert_integer_answer(line, value);
    check(integer_result != Conversion::out_of_string_space);
    if (integer_result != Conversion::accepted) check(value == 12345);

    // The same line converts the same way again.
    int16_t again = 12345;
    check(convert_integer_answer(line, again) == integer_result);
    check(again == value);
    return 0;
}
