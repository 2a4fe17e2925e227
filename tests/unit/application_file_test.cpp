// The application file, byte for byte: written from prepared forms and by
// the real flow from typed answers, replacing an older file on agreement and
// leaving the directory untouched on refusal.
#include "flow_facts.h"
#include "flow_run.h"
#include "golden_files.h"

#include "flow/flow.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

namespace {

// One answer as the SysOp types it and as the form stores it.
struct Answer {
    std::string ApplicationForm::*field;
    const char* typed;
    const char* stored;
};

// Fields 1 to 21 in the order the pages ask them.
constexpr Answer realistic_answers[] = {
    {&ApplicationForm::first_name, "Randy", "Randy"},
    {&ApplicationForm::last_name, "Mercer", "Mercer"},
    {&ApplicationForm::alias, "  Sound Man  ", "Sound Man"},
    {&ApplicationForm::bbs_name, "The Mixing Board BBS", "The Mixing Board BBS"},
    {&ApplicationForm::bbs_phone, "416 555-0192", "416 555-0192"},
    {&ApplicationForm::operating_hours, "24 Hours", "24 Hours"},
    {&ApplicationForm::modem_make, "USRobotics Courier HST Dual Standard",
     "USRobotics Courier HST Dual Standard"},
    {&ApplicationForm::baud_rate, "14400", "14400"},
    {&ApplicationForm::modem_flags, "1345", "1345"},
    {&ApplicationForm::other_conditions, "No Crash Mail", "No Crash Mail"},
    {&ApplicationForm::bbs_software, "Renegade 04-05", "Renegade 04-05"},
    {&ApplicationForm::mailer, "FrontDoor 2.02", "FrontDoor 2.02"},
    {&ApplicationForm::tosser, "GEcho 1.00", "GEcho 1.00"},
    {&ApplicationForm::location, "\"Toronto, Ontario, Canada\"", "Toronto, Ontario, Canada"},
    {&ApplicationForm::hub_willing, "Yes", "Yes"},
    {&ApplicationForm::mailing_address, "1234 Queen Street West", "1234 Queen Street West"},
    {&ApplicationForm::city, "Toronto", "Toronto"},
    {&ApplicationForm::state, "Ontario", "Ontario"},
    {&ApplicationForm::zip_code, "M5V 2A1", "M5V 2A1"},
    {&ApplicationForm::birth_date, "04/17/61", "04/17/61"},
    {&ApplicationForm::voice_phone, "416 555-0143", "416 555-0143"},
};

// Everything typed from the title to the agreement key.
std::string typed_run(const std::string (&answers)[21], char agreement_key)
{
    std::string keys(information_screen_count, '\r');
    int next = 0;
    for (int page = 0; page < form_page_count; ++page) {
        for (int question = 0; question < questions_on_page(page); ++question)
            keys += typed(answers[next++]);
        if (pauses_in(form_pages[page]) > 0) keys += '\r';
    }
    return keys + agreement_key;
}

std::string typed_realistic_run(char agreement_key)
{
    std::string answers[21];
    for (int index = 0; index < 21; ++index)
        answers[index] = realistic_answers[index].typed;
    return typed_run(answers, agreement_key);
}

std::string typed_empty_run(char agreement_key)
{
    const std::string answers[21];
    return typed_run(answers, agreement_key);
}

ApplicationForm realistic_form()
{
    ApplicationForm form;
    for (const Answer& answer : realistic_answers)
        form.*answer.field = answer.stored;
    form.agreement_key = "Y";
    return form;
}

ApplicationForm empty_form(const char* key)
{
    ApplicationForm form;
    form.agreement_key = key;
    return form;
}

// Answers are copied unchanged: brackets, quotes and commas stay as they are.
ApplicationForm brackets_and_quotes_form()
{
    ApplicationForm form = realistic_form();
    form.first_name = "[Randy]";
    form.last_name = "O\"Mercer";
    form.alias = "\"Sound Man\"";
    form.bbs_name = "The [Mixing] Board";
    form.other_conditions = "]Mail Only[ , \"no\" crash";
    return form;
}

ApplicationForm long_answer_form()
{
    ApplicationForm form = realistic_form();
    form.other_conditions.clear();
    while (form.other_conditions.size() < answer_line_capacity)
        form.other_conditions += "No Crash Mail, ";
    form.other_conditions.resize(answer_line_capacity);
    return form;
}

class ApplicationFileTest : public ::testing::Test {
  protected:
    void SetUp() override { directory = make_temp_directory(); }
    void TearDown() override { remove_tree(directory); }

    std::string file_path() const { return directory + "/" + application_file_name; }
    bool file_exists() const { return std::filesystem::exists(file_path()); }
    std::string file_content() const { return read_whole_file(file_path()); }

