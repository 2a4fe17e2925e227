// The door at scale: many BBS callers at once on one machine, each on a
// loopback TCP socket of its own named in its own node's door32.sys, all
// writing into one --output folder and one --log. The clients answer telnet
// as a BBS client does and type the example answers. Figures only.
#include "bench.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int caller_counts[] = {32, 128};
constexpr int door_handle = 3; // the descriptor the socket is given in each door
constexpr double idle_window_seconds = 10.0;
constexpr int echo_rounds = 20;
constexpr int information_pauses = 5;
constexpr int answer_lines = 31; // the example answers: pauses, answers, the Y key
constexpr int first_name_line = 6;
constexpr int idle_deadline_ms = 60'000;
constexpr int exit_deadline_ms = 60'000;
// A wait with a longer limit than this is a wait for the caller (the
// session's limits are minutes; the closing screen's 30 s).
constexpr long long long_wait_ms = 10'000;
constexpr char ctrl_u = 0x15;

constexpr uint8_t iac = 255, dont = 254, do_ = 253, wont = 252, will = 251, sb = 250, se = 240;
constexpr uint8_t option_binary = 0, option_echo = 1, option_sga = 3, option_naws = 31;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// How a kind of BBS client answers the door's start-up probes: a cursor
// report for each report asked for, in order, and its device attributes.
struct ClientAnswers {
    const char* name;
    std::vector<std::string> reports;
    std::string attributes;
};

struct Caller {
    const ClientAnswers* answers = nullptr; // none: a report of 25;80 to every query
    size_t reports_given = 0;
    size_t scanned = 0; // how far received has been looked through for queries
    int node = 0;
    int client = -1;   // the BBS client's end
    int accepted = -1; // the door's end, kept to see what it has not read yet
    pid_t pid = -1;
    std::string node_dir;
    std::string received; // the door's data, telnet taken out
    std::string pending;  // an unfinished telnet command
    bool exited = false;
    int status = 0;
    long max_rss_kb = 0;
};

void send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
}

// The queries in what came since the last look, answered in order as the
// client's kind answers them; what came stays as it came.
void answer_as_client(Caller& caller, std::string& reply)
{
    constexpr std::string_view report_request = "\x1b[6n";
    constexpr std::string_view attributes_request = "\x1b[c";
    for (;;) {
        size_t report = caller.received.find(report_request, caller.scanned);
        size_t attributes = caller.received.find(attributes_request, caller.scanned);
        size_t at = std::min(report, attributes);
        if (at == std::string::npos) break;
        if (at == report) {
            const std::vector<std::string>& reports = caller.answers->reports;
            if (caller.reports_given < reports.size()) reply += reports[caller.reports_given];
            ++caller.reports_given;
            caller.scanned = at + report_request.size();
        } else {
            reply += caller.answers->attributes;
            caller.scanned = at + attributes_request.size();
        }
    }
    // A query may be cut in two by the reads: its start is looked at again.
    size_t escape = caller.received.rfind('\x1b');
    if (escape != std::string::npos && escape >= caller.scanned &&
        caller.received.size() - escape < report_request.size())
        caller.scanned = escape;
    else
        caller.scanned = std::max(caller.scanned, caller.received.size());
}

// The client side of telnet: agrees to BINARY, SGA and NAWS (sending 80x25)
// and to the door's ECHO, refuses the rest; data goes to received.
void take_door_bytes(Caller& caller, std::string_view bytes)
{
    std::string data = caller.pending + std::string(bytes);
    caller.pending.clear();
    std::string reply;
    size_t i = 0;
    while (i < data.size()) {
        auto byte = static_cast<uint8_t>(data[i]);
        if (byte != iac) {
            caller.received += data[i++];
            continue;
        }
        if (i + 1 >= data.size()) break;
        auto command = static_cast<uint8_t>(data[i + 1]);
        if (command == iac) {
            caller.received += data[i];
            i += 2;
            continue;
        }
        if (command == sb) {
            size_t end = data.find("\xff\xf0", i + 2);
            if (end == std::string::npos) break;
            i = end + 2;
            continue;
        }
        if (command >= will && command <= dont) {
            if (i + 2 >= data.size()) break;
            auto option = static_cast<uint8_t>(data[i + 2]);
            bool agree = option == option_binary || option == option_sga ||
                         (command <= do_ ? option == option_naws : option == option_echo);
            if (command == do_) reply += {char(iac), char(agree ? will : wont), char(option)};
            if (command == will) reply += {char(iac), char(agree ? do_ : dont), char(option)};
            if (command == do_ && option == option_naws)
                reply +=
                    {char(iac), char(sb), char(option_naws), 0, 80, 0, 25, char(iac), char(se)};
            i += 3;
            continue;
        }
        i += 2;
    }
    caller.pending = data.substr(i);
    if (caller.answers != nullptr) {
        answer_as_client(caller, reply);
    } else {
        // A size report request gets the window's size.
        for (std::string_view request : {"\x1b[6n", "\x1b[255n"}) {
            size_t at = caller.received.find(request);
            if (at == std::string::npos) continue;
            caller.received.erase(at, request.size());
            reply += "\x1b[25;80R";
        }
    }
    if (!reply.empty()) send_all(caller.client, reply);
}

