// zov-net --inetd end to end, started the way systemd's zov-net.socket
// starts it: Debian's systemd-socket-activate listens on a loopback port and
// runs one program per connection with the connection on standard input and
// output. The CTerm client calls it; the folders, the node locks and the log
// lines are what the hub's SysOp sees.
#include "door_call.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* socket_activate = "/usr/bin/systemd-socket-activate";
// A port found free can be taken by another process before the activator
// binds it; then another is tried.
constexpr int listen_attempts = 5;

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A loopback port nothing listens on right now.
int free_port()
{
    LoopbackListener probe;
    return probe.port();
}

// systemd-socket-activate --inetd -a -l 127.0.0.1:PORT zov-net --inetd ...,
// with what it reports read from its standard error: the connections, the
// processes it started for them and how each ended.
class SocketActivator {
  public:
    // The wrapper's words, when given, come before the program's (a tracer
    // that runs it as its child).
    explicit SocketActivator(const std::vector<std::string>& program_args,
                             const std::vector<std::string>& wrapper = {})
        : wrapped_(!wrapper.empty())
    {
        for (int attempt = 0; attempt < listen_attempts && !listening(); ++attempt)
            start(free_port(), wrapper, program_args);
    }
    ~SocketActivator()
    {
        if (pid_ <= 0) return;
        // No program is left behind whatever the test did. Only those the
        // activator has not reported ended are signalled, each through a
        // pidfd while the activator still holds it as its child, so that a
        // process id used again elsewhere is never hit.
        auto now = Clock::now();
        while (read_report(now)) {
        }
        for (const auto& [port, program] : programs_) {
            if (exit_codes_.contains(program)) continue;
            int pidfd = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
            if (pidfd < 0) continue;
            syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            close(pidfd);
        }
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        if (stderr_fd_ >= 0) close(stderr_fd_);
    }
    SocketActivator(const SocketActivator&) = delete;
    SocketActivator& operator=(const SocketActivator&) = delete;

    bool listening() const { return port_ > 0; }
    int port() const { return port_; }
    const std::string& output() const { return output_; }

    // The program started for the connection from the client's port (with a
    // wrapper, its child once that runs the program: a tracer starts
    // short-lived children of its own first).
    pid_t program_for(int client_port)
    {
        auto end = Clock::now() + default_deadline;
        while (!programs_.contains(client_port) && read_report(end)) {
        }
        auto found = programs_.find(client_port);
        if (found == programs_.end()) return -1;
        if (!wrapped_) return found->second;
        std::string wrapper = std::to_string(found->second);
        std::error_code error;
        std::filesystem::path binary = std::filesystem::canonical(ZOV_BINARY, error);
        while (Clock::now() < end) {
            std::ifstream children("/proc/" + wrapper + "/task/" + wrapper + "/children");
            for (pid_t child; children >> child;) {
                auto exe =
                    std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
                if (!error && exe == binary) return child;
            }
            poll(nullptr, 0, 2);
        }
        return -1;
    }
    // The exit code the activator saw for the program (for a program ended
    // by a signal, the signal's number).
    std::optional<int> exit_code(pid_t program)
    {
        auto end = Clock::now() + default_deadline;
        while (!exit_codes_.contains(program) && read_report(end)) {
        }
        auto found = exit_codes_.find(program);
        if (found == exit_codes_.end()) return std::nullopt;
        return found->second;
    }
    DoorCallOptions call_options()
    {
        DoorCallOptions options;
        options.listener_port = port_;
        options.find_program = [this](int client_port) { return program_for(client_port); };
        return options;
    }

