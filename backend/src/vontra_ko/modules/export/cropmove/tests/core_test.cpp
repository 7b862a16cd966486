/*
 * Checks the pixel arithmetic of the motion core without Python, feeding it real results of
 * reframe's solve and frame_to_source. The helper place repeats the steps of physical_cropmove for
 * a default request, and the tests compare its placements with worked values, then try turns and
 * maps the core must refuse.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "geometry.h"
#include "motion.h"

namespace cropmove {
namespace {

// The placement of a raw picture at one zoom with the request at its defaults (scale 100, no
// shift or tilt), as physical_cropmove lays it out.
Endpoint place(double rw, double rh, double sw, double sh, long theta, double zoom) {
    const bool sideways = theta == 90 || theta == 270;
    const double ow = sideways ? rh : rw, oh = sideways ? rw : rh;
    const double aspect = ow / oh;
    // A default framing is solved first, and the solved values go back in as the framing to map,
    // so map and endpoint share the same shift and scale.
    const reframe::Solved s = reframe::solve(reframe::Framing{}, aspect, reframe::kFrameAspect);
    const double z = zoom > 1.0 ? zoom : 1.0;
    const reframe::Map6 m =
        reframe::frame_to_source(reframe::Framing{s.scale, s.x, s.y, s.rotation}, aspect, reframe::kFrameAspect, z);
    const double by_w = sw / ow, by_h = sh / oh;
    EndpointInput in{{m[0], m[1], m[3], m[4]}, s.x, s.y, s.scale, rw, rh, sw, sh, *quarter_turn(theta),
                     by_h > by_w ? by_h : by_w, z};
    return endpoint(in);
}

TEST(CropmoveEndpoint, WorkedPlacements) {
    struct Case {
        double rw, rh, sw, sh;
        long theta;
        double zoom;
        std::array<double, 6> map;
        double scale;
    };
    // At zoom 2 a 3840x2160 picture has scale 0.5 * 2 = 1, and tx = 960 - 3840 / 2 = -960. The
    // last case shows zoom 0.5 treated as 1.
    for (const Case& c : std::vector<Case>{
             {1920, 1080, 1920, 1080, 0, 1.0, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0}, 1.0},
             {1920, 1080, 1920, 1080, 90, 1.0,
              {0.0, -1.7777777777777777, 1920.0, 1.7777777777777777, 0.0, -1166.6666666666665}, 1.7777777777777777},
             {1920, 1080, 1920, 1080, 180, 1.0, {-1.0, 0.0, 1920.0, 0.0, -1.0, 1080.0}, 1.0},
             {3840, 2160, 1920, 1080, 0, 1.0, {0.5, 0.0, 0.0, 0.0, 0.5, 0.0}, 0.5},
             {3840, 2160, 1920, 1080, 0, 2.0, {1.0, 0.0, -960.0, 0.0, 1.0, -540.0}, 1.0},
             {3840, 2160, 1920, 1080, 0, 0.5, {0.5, 0.0, 0.0, 0.0, 0.5, 0.0}, 0.5},
         }) {
        const Endpoint e = place(c.rw, c.rh, c.sw, c.sh, c.theta, c.zoom);
        EXPECT_EQ(e.raw_to_sequence, c.map) << c.rw << "x" << c.rh << " turned " << c.theta << " zoom " << c.zoom;
        EXPECT_EQ(e.scale_px_per_px, c.scale);
        // With no shift requested, the picture centre stays mid-sequence whatever the turn or
        // zoom.
        EXPECT_EQ(e.image_center_px, (std::array<double, 2>{960.0, 540.0}));
    }
}

TEST(CropmoveEndpoint, QuarterTurnsAndSingularMaps) {
    EXPECT_EQ(*quarter_turn(270), (std::array<double, 4>{0, 1, -1, 0}));
    EXPECT_EQ(quarter_turn(45), nullptr);
    EXPECT_EQ(quarter_turn(360), nullptr);
    // An all-zero linear part has determinant 0, so the first division throws.
    EndpointInput in{{0, 0, 0, 0}, 0, 0, 100, 1920, 1080, 1920, 1080, *quarter_turn(0), 1.0, 1.0};
    EXPECT_THROW(endpoint(in), ZeroDivision);
}

}  // namespace
}  // namespace cropmove
