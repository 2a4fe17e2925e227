// A web caller end to end: xterm.js in Debian's headless Chromium, driven
// over the DevTools protocol (tests/web/web_caller.mjs), connected through
// Debian's websockify to a loopback listener that runs the door with the
// caller on standard I/O, as a BBS's WebSocket front does. A whole agreeing
// run is typed through the browser's key events, in plain ASCII and in
// UTF-8 with accented names; at every pause xterm.js's buffer must hold the
// program's screen model cell for cell, colours included, and the file
// must be the golden one (the accented names as their PC codes).
#include "door_call.h"
#include "host/host_internal.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string chromium = "/usr/bin/chromium";
const std::string websockify = "/usr/bin/websockify";
const std::string node = "/usr/bin/node";
const std::string web_modules = ZOV_SOURCE_DIR "/build-web/node_modules";
const std::string web_caller = ZOV_SOURCE_DIR "/tests/web/web_caller.mjs";
const std::string golden_application = ZOV_GOLDEN_DIR "/application_file/realistic.app";
constexpr Deadline screen_deadline = 15s;
constexpr int background_bits = 0x70;

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What of the web caller is missing, or an empty text.
std::string missing_parts()
{
    std::string missing;
    for (const std::string& program : {chromium, websockify, node})
        if (access(program.c_str(), X_OK) != 0) missing += " " + program;
    for (const char* module : {"/puppeteer-core/package.json", "/@xterm/xterm/lib/xterm.js"})
        if (access((web_modules + module).c_str(), R_OK) != 0)
            missing += " " + web_modules + module;
    return missing;
}

// A loopback port nobody listens on now, for websockify to take.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// Starts a program with the descriptors given as its 0, 1 and 2 (-1: /dev/null).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            int in, int out, int err, const std::string& cwd = {})
{
    std::vector<char*> arguments = exec_arguments(argv);
    std::vector<char*> variables;
    for (const std::string& variable : environment)
        variables.push_back(const_cast<char*>(variable.c_str()));
    variables.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    int null = open("/dev/null", O_RDWR);
    int wanted[3] = {in < 0 ? null : in, out < 0 ? null : out, err < 0 ? null : err};
    int copies[3];
    for (int index = 0; index < 3; ++index)
        copies[index] = fcntl(wanted[index], F_DUPFD, 10);
    for (int index = 0; index < 3; ++index)
        if (copies[index] < 0 || dup2(copies[index], index) < 0) _exit(127);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(arguments[0], arguments.data(), variables.data());
    _exit(127);
}

// The browser side: the driver script, spoken to a line at a time.
class WebCaller {
  public:
    explicit WebCaller(int ws_port)
    {
        int to_child[2];
        int from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
        std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=/tmp"};
        pid_ = spawn({node, web_caller, chromium, web_modules, std::to_string(ws_port)},
                     environment, to_child[0], from_child[1], -1);
        close(to_child[0]);
        close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
    }
    ~WebCaller()
    {
        if (in_ >= 0) {
            command("quit", 10s);
            close(in_);
        }
        if (out_ >= 0) close(out_);
        if (pid_ > 0 && wait_for_exit(pid_, 10s) == -1) {
            kill(pid_, SIGKILL);
            wait_for_exit(pid_, 10s);
        }
    }
    WebCaller(const WebCaller&) = delete;
    WebCaller& operator=(const WebCaller&) = delete;

