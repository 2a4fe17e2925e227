// The netmail options on the program's command line: each value checked
// before anything else happens, one line for each mistake, the defaults
// from the coordinator's contact data, and --send-netmail's files.
#include "command_line.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Outcome {
    std::optional<int> status;
    std::string error; // the first line on standard error
    ProgramOptions options;
};

Outcome take(std::vector<std::string> words)
{
    std::vector<const char*> argv = {"zov-net"};
    for (const std::string& word : words)
        argv.push_back(word.c_str());
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    Outcome outcome;
    outcome.options = parse_command_line(static_cast<int>(argv.size()), argv.data());
    outcome.status = outcome.options.exit_status;
    std::string error = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    outcome.error = error.substr(0, error.find('\n'));
    return outcome;
}

std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
        text += " " + word;
    return text;
}

TEST(NetmailOptions, EveryBadValueIsAUsageErrorOfOneLine)
{
    std::string root = make_temp_directory();
    std::string outbound = root + "/out";
    mkdir(outbound.c_str(), 0777);
    write_whole_file(root + "/file", "x");
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    const std::string address_rule = " (zone:net/node[.point]: zone 1 to 32767, the others 0 to "
                                     "32767)";
    const Case cases[] = {
        {{"--netmail-from", "1:249", "--outbound", outbound},
         "zov-net: invalid node address '1:249' for '--netmail-from'" + address_rule},
        {{"--netmail-from", "1:249/1", "--outbound", outbound, "--netmail-to", "0:1/1"},
         "zov-net: invalid node address '0:1/1' for '--netmail-to'" + address_rule},
        {{"--netmail-from", "1:249/1", "--outbound", outbound, "--packet-password", "123456789"},
         "zov-net: the packet password of '--packet-password' is longer than 8 characters"},
        {{"--netmail-from", "1:249/1", "--outbound", outbound, "--packet-password", "a b"},
         "zov-net: the packet password of '--packet-password' holds a space or a byte that does "
         "not print"},
        {{"--netmail-from", "1:249/1", "--outbound", outbound, "--flavour", "immediate"},
         "zov-net: invalid argument 'immediate' for '--flavour' (normal, crash, direct or hold)"},
        {{"--netmail-from", "1:249/1"}, "zov-net: option '--netmail-from' needs '--outbound DIR'"},
        {{"--outbound", outbound}, "zov-net: option '--outbound' needs '--netmail-from ADDRESS'"},
        {{"--flavour", "crash"}, "zov-net: option '--flavour' needs '--netmail-from ADDRESS'"},
        {{"--netmail-attach"}, "zov-net: option '--netmail-attach' needs '--netmail-from ADDRESS'"},
        {{"--send-netmail", "a.app"},
         "zov-net: option '--send-netmail' needs '--netmail-from ADDRESS'"},
        {{"--netmail-from", "1:249/1", "--outbound", root + "/missing"},
         "zov-net: cannot use '" + root +
             "/missing' as the outbound of '--outbound': " + std::strerror(ENOENT)},
        {{"--netmail-from", "1:249/1", "--outbound", root + "/file"},
         "zov-net: cannot use '" + root +
             "/file' as the outbound of '--outbound': " + std::strerror(ENOTDIR)},
        {{"--netmail-from", "1:249/1", "--outbound", outbound, "--send-netmail"},
         "zov-net: option '--send-netmail' needs at least one FILE"},
        {{"--door", "door32.sys", "--netmail-from", "1:249/1", "--outbound", outbound,
          "--send-netmail", "a.app"},
         "zov-net: option '--send-netmail' is not for door mode"},
    };
    for (const Case& row : cases) {
        Outcome outcome = take(row.words);
        EXPECT_EQ(outcome.status, exit_usage_error) << joined(row.words);
        EXPECT_EQ(outcome.error, row.error) << joined(row.words);
        EXPECT_EQ(row.error.find("123456789"), std::string::npos);
    }
    remove_tree(root);
}

TEST(NetmailOptions, GoodValuesReachTheSettings)
{
    std::string root = make_temp_directory();
    std::string outbound = root + "/out";
    mkdir(outbound.c_str(), 0777);

    Outcome off = take({});
    EXPECT_FALSE(off.status);
    EXPECT_FALSE(off.options.netmail.enabled);

    Outcome defaults = take({"--netmail-from=2:5020/1042.7", "--outbound", outbound + "//"});
    ASSERT_FALSE(defaults.status) << defaults.error;
    const NetmailSettings& netmail = defaults.options.netmail;
    EXPECT_TRUE(netmail.enabled);
    EXPECT_EQ(netmail.from, (NodeAddress{2, 5020, 1042, 7}));
    EXPECT_EQ(netmail.to, (NodeAddress{1, 249, 128, 0}));
    EXPECT_EQ(netmail.to_name, "Jory Halvern");
    EXPECT_EQ(netmail.outbound, outbound);
    EXPECT_EQ(netmail.flavour, Flavour::normal);
    EXPECT_FALSE(netmail.attach);
    EXPECT_EQ(netmail.password, "");
    EXPECT_FALSE(defaults.options.send_netmail);

    Outcome every = take({"--netmail-from", "1:249/1", "--outbound", outbound, "--netmail-to",
                          "86:100/1", "--packet-password", "PaSs-1!", "--flavour", "hold",
                          "--netmail-attach", "--send-netmail", "one.app", "--", "-two.app"});
    ASSERT_FALSE(every.status) << every.error;
    EXPECT_EQ(every.options.netmail.to, (NodeAddress{86, 100, 1, 0}));
    EXPECT_EQ(every.options.netmail.password, "PaSs-1!");
    EXPECT_EQ(every.options.netmail.flavour, Flavour::hold);
    EXPECT_TRUE(every.options.netmail.attach);
    EXPECT_TRUE(every.options.send_netmail);
    EXPECT_EQ(every.options.netmail_files, (std::vector<std::string>{"one.app", "-two.app"}));

    Outcome door = take({"--door", "door32.sys", "--netmail-from", "1:249/1", "--outbound",
                         outbound, "--output", root});
    ASSERT_FALSE(door.status) << door.error;
    EXPECT_TRUE(door.options.netmail.enabled);
    remove_tree(root);
}

} // namespace
