// Netmail end to end with the real mailers: what zov-net queues in the hub's
// outbound is sent by the hub's binkd to the coordinator's binkd on loopback,
// arrives in its secure inbound as it was queued, and is tossed by crashmail
// into a netmail area, where the message is compared with ZOV-NET.APP.
#include "fidonet.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// The coordinator's node in the hub's outbound for zone 1: net 249, node 128.
constexpr char coordinator_packet[] = "00f90080.out";

std::string file_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The contents of a set of files, in order, whatever their names.
std::vector<std::string> contents_of(const DirectoryFiles& files)
{
    std::vector<std::string> contents;
    for (const auto& [name, bytes] : files)
        contents.push_back(bytes);
    std::sort(contents.begin(), contents.end());
    return contents;
}

struct HandMadePacket {
    std::string password;
    std::string packet_destination;
};

// A netmail packet written by crashmail's own crashwrite, as another program
// on the hub would write one.
std::string crashwrite_packet(const Mailers& mailers, const HandMadePacket& made,
                              std::string_view text)
{
    fs::path work = mailers.scratch() / "crashwrite";
    fs::create_directories(work);
    std::ofstream(work / "text.txt", std::ios::binary) << text;
    std::vector<std::string> argv = {"/usr/bin/crashwrite",
                                     "DIR",
                                     work.string(),
                                     "FROMNAME",
                                     "Hub SysOp",
                                     "FROMADDR",
                                     mailers.options().hub,
                                     "TONAME",
                                     "Jory Halvern",
                                     "TOADDR",
                                     mailers.options().coordinator,
                                     "PKTTOADDR",
                                     made.packet_destination,
                                     "SUBJECT",
                                     "Hand-made",
                                     "TEXT",
                                     (work / "text.txt").string(),
                                     "PASSWORD",
                                     made.password};
    pid_t child = fork();
    if (child == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        std::vector<char*> arguments;
        for (std::string& argument : argv)
            arguments.push_back(argument.data());
        arguments.push_back(nullptr);
        execv(arguments[0], arguments.data());
        _exit(127);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0) << "crashwrite";
    std::string packet;
    for (const auto& entry : fs::directory_iterator(work)) {
        if (entry.path().extension() != ".pkt") continue;
        packet = file_text(entry.path());
        fs::remove(entry.path());
    }
    return packet;
}

// The mailers themselves: a packet another program wrote is sent whole,
// lands in the secure inbound and is tossed; the tosser's checks are on, so
// a packet with the wrong password or for another node is refused.
TEST(NetmailMailers, SendAndTossAHandMadePacketWithTheChecksOn)
{
    struct Case {
        const char* name;
        HandMadePacket packet;
        bool tossed;
    };
    MailerOptions link;
    const Case cases[] = {
        {"the link's password, to the coordinator", {link.packet_password, link.coordinator}, true},
        {"a wrong password", {"WRONG", link.coordinator}, false},
        {"to another node", {link.packet_password, "1:249/129"}, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Mailers mailers(link);
        std::string queued = crashwrite_packet(mailers, test.packet, "First line\rSecond line\r");
        std::string error;
        ASSERT_TRUE(read_packet(queued, error)) << error;
        std::ofstream(mailers.outbound() / coordinator_packet, std::ios::binary) << queued;

        ASSERT_TRUE(mailers.poll()) << mailers.report();
        EXPECT_TRUE(files_under(mailers.outbound()).empty());
        DirectoryFiles arrived = files_under(mailers.secure_inbound());
        EXPECT_EQ(contents_of(arrived), std::vector<std::string>{queued});
        EXPECT_TRUE(files_under(mailers.insecure_inbound()).empty());

        EXPECT_EQ(mailers.toss(), test.tossed) << mailers.report();
        std::vector<StoredMessage> netmail = mailers.netmail();
        if (!test.tossed) {
            EXPECT_TRUE(netmail.empty());
            continue;
        }
        ASSERT_EQ(netmail.size(), 1u);
        EXPECT_EQ(netmail[0].to, "Jory Halvern");
        EXPECT_EQ(netmail[0].from, "Hub SysOp");
        EXPECT_EQ(body_lines(netmail[0].text),
                  (std::vector<std::string>{"First line", "Second line"}));
        EXPECT_EQ(control_line(netmail[0].text, "INTL"), link.coordinator + " " + link.hub);
    }
}

} // namespace
