// A door caller's input end to end over loopback TCP, as a hostile caller
// sends it: a flood of keys at the first key wait or from the first byte
// of the call (while the door waits for its query replies). The door's
// memory stays that of a caller who types, the flood is held back by the
// connection, and signals and the call's time limit end it promptly.
#include "door_call.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace e2e {
namespace {

using namespace std::chrono_literals;

// What a flood may add to the memory of a caller who types. The address
// sanitizer's allocator keeps a cache per size of block, which the flood's
// reads and the full type-ahead's blocks add to once; without the bound the
// same flood grows the program by about 100 MB a second either way.
#if defined(__SANITIZE_ADDRESS__)
#define ZOV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOV_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef ZOV_ADDRESS_SANITIZER
constexpr long flood_allowance_kb = 8 * 1024;
#else
constexpr long flood_allowance_kb = 2 * 1024;
#endif
// How long each flood runs before the call is ended.
constexpr Deadline flood_length = 3s;
// A signal or the time limit acts within this during a flood.
constexpr Deadline prompt_end = 2s;

long resident_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("VmRSS:")) continue;
        return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Whether the process has ended (and waits to be reaped).
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t name_end = text.rfind(')');
    return name_end == std::string::npos || text.compare(name_end + 1, 3, " Z ") == 0;
}

// The address sanitizer keeps freed memory from reuse for a while, which a
// flood's churn would show as growth: the program under test reuses it at
// once, as it does without the sanitizer.
void reuse_freed_memory_at_once()
{
    const char* options = std::getenv("ASAN_OPTIONS");
    std::string value = options != nullptr ? options : "";
    if (!value.empty()) value += ':';
    value += "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    setenv("ASAN_OPTIONS", value.c_str(), 1);
}

DoorCallOptions call_options(int minutes_left = 60)
{
    DoorCallOptions options;
    options.drop_file_name = "door32.sys";
    std::string drop = door32_sys(door_handle);
    size_t minutes = drop.find("\r\n60\r\n");
    drop.replace(minutes, 6, "\r\n" + std::to_string(minutes_left) + "\r\n");
    options.drop_content = drop;
    return options;
}

// The memory of a caller who has typed up to the title's pause.
long typing_caller_kb()
{
    DoorCall call(call_options());
    if (!call.wait_for_text("Press Enter To Continue!") || !call.wait_until_idle()) return -1;
    return resident_kb(call.program());
}

enum class FloodStart { first_key_wait, first_byte };
enum class FloodEnd { sigterm, sighup, time_left };

struct FloodCase {
    const char* name;
    FloodStart start;
    FloodEnd end;
    int status; // as a shell shows it
};

// The time-left limit's own status.
constexpr int time_out_status = 3;

constexpr FloodCase flood_cases[] = {
    {"AtTheTitleThenSIGTERM", FloodStart::first_key_wait, FloodEnd::sigterm, 128 + SIGTERM},
    {"FromTheFirstByteThenSIGHUP", FloodStart::first_byte, FloodEnd::sighup, 128 + SIGHUP},
    {"FromTheFirstByteWithNoTimeLeft", FloodStart::first_byte, FloodEnd::time_left,
     time_out_status},
};

class DoorFlood : public testing::TestWithParam<FloodCase> {};