  private:
    void start(int port, const std::vector<std::string>& wrapper,
               const std::vector<std::string>& program_args)
    {
        std::vector<std::string> argv = {socket_activate, "--inetd", "-a", "-l",
                                         "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), wrapper.begin(), wrapper.end());
        argv.insert(argv.end(), {ZOV_BINARY, "--inetd"});
        argv.insert(argv.end(), program_args.begin(), program_args.end());
        std::vector<char*> arguments = exec_arguments(argv);
        int err[2] = {-1, -1};
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd < 0 || pipe2(err, O_CLOEXEC) != 0) return;
        pid_t pid = fork();
        if (pid == 0) {
            if (dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(err[1], 2) < 0) _exit(127);
            execv(arguments[0], arguments.data());
            _exit(127);
        }
        close(null_fd);
        close(err[1]);
        pid_ = pid;
        stderr_fd_ = err[0];
        std::string listening = "Listening on 127.0.0.1:" + std::to_string(port) + " ";
        auto end = Clock::now() + default_deadline;
        while (output_.find(listening) == std::string::npos && read_report(end)) {
        }
        if (output_.find(listening) != std::string::npos) {
            port_ = port;
            return;
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(stderr_fd_);
        pid_ = -1;
        stderr_fd_ = -1;
        output_.clear();
    }

    // Reads what the activator has reported by the deadline, and takes
    // each whole line; false at the deadline or once it has closed.
    bool read_report(Clock::time_point end)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (stderr_fd_ < 0) return false;
        left = std::max(left, Deadline(0));
        pollfd entry{stderr_fd_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) != 1) return false;
        char buffer[4096];
        ssize_t got = read(stderr_fd_, buffer, sizeof buffer);
        if (got <= 0) return false;
        output_.append(buffer, static_cast<size_t>(got));
        take_lines();
        return true;
    }

    void take_lines()
    {
        static const std::regex connection(R"(^Connection from 127\.0\.0\.1:(\d+) to )");
        static const std::regex spawned(R"(^Spawned .* as PID (\d+)\.?$)");
        static const std::regex died(R"(^Child (\d+) died with code (\d+))");
        for (size_t end; (end = output_.find('\n', taken_)) != std::string::npos;) {
            std::string line = output_.substr(taken_, end - taken_);
            taken_ = end + 1;
            std::smatch match;
            if (std::regex_search(line, match, connection)) {
                connecting_port_ = std::stoi(match[1]);
            } else if (std::regex_search(line, match, spawned) && connecting_port_ > 0) {
                programs_[connecting_port_] = std::stoi(match[1]);
                connecting_port_ = 0;
            } else if (std::regex_search(line, match, died)) {
                exit_codes_[std::stoi(match[1])] = std::stoi(match[2]);
            }
        }
    }

    bool wrapped_ = false;
    pid_t pid_ = -1;
    int port_ = 0;
    int stderr_fd_ = -1;
    std::string output_;
    size_t taken_ = 0;
    int connecting_port_ = 0;
    std::map<int, pid_t> programs_; // client port: the program for it
    std::map<pid_t, int> exit_codes_;
};

struct Hub {
    TempDir dir;
    std::filesystem::path applications = dir.file("applications");
    std::filesystem::path log = dir.file("calls.log");

    Hub() { std::filesystem::create_directory(applications); }
    std::vector<std::string> args(std::vector<std::string> more = {}) const
    {
        std::vector<std::string> words = {"--output", applications.string(), "--log", log.string()};
        words.insert(words.end(), more.begin(), more.end());
        return words;
    }
    std::vector<std::string> log_lines() const
    {
        std::istringstream text(read_file(log));
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }
    // The caller folders, by name.
    std::vector<std::filesystem::path> folders() const
    {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(applications))
            if (entry.is_directory()) found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }
};

// The node in a caller folder's name ("20261225-031502-node3", "...-node3-2").
int node_of_folder(const std::filesystem::path& folder)
{
    static const std::regex node(R"(-node(\d+)(-\d+)?$)");
    std::smatch match;
    std::string name = folder.filename().string();
    return std::regex_search(name, match, node) ? std::stoi(match[1]) : -1;
}

// The folder a running program works in: its caller's.
std::filesystem::path folder_of(pid_t program)
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(program) + "/cwd", error);
}

std::string log_line_for(const std::vector<std::string>& lines, int client_port)
{
    std::string peer = " peer=127.0.0.1:" + std::to_string(client_port) + " ";
    for (const std::string& line : lines)
        if (line.find(peer) != std::string::npos) return line;
    return {};
}

