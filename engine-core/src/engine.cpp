/*
 * Assembles the engine and carries control calls to the render core, the service thread and the
 * lane readers. Parameters travel through handoff writers and transport changes through atomics in
 * Shared, while locates and scrubs are queued as commands for the service thread. Groups,
 * placements and writers sit behind state_mutex, and outside the destructor the functions ending
 * in _locked rely on the caller holding it. Shutdown waits for the service thread first, then
 * takes the groups out of the state and stops their readers against the same deadline.
 */
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "control.h"
#include "engine/log.h"
#include "engine/threads.h"

namespace engine {

ControlInner::~ControlInner() {
    // The last handle may be released anywhere, the service thread included: let it go.
    if (service_handle.joinable()) service_handle.detach();
    // The limit has already been reached, so the readers get just the 100 ms floor of
    // stop_groups().
    stop_groups(state.groups, clock::system_clock().now());
    // No lock is needed here: during destruction no other owner is left to touch the state.
    free_retired_locked();
}

// A subscriber whose send() returns false is dropped during the same walk that delivers the event,
// so the list needs no separate unsubscribe call.
void ControlInner::emit(const EngineEvent& e) {
    std::lock_guard lock(subscribers_mutex);
    std::erase_if(subscribers, [&](const Channel<EngineEvent>::Sender& s) { return !s.send(e); });
}

// Nanoseconds since `created`, at least 1: a clock reading equal to or behind `created` still
// gives 1, so a stamp is never zero.
uint64_t ControlInner::stamp() const {
    const auto ns = (config.clock->now() - created).count();
    return std::max<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(ns, 0)), 1);
}

// The fields are loaded one after another while the lane may be running, so they need not all
// belong to the same instant.
LaneState lane_state_of(const Placed& p, const LaneSlot& slot) {
    LaneState s;
    s.device_id = p.device_id;
    const StatusErr st = slot.load_status();
    s.status = st.status;
    s.io_errno = st.err;
    s.avail_samples = slot.blocked_at.load(std::memory_order_relaxed);
    s.read_position = slot.ring.read_position();
    s.buffered = slot.ring.buffered();
    s.lane_id = p.lane_id;
    s.xruns = slot.ring.xruns.load(std::memory_order_relaxed);
    s.stalls = slot.ring.stalls.load(std::memory_order_relaxed);
    s.ready = slot.ring.ready.load(std::memory_order_acquire);
    return s;
}

// Needs state_mutex: each placement holds indexes into the groups and their slots, which must not
// change during the walk.
std::vector<LaneState> ControlInner::lane_states_locked() const {
    std::vector<LaneState> out;
    for (const Placed& p : state.placed)
        out.push_back(lane_state_of(p, *(*state.groups[p.group].slots())[p.ring]));
    // Stable, so placements that share a lane id keep their order in `placed`.
    std::stable_sort(out.begin(), out.end(),
                     [](const LaneState& a, const LaneState& b) { return a.lane_id < b.lane_id; });
    return out;
}

// A retired entry goes when the list holds its last shared_ptr and the snapshot cell does not
// report it in use. Both tests are needed, as in_use() looks at a raw pointer that the reference
// count knows nothing of.
void ControlInner::free_retired_locked() {
    std::erase_if(state.retired, [&](const std::shared_ptr<const Loaded>& s) {
        return s.use_count() == 1 && !snapshot->in_use(s.get());
    });
}

// All readers are asked to stop before the first join, so they wind down in parallel and share one
// deadline instead of adding up their waits. The deadline is at least 100 ms away: a limit already
// past gives 100 ms, one two seconds ahead stays as it is.
void stop_groups(std::vector<Group>& groups, clock::Nanos limit) {
    for (Group& g : groups) g.reader.request_stop();
    const clock::Nanos deadline =
        std::max(limit, clock::system_clock().now() + std::chrono::milliseconds(100));
    for (Group& g : groups) g.reader.join_until(deadline);
    groups.clear();
}

