// The published slots, the three-slot hand-offs, the session anchor and the video clock.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <thread>

#include "engine/clock.h"
#include "engine/mixer.h"
#include "engine/params.h"
#include "engine/stats.h"
#include "engine/transport.h"
#include "engine/video_clock.h"
#include "support.h"

namespace engine {
namespace {

// The reader polls while the writer runs flat out, so it may skip values or see one twice, but it
// must not see a torn pair or go back to an older one.
TEST(Handoff, ReaderSeesWholeValuesInOrder) {
    struct Pair {
        uint64_t a = 0, b = 0;  // always b == 2a
    };
    auto [w, r] = make_handoff(Pair{});
    std::atomic<bool> done{false};
    std::thread writer([&w = w, &done] {
        for (uint64_t k = 1; k <= 200000; ++k) w.write({k, 2 * k});
        // Set after the last write, so the polling loop can end before it has read that value; the
        // read after the join picks it up.
        done.store(true);
    });
    uint64_t last = 0;
    while (!done.load()) {
        const Pair& p = r.read();
        ASSERT_EQ(p.b, 2 * p.a);
        // Equality is allowed because a read with nothing new published returns the same value
        // again.
        ASSERT_GE(p.a, last);
        last = p.a;
    }
    writer.join();
    EXPECT_EQ(r.read().a, 200000u);
    // The read just above took the last value, and reading clears freshness.
    EXPECT_FALSE(r.fresh());
}

TEST(Handoff, ParamsWriterPublishesOnlyChanges) {
    auto [w, r] = make_handoff(ChannelParams{});
    ParamsWriter pw(std::move(w));
    // The hand-off was created with default params, so writing the same defaults is no change and
    // publishes nothing.
    EXPECT_FALSE(pw.write(ChannelParams{}));
    EXPECT_FALSE(r.fresh());
    ChannelParams p;
    p.eq[3] = dsp::biquad::Coeffs{1, 2, 3, 4, 5};
    EXPECT_TRUE(pw.write(p));
    EXPECT_FALSE(pw.write(p));
    p.limiter_db = -3;
    EXPECT_TRUE(pw.write(p));
    // NaN compares unequal to itself, so a change test by value sees a difference on each write,
    // even when the params are identical.
    p.gain_db = std::nanf("");
    EXPECT_TRUE(pw.write(p));
    EXPECT_TRUE(pw.write(p));  // a NaN is always new
    EXPECT_TRUE(r.fresh());
    EXPECT_EQ(r.read().limiter_db, -3.0f);
}

TEST(Slots, ConsistentUnderAWriterAndNoneWhileHeldOdd) {
    AnchorSlot anchor;
    EXPECT_FALSE(anchor.read());  // never published
    PositionSlot slot;
    std::atomic<size_t> seen{0};
    std::thread writer([&] {
        // Until the reader has seen enough publications (bounded in any case).
        for (uint32_t k = 1; seen.load() < 2000 && k < 50000000; ++k) {
            // Each field is derived from k, so a mix of two writes breaks a relation: k = 3 gives
            // pos 3, host_ticks 6, count 3, rate_epoch 9 and playing false.
            anchor.write({static_cast<int64_t>(k), 2ull * k, k, 3 * k, k % 2 == 0});
            slot.write(
                {k % 2 ? PositionKind::Audible : PositionKind::Editorial, k, static_cast<int64_t>(k) * 5});
        }
    });
    bool ok = true;
    for (int round = 0; ok && seen.load() < 2000 && round < 50000000; ++round) {
        if (const auto a = anchor.read()) {
            ok = a->host_ticks == 2ull * a->count && a->rate_epoch == 3 * a->count && a->pos == a->count &&
                 a->playing == (a->count % 2 == 0);
            // Counts successful reads, repeats included; the writer watches this same counter to
            // know when to stop.
            seen.fetch_add(1);
        }
        // The writer starts at k = 1, so epoch 0 means that nothing has been published in this
        // slot yet.
        if (const auto s = slot.read(); s && s->position_epoch != 0) {
            ok =
                ok && s->position_floor_samples == static_cast<int64_t>(s->position_epoch) * 5 &&
                s->position_kind == (s->position_epoch % 2 ? PositionKind::Audible : PositionKind::Editorial);
        }
    }
    // Releases the writer when the loop ended early, on a mismatch or the round limit; otherwise
    // the join would wait for the writer's own bound.
    seen.store(2000);
    writer.join();
    EXPECT_TRUE(ok);
    // Finished writes leave the sequence even, so one extra increment makes it odd and the read
    // returns nothing instead of a value.
    slot.seq.fetch_add(1);  // a writer stuck mid-write
    EXPECT_FALSE(slot.read());
    anchor.seq.fetch_add(1);
    EXPECT_FALSE(anchor.read());
}

TEST(SessionAnchor, EditorialUntilTheAudioCatchesUp) {
    Shared sh(2);
    EXPECT_FALSE(sh.session_anchor());  // nothing published yet
    EXPECT_FALSE(sh.positioned_anchor());
    // The move opens epoch 1 with 1000 as both position and floor, while the audio is still on
    // epoch 0.
    sh.move_position(1000);
    const auto snap = sh.position_snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->first, (PositionReference{PositionKind::Editorial, 1, 1000}));
    EXPECT_EQ(snap->second, 1000);
    // The render thread publishes an anchor from the old epoch 0 while playing.
    sh.state.store(static_cast<uint8_t>(TransportState::Playing));
    sh.anchor.write({500, 777, 1, 4, true});
    sh.audible.write({PositionKind::Audible, 0, std::nullopt});
    // The epochs differ, so position 500 from the old audio is ignored and the rate is 0 despite
    // Playing; seq and rate_epoch still come from the published anchor.
    auto a = sh.session_anchor();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->position, (PositionReference{PositionKind::Editorial, 1, 1000}));
    EXPECT_EQ(a->pos_samples, 1000);
    EXPECT_EQ(a->rate, 0);
    EXPECT_EQ(a->pos_now, 1000);
    EXPECT_EQ(a->seq, 1u);
    EXPECT_EQ(a->rate_epoch, 4u);
    EXPECT_FALSE(a->stop_at);
    // The 3 ms latency does not pull the result below the floor of 1000.
    EXPECT_EQ(video_clock::session_pos_at(*a, 3000000, 999, 1, 1), 1000);
    // Audio from epoch 1 plays: the anchor stands and rolls.
    sh.audible_epoch.store(1);
    sh.anchor.write({1000, 5000, 2, 5, true});
    sh.audible.write({PositionKind::Audible, 1, 1000});
    sh.stop_at.store(96000);
    a = sh.session_anchor();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->position, (PositionReference{PositionKind::Audible, 1, 1000}));
    EXPECT_EQ(a->pos_samples, 1000);
    EXPECT_EQ(a->host_ticks, 5000u);
    EXPECT_EQ(a->rate, 1);
    EXPECT_EQ(a->stop_at, 96000);
    EXPECT_EQ(a->state, TransportState::Playing);
    const auto pa = sh.positioned_anchor();
    ASSERT_TRUE(pa);
    EXPECT_TRUE(pa->running);
    EXPECT_EQ(pa->pos_samples, 1000);
    sh.state.store(9);  // unknown values read as Stopped
    EXPECT_EQ(sh.session_anchor()->state, TransportState::Stopped);
    EXPECT_EQ(sh.session_anchor()->rate, 0);
    // A writer stuck mid-move: no consistent read.
    sh.position_seq.fetch_add(1);
    EXPECT_FALSE(sh.position_snapshot());
    EXPECT_FALSE(sh.session_anchor());
}

