// Scenarios of the render core, driven offline on hand-filled rings.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "render_harness.h"

namespace engine {
namespace {

using test::Harness;
using test::LaneSource;

LaneSource constant(float v, size_t n, int64_t at = 0) {
    return {std::vector<float>(n, v), std::vector<float>(n, v), at};
}

// Master at unity: no trim, ceiling 0 dB; the output is then the mix delayed by 144 samples
// (lane and master limiters) as long as nothing exceeds full scale.
void unity_master(Harness& h) {
    h.master->write({0.0f, 0.0f, 0.0f, false});
}

// Two lanes and a bed from the first three sources, the bed playing `span`.
Loaded two_lanes_and_bed(const std::vector<LaneSource>& sources, std::pair<size_t, size_t> lane_slots,
                         std::pair<uint32_t, uint32_t> lane_ids, size_t bed_slot, BedSpan span) {
    auto slots = Harness::group(sources);
    Loaded l;
    l.lanes.push_back(Harness::lane(slots, 0, lane_slots.first, lane_ids.first));
    l.lanes.push_back(Harness::lane(slots, 1, lane_slots.second, lane_ids.second));
    LoadedBed bed;
    bed.slots = slots;
    bed.ring = 2;
    bed.dsp_slot = bed_slot;
    bed.spans = {span};
    l.bed = bed;
    return l;
}

Loaded one_lane(const LaneSource& s, int64_t length = 0, std::vector<dsp::envelope::Envelope> env = {}) {
    Loaded l;
    l.lanes.push_back(Harness::lane(Harness::group({s}), 0, 0, 0, std::move(env)));
    l.length_samples = length;
    return l;
}

TEST(Render, EmptySnapshotAdvancesInSilence) {
    Harness h;
    h.set_state(TransportState::Playing);
    for (int i = 0; i < 3; ++i) {
        const RenderInfo info = h.render(512);
        EXPECT_TRUE(info.silent);
        EXPECT_FALSE(info.faulted);
        EXPECT_EQ(info.position, 512 * (i + 1));
    }
    for (float v : h.left) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(h.shared->stats.snapshot().callbacks, 3u);
    EXPECT_EQ(h.shared->stats.snapshot().max_frames, 512u);
    EXPECT_EQ(h.shared->transport_changes.load(), 1u);
    // Not playing: nothing moves, the master keeps running.
    h.set_state(TransportState::Located);
    EXPECT_EQ(h.render(512).position, 1536);
}

TEST(Render, PauseFadesOver240SamplesThenLocates) {
    Harness h;
    unity_master(h);
    h.load(one_lane(constant(0.5f, 100000)));
    h.set_state(TransportState::Playing);
    h.render(1000);
    h.shared->fade_remaining.store(240);
    const RenderInfo info = h.render(512);
    EXPECT_EQ(info.position, 1240);
    EXPECT_EQ(h.shared->transport(), TransportState::Located);
    EXPECT_EQ(h.shared->fade_remaining.load(), 0u);
    for (int i = 0; i < 72; ++i) ASSERT_EQ(h.left[i], 0.5f) << i;  // still the unfaded tail
    for (int j = 0; j < 240; ++j) {
        ASSERT_EQ(h.left[72 + j], static_cast<float>(240 - j) / 240.0f * 0.5f) << j;
    }
    for (int i = 312; i < 512; ++i) ASSERT_EQ(h.left[i], 0.0f) << i;
    // Play during a fade cancels it.
    h.set_state(TransportState::Playing);
    h.shared->fade_remaining.store(240);
    h.render(100);
    EXPECT_EQ(h.shared->fade_remaining.load(), 140u);
    h.shared->fade_remaining.store(0);
    EXPECT_EQ(h.render(512).position, 1240 + 100 + 512);
    EXPECT_EQ(h.shared->transport(), TransportState::Playing);
}

TEST(Render, StopsAtStopAtAndAtTheEnd) {
    struct Row {
        const char* what;
        int64_t start, stop_at, length;
        int64_t end_pos;
        bool stopped, stop_at_cleared;
    };
    const Row rows[] = {
        {"stop_at inside the chunk", 1000, 1100, 0, 1100, true, true},
        {"stop_at at the chunk's end", 1000, 1512, 0, 1512, true, true},
        {"stop_at already passed", 1000, 900, 0, 1000, true, false},
        {"stop_at beyond the chunk", 1000, 5000, 0, 1512, false, false},
        {"end of the timeline", 1000, Shared::kNoStop, 1300, 1300, true, true},
        {"at the end already", 1300, Shared::kNoStop, 1300, 1300, true, true},
    };
    for (const Row& row : rows) {
        Harness h;
        h.load(one_lane(constant(0.25f, 100000), row.length));
        h.shared->move_position(row.start);
        h.shared->stop_at.store(row.stop_at);
        h.set_state(TransportState::Playing);
        EXPECT_EQ(h.render(512).position, row.end_pos) << row.what;
        EXPECT_EQ(h.shared->transport() == TransportState::Located, row.stopped) << row.what;
        EXPECT_EQ(h.shared->stop_at.load() == Shared::kNoStop, row.stop_at_cleared) << row.what;
        // The lane consumed exactly what the transport moved.
        EXPECT_EQ(h.cell->load()->lanes[0].lane_ring().read_position(),
                  row.end_pos > row.start ? row.end_pos : 0)
            << row.what;
    }
}

TEST(Render, GainChangesRampAndNewEpochsJump) {
    Harness h;
    unity_master(h);
    h.load(one_lane(constant(1.0f, 150000)));
    h.set_state(TransportState::Playing);
    h.render(1000);
    ChannelParams half;
    half.gain_db = 20 * std::log10(0.5f);
    h.writers[0].write(half);
    h.render(1024);
    const float g = db_to_gain(half.gain_db);
    for (int i = 0; i < 144; ++i) ASSERT_EQ(h.left[i], 1.0f);
    for (int i = 0; i <= 240; ++i) ASSERT_NEAR(h.left[144 + i], 1.0 - (1.0 - g) * i / 240.0, 1e-5) << i;
    for (int i = 384; i < 1024; ++i) ASSERT_EQ(h.left[i], g);
    // Back to unity under a new epoch: no ramp, the limiters start empty.
    h.writers[0].write(ChannelParams{});
    h.shared->move_position(5000);
    h.render(1024);
    for (int i = 0; i < 144; ++i) ASSERT_EQ(h.left[i], 0.0f) << i;
    for (int i = 144; i < 1024; ++i) ASSERT_EQ(h.left[i], 1.0f) << i;
    // Muting ramps to 0 and still consumes the ring.
    ChannelParams muted;
    muted.mute = true;
    h.writers[0].write(muted);
    h.render(1024);
    EXPECT_EQ(h.left[1023], 0.0f);
    EXPECT_GT(h.left[200], 0.0f);
    EXPECT_EQ(h.cell->load()->lanes[0].lane_ring().read_position(), 5000 + 2048);
}

TEST(Render, SoloMuteAndBedSolo) {
    struct Row {
        const char* what;
        bool solo_a, bed_solo;
        float expect;  // steady output: lane A 0.125, lane B 0.25, bed 0.5
    };
    const Row rows[] = {
        {"all", false, false, 0.875f},
        {"lane A soloed", true, false, 0.125f},
        {"bed soloed", false, true, 0.5f},
        {"both soloed", true, true, 0.625f},
    };
    for (const Row& row : rows) {
        Harness h;
        h.master->write({0.0f, 0.0f, 0.0f, row.bed_solo});
        h.load(two_lanes_and_bed({constant(0.125f, 20000), constant(0.25f, 20000), constant(1.0f, 20000)},
                                 {0, 1}, {0, 1}, 8, {0, 100000, 0.5f}));
        ChannelParams a;
        a.solo = row.solo_a;
        h.writers[0].write(a);
        h.set_state(TransportState::Playing);
        h.render(1024);
        EXPECT_EQ(h.left[1000], row.expect) << row.what;
        EXPECT_EQ(h.right[1000], row.expect) << row.what;
    }
}

TEST(Render, EnvelopesAreReadAtTheLaneLimitersOutput) {
    Harness h;
    unity_master(h);
    LaneSource s = constant(0.0f, 4000);
    s.left[1000] = s.right[1000] = 1.0f;  // passes: the envelope is 1 exactly there
    s.left[1072] = s.right[1072] = 1.0f;  // killed
    const dsp::envelope::Envelope gate({{0, 0.0f}, {999, 0.0f}, {1000, 1.0f}, {1001, 0.0f}, {100000, 0.0f}});
    h.load(one_lane(s, 0, {gate}));
    h.set_state(TransportState::Playing);
    h.render(2048);
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(h.left[i], i == 1144 ? 1.0f : 0.0f) << i;
}

TEST(Render, LaneAndMasterCeilings) {
    Harness h;
    h.master->write({0.0f, -1.0f, 0.0f, false});
    h.load(one_lane(constant(1.0f, 20000)));
    h.set_state(TransportState::Playing);
    h.render(4096);
    const float ceiling = db_to_gain(-1.0f);
    float most = 0;
    for (float v : h.left) most = std::max(most, std::fabs(v));
    EXPECT_LE(most, ceiling);
    EXPECT_GT(most, ceiling * 0.999f);
    // The default master trim is -6 dB; a lane limiter at -12 dBFS holds the lane there.
    Harness d;
    d.load(one_lane(constant(1.0f, 20000)));
    ChannelParams limited;
    limited.limiter_db = -12.0f;
    d.writers[0].write(limited);
    d.set_state(TransportState::Playing);
    d.render(4096);
    d.render(4096);
    EXPECT_NEAR(d.left[4000], db_to_gain(-12.0f) * db_to_gain(-6.0f), 1e-6);
    EXPECT_EQ(d.shared->master_meter.load().peak_left, d.left[4000]);
    EXPECT_NEAR(d.shared->lane_meters[0].load().rms_left, db_to_gain(-12.0f), 1e-3);
}

TEST(Render, PanAndFold) {
    struct Row {
        float pan;
        bool fold;
        float left, right;  // steady output of a lane with left 0.5, right 0.25
    };
    const Row rows[] = {
        {0.0f, false, 0.5f, 0.25f},  {-1.0f, false, 0.5f, 0.0f},
        {0.5f, false, 0.25f, 0.25f}, {std::nanf(""), false, 0.5f, 0.25f},
        {7.0f, false, 0.0f, 0.25f},  {0.0f, true, 0.75f * kFoldGain, 0.75f * kFoldGain},
    };
    for (const Row& row : rows) {
        Harness h;
        unity_master(h);
        h.load(one_lane({std::vector<float>(4000, 0.5f), std::vector<float>(4000, 0.25f), 0}));
        ChannelParams p;
        p.pan = row.pan;
        p.fold_mono = row.fold;
        h.writers[0].write(p);
        h.set_state(TransportState::Playing);
        h.render(1024);
        EXPECT_EQ(h.left[1000], row.left) << row.pan << " " << row.fold;
        EXPECT_EQ(h.right[1000], row.right) << row.pan << " " << row.fold;
    }
}

// A non-finite sample inside a lane (here a NaN that enters an EQ band's state) costs that
// lane one chunk, counted, instead of silencing the whole mix until the next locate.
TEST(Render, NonFiniteLaneSamplesAreDroppedAndTheLaneRecovers) {
    Harness h(8, 512);
    unity_master(h);
    LaneSource s = constant(0.25f, 20000);
    s.left[600] = std::nanf("");
    auto slots = Harness::group({s, constant(0.125f, 20000)});
    Loaded l;
    l.lanes.push_back(Harness::lane(slots, 0, 0, 0));
    l.lanes.push_back(Harness::lane(slots, 1, 1, 1));
    h.load(l);
    ChannelParams eq;
    eq.eq[0] = dsp::biquad::peaking(1000, 1, 3, 48000);
    h.writers[0].write(eq);
    h.set_state(TransportState::Playing);
    h.render(2048);
    for (float v : h.left) ASSERT_TRUE(std::isfinite(v));
    EXPECT_GT(h.shared->stats.snapshot().nonfinite, 0u);
    h.render(2048);
    EXPECT_NEAR(h.left[2047], 0.25f * db_to_gain(0) + 0.125f, 1e-3);  // both lanes play again
    // A NaN reaching the master (from a grain) becomes 0 and is counted there.
    GrainBuffer g;
    g.frames = 300;
    g.seq = 1;
    std::fill_n(g.left.begin(), 300, std::nanf(""));
    h.grains->write(g);
    const uint64_t before = h.shared->stats.snapshot().nonfinite;
    h.set_state(TransportState::Scrubbing);
    const RenderInfo info = h.render(512);
    for (float v : h.left) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(h.shared->stats.snapshot().nonfinite - before, 300u);
    EXPECT_FALSE(info.silent);
}

TEST(Render, ScrubGrainsFadeAndCut) {
    Harness h;
    unity_master(h);
    h.set_state(TransportState::Scrubbing);
    GrainBuffer g;
    g.frames = 200;
    g.seq = 1;
    g.left.fill(0.5f);
    g.right.fill(0.5f);
    h.grains->write(g);
    h.render(512);
    for (int j = 0; j < 200; ++j) {
        const float w = j < 100 ? j / 100.0f : (199 - j) / 100.0f;
        ASSERT_EQ(h.left[72 + j], w * 0.5f) << j;
    }
    EXPECT_EQ(h.left[72 + 200], 0.0f);
    EXPECT_EQ(h.render(512).position, 0);  // scrubbing never advances
    // A fresh grain mid-grain cuts the current one to its last 144 samples.
    GrainBuffer long_grain = g;
    long_grain.frames = 2880;
    long_grain.seq = 2;
    h.grains->write(long_grain);
    h.render(500);  // takes it, plays 0..499
    long_grain.seq = 3;
    h.grains->write(long_grain);
    h.render(300);  // jumps to 2736 and plays the 144-sample tail, then stops
    for (int i = 0; i < 144; ++i) ASSERT_EQ(h.left[72 + i], (143 - i) / 144.0f * 0.5f) << i;
    EXPECT_EQ(h.left[72 + 144], 0.0f);
    h.render(300);  // now the fresh grain starts at its beginning
    EXPECT_EQ(h.left[72], 0.0f);
    EXPECT_EQ(h.left[73], 1 / 144.0f * 0.5f);
}

TEST(Render, TornPositionReadsLeaveTheChunkSilent) {
    Harness h;
    unity_master(h);
    h.load(one_lane(constant(0.5f, 20000)));
    h.set_state(TransportState::Playing);
    h.render(1024);
    h.shared->position_seq.fetch_add(1);  // a writer stuck mid-move
    const RenderInfo info = h.render(512);
    EXPECT_EQ(info.position, 1024);
    for (float v : h.left) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(h.shared->torn_reads.load(), 1u);
    EXPECT_EQ(h.shared->torn_reads_playing.load(), 1u);
    EXPECT_EQ(h.shared->master_meter.load(), LaneMeter{});
    EXPECT_TRUE(info.silent);
}

TEST(Render, JumpsRealignsAndAnchors) {
    Harness h;
    h.load(one_lane(constant(0.5f, 50000)));
    h.set_state(TransportState::Playing);
    h.render(512, false);
    EXPECT_FALSE(h.shared->session_anchor());  // no valid host time, no anchor
    h.shared->position.store(3000);            // moved without a new epoch
    h.render(512);
    EXPECT_EQ(h.shared->stats.snapshot().realigns, 1u);
    h.render(512);
    EXPECT_EQ(h.shared->stats.snapshot().seeks_in_render, 1u);
    // A seek while playing: editorial until the first chunk of the new epoch plays.
    h.shared->move_position(20000);
    auto a = h.shared->session_anchor();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->position.position_kind, PositionKind::Editorial);
    EXPECT_EQ(a->pos_samples, 20000);
    const uint64_t t0 = h.ticks;
    h.render(512);
    a = h.shared->session_anchor();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->position, (PositionReference{PositionKind::Audible, 1, 20000}));
    EXPECT_EQ(a->pos_samples, 20000);
    EXPECT_EQ(a->host_ticks, t0);
    EXPECT_EQ(a->rate, 1);
    EXPECT_EQ(a->seq, 3u);
    EXPECT_EQ(a->pos_now, 20512);
    const auto hist = h.shared->stats.snapshot().interval_hist;
    EXPECT_EQ(hist[13], 2u);  // 10666 us between the calls of 512 frames with a host time
}