// A whole agreeing run, then a caller who hangs up mid-answer: each on the
// lowest free node (the first has ended, so both are node 1), each logged as
// "Guest" with the address it called from.
TEST(Inetd, WholeAgreeingRunThenAHangUpEachLoggedWithItsPeer)
{
    Hub hub;
    SocketActivator activator(hub.args());
    ASSERT_TRUE(activator.listening()) << activator.output();
    int saved_port = 0;
    {
        DoorCall call(activator.call_options());
        ASSERT_TRUE(call.started()) << activator.output();
        saved_port = call.client_port();
        ASSERT_TRUE(call.wait_for_text("Press Enter")) << activator.output();
        answer_everything(call, 'Y');
        call.send("\r");
        ASSERT_TRUE(call.wait_exit().exited);
        EXPECT_EQ(activator.exit_code(call.program()), 0) << activator.output();
    }
    std::vector<std::filesystem::path> folders = hub.folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(node_of_folder(folders[0]), 1) << folders[0];
    EXPECT_EQ(read_file(folders[0] / "ZOV-NET.APP"),
              read_file(ZOV_GOLDEN_DIR "/application_file/realistic.app"));

    int hung_up_port = 0;
    {
        DoorCall call(activator.call_options());
        ASSERT_TRUE(call.started()) << activator.output();
        hung_up_port = call.client_port();
        ASSERT_TRUE(call.wait_until_idle());
        call.send("\r");
        ASSERT_TRUE(call.wait_until_idle());
        call.send("half an ans");
        ASSERT_TRUE(call.wait_until_idle());
        call.hang_up();
        ASSERT_TRUE(call.wait_exit().exited);
        EXPECT_EQ(activator.exit_code(call.program()), SIGHUP) << activator.output();
    }
    folders = hub.folders();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(node_of_folder(folders[1]), 1) << folders[1];
    EXPECT_FALSE(std::filesystem::exists(folders[1] / "ZOV-NET.APP"));

    std::vector<std::string> lines = hub.log_lines();
    ASSERT_EQ(lines.size(), 2u) << read_file(hub.log);
    std::string saved = log_line_for(lines, saved_port);
    EXPECT_NE(saved.find(" node=1 caller=\"Guest\" peer=127.0.0.1:" + std::to_string(saved_port) +
                         " outcome=saved file=\"" + (folders[0] / "ZOV-NET.APP").string() + "\""),
              std::string::npos)
        << lines[0] << "\n"
        << lines[1];
    std::string hung_up = log_line_for(lines, hung_up_port);
    EXPECT_NE(hung_up.find(" node=1 caller=\"Guest\" peer=127.0.0.1:" +
                           std::to_string(hung_up_port) + " outcome=hang-up"),
              std::string::npos)
        << lines[0] << "\n"
        << lines[1];
}

