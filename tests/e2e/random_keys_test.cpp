// Ten thousand random keys into the real program: printable and control
// characters, escape sequences of every family (and broken ones), UTF-8
// and malformed UTF-8. Whenever a run ends another starts, until all the
// keys are typed; every run must end in one of the program's own endings,
// without a crash or a sanitizer report, with the terminal given back and
// the application file complete or absent, and every few hundred keys the
// terminal must show the screen model exactly.
#include "harness.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace e2e;

constexpr int total_keys = 10000;
constexpr int keys_per_chunk = 25;
constexpr uint32_t seed = 20240607;
constexpr int application_file_lines = 31;

// Sequences terminals send for keys (xterm, the Linux console, rxvt, the
// progressive keyboard protocol with the watch's keys and Alt with the
// keypad), and sequences no key sends.
const char* const key_sequences[] = {
    "\x1b[A",
    "\x1b[B",
    "\x1b[C",
    "\x1b[D",
    "\x1b[H",
    "\x1b[F",
    "\x1bOH",
    "\x1bOF",
    "\x1bOA",
    "\x1b[1~",
    "\x1b[2~",
    "\x1b[3~",
    "\x1b[4~",
    "\x1b[5~",
    "\x1b[6~",
    "\x1b[7~",
    "\x1b[8~",
    "\x1bOP",
    "\x1bOQ",
    "\x1bOR",
    "\x1bOS",
    "\x1b[11~",
    "\x1b[15~",
    "\x1b[17~",
    "\x1b[21~",
    "\x1b[23~",
    "\x1b[24~",
    "\x1b[[A",
    "\x1b[[E",
    "\x1b[1;5C",
    "\x1b[1;5D",
    "\x1b[1;3A",
    "\x1b[1;2P",
    "\x1b[3;5~",
    "\x1b[2;3~",
    "\x1b[1;5H",
    "\x1b[1;5F",
    "\x1b[Z",
    "\x1b[97;5u",
    "\x1b[13;2u",
    "\x1b[57399;3u",
    "\x1b[57401;3u",
    "\x1b[57443;3u",
    "\x1b[57443;3:3u",
    "\x1b[57441;2u",
    "\x1b[57441;1:3u",
    "\x1b[57360;5u",
    "\x1b[57361;5u",
    "\x1b[57358u",
    "\x1b[57359u",
    "\x1b[57414;1u",
    "\x1b[100;5:2u",
    "\x1b[97;1:3u",
    "\x1b[200~pasted\x1b[201~",
    "\x1b[I",
    "\x1b[O",
    "\x1b[M !!",
    "\x1b[<0;10;5M",
    "\x1b]0;title\x07",
    "\x1bP1$r0m\x1b\\",
    "\x1b[?1;2c",
    "\x1b[12;40R",
    "\x1b[?0u",
    "\x1b\x1b[A",
    "\x1bx",
    "\x1b",
    "\x1b[",
    "\x1bO",
};

const char32_t pc_code_points[] = {
    0x263A, 0x2665, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2557, 0x00E9, 0x00FC,
    0x00C7, 0x00BD, 0x03B1, 0x00DF, 0x03A3, 0x221E, 0x2261, 0x00B0, 0x25A0, 0x00A0,
};

std::string utf8_of(char32_t code)
{
    std::string out;
    append_utf8(out, static_cast<uint32_t>(code));
    return out;
}

// One random key (or what a terminal might send as one) at a time.
struct KeyGenerator {
    std::mt19937 random{seed};

    int below(int limit) { return std::uniform_int_distribution<int>(0, limit - 1)(random); }

    std::string random_csi()
    {
        std::string sequence = "\x1b[";
        if (below(4) == 0) sequence += "?<>="[below(4)];
        int parameters = below(4);
        for (int i = 0; i < parameters; ++i) {
            if (i > 0) sequence += below(5) == 0 ? ':' : ';';
            sequence += std::to_string(below(5) == 0 ? below(100000) : below(30));
        }
        // A broken sequence is sometimes cut short.
        if (below(6) != 0) sequence += static_cast<char>(0x40 + below(63));
        return sequence;
    }

    std::string malformed_utf8()
    {
        switch (below(5)) {
        case 0:
            return std::string(1, static_cast<char>(0x80 + below(64))); // lone continuation
        case 1:
            return std::string(1, static_cast<char>(0xC0 + below(64))); // lead without the rest
        case 2:
            return "\xC0\xAF"; // overlong
        case 3:
            return "\xED\xA0\x80"; // surrogate
        default:
            return std::string(1, static_cast<char>(0xF5 + below(11))); // never valid
        }
    }

