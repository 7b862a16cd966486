// soundvet offline: the render-equivalence criteria (D1-D5), the control latencies at the pace
// of a 512-frame device, the effect of a gain step (A4b) and the sustained cadenced run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "engine/meter.h"
#include "format.h"
#include "offline.h"
#include "run_support.h"
#include "shown/shown.h"
#include "soundvet.h"

namespace soundvet {

using namespace engine;
using namespace std::chrono_literals;

namespace {

// One second at the fixtures' 48 kHz, equal to the length of the clip tone_timeline writes; D2
// compares the rendered frame count with it, so the two must change together.
constexpr int64_t kToneFrames = 48000;
constexpr uint32_t kBlock = 512;
constexpr double kExpectedRms = 0.1771964457709853;
// How long one block lasts at 48 kHz: 512 * 1000 / 48000 = 10.667 ms. A block that costs more than
// this to render cannot keep up with its own playback.
constexpr double kNominalMs = 512.0 * 1000.0 / 48000.0;

bool same(const std::vector<float>& a, const std::vector<float>& b) {
    // The comparison is exact, with no tolerance. The size test comes first because std::equal
    // reads as many elements of b as a has. A NaN sample makes the renders differ even when both
    // hold it in the same place.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// sqrt(sum of squares / n) in double; 0 for no samples.
double rms(std::span<const float> x) {
    if (x.empty()) return 0;
    double sum = 0;
    for (const float v : x) sum += static_cast<double>(v) * static_cast<double>(v);
    return std::sqrt(sum / static_cast<double>(x.size()));
}

// Renders [0, frames) of the timeline through the offline renderer in blocks of 512, with
// lane 0's gain set to `gain_db` first when given.
Result<std::pair<std::vector<float>, std::vector<float>>, std::string> reference_render(
    const std::string& timeline_text, int64_t frames, std::optional<float> gain_db = std::nullopt) {
    auto b = build(timeline_text);
    if (!b) return Err(b.error());
    // Declared before the renderer, so it is destroyed after it: the renderer holding the core is
    // gone by the time this guard runs, on the error return as well.
    const ShutdownOnReturn shutdown{b->control};
    // Set before the first block is asked for, so that the whole render runs under the requested
    // gain.
    if (gain_db) b->control.set_channel(0, channel_params(*gain_db));
    offline::OfflineRenderer renderer(b->control, std::move(b->core));
    std::vector<float> left, right;
    left.reserve(static_cast<size_t>(frames));
    right.reserve(static_cast<size_t>(frames));
    auto r = renderer.render_range(0, frames, kBlock, [&](std::span<const float> l, std::span<const float> rr) {
        left.insert(left.end(), l.begin(), l.end());
        right.insert(right.end(), rr.begin(), rr.end());
    });
    if (!r) return Err(r.error());
    return std::pair{std::move(left), std::move(right)};
}

// An engine loaded with a timeline and played through a manual host (the timing runs' with the
// master silenced, the renders' stopping only when told); when it ends the host is stopped and
// dropped, then the engine shut down.
struct ManualRun {
    // A copy of the control that build returned; the core goes into the host instead. The
    // destructor shuts the engine down through this copy.
    EngineControl control;
    std::unique_ptr<AvfHost> host;

    enum Kind { Timing, Render };
    static Result<std::unique_ptr<ManualRun>, std::string> start(const std::string& timeline_text, Kind kind) {
        auto b = build(timeline_text);
        if (!b) return Err(b.error());
        // Created with a null host before the host is started: if start_manual fails, the early
        // return destroys this object and its destructor still shuts the engine down.
        auto run = std::unique_ptr<ManualRun>(new ManualRun{b->control, nullptr});
        if (kind == Timing) run->control.set_master(silent_master());
        // Must happen before the core is moved into the host on the next line, since from then on
        // the host owns it.
        b->core.set_stop_at_end(kind == Timing);
        auto started = AvfHost::start_manual(std::move(b->core), kBlock);
        if (auto* e = std::get_if<std::string>(&started)) return Err(*e);
        run->host = std::move(std::get<std::unique_ptr<AvfHost>>(started));
        return run;
    }
    ~ManualRun() {
        // The host is null when start_manual failed. Otherwise it goes first, because its
        // destructor deletes the render core, and only then is the engine given up to 5 s to shut
        // down.
        if (host) host->stop();
        host.reset();
        control.shutdown(5s);
    }
};

// The D block: three renders of the reference tone and the five criteria.
std::optional<std::string> d_block(Report& report, const std::string& dir) {
    auto text = tone_timeline(dir);
    if (!text) return text.error();
    // Each pass builds its own engine and host from the same text, so no state of the first can
    // carry over into the second and hide a difference.
    auto pass1 = render_through_avf(*text);
    if (!pass1) return pass1.error();
    auto pass2 = render_through_avf(*text);
    if (!pass2) return pass2.error();
    auto reference = reference_render(*text, kToneFrames);
    if (!reference) return reference.error();
    const auto& [l1, r1] = *pass1;
    report.add("D1 determinismo", same(l1, pass2->first) && same(r1, pass2->second),
               "due passate dell'host manuale, campione per campione");
    report.add("D2 frame", l1.size() == static_cast<size_t>(kToneFrames),
               fmt::format("{} resi, {} attesi", l1.size(), kToneFrames));
    report.add("D3 parita'", same(l1, reference->first) && same(r1, reference->second),
               "host manuale vs OfflineRenderer, campione per campione");
    const double level = rms(l1);
    // A silent render gives a level of 0 and a logarithm of minus infinity, whose absolute value
    // is not below 0.1, so D4 fails; a NaN level fails the same way.
    const double db = 20.0 * std::log10(level / kExpectedRms);
    report.add("D4 rms", std::fabs(db) < 0.1,
               fmt::format("{}, atteso {} (scarto {} dB)", fixed(level, 6), fixed(kExpectedRms, 6),
                           signed_fixed(db, 3)));
    // Sized to the shorter channel so that the loop stays in range on both, even when D2 has
    // already failed.
    std::vector<float> mono(std::min(l1.size(), r1.size()));
    for (size_t k = 0; k < mono.size(); ++k) mono[k] = (l1[k] + r1[k]) * 0.5f;
    meter::Analyzer analyzer;
    const std::array<uint8_t, 64> bands = analyzer.analyze(mono);
    // On equal values the later band wins. When all bands are 0 the peak is therefore the last
    // one, and the test for a value above 0 in D5 is what rejects that silence.
    uint32_t peak = 0;
    for (uint32_t b = 0; b < bands.size(); ++b)
        if (bands[b] >= bands[peak]) peak = b;
    const auto [low, high] = meter::band_range_hz(peak);
    report.add("D5 spettro", high >= 1000.0f && low <= 1000.0f && bands[peak] > 0,
               fmt::format("picco banda {} ({}-{} Hz, valore {}/255), tono a {} Hz", peak, fixed(low, 0),
                           fixed(high, 0), bands[peak], fixed(1000.0, 0)));
    return std::nullopt;
}

// A4b: the same tone at 0 dB and at -20 dB on lane 0, compared over the second half.
std::optional<std::string> a4b(Report& report, const std::string& dir) {
    // Writes the tone clip again at the path d_block used in the same folder; both renders below
    // read it, each with its own engine.
    auto text = tone_timeline(dir);
    if (!text) return text.error();
    auto a = reference_render(*text, 24000, 0.0f);
    if (!a) return a.error();
    auto b = reference_render(*text, 24000, -20.0f);
    if (!b) return b.error();
    // With 24000 frames h is 12000: the first quarter of a second is left out, so that whatever
    // happens as a render begins does not weigh on the ratio.
    const size_t h = a->first.size() / 2;
    const auto tail = [h](const std::vector<float>& x) {
        // Clamped because h comes from the first render: subspan with an offset past the end of a
        // shorter second one would be undefined.
        return std::span<const float>(x).subspan(std::min(h, x.size()));
    };
    // A step of -20 dB is an amplitude ratio of 0.1, so measured + 20 should be near 0; the 0.2 dB
    // tolerance admits ratios from about 0.0977 to 0.1023. A silent second render gives minus
    // infinity, two silent ones NaN, and both fail.
    const double measured = 20.0 * std::log10(rms(tail(b->first)) / rms(tail(a->first)));
    report.add("A4b effetto", std::fabs(measured + 20.0) < 0.2,
               fmt::format("gradino chiesto {} dB, misurato nei campioni {} dB", signed_fixed(-20.0, 1),
                           signed_fixed(measured, 2)));
    return std::nullopt;
}

// Renders one block of 512 frames at the nominal pace of a device buffer: never early, and
// after a late block the schedule starts again from now (no catch-up burst).
class Pump {
public:
    Pump() {
        // Room for a full block up front: clear() keeps the capacity, so the host's appends do not
        // allocate inside the measured time.
        left_.reserve(kBlock);
        right_.reserve(kBlock);
    }
    // Lets a caller that is polling for something else render on schedule without being put to
    // sleep by tick().
    bool due() const { return SteadyClock::now() >= next_; }
    // The block's cost in ms, or the host's error.
    Result<double, std::string> tick_now(AvfHost& host) {
        // The next slot counts from the later of the schedule and now. Due at 100 ms and called at
        // 103 ms, the following block is due at 113.667 ms, not 110.667: lateness is never made
        // up, so the pace can be slower than nominal but not faster.
        next_ = std::max(next_, SteadyClock::now()) + kPeriod;
        left_.clear();
        right_.clear();
        // Only the render call is timed; the wait for the slot is not part of the block's cost.
        const auto t0 = SteadyClock::now();
        auto r = host.render_offline_block(kBlock, left_, right_);
        const double ms = ms_since(t0);
        if (!r) return Err(r.error());
        return ms;
    }
    Result<double, std::string> tick(AvfHost& host) {
        // Sleeps until 1 ms before the slot and spins through the rest, because a sleep may wake
        // late and that would show up in the latencies. If it overshoots the slot, the spin ends
        // at once.
        if (next_ - 1ms > SteadyClock::now()) std::this_thread::sleep_until(next_ - 1ms);
        while (SteadyClock::now() < next_) cpu_relax();
        return tick_now(host);
    }

private:
    // Integer division: 10,666,666 ns, the fraction dropped.
    static constexpr std::chrono::nanoseconds kPeriod{512'000'000'000 / 48000};
    std::vector<float> left_, right_;
    // The first block is due as soon as the pump exists.
    SteadyClock::time_point next_ = SteadyClock::now();
};

// `n` ticks; the first error.
std::optional<std::string> ticks(Pump& pump, AvfHost& host, int n) {
    for (int i = 0; i < n; ++i)
        if (auto r = pump.tick(host); !r) return r.error();
    return std::nullopt;
}

// The control latencies of `cycles` locate / play / channel-change cycles, then A1 and A5*.
std::optional<std::string> timing(Report& report, const Fixture& fixture, uint64_t cycles, bool verbose,
                                  std::ostream& out) {
    auto started = ManualRun::start(fixture.timeline(), ManualRun::Timing);
    if (!started) return started.error();
    std::unique_ptr<ManualRun> run = std::move(*started);
    const EngineControl control = run->control;
    AvfHost& host = *run->host;
    Pump pump;
    std::vector<double> a2, a3, a4;
    a2.reserve(room_for(static_cast<double>(cycles)));
    a3.reserve(room_for(static_cast<double>(cycles)));
    a4.reserve(room_for(static_cast<double>(cycles)));
    const auto& stop = stop_flag();
    for (uint64_t m = 0; m < cycles; ++m) {
        if (stop.load(std::memory_order_acquire)) break;
        const int64_t target = locate_target(fixture.frames, m, cycles);
        // Taken before the request, so A3 includes the cost of the call itself.
        auto t0 = SteadyClock::now();
        const LocateHandle handle = control.locate(target);
        std::optional<LocateReport> located;
        // Polls without pause and renders only when a block is due. Calling tick() here would
        // block for up to a whole period between polls and blur A3 by as much as 10.7 ms.
        for (;;) {
            if (SteadyClock::now() - t0 >= 10s) return fmt::format("il locate a {} non ha risposto", target);
            if ((located = handle.poll())) break;
            if (pump.due()) {
                if (auto r = pump.tick_now(host); !r) return r.error();
            } else {
                cpu_relax();
            }
        }
        a3.push_back(ms_since(t0));
        if (verbose)
            out << fmt::format("  ciclo {:>3}  A3 {} ms (motore {} ms, {} lane pronte, starved {})\n", m,
                               fixed(a3.back(), 2), located->took_ms, located->ready_lanes,
                               located->starved.size())
                << std::flush;
        // Seven paced blocks, about 75 ms, run between the locate's answer and the reading of the
        // starting position.
        if (auto e = ticks(pump, host, 7)) return e;

        const int64_t pos0 = control.position();
        t0 = SteadyClock::now();
        control.play();
        // The condition is tested before each block, so the time runs until the first block after
        // which the position has moved, including the wait for that block's slot.
        for (;;) {
            if (control.position() > pos0 || SteadyClock::now() - t0 >= 2s || stop.load(std::memory_order_acquire))
                break;
            if (auto r = pump.tick(host); !r) return r.error();
        }
        const double play_ms = ms_since(t0);
        // Checked before the position: a run interrupted while waiting must not be reported as a
        // transport that never started, nor leave a sample in A2.
        if (stop.load(std::memory_order_acquire)) break;
        if (control.position() <= pos0) return std::string("il transport non e' mai partito");
        a2.push_back(play_ms);

        // A4 ends when this count grows, that is when a callback has run after the change; the
        // samples themselves are judged by a4b.
        const uint64_t c0 = control.stats().callbacks;
        t0 = SteadyClock::now();
        // Alternates between -20 dB on even cycles and 0 dB on odd ones, so that consecutive
        // cycles ask for different gains.
        control.set_channel(0, channel_params(m % 2 == 0 ? -20.0f : 0.0f));
        // Unlike the wait for play, reaching 2 s is not an error here: the long time goes into A4
        // as measured.
        for (;;) {
            if (control.stats().callbacks > c0 || SteadyClock::now() - t0 >= 2s ||
                stop.load(std::memory_order_acquire))
                break;
            if (auto r = pump.tick(host); !r) return r.error();
        }
        a4.push_back(ms_since(t0));
        control.pause();
        if (auto e = ticks(pump, host, 4)) return e;
    }
    // Read before the run is dropped, while the engine still stands. The counters cover this whole
    // run, the blocks between the measurements included.
    const StatsSnapshot s = control.stats();
    run.reset();
    // Realigns are printed for information only; nudges and seeks decide the result.
    report.add("A1 correzioni", s.nudges == 0 && s.seeks_in_render == 0,
               fmt::format("nudge {}, seek nel render {} (realign {})", s.nudges, s.seeks_in_render, s.realigns));
    add_percentiles(report, "A2* play\u2192rate 1", a2, 30);
    add_percentiles(report, "A3 locate\u2192Located", a3, 50);
    add_percentiles(report, "A4* set_channel", a4, 20);
    report.add("A5* xrun/stalli", s.xrun_total == 0,
               fmt::format("xrun {}, stalli {}, callback {}", s.xrun_total, s.stall_total, s.callbacks));
    return std::nullopt;
}

// Plays the fixture at the nominal cadence for `minutes`: xruns and the cost of each block.
std::optional<std::string> sustain_offline(const Fixture& fixture, Report& report, double minutes) {
    auto started = ManualRun::start(fixture.timeline(), ManualRun::Timing);
    if (!started) return started.error();
    std::unique_ptr<ManualRun> run = std::move(*started);
    const EngineControl control = run->control;
    AvfHost& host = *run->host;
    // The position is set before the pump exists, so the pump's schedule starts fresh afterwards
    // and no time spent locating counts as lateness.
    if (auto e = locate_interruptible(control)) return e;
    Pump pump;
    if (auto e = ticks(pump, host, 7)) return e;
    // Taken after the first seven blocks, so that xruns and stalls from before playback are
    // subtracted below.
    const StatsSnapshot s0 = control.stats();
    control.play();
    const auto deadline = SteadyClock::now() + seconds_of(minutes * 60.0);
    std::vector<double> costs;
    // One minute is 60000 / 10.667 = 5625 blocks, plus 64 to spare. The storage is asked for here
    // to keep reallocations out of the paced loop.
    costs.reserve(room_for(minutes * 60000.0 / kNominalMs + 64));
    const auto& stop = stop_flag();
    // An interruption ends the loop without an error: the lines below then report on the blocks
    // rendered so far.
    while (SteadyClock::now() < deadline && !stop.load(std::memory_order_acquire)) {
        auto r = pump.tick(host);
        if (!r) return r.error();
        costs.push_back(*r);
    }
    const StatsSnapshot s1 = control.stats();
    control.pause();
    run.reset();
    const uint64_t xruns = s1.xrun_total - s0.xrun_total, stalls = s1.stall_total - s0.stall_total;
    const size_t blocks = costs.size();
    // Requiring at least one block keeps a run stopped before its first tick from passing with
    // zero xruns.
    report.add("A5 filata", xruns == 0 && blocks > 0,
               fmt::format("{} min \u00d7 {} lane a cadenza: xrun {}, stalli {}, {} blocchi", fixed(minutes, 1),
                           fixture.lanes, xruns, stalls, blocks));
    double sum = 0, max = 0;
    size_t over = 0;
    for (const double c : costs) {
        sum += c;
        max = std::max(max, c);
        // The comparison adds 0 or 1. This count is only printed: single blocks above the nominal
        // time do not fail the test, the 99th percentile does.
        over += c > kNominalMs;
    }
    // With no blocks the divisor is 1 and the mean 0, instead of a division of 0 by 0.
    const double mean = sum / static_cast<double>(std::max<size_t>(blocks, 1));
    const double p99 = pct(costs, 0.99);
    report.add("A5 costo blocco", blocks > 0 && p99 < kNominalMs,
               fmt::format("medio {}  p99 {}  max {} ms su {} nominali ({} % medio, {} blocchi sopra)",
                           fixed(mean, 3), fixed(p99, 3), fixed(max, 3), fixed(kNominalMs, 3),
                           fixed(mean / kNominalMs * 100.0, 1), over));
    return std::nullopt;
}

// Printed one entry per line after the results. Sentences run on from one entry to the next, so
// their order matters.
constexpr const char* kNotes[] = {
    "A2 e A4 offline misurano la COMPONENTE SOFTWARE: la pompa e' cadenzata,",
    "ma non e' l'uscita audio. I numeri veri li da' `soundvet realtime`.",
    "A2 e A4 non possono scendere sotto un blocco: l'effetto si vede al",
    "callback successivo, che a 512 frame e' 10,7 ms dopo (5,3 a 256).",
    "Il costo del blocco e' misurato sul NOSTRO thread a QoS normale, non su",
    "quello dell'uscita audio: la coda lunga e' lo scheduler, la media e' il mixer.",
    "La prova filata e' l'unica che conta gli xrun a velocita' VERA: il",
    "bench di `mixrun` pompa a 20\u00d7 realtime e li' il thread di I/O e' il",
    "collo di bottiglia, non il mixer.",
    "A3 gira su una fixture da un minuto, che dopo il primo giro sta nella",
    "cache di pagina: qui c'e' il percorso software, non il disco. A3 vero =",
    "apertura di una sessione di ore, checklist manuale.",
};

}  // namespace

// True when each lane in status Ok or Starved is ready and holds at least n + 136 buffered frames:
// 648 for a block of 512. Lanes in other statuses are passed over, so that one which cannot supply
// audio does not hold up the render, and an empty list counts as ready.
bool lanes_ready(std::span<const LaneState> lanes, uint32_t n) {
    for (const LaneState& l : lanes) {
        const bool healthy = l.status == LaneStatus::Ok || l.status == LaneStatus::Starved;
        if (healthy && (!l.ready || l.buffered < static_cast<int64_t>(n) + 136)) return false;
    }
    return true;
}

// Renders the tone through the manual host as fast as its lanes fill, and returns exactly the
// samples D1 to D5 judge. The order matters: locate to 0, blocks discarded while paused, play, the
// latency discarded, then the kept frames.
Result<std::pair<std::vector<float>, std::vector<float>>, std::string> render_through_avf(
    const std::string& timeline_text) {
    // No automatic stop: the timeline's last samples are still inside the limiters' look-ahead
    // when the transport reaches its end, and they belong to the render.
    auto started = ManualRun::start(timeline_text, ManualRun::Render);
    if (!started) return Err(started.error());
    std::unique_ptr<ManualRun> run = std::move(*started);
    const EngineControl control = run->control;
    AvfHost* host = run->host.get();
    control.stop_at(std::nullopt);
    // No block is rendered during this wait, unlike in timing(), where the pump keeps running
    // until the answer comes.
    const std::optional<LocateReport> located = control.locate(0).wait(10s);
    if (!located) return Err(std::string("il locate non ha risposto"));
    if (located->pos != 0) return Err(fmt::format("locate a {} invece che a {}", located->pos, 0));
    std::vector<float> scratch_left, scratch_right, left, right;
    scratch_left.reserve(kBlock);
    scratch_right.reserve(kBlock);
    // These blocks come before play() and go to the scratch buffers, so nothing of them reaches
    // the result.
    for (int i = 0; i < 7; ++i) {
        scratch_left.clear();
        scratch_right.clear();
        if (auto r = host->render_offline_block(kBlock, scratch_left, scratch_right); !r) return Err(r.error());
    }
    control.play();
    scratch_left.clear();
    scratch_right.clear();
    // Discards the 144 samples (3 ms) of latency that run_offline prints as declared, so that the
    // first kept sample lines up with the timeline's start; without it D3 would compare shifted
    // signals. It also means 48144 frames are rendered after play(), more than the timeline holds.
    if (auto r = host->render_offline_block(144, scratch_left, scratch_right); !r) return Err(r.error());
    left.reserve(kToneFrames);
    right.reserve(kToneFrames);
    const auto& stop = stop_flag();
    // 48000 frames make 93 blocks of 512 and a last one of 384.
    for (int64_t done = 0; done < kToneFrames;) {
        const auto n = static_cast<uint32_t>(std::min<int64_t>(kBlock, kToneFrames - done));
        const auto deadline = SteadyClock::now() + 10s;
        // Nothing paces this render, so it can outrun the reading of the clips: each round asks
        // for a refill and looks again after 2 ms. After 10 s, or on a stop, the block is rendered
        // anyway, and missing audio then shows in the comparisons.
        for (;;) {
            control.hint_refill();
            if (lanes_ready(control.lane_states(), n) || SteadyClock::now() >= deadline || stop.load(std::memory_order_acquire))
                break;
            std::this_thread::sleep_for(2ms);
        }
        auto r = host->render_offline_block(n, left, right);
        if (!r) return Err(r.error());
        // Advances by the frames asked for, not those returned, so the loop ends even if the host
        // yields fewer; D2 then sees the shorter length.
        done += n;
    }
    control.pause();
    run.reset();
    return std::pair{std::move(left), std::move(right)};
}

// Builds the fixture, then runs the D block, the timings, A4b and, when minutes were asked for,
// the sustained run. The first error ends the sequence and is returned as text in place of the
// verdict; a failed criterion is only recorded in the report and the next measurement still runs.
std::variant<bool, std::string> run_offline(const cmdline::Asked& args, const Options& options, std::ostream& out) {
    const double sustain = options.minutes;
    // At least 1.2 minutes, even with no sustained run. With 5 minutes the clips last 5.2: the 12
    // s to spare keep the sustained run from reaching the end of the timeline, where its core is
    // set to stop.
    auto built = Fixture::build(args, options.lanes, std::max(sustain, 1.0) + 0.2, out);
    if (!built) return built.error();
    // Held until the function returns, by any path: its destructor removes the folder with the
    // clips unless it is to be kept, so it must outlive the engines that read them.
    const std::unique_ptr<Fixture> fixture = std::move(*built);
    out << "soundvet offline \u2014 SP2, spec \u00a71.1\n"
        << "timebase           1/1 (tick host \u2192 ns)\n"
        << fmt::format("fixture            {} lane \u00d7 {} min f32le in {}\n", fixture->lanes,
                       fixed(static_cast<double>(fixture->frames) / 48000.0 / 60.0, 1), shown::name(fixture->dir))
        << fmt::format("pompa              {} frame = {} ms nominali\n", kBlock, fixed(kNominalMs, 3))
        << fmt::format("latenza            {} campioni dichiarati ({} ms)\n", 144, fixed(3.0, 3)) << '\n'
        << std::flush;
    Report report(out);
    if (auto e = d_block(report, fixture->dir)) return *e;
    if (auto e = timing(report, *fixture, options.cycles, args.has("verbose"), out)) return *e;
    if (auto e = a4b(report, fixture->dir)) return *e;
    if (sustain > 0)
        if (auto e = sustain_offline(*fixture, report, sustain)) return *e;
    for (const char* note : kNotes) out << pad_left("nota", 18) << ' ' << note << '\n';
    // The interrupted loops return no error, so the stop signal is handed to the verdict
    // separately.
    return report.verdict(stop_signal());
}

}  // namespace soundvet
