// Timecode arithmetic and the trust walks of the clockmark module, without Python.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core.h"

namespace cm = vontra::clockmark;

namespace {

cm::Label parse(const char* s) {
    cm::Label l;
    char sep = 0;
    std::sscanf(s, "%d:%d:%d%c%d", &l.hh, &l.mm, &l.ss, &sep, &l.ff);
    l.drop = sep == ';';
    return l;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(ClockmarkLabelFrames, Table) {
    struct Row {
        const char* label;
        std::int64_t nominal;
        std::optional<std::int64_t> frames;
    };
    const Row rows[] = {
        {"00:00:00:00", 25, 0},    {"23:59:59:24", 25, 2159999}, {"01:00:00:00", 30, 108000},
        {"00:01:00;02", 30, 1800}, {"00:10:00;00", 30, 17982},   {"00:01:00;00", 30, {}},
        {"00:01:00;01", 30, {}},   {"00:20:00;01", 30, 35965},   {"00:01:00;03", 60, {}},
        {"00:01:00;04", 60, 3600}, {"01:00:00;00", 25, {}},      {"01:00:00;00", 24, {}},
        {"24:00:00:00", 25, {}},   {"12:60:00:00", 25, {}},      {"12:00:60:00", 25, {}},
        {"12:00:00:25", 25, {}},   {"12:00:00:29", 30, 1296029}, {"00:00:00:00", 0, {}},
        {"00:00:00:23", 24, 23},   {"00:00:00:24", 24, {}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(cm::label_frames(parse(r.label), r.nominal), r.frames) << r.label << " @" << r.nominal;
    // The largest nominal rate kept in int64 does not overflow.
    EXPECT_EQ(cm::label_frames(parse("23:59:59:99"), cm::kMaxInt64Nominal - 1),
              86399 * (cm::kMaxInt64Nominal - 1) + 99);
}

// Counts through a whole day of drop-frame labels the way a timecode generator does
// (skipping the first labels of each minute but every tenth) and checks that every
// label produced parses back to its frame number, and that the labels never produced
// do not exist.
TEST(ClockmarkLabelFrames, DropFrameDayRoundTrips) {
    for (int nominal : {30, 60}) {
        const int dropped = nominal / 15;
        cm::Label l{0, 0, 0, 0, true};
        std::int64_t n = 0;
        int mismatches = 0, phantom_accepted = 0;
        while (l.hh < 24) {
            if (cm::label_frames(l, nominal) != n) ++mismatches;
            ++n;
            if (++l.ff < nominal) continue;
            l.ff = 0;
            if (++l.ss < 60) continue;
            l.ss = 0;
            if (++l.mm == 60) {
                l.mm = 0;
                ++l.hh;
            }
            if (l.mm % 10 != 0) {
                for (int ff = 0; ff < dropped; ++ff) {
                    cm::Label skipped = l;
                    skipped.ff = ff;
                    if (cm::label_frames(skipped, nominal)) ++phantom_accepted;
                }
                l.ff = dropped;
            }
        }
        EXPECT_EQ(n, nominal == 30 ? 2589408 : 5178816);
        EXPECT_EQ(mismatches, 0) << nominal;
        EXPECT_EQ(phantom_accepted, 0) << nominal;
    }
}

TEST(ClockmarkWalk, Verdicts) {
    struct Row {
        const char* what;
        std::vector<double> creation, epoch;
        cm::Walk outcome;
        double value;
        std::size_t first, second;
        std::vector<std::size_t> mapped;
    };
    const Row rows[] = {
        {"0.5 s apart", {0, 0.5}, {0, 100}, cm::Walk::degenerate, 0.5, 0, 1, {}},
        {"exactly the tolerance", {0, 60}, {0, 62}, cm::Walk::free_run, 0, 0, 0, {0, 1}},
        {"just past it", {0, 60}, {0, 62.01}, cm::Walk::pairwise, std::fabs(62.01 - 60), 0, 1, {}},
        {"62.5 over 60", {0, 60}, {0, 62.5}, cm::Walk::pairwise, 2.5, 0, 1, {}},
        {"1.5 + 1.5 accumulates", {0, 60, 120}, {0, 61.5, 123}, cm::Walk::cumulative, 3.0, 0, 2, {}},
        {"largest pair named", {0, 10, 20, 30}, {0, 13, 26, 30}, cm::Walk::pairwise, 6.0, 2, 3, {}},
        {"earliest of equals", {0, 10, 20}, {0, 13, 26}, cm::Walk::pairwise, 3.0, 0, 1, {}},
        // Clip 1 is skipped (0.3 s after clip 0) and lies between its bracketing checkpoints.
        {"skipped inside", {0, 0.3, 5}, {100, 100.3, 105}, cm::Walk::free_run, 0, 0, 0, {0, 2, 1}},
        {"skipped outside", {0, 0.3, 5}, {100, 110, 105}, cm::Walk::free_run, 0, 0, 0, {0, 2}},
        {"skipped after the last checkpoint", {0, 5, 5.3}, {0, 5, 5.3}, cm::Walk::free_run, 0, 0, 0, {0, 1}},
        // 0.6 s steps: 1.2 reaches 1.0 s after the reference at 0, 2.4 after 1.2.
        {"0.6 s chain",
         {0, 0.6, 1.2, 1.8, 2.4},
         {0, 0.6, 1.2, 1.8, 2.4},
         cm::Walk::free_run,
         0,
         0,
         0,
         {0, 2, 4, 1, 3}},
        // A NaN creation time left in place by the sort moves the reference backwards.
        {"NaN creation time", {0, kNaN, 0.5, 1.2}, {0, 0, 0.5, 1.2}, cm::Walk::no_span, 0.5, 0, 0, {}},
    };
    for (const Row& r : rows) {
        const cm::WalkResult w = cm::walk_device(r.creation, r.epoch, 2.0);
        EXPECT_EQ(w.outcome, r.outcome) << r.what;
        if (w.outcome == cm::Walk::free_run) {
            EXPECT_EQ(w.mapped, r.mapped) << r.what;
            continue;
        }
        EXPECT_EQ(w.value, r.value) << r.what;  // the rows' figures are the walk's own differences
        EXPECT_EQ(w.first, r.first) << r.what;
        if (w.outcome != cm::Walk::no_span) {
            EXPECT_EQ(w.second, r.second) << r.what;
        }
    }
}

TEST(ClockmarkBiasClusters, ChainsAndOrder) {
    using G = std::vector<std::vector<std::size_t>>;
    EXPECT_EQ(cm::bias_clusters(std::vector<double>{}, 0.125), G{});
    EXPECT_EQ(cm::bias_clusters(std::vector<double>{10.0, 10.125}, 0.125), (G{{0, 1}}));
    EXPECT_EQ(cm::bias_clusters(std::vector<double>{10.0, 10.25}, 0.125), G{});
    EXPECT_EQ(cm::bias_clusters(std::vector<double>{0.0, 0.1, 0.2}, 0.125), (G{{0, 1, 2}}));
    // camA, camB, camC, camD, camE: {A, D} and {B, C} pair up, E matches nobody.
    EXPECT_EQ(cm::bias_clusters(std::vector<double>{1.0, 5.0, 5.05, 1.1, 9.0}, 0.125), (G{{0, 3}, {1, 2}}));
    EXPECT_EQ(cm::bias_clusters(std::vector<double>{kNaN, kNaN}, 0.125), G{});
    EXPECT_EQ(cm::bias_clusters(std::vector<double>{1.0, 1.0}, kNaN), G{});
}
