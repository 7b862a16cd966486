/*
 * Checks the frame ring that a feeder thread fills and a render thread reads. Pushing is refused
 * once the ring is full; a pick by time or by exact source frame hands back a frame that stays in
 * the ring and drops the earlier ones. The generation counter links the two sides: it moves when a
 * pick removes frames, on a flush and on a wake, and a blocked feeder waits for it to change.
 */
#include <gtest/gtest.h>

#include <thread>

#include "video/feeder_ctl.h"
#include "video/ring.h"

namespace video {
namespace {

const engine::FrameRate k25{25, 1};

// The origin set here is present but names no lane, which is not the same as having no origin:
// FrameBelongsTo shows the first refused and the second accepted.
RingFrame frame(int64_t pts, std::optional<int64_t> index = std::nullopt, engine::FrameRate rate = k25) {
    RingFrame f;
    f.frame.pts_samples = pts;
    if (index) f.source_frame = engine::SourceFrame{*index, rate};
    f.origin = FrameOrigin{};
    return f;
}

TEST(FrameRing, PushAndPick) {
    struct Case {
        std::vector<int64_t> ring;
        int64_t target, frame_len;
        std::optional<int64_t> chosen;
        size_t left;
        uint64_t generation;
    } cases[] = {
        {{}, 0, 1920, std::nullopt, 0, 0},
        {{1920, 3840, 5760}, 0, 1920, std::nullopt, 3, 0},          // all later than target + half a frame
        {{1920, 3840, 5760}, 1920, 1920, 1920, 3, 0},               // the oldest: nothing removed
        {{1920, 3840, 5760}, 6000, 1920, 5760, 1, 1},               // the third: two removed, one bump
        {{1920, 7680, 3840}, 4000, 1920, 3840, 2, 1},               // a younger larger pts stays
        {{1920, 1920, 3840}, 2000, 1920, 1920, 3, 0},               // equal positions: the oldest
    };
    for (const auto& c : cases) {
        FrameRing r;
        for (int64_t p : c.ring) ASSERT_TRUE(r.push(frame(p)));
        // No frame later than target + frame_len / 2 may be chosen: for target 4000 the limit is
        // 4960, so 3840 wins and 7680 stays, although it was pushed earlier.
        auto f = r.pick(c.target, c.frame_len);
        EXPECT_EQ(f ? std::optional<int64_t>(f->frame.pts_samples) : std::nullopt, c.chosen);
        EXPECT_EQ(r.len(), c.left);
        EXPECT_EQ(r.generation(), c.generation);
    }
    FrameRing full;
    for (int64_t p : {1, 2, 3}) full.push(frame(p));
    auto fourth = frame(4);
    // Three frames fill the ring. The weak_ptr expires only if the refused push leaves no owner of
    // the moved-in buffer.
    fourth.frame.pixel_buffer = std::make_shared<const media::Frame>(nullptr, media::kFourcc420v, false);
    std::weak_ptr<const media::Frame> watch = fourth.frame.pixel_buffer;
    EXPECT_FALSE(full.push(std::move(fourth)));
    EXPECT_TRUE(watch.expired());  // released
    EXPECT_EQ(full.len(), 3u);
    EXPECT_EQ(full.generation(), 0u);
    EXPECT_EQ(full.oldest_pts(), 1);
}

TEST(FrameRing, ExactPicks) {
    FrameRing r;
    r.push(frame(0, 9));
    r.push(frame(1, 11));
    r.push(frame(2, 12, engine::FrameRate{30000, 1001}));
    EXPECT_EQ(r.pick_frame(engine::SourceFrame{9, k25})->frame.pts_samples, 0);
    EXPECT_EQ(r.generation(), 0u);  // the match at the front: nothing removed
    const auto all = [](const RingFrame&) { return true; };
    EXPECT_EQ(r.pick_preview_frame(engine::SourceFrame{10, k25}, all)->source_frame->index, 9);  // before wins ties
    // The rate must match too: index 12 is in the ring, but at 30000/1001.
    EXPECT_EQ(r.pick_preview_frame(engine::SourceFrame{12, engine::FrameRate{24, 1}}, all), std::nullopt);
    EXPECT_EQ(r.pick_preview_frame(engine::SourceFrame{10, k25}, [](const RingFrame& f) {
                 return f.source_frame->index != 9;
             })->source_frame->index, 11);
    EXPECT_EQ(r.len(), 3u);
    EXPECT_EQ(r.pick_frame(engine::SourceFrame{11, k25})->frame.pts_samples, 1);
    EXPECT_EQ(r.len(), 2u);
    EXPECT_EQ(r.generation(), 1u);
    EXPECT_EQ(r.pick_frame(engine::SourceFrame{99, k25}), std::nullopt);
}

TEST(FrameRing, WaitAndWake) {
    FrameRing r;
    r.wait_for_change(7);  // stale: returns at once
    std::thread t([&] { r.wait_for_change(0); });
    // Gives the thread time to block, though either order passes: after an early wake() the
    // generation is already 1 and the wait for 0 returns at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r.wake();
    t.join();
    EXPECT_EQ(r.generation(), 1u);
    r.push(frame(1));
    r.flush();
    EXPECT_EQ(r.len(), 0u);
    EXPECT_EQ(r.generation(), 2u);
}

TEST(FrameRing, FrameBelongsTo) {
    Guarded<FeederCtl> ctl;
    auto lane = std::make_shared<const LaneBinding>(LaneBinding{"CAM2", "v1"});
    ctl.value.lane = lane;
    ctl.value.serial = 4;
    const FeederKey key{"CAM2", "v1", false};
    RingFrame f = frame(0);
    EXPECT_FALSE(frame_belongs_to(key, ctl, f, 0));  // no lane
    f.origin = FrameOrigin{lane, 3, 4, 1920, 0};
    EXPECT_TRUE(frame_belongs_to(key, ctl, f, 3));
    EXPECT_FALSE(frame_belongs_to(key, ctl, f, 2));                              // another clip
    EXPECT_FALSE(frame_belongs_to(FeederKey{"CAM1", "v1", false}, ctl, f, 3));  // another camera
    ctl.value.lane = std::make_shared<const LaneBinding>(*lane);                // equal, not the same
    EXPECT_FALSE(frame_belongs_to(key, ctl, f, 3));
    ctl.value.lane = lane;
    ctl.value.serial = 5;  // decoded before the serial changed
    EXPECT_FALSE(frame_belongs_to(key, ctl, f, 3));
    f.origin.reset();
    EXPECT_TRUE(frame_belongs_to(key, ctl, f, 3));
}

// A feeder and a render thread: every frame arrives once, in order, and no wake is missed.
TEST(FrameRing, ProducerConsumerStress) {
    FrameRing r;
    constexpr int64_t kFrames = 20000;
    std::thread producer([&] {
        for (int64_t i = 0; i < kFrames;) {
            // Must be read before the push. If the consumer frees a slot between the refused push
            // and the wait, the generation no longer equals seen and the wait returns; read later,
            // that change would be lost and the feeder could sleep for good.
            const uint64_t seen = r.generation();
            if (r.push(frame(i))) {
                ++i;
            } else {
                r.wait_for_change(seen);
            }
        }
    });
    std::vector<int64_t> got;
    int64_t target = 0;
    while (target < kFrames) {
        // A frame length of 0 rules out frames later than target. The chosen frame stays in the
        // ring, so the same one can come back on the next turn and is recorded once; target
        // advances only after its own frame was seen.
        if (auto f = r.pick(target, 0)) {
            if (got.empty() || got.back() != f->frame.pts_samples) got.push_back(f->frame.pts_samples);
            if (f->frame.pts_samples == target) ++target;
        }
    }
    producer.join();
    ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
    for (int64_t i = 0; i < kFrames; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);
}

}  // namespace
}  // namespace video