TEST(VideoClock, DocumentedValues) {
    SessionAnchor a;
    a.position = {PositionKind::Audible, 3, std::nullopt};
    a.pos_samples = 48000;
    a.host_ticks = 1000;
    a.rate = 1;
    // 500000000 ns is half a second, or 24000 samples at 48 kHz, added to 48000.
    EXPECT_EQ(video_clock::session_pos_at(a, 0, 1000 + 500000000, 1, 1), 72000);
    EXPECT_EQ(video_clock::session_pos_at(a, 3000000, 1000 + 500000000, 1, 1), 71856);
    a.stop_at = 60000;
    // The stop caps the rolling position first, 72000 to 60000, and the 3 ms latency (144 samples)
    // is subtracted afterwards.
    EXPECT_EQ(video_clock::session_pos_at(a, 3000000, 1000 + 500000000, 1, 1), 60000 - 144);
    a.rate = 0;
    a.pos_now = 1000;
    // At rate 0 the result starts from pos_now and ignores elapsed time, so a clock reading before
    // host_ticks does no harm: 1000 - 144 = 856.
    EXPECT_EQ(video_clock::session_pos_at(a, 3000000, 5, 1, 1), 856);
    a.position.position_floor_samples = 900;
    EXPECT_EQ(video_clock::session_pos_at(a, 3000000, 5, 1, 1), 900);
    a.rate = 1;
    // Exactly one second is still fresh; one nanosecond more is stale.
    EXPECT_FALSE(video_clock::is_stale(a, 1000 + 1000000000, 1, 1));
    EXPECT_TRUE(video_clock::is_stale(a, 1000 + 1000000001, 1, 1));
    // 41666668 * 125 / 3 is about 1.74 s; taken as plain nanoseconds it would be only 0.04 s and
    // look fresh.
    EXPECT_TRUE(video_clock::is_stale(a, 1000 + 41666668, 125, 3));  // 24 MHz ticks
    a.rate = 0;
    EXPECT_FALSE(video_clock::is_stale(a, UINT64_MAX, 1, 1));

    const int64_t pts[] = {0, 40, 80};
    // The last frame at or before the time plus half the frame duration wins: 59 + 20 = 79 picks
    // 40, 60 + 20 = 80 picks 80, and -21 + 20 = -1 precedes them all.
    EXPECT_EQ(video_clock::choose_frame(pts, 59, 40), 1u);
    EXPECT_EQ(video_clock::choose_frame(pts, 60, 40), 2u);
    EXPECT_EQ(video_clock::choose_frame(pts, -21, 40), std::nullopt);
    const int64_t same[] = {100, 100};
    // Among equal timestamps the first index is chosen.
    EXPECT_EQ(video_clock::choose_frame(same, 100, 0), 0u);
    EXPECT_EQ(video_clock::choose_frame(same, INT64_MAX, INT64_MAX), 0u);  // the limit saturates
    // Each span is start, source offset and length: time 120 lies 20 into the third, giving 0 +
    // 20. The end is exclusive, so 150 matches nothing.
    const video_clock::ClipSpan spans[] = {{0, 10, 100}, {50, 0, 0}, {100, 0, 50}};
    EXPECT_EQ(video_clock::clip_time(spans, 120), (std::pair<size_t, int64_t>{2, 20}));
    EXPECT_EQ(video_clock::clip_time(spans, 5), (std::pair<size_t, int64_t>{0, 15}));
    EXPECT_EQ(video_clock::clip_time(spans, 150), std::nullopt);
    // One past the start would push the source time beyond INT64_MAX, so it saturates.
    const video_clock::ClipSpan edge[] = {{INT64_MAX - 1, INT64_MAX, 10}};
    EXPECT_EQ(video_clock::clip_time(edge, INT64_MAX), (std::pair<size_t, int64_t>{0, INT64_MAX}));
}