TEST_P(DoorFlood, MemoryStaysACallersAndTheEndComesPromptly)
{
    reuse_freed_memory_at_once();
    const FloodCase& flood = GetParam();
    long typing_kb = typing_caller_kb();
    ASSERT_GT(typing_kb, 0);

    DoorCall call(call_options(flood.end == FloodEnd::time_left ? 0 : 60));
    ASSERT_TRUE(call.started());
    if (flood.start == FloodStart::first_key_wait) {
        ASSERT_TRUE(call.wait_for_text("Press Enter To Continue!"));
    }
    const std::string keys(4096, 'a');
    long most_kb = 0;
    size_t sent = 0;
    // With no time left the call ends itself a few seconds in.
    Deadline length = flood.end == FloodEnd::time_left ? 30s : flood_length;
    auto flood_end = Clock::now() + length;
    auto flood_for = [&](Clock::time_point until) {
        while (Clock::now() < until && call.pump(0ms) && !ended(call.program())) {
            size_t taken = call.send_now(keys);
            sent += taken;
            if (taken == 0) call.pump(1ms);
            most_kb = std::max(most_kb, resident_kb(call.program()));
        }
    };
    auto flood_start = Clock::now();
    flood_for(flood_end);
    if (flood.end == FloodEnd::time_left) {
        // The notice's few seconds, and the prompt end after them.
        EXPECT_LT(Clock::now() - flood_start, 10s);
    } else {
        kill(call.program(), flood.end == FloodEnd::sigterm ? SIGTERM : SIGHUP);
        flood_for(Clock::now() + prompt_end);
    }
    ExitStatus status = call.wait_exit(prompt_end);
    ASSERT_TRUE(status.exited) << "still running " << prompt_end.count() << " ms after the end";
    EXPECT_EQ(status.shell_status(), flood.status) << status.describe();
    EXPECT_GT(sent, 0u);
    EXPECT_LE(most_kb, typing_kb + flood_allowance_kb)
        << sent << " bytes sent; a typing caller has " << typing_kb << " kB";
}

