// Both endings end to end: the real program on a pseudo-terminal under
// libvterm, typed as a user would. Every screen is compared cell for cell,
// colours and blink included, with the golden screens the flow's unit run
// produced, then the file and the exit status are checked.
#include "harness.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using e2e::Session;

// A golden screen: 25 rows of text, an attribute byte per cell and the cursor.
struct GoldenScreen {
    std::string name;
    std::vector<std::string> rows;
    std::vector<std::vector<uint8_t>> attributes;
    int cursor_row = 0;
    int cursor_column = 0;
    bool cursor_shown = false;
};

// Reads the format the unit tests write: a heading, "text" and 25 rows
// between bars, "attributes" and 25 rows of letters, "legend" and one
// letter with its attribute byte per line.
GoldenScreen load_golden(const std::string& name)
{
    GoldenScreen screen;
    screen.name = name;
    std::istringstream lines(
        read_whole_file(std::string(ZOV_GOLDEN_DIR) + "/flow/" + name + ".screen"));
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    char visibility[8] = {};
    std::sscanf(line.c_str(), "cursor row %d column %d %7s", &screen.cursor_row,
                &screen.cursor_column, visibility);
    screen.cursor_shown = std::string(visibility) == "shown";
    std::getline(lines, line);
    for (int row = 0; row < 25 && std::getline(lines, line); ++row)
        screen.rows.push_back(line.substr(1, 80));
    std::getline(lines, line);
    std::vector<std::string> letters;
    for (int row = 0; row < 25 && std::getline(lines, line); ++row)
        letters.push_back(line.substr(1, 80));
    std::getline(lines, line);
    std::map<char, uint8_t> legend;
    while (std::getline(lines, line)) {
        unsigned attribute = 0;
        if (line.size() > 2 && std::sscanf(line.c_str() + 2, "%x", &attribute) == 1)
            legend[line[0]] = static_cast<uint8_t>(attribute);
    }
    for (const std::string& row : letters) {
        std::vector<uint8_t> attributes;
        for (char letter : row)
            attributes.push_back(legend[letter]);
        screen.attributes.push_back(attributes);
    }
    return screen;
}

// While the program runs the cursor shows where the golden screen shows it,
// or is hidden; once the program has ended it stands visible where the
// screen model left it.
enum class CursorCheck { running, ended };

// What differs between the terminal and the golden screen, or empty. The
// screen model's cursor column 81 (a full row, wrap pending) shows in
// column 80.
std::string differences(const Session& session, const GoldenScreen& golden,
                        CursorCheck check = CursorCheck::running)
{
    if (golden.rows.size() != 25 || golden.attributes.size() != 25)
        return "golden screen " + golden.name + " is missing or damaged";
    std::ostringstream found;
    int shown = 0;
    for (int row = 1; row <= 25 && shown < 5; ++row) {
        for (int column = 1; column <= 80 && shown < 5; ++column) {
            e2e::Cell cell = session.cell(row, column);
            char expected = golden.rows[row - 1][column - 1];
            uint8_t attribute = golden.attributes[row - 1][column - 1];
            int foreground = attribute & 0x0F;
            int background = (attribute >> 4) & 0x07;
            bool blink = (attribute & 0x80) != 0;
            if (cell.ch == static_cast<uint32_t>(expected) && cell.fg == foreground &&
                cell.bg == background && cell.blink == blink)
                continue;
            found << "row " << row << " column " << column << ": shows '" << cell.text << "' "
                  << cell.fg << "/" << cell.bg << (cell.blink ? " blinking" : "") << ", expected '"
                  << expected << "' " << foreground << "/" << background
                  << (blink ? " blinking" : "") << "\n";
            ++shown;
        }
    }
    bool visible = check == CursorCheck::ended || golden.cursor_shown;
    if (session.cursor_visible() != visible)
        found << "cursor " << (visible ? "hidden" : "shown") << ", expected the opposite\n";
    int column = golden.cursor_column > 80 ? 80 : golden.cursor_column;
    e2e::CursorPosition cursor = session.cursor();
    if (visible && (cursor.row != golden.cursor_row || cursor.col != column))
        found << "cursor at " << cursor.row << "," << cursor.col << ", expected "
              << golden.cursor_row << "," << column << "\n";
    return found.str();
}

// Waits until the terminal shows the golden screen; fails with what differs.
void expect_screen(Session& session, const std::string& name)
{
    GoldenScreen golden = load_golden(name);
    bool shown = session.wait_for([&] { return differences(session, golden).empty(); });
    EXPECT_TRUE(shown) << "screen " << name << ":\n" << differences(session, golden);
}

// The answers of the golden run, page by page, each ended with Enter.
const std::vector<std::vector<std::string>> realistic_pages = {
    {"Randy", "Mercer", "Sound Man", "The Mixing Board BBS", "416 555-0192", "24 Hours",
     "USRobotics Courier HST Dual Standard", "14400"},
    {"1345"},
    {"No Crash Mail", "Renegade 04-05", "FrontDoor 2.02", "GEcho 1.00",
     "\"Toronto, Ontario, Canada\"", "Yes"},
    {"1234 Queen Street West", "Toronto", "Ontario", "M5V 2A1", "04/17/61"},
    {"416 555-0143"},
};

const char* const information_screens[] = {"title", "echo_list", "rules", "intentions",
                                           "background"};

void go_through_information_screens(Session& session)
{
    for (const char* screen : information_screens) {
        expect_screen(session, screen);
        session.send("\r");
    }
}

TEST(EndingsTest, AgreeingWritesTheFileAndShowsTheCompletedScreen)
{
    Session session;
    go_through_information_screens(session);
    for (size_t page = 0; page < realistic_pages.size(); ++page) {
        bool last_page = page + 1 == realistic_pages.size();
        for (const std::string& answer : realistic_pages[page])
            session.send(answer + "\r");
        // At the agreement an x is refused first: page 5 shows the prompt twice.
        if (last_page) session.send("x");
        expect_screen(session, "form_page_" + std::to_string(page + 1));
        if (!last_page) session.send("\r");
    }
    session.send("Y");
    e2e::ExitStatus status = session.wait_exit();
    EXPECT_TRUE(status.exited && status.code == 0) << status.describe();
    EXPECT_EQ(differences(session, load_golden("completed"), CursorCheck::ended), "");
    EXPECT_EQ(session.temp_dir()->read("ZOV-NET.APP"), golden_application());
}

TEST(EndingsTest, RefusingSweepsUnderTheWarningAndSavesNothing)
{
    Session session;
    go_through_information_screens(session);
    for (size_t page = 0; page < realistic_pages.size(); ++page) {
        for (size_t answer = 0; answer < realistic_pages[page].size(); ++answer)
            session.send("\r");
        if (page + 1 < realistic_pages.size()) session.send("\r");
    }
    session.send("n");
    expect_screen(session, "refusal_warning");
    e2e::ExitStatus status = session.wait_exit();
    EXPECT_TRUE(status.exited && status.code == 0) << status.describe();
    EXPECT_EQ(differences(session, load_golden("incomplete"), CursorCheck::ended), "");
    EXPECT_FALSE(session.temp_dir()->exists("ZOV-NET.APP"));
}

} // namespace
