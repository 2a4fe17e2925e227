// What a BBS caller's cursor reports after the start-up probes say of its
// client: the size, the scroll region, the wrap at the last column and
// UTF-8, for clients that answer each way, answer nothing, answer late or
// answer with nonsense.
#include "host/host_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct FindingsCase {
    const char* client;
    std::vector<CursorReport> reports; // size, scroll region, wrap, UTF-8
    ClientFindings expected;
};

bool same(const ClientFindings& a, const ClientFindings& b)
{
    return a.rows == b.rows && a.columns == b.columns && a.scroll_region == b.scroll_region &&
           a.wraps_at_once == b.wraps_at_once && a.utf8 == b.utf8;
}

TEST(ClientProbes, ReportsSayWhatTheClientTakes)
{
    const FindingsCase cases[] = {
        {"SyncTERM: regions, autowrap off, CP437 bytes",
         {{25, 80}, {1, 1}, {1, 80}, {1, 4}},
         {25, 80, true, false, false}},
        {"xterm.js: regions, the wrap held at the last column, UTF-8",
         {{30, 100}, {1, 1}, {1, 100}, {1, 1}},
         {30, 100, true, false, true}},
        {"a UTF-8 terminal that shows the probe's character as one cell",
         {{24, 80}, {1, 1}, {1, 80}, {1, 2}},
         {24, 80, true, false, true}},
        {"fTelnet: no region, the wrap at once, CP437",
         {{25, 80}, {5, 5}, {2, 1}, {1, 4}},
         {25, 80, false, true, false}},
        {"a Latin-1 terminal: three characters for the probe's three bytes",
         {{25, 80}, {1, 1}, {1, 80}, {1, 4}},
         {25, 80, true, false, false}},
        {"no answer at all", {}, {0, 0, false, false, false}},
        {"only the size came before the time was up", {{25, 80}}, {25, 80, false, false, false}},
        {"1;1 to every query (NetRunner's size answer): no size, a home, no UTF-8 row",
         {{1, 1}, {1, 1}, {1, 1}, {1, 1}},
         {0, 0, true, false, true}},
        {"a client that does not clamp the cursor: no size",
         {{999, 999}, {1, 1}, {1, 999}, {1, 1}},
         {0, 0, true, false, true}},
        {"zero-based reports: no home, so no region",
         {{24, 79}, {0, 0}, {0, 79}, {0, 0}},
         {24, 79, false, false, false}},
        {"a region that does not home the cursor is taken as none",
         {{25, 80}, {2, 1}, {1, 80}, {1, 4}},
         {25, 80, false, false, false}},
        {"the UTF-8 report on another row is no answer",
         {{25, 80}, {1, 1}, {1, 80}, {3, 1}},
         {25, 80, true, false, false}},
        {"more reports than probes: the rest are not theirs",
         {{25, 80}, {1, 1}, {1, 80}, {1, 1}, {5, 5}},
         {25, 80, true, false, true}},
    };
    for (const FindingsCase& c : cases) {
        ClientFindings found = read_client_findings(c.reports, caller_cursor_probes);
        EXPECT_TRUE(same(found, c.expected))
            << c.client << ": " << found.rows << "x" << found.columns << " region "
            << found.scroll_region << " wrap " << found.wraps_at_once << " UTF-8 " << found.utf8;
    }
}

// The reports come out of the caller's bytes in order, split between reads
// or with keys typed between them; what is not a report is a key.
TEST(ClientProbes, ReportsAreTakenInOrderAndEverythingElseIsTyped)
{
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<CursorReport> reports;
        std::string typed;
        bool complete;
    };
    const std::string cterm = "\x1b[=67;84;101;114;109;1;316c";
    const Case cases[] = {
        {"all four and CTerm's attributes in one read",
         {"\x1b[25;80R\x1b[1;1R\x1b[1;80R\x1b[1;4R" + cterm},
         {{25, 80}, {1, 1}, {1, 80}, {1, 4}},
         "",
         true},
        {"split inside a report, keys typed between",
         {"\x1b[25;8", "0Rab\x1b[5;5R", "\rc\x1b[2;1R\x1b[1;4R\x1b[?50;86;84;88c"},
         {{25, 80}, {5, 5}, {2, 1}, {1, 4}},
         "ab\rc",
         true},
        {"nonsense that looks like a report is typed",
         {"\x1b[1;xR\x1b[;R\x1b[25;80R"},
         {{25, 80}},
         "\x1b[1;xR\x1b[;R",
         false},
        {"Esc and a letter is typed", {"\x1bx\x1b[24;80R"}, {{24, 80}}, "\x1bx", false},
        {"more reports than the probes asked for: the first ones are kept",
         {"\x1b[25;80R\x1b[1;1R\x1b[1;80R\x1b[1;1R\x1b[9;9R\x1b[?1;2c"},
         {{25, 80}, {1, 1}, {1, 80}, {1, 1}},
         "",
         true},
    };
    for (const Case& c : cases) {
        StartUpReplies replies;
        std::string pending;
        std::string typed;
        for (const std::string& read : c.reads) {
            pending += read;
            read_start_up_replies(pending, replies, typed);
        }
        std::vector<CursorReport> reports(replies.cursor_reports,
                                          replies.cursor_reports + replies.cursor_report_count);
        EXPECT_EQ(reports, c.reports) << c.name;
        EXPECT_EQ(typed, c.typed) << c.name;
        EXPECT_EQ(replies.complete, c.complete) << c.name;
        if (!c.reports.empty()) {
            EXPECT_EQ(replies.cursor_row, c.reports.front().row) << c.name;
        }
    }
}

} // namespace