// Eight callers at once take nodes 1 to 8, each with a folder of its own. A
// program killed outright (no handler of its own runs) and one that crashes
// free their nodes for the next callers; every caller who ends is logged with
// its own address.
TEST(Inetd, EightCallersTakeEightNodesAndAKilledOrCrashedCallersNodeIsFreed)
{
    constexpr int callers = 8;
    const std::pair<int, int> endings[] = {{3, SIGKILL}, {5, SIGSEGV}}; // node, signal
    Hub hub;
    SocketActivator activator(hub.args());
    ASSERT_TRUE(activator.listening()) << activator.output();
    std::vector<std::unique_ptr<DoorCall>> calls;
    for (int caller = 0; caller < callers; ++caller)
        calls.push_back(std::make_unique<DoorCall>(activator.call_options()));
    std::map<int, DoorCall*> by_node;
    for (auto& call : calls) {
        ASSERT_TRUE(call->started()) << activator.output();
        ASSERT_TRUE(call->wait_for_text("Press Enter")) << activator.output();
        int node = node_of_folder(folder_of(call->program()));
        EXPECT_FALSE(by_node.contains(node)) << node;
        by_node[node] = call.get();
    }
    std::set<int> nodes;
    for (const auto& [node, call] : by_node)
        nodes.insert(node);
    EXPECT_EQ(nodes, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(hub.folders().size(), static_cast<size_t>(callers));

    std::vector<int> ended_ports;
    for (auto [node, signal] : endings) {
        ASSERT_TRUE(by_node.contains(node));
        DoorCall& ended = *by_node[node];
        ended_ports.push_back(ended.client_port());
        kill(ended.program(), signal);
        ASSERT_TRUE(ended.wait_exit().exited) << node;
    }
    // The lowest free node first: the first new caller takes the lower one.
    for (auto [node, signal] : endings) {
        calls.push_back(std::make_unique<DoorCall>(activator.call_options()));
        DoorCall& next = *calls.back();
        ASSERT_TRUE(next.started()) << activator.output();
        ASSERT_TRUE(next.wait_for_text("Press Enter")) << activator.output();
        EXPECT_EQ(node_of_folder(folder_of(next.program())), node) << "after signal " << signal;
        by_node[node] = &next;
    }

    std::map<int, int> node_of_port;
    for (const auto& [node, call] : by_node) {
        node_of_port[call->client_port()] = node;
        call->close_connection();
    }
    for (const auto& [node, call] : by_node)
        ASSERT_TRUE(call->wait_exit().exited) << node;
    std::vector<std::string> lines = hub.log_lines();
    for (const auto& [port, node] : node_of_port) {
        std::string line = log_line_for(lines, port);
        EXPECT_NE(line.find(" node=" + std::to_string(node) + " caller=\"Guest\" peer="),
                  std::string::npos)
            << port << ": " << read_file(hub.log);
        EXPECT_NE(line.find(" outcome=hang-up"), std::string::npos) << line;
    }
    // The program killed outright wrote nothing.
    EXPECT_EQ(log_line_for(lines, ended_ports[0]), "");
}

// --time-limit gives the caller's minutes: with one minute the notice that
// the time is nearly up shows at once.
TEST(Inetd, TimeLimitIsTheCallersMinutes)
{
    Hub hub;
    SocketActivator activator(hub.args({"--time-limit", "1"}));
    ASSERT_TRUE(activator.listening()) << activator.output();
    DoorCall call(activator.call_options());
    ASSERT_TRUE(call.started()) << activator.output();
    ASSERT_TRUE(call.wait_for_text("Your time on the BBS is nearly up")) << activator.output();
    EXPECT_TRUE(call.screen().contains("the call ends in 60 seconds") ||
                call.screen().contains("the call ends in 59 seconds"));
}

// socat's EXEC: form: the program on a socket pair that socat bridges to the
// caller's connection. The caller is served as under systemd; the log line
// has no peer, since the only address the program sees is socat's.
TEST(Inetd, UnderSocatExecTheCallerIsServedWithoutAPeer)
{
    Hub hub;
    int port = free_port();
    std::vector<std::string> argv = {
        "/usr/bin/socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
        std::string("EXEC:") + ZOV_BINARY + " --inetd --output " + hub.applications.string() +
            " --log " + hub.log.string()};
    std::vector<char*> arguments = exec_arguments(argv);
    pid_t socat = fork();
    if (socat == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0)
            _exit(127);
        execv(arguments[0], arguments.data());
        _exit(127);
    }
    ASSERT_GT(socat, 0);
    auto end = Clock::now() + default_deadline;
    int client = -1;
    while (client < 0 && Clock::now() < end) {
        client = connect_loopback(port);
        if (client < 0) poll(nullptr, 0, 10);
    }
    ASSERT_GE(client, 0);
    TelnetPeer peer;
    CtermScreen screen;
    while (!screen.contains("Press Enter To Continue!") && Clock::now() < end) {
        std::string raw;
        if (!read_available(client, raw, 50ms, 50ms)) break;
        std::string display;
        std::string reply;
        peer.take(raw, display, reply);
        screen.feed(display);
        reply += screen.take_replies();
        if (!reply.empty() && send(client, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
    }
    EXPECT_TRUE(screen.contains("Press Enter To Continue!"));
    close(client);
    while (hub.log_lines().empty() && Clock::now() < end)
        poll(nullptr, 0, 10);
    kill(socat, SIGTERM);
    waitpid(socat, nullptr, 0);
    std::vector<std::string> lines = hub.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" node=1 caller=\"Guest\" outcome=hang-up"), std::string::npos)
        << lines[0];
}

