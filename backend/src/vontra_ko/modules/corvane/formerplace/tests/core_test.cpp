// Placement on one clock, the clock vote and the session window, on hand-made rows.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core.h"

namespace fp = formerplace;
using fp::Choice;
using fp::Clock;
using fp::Confidence;
using fp::Reading;
using fp::Row;

namespace {

// The second field holds the epoch here and the utc time in candidates(), so a test can overwrite
// reading.epoch after building the row. The local slot stays 0.0 because a single start has no
// second interpretation.
Reading start(double epoch, bool zoned) {
    return {Reading::Kind::start, epoch, 0.0, zoned, false};
}

// Candidates are always built as zoned; what varies between tests is the last flag, which the vote
// for the local clock counts.
Reading candidates(double utc, double local, bool matches) {
    return {Reading::Kind::candidates, utc, local, true, matches};
}

// A row whose fallback is its modification-time start, far from every other time unless
// the test says otherwise.
Row row(double fallback, Reading reading = {}, Confidence confidence = Confidence::medium,
        double dur = 600.0) {
    // Neither start nor end is set here: placement works them out from the reading and the
    // fallback. Tests that skip placement must build their rows with at() instead.
    Row r;
    r.reading = reading;
    r.fallback = fallback;
    r.fallback_clock = Clock::mtime;
    // Fallback and modification-time start are equal by default, so a test that moves one has to
    // decide about the other. Setting only one of them changes the distance that decides whether a
    // clock is relabelled as mtime.
    r.mtime_start = fallback;
    r.dur = dur;
    r.confidence = confidence;
    return r;
}

// A placed row for the window tests.
Row at(double start, Clock clock, Confidence confidence = Confidence::medium, double dur = 600.0) {
    Row r = row(start, {}, confidence, dur);
    r.start = start;
    r.end = start + dur;
    r.clock = clock;
    return r;
}

// Each gap is added to 1000.0, so the result only means what its name says when paired with rows
// whose fallback is also 1000.0.
std::vector<std::optional<fp::FileStart>> gaps_of(const std::vector<double>& gaps) {
    std::vector<std::optional<fp::FileStart>> out;
    for (double g : gaps) out.push_back(fp::FileStart{1000.0 + g, Clock::utc});
    return out;
}

}  // namespace

// ---- Placing a device's clips on one clock -------------------------------------------

TEST(Calibration, GapsAgreeWithinAMinuteInclusive) {
    struct Case {
        std::vector<double> gaps;
        std::optional<double> shift;
    };
    // Gaps 10, 40 and 70 spread over exactly 60 s and still agree, giving 40. Gaps 10 and 70.5
    // spread over 60.5 s and give no calibration. An even count takes the midpoint, so 10 and 20
    // give 15. No gaps means no calibration rather than a shift of 0.
    for (const Case& c : std::vector<Case>{{{10.0, 40.0, 70.0}, 40.0},
                                           {{10.0, 70.5}, std::nullopt},
                                           {{10.0, 20.0}, 15.0},
                                           {{}, std::nullopt}}) {
        std::vector<Row> rows(c.gaps.size(), row(1000.0));
        std::optional<fp::Calibration> cal = fp::calibration(rows, gaps_of(c.gaps));
        ASSERT_EQ(cal.has_value(), c.shift.has_value());
        if (cal) {
            EXPECT_EQ(cal->shift, *c.shift);
            EXPECT_EQ(cal->clock, Clock::utc);
        }
    }
}