TEST(Render, SnapshotsBeyondTheLimitsFaultInSilence) {
    Harness h(2);
    Loaded l = one_lane(constant(0.5f, 1000));
    l.lanes[0].dsp_slot = 3;  // only slots 0..2 exist
    h.load(l);
    h.set_state(TransportState::Playing);
    const RenderInfo info = h.render(256);
    EXPECT_TRUE(info.faulted);
    EXPECT_TRUE(h.shared->faulted.load());
    EXPECT_EQ(info.position, 0);
    for (float v : h.left) ASSERT_EQ(v, 0.0f);
}

TEST(Render, AFaultForgetsTheLastGoodSnapshot) {
    // A replaced snapshot may be freed and a new one built at its address: after a fault, that
    // one is checked again. `reused` stands for the address, its lane for the new contents.
    Harness h(2);
    Loaded reused = one_lane(constant(0.5f, 1000));
    const auto at_reused = [&] { return std::shared_ptr<const Loaded>(&reused, [](const Loaded*) {}); };
    h.parked.push_back(h.cell->store(at_reused()));
    h.set_state(TransportState::Playing);
    EXPECT_FALSE(h.render(256).faulted);
    Loaded bad = one_lane(constant(0.5f, 1000));
    bad.lanes[0].dsp_slot = 3;  // only slots 0..2 exist
    h.load(bad);
    EXPECT_TRUE(h.render(256).faulted);
    reused.lanes[0].dsp_slot = 3;
    h.parked.push_back(h.cell->store(at_reused()));
    const RenderInfo info = h.render(256);
    EXPECT_TRUE(info.faulted);
    for (float v : h.left) ASSERT_EQ(v, 0.0f);
    h.parked.push_back(h.cell->store(std::make_shared<Loaded>()));
}

