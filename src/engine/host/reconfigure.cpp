// Device changes, configuration changes, sleep and wake: the watchers record a request (any
// thread, atomics only) and wake the main thread, which rebuilds the audio output around the
// same render core; a finisher thread then reports the gap.
#include <pthread.h>

#include <cinttypes>
#include <cstdio>
#include <system_error>
#include <thread>

#include "cmdline/cmdline.h"
#include "engine/host/host.h"

namespace engine::host {

namespace {

// drain_reconfigure compares the failure text with this one and prints nothing on a match, so a
// request that finds no engine stays quiet.
constexpr const char* kNoEngine = "nessun motore acceso da riconfigurare";

// The callbacks hold references to ctx.health and ctx.waker, so both must outlive the returned
// tokens. The buffer listener is tied to whichever device is the default right now, so a rebuild
// has to install the set again to follow a new device.
Observers install(HostContext& ctx) {
    Observers o;
    Health& h = ctx.health;
    const Waker& w = ctx.waker;
    auto keep = [&o](output::ListenerToken t) {
        if (t) o.tokens.push_back(std::move(t));  // a refused registration is left out
    };
    keep(ctx.audio.observe_configuration_change([&h, &w] { record_request(h, w, kConfigurationChange); }));
    if (ctx.sleep_watcher)
        keep(ctx.sleep_watcher->subscribe([&h] { h.asleep.store(true, std::memory_order_release); },
                                          [&h, &w] {
                                              // Goes first: asleep is cleared and the timing epoch
                                              // settled before the waker can start the main thread
                                              // on the rebuild.
                                              wake_rule(h);
                                              record_request(h, w, kWake);
                                          }));
    keep(ctx.audio.add_listener(std::nullopt, output::Property::DefaultOutputDevice,
                                [&h, &w] { record_request(h, w, kDefaultDevice); }));
    if (auto dev = ctx.audio.default_output_device(); dev && *dev != 0)
        keep(ctx.audio.add_listener(*dev, output::Property::BufferFrameSize, [&h, &w] { buffer_changed(h, w); }));
    return o;
}

// The state goes back to ok (unless faulted) and the pending time is forgotten.
std::optional<std::string> refuse(Health& h, const char* text) {
    h.set_state(kOk);
    h.pending_since_ns.store(0, std::memory_order_release);
    return std::string(text);
}

}  // namespace

// A second call keeps the first waker but still replaces the watchers. The old tokens go before
// the new ones are made, so one event is not reported by two sets.
void install_observers(HostContext& ctx, std::function<void()> waker) {
    if (!ctx.waker.set(std::move(waker)))
        std::fprintf(stderr,
                     "[engine] install_observers chiamata due volte: la sveglia del main thread resta quella del "
                     "primo giro\n");
    std::lock_guard lock(ctx.observers_mutex);
    if (ctx.observers) ctx.observers->remove();
    ctx.observers = install(ctx);
}

// Does nothing when no watchers are installed, so a rebuild that ends after remove_observers does
// not bring them back.
void refresh_observers(HostContext& ctx) {
    std::lock_guard lock(ctx.observers_mutex);
    if (!ctx.observers) return;
    ctx.observers->remove();
    ctx.observers = install(ctx);
}

// The tokens are taken out under the lock and dropped after it: a token's destructor may wait for
// a callback in progress, and observers_mutex is not held through that wait.
void remove_observers(HostContext& ctx) {
    std::optional<Observers> o;
    {
        std::lock_guard lock(ctx.observers_mutex);
        o = std::exchange(ctx.observers, std::nullopt);
    }
    if (o) o->remove();
}

// Gives none off the main thread or with no host. The latency is stored before the epoch moves, so
// a reader that sees the new timing_epoch also finds the new latency.
std::optional<uint64_t> refresh_latency(HostContext& ctx) {
    if (!ctx.loop.is_main_thread()) return std::nullopt;
    std::lock_guard lock(ctx.host_mutex);
    if (!ctx.host) return std::nullopt;
    const uint64_t ns = ctx.host->output_latency_ns();
    ctx.health.latency_ns.store(ns, std::memory_order_release);
    ctx.health.timing_epoch.fetch_add(1, std::memory_order_acq_rel);
    return ns;
}

std::optional<std::string> drain_reconfigure(HostContext& ctx) {
    // The exchange empties the slot before the rebuild starts, so a request that arrives during it
    // is recorded afresh and left for a later drain.
    const uint8_t reason = ctx.health.pending_reason.exchange(0, std::memory_order_acq_rel);
    std::optional<std::string> error;
    if (reason >= kConfigurationChange && reason <= kWake) {
        error = reconfigure(ctx, reason);
        if (error && *error != kNoEngine)
            std::fprintf(stderr, "[engine] riconfigurazione %s fallita: %s\n", reason_name(reason), error->c_str());
    }
    // Checked after the rebuild, so the value comes from the new host. Several buffer changes
    // since the last drain end in one reading.
    if (ctx.health.latency_dirty.exchange(false, std::memory_order_acq_rel)) {
        if (auto ns = refresh_latency(ctx)) {
            cmdline::say("[engine] buffer del device cambiato, latenza riletta: " + std::to_string(*ns) + " ns\n");
        } else {
            std::fprintf(stderr, "[engine] latenza non riletta: nessun motore acceso\n");
        }
    }
    return error;
}

GapClock GapClock::from_control(const EngineControl& control) {
    // since_ns starts at 0, which reconfigure_with takes as "no request time known" and replaces
    // with its own start.
    return GapClock{[control] { return control.stats().callbacks; }, 0, std::chrono::milliseconds(500)};
}

std::string reconfig_line(const ReconfigEvent& e) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "[engine] riconfigurazione %s: pos %" PRId64 " -> %" PRId64 ", buco %" PRIu64 " ms, latenza %" PRIu64
                  " ns, posizionato %s, in onda %s",
                  reason_name(e.reason), e.pos_before, e.pos_after, e.gap_ms, e.latency_ns,
                  e.positioned ? "true" : "false", e.on_air ? "true" : "false");
    return buf;
}

