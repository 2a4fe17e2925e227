// An 8-bit locale other than the PC's, end to end: the locales are made in
// the test's own directory (localedef, LOCPATH), the terminal is an 8-bit
// one, and a name typed in the locale's bytes is shown in the locale's
// characters and lands in the application file as PC codes.
#include "harness.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace e2e;

constexpr char application_file[] = "ZOV-NET.APP";

struct LocaleCase {
    const char* name;    // the locale's name under LOCPATH
    const char* source;  // localedef's input
    const char* charmap; // and its character set
    std::string typed;   // the first name, in the locale's bytes
    std::string shown;   // the bytes the terminal is sent for it
    std::string filed;   // the PC codes the application file holds
    int bells;           // characters the PC set lacks
};

const LocaleCase locale_cases[] = {
    // ü is PC 129; the multiplication sign is not in the PC set.
    {"de_DE.ISO-8859-1", "de_DE", "ISO-8859-1", "M\xFCller\xD7", "M\xFCller", "M\x81ller", 1},
    // KOI8-R's double horizontal line is PC 205; its light shade (PC 176)
    // sits at 144, a C1 control on 8-bit terminals, so it is shown as its
    // ASCII look-alike; the Cyrillic letter Zhe is not in the PC set.
    {"ru_RU.KOI8-R", "ru_RU", "KOI8-R", "Sam\xA0\x90\xF6", "Sam\xA0#", "Sam\xCD\xB0", 1},
    // Multi-byte locales whose second bytes may be ASCII: the katakana So
    // (83 5C) and the Han character for "allow" (B3 5C) end in a backslash,
    // Big5's Sigma (A3 55) in a "U". Each character is one key: Sigma is PC
    // 228, the other two are not in the PC
    // set and type nothing.
    {"ja_JP.SJIS", "ja_JP", "SHIFT_JIS", "Sam\x83\x5C\x83\xB0", "Sam", "Sam\xE4", 1},
    {"zh_TW.BIG5", "zh_TW", "BIG5", "Sam\xB3\x5C\xA3\x55", "Sam", "Sam\xE4", 1},
};

// Runs localedef into the directory; its exit status.
int make_locale(const TempDir& directory, const LocaleCase& locale)
{
    pid_t child = fork();
    if (child == 0) {
        std::string output = directory.file(locale.name).string();
        // Shift JIS is not ASCII at 5C and 7E, which localedef warns of.
        execlp("localedef", "localedef", "--no-warnings=ascii", "-i", locale.source, "-f",
               locale.charmap, output.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sends the keys and waits until the program has taken them and waits again.
bool type_keys(Session& session, std::string_view keys)
{
    session.send(keys);
    return session.wait_until_idle();
}

TEST(LocaleTest, EightBitLocaleTypesAndShowsItsOwnCharacters)
{
    TempDir locales;
    for (const LocaleCase& locale : locale_cases) {
        SCOPED_TRACE(locale.name);
        ASSERT_EQ(make_locale(locales, locale), 0) << "localedef (Debian's locales package)";
        SessionOptions options;
        options.utf8 = false;
        options.env["LANG"] = locale.name;
        options.env["LOCPATH"] = locales.path.string();
        Session session(options);
        ASSERT_TRUE(session.wait_for_text(pause_prompt_text));
        ASSERT_TRUE(type_keys(session, std::string(information_screen_pauses, '\r')));
        ASSERT_TRUE(session.wait_for_text(first_question_text)) << session.screen_text();
        ASSERT_TRUE(session.wait_until_idle());

        int bells_before = session.bells();
        ASSERT_TRUE(type_keys(session, locale.typed));
        EXPECT_NE(session.raw_output().find(locale.shown), std::string::npos)
            << session.screen_text();
        // The bell waits for the end of the title's melody.
        EXPECT_TRUE(
            session.wait_for([&] { return session.bells() - bells_before >= locale.bells; }));

        std::string rest = "\r";
        for (size_t page = 0; page < realistic_answers.size(); ++page) {
            for (size_t answer = page == 0 ? 1 : 0; answer < realistic_answers[page].size();
                 ++answer)
                rest += realistic_answers[page][answer] + "\r";
            if (page + 1 < realistic_answers.size()) rest += "\r";
        }
        ASSERT_TRUE(type_keys(session, rest));
        ASSERT_TRUE(session.wait_for_text(agreement_prompt_text)) << session.screen_text();
        session.send("Y");
        ExitStatus status = session.wait_exit();
        EXPECT_EQ(status.shell_status(), 0) << status.describe();
        std::string application = session.temp_dir()->read(application_file);
        // The letter names the applicant: "I, <first name> <last name>, ...".
        EXPECT_NE(application.find("I, " + locale.filed + " "), std::string::npos) << application;
        EXPECT_EQ(session.bells() - bells_before, locale.bells);
        EXPECT_EQ(std::count_if(session.raw_output().begin(), session.raw_output().end(),
                                [](char byte) {
                                    auto code = static_cast<unsigned char>(byte);
                                    return code >= 0x80 && code <= 0x9F;
                                }),
                  0)
            << "no C1 control is ever sent";
    }
}

} // namespace