    // The next line the driver says, or "" at the deadline.
    std::string line(Deadline deadline)
    {
        auto end = Clock::now() + deadline;
        for (;;) {
            size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string text = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return text;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return "";
            pollfd entry{out_, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[65536];
            ssize_t got = read(out_, chunk, sizeof chunk);
            if (got <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }
    std::string command(const std::string& text, Deadline deadline = screen_deadline)
    {
        std::string with_end = text + "\n";
        if (write(in_, with_end.data(), with_end.size()) != static_cast<ssize_t>(with_end.size()))
            return "";
        return line(deadline);
    }
    bool type(const std::string& text)
    {
        std::string quoted = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        return command("text " + quoted + "\"") == "ok";
    }
    bool press(const std::string& key) { return command("key " + key) == "ok"; }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// xterm.js's screen: the cursor, and each cell's code point and PC attribute.
struct WebScreen {
    int cursor_row = 0;
    int cursor_column = 0;
    std::vector<std::pair<char32_t, int>> cells;
};

std::optional<WebScreen> parse_screen(const std::string& reply)
{
    std::istringstream fields(reply);
    std::string word;
    std::string cursor;
    if (!(fields >> word >> cursor) || word != "screen") return std::nullopt;
    WebScreen screen;
    if (std::sscanf(cursor.c_str(), "%d,%d", &screen.cursor_row, &screen.cursor_column) != 2)
        return std::nullopt;
    std::string cell;
    while (fields >> cell) {
        unsigned code = 0;
        unsigned attribute = 0;
        if (std::sscanf(cell.c_str(), "%x:%x", &code, &attribute) != 2) return std::nullopt;
        screen.cells.emplace_back(static_cast<char32_t>(code), static_cast<int>(attribute));
    }
    if (screen.cells.size() != static_cast<size_t>(oracle_rows * oracle_columns))
        return std::nullopt;
    return screen;
}

// The first few cells where xterm.js does not show the model, or "".
std::string differences(const OracleFrame& model, const WebScreen& screen, GlyphSet glyphs)
{
    std::string text;
    int shown = 0;
    for (int row = 0; row < oracle_rows; ++row)
        for (int column = 0; column < oracle_columns; ++column) {
            std::string_view bytes = glyph_bytes(model.characters[row][column], glyphs);
            char32_t expected =
                bytes.size() == 1 ? static_cast<uint8_t>(bytes[0]) : decode_utf8(bytes).code_point;
            auto [character, attribute] =
                screen.cells[static_cast<size_t>(row * oracle_columns + column)];
            int wanted = model.attributes[row][column];
            // A blank shows only its background: an erase leaves the
            // foreground at the terminal's default.
            if (expected == ' ' && character == ' ') {
                attribute &= background_bits;
                wanted &= background_bits;
            }
            if (character == expected && attribute == wanted) continue;
            if (shown++ < 8)
                text += "row " + std::to_string(row + 1) + " column " + std::to_string(column + 1) +
                        ": model " + std::to_string(expected) + "/" + std::to_string(wanted) +
                        ", xterm.js " + std::to_string(character) + "/" +
                        std::to_string(attribute) + "\n";
        }
    return text;
}

// Bytes waiting in the door's socket: unread by the door, or unsent.
bool socket_quiet(int fd)
{
    int unread = 0;
    int unsent = 0;
    return ioctl(fd, FIONREAD, &unread) == 0 && ioctl(fd, SIOCOUTQ, &unsent) == 0 && unread == 0 &&
           unsent == 0;
}

// One whole call from the browser: the drop file's graphics mode, the
// glyphs the door is to send for it, the answers typed in place of the
// example's first three, and how they are stored.
struct WebRun {
    const char* name;
    const char* graphics;          // DOOR.SYS's GR (ANSI) or NG (plain ASCII)
    std::vector<std::string> args; // after --door PATH
    GlyphSet glyphs;
    std::vector<std::string>
        names; // typed for lines 6-8 (first, last name, alias); empty: as they are
    std::vector<std::string> stored; // the same as the PC codes they are stored as
};

void web_call(const WebRun& run)
{
    Oracle oracle;
    SessionOptions oracle_options = oracle.options({});
    TempDir node_dir;
    // DOOR.SYS on COM1:: the caller on standard I/O, as a WebSocket front
    // that has done the telnet part puts it.
    std::string drop = door_sys();
    drop.replace(drop.find("\r\nGR\r\n"), 6, std::string("\r\n") + run.graphics + "\r\n");
    node_dir.write("DOOR.SYS", drop);

    LoopbackListener listener;
    ASSERT_TRUE(listener.listening());
    int ws_port = free_port();
    ASSERT_GT(ws_port, 0);
    pid_t bridge = spawn({websockify, "127.0.0.1:" + std::to_string(ws_port),
                          "127.0.0.1:" + std::to_string(listener.port())},
                         {"PATH=/usr/bin:/bin", "HOME=/tmp"}, -1, -1, -1);
    ASSERT_GT(bridge, 0);
    // websockify listens once it has started; the browser is started when
    // the port answers.
    bool bridge_up = false;
    for (auto end = Clock::now() + 10s; Clock::now() < end && !bridge_up;) {
        int probe = connect_loopback(ws_port);
        bridge_up = probe >= 0;
        if (probe >= 0) close(probe);
        if (!bridge_up) poll(nullptr, 0, 20);
    }
    ASSERT_TRUE(bridge_up) << "websockify did not listen on " << ws_port;

    WebCaller browser(ws_port);
    int door_socket = listener.accept_one(20s);
    ASSERT_GE(door_socket, 0) << browser.line(1s);
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=/tmp", "LANG=C.UTF-8",
                                            std::string(oracle_file_variable) + "=" +
                                                oracle_options.env[oracle_file_variable]};
    std::vector<std::string> argv = {oracle_options.binary, "--door",
                                     node_dir.file("DOOR.SYS").string()};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    pid_t program = spawn(argv, environment, door_socket, door_socket, -1, node_dir.path.string());
    ASSERT_GT(program, 0);
    ASSERT_EQ(browser.line(30s), "ready");

    // The door idle at a key, everything it sent taken by the bridge, and
    // xterm.js showing the model; the last differences when it never does.
    auto screen_matches = [&](std::string& last) {
        for (auto end = Clock::now() + screen_deadline; Clock::now() < end;) {
            if (!(socket_quiet(door_socket) && all_threads_asleep(program))) {
                poll(nullptr, 0, 10);
                continue;
            }
            std::optional<OracleFrame> model = oracle.frame();
            std::optional<WebScreen> screen = parse_screen(browser.command("screen"));
            if (!model || !screen) {
                last = "no model frame or no screen from the browser";
                continue;
            }
            last = differences(*model, *screen, run.glyphs);
            // Where the editor shows its cursor, xterm.js has it.
            if (last.empty() && model->cursor_visible &&
                (screen->cursor_row != model->shown_row ||
                 screen->cursor_column != model->shown_column))
                last = "cursor: model " + std::to_string(model->shown_row) + "," +
                       std::to_string(model->shown_column) + ", xterm.js " +
                       std::to_string(screen->cursor_row) + "," +
                       std::to_string(screen->cursor_column) + "\n";
            if (last.empty()) return true;
            poll(nullptr, 0, 20);
        }
        return false;
    };

    const int first_name_line = information_screen_pauses + 1;
    std::istringstream answers(file_text(ZOV_SOURCE_DIR "/doc/example-answers.txt"));
    std::string expected = file_text(golden_application);
    int pauses = 0;
    int number = 0;
    for (std::string line; std::getline(answers, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            // A pause: the screen before the key that passes it.
            std::string last;
            EXPECT_TRUE(screen_matches(last)) << "pause " << pauses + 1 << ":\n" << last;
            ++pauses;
            ASSERT_TRUE(browser.press("Enter"));
            continue;
        }
        size_t name = static_cast<size_t>(number - first_name_line);
        if (name < run.names.size()) {
            // The name is in the letter at the top of the file too.
            for (size_t at = expected.find(line); at != std::string::npos;
                 at = expected.find(line, at + run.stored[name].size()))
                expected.replace(at, line.size(), run.stored[name]);
            line = run.names[name];
        }
        ASSERT_TRUE(browser.type(line)) << line;
        if (line != "Y") {
            ASSERT_TRUE(browser.press("Enter"));
        }
    }
    EXPECT_EQ(pauses, information_screen_pauses + 4);
    std::string last;
    EXPECT_TRUE(screen_matches(last)) << "the completed screen:\n" << last;
    ASSERT_TRUE(oracle.model_contains("Application Form Completed"));
    ASSERT_TRUE(browser.press("Space")); // the closing screen stays for a key
    int status = wait_for_exit(program, 15s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(node_dir.read("ZOV-NET.APP"), expected);
    close(door_socket);
    kill(bridge, SIGTERM);
    wait_for_exit(bridge, 10s);
}

TEST(WebCaller, WholeRunTypedInXtermJsShowsTheModelAtEveryPause)
{
    std::string missing = missing_parts();
    if (!missing.empty())
        GTEST_SKIP() << "the web caller needs" << missing << " (scripts/deps.sh installs them)";
    const WebRun runs[] = {
        {"plain ASCII (no graphics)", "NG", {}, GlyphSet::ascii, {}, {}},
        // xterm.js is a UTF-8 terminal, which the door finds at the start:
        // the PC's glyphs go as UTF-8, and the accented names typed are
        // stored as the PC's codes.
        {"ANSI in UTF-8, accented names typed",
         "GR",
         {},
         GlyphSet::utf8,
         {"Ren\u00e9e", "M\u00fcller", "Se\u00f1or Stra\u00dfe"},
         {"Ren\x82"
          "e",
          "M\x81ller",
          "Se\xa4or Stra\xe1"
          "e"}},
    };
    for (const WebRun& run : runs) {
        SCOPED_TRACE(run.name);
        web_call(run);
    }
}

} // namespace
} // namespace e2e