// Waits for two things, the re-locate and the first callback of the new output, and gives up at
// the deadline or on cancel. Both are checked before the deadline, so even a late start gets one
// look at each.
ReconfigEvent ReconfigFinish::settle(const std::atomic<bool>* cancel) const {
    const clock::Clock& c = health->clock;
    const auto deadline = handed_over.value_or(c.now()) + gap.settle;
    // With no locate or no started output there is nothing to wait for, and that half counts as
    // done from the start.
    bool positioned = !locate;
    bool on_air = !started;
    for (;;) {
        if (!positioned && locate->poll()) positioned = true;
        if (!on_air) on_air = gap.clock() != callbacks_before;
        if ((positioned && on_air) || c.now() >= deadline) break;
        if (cancel && cancel->load(std::memory_order_acquire)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ReconfigEvent e;
    e.pos_before = pos_before;
    e.pos_after = control->position();
    const uint64_t now = health->now_ns();
    // Whole milliseconds, rounded down: a gap from 1,000 ms to 1,120.9 ms gives 120. A clock
    // reading not past the start gives 0 instead of wrapping round.
    e.gap_ms = (now > gap_start_ns ? now - gap_start_ns : 0) / 1'000'000;
    e.latency_ns = latency_ns;
    e.reason = reason;
    e.was_playing = was_playing;
    e.positioned = positioned;
    e.on_air = on_air;
    return e;
}

void ReconfigFinish::publish(const ReconfigEvent& e) const {
    Health& h = *health;
    h.last_gap_ms.store(e.gap_ms, std::memory_order_release);
    h.last_position.store(e.pos_after, std::memory_order_release);
    h.set_last_event(e);
    // latency_ns stays 0 when no output was started; the stored latency is then left as it was.
    if (latency_ns != 0) h.latency_ns.store(latency_ns, std::memory_order_release);
    // A request that came in meanwhile keeps the state reconfiguring: its own rebuild follows.
    if (h.request_epoch.load(std::memory_order_acquire) == request_epoch) h.set_state(kOk);
    h.timing_epoch.fetch_add(1, std::memory_order_acq_rel);
    // Last: whoever sees the count move finds the whole report in place.
    h.reconfig_count.fetch_add(1, std::memory_order_release);
}

ReconfigEvent ReconfigFinish::run(const std::atomic<bool>* cancel) const {
    const ReconfigEvent e = settle(cancel);
    // The line goes out before the report is published, so that whoever waits for the report
    // finds the line written.
    cmdline::say(reconfig_line(e) + "\n");
    publish(e);
    return e;
}

// Moves the render core from the host in `slot` to a newly started one. On success `slot` holds
// the new host; with an error text it is empty and the state is faulted. The state goes back to ok
// only when the caller runs the returned finish.
std::variant<ReconfigFinish, std::string> reconfigure_with(HostContext& ctx, const EngineControl& control,
                                                           std::unique_ptr<AvfHost>& slot, uint8_t reason,
                                                           bool low_latency, GapClock gap) {
    Health& h = ctx.health;
    const uint64_t now = h.now_ns();
    h.set_state(kReconfiguring);
    ReconfigFinish f;
    f.gap = std::move(gap);
    f.health = &h;
    f.control = control;
    f.pos_before = control.position();
    f.gap_start_ns = f.gap.since_ns != 0 ? f.gap.since_ns : now;
    f.callbacks_before = f.gap.clock();
    // Read before the rebuild so that publish can tell whether another request came in: with 7
    // read here and 8 found there, the state is left as it is.
    f.request_epoch = h.request_epoch.load(std::memory_order_acquire);
    f.reason = reason;
    // No host to rebuild: locate and started stay unset, so the finish has nothing to wait for and
    // just reports.
    if (!slot) return f;

    // A resume that an earlier locate still owes counts as playing (read first: the service
    // thread stores Playing before it clears the resume), so a rebuild that comes while the
    // previous rebuild's re-locate waits for its lanes does not drop the playback.
    const bool resuming = control.resume_pending();
    // Read before pause(), so that was_playing tells what went on before the rebuild.
    const TransportState before = control.state();
    control.pause();
    // The core must be out before the host that held it is destroyed.
    std::unique_ptr<RenderCore> core = slot->take_core(ctx.clock);
    slot.reset();
    // Both are read again now that the old host is gone. It could still render after the first
    // reading, and a late callback of its own would otherwise pass for the new output's first one.
    f.pos_before = control.position();
    f.callbacks_before = f.gap.clock();
    if (!core) {
        h.state.store(kFaulted, std::memory_order_release);
        return std::string("il RenderCore non e' tornato dal motore vecchio: un render non e' finito");
    }
    f.was_playing = before == TransportState::Playing || resuming;
    f.locate.emplace(control.restore(f.was_playing));
    // Two tries at most. The first failure hands the core back for the second; the second failure
    // drops the core and leaves the state faulted.
    for (int attempt = 1;; ++attempt) {
        auto started = AvfHost::try_start(ctx.audio, std::move(core), low_latency);
        if (auto* host = std::get_if<std::unique_ptr<AvfHost>>(&started)) {
            slot = std::move(*host);
            f.latency_ns = slot->output_latency_ns();
            f.started = true;
            return f;
        }
        auto& failure = std::get<AvfHost::Failure>(started);
        if (attempt == 1) {
            std::fprintf(stderr, "[engine] avvio %d fallito (%s): si riprova\n", attempt, failure.text.c_str());
            core = std::move(failure.core);
            continue;
        }
        h.state.store(kFaulted, std::memory_order_release);
        failure.core.reset();
        return "il motore non riparte sul device nuovo dopo " + std::to_string(attempt) +
               " tentativi: " + failure.text;
    }
}

std::optional<std::string> reconfigure(HostContext& ctx, uint8_t reason) {
    Health& h = ctx.health;
    auto control = ctx.control.copy();
    if (!ctx.loop.is_main_thread()) return refuse(h, "riconfigurazione chiesta fuori dal main thread");
    if (!control) return refuse(h, kNoEngine);

    GapClock gap = GapClock::from_control(*control);
    // Takes the time of the first unserved request, so the gap includes the wait for the main
    // thread: requested at 1,000 ms, served at 1,040 and settled at 1,100, it is 100 ms, not 60.
    gap.since_ns = h.pending_since_ns.exchange(0, std::memory_order_acq_rel);
    std::unique_ptr<AvfHost> host = take_host(ctx);
    const bool low = ctx.low_latency.load();
    auto result = reconfigure_with(ctx, *control, host, reason, low, std::move(gap));
    // After a failed rebuild there is no host to put back, and the watchers stay as they were.
    if (host) {
        set_host(ctx, std::move(host));
        refresh_observers(ctx);
    }
    if (auto* error = std::get_if<std::string>(&result)) return std::move(*error);

    // The finisher: its own thread, not joined; on this thread when none can start.
    auto finish = std::make_shared<ReconfigFinish>(std::move(std::get<ReconfigFinish>(result)));
    // The settle time runs from here, so a slow thread start does not lengthen it.
    finish->handed_over = ctx.clock.now();
    // Counted before the thread exists, so a finisher about to start is already included; Done
    // takes it off again even when run throws. The thread uses ctx by reference, so ctx must
    // outlive it; setting ctx.closing cuts its wait short.
    ctx.finishers.fetch_add(1, std::memory_order_acq_rel);
    auto body = [&ctx, finish] {
        struct Done {
            std::atomic<int>& n;
            ~Done() { n.fetch_sub(1, std::memory_order_acq_rel); }
        } done{ctx.finishers};
        finish->run(&ctx.closing);
    };
    try {
        std::thread([body] {
            pthread_setname_np(pthread_self(), "engine-reconfig");
            // An exception leaving the thread's function would end the process.
            try {
                body();
            } catch (...) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // In this case the calling thread itself sits through the wait in settle.
        body();
    }
    return std::nullopt;
}

}  // namespace engine::host
