// The probes a BBS caller's client is sent at start-up, each answered by a
// cursor position report, and what the reports say of the client: its
// size, whether it honours a scroll region, whether it wraps as soon as the
// last column is written, and whether it decodes UTF-8.
#include "host/host_internal.h"

namespace {

// A report of the far corner smaller than this, or at the corner asked
// for, is no size: some clients answer every query with 1;1, and one that
// does not clamp the cursor reports 999;999.
constexpr int least_reported_size = 10;
constexpr int far_corner = 999;
// The probe of the scroll region leaves the cursor at 5,5 and sets a region
// of rows 2-3, which homes the cursor where the region is honoured.
constexpr CursorReport home{1, 1};
// The UTF-8 probe's character at the home position leaves the cursor in
// column 1 (zero-width) or 2 (one cell) in a UTF-8 client, and in column 4
// when its three bytes are three CP437 glyphs.
constexpr int widest_utf8_column = 2;

bool sane_size(const CursorReport& report)
{
    return report.row >= least_reported_size && report.column >= least_reported_size &&
           report.row < far_corner && report.column < far_corner;
}

} // namespace

ClientFindings read_client_findings(std::span<const CursorReport> reports,
                                    std::span<const CursorProbe> probes)
{
    ClientFindings findings;
    for (size_t at = 0; at < reports.size() && at < probes.size(); ++at) {
        const CursorReport& report = reports[at];
        switch (probes[at].finding) {
        case CursorFinding::size:
            if (!sane_size(report)) break;
            findings.rows = report.row;
            findings.columns = report.column;
            break;
        case CursorFinding::scroll_region:
            findings.scroll_region = report == home;
            break;
        case CursorFinding::wrap:
            findings.wraps_at_once = report.row > 1 && report.column == 1;
            break;
        case CursorFinding::utf8:
            findings.utf8 = report.row == 1 && report.column <= widest_utf8_column;
            break;
        }
    }
    return findings;
}
