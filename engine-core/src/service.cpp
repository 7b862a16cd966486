// The engine's service thread: locates, scrub grains, the lane watch, latency measures, the
// pause watchdog, and the freeing of replaced snapshots and retired lane groups once the render
// thread can no longer use them.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "control.h"
#include "engine/log.h"

namespace engine {
namespace {

using clock::Nanos;
using std::chrono::milliseconds;

// Lanes whose reader has done its part of a locate: a ready ring with enough data, or a
// status that says none will come soon.
bool settled(const LaneSlot& slot) {
    // A locate clears `ready` before it moves the ring, so what was buffered for the old position
    // is not counted here.
    if (!slot.ring.ready.load(std::memory_order_acquire)) return false;
    // buffered() is capped at the ring's capacity, so a ring smaller than Io::kPrefill could
    // settle only through its status.
    if (slot.ring.buffered() >= Io::kPrefill) return true;
    const LaneStatus s = slot.load_status().status;
    return is_error(s) || s == LaneStatus::Growing;
}

// Stricter than settled(): a lane in error or still growing can end the wait of a locate, yet it
// is not counted here as having data until the prefill is there.
bool filled(const LaneSlot& slot) {
    return slot.ring.ready.load(std::memory_order_acquire) && slot.ring.buffered() >= Io::kPrefill;
}

// Runs commands and periodic upkeep in one loop, so its own fields need no lock; what it shares
// with the control side is reached through ControlInner, under state_mutex or as atomics. The
// engine is held weakly, so this object does not keep it alive between passes.
class Service {
public:
    Service(std::weak_ptr<ControlInner> engine, HandoffWriter<GrainBuffer> grains)
        : engine_(std::move(engine)), grains_(std::move(grains)) {
        // A strong reference of its own, because the exit path of run() asks in_use() even after
        // the engine is gone. If the engine is gone already here, cell_ stays null, but then run()
        // returns before using it.
        if (const auto in = engine_.lock()) cell_ = in->snapshot;
    }

    void run(Channel<SvcCmd>::Receiver& commands);

private:
    const clock::Clock& clk(const ControlInner& in) const { return *in.config.clock; }
    void locate(ControlInner& in, svc::Locate& cmd);
    void scrub(ControlInner& in, int64_t p);
    void lane_watch(ControlInner& in);
    void sweep(ControlInner& in, bool quiet);
    void measure(ControlInner& in);

