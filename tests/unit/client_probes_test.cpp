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

} // namespace
