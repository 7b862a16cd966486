/*
 * Places the clips of several devices on one time line and finds the earliest start that can be
 * relied on. estimate drives it: choose_clocks decides per device how recorded times are read,
 * placed turns that choice into starts, and mark_clock_off flags clips far from where the devices
 * gather. The rows in Devices are the shared state; estimate rewrites their start, end, clock and
 * confidence in place, and the later steps read those new values. The order therefore matters:
 * clocks are chosen on the incoming confidence, and the window is computed only once every device
 * has been placed.
 */
#include "core.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

namespace formerplace {

namespace {

// The middle of the sorted values, or the mean of the two middle ones.
double median(std::vector<double> values) {
    // Works on its own copy, so the caller's order is untouched. The list must not be empty, as n
    // / 2 - 1 would wrap around; calibration checks that first. Example: {3, 1, 2, 10} gives (2 +
    // 3) / 2 = 2.5.
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Keeps the vector ascending and free of duplicates. holds relies on that order for its binary
// search, and best_session on its size as a count of distinct devices.
void insert_sorted(std::vector<int>& set, int value) {
    auto at = std::lower_bound(set.begin(), set.end(), value);
    if (at == set.end() || *at != value) set.insert(at, value);
}

bool holds(const std::vector<int>& set, int value) {
    return std::binary_search(set.begin(), set.end(), value);
}

bool span_less(const Span& a, const Span& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end < b.end;
}

}  // namespace

// The choice between utc and local matters only for a reading with two candidates. Other readings
// carry their own zone flag and ignore it, whereas fallback discards the recorded start of every
// kind of reading.
std::optional<FileStart> file_start(const Reading& reading, Choice choice) {
    if (reading.kind == Reading::Kind::none || choice == Choice::fallback) return std::nullopt;
    if (reading.kind == Reading::Kind::candidates) {
        if (choice == Choice::utc) return FileStart{reading.epoch, Clock::utc};
        return FileStart{reading.local, Clock::local};
    }
    return FileStart{reading.epoch, reading.zoned ? Clock::utc : Clock::local};
}

// Finds the one shift that carries a device's fallback starts onto its recorded ones. Fallbacks
// 100 and 200 with recorded starts 3700 and 3800 give two gaps of 3600, hence a shift of 3600.
std::optional<Calibration> calibration(const std::vector<Row>& rows,
                                       const std::vector<std::optional<FileStart>>& recorded) {
    std::vector<double> gaps;
    bool any_utc = false;
    bool any_local = false;
    const std::size_t n = std::min(rows.size(), recorded.size());
    for (std::size_t i = 0; i < n; ++i) {
        // A low-confidence fallback would distort the gap, so such a row does not take part even
        // when its file has a recorded start.
        if (!recorded[i] || rows[i].confidence == Confidence::low) continue;
        gaps.push_back(recorded[i]->start - rows[i].fallback);
        (recorded[i]->clock == Clock::utc ? any_utc : any_local) = true;
    }
    if (gaps.empty()) return std::nullopt;
    const auto [lo, hi] = std::minmax_element(gaps.begin(), gaps.end());
    // Gaps that disagree by more than the tolerance show no common shift, so none is reported. A
    // single gap has a spread of zero and is enough by itself.
    if (*hi - *lo > kSameClockSec) return std::nullopt;
    // The shift counts as UTC only if each contributing start was UTC; one local start among them
    // makes the result local.
    const Clock clock = any_utc && !any_local ? Clock::utc : Clock::local;
    return Calibration{median(std::move(gaps)), clock};
}

// Returns one entry per row, in row order. A recorded start comes first, then the fallback moved
// by the device's calibration, then the bare fallback. With a shift of 3600, a clip without a
// recorded start and with fallback 300 lands at 3900.
std::vector<Placed> placed(const std::vector<Row>& rows, Choice choice, bool copy_time) {
    std::vector<std::optional<FileStart>> recorded;
    recorded.reserve(rows.size());
    for (const Row& row : rows) recorded.push_back(file_start(row.reading, choice));
    const std::optional<Calibration> cal = calibration(rows, recorded);

    std::vector<Placed> out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        Placed p{row.fallback, row.fallback_clock, false};
        if (recorded[i])
            p = {recorded[i]->start, recorded[i]->clock, true};
        else if (cal)
            p = {row.fallback + cal->shift, cal->clock, false};
        // A local start that agrees with the modification time is confirmed by it and is
        // relabelled, which lets voting_footage use it. With copy_time set the modification times
        // are not used as evidence.
        if (p.clock == Clock::local && !copy_time && std::abs(p.start - row.mtime_start) <= kSameClockSec)
            p.clock = Clock::mtime;
        out.push_back(p);
    }
    return out;
}

// Joins a device's usable clips into separate stretches with ascending starts and ends, which the
// binary search in support depends on. Clips [0, 10], [5, 20] and [30, 40] become [0, 20] and [30,
// 40]; stretches that merely touch are joined too.
Footage voting_footage(const std::vector<Row>& rows, const std::vector<Placed>& placement) {
    std::vector<std::pair<double, double>> intervals;
    const std::size_t n = std::min(rows.size(), placement.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Placed& p = placement[i];
        // Local starts are left out because their offset to other devices is unknown. A start from
        // the file counts whatever the row's confidence.
        if (p.clock == Clock::local || !(p.from_file || votes(rows[i].confidence))) continue;
        intervals.emplace_back(p.start, p.start + rows[i].dur);
    }
    std::sort(intervals.begin(), intervals.end());
    Footage out;
    for (const auto& [start, end] : intervals) {
        if (!out.ends.empty() && start <= out.ends.back()) {
            // A clip lying wholly inside the current stretch must not shorten it.
            if (end > out.ends.back()) out.ends.back() = end;
        } else {
            out.starts.push_back(start);
            out.ends.push_back(end);
        }
    }
    return out;
}

// Counts the other devices whose footage meets at least one of these clips; the break keeps a
// device from counting twice.
int support(const std::vector<Row>& rows, const std::vector<Placed>& placement,
            const std::vector<const Footage*>& others) {
    const std::size_t n = std::min(rows.size(), placement.size());
    int count = 0;
    for (const Footage* other : others) {
        for (std::size_t i = 0; i < n; ++i) {
            const double start = placement[i].start;
            const double end = start + rows[i].dur;
            // Looks up the last stretch starting no later than the clip's end. As stretches are
            // disjoint and ascending, earlier ones end sooner, so testing this one suffices.
            // Against [0, 20] and [30, 40], clip [25, 32] meets the second, while clip [22, 25]
            // finds the first, which ends too early.
            const auto after = std::upper_bound(other->starts.begin(), other->starts.end(), end);
            const std::ptrdiff_t at = (after - other->starts.begin()) - 1;
            if (at >= 0 && other->ends[static_cast<std::size_t>(at)] >= start) {
                ++count;
                break;
            }
        }
    }
    return count;
}

std::vector<Choice> choose_clocks(const Devices& raw, const std::vector<bool>& copy_time) {
    const std::size_t count = raw.size();
    std::vector<Choice> first(count, Choice::utc);
    for (std::size_t d = 0; d < count; ++d) {
        std::size_t m = 0, n = 0;
        for (const Row& row : raw[d]) {
            if (row.reading.kind != Reading::Kind::candidates) continue;
            ++n;
            if (row.reading.matches) ++m;
        }
        // Local needs a strict majority of the two-candidate readings: 2 of 3 is enough (4 > 3), 1
        // of 2 is not. A device with no such reading stays at utc.
        if (2 * m > n) first[d] = Choice::local;
    }

    // Every device is judged against footage built from the first choices, not from result, so the
    // outcome does not depend on device order. Devices with copy_time set get no footage and are
    // not reconsidered.
    std::vector<std::optional<Footage>> footage(count);
    for (std::size_t d = 0; d < count; ++d)
        if (!copy_time[d]) footage[d] = voting_footage(raw[d], placed(raw[d], first[d], false));

    std::vector<Choice> result = first;
    for (std::size_t d = 0; d < count; ++d) {
        if (first[d] == Choice::local || copy_time[d]) continue;
        const std::vector<Row>& rows = raw[d];
        const bool timed = std::any_of(rows.begin(), rows.end(), [](const Row& row) {
            return row.reading.kind != Reading::Kind::none && row.dur > 0;
        });
        if (!timed) continue;
        std::vector<const Footage*> others;
        for (std::size_t e = 0; e < count; ++e)
            if (e != d && footage[e] && !footage[e]->starts.empty()) others.push_back(&*footage[e]);
        if (others.empty()) continue;
        const std::vector<Placed> utc = placed(rows, Choice::utc, false);
        const std::vector<Placed> fallback = placed(rows, Choice::fallback, false);
        bool agree = true;
        for (std::size_t i = 0; i < utc.size() && agree; ++i)
            agree = std::abs(utc[i].start - fallback[i].start) <= kSameClockSec;
        // If both placements match clip by clip within the tolerance, there is nothing to decide
        // and the recorded times stay.
        if (agree) continue;
        // A tie goes to the fallback, even at zero against zero: recorded times read as UTC are
        // kept only if they meet more devices than the fallback does.
        if (support(rows, fallback, others) >= support(rows, utc, others)) result[d] = Choice::fallback;
    }
    return result;
}

// The margin grows with the length of the span but has a floor, so even a span of zero length
// yields a window with some width.
Window with_margin(double lo, double hi) {
    const double share = kMarginSetRatio * (hi - lo);
    const double margin = share > kMinMarginSec ? share : kMinMarginSec;
    return {lo - margin, hi + margin};
}

// Groups the voters into sessions and returns the one with the highest score. Voters must come
// sorted by start, since each span is compared only with the latest session, and device numbers
// must be below device_count because they index seen.
std::optional<Session> best_session(const std::vector<Span>& voters, const std::vector<Span>& judges,
                                    std::size_t device_count) {
    std::vector<Session> sessions;
    for (const Span& span : voters) {
        if (sessions.empty() || span.start > sessions.back().end + kSessionGapSec)
            sessions.push_back({span.start, span.end, {}, {}, 0.0});
        Session& s = sessions.back();
        // Spans are ordered by start, so an earlier long one may outlast this one; the session
        // keeps the latest end.
        if (span.end > s.end) s.end = span.end;
        insert_sorted(s.devices, span.device);
        if (span.clock == Clock::utc) insert_sorted(s.utc, span.device);
        s.footage += span.end - span.start;
    }
    if (sessions.empty()) return std::nullopt;

    std::vector<int> seen(device_count, -1);  // last session that counted the judge's device
    // Counts devices, not clips, that have a judge starting in the session's window and no voter
    // in the session. Storing the session's index in seen avoids clearing it between sessions,
    // which is why each session needs its own index.
    auto local_inside = [&](const Session& s, int index) {
        const Window w = with_margin(s.start, s.end);
        std::size_t count = 0;
        for (const Span& judge : judges) {
            if (!(w.lo <= judge.start && judge.start <= w.hi) || holds(s.devices, judge.device)) continue;
            if (seen[static_cast<std::size_t>(judge.device)] == index) continue;
            seen[static_cast<std::size_t>(judge.device)] = index;
            ++count;
        }
        return count;
    };
    // Compares in order of weight: voting devices, judging devices, UTC devices, then summed
    // footage. On a full tie neither is less, so the earlier session is kept.
    auto score_less = [](const auto& a, const auto& b) {
        if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
        if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
        if (std::get<2>(a) != std::get<2>(b)) return std::get<2>(a) < std::get<2>(b);
        return std::get<3>(a) < std::get<3>(b);
    };
    std::size_t best = 0;
    auto best_score = std::make_tuple(sessions[0].devices.size(), local_inside(sessions[0], 0),
                                      sessions[0].utc.size(), sessions[0].footage);
    for (std::size_t k = 1; k < sessions.size(); ++k) {
        auto score =
            std::make_tuple(sessions[k].devices.size(), local_inside(sessions[k], static_cast<int>(k)),
                            sessions[k].utc.size(), sessions[k].footage);
        if (score_less(best_score, score)) {
            best = k;
            best_score = score;
        }
    }
    return std::move(sessions[best]);
}

std::optional<Window> plausible_window(const Devices& raw) {
    std::vector<Span> voters;
    for (std::size_t d = 0; d < raw.size(); ++d)
        for (const Row& row : raw[d])
            if (votes(row.confidence)) voters.push_back({row.start, row.end, static_cast<int>(d), row.clock});
    // Spans of equal start and end differ only in device and clock, neither of which
    // changes a session: a stable sort by (start, end) gives the sessions of the full
    // tuple order.
    std::stable_sort(voters.begin(), voters.end(), span_less);

    std::vector<Span> zoned, judges;
    // Splitting in order leaves both lists sorted, as best_session requires. Voters on a local
    // clock cannot form a session here; they only add weight to one.
    for (const Span& s : voters) (s.clock == Clock::local ? judges : zoned).push_back(s);
    std::optional<Session> best;
    if (!zoned.empty()) best = best_session(zoned, judges, raw.size());
    // A session with a single device confirms nothing across devices, so the search is repeated
    // with all voters, local ones included, and without judges.
    if (!best || best->devices.size() < 2) best = best_session(voters, {}, raw.size());
    if (!best) return std::nullopt;
    return with_margin(best->start, best->end);
}

// Sets clock_off on the rows and returns flags of the same shape. Without a window no row is
// changed. The window is fixed before the loop, so marking one device cannot shift the measure for
// the next.
std::vector<std::vector<bool>> mark_clock_off(Devices& raw) {
    std::vector<std::vector<bool>> marked(raw.size());
    const std::optional<Window> window = plausible_window(raw);
    for (std::size_t d = 0; d < raw.size(); ++d) {
        std::vector<Row>& rows = raw[d];
        marked[d].assign(rows.size(), false);
        if (!window) continue;
        std::vector<bool> outside(rows.size());
        std::size_t judged = 0, judged_out = 0, all_out = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Only the start is tested, not the end. Writing it as a negated range makes a NaN
            // start count as outside.
            outside[i] = !(window->lo <= rows[i].start && rows[i].start <= window->hi);
            all_out += outside[i];
            if (votes(rows[i].confidence)) {
                ++judged;
                judged_out += outside[i];
            }
        }
        // A device without any voting row is judged by all its rows instead.
        if (judged == 0) {
            judged = rows.size();
            judged_out = all_out;
        }
        // When more than half of the judged rows are outside, the whole device is marked,
        // including rows inside the window: 2 of 3 marks all (4 > 3), while 1 of 2 marks only the
        // rows that are outside.
        const bool device_off = 2 * judged_out > judged;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!device_off && !outside[i]) continue;
            rows[i].confidence = Confidence::clock_off;
            marked[d][i] = true;
        }
    }
    return marked;
}

