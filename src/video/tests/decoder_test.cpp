#include <gtest/gtest.h>

#include <algorithm>

#include "video/decoder.h"

namespace video {
namespace {

// Decode order I(pts 0) P(pts 3) B(1) B(2), DTS -1 0 1 2; the callbacks come back in every
// order, and the queue always hands out 0 1 2 3.
TEST(DisplayQueue, BFramesInEveryCallbackOrder) {
    std::vector<int64_t> order{0, 1, 2, 3};
    do {
        DisplayQueue<int64_t> q;
        const int64_t pts[] = {0, 3, 1, 2}, dts[] = {-1, 0, 1, 2};
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(q.advance(dts[i]));
            q.raise_pending(pts[i]);
        }
        std::vector<int64_t> out;
        for (int64_t p : order) {
            ASSERT_TRUE(q.push(p, p));
            while (auto f = q.take()) out.push_back(*f);
        }
        // Watermark 2: frame 3 waits for the flush.
        q.flushing = true;
        while (auto f = q.take()) out.push_back(*f);
        EXPECT_EQ(out, (std::vector<int64_t>{0, 1, 2, 3}));
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(DisplayQueue, RefusalsAndDts) {
    DisplayQueue<int> q;
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(q.push(i, i));  // not pending: only inserted
    EXPECT_EQ(q.push(32, 32).error().payload, kQueueRefused);
    EXPECT_EQ(q.push(5, 5).error().payload, kQueueRefused);
    EXPECT_EQ(q.take(), std::nullopt);  // no watermark yet
    ASSERT_TRUE(q.advance(10));
    ASSERT_TRUE(q.advance(10));  // equal values pass
    EXPECT_EQ(q.advance(9).error().payload, "DTS non monotono nel flusso video");
    q.raise_pending(-1);
    EXPECT_EQ(q.take(), std::nullopt);  // an earlier frame is still in the decoder
    q.dropped(-1);
    EXPECT_EQ(q.take(), 0);
}

TEST(Decoded, CallbackOutcomes) {
    Shared s;
    s.out.queue.raise_pending(9);
    decoded(s, 9, 0, nullptr, true);  // dropped
    EXPECT_TRUE(s.out.queue.pending.empty());
    EXPECT_FALSE(s.out.error);
    decoded(s, 9, -22, nullptr, true);
    EXPECT_EQ(s.out.error, "VideoToolbox: -22");
    media::PixelBuffer dummy = std::make_shared<const media::Frame>(nullptr, media::kFourcc420v, false);
    decoded(s, 9, 0, dummy, false);
    EXPECT_EQ(s.out.error, "VideoToolbox: PTS non valido");
    decoded(s, 180000, 0, dummy, true);
    s.out.queue.flushing = true;
    auto f = s.out.queue.take();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pts_s, 2.0);
    EXPECT_EQ(f->pts_samples, 96000);
}

}  // namespace
}  // namespace video