// Reads whatever the door has sent, without waiting.
void drain(Caller& caller)
{
    char buffer[8192];
    for (;;) {
        ssize_t got = recv(caller.client, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) return;
        take_door_bytes(caller, std::string_view(buffer, static_cast<size_t>(got)));
    }
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether the door's main thread sleeps in poll for the caller: every byte
// sent has been read, and its poll has no limit or a long one.
bool door_idle(Caller& caller)
{
    drain(caller);
    int unread = 0;
    if (ioctl(caller.accepted, FIONREAD, &unread) != 0 || unread != 0) return false;
    std::string task =
        "/proc/" + std::to_string(caller.pid) + "/task/" + std::to_string(caller.pid);
    ProcessStats before = read_process_stats(caller.pid);
    std::istringstream fields(read_text(task + "/syscall"));
    std::string number, fds, count, timeout;
    if (!(fields >> number >> fds >> count >> timeout)) return false;
    if (number != "7") return false; // poll
    long long limit = static_cast<long long>(std::stoull(timeout, nullptr, 16));
    if (limit != 0xffffffffLL && limit != -1 && limit < long_wait_ms) return false;
    std::string stat = read_text(task + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S')
        return false;
    return read_process_stats(caller.pid).voluntary_switches == before.voluntary_switches;
}

void wait_all_idle(std::vector<Caller>& callers)
{
    auto start = Clock::now();
    for (Caller& caller : callers) {
        while (!door_idle(caller)) {
            if (seconds_since(start) * 1000 > idle_deadline_ms)
                throw std::runtime_error("door on node " + std::to_string(caller.node) +
                                         " did not come to a prompt");
            pollfd entry{caller.client, POLLIN, 0};
            poll(&entry, 1, 2);
        }
    }
}

std::vector<std::string> example_answers()
{
    std::vector<std::string> lines;
    std::istringstream text(read_text(ZOV_EXAMPLE_ANSWERS));
    std::string line;
    while (std::getline(text, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    if (lines.size() != answer_lines) throw std::runtime_error("unexpected example answers");
    return lines;
}

std::string caller_name(const Caller& caller)
{
    return "Caller" + std::to_string(caller.node);
}

void start_caller(Caller& caller, int listener, const std::string& binary, const std::string& root)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    caller.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(caller.client, reinterpret_cast<sockaddr*>(&address), length) != 0)
        throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
    caller.accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (caller.accepted < 0)
        throw std::runtime_error("accept: " + std::string(std::strerror(errno)));
    int on = 1;
    setsockopt(caller.client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    caller.node_dir = root + "/node" + std::to_string(caller.node);
    std::filesystem::create_directories(caller.node_dir);
    std::string drop = caller.node_dir + "/door32.sys";
    std::ofstream(drop) << "2\r\n"
                        << door_handle << "\r\n0\r\nbench\r\n1\r\n"
                        << caller_name(caller) << "\r\nc" << caller.node << "\r\n10\r\n60\r\n1\r\n"
                        << caller.node << "\r\n";
    std::vector<std::string> args = {binary,  "--door",           drop, "--output", root + "/out",
                                     "--log", root + "/calls.log"};
    caller.pid = fork();
    if (caller.pid < 0) throw std::runtime_error("fork failed");
    if (caller.pid == 0) {
        dup2(caller.accepted, door_handle);
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close_range(door_handle + 1, ~0U, 0);
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
}

void type_line(std::vector<Caller>& callers, const std::vector<std::string>& lines, int line)
{
    for (Caller& caller : callers) {
        std::string text = line == first_name_line ? caller_name(caller) : lines[line - 1];
        send_all(caller.client, line == answer_lines ? text : text + "\r");
    }
    wait_all_idle(callers);
}

struct Figures {
    double rss_mean_mb = 0, rss_max_mb = 0, pss_mean_mb = 0, peak_max_mb = 0;
    double idle_cpu_ms = 0;
    uint64_t idle_wakeups = 0;
    double echo_p50_us = 0, echo_p99_us = 0, echo_max_us = 0;
    int files_correct = 0, log_lines_saved = 0;
    double run_seconds = 0;
};

long pss_kb(pid_t pid)
{
    std::istringstream text(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string key;
    long value = 0;
    while (text >> key) {
        if (key == "Pss:" && text >> value) return value;
    }
    return 0;
}

// Every key goes to every caller in turn; each echo is timed from its own
// send to the first byte that comes back, looked for after every send too,
// so that the later sends do not count against the earlier callers.
std::vector<double> time_echoes(std::vector<Caller>& callers)
{
    std::vector<double> samples;
    for (int round = 0; round < echo_rounds; ++round) {
        std::vector<Clock::time_point> sent(callers.size());
        std::vector<bool> waiting(callers.size(), false);
        std::vector<pollfd> entries(callers.size());
        size_t left = 0;
        auto collect = [&](int timeout_ms) {
            for (size_t i = 0; i < callers.size(); ++i)
                entries[i] = pollfd{waiting[i] ? callers[i].client : -1, POLLIN, 0};
            if (poll(entries.data(), entries.size(), timeout_ms) <= 0) return;
            auto now = Clock::now();
            for (size_t i = 0; i < callers.size(); ++i) {
                if (!waiting[i] || (entries[i].revents & POLLIN) == 0) continue;
                drain(callers[i]);
                if (callers[i].received.empty()) continue;
                samples.push_back(std::chrono::duration<double, std::micro>(now - sent[i]).count());
                waiting[i] = false;
                --left;
            }
        };
        for (size_t i = 0; i < callers.size(); ++i) {
            drain(callers[i]);
            callers[i].received.clear();
            sent[i] = Clock::now();
            send_all(callers[i].client, std::string(1, static_cast<char>('a' + round % 26)));
            waiting[i] = true;
            ++left;
            collect(0);
        }
        auto start = Clock::now();
        while (left > 0 && seconds_since(start) < 30)
            collect(100);
        wait_all_idle(callers);
    }
    return samples;
}

double percentile_of(std::vector<double> values, double fraction)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))];
}

// The file of each caller, in the one folder of its node, and its log line.
void check_files(const std::string& root, std::vector<Caller>& callers, Figures& figures)
{
    for (Caller& caller : callers) {
        std::vector<std::filesystem::path> folders;
        for (const auto& entry : std::filesystem::directory_iterator(root + "/out")) {
            std::string name = entry.path().filename().string();
            if (name.ends_with("-node" + std::to_string(caller.node))) folders.push_back(entry);
        }
        if (folders.size() != 1) continue;
        std::string file = read_text((folders.front() / "ZOV-NET.APP").string());
        size_t lines = 0;
        for (size_t at = file.find("\r\n"); at != std::string::npos; at = file.find("\r\n", at + 2))
            ++lines;
        bool signer = file.find("I, " + caller_name(caller) + " ") != std::string::npos;
        if (lines == answer_lines && signer && file.ends_with("\r\n")) ++figures.files_correct;
    }
    std::istringstream log(read_text(root + "/calls.log"));
    std::string line;
    while (std::getline(log, line)) {
        if (line.find(" outcome=saved file=") != std::string::npos) ++figures.log_lines_saved;
    }
}

Figures run_callers(const std::string& binary, int count)
{
    char pattern[] = "/tmp/zov-door-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::string root = pattern;
    std::filesystem::create_directories(root + "/out");
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, count) != 0)
        throw std::runtime_error("listen: " + std::string(std::strerror(errno)));

    Figures figures;
    auto start = Clock::now();
    std::vector<Caller> callers(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        callers[static_cast<size_t>(i)].node = i + 1;
        start_caller(callers[static_cast<size_t>(i)], listener, binary, root);
    }
    close(listener);
    std::vector<std::string> lines = example_answers();
    wait_all_idle(callers);
    for (int line = 1; line <= information_pauses; ++line)
        type_line(callers, lines, line);

    // All at the first question: memory, then the cost of waiting.
    std::vector<ProcessStats> before;
    for (Caller& caller : callers) {
        ProcessStats stats = read_process_stats(caller.pid);
        double rss = stats.vm_rss_kb / 1024.0;
        figures.rss_mean_mb += rss / count;
        figures.rss_max_mb = std::max(figures.rss_max_mb, rss);
        figures.pss_mean_mb += pss_kb(caller.pid) / 1024.0 / count;
        before.push_back(stats);
    }
    struct timespec pause = {static_cast<time_t>(idle_window_seconds), 0};
    while (nanosleep(&pause, &pause) != 0) {
    }
    for (size_t i = 0; i < callers.size(); ++i) {
        ProcessStats after = read_process_stats(callers[i].pid);
        figures.idle_cpu_ms += static_cast<double>(after.cpu_ns - before[i].cpu_ns) / 1e6;
        figures.idle_wakeups += after.voluntary_switches - before[i].voluntary_switches;
    }

    std::vector<double> echoes = time_echoes(callers);
    figures.echo_p50_us = percentile_of(echoes, 0.50);
    figures.echo_p99_us = percentile_of(echoes, 0.99);
    figures.echo_max_us = percentile_of(echoes, 1.0);
    for (Caller& caller : callers)
        send_all(caller.client, std::string(1, ctrl_u));
    wait_all_idle(callers);
    for (int line = first_name_line; line <= answer_lines; ++line)
        type_line(callers, lines, line);
    // The closing screen waits for a key.
    for (Caller& caller : callers)
        send_all(caller.client, "\r");
    auto exit_start = Clock::now();
    for (Caller& caller : callers) {
        while (!caller.exited && seconds_since(exit_start) * 1000 < exit_deadline_ms) {
            drain(caller);
            rusage usage{};
            pid_t done = wait4(caller.pid, &caller.status, WNOHANG, &usage);
            if (done == caller.pid) {
                caller.exited = true;
                caller.max_rss_kb = usage.ru_maxrss;
                break;
            }
            pollfd entry{caller.client, POLLIN, 0};
            poll(&entry, 1, 5);
        }
        figures.peak_max_mb = std::max(figures.peak_max_mb, caller.max_rss_kb / 1024.0);
        close(caller.accepted);
        close(caller.client);
        if (!caller.exited) kill(caller.pid, SIGKILL), waitpid(caller.pid, nullptr, 0);
    }
    figures.run_seconds = seconds_since(start);
    check_files(root, callers, figures);
    std::filesystem::remove_all(root);
    return figures;
}