bool is_copy_time(const std::vector<double>& mtimes, double total_duration) {
    // One file has no spread to measure, and the negated comparison rejects a NaN duration along
    // with zero and negative ones.
    if (mtimes.size() < 2 || !(total_duration > 0)) return false;
    const auto [lo, hi] = std::minmax_element(mtimes.begin(), mtimes.end());
    return *hi - *lo < kCopyTimeSpanRatio * total_duration;
}

// Changes raw in place and needs a copy_time entry for each device. The result is the earliest
// start among rows not marked clock_off, or 0.0 if none remain.
double estimate(Devices& raw, const std::vector<bool>& copy_time) {
    const std::vector<Choice> choices = choose_clocks(raw, copy_time);
    for (std::size_t d = 0; d < raw.size(); ++d) {
        const std::vector<Placed> placement = placed(raw[d], choices[d], copy_time[d]);
        for (std::size_t i = 0; i < raw[d].size(); ++i) {
            Row& row = raw[d][i];
            if (placement[i].from_file) row.confidence = Confidence::high;
            row.start = placement[i].start;
            row.end = row.start + row.dur;
            row.clock = placement[i].clock;
        }
    }
    // Has to run after all devices are placed, because it reads the new starts and clocks, and
    // before the search below, which skips the rows it marks. Otherwise one device with a wrong
    // date could set the origin.
    mark_clock_off(raw);
    std::optional<double> origin;
    for (const std::vector<Row>& rows : raw)
        for (const Row& row : rows)
            if (row.confidence != Confidence::clock_off && (!origin || row.start < *origin))
                origin = row.start;
    return origin.value_or(0.0);
}

}  // namespace formerplace
