// Reframe mapping: the table store, which ask applies to wall and program cells, and the
// window maps against the f64 Python transcription (bit for bit).
#include "video/reframe.h"

#include <gtest/gtest.h>
#include "testing/roundoff.h"

#include <cmath>
#include <cstring>
#include <sstream>

#include "support.h"
#include "video/wake.h"

namespace video::reframe {
namespace {

// The fields are scale in percent, x, y and rotation. The four asks all differ, so a result in
// AsksTable tells which source it came from.
const ReframeAsk kStanding{150, 10, 0, 0};
const ReframeAsk kLive{200, 0, 0, 5};
const ReframeAsk kCut{120, -20, 0, 0};
const ReframeAsk kHold{130, 0, 30, 0};

// A cut lists start, end, hold end, camera and ask. Camera A has a standing ask and two cuts, each
// held past its end; camera B has one cut, no standing ask, and a hold end of 0, which lies before
// the cut's end and so means no hold.
ReframeTable table_with(std::optional<ReframeLive> live) {
    ReframeTable t;
    t.cameras = {{"A", kStanding}};
    t.cuts = {{0, 48000, 96000, "A", kCut}, {96000, 144000, 0, "B", kHold}, {200000, 240000, 288000, "A", kHold}};
    t.live = std::move(live);
    return t;
}

// The cases fix the precedence for a program cell: bypass, then live, then a cut or its hold, then
// the standing ask. Spans include their start and exclude their end: with the live range 10000 to
// 20000, position 10000 gets the live ask and 20000 falls back to the cut. A wall cell takes no
// position, so cuts and ranged lives do not reach it.
TEST(WallReframe, AsksTable) {
    const ReframeLive open{"A", std::nullopt, std::nullopt, kLive};
    const ReframeLive ranged{"A", 10000, 20000, kLive};
    struct Case {
        const char* what;
        ReframeTable t;
        bool program;
        bool has_position;
        int64_t pos;
        std::string device;
        std::optional<ReframeAsk> want;
    };
    const ReframeTable none = table_with(std::nullopt);
    // Bypass is set on a table that also has an open live, so these cases show that it wins over
    // the strongest ask.
    ReframeTable bypass = table_with(open);
    bypass.bypass = true;
    const Case cases[] = {
        {"wall: standing", none, false, true, 0, "A", kStanding},
        {"wall: unknown camera", none, false, true, 0, "C", std::nullopt},
        {"wall: open live", table_with(open), false, true, 0, "A", kLive},
        {"wall: ranged live is the program's", table_with(ranged), false, true, 15000, "A", kStanding},
        {"wall: bypass", bypass, false, true, 0, "A", std::nullopt},
        {"program: bypass", bypass, true, true, 0, "A", std::nullopt},
        {"program: open live anywhere", table_with(open), true, true, 999999, "A", kLive},
        {"program: open live without position", table_with(open), true, false, 0, "A", kLive},
        {"program: ranged live inside", table_with(ranged), true, true, 10000, "A", kLive},
        {"program: ranged live at its end", table_with(ranged), true, true, 20000, "A", kCut},
        {"program: ranged live, no position", table_with(ranged), true, false, 15000, "A", kStanding},
        {"program: cut", none, true, true, 47999, "A", kCut},
        {"program: cut's hold", none, true, true, 48000, "A", kCut},
        {"program: hold ends", none, true, true, 96000, "A", kStanding},
        {"program: covering span beats a hold", none, true, true, 240000, "A", kHold},
        {"program: no hold when hold < end", none, true, true, 144000, "B", std::nullopt},
        {"program: other camera's cut", none, true, true, 100000, "B", kHold},
        {"program: no position", none, true, false, 100, "A", kStanding},
    };
    for (const Case& c : cases) {
        // The wall lookup has no position parameter; has_position and pos in the wall rows are
        // ignored.
        auto got = c.program ? ask_for_program(c.t, c.has_position, c.pos, c.device) : ask_for_wall(c.t, c.device);
        EXPECT_EQ(got, c.want) << c.what;
    }
}

TEST(WallReframe, SetTableComparesAndWakesOnce) {
    // The table is shared by the whole process, so one left by another test could make the first
    // set_table report no change.
    clear();
    ReframeTable t = table_with(std::nullopt);
    // The wake count is a running total, so only its growth is checked: one wake for the two
    // calls, because the second brings an equal table.
    const uint64_t before = render_loop::wake_count();
    EXPECT_TRUE(set_table(t));
    EXPECT_FALSE(set_table(t));
    EXPECT_EQ(render_loop::wake_count(), before + 1);
    // A bad frame aspect is stored as 16/9 and equals an explicit 16/9.
    for (double aspect : {0.0, -1.0, std::nan(""), double(INFINITY)}) {
        // The stored table already has the default aspect, so a bad value, once replaced by it, is
        // no change. t keeps the raw infinity after the loop, and the later comparisons rely on
        // the same replacement.
        t.frame_aspect = aspect;
        EXPECT_FALSE(set_table(t)) << aspect;
        EXPECT_EQ(table()->frame_aspect, kDefaultAspect);
    }
    // Float fields compare as floats: -0.0 equals 0.0.
    t.cameras["A"].x = 10;
    t.cameras["A"].y = -0.0;
    EXPECT_FALSE(set_table(t));
    // From here each step changes one thing more, rotation, then live, then bypass, to show that
    // the comparison covers it.
    t.cameras["A"].rotation = 1;
    EXPECT_TRUE(set_table(t));
    t.live = ReframeLive{"A", std::nullopt, 5, kLive};
    EXPECT_TRUE(set_table(t));
    t.bypass = true;
    EXPECT_TRUE(set_table(t));
}

// Six numbers in two rows of three: a and b weigh the input u and v and c is the offset for the
// output u; d, e and f do the same for v.
UvMatrix m6(float a, float b, float c, float d, float e, float f) { return UvMatrix{{a, b, c, d, e, f}}; }

TEST(WallReframe, UvMapExamples) {
    const double F = 16.0 / 9.0;
    EXPECT_EQ(uv_map({100, 0, 0, 0}, F, F, 1), m6(1, 0, 0, 0, 1, 0));
    // Scale 200 shows half of each axis, and a centred half starts at (1 - 0.5) / 2 = 0.25.
    EXPECT_EQ(uv_map({200, 0, 0, 0}, F, F, 1), m6(0.5f, 0, 0.25f, 0, 0.5f, 0.25f));
    // x = 100 pushes the window to its limit and the zoom to its ceiling of 3.
    const UvMatrix x100 = uv_map({100, 100, 0, 0}, F, F, 1);
    EXPECT_EQ(x100.m[0], 1.0f / 3);
    EXPECT_EQ(x100.m[4], 1.0f / 3);
    // The y axis is not panned, so its third stays centred and starts at (1 - 1/3) / 2 = 1/3,
    // whereas the x window has been pushed to the edge at 0.
    EXPECT_EQ(x100.m[5], 1.0f / 3);
    // The window's offset is 0: what is left is the roundings of the thirds and halves it is
    // made of, within 2u of 1/2 (here 2^-54).
    EXPECT_NEAR(x100.m[2], 0.0, roundoff::kU);
    // Out-of-range values are clamped: rotation 25 is 10, scale 50 is 100, scale 1000 is 300.
    EXPECT_EQ(uv_map({100, 0, 0, 25}, F, F, 1), uv_map({100, 0, 0, 10}, F, F, 1));
    EXPECT_EQ(uv_map({50, 0, 0, 0}, F, F, 1), uv_map({100, 0, 0, 0}, F, F, 1));
    EXPECT_EQ(uv_map({1000, 0, 0, 0}, F, F, 1), uv_map({300, 0, 0, 0}, F, F, 1));
    // A negative pan limit (extreme aspect with a turn) centres the pan on that axis.
    const UvMatrix tiny = uv_map({100, 50, 50, 10}, 0.05, 0.05, 1);
    // Only finiteness is asked for here; the exact values of such maps are left to the comparison
    // with the Python results.
    for (float v : tiny.m) EXPECT_TRUE(std::isfinite(v));
    // These arguments leave the base map as it is, with no rounding added.
    EXPECT_EQ(compose_window(x100, 0.5f, 0.5f, 1, 1, 1), x100);
}

// Reads a float from the hex of its bit pattern, so 3f800000 gives 1.0. This carries the expected
// value without any decimal rounding. An empty token makes stoul throw, so a truncated line fails
// the test instead of passing as zero.
float from_bits(const std::string& hex) {
    const uint32_t u = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Stricter than ==, since 0.0 and -0.0 differ, and looser for NaN, where any two NaNs match
// whatever their bits.
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, 4) == 0; }

TEST(WallReframe, WindowMapsMatchTheF64Transcription) {
    engine::test::TempDir dir;
    const auto out = dir / "uv.txt";
    ASSERT_EQ(engine::test::run({engine::test::python(), engine::test::script("uv_map_oracle.py")}, out), 0);
    std::istringstream lines(engine::test::read_file(out));
    std::string line;
    size_t uv = 0, cw = 0, bad = 0;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        // A "uv" line has 7 inputs: the ask's four fields, two aspects and one more number. Any
        // other line has 11: six base map entries and five window arguments. Six hex results
        // follow in both forms.
        const size_t nin = kind == "uv" ? 7 : 11;
        std::vector<double> args(nin);
        for (double& a : args) {
            std::string tok;
            in >> tok;
            // strtod also takes forms such as nan and inf, on which reading a double straight from
            // the stream would fail and leave the rest of the line unread.
            a = std::strtod(tok.c_str(), nullptr);
        }
        UvMatrix got;
        if (kind == "uv") {
            // The ask and the aspects stay double, as in the transcription; narrowing them to
            // float first could change the last bits of the result.
            got = uv_map({args[0], args[1], args[2], args[3]}, args[4], args[5], static_cast<float>(args[6]));
            ++uv;
        } else {
            UvMatrix base;
            for (int i = 0; i < 6; ++i) base.m[i] = static_cast<float>(args[i]);
            got = compose_window(base, static_cast<float>(args[6]), static_cast<float>(args[7]), static_cast<float>(args[8]),
                                 static_cast<float>(args[9]), static_cast<float>(args[10]));
            ++cw;
        }
        for (int i = 0; i < 6; ++i) {
            std::string hex;
            in >> hex;
            // The count goes up only on a mismatch, and just the first five are printed, so a
            // systematic error does not flood the log with up to 72000 lines.
            if (!same(got.m[i], from_bits(hex)) && ++bad <= 5) ADD_FAILURE() << line << " -> [" << i << "] " << got.m[i];
        }
    }
    // Without these counts, a script that printed nothing would pass with no mismatch.
    EXPECT_EQ(uv, 10000u);
    EXPECT_EQ(cw, 2000u);
    EXPECT_EQ(bad, 0u);
}

}  // namespace
}  // namespace video::reframe
