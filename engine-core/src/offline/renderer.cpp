// The offline renderer: locate, warm-up, waits for the readers, the block loop and its report.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include "control.h"
#include "offline.h"
#include "shown/shown.h"

namespace engine::offline {
namespace {

using namespace std::chrono_literals;

// Runs a render core synchronously: it seeks, warms up, starts the transport and drops the
// look-ahead, then loops over wait, mix and deliver until the range is done. The mix and stem
// entry points share that loop and differ in the latency dropped and in the callback that passes
// each block on. Waits poll lane states through the control handle, and the tally keeps time when
// the process was stopped out of their timeouts. The callback must read a block before the next
// mix, which reuses the same buffers. Sinks receive blocks as they are made, so a late error can
// follow frames already delivered.
constexpr Nanos kStoppedGap = 1s;

std::string status_name(const LaneState& l) {
    return status_text({l.status, l.io_errno});
}

// A negative fill level is clamped before the cast; otherwise it would wrap to a huge count and
// pass for a full ring.
uint64_t ready_of(const LaneState& l) {
    return l.ready ? static_cast<uint64_t>(std::max<int64_t>(l.buffered, 0)) : 0;
}

// Gives 0 if the counter went down, where a plain unsigned subtraction would wrap.
uint64_t growth(uint64_t before, uint64_t after) {
    return after > before ? after - before : 0;
}

}  // namespace

void system_pause(Nanos d) {
    if (d <= Nanos(0)) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(d);
    }
}

// With 10 blocks and q = 0.95 the target is ceil(9.5) = 10, so the answer is the bucket holding
// the slowest block.
std::optional<uint64_t> OfflineReport::percentile_us(double q) const {
    uint64_t total = 0;
    for (const uint32_t c : block_us_hist) total += c;
    if (total == 0) return std::nullopt;
    const double t = std::ceil(q * static_cast<double>(total));
    // Values from 1.8e19 up are saturated before the cast, since converting a double beyond the
    // u64 range is undefined.
    const uint64_t target = t <= 1.0 ? 1 : (t >= 1.8e19 ? std::numeric_limits<uint64_t>::max()
                                                        : static_cast<uint64_t>(t));
    uint64_t running = 0;
    for (size_t i = 0; i < block_us_hist.size(); ++i) {
        running += block_us_hist[i];
        if (running >= target) return uint64_t{1} << i;
    }
    return uint64_t{1} << 63;
}

void OfflineReport::add_block_us(uint64_t us) {
    // bit_width minus one is floor(log2): 5 µs has width 3 and lands in bucket 2, which covers 4
    // to 7. Zero is handled apart because its width is 0 and the subtraction would go below zero.
    const size_t bucket = us == 0 ? 0 : static_cast<size_t>(std::bit_width(us) - 1);
    ++block_us_hist[bucket];
    max_block_us = std::max(max_block_us, us);
}

void WaitTally::look(Nanos now, Nanos paused_before) {
    const Nanos gap = now - last_;
    last_ = now;
    // After a 10 ms pause, a gap of 5 s adds only 10 ms, while a gap of exactly 1 s still counts
    // in full.
    counted_ += gap > kStoppedGap ? paused_before : gap;
}

std::string WaitTally::stopped_note(Nanos now) const {
    const Nanos lost = (now - begun_) - counted_;
    if (lost <= kStoppedGap) return {};
    return fmt::format(", piu' {} s col processo fermo che non contano", seconds_1(lost));
}

std::string seconds_1(Nanos d) {
    return fmt::format("{:.1f}", std::chrono::duration<double>(d).count());
}

// `block` must not be 0; run() clamps it to at least 1. With a full 192000 frames and n = block =
// 512 the result is (192000 - 648) / 512 = 373, and the margin is still in the ring when the last
// of those blocks is mixed.
uint64_t blocks_covered(uint64_t ready, uint64_t n, uint64_t block) {
    const uint64_t covered = std::min(ready, OfflineRenderer::kCover);
    return covered > n + OfflineRenderer::kMargin ? (covered - (n + OfflineRenderer::kMargin)) / block : 0;
}

Result<void, std::string> check_lanes(std::span<const LaneState> lanes) {
    for (const LaneState& l : lanes) {
        if (!is_error(l.status)) continue;
        return Err(fmt::format("la lane {} (id {}) e' in errore: {}. Il thread di I/O non riesce a leggerla e al "
                               "posto della sua clip ha messo silenzio: il render offline si ferma invece di "
                               "consegnarlo come audio",
                               shown::quoted(l.device_id), l.lane_id, status_name(l)));
    }
    return {};
}