void Reaper::reap(Group g) const {
    // Counted before the thread starts, so its decrement cannot come first. The key is copied
    // before the move because the name and the log line need it afterwards.
    in_flight_->fetch_add(1);
    const uint64_t key = g.key;
    auto job = std::make_shared<Group>(std::move(g));
    try {
        // The closure copies the shared pointer, so this function still owns the group if the
        // start throws. The handler then destroys the group on the calling thread and takes back
        // the count.
        threads::start(fmt::format("engine-reaper-{}", key), [job, in_flight = in_flight_]() mutable {
            job.reset();
            in_flight->fetch_sub(1);
        }).detach();
    } catch (const std::system_error& e) {
        log_line(fmt::format("[engine] becchino del volume {} non avviato: {}", key, e.code().message()));
        job.reset();
        in_flight_->fetch_sub(1);
    }
}

// At least one lane is made even when the config asks for none, and the DSP slots number one more
// than the lanes. The control handle is null until the last step, so nothing before that may go
// through engine.control.
Engine Engine::create(const EngineConfig& config) {
    const size_t lanes = std::max<size_t>(config.lanes, 1);
    auto shared = std::make_shared<Shared>(lanes + 1);
    auto cell = std::make_shared<SnapshotCell>(std::make_shared<Loaded>());
    std::vector<ParamsWriter> writers;
    std::vector<ParamsReader> readers;
    for (size_t i = 0; i < lanes; ++i) {
        auto [w, r] = make_handoff(ChannelParams{});
        writers.emplace_back(std::move(w));
        readers.push_back(std::move(r));
    }
    auto [mw, mr] = make_handoff(MasterParams{});
    auto [gw, gr] = make_handoff(GrainBuffer::silent());
    // Zero becomes 1 and larger values are cut to kMaxBlock, so the core gets a capacity of at
    // least one frame.
    const size_t block_cap =
        config.max_block_frames == 0 ? 1 : std::min<size_t>(config.max_block_frames, kMaxBlock);
    Engine engine{std::nullopt, EngineControl(nullptr)};
    engine.core.emplace(cell, shared, RenderCore::Channels{std::move(readers), std::move(mr), std::move(gr)},
                        lanes + 1, block_cap, config.timebase_numer, config.timebase_denom);
    auto [tx, rx] = Channel<SvcCmd>::make();
    auto inner = std::make_shared<ControlInner>(config, shared, cell, std::move(tx));
    ControlState& st = inner->state;
    st.writers = std::move(writers);
    // The test runs before the decrement, so the unsigned index does not wrap: with two lanes the
    // body sees 2, 1, 0 and slot 0 ends up at the back.
    for (size_t s = lanes + 1; s-- > 0;) st.free_dsp_slots.push_back(s);
    st.master.emplace(std::move(mw));
    st.lane_cap = lanes;
    try {
        // The thread holds a weak pointer, so it does not keep ControlInner alive by itself and
        // releasing the last handle can still run the destructor. The shared pointers around the
        // receiver and the writer keep the closure copyable, even if what they hold is not.
        inner->service_handle = threads::start(
            "engine-service", [weak = std::weak_ptr<ControlInner>(inner),
                               rx = std::make_shared<Channel<SvcCmd>::Receiver>(std::move(rx)),
                               gw = std::make_shared<HandoffWriter<GrainBuffer>>(std::move(gw))]() mutable {
                service(weak, std::move(*rx), std::move(*gw));
            });
    } catch (const std::system_error&) {
        // The engine works without a service thread.
    }
    engine.control = EngineControl(std::move(inner));
    return engine;
}

std::string EngineControl::generation() const {
    std::lock_guard lock(inner_->state_mutex);
    return inner_->state.generation;
}

// Meters are indexed by DSP slot, not by lane id, so the id is first looked up among the
// placements. A lane that is not placed gives nullopt.
std::optional<LaneMeter> EngineControl::lane_meter(uint32_t lane_id) const {
    std::lock_guard lock(inner_->state_mutex);
    for (const Placed& p : inner_->state.placed) {
        if (p.lane_id != lane_id) continue;
        if (p.dsp_slot >= inner_->shared->lane_meters.size()) return std::nullopt;
        return inner_->shared->lane_meters[p.dsp_slot].load();
    }
    return std::nullopt;
}

LaneMeter EngineControl::master_meter() const {
    return inner_->shared->master_meter.load();
}

void EngineControl::set_master(const MasterParams& m) const {
    std::lock_guard lock(inner_->state_mutex);
    ControlState& st = inner_->state;
    if (m == st.master_last) return;  // float comparison: a NaN always differs
    st.master_last = m;
    st.master->write(m);
    // The callback count is stored before the stamp, so a thread that acquires the new stamp also
    // sees a count at least as recent.
    inner_->param_callbacks.store(inner_->shared->stats.callbacks.load(), std::memory_order_seq_cst);
    inner_->param_stamp_ns.store(inner_->stamp(), std::memory_order_seq_cst);
}

