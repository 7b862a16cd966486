#include "engine/mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "cpu.h"
#include "engine/clock.h"
#include "saturate.h"

namespace engine {
namespace {

// Flush-to-zero and denormals-are-zero for the render call: filter states decaying after
// silence would otherwise settle in subnormal values that cost a hundred times more per
// sample. Only values below 1.2e-38 change.
class DenormalGuard {
public:
#if defined(__SSE__)
    DenormalGuard() : saved_(_mm_getcsr()) {
        _mm_setcsr(saved_ | 0x8040);
    }
    ~DenormalGuard() {
        _mm_setcsr(saved_);
    }

private:
    unsigned saved_;
#endif
};

const ChannelParams kNoChannel = [] {
    ChannelParams p;
    p.enabled = false;
    return p;
}();

float lane_ceiling(const std::optional<float>& limiter_db) {
    if (!limiter_db) return 64.0f;
    const float c = ::powf(10.0f, *limiter_db / 20.0f);
    return std::isfinite(c) && c > 1e-9f ? c : 64.0f;
}

// One step of a gain ramp: the gain to apply now, then the ramp moves on.
float ramp_step(float& current, float target, float step, uint32_t& remaining) {
    const float g = current;
    if (remaining > 0) {
        --remaining;
        current = remaining == 0 ? target : current + step;
    }
    return g;
}

void set_ramp(float& target, float& current, float& step, uint32_t& remaining, float to) {
    target = to;
    if (to == current) {
        step = 0;
        remaining = 0;
    } else {
        step = (to - current) / static_cast<float>(kRampLength);
        remaining = kRampLength;
    }
}

bool finite_state(const dsp::biquad::Filter& f) {
    return std::isfinite(f.z1) && std::isfinite(f.z2);
}

void zero_state(dsp::biquad::Filter& f) {
    f.z1 = 0;
    f.z2 = 0;
}

// The active bands in series over a chunk, in place. Left and right run side by side in the
// lanes of one vector; each lane does exactly the operations Filter::process does, in its
// order, so each channel's bits are those of the scalar filter.
void run_bands(LaneDsp& d, const uint8_t* active, size_t n_active, float* sl, float* sr, size_t frames) {
    using v4 = float __attribute__((vector_size(16)));
    struct Pair {
        v4 b0, b1, b2, a1, a2, z1, z2;
    };
    std::array<Pair, kEqBands> f;
    for (size_t a = 0; a < n_active; ++a) {
        const dsp::biquad::Filter& l = d.left[active[a]];
        const dsp::biquad::Filter& r = d.right[active[a]];
        Pair& p = f[a];
        p.b0 = v4{l.c.b0, r.c.b0, 0, 0};
        p.b1 = v4{l.c.b1, r.c.b1, 0, 0};
        p.b2 = v4{l.c.b2, r.c.b2, 0, 0};
        p.a1 = v4{l.c.a1, r.c.a1, 0, 0};
        p.a2 = v4{l.c.a2, r.c.a2, 0, 0};
        p.z1 = v4{l.z1, r.z1, 0, 0};
        p.z2 = v4{l.z2, r.z2, 0, 0};
    }
    for (size_t i = 0; i < frames; ++i) {
        v4 x = {sl[i], sr[i], 0, 0};
        for (size_t a = 0; a < n_active; ++a) {
            Pair& p = f[a];
            const v4 y = p.b0 * x + p.z1;
            p.z1 = p.b1 * x - p.a1 * y + p.z2;
            p.z2 = p.b2 * x - p.a2 * y;
            x = y;
        }
        sl[i] = x[0];
        sr[i] = x[1];
    }
    for (size_t a = 0; a < n_active; ++a) {
        dsp::biquad::Filter& l = d.left[active[a]];
        dsp::biquad::Filter& r = d.right[active[a]];
        l.z1 = f[a].z1[0];
        l.z2 = f[a].z2[0];
        r.z1 = f[a].z1[1];
        r.z2 = f[a].z2[1];
    }
}

}  // namespace

float db_to_gain(float db) {
    if (std::isnan(db)) return 1.0f;
    return ::powf(10.0f, std::min(std::max(db, -140.0f), 24.0f) / 20.0f);
}

Shared::Shared(size_t dsp_slots) : lane_meters(dsp_slots) {}

void Shared::count_output_underruns(uint64_t n) {
    if (n == 0 || transport() != TransportState::Playing) return;
    output_underruns.fetch_add(n, std::memory_order_relaxed);
    stats.xrun_total.fetch_add(n, std::memory_order_relaxed);
}

void Shared::move_position(int64_t target) {
    position_seq.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    position.store(target, std::memory_order_release);
    const int64_t e = epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
    editorial.write({PositionKind::Editorial, static_cast<uint64_t>(e), target});
    position_seq.fetch_add(1, std::memory_order_release);
}

std::optional<std::pair<PositionReference, int64_t>> Shared::position_snapshot() const {
    for (int i = 0; i < kReadTries; ++i) {
        const uint64_t s = position_seq.load(std::memory_order_acquire);
        if (s & 1) continue;
        std::optional<PositionReference> ref = editorial.read();
        if (!ref) continue;
        const int64_t p = position.load(std::memory_order_acquire);
        if (ref->position_floor_samples &&
            ref->position_epoch == static_cast<uint64_t>(audible_epoch.load(std::memory_order_acquire))) {
            ref->position_kind = PositionKind::Audible;
        }
        const int64_t e = epoch.load(std::memory_order_acquire);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (position_seq.load(std::memory_order_relaxed) != s ||
            static_cast<uint64_t>(e) != ref->position_epoch) {
            continue;
        }
        return std::pair{*ref, p};
    }
    return std::nullopt;
}

namespace {

// The anchor and the references it is combined with, read consistently.
struct AnchorReads {
    Anchor anchor;
    PositionReference audible;
    PositionReference editorial;
    int64_t pos_now;
    int64_t stop_at;
    uint8_t state;
    // The anchor stands when the audio plays the epoch of the latest request.
    bool live() const {
        return audible.position_epoch == editorial.position_epoch &&
               editorial.position_kind == PositionKind::Audible;
    }
};

std::optional<AnchorReads> read_anchor(const Shared& sh) {
    for (int i = 0; i < kReadTries; ++i) {
        const uint32_t a = sh.anchor_seq.load(std::memory_order_acquire);
        if (a & 1) continue;
        const std::optional<Anchor> anchor = sh.anchor.read();
        if (!anchor) return std::nullopt;
        const std::optional<PositionReference> audible = sh.audible.read();
        if (!audible) return std::nullopt;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sh.anchor_seq.load(std::memory_order_relaxed) != a) continue;
        const int64_t stop_at = sh.stop_at.load(std::memory_order_acquire);
        const uint8_t state = sh.state.load(std::memory_order_acquire);
        const auto editorial = sh.position_snapshot();
        if (!editorial) return std::nullopt;
        return AnchorReads{*anchor, *audible, editorial->first, editorial->second, stop_at, state};
    }
    return std::nullopt;
}

}  // namespace

