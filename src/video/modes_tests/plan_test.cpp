// Render plans: reading (the reader's errors) and the checks in their order.
#include <gtest/gtest.h>

#include <string>

#include "engine/json/reader.h"
#include "support.h"
#include "video/offline/plan.h"

namespace {

using video::offline::parse_plan;
using video::offline::validate_plan;

// The head text is pasted straight after total_frames, so it must bring its own leading comma, as
// in ",\"bitrate\":-1". A key that the base already holds makes the document fail in the reader,
// before validation.
std::string plan(const std::string& head, const std::string& shots = "[]") {
    return R"({"output":"o.mp4","width":1920,"height":1080,"fps_num":30,"fps_den":1,"codec":"h264","total_frames":100)" +
           head + R"(,"shots":)" + shots + "}";
}

// A whole plan document from its values (a key given twice is refused, so no overriding).
std::string plan_with(const std::string& output, const std::string& w, const std::string& h, const std::string& num,
                      const std::string& den, const std::string& codec, const std::string& extra,
                      const std::string& total, const std::string& shots) {
    // Numbers go in as raw text, so a case can hold values beyond a C++ type's range. Output and
    // codec are quoted here but not escaped, and extra needs its leading comma.
    return "{\"output\":\"" + output + "\",\"width\":" + w + ",\"height\":" + h + ",\"fps_num\":" + num +
           ",\"fps_den\":" + den + ",\"codec\":\"" + codec + "\"" + extra + ",\"total_frames\":" + total +
           ",\"shots\":" + shots + "}";
}

// Only validation messages come back as text. A reader error is thrown through this helper and
// fails the test, so the texts of both tables must parse.
std::string checked(const std::string& text) {
    auto err = validate_plan(parse_plan(text));
    return err ? *err : "ok";
}

TEST(RenderPlan, ChecksInOrder) {
    const std::string dims = "Invalid output path or dimensions", rate = "Invalid frame rate or duration",
                      codec = "Invalid codec or bitrate";
    // Each case departs from a valid plan in as few values as possible, so the expected message
    // points to one rule.
    const auto p = [](std::string w, std::string num = "30", std::string den = "1", std::string c = "h264",
                      std::string extra = "", std::string total = "100", std::string shots = "[]",
                      std::string output = "o.mp4") {
        return plan_with(output, w, "1080", num, den, c, extra, total, shots);
    };
    // 1921 is refused for being odd, while 16386 is even and fails only on the upper bound of
    // 16384. The largest accepted fps_num is 2147483647, the i32 maximum. In the overflow case
    // 2147483650 x 4294967295 is 2^63 + 6442450942: too large for i64 although it still fits u64.
    // A null bitrate counts as none given, but 0 is an error.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {p("1920"), "ok"},
        {p("1921"), dims},
        {p("0"), dims},
        {p("16386"), dims},
        {plan_with("o.mp4", "16384", "16384", "30", "1", "h264", "", "1", "[]"), "ok"},
        {p("1920", "30", "1", "h264", "", "100", "[]", ""), dims},
        {p("1921", "0"), dims},  // the first failing check wins
        {p("1920", "2147483648"), rate},
        {p("1920", "2147483647"), "ok"},
        {p("1920", "30", "0"), rate},
        {p("1920", "30", "1", "h264", "", "0"), rate},
        {p("1920", "30", "4294967295", "h264", "", "2147483650"), rate},  // total x den beyond i64
        {p("1920", "30", "1", "H264"), codec},
        {p("1920", "30", "1", "avc1"), codec},
        {p("1920", "30", "1", "hevc", ",\"bitrate\":0"), codec},
        {p("1920", "30", "1", "prores422hq", ",\"bitrate\":20000000"), "ok"},
        {p("1920", "30", "1", "hevc", ",\"bitrate\":null"), "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checked(c.text), c.expected) << c.text;
    }
}

// One shot "c.mp4" with the given field text replacing the defaults of the same name.
std::string one_shot(const std::string& clip, const std::string& f0, const std::string& f1, const std::string& start,
                     const std::string& rotation, const std::string& zoom_a, const std::string& crop,
                     const std::string& crop_w, const std::string& frame_map = "null") {
    // zoom_b and crop_h are fixed, so a crop point's y must stay within 0.25..0.75 for the
    // half-height window to fit the picture.
    return "{\"clip\":\"" + clip + "\",\"out_f0\":" + f0 + ",\"out_f1\":" + f1 + ",\"src_start_s\":" + start +
           ",\"rotation\":" + rotation + ",\"zoom_a\":" + zoom_a + ",\"zoom_b\":1.5,\"crop\":" + crop +
           ",\"crop_w\":" + crop_w + ",\"crop_h\":0.5,\"frame_map\":" + frame_map + "}";
}

// Frame ranges are half-open: a second shot may start at 10 when the first ends at 10, but
// starting at 9 overlaps, and the later shot is named. With 100 total frames an out_f1 of 100 fits
// and 101 does not, and 5..5 is empty.
TEST(RenderPlan, ShotChecks) {
    const auto with = [](const std::string& shots) { return checked(plan("", "[" + shots + "]")); };
    const auto s = [](std::string f0 = "0", std::string f1 = "10", std::string start = "0", std::string rot = "90",
                      std::string zoom = "1", std::string crop = "[]", std::string cw = "0.5",
                      std::string map = "null", std::string clip = "c.mp4") {
        return one_shot(clip, f0, f1, start, rot, zoom, crop, cw, map);
    };
    // A crop point is time, x, y, with x and y the window's centre. At width 0.5, x = 0.2 puts the
    // left edge at -0.05, so it fails, while 0.25 touches 0 and passes. Times must rise strictly.
    // A frame map must also keep the window inside: a shift of 0.3 takes even a centred window's
    // right edge from 0.75 to 1.05, whereas 0..0.5 shifted by 0.1, or mirrored to 0.5..1, fits.
    const struct {
        std::string shots;
        std::string expected;
    } cases[] = {
        {s(), "ok"},
        {s() + "," + s("10", "20", "0", "90", "1", "[]", "0.5", "null", "d.mp4"), "ok"},
        {s() + "," + s("9", "20", "0", "90", "1", "[]", "0.5", "null", "d.mp4"), "Invalid shot: d.mp4"},
        {s("0", "101"), "Invalid shot: c.mp4"},
        {s("0", "100"), "ok"},
        {s("5", "5"), "Invalid shot: c.mp4"},
        {s("0", "10", "-0.0"), "ok"},
        {s("0", "10", "-0.001"), "Invalid shot: c.mp4"},
        {s("0", "10", "1e300"), "Invalid shot: c.mp4"},
        {s("0", "10", "0", "45"), "Invalid shot: c.mp4"},
        {s("0", "10", "0", "270", "0.99"), "Invalid shot: c.mp4"},
        {s("0", "10", "0", "0", "1", "[]", "0"), "Invalid shot: c.mp4"},
        {s("0", "10", "0", "0", "1", "[]", "1.01"), "Invalid shot: c.mp4"},
        {s("0", "10", "0", "0", "1", "[[0,0.5,0.5]]", "1"), "ok"},
        {s("0", "10", "0", "0", "1", "[[0,0.2,0.5]]", "0.5"), "Invalid crop path: c.mp4"},
        {s("0", "10", "0", "0", "1", "[[0,0.25,0.25],[1,0.75,0.75]]", "0.5"), "ok"},
        {s("0", "10", "0", "0", "1", "[[1,0.5,0.5],[1,0.5,0.5]]", "0.5"), "Invalid crop path: c.mp4"},
        {s("0", "10", "0", "0", "1", "[[0,0.5,0.2]]", "0.5"), "Invalid crop path: c.mp4"},
        {s("0", "10", "0", "0", "1", "[]", "0.5", "[1,0,0,0,1,0]"), "ok"},
        {s("0", "10", "0", "0", "1", "[]", "0.5", "[1,0,0.3,0,1,0]"), "Invalid reframe: c.mp4"},
        {s("0", "10", "0", "0", "1", "[[0,0.25,0.5]]", "0.5", "[1,0,0.1,0,1,0]"), "ok"},
        {s("0", "10", "0", "0", "1", "[[0,0.25,0.5]]", "0.5", "[-1,0,1,0,1,0]"), "ok"},
        {s("0", "10", "0", "0", "1", "[]", "0.5", "null", ""), "Invalid shot: \"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(with(c.shots), c.expected) << c.shots;
}

TEST(RenderPlan, ReaderErrors) {
    // Reading alone is tested here, without validation; "read" stands for a parse that threw
    // nothing.
    const auto message = [](const std::string& text) -> std::string {
        try {
            parse_plan(text);
        } catch (const engine::json::Error& e) {
            return e.message(text);
        }
        return "read";
    };
    EXPECT_EQ(message(plan("")), "read");
    EXPECT_EQ(message(plan(",\"extra\":{\"a\":[1]}")), "read");  // unknown keys are skipped
    EXPECT_NE(message(plan(",\"width\":2")).find("duplicate field `width`"), std::string::npos);
    EXPECT_NE(message(R"({"output":"o"})").find("missing field `width`"), std::string::npos);
    EXPECT_NE(message(plan(",\"bitrate\":-1")).find("u64"), std::string::npos);
    // A crop point takes exactly three numbers and a frame map six; the error reports the length
    // found.
    EXPECT_NE(message(plan("", "[" + one_shot("c", "0", "1", "0", "0", "1", "[[0,1]]", "1") + "]"))
                  .find("invalid length 2"),
              std::string::npos);
    EXPECT_NE(message(plan("", "[" + one_shot("c", "0", "1", "0", "0", "1", "[]", "1", "[1,0,0,0,1]") + "]"))
                  .find("invalid length 5"),
              std::string::npos);
    // Floats accept integers; integers refuse fractions.
    const auto p = parse_plan(plan("", "[" + one_shot("c", "0", "1", "2", "0", "1", "[]", "1") + "]"));
    EXPECT_EQ(p.shots.at(0).src_start_s, 2.0);
    EXPECT_NE(message(plan(",\"bitrate\":1.5")).find("expected u64"), std::string::npos);
}

// The clip path is never created, so the run must fail before it makes a staging folder or calls
// the renderer.
TEST(RenderPlan, OfflineClipBeforeStaging) {
    engine::test::TempDir dir;
    const std::string out = (dir / "out.mov").string();
    const std::string clip = (dir / "gone.mp4").string();
    const auto p = parse_plan("{\"output\":\"" + out +
                              R"(","width":64,"height":36,"fps_num":30,"fps_den":1,"codec":"h264","total_frames":10,"shots":[)" +
                              one_shot(clip, "0", "10", "0", "0", "1", "[]", "1") + "]}");
    std::atomic<bool> cancel{false};
    // Static, so the lambda can set it without a capture. It is reset on the next line because its
    // value would survive a repeated run of the test in one process.
    static bool rendered;
    rendered = false;
    const auto err = video::offline::run_render(
        p, [](uint64_t, uint64_t) {}, cancel,
        [](const video::offline::RenderPlan&, const std::string&, const video::publish::Progress&, std::atomic<bool>&) {
            rendered = true;
            return video::publish::Outcome();
        });
    EXPECT_EQ(err, clip + " is offline. Reconnect the drive and render again");
    EXPECT_FALSE(rendered);
    // The output's folder is the one inspected, so a leftover staging folder or partial file would
    // show here.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // The clip is still missing, so this also fixes the order: a cancel already set is reported
    // instead of the offline clip, and the null renderer is not reached.
    cancel = true;
    EXPECT_EQ(video::offline::run_render(p, [](uint64_t, uint64_t) {}, cancel, nullptr), "Render cancelled");
}

}  // namespace
