// Queuing into the outbound: the names of the node's folder and files, the
// packet made and added to, the attach form, the busy flag held by another
// process (live, dead, old), files that cannot be added to, a write that
// fails half-way, a crash while the flag is held, and many writers at once.
#include "netmail/netmail.h"

#include "host/host.h"

#include "child_process.h"
#include "folder_events.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

int pauses_taken = 0;

bool count_pause(int)
{
    ++pauses_taken;
    return true;
}

bool refuse_pause(int)
{
    ++pauses_taken;
    return false;
}

// The letter of an application with every byte value among its answers.
NetmailLetter sample_letter()
{
    NetmailLetter letter;
    letter.from_name = "Ann Lee";
    letter.file_name = "ZOV-NET.APP";
    letter.file_bytes = "Dear Mr. Jory Halvern,\r\n\r\nFirst Name  [Ann]\r\nLast Name  [Lee]\r\n";
    std::string answer;
    for (int byte = 0; byte < 256; ++byte)
        if (byte != '\r' && byte != '\n') answer += static_cast<char>(byte);
    letter.file_bytes += "Alias  [" + answer + "]\r\n";
    return letter;
}

struct Outbound {
    std::string root = make_temp_directory();
    std::string path = root + "/outbound";
    NetmailSettings settings;

    Outbound()
    {
        fs::create_directory(path);
        settings.enabled = true;
        settings.from = {1, 249, 1, 0};
        settings.to = {1, 249, 128, 0};
        settings.outbound = path;
        settings.password = "PASSWD";
        settings.to_name = "Jory Halvern";
        pauses_taken = 0;
    }
    ~Outbound() { remove_tree(root); }

    std::string node_file(std::string_view extension) const
    {
        return path + "/00f90080." + std::string(extension);
    }
    // Every name in the folder tree, relative to the outbound's parent.
    std::set<std::string> names() const
    {
        std::set<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            found.insert(fs::relative(entry.path(), root).string());
        return found;
    }
};

