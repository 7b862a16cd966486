// The JSON forms of the wall state and the navigator's visual: values read, the strict
// layer's refusals, and the visual's bounds.
#include "video/wire.h"

#include <gtest/gtest.h>

#include <cmath>

#include "video/visual.h"

namespace video::wire {
namespace {

// Gives the error text of a parse, or "ok" when a value came back. parse returns a variant with
// the value at index 0 and the error text at index 1, so one string comparison covers both
// outcomes.
template <class F>
std::string error_of(std::string_view text, F&& read) {
    auto r = parse(text, read);
    return r.index() == 1 ? std::get<1>(r) : "ok";
}

TEST(WallWire, ProgramZoomObjectAndArray) {
    // The unknown key `extra` is skipped, a negative start is kept, and the absent frame rate
    // becomes 25. 1e300 is valid JSON but too large for the field, and it reads as infinity
    // instead of being refused.
    auto obj = parse(R"({"device_id":"A","start_sample":-5,"end_sample":48000,"start_scale":1,"end_scale":1e300,"extra":[1]})",
                     read_program_zoom);
    ASSERT_EQ(obj.index(), 0u) << std::get<1>(obj);
    const auto& z = std::get<0>(obj);
    EXPECT_EQ(z.device_id, "A");
    EXPECT_EQ(z.start_sample, -5);
    EXPECT_EQ(z.end_scale, INFINITY);
    EXPECT_EQ(z.frame_rate, 25);
    // In the array form the position decides the field. The sixth entry is the frame rate and may
    // be left out, which again gives 25.
    auto arr = parse(R"([0, 96000, "B", 1.5, 2, 30])", read_program_zoom);
    ASSERT_EQ(arr.index(), 0u) << std::get<1>(arr);
    EXPECT_EQ(std::get<0>(arr).frame_rate, 30);
    EXPECT_EQ(std::get<0>(parse(R"([0, 96000, "B", 1.5, 2])", read_program_zoom)).frame_rate, 25);

    // Each pair holds a text and a part its error must contain. 0.5 is the wrong type for a
    // sample, while 9223372036854775808 is an integer one past the int64 maximum and so a wrong
    // value. A repeated field is refused even when both values agree, and an array of four entries
    // is too short.
    const std::pair<std::string, std::string> refusals[] = {
        {R"({"start_sample":0,"end_sample":1,"start_scale":1,"end_scale":1})", "missing field `device_id`"},
        {R"({"start_sample":0.5,"end_sample":1,"device_id":"A","start_scale":1,"end_scale":1})", "invalid type"},
        {R"({"start_sample":9223372036854775808,"end_sample":1,"device_id":"A","start_scale":1,"end_scale":1})",
         "invalid value"},
        {R"({"start_sample":0,"start_sample":0,"end_sample":1,"device_id":"A","start_scale":1,"end_scale":1})",
         "duplicate field `start_sample`"},
        {R"("zoom")", "struct ProgramZoom"},
        {R"([0, 1, "A", 1])", "invalid length 4"},
    };
    // Searching for a part leaves the rest of the message free to change; the full message is
    // printed on failure.
    for (const auto& [text, part] : refusals)
        EXPECT_NE(error_of(text, read_program_zoom).find(part), std::string::npos) << text << " -> " << error_of(text, read_program_zoom);
}

TEST(WallWire, LayoutCell) {
    // The role is a word on the wire and an enum in the cell, and the rectangle takes whole and
    // fractional numbers alike.
    auto c = parse(R"({"id":"c1","device_id":"cam","rect":{"x":1,"y":2,"width":3,"height":4.5},"role":"standby"})",
                   read_cell_layout);
    ASSERT_EQ(c.index(), 0u) << std::get<1>(c);
    EXPECT_EQ(std::get<0>(c).role, layout::CellRole::Standby);
    EXPECT_EQ(std::get<0>(c).rect.height, 4.5);
    // An unknown role is an error that names the word, not a fallback to some default role.
    const std::string bad_role = error_of(R"({"id":"c","device_id":"d","rect":{"x":0,"y":0,"width":0,"height":0},"role":"air"})",
                                          read_cell_layout);
    EXPECT_NE(bad_role.find("unknown variant `air`"), std::string::npos) << bad_role;
    EXPECT_NE(error_of(R"({"id":"c","device_id":"d","role":"idle"})", read_cell_layout).find("missing field `rect`"),
              std::string::npos);
}

TEST(WallWire, ReframeWireDefaultsAndForms) {
    // No top-level key is required: an empty object reads as the default table.
    auto empty = parse("{}", read_reframe_wire);
    ASSERT_EQ(empty.index(), 0u) << std::get<1>(empty);
    EXPECT_EQ(std::get<0>(empty), reframe::ReframeTable{});
    // The cut carries no hold_sample, which then reads as 0. In `live` a null start_sample and an
    // absent end_sample both come out as no value.
    auto full = parse(R"({"frame_aspect":1.5,"cameras":{"A":{"scale":150,"x":1,"y":2,"rotation":3}},
        "cuts":[{"start_sample":0,"end_sample":10,"device_id":"A","ask":{"scale":100,"x":0,"y":0,"rotation":0}}],
        "live":{"device_id":"A","start_sample":null,"ask":{"scale":200,"x":0,"y":0,"rotation":0}},"bypass":true})",
                      read_reframe_wire);
    ASSERT_EQ(full.index(), 0u) << std::get<1>(full);
    const auto& t = std::get<0>(full);
    EXPECT_EQ(t.cameras.at("A"), (reframe::ReframeAsk{150, 1, 2, 3}));
    ASSERT_EQ(t.cuts.size(), 1u);
    EXPECT_EQ(t.cuts[0].hold_sample, 0);
    ASSERT_TRUE(t.live);
    EXPECT_FALSE(t.live->start_sample);
    EXPECT_FALSE(t.live->end_sample);
    EXPECT_TRUE(t.bypass);
    // These must fail, with whatever text: a camera listed twice, a repeated top-level field, a
    // cut without its ask, and a string in place of a number.
    for (std::string_view text : {R"({"cameras":{"A":{"scale":1,"x":0,"y":0,"rotation":0},"A":{"scale":1,"x":0,"y":0,"rotation":0}}})",
                                  R"({"bypass":true,"bypass":false})", R"({"cuts":[{"start_sample":0,"end_sample":1,"device_id":"A"}]})",
                                  R"({"frame_aspect":"wide"})"})
        EXPECT_NE(error_of(text, read_reframe_wire), "ok") << text;
}

