/*
 * Registers the engine's commands on the bus and writes the JSON they answer with. A handler reads
 * its arguments, obtains an EngineControl through require_control where it needs one, calls it and
 * replies with null, JSON or an error. Starting, reconfiguring and shutting down go through
 * on_main to the main loop. The handlers share one HostContext and one EngineState by reference;
 * the state holds the publisher, which the on_started hook starts and engine_shutdown stops. The
 * JSON writers append to a single string in a fixed key order, so calling them in another order
 * changes the text.
 */
#include "engine/host/commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/host/mixer_wire.h"
#include "engine/json/writer.h"
#include "native_host/on_main.h"
#include "shown/shown.h"
#include "video/stats.h"
#include "video/timeline.h"
#include "video/wake.h"

namespace engine::host {

using native_host::Args;
using native_host::Reply;
using native_host::Run;
namespace json = engine::json;

// Values past either bound are pinned to it rather than wrapped or rejected, so a reader cannot
// tell a clamped value from a real one at the limit.
int64_t safe_integer(int64_t v) { return std::clamp(v, -kMaxSafeInteger, kMaxSafeInteger); }

// The first word is the coarse health, the second its detail: kStale gives "degraded" and "stale".
// A state with no case here reads as "ok", so a new bad state needs its own case.
std::pair<const char*, const char*> health_words(uint8_t state) {
    switch (state) {
    case kReconfiguring: return {"degraded", "reconfiguring"};
    case kStale: return {"degraded", "stale"};
    case kFaulted: return {"faulted", "faulted"};
    default: return {"ok", "ok"};
    }
}

namespace {

const char* lane_state_word(LaneStatus s) {
    switch (s) {
    case LaneStatus::Ok: return "ready";
    case LaneStatus::Growing: return "growing";
    case LaneStatus::Starved: return "starved";
    case LaneStatus::Missing: return "missing";
    case LaneStatus::Permission: return "permission";
    case LaneStatus::Volume: return "volume";
    case LaneStatus::Failed: return "failed";
    case LaneStatus::Io: return "io";
    }
    // Reached by a value that matches no case. With no default in the switch, compilers can warn
    // when an enumerator is added and not handled.
    return "failed";
}

// `"key":` after a comma unless first.
void key(std::string& out, std::string_view k, bool first = false) {
    // The comma belongs to the key, not to the value before it. Passing first wrongly gives "{,"
    // or two members with no comma between them.
    if (!first) out += ',';
    json::write_string(out, k);
    out += ':';
}

// An empty list gives [], and the ids 3 and 7 give [3,7]; the order of the vector is kept.
void write_ids(std::string& out, const std::vector<uint32_t>& ids) {
    out += '[';
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        json::write_u64(out, ids[i]);
    }
    out += ']';
}

void write_lanes(std::string& out, const std::vector<LaneState>& lanes) {
    out += '[';
    for (size_t i = 0; i < lanes.size(); ++i) {
        if (i) out += ',';
        write_lane(out, lanes[i]);
    }
    out += ']';
}

// Writes three members without braces, the first with no comma, so it must be called straight
// after the opening brace of the caller's object.
void write_reference(std::string& out, const PositionReference& p) {
    key(out, "position_kind", true);
    json::write_string(out, p.position_kind == PositionKind::Audible ? "audible" : "editorial");
    key(out, "position_epoch");
    json::write_u64(out, p.position_epoch);
    key(out, "position_floor_samples");
    // The key is written even without a floor: null says there is none, which differs from a floor
    // of 0.
    if (p.position_floor_samples)
        json::write_i64(out, *p.position_floor_samples);
    else
        out += "null";
}

}  // namespace

// Writes one complete object, so it can stand as an array element; the caller puts the commas
// between lanes.
void write_lane(std::string& out, const LaneState& l) {
    out += '{';
    key(out, "lane_id", true);
    json::write_u64(out, l.lane_id);
    key(out, "device_id");
    json::write_string(out, l.device_id);
    key(out, "state");
    json::write_string(out, lane_state_word(l.status));
    key(out, "avail_samples");
    json::write_i64(out, safe_integer(l.avail_samples));
    key(out, "xruns");
    json::write_u64(out, l.xruns);
    key(out, "error");
    // The errno has meaning only for Io, and goes out as a string: 5 becomes "5". The other states
    // write null, so the key is present either way.
    if (l.status == LaneStatus::Io)
        json::write_string(out, std::to_string(l.io_errno));
    else
        out += "null";
    out += '}';
}