    std::weak_ptr<ControlInner> engine_;
    std::shared_ptr<SnapshotCell> cell_;
    HandoffWriter<GrainBuffer> grains_;
    GrainBuffer grain_;
    uint64_t grain_count_ = 0;
    // Empty until a grain has been written, so the first scrub is not held back by the grain
    // interval.
    std::optional<Nanos> last_grain_;
    Reaper reaper_;
    // Kept in order of arrival: sweep() lets a snapshot that is still in use hold back the groups
    // parked after it.
    std::vector<Parked> pending_;
    std::map<uint32_t, LaneState> previous_;
    Nanos last_scan_{};
    // When the loop last saw the callback count change. The age of this mark stands for how long
    // the render side has been silent, both for sweep() and for the watchdog.
    Nanos marker_{};
    uint64_t marker_callbacks_ = 0;
};

// Stops the transport, moves the position and has the readers refill, then waits for data under
// one deadline before it reports and, if asked, starts playback. It blocks the service loop
// meanwhile, so upkeep and later commands wait for it.
void Service::locate(ControlInner& in, svc::Locate& cmd) {
    const Nanos t0 = clk(in).now();
    std::vector<OneShot<LocateOutcome>::Receiver> replies;
    PositionReference ref;
    int64_t p;
    uint64_t lanes;
    {
        std::lock_guard lock(in.state_mutex);
        Shared& sh = *in.shared;
        sh.state.store(static_cast<uint8_t>(TransportState::Located), std::memory_order_seq_cst);
        // Ends a fade in progress, which would otherwise leave the watchdog in run() something to
        // act on.
        sh.fade_remaining.store(0, std::memory_order_seq_cst);
        // Without a target the position stays where it is and the lanes are filled again from
        // there.
        if (cmd.target) sh.move_position(*cmd.target);
        p = sh.position.load(std::memory_order_acquire);
        ++in.state.locate_count;
        const auto snap = sh.position_snapshot();
        // An empty snapshot is taken as a broken single-writer rule. The exception leaves run()
        // and is logged by service().
        if (!snap) throw std::logic_error("il servizio \xC3\xA8 l'unico scrittore dell'origine");
        ref = snap->first;
        // The requests go out under the lock, so the groups, the lane count and the position
        // belong together. The replies are awaited after it is released, so that other users of
        // the state are not blocked until the deadline.
        for (Group& g : in.state.groups) replies.push_back(g.reader.locate(p));
        lanes = in.state.placed.size();
    }
    const Nanos deadline = clk(in).now() + in.config.locate_deadline;
    bool timed_out = false;
    for (const auto& r : replies) {
        // The minimum of 1 ms still applies once the deadline has passed, so a reply that is
        // already there can be collected. The wait can therefore overrun by about 1 ms for each
        // remaining group.
        const Nanos left = std::max<Nanos>(deadline - clk(in).now(), milliseconds(1));
        const std::optional<LocateOutcome> o = r.wait_for(left);
        if (!o || o->timed_out) timed_out = true;
    }
    // Three settled lanes are enough to go on: with 8 lanes it waits for 3, with 2 for both, and
    // with none the loop below ends on its first pass.
    const uint64_t wanted = std::min<uint64_t>(lanes, 3);
    uint64_t filled_count = 0;
    for (;;) {
        uint64_t ready = 0;
        filled_count = 0;
        {
            std::lock_guard lock(in.state_mutex);
            for (const Placed& pl : in.state.placed) {
                // Looked up again on each pass, since the lock is released in between and the
                // placement may change.
                const LaneSlot& slot = *(*in.state.groups[pl.group].slots())[pl.ring];
                ready += settled(slot);
                filled_count += filled(slot);
            }
        }
        const Nanos now = clk(in).now();
        // Tested after the count, so the lanes are counted at least once even if the replies used
        // up the whole deadline.
        if (ready >= wanted || now >= deadline) break;
        std::this_thread::sleep_for(std::min<Nanos>(deadline - now, milliseconds(1)));
    }
    LocateReport report;
    {
        std::lock_guard lock(in.state_mutex);
        for (const Placed& pl : in.state.placed) {
            const LaneSlot& slot = *(*in.state.groups[pl.group].slots())[pl.ring];
            // Lists whatever is not Ok, so a lane that is merely growing appears here although
            // settled() accepted it.
            if (slot.load_status().status != LaneStatus::Ok) report.starved.push_back(pl.lane_id);
        }
    }
    if (cmd.play) {
        Shared& sh = *in.shared;
        in.play_stamp_ns.store(in.stamp(), std::memory_order_seq_cst);
        // The count has to be taken before Playing is stored. measure() waits for it to differ
        // from transport_changes, and a change that came before the sample would be part of the
        // baseline and go unnoticed.
        in.play_transitions.store(sh.transport_changes.load(std::memory_order_acquire),
                                  std::memory_order_seq_cst);
        sh.state.store(static_cast<uint8_t>(TransportState::Playing), std::memory_order_seq_cst);
        // Lowered after the state is stored, so a thread that sees the count drop does not still
        // see the state from before Playing.
        in.resumes_pending.fetch_sub(1, std::memory_order_seq_cst);
    }
    report.position = ref;
    report.pos = p;
    report.lanes = lanes;
    // Comes from the last pass of the wait, which may stop at three settled lanes, so 3 of 8 does
    // not mean that the locate failed.
    report.ready_lanes = filled_count;
    report.took_ms =
        static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(clk(in).now() - t0).count());
    // Tells of missing or late reader replies only; a wait for lane data that ran into the
    // deadline shows in ready_lanes instead.
    report.timed_out = timed_out;
    cmd.reply.send(std::move(report));
}

// Moves the position on every call but builds a grain at most once per grain interval. The gains
// are worked out under the lock, then the readers' audio is awaited and mixed without it.
void Service::scrub(ControlInner& in, int64_t p) {
    {
        std::lock_guard lock(in.state_mutex);
        Shared& sh = *in.shared;
        sh.fade_remaining.store(0, std::memory_order_seq_cst);
        sh.state.store(static_cast<uint8_t>(TransportState::Scrubbing), std::memory_order_seq_cst);
        sh.move_position(p);
        ++in.state.locate_count;
    }
    if (last_grain_ && clk(in).now() - *last_grain_ < in.config.timings.grain_interval) return;
    struct Entry {
        size_t group, ring;
        float left, right;
        bool fold;
    };
    std::vector<Entry> plan;
    std::vector<OneShot<GrainReply>::Receiver> replies;
    {
        std::lock_guard lock(in.state_mutex);
        const ControlState& st = in.state;
        const bool bed_placed =
            std::any_of(st.placed.begin(), st.placed.end(), [](const Placed& pl) { return pl.bed; });
        // A solo on the bed counts only while a bed is placed; otherwise it would silence the
        // other lanes in favour of nothing.
        bool solo_active = st.master_last.bed_bus_solo && bed_placed;
        for (const Placed& pl : st.placed) {
            // A lane id beyond the writers has no parameters to read; its plan entry below keeps
            // zero gains and stays silent.
            if (!pl.bed && pl.lane_id < st.writers.size()) {
                const ChannelParams& c = st.writers[pl.lane_id].last();
                solo_active = solo_active || (c.enabled && c.solo);
            }
        }
        for (const Placed& pl : st.placed) {
            Entry e{pl.group, pl.ring, 0, 0, false};
            if (pl.bed) {
                // The playback rule for gains (clamped to -140..24 dB, NaN as unity).
                const float g = !solo_active || st.master_last.bed_bus_solo
                                    ? db_to_gain(st.master_last.bed_bus_gain_db)
                                    : 0.0f;
                e.left = e.right = g;
            } else if (pl.lane_id < st.writers.size()) {
                const ChannelParams& c = st.writers[pl.lane_id].last();
                const float g = c.enabled && !c.mute && (!solo_active || c.solo)
                                    ? db_to_gain(c.gain_db + c.trim_db)
                                    : 0.0f;
                // NaN is replaced first because std::clamp cannot order it; it counts as centre.
                const float pan = std::isnan(c.pan) ? 0.0f : std::clamp(c.pan, -1.0f, 1.0f);
                // Pan only lowers the opposite side. At 0.5 the left gets 0.5 * g and the right
                // min(1.5, 1) * g = g; at centre both keep the full g.
                e.left = std::min(1.0f - pan, 1.0f) * g;
                e.right = std::min(1.0f + pan, 1.0f) * g;
                e.fold = c.fold_mono;
            }
            plan.push_back(e);
        }
        // One request per group in group order, so the index of a reply is the group index stored
        // in the plan. Sent under the same lock as the plan, so both see the same groups.
        for (Group& g : in.state.groups) replies.push_back(g.reader.grain(p, GrainBuffer::kCapacity));
    }
    grain_.seq = ++grain_count_;
    grain_.frames = GrainBuffer::kCapacity;
    // The buffer is reused and the lanes are added into it, so the previous grain must be cleared
    // first.
    grain_.left.fill(0.0f);
    grain_.right.fill(0.0f);
    const Nanos deadline = clk(in).now() + in.config.timings.grain_deadline;
    for (size_t gi = 0; gi < replies.size(); ++gi) {
        const Nanos left = std::max<Nanos>(deadline - clk(in).now(), milliseconds(1));
        const std::optional<GrainReply> reply = replies[gi].wait_for(left);
        // A group that misses the deadline is left out, and the grain goes out with the others. If
        // none answers, a silent grain is written.
        if (!reply) continue;
        for (size_t k = 0; k < reply->lanes.size(); ++k) {
            const auto e = std::find_if(plan.begin(), plan.end(),
                                        [&](const Entry& x) { return x.group == gi && x.ring == k; });
            if (e == plan.end()) continue;
            const GrainLane& lane = reply->lanes[k];
            // The shortest of the four lengths bounds the reads and writes; past it this lane adds
            // nothing.
            const size_t n = std::min<size_t>(
                {reply->frames, GrainBuffer::kCapacity, lane.left.size(), lane.right.size()});
            for (size_t i = 0; i < n; ++i) {
                if (e->fold) {
                    const float m = (lane.left[i] + lane.right[i]) * kFoldGain;
                    grain_.left[i] += m * e->left;
                    grain_.right[i] += m * e->right;
                } else {
                    grain_.left[i] += lane.left[i] * e->left;
                    grain_.right[i] += lane.right[i] * e->right;
                }
            }
        }
    }
    grains_.write(grain_);
    in.shared->stats.grains.fetch_add(1, std::memory_order_relaxed);
    // Taken after the write, so the interval runs from the end of one grain, waiting included, to
    // the next request.
    last_grain_ = clk(in).now();
}

// Compares the lanes with the previous scan and reports the differences. The states are copied
// under the lock and the events sent after it is released, so emit() does not run with state_mutex
// held by this thread.
void Service::lane_watch(ControlInner& in) {
    std::vector<LaneState> states;
    {
        std::lock_guard lock(in.state_mutex);
        states = in.lane_states_locked();
    }
    std::vector<EngineEvent> events;
    auto lane_event = [](const LaneState& s) {
        event::Lane e{s.device_id, std::nullopt, s.status, s.avail_samples, s.lane_id, s.xruns};
        if (is_error(s.status)) e.error = status_text({s.status, s.io_errno});
        return e;
    };
    std::map<uint32_t, LaneState> now;
    for (const LaneState& s : states) {
        const auto r = previous_.find(s.lane_id);
        // A lane not in the last scan is reported in full; xruns it already has travel in that
        // event and raise no separate underrun.
        if (r == previous_.end()) {
            events.emplace_back(lane_event(s));
        } else {
            if (s.xruns != r->second.xruns) events.emplace_back(event::Underrun{s.lane_id, s.xruns});
            // The error number matters only between two scans that both found Io; any other change
            // of status is caught by the test below.
            const bool io_changed = s.status == LaneStatus::Io && r->second.status == LaneStatus::Io &&
                                    s.io_errno != r->second.io_errno;
            if (s.status != r->second.status || io_changed || s.avail_samples != r->second.avail_samples) {
                events.emplace_back(lane_event(s));
            }
        }
        now[s.lane_id] = s;
    }
    // Replacing the whole map forgets lanes that are gone. They raise no event here, and one that
    // comes back is reported as new.
    previous_ = std::move(now);
    for (const EngineEvent& e : events) in.emit(e);
}

// Frees the parked items that are no longer needed. With S1, G1, S2, G2 parked and only S2 in use,
// S1 and G1 go while S2 and G2 stay; with S1 in use both groups stay, but S2 can still go. When
// `quiet` is set, groups go regardless.
void Service::sweep(ControlInner& in, bool quiet) {
    bool blocked = false;
    std::vector<Parked> keep;
    for (Parked& item : pending_) {
        if (auto* snap = std::get_if<std::shared_ptr<const Loaded>>(&item)) {
            // Both tests are needed: the count shows that no other shared_ptr owns the snapshot,
            // while in_use() asks the cell about the bare pointer, which a count would not reveal.
            if (snap->use_count() == 1 && !in.snapshot->in_use(snap->get())) {
                snap->reset();
            } else {
                blocked = true;
                keep.push_back(std::move(item));
            }
        } else if (quiet || !blocked) {
            reaper_.reap(std::move(std::get<Group>(item)));
        } else {
            keep.push_back(std::move(item));
        }
    }
    pending_ = std::move(keep);
    // Groups handed to the reaper stay in the figure until it has finished with them.
    in.shared->stats.parked.store(pending_.size() + reaper_.in_flight(), std::memory_order_relaxed);
}

void Service::measure(ControlInner& in) {
    const uint64_t now = in.stamp();
    const uint64_t expiry =
        static_cast<uint64_t>(std::chrono::duration_cast<Nanos>(in.config.timings.stamp_expiry).count());
    // Zero means that no measure is pending, so clearing the stamp ends it and lets run() return
    // to its longer wait.
    if (const uint64_t stamp = in.play_stamp_ns.load(std::memory_order_acquire)) {
        if (in.shared->transport_changes.load(std::memory_order_acquire) != in.play_transitions.load()) {
            // The subtraction is unsigned, so a stamp not older than `now` gives 0 instead of
            // wrapping to a huge latency.
            in.shared->stats.last_play_latency_ns.store(now > stamp ? now - stamp : 0,
                                                        std::memory_order_relaxed);
            in.play_stamp_ns.store(0);
        } else if (now > stamp && now - stamp > expiry) {
            in.play_stamp_ns.store(0);
        }
    }
    if (const uint64_t stamp = in.param_stamp_ns.load(std::memory_order_acquire)) {
        // A parameter change counts as heard once the callback count has passed the one stored
        // with it. The time is that of this check, so the result is as coarse as the loop's wait.
        if (in.shared->stats.callbacks.load(std::memory_order_relaxed) > in.param_callbacks.load()) {
            in.shared->stats.last_param_latency_ns.store(now > stamp ? now - stamp : 0,
                                                         std::memory_order_relaxed);
            in.param_stamp_ns.store(0);
        } else if (now > stamp && now - stamp > expiry) {
            in.param_stamp_ns.store(0);
        }
    }
}

void Service::run(Channel<SvcCmd>::Receiver& commands) {
    {
        const auto in = engine_.lock();
        if (!in) return;
        // Set back by a second so that the first lane scan need not wait a full interval, or comes
        // at once if the interval is no longer than that.
        last_scan_ = clk(*in).now() - std::chrono::seconds(1);
        marker_ = clk(*in).now();
    }
    for (;;) {
        Nanos wait;
        {
            // The strong reference is not held across the wait.
            const auto in = engine_.lock();
            if (!in) break;
            const bool busy = in->play_stamp_ns.load() != 0 || in->param_stamp_ns.load() != 0;
            // The wait is shortened while a latency is being measured, because measure() runs once
            // per pass and its result includes the delay.
            wait = busy ? in->config.timings.service_busy_wait : in->config.timings.service_wait;
        }
        std::optional<SvcCmd> cmd;
        // A wait that ends without a command still goes on to the upkeep below.
        const Channel<SvcCmd>::Status status = commands.receive_for(wait, cmd);
        const auto in = engine_.lock();
        if (!in) break;
        if (status == Channel<SvcCmd>::Status::Closed) break;
        if (cmd) {
            if (std::holds_alternative<svc::Shutdown>(*cmd)) break;
            if (auto* l = std::get_if<svc::Locate>(&*cmd)) locate(*in, *l);
            if (auto* s = std::get_if<svc::Scrub>(&*cmd)) scrub(*in, s->position);
            if (auto* p = std::get_if<svc::Park>(&*cmd)) pending_.push_back(std::move(p->item));
        }
        // Read after the command, which may have taken long: callbacks that ran during a locate
        // then renew the mark and are not mistaken for silence.
        const Nanos now = clk(*in).now();
        const uint64_t callbacks = in->shared->stats.callbacks.load(std::memory_order_relaxed);
        if (callbacks != marker_callbacks_) {
            marker_callbacks_ = callbacks;
            marker_ = now;
        }
        sweep(*in, now - marker_ >= in->config.timings.quiet);
        if (now - last_scan_ >= in->config.timings.lane_scan) {
            lane_watch(*in);
            last_scan_ = now;
        }
        measure(*in);
        // A fade still open while callbacks have stopped would never be finished by them, so it is
        // closed here and the transport set to Located.
        if (in->shared->fade_remaining.load(std::memory_order_acquire) != 0 &&
            now - marker_ >= in->config.timings.watchdog) {
            in->shared->fade_remaining.store(0, std::memory_order_seq_cst);
            in->shared->state.store(static_cast<uint8_t>(TransportState::Located), std::memory_order_seq_cst);
        }
    }
    // Leaving: the last sweeps, then whatever is still pending is freed here.
    std::shared_ptr<ControlInner> in = engine_.lock();
    if (in) {
        const Nanos deadline = clk(*in).now() + in->config.timings.exit_drain;
        while (!pending_.empty() && clk(*in).now() < deadline) {
            // Passes `quiet` as true, so groups are reaped on the first sweep; the further rounds
            // serve snapshots still in use.
            sweep(*in, true);
            // Released during the sleep so that this thread does not keep the engine alive; if it
            // goes away meanwhile, the drain ends early.
            in.reset();
            std::this_thread::sleep_for(milliseconds(2));
            in = engine_.lock();
            if (!in) break;
        }
    }
    std::vector<Group> groups;
    for (Parked& item : pending_) {
        if (auto* g = std::get_if<Group>(&item)) {
            groups.push_back(std::move(*g));
        } else if (auto& snap = std::get<std::shared_ptr<const Loaded>>(item); snap && in) {
            // The render thread may still hold it: the control frees it once it does not.
            std::lock_guard lock(in->state_mutex);
            in->state.retired.push_back(std::move(snap));
        } else if (snap && cell_->in_use(snap.get())) {
            // The engine is gone but a render core may still play this snapshot: it is left
            // allocated rather than freed under it.
            new std::shared_ptr<const Loaded>(std::move(snap));
        }
    }
    pending_.clear();
    // Groups still pending are stopped together. The system clock is used because the engine, and
    // with it the configured clock, may be gone.
    stop_groups(groups, clock::system_clock().now());
    if (in) {
        std::lock_guard lock(in->service_exited_mutex);
        // Set last, so whoever reads it as true under the mutex knows that the remaining groups
        // have been through stop_groups().
        in->service_exited = true;
    }
}

}  // namespace

// Body of the service thread. Exceptions are caught and logged here, since one that escapes a
// thread's function ends the whole process.
void service(std::weak_ptr<ControlInner> engine, Channel<SvcCmd>::Receiver commands,
             HandoffWriter<GrainBuffer> grains) {
    Service s(std::move(engine), std::move(grains));
    try {
        s.run(commands);
    } catch (const std::exception& e) {
        log_line(fmt::format("[engine] servizio fermato: {}", e.what()));
    }
}

}  // namespace engine