TEST(WallWire, CameraLuts) {
    // The JSON names b before a, yet the map begins with a: entries are ordered by key, not by
    // their place in the text.
    auto luts = parse(R"({"b":{"path":"/b.cube","hash":"h"},"a":{"path":"/a.cube","hash":"g","look_only_path":"/l.cube"}})",
                      read_camera_luts);
    ASSERT_EQ(luts.index(), 0u) << std::get<1>(luts);
    const auto& m = std::get<0>(luts);
    EXPECT_EQ(m.begin()->first, "a");
    EXPECT_EQ(m.at("a").look_only_path, "/l.cube");
    // Only look_only_path may be absent. A missing hash is refused, and so is a repeated camera,
    // even with identical contents.
    EXPECT_FALSE(m.at("b").look_only_path);
    EXPECT_NE(error_of(R"({"a":{"path":"/a"}})", read_camera_luts).find("missing field `hash`"), std::string::npos);
    EXPECT_NE(error_of(R"({"a":{"path":"/a","hash":"h"},"a":{"path":"/a","hash":"h"}})", read_camera_luts)
                  .find("duplicate field `a`"),
              std::string::npos);
}

}  // namespace
}  // namespace video::wire

namespace video::navigator {
namespace {

TEST(WallVisual, ValidVisualBounds) {
    // The starting point has to be valid itself, so that a refusal further down can come only from
    // the one field an edit changes.
    const Visual ok{{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}}, {10, 20, 300, 200}, 0.5};
    EXPECT_TRUE(valid_visual(ok));
    struct Edit {
        const char* what;
        void (*edit)(Visual&);
        bool valid;
    };
    // Both sides of each limit are tried: alpha from 0 to 1 inclusive, sizes above 0 and up to
    // 16384, offsets up to 1e6 and polygon coordinates up to 16 either way. The accepted x and
    // polygon cases use the negative end. NaN needs its own cases because every ordered comparison
    // with it is false, so a check that only looks for values outside the range would let it pass.
    const Edit edits[] = {
        {"alpha 0", [](Visual& v) { v.alpha = 0; }, true},
        {"alpha 1", [](Visual& v) { v.alpha = 1; }, true},
        {"alpha 1.0000001", [](Visual& v) { v.alpha = 1.0000001; }, false},
        {"alpha NaN", [](Visual& v) { v.alpha = NAN; }, false},
        {"width 16384", [](Visual& v) { v.rect_css.width = 16384; }, true},
        {"width 0", [](Visual& v) { v.rect_css.width = 0; }, false},
        {"height 16384.5", [](Visual& v) { v.rect_css.height = 16384.5; }, false},
        {"x 1e6", [](Visual& v) { v.rect_css.x = -1e6; }, true},
        {"x 1e6 + 1", [](Visual& v) { v.rect_css.x = 1e6 + 1; }, false},
        {"y inf", [](Visual& v) { v.rect_css.y = INFINITY; }, false},
        {"polygon 16", [](Visual& v) { v.polygon[2][1] = -16; }, true},
        {"polygon 16.5", [](Visual& v) { v.polygon[3][0] = 16.5; }, false},
        {"polygon NaN", [](Visual& v) { v.polygon[0][0] = NAN; }, false},
    };
    for (const Edit& e : edits) {
        // Each edit works on a fresh copy, so changes do not pile up from case to case.
        Visual v = ok;
        e.edit(v);
        EXPECT_EQ(valid_visual(v), e.valid) << e.what;
    }
}

TEST(WallVisual, JsonForm) {
    // The keys come in a different order than the struct's members, which must not matter.
    auto v = wire::parse(R"({"alpha":1,"polygon":[[0,0],[1,0],[1,1],[0,1]],"rect_css":{"x":1,"y":2,"width":3,"height":4}})",
                         read_visual);
    ASSERT_EQ(v.index(), 0u) << std::get<1>(v);
    EXPECT_EQ(std::get<0>(v).polygon[2], (std::array<double, 2>{1, 1}));
    EXPECT_EQ(std::get<0>(v).rect_css.height, 4);
    // The polygon must have exactly four points of exactly two numbers: three points, five points
    // and a point of three numbers are refused. So are a null alpha and a missing one.
    for (std::string_view bad : {R"({"alpha":1,"polygon":[[0,0],[1,0],[1,1]],"rect_css":{"x":1,"y":2,"width":3,"height":4}})",
                                 R"({"alpha":1,"polygon":[[0,0],[1,0],[1,1],[0,1],[2,2]],"rect_css":{"x":1,"y":2,"width":3,"height":4}})",
                                 R"({"alpha":1,"polygon":[[0,0],[1,0,3],[1,1],[0,1]],"rect_css":{"x":1,"y":2,"width":3,"height":4}})",
                                 R"({"alpha":null,"polygon":[[0,0],[1,0],[1,1],[0,1]],"rect_css":{"x":1,"y":2,"width":3,"height":4}})",
                                 R"({"polygon":[[0,0],[1,0],[1,1],[0,1]],"rect_css":{"x":1,"y":2,"width":3,"height":4}})"})
        EXPECT_EQ(wire::parse(bad, read_visual).index(), 1u) << bad;
}

}  // namespace
}  // namespace video::navigator
