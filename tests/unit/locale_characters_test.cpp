// The characters of 8-bit locales other than the PC's, learnt from locales
// made for the test with localedef: every character the locale shares with
// the PC set goes both ways, and nothing is ever shown as a C1 control.
#include "host/host_internal.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace {

struct Charset {
    const char* source;
    const char* charmap;
};

const Charset charsets[] = {
    {"de_DE", "ISO-8859-1"},
    {"ru_RU", "KOI8-R"},
    {"en_US", "ISO-8859-15"},
};

// How single PC codes are shown in each set.
struct ShownCode {
    const char* charmap;
    uint8_t code;
    const char* shown;
};

const ShownCode shown_codes[] = {
    {"ISO-8859-1", 129, "\xFC"}, // u with diaeresis
    {"ISO-8859-1", 205, "="},    // no line drawing: the look-alike
    {"KOI8-R", 205, "\xA0"},     // double horizontal line
    {"KOI8-R", 176, "#"},        // light shade, which KOI8-R keeps at 144, a C1 control
    {"ISO-8859-15", 171, "?"},   // one half, whose Latin-1 place holds oe here
};

int run_localedef(const std::string& directory, const Charset& charset, const std::string& name)
{
    pid_t child = fork();
    if (child == 0) {
        std::string output = directory + "/" + name;
        execlp("localedef", "localedef", "-i", charset.source, "-f", charset.charmap,
               output.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LocaleCharacters, SharedCharactersGoBothWaysAndNoC1ControlIsShown)
{
    std::string directory = make_temp_directory();
    setenv("LOCPATH", directory.c_str(), 1);
    for (const Charset& charset : charsets) {
        SCOPED_TRACE(charset.charmap);
        std::string name = std::string(charset.source) + "." + charset.charmap;
        ASSERT_EQ(run_localedef(directory, charset, name), 0) << "localedef (Debian's locales)";
        ASSERT_NE(std::setlocale(LC_CTYPE, name.c_str()), nullptr);
        learn_locale_characters();
        std::setlocale(LC_CTYPE, "C");

        int shared = 0;
        for (int code = 0; code < 256; ++code) {
            auto byte = static_cast<unsigned char>(locale_characters.byte_of_code[code]);
            if (byte == 0) continue;
            ++shared;
            EXPECT_GE(byte, 0xA0) << "PC code " << code << " shown as a C1 control or ASCII";
            EXPECT_EQ(locale_characters.code_point_of_byte[byte], cp437_code_point(code))
                << "PC code " << code << " comes back as typed";
            EXPECT_EQ(glyph_bytes(static_cast<uint8_t>(code), GlyphSet::single_byte),
                      std::string(1, static_cast<char>(byte)));
        }
        EXPECT_GT(shared, 0);
        for (const ShownCode& example : shown_codes) {
            if (std::string_view(example.charmap) != charset.charmap) continue;
            EXPECT_EQ(glyph_bytes(example.code, GlyphSet::single_byte), example.shown)
                << "PC code " << int(example.code);
        }
        for (int code = 0; code < 256; ++code) {
            std::string_view shown = glyph_bytes(static_cast<uint8_t>(code), GlyphSet::single_byte);
            ASSERT_EQ(shown.size(), 1u);
            auto byte = static_cast<unsigned char>(shown[0]);
            EXPECT_TRUE((byte >= 0x20 && byte < 0x7F) || byte >= 0xA0)
                << "PC code " << code << " is never a control byte";
        }
    }
    unsetenv("LOCPATH");
    locale_characters = LocaleCharacters{};
    remove_tree(directory);
}

} // namespace