TEST(Calibration, MixedClocksGiveLocalAndLowRowsStayOut) {
    std::vector<Row> rows{row(0.0), row(0.0), row(0.0, {}, Confidence::low)};
    // All fallbacks are 0, so each recorded start is also its gap. The two medium rows give 100
    // and 110, whose midpoint is 105, and a single local start among them is enough to make the
    // whole calibration local.
    std::vector<std::optional<fp::FileStart>> recorded{fp::FileStart{100.0, Clock::utc},
                                                       fp::FileStart{110.0, Clock::local},
                                                       fp::FileStart{5000.0, Clock::utc}};
    std::optional<fp::Calibration> cal = fp::calibration(rows, recorded);
    ASSERT_TRUE(cal);
    EXPECT_EQ(cal->shift, 105.0);  // the low row's gap of 5000 would break the spread
    EXPECT_EQ(cal->clock, Clock::local);
}

TEST(Placed, WorkedExample) {
    // The two readings lie 1000 - 400 = 600 and 2000 - 1390 = 610 after their fallbacks. The gaps
    // agree, so the shift is 605, and the third clip, which has no reading, lands at 3000 + 605 =
    // 3605 on the calibration's clock.
    std::vector<Row> rows{row(400.0, start(1000.0, true)), row(1390.0, start(2000.0, true)), row(3000.0)};
    std::vector<fp::Placed> p = fp::placed(rows, Choice::utc, false);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].start, 1000.0);
    EXPECT_TRUE(p[0].from_file);
    EXPECT_EQ(p[1].start, 2000.0);
    EXPECT_EQ(p[2].start, 3605.0);
    EXPECT_EQ(p[2].clock, Clock::utc);
    EXPECT_FALSE(p[2].from_file);
    EXPECT_TRUE(fp::placed({}, Choice::utc, false).empty());
}

TEST(Placed, OneCalibratingClipMovesLowRowsAndLowReadingsArePlacedButDoNotCalibrate) {
    // The last row's gap would be 9000 - 2000 = 7000. If it took part, the spread against the
    // first row's 50 would be far over a minute and the middle row could not be moved at all.
    std::vector<Row> rows{row(100.0, start(150.0, true)), row(1000.0, {}, Confidence::low),
                          row(2000.0, start(9000.0, true), Confidence::low)};
    std::vector<fp::Placed> p = fp::placed(rows, Choice::utc, false);
    EXPECT_EQ(p[1].start, 1050.0);  // shift 50 from the first clip only
    EXPECT_EQ(p[1].clock, Clock::utc);
    EXPECT_EQ(p[2].start, 9000.0);
    EXPECT_TRUE(p[2].from_file);
}

TEST(Placed, LocalClockNearTheModificationTimeIsRelabelled) {
    struct Case {
        double distance;
        bool copy_time;
        Reading reading;
        Clock expected;
    };
    const double mtime_start = 50000.0;
    // A reading without a zone counts as mtime up to and including 60 s from the modification-time
    // start. A copy-time device is exempt even at distance 0, and a zoned reading keeps utc
    // however close it is.
    for (const Case& c : std::vector<Case>{{60.0, false, start(0.0, false), Clock::mtime},
                                           {60.5, false, start(0.0, false), Clock::local},
                                           {0.0, true, start(0.0, false), Clock::local},
                                           {0.0, false, start(0.0, true), Clock::utc}}) {
        Row r = row(mtime_start);
        r.reading = c.reading;
        // The epoch of 0.0 in the case table is only a placeholder; the real one is set here
        // relative to the modification-time start.
        r.reading.epoch = mtime_start + c.distance;
        std::vector<fp::Placed> p = fp::placed({r}, Choice::utc, c.copy_time);
        EXPECT_EQ(p[0].clock, c.expected) << c.distance;
        // Relabelling changes the clock alone: the start is not moved and still counts as read
        // from the file.
        EXPECT_TRUE(p[0].from_file);
        EXPECT_EQ(p[0].start, mtime_start + c.distance);
    }
}

