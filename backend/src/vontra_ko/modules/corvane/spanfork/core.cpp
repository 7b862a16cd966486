/*
 * Decides from plain numbers which clips overlap, where a recorder's misplaced files belong and
 * which lanes clips can share. The seam correction compares file creation times: two files of one
 * recorder should lie as far apart on the timeline as their creation times do. It picks an anchor,
 * holds a vote among overlapping trusted files, corrects each file and finally parks those left
 * before zero. The packers are greedy, so the order of their input shapes the lanes. Nothing is
 * kept between calls; results go to the return value or to the caller's outcome list.
 */
#include "core.h"

#include <algorithm>
#include <cmath>

namespace vontra::spanfork {

// Spans of 0 to 10 and 8 to 12 share 2 seconds; the shorter lasts 4, so a ratio of 0.5 is just
// met.
bool substantial_overlap(std::span<const Span> spans, double ratio) {
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const Span& a = spans[i];
        for (std::size_t j = i + 1; j < spans.size(); ++j) {
            const Span& b = spans[j];
            double overlap = std::min(a.end(), b.end()) - std::max(a.start, b.start);
            // Written as a negation so that a NaN overlap also becomes 0.
            if (!(overlap > 0)) overlap = 0;
            const double shorter = std::min(a.duration, b.duration);
            // Without the length test a span of zero length would pass, since 0 >= ratio * 0
            // holds.
            if (shorter > 0 && overlap >= ratio * shorter) return true;
        }
    }
    return false;
}

// One running end is enough because the spans come sorted by start. The test measures from the
// later start to that end, not the shared length: a 0.01 second clip deep inside a long one counts
// even when tol is larger.
bool any_overlap(std::span<const Span> spans, double tol, OrderFn order) {
    std::vector<double> starts(spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) starts[i] = spans[i].start;
    bool have_end = false;
    double end = 0;
    for (std::size_t i : order(starts, false)) {
        const Span& c = spans[i];
        if (have_end && end - c.start > tol) return true;
        const double c_end = c.end();
        if (!have_end)
            end = c_end, have_end = true;
        else
            end = std::max(end, c_end);
    }
    return false;
}

namespace {

// The working values of one take, with the inner tests of the correction.
struct Take {
    std::span<const SeamFile> files;
    std::span<const std::size_t> members;
    const SeamParams& p;

    const SeamFile& at(std::size_t i) const { return files[i]; }
    // These three read optionals without a check, so callers first make sure the value is there.
    double off(std::size_t i) const { return *files[i].offset; }
    double dur(std::size_t i) const { return *files[i].duration; }
    double ct(std::size_t i) const { return *files[i].creation; }

    // The start of `other` on the clock of `ref`.
    double on_clock(std::size_t ref, std::size_t other) const { return off(ref) + (ct(other) - ct(ref)); }
    // Holds when both files have nearly the same offset minus creation time, so it gives the same
    // answer in either direction apart from rounding.
    bool agrees(std::size_t ref, std::size_t other) const {
        return std::abs(on_clock(ref, other) - off(other)) <= p.confirm_tol;
    }
    // Negative when there is a gap between the two ranges.
    static double overlap(double t0, double t1, double x0, double x1) {
        return std::min(t1, x1) - std::max(t0, x0);
    }
    double overlap(std::size_t t, double x0, double x1) const {
        return overlap(off(t), off(t) + dur(t), x0, x1);
    }
};

bool placed(const SeamFile& f) {
    return f.offset && f.duration && f.creation;
}

}  // namespace