INSTANTIATE_TEST_SUITE_P(Floods, DoorFlood, testing::ValuesIn(flood_cases),
                         [](const testing::TestParamInfo<FloodCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// Every answer and the final Y in one packet, then a half-close at once:
// the keys that came before the end are used first, so the application is
// saved and logged; the end is the hang-up's, acted on at the closing
// screen's key wait, which no key can end any more.
TEST(DoorHalfClose, KeysBeforeTheEndAreUsedFirst)
{
    struct Case {
        const char* name;
        bool at_first_byte; // sent before the door's start-up round is answered
    };
    constexpr Case cases[] = {{"at the title", false}, {"from the first byte", true}};
    std::string everything;
    for (const std::string& line : example_answers())
        everything += line + "\r";
    everything.pop_back(); // the agreement key is one key, without Enter
    for (const Case& half_close : cases) {
        SCOPED_TRACE(half_close.name);
        TempDir logs;
        DoorCallOptions options = call_options();
        options.args = {"--log", logs.file("calls.log").string()};
        DoorCall call(options);
        ASSERT_TRUE(call.started());
        if (!half_close.at_first_byte) {
            ASSERT_TRUE(call.wait_for_text("Press Enter To Continue!"));
        }
        call.send(everything);
        call.half_close();
        ExitStatus status = call.wait_exit(30s);
        ASSERT_TRUE(status.exited);
        EXPECT_EQ(status.shell_status(), 128 + SIGHUP) << status.describe();
        ASSERT_TRUE(call.node().exists("ZOV-NET.APP"));
        std::ifstream golden(ZOV_GOLDEN_DIR "/application_file/realistic.app", std::ios::binary);
        std::string expected((std::istreambuf_iterator<char>(golden)),
                             std::istreambuf_iterator<char>());
        EXPECT_EQ(call.node().read("ZOV-NET.APP"), expected);
        std::string log = logs.read("calls.log");
        // The end is seen with the keys (the hang-up taken at the closing
        // screen, after the saved end) or after them, during the closing
        // screens: either way the log names the saved file.
        bool saved = log.find(" outcome=saved file=") != std::string::npos;
        bool hung_up_after = log.find(" outcome=hang-up file=") != std::string::npos;
        EXPECT_TRUE(saved || hung_up_after) << log;
    }
}

// A caller whose window is smaller than the screen (as NAWS or the cursor
// report tells it) sees the notice; every key typed behind it, the final Y
// included, is held, not answered unseen, and taken in order once the
// window fits.
TEST(DoorSmallWindow, KeysBehindTheNoticeWaitForTheWindowToFit)
{
    struct Case {
        const char* name;
        int rows;
        int columns;
        bool naws;
    };
    constexpr Case cases[] = {
        {"NAWS 40x20", 20, 40, true},
        {"NAWS 1x1", 1, 1, true},
        // A report of 1;1 is no size (some clients give it to every query):
        // such a client is drawn at 80x25.
        {"cursor report 20;40", 20, 40, false},
    };
    // IAC SB NAWS 80 25 IAC SE: the window made large enough.
    const std::string fits("\xff\xfa\x1f\x00\x50\x00\x19\xff\xf0", 9);
    std::string everything;
    for (const std::string& line : example_answers())
        everything += line + "\r";
    everything.pop_back();
    for (const Case& window : cases) {
        SCOPED_TRACE(window.name);
        DoorCallOptions options = call_options();
        options.rows = window.rows;
        options.columns = window.columns;
        options.naws = window.naws;
        DoorCall call(options);
        ASSERT_TRUE(call.started());
        ASSERT_TRUE(call.wait_until_idle());
        call.send(everything);
        ASSERT_TRUE(call.wait_until_idle());
        EXPECT_FALSE(call.node().exists("ZOV-NET.APP")) << "answered behind the notice";
        call.send(fits);
        ASSERT_TRUE(call.wait_for([&] { return call.node().exists("ZOV-NET.APP"); }));
        ASSERT_TRUE(call.wait_until_idle());
        call.send(" ");
        ExitStatus status = call.wait_exit();
        EXPECT_EQ(status.shell_status(), 0) << status.describe();
        std::ifstream golden(ZOV_GOLDEN_DIR "/application_file/realistic.app", std::ios::binary);
        std::string expected((std::istreambuf_iterator<char>(golden)),
                             std::istreambuf_iterator<char>());
        EXPECT_EQ(call.node().read("ZOV-NET.APP"), expected);
    }
}

// A hang-up in the first second (while the door waits for the replies to
// its queries, or with the title drawn and its melody queued) ends the door
// as promptly as one later in the call: the hang-up wakes the one wait, no
// timer does. The bound leaves room for a loaded machine; a door that
// waited for the round or the melody would take a second.
TEST(DoorHangUp, InTheFirstSecondEndsTheDoorAtOnce)
{
    constexpr Deadline hang_up_bound = 250ms;
    struct Case {
        const char* name;
        bool reports;  // the client answers the door's queries
        bool at_title; // hang up once the title shows, else at the first bytes
        bool reset;    // a reset, else an orderly close
    };
    constexpr Case cases[] = {
        {"no replies, reset in the start-up round", false, false, true},
        {"no replies, closed in the start-up round", false, false, false},
        {"replies, reset at the title", true, true, true},
        {"replies, closed at the title", true, true, false},
    };
    for (const Case& hang_up : cases) {
        SCOPED_TRACE(hang_up.name);
        DoorCallOptions options = call_options();
        options.reports = hang_up.reports;
        options.args = {"--ansi-music"};
        DoorCall call(options);
        ASSERT_TRUE(call.started());
        if (hang_up.at_title) {
            ASSERT_TRUE(call.wait_for_text("Press Enter To Continue!"));
        } else {
            ASSERT_TRUE(call.wait_for([&] { return !call.raw_output().empty(); }));
        }
        auto start = Clock::now();
        if (hang_up.reset)
            call.hang_up();
        else
            call.close_connection();
        ExitStatus status = call.wait_exit(5s);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        ASSERT_TRUE(status.exited);
        EXPECT_EQ(status.shell_status(), 128 + SIGHUP) << status.describe();
        EXPECT_LT(took, hang_up_bound);
    }
}

// A caller who resets the connection before the door starts has hung up:
// the hang-up's status and log line, not a start-up failure.
TEST(DoorReset, CallerGoneBeforeTheStartIsAHangUp)
{
    TempDir logs;
    DoorCallOptions options = call_options();
    options.args = {"--log", logs.file("calls.log").string()};
    options.reset_before_start = true;
    DoorCall call(options);
    ASSERT_TRUE(call.started());
    ExitStatus status = call.wait_exit(10s);
    ASSERT_TRUE(status.exited);
    EXPECT_EQ(status.shell_status(), 128 + SIGHUP) << status.describe() << call.stderr_output();
    EXPECT_EQ(call.stderr_output().find("not connected"), std::string::npos)
        << call.stderr_output();
    std::string log = logs.read("calls.log");
    EXPECT_NE(log.find(" outcome=hang-up"), std::string::npos) << log;
}

} // namespace
} // namespace e2e