// Here the lane id indexes the writers directly, so a channel can be set while nothing is placed
// on it.
void EngineControl::set_channel(uint32_t lane_id, const ChannelParams& p) const {
    {
        std::lock_guard lock(inner_->state_mutex);
        ControlState& st = inner_->state;
        if (lane_id < st.writers.size()) {
            // The count and stamp move only when write() returns true.
            if (st.writers[lane_id].write(p)) {
                inner_->param_callbacks.store(inner_->shared->stats.callbacks.load(),
                                              std::memory_order_seq_cst);
                inner_->param_stamp_ns.store(inner_->stamp(), std::memory_order_seq_cst);
            }
            return;
        }
    }
    // Sent after the inner scope has released state_mutex, so subscribers_mutex is not taken while
    // the state is locked.
    inner_->emit(event::Error{"lane-id", fmt::format("nessun canale {}", lane_id), false});
}

std::vector<LaneState> EngineControl::lane_states() const {
    std::lock_guard lock(inner_->state_mutex);
    return inner_->lane_states_locked();
}

void EngineControl::hint_refill() const {
    std::lock_guard lock(inner_->state_mutex);
    for (Group& g : inner_->state.groups)
        if (g.reader.running()) g.reader.refill();
}

void EngineControl::set_meter_focus(std::optional<int32_t> lane_id) const {
    inner_->shared->focus_request.store(lane_id.value_or(-2), std::memory_order_seq_cst);
}

TransportState EngineControl::state() const {
    return inner_->shared->transport();
}

int64_t EngineControl::position() const {
    return inner_->shared->position.load(std::memory_order_acquire);
}

void EngineControl::stop_at(std::optional<int64_t> position) const {
    inner_->shared->stop_at.store(position.value_or(Shared::kNoStop), std::memory_order_seq_cst);
}

bool EngineControl::faulted() const {
    return inner_->shared->faulted.load(std::memory_order_acquire);
}

StatsSnapshot EngineControl::stats() const {
    return inner_->shared->stats.snapshot();
}

uint64_t EngineControl::output_underruns() const {
    return inner_->shared->output_underruns.load(std::memory_order_relaxed);
}

// The receiver gets the events emitted after it is registered; earlier ones are not replayed.
Channel<EngineEvent>::Receiver EngineControl::events() const {
    auto [tx, rx] = Channel<EngineEvent>::make();
    std::lock_guard lock(inner_->subscribers_mutex);
    inner_->subscribers.push_back(std::move(tx));
    // The move is explicit because a structured binding is not moved implicitly on return.
    return std::move(rx);
}

namespace {

// Targets beyond the lane rings' read-word range (about 93 years) would desynchronise ring
// and transport; they are clamped to it.
int64_t clamp_target(int64_t p) {
    return std::clamp(p, -LaneRing::kMaxPosition, LaneRing::kMaxPosition);
}

void store_state(Shared& sh, TransportState s) {
    sh.state.store(static_cast<uint8_t>(s), std::memory_order_seq_cst);
}

}  // namespace

// Queues a move for the service thread, or applies it here when the send fails. The fallback
// leaves the transport Located even if `play` was set, so playback does not start from it.
LocateHandle EngineControl::post_locate(std::optional<int64_t> target, bool play) const {
    if (target) target = clamp_target(*target);
    auto [tx, rx] = OneShot<LocateReport>::make();
    // Raised before the send, so resume_pending() is already true when the service thread can see
    // the command. A failed send takes it back.
    if (play) inner_->resumes_pending.fetch_add(1, std::memory_order_seq_cst);
    if (inner_->commands.send(svc::Locate{target, std::move(tx), play})) return LocateHandle(std::move(rx));
    if (play) inner_->resumes_pending.fetch_sub(1, std::memory_order_seq_cst);
    // No service thread: apply the move here; the handle never reports.
    std::lock_guard lock(inner_->state_mutex);
    ++inner_->state.locate_count;
    store_state(*inner_->shared, TransportState::Located);
    if (target) inner_->shared->move_position(*target);
    return LocateHandle(std::move(rx));
}

