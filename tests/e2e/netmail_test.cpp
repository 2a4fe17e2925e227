// Netmail end to end with the real mailers: what zov-net queues in the hub's
// outbound is sent by the hub's binkd to the coordinator's binkd on loopback,
// arrives in its secure inbound as it was queued, and is tossed by crashmail
// into a netmail area, where the message is compared with ZOV-NET.APP.
#include "door_call.h"
#include "fidonet.h"
#include "flow_facts.h"
#include "harness.h"
#include "netmail/netmail.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// The product's netmail header has records of the same names as the
// test's own reader; the reader's are named with their namespace.
using e2e::body_lines;
using e2e::Clock;
using e2e::control_line;
using e2e::control_names;
using e2e::Deadline;
using e2e::default_deadline;
using e2e::DirectoryFiles;
using e2e::door32_sys;
using e2e::door_handle;
using e2e::DoorCall;
using e2e::DoorCallOptions;
using e2e::ExitStatus;
using e2e::file_lines;
using e2e::files_under;
using e2e::FtnAddress;
using e2e::MailerOptions;
using e2e::Mailers;
using e2e::Session;
using e2e::SessionOptions;
using e2e::StoredMessage;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The coordinator's node in the hub's outbound for zone 1: net 249, node 128.
constexpr char coordinator_packet[] = "00f90080.out";
constexpr char coordinator_busy_flag[] = "00f90080.bsy";
constexpr char application_subject[] = "ZOV-Net membership application";
constexpr char coordinator_name[] = "Jory Halvern";
constexpr char applicant_name[] = "Randy Mercer";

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

// Starts a program with standard input from /dev/null and standard error
// into a file.
pid_t start_program(std::vector<std::string> argv, const fs::path& stderr_path,
                    const std::vector<std::string>& environment = {})
{
    pid_t child = fork();
    if (child == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (null_fd < 0 || err < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 ||
            dup2(err, 2) < 0)
            _exit(127);
        for (const std::string& variable : environment)
            putenv(const_cast<char*>(variable.c_str()));
        std::vector<char*> arguments;
        for (std::string& argument : argv)
            arguments.push_back(argument.data());
        arguments.push_back(nullptr);
        execv(arguments[0], arguments.data());
        _exit(127);
    }
    return child;
}