// Takes of fewer than two files, or with no placed anchor, leave `out` untouched. Files that get
// no change keep their entry, and the parking step reads those entries, so `out` should arrive
// filled with None outcomes.
void correct_take(std::span<const SeamFile> files, std::span<const std::size_t> take,
                  const SeamParams& params, OrderFn order, std::vector<SeamOutcome>& out) {
    if (take.size() < 2) return;
    const Take t{files, take, params};
    const double C = params.confirm_tol;

    // The anchor: the earliest-placed file with an anchor status (first on a tie).
    std::vector<std::size_t> anchors;
    for (std::size_t i : take)
        if (t.at(i).anchor_status && placed(t.at(i))) anchors.push_back(i);
    if (anchors.empty()) return;
    std::size_t anchor = anchors[0];
    for (std::size_t i : anchors)
        if (t.off(i) < t.off(anchor)) anchor = i;

    // The unbroken run of files that ends at the anchor's start, walked back by clock end.
    std::vector<char> chain(files.size(), 0);
    {
        std::vector<std::size_t> cands;
        std::vector<double> starts, ends;
        for (std::size_t i : take) {
            // The file's own offset isn't needed, because its place is derived from the anchor's
            // clock.
            if (i == anchor || !t.at(i).creation || !t.at(i).duration) continue;
            const double start = t.off(anchor) + (t.ct(i) - t.ct(anchor));
            cands.push_back(i);
            starts.push_back(start);
            ends.push_back(start + t.dur(i));
        }
        double frontier = t.off(anchor);
        // Takes the files from latest end to earliest. With the anchor at 100, confirm_tol 1 and
        // tol 0.5, a file from 40 to 100.2 joins and moves the frontier to 40; one from -20 to
        // 39.5 joins too; one ending at -30 is below -21 and ends the walk.
        for (std::size_t k : order(ends, true)) {
            const double end = ends[k];
            if (frontier - C <= end && end <= frontier + params.tol) {
                chain[cands[k]] = 1;
                frontier = starts[k];
            } else if (end < frontier - C) {
                // Later candidates end no later than this one, so none of them can close the gap.
                break;
            }
        }
    }

    // The vote among trusted placements that overlap one another.
    std::vector<std::size_t> trusted;
    for (std::size_t i : anchors)
        if (t.at(i).trusted_status) trusted.push_back(i);
    {
        std::vector<Span> spans;
        for (std::size_t i : trusted) spans.push_back({t.off(i), t.dur(i)});
        // Without an overlap there is nothing to vote on; an empty list leaves no lead, so no
        // auto-accepted file is moved.
        if (!any_overlap(spans, params.tol, order)) trusted.clear();
    }
    // Counts the file itself, so each trusted file has a support of at least 1.
    auto support = [&](std::size_t a) {
        std::size_t n = 0;
        for (std::size_t x : trusted) n += (x == a || t.agrees(a, x)) ? 1 : 0;
        return n;
    };
    std::optional<std::size_t> lead;
    std::size_t lead_support = 0;
    for (std::size_t x : trusted) {
        const std::size_t s = support(x);
        // The most support wins, then the earlier offset, then the earlier place in the list.
        if (!lead || s > lead_support || (s == lead_support && t.off(x) < t.off(*lead)))
            lead = x, lead_support = s;
    }
    std::vector<std::size_t> confirmed, outsiders;
    for (std::size_t x : trusted)
        (lead && (x == *lead || t.agrees(*lead, x)) ? confirmed : outsiders).push_back(x);
    // Two outsiders that agree with each other point to a second consistent clock, which voids the
    // vote.
    bool rival_clock = false;
    for (std::size_t a = 0; a < outsiders.size() && !rival_clock; ++a)
        for (std::size_t b = a + 1; b < outsiders.size() && !rival_clock; ++b)
            rival_clock = t.agrees(outsiders[a], outsiders[b]);
    // Needs two files and two thirds of the vote, kept in integers: 2 of 3 passes as 6 >= 6, 3 of
    // 5 fails as 9 < 10.
    const bool lead_confirmed =
        lead && confirmed.size() >= 2 && 3 * confirmed.size() >= 2 * trusted.size() && !rival_clock;

    // Confirmed files that overlap r where it lies now, before any move.
    auto clashing = [&](std::size_t r) {
        std::vector<std::size_t> clash;
        const double x0 = t.off(r), x1 = x0 + t.dur(r);
        for (std::size_t o : confirmed)
            if (o != r && t.overlap(o, x0, x1) > params.tol) clash.push_back(o);
        return clash;
    };
    // A missing score on either side, an equal score or an empty list all mean "not weaker".
    auto weaker_than = [&](std::size_t r, const std::vector<std::size_t>& others) {
        if (others.empty() || !t.at(r).score) return false;
        for (std::size_t o : others)
            if (!t.at(o).score || !(*t.at(r).score < *t.at(o).score)) return false;
        return true;
    };
    // True when the range would start at a confirmed file's end or end at a confirmed file's
    // start, within confirm_tol.
    auto on_a_seam = [&](double b0, double b1) {
        for (std::size_t c : confirmed)
            if (std::abs(b0 - (t.off(c) + t.dur(c))) <= C || std::abs(b1 - t.off(c)) <= C) return true;
        return false;
    };

    // Correction, file by file in take order.
    std::vector<std::size_t> before_zero;
    // Decisions read the input files and not `out`, so one file's correction doesn't influence the
    // next.
    for (std::size_t r : take) {
        const SeamFile& f = t.at(r);
        if (!f.creation || !f.duration) continue;
        // This branch always continues, so an auto-accepted file is never placed by the anchor
        // rule below.
        if (f.auto_accepted) {
            if (!lead_confirmed || r == *lead || r == anchor || !f.offset) continue;
            const double implied = t.on_clock(*lead, r);
            const double b0 = implied, b1 = implied + t.dur(r);
            // With the lead at 0 and r created 60 seconds after it, the implied start is 60; if r
            // lies at 30, the difference is 30, which must exceed `contradiction`.
            if (!(std::abs(implied - t.off(r)) > params.contradiction)) continue;
            const std::vector<std::size_t> clash = clashing(r);
            // The file moves only if it clashes now, scores below each file it clashes with, lands
            // at zero or later and meets a seam there.
            if (clash.empty() || !weaker_than(r, clash) || !(implied >= 0) || !on_a_seam(b0, b1)) continue;
            // The new place must also be free of confirmed files, or the move would trade one
            // clash for another.
            bool blocked = false;
            for (std::size_t x : confirmed)
                blocked = blocked || (x != r && t.overlap(x, b0, b1) > params.tol);
            if (blocked) continue;
            out[r] = {SeamChange::Moved, implied};
            continue;
        }
        if (r == anchor || !f.correctable_status) continue;
        const double implied = t.on_clock(anchor, r);
        const double b0 = implied, b1 = implied + t.dur(r);
        if (t.overlap(anchor, b0, b1) > params.tol) continue;
        // A start before zero is accepted only for files in the unbroken run to the anchor. With
        // the anchor at 5, a chained file implied at -20 is placed there, while an unchained one
        // becomes a candidate for parking. An anchor below zero lowers the limit to its own start.
        if (implied < std::min(0.0, t.off(anchor)) && !chain[r]) {
            if (!f.parked) before_zero.push_back(r);
            continue;
        }
        out[r] = {SeamChange::Replaced, implied};
    }

    // Files before zero that overlap files on the anchor's clock are parked.
    if (before_zero.empty()) return;
    // Candidates are left out of the comparison, so they can't park one another.
    std::vector<char> skip(files.size(), 0);
    for (std::size_t r : before_zero) skip[r] = 1;
    std::vector<Span> on_clock;
    for (std::size_t x : take) {
        if (skip[x]) continue;
        const SeamFile& f = t.at(x);
        const SeamOutcome& o = out[x];
        bool anchor_status = f.anchor_status;
        std::optional<double> offset = f.offset;
        // Uses the status and offset a file has after the correction above, so this step must
        // follow the whole loop.
        if (o.change == SeamChange::Moved) {
            anchor_status = params.pending_in_anchor_group;
            offset = o.offset;
        } else if (o.change == SeamChange::Replaced) {
            // Of the replaced files, only a formerly parked one has its group membership changed
            // here; others keep theirs.
            if (f.parked) anchor_status = params.timestamp_in_anchor_group;
            offset = o.offset;
        }
        if (!anchor_status || !offset || !f.creation || !f.duration) continue;
        const double start = t.off(anchor) + (*f.creation - t.ct(anchor));
        // A file counts only if its offset fits the anchor's clock; one placed elsewhere is no
        // reason to park another.
        if (std::abs(start - *offset) <= C) on_clock.push_back({*offset, *f.duration});
    }
    for (std::size_t r : before_zero) {
        // The overlap is tested at the file's present offset, not the implied one, so a file
        // without an offset stays as it is.
        if (!t.at(r).offset) continue;
        const double x0 = t.off(r), x1 = x0 + t.dur(r);
        for (const Span& o : on_clock)
            if (Take::overlap(o.start, o.end(), x0, x1) > params.tol) {
                out[r] = {SeamChange::Parked, 0.0};
                break;
            }
    }
}