// The system calls the filter of the package's service leaves a caller's
// process: its SystemCallFilter= lines, the groups expanded by systemd itself.
std::set<std::string> calls_the_service_allows()
{
    std::function<std::set<std::string>(const std::string&)> expand =
        [&](const std::string& group) {
            std::set<std::string> calls;
            FILE* listing = popen(("systemd-analyze syscall-filter " + group).c_str(), "r");
            if (listing == nullptr) return calls;
            char line[256];
            bool heading = true;
            while (std::fgets(line, sizeof line, listing) != nullptr) {
                std::string word = line;
                word.erase(0, word.find_first_not_of(' '));
                word.erase(word.find_last_not_of(" \n") + 1);
                if (heading || word.empty() || word[0] == '#') {
                    heading = false;
                    continue;
                }
                if (word[0] == '@') {
                    std::set<std::string> more = expand(word);
                    calls.insert(more.begin(), more.end());
                } else {
                    calls.insert(word);
                }
            }
            pclose(listing);
            return calls;
        };
    std::set<std::string> allowed;
    std::istringstream unit(read_file(ZOV_SOURCE_DIR "/debian/zov-net@.service"));
    for (std::string line; std::getline(unit, line);) {
        constexpr std::string_view key = "SystemCallFilter=";
        if (!line.starts_with(key)) continue;
        std::string value = line.substr(key.size());
        bool denied = value.starts_with('~');
        std::istringstream words(denied ? value.substr(1) : value);
        for (std::string word; words >> word;) {
            std::set<std::string> calls = word[0] == '@' ? expand(word) : std::set{word};
            for (const std::string& call : calls) {
                if (denied)
                    allowed.erase(call);
                else
                    allowed.insert(call);
            }
        }
    }
    return allowed;
}

// A whole agreeing call and a hang-up under strace: every system call the
// program makes is one the service's filter allows, so that the sandbox never
// turns a caller's run into an error. (Sanitizer builds make calls of their
// own, so the check runs in the plain build.)
TEST(Inetd, EverySystemCallOfACallIsOneTheServiceAllows)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own system calls are not the program's";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
    GTEST_SKIP() << "the sanitizers' own system calls are not the program's";
#endif
#endif
    std::set<std::string> allowed = calls_the_service_allows();
    ASSERT_GT(allowed.size(), 100u) << "systemd-analyze syscall-filter gave no list";
    Hub hub;
    std::string traces = hub.dir.file("trace").string();
    SocketActivator activator(hub.args(), {"/usr/bin/strace", "-f", "-ff", "-qq", "-o", traces});
    ASSERT_TRUE(activator.listening()) << activator.output();
    {
        DoorCall call(activator.call_options());
        ASSERT_TRUE(call.started()) << activator.output();
        answer_everything(call, 'Y');
        call.send("\r");
        ASSERT_TRUE(call.wait_exit().exited);
    }
    {
        DoorCall call(activator.call_options());
        ASSERT_TRUE(call.started()) << activator.output();
        ASSERT_TRUE(call.wait_for_text("Press Enter"));
        call.hang_up();
        ASSERT_TRUE(call.wait_exit().exited);
    }
    std::vector<std::string> lines = hub.log_lines();
    ASSERT_EQ(lines.size(), 2u) << read_file(hub.log);
    EXPECT_NE(lines[0].find(" outcome=saved"), std::string::npos) << lines[0];

    static const std::regex call_name(R"(^([a-z0-9_]+)\()");
    std::set<std::string> used;
    for (const auto& entry : std::filesystem::directory_iterator(hub.dir.path)) {
        if (!entry.path().filename().string().starts_with("trace.")) continue;
        std::istringstream trace(read_file(entry.path()));
        for (std::string line; std::getline(trace, line);) {
            std::smatch match;
            if (std::regex_search(line, match, call_name)) used.insert(match[1]);
        }
    }
    EXPECT_TRUE(used.contains("flock") && used.contains("getpeername")) << used.size();
    for (const std::string& call : used)
        EXPECT_TRUE(allowed.contains(call)) << call << " is not in the service's filter";
}

} // namespace
} // namespace e2e