    std::string directory;
};

TEST_F(ApplicationFileTest, WritesTheLetterAndOneLabelledLinePerAnswer)
{
    struct Case {
        const char* golden;
        ApplicationForm form;
    };
    const Case cases[] = {
        {"empty", empty_form("Y")},          {"realistic", realistic_form()},
        {"long_answer", long_answer_form()}, {"brackets_and_quotes", brackets_and_quotes_form()},
        {"lower_case_key", empty_form("y")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.golden);
        std::filesystem::remove(file_path());
        ChildResult child = run_flow_part([&] { write_application_file(test.form); }, directory);
        ASSERT_TRUE(child.exited_with(0)) << child.describe();
        std::string content = file_content();
        check_golden(std::string("application_file/") + test.golden + ".app", content);
        EXPECT_TRUE(content.ends_with("]\r\n"));
    }
}

// The line of a 255-character answer is written whole, never broken.
TEST_F(ApplicationFileTest, LongAnswerStaysOnOneLine)
{
    ApplicationForm form = long_answer_form();
    ChildResult child = run_flow_part([&] { write_application_file(form); }, directory);
    ASSERT_TRUE(child.exited_with(0)) << child.describe();
    std::string expected = "\r\nOther Conditions  [" + form.other_conditions + "]\r\n";
    EXPECT_NE(file_content().find(expected), std::string::npos);
    EXPECT_EQ(expected.size(), 2 + 19 + 255 + 1 + 2u);
}

void limit_file_size(rlim_t bytes)
{
    std::signal(SIGXFSZ, SIG_IGN); // as the program runs: the limit arrives as an error
    struct rlimit limit = {bytes, bytes};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::abort();
}

// A failure names the line of the step that met it: the open, the file line
// holding the 513th byte (the first write-out) or the close.
TEST_F(ApplicationFileTest, FailuresNameTheLineTheyHappenIn)
{
    const std::string content = read_whole_file(golden_path("application_file/empty.app"));
    ASSERT_GT(content.size(), 700u);
    struct Case {
        const char* name;
        std::function<void()> fault;
        const char* message;
        int line;
        const char* screen_before; // the two empty lines the writer prints before the close
    };
    const std::string path = file_path();
    const Case cases[] = {
        {"directory of that name", [path] { std::filesystem::create_directory(path); },
         "Path/File access error", line_open_application_file, ""},
        {"size limit below the first write-out", [] { limit_file_size(300); }, "Disk full",
         line_writing_byte(content, channel_buffer_size + 1), ""},
        {"size limit below the whole file", [] { limit_file_size(700); }, "Disk full",
         line_close_files, "\r\n\r\n"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove_all(path);
        ChildResult child = run_flow_part(
            [&] {
                // Standard output is not the screen: the report arrives as bytes.
                connection.stdout_is_connection = false;
                test.fault();
                write_application_file(empty_form("Y"));
            },
            directory);
        EXPECT_TRUE(child.exited_with(exit_fatal_error)) << child.describe();
        std::regex report(std::string(test.screen_before) + "\r\n" + test.message + " in line " +
                          std::to_string(test.line) +
                          " of module ZOV-NET  at address [0-9A-F]{4}:[0-9A-F]{4}\r\n");
        EXPECT_TRUE(std::regex_match(child.out, report)) << child.describe();
    }
}

TEST_F(ApplicationFileTest, TypedAnswersReachTheFileAsTheFormStoresThem)
{
    struct Case {
        const char* golden;
        std::string keys;
    };
    const Case cases[] = {
        {"realistic", typed_realistic_run('Y')},
        {"lower_case_key", typed_empty_run('y')},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.golden);
        std::filesystem::remove(file_path());
        FlowRun run = run_flow(test.keys, directory);
        ASSERT_TRUE(run.child.exited_with(0)) << run.child.describe();
        EXPECT_EQ(file_content(), read_whole_file(golden_path(std::string("application_file/") +
                                                              test.golden + ".app")));
    }
}

TEST_F(ApplicationFileTest, SecondAgreedRunReplacesALongerOldFile)
{
    write_whole_file(file_path(), std::string(3000, 'x') + "\r\n");
    FlowRun run = run_flow(typed_empty_run('Y'), directory);
    ASSERT_TRUE(run.child.exited_with(0)) << run.child.describe();
    EXPECT_EQ(file_content(), read_whole_file(golden_path("application_file/empty.app")));
}

TEST_F(ApplicationFileTest, RefusedRunLeavesAnExistingFileUntouched)
{
    const std::string old_application = "an application sent last week\r\n";
    write_whole_file(file_path(), old_application);
    const struct timeval long_ago[2] = {{86400, 0}, {86400, 0}};
    ASSERT_EQ(utimes(file_path().c_str(), long_ago), 0);

    FlowRun run = run_flow(typed_realistic_run('N'), directory);
    ASSERT_TRUE(run.child.exited_with(0)) << run.child.describe();
    EXPECT_EQ(file_content(), old_application);
    struct stat status {};
    ASSERT_EQ(stat(file_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, long_ago[1].tv_sec);
}

TEST_F(ApplicationFileTest, RefusedRunCreatesNoFile)
{
    FlowRun run = run_flow(typed_realistic_run('n'), directory);
    ASSERT_TRUE(run.child.exited_with(0)) << run.child.describe();
    EXPECT_TRUE(std::filesystem::is_empty(directory));
}

} // namespace