TEST(Placed, FallbackChoiceUsesFileNameTimeAndItsClock) {
    // The candidate times 1.0 and 2.0 must not show up in any result, because the fallback choice
    // ignores readings. The first row is 30 s from its modification-time start and becomes mtime;
    // the second is 10000 s away and keeps local.
    Row named = row(10000.0, candidates(1.0, 2.0, true), Confidence::high);
    named.fallback_clock = Clock::local;
    named.mtime_start = 10030.0;  // the name time lies within a minute of the mtime start
    Row far = named;
    far.mtime_start = 20000.0;
    std::vector<fp::Placed> p = fp::placed({named, far}, Choice::fallback, false);
    EXPECT_EQ(p[0].start, 10000.0);
    EXPECT_EQ(p[0].clock, Clock::mtime);
    EXPECT_EQ(p[1].clock, Clock::local);
    EXPECT_FALSE(p[0].from_file || p[1].from_file);
}

// ---- Clock choice by voting ------------------------------------------------------------

TEST(VotingFootage, TouchingIntervalsMergeAndLocalNeverVotes) {
    std::vector<Row> rows{row(0.0, {}, Confidence::medium, 5.0),   row(10.0, {}, Confidence::medium, 10.0),
                          row(25.0, {}, Confidence::medium, 10.0), row(100.0, {}, Confidence::high, 5.0),
                          row(200.0, {}, Confidence::low, 5.0),    row(300.0, {}, Confidence::low, 5.0)};
    // Intervals come from the placed starts and the rows' durations, not from the rows' fallbacks.
    // They are out of order on purpose: [25, 30], [10, 20] and [0, 10] sort and merge into [0, 20]
    // and [25, 30]. The low row at 200 is dropped because its start is not from the file, while
    // the low row at 300 is kept because its start is.
    std::vector<fp::Placed> placed{{25.0, Clock::utc, false},  {10.0, Clock::mtime, false},
                                   {0.0, Clock::utc, false},   {100.0, Clock::local, true},
                                   {200.0, Clock::utc, false}, {300.0, Clock::utc, true}};
    fp::Footage f = fp::voting_footage(rows, placed);
    EXPECT_EQ(f.starts, (std::vector<double>{0.0, 25.0, 300.0}));
    EXPECT_EQ(f.ends, (std::vector<double>{20.0, 30.0, 305.0}));
}

TEST(Support, CountsEachOtherDeviceOnceAndTouchingCounts) {
    // Footage holds parallel lists of starts and ends, so this is [0, 10] and [100, 110], not [0,
    // 100] and [10, 110].
    fp::Footage a{{0.0, 100.0}, {10.0, 110.0}};
    fp::Footage b{{50.0}, {60.0}};
    fp::Footage c{{1000.0}, {1010.0}};
    std::vector<Row> rows{row(0.0, {}, Confidence::low, 20.0), row(0.0, {}, Confidence::low, 10.0)};
    // [-20, 0] ends on a's first start, [60, 70] starts on b's end.
    std::vector<fp::Placed> touching{{-20.0, Clock::utc, false}, {60.0, Clock::utc, false}};
    // Both rows are low and not placed from the file, yet they still find support; the filter in
    // voting_footage applies to the footage that votes, not to the clips being tested.
    EXPECT_EQ(fp::support(rows, touching, {&a, &b, &c}), 2);
    // With durations of 20 and 10 these clips cover [20, 40] and [70, 80], which fall in the holes
    // between the footage of a and b.
    std::vector<fp::Placed> between{{20.0, Clock::utc, false}, {70.0, Clock::utc, false}};
    EXPECT_EQ(fp::support(rows, between, {&a, &b, &c}), 0);
}

namespace {

// Device A: one 600 s clip placed at 1000 on its utc reading and at 4600 by its fallback.
std::vector<Row> device_a() {
    return {row(4600.0, start(1000.0, true))};
}

// A device whose voting footage is [lo, hi] on the utc clock.
std::vector<Row> footage_device(double lo, double hi) {
    return {row(0.0, start(lo, true), Confidence::medium, hi - lo)};
}

}  // namespace

