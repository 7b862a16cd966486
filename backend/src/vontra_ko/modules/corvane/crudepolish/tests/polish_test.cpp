/*
 * Checks the correlation against a direct sum, then the whole match on seeded noise where the
 * right lag is known because the head is cut from the reference itself. Small hand-made vectors
 * cover ties, windows that do not fit, silence and non-finite samples.
 */
#include "polish.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include "testing/draws.h"

#include "core.h"

namespace {

using namespace vontra::crudepolish;

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    draws::Normal<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

TEST(CrudepolishCore, CorrelationMatchesTheDirectSumOnValidLags) {
    const std::vector<float> ref = noise(1000, 1), head = noise(97, 2);
    const std::vector<float> cc = valid_correlation(ref, head);
    ASSERT_EQ(cc.size(), 1000u - 97u + 1u);
    // The first two lags, a middle one and the last, 903, where an FFT length too short would show
    // as wrap-around.
    for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{500}, cc.size() - 1}) {
        double direct = 0.0;
        for (std::size_t i = 0; i < head.size(); ++i) direct += double(ref[k + i]) * head[i];
        EXPECT_NEAR(cc[k], direct, 1e-3) << k;
    }
    // Swapped arguments make the reference the shorter one.
    EXPECT_TRUE(valid_correlation(head, ref).empty());
}

// At lag 1234 the sum is the head's own energy, about 800 for unit noise, while unrelated lags
// scatter around zero by roughly sqrt(800), or 28.
TEST(CrudepolishCore, FindsAnEmbeddedHeadAndItsCosine) {
    std::vector<float> ref = noise(4000, 3);
    const std::vector<float> head(ref.begin() + 1234, ref.begin() + 1234 + 800);
    const auto m = best_match(head, ref);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->peak, 1234u);
    EXPECT_NEAR(m->refined, 1234.0, 0.5);
    EXPECT_NEAR(m->ncc, 1.0, 1e-6);
}

TEST(CrudepolishCore, FirstOfEqualMaximaAndUnrefinedEnds) {
    const std::vector<float> v{1.0f, 3.0f, 2.0f, 3.0f, 0.0f};
    EXPECT_EQ(lagseek::argmax(lagseek::Strided<float>{v.data(), 1, v.size()}), 1u);
    // A head that is the stretch's tail peaks at the last lag: a whole number of samples.
    std::vector<float> ref = noise(300, 5);
    // Quietening all but the last 20 samples leaves the loud tail to dominate, so the peak falls
    // at lag 300 - 20 = 280.
    for (std::size_t i = 0; i < 280; ++i) ref[i] *= 0.01f;
    const std::vector<float> tail(ref.end() - 20, ref.end());
    const auto m = best_match(tail, ref);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->peak, 280u);
    // The last lag has no right-hand neighbour to fit a parabola through, hence the exact
    // comparison.
    EXPECT_EQ(m->refined, 280.0);
}

TEST(CrudepolishCore, NccEdges) {
    const std::vector<float> clip{1.0f, 2.0f}, ref{0.0f, 2.0f, 4.0f, 0.0f};
    // Exact sums of small whole numbers; sqrt(5), sqrt(20), their product and 10 over it round
    // once each: within 4u of 1, the 4 ulps below it that DOUBLE_EQ allows.
    EXPECT_DOUBLE_EQ(ncc_at(clip, ref, 1), 1.0);
    EXPECT_EQ(ncc_at(clip, ref, 3), 0.0);  // runs past the end
    EXPECT_EQ(ncc_at(clip, ref, -1), 0.0);
    EXPECT_EQ(ncc_at({}, ref, 0), 0.0);
    const std::vector<float> quiet{0.0f, 0.0f};
    EXPECT_EQ(ncc_at(quiet, ref, 1), 0.0);
    // Here the clip has energy but the window is silent, the reverse of the case above.
    EXPECT_EQ(ncc_at(clip, std::vector<float>{0.0f, 0.0f, 1.0f}, 0), 0.0);
}

TEST(CrudepolishCore, NonFiniteSamplesGiveNoMatch) {
    std::vector<float> ref = noise(100, 4), head(ref.begin() + 10, ref.begin() + 30);
    EXPECT_TRUE(best_match(head, ref));
    // Sample 70 lies outside the stretch the head came from (10 to 29), yet it still rules out a
    // match.
    ref[70] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(best_match(head, ref));
    // Restores the reference so that the infinity in the head is the only cause of the next
    // refusal.
    ref[70] = 0.0f;
    head[3] = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(best_match(head, ref));
    EXPECT_FALSE(best_match(std::vector<float>{1.0f}, ref));
}

}  // namespace