// Works with or without a running engine: the same keys come out in the same order, with resting
// values where there is no control. The figures are read one after another while the engine may be
// running, so they need not belong to a single instant.
std::string snapshot_wire(HostContext& ctx) {
    const uint8_t state = ctx.health.state.load(std::memory_order_acquire);
    const auto device = ctx.audio.default_output_device();
    std::string out = "{";
    key(out, "transport", true);
    // The copy is held for the whole block, so the transport, position, generation and lanes come
    // from the same control even if the context's one is replaced meanwhile.
    if (auto c = ctx.control.copy()) {
        json::write_string(out, wire_name(c->state()));
        key(out, "pos_samples");
        json::write_i64(out, safe_integer(c->position()));
        key(out, "generation");
        json::write_string(out, c->generation());
        key(out, "lanes");
        write_lanes(out, c->lane_states());
    } else {
        // Carries on after the "transport": key already written, so the literal begins with that
        // key's value and then supplies the three members the other branch writes.
        out += R"("stopped","pos_samples":0,"generation":"","lanes":[])";
    }
    key(out, "latency_ns");
    json::write_u64(out, ctx.health.latency_ns.load());
    uint32_t sr = 0, frames = 0;
    // Device 0 counts as no device; both figures then stay 0.
    if (device && *device != 0) {
        // The comparison with 0 also turns away NaN. A rate too large for 32 bits is pinned to the
        // maximum, because converting an out-of-range double to an integer is undefined; a
        // fraction is cut, so 44100.5 gives 44100.
        if (auto r = ctx.audio.nominal_sample_rate(*device); r && *r > 0)
            sr = *r >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(*r);
        frames = ctx.audio.buffer_frame_size(*device).value_or(0);
    }
    key(out, "device_sr");
    json::write_u64(out, sr);
    key(out, "buffer_frames");
    json::write_u64(out, frames);
    const auto [health, detail] = health_words(state);
    key(out, "health");
    json::write_string(out, health);
    key(out, "health_detail");
    json::write_string(out, detail);
    out += '}';
    return out;
}

// The position reference has to come first, since write_reference opens the member list without a
// comma.
std::string locate_report_wire(const LocateReport& r) {
    std::string out = "{";
    write_reference(out, r.position);
    key(out, "pos");
    json::write_i64(out, safe_integer(r.pos));
    key(out, "lanes");
    json::write_u64(out, r.lanes);
    key(out, "ready_lanes");
    json::write_u64(out, r.ready_lanes);
    key(out, "starved");
    write_ids(out, r.starved);
    key(out, "took_ms");
    json::write_u64(out, r.took_ms);
    key(out, "timed_out");
    out += r.timed_out ? "true" : "false";
    out += '}';
    return out;
}

std::string load_report_wire(const LoadReport& r) {
    std::string out = "{";
    key(out, "generation", true);
    json::write_string(out, r.generation);
    key(out, "lanes");
    write_lanes(out, r.lanes);
    key(out, "swapped");
    write_ids(out, r.swapped);
    key(out, "reopened");
    write_ids(out, r.reopened);
    key(out, "timed_out");
    out += r.timed_out ? "true" : "false";
    out += '}';
    return out;
}

// The histogram is a bare array, so a bucket is known only by its index; changing the bucket order
// changes the meaning for readers.
std::string stats_wire(const StatsSnapshot& s) {
    std::string out = "{";
    auto u64 = [&](std::string_view k, uint64_t v, bool first = false) {
        key(out, k, first);
        json::write_u64(out, v);
    };
    u64("callbacks", s.callbacks, true);
    u64("xrun_total", s.xrun_total);
    u64("stall_total", s.stall_total);
    u64("max_frames", s.max_frames);
    key(out, "interval_hist");
    out += '[';
    for (size_t i = 0; i < s.interval_hist.size(); ++i) {
        if (i) out += ',';
        json::write_u64(out, s.interval_hist[i]);
    }
    out += ']';
    u64("last_play_latency_ns", s.last_play_latency_ns);
    u64("last_param_latency_ns", s.last_param_latency_ns);
    u64("nudges", s.nudges);
    u64("seeks_in_render", s.seeks_in_render);
    u64("grains", s.grains);
    u64("realigns", s.realigns);
    u64("nonfinite", s.nonfinite);
    u64("parked", s.parked);
    out += '}';
    return out;
}