TEST(ChooseClocks, WorkedExampleBothVariants) {
    // On utc device A covers [1000, 1600], by fallback [4600, 5200]. With B at [4500, 5500] the
    // fallback wins 2 to 0. With B at [1200, 1300] each clock has one supporter, and the tie goes
    // to the fallback.
    for (double b_lo : {4500.0, 1200.0}) {
        fp::Devices raw{device_a(), footage_device(b_lo, b_lo == 4500.0 ? 5500.0 : 1300.0),
                        footage_device(4700.0, 5000.0)};
        std::vector<Choice> c = fp::choose_clocks(raw, {false, false, false});
        EXPECT_EQ(c[0], Choice::fallback) << b_lo;
    }
}

TEST(ChooseClocks, DevicesThatKeepTheirFirstClock) {
    const fp::Devices others{footage_device(4500.0, 5500.0)};
    auto choose = [&](std::vector<Row> rows, bool copy_time = false) {
        // The device under test goes first, so its choice is at index 0 and its copy-time flag
        // must be first as well.
        fp::Devices raw{std::move(rows)};
        raw.insert(raw.end(), others.begin(), others.end());
        return fp::choose_clocks(raw, std::vector<bool>{copy_time, false})[0];
    };
    EXPECT_EQ(choose({}), Choice::utc);                // no clips
    EXPECT_EQ(choose(device_a(), true), Choice::utc);  // copy time
    std::vector<Row> zero = device_a();
    zero[0].dur = 0.0;
    EXPECT_EQ(choose(zero), Choice::utc);           // readings only on clips of no length
    EXPECT_EQ(choose({row(4600.0)}), Choice::utc);  // no readings
    std::vector<Row> near = device_a();
    // Neither position touches the other device's footage, so support is 0 against 0, a tie that
    // would otherwise choose the fallback. Only the closeness of the two starts keeps utc here.
    near[0].fallback = 1060.0;
    near[0].mtime_start = 1060.0;
    EXPECT_EQ(choose(near), Choice::utc);  // utc and fallback agree within 60 s (inclusive)
    std::vector<Row> nowhere = device_a();
    nowhere[0].fallback = 90000.0;
    nowhere[0].mtime_start = 90000.0;
    EXPECT_EQ(choose(nowhere), Choice::fallback);  // support 0 against 0
    // A single device never switches.
    EXPECT_EQ(fp::choose_clocks({device_a()}, {false})[0], Choice::utc);
    // The other device's footage does not count when it is a copy-time device.
    EXPECT_EQ(fp::choose_clocks({device_a(), footage_device(4500.0, 5500.0)}, {false, true})[0], Choice::utc);
}

TEST(ChooseClocks, LocalNeedsAStrictMajorityOfMatchingCandidates) {
    auto device = [](int matching, int total) {
        std::vector<Row> rows;
        for (int i = 0; i < total; ++i) rows.push_back(row(0.0, candidates(0.0, 0.0, i < matching)));
        return rows;
    };
    // Two of four is exactly half and not enough; three of four is. There is no other device here,
    // so the choice of local does not depend on support.
    EXPECT_EQ(fp::choose_clocks({device(2, 4)}, {false})[0], Choice::utc);
    EXPECT_EQ(fp::choose_clocks({device(3, 4)}, {false})[0], Choice::local);
}

// ---- Plausible session window ----------------------------------------------------------

TEST(Window, Margins) {
    struct Case {
        double lo, hi, want_lo, want_hi;
    };
    // The margin is the larger of an hour and half the length. A length of 1000 gets 3600 on both
    // sides, 10000 gets 5000, and at 7200 the two rules meet at 3600.
    for (const Case& c : std::vector<Case>{{1000.0, 2000.0, -2600.0, 5600.0},
                                           {0.0, 10000.0, -5000.0, 15000.0},
                                           {0.0, 7200.0, -3600.0, 10800.0}}) {
        fp::Window w = fp::with_margin(c.lo, c.hi);
        EXPECT_EQ(w.lo, c.want_lo);
        EXPECT_EQ(w.hi, c.want_hi);
    }
}

