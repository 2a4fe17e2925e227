// The conversion of a typed answer line into one value: a text, or a 16-bit
// integer written in decimal (with point and exponent) or in a based form
// (&H, &O, &). These are the program's rules for typed data: quotes, commas,
// blanks and number forms are treated here and nowhere else.
#include "console/console.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

constexpr char quote = '"';
constexpr char comma = ',';
constexpr int64_t int16_lowest = -32768;
constexpr int64_t int16_highest = 32767;
constexpr int64_t int32_lowest = -2147483648LL;
constexpr int64_t int32_highest = 2147483647LL;
constexpr uint64_t uint16_highest = 0xFFFF;
constexpr uint64_t uint32_highest = 0xFFFFFFFFULL;
// Digits of a decimal number taken into its double-precision value.
constexpr int significant_digits = 18;
// Whole numbers and exponents are kept up to these magnitudes; anything
// larger is out of every range already.
constexpr int64_t exact_limit = 1000000000000000000LL;
constexpr long exponent_limit = 100000;

size_t skip_spaces(std::string_view line, size_t index)
{
    while (index < line.size() && line[index] == ' ')
        ++index;
    return index;
}

bool is_digit(char character)
{
    return character >= '0' && character <= '9';
}

// One number as read from the line, before its suffix and range are checked.
struct Number {
    bool negative = false;
    bool whole = true; // no decimal point and no exponent
    bool has_digit = false;
    bool based = false;
    int64_t exact = 0;           // whole decimal numbers, saturated at exact_limit
    uint64_t unsigned_value = 0; // based forms, saturated above 32 bits
    bool too_wide = false;       // based digits beyond 32 bits
    double value = 0;            // every other decimal form
    size_t end = 0;              // index after the number
};

// The decimal form: sign, digits with one point, exponent; spaces inside
// are ignored.
Number read_decimal(std::string_view line, size_t index)
{
    Number number;
    index = skip_spaces(line, index);
    if (index < line.size() && (line[index] == '+' || line[index] == '-')) {
        number.negative = line[index] == '-';
        ++index;
    }
    char digits[significant_digits + 1] = {};
    int digit_count = 0;
    long scale = 0; // power of ten that the kept digits are multiplied by
    bool seen_point = false;
    for (index = skip_spaces(line, index); index < line.size();
         index = skip_spaces(line, index + 1)) {
        char character = line[index];
        if (character == '.' && !seen_point) {
            seen_point = true;
            number.whole = false;
            continue;
        }
        if (!is_digit(character)) break;
        number.has_digit = true;
        if (!seen_point)
            number.exact = number.exact >= exact_limit / 10
                               ? exact_limit
                               : std::min(number.exact * 10 + (character - '0'), exact_limit);
        bool significant = digit_count > 0 || character != '0';
        if (!significant) {
            if (seen_point) --scale;
            continue;
        }
        if (digit_count < significant_digits) {
            digits[digit_count++] = character;
            if (seen_point) --scale;
        } else if (!seen_point) {
            ++scale;
        }
    }
    long exponent = 0;
    if (index < line.size() &&
        (line[index] == 'E' || line[index] == 'e' || line[index] == 'D' || line[index] == 'd')) {
        number.whole = false;
        index = skip_spaces(line, index + 1);
        bool negative_exponent = false;
        if (index < line.size() && (line[index] == '+' || line[index] == '-')) {
            negative_exponent = line[index] == '-';
            index = skip_spaces(line, index + 1);
        }
        while (index < line.size() && is_digit(line[index])) {
            exponent = std::min(exponent * 10 + (line[index] - '0'), exponent_limit);
            index = skip_spaces(line, index + 1);
        }
        if (negative_exponent) exponent = -exponent;
    }
    number.end = index;
    if (!number.whole && digit_count > 0) {
        char text[significant_digits + 32];
        std::snprintf(text, sizeof text, "%se%ld", digits, scale + exponent);
        number.value = std::strtod(text, nullptr);
    }
    return number;
}

int digit_value(char character, int base)
{
    int value = 99;
    if (is_digit(character))
        value = character - '0';
    else if (character >= 'A' && character <= 'F')
        value = character - 'A' + 10;
    else if (character >= 'a' && character <= 'f')
        value = character - 'a' + 10;
    return value < base ? value : -1;
}

