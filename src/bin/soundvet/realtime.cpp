// soundvet realtime: the engine played on the system audio output at zero volume, as the
// desktop program plays it; control latencies against the live callbacks, then the spacing of
// the callbacks, xruns and stalls over a sustained run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "engine/output/choose.h"
#include "engine/output/pulse_output.h"
#include "engine/stats.h"
#include "format.h"
#include "run_support.h"
#include "shown/shown.h"
#include "soundvet.h"

namespace soundvet {

using namespace engine;
using namespace std::chrono_literals;

namespace {

// A device's buffer size, -1 when it did not say.
int64_t buffer_frames(output::AudioSystem& audio, std::optional<output::DeviceId> device) {
    // Both a missing device and a device that gives no size end as -1, which the callers test with
    // >= 0, so 0 would count as a real answer.
    if (!device) return -1;
    const std::optional<uint32_t> frames = device_buffer_frames(audio, *device);
    return frames ? static_cast<int64_t>(*frames) : -1;
}

std::string size_text(int64_t frames) { return frames >= 0 ? std::to_string(frames) : "?"; }

// Runs the latency cycles, then the sustained run, and adds its rows to `report`. A returned
// string means a locate went unanswered; criteria that fail are only rows. After a stop signal the
// loops end early and the rows are still added from partial numbers, and the caller's verdict then
// marks the run as interrupted.
std::optional<std::string> realtime_body(Report& report, const EngineControl& control, int64_t frames,
                                         uint64_t cycles, uint64_t sample_us, uint32_t nominal_frames, bool verbose,
                                         double minutes, std::ostream& out) {
    const auto& stop = stop_flag();
    std::vector<double> a2, a3, a4;
    a2.reserve(room_for(static_cast<double>(cycles)));
    a3.reserve(room_for(static_cast<double>(cycles)));
    a4.reserve(room_for(static_cast<double>(cycles)));
    for (uint64_t i = 0; i < cycles && !stop.load(std::memory_order_acquire); ++i) {
        // Targets are spread evenly and stop short of the end, leaving material to play: with 1000
        // frames and 3 cycles they are 200, 400 and 600.
        const int64_t target = locate_target(frames, i, cycles);
        auto t0 = SteadyClock::now();
        const LocateHandle handle = control.locate(target);
        std::optional<LocateReport> located;
        while (!(located = handle.poll()) && SteadyClock::now() - t0 < 10s && !stop.load(std::memory_order_acquire))
            cpu_relax();
        // Tested before `located`, otherwise an interrupted wait would be returned as a locate
        // that never answered.
        if (stop.load(std::memory_order_acquire)) break;
        if (!located) return fmt::format("il locate a {} non ha risposto", target);
        a3.push_back(ms_since(t0));

        // Read before play, so the wait below ends at the first advance past the locate point. If
        // nothing moves within 2 s the cycle isn't an error: a sample of about 2000 ms goes into
        // the list and weighs on the percentile.
        const int64_t pos0 = control.position();
        t0 = SteadyClock::now();
        control.play();
        while (control.position() <= pos0 && SteadyClock::now() - t0 < 2s && !stop.load(std::memory_order_acquire))
            cpu_relax();
        a2.push_back(ms_since(t0));

        // The count is taken before the change is sent, and the wait ends when the callbacks pass
        // it. This times the next callback seen after the call, not the gain heard in the output.
        const uint64_t c0 = control.stats().callbacks;
        t0 = SteadyClock::now();
        // The gain alternates, -20 dB on even cycles and 0 dB on odd ones, so a cycle never
        // repeats the value set by the one before.
        control.set_channel(0, channel_params(i % 2 == 0 ? -20.0f : 0.0f));
        while (control.stats().callbacks <= c0 && SteadyClock::now() - t0 < 2s &&
               !stop.load(std::memory_order_acquire))
            cpu_relax();
        a4.push_back(ms_since(t0));
        if (verbose)
            out << fmt::format("  ciclo {:>3}  A3 {:>6}  A2 {:>6}  A4 {:>6} ms (motore {} ms)\n", i,
                               fixed(a3.back(), 2), fixed(a2.back(), 2), fixed(a4.back(), 2), located->took_ms)
                << std::flush;
        // The next cycle must locate and time its play from a paused transport; left playing, the
        // position would already be advancing and A2 would measure nothing.
        control.pause();
    }
    add_percentiles(report, "A2 play\u2192rate 1", a2, 30);
    add_percentiles(report, "A3 locate\u2192Located", a3, 50);
    add_percentiles(report, "A4 set_channel", a4, 20);
    // Back to the start, so the sustained run has the whole fixture ahead of it. On a stop signal
    // this returns no error, and the sampling loop below ends at once.
    if (auto e = locate_interruptible(control)) return e;

    control.play();
    // The xrun, stall, callback and histogram figures of A5 are differences from this snapshot,
    // which keeps the latency cycles out of them.
    const StatsSnapshot s0 = control.stats();
    const auto t_start = SteadyClock::now();
    const auto deadline = t_start + seconds_of(minutes * 60.0);
    // Milliseconds per buffer at 48 kHz: 512 frames give 10.667 ms.
    const double nominal = nominal_frames * 1000.0 / 48000.0;
    std::vector<double> intervals;
    intervals.reserve(room_for(minutes * 60000.0 / nominal + 64));
    uint64_t merged = 0, prev = s0.callbacks;
    auto last = SteadyClock::now();
    while (SteadyClock::now() < deadline && !stop.load(std::memory_order_acquire)) {
        if (sample_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(sample_us));
        const uint64_t c = control.stats().callbacks;
        const uint64_t d = c - prev;
        // `last` stays as it is when no callback has come, so the time keeps adding up until one
        // does.
        if (d == 0) continue;
        const auto t = SteadyClock::now();
        // When several callbacks fall between two samples, their gap is shared out as one averaged
        // interval. Three callbacks in 30 ms push a single 10 ms value and add 2 to `merged`, so
        // the intervals plus `merged` equal the callbacks this loop saw.
        if (d > 1) merged += d - 1;
        intervals.push_back(std::chrono::duration<double, std::milli>(t - last).count() / static_cast<double>(d));
        last = t;
        prev = c;
    }
    const StatsSnapshot s1 = control.stats();
    control.pause();
    const double total = std::chrono::duration<double>(SteadyClock::now() - t_start).count();

    const uint64_t xruns = s1.xrun_total - s0.xrun_total, stalls = s1.stall_total - s0.stall_total;
    const uint64_t callbacks = s1.callbacks - s0.callbacks;
    const size_t over =
        static_cast<size_t>(std::count_if(intervals.begin(), intervals.end(), [&](double v) { return v > 1.5 * nominal; }));
    uint64_t late = 0;
    std::optional<double> late_bound;
    // Bucket i is taken to start at 2^i microseconds, and only those from twice the nominal up are
    // counted. For 512 frames that is 21333, so bucket 14 (16384) is skipped and bucket 15 (32768)
    // is the first, shown as 32.8 ms.
    for (size_t i = 0; i < 64; ++i) {
        const double bound_us = std::ldexp(1.0, static_cast<int>(i));
        if (bound_us < 2.0 * nominal * 1000.0) continue;
        if (!late_bound) late_bound = bound_us / 1000.0;
        // The comparison comes first because the subtraction is unsigned and would wrap if the
        // later count were the smaller.
        if (s1.interval_hist[i] > s0.interval_hist[i]) late += s1.interval_hist[i] - s0.interval_hist[i];
    }
    const double mean = total * 1000.0 / static_cast<double>(callbacks > 1 ? callbacks : 1);
    out << fmt::format("{} {} callback in {} s ({} ms medi), campionatore {} \u00b5s, {} aggregati\n",
                       pad_left("A5 dati", 18), callbacks, fixed(total, 1), fixed(mean, 3), sample_us, merged)
        << std::flush;
    // Zero xruns pass only if callbacks arrived, since a silent device would have none either.
    // Stalls and late buckets are shown but don't decide this row.
    report.add("A5 xrun", xruns == 0 && callbacks > 0,
               fmt::format("xrun {}, stalli {}, intervalli > 1,5\u00d7 {}, secchi \u2265 {} ms {}", xruns, stalls,
                           over, fixed(late_bound.value_or(0.0), 1), late));
    double max = 0;
    for (const double v : intervals) max = std::max(max, v);
    const double p99 = pct(intervals, 0.99), ceiling = 1.2 * nominal;
    // Needs p99 strictly under 1.2 times nominal and not one interval above 1.5 times: 12.8 and 16
    // ms for 512 frames. An empty list fails.
    report.add("A5 intervallo", !intervals.empty() && p99 < ceiling && over == 0,
               fmt::format("p50 {}  p99 {}  max {} ms su {} intervalli (nominale {}, tetto {})",
                           fixed(pct(intervals, 0.5), 3), fixed(p99, 3), fixed(max, 3), intervals.size(),
                           fixed(nominal, 3), fixed(ceiling, 3)));
    // Unlike the A5 counts, these are the totals in `s1` without subtracting `s0`, so corrections
    // during the latency cycles count too. Realigns are only shown.
    report.add("A1 correzioni", s1.nudges == 0 && s1.seeks_in_render == 0,
               fmt::format("nudge {}, seek nel render {} (realign {})", s1.nudges, s1.seeks_in_render, s1.realigns));
    return std::nullopt;
}

// The output the run plays on, as the report names it.
std::string output_name(output::AudioSystem& audio) {
    // The pointer cast gives null for another type, so whatever isn't PulseAudio is named as the
    // null output.
    if (dynamic_cast<output::PulseAudioSystem*>(&audio)) return "PulseAudio, uscita predefinita del server";
    return "uscita nulla (QUARN_AUDIO_OUTPUT=null, o nessun server PulseAudio)";
}

}  // namespace

// The bool is true when the run failed, as `Report::verdict` returns it; the string is an error
// that prevented a verdict.
std::variant<bool, std::string> run_realtime(const cmdline::Asked& args, const Options& options, std::ostream& out) {
    const double minutes = options.minutes;
    const bool low_latency = args.has("low-latency"), verbose = args.has("verbose");

    // One minute more than the sustained run, so that playback from 0 doesn't reach the end of the
    // fixture: 10 minutes asked give 11.
    auto built = Fixture::build(args, options.lanes, minutes + 1.0, out);
    if (!built) return built.error();
    const std::unique_ptr<Fixture> fixture = std::move(*built);
    auto b = build(fixture->timeline());
    if (!b) return b.error();
    const EngineControl control = b->control;
    // Covers the early returns below. On the full path shutdown is also called by hand, so it runs
    // a second time here.
    const ShutdownOnReturn shutdown{control};
    // Set before the host starts, so the silent trim is already requested when callbacks begin.
    control.set_master(silent_master());

    const std::unique_ptr<output::AudioSystem> audio = output::audio_system_from_env();
    const std::optional<output::DeviceId> device = default_output_device(*audio);
    // Read before the host starts, because a low latency start may change the size; `current` is
    // read after it and gives the nominal interval.
    const int64_t initial = buffer_frames(*audio, device);
    auto started = AvfHost::start(*audio, std::move(b->core), low_latency);
    if (auto* e = std::get_if<std::string>(&started)) return *e;
    auto host = std::move(std::get<std::unique_ptr<AvfHost>>(started));
    const int64_t current = buffer_frames(*audio, device);
    const auto nominal_frames = static_cast<uint32_t>(current >= 0 ? current : 512);
    const double nominal = nominal_frames * 1000.0 / 48000.0;

    // Gives the trim time to take effect on silence before the first play. Half a second without
    // two callbacks doesn't stop the run; it only adds the warning to the header.
    const auto wait_start = SteadyClock::now();
    while (control.stats().callbacks < 2 && SteadyClock::now() - wait_start < 500ms)
        std::this_thread::sleep_for(2ms);
    const uint64_t warm = control.stats().callbacks;

    out << "soundvet realtime \u2014 SP2, spec \u00a71.1\n"
        << fmt::format("uscita             {}, master a {} dB (muto), {} callback sul silenzio prima "
                       "del primo play{}\n",
                       output_name(*audio), -120, warm,
                       warm < 2 ? " \u2014 ATTENZIONE: meno di due, la rampa del trim puo' essersi sentita" : "")
        << fmt::format("buffer del device  {} frame \u2192 {} frame ({} ms nominali){}\n", size_text(initial),
                       size_text(current), fixed(nominal, 3), low_latency ? ", rimesso all'uscita" : "");
    if (current < 0)
        out << fmt::format("ATTENZIONE         il device non dice la sua misura di buffer: A5 prende {} frame come "
                           "nominale. Su un device a 1024 il verdetto sara' FAIL, e non sara' colpa del motore.\n",
                           512);
    out << fmt::format("latenza            presentazione {} ms + pipeline {} ms = {} ms\n",
                       fixed(static_cast<double>(host->presentation_latency_ns()) / 1e6, 2), fixed(3.0, 2),
                       fixed(static_cast<double>(host->output_latency_ns()) / 1e6, 2))
        << fmt::format("fixture            {} lane \u00d7 {} min in {}\n", fixture->lanes, fixed(minutes + 1.0, 1),
                       shown::name(fixture->dir))
        << '\n'
        << std::flush;

    Report report(out);
    // The error is kept rather than returned at once, so the host is stopped and the device size
    // reported first.
    const auto body = realtime_body(report, control, fixture->frames, options.cycles, options.sample_us,
                                    nominal_frames, verbose, minutes, out);
    host->stop();
    // The host goes before the engine is shut down and before the buffer size is read again, so
    // the size printed below is the one left after its release.
    host.reset();
    control.shutdown(5s);
    if (low_latency) {
        out << fmt::format("buffer del device  rimesso a {} (era {})\n", size_text(buffer_frames(*audio, device)),
                           size_text(initial));
    }
    if (body) return *body;
    return report.verdict(stop_signal());
}

}  // namespace soundvet
