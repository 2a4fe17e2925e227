// The conversion rules of a typed answer, one table per kind.
#include "console/console.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using C = Conversion;

const char* name_of(Conversion conversion)
{
    switch (conversion) {
    case C::accepted:
        return "accepted";
    case C::refused:
        return "refused";
    case C::overflow:
        return "Overflow";
    case C::type_mismatch:
        return "Type mismatch";
    case C::out_of_string_space:
        return "Out of string space";
    }
    return "?";
}

struct StringCase {
    std::string line;
    Conversion result;
    std::string value;
};

TEST(AnswerConversion, StringKind)
{
    const StringCase cases[] = {
        {"", C::accepted, ""},
        {"   ", C::accepted, ""},
        {"   Blue Lake   ", C::accepted, "Blue Lake"},
        {"Toronto, Ontario", C::refused, ""},
        {"\"Toronto, Ontario\"", C::accepted, "Toronto, Ontario"},
        {"  \"  padded  \"  ", C::accepted, "  padded  "},
        {"\"no closing quote", C::accepted, "no closing quote"},
        {"\"no closing quote, with a comma  ", C::accepted, "no closing quote, with a comma  "},
        {"\"quoted\" word", C::refused, ""},
        {"\"quoted\",", C::refused, ""},
        {"O\"Brien", C::accepted, "O\"Brien"},
        {"say \"hi\"", C::accepted, "say \"hi\""},
        {"\"\"", C::accepted, ""},
        {"Case Kept", C::accepted, "Case Kept"},
        {",", C::refused, ""},
        {"trailing comma,", C::refused, ""},
        {std::string(255, 'x'), C::accepted, std::string(255, 'x')},
        {std::string(250, 'y') + "     ", C::accepted, std::string(250, 'y')},
        {"\x01\xff code bytes", C::accepted, "\x01\xff code bytes"},
    };
    for (const StringCase& row : cases) {
        std::string value = "untouched";
        Conversion result = convert_string_answer(row.line, value);
        EXPECT_STREQ(name_of(result), name_of(row.result)) << "[" << row.line << "]";
        if (result == C::accepted) {
            EXPECT_EQ(value, row.value) << "[" << row.line << "]";
        }
    }
}

struct IntegerCase {
    std::string line;
    Conversion result;
    int value;
};

TEST(AnswerConversion, IntegerKind)
{
    const IntegerCase cases[] = {
        // Plain decimal numbers, blanks anywhere inside.
        {"", C::accepted, 0},
        {"    ", C::accepted, 0},
        {"  42  ", C::accepted, 42},
        {"1 000", C::accepted, 1000},
        {"-7", C::accepted, -7},
        {"- 5", C::accepted, -5},
        {"+12", C::accepted, 12},
        {"32767", C::accepted, 32767},
        {"-32768", C::accepted, -32768},
        {"000000000000000000000000000012", C::accepted, 12},
        // Rounding half to even, and the range after rounding.
        {"2.5", C::accepted, 2},
        {"3.5", C::accepted, 4},
        {"-2.5", C::accepted, -2},
        {"0.5", C::accepted, 0},
        {"-0.5", C::accepted, 0},
        {"1.5", C::accepted, 2},
        {"2.500001", C::accepted, 3},
        {"32767.4", C::accepted, 32767},
        {"32767.5", C::overflow, 0},
        {"-32768.5", C::accepted, -32768},
        {"-32768.6", C::overflow, 0},
        {".5", C::accepted, 0},
        {"12.", C::accepted, 12},
        // Digits beyond eighteen do not count.
        {"2.5000000000000000001", C::accepted, 2},
        {"12345678901234567890E-16", C::accepted, 1235},
        // Exponents.
        {"1E4", C::accepted, 10000},
        {"1.5D1", C::accepted, 15},
        {"5E", C::accepted, 5},
        {"5e-1", C::accepted, 0},
        {"15E-1", C::accepted, 2},
        {"1 E 2", C::accepted, 100},
        {"1E99999999999", C::overflow, 0},
        {"1E-99999999999", C::accepted, 0},
        {"0E999", C::accepted, 0},
        // No digit at all is 0.
        {"+", C::accepted, 0},
        {".", C::accepted, 0},
        {"E", C::accepted, 0},
        {"-E5", C::accepted, 0},
        // Based forms.
        {"&H1F", C::accepted, 31},
        {"&h1f", C::accepted, 31},
        {"&o17", C::accepted, 15},
        {"&17", C::accepted, 15},
        {"&HFFFF", C::accepted, -1},
        {"&H8000", C::accepted, -32768},
        {"&H7FFF", C::accepted, 32767},
        {"&177777", C::accepted, -1},
        {"&HFFFFFFFF", C::accepted, -1},
        {"&HFFFF8000", C::accepted, -32768},
        {"&H10000", C::overflow, 0},
        {"&H7FFFFFFF", C::overflow, 0},
        {"&H100000000", C::overflow, 0},
        {"&H", C::accepted, 0},
        {"&", C::accepted, 0},
        {"&H-10", C::accepted, -16},
        {"&-7", C::accepted, -7},
        {"  &H10  ", C::accepted, 16},
        // Type suffixes.
        {"12%", C::accepted, 12},
        {"12 %", C::accepted, 12},
        {"12#", C::accepted, 12},
        {"12!", C::accepted, 12},
        {"2.5#", C::accepted, 2},
        {"12&", C::accepted, 12},
        {"&HFFFF%", C::accepted, -1},
        {"1.5%", C::type_mismatch, 0},
        {"1E2%", C::type_mismatch, 0},
        {"40000%", C::type_mismatch, 0},
        {"%", C::type_mismatch, 0},
        {"&H%", C::type_mismatch, 0},
        {"40000&", C::overflow, 0},
        {"3000000000&", C::type_mismatch, 0},
        {"&HFFFF&", C::overflow, 0},
        {"&HFFFFFFFF&", C::type_mismatch, 0},
        {"&H10000%", C::type_mismatch, 0},
        {"-&H10", C::type_mismatch, 0}, // a lone sign, then the & suffix
        // Out of range.
        {"40000", C::overflow, 0},
        {"32768", C::overflow, 0},
        {"-32769", C::overflow, 0},
        {"1E5", C::overflow, 0},
        {"99999999999999999999999", C::overflow, 0},
        // Anything else refuses the line.
        {"abc", C::refused, 0},
        {"12abc", C::refused, 0},
        {"1,2", C::refused, 0},
        {"5-", C::refused, 0},
        {"1.2.3", C::refused, 0},
        {"&H 10", C::refused, 0},
        {"&H10 %", C::refused, 0},
        {"&O8", C::refused, 0},
        {"&H1G", C::refused, 0},
        {"\"5\"", C::refused, 0},
        {"12%%", C::refused, 0},
        {"--5", C::refused, 0},
        {"1E2E3", C::refused, 0},
    };
    for (const IntegerCase& row : cases) {
        int16_t value = 12345;
        Conversion result = convert_integer_answer(row.line, value);
        EXPECT_STREQ(name_of(result), name_of(row.result)) << "[" << row.line << "]";
        if (result == C::accepted) {
            EXPECT_EQ(value, row.value) << "[" << row.line << "]";
        } else {
            EXPECT_EQ(value, 12345) << "a refused line changes nothing: [" << row.line << "]";
        }
    }
}

} // namespace
