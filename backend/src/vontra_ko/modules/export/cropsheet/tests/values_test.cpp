/*
 * Pins the numbers and refusals that motion_values gives for motions worked out by hand. Most
 * inputs start from uhd_in_hd, which passes every check, and change a little of it, so a refusal
 * can be traced to that change. Finiteness and ranges are judged before similarity, and some cases
 * depend on that order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "values.h"

namespace cropsheet {
namespace {

End end(std::array<double, 6> map, double scale, std::array<double, 2> center) {
    return {map, scale, center};
}

// The map sends the raw centre (1920, 1080) to 0.75 * 1920 - 384 = 1056 and 0.75 * 1080 - 270 =
// 540, the centre given beside it; change one and the other must follow.
Input uhd_in_hd(bool resolve) {
    const End e = end({0.75, 0, -384, 0, 0.75, -270}, 0.75, {1056.0, 540.0});
    return {e, e, 0.0, 3840, 2160, 1920, 1080, resolve};
}

TEST(CropsheetValues, BothTargets) {
    const Values premiere = motion_values(uhd_in_hd(false));
    EXPECT_EQ(premiere.refusal, Refusal::none);
    EXPECT_EQ(premiere.scale, (std::array<double, 2>{75.0, 75.0}));
    // (1056 - 960) / 3840 = 0.025 of the raw width.
    EXPECT_EQ(premiere.center[0], (std::array<double, 2>{0.025, 0.0}));
    const Values resolve = motion_values(uhd_in_hd(true));
    // The fit is 1920 / 3840 = 0.5, so 75 becomes 150 and 0.025 becomes 0.05.
    EXPECT_EQ(resolve.scale, (std::array<double, 2>{150.0, 150.0}));
    EXPECT_EQ(resolve.center[1], (std::array<double, 2>{0.05, 0.0}));
}

TEST(CropsheetValues, QuarterTurnIsASimilarity) {
    const double s = 1.7777777777777777;
    // The raw centre (960, 540) lands on (960, 540): tx = 960 + s * 540, ty = 540 - s * 960.
    const End e = end({0.0, -s, 960 + s * 540, s, 0.0, 540 - s * 960}, s, {960.0, 540.0});
    const Values v = motion_values({e, e, 90.0, 1920, 1080, 1920, 1080, false});
    EXPECT_EQ(v.refusal, Refusal::none);
    EXPECT_EQ(v.scale[0], 177.77777777777777);
}

TEST(CropsheetValues, RefusalsInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Input in;
        Refusal want;
    };
    // The offsets 1350 and -216 keep the centre at y = 540, so only the linear part fails.
    Input mirrored = uhd_in_hd(false);
    mirrored.start.raw_to_sequence = {0.75, 0, -384, 0, -0.75, 1350};
    Input stretched = uhd_in_hd(false);
    stretched.end.raw_to_sequence = {0.75, 0, -384, 0, 0.7, -216};
    // At 1056 the tolerance is 1.056e-9, between these two shifts.
    Input off_centre = uhd_in_hd(false);
    off_centre.start.image_center_px = {1056.0 + 1e-6, 540.0};
    Input near_centre = uhd_in_hd(false);
    near_centre.start.image_center_px = {1056.0 + 1e-10, 540.0};
    // Also mirrored, yet the non-finite value is reported because it is checked first.
    Input nan_map = mirrored;
    nan_map.end.raw_to_sequence[2] = nan;
    Input turned = uhd_in_hd(false);
    turned.rotation_cw = 8640.5;
    // 6 * 100 / 0.5 = 1200 exceeds 1000; without the fit, 600 would be in range.
    Input too_large = uhd_in_hd(true);
    too_large.start.scale_px_per_px = too_large.end.scale_px_per_px = 6.0;
    Input zero = uhd_in_hd(false);
    zero.end.scale_px_per_px = 0.0;
    for (const Case& c : std::vector<Case>{{mirrored, Refusal::not_similarity},
                                            {stretched, Refusal::not_similarity},
                                            {off_centre, Refusal::not_similarity},
                                            {near_centre, Refusal::none},
                                            {nan_map, Refusal::not_representable},
                                            {turned, Refusal::not_representable},
                                            {too_large, Refusal::not_representable},
                                            {zero, Refusal::not_representable}}) {
        EXPECT_EQ(motion_values(c.in).refusal, c.want);
    }
    EXPECT_TRUE(near(0.0, 1e-16));
    EXPECT_FALSE(near(nan, nan));
}

}  // namespace
}  // namespace cropsheet