// A pid that no process has: a child that has ended and been reaped.
pid_t dead_pid()
{
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

TEST(OutboundNames, FollowTheZoneThePointAndTheFlavour)
{
    struct Case {
        NodeAddress node;
        std::string folder;
        std::string stem;
    };
    const Case cases[] = {
        {{1, 249, 128, 0}, "/o", "00f90080"},
        {{2, 5020, 1042, 0}, "/o.002", "139c0412"},
        {{86, 100, 1, 0}, "/o.056", "00640001"},
        {{4095, 1, 1, 0}, "/o.fff", "00010001"},
        {{4096, 1, 1, 0}, "/o.1000", "00010001"},
        {{32767, 32767, 32767, 0}, "/o.7fff", "7fff7fff"},
        {{1, 249, 128, 5}, "/o/00f90080.pnt", "00000005"},
        {{86, 100, 1, 4660}, "/o.056/00640001.pnt", "00001234"},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(node_directory("/o", 1, row.node), row.folder) << format_node_address(row.node);
        EXPECT_EQ(node_file_stem(row.node), row.stem) << format_node_address(row.node);
    }
    const std::pair<Flavour, std::string> flavours[] = {{Flavour::normal, "of"},
                                                        {Flavour::crash, "cc"},
                                                        {Flavour::direct, "dd"},
                                                        {Flavour::hold, "hh"}};
    for (const auto& [flavour, letters] : flavours) {
        EXPECT_EQ(packet_letter(flavour), letters[0]);
        EXPECT_EQ(flow_letter(flavour), letters[1]);
    }
    EXPECT_EQ(parse_flavour("crash"), Flavour::crash);
    EXPECT_EQ(parse_flavour("Crash"), std::nullopt);
    EXPECT_EQ(parse_flavour(""), std::nullopt);
}

TEST(OutboundProblem, NamesWhyAFolderCannotBeTheOutbound)
{
    Outbound outbound;
    EXPECT_EQ(outbound_problem(outbound.path), "");
    EXPECT_EQ(outbound_problem(outbound.root + "/missing"), std::strerror(ENOENT));
    write_whole_file(outbound.root + "/file", "x");
    EXPECT_EQ(outbound_problem(outbound.root + "/file"), std::strerror(ENOTDIR));
}

TEST(QueueNetmail, WritesOnePacketWithTheWholeApplication)
{
    Outbound outbound;
    NetmailLetter letter = sample_letter();
    QueueResult result = queue_netmail(outbound.settings, letter, count_pause);
    ASSERT_TRUE(result.queued) << result.error;
    EXPECT_EQ(result.file, outbound.node_file("out"));
    EXPECT_EQ(outbound.names(),
              (std::set<std::string>{"outbound", "outbound/00f90080.out",
                                     "outbound/" + std::string(serial_file_name)}));
    ReadPacket packet = read_packet(read_whole_file(result.file));
    ASSERT_TRUE(packet.ok) << packet.error;
    EXPECT_EQ(packet.header.origin, outbound.settings.from);
    EXPECT_EQ(packet.header.destination, outbound.settings.to);
    EXPECT_EQ(packet.header.password, "PASSWD");
    ASSERT_EQ(packet.messages.size(), 1u);
    const PackedMessage& message = packet.messages[0];
    EXPECT_EQ(message.attributes, attribute_private);
    EXPECT_EQ(message.to_name, "Jory Halvern");
    EXPECT_EQ(message.from_name, "Ann Lee");
    EXPECT_EQ(message.subject, "ZOV-Net membership application");
    EXPECT_EQ(message.origin_net, 249);
    EXPECT_EQ(message.destination_node, 128);
    EXPECT_TRUE(result.message_id.starts_with("1:249/1 "));
    EXPECT_NE(message.text.find("\x01MSGID: " + result.message_id + "\r"), std::string::npos);
    EXPECT_NE(message.text.find("\r" + visible_message_text(letter.file_bytes) + "\x01Via "),
              std::string::npos);
    EXPECT_EQ(describe_queue_result(result),
              "queued as netmail in " + result.file + " (MSGID " + result.message_id + ")");
}

TEST(QueueNetmail, AddsToAnExistingPacketKeepingItsBytes)
{
    Outbound outbound;
    ASSERT_TRUE(queue_netmail(outbound.settings, sample_letter(), count_pause).queued);
    std::string first = read_whole_file(outbound.node_file("out"));
    NetmailLetter second_letter = sample_letter();
    second_letter.from_name = "";
    QueueResult second = queue_netmail(outbound.settings, second_letter, count_pause);
    ASSERT_TRUE(second.queued) << second.error;
    std::string both = read_whole_file(outbound.node_file("out"));
    EXPECT_EQ(both.substr(0, first.size() - 2), first.substr(0, first.size() - 2));
    ReadPacket packet = read_packet(both);
    ASSERT_TRUE(packet.ok) << packet.error;
    ASSERT_EQ(packet.messages.size(), 2u);
    EXPECT_EQ(packet.messages[1].from_name, "ZOV-Net Applicant");
    EXPECT_NE(packet.messages[0].text, packet.messages[1].text);
}

TEST(QueueNetmail, EachFlavourHasItsFileAndCrashItsAttribute)
{
    const std::pair<Flavour, std::string> flavours[] = {{Flavour::normal, "out"},
                                                        {Flavour::crash, "cut"},
                                                        {Flavour::direct, "dut"},
                                                        {Flavour::hold, "hut"}};
    for (const auto& [flavour, extension] : flavours) {
        Outbound outbound;
        outbound.settings.flavour = flavour;
        QueueResult result = queue_netmail(outbound.settings, sample_letter(), count_pause);
        ASSERT_TRUE(result.queued) << result.error;
        EXPECT_EQ(result.file, outbound.node_file(extension));
        ReadPacket packet = read_packet(read_whole_file(result.file));
        ASSERT_TRUE(packet.ok);
        uint16_t expected = attribute_private;
        if (flavour == Flavour::crash) expected |= attribute_crash;
        EXPECT_EQ(packet.messages[0].attributes, expected) << extension;
    }
}

TEST(QueueNetmail, AnotherZoneAndAPointGetTheirFoldersMade)
{
    Outbound outbound;
    outbound.settings.to = {86, 100, 1, 7};
    outbound.settings.from = {1, 249, 1, 3};
    QueueResult result = queue_netmail(outbound.settings, sample_letter(), count_pause);
    ASSERT_TRUE(result.queued) << result.error;
    EXPECT_EQ(result.file, outbound.path + ".056/00640001.pnt/00000007.out");
    ReadPacket packet = read_packet(read_whole_file(result.file));
    ASSERT_TRUE(packet.ok);
    EXPECT_EQ(packet.header.origin, outbound.settings.from);
    EXPECT_EQ(packet.header.destination, outbound.settings.to);
    const std::string& text = packet.messages[0].text;
    EXPECT_TRUE(text.starts_with("\x01INTL 86:100/1 1:249/1\r\x01"
                                 "FMPT 3\r\x01TOPT 7\r"))
        << text;
}

TEST(QueueNetmail, AnAttachSpoolsTheExactFileAndNamesItInTheFlowFile)
{
    Outbound outbound;
    outbound.settings.attach = true;
    outbound.settings.flavour = Flavour::crash;
    // A flow file of the mailer's own, its last line without a line end.
    write_whole_file(outbound.node_file("clo"), "#/srv/files/nodelist.z26\r\n@/srv/x");
    NetmailLetter letter = sample_letter();
    QueueResult result = queue_netmail(outbound.settings, letter, count_pause);
    ASSERT_TRUE(result.queued) << result.error;
    EXPECT_EQ(read_whole_file(result.attachment), letter.file_bytes);
    EXPECT_EQ(read_whole_file(outbound.node_file("clo")),
              "#/srv/files/nodelist.z26\r\n@/srv/x\r\n^" + result.attachment + "\r\n");
    ReadPacket packet = read_packet(read_whole_file(outbound.node_file("cut")));
    ASSERT_TRUE(packet.ok);
    const PackedMessage& message = packet.messages[0];
    EXPECT_EQ(message.attributes, attribute_private | attribute_crash | attribute_file_attached);
    EXPECT_EQ(message.subject, fs::path(result.attachment).filename().string());
    EXPECT_EQ(message.text.find("First Name"), std::string::npos);

    Outbound fresh;
    fresh.settings.attach = true;
    QueueResult plain = queue_netmail(fresh.settings, letter, count_pause);
    ASSERT_TRUE(plain.queued) << plain.error;
    EXPECT_EQ(read_whole_file(fresh.node_file("flo")), "^" + plain.attachment + "\n");
}

TEST(QueueNetmail, ABusyNodeIsTriedAgainWithinTheBoundThenReported)
{
    Outbound outbound;
    // Held by a live process (this one, as far as the flag says).
    std::string flag = outbound.node_file("bsy");
    write_whole_file(flag, std::to_string(getpid()) + "\n");
    QueueResult result = queue_netmail(outbound.settings, sample_letter(), count_pause);
    EXPECT_FALSE(result.queued);
    EXPECT_EQ(result.error, "the node is busy: " + flag + " is held by another process");
    EXPECT_EQ(pauses_taken, busy_retry_limit_ms / busy_retry_step_ms);
    EXPECT_EQ(read_whole_file(flag), std::to_string(getpid()) + "\n");
    EXPECT_FALSE(fs::exists(outbound.node_file("out")));

    // A stop during the retries gives up at once.
    pauses_taken = 0;
    EXPECT_FALSE(queue_netmail(outbound.settings, sample_letter(), refuse_pause).queued);
    EXPECT_EQ(pauses_taken, 1);

    // A fresh flag that names no process is busy too.
    write_whole_file(flag, "");
    EXPECT_FALSE(queue_netmail(outbound.settings, sample_letter(), count_pause).queued);
}

TEST(QueueNetmail, AStaleFlagIsReportedAndReplaced)
{
    struct Case {
        std::string name;
        std::string content;
        int64_t age_seconds;
        std::string reason;
    };
    pid_t gone = dead_pid();
    const Case cases[] = {
        {"process gone", std::to_string(gone) + "\n", 0,
         "its process " + std::to_string(gone) + " is gone"},
        {"no process, old", "", stale_busy_age_seconds + 120, "it is 62 minutes old"},
        {"a live process, old", std::to_string(getpid()) + "\n", stale_busy_age_seconds + 60,
         "it is 61 minutes old"},
    };
    for (const Case& row : cases) {
        Outbound outbound;
        std::string flag = outbound.node_file("bsy");
        write_whole_file(flag, row.content);
        struct utimbuf times {};
        times.actime = times.modtime = time(nullptr) - row.age_seconds;
        utime(flag.c_str(), &times);
        QueueResult result = queue_netmail(outbound.settings, sample_letter(), count_pause);
        ASSERT_TRUE(result.queued) << row.name << ": " << result.error;
        EXPECT_EQ(pauses_taken, 0) << row.name;
        ASSERT_EQ(result.notes.size(), 1u) << row.name;
        EXPECT_EQ(result.notes[0],
                  "replaced the stale busy flag " + flag + " (" + row.reason + ")");
        EXPECT_FALSE(fs::exists(flag)) << row.name;
        EXPECT_EQ(outbound.names().size(), 3u) << row.name;
    }
}

// Temporary files a killed process left are removed once the node's folder
// is written to again; those of live processes and other files stay.
TEST(QueueNetmail, LeftoversOfDeadProcessesAreRemoved)
{
    Outbound outbound;
    std::string dead = outbound.path + "/.zov-net-" + std::to_string(dead_pid()) + "-1.tmp";
    std::string live = outbound.path + "/.zov-net-" + std::to_string(getppid()) + "-1.tmp";
    std::string other = outbound.path + "/.zov-net-notes";
    for (const std::string& path : {dead, live, other})
        write_whole_file(path, "half a packet");
    ASSERT_TRUE(queue_netmail(outbound.settings, sample_letter(), count_pause).queued);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
}

TEST(QueueNetmail, AFileThatIsNotAPacketIsLeftAloneAndReported)
{
    Outbound outbound;
    std::string junk(100, 'x');
    write_whole_file(outbound.node_file("out"), junk);
    QueueResult result = queue_netmail(outbound.settings, sample_letter(), count_pause);
    EXPECT_FALSE(result.queued);
    EXPECT_EQ(result.error, outbound.node_file("out") + " cannot be added to: it is not a type 2 "
                                                        "packet");
    EXPECT_EQ(read_whole_file(outbound.node_file("out")), junk);
    EXPECT_FALSE(fs::exists(outbound.node_file("bsy")));
    EXPECT_EQ(describe_queue_result(result), "netmail not queued: " + result.error);
}

// A write that fails half-way (the file size limit standing for a full
// disk) leaves the old packet as it was, no temporary file and no flag.
TEST(QueueNetmail, AFailedWriteLeavesTheOldPacketWhole)
{
    Outbound outbound;
    ASSERT_TRUE(queue_netmail(outbound.settings, sample_letter(), count_pause).queued);
    std::string before = read_whole_file(outbound.node_file("out"));
    std::set<std::string> names = outbound.names();
    ChildResult child = run_in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {before.size() + 100, before.size() + 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        QueueResult result = queue_netmail(outbound.settings, sample_letter(), count_pause);
        write_side(result.queued ? "queued" : result.error);
    });
    ASSERT_TRUE(child.exited_with(0)) << child.describe();
    EXPECT_EQ(child.side,
              "cannot write " + outbound.node_file("out") + ": " + std::strerror(EFBIG));
    EXPECT_EQ(read_whole_file(outbound.node_file("out")), before);
    EXPECT_EQ(outbound.names(), names);
}

