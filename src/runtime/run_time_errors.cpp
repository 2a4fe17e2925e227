// The texts of the run-time error numbers, as the fatal-error report and the
// answer input's refusals name them. The table is checked when it is built:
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
    {5, "Illegal function call"},
    {6, "Overflow"},
    {7, "Out of memory"},
    {9, "Subscript out of range"},
    {10, "Duplicate definition"},
    {11, "Division by zero"},
    {13, "Type mismatch"},
    {14, "Out of string space"},
    {16, "String formula too complex"},
    {19, "No RESUME"},
    {20, "RESUME without error"},
    {24, "Device timeout"},
    {25, "Device fault"},
    {27, "Out of paper"},
    {39, "CASE ELSE expected"},
    {40, "Variable required"},
    {50, "FIELD overflow"},
    {51, "Internal error"},
    {52, "Bad file name or number"},
    {53, "File not found"},
    {54, "Bad file mode"},
    {55, "File already open"},
    {56, "FIELD statement active"},
    {57, "Device I/O error"},
    {58, "File already exists"},
    {59, "Bad record length"},
    {61, "Disk full"},
    {62, "Input past end of file"},
    {63, "Bad record number"},
    {64, "Bad file name"},
    {67, "Too many files"},
    {68, "Device unavailable"},
    {69, "Communication-buffer overflow"},
    {70, "Permission denied"},
    {71, "Disk not ready"},
    {72, "Disk-media error"},
    {73, "Advanced feature unavailable"},
    {74, "Rename across disks"},
    {75, "Path/File access error"},
    {76, "Path not found"},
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