// The transport is set to Located and a running fade dropped at once, before the queued locate is
// handled.
LocateHandle EngineControl::restore(bool play) const {
    store_state(*inner_->shared, TransportState::Located);
    inner_->shared->fade_remaining.store(0, std::memory_order_seq_cst);
    return post_locate(std::nullopt, play);
}

bool EngineControl::resume_pending() const {
    return inner_->resumes_pending.load(std::memory_order_seq_cst) != 0;
}

// From Playing it cancels a pause still fading out; from Located it starts directly. Other states
// first become Located and leave the start to a posted locate.
void EngineControl::play() const {
    Shared& sh = *inner_->shared;
    switch (sh.transport()) {
        case TransportState::Playing:
            sh.fade_remaining.store(0, std::memory_order_seq_cst);
            break;
        case TransportState::Located:
            // The stamp and transition count are stored before the state, so a thread that sees
            // Playing from this call can also see the values belonging to it.
            inner_->play_stamp_ns.store(inner_->stamp(), std::memory_order_seq_cst);
            inner_->play_transitions.store(sh.transport_changes.load(std::memory_order_acquire),
                                           std::memory_order_seq_cst);
            sh.fade_remaining.store(0, std::memory_order_seq_cst);
            store_state(sh, TransportState::Playing);
            break;
        default:
            store_state(sh, TransportState::Located);
            sh.fade_remaining.store(0, std::memory_order_seq_cst);
            post_locate(std::nullopt, true);
    }
}

void EngineControl::pause() const {
    Shared& sh = *inner_->shared;
    const TransportState s = sh.transport();
    if (s == TransportState::Playing) {
        // Arms the fade but leaves the state at Playing, which is why play() can undo a pause by
        // zeroing the counter. Scrubbing has no fade and goes straight to Located.
        sh.fade_remaining.store(kRampLength, std::memory_order_seq_cst);
    } else if (s == TransportState::Scrubbing) {
        store_state(sh, TransportState::Located);
    }
}

void EngineControl::scrub(int64_t position) const {
    inner_->commands.send(svc::Scrub{clamp_target(position)});
}

std::optional<SessionAnchor> EngineControl::session_anchor() const {
    return inner_->shared->session_anchor();
}

std::optional<PositionedAnchor> EngineControl::positioned_anchor() const {
    return inner_->shared->positioned_anchor();
}

std::optional<std::pair<PositionReference, int64_t>> EngineControl::position_snapshot() const {
    return inner_->shared->position_snapshot();
}

// The first call does the work; a later one returns at once, even if the first is still waiting.
void EngineControl::shutdown(std::chrono::nanoseconds limit) const {
    ControlInner& in = *inner_;
    {
        std::lock_guard lock(in.state_mutex);
        if (in.state.shut_down) return;
        in.state.shut_down = true;
        ++in.state.load_count;
    }
    in.commands.send(svc::Shutdown{});
    const clock::Nanos deadline = clock::system_clock().now() + limit;
    for (;;) {
        bool exited;
        {
            std::lock_guard lock(in.service_exited_mutex);
            exited = in.service_exited;
        }
        // Joining waits for the exit flag, so a service thread that is still busy cannot hold the
        // caller past the deadline. If time runs out, the handle stays in place and the destructor
        // detaches it.
        if (exited) {
            std::thread t;
            {
                std::lock_guard lock(in.service_handle_mutex);
                t = std::move(in.service_handle);
            }
            if (t.joinable()) t.join();
            break;
        }
        if (clock::system_clock().now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The groups leave the state under the lock and are stopped after it, within a deadline.
    std::vector<Group> groups;
    {
        std::lock_guard lock(in.state_mutex);
        // Placements index into the groups, so both are emptied under the same lock.
        in.state.placed.clear();
        groups = std::move(in.state.groups);
        in.state.groups.clear();
        store_state(*in.shared, TransportState::Stopped);
        in.shared->fade_remaining.store(0, std::memory_order_seq_cst);
        for (AtomicLaneMeter& m : in.shared->lane_meters) m.store({});
        in.shared->master_meter.store({});
        in.free_retired_locked();
    }
    // If the wait above used up a limit of, say, 50 ms, the readers still get the 100 ms floor.
    stop_groups(groups, deadline);
}

}  // namespace engine
