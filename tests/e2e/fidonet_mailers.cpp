// A hub and a coordinator binkd on loopback and the coordinator's crashmail;
// see fidonet.h.
#include "cterm.h"
#include "fidonet.h"
#include "whole_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace e2e {

namespace {

namespace fs = std::filesystem;

constexpr char binkd_path[] = "/usr/sbin/binkd";
constexpr char crashmail_path[] = "/usr/bin/crashmail";
// binkp's domain name for the outbound; binkd needs one.
constexpr char domain[] = "fidonet";
// A session on loopback takes a fraction of a second; these bound a hung one.
constexpr Deadline call_deadline = 10s;
constexpr Deadline session_deadline = 20s;
constexpr Deadline toss_deadline = 20s;

int left_ms(Clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Starts argv in a process group of its own with the descriptors given as
// 0, 1 and 2 and a fixed small environment; every other descriptor of the
// test is close-on-exec.
pid_t start_process(const std::vector<std::string>& argv, int in, int out, int err)
{
    std::vector<char*> arguments = exec_arguments(argv);
    char path[] = "PATH=/usr/sbin:/usr/bin:/bin";
    char lang[] = "LANG=C";
    char tz[] = "TZ=UTC";
    char* environment[] = {path, lang, tz, nullptr};
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: only async-signal-safe calls until exec.
    setpgid(0, 0);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    execve(arguments[0], arguments.data(), environment);
    _exit(127);
}

// Waits for the process until the deadline; one still running then is
// killed with its group. Its wait status, or -1 when it had to be killed.
int finish_process(pid_t pid, Clock::time_point end)
{
    int status = wait_for_exit(pid, Deadline(left_ms(end)));
    if (status >= 0) return status;
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

std::string describe_status(int status)
{
    if (status < 0) return "did not end in time";
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

int open_log(const fs::path& path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

std::string quoted(const fs::path& path)
{
    return "\"" + path.string() + "\"";
}

void write_text(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// binkd's outbound for the zone of the node address, and its own address.
std::string binkd_common(const fs::path& home, const fs::path& outbound, const FtnAddress& self)
{
    std::ostringstream text;
    text << "domain " << domain << " " << outbound.string() << " " << self.zone << "\n"
         << "address " << address_text(self) << "@" << domain << "\n"
         << "sysname \"ZOV-Net test node\"\nsysop \"Test SysOp\"\nlocation \"Loopback\"\n"
         << "nodeinfo 115200,TCP,BINKP\n"
         << "log " << (home / "binkd.log").string() << "\nloglevel 5\nconlog 0\n";
    return text.str();
}

bool is_packet_left_behind(const std::string& name)
{
    return name.find(".pkt") != std::string::npos || name.find(".bad") != std::string::npos;
}

} // namespace

DirectoryFiles files_under(const fs::path& directory)
{
    DirectoryFiles files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(directory, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file())
            files[fs::relative(it->path(), directory).string()] = read_whole_file(it->path());
    }
    return files;
}

Mailers::Mailers(MailerOptions options) : options_(std::move(options))
{
    for (const char* directory :
         {"hub", "hub/outbound", "hub/inbound", "coordinator", "coordinator/outbound",
          "coordinator/inbound", "coordinator/insecure", "coordinator/partial",
          "coordinator/netmail", "coordinator/bad", "coordinator/work", "scratch"})
        fs::create_directory(root_.path / directory);
    write_configuration();
}

void Mailers::write_configuration() const
{
    FtnAddress coordinator = parse_address(options_.coordinator).value();
    fs::path home = root_.path / "coordinator";
    std::ostringstream binkd;
    binkd << binkd_common(home, home / "outbound", coordinator) << "inbound "
          << (home / "inbound").string() << "\n"
          << "inbound-nonsecure " << (home / "insecure").string() << "\n"
          << "temp-inbound " << (home / "partial").string() << "\n"
          << "node " << options_.hub << "@" << domain << " - " << options_.session_password << "\n";
    write_text(home / "binkd.cfg", binkd.str());

    // The tosser checks each packet's password and that it is addressed to
    // the coordinator; netmail to the coordinator is kept in a *.msg area.
    std::ostringstream prefs;
    prefs << "SYSOP \"Jory Halvern\"\n"
          << "LOGFILE " << quoted(home / "crashmail.log") << "\nLOGLEVEL 5\n"
          << "DUPEFILE " << quoted(home / "dupes") << " 1000\nDUPEMODE BAD\n"
          << "DEFAULTZONE " << coordinator.zone << "\n"
          << "INBOUND " << quoted(home / "inbound") << "\n"
          << "OUTBOUND " << quoted(home / "outbound") << "\n"
          << "TEMPDIR " << quoted(home / "work") << "\n"
          << "CREATEPKTDIR " << quoted(home / "work") << "\n"
          << "PACKETDIR " << quoted(home / "outbound") << "\n"
          << "STATSFILE " << quoted(home / "crashmail.stats") << "\n"
          << "CHECKPKTDEST\nNOROUTE\n"
          << "AKA " << options_.coordinator << "\nDOMAIN \"" << domain << "\"\n"
          << "NODE " << options_.hub << " \"\" \"" << options_.packet_password << "\"\n"
          << "NETMAIL \"NETMAIL\" " << options_.coordinator << " MSG " << quoted(home / "netmail")
          << "\n"
          << "AREA \"BAD\" " << options_.coordinator << " MSG " << quoted(home / "bad") << "\n";
    write_text(home / "crashmail.prefs", prefs.str());
}

DirectoryFiles Mailers::outbound_mail() const
{
    DirectoryFiles mail;
    for (const auto& zone : fs::directory_iterator(root_.path / "hub")) {
        if (!zone.path().filename().string().starts_with("outbound")) continue;
        for (const auto& [name, bytes] : files_under(zone.path())) {
            fs::path path = zone.path() / name;
            std::string extension = path.extension().string();
            if (extension.size() != 4 || path.stem().string().size() != 8) continue;
            if (extension.substr(2) == "ut") mail[path.string()] = bytes;
            if (extension.substr(2) != "lo") continue;
            std::istringstream lines(bytes);
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty() && std::string_view("^#~").find(line[0]) != std::string::npos)
                    line.erase(0, 1);
                if (!line.empty()) mail[line] = read_whole_file(line);
            }
        }
    }
    return mail;
}

void Mailers::deliver(const std::vector<std::string>& packets) const
{
    int number = 0;
    for (const std::string& packet : packets) {
        char name[16];
        snprintf(name, sizeof name, "%08x.pkt", ++number);
        write_text(secure_inbound() / name, packet);
    }
}

bool Mailers::poll()
{
    FtnAddress hub = parse_address(options_.hub).value();
    fs::path home = root_.path / "hub";
    LoopbackListener listener;
    if (!listener.listening()) {
        failure_ = "no loopback listener";
        return false;
    }
    std::ostringstream binkd;
    binkd << binkd_common(home, outbound(), hub) << "inbound " << (home / "inbound").string()
          << "\n"
          << "inbound-nonsecure " << (home / "inbound").string() << "\n"
          << "node " << options_.coordinator << "@" << domain << " 127.0.0.1:" << listener.port()
          << " " << options_.session_password << "\n";
    write_text(home / "binkd.cfg", binkd.str());

    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int hub_log = open_log(home / "console.log");
    int coordinator_log = open_log(root_.path / "coordinator" / "console.log");
    auto end = Clock::now() + session_deadline;
    // The hub polls once and ends when its queue is empty.
    pid_t caller =
        start_process({binkd_path, "-p", "-P", options_.coordinator, (home / "binkd.cfg").string()},
                      null_fd, hub_log, hub_log);
    // The coordinator answers the one call as inetd would start it.
    int accepted = listener.accept_one(call_deadline);
    pid_t answerer = -1;
    if (accepted >= 0) {
        answerer =
            start_process({binkd_path, "-i", (root_.path / "coordinator" / "binkd.cfg").string()},
                          accepted, accepted, coordinator_log);
        close(accepted);
    }
    int caller_status = finish_process(caller, end);
    int answerer_status = answerer > 0 ? finish_process(answerer, end) : -1;
    for (int fd : {null_fd, hub_log, coordinator_log})
        close(fd);
    bool ok = answerer > 0 && caller_status == 0 && answerer_status == 0;
    if (!ok)
        failure_ = "poll: hub binkd " + describe_status(caller_status) + ", coordinator binkd " +
                   (answerer > 0 ? describe_status(answerer_status) : "never called");
    return ok;
}

bool Mailers::toss()
{
    fs::path home = root_.path / "coordinator";
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int log = open_log(home / "console.log");
    pid_t tosser =
        start_process({crashmail_path, "SETTINGS", (home / "crashmail.prefs").string(), "TOSS"},
                      null_fd, log, log);
    int status = finish_process(tosser, Clock::now() + toss_deadline);
    close(null_fd);
    close(log);
    if (status != 0) {
        failure_ = "toss: crashmail " + describe_status(status);
        return false;
    }
    for (const auto& [name, bytes] : files_under(secure_inbound())) {
        if (is_packet_left_behind(name)) {
            failure_ = "toss: crashmail left " + name + " in the inbound";
            return false;
        }
    }
    if (!files_under(home / "bad").empty()) {
        failure_ = "toss: crashmail put messages into the BAD area";
        return false;
    }
    return true;
}

std::vector<StoredMessage> Mailers::netmail() const
{
    std::vector<std::pair<int, fs::path>> numbered;
    for (const auto& entry : fs::directory_iterator(netmail_area())) {
        if (entry.path().extension() != ".msg") continue;
        numbered.emplace_back(std::stoi(entry.path().stem().string()), entry.path());
    }
    std::sort(numbered.begin(), numbered.end());
    std::vector<StoredMessage> messages;
    for (const auto& [number, path] : numbered) {
        std::string error;
        std::optional<StoredMessage> message = read_stored_message(read_whole_file(path), error);
        if (!message) {
            ADD_FAILURE() << path << ": " << error;
            continue;
        }
        messages.push_back(std::move(*message));
    }
    return messages;
}

std::string Mailers::report() const
{
    std::string text = failure_ + "\n";
    for (const char* log : {"hub/binkd.log", "hub/console.log", "coordinator/binkd.log",
                            "coordinator/console.log", "coordinator/crashmail.log"}) {
        std::string content = read_whole_file(root_.path / log);
        if (!content.empty()) text += std::string("--- ") + log + "\n" + content;
    }
    return text;
}

} // namespace e2e