TEST(Render, PositionReadsStayConsistentWhileMovesAndChunksRace) {
    // Move k sets position k * 1000 under epoch k; playing chunks of 256 advance it within an
    // epoch. A consistent read therefore has floor == 1000 * epoch and a position that lies
    // a whole number of chunks beyond the floor.
    Harness h;
    h.set_state(TransportState::Playing);
    std::atomic<bool> done{false};
    std::atomic<size_t> reads{0};
    std::thread render([&] {
        while (!done.load()) h.render(256);
    });
    int64_t moves = 0;
    std::thread mover([&] {
        // At least 2000 moves, and on until the reader has made 1000 reads.
        while (moves < 2000 || reads.load() < 1000) h.shared->move_position(++moves * 1000);
        done.store(true);
    });
    while (!done.load()) {
        const auto s = h.shared->position_snapshot();
        if (!s) continue;
        reads.fetch_add(1);
        const auto& [ref, p] = *s;
        if (ref.position_epoch == 0) continue;  // before the first move
        ASSERT_TRUE(ref.position_floor_samples);
        const int64_t floor = *ref.position_floor_samples;
        ASSERT_EQ(floor, static_cast<int64_t>(ref.position_epoch) * 1000);
        ASSERT_GE(p, floor);
        ASSERT_EQ((p - floor) % 256, 0) << p << " " << floor;
    }
    mover.join();
    render.join();
    const auto last = h.shared->position_snapshot();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->first.position_epoch, static_cast<uint64_t>(moves));
}