TEST(BestSession, GapOfExactlyFourHoursJoins) {
    for (double gap : {14400.0, 14400.5}) {
        // The gap runs from the end of one span to the start of the next. At 14400.5 there are two
        // equal sessions and the earlier one wins, so the end is 600.
        std::vector<fp::Span> spans{{0.0, 600.0, 0, Clock::utc}, {600.0 + gap, 1200.0 + gap, 0, Clock::utc}};
        std::optional<fp::Session> s = fp::best_session(spans, {}, 1);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->end, gap == 14400.0 ? 1200.0 + gap : 600.0) << gap;
    }
    EXPECT_FALSE(fp::best_session({}, {}, 0));
}

TEST(BestSession, TieBreakersInOrder) {
    // Far more than four hours after the first span ends, so the two voters never join into one
    // session.
    const double later = 100000.0;
    // Each case: the first and the second session differ only from the named criterion on.
    struct Case {
        const char* criterion;
        std::vector<fp::Span> voters;
        std::vector<fp::Span> judges;
        double winner_start;
    };
    // Every session has one voting device, so the number of devices never decides. A new case must
    // keep all earlier criteria tied, or it passes without testing the one it names. In the last
    // case the judge is ignored and the choice falls through to the earliest start.
    std::vector<Case> cases{
        {"judges inside",
         {{0.0, 600.0, 0, Clock::utc}, {later, later + 600.0, 0, Clock::utc}},
         {{later + 100.0, later + 200.0, 1, Clock::local}},
         later},
        {"devices on utc", {{0.0, 600.0, 0, Clock::mtime}, {later, later + 600.0, 0, Clock::utc}}, {}, later},
        {"footage", {{0.0, 600.0, 0, Clock::utc}, {later, later + 700.0, 0, Clock::utc}}, {}, later},
        {"earliest", {{0.0, 600.0, 0, Clock::utc}, {later, later + 600.0, 0, Clock::utc}}, {}, 0.0},
        {"a judge of the session's own device does not count",
         {{0.0, 600.0, 0, Clock::utc}, {later, later + 600.0, 0, Clock::utc}},
         {{later + 100.0, later + 200.0, 0, Clock::local}},
         0.0},
    };
    for (const Case& c : cases) {
        std::optional<fp::Session> s = fp::best_session(c.voters, c.judges, 2);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->start, c.winner_start) << c.criterion;
    }
}

TEST(MarkClockOff, WorkedExample) {
    // A and B form the session [0, 1600] with two devices, which beats C's lone clip. Half its
    // length is 800, so the margin is 3600 and the window is [-3600, 5200]. The low row does not
    // vote: its span would join the session and pull the lower bound to -7200.
    fp::Devices raw{{at(0.0, Clock::utc), at(700.0, Clock::utc)},
                    {at(1000.0, Clock::mtime)},
                    {at(100000.0, Clock::utc), at(-3600.0, Clock::utc, Confidence::low)}};
    std::optional<fp::Window> w = fp::plausible_window(raw);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->lo, -3600.0);
    EXPECT_EQ(w->hi, 5200.0);
    // C is judged on its one medium row, which is outside. Counting the low row would make it one
    // of two, which is no strict majority.
    fp::mark_clock_off(raw);
    EXPECT_EQ(raw[0][0].confidence, Confidence::medium);
    EXPECT_EQ(raw[1][0].confidence, Confidence::medium);
    // Device C is off: every row, the low one on the window's edge included.
    EXPECT_EQ(raw[2][0].confidence, Confidence::clock_off);
    EXPECT_EQ(raw[2][1].confidence, Confidence::clock_off);
}