std::optional<SessionAnchor> Shared::session_anchor() const {
    const std::optional<AnchorReads> r = read_anchor(*this);
    if (!r) return std::nullopt;
    SessionAnchor out;
    out.state = transport_state_of(r->state);
    if (r->live()) {
        out.position = r->audible;
        out.pos_samples = r->anchor.pos;
        out.rate = out.state == TransportState::Playing && r->anchor.playing ? 1 : 0;
    } else {
        out.position = r->editorial;
        out.position.position_kind = PositionKind::Editorial;
        out.pos_samples = r->editorial.position_floor_samples.value_or(r->pos_now);
        out.rate = 0;
    }
    out.pos_now = r->pos_now;
    out.host_ticks = r->anchor.host_ticks;
    out.rate_epoch = r->anchor.rate_epoch;
    out.seq = r->anchor.count;
    if (r->stop_at != kNoStop) out.stop_at = r->stop_at;
    return out;
}

std::optional<PositionedAnchor> Shared::positioned_anchor() const {
    const std::optional<AnchorReads> r = read_anchor(*this);
    if (!r) return std::nullopt;
    PositionedAnchor out;
    if (r->live()) {
        out.position = r->audible;
        out.pos_samples = r->anchor.pos;
        out.running = r->anchor.playing;
    } else {
        out.position = r->editorial;
        out.position.position_kind = PositionKind::Editorial;
        out.pos_samples = r->editorial.position_floor_samples.value_or(r->pos_now);
    }
    out.host_ticks = r->anchor.host_ticks;
    out.rate_epoch = r->anchor.rate_epoch;
    out.seq = r->anchor.count;
    return out;
}

LaneDsp::LaneDsp() : limiter(kLookahead, 0.0, 3.0, 50.0, 48000.0) {}