std::string fixed(double value, int digits)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// The clients of the second table, answering the probes as each does:
// the size, the scroll region (a home where it is honoured), the wrap at
// the last column, the UTF-8 character's column; then the attributes.
const ClientAnswers client_kinds[] = {
    {"SyncTERM (CTerm)",
     {"\x1b[25;80R", "\x1b[1;1R", "\x1b[1;80R", "\x1b[1;4R"},
     "\x1b[=67;84;101;114;109;1;316c"},
    {"fTelnet", {"\x1b[25;80R", "\x1b[5;5R", "\x1b[2;1R", "\x1b[1;4R"}, "\x1b[?50;86;84;88c"},
    {"UTF-8 terminal (xterm.js, telnet)",
     {"\x1b[25;80R", "\x1b[1;1R", "\x1b[1;80R", "\x1b[1;1R"},
     "\x1b[?1;2c"},
    {"a client that answers nothing", {}, ""},
};

constexpr int start_up_runs = 5;

struct ClientFigures {
    double start_up_ms = 0; // median: exec to the first frame's clear
    size_t bytes = 0;       // the whole run, telnet taken out
    size_t lines_scrolled = 0;
    size_t regions_set = 0;
    bool saved = false;
};

size_t occurrences(std::string_view text, std::string_view part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// One caller of the kind through the whole agreeing run, a line at a time:
// the time from its start to the first frame, and every byte it was sent.
ClientFigures run_one_client(const std::string& binary, const ClientAnswers& answers)
{
    char pattern[] = "/tmp/zov-door-client-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::string root = pattern;
    std::filesystem::create_directories(root + "/out");
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0)
        throw std::runtime_error("listen: " + std::string(std::strerror(errno)));
    std::vector<Caller> callers(1);
    Caller& caller = callers.front();
    caller.node = 1;
    caller.answers = &answers;
    auto start = Clock::now();
    start_caller(caller, listener, binary, root);
    close(listener);
    ClientFigures figures;
    constexpr std::string_view first_frame = "\x1b[2J";
    while (caller.received.find(first_frame) == std::string::npos) {
        if (seconds_since(start) * 1000 > idle_deadline_ms)
            throw std::runtime_error(std::string(answers.name) + ": no first frame");
        pollfd entry{caller.client, POLLIN, 0};
        poll(&entry, 1, 100);
        drain(caller);
    }
    figures.start_up_ms = seconds_since(start) * 1000;
    std::vector<std::string> lines = example_answers();
    wait_all_idle(callers);
    for (int line = 1; line <= answer_lines; ++line)
        type_line(callers, lines, line);
    send_all(caller.client, "\r");
    auto exit_start = Clock::now();
    while (!caller.exited && seconds_since(exit_start) * 1000 < exit_deadline_ms) {
        drain(caller);
        if (waitpid(caller.pid, &caller.status, WNOHANG) == caller.pid) caller.exited = true;
        pollfd entry{caller.client, POLLIN, 0};
        poll(&entry, 1, 5);
    }
    drain(caller);
    close(caller.accepted);
    close(caller.client);
    if (!caller.exited) kill(caller.pid, SIGKILL), waitpid(caller.pid, nullptr, 0);
    figures.bytes = caller.received.size();
    figures.lines_scrolled = occurrences(caller.received, "\n");
    figures.regions_set = occurrences(caller.received, "\x1b[1;24r");
    Figures files;
    check_files(root, callers, files);
    figures.saved = files.files_correct == 1;
    std::filesystem::remove_all(root);
    return figures;
}