// Records the focus role and time of a user gesture, then wakes the render loop. The tick count is
// raised to at least 1, so a stamp is never stored as 0. The wake comes after both stores; waking
// first could let the loop run before the stamp is made.
void stamp_gesture(const HostContext& ctx) {
    video::stats::GESTURE_ROLE.store(video::stats::FOCUS_ROLE.load(std::memory_order_relaxed),
                                     std::memory_order_relaxed);
    video::stats::GESTURE_TICKS.store(std::max<uint64_t>(ctx.host_clock.ticks(), 1), std::memory_order_relaxed);
    video::render_loop::wake();
}

namespace {

// The timeline loaded into the engine, then handed to the video wall (logged only).
Reply load_audio_video(const EngineControl& control, const std::string& text) {
    // The engine decides the reply. If it refuses the timeline, the video side never sees the
    // text; if only the video side refuses, the caller still gets the engine's report and the
    // refusal goes to stderr.
    auto report = control.load_timeline_timed(text);
    if (!report) return Reply::error(report.error().message);
    std::string wire = load_report_wire(*report);
    auto adopted = video::timeline::adopt_json(text);
    // Two variants are nested: the outer one holds an error text or an outcome, the inner one
    // tells a kept previous timeline from an adopted one.
    if (auto* err = std::get_if<std::string>(&adopted)) {
        std::fprintf(stderr, "[video] timeline non adottata: %s\n", err->c_str());
    } else {
        const auto& outcome = std::get<video::timeline::AdoptOutcome>(adopted);
        if (auto* kept = std::get_if<video::timeline::KeptPrevious>(&outcome))
            std::fprintf(stderr, "[video] timeline %s: nessuna lane video, tengo le %zu precedenti\n",
                         shown::name(kept->generation).c_str(), kept->kept);
        else {
            const auto& a = std::get<video::timeline::Adopted>(outcome);
            std::fprintf(stderr, "[video] timeline %s: %zu lane video\n", shown::name(a.generation).c_str(), a.lanes);
        }
    }
    return Reply::json(std::move(wire));
}

}  // namespace

// Does nothing while a publisher exists, so a new control is taken up only after a stop. The
// publisher is given a pointer to ctx.health, so the context must outlive it.
void EngineState::start_publisher(const EngineControl& control, HostContext& ctx) {
    std::lock_guard lock(publisher_mutex_);
    if (publisher_) return;
    // The meter frame, clock ratio, lane count and sink are read once here; a meter frame not yet
    // set is passed as null.
    PublisherInput in{control, &ctx.health, ctx.meter_frame.copy().value_or(nullptr), ctx.host_clock.numer,
                      ctx.host_clock.denom, ctx.engine_config().lanes, sink()};
    publisher_.emplace(spawn_publisher(std::move(in)));
}

// Halting happens under the mutex, so a start from another thread waits and then finds no
// publisher. Calling it with none running is harmless.
void EngineState::stop_publisher() {
    std::lock_guard lock(publisher_mutex_);
    if (!publisher_) return;
    publisher_->halt();
    publisher_.reset();
}

// Returns whether the publisher ended within the limit, and true when there was none. It is
// dropped even on a timeout, so a second call returns true and does not show that the first one
// failed.
bool EngineState::stop_publisher_within(std::chrono::nanoseconds limit) {
    std::lock_guard lock(publisher_mutex_);
    if (!publisher_) return true;
    const bool ended = publisher_->halt_within(limit);
    publisher_.reset();
    return ended;
}

