// The hand-over of a saved application by the real flow: queued as netmail
// from the applicant as answered, the file's bytes in the message, the
// completed screen's instruction covered by the notice and nothing else
// changed; a failure keeps the file, the screen as it was, says why on
// standard error and ends with status 4.
#include "flow_facts.h"
#include "flow_run.h"

#include "netmail/netmail.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

namespace {

// Every screen passed, "Ann" and "Lee" as the names, the other answers
// empty, and the agreement key.
std::string typed_agreeing_run()
{
    std::string keys(information_screen_count, '\r');
    int asked = 0;
    for (int page = 0; page < form_page_count; ++page) {
        for (int question = 0; question < questions_on_page(page); ++question, ++asked)
            keys += typed(asked == 0 ? "Ann" : asked == 1 ? "Lee" : "");
        if (pauses_in(form_pages[page]) > 0) keys += '\r';
    }
    return keys + 'Y';
}

std::string row_text(const ScreenFrame& frame, int row)
{
    std::string text;
    for (const ScreenCell& cell : frame.cells[row - 1])
        text += static_cast<char>(cell.character);
    return text;
}

struct HandOverRun {
    std::string directory = make_temp_directory();
    std::string outbound = directory + "/outbound";
    FlowRun run;

    explicit HandOverRun(bool netmail, const std::string& old_packet = "")
    {
        mkdir(outbound.c_str(), 0777);
        if (!old_packet.empty()) write_whole_file(outbound + "/00f90080.out", old_packet);
        NetmailSettings saved = netmail_settings;
        netmail_settings.enabled = netmail;
        netmail_settings.from = {1, 249, 1, 0};
        netmail_settings.to = {1, 249, 128, 0};
        netmail_settings.to_name = "Jory Halvern";
        netmail_settings.outbound = outbound;
        run = run_flow(typed_agreeing_run(), directory);
        netmail_settings = saved;
    }
    ~HandOverRun() { remove_tree(directory); }

    const ScreenFrame& last() const { return run.frames.back(); }
    std::string application() const { return read_whole_file(directory + "/ZOV-NET.APP"); }
};

TEST(HandOver, QueuesTheSavedFileAndCoversOnlyTheInstruction)
{
    HandOverRun plain(false);
    HandOverRun netmail(true);
    ASSERT_TRUE(plain.run.child.exited_with(0)) << plain.run.child.describe();
    ASSERT_TRUE(netmail.run.child.exited_with(0)) << netmail.run.child.describe();
    EXPECT_EQ(netmail.application(), plain.application());

    ReadPacket packet = read_packet(read_whole_file(netmail.outbound + "/00f90080.out"));
    ASSERT_TRUE(packet.ok) << packet.error;
    ASSERT_EQ(packet.messages.size(), 1u);
    EXPECT_EQ(packet.messages[0].from_name, "Ann Lee");
    EXPECT_NE(packet.messages[0].text.find(visible_message_text(netmail.application())),
              std::string::npos);
    EXPECT_TRUE(netmail.run.child.err.starts_with("zov-net: ZOV-NET.APP: queued as netmail in " +
                                                  netmail.outbound + "/00f90080.out (MSGID "))
        << netmail.run.child.err;

    // The instruction's rows hold the notice; every other row is as it was.
    EXPECT_NE(row_text(plain.last(), completed_instruction_row).find("please send"),
              std::string::npos);
    EXPECT_NE(row_text(plain.last(), completed_instruction_row + 1).find("ZOV-NET.APP"),
              std::string::npos);
    for (int row = 1; row <= screen_height; ++row) {
        bool covered = row >= completed_instruction_row &&
                       row < completed_instruction_row + int(completed_instruction_rows);
        if (covered) {
            EXPECT_NE(row_text(netmail.last(), row)
                          .find(row == completed_instruction_row
                                    ? "gone to the coordinator by netmail"
                                    : "no need to send ZOV-NET.APP"),
                      std::string::npos)
                << row_text(netmail.last(), row);
            EXPECT_EQ(netmail.last().cells[row - 1][0].attribute, screen_notice_attribute);
        } else {
            EXPECT_EQ(std::memcmp(netmail.last().cells[row - 1], plain.last().cells[row - 1],
                                  sizeof plain.last().cells[row - 1]),
                      0)
                << "row " << row << ": " << row_text(netmail.last(), row);
        }
    }
}

TEST(HandOver, AFailureKeepsTheFileAndTheScreenAndEndsWithStatusFour)
{
    HandOverRun plain(false);
    std::string junk(100, 'x');
    HandOverRun failed(true, junk);
    ASSERT_TRUE(failed.run.child.exited_with(exit_netmail_failed)) << failed.run.child.describe();
    EXPECT_EQ(failed.application(), plain.application());
    EXPECT_EQ(read_whole_file(failed.outbound + "/00f90080.out"), junk);
    EXPECT_EQ(failed.run.child.err, "zov-net: ZOV-NET.APP: netmail not queued: " + failed.outbound +
                                        "/00f90080.out cannot be added to: it is not a type 2 "
                                        "packet\n");
    EXPECT_TRUE(failed.last().same_screen(plain.last()));
}

} // namespace