// The crash report removes the flag and the temporary file a crash left.
TEST(QueueNetmail, ACrashWhileTheFlagIsHeldRemovesIt)
{
    Outbound outbound;
    std::string flag = outbound.node_file("bsy");
    std::string kept = outbound.path + "/kept";
    ChildResult child = run_in_child([&] {
        install_signal_handlers();
        write_whole_file(flag, "1\n");
        write_whole_file(kept, "1\n");
        int slot = remove_on_crash(kept.c_str());
        forget_removal_on_crash(slot);
        remove_on_crash(flag.c_str());
        raise(SIGSEGV);
    });
    EXPECT_TRUE(child.exited_with(255)) << child.describe();
    EXPECT_FALSE(fs::exists(flag));
    EXPECT_TRUE(fs::exists(kept));
}

// In a writer of the test below: the outbound's events, watched from
// before the writer's first try, and the node's flag by name.
int outbound_events_fd = -1;
std::string busy_flag_name;

// A pause that lasts until the flag or the serial's lock has been let go
// since the last pause (the node's flag removed, or the serial file closed
// once written), however slow the disk: each pause takes at least one such
// event, and all the writers together make fewer than the retry bound's
// count of pauses, so that the bound is never what ends a writer here.
bool pause_until_let_go(int)
{
    constexpr std::chrono::seconds longest_pause{30};
    wait_for_folder_event(outbound_events_fd, longest_pause,
                          [](uint32_t kinds, std::string_view name) {
                              return ((kinds & IN_DELETE) && name == busy_flag_name) ||
                                     ((kinds & IN_CLOSE_WRITE) && name == serial_file_name);
                          });
    return true;
}