constexpr double flood_seconds = 10.0;
constexpr int typing_interval_ms = 100; // ten keys a second, a fast typist's pace

struct FloodFigures {
    double rss_before_mb = 0; // at the first question, before the keys
    double rss_after_mb = 0;  // at the end of the keys
    double peak_mb = 0;       // VmHWM at the end of the keys
    double cpu_ms = 0;        // over the keys' seconds
    size_t bytes_sent = 0;
    double end_ms = 0; // SIGTERM to the process's end
};

// One caller at the first question who types a key every typing interval,
// or sends as fast as the connection takes, for the flood's seconds; then
// SIGTERM, timed to the end.
FloodFigures run_flooding_caller(const std::string& binary, bool flood)
{
    char pattern[] = "/tmp/zov-door-flood-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::string root = pattern;
    std::filesystem::create_directories(root + "/out");
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0)
        throw std::runtime_error("listen: " + std::string(std::strerror(errno)));
    std::vector<Caller> callers(1);
    Caller& caller = callers.front();
    caller.node = 1;
    start_caller(caller, listener, binary, root);
    close(listener);
    std::vector<std::string> lines = example_answers();
    wait_all_idle(callers);
    for (int line = 1; line <= information_pauses; ++line)
        type_line(callers, lines, line);

    FloodFigures figures;
    ProcessStats before = read_process_stats(caller.pid);
    figures.rss_before_mb = before.vm_rss_kb / 1024.0;
    const std::string keys(4096, 'a');
    auto start = Clock::now();
    auto next_key = start;
    while (seconds_since(start) < flood_seconds) {
        drain(caller);
        if (flood) {
            ssize_t sent =
                send(caller.client, keys.data(), keys.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) figures.bytes_sent += static_cast<size_t>(sent);
            pollfd entries[1] = {{caller.client, POLLIN | POLLOUT, 0}};
            poll(entries, 1, 1);
            continue;
        }
        if (Clock::now() >= next_key) {
            send_all(caller.client, "a");
            ++figures.bytes_sent;
            next_key += std::chrono::milliseconds(typing_interval_ms);
        }
        pollfd entry{caller.client, POLLIN, 0};
        poll(&entry, 1, 5);
    }
    ProcessStats after = read_process_stats(caller.pid);
    figures.rss_after_mb = after.vm_rss_kb / 1024.0;
    figures.peak_mb = after.vm_hwm_kb / 1024.0;
    figures.cpu_ms = static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e6;
    auto stop = Clock::now();
    kill(caller.pid, SIGTERM);
    while (waitpid(caller.pid, &caller.status, WNOHANG) != caller.pid) {
        if (seconds_since(stop) * 1000 > exit_deadline_ms) {
            kill(caller.pid, SIGKILL);
            waitpid(caller.pid, nullptr, 0);
            break;
        }
        drain(caller);
        if (flood) send(caller.client, keys.data(), keys.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        pollfd entry{caller.client, POLLIN, 0};
        poll(&entry, 1, 1);
    }
    figures.end_ms = seconds_since(stop) * 1000;
    close(caller.accepted);
    close(caller.client);
    std::filesystem::remove_all(root);
    return figures;
}

} // namespace

