/*
 * Runs a background thread that polls the engine at a fixed pace and passes JSON messages to a
 * sink. Each tick reads one clock value, updates the health byte through StaleWatch, collects the
 * anchor and waiting events into a ClockTick, and lets Publisher decide what to send; meters
 * follow as a separate message. Publisher, AnchorCadence and StaleWatch hold plain state used by
 * that one thread, while Health and PublisherStop are shared with others through atomics and a
 * mutex. PublisherHandle owns the thread and signals the stop before joining, either without limit
 * or through join_within().
 */
#include "engine/host/publisher.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "engine/host/messages.h"

namespace engine::host {

bool AnchorCadence::decide(uint64_t now, const std::optional<AnchorView>& anchor, uint32_t timing_epoch) {
    if (!anchor) return false;
    const std::optional<uint64_t> earlier = last_host_;
    // Updated for every anchor, published or not, so the jump test compares neighbouring calls
    // rather than the last publish.
    last_host_ = anchor->host_ns;
    // The first anchor is sent because published_ is still false. A host time going from 1000 ms
    // to 1150 ms is a jump, to 1050 ms is not; a backward step does not count, and testing for it
    // first keeps the unsigned subtraction from wrapping.
    bool publish = timing_epoch != timing_epoch_ || !published_ || rate_epoch_ != anchor->rate_epoch ||
                   reference_ != anchor->position ||
                   (earlier && anchor->host_ns > *earlier && anchor->host_ns - *earlier > kJumpNs);
    if (!publish) {
        // The heartbeat needs a rolling clock and an anchor newer than the last one sent, so a
        // stopped clock or a repeated seq stays quiet.
        if (anchor->rate != 1 || seq_ == anchor->seq) return false;
        if (now < published_at_ || now - published_at_ < kHeartbeatNs) return false;
        publish = true;
    }
    // Reached only when publishing, so later calls compare against what was last sent.
    published_ = true;
    published_at_ = now;
    reference_ = anchor->position;
    rate_epoch_ = anchor->rate_epoch;
    seq_ = anchor->seq;
    timing_epoch_ = timing_epoch;
    return true;
}

uint8_t StaleWatch::step(Health& h, bool playing, uint64_t now, uint64_t output_underruns) {
    uint8_t state = h.state.load(std::memory_order_acquire);
    if (state > kFaulted) state = kOk;
    // The first call has no earlier count and reports no dropout. The count is stored even while
    // not playing, so growth during a pause is not blamed on the next start.
    const bool dropout = underruns_seen_ && output_underruns != *underruns_seen_;
    underruns_seen_ = output_underruns;
    bool stale = false;
    if (playing) {
        // Zero means "not playing", so a clock reading of 0 is stored as 1.
        if (playing_since_ == 0) playing_since_ = std::max<uint64_t>(now, 1);
        if (dropout) underrun_at_ = std::max<uint64_t>(now, 1);
        const uint64_t last = h.last_anchor_ns.load(std::memory_order_acquire);
        const uint64_t since = last != 0 ? last : playing_since_;
        // With the last anchor at 5.0 s, the age test holds just after 6.0 s, not at it; a dropout
        // seen at 5.0 s holds through 6.0 s. The order checks keep the subtractions from wrapping
        // if a stored time lies ahead of `now`.
        stale = (now > since && now - since > kStaleNs) ||
                (underrun_at_ != 0 && now >= underrun_at_ && now - underrun_at_ <= kStaleNs);
    } else {
        playing_since_ = 0;
        underrun_at_ = 0;
    }
    // Changes go through move_state with the expected old value instead of a plain store, so a
    // fault set meanwhile by another thread is not overwritten.
    const bool moved = (state == kOk && stale && h.move_state(kOk, kStale)) ||
                       (state == kStale && !stale && h.move_state(kStale, kOk));
    if (!moved && state != kOk && state != kStale) return state;
    // A compare-and-swap that lost to another writer (a fault) reports what it found.
    const uint8_t after = h.state.load(std::memory_order_acquire);
    return after > kFaulted ? static_cast<uint8_t>(kOk) : after;
}

std::vector<std::string> Publisher::tick_clock(const ClockTick& t, bool* anchor_sent) {
    std::vector<std::string> out;
    std::optional<AnchorView> view;
    if (t.anchor)
        view = AnchorView{t.anchor->position, t.anchor_host_ns, t.anchor->rate_epoch, t.anchor->seq,
                          static_cast<uint8_t>(t.anchor->running ? 1 : 0)};
    const bool anchor = cadence_.decide(t.now, view, t.timing_epoch);
    // decide() returns false without an anchor, so the dereference is valid here. The anchor has
    // to be the first message, because run_publisher() takes index 0 for it.
    if (anchor) out.push_back(anchor_message(*t.anchor, t.anchor_host_ns, t.latency_ns));
    if (anchor_sent) *anchor_sent = anchor;
    if (t.faulted && !panic_reported_) {
        panic_reported_ = true;
        out.push_back(error_message("render-panic",
                                    "the render thread panicked: the engine stays down until the app restarts", true));
    }
    // No health byte equals 4, so the comparison below must differ and the current health is sent
    // again.
    if (t.resync) last_health_ = 4;
    if (t.health != last_health_) {
        last_health_ = t.health;
        out.push_back(health_message(t.health));
    }
    auto events = group_events(t.events);
    out.insert(out.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    return out;
}

bool Publisher::tick_meters(const LaneMeter& master, std::span<const std::pair<uint32_t, LaneMeter>> lanes,
                            const meter::MeterSnapshot* spectra, uint64_t now, bool force, std::string& out) {
    // Plain float comparisons: a NaN always counts as a change.
    bool changed = !(master == prev_master_) || lanes.size() != prev_lanes_.size();
    // Compares by position, so the same lanes in another order count as a change. The sizes are
    // known to match once this loop runs.
    for (size_t i = 0; !changed && i < lanes.size(); ++i)
        changed = lanes[i].first != prev_lanes_[i].first || !(lanes[i].second == prev_lanes_[i].second);
    // Taken as 0 if the clock reads earlier than the last send, which avoids an unsigned wrap.
    const uint64_t since = now > meters_at_ ? now - meters_at_ : 0;
    // The spectra play no part in this decision; new bands alone do not make a message due.
    if (!changed && meters_sent_ && !force && since < kMetersIdleNs) return false;
    prev_master_ = master;
    // A copy is needed because the caller refills the buffer behind `lanes` on its next tick.
    prev_lanes_.assign(lanes.begin(), lanes.end());
    meters_sent_ = true;
    meters_at_ = now;
    // Advances only when a message is written, so the numbers sent are consecutive and start at 1.
    ++meters_seq_;
    MetersInput m;
    m.seq = meters_seq_;
    m.lanes = lanes;
    m.master = master;
    if (spectra) {
        m.fft_seq = spectra->fft_seq;
        m.bands = &spectra->master_spectrum;
        if (spectra->focus) m.focus.emplace(static_cast<uint32_t>(spectra->focus->first), spectra->focus->second);
    }
    write_meters(out, m);
    return true;
}

void PublisherStop::stop() {
    {
        // Setting the flag under the mutex closes the gap between a sleeper's check and its wait,
        // where the notification could otherwise be lost.
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    cv_.notify_all();
}

bool PublisherStop::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

bool PublisherStop::sleep_until(const clock::Clock& clock, clock::Nanos deadline) {
    // On the system clock one wait to the deadline; on any other clock (a test's manual one)
    // a look every millisecond.
    const bool system = &clock == &clock::system_clock();
    std::unique_lock lock(mutex_);
    // The loop absorbs spurious wake-ups. The flag is tested before the deadline, so a stop wins
    // even when the deadline has passed.
    for (;;) {
        if (stopped_) return true;
        const auto now = clock.now();
        if (now >= deadline) return false;
        cv_.wait_for(lock, system ? deadline - now : clock::Nanos(std::chrono::milliseconds(1)));
    }
}

namespace {

constexpr auto kTick = std::chrono::milliseconds(50);

void run_publisher(const PublisherInput& in, PublisherStop& stop) {
    Health& h = *in.health;
    const clock::Clock& clk = h.clock;
    auto events = in.control.events();
    Publisher p;
    StaleWatch stale;
    std::vector<EngineEvent> batch;
    std::vector<std::pair<uint32_t, LaneMeter>> lanes;
    // The crowd bed sorts after the lane ids, so the capacity takes one more.
    const size_t lane_cap = in.lane_capacity + 1;
    // The fill loop below breaks at lane_cap, so this buffer is not reallocated while the thread
    // runs.
    lanes.reserve(lane_cap);
    std::string meters;
    meter::MeterSnapshot spectra;
    auto deadline = clk.now();
    while (!stop.stopped()) {
        const uint64_t now = h.now_ns();
        const TransportState transport = in.control.state();
        const bool faulted = in.control.faulted();
        // Stored before the health step so that the fault and its health message go out in the
        // same tick.
        if (faulted) h.state.store(kFaulted, std::memory_order_release);
        const uint8_t health = stale.step(h, transport == TransportState::Playing, now, in.control.output_underruns());

        ClockTick t;
        t.anchor = in.control.positioned_anchor();
        if (t.anchor) t.anchor_host_ns = clock::ticks_to_ns(t.anchor->host_ticks, in.numer, in.denom);
        batch.clear();
        for (;;) {
            std::optional<EngineEvent> e;
            // A zero timeout drains what is waiting without blocking; any status other than Item
            // ends the drain.
            if (events.receive_for(std::chrono::nanoseconds(0), e) != Channel<EngineEvent>::Status::Item) break;
            batch.push_back(std::move(*e));
        }
        // A view of `batch`, which must stay unchanged until tick_clock() has returned.
        t.events = batch;
        t.now = now;
        t.timing_epoch = h.timing_epoch.load(std::memory_order_acquire);
        t.latency_ns = h.latency_ns.load(std::memory_order_acquire);
        // The exchange takes the request and clears it in one step, so a request arriving just
        // afterwards is kept for the next tick.
        t.resync = h.resync.exchange(false, std::memory_order_acq_rel);
        t.faulted = faulted;
        t.health = health;
        bool anchor_sent = false;
        const auto messages = p.tick_clock(t, &anchor_sent);
        for (size_t i = 0; i < messages.size(); ++i) {
            (void)in.sink(messages[i]);
            // Recorded after the sink call, whatever it returned. StaleWatch reads 0 as "no anchor
            // sent", hence the minimum of 1.
            if (i == 0 && anchor_sent) h.last_anchor_ns.store(std::max<uint64_t>(now, 1), std::memory_order_release);
        }

        const LaneMeter master = in.control.master_meter();
        lanes.clear();
        for (const auto& l : in.control.lane_states()) {
            if (lanes.size() >= lane_cap) break;
            if (auto m = in.control.lane_meter(l.lane_id)) lanes.emplace_back(l.lane_id, *m);
        }
        if (in.frame) spectra = in.frame->read();
        if (p.tick_meters(master, lanes, in.frame ? &spectra : nullptr, now, transport == TransportState::Playing,
                          meters))
            (void)in.sink(meters);
        // Counted after the sink calls, so whoever sees the new value knows this tick's messages
        // have been handed over.
        stop.ticks.fetch_add(1, std::memory_order_acq_rel);

        // Late ticks are not made up.
        deadline += kTick;
        // A tick that ends in time keeps the fixed 50 ms grid. If the next deadline was 150 ms and
        // the work ended at 170 ms, it moves to 220 ms.
        if (deadline <= clk.now()) deadline = clk.now() + kTick;
        if (stop.sleep_until(clk, deadline)) break;
    }
}

}  // namespace

PublisherHandle spawn_publisher(PublisherInput in) {
    auto stop = std::make_shared<PublisherStop>();
    std::thread t;
    try {
        // The thread owns the input and shares the stop signal, so neither depends on the handle's
        // lifetime. If the thread cannot start, `t` stays empty and running() is false.
        t = std::thread([in = std::move(in), stop] {
            // Linux limits a thread name to 15 characters plus the terminator, hence the shortened
            // form.
            pthread_setname_np(pthread_self(), "quarn-engine-pu");  // "quarn-engine-publisher"
            try {
                run_publisher(in, *stop);
            } catch (...) {
                // An abnormal end: the callers ignore it.
            }
        });
    } catch (const std::system_error&) {
    }
    return PublisherHandle(std::move(stop), std::move(t));
}

// The signal has to come before the join, or the join would wait on a loop that has no reason to
// end. A second call, or one on a moved-from handle, does nothing.
void PublisherHandle::halt() {
    if (stop_) stop_->stop();
    if (thread_.joinable()) thread_.join();
}

bool PublisherHandle::halt_within(std::chrono::nanoseconds limit) {
    if (stop_) stop_->stop();
    if (!thread_.joinable()) return true;
    // Moving the thread out leaves the handle empty, so the destructor does not block on it even
    // after a time-out.
    return join_within(std::move(thread_), limit);
}

bool join_within(std::thread t, std::chrono::nanoseconds limit) {
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared ownership, because after a time-out the helper still uses this state when the
    // function has returned.
    auto done = std::make_shared<Done>();
    // Held outside the lambda so that the catch block below can still reach the thread if the
    // helper fails to start.
    auto target = std::make_shared<std::thread>(std::move(t));
    std::thread joiner;
    try {
        joiner = std::thread([target, done] {
            pthread_setname_np(pthread_self(), "quarn-engine-pu");  // "quarn-engine-publisher-join"
            try {
                if (target->joinable()) target->join();
            } catch (...) {
            }
            std::lock_guard lock(done->m);
            done->done = true;
            done->cv.notify_all();
        });
    } catch (const std::system_error&) {
        // Destroying a std::thread that is still joinable would terminate the process.
        if (target->joinable()) target->detach();
        return false;
    }
    joiner.detach();
    std::unique_lock lock(done->m);
    // The predicate covers a join that finished before this wait began, and on time-out its last
    // value is the result.
    return done->cv.wait_for(lock, limit, [&] { return done->done; });
}

}  // namespace engine::host
