// Golden screens of the whole application: the real flow runs in a child
// with scripted typing, and the screen at each wait is compared with its
// checked-in file.
#include "flow_run.h"
#include "golden_files.h"

#include "flow/flow.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr char enter[] = "\r";

// Lines in which the screens wait: the pauses, the agreement key, the sweep
// and the two ends of the program.
constexpr int title_pause = 145;
constexpr int echo_list_pause = 345;
constexpr int rules_pause = 535;
constexpr int intentions_pause = 730;
constexpr int background_pause = 930;
constexpr int form_page_pauses[] = {1130, 1340, 1540, 1775};

// Enter at the five information screens.
std::string through_information_screens()
{
    std::string keys;
    for (int screen = 0; screen < information_screen_count; ++screen)
        keys += enter;
    return keys;
}

// A SysOp filling in every question, with the answers a real one would give;
// the location is typed between double quotes because it holds commas.
std::string realistic_form_pages()
{
    std::string keys;
    for (const char* answer :
         {"Randy", "Mercer", "Sound Man", "The Mixing Board BBS", "416 555-0192", "24 Hours",
          "USRobotics Courier HST Dual Standard", "14400"})
        keys += typed(answer);
    keys += enter;
    keys += typed("1345") + enter;
    for (const char* answer : {"No Crash Mail", "Renegade 04-05", "FrontDoor 2.02", "GEcho 1.00",
                               "\"Toronto, Ontario, Canada\"", "Yes"})
        keys += typed(answer);
    keys += enter;
    for (const char* answer :
         {"1234 Queen Street West", "Toronto", "Ontario", "M5V 2A1", "04/17/61"})
        keys += typed(answer);
    keys += enter;
    keys += typed("416 555-0143");
    return keys;
}

// Enter alone at every question and pause of the form pages.
std::string empty_form_pages()
{
    std::string keys;
    for (int answers_and_pause : {8 + 1, 1 + 1, 6 + 1, 5 + 1, 1})
        keys += std::string(static_cast<size_t>(answers_and_pause), '\r');
    return keys;
}

class FlowGoldenTest : public ::testing::Test {
  protected:
    void SetUp() override { directory = make_temp_directory(); }
    void TearDown() override { remove_tree(directory); }

    void check_screen(const FlowRun& run, int line, const std::string& name)
    {
        const ScreenFrame* frame = run.last_frame_at(line);
        ASSERT_NE(frame, nullptr) << "no frame in line " << line << " for " << name;
        check_golden("flow/" + name + ".screen", format_frame(*frame));
    }

    std::string directory;
};

TEST_F(FlowGoldenTest, SavedApplicationShowsEveryScreenInItsRowsAndColours)
{
    // At the agreement an x is refused first, so page 5 shows the prompt twice.
    FlowRun run =
        run_flow(through_information_screens() + realistic_form_pages() + "xY", directory);
    ASSERT_TRUE(run.child.exited_with(0)) << run.child.describe();

    check_screen(run, title_pause, "title");
    check_screen(run, echo_list_pause, "echo_list");
    check_screen(run, rules_pause, "rules");
    check_screen(run, intentions_pause, "intentions");
    check_screen(run, background_pause, "background");
    for (int page = 0; page < 4; ++page)
        check_screen(run, form_page_pauses[page], "form_page_" + std::to_string(page + 1));
    check_screen(run, line_agreement_key, "form_page_5");
    check_screen(run, line_end_agreed, "completed");
}

TEST_F(FlowGoldenTest, RefusalShowsTheBlinkingWarningThenTheIncompleteScreen)
{
    FlowRun run = run_flow(through_information_screens() + empty_form_pages() + "n", directory);
    ASSERT_TRUE(run.child.exited_with(0)) << run.child.describe();

    check_screen(run, line_refusal_sweep, "refusal_warning");
    check_screen(run, line_end_refused, "incomplete");
}

// A 41-character first name ends in column 80 and leaves one more row; a
// last name with a comma is refused and asked again three rows lower; the
// page then scrolls, and the quoted reply is taken with its comma.
TEST_F(FlowGoldenTest, LongAndRefusedAnswersMoveTheRestOfThePageDown)
{
    std::string keys = through_information_screens();
    keys += typed(std::string(41, 'W'));
    keys += typed("Mercer, Randy");
    keys += typed("\"Mercer, Randy\"");
    keys += std::string(6, '\r') + enter;
    // Standard input ends at the first question of page 2, where the flow stops.
    FlowRun run = run_flow(keys, directory);
    check_screen(run, form_page_pauses[0], "form_page_1_moved_down");
}

// The integer pauses refuse letters and ask again; the string pauses take
// them and go on.
TEST_F(FlowGoldenTest, PausesReadTheKindTheirScreenAsksFor)
{
    struct Pause {
        int line;
        bool integer;
    };
    const Pause pauses[] = {
        {title_pause, true},          {echo_list_pause, false},     {rules_pause, true},
        {intentions_pause, true},     {background_pause, true},     {form_page_pauses[0], false},
        {form_page_pauses[1], false}, {form_page_pauses[2], false}, {form_page_pauses[3], false},
    };
    std::string keys;
    for (int screen = 0; screen < information_screen_count; ++screen) {
        keys += typed("abc");
        if (pauses[screen].integer) keys += enter;
    }
    for (int answers : {8, 1, 6, 5}) {
        keys += std::string(static_cast<size_t>(answers), '\r');
        keys += typed("abc");
    }
    keys += typed("") + "Y";
    FlowRun run = run_flow(keys, directory);
    ASSERT_TRUE(run.child.exited_with(0)) << run.child.describe();

    for (const Pause& pause : pauses) {
        const ScreenFrame* frame = run.last_frame_at(pause.line);
        ASSERT_NE(frame, nullptr) << "line " << pause.line;
        bool redone = frame_text(*frame).find("Redo from start") != std::string::npos;
        EXPECT_EQ(redone, pause.integer) << "pause in line " << pause.line;
    }
}

} // namespace