OfflineRenderer::OfflineRenderer(EngineControl control, RenderCore core, const clock::Clock* clock, Pause pause)
    : control_(std::move(control)),
      core_(std::move(core)),
      clock_(clock ? clock : control_.inner()->config.clock),
      pause_(std::move(pause)),
      mix_left_(core_.block_cap(), 0.0f),
      mix_right_(core_.block_cap(), 0.0f) {
    core_.set_stop_at_end(false);
}

// Overwrites the start of both mix buffers and returns whether the core reports a fault. `frames`
// must not exceed the core's capacity, which is the buffers' size.
bool OfflineRenderer::mix(size_t frames) {
    return core_.render(mix_left_, mix_right_, frames, Timestamp{}).faulted;
}

Result<void, std::string> OfflineRenderer::locate(int64_t start) {
    const LocateHandle handle = control_.locate(start);
    WaitTally tally(clock_->now());
    Nanos paused{0};
    for (;;) {
        // Polling comes before the timeout check, so an answer that arrives during the last pause
        // is still accepted.
        if (const std::optional<LocateReport> r = handle.poll()) {
            if (r->pos != start) return Err(fmt::format("il locate e' finito a {} invece che a {}", r->pos, start));
            return {};
        }
        const Nanos now = clock_->now();
        tally.look(now, paused);
        if (tally.counted() >= locate_timeout)
            return Err(fmt::format("il locate a {} non ha risposto in {} s{}: il thread di servizio del motore e' "
                                   "bloccato",
                                   start, seconds_1(tally.counted()), tally.stopped_note(now)));
        paused = 1ms;
        pause_(paused);
    }
}

// Each round asks for a refill, takes a fresh snapshot of the lanes and judges by the slowest one.
// A lane in error ends the wait at once instead of using up the timeout. The time limit is looked
// at only after the readiness test, so frames that arrive late still count as success.
Result<uint64_t, std::string> OfflineRenderer::wait_ready(uint64_t need, int64_t at) {
    WaitTally tally(clock_->now());
    Nanos paused{0};
    for (uint64_t retries = 0;; ) {
        control_.hint_refill();
        const std::vector<LaneState> lanes = control_.lane_states();
        if (auto bad = check_lanes(lanes); !bad) return Err(bad.error());
        // The largest value satisfies any need; blocks_covered() caps it, so the lanes are still
        // looked at again periodically.
        if (lanes.empty()) return std::numeric_limits<uint64_t>::max();
        const LaneState* slowest = &lanes.front();
        for (const LaneState& l : lanes)
            if (ready_of(l) < ready_of(*slowest)) slowest = &l;
        const uint64_t ready = ready_of(*slowest);
        if (ready >= need) return ready;
        const Nanos now = clock_->now();
        tally.look(now, paused);
        if (tally.counted() >= wait_timeout)
            return Err(fmt::format(
                "render offline fermo a {}: la lane {} (id {}) aspetta i suoi campioni da {} s{} (stato {}, {}, {} "
                "frame pronti su {}). Il thread di I/O non li consegna: volume che non risponde o conform fermo. Il "
                "render si ferma invece di consegnare uno stem con un buco",
                at, shown::quoted(slowest->device_id), slowest->lane_id, seconds_1(tally.counted()),
                tally.stopped_note(now), status_name(*slowest), slowest->ready ? "primata" : "non ancora primata",
                std::max<int64_t>(slowest->buffered, 0), need));
        ++retries;
        // Backs off in steps: the first 63 retries only yield, the next 1000 sleep 1 ms each, and
        // later ones 10 ms.
        paused = retries < 64 ? Nanos(0) : retries < 1064 ? Nanos(1ms) : Nanos(10ms);
        pause_(paused);
    }
}