TEST(Render, StemCaptureKeepsEachLaneAndSilencesTheMaster) {
    Harness h(4, 256);
    h.load(two_lanes_and_bed({constant(0.25f, 4000), constant(0.5f, 4000), constant(1.0f, 4000)}, {2, 0},
                             {0, 3}, 4, {0, 4000, 0.125f}));
    h.core->enable_stem_capture();
    h.set_state(TransportState::Playing);
    h.render(1000);
    for (float v : h.left) ASSERT_EQ(v, 0.0f);
    const auto entries = h.core->captured();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (std::pair<uint32_t, size_t>{0, 2}));
    EXPECT_EQ(entries[2], (std::pair<uint32_t, size_t>{kBedLaneId, 4}));
    const auto [sl, sr] = h.core->stem_at(0, 1000 - 768);  // the last chunk: 232 frames
    ASSERT_EQ(sl.size(), 232u);
    EXPECT_EQ(sl.back(), 0.5f);
    EXPECT_EQ(h.core->stem_at(4, 232).first.back(), 0.125f);
    h.core->disable_stem_capture();
    EXPECT_TRUE(h.core->captured().empty());
}

TEST(RenderBlock, BufferShapesAndTheCell) {
    Harness h;
    unity_master(h);
    h.load(one_lane(constant(0.5f, 20000)));
    h.set_state(TransportState::Playing);
    CoreCell cell;
    std::vector<float> a(600, -1.0f), b(600, -1.0f);
    AudioBuffer two[] = {{a.data(), 600 * 4}, {b.data(), 512 * 4}};
    bool silence = false;
    // No core, or not enabled: silence.
    EXPECT_EQ(render_block(cell, &silence, {}, 256, two), 0);
    EXPECT_TRUE(silence);
    EXPECT_EQ(a[255], 0.0f);
    EXPECT_EQ(a[256], -1.0f);
    cell.core.store(h.core.get());
    cell.enabled.store(true);
    // Rendered into the smaller capacity (512), the rest of it zeroed.
    std::fill(a.begin(), a.end(), -1.0f);
    EXPECT_EQ(render_block(cell, &silence, {true, 5}, 300, two), 0);
    EXPECT_FALSE(silence);
    EXPECT_EQ(a[299], 0.5f);
    EXPECT_EQ(a[300], 0.0f);
    EXPECT_EQ(a[511], 0.0f);
    EXPECT_EQ(a[512], -1.0f);
    EXPECT_EQ(h.shared->position.load(), 300);
    // One buffer, a null one, or overlapping ones: silence, nothing rendered.
    AudioBuffer one[] = {{a.data(), 600 * 4}};
    AudioBuffer overlap[] = {{a.data(), 600 * 4}, {a.data() + 100, 400 * 4}};
    AudioBuffer null[] = {{a.data(), 600 * 4}, {nullptr, 400 * 4}};
    for (std::span<AudioBuffer> bad :
         {std::span<AudioBuffer>(one), std::span<AudioBuffer>(overlap), std::span<AudioBuffer>(null)}) {
        std::fill(a.begin(), a.end(), -1.0f);
        silence = false;
        render_block(cell, &silence, {true, 9}, 256, bad);
        EXPECT_TRUE(silence);
        EXPECT_EQ(a[0], 0.0f);
        EXPECT_FALSE(cell.in_render.load());
    }
    EXPECT_EQ(h.shared->position.load(), 300);
}

}  // namespace
}  // namespace engine