// Writers on many nodes at the same second: every message arrives whole,
// each with its own MSGID.
TEST(QueueNetmail, ManyWritersAtOnceEachGetTheirOwnMessageId)
{
    Outbound outbound;
    constexpr int writers = 8;
    constexpr int messages_each = 4;
    // Each message lets go the flag once and the serial's lock once.
    static_assert(2 * writers * messages_each < busy_retry_limit_ms / busy_retry_step_ms);
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int writer = 0; writer < writers; ++writer) {
        pid_t child = fork();
        if (child == 0) {
            close(pipe_fds[0]);
            busy_flag_name = fs::path(outbound.node_file("bsy")).filename();
            outbound_events_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (outbound_events_fd < 0 ||
                inotify_add_watch(outbound_events_fd, outbound.path.c_str(),
                                  IN_DELETE | IN_CLOSE_WRITE) < 0)
                _exit(child_cannot_run);
            for (int message = 0; message < messages_each; ++message) {
                QueueResult result =
                    queue_netmail(outbound.settings, sample_letter(), pause_until_let_go);
                if (result.queued) continue;
                std::string told = result.error + "\n";
                ssize_t written = write(pipe_fds[1], told.data(), told.size());
                (void)written;
                _exit(1);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    close(pipe_fds[1]);
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::string failures = drain(pipe_fds[0]);
    close(pipe_fds[0]);
    EXPECT_EQ(failures, "");
    ReadPacket packet = read_packet(read_whole_file(outbound.node_file("out")));
    ASSERT_TRUE(packet.ok) << packet.error;
    ASSERT_EQ(packet.messages.size(), static_cast<size_t>(writers * messages_each));
    std::set<std::string> ids;
    for (const PackedMessage& message : packet.messages) {
        size_t at = message.text.find("\x01MSGID: ");
        ASSERT_NE(at, std::string::npos);
        ids.insert(message.text.substr(at, message.text.find('\r', at) - at));
    }
    EXPECT_EQ(ids.size(), packet.messages.size());
    EXPECT_FALSE(fs::exists(outbound.node_file("bsy")));
}

} // namespace