// The handlers and the on_started hook keep references to ctx and state, so both must live as long
// as the bus can run a command.
void register_engine_commands(native_host::CommandBus& bus, HostContext& ctx, EngineState& state) {
    ctx.on_started = [&ctx, &state](const EngineControl& control) { state.start_publisher(control, ctx); };
    // Fetches the control before f runs, so without one f never looks at its arguments. Handlers
    // that read arguments or stamp a gesture first are written out below instead of using this
    // wrapper.
    auto with_control = [&ctx](auto f) {
        return [&ctx, f](const Args& a) -> Reply {
            auto c = require_control(ctx);
            if (!c) return Reply::error(c.error());
            return f(a, *c);
        };
    };
    // Failure can come from on_main itself or from ensure_started inside it; both are logged and
    // answered with false, not with an error reply.
    bus.add("engine_available", Run::Inline, [&ctx](const Args&) {
        auto r = native_host::on_main(ctx.loop, [&ctx] { return ensure_started(ctx); }, ctx.clock);
        std::optional<std::string> failure;
        if (!r)
            failure = r.error();
        else if (!r->ok())
            failure = r->error();
        if (failure) {
            std::fprintf(stderr, "[engine] avvio fallito: %s\n", failure->c_str());
            return Reply::json("false");
        }
        return Reply::json(r->value() ? "true" : "false");
    });
    bus.add("engine_play", Run::Inline, [&ctx](const Args&) {
        // Stamped before the control is fetched, so the time require_control takes falls after the
        // gesture. The stamp stays even if the command then fails.
        stamp_gesture(ctx);
        auto c = require_control(ctx);
        if (!c) return Reply::error(c.error());
        c->play();
        return Reply::null();
    });
    bus.add("engine_pause", Run::Inline, with_control([](const Args&, const EngineControl& c) {
                c.pause();
                return Reply::null();
            }));
    bus.add("engine_seek", Run::Inline, [&ctx](const Args& a) {
        const int64_t samples = a.required<int64_t>("samples");
        stamp_gesture(ctx);
        auto c = require_control(ctx);
        if (!c) return Reply::error(c.error());
        (void)c->seek(samples);  // its report is not awaited
        return Reply::null();
    });
    bus.add("engine_scrub", Run::Inline, [&ctx](const Args& a) {
        const int64_t samples = a.required<int64_t>("samples");
        stamp_gesture(ctx);
        auto c = require_control(ctx);
        if (!c) return Reply::error(c.error());
        c->scrub(samples);
        return Reply::null();
    });
    // Runs as a task because it may wait up to a second for the locate report.
    bus.add("engine_locate", Run::Task, [&ctx](const Args& a) {
        const int64_t samples = a.required<int64_t>("samples");
        stamp_gesture(ctx);
        auto c = require_control(ctx);
        if (!c) return Reply::error(c.error());
        const auto start = ctx.clock.now();
        try {
            if (auto report = c->locate(samples).wait(std::chrono::seconds(1)))
                return Reply::json(locate_report_wire(*report));
            // The wait ran out, so a report is built from the current position. Reference and
            // position come from one snapshot and so belong together; if none can be had, the
            // reply is an error. Lane fields are left at their defaults.
            auto snap = c->position_snapshot();
            if (!snap) return Reply::error("locate position is being published");
            LocateReport r;
            r.position = snap->first;
            r.pos = snap->second;
            const auto elapsed = ctx.clock.now() - start;
            // Nanoseconds to whole milliseconds, rounded down: 1,000,900,000 gives 1000. The test
            // for a positive count keeps a negative one from becoming a huge unsigned number.
            r.took_ms = elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) / 1'000'000 : 0;
            r.timed_out = true;
            return Reply::json(locate_report_wire(r));
        } catch (const std::exception& e) {
            return Reply::error(std::string("locate interrupted: ") + e.what());
        }
    });
    bus.add("engine_stop_at", Run::Inline, with_control([](const Args& a, const EngineControl& c) {
                c.stop_at(a.optional<int64_t>("samples"));
                return Reply::null();
            }));
    bus.add("engine_set_meter_focus", Run::Inline, with_control([](const Args& a, const EngineControl& c) {
                // The bed's 4294967295 is the core's -1.
                auto lane = a.optional<uint32_t>("lane_id");
                // A missing lane_id stays nullopt and so differs from the bed's -1.
                c.set_meter_focus(lane ? std::optional<int32_t>(static_cast<int32_t>(*lane)) : std::nullopt);
                return Reply::null();
            }));
    bus.add("engine_set_channel", Run::Inline, [&ctx](const Args& a) {
        const uint32_t lane = a.required<uint32_t>("lane_id");
        const ChannelParams p = a.record("params", [](json::Reader& r) { return read_channel_params(r); });
        auto c = require_control(ctx);
        if (!c) return Reply::error(c.error());
        c->set_channel(lane, p);
        return Reply::null();
    });
    bus.add("engine_set_master", Run::Inline, [&ctx](const Args& a) {
        const MasterParams m = a.record("params", [](json::Reader& r) { return read_master_params(r); });
        auto c = require_control(ctx);
        if (!c) return Reply::error(c.error());
        c->set_master(m);
        return Reply::null();
    });
    // Needs no control, since snapshot_wire has a stopped form; asking for the state therefore
    // does not fail for want of an engine.
    bus.add("engine_state", Run::Inline, [&ctx](const Args&) { return Reply::json(snapshot_wire(ctx)); });
    bus.add("engine_stats", Run::Inline, with_control([](const Args&, const EngineControl& c) {
                return Reply::json(stats_wire(c.stats()));
            }));
    bus.add("engine_clock_probe", Run::Inline, [&ctx, &state](const Args&) {
        std::string out = "{\"host_ns\":";
        json::write_u64(out, ctx.host_clock.now_ns());
        out += ",\"seq\":";
        // fetch_add returns the old value, hence the added 1: with the counter at 4, the reply
        // says 5. Probes running at the same time get different numbers.
        json::write_u64(out, state.probe_seq.fetch_add(1) + 1);
        out += '}';
        return Reply::json(std::move(out));
    });
    bus.add("engine_subscribe", Run::Inline, [&ctx, &state](const Args& a) {
        state.set_channel(a.channel("channel"));
        ctx.health.timing_epoch.fetch_add(1, std::memory_order_acq_rel);
        // Raised last, with release order: a thread that reads the flag with acquire also sees the
        // new channel and the new timing epoch.
        ctx.health.resync.store(true, std::memory_order_release);
        return Reply::null();
    });
    bus.add("engine_set_low_latency", Run::Inline, [&ctx](const Args& a) {
        const bool enabled = a.required<bool>("enabled");
        const bool before = ctx.low_latency.load();
        if (before == enabled) return Reply::null();
        // Stored before reconfigure is called, so the new setting is already in the context when
        // that runs.
        ctx.low_latency.store(enabled);
        if (!has_host(ctx)) return Reply::null();  // taken at the next start
        auto r = native_host::on_main(ctx.loop, [&ctx] { return reconfigure(ctx, kConfigurationChange); }, ctx.clock);
        // Joins two kinds of failure: on_main's own error, and the optional text from reconfigure,
        // where no value means success.
        std::optional<std::string> error = r ? *r : std::optional<std::string>(r.error());
        if (!error) return Reply::null();
        // Put back so the flag matches the setting before the call. Otherwise a retry with the
        // same value would stop at the equality test above and report success.
        ctx.low_latency.store(before);
        return Reply::error(std::move(*error));
    });
    bus.add("engine_shutdown", Run::Inline, [&ctx, &state](const Args&) {
        // The publisher is halted and the channel cleared before the engine's own shutdown begins.
        state.stop_publisher();
        state.clear_channel();
        auto r = native_host::on_main(ctx.loop, [&ctx] {
            // Off the main thread the sequence is skipped and only logged; the reply is still
            // null, because the lambda returns true either way.
            if (ctx.loop.is_main_thread())
                shutdown_sequence(ctx);
            else
                std::fprintf(stderr, "[engine] shutdown fuori dal main thread: ignorato\n");
            return true;
        }, ctx.clock);
        return r ? Reply::null() : Reply::error(r.error());
    });
    // Loads one after another.
    auto loads = std::make_shared<std::mutex>();
    // The mutex is shared by pointer, so it lives as long as this handler. The control is fetched
    // before the lock, so a load that waits its turn uses the control it found on arrival.
    bus.add("engine_load_timeline", Run::Task, [&ctx, loads](const Args& a) {
        const std::string text = a.required<std::string>("json");
        auto c = require_control(ctx);
        if (!c) return Reply::error(c.error());
        try {
            // Held over both the engine load and the video handover; otherwise two loads could
            // cross and leave the engine on one timeline and the video on the other.
            std::lock_guard lock(*loads);
            return load_audio_video(*c, text);
        } catch (const std::exception& e) {
            return Reply::error(std::string("load_timeline interrupted: ") + e.what());
        }
    });
}

}  // namespace engine::host