void benchmark_door_flood(const std::string& binary)
{
    std::printf("\nDoor caller who floods: one caller at the first question for %.0f s, typing a "
                "key every %d ms or sending as fast as the connection takes, then SIGTERM\n\n",
                flood_seconds, typing_interval_ms);
    std::printf("| caller | bytes sent | RSS before / after (MB) | peak RSS (MB) | CPU ms over the "
                "%.0f s | SIGTERM to the end (ms) |\n",
                flood_seconds);
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    for (bool flood : {false, true}) {
        FloodFigures f = run_flooding_caller(binary, flood);
        std::printf("| %s | %zu | %s / %s | %s | %s | %s |\n", flood ? "floods" : "types",
                    f.bytes_sent, fixed(f.rss_before_mb, 2).c_str(),
                    fixed(f.rss_after_mb, 2).c_str(), fixed(f.peak_mb, 2).c_str(),
                    fixed(f.cpu_ms, 0).c_str(), fixed(f.end_ms, 1).c_str());
        std::fflush(stdout);
    }
}

void benchmark_door_clients(const std::string& binary)
{
    std::printf("\nDoor clients: one caller of each kind, answering the start-up probes as "
                "it does, through the whole agreeing run at 80x25 a line at a time; start-up "
                "is from the door's start to its first frame (the median of %d runs)\n\n",
                start_up_runs);
    std::printf("| client | start-up to the first frame (ms) | bytes, whole run | x SyncTERM | "
                "lines scrolled | scroll regions set | bytes more than SyncTERM per line "
                "scrolled | file saved |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---|\n");
    double reference = 0;
    for (const ClientAnswers& answers : client_kinds) {
        std::vector<double> start_ups;
        ClientFigures first;
        for (int run = 0; run < start_up_runs; ++run) {
            ClientFigures figures = run_one_client(binary, answers);
            if (run == 0) first = figures;
            start_ups.push_back(figures.start_up_ms);
        }
        if (reference == 0) reference = static_cast<double>(first.bytes);
        double extra = first.lines_scrolled == 0 ? 0
                                                 : (static_cast<double>(first.bytes) - reference) /
                                                       static_cast<double>(first.lines_scrolled);
        std::printf("| %s | %s | %zu | %s | %zu | %zu | %s | %s |\n", answers.name,
                    fixed(percentile_of(start_ups, 0.5), 1).c_str(), first.bytes,
                    fixed(static_cast<double>(first.bytes) / reference, 2).c_str(),
                    first.lines_scrolled, first.regions_set, fixed(extra, 1).c_str(),
                    first.saved ? "yes" : "no");
        std::fflush(stdout);
    }
}