// The based form at the '&': &H hexadecimal, &O or a bare & octal, then an
// optional sign and the digits; no spaces inside.
Number read_based(std::string_view line, size_t index)
{
    Number number;
    number.based = true;
    ++index;
    int base = 8;
    if (index < line.size() && (line[index] == 'H' || line[index] == 'h')) {
        base = 16;
        ++index;
    } else if (index < line.size() && (line[index] == 'O' || line[index] == 'o')) {
        ++index;
    }
    if (index < line.size() && (line[index] == '+' || line[index] == '-')) {
        number.negative = line[index] == '-';
        ++index;
    }
    for (; index < line.size(); ++index) {
        int digit = digit_value(line[index], base);
        if (digit < 0) break;
        number.has_digit = true;
        number.unsigned_value = number.unsigned_value * base + static_cast<uint64_t>(digit);
        if (number.unsigned_value > uint32_highest) {
            number.too_wide = true;
            number.unsigned_value = uint32_highest + 1;
        }
    }
    number.end = index;
    return number;
}

// A based number without the & suffix: up to FFFF a 16-bit two's-complement
// value, beyond that a 32-bit one.
int64_t based_value(const Number& number)
{
    int64_t value = static_cast<int64_t>(number.unsigned_value);
    if (number.unsigned_value <= uint16_highest) {
        if (value > int16_highest) value -= 0x10000;
    } else if (value > int32_highest) {
        value -= 0x100000000LL;
    }
    return number.negative ? -value : value;
}

bool in_range(int64_t value, int64_t lowest, int64_t highest)
{
    return value >= lowest && value <= highest;
}

// Rounds to the nearest integer, a value exactly halfway to the even one.
double round_half_even(double value)
{
    double lower = std::floor(value);
    double fraction = value - lower;
    if (fraction > 0.5) return lower + 1;
    if (fraction < 0.5) return lower;
    return std::fmod(lower, 2.0) == 0 ? lower : lower + 1;
}

// The whole value of a number without suffix rules; false on overflow.
bool number_value(const Number& number, bool plain_unsigned, int64_t& value)
{
    if (number.based) {
        if (number.too_wide) return false;
        int64_t magnitude = static_cast<int64_t>(number.unsigned_value);
        value = plain_unsigned ? (number.negative ? -magnitude : magnitude) : based_value(number);
        return true;
    }
    if (number.whole) {
        value = number.negative ? -number.exact : number.exact;
        return true;
    }
    double rounded = round_half_even(number.negative ? -number.value : number.value);
    if (!std::isfinite(rounded) || std::fabs(rounded) > static_cast<double>(exact_limit))
        return false;
    value = static_cast<int64_t>(rounded);
    if (value == 0) value = 0; // no negative zero
    return true;
}

// The % and & suffixes ask for a whole number (digits, no point, no
// exponent) within 16 or 32 bits.
bool suffix_satisfied(const Number& number, char suffix)
{
    if (!number.whole || !number.has_digit) return false;
    int64_t value = 0;
    if (!number_value(number, suffix == '&', value)) return false;
    if (suffix == '%') return in_range(value, int16_lowest, int16_highest);
    return in_range(value, int32_lowest, int32_highest);
}

bool is_suffix(char character)
{
    return character == '%' || character == '&' || character == '!' || character == '#';
}

} // namespace

Conversion convert_string_answer(std::string_view line, std::string& value)
{
    try {
        size_t start = skip_spaces(line, 0);
        if (start < line.size() && line[start] == quote) {
            size_t closing = line.find(quote, start + 1);
            if (closing == std::string_view::npos) {
                value.assign(line.substr(start + 1));
                return Conversion::accepted;
            }
            if (skip_spaces(line, closing + 1) != line.size()) return Conversion::refused;
            value.assign(line.substr(start + 1, closing - start - 1));
            return Conversion::accepted;
        }
        if (line.find(comma, start) != std::string_view::npos) return Conversion::refused;
        size_t end = line.size();
        while (end > start && line[end - 1] == ' ')
            --end;
        value.assign(line.substr(start, end - start));
        return Conversion::accepted;
    } catch (const std::bad_alloc&) {
        return Conversion::out_of_string_space;
    }
}

Conversion convert_integer_answer(std::string_view line, int16_t& value)
{
    size_t start = skip_spaces(line, 0);
    if (start == line.size()) {
        value = 0;
        return Conversion::accepted;
    }
    bool based = line[start] == '&';
    Number number = based ? read_based(line, start) : read_decimal(line, start);
    size_t index = based ? number.end : skip_spaces(line, number.end);
    char suffix = 0;
    if (index < line.size() && is_suffix(line[index])) {
        suffix = line[index++];
        if ((suffix == '%' || suffix == '&') && !suffix_satisfied(number, suffix))
            return Conversion::type_mismatch;
    }
    int64_t whole = 0;
    if (!number_value(number, suffix == '&', whole) ||
        !in_range(whole, int16_lowest, int16_highest))
        return Conversion::overflow;
    if (skip_spaces(line, index) != line.size()) return Conversion::refused;
    value = static_cast<int16_t>(whole);
    return Conversion::accepted;
}