Result<OfflineReport, std::string> OfflineRenderer::run(int64_t start, int64_t end, size_t block, uint64_t latency,
                                                        const Deliver& deliver) {
    if (end < start) return Err(fmt::format("intervallo rovesciato: {}..{}", start, end));
    block = std::clamp<size_t>(block, 1, core_.block_cap());
    OfflineReport report;
    const Nanos began = clock_->now();
    control_.stop_at(std::nullopt);
    if (auto r = locate(start); !r) return Err(r.error());
    // Taken before the warm-up, so xruns and stalls during the warm-up and the dropped look-ahead
    // count too.
    const StatsSnapshot before = control_.stats();

    // Enough blocks to cover 2880 frames, rounded up, plus one: a block of 512 gives 6 + 1 = 7
    // calls. Their output is discarded, and play() comes only afterwards.
    const size_t warm_calls = (2880 + block - 1) / block + 1;
    for (size_t i = 0; i < warm_calls; ++i) mix(block);

    if (wait_for_readers) {
        // Covers the frames dropped below as well as the margin: 144 + 136 = 280 for the mix.
        auto r = wait_ready((align_latency ? latency : 0) + kMargin, start);
        if (!r) return Err(r.error());
        report.waits = 1;
    }
    control_.play();
    if (align_latency) {
        // Mixes and discards exactly `latency` frames, so that the first delivered sample belongs
        // to `start`. With blocks of 100, the mix drops 100 and then 44. From here the transport
        // runs ahead of the delivered position by that amount, also past `end`.
        for (uint64_t left = latency; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block));
            mix(n);
            left -= n;
        }
    }

    // end - start fits in u64 whatever the two values.
    const uint64_t total = static_cast<uint64_t>(end) - static_cast<uint64_t>(start);
    uint64_t pos = 0, skip = 0;
    while (pos < total) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block, total - pos));
        // The clock starts before the wait, so a block's time includes waiting for the readers and
        // the sink's own work.
        const Nanos t0 = clock_->now();
        if (wait_for_readers && skip == 0) {
            auto r = wait_ready(n + kMargin, static_cast<int64_t>(static_cast<uint64_t>(start) + pos));
            if (!r) {
                control_.pause();
                return Err(r.error());
            }
            ++report.waits;
            // The next `skip` blocks go without a look; when the count is back at 0 the lanes are
            // checked again.
            skip = blocks_covered(*r, n, block);
        } else if (skip > 0) {
            --skip;
        }
        const bool faulted = mix(n);
        deliver(n);
        const Nanos spent = clock_->now() - t0;
        report.add_block_us(spent.count() > 0 ? static_cast<uint64_t>(spent.count()) / 1000 : 0);
        ++report.blocks;
        pos += n;
        if (faulted) {
            control_.pause();
            // The block that reported the fault has already gone to the sink and is included in
            // this count.
            return Err(fmt::format("il motore si e' guastato dopo {} frame del render offline", pos));
        }
    }
    control_.pause();

    const StatsSnapshot after = control_.stats();
    report.xruns = growth(before.xrun_total, after.xrun_total);
    report.stalls = growth(before.stall_total, after.stall_total);
    report.frames = pos;
    report.elapsed = clock_->now() - began;
    report.faulted = control_.faulted();

    // A last check for gaps that the waits did not prevent. With waiting turned off, xruns and
    // stalls are only reported and do not fail the render.
    if (wait_for_readers) {
        if (report.xruns > 0 || report.stalls > 0)
            return Err(fmt::format("render offline {}..{}: {} blocchi di lane letti a ring vuoto (xrun) e {} in "
                                   "attesa di un conform: l'uscita avrebbe dei buchi",
                                   start, end, report.xruns, report.stalls));
        if (auto r = check_lanes(control_.lane_states()); !r) return Err(r.error());
    }
    return report;
}

Result<OfflineReport, std::string> OfflineRenderer::render_range(int64_t start, int64_t end, size_t block,
                                                                 const MixSink& sink) {
    // The spans point into the renderer's own buffers and hold this block only until the next mix;
    // a sink that keeps the samples must copy them.
    const Deliver deliver = [&](size_t n) {
        sink(std::span<const float>(mix_left_.data(), n), std::span<const float>(mix_right_.data(), n));
    };
    return run(start, end, block, kMixLatency, deliver);
}

Result<OfflineReport, std::string> OfflineRenderer::render_stems(int64_t start, int64_t end, size_t block,
                                                                 const StemSink& sink) {
    core_.enable_stem_capture();
    const Deliver deliver = [&](size_t n) {
        for (const auto& [lane_id, slot] : core_.captured()) {
            const auto [l, r] = core_.stem_at(slot, n);
            sink(lane_id, l, r);
        }
    };
    // Errors come back as a value, so the line that turns capture off is reached after a failed
    // run too.
    auto result = run(start, end, block, kStemLatency, deliver);
    core_.disable_stem_capture();
    return result;
}

}  // namespace engine::offline
