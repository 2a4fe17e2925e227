// The texts of the run-time error numbers, as the fatal-error report and the
// answer input's refusals name them; the numbers the program raises are named
// by their RunTimeError. The table is checked when it is built:
// numbers strictly ascending, so a look-up can halve its way through it, and
// every text a non-empty run of printable ASCII, so a report never sends a
// control byte.
#include "runtime/runtime.h"

#include <algorithm>
#include <iterator>

namespace {

struct ErrorMessage {
    uint8_t number;
    std::string_view text;
};

constexpr ErrorMessage error_messages[] = {
    {2, "Syntax error"},
    {3, "RETURN without GOSUB"},
    {4, "Out of DATA"},
    {error_illegal_function_call, "Illegal function call"},
    {error_overflow, "Overflow"},
    {error_out_of_memory, "Out of memory"},
    {9, "Subscript out of range"},
    {10, "Duplicate definition"},
    {11, "Division by zero"},
    {error_type_mismatch, "Type mismatch"},
    {error_out_of_string_space, "Out of string space"},
    {16, "String formula too complex"},
    {19, "No RESUME"},
    {20, "RESUME without error"},
    {error_device_timeout, "Device timeout"},
    {error_device_fault, "Device fault"},
    {error_out_of_paper, "Out of paper"},
    {39, "CASE ELSE expected"},
    {40, "Variable required"},
    {50, "FIELD overflow"},
    {51, "Internal error"},
    {error_bad_file_name_or_number, "Bad file name or number"},
    {53, "File not found"},
    {54, "Bad file mode"},
    {error_file_already_open, "File already open"},
    {56, "FIELD statement active"},
    {error_device_io, "Device I/O error"},
    {58, "File already exists"},
    {59, "Bad record length"},
    {error_disk_full, "Disk full"},
    {error_input_past_end, "Input past end of file"},
    {63, "Bad record number"},
    {error_bad_file_name, "Bad file name"},
    {error_too_many_files, "Too many files"},
    {error_device_unavailable, "Device unavailable"},
    {69, "Communication-buffer overflow"},
    {error_permission_denied, "Permission denied"},
    {71, "Disk not ready"},
    {72, "Disk-media error"},
    {73, "Advanced feature unavailable"},
    {74, "Rename across disks"},
    {error_path_file_access, "Path/File access error"},
    {error_path_not_found, "Path not found"},
};

// The text of every number the table has no row for.
constexpr std::string_view unprintable_error = "Unprintable error";

constexpr bool numbers_ascend()
{
    for (size_t index = 1; index < std::size(error_messages); ++index) {
        if (error_messages[index - 1].number >= error_messages[index].number) return false;
    }
    return true;
}

constexpr bool printable_text(std::string_view text)
{
    if (text.empty()) return false;
    for (char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

constexpr bool texts_printable()
{
    for (const ErrorMessage& message : error_messages) {
        if (!printable_text(message.text)) return false;
    }
    return printable_text(unprintable_error);
}

static_assert(numbers_ascend(), "error numbers must be strictly ascending");
static_assert(texts_printable(), "every error text is non-empty printable ASCII");

} // namespace

std::string_view run_time_error_message(int number)
{
    auto row = std::lower_bound(
        std::begin(error_messages), std::end(error_messages), number,
        [](const ErrorMessage& message, int wanted) { return message.number < wanted; });
    if (row == std::end(error_messages) || row->number != number) return unprintable_error;
    return row->text;
}