// Ranges that merely touch don't conflict: 0 to 5 and 5 to 9 share 0, which isn't above a tol of
// 0. An empty list conflicts with nothing.
bool conflicts(std::span<const Interval> a, std::span<const Interval> b, double tol) {
    for (const Interval& x : a)
        for (const Interval& y : b)
            if (std::min(x.end, y.end) - std::max(x.start, y.start) > tol) return true;
    return false;
}

// Let source 0 have role 1 and span 0 to 10, source 1 role 2 and 5 to 15, source 2 role 2 and 20
// to 30. Source 2 fits both lanes but joins the second for its role, giving {0} and {1, 2}.
// `roles` needs an entry for each source.
std::vector<std::vector<std::size_t>> pack_sources(std::span<const std::vector<Interval>> intervals,
                                                   std::span<const int> roles, double tol) {
    std::vector<std::vector<std::size_t>> lanes;
    for (std::size_t s = 0; s < intervals.size(); ++s) {
        std::optional<std::size_t> first_free, first_same;
        for (std::size_t k = 0; k < lanes.size() && !first_same; ++k) {
            bool free = true;
            for (std::size_t m : lanes[k]) free = free && !conflicts(intervals[s], intervals[m], tol);
            if (!free) continue;
            if (!first_free) first_free = k;
            // Lanes are created with a member, so back() is valid. Two sources without a role
            // match as -1 == -1.
            if (roles[lanes[k].back()] == roles[s]) first_same = k;
        }
        if (first_same)
            lanes[*first_same].push_back(s);
        else if (first_free)
            lanes[*first_free].push_back(s);
        else
            lanes.push_back({s});
    }
    return lanes;
}