void benchmark_door(const std::string& binary)
{
    std::printf("\nDoor callers at once: each on its own loopback socket and node, the example "
                "answers typed by every caller, %d keys each (sent to one caller after the "
                "other) timed to their echo while all type, "
                "%.0f s of waiting at the first question\n\n",
                echo_rounds, idle_window_seconds);
    std::printf("| callers | RSS per caller at a prompt, mean / max (MB) | PSS per caller (MB) | "
                "peak RSS, largest (MB) | waiting %.0f s: CPU ms, all callers | waiting: "
                "wake-ups, all callers | key to echo p50 / p99 / max (us) | files correct, each "
                "in its own folder | log lines saved | whole run (s) |\n",
                idle_window_seconds);
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (int count : caller_counts) {
        Figures f = run_callers(binary, count);
        std::printf("| %d | %s / %s | %s | %s | %s | %llu | %s / %s / %s | %d of %d | %d | %s |\n",
                    count, fixed(f.rss_mean_mb, 2).c_str(), fixed(f.rss_max_mb, 2).c_str(),
                    fixed(f.pss_mean_mb, 2).c_str(), fixed(f.peak_max_mb, 2).c_str(),
                    fixed(f.idle_cpu_ms, 2).c_str(),
                    static_cast<unsigned long long>(f.idle_wakeups),
                    fixed(f.echo_p50_us, 0).c_str(), fixed(f.echo_p99_us, 0).c_str(),
                    fixed(f.echo_max_us, 0).c_str(), f.files_correct, count, f.log_lines_saved,
                    fixed(f.run_seconds, 1).c_str());
        std::fflush(stdout);
    }
}