    std::string next()
    {
        // Ctrl+C, the break stop, is rare enough for runs to reach the
        // agreement and both endings too.
        if (below(5000) == 0) return "\x03";
        int kind = below(1000);
        if (kind < 30) return "\r";
        if (kind < 560) return std::string(1, static_cast<char>(32 + below(95)));
        if (kind < 640) {
            int code;
            do {
                code = below(32);
            } while (code == 3 || code == 13 || code == 27);
            return std::string(1, static_cast<char>(code));
        }
        if (kind < 650) return "\x7f";
        if (kind < 790) return key_sequences[below(std::size(key_sequences))];
        if (kind < 840) return random_csi();
        if (kind < 900) return utf8_of(pc_code_points[below(std::size(pc_code_points))]);
        if (kind < 940) {
            char32_t code = static_cast<char32_t>(0xA0 + below(0x10000 - 0xA0));
            if (code >= 0xD800 && code <= 0xDFFF) code = 0x1F600;
            return utf8_of(code);
        }
        return malformed_utf8();
    }
};

std::string escaped(const std::string& bytes)
{
    std::string text;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            text += hex;
        }
    }
    return text;
}

size_t count_of(const std::string& text, std::string_view part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// What every ending of a run must leave.
void expect_a_proper_ending(Session& session, const Oracle& oracle, const std::string& keys)
{
    SCOPED_TRACE("the last keys of the run: " +
                 escaped(keys.substr(keys.size() > 400 ? keys.size() - 400 : 0)));
    ExitStatus status = session.wait_exit();
    ASSERT_TRUE(status.exited) << "the program did not end";
    EXPECT_EQ(status.signal, 0) << status.describe();
    EXPECT_TRUE(status.code == 0 || status.code == 130) << status.describe() << "\n"
                                                        << session.screen_text();
    const std::string& errors = session.stderr_output();
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    EXPECT_EQ(terminal_state_faults(session), "");
    EXPECT_TRUE(oracle_holds_after_exit(session, oracle));
    std::string file = session.temp_dir()->read("ZOV-NET.APP");
    if (!file.empty()) {
        EXPECT_TRUE(file.starts_with("Dear Mr. ")) << escaped(file);
        EXPECT_TRUE(file.ends_with("]\r\n")) << escaped(file);
        EXPECT_EQ(count_of(file, "\r\n"), static_cast<size_t>(application_file_lines));
    }
}

// Brings a run that is still going to an end: Ctrl+C at an answer, N at
// the agreement prompt, any key at the key wait or to end a pause.
void drive_to_an_ending(Session& session, const Oracle& oracle)
{
    for (int round = 0; round < 20 && session.running(); ++round) {
        wait_until_idle(session, oracle, std::chrono::seconds(5));
        if (oracle.model_contains(key_wait_text))
            session.send("x");
        else
            session.send("\x03n");
        session.wait_for([&] { return !session.running(); }, std::chrono::milliseconds(200));
    }
}

TEST(RandomKeysTest, TenThousandRandomKeysAlwaysReachAnEnding)
{
    TempDir tools;
    tools.write("lp", "#!/bin/sh\ncat > /dev/null\n");
    chmod(tools.file("lp").c_str(), 0755);
    KeyGenerator generator;
    int typed = 0;
    int runs = 0;
    while (typed < total_keys) {
        ++runs;
        SCOPED_TRACE("run " + std::to_string(runs) + " from key " + std::to_string(typed));
        Oracle oracle;
        SessionOptions options;
        options.env["PATH"] = tools.path.string() + ":/usr/bin:/bin";
        options.answer_keyboard_query = runs % 2 == 0;
        options.capture_stderr = true;
        Session session(oracle.options(options));
        ASSERT_TRUE(wait_until_idle(session, oracle)) << oracle.differences(session);
        std::string keys;
        while (typed < total_keys && session.running()) {
            std::string bytes;
            for (int key = 0; key < keys_per_chunk && typed < total_keys; ++key, ++typed)
                bytes += generator.next();
            keys += bytes;
            // Each chunk waits for a frame drawn after it, so the keys do not
            // pile up while the program is busy (a bell waits for the
            // melody, the sweep takes a second), and that frame must be
            // what the terminal shows.
            std::optional<OracleFrame> before = oracle.frame();
            uint32_t sequence = before ? before->sequence : 0;
            session.send(bytes);
            bool shown = wait_until_model(session, oracle, [&](const Oracle& o) {
                std::optional<OracleFrame> now = o.frame();
                return now && now->sequence > sequence;
            });
            ASSERT_TRUE(shown || !session.running())
                << "after key " << typed << ", last keys " << escaped(bytes) << "\n"
                << oracle.differences(session) << session.screen_text();
        }
        if (session.running()) drive_to_an_ending(session, oracle);
        expect_a_proper_ending(session, oracle, keys);
        if (::testing::Test::HasFatalFailure()) return;
    }
    RecordProperty("runs", runs);
    EXPECT_GT(runs, 1) << "the keys reach the endings more than once";
}

} // namespace