namespace {

// A lane's active bands for one chunk, and whether it plays in it.
struct LaneRun {
    std::array<uint8_t, kEqBands> active{};
    size_t n_active = 0;
    bool plays = false;
};

// A lane's chunk up to its EQ: state resets, bands, gain ramp target, the chunk read from
// the ring into the scratch planes and the ring's counters. False when nothing plays.
bool lane_begin(const LaneInput& x, LaneDsp& d, int64_t p, size_t frames, bool playing, bool epoch_changed,
                const LaneOutput& out, LaneRun& run) {
    // A new epoch or another lane in this slot starts from a clean state, at its gain.
    if (epoch_changed || x.lane_uid != d.lane_uid) {
        d.lane_uid = x.lane_uid;
        for (size_t k = 0; k < kEqBands; ++k) {
            zero_state(d.left[k]);
            zero_state(d.right[k]);
        }
        d.limiter.clear();
        d.target = d.current = d.last_requested = x.gain;
        d.step = 0;
        d.remaining = 0;
    }
    // A new ring: its counters so far are not this lane's.
    if (x.source_uid != d.source_uid) {
        d.source_uid = x.source_uid;
        if (x.ring != nullptr) {
            d.xrun_mark = x.ring->xruns.load(std::memory_order_relaxed);
            d.stall_mark = x.ring->stalls.load(std::memory_order_relaxed);
        }
    }
    // Bands: a band that stays on keeps its filter state (unless it is not finite).
    for (size_t k = 0; k < kEqBands; ++k) {
        LaneDsp::Band& band = d.bands[k];
        const std::optional<dsp::biquad::Coeffs> b = x.bands != nullptr ? (*x.bands)[k] : std::nullopt;
        if (!b) {
            band.active = false;
            continue;
        }
        if (!band.active || !(*b == band.coeffs)) {
            const bool was_active = band.active;
            band.active = true;
            band.coeffs = *b;
            d.left[k].c = *b;
            d.right[k].c = *b;
            for (dsp::biquad::Filter* f : {&d.left[k], &d.right[k]}) {
                if (!was_active || !finite_state(*f)) zero_state(*f);
            }
        }
        run.active[run.n_active++] = static_cast<uint8_t>(k);
    }
    // A new gain ramps over kRampLength samples.
    if (!(x.gain == d.last_requested)) {
        d.last_requested = x.gain;
        if (!std::isnan(x.gain)) set_ramp(d.target, d.current, d.step, d.remaining, x.gain);
    }
    // Nothing to play (not playing, or stopped at this chunk's start).
    if (frames == 0) {
        if (out.meter != nullptr) out.meter->store({});
        return run.plays = false;
    }
    LaneRing& ring = *x.ring;
    // Read the chunk from the ring at the transport position (a ready ring that stands behind
    // it is counted as realigned), then add the ring's new xruns and stalls to the totals.
    if (ring.ready.load(std::memory_order_acquire) && ring.read_position() < p) {
        out.stats->realigns.fetch_add(1, std::memory_order_relaxed);
    }
    float* sl = out.scratch_left.data();
    float* sr = out.scratch_right.data();
    ring.consume_at(p, {sl, frames}, {sr, frames}, frames, playing, out.guard);
    const uint32_t xr = ring.xruns.load(std::memory_order_relaxed);
    const uint32_t st = ring.stalls.load(std::memory_order_relaxed);
    out.stats->xrun_total.fetch_add(static_cast<uint32_t>(xr - d.xrun_mark), std::memory_order_relaxed);
    out.stats->stall_total.fetch_add(static_cast<uint32_t>(st - d.stall_mark), std::memory_order_relaxed);
    d.xrun_mark = xr;
    d.stall_mark = st;
    return run.plays = true;
}

// Eight floats side by side. The loops that use them run in cpu::dispatch bodies, compiled for
// AVX2 and for the baseline; every helper that takes or gives one is always inlined, so no call
// passes one and the calling convention g++ warns about never applies.
#pragma GCC diagnostic ignored "-Wpsabi"
using v8 = float __attribute__((vector_size(32)));
using v8i = int32_t __attribute__((vector_size(32)));

inline __attribute__((always_inline)) v8 load8(const float* p) {
    v8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline __attribute__((always_inline)) void store8(float* p, v8 v) {
    std::memcpy(p, &v, sizeof v);
}

inline __attribute__((always_inline)) v8 magnitude(v8 v) {
    return reinterpret_cast<v8>(reinterpret_cast<v8i>(v) & 0x7fffffff);
}

// The meter's running peaks and sums of squares of one channel: eight partial ones (partial w
// takes the samples i with i % 8 == w, counted from the stretch's start) and one for a
// stretch's last samples, combined in one fixed order.
struct MeterSums {
    v8 peak{}, sum{};
    float tail_peak = 0, tail_sum = 0;

    // Eight magnitudes, sample i % 8 == w in place w.
    inline __attribute__((always_inline)) void add8(v8 a) {
        peak = peak > a ? peak : a;
        sum += a * a;
    }
    inline __attribute__((always_inline)) void add_tail(float a) {
        if (tail_peak < a) tail_peak = a;
        tail_sum += a * a;
    }
    float peak_value() const {
        float p = tail_peak;
        for (int w = 0; w < 8; ++w) p = p < peak[w] ? peak[w] : p;
        return p;
    }
    float sum_value() const {
        float t = 0;
        for (int w = 0; w < 8; ++w) t += sum[w];
        return t + tail_sum;
    }
};

// A lane's chunk after its EQ (which left the scratch planes filtered), up to its limiter: the
// gain ramp and the scaling to the ceiling (the limiter works on the signal scaled to it), in
// place. Once the ramp is at rest every step gives the same gain.
inline __attribute__((always_inline)) void lane_scale_body(const LaneInput& x, LaneDsp& d, size_t frames,
                                                           const LaneOutput& out) {
    float* const sl = out.scratch_left.data();
    float* const sr = out.scratch_right.data();
    const float inv_c = 1.0f / x.ceiling;
    size_t i = 0;
    for (; i < frames && d.remaining > 0; ++i) {
        const float g = ramp_step(d.current, d.target, d.step, d.remaining);
        sl[i] = inv_c * (sl[i] * g);
        sr[i] = inv_c * (sr[i] * g);
    }
    const float g = d.current;
    float* __restrict yl = sl;
    float* __restrict yr = sr;
    for (; i < frames; ++i) {
        yl[i] = inv_c * (yl[i] * g);
        yr[i] = inv_c * (yr[i] * g);
    }
}

// A lane's chunk after its limiter: envelopes and bed spans, mono fold, pan; then into the mix
// and the meter sums, the lane's samples kept in the scratch planes for a tap or a capture.
inline __attribute__((always_inline)) void lane_finish_body(const LaneInput& x, LaneDsp& d, int64_t p,
                                                            size_t frames, const LaneOutput& out,
                                                            const LaneRun& run) {
    float* const sl = out.scratch_left.data();
    float* const sr = out.scratch_right.data();
    const std::array<uint8_t, kEqBands>& active = run.active;
    const size_t n_active = run.n_active;

    // Envelopes are read where the lane limiter's output stands: 72 samples back.
    const int64_t s0 = sat_sub(p, static_cast<int64_t>(kLookahead));
    bool unity = true;
    for (const dsp::envelope::Envelope& e : x.envelopes) {
        unity = unity && e.unity_over(s0, sat_add(s0, static_cast<int64_t>(frames) - 1));
    }
    size_t span = 0;
    while (span < x.spans.size() && x.spans[span].end <= s0) ++span;
    // With every gain of the chunk exactly 1, a sample's last multiplication would give it back
    // unchanged (or a NaN, which is dropped either way): it is left out.
    const bool flat = unity && x.spans.empty();
    const float c = x.ceiling;
    float* const ml = out.mix_left.data();
    float* const mr = out.mix_right.data();
    // A stretch at a time: the lane's gain per sample (the envelopes' product, each multiplied
    // in in order, then the bed spans), then the samples, eight at a time: mono fold, the
    // ceiling, pan and the lane gain; a non-finite lane sample (a bad filter, a bad source) would
    // make every later mix sample NaN, so it is dropped here and counted. The lane's samples
    // stay in the scratch planes for the capture and the tap; the meter sums them as it goes.
    constexpr size_t kStretch = 256;
    std::array<float, kStretch> gain;
    MeterSums meter_l, meter_r;
    uint32_t nonfinite = 0;
    v8i bad_count{};
    const bool fold = x.fold_mono;
    const float pan_l = x.pan_left;
    const float pan_r = x.pan_right;
    constexpr float kLargest = std::numeric_limits<float>::max();
    const v8 largest = v8{} + kLargest;
    for (size_t i0 = 0; i0 < frames; i0 += kStretch) {
        const size_t m = std::min(kStretch, frames - i0);
        if (!flat) {
            std::fill_n(gain.data(), m, 1.0f);
            const int64_t t0 = sat_add(s0, static_cast<int64_t>(i0));
            if (!unity) {
                for (const dsp::envelope::Envelope& e : x.envelopes) e.scale(t0, m, gain.data());
            }
            for (size_t k = 0; k < m && !x.spans.empty(); ++k) {
                const int64_t s = sat_add(t0, static_cast<int64_t>(k));
                while (span < x.spans.size() && x.spans[span].end <= s) ++span;
                gain[k] = gain[k] * (span < x.spans.size() && x.spans[span].start <= s ? x.spans[span].gain : 0.0f);
            }
        }
        float* const yl = sl + i0;
        float* const yr = sr + i0;
        float* const zl = ml + i0;
        float* const zr = mr + i0;
        const float* const g = gain.data();
        size_t k = 0;
        for (; k + 8 <= m; k += 8) {
            v8 a = load8(yl + k);
            v8 b = load8(yr + k);
            if (fold) a = b = (a + b) * kFoldGain;
            v8 ol = (a * c) * pan_l;
            v8 orr = (b * c) * pan_r;
            if (!flat) {
                const v8 gk = load8(g + k);
                ol = ol * gk;
                orr = orr * gk;
            }
            const v8i bad_l = !(magnitude(ol) <= largest);
            const v8i bad_r = !(magnitude(orr) <= largest);
            bad_count -= bad_l;
            bad_count -= bad_r;
            ol = reinterpret_cast<v8>(reinterpret_cast<v8i>(ol) & ~bad_l);
            orr = reinterpret_cast<v8>(reinterpret_cast<v8i>(orr) & ~bad_r);
            store8(yl + k, ol);
            store8(yr + k, orr);
            store8(zl + k, load8(zl + k) + ol);
            store8(zr + k, load8(zr + k) + orr);
            meter_l.add8(magnitude(ol));
            meter_r.add8(magnitude(orr));
        }
        for (; k < m; ++k) {
            float a = yl[k];
            float b = yr[k];
            if (fold) a = b = (a + b) * kFoldGain;
            float ol = (a * c) * pan_l;
            float orr = (b * c) * pan_r;
            if (!flat) {
                ol = ol * g[k];
                orr = orr * g[k];
            }
            const bool bad_l = !(std::fabs(ol) <= kLargest);
            const bool bad_r = !(std::fabs(orr) <= kLargest);
            nonfinite += static_cast<uint32_t>(bad_l) + static_cast<uint32_t>(bad_r);
            ol = bad_l ? 0.0f : ol;
            orr = bad_r ? 0.0f : orr;
            yl[k] = ol;
            yr[k] = orr;
            zl[k] += ol;
            zr[k] += orr;
            meter_l.add_tail(std::fabs(ol));
            meter_r.add_tail(std::fabs(orr));
        }
    }
    for (int w = 0; w < 8; ++w) nonfinite += static_cast<uint32_t>(bad_count[w]);
    // A filter state that went non-finite would keep the lane silent: start it afresh.
    for (size_t a = 0; a < n_active; ++a) {
        for (dsp::biquad::Filter* f : {&d.left[active[a]], &d.right[active[a]]}) {
            if (!finite_state(*f)) zero_state(*f);
        }
    }
    if (nonfinite != 0) out.stats->nonfinite.fetch_add(nonfinite, std::memory_order_relaxed);
    // The lane's meter, its stem capture and the focus tap.
    const auto fa = static_cast<float>(frames);
    if (out.meter != nullptr)
        out.meter->store({meter_l.peak_value(), meter_r.peak_value(), std::sqrt(meter_l.sum_value() / fa),
                          std::sqrt(meter_r.sum_value() / fa)});
    if (!out.capture_left.empty()) {
        std::copy_n(sl, frames, out.capture_left.data());
        std::copy_n(sr, frames, out.capture_right.data());
    }
    if (out.focus_tap != nullptr) out.focus_tap->push_mid(sl, sr, frames);
}

void lane_scale(const LaneInput& x, LaneDsp& d, size_t frames, const LaneOutput& out) {
    cpu::dispatch([&]() __attribute__((always_inline)) { lane_scale_body(x, d, frames, out); });
}

void lane_finish(const LaneInput& x, LaneDsp& d, int64_t p, size_t frames, const LaneOutput& out,
                 const LaneRun& run) {
    cpu::dispatch([&]() __attribute__((always_inline)) { lane_finish_body(x, d, p, frames, out, run); });
}

// A lane's chunk after its EQ: gain ramp, limiter, envelopes and spans, fold, pan, into the mix,
// meter, capture and tap.
void lane_end(const LaneInput& x, LaneDsp& d, int64_t p, size_t frames, const LaneOutput& out, const LaneRun& run) {
    lane_scale(x, d, frames, out);
    d.limiter.process_block(out.scratch_left.data(), out.scratch_right.data(), frames);
    lane_finish(x, d, p, frames, out, run);
}

// The master's NaN guard and clamp to full scale after its limiter, in place, eight samples at a
// time: each sample back at the ceiling's scale, a NaN made 0 (and counted), then clamped to
// [-1, 1]. Returns the count of NaNs.
inline __attribute__((always_inline)) uint64_t guard_and_clamp(float* left, float* right, size_t m,
                                                               float ceiling) {
    v8i count{};
    uint64_t nans = 0;
    const v8 low = v8{} - 1.0f;
    const v8 high = v8{} + 1.0f;
    size_t i = 0;
    for (; i + 8 <= m; i += 8) {
        for (float* y : {left + i, right + i}) {
            v8 o = ceiling * load8(y);
            const v8i nan = o != o;
            count -= nan;
            o = reinterpret_cast<v8>(reinterpret_cast<v8i>(o) & ~nan);
            o = o < low ? low : high < o ? high : o;
            store8(y, o);
        }
    }
    for (; i < m; ++i) {
        for (float* y : {left + i, right + i}) {
            float o = ceiling * *y;
            if (std::isnan(o)) {
                o = 0;
                ++nans;
            }
            *y = std::clamp(o, -1.0f, 1.0f);
        }
    }
    for (int w = 0; w < 8; ++w) nans += static_cast<uint32_t>(count[w]);
    return nans;
}

// Lanes whose EQ runs side by side: the left and right channels of each take two lanes of one
// eight-wide vector.
constexpr size_t kGroup = 4;
static_assert(kGroup * 2 == 8);

// One band of each of the eight channels of an EQ group (its coefficients and state), and
// whether that channel has the band at all.
struct BandSlot {
    v8 b0{}, b1{}, b2{}, a1{}, a2{}, z1{}, z2{};
    v8i on{};
};

// Band a of the eight channels on one sample, in place of x (a channel without the band keeps
// its value): exactly the operations Filter::process does, in its order.
inline __attribute__((always_inline)) void band_step(BandSlot& q, v8& x) {
    const v8 y = q.b0 * x + q.z1;
    q.z1 = q.b1 * x - q.a1 * y + q.z2;
    q.z2 = q.b2 * x - q.a2 * y;
    x = q.on ? y : x;
}

// The group's samples in and out of the vector: channel v of sample i lives at plane[v][i].
inline __attribute__((always_inline)) v8 gather_sample(float* const* plane, size_t i) {
    v8 x{};
    for (size_t v = 0; v < kGroup * 2; ++v) {
        if (plane[v] != nullptr) x[v] = plane[v][i];
    }
    return x;
}

inline __attribute__((always_inline)) void scatter_sample(float* const* plane, size_t i, v8 x) {
    for (size_t v = 0; v < kGroup * 2; ++v) {
        if (plane[v] != nullptr) plane[v][i] = x[v];
    }
}

// Eight vectors of eight transposed in place: element k of vector v becomes element v of
// vector k (pairs interleaved, then pairs of pairs, then the halves).
inline __attribute__((always_inline)) void transpose8(v8* r) {
    v8 t[8], u[8];
    for (size_t p = 0; p < 4; ++p) {
        t[2 * p] = __builtin_shufflevector(r[2 * p], r[2 * p + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[2 * p + 1] = __builtin_shufflevector(r[2 * p], r[2 * p + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (size_t p = 0; p < 2; ++p) {
        for (size_t h = 0; h < 2; ++h) {
            const v8& a = t[4 * p + h];
            const v8& b = t[4 * p + h + 2];
            u[4 * p + 2 * h] = __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13);
            u[4 * p + 2 * h + 1] = __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15);
        }
    }
    for (size_t k = 0; k < 4; ++k) {
        r[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        r[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// The group's samples i to i + 7 as eight vectors, one a sample (a missing plane reads 0).
inline __attribute__((always_inline)) void gather_samples8(float* const* plane, size_t i, v8* x) {
    for (size_t v = 0; v < kGroup * 2; ++v) x[v] = plane[v] != nullptr ? load8(plane[v] + i) : v8{};
    transpose8(x);
}

inline __attribute__((always_inline)) void scatter_samples8(float* const* plane, size_t i, v8* x) {
    transpose8(x);
    for (size_t v = 0; v < kGroup * 2; ++v) {
        if (plane[v] != nullptr) store8(plane[v] + i, x[v]);
    }
}

// kSlots bands in series over `frames` samples, in a skewed schedule: in step t band a takes
// sample t - a, its input the value band a - 1 gave in the step before, so the bands of one step
// do not wait on each other (each band still sees its samples in order, with the same
// operations). Within a step the bands run from the last to the first, so that each reads its
// input before the band ahead of it replaces it.
template <size_t kSlots>
inline __attribute__((always_inline)) void skewed_bands_of(BandSlot* f, float* const* plane, size_t frames) {
    std::array<v8, kSlots> carry{};
    // Samples in whole eights are read and written eight at a time (transposed), the rest one
    // at a time.
    const size_t whole = frames / 8 * 8;
    v8 in[8], out[8];
    auto input = [&](size_t i) __attribute__((always_inline)) {
        if (i >= whole) return gather_sample(plane, i);
        if (i % 8 == 0) gather_samples8(plane, i, in);
        return in[i % 8];
    };
    auto output = [&](size_t i, v8 x) __attribute__((always_inline)) {
        if (i >= whole) return scatter_sample(plane, i, x);
        out[i % 8] = x;
        if (i % 8 == 7) scatter_samples8(plane, i - 7, out);
    };
    // Band a (the b-th from the last) in step t.
    auto band = [&](size_t t, size_t b) __attribute__((always_inline)) {
        const size_t a = kSlots - 1 - b;
        v8 x = a == 0 ? input(t) : carry[a];
        band_step(f[a], x);
        if (a + 1 < kSlots) {
            carry[a + 1] = x;
        } else {
            output(t - a, x);
        }
    };
    // Band a works in steps a to frames - 1 + a: the first and last kSlots - 1 steps have only
    // some of the bands at work, the steps between all of them (that loop unrolled).
    const size_t steps = frames + kSlots - 1;
    const size_t full_from = kSlots - 1, full_to = std::max(frames, full_from);
    for (size_t t = 0; t < std::min(full_from, steps); ++t) {
        const size_t first = t + 1 > frames ? t + 1 - frames : 0;  // the lowest band at work
        for (size_t b = kSlots - 1 - std::min(t, kSlots - 1); b < kSlots - first; ++b) band(t, b);
    }
    for (size_t t = full_from; t < full_to; ++t) {
#pragma GCC unroll 8
        for (size_t b = 0; b < kSlots; ++b) band(t, b);
    }
    for (size_t t = full_to; t < steps; ++t) {
        for (size_t b = 0; b < kSlots - (t + 1 - frames); ++b) band(t, b);
    }
}

inline __attribute__((always_inline)) void skewed_bands(BandSlot* f, size_t slots, float* const* plane,
                                                        size_t frames) {
    switch (slots) {
        case 1: return skewed_bands_of<1>(f, plane, frames);
        case 2: return skewed_bands_of<2>(f, plane, frames);
        case 3: return skewed_bands_of<3>(f, plane, frames);
        case 4: return skewed_bands_of<4>(f, plane, frames);
        case 5: return skewed_bands_of<5>(f, plane, frames);
        case 6: return skewed_bands_of<6>(f, plane, frames);
        case 7: return skewed_bands_of<7>(f, plane, frames);
        default: return skewed_bands_of<8>(f, plane, frames);
    }
}

// The EQ of up to kGroup lanes over one chunk, in place in each lane's scratch planes. Each
// vector lane does exactly the operations Filter::process does, in its order, so each channel's
// bits are those of its scalar filters in series; a lane with fewer active bands (or none, or
// not playing) keeps its value through the other lanes' extra bands.
inline __attribute__((always_inline)) void group_bands_body(LaneDsp* const* ds, const LaneRun* runs,
                                                            const LaneOutput* outs, size_t lanes, size_t frames) {
    std::array<BandSlot, kEqBands> f{};
    size_t slots = 0;
    std::array<float*, kGroup * 2> plane{};
    for (size_t j = 0; j < lanes; ++j) {
        const LaneRun& r = runs[j];
        if (!r.plays || r.n_active == 0) continue;
        plane[2 * j] = outs[j].scratch_left.data();
        plane[2 * j + 1] = outs[j].scratch_right.data();
        slots = std::max(slots, r.n_active);
        for (size_t a = 0; a < r.n_active; ++a) {
            BandSlot& sl = f[a];
            for (size_t c = 0; c < 2; ++c) {
                const dsp::biquad::Filter& q = c == 0 ? ds[j]->left[r.active[a]] : ds[j]->right[r.active[a]];
                const size_t v = 2 * j + c;
                sl.b0[v] = q.c.b0;
                sl.b1[v] = q.c.b1;
                sl.b2[v] = q.c.b2;
                sl.a1[v] = q.c.a1;
                sl.a2[v] = q.c.a2;
                sl.z1[v] = q.z1;
                sl.z2[v] = q.z2;
                sl.on[v] = -1;
            }
        }
    }
    if (slots == 0) return;
    skewed_bands(f.data(), slots, plane.data(), frames);
    for (size_t j = 0; j < lanes; ++j) {
        const LaneRun& r = runs[j];
        if (!r.plays) continue;
        for (size_t a = 0; a < r.n_active; ++a) {
            for (size_t c = 0; c < 2; ++c) {
                dsp::biquad::Filter& q = c == 0 ? ds[j]->left[r.active[a]] : ds[j]->right[r.active[a]];
                q.z1 = f[a].z1[2 * j + c];
                q.z2 = f[a].z2[2 * j + c];
            }
        }
    }
}

void run_group_bands(LaneDsp* const* ds, const LaneRun* runs, const LaneOutput* outs, size_t lanes, size_t frames) {
    cpu::dispatch([&]() __attribute__((always_inline)) { group_bands_body(ds, runs, outs, lanes, frames); });
}

}  // namespace

void mix_lane(const LaneInput& x, LaneDsp& d, int64_t p, size_t frames, bool playing, bool epoch_changed,
              const LaneOutput& out) {
    LaneRun run;
    if (!lane_begin(x, d, p, frames, playing, epoch_changed, out, run)) return;
    if (run.n_active > 0) {
        run_bands(d, run.active.data(), run.n_active, out.scratch_left.data(), out.scratch_right.data(), frames);
    }
    lane_end(x, d, p, frames, out, run);
}

RenderCore::RenderCore(std::shared_ptr<SnapshotCell> cell, std::shared_ptr<Shared> shared, Channels channels,
                       size_t dsp_slots, size_t block_cap, uint32_t timebase_numer, uint32_t timebase_denom)
    : cell_(std::move(cell)),
      shared_(std::move(shared)),
      channels_(std::move(channels)),
      dsp_(std::max<size_t>(dsp_slots, 1)),
      master_limiter_(kLookahead, 0.0, 3.0, 50.0, 48000.0),
      block_cap_(std::clamp<size_t>(block_cap, 1, kMaxBlock)),
      numer_(timebase_numer),
      denom_(timebase_denom) {
    for (auto* v : {&mix_left_, &mix_right_}) v->assign(block_cap_, 0.0f);
    // One pair of scratch planes for each lane of an EQ group.
    for (auto* v : {&scratch_left_, &scratch_right_}) v->assign(kGroup * block_cap_, 0.0f);
    params_.assign(channels_.readers.size(), &kNoChannel);
}

void RenderCore::enable_stem_capture() {
    Capture c;
    c.left.assign(dsp_.size() * block_cap_, 0.0f);
    c.right.assign(dsp_.size() * block_cap_, 0.0f);
    c.entries.reserve(dsp_.size());
    capture_ = std::move(c);
}

void RenderCore::disable_stem_capture() {
    capture_.reset();
    master_limiter_.clear();
}

std::span<const std::pair<uint32_t, size_t>> RenderCore::captured() const {
    if (!capture_) return {};
    return capture_->entries;
}

std::pair<std::span<const float>, std::span<const float>> RenderCore::stem_at(size_t dsp_slot,
                                                                              size_t frames) const {
    if (!capture_ || dsp_slot >= dsp_.size()) return {};
    const size_t n = std::min(frames, block_cap_);
    return {{capture_->left.data() + dsp_slot * block_cap_, n},
            {capture_->right.data() + dsp_slot * block_cap_, n}};
}

RenderInfo RenderCore::render(std::span<float> left, std::span<float> right, size_t frames,
                              const Timestamp& t) {
    const DenormalGuard denormals;
    const size_t n = std::min({frames, left.size(), right.size()});
    Stats& stats = shared_->stats;
    stats.callbacks.fetch_add(1, std::memory_order_relaxed);
    const auto n32 = static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX));
    uint32_t seen = stats.max_frames.load(std::memory_order_relaxed);
    while (n32 > seen && !stats.max_frames.compare_exchange_weak(seen, n32, std::memory_order_relaxed)) {
    }
    if (t.host_time_valid) {
        if (last_host_ && t.host_ticks > *last_host_) {
            const uint64_t ns = clock::ticks_to_ns(t.host_ticks - *last_host_, numer_, denom_);
            stats.interval_hist[Stats::bucket_of(ns)].fetch_add(1, std::memory_order_relaxed);
        }
        last_host_ = t.host_ticks;
    }
    RenderInfo info;
    for (size_t s = 0; s < n; s += block_cap_) {
        const size_t m = std::min(block_cap_, n - s);
        render_chunk(left.data() + s, right.data() + s, m, s == 0, t, info.silent, info.faulted);
    }
    info.position = shared_->position.load(std::memory_order_acquire);
    return info;
}

void RenderCore::silence_chunk(float* out_left, float* out_right, size_t m) {
    std::fill_n(out_left, m, 0.0f);
    std::fill_n(out_right, m, 0.0f);
    shared_->master_meter.store({});
    if (capture_) capture_->entries.clear();
}

void RenderCore::render_chunk(float* out_left, float* out_right, size_t m, bool first_chunk,
                              const Timestamp& t, bool& silent, bool& faulted) {
    Shared& sh = *shared_;
    // The snapshot, checked once against the limits this core was built for.
    const Loaded* snap = cell_->acquire_for_render(cached_);
    cached_ = snap;
    if (snap == nullptr) {  // no snapshot could be taken yet
        silence_chunk(out_left, out_right, m);
        return;
    }
    if (snap != checked_) {
        bool within = snap->lanes.size() <= params_.size();
        if (within) {
            for (const LoadedLane& lane : snap->lanes)
                within = within && lane.dsp_slot < dsp_.size() && lane.slots;
            if (snap->bed) within = within && snap->bed->dsp_slot < dsp_.size() && snap->bed->slots;
        }
        if (!within) {
            // Forget the last good snapshot too: once replaced it may be freed, and a new one
            // at its address must not skip this check.
            checked_ = nullptr;
            sh.faulted.store(true, std::memory_order_release);
            faulted = true;
            silence_chunk(out_left, out_right, m);
            return;
        }
        checked_ = snap;
    }
    // Master and lane parameters, once per chunk, and whether any audible lane is soloed.
    const MasterParams& mp = channels_.master.read();
    bool any_solo = mp.bed_bus_solo && snap->bed.has_value();
    for (size_t i = 0; i < snap->lanes.size(); ++i) {
        const uint32_t id = snap->lanes[i].lane_id;
        params_[i] = id < channels_.readers.size() ? &channels_.readers[id].read() : &kNoChannel;
        any_solo = any_solo || (params_[i]->enabled && params_[i]->solo);
    }
    // The transport state, once per chunk.
    const TransportState state = sh.transport();
    const bool scrubbing = state == TransportState::Scrubbing;
    const bool playing = state == TransportState::Playing;
    // A consistent position; none: the chunk stays silent, and the torn read is counted.
    const auto snapshot = sh.position_snapshot();
    if (!snapshot) {
        sh.torn_reads.fetch_add(1, std::memory_order_relaxed);
        if (playing) sh.torn_reads_playing.fetch_add(1, std::memory_order_relaxed);
        silence_chunk(out_left, out_right, m);
        return;
    }
    PositionReference ref = snapshot->first;
    const int64_t p = snapshot->second;
    const auto e = static_cast<int64_t>(ref.position_epoch);
    // Epoch bookkeeping: a position that moved without a new epoch is a jump (counted when
    // it repeats within the epoch); a new epoch clears the master limiter.
    const int64_t e0 = last_epoch_;
    if (jump_ && jump_epoch_ == e) sh.stats.seeks_in_render.fetch_add(1, std::memory_order_relaxed);
    if (e == e0) {
        jump_ = p != expected_;
        jump_epoch_ = e;
    } else {
        last_epoch_ = e;
        jump_ = false;
        master_limiter_.clear();
    }
    expected_ = p;
    // A change between playing and not playing is counted; the pause fade is read once.
    if (playing != prev_playing_) {
        prev_playing_ = playing;
        sh.transport_changes.fetch_add(1, std::memory_order_acq_rel);
    }
    const uint32_t fade = sh.fade_remaining.load(std::memory_order_acquire);
    // How far this chunk moves, and whether it stops.
    size_t a = 0;
    bool stop_end = false, stop_fade = false, hit = false;
    int64_t stop_at = Shared::kNoStop;
    if (playing) {
        a = m;
        const int64_t length = snap->length_samples;
        if (stop_at_end_ && length >= 1) {
            const int64_t r = std::max<int64_t>(0, sat_sub(length, p));
            a = static_cast<size_t>(std::min<int64_t>(r, static_cast<int64_t>(m)));
            stop_end = r <= static_cast<int64_t>(m);
        }
        stop_at = sh.stop_at.load(std::memory_order_acquire);
        if (stop_at != Shared::kNoStop) {
            const int64_t r2 = std::max<int64_t>(0, sat_sub(stop_at, p));
            // Reaching stop_at exactly at the chunk's end counts as reaching it.
            if (r2 <= static_cast<int64_t>(a)) {
                a = static_cast<size_t>(r2);
                stop_end = hit = true;
            }
        }
        if (fade > 0 && a >= fade) {
            a = fade;
            stop_fade = true;
        }
        if (a == 0) hit = false;
        if (a > 0 && sh.transport() == TransportState::Playing &&
            sh.epoch.load(std::memory_order_acquire) == e) {
            sh.audible_epoch.store(e, std::memory_order_release);
            ref.position_kind = PositionKind::Audible;
        }
    }
    // Clear the mix, publish which lane the focus tap carries, start a fresh capture list.
    std::fill_n(mix_left_.data(), m, 0.0f);
    std::fill_n(mix_right_.data(), m, 0.0f);
    int32_t focus = -2;
    if (focus_tap_) focus = sh.focus_request.load(std::memory_order_acquire);
    sh.focus_cell.store(focus, std::memory_order_release);
    if (capture_) capture_->entries.clear();
    // The lanes and the bed, or the grain.
    if (scrubbing) {
        play_grain(m);
    } else {
        LaneOutput out;
        out.scratch_left = scratch_left_;
        out.scratch_right = scratch_right_;
        out.mix_left = {mix_left_.data(), m};
        out.mix_right = {mix_right_.data(), m};
        out.stats = &sh.stats;
        out.guard = {&sh.epoch, e};
        auto place = [&](LaneOutput& o, uint32_t lane_id, size_t slot) {
            o.meter = &sh.lane_meters[slot];
            o.focus_tap = static_cast<int32_t>(lane_id) == focus && focus_tap_ ? &*focus_tap_ : nullptr;
            if (capture_) {
                capture_->entries.emplace_back(lane_id, slot);
                o.capture_left = {capture_->left.data() + slot * block_cap_, block_cap_};
                o.capture_right = {capture_->right.data() + slot * block_cap_, block_cap_};
            }
        };
        // The lanes in groups: each lane's chunk up to its EQ, the group's EQ side by side,
        // then each lane's chunk to the mix in lane order (the mix sums in the same order).
        // Each group's ring reads come from memory: the next group's are asked for ahead.
        auto prefetch_group = [&](size_t i) {
            const size_t end = std::min(i + kGroup, snap->lanes.size());
            for (size_t j = i; j < end && a > 0; ++j) snap->lanes[j].lane_ring().prefetch(p, a);
        };
        prefetch_group(0);
        for (size_t i = 0; i < snap->lanes.size(); i += kGroup) {
            const size_t g = std::min(kGroup, snap->lanes.size() - i);
            prefetch_group(i + kGroup);
            std::array<LaneInput, kGroup> xs;
            std::array<LaneOutput, kGroup> outs;
            std::array<LaneRun, kGroup> runs;
            std::array<LaneDsp*, kGroup> ds{};
            for (size_t j = 0; j < g; ++j) {
                const LoadedLane& lane = snap->lanes[i + j];
                const ChannelParams& cp = *params_[i + j];
                LaneInput& x = xs[j];
                x.ring = &lane.lane_ring();
                x.bands = &cp.eq;
                x.envelopes = lane.envelopes;
                const bool audible = cp.enabled && !cp.mute && (cp.solo || !any_solo);
                const float sum = cp.gain_db + cp.trim_db;
                x.gain = audible ? db_to_gain(sum) : 0.0f;
                const float pan = std::isnan(cp.pan) ? 0.0f : std::clamp(cp.pan, -1.0f, 1.0f);
                x.pan_left = std::min(1.0f, 1.0f - pan);
                x.pan_right = std::min(1.0f, 1.0f + pan);
                x.ceiling = lane_ceiling(cp.limiter_db);
                x.fold_mono = cp.fold_mono;
                x.lane_uid = lane.lane_uid;
                x.source_uid = lane.source_uid;
                outs[j] = out;
                outs[j].scratch_left = {scratch_left_.data() + j * block_cap_, block_cap_};
                outs[j].scratch_right = {scratch_right_.data() + j * block_cap_, block_cap_};
                place(outs[j], lane.lane_id, lane.dsp_slot);
                ds[j] = &dsp_[lane.dsp_slot];
            }
            // Two lanes of a group on one DSP slot would see each other's state: then each
            // lane runs whole, one after the other.
            bool distinct = true;
            for (size_t j = 0; j < g; ++j) {
                for (size_t k = 0; k < j; ++k) distinct = distinct && ds[j] != ds[k];
            }
            if (!distinct) {
                for (size_t j = 0; j < g; ++j) mix_lane(xs[j], *ds[j], p, a, playing, e != e0, outs[j]);
                continue;
            }
            for (size_t j = 0; j < g; ++j) lane_begin(xs[j], *ds[j], p, a, playing, e != e0, outs[j], runs[j]);
            run_group_bands(ds.data(), runs.data(), outs.data(), g, a);
            // After the EQ: each lane's gain ramp, the lanes' limiters side by side, then each
            // lane's chunk to the mix in lane order.
            std::array<dsp::limiter::Limiter*, kGroup> limiters{};
            std::array<float*, kGroup> lefts{}, rights{};
            size_t playing_lanes = 0;
            for (size_t j = 0; j < g; ++j) {
                if (!runs[j].plays) continue;
                lane_scale(xs[j], *ds[j], a, outs[j]);
                limiters[playing_lanes] = &ds[j]->limiter;
                lefts[playing_lanes] = outs[j].scratch_left.data();
                rights[playing_lanes] = outs[j].scratch_right.data();
                ++playing_lanes;
            }
            dsp::limiter::Limiter::process_blocks(limiters.data(), lefts.data(), rights.data(), playing_lanes, a);
            for (size_t j = 0; j < g; ++j) {
                if (runs[j].plays) lane_finish(xs[j], *ds[j], p, a, outs[j], runs[j]);
            }
        }
        if (snap->bed) {
            const LoadedBed& bed = *snap->bed;
            LaneInput x;
            x.ring = &bed.lane_ring();
            x.envelopes = bed.envelopes;
            x.spans = bed.spans;
            x.gain = mp.bed_bus_solo || !any_solo ? db_to_gain(mp.bed_bus_gain_db) : 0.0f;
            x.lane_uid = bed.lane_uid;
            x.source_uid = bed.source_uid;
            out.scratch_left = {scratch_left_.data(), block_cap_};
            out.scratch_right = {scratch_right_.data(), block_cap_};
            place(out, kBedLaneId, bed.dsp_slot);
            mix_lane(x, dsp_[bed.dsp_slot], p, a, playing, e != e0, out);
        }
    }
    // The master: gain ramp, pause fade, limiter against the ceiling, NaN guard, clamp to
    // full scale (silence while capturing stems); then its meter and tap.
    const bool capturing = capture_.has_value();
    uint64_t nans = 0;
    float peak_l = 0, peak_r = 0, sum_l = 0, sum_r = 0;
    {
        const float g_target = db_to_gain(mp.trim_db);
        if (!master_ramp_init_) {
            master_target_ = master_current_ = master_last_ = g_target;
            master_step_ = 0;
            master_remaining_ = 0;
            master_ramp_init_ = true;
        } else if (g_target != master_last_) {
            set_ramp(master_target_, master_current_, master_step_, master_remaining_, g_target);
            master_last_ = g_target;
        }
        float ceiling = db_to_gain(mp.ceiling_db);
        if (!(std::isfinite(ceiling) && ceiling > 1e-9f)) ceiling = 1.0f;
        const float inv_ceiling = 1.0f / ceiling;
        if (capturing) {
            std::fill_n(out_left, m, 0.0f);
            std::fill_n(out_right, m, 0.0f);
        } else {
            cpu::dispatch([&]() __attribute__((always_inline)) {
                // Sample by sample through a pause fade or a ramp; then, at a resting gain and
                // no fade, the rest eight at a time (the fade's weight 1 times the gain is the
                // gain).
                size_t i = 0;
                for (; i < m && (fade > 0 || master_remaining_ > 0); ++i) {
                    float w = 1.0f;
                    if (fade > 0) {
                        const int64_t rest = std::max<int64_t>(0, int64_t{fade} - static_cast<int64_t>(i));
                        w = static_cast<float>(rest) / static_cast<float>(kRampLength);
                    }
                    const float wg =
                        w * ramp_step(master_current_, master_target_, master_step_, master_remaining_);
                    out_left[i] = inv_ceiling * (wg * mix_left_[i]);
                    out_right[i] = inv_ceiling * (wg * mix_right_[i]);
                }
                const float g = master_current_;
                for (; i < m; ++i) {
                    out_left[i] = inv_ceiling * (g * mix_left_[i]);
                    out_right[i] = inv_ceiling * (g * mix_right_[i]);
                }
                master_limiter_.process_block(out_left, out_right, m);
                nans = guard_and_clamp(out_left, out_right, m, ceiling);
            });
        }
        for (size_t i = 0; i < m; ++i) {
            peak_l = std::max(peak_l, std::fabs(out_left[i]));
            peak_r = std::max(peak_r, std::fabs(out_right[i]));
            sum_l += out_left[i] * out_left[i];
            sum_r += out_right[i] * out_right[i];
        }
    }
    if (master_tap_) master_tap_->push_mid(out_left, out_right, m);
    if (nans != 0) sh.stats.nonfinite.fetch_add(nans, std::memory_order_relaxed);
    if (m > 0) {
        const auto fm = static_cast<float>(m);
        sh.master_meter.store({peak_l, peak_r, std::sqrt(sum_l / fm), std::sqrt(sum_r / fm)});
    }
    // Advance, fade and stop; each only from the value this chunk read, so a command that
    // changed it meanwhile wins.
    if (playing) {
        if (a > 0 && sh.epoch.load(std::memory_order_acquire) == e) {
            int64_t from = p;
            if (sh.position.compare_exchange_strong(from, p + static_cast<int64_t>(a),
                                                    std::memory_order_release, std::memory_order_relaxed)) {
                expected_ = p + static_cast<int64_t>(a);
            }
        }
        bool fade_kept = true;
        if (fade > 0) {
            uint32_t f = fade;
            fade_kept = sh.fade_remaining.compare_exchange_strong(
                f, fade - static_cast<uint32_t>(std::min<size_t>(a, fade)), std::memory_order_release,
                std::memory_order_relaxed);
        }
        if (stop_end || (stop_fade && fade_kept)) {
            auto playing_state = static_cast<uint8_t>(TransportState::Playing);
            if (sh.state.compare_exchange_strong(playing_state, static_cast<uint8_t>(TransportState::Located),
                                                 std::memory_order_release, std::memory_order_relaxed)) {
                sh.fade_remaining.store(0, std::memory_order_release);
                if (hit) {
                    int64_t s = stop_at;
                    sh.stop_at.compare_exchange_strong(s, Shared::kNoStop, std::memory_order_release,
                                                       std::memory_order_relaxed);
                }
            }
        }
    }
    // The anchor, once per call with a valid host time.
    if (first_chunk && t.host_time_valid) {
        ++anchor_count_;
        sh.anchor_seq.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        sh.anchor.write(
            {p, t.host_ticks, anchor_count_, sh.transport_changes.load(std::memory_order_acquire), playing});
        sh.audible.write(ref);
        sh.anchor_seq.fetch_add(1, std::memory_order_release);
    }
    // The call stays silent only while every chunk was.
    silent = silent && peak_l == 0 && peak_r == 0 && nans == 0;
}

void RenderCore::play_grain(size_t m) {
    HandoffReader<GrainBuffer>& grains = channels_.grains;
    const GrainBuffer* g = &grains.current();
    auto frames_of = [](const GrainBuffer& b) {
        return static_cast<uint64_t>(std::min<uint64_t>(b.frames, GrainBuffer::kCapacity));
    };
    uint64_t n = frames_of(*g);
    uint64_t q = grain_q_;
    if (grains.fresh()) {
        if (q >= n) {
            g = &grains.read();
            n = frames_of(*g);
            q = 0;
        } else if (n > 144 && q < n - 144) {
            q = n - 144;
        }
    }
    const uint64_t h = std::min<uint64_t>(std::max<uint64_t>(n / 2, 1), 144);
    const auto hf = static_cast<float>(h);
    for (uint64_t i = 0; i < m && q + i < n; ++i) {
        const uint64_t j = q + i;
        float w;
        if (j < h) {
            w = static_cast<float>(j) / hf;
        } else if (j + h < n) {
            w = 1.0f;
        } else {
            w = static_cast<float>(n - 1 - j) / hf;
        }
        mix_left_[i] += w * g->left[j];
        mix_right_[i] += w * g->right[j];
    }
    grain_q_ = std::min<uint64_t>(std::max<uint64_t>(n, 1), q + m);
}

int render_block(CoreCell& cell, bool* is_silence, const Timestamp& t, uint32_t frames,
                 std::span<AudioBuffer> buffers) {
    cell.in_render.store(true, std::memory_order_seq_cst);
    auto silence = [&] {
        for (const AudioBuffer& b : buffers) {
            if (b.data != nullptr) std::fill_n(b.data, std::min<size_t>(frames, b.bytes / 4), 0.0f);
        }
        *is_silence = true;
    };
    RenderCore* core =
        cell.enabled.load(std::memory_order_seq_cst) ? cell.core.load(std::memory_order_acquire) : nullptr;
    if (core == nullptr) {
        cell.in_render.store(false, std::memory_order_seq_cst);
        silence();
        return 0;
    }
    bool usable = buffers.size() == 2 && buffers[0].data != nullptr && buffers[1].data != nullptr;
    if (usable) {
        const auto a = reinterpret_cast<uintptr_t>(buffers[0].data);
        const auto b = reinterpret_cast<uintptr_t>(buffers[1].data);
        usable = a + buffers[0].bytes <= b || b + buffers[1].bytes <= a;
    }
    if (!usable) {
        silence();
        cell.in_render.store(false, std::memory_order_seq_cst);
        return 0;
    }
    const size_t capacity = std::min(buffers[0].bytes, buffers[1].bytes) / 4;
    const size_t n = std::min<size_t>(frames, capacity);
    const RenderInfo info = core->render({buffers[0].data, capacity}, {buffers[1].data, capacity}, n, t);
    std::fill(buffers[0].data + n, buffers[0].data + capacity, 0.0f);
    std::fill(buffers[1].data + n, buffers[1].data + capacity, 0.0f);
    *is_silence = info.silent;
    cell.in_render.store(false, std::memory_order_seq_cst);
    return 0;
}

}  // namespace engine
