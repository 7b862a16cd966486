// A 3-lane mix with a crowd bed (EQ, gain, pan, fold, envelopes, spans, lane and master
// limiting) against a float32 model of the mixer, bit for bit, at several block sizes; and the
// lane EQ of several lane groups against each lane's scalar filters in series, bit for bit.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "render_harness.h"
#include "support.h"

namespace engine {
namespace {

using test::Harness;

uint32_t bits(float f) {
    return std::bit_cast<uint32_t>(f);
}

std::string float_list(const std::vector<float>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += fmt::format("{}{}", i ? "," : "", bits(v[i]));
    return s + "]";
}

std::string points_json(const std::vector<dsp::envelope::Point>& pts) {
    std::string s = "[";
    for (size_t i = 0; i < pts.size(); ++i)
        s += fmt::format("{}[{},{}]", i ? "," : "", pts[i].position, bits(pts[i].gain));
    return s + "]";
}

TEST(RenderGolden, MixMatchesTheFloat32ModelAtEveryBlockSize) {
    constexpr size_t kFrames = 3000;
    std::mt19937 rng(12);
    auto noise = [&](float amp) {
        std::vector<float> v(kFrames);
        for (float& x : v) x = std::uniform_real_distribution<float>(-amp, amp)(rng);
        return v;
    };
    struct LaneSpec {
        std::vector<float> left, right;
        ChannelParams params;
        std::vector<std::vector<dsp::envelope::Point>> envelopes;
    };
    std::vector<LaneSpec> lanes(3);
    lanes[0] = {noise(0.9f),
                noise(0.9f),
                {},
                {{{500, 1.0f}, {1500, 0.2f}, {2500, 0.8f}}, {{1000, 1.0f}, {1200, 1.0f}, {2000, 0.5f}}}};
    lanes[0].params.eq[1] = dsp::biquad::peaking(1000, 1.2f, 6, 48000);
    lanes[0].params.eq[4] = dsp::biquad::lowshelf(120, -4, 1, 48000);
    lanes[0].params.eq[7] = dsp::biquad::highshelf(8000, 3, 1, 48000);
    lanes[0].params.gain_db = -3;
    lanes[0].params.trim_db = 1.5f;
    lanes[0].params.pan = -0.4f;
    lanes[0].params.limiter_db = -9;
    lanes[1] = {noise(0.7f), noise(0.5f), {}, {}};
    lanes[1].params.eq[0] = dsp::biquad::highpass(200, 0.707f, 48000);
    lanes[1].params.eq[2] = dsp::biquad::lowpass(5000, 0.9f, 48000);
    lanes[1].params.gain_db = 2;
    lanes[1].params.pan = 0.3f;
    lanes[1].params.fold_mono = true;
    lanes[2] = {noise(0.6f), noise(0.6f), {}, {{{0, 0.5f}, {3000, 1.5f}}}};
    lanes[2].params.gain_db = -1;
    const std::vector<float> bed_l = noise(0.8f), bed_r = noise(0.8f);
    const std::vector<BedSpan> spans = {{0, 800, 0.7f}, {600, 2000, 1.3f}, {2200, 3000, 0.9f}};
    const std::vector<dsp::envelope::Point> bed_env = {{100, 1.0f}, {2900, 0.1f}};
    const MasterParams master{-1.5f, -0.5f, -2.0f, false};

    std::string sc = fmt::format(R"({{"frames":{},"lanes":[)", kFrames);
    for (size_t i = 0; i < lanes.size(); ++i) {
        const LaneSpec& l = lanes[i];
        std::string eq = "[";
        for (const auto& b : l.params.eq) {
            if (!b) continue;
            eq += fmt::format("{}[{},{},{},{},{}]", eq.size() > 1 ? "," : "", bits(b->b0), bits(b->b1),
                              bits(b->b2), bits(b->a1), bits(b->a2));
        }
        std::string envs = "[";
        for (size_t k = 0; k < l.envelopes.size(); ++k) envs += (k ? "," : "") + points_json(l.envelopes[k]);
        sc += fmt::format(
            R"({}{{"left":{},"right":{},"eq":{}],"gain_db":{},"trim_db":{},"pan":{},"fold":{},"limiter_db":{},"envelopes":{}]}})",
            i ? "," : "", float_list(l.left), float_list(l.right), eq, bits(l.params.gain_db),
            bits(l.params.trim_db), bits(l.params.pan), l.params.fold_mono,
            l.params.limiter_db ? fmt::format("{}", bits(*l.params.limiter_db)) : "null", envs);
    }
    std::string span_json = "[";
    for (size_t k = 0; k < spans.size(); ++k)
        span_json +=
            fmt::format("{}[{},{},{}]", k ? "," : "", spans[k].start, spans[k].end, bits(spans[k].gain));
    sc += fmt::format(
        R"(],"bed":{{"left":{},"right":{},"spans":{}],"envelopes":[{}]}},"master":{{"trim_db":{},"ceiling_db":{},"bed_bus_gain_db":{}}}}})",
        float_list(bed_l), float_list(bed_r), span_json, points_json(bed_env), bits(master.trim_db),
        bits(master.ceiling_db), bits(master.bed_bus_gain_db));

    test::TempDir dir;
    test::write_file(dir / "scenario.json", sc);
    ASSERT_EQ(test::run({test::python(), test::script("render_model.py").string(),
                         (dir / "scenario.json").string(), (dir / "model.f32").string()}),
              0);
    const std::string model = test::read_file(dir / "model.f32");
    ASSERT_EQ(model.size(), kFrames * 2 * 4);

    for (const size_t block : {size_t{1}, size_t{256}, size_t{4096}}) {
        Harness h(8, block);
        std::vector<test::LaneSource> sources;
        for (const LaneSpec& l : lanes) sources.push_back({l.left, l.right, 0});
        sources.push_back({bed_l, bed_r, 0});
        auto slots = Harness::group(sources);
        Loaded loaded;
        for (size_t i = 0; i < lanes.size(); ++i) {
            std::vector<dsp::envelope::Envelope> envs;
            for (const auto& pts : lanes[i].envelopes) envs.emplace_back(pts);
            loaded.lanes.push_back(Harness::lane(slots, i, i, static_cast<uint32_t>(i), std::move(envs)));
            h.writers[i].write(lanes[i].params);
        }
        LoadedBed bed;
        bed.slots = slots;
        bed.ring = 3;
        bed.dsp_slot = 8;
        bed.envelopes = {dsp::envelope::Envelope(bed_env)};
        bed.spans = spans;
        loaded.bed = bed;
        h.load(loaded);
        h.master->write(master);
        h.set_state(TransportState::Playing);
        std::vector<float> left, right;
        // Calls of uneven sizes, each split into chunks of the block cap.
        for (size_t done = 0; done < kFrames;) {
            const size_t n = std::min<size_t>(kFrames - done, 700 + done % 300);
            h.render(n);
            left.insert(left.end(), h.left.begin(), h.left.end());
            right.insert(right.end(), h.right.begin(), h.right.end());
            done += n;
        }
        ASSERT_EQ(h.shared->position.load(), static_cast<int64_t>(kFrames));
        size_t mismatches = 0;
        for (size_t i = 0; i < kFrames; ++i) {
            float ml, mr;
            std::memcpy(&ml, model.data() + 4 * i, 4);
            std::memcpy(&mr, model.data() + 4 * (kFrames + i), 4);
            if ((bits(left[i]) != bits(ml) || bits(right[i]) != bits(mr)) && ++mismatches <= 5) {
                ADD_FAILURE() << "block " << block << " frame " << i << ": " << left[i] << "/" << right[i]
                              << " vs " << ml << "/" << mr;
            }
        }
        EXPECT_EQ(mismatches, 0u) << "block " << block;
        EXPECT_GT(h.shared->master_meter.load().peak_left, 0.5f);  // loud enough to limit
    }
}

// The lanes' EQ runs a group of lanes side by side; each channel must still give exactly what
// its own filters give one after the other, sample by sample. Seven lanes make a full group and
// one of three; most have all eight bands (of every design), some fewer or none, so a channel
// keeps its value through the bands only its neighbours have. Chunks of 1 to 4096 frames
// (shorter than the band count, whole eights, eights and a rest) carry the filter states from
// one to the next; the silence at the end leaves the last chunk the states' own ringing. At
// unity gain, pan and no envelope each lane's stem is its EQ output 72 samples (the lane
// limiter's look-ahead) later.
TEST(RenderGolden, GroupedLaneEqGivesEachLanesScalarFiltersInSeries) {
    constexpr size_t kLanes = 7;
    const std::vector<size_t> chunks = {1, 7, 9, 257, 2, 8, 15, 16, 3, 4096, 4096, 1023, 64, 400};
    size_t total = 0;
    for (size_t n : chunks) total += n;
    constexpr size_t kSilence = 300;  // at the end of every source
    // Active bands per lane (the rest off), and each lane's DSP slot (not its lane index).
    const std::array<std::vector<size_t>, kLanes> active = {{{0, 1, 2, 3, 4, 5, 6, 7},
                                                              {2, 5},
                                                              {},
                                                              {0, 1, 2, 3, 4, 5, 6, 7},
                                                              {0, 1, 2, 3, 4, 5, 6, 7},
                                                              {1, 2, 4, 6, 7},
                                                              {0, 1, 2, 3, 4, 5, 6, 7}}};
    const std::array<size_t, kLanes> dsp_slot = {3, 0, 6, 1, 7, 2, 5};

    std::mt19937 rng(58);
    auto uni = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    std::vector<test::LaneSource> sources;
    std::vector<ChannelParams> params(kLanes);
    std::vector<std::array<std::vector<float>, 2>> expected(kLanes);
    for (size_t i = 0; i < kLanes; ++i) {
        for (size_t k : active[i]) {
            namespace bq = dsp::biquad;
            const float f = 40.0f * std::pow(2.2f, static_cast<float>(k)) * uni(0.8f, 1.25f);
            const float q = uni(0.5f, 2.0f), db = uni(-6, 6);
            std::optional<bq::Coeffs>& band = params[i].eq[k];
            switch ((i + k) % 5) {
                case 0: band = bq::lowpass(std::min(4 * f, 20000.0f), q, 48000); break;
                case 1: band = bq::highpass(f, q, 48000); break;
                case 2: band = bq::peaking(f, 2 * q, 1.5f * db, 48000); break;
                case 3: band = bq::lowshelf(f, db, q / 2, 48000); break;
                default: band = bq::highshelf(f, db, q / 2, 48000); break;
            }
        }
        test::LaneSource s;
        for (auto* v : {&s.left, &s.right}) {
            v->resize(total);
            for (size_t t = 0; t + kSilence < total; ++t) (*v)[t] = uni(-0.5f, 0.5f);
        }
        // The reference: each channel through the lane's filters in band order, one sample at a
        // time, then 72 samples later.
        for (size_t c = 0; c < 2; ++c) {
            std::vector<dsp::biquad::Filter> filters;
            for (size_t k : active[i]) filters.push_back({*params[i].eq[k]});
            const std::vector<float>& x = c == 0 ? s.left : s.right;
            expected[i][c].assign(total, 0.0f);
            for (size_t t = 0; t + kLookahead < total; ++t) {
                float y = x[t];
                for (dsp::biquad::Filter& f : filters) y = f.process(y);
                expected[i][c][t + kLookahead] = y;
            }
        }
        sources.push_back(std::move(s));
    }
    // The last chunk ends in the filters' ringing after the sources fell silent.
    ASSERT_NE(expected[0][0].back(), 0.0f);

    Harness h(kLanes, 4096);
    auto slots = Harness::group(sources);
    Loaded loaded;
    for (size_t i = 0; i < kLanes; ++i) {
        loaded.lanes.push_back(Harness::lane(slots, i, dsp_slot[i], static_cast<uint32_t>(i)));
        h.writers[i].write(params[i]);
    }
    h.load(loaded);
    h.core->enable_stem_capture();
    h.set_state(TransportState::Playing);
    size_t at = 0, mismatches = 0;
    for (size_t n : chunks) {
        h.render(n);
        ASSERT_EQ(h.core->captured().size(), kLanes);
        for (size_t i = 0; i < kLanes; ++i) {
            const auto [l, r] = h.core->stem_at(dsp_slot[i], n);
            ASSERT_EQ(l.size(), n);
            for (size_t c = 0; c < 2; ++c) {
                const float* got = (c == 0 ? l : r).data();
                const float* want = expected[i][c].data() + at;
                if (std::memcmp(got, want, n * sizeof(float)) == 0 || ++mismatches > 5) continue;
                size_t t = 0;
                while (bits(got[t]) == bits(want[t])) ++t;
                ADD_FAILURE() << "lane " << i << " channel " << c << ", chunk of " << n << " at " << at
                              << ": first difference at sample " << at + t << ": " << got[t] << " vs "
                              << want[t];
            }
        }
        at += n;
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(h.shared->position.load(), static_cast<int64_t>(total));
}

}  // namespace
}  // namespace engine
