/*
 * Checks the conversions between frame numbers, 48 kHz samples and CMTime values, and the clip
 * clock built on them. Results pass through show(), which turns a value or an error into one
 * string, so tables and comparisons need nothing but string equality. Small tables fix the
 * rounding, the order of the checks and the messages, and a CSV file of golden spans ties the
 * sample fields together. The last test writes tens of thousands of random cases as text, has a
 * Python script answer them and compares line by line, so cases and own results have to be stored
 * in the same order.
 */
#include "engine/frames.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include "support.h"

namespace engine {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

template <class T>
std::string show(const Result<T, FrameError>& r) {
    // The "E:" prefix keeps errors apart from values. The random test also counts errors by it,
    // and the Python script has to answer in the same form.
    if (!r) return std::string("E:") + r.error().message;
    if constexpr (std::is_same_v<T, int64_t>) {
        return std::to_string(r.value());
    } else if constexpr (std::is_same_v<T, SourceFrame>) {
        return std::to_string(r.value().index);
    } else if constexpr (std::is_same_v<T, CmParts>) {
        return fmt::format("{} {}", r.value().value, r.value().timescale);
    } else {
        // What is left is an optional source frame: "none" means the position lies outside the
        // clip, which is a valid answer and not an error.
        return r.value() ? std::to_string(r.value()->index) : "none";
    }
}
std::string show(const Result<void, FrameError>& r) {
    return r ? "ok" : std::string("E:") + r.error().message;
}

TEST(FrameRate, SamplesRoundHalfToEven) {
    struct Row {
        FrameRate rate;
        std::vector<int64_t> frames;
        std::vector<int64_t> samples;
    };
    // At 96000/7 a frame lasts 3.5 samples, so the odd frames land on a half: 1 gives 3.5 and
    // rounds to 4, 3 gives 10.5 and rounds to 10, 5 gives 17.5 and rounds to 18. At 30000/1001 a
    // frame lasts 1601.6 samples, and frame 5 comes out whole at 8008. Each frame is rounded from
    // its own exact product, so errors do not add up.
    const Row rows[] = {
        {{25, 1}, {-1, 0, 1, 2}, {-1920, 0, 1920, 3840}},
        {{30000, 1001}, {0, 1, 2, 3, 4, 5}, {0, 1602, 3203, 4805, 6406, 8008}},
        {{60000, 1001}, {1, 3}, {801, 2402}},
        {{96000, 7}, {-1, 1, 2, 3, 5}, {-4, 4, 7, 10, 18}},
        {{48000, 1}, {-7, 0, 12345}, {-7, 0, 12345}},
    };
    for (const Row& row : rows) {
        for (size_t i = 0; i < row.frames.size(); ++i) {
            EXPECT_EQ(show(row.rate.sample(row.frames[i])), std::to_string(row.samples[i]))
                << row.rate << " frame " << row.frames[i];
        }
    }
}

TEST(FrameRate, ValidationOrderAndMessages) {
    // The checks run in the order positive, reduced, timescale, sample grid, and the first failure
    // is reported. 2147483648/1 breaks the last two rules and names the timescale. The grid limit
    // is 48000 frames a second: 2147483647/44740 is about 47999.2 and passes, while a denominator
    // of 44739 gives about 48000.3 and fails.
    const std::pair<FrameRate, std::string> rows[] = {
        {{48000, 1}, "ok"},
        {{2147483647, 44740}, "ok"},
        {{2147483647, 44739}, "E:frame rate cannot distinguish every frame on the sample grid"},
        {{48001, 1}, "E:frame rate cannot distinguish every frame on the sample grid"},
        {{2147483648, 1}, "E:frame rate exceeds CMTime timescale"},
        {{50, 2}, "E:frame rate must be reduced"},
        {{0, 1}, "E:frame rate must be positive"},
        {{25, 0}, "E:frame rate must be positive"},
        {{-25, 1}, "E:frame rate must be positive"},
        {{kMax, kMax}, "E:frame rate must be reduced"},
        {{kMax, kMax - 1}, "E:frame rate exceeds CMTime timescale"},
    };
    for (const auto& [rate, expected] : rows) EXPECT_EQ(show(rate.validate()), expected) << rate;
}

TEST(FrameRate, CmTimeConversions) {
    const FrameRate ntsc{30000, 1001};
    const FrameRate pal{25, 1};
    // The value is the index times the denominator and the timescale is the numerator: 2 * 1001 =
    // 2002 over 30000.
    EXPECT_EQ(show((SourceFrame{2, ntsc}).cm_parts()), "2002 30000");
    EXPECT_EQ(show(ntsc.frame_from_time(1001, 30000)), "1");
    EXPECT_EQ(show(ntsc.frame_from_time(1000, 30000)), "E:source CMTime is not on the frame grid");
    // 24/600 s is 1/25 s, exactly one frame at 25 frames a second. 25/600 s would be frame 1.04,
    // and it is refused instead of being rounded.
    EXPECT_EQ(show(pal.frame_from_time(24, 600)), "1");
    EXPECT_EQ(show(pal.frame_from_time(25, 600)), "E:source CMTime is not on the frame grid");
    EXPECT_EQ(show(pal.frame_from_time(-1, 600)), "E:invalid source CMTime");
    EXPECT_EQ(show(pal.frame_from_time(0, 0)), "E:invalid source CMTime");
    EXPECT_EQ(show((FrameRate{50, 2}).frame_from_time(0, 600)), "E:frame rate must be reduced");
    EXPECT_EQ(show((SourceFrame{-1, pal}).cm_parts()), "E:source frame must be nonnegative");
    EXPECT_EQ(show((SourceFrame{-1, pal}).samples()), "E:source frame must be nonnegative");
    // A bare rate converts negative frames, since positions in the output may lie before zero. A
    // source frame may not, so the same index fails in the two lines above.
    EXPECT_EQ(show(pal.sample(-1)), "-1920");
    EXPECT_EQ(show((SourceFrame{kMax, ntsc}).cm_parts()), "E:source CMTime overflow");
    // A frame past the 64-bit range, and one whose CMTime value would overflow.
    EXPECT_EQ(show((FrameRate{1, 1}).frame_from_time(kMax, 1)), "9223372036854775807");
    EXPECT_EQ(show((FrameRate{48000, 1}).frame_from_time(kMax, 1)), "E:source frame overflow");
    // The frame itself fits: 2^62 s at 3/2 frames a second is 3 * 2^61. Its CMTime value is twice
    // that, 3 * 2^62, and no longer fits in 64 bits.
    EXPECT_EQ(show((FrameRate{3, 2}).frame_from_time(int64_t{1} << 62, 1)), "E:source CMTime overflow");
    EXPECT_EQ(show((SourceFrame{kMax, pal}).samples()), "E:frame sample overflow");
    EXPECT_EQ(show((FrameRate{1, kMax}).sample(kMin)), "E:frame sample overflow");
    // Going to CMTime and back has to give the same frame, because the value is a whole multiple
    // of the denominator.
    for (int64_t k : {0, 1, 7, 123456}) {
        const auto cm = (SourceFrame{k, ntsc}).cm_parts();
        ASSERT_TRUE(cm);
        EXPECT_EQ(show(ntsc.frame_from_time(cm->value, cm->timescale)), std::to_string(k));
    }
}

TEST(FrameRate, PrintsInRecordForm) {
    std::ostringstream s;
    s << SourceFrame{12, {25, 1}};
    EXPECT_EQ(s.str(), "SourceFrame { index: 12, frame_rate: FrameRate { numerator: 25, denominator: 1 } }");
}

TEST(Clipclock, FrameAtWalksTheClip) {
    // The fields are version, rate, first output frame, end frame and first source frame. Output
    // frame 100 starts at 100 * 1920 = 192000 and shows source frame 10. The end is exclusive:
    // frame 199 shows source frame 109, and sample 384000, where frame 200 would start, gives
    // none.
    const Clipclock pal{1, {25, 1}, 100, 200, 10};
    const std::pair<int64_t, std::string> pal_rows[] = {
        {191999, "none"}, {192000, "10"}, {193919, "10"}, {193920, "11"}, {383999, "109"}, {384000, "none"},
    };
    for (const auto& [pos, expected] : pal_rows) EXPECT_EQ(show(pal.frame_at(pos)), expected) << pos;
    // The three wire fields are start sample, length in samples and source start sample: 100 *
    // 1920, then 100 frames * 1920, then 10 * 1920.
    EXPECT_EQ(show(pal.check_sample_wire(192000, 192000, 19200)), "ok");

    const Clipclock ntsc{1, {30000, 1001}, 0, 10, 0};
    // Frame borders are the rounded samples. Frame 1 would start at 1601.6, which rounds to 1602,
    // so sample 1601 still belongs to frame 0. Ten frames end at 16016.
    const std::pair<int64_t, std::string> ntsc_rows[] = {
        {0, "0"},    {1601, "0"},  {1602, "1"},     {3202, "1"},
        {3203, "2"}, {16015, "9"}, {16016, "none"}, {-1, "none"},
    };
    for (const auto& [pos, expected] : ntsc_rows) EXPECT_EQ(show(ntsc.frame_at(pos)), expected) << pos;
    EXPECT_EQ(show(ntsc.check_sample_wire(0, 16016, 0)), "ok");
}

TEST(Clipclock, ValidationMessages) {
    const Clipclock good{1, {25, 1}, 100, 200, 10};
    // Changes a copy of the good clock, so one row does not affect the next.
    auto with = [&](auto change) {
        Clipclock c = good;
        change(c);
        return c;
    };
    const std::pair<Clipclock, std::string> rows[] = {
        {with([](Clipclock& c) { c.out_f1 = c.out_f0; }), "E:empty or reversed frame range"},
        {with([](Clipclock& c) { c.out_f1 = 99; }), "E:empty or reversed frame range"},
        {with([](Clipclock& c) {
             // The rate of 0/0 is invalid too, but the version is checked first and names the
             // error.
             c.version = 2, c.frame_rate = {0, 0};
         }),
         "E:unsupported clipclock version"},
        {with([](Clipclock& c) { c.source_in_frame = -1; }), "E:source frame must be nonnegative"},
        {with([](Clipclock& c) {
             c.frame_rate = {50, 2};
         }),
         "E:frame rate must be reduced"},
        {with([](Clipclock& c) { c.out_f0 = kMin, c.out_f1 = 1; }), "E:frame range overflow"},
        {with([](Clipclock& c) {
             // The clip has 100 frames, so a source start 50 below the maximum passes the limit
             // before the clip ends.
             c.frame_rate = {48000, 1}, c.source_in_frame = kMax - 50;
         }),
         "E:source frame range overflow"},
        {with([](Clipclock& c) {
             // The frame range still fits here. The CMTime value multiplies it by the denominator
             // 7, which does not.
             c.frame_rate = {48000, 7}, c.source_in_frame = kMax / 2;
         }),
         "E:source CMTime overflow"},
        {with([](Clipclock& c) {
             // With a denominator of 1 the CMTime value fits, and so does the sample of the first
             // source frame. Going 100 frames further, at 48000 samples each, passes the limit.
             c.frame_rate = {1, 1}, c.source_in_frame = kMax / 48000;
         }),
         "E:frame sample overflow"},
    };
    for (const auto& [clock, expected] : rows) EXPECT_EQ(show(clock.validate()), expected) << expected;
    // One sample off in any of the three sample fields.
    for (const auto& wire :
         {std::array<int64_t, 3>{192001, 192000, 19200}, std::array<int64_t, 3>{192000, 191999, 19200},
          std::array<int64_t, 3>{192000, 192000, 19201}}) {
        EXPECT_EQ(show(good.check_sample_wire(wire[0], wire[1], wire[2])),
                  "E:clipclock disagrees with sample wire");
    }
}

// Differential test against Python's integers and fractions over a large random sample,
// rates and positions at the limits of their widths included.
// The golden spans the video view's span_wire is checked against (span_wire_golden.py writes
// them from Python fractions): the engine's frame samples and its wire check agree on each.
TEST(Clipclock, AgreesWithTheGoldenSpanWire) {
    std::istringstream lines(test::read_file(test::script("span_wire_golden.csv")));
    std::string line;
    std::getline(lines, line);  // the header
    int rows = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string cell;
        std::vector<int64_t> v;
        while (std::getline(fields, cell, ',')) v.push_back(std::stoll(cell));
        // The columns are the rate's two parts, first output frame, end frame, first source frame,
        // then start sample, length and source start sample. They are read by position below, so a
        // row of another width stops the test.
        ASSERT_EQ(v.size(), 8u) << line;
        const FrameRate rate{v[0], v[1]};
        EXPECT_EQ(show(rate.sample(v[2])), std::to_string(v[5])) << line;
        EXPECT_EQ(show(rate.sample(v[4])), std::to_string(v[7])) << line;
        const Clipclock clock{1, rate, v[2], v[3], v[4]};
        EXPECT_EQ(show(clock.check_sample_wire(v[5], v[6], v[7])), "ok") << line;
        // The same row with its length one sample too long has to be refused, which shows that the
        // check above does compare the length.
        EXPECT_EQ(show(clock.check_sample_wire(v[5], v[6] + 1, v[7])), "E:clipclock disagrees with sample wire")
            << line;
        ++rows;
    }
    // An empty or cut-off file would otherwise pass without having tested anything.
    EXPECT_GE(rows, 80);
}

