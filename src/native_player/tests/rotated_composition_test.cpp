/*
 * Checks the two functions that turn a track by a requested rotation: whether a composition is
 * needed at all, and the matrix and output size it gets. The table runs each case through
 * rotated_composition and prints the rotation when one fails.
 */
#include "native_player/rotated_composition.h"

#include <gtest/gtest.h>

using namespace quarn_ko::native_player;
using video::Transform;

TEST(RotatedComposition, WholeTurnsAndStreamsNeedNone) {
    for (int32_t r : {0, 360, -360, 720}) EXPECT_FALSE(needs_composition(false, r)) << r;
    for (int32_t r : {-90, 90, 180, 270, 45, 450}) EXPECT_TRUE(needs_composition(false, r)) << r;
    EXPECT_FALSE(needs_composition(true, 90));
}

TEST(RotatedComposition, Table) {
    const Transform id;
    struct Case {
        Transform t;
        int32_t rotation;
        double w, h;
        std::optional<Composition> want;
    };
    // Read a matrix as x' = a*x + c*y + tx and y' = b*x + d*y + ty. For the first row the corner
    // (1920, 1080) goes to (0, 1920), so the turned picture starts at the origin of a 1080x1920
    // frame.
    const Case cases[] = {
        {id, 90, 1920, 1080, Composition{{0, 1, -1, 0, 1080, 0}, 1080, 1920}},
        {id, -90, 1920, 1080, Composition{{0, -1, 1, 0, 0, 1920}, 1080, 1920}},
        {id, 270, 1920, 1080, Composition{{0, -1, 1, 0, 0, 1920}, 1080, 1920}},
        {id, 180, 1920, 1080, Composition{{-1, 0, 0, -1, 1920, 1080}, 1920, 1080}},
        // 45 degrees: the track's own transform, nothing turned.
        {{0, 1, -1, 0, 1080, 0}, 45, 1920, 1080, Composition{{0, 1, -1, 0, 1080, 0}, 1080, 1920}},
        // A track already turned a quarter, turned another: upside down.
        {{0, 1, -1, 0, 1080, 0}, 90, 1920, 1080, Composition{{-1, 0, 0, -1, 1920, 1080}, 1920, 1080}},
        // Sizes round half away from zero.
        {id, 180, 100.5, 20.25, Composition{{-1, 0, 0, -1, 100.5, 20.25}, 101, 20}},
        {id, 0, 1920, 1080, std::nullopt},
        {id, 90, 0, 1080, std::nullopt},
        {id, 90, 1920, -1, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(rotated_composition(c.t, c.rotation, c.w, c.h), c.want) << c.rotation;
}
