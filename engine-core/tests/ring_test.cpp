#include "engine/ring.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>
#include <vector>

namespace engine {
namespace {

std::vector<float> ramp(int64_t from, size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(from + static_cast<int64_t>(i));
    return v;
}

// A ring at `at` holding `buffered` samples whose values are their positions.
void fill(LaneRing& r, int64_t at, size_t buffered) {
    r.relocate(at);
    const std::vector<float> v = ramp(at, buffered);
    ASSERT_EQ(r.push(v, v), buffered);
    r.ready.store(true);
}

TEST(LaneRing, ConsumeCases) {
    struct Row {
        const char* what;
        bool ready;
        int64_t p;  // the ring stands at 100 with `buffered` samples
        size_t buffered;
        bool at_hole;
        bool count;
        size_t expect_n;
        int64_t expect_read;
        uint32_t xruns, stalls;
    };
    const Row rows[] = {
        {"full request", true, 100, 1000, false, true, 512, 612, 0, 0},
        {"not ready", false, 100, 1000, false, true, 0, 100, 0, 0},
        {"before the read position", true, 99, 1000, false, true, 0, 100, 0, 0},
        {"short read counts an xrun", true, 100, 200, false, true, 200, 612, 1, 0},
        {"short read at a hole is a stall", true, 100, 200, true, true, 200, 612, 0, 1},
        {"short read uncounted", true, 100, 200, false, false, 200, 612, 0, 0},
        {"ahead of the data", true, 400, 200, false, true, 0, 912, 1, 0},
        {"gap before p is skipped", true, 150, 1000, false, true, 512, 662, 0, 0},
    };
    for (const Row& row : rows) {
        LaneRing r(LaneRing::kLaneCapacity);
        fill(r, 100, row.buffered);
        r.ready.store(row.ready);
        r.at_hole.store(row.at_hole);
        std::vector<float> l(512, -1.0f), rr(512, -1.0f);
        EXPECT_EQ(r.consume_at(row.p, l, rr, 512, row.count), row.expect_n) << row.what;
        EXPECT_EQ(r.read_position(), row.expect_read) << row.what;
        EXPECT_EQ(r.xruns.load(), row.xruns) << row.what;
        EXPECT_EQ(r.stalls.load(), row.stalls) << row.what;
        for (size_t i = 0; i < 512; ++i) {
            const float want = i < row.expect_n ? static_cast<float>(row.p + static_cast<int64_t>(i)) : 0.0f;
            ASSERT_EQ(l[i], want) << row.what << " at " << i;
            ASSERT_EQ(rr[i], want) << row.what << " at " << i;
        }
    }
}

TEST(LaneRing, PushWrapsNegativePositionsAndStopsWhenFull) {
    LaneRing r(1000);
    fill(r, -1000, 900);  // starts at index 0 of the plane (-1000 mod 1000)
    EXPECT_EQ(r.buffered(), 900);
    const std::vector<float> more = ramp(-100, 300);
    EXPECT_EQ(r.push(more, more), 100u);  // only the free room
    EXPECT_EQ(r.push(more, more), 0u);    // full
    std::vector<float> l(700), rr(700);
    ASSERT_EQ(r.consume_at(-1000, l, rr, 700, true), 700u);
    EXPECT_EQ(l.back(), -301.0f);
    const std::vector<float> wrap = ramp(0, 600);  // crosses the end of the plane
    EXPECT_EQ(r.push(wrap, wrap), 600u);
    std::vector<float> l2(900), r2(900);
    ASSERT_EQ(r.consume_at(-300, l2, r2, 900, true), 900u);
    for (size_t i = 0; i < 900; ++i) ASSERT_EQ(l2[i], static_cast<float>(-300 + static_cast<int64_t>(i)));
    EXPECT_EQ(LaneRing(0).capacity(), 1);
    // The output room bounds the request.
    std::vector<float> small(3);
    EXPECT_EQ(r.consume_at(600, small, l2, 512, true), 0u);
    EXPECT_EQ(r.read_position(), 603);
}

TEST(LaneRing, LocateBumpsTheEpochAndFillCatchesUp) {
    LaneRing r(1000);
    fill(r, 0, 100);
    std::vector<float> l(300), rr(300);
    EXPECT_EQ(r.consume_at(0, l, rr, 300, true), 100u);
    EXPECT_EQ(r.catch_up(), 300);  // the render side consumed past the data
    EXPECT_EQ(r.write_pos.load(), 300);
    r.relocate(-7);
    EXPECT_FALSE(r.ready.load());
    EXPECT_EQ(LaneRing::word_epoch(r.read_word.load()), 2);  // fill() located once already
    EXPECT_EQ(r.read_position(), -7);
    EXPECT_EQ(r.write_pos.load(), -7);
    // The epoch wraps at 16 bits; positions beyond the read word's range are clamped.
    r.read_word.store(LaneRing::make_word(0xFFFF, 5));
    r.relocate(int64_t{1} << 50);
    EXPECT_EQ(LaneRing::word_epoch(r.read_word.load()), 0);
    EXPECT_EQ(r.read_position(), LaneRing::kMaxPosition);
    r.ready.store(true);
    EXPECT_EQ(r.consume_at(LaneRing::kMaxPosition, l, rr, 300, true), 0u);  // p + n out of range
    EXPECT_EQ(r.read_position(), LaneRing::kMaxPosition);
}

// A chunk that read its position before a locate (here: a backward seek that was fully
// re-positioned and pre-filled in between) must not consume: the read position stays where
// the locate put it, so the new position's audio arrives.
TEST(LaneRing, ConsumeRacingALocateLeavesTheLocateIntact) {
    LaneRing r(LaneRing::kLaneCapacity);
    std::atomic<int64_t> epoch{4};
    fill(r, 96000, 20000);  // playing around 96000 in epoch 4
    std::vector<float> l(512), rr(512);
    ASSERT_EQ(r.consume_at(96000, l, rr, 512, true, {&epoch, 4}), 512u);
    epoch.store(5);        // the service moves the position back to 1000 ...
    fill(r, 1000, 12288);  // ... and the reader re-positions and pre-fills
    EXPECT_EQ(r.consume_at(96512, l, rr, 512, true, {&epoch, 4}), 0u);  // the stale chunk
    EXPECT_EQ(r.read_position(), 1000);
    EXPECT_EQ(r.xruns.load(), 0u);
    ASSERT_EQ(r.consume_at(1000, l, rr, 512, true, {&epoch, 5}), 512u);
    EXPECT_EQ(l[0], 1000.0f);
}

// Random pushes, consumes and locates against a plain model of what each position holds.
TEST(LaneRing, RandomOperationsMatchAModel) {
    std::mt19937_64 rng(5);
    auto uni = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    LaneRing r(997);
    r.ready.store(true);
    std::map<int64_t, float> held;  // positions the ring holds, with their values
    int64_t read = 0, write = 0;
    float next = 1;
    for (int step = 0; step < 6000; ++step) {
        const int op = static_cast<int>(uni(0, 9));
        if (op < 4) {
            const size_t n = static_cast<size_t>(uni(0, 400));
            std::vector<float> v(n);
            for (float& x : v) x = next++;
            const int64_t fill = std::clamp<int64_t>(write - read, 0, 997);
            const size_t want = std::min<size_t>(n, static_cast<size_t>(997 - fill));
            ASSERT_EQ(r.push(v, v), want);
            for (size_t i = 0; i < want; ++i) held[write + static_cast<int64_t>(i)] = v[i];
            write += static_cast<int64_t>(want);
        } else if (op < 9) {
            const int64_t p = read + uni(-50, 300);
            const size_t c = static_cast<size_t>(uni(0, 400));
            std::vector<float> l(c, 9), rr(c, 9);
            const size_t got = r.consume_at(p, l, rr, c, true);
            if (c == 0 || p < read) {
                ASSERT_EQ(got, 0u);
                continue;
            }
            const size_t avail =
                static_cast<size_t>(std::clamp<int64_t>(write - p, 0, static_cast<int64_t>(c)));
            ASSERT_EQ(got, avail);
            for (size_t i = 0; i < c; ++i) {
                const float want = i < avail ? held.at(p + static_cast<int64_t>(i)) : 0.0f;
                ASSERT_EQ(l[i], want) << step;
            }
            read = p + static_cast<int64_t>(c);
            if (read > write) {
                ASSERT_EQ(r.catch_up(), read);
                write = read;
            }
        } else {
            const int64_t p = uni(-5000, 5000);
            r.relocate(p);
            r.ready.store(true);
            read = write = p;
            held.clear();
        }
        ASSERT_EQ(r.read_position(), read);
    }
}

// One producer, one consumer, and locates from the producer's side: every delivered sample is
// the one written for its position, and within one locate epoch the read position never
// moves back.
TEST(LaneRing, ConcurrentProducerAndConsumer) {
    LaneRing r(4096);
    constexpr size_t kTarget = 400000;
    std::atomic<size_t> delivered{0};
    std::atomic<int64_t> epoch{0};
    r.ready.store(true);
    auto value = [](int64_t p) { return static_cast<float>(p % 1000003); };
    std::thread producer([&] {
        std::vector<float> v(300);
        for (int round = 1; delivered.load() < kTarget && round < 20000000; ++round) {
            if (round % 2000 == 0) {
                epoch.fetch_add(1);  // raised before the ring is re-positioned, as a locate does
                r.relocate((round / 2000) % 7 * 100000 - 300000);
                r.ready.store(true);
            }
            const int64_t w = r.catch_up();
            for (size_t i = 0; i < v.size(); ++i) v[i] = value(w + static_cast<int64_t>(i));
            r.push(v, v);
        }
    });
    std::vector<float> l(256), rr(256);
    int64_t p = 0;
    int last_word_epoch = -1;
    int64_t last_read = INT64_MIN;
    bool ok = true;
    for (int round = 0; ok && delivered.load() < kTarget && round < 20000000; ++round) {
        const int64_t e = epoch.load();
        const uint64_t word = r.read_word.load();
        if (LaneRing::word_epoch(word) != last_word_epoch) {
            last_word_epoch = LaneRing::word_epoch(word);
            p = LaneRing::word_position(word);
            last_read = INT64_MIN;
        }
        const size_t n = r.consume_at(p, l, rr, 256, true, {&epoch, e});
        for (size_t i = 0; i < n; ++i) {
            ok = ok && l[i] == value(p + static_cast<int64_t>(i)) && rr[i] == l[i];
        }
        delivered.fetch_add(n);
        const uint64_t after = r.read_word.load();
        if (LaneRing::word_epoch(after) == last_word_epoch) {
            ok = ok && LaneRing::word_position(after) >= last_read;
            last_read = LaneRing::word_position(after);
            p = last_read;
        }
    }
    delivered.store(kTarget);  // stops the producer in any case
    producer.join();
    EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace engine