// Waits for a program started so; its wait status, or -1 when it had to be
// killed.
int finish_program(pid_t child)
{
    int status = e2e::wait_for_exit(child, 60s);
    if (status < 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return status;
}

int run_program(const std::vector<std::string>& argv, const fs::path& stderr_path,
                const std::vector<std::string>& environment = {})
{
    return finish_program(start_program(argv, stderr_path, environment));
}

// The environment that loads the outbound fault shim over the hub's folder
// (every zone's outbound in it), with the fault's settings added.
std::vector<std::string> shim_environment(const Mailers& mailers,
                                          const std::vector<std::string>& fault)
{
    std::vector<std::string> environment = {std::string("LD_PRELOAD=") + ZOV_OUTBOUND_FAULT_SHIM,
                                            "ZOV_OUTBOUND_FAULT_DIR=" +
                                                mailers.outbound().parent_path().string(),
                                            "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    environment.insert(environment.end(), fault.begin(), fault.end());
    return environment;
}

// A netmail packet written by crashmail's own crashwrite, as another program
// on the hub would write one.
std::string crashwrite_packet(const Mailers& mailers, const HandMadePacket& made,
                              std::string_view text)
{
    fs::path work = mailers.scratch() / "crashwrite";
    fs::create_directories(work);
    std::ofstream(work / "text.txt", std::ios::binary) << text;
    int status =
        run_program({"/usr/bin/crashwrite", "DIR", work.string(), "FROMNAME", "Hub SysOp",
                     "FROMADDR", mailers.options().hub, "TONAME", coordinator_name, "TOADDR",
                     mailers.options().coordinator, "PKTTOADDR", made.packet_destination, "SUBJECT",
                     "Hand-made", "TEXT", (work / "text.txt").string(), "PASSWORD", made.password},
                    work / "stderr");
    EXPECT_EQ(status, 0) << "crashwrite";
    std::string packet;
    for (const auto& entry : fs::directory_iterator(work)) {
        if (entry.path().extension() != ".pkt") continue;
        packet = read_whole_file(entry.path());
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
        ASSERT_TRUE(e2e::read_packet(queued, error)) << error;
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
        EXPECT_EQ(netmail[0].to, coordinator_name);
        EXPECT_EQ(netmail[0].from, "Hub SysOp");
        EXPECT_EQ(body_lines(netmail[0].text),
                  (std::vector<std::string>{"First line", "Second line"}));
        EXPECT_EQ(control_line(netmail[0].text, "INTL"), link.coordinator + " " + link.hub);
    }
}

// The options that turn netmail on for the mailers' link, and more.
std::vector<std::string> netmail_arguments(const Mailers& mailers,
                                           const std::vector<std::string>& more = {})
{
    std::vector<std::string> arguments = {"--netmail-from",    mailers.options().hub,
                                          "--netmail-to",      mailers.options().coordinator,
                                          "--outbound",        mailers.outbound().string(),
                                          "--packet-password", mailers.options().packet_password};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

struct Sent {
    int status = -1; // as waitpid gives it
    std::string stderr_text;

    int code() const { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    bool killed() const
    {
        return status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
};

// zov-net --send-netmail with the link's options and the files given,
// started; finish_sending waits for it.
pid_t start_sending(const Mailers& mailers, const std::vector<std::string>& files,
                    const std::vector<std::string>& more = {},
                    const std::vector<std::string>& environment = {})
{
    std::vector<std::string> argv = {ZOV_BINARY};
    for (const std::string& argument : netmail_arguments(mailers, more))
        argv.push_back(argument);
    argv.push_back("--send-netmail");
    argv.insert(argv.end(), files.begin(), files.end());
    return start_program(argv, mailers.scratch() / "send.stderr", environment);
}

Sent finish_sending(const Mailers& mailers, pid_t child)
{
    Sent sent;
    sent.status = finish_program(child);
    sent.stderr_text = read_whole_file(mailers.scratch() / "send.stderr");
    return sent;
}

Sent send_netmail(const Mailers& mailers, const std::vector<std::string>& files,
                  const std::vector<std::string>& more = {},
                  const std::vector<std::string>& environment = {})
{
    return finish_sending(mailers, start_sending(mailers, files, more, environment));
}

// The golden application in the scratch folder, as a hub's cron job finds it.
fs::path saved_application(const Mailers& mailers, std::string_view name = application_file)
{
    fs::path path = mailers.scratch() / name;
    std::ofstream(path, std::ios::binary) << golden_application();
    return path;
}

struct ExpectedMessage {
    std::string from_address;
    std::string to_address;
    std::string from_name = applicant_name;
    bool crash = false;
};

// Everything the coordinator sees of one tossed application: the names and
// addresses, the control lines in their order and each of ZOV-NET.APP's
// lines as a line of the text.
void expect_application_message(const StoredMessage& message, const std::string& application,
                                const ExpectedMessage& expected)
{
    FtnAddress from = e2e::parse_address(expected.from_address).value();
    FtnAddress to = e2e::parse_address(expected.to_address).value();
    EXPECT_EQ(message.to, coordinator_name);
    EXPECT_EQ(message.from, expected.from_name);
    EXPECT_EQ(message.subject, application_subject);
    EXPECT_EQ(message.origin_net, from.net);
    EXPECT_EQ(message.origin_node, from.node);
    EXPECT_EQ(message.destination_net, to.net);
    EXPECT_EQ(message.destination_node, to.node);
    EXPECT_NE(message.attribute & e2e::attribute_private, 0);
    EXPECT_EQ((message.attribute & e2e::attribute_crash) != 0, expected.crash);

    auto without_point = [](FtnAddress address) {
        address.point = 0;
        return e2e::address_text(address);
    };
    std::vector<std::string> names = {"INTL"};
    EXPECT_EQ(control_line(message.text, "INTL"), without_point(to) + " " + without_point(from));
    if (from.point != 0) {
        names.push_back("FMPT");
        EXPECT_EQ(control_line(message.text, "FMPT"), std::to_string(from.point));
    }
    if (to.point != 0) {
        names.push_back("TOPT");
        EXPECT_EQ(control_line(message.text, "TOPT"), std::to_string(to.point));
    }
    for (const char* name : {"MSGID", "PID", "TZUTC", "CHRS", "Via"})
        names.push_back(name);
    EXPECT_EQ(control_names(message.text), names) << message.text;
    std::string msgid = control_line(message.text, "MSGID").value_or("");
    EXPECT_TRUE(std::regex_match(msgid, std::regex(e2e::address_text(from) + " [0-9a-f]{8}")))
        << msgid;
    EXPECT_TRUE(std::regex_match(control_line(message.text, "TZUTC").value_or(""),
                                 std::regex("-?[0-9]{4}")));
    EXPECT_EQ(control_line(message.text, "CHRS"), "CP437 2");
    std::string via = control_line(message.text, "Via").value_or("");
    EXPECT_TRUE(via.starts_with(e2e::address_text(from) + " @")) << via;
    EXPECT_EQ(body_lines(message.text), file_lines(application));
}

// Polls the coordinator: everything the outbound held arrives in its secure
// inbound byte for byte and the hub's outbound is left empty of mail.
void expect_delivered(Mailers& mailers)
{
    DirectoryFiles queued = mailers.outbound_mail();
    ASSERT_FALSE(queued.empty());
    ASSERT_TRUE(mailers.poll()) << mailers.report();
    EXPECT_EQ(contents_of(files_under(mailers.secure_inbound())), contents_of(queued));
    EXPECT_TRUE(files_under(mailers.insecure_inbound()).empty());
    EXPECT_TRUE(mailers.outbound_mail().empty());
}

// What the coordinator's netmail area holds once everything queued has been
// delivered (as expect_delivered checks) and tossed.
std::vector<StoredMessage> delivered_netmail(Mailers& mailers)
{
    expect_delivered(mailers);
    EXPECT_TRUE(mailers.toss()) << mailers.report();
    return mailers.netmail();
}

// A local run with netmail on: the example answers typed from their file,
// standard error kept, and variables (NAME=VALUE) added to the environment.
SessionOptions local_run_options(const Mailers& mailers,
                                 const std::vector<std::string>& environment = {})
{
    SessionOptions options;
    options.stdin_path = ZOV_SOURCE_DIR "/doc/example-answers.txt";
    options.args = netmail_arguments(mailers);
    options.capture_stderr = true;
    for (const std::string& variable : environment) {
        size_t equals = variable.find('=');
        options.env[variable.substr(0, equals)] = variable.substr(equals + 1);
    }
    return options;
}

// A log line's field written as name="value", or empty when it has none.
std::string log_field(const std::string& line, const std::string& name)
{
    std::string marker = " " + name + "=\"";
    size_t at = line.find(marker);
    if (at == std::string::npos) return "";
    size_t start = at + marker.size();
    return line.substr(start, line.find('"', start) - start);
}

} // namespace

namespace {

const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A packet of the program's as the link needs it: from the hub to the
// coordinator with the link's password, its month counted from 0 as the
// message's date names it, and each message whole.
e2e::Packet expect_link_packet(const Mailers& mailers, const std::string& bytes, size_t messages)
{
    std::string error;
    std::optional<e2e::Packet> packet = e2e::read_packet(bytes, error);
    EXPECT_TRUE(packet) << error;
    if (!packet) return {};
    const e2e::PacketHeader& header = packet->header;
    EXPECT_EQ(e2e::address_text(header.origin), mailers.options().hub);
    EXPECT_EQ(e2e::address_text(header.destination), mailers.options().coordinator);
    EXPECT_EQ(header.password, mailers.options().packet_password);
    EXPECT_EQ(packet->messages.size(), messages);
    EXPECT_GE(header.month, 0);
    EXPECT_LE(header.month, 11);
    if (!packet->messages.empty() && header.month >= 0 && header.month <= 11) {
        const e2e::PackedMessage& last = packet->messages.back();
        EXPECT_NE(last.date_time.find(month_names[header.month]), std::string::npos)
            << last.date_time;
        EXPECT_EQ(last.attribute & (e2e::attribute_kill_sent | e2e::attribute_local), 0);
    }
    return *packet;
}

// A local run with netmail on: the answers typed from the example file, the
// application saved, queued, announced on standard error, sent and tossed.
TEST(NetmailRun, ALocalRunQueuesTheApplicationThatTheCoordinatorReceives)
{
    Mailers mailers;
    Session session(local_run_options(mailers));
    ExitStatus status = session.wait_exit();
    ASSERT_TRUE(status.exited && status.code == 0)
        << status.describe() << session.stderr_output() << session.screen_text();
    std::string application = session.temp_dir()->read(application_file);
    EXPECT_EQ(application, golden_application());
    fs::path packet_path = mailers.outbound() / coordinator_packet;
    EXPECT_NE(session.stderr_output().find("queued as netmail in " + packet_path.string()),
              std::string::npos)
        << session.stderr_output();
    expect_link_packet(mailers, read_whole_file(packet_path), 1);
    EXPECT_FALSE(fs::exists(mailers.outbound() / coordinator_busy_flag));

    std::vector<StoredMessage> netmail = delivered_netmail(mailers);
    ASSERT_EQ(netmail.size(), 1u);
    expect_application_message(netmail[0], application,
                               {mailers.options().hub, mailers.options().coordinator});
    EXPECT_NE(session.stderr_output().find(control_line(netmail[0].text, "MSGID").value()),
              std::string::npos);
}

// Where each address and flavour puts the packet, and that binkd finds it
// there and crashmail takes the message: another zone's outbound, a point's
// folder, the flavours' extensions, a point as the sender.
TEST(NetmailSend, EachAddressAndFlavourIsQueuedWhereTheMailerSendsIt)
{
    struct Case {
        const char* name;
        MailerOptions link;
        std::vector<std::string> flags;
        std::string packet; // relative to the hub's folder
        bool crash;
    };
    auto link = [](std::string hub, std::string coordinator) {
        MailerOptions options;
        options.hub = std::move(hub);
        options.coordinator = std::move(coordinator);
        return options;
    };
    const Case cases[] = {
        {"normal", link("1:249/200", "1:249/128"), {}, "outbound/00f90080.out", false},
        {"crash",
         link("1:249/200", "1:249/128"),
         {"--flavour", "crash"},
         "outbound/00f90080.cut",
         true},
        {"direct",
         link("1:249/200", "1:249/128"),
         {"--flavour", "direct"},
         "outbound/00f90080.dut",
         false},
        {"hold",
         link("1:249/200", "1:249/128"),
         {"--flavour", "hold"},
         "outbound/00f90080.hut",
         false},
        {"from another zone", link("86:1/5", "1:249/128"), {}, "outbound.001/00f90080.out", false},
        {"to a point",
         link("1:249/200", "1:249/128.3"),
         {},
         "outbound/00f90080.pnt/00000003.out",
         false},
        {"from a point", link("1:249/200.7", "1:249/128"), {}, "outbound/00f90080.out", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Mailers mailers(test.link);
        Sent sent = send_netmail(mailers, {saved_application(mailers)}, test.flags);
        ASSERT_EQ(sent.code(), 0) << sent.stderr_text;
        fs::path packet_path = mailers.outbound().parent_path() / test.packet;
        EXPECT_NE(sent.stderr_text.find(packet_path.string()), std::string::npos)
            << sent.stderr_text;
        expect_link_packet(mailers, read_whole_file(packet_path), 1);

        std::vector<StoredMessage> netmail = delivered_netmail(mailers);
        ASSERT_EQ(netmail.size(), 1u);
        ExpectedMessage expected{test.link.hub, test.link.coordinator};
        expected.crash = test.crash;
        expect_application_message(netmail[0], golden_application(), expected);
    }
}

// The golden application with another applicant's first name.
std::string application_of(std::string_view first_name)
{
    std::string application = golden_application();
    std::string line = "First Name  [Randy]";
    application.replace(application.find(line), line.size(),
                        "First Name  [" + std::string(first_name) + "]");
    return application;
}

// A hub's cron job: each file goes under its own applicant's name, into the
// one packet for the coordinator; a file that is not there fails alone and
// makes the status 4.
TEST(NetmailSend, EachFileIsQueuedUnderItsApplicantAndAMissingOneFailsAlone)
{
    Mailers mailers;
    fs::path first = saved_application(mailers, "20261225-031502-node3.APP");
    fs::path second = mailers.scratch() / "20261225-031502-node4.APP";
    std::ofstream(second, std::ios::binary) << application_of("Jo Ann");
    fs::path missing = mailers.scratch() / "missing.APP";
    Sent sent = send_netmail(mailers, {first, missing, second});
    EXPECT_EQ(sent.code(), exit_netmail_failed) << sent.stderr_text;
    EXPECT_NE(sent.stderr_text.find(missing.string()), std::string::npos) << sent.stderr_text;
    expect_link_packet(mailers, read_whole_file(mailers.outbound() / coordinator_packet), 2);

    std::vector<StoredMessage> netmail = delivered_netmail(mailers);
    ASSERT_EQ(netmail.size(), 2u);
    ExpectedMessage expected{mailers.options().hub, mailers.options().coordinator};
    expect_application_message(netmail[0], golden_application(), expected);
    expected.from_name = "Jo Ann Mercer";
    expect_application_message(netmail[1], application_of("Jo Ann"), expected);
    EXPECT_NE(control_line(netmail[0].text, "MSGID"), control_line(netmail[1].text, "MSGID"));
}

// A packet that another program (crashmail's crashwrite) left for the
// coordinator gets the application added; both messages toss whole.
TEST(NetmailSend, AMessageAddedToACrashwritePacketTossesWhole)
{
    Mailers mailers;
    HandMadePacket made{mailers.options().packet_password, mailers.options().coordinator};
    std::string existing = crashwrite_packet(mailers, made, "Waiting for the session\r");
    std::ofstream(mailers.outbound() / coordinator_packet, std::ios::binary) << existing;
    Sent sent = send_netmail(mailers, {saved_application(mailers)});
    ASSERT_EQ(sent.code(), 0) << sent.stderr_text;
    std::string packet = read_whole_file(mailers.outbound() / coordinator_packet);
    expect_link_packet(mailers, packet, 2);
    // The old packet is kept byte for byte up to its terminator.
    EXPECT_EQ(packet.substr(0, existing.size() - 2), existing.substr(0, existing.size() - 2));

    std::vector<StoredMessage> netmail = delivered_netmail(mailers);
    ASSERT_EQ(netmail.size(), 2u);
    EXPECT_EQ(body_lines(netmail[0].text), std::vector<std::string>{"Waiting for the session"});
    expect_application_message(netmail[1], golden_application(),
                               {mailers.options().hub, mailers.options().coordinator});
}

// The attach form: the application travels as a file named on a flow file's
// "^" line (sent, then removed by the mailer) with a message that names it.
TEST(NetmailSend, TheAttachFormSendsTheFileWithAMessageThatNamesIt)
{
    Mailers mailers;
    Sent sent = send_netmail(mailers, {saved_application(mailers)}, {"--netmail-attach"});
    ASSERT_EQ(sent.code(), 0) << sent.stderr_text;
    std::string flow = read_whole_file(mailers.outbound() / "00f90080.flo");
    ASSERT_TRUE(flow.starts_with("^/")) << flow;
    fs::path spooled = flow.substr(1, flow.find_first_of("\r\n") - 1);
    EXPECT_EQ(read_whole_file(spooled), golden_application());
    e2e::Packet packet =
        expect_link_packet(mailers, read_whole_file(mailers.outbound() / coordinator_packet), 1);
    ASSERT_EQ(packet.messages.size(), 1u);
    EXPECT_NE(packet.messages[0].attribute & e2e::attribute_file_attached, 0);
    EXPECT_EQ(packet.messages[0].subject, spooled.filename().string());

    expect_delivered(mailers);
    EXPECT_FALSE(fs::exists(spooled));
    EXPECT_EQ(read_whole_file(mailers.secure_inbound() / spooled.filename()), golden_application());
    ASSERT_TRUE(mailers.toss()) << mailers.report();
    std::vector<StoredMessage> netmail = mailers.netmail();
    ASSERT_EQ(netmail.size(), 1u);
    EXPECT_EQ(netmail[0].to, coordinator_name);
    EXPECT_EQ(netmail[0].from, applicant_name);
    EXPECT_NE(netmail[0].attribute & e2e::attribute_file_attached, 0);
    EXPECT_TRUE(netmail[0].subject.ends_with(spooled.filename().string())) << netmail[0].subject;
}

} // namespace

namespace {

// The first words of the notice that covers the instruction to send the file.
constexpr char queued_notice[] = "Your application has gone to the coordinator by netmail";

// Every answer typed at once, as a telnet client sends them: each line ended
// with CR LF, the first name replaced when one is given, the agreement key
// last.
std::string door_answers_at_once(std::string_view first_name = {})
{
    std::vector<std::string> lines = e2e::example_answers();
    std::string keys;
    for (size_t line = 0; line + 1 < lines.size(); ++line)
        keys += (line == static_cast<size_t>(information_pauses()) && !first_name.empty()
                     ? std::string(first_name)
                     : lines[line]) +
                "\r\n";
    return keys + lines.back();
}

// The door's options for a call that queues netmail, writes the caller's
// folder under output and logs there.
std::vector<std::string> door_arguments(const Mailers& mailers, const fs::path& output)
{
    std::vector<std::string> arguments = {"--output", output.string(), "--log",
                                          (output / "calls.log").string()};
    for (const std::string& argument : netmail_arguments(mailers))
        arguments.push_back(argument);
    return arguments;
}

// The folder that the door's callers' folders and its log go in, made new.
fs::path applications_folder(const Mailers& mailers)
{
    fs::path output = mailers.scratch() / "applications";
    fs::create_directory(output);
    return output;
}

// A door call that queues netmail, its folder and log under output, with
// variables (NAME=VALUE) added to the program's environment.
DoorCallOptions door_options(const Mailers& mailers, const fs::path& output,
                             std::vector<std::string> environment = {})
{
    DoorCallOptions options;
    options.args = door_arguments(mailers, output);
    options.environment = std::move(environment);
    return options;
}

// The log's lines.
std::vector<std::string> log_lines(const fs::path& log)
{
    std::vector<std::string> lines;
    std::istringstream in(read_whole_file(log));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A door call with netmail on: the caller is told on the closing screen that
// the application has gone to the coordinator, the log line says where it
// went under which MSGID, and the message arrives.
TEST(NetmailDoor, ACallQueuesTheApplicationTellsTheCallerAndLogsIt)
{
    Mailers mailers;
    fs::path output = applications_folder(mailers);
    DoorCall call(door_options(mailers, output));
    ASSERT_TRUE(call.started()) << call.stderr_output();
    e2e::answer_everything(call, 'Y');
    ASSERT_TRUE(call.wait_for_text(queued_notice)) << call.stderr_output();
    ASSERT_TRUE(call.wait_until_idle());
    // The coordinator's addresses stay on the screen beside the notice.
    EXPECT_TRUE(call.screen().contains(mailers.options().coordinator));
    call.send(" ");
    ExitStatus status = call.wait_exit();
    EXPECT_TRUE(status.exited && status.code == 0) << status.describe() << call.stderr_output();

    std::vector<std::string> log = log_lines(output / "calls.log");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("outcome=saved"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("netmail=queued"), std::string::npos) << log[0];
    fs::path packet_path = mailers.outbound() / coordinator_packet;
    EXPECT_EQ(log_field(log[0], "netmail_file"), packet_path.string()) << log[0];
    std::string application = read_whole_file(log_field(log[0], "file"));
    EXPECT_EQ(application, golden_application());

    std::vector<StoredMessage> netmail = delivered_netmail(mailers);
    ASSERT_EQ(netmail.size(), 1u);
    expect_application_message(netmail[0], application,
                               {mailers.options().hub, mailers.options().coordinator});
    EXPECT_EQ(log_field(log[0], "msgid"), control_line(netmail[0].text, "MSGID"));
}

// A door call whose outbound has become read-only: the application is saved
// all the same, the caller is not told it has gone, the log line gives the
// reason and the status is 4.
TEST(NetmailDoor, ACallThatCannotQueueKeepsTheApplicationAndLogsWhy)
{
    Mailers mailers;
    fs::path output = applications_folder(mailers);
    DoorCall call(door_options(
        mailers, output,
        shim_environment(mailers, {"ZOV_OUTBOUND_FAULT=fail", "ZOV_OUTBOUND_FAULT_AT=1",
                                   "ZOV_OUTBOUND_FAULT_ERRNO=" + std::to_string(EROFS)})));
    ASSERT_TRUE(call.started()) << call.stderr_output();
    e2e::answer_everything(call, 'Y');
    EXPECT_FALSE(call.screen().contains(queued_notice));
    call.send(" ");
    ExitStatus status = call.wait_exit();
    EXPECT_TRUE(status.exited && status.code == exit_netmail_failed)
        << status.describe() << call.stderr_output();

    std::vector<std::string> log = log_lines(output / "calls.log");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("outcome=saved"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("netmail=failed"), std::string::npos) << log[0];
    EXPECT_NE(log_field(log[0], "netmail_reason").find("Read-only file system"), std::string::npos)
        << log[0];
    EXPECT_EQ(read_whole_file(log_field(log[0], "file")), golden_application());
    EXPECT_TRUE(mailers.outbound_mail().empty());
}

// 32 callers on 8 nodes finish at the same moment: every application is
// queued for the one coordinator, each under its own MSGID, and every one
// arrives and tosses.
TEST(NetmailDoor, ThirtyTwoCallersOnEightNodesAtOnceAllArriveWithTheirOwnMsgids)
{
    constexpr int callers = 32;
    constexpr int nodes = 8;
    Mailers mailers;
    fs::path output = applications_folder(mailers);
    std::vector<std::unique_ptr<DoorCall>> calls;
    for (int caller = 0; caller < callers; ++caller) {
        DoorCallOptions options = door_options(mailers, output);
        options.drop_content = door32_sys(door_handle, 1, caller % nodes + 1);
        calls.push_back(std::make_unique<DoorCall>(options));
        ASSERT_TRUE(calls.back()->started());
    }
    for (int caller = 0; caller < callers; ++caller)
        calls[static_cast<size_t>(caller)]->send(
            door_answers_at_once("Caller" + std::to_string(caller)));
    // The notice comes once the application is queued, while the closing
    // screen waits for a key. Each call is taken as soon as its notice is
    // seen, not once its program is idle: the closing screen's limit runs
    // meanwhile, and a late caller's would soon count as a wait of its own.
    for (auto& call : calls) {
        ASSERT_TRUE(call->wait_for_text(queued_notice, 60s)) << call->stderr_output();
        call->send(" ");
    }
    for (auto& call : calls) {
        ExitStatus status = call->wait_exit(60s);
        EXPECT_TRUE(status.exited && status.code == 0)
            << status.describe() << call->stderr_output();
    }

    // Each caller's application by the MSGID its log line gives.
    std::vector<std::string> log = log_lines(output / "calls.log");
    ASSERT_EQ(log.size(), static_cast<size_t>(callers));
    std::map<std::string, std::string> applications;
    for (const std::string& line : log) {
        EXPECT_NE(line.find("netmail=queued"), std::string::npos) << line;
        applications[log_field(line, "msgid")] = read_whole_file(log_field(line, "file"));
    }
    EXPECT_EQ(applications.size(), static_cast<size_t>(callers));

    std::vector<StoredMessage> netmail = delivered_netmail(mailers);
    ASSERT_EQ(netmail.size(), static_cast<size_t>(callers));
    std::set<std::string> senders;
    for (const StoredMessage& message : netmail) {
        std::string msgid = control_line(message.text, "MSGID").value_or("");
        SCOPED_TRACE(msgid);
        ASSERT_TRUE(applications.count(msgid));
        ExpectedMessage expected{mailers.options().hub, mailers.options().coordinator};
        expected.from_name = message.from;
        expect_application_message(message, applications[msgid], expected);
        applications.erase(msgid);
        senders.insert(message.from);
    }
    EXPECT_EQ(senders.size(), static_cast<size_t>(callers));
}

} // namespace

namespace {

// The changes queuing makes to the outbound, as the shim counts them.
std::vector<std::string> traced_changes(const Mailers& mailers,
                                        const std::vector<std::string>& files,
                                        const std::vector<std::string>& flags)
{
    fs::path trace = mailers.scratch() / "trace";
    Sent sent =
        send_netmail(mailers, files, flags,
                     shim_environment(mailers, {"ZOV_OUTBOUND_FAULT_TRACE=" + trace.string()}));
    EXPECT_EQ(sent.code(), 0) << sent.stderr_text;
    std::vector<std::string> changes;
    std::istringstream in(read_whole_file(trace));
    for (std::string line; std::getline(in, line);)
        changes.push_back(line);
    return changes;
}

// Everything in the outbound is whole: each packet reads back from its
// header to its terminator, and each flow file's line names a file that is
// there. The packets, for the tosser.
std::vector<std::string> whole_packets(const Mailers& mailers, size_t& messages)
{
    std::vector<std::string> packets;
    messages = 0;
    for (const auto& [path, bytes] : mailers.outbound_mail()) {
        if (!path.ends_with("ut")) {
            EXPECT_TRUE(fs::exists(path)) << "a flow file names a missing " << path;
            continue;
        }
        std::string error;
        std::optional<e2e::Packet> packet = e2e::read_packet(bytes, error);
        EXPECT_TRUE(packet) << path << ": " << error;
        if (!packet) continue;
        messages += packet->messages.size();
        packets.push_back(bytes);
    }
    return packets;
}

// The outbound holds only mail, flow files and the files they name, and the
// program's serial counter: nothing that a killed run left on the way.
void expect_nothing_left_behind(const Mailers& mailers)
{
    DirectoryFiles mail = mailers.outbound_mail();
    for (const auto& [name, bytes] : files_under(mailers.outbound())) {
        fs::path path = mailers.outbound() / name;
        std::string extension = path.extension().string();
        bool flow = extension.size() == 4 && extension.substr(2) == "lo";
        EXPECT_TRUE(flow || mail.count(path.string()) || name == serial_file_name)
            << "left behind: " << name;
    }
}

// Makes every spooled copy older than the bound after which one that no
// flow file names is taken for a killed run's.
void age_spooled_copies(const Mailers& mailers)
{
    auto old = fs::file_time_type::clock::now() - std::chrono::seconds(2 * stale_busy_age_seconds);
    for (const auto& [name, bytes] : files_under(mailers.outbound()))
        if (name.starts_with(std::string(attach_folder_name) + "/"))
            fs::last_write_time(mailers.outbound() / name, old);
}

// A process killed at any change it makes to the outbound leaves it whole:
// each packet is the old one or the new one, never torn, and tosses; the
// next run replaces the dead process's busy flag and queues again.
TEST(NetmailFaults, AKillAtEveryChangeLeavesAnOutboundThatTossesWhole)
{
    struct Case {
        const char* name;
        bool existing_packet;
        std::vector<std::string> flags;
    };
    const Case cases[] = {
        {"a new packet", false, {}},
        {"added to a packet", true, {}},
        {"an attach", false, {"--netmail-attach"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        size_t count = 0;
        {
            Mailers counting;
            if (test.existing_packet) {
                ASSERT_EQ(send_netmail(counting, {saved_application(counting)}).code(), 0);
            }
            count = traced_changes(counting, {saved_application(counting)}, test.flags).size();
        }
        ASSERT_GT(count, 0u);
        for (size_t at = 1; at <= count; ++at) {
            SCOPED_TRACE("killed at change " + std::to_string(at));
            Mailers mailers;
            size_t before = 0;
            if (test.existing_packet) {
                ASSERT_EQ(send_netmail(mailers, {saved_application(mailers)}).code(), 0);
                before = 1;
            }
            Sent killed = send_netmail(
                mailers, {saved_application(mailers)}, test.flags,
                shim_environment(mailers, {"ZOV_OUTBOUND_FAULT=kill",
                                           "ZOV_OUTBOUND_FAULT_AT=" + std::to_string(at)}));
            ASSERT_TRUE(killed.killed()) << killed.status << killed.stderr_text;
            size_t messages = 0;
            std::vector<std::string> packets = whole_packets(mailers, messages);
            EXPECT_TRUE(messages == before || messages == before + 1) << messages;
            if (!packets.empty()) {
                mailers.deliver(packets);
                ASSERT_TRUE(mailers.toss()) << mailers.report();
                EXPECT_EQ(mailers.netmail().size(), messages);
            }
            // The next run takes over the dead process's busy flag, and
            // removes a spooled copy that no flow file names once it is old.
            age_spooled_copies(mailers);
            bool flag_left = fs::exists(mailers.outbound() / coordinator_busy_flag);
            Sent again = send_netmail(mailers, {saved_application(mailers)}, test.flags);
            ASSERT_EQ(again.code(), 0) << again.stderr_text;
            EXPECT_EQ(again.stderr_text.find("stale busy flag") != std::string::npos, flag_left)
                << again.stderr_text;
            size_t after = 0;
            whole_packets(mailers, after);
            EXPECT_EQ(after, messages + 1);
            expect_nothing_left_behind(mailers);
        }
    }
}

struct RefusedCase {
    const char* name;
    std::vector<std::string> fault;
    const char* cause;
};

// The faults of a disk that fills up (at each write in turn) and of an
// outbound that has become read-only.
std::vector<RefusedCase> refused_cases(size_t writes)
{
    std::vector<RefusedCase> cases;
    for (size_t at = 1; at <= writes; ++at)
        cases.push_back({"disk full",
                         {"ZOV_OUTBOUND_FAULT=fail", "ZOV_OUTBOUND_FAULT_CALLS=write",
                          "ZOV_OUTBOUND_FAULT_AT=" + std::to_string(at),
                          "ZOV_OUTBOUND_FAULT_ERRNO=" + std::to_string(ENOSPC)},
                         "No space left on device"});
    cases.push_back({"read-only",
                     {"ZOV_OUTBOUND_FAULT=fail", "ZOV_OUTBOUND_FAULT_AT=1",
                      "ZOV_OUTBOUND_FAULT_ERRNO=" + std::to_string(EROFS)},
                     "Read-only file system"});
    return cases;
}

// A full disk (at each write in turn) or a read-only outbound: the report
// tells the truth. Either queuing failed, with status 4 and the cause, and
// the outbound holds what it held (an earlier packet byte for byte), or the
// message is whole in the packet and the status is 0; nothing half-written
// and no busy flag is left behind. A disk full from the first write, and a
// read-only outbound, always fail.
TEST(NetmailFaults, AFullDiskOrAReadOnlyOutboundIsReportedTruthfully)
{
    const std::vector<std::string> forms[] = {{}, {"--netmail-attach"}};
    for (const std::vector<std::string>& flags : forms) {
        SCOPED_TRACE(flags.empty() ? "in the text" : "attached");
        size_t writes = 0;
        {
            Mailers counting;
            ASSERT_EQ(send_netmail(counting, {saved_application(counting)}, flags).code(), 0);
            for (const std::string& change :
                 traced_changes(counting, {saved_application(counting)}, flags))
                if (change.find(" write ") != std::string::npos ||
                    change.find(" pwrite ") != std::string::npos ||
                    change.find(" fsync ") != std::string::npos)
                    ++writes;
        }
        ASSERT_GT(writes, 0u);
        std::vector<RefusedCase> cases = refused_cases(writes);
        for (size_t index = 0; index < cases.size(); ++index) {
            const RefusedCase& test = cases[index];
            SCOPED_TRACE(std::string(test.name) + " " + test.fault[test.fault.size() - 2]);
            Mailers mailers;
            ASSERT_EQ(send_netmail(mailers, {saved_application(mailers)}, flags).code(), 0);
            DirectoryFiles before = files_under(mailers.outbound());
            Sent refused = send_netmail(mailers, {saved_application(mailers)}, flags,
                                        shim_environment(mailers, test.fault));
            DirectoryFiles after = files_under(mailers.outbound());
            size_t messages = 0;
            whole_packets(mailers, messages);
            bool must_fail = index == 0 || index + 1 == cases.size();
            if (refused.code() == 0 && !must_fail) {
                EXPECT_EQ(messages, 2u) << refused.stderr_text;
                expect_nothing_left_behind(mailers);
                continue;
            }
            EXPECT_EQ(refused.code(), exit_netmail_failed) << refused.stderr_text;
            EXPECT_NE(refused.stderr_text.find(test.cause), std::string::npos)
                << refused.stderr_text;
            // The serial counter may have moved on: a serial is never given twice.
            before.erase(std::string(serial_file_name));
            after.erase(std::string(serial_file_name));
            EXPECT_EQ(after, before)
                << "reported as not queued, but the outbound changed: " << refused.stderr_text;
        }
    }
}

// A local run whose outbound fills up: the application is saved all the
// same, the cause is on standard error and the status is 4.
TEST(NetmailFaults, ALocalRunKeepsTheApplicationWhenTheOutboundIsFull)
{
    Mailers mailers;
    Session session(local_run_options(
        mailers,
        shim_environment(mailers, {"ZOV_OUTBOUND_FAULT=fail", "ZOV_OUTBOUND_FAULT_CALLS=write",
                                   "ZOV_OUTBOUND_FAULT_AT=1",
                                   "ZOV_OUTBOUND_FAULT_ERRNO=" + std::to_string(ENOSPC)})));
    ExitStatus status = session.wait_exit();
    EXPECT_TRUE(status.exited && status.code == exit_netmail_failed)
        << status.describe() << session.stderr_output();
    EXPECT_EQ(session.temp_dir()->read(application_file), golden_application());
    EXPECT_NE(session.stderr_output().find("No space left on device"), std::string::npos)
        << session.stderr_output();
    EXPECT_TRUE(mailers.outbound_mail().empty());
    EXPECT_FALSE(fs::exists(mailers.outbound() / coordinator_busy_flag));
}

} // namespace

namespace {

// Another process that holds the coordinator's busy flag, as a mailer in a
// session does: the flag names it, and it lives until the test ends.
class BusyFlagHolder {
  public:
    explicit BusyFlagHolder(const Mailers& mailers)
        : flag_(mailers.outbound() / coordinator_busy_flag)
    {
        pid_ = fork();
        if (pid_ == 0) {
            pause();
            _exit(0);
        }
        std::ofstream(flag_) << pid_ << "\n";
    }
    ~BusyFlagHolder() { release(); }
    BusyFlagHolder(const BusyFlagHolder&) = delete;
    BusyFlagHolder& operator=(const BusyFlagHolder&) = delete;

    const fs::path& flag() const { return flag_; }
    pid_t pid() const { return pid_; }
    // The session ends: the flag goes, then the process.
    void release()
    {
        if (pid_ <= 0) return;
        fs::remove(flag_);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    fs::path flag_;
    pid_t pid_ = -1;
};

size_t occurrences(const std::string& text, std::string_view word)
{
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

// Waits until the file holds the word as often as asked, woken by each
// change in its folder.
bool wait_for_file_word(const fs::path& path, std::string_view word, size_t times,
                        Deadline deadline)
{
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return false;
    inotify_add_watch(watch, path.parent_path().c_str(), IN_MODIFY | IN_CREATE);
    auto end = Clock::now() + deadline;
    bool found = false;
    while (!(found = occurrences(read_whole_file(path), word) >= times)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) break;
        pollfd entry{watch, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
        char events[4096];
        while (read(watch, events, sizeof events) > 0) {
        }
    }
    close(watch);
    return found;
}

// A node whose busy flag another process holds is tried again for a short
// while and then reported, the flag left to its owner; a local run keeps
// the application saved.
TEST(NetmailBusy, ANodeHeldByAnotherProcessDelaysThenReports)
{
    Mailers mailers;
    BusyFlagHolder holder(mailers);
    auto start = Clock::now();
    Session session(local_run_options(mailers));
    ExitStatus status = session.wait_exit(default_deadline + Deadline(busy_retry_limit_ms));
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_TRUE(status.exited && status.code == exit_netmail_failed)
        << status.describe() << session.stderr_output();
    EXPECT_EQ(session.temp_dir()->read(application_file), golden_application());
    EXPECT_NE(session.stderr_output().find(holder.flag().string()), std::string::npos)
        << session.stderr_output();
    EXPECT_GE(waited.count(), busy_retry_limit_ms);
    EXPECT_LT(waited.count(), default_deadline.count() + busy_retry_limit_ms);
    // The flag is still the holder's, and nothing was queued.
    EXPECT_EQ(read_whole_file(holder.flag()), std::to_string(holder.pid()) + "\n");
    EXPECT_TRUE(mailers.outbound_mail().empty());
}

// A stale flag, whose process is gone or which names none and is older than
// the bound, is reported and replaced, and the application is queued.
TEST(NetmailBusy, AStaleFlagIsReportedAndReplaced)
{
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    struct Case {
        const char* name;
        std::string content;
        std::chrono::seconds age;
    };
    const Case cases[] = {
        {"its process gone", std::to_string(gone) + "\n", 0s},
        {"no process named, past the bound", "", std::chrono::seconds(2 * stale_busy_age_seconds)},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Mailers mailers;
        fs::path flag = mailers.outbound() / coordinator_busy_flag;
        std::ofstream(flag) << test.content;
        fs::last_write_time(flag, fs::file_time_type::clock::now() - test.age);
        Sent sent = send_netmail(mailers, {saved_application(mailers)});
        ASSERT_EQ(sent.code(), 0) << sent.stderr_text;
        EXPECT_NE(sent.stderr_text.find("stale busy flag " + flag.string()), std::string::npos)
            << sent.stderr_text;
        EXPECT_FALSE(fs::exists(flag));
        EXPECT_EQ(delivered_netmail(mailers).size(), 1u);
    }
}

// A flag given up while the program tries again: the application is queued
// at the next try, well within the bound, and arrives.
TEST(NetmailBusy, ANodeFreedWhileWaitingIsQueuedAtTheNextTry)
{
    Mailers mailers;
    BusyFlagHolder holder(mailers);
    fs::path trace = mailers.scratch() / "trace";
    auto start = Clock::now();
    pid_t sender =
        start_sending(mailers, {saved_application(mailers)}, {},
                      shim_environment(mailers, {"ZOV_OUTBOUND_FAULT_TRACE=" + trace.string()}));
    // Its first try at the flag has failed once it makes the second.
    ASSERT_TRUE(wait_for_file_word(trace, coordinator_busy_flag, 2, default_deadline));
    holder.release();
    Sent sent = finish_sending(mailers, sender);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_EQ(sent.code(), 0) << sent.stderr_text;
    EXPECT_LT(waited.count(), busy_retry_limit_ms);

    std::vector<StoredMessage> netmail = delivered_netmail(mailers);
    ASSERT_EQ(netmail.size(), 1u);
    expect_application_message(netmail[0], golden_application(),
                               {mailers.options().hub, mailers.options().coordinator});
}

} // namespace