// session_pos_at over the whole range of every input, against Python integers.
TEST(VideoClock, PositionsMatchExactIntegers) {
    // The fixed seed makes each run test the same inputs.
    std::mt19937_64 rng(21);
    auto any = [&] { return static_cast<int64_t>(rng()); };
    auto small = [&] { return static_cast<int64_t>(rng() % 2000001) - 1000000; };
    std::string input;
    std::vector<int64_t> ours;
    for (int i = 0; i < 4000; ++i) {
        // Odd rounds use the full 64-bit range to provoke overflow; even rounds stay near
        // realistic values.
        const bool wide = i % 2;
        SessionAnchor a;
        a.position.position_kind = rng() % 4 ? PositionKind::Audible : PositionKind::Editorial;
        if (rng() % 2) a.position.position_floor_samples = wide ? any() : small();
        a.pos_now = wide ? any() : small();
        a.pos_samples = wide ? any() : small();
        a.host_ticks = rng();
        a.rate = static_cast<uint8_t>(rng() % 3 ? 1 : 0);
        if (rng() % 2) a.stop_at = wide ? any() : small();
        const uint64_t latency = wide ? rng() : rng() % 100000000;
        const uint64_t now = wide ? rng() : a.host_ticks + rng() % 4000000000;
        const auto numer = static_cast<uint32_t>(rng() % 4 ? rng() % 1000 : rng());
        // About one round in eight has a zero denominator, so that case is compared too.
        const auto denom = static_cast<uint32_t>(rng() % 8 ? rng() % 1000 : 0);
        // The oracle script reads these fields by position, so order and count must match it. An
        // optional is sent as a presence flag and a value, 0 when absent.
        input += fmt::format(
            "{} {} {} {} {} {} {} {} {} {} {} {} {}\n", static_cast<int>(a.position.position_kind),
            static_cast<int>(a.position.position_floor_samples.has_value()),
            a.position.position_floor_samples.value_or(0), a.pos_now, a.pos_samples, a.host_ticks, a.rate,
            static_cast<int>(a.stop_at.has_value()), a.stop_at.value_or(0), latency, now, numer, denom);
        ours.push_back(video_clock::session_pos_at(a, latency, now, numer, denom));
    }
    const std::vector<std::string> expected = test::oracle_lines("clock_oracle.py", input);
    // Must stop the test on a mismatch, since the loop below indexes both vectors by the same i.
    ASSERT_EQ(expected.size(), ours.size());
    size_t bad = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        // Counts each mismatch but prints only the first four.
        if (std::to_string(ours[i]) != expected[i] && ++bad < 5)
            ADD_FAILURE() << i << ": " << ours[i] << " vs " << expected[i];
    }
    EXPECT_EQ(bad, 0u);
}

TEST(Stats, IntervalBucketsAndTicks) {
    EXPECT_EQ(Stats::bucket_of(0), 0u);
    EXPECT_EQ(Stats::bucket_of(999), 0u);
    EXPECT_EQ(Stats::bucket_of(1000), 0u);      // 1 us: log2 = 0
    EXPECT_EQ(Stats::bucket_of(5333000), 12u);  // a 256-frame buffer: 5333 us
    // UINT64_MAX ns is about 1.84e16 us, just above 2^54.
    EXPECT_EQ(Stats::bucket_of(UINT64_MAX), 54u);
    // 10 * 125 / 3 = 416.67, rounded down.
    EXPECT_EQ(clock::ticks_to_ns(10, 125, 3), 416u);
    // A zero denominator returns the ticks unscaled, ignoring the numerator.
    EXPECT_EQ(clock::ticks_to_ns(10, 7, 0), 10u);
    // A result too large for 64 bits saturates instead of wrapping.
    EXPECT_EQ(clock::ticks_to_ns(UINT64_MAX, 2, 1), UINT64_MAX);
}

}  // namespace
}  // namespace engine