// Only a lane's latest end is checked, so an atom is never fitted into an earlier gap; the input
// order decides how tightly the lanes fill.
std::vector<PackedLane> pack_atoms(std::span<const Atom> atoms, double tol) {
    std::vector<PackedLane> lanes;
    for (std::size_t a = 0; a < atoms.size(); ++a) {
        const Atom& atom = atoms[a];
        PackedLane* first_free = nullptr;
        PackedLane* first_same = nullptr;
        for (PackedLane& lane : lanes) {
            // With tol 0.5, a lane ending at 10 is free for an atom starting at 9.6, since 10 <=
            // 10.1.
            if (!(lane.last_end <= atom.start + tol)) continue;
            if (!first_free) first_free = &lane;
            if (lane.role == atom.role) {
                first_same = &lane;
                break;
            }
        }
        PackedLane* target = first_same ? first_same : first_free;
        if (!target) {
            // Growing the vector can invalidate the lane pointers, so this happens only when none
            // was found, and the loop moves on at once.
            lanes.push_back({{a}, atom.end, atom.role});
            continue;
        }
        target->files.push_back(a);
        // The tolerance lets an atom end before its lane does: after a lane end of 10, an atom
        // from 9.8 to 9.9 must leave the end at 10.
        if (atom.end > target->last_end) target->last_end = atom.end;
        target->role = atom.role;
    }
    return lanes;
}

}  // namespace vontra::spanfork