TEST(FrameArithmetic, AgreesWithPythonFractions) {
    // A fixed seed gives the same cases on every run with the same standard library, so a mismatch
    // can be found again.
    std::mt19937_64 rng(20240611);
    auto uniform = [&](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    // Both ends of the range are included, hence the - 1. The list must not be empty.
    auto pick = [&](std::initializer_list<int64_t> v) { return *(v.begin() + uniform(0, v.size() - 1)); };
    auto any_i64 = [&]() -> int64_t {
        // Plain random 64-bit numbers are almost always huge, so small values, the exact limits
        // and middle sizes get cases of their own.
        switch (uniform(0, 4)) {
            case 0:
                return uniform(-1'000'000, 1'000'000);
            case 1:
                return uniform(kMin, kMax);
            case 2:
                return pick({kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax});
            case 3:
                return uniform(-(int64_t{1} << 50), int64_t{1} << 50);
            default:
                // The shift is at least 1, which clears the top bit, so the number is not negative
                // and can be negated without overflow. Varying the shift spreads the results over
                // all magnitudes.
                return static_cast<int64_t>(rng() >> uniform(1, 62)) * (uniform(0, 1) ? 1 : -1);
        }
    };
    // Inputs are random: arithmetic on them wraps instead of overflowing.
    auto add_w = [](int64_t a, int64_t b) {
        return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
    };
    auto mul_w = [](int64_t a, int64_t b) {
        return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
    };
    auto clamp64 = [](__int128 v) { return static_cast<int64_t>(std::clamp<__int128>(v, kMin, kMax)); };
    // Callers pass values of 1 or more, so the divisor is never 0.
    auto reduce = [](int64_t n, int64_t d) { return FrameRate{n / std::gcd(n, d), d / std::gcd(n, d)}; };
    auto any_rate = [&]() -> FrameRate {
        switch (uniform(0, 6)) {
            case 0: {
                const FrameRate common[] = {{25, 1},    {30000, 1001}, {24000, 1001},       {60000, 1001},
                                            {96000, 7}, {48000, 1},    {2147483647, 44740}, {1, kMax},
                                            {1, 1}};
                return common[uniform(0, std::size(common) - 1)];
            }
            case 1: {
                // The numerator stays below 2^31 to fit the timescale. The smallest denominator is
                // n / 48000 rounded up, so the rate does not exceed 48000: n = 2147483647 gives
                // 44740. Dividing by the common factor changes neither limit, so these rates are
                // valid.
                const int64_t n = uniform(1, (int64_t{1} << 31) - 1);
                return reduce(n, uniform((n + 47999) / 48000, (n + 47999) / 48000 + 2000));
            }
            case 2: {
                const int64_t n = uniform(1, (int64_t{1} << 31) - 1);
                return reduce(n, uniform((n + 47999) / 48000, kMax));
            }
            case 3:
                return reduce(uniform(1, 200000), uniform(1, 1001));
            case 4:
                // Small numbers around 0 give zero and negative parts as well as a few valid
                // rates.
                return FrameRate{uniform(-3, 3), uniform(-3, 3)};
            case 5:
                // Both parts are even, so these rates are never reduced and have to be refused.
                return FrameRate{uniform(1, 1000) * 6, uniform(1, 1000) * 4};
            default:
                return FrameRate{pick({kMax, kMin, int64_t{1} << 31, 48001}), pick({1, kMax, 2})};
        }
    };

    std::ostringstream cases;
    std::vector<std::string> ours;
    // Case and result are stored together, so the nth answer of the script belongs to the nth
    // entry of `ours`.
    auto add = [&](std::string line, std::string result) {
        cases << line << '\n';
        ours.push_back(std::move(result));
    };
    for (int i = 0; i < 20000; ++i) {
        const FrameRate r = any_rate();
        const int64_t n = uniform(0, 3) == 0 ? any_i64() : uniform(-100000, 100000);
        add(fmt::format("S {} {} {}", r.numerator, r.denominator, n), show(r.sample(n)));
        // Large frame numbers near the overflow limit of the result.
        if (r.validate()) {
            // This is about the largest frame whose sample still fits in 64 bits. The product
            // needs 128 bits, and it fits them because a valid numerator is below 2^31. Stepping
            // up to 2 to either side reaches both the last good frames and the first overflowing
            // ones. At 48000/1 the limit is kMax itself, so the result has to be clamped.
            const __int128 limit =
                static_cast<__int128>(kMax) * r.numerator / (48000 * static_cast<__int128>(r.denominator));
            const __int128 near = (limit + uniform(-2, 2)) * (uniform(0, 1) ? 1 : -1);
            const int64_t m = clamp64(near);
            add(fmt::format("S {} {} {}", r.numerator, r.denominator, m), show(r.sample(m)));
        }
    }
    for (int i = 0; i < 5000; ++i) {
        const FrameRate r = any_rate();
        const int64_t index = uniform(0, 2) ? uniform(-5, 1 << 20) : any_i64();
        add(fmt::format("C {} {} {}", r.numerator, r.denominator, index),
            show((SourceFrame{index, r}).cm_parts()));
        int64_t value = any_i64();
        auto ts = static_cast<int32_t>(uniform(0, 2) ? pick({600, 90000, 30000, 1, 0, -1})
                                                     : uniform(INT32_MIN, INT32_MAX));
        if (uniform(0, 1) && r.validate()) {
            // A time on the grid, in a timescale that is a multiple of the rate's.
            ts = static_cast<int32_t>(r.numerator);
            value = mul_w(uniform(0, 1 << 30), r.denominator);
        }
        add(fmt::format("T {} {} {} {}", r.numerator, r.denominator, value, ts),
            show(r.frame_from_time(value, ts)));
    }
    for (int i = 0; i < 6000; ++i) {
        Clipclock c{static_cast<uint32_t>(uniform(0, 20) ? 1 : pick({0, 2})), any_rate(), 0, 0, 0};
        c.out_f0 = uniform(0, 3) ? uniform(-100000, 100000) : any_i64();
        // An offset of -1 or 0 gives a reversed or an empty range, so these errors turn up among
        // the ordinary clips.
        c.out_f1 = uniform(0, 3) ? add_w(c.out_f0, uniform(-1, 5000)) : any_i64();
        c.source_in_frame = uniform(0, 3) ? uniform(-1, 1'000'000) : any_i64();
        const auto s0 = c.frame_rate.sample(c.out_f0);
        const auto s1 = c.frame_rate.sample(c.out_f1);
        const auto si = c.frame_rate.sample(c.source_in_frame);
        // The length is the difference of the two rounded ends, not a rounded length of its own.
        // Where a sample could not be computed, 0 takes its place and the clock's own error is
        // what counts.
        int64_t wire[3] = {s0 ? *s0 : 0, s0 && s1 ? add_w(*s1, -*s0) : 0, si ? *si : 0};
        // About one case in four has one field moved by a single sample, so that the mismatch
        // error is tested on otherwise good clocks.
        if (uniform(0, 3) == 0) {
            int64_t& w = wire[uniform(0, 2)];
            w = add_w(w, pick({-1, 1}));
        }
        add(fmt::format("K {} {} {} {} {} {} {} {} {}", c.version, c.frame_rate.numerator,
                        c.frame_rate.denominator, c.out_f0, c.out_f1, c.source_in_frame, wire[0], wire[1],
                        wire[2]),
            show(c.check_sample_wire(wire[0], wire[1], wire[2])));
        // Mostly inside the clip, sometimes at its ends, sometimes anywhere.
        int64_t pos = any_i64();
        if (s0 && s1 && uniform(0, 3)) {
            const __int128 span = static_cast<__int128>(*s1) - *s0;
            // The factor runs from 0 to 1000 thousandths of the clip, and the offset of up to 2
            // samples also puts some positions just outside either end.
            pos = clamp64(*s0 + span * uniform(0, 1000) / 1000 + uniform(-2, 2));
        } else if (s1 && uniform(0, 1)) {
            pos = clamp64(static_cast<__int128>(*s1) + uniform(-1, 1));
        }
        add(fmt::format("A {} {} {} {} {} {} {}", c.version, c.frame_rate.numerator, c.frame_rate.denominator,
                        c.out_f0, c.out_f1, c.source_in_frame, pos),
            show(c.frame_at(pos)));
    }

    const std::vector<std::string> expected = test::oracle_lines("frame_oracle.py", cases.str());
    // The comparison below goes by index, so it must not start if the script gave too few or too
    // many lines.
    ASSERT_EQ(expected.size(), ours.size());
    std::istringstream lines(cases.str());
    std::string line;
    size_t mismatches = 0, errors = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        std::getline(lines, line);
        errors += ours[i].starts_with("E:");
        // Mismatches are all counted, but only the first ten are printed, so one broken rule does
        // not flood the output.
        if (ours[i] != expected[i] && ++mismatches <= 10) {
            ADD_FAILURE() << line << ": ours " << ours[i] << ", Python " << expected[i];
        }
    }
    EXPECT_EQ(mismatches, 0u);
    // The sample must exercise both sides.
    EXPECT_GT(errors, ours.size() / 10);
    EXPECT_LT(errors, ours.size() * 3 / 4);
}

}  // namespace
}  // namespace engine
