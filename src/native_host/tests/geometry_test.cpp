/*
 * Checks the arithmetic that places a native view over a rectangle given in page coordinates. The
 * first test covers how the strip above the page is measured and remembered, the second runs a
 * table of views and rectangles through the full frame calculation, and the third covers reading
 * and writing the rectangle as JSON. The measured strip travels between calls in a ViewportMemory,
 * so the order of calls matters wherever one is shared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native_host/geometry.h"

using namespace native_host;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(Geometry, HostViewportMeasuresOrFallsBackToTheRememberedStrip) {
    ViewportMemory memory;
    const View web{{0, 0, 800, 600}, true, 28, true};
    const View plain{{0, 0, 800, 600}, true, 28, false};
    // Nothing measured yet: absent for every unusable page height.
    for (std::optional<double> h : {std::optional<double>{}, std::optional<double>{0.0}, std::optional<double>{-5.0},
                                    std::optional<double>{kNaN}, std::optional<double>{kInf},
                                    std::optional<double>{601.0}})
        EXPECT_FALSE(host_viewport(web, h, memory).viewport_top);
    // A plain view reports its measurement but leaves the memory alone.
    EXPECT_EQ(host_viewport(plain, 550.0, memory).viewport_top, 50.0);
    // Still empty although the plain view has just measured 50, so the 40 expected further down
    // can come only from the web view.
    EXPECT_FALSE(memory.get());
    // A web view's measurement is remembered and stands in later.
    const HostViewport v = host_viewport(web, 560.0, memory);
    // The strip is the view height less the page height: 600 - 560 = 40.
    EXPECT_EQ(v.viewport_top, 40.0);
    EXPECT_EQ(v.height, 600.0);
    EXPECT_EQ(v.safe_area_top, 28.0);
    EXPECT_EQ(host_viewport(plain, std::nullopt, memory).viewport_top, 40.0);
    // A page as tall as the view is a valid measurement of 0, not a missing one; 601 above is the
    // first whole height past the limit.
    EXPECT_EQ(host_viewport(web, 600.0, memory).viewport_top, 0.0);
}

TEST(Geometry, FrameInPage) {
    struct Case {
        const char* what;
        View view;
        ViewRect rect;
        std::optional<double> page_height, guard, remembered;
        double inset;
        Frame want;
    };
    // The guard is applied to the rectangle's top before the strip is added: with y 20, guard 50
    // and strip 40 the top is 50 + 40 = 90. An unflipped view counts from the bottom, so the same
    // input gives 600 - 90 - 200 = 310. Without a strip the safe area is a lower limit and is not
    // added: y 0 becomes 28 and 600 - 28 - 200 = 372, while y 100 stays and gives 300.
    const Case cases[] = {
        {"flipped, below the guard", {{0, 0, 800, 600}, true, 0, false}, {10, 100, 300, 200}, std::nullopt, 50.0, std::nullopt, 0,
         {10, 100, 300, 200}},
        {"flipped, above the guard: starts at it", {{0, 0, 800, 600}, true, 0, false}, {10, 20, 300, 200}, std::nullopt, 50.0,
         std::nullopt, 0, {10, 50, 300, 200}},
        {"flipped, strip measured", {{0, 0, 800, 600}, true, 0, false}, {10, 20, 300, 200}, 560.0, 50.0, std::nullopt, 0,
         {10, 90, 300, 200}},
        {"flipped, remembered strip, NaN guard ignored", {{0, 0, 800, 600}, true, 0, false}, {10, 20, 300, 200}, std::nullopt,
         kNaN, 30.0, 0, {10, 50, 300, 200}},
        {"inset 1", {{5, 7, 800, 600}, true, 0, false}, {0, 0, 100, 50}, std::nullopt, std::nullopt, std::nullopt, 1,
         {6, 8, 98, 48}},
        {"unflipped with strip", {{0, 0, 800, 600}, false, 0, false}, {10, 100, 300, 200}, 560.0, std::nullopt, std::nullopt,
         0, {10, 260, 300, 200}},
        {"unflipped with strip, pushed under the guard", {{0, 0, 800, 600}, false, 0, false}, {10, 20, 300, 200}, 560.0, 50.0,
         std::nullopt, 0, {10, 310, 300, 200}},
        {"unflipped, no strip: safe area limits", {{0, 0, 800, 600}, false, 28, false}, {10, 0, 300, 200}, std::nullopt, 0.0,
         std::nullopt, 0, {10, 372, 300, 200}},
        {"unflipped, no strip, below the safe area", {{0, 0, 800, 600}, false, 28, false}, {10, 100, 300, 200}, std::nullopt,
         0.0, std::nullopt, 0, {10, 300, 300, 200}},
    };
    for (const auto& c : cases) {
        // A new memory for each row, so that a strip remembered in one cannot change the next.
        ViewportMemory memory;
        // Fills the memory by measuring through a web view: for a strip of 30 the page height
        // passed is 570, and 600 - 570 = 30.
        if (c.remembered) host_viewport(View{{0, 0, 800, 600}, true, 0, true}, 600.0 - *c.remembered, memory);
        EXPECT_EQ(frame_in_page(c.view, c.rect, c.page_height, c.guard, c.inset, memory), c.want) << c.what;
    }
}

TEST(Geometry, ViewRectJson) {
    // The array form depends on position, whereas the object form takes its keys in any order and
    // skips unknown ones, even with a nested value.
    const char* forms[] = {"[10, 20, 300, 200]", R"({"height": 200, "x": 10, "y": 20, "width": 300, "extra": [1]})"};
    for (const char* f : forms) {
        engine::json::Reader r(f);
        EXPECT_EQ(read_view_rect(r), (ViewRect{10, 20, 300, 200})) << f;
    }
    struct Bad {
        const char* text;
        const char* description;
    };
    const Bad bad[] = {
        {"[10, 20, 300]", "invalid length 3, expected struct ViewRect with 4 elements"},
        {"[1, 2, 3, 4, 5]", "invalid length 5, expected struct ViewRect with 4 elements"},
        {R"({"y": 1, "width": 2, "height": 3})", "missing field `x`"},
        {R"({"x": 1, "x": 2, "y": 1, "width": 2, "height": 3})", "duplicate field `x`"},
        {R"({"x": "1", "y": 1, "width": 2, "height": 3})", "invalid type: string \"1\", expected f64"},
    };
    for (const auto& b : bad) {
        engine::json::Reader r(b.text);
        try {
            read_view_rect(r);
            // Reached only when the reader accepted the bad text without throwing.
            ADD_FAILURE() << b.text;
        } catch (const engine::json::Error& e) {
            EXPECT_EQ(e.description, b.description) << b.text;
        }
    }
    std::string out;
    // JSON has no notation for infinity or NaN, so both are written as null.
    write_view_rect(out, {0.1, -2, kInf, kNaN});
    EXPECT_EQ(out, R"({"x":0.1,"y":-2,"width":null,"height":null})");
}