TEST(MarkClockOff, StrictMajorityOfJudgedRowsAndEdgesInside) {
    // Window from device A: [0, 600] widened to [-3600, 4200].
    auto project = [](int outside, int total) {
        std::vector<Row> b;
        for (int i = 0; i < total; ++i) b.push_back(at(i < outside ? 50000.0 : 4200.0, Clock::local));
        b.push_back(at(-3600.0, Clock::local, Confidence::low));
        // The second utc device gives the zoned session two devices, so the window is not re-voted
        // with the local rows of b.
        return fp::Devices{{at(0.0, Clock::utc)}, {at(100.0, Clock::utc)}, b};
    };
    // Half outside is no majority, so only the rows that are themselves outside are marked and the
    // rest keep their confidence.
    fp::Devices two_of_four = project(2, 4);
    fp::mark_clock_off(two_of_four);
    std::vector<Confidence> got;
    for (const Row& r : two_of_four[2]) got.push_back(r.confidence);
    EXPECT_EQ(got, (std::vector<Confidence>{Confidence::clock_off, Confidence::clock_off, Confidence::medium,
                                            Confidence::medium, Confidence::low}));
    // Three of five judged rows condemn the whole device. The low row must stay out of the count,
    // since three of six would be only half.
    fp::Devices three_of_five = project(3, 5);
    fp::mark_clock_off(three_of_five);
    for (const Row& r : three_of_five[2]) EXPECT_EQ(r.confidence, Confidence::clock_off);
}

TEST(MarkClockOff, NoVotersNoMarksAndAllLowDevicesAreJudgedOnAllRows) {
    fp::Devices quiet{{at(0.0, Clock::utc, Confidence::low), at(1e6, Clock::utc, Confidence::low)}};
    EXPECT_FALSE(fp::plausible_window(quiet));
    fp::mark_clock_off(quiet);
    EXPECT_EQ(quiet[0][1].confidence, Confidence::low);

    // The second device has no better rows, so its low ones are judged: two of three lie outside,
    // and even the row at 0 is marked.
    fp::Devices raw{{at(0.0, Clock::utc), at(100.0, Clock::utc)},
                    {at(1e6, Clock::utc, Confidence::low), at(2e6, Clock::utc, Confidence::low),
                     at(0.0, Clock::utc, Confidence::low)}};
    fp::mark_clock_off(raw);
    for (const Row& r : raw[1]) EXPECT_EQ(r.confidence, Confidence::clock_off);
}

TEST(PlausibleWindow, SingleDeviceZonedSessionIsRevotedOverAllVoters) {
    // Zoned: only device A. All voters: B and C on local clocks form a later session with
    // more devices, which wins the re-vote.
    fp::Devices raw{{at(0.0, Clock::utc)}, {at(100000.0, Clock::local)}, {at(100100.0, Clock::local)}};
    std::optional<fp::Window> w = fp::plausible_window(raw);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->lo, 100000.0 - 3600.0);
    // Local clocks alone: the window comes from all voting spans.
    fp::Devices local_only{{at(500.0, Clock::local)}};
    w = fp::plausible_window(local_only);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->lo, 500.0 - 3600.0);
}

TEST(Estimate, OriginIsTheEarliestPlausibleStart) {
    // No row has a reading, so all stay at their fallbacks. The two sessions tie on devices, and
    // the first wins with 1200 s of footage against 600 s. estimate() writes the placed times and
    // confidences into raw, which the checks below read.
    fp::Devices raw{{row(1000.0), row(2000.0)}, {row(1e7)}};
    const double origin = fp::estimate(raw, {false, false});
    EXPECT_EQ(origin, 1000.0);
    EXPECT_EQ(raw[1][0].confidence, Confidence::clock_off);
    EXPECT_EQ(raw[0][1].end, 2600.0);
    // One device without clips, not an empty list of devices; with no start to take, the origin is
    // 0.
    fp::Devices none{{}};
    EXPECT_EQ(fp::estimate(none, {false}), 0.0);
}
