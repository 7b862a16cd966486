/*
 * Puts the engine's render core inside a system audio output and takes it out again without
 * freeing it under the real-time thread. A start runs from Engine::create through the meter taps
 * to an AvfHost, whose render block reaches the core only through a shared CoreCell; host, control
 * handle and observers are then stored in HostContext. Shutdown goes through observers, meter
 * thread, host and engine control, in that order. Hosts and meter threads are moved out under
 * their mutex and torn down after it is released. Accessors for other threads go through one
 * atomic pointer to the program's context.
 */
#include "engine/host/host.h"
#include "engine/open_files.h"

#include <time.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <thread>

namespace engine::host {

namespace {

// Render blocks and outputs that could not be withdrawn: kept for the life of the process.
std::mutex g_abandoned_mutex;
// A plain pointer that is never deleted, so no static destructor frees the entries at process exit
// while a render thread may still be inside one.
std::vector<std::pair<std::shared_ptr<CoreCell>, std::unique_ptr<output::AudioOutput>>>* g_abandoned = nullptr;

// Carries an output's underflows into the engine's figures, from the output's own thread just
// before each render: the output is set once it is built (the block is made before it).
struct UnderrunFeed {
    std::shared_ptr<Shared> shared;
    std::atomic<const output::AudioOutput*> output{nullptr};
    // Needs no atomic because one thread reads and writes it.
    uint64_t counted = 0;  // the output's underflows already passed on; its thread only

    // Passes on only the growth since the last call: with `counted` at 2 and the output reporting
    // 5, it adds 3 and remembers 5. Until try_start has stored the output pointer it does nothing.
    void pass() {
        const output::AudioOutput* out = output.load(std::memory_order_acquire);
        if (!out || !shared) return;
        const uint64_t n = out->underruns();
        if (n == counted) return;
        shared->count_output_underruns(n - counted);
        counted = n;
    }
};

// Eases the spin in take_core: a pause hint on x86, a yield to the scheduler elsewhere.
void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

HostClock system_host_clock() {
    return HostClock{[] {
                         timespec ts;
                         clock_gettime(CLOCK_MONOTONIC, &ts);
                         // 2 s and 5 ns become 2,000,000,005; ticks are already nanoseconds, hence
                         // the 1/1 time base.
                         return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
                     },
                     1, 1};
}

uint64_t presentation_ns(double seconds) {
    // Written as a negated comparison so that NaN, which compares false, also gives 0. For normal
    // input, 0.25 s gives 250,000,000. The saturated result below stays 3,000,000 under the
    // maximum, so the amount output_latency_ns adds to it does not wrap.
    if (!(seconds > 0) || !std::isfinite(seconds)) return 0;
    const double ns = seconds * 1e9;
    // Saturate: a cast of a value beyond the range is undefined.
    if (ns >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max() - 3'000'000;
    return static_cast<uint64_t>(ns);
}

void abandon(std::shared_ptr<CoreCell> cell, std::unique_ptr<output::AudioOutput> output) {
    std::lock_guard lock(g_abandoned_mutex);
    if (!g_abandoned) g_abandoned = new std::vector<std::pair<std::shared_ptr<CoreCell>, std::unique_ptr<output::AudioOutput>>>();
    g_abandoned->emplace_back(std::move(cell), std::move(output));
    std::fprintf(stderr, "[engine] il render non e' uscito dal RenderCore: core e uscita audio lasciati in vita\n");
}

std::variant<std::unique_ptr<AvfHost>, AvfHost::Failure> AvfHost::try_start(output::AudioSystem& sys,
                                                                            std::unique_ptr<RenderCore> core,
                                                                            bool low_latency) {
    // Engaged only when the device was found, its old size read and the new size accepted;
    // otherwise the start goes on with the size the device has. Every early return restores the
    // old size through `fail` or the guard's destructor.
    std::optional<DeviceGuard> guard;
    if (low_latency) {
        if (auto dev = sys.default_output_device())
            if (auto frames = sys.buffer_frame_size(*dev))
                if (sys.set_buffer_frame_size(*dev, kLowLatencyFrames)) guard.emplace(sys, *dev, *frames);
    }
    auto fail = [&](std::string text) -> std::variant<std::unique_ptr<AvfHost>, Failure> {
        if (guard) guard->restore();  // before the core goes back
        return Failure{std::move(core), std::move(text)};
    };
    auto cell = std::make_shared<CoreCell>();
    auto feed = std::make_shared<UnderrunFeed>();
    // Taken while `core` is still here; the block gets its own reference to the shared figures and
    // never needs the core for them.
    if (core) feed->shared = core->shared_state();
    output::RenderBlock block = [cell, feed](bool* silent, const Timestamp& t, uint32_t frames,
                                             std::span<AudioBuffer> buffers) {
        feed->pass();
        return render_block(*cell, silent, t, frames, buffers);
    };
    auto built = sys.make_output(output::Format{48000, 2}, std::move(block));
    if (auto* e = std::get_if<output::BuildError>(&built)) {
        switch (e->step) {
        case output::BuildStep::Format: return fail("AVAudioFormat 48000 Hz stereo non creato");
        case output::BuildStep::Engine: return fail("AVAudioEngine non creato");
        case output::BuildStep::Node: return fail("AVAudioSourceNode non creato");
        }
    }
    std::unique_ptr<AvfHost> host(new AvfHost());
    host->cell_ = cell;
    host->output_ = std::move(std::get<std::unique_ptr<output::AudioOutput>>(built));
    // The release store pairs with the acquire load in `pass`, so the output's thread sees a fully
    // built output.
    feed->output.store(host->output_.get(), std::memory_order_release);
    if (auto err = host->output_->start()) {
        // Dropping the host stops the output; the guard is restored before the core returns.
        std::string text = "AVAudioEngine start: " + *err;
        // The core has not been put in the cell yet, so destroying the host cannot free it and
        // `fail` can still hand it back.
        host.reset();
        return fail(std::move(text));
    }
    if (guard) host->guard_.emplace(std::move(*guard));
    guard.reset();  // moved from: restored flag set, nothing written
    host->running_ = true;
    // Ownership moves to the cell only after a successful start. `core` is stored before
    // `enabled`, so a block that sees `enabled` set also sees the core.
    cell->core.store(core.release(), std::memory_order_release);
    cell->enabled.store(true, std::memory_order_release);
    return host;
}

// Stops the output and restores the device's buffer size before withdrawing the core. Moving
// `cell_` out makes a second call return null, which is why the destructor can call this
// unconditionally.
std::unique_ptr<RenderCore> AvfHost::take_core(const clock::Clock& clock) {
    if (running_ && output_) output_->stop();
    running_ = false;
    if (guard_) guard_->restore();
    if (!cell_) return nullptr;
    std::shared_ptr<CoreCell> cell = std::move(cell_);
    // Together with the block's own order (mark in_render, then read enabled), one side must
    // notice the other: either the block sees the cell disabled or the loop below sees the block
    // inside. Weaker ordering could let both miss, and the core would be freed while rendering.
    cell->enabled.store(false, std::memory_order_seq_cst);
    const auto start = clock.now();
    // seq_cst against the block's seq_cst store of in_render and load of enabled.
    while (cell->in_render.load(std::memory_order_seq_cst) && clock.now() - start < kRenderExitWait) cpu_relax();
    // Read again because the loop also ends on timeout. A block still inside means neither core
    // nor output may be freed, so both go to `abandon` and the caller gets null.
    if (cell->in_render.load(std::memory_order_seq_cst)) {
        abandon(std::move(cell), std::move(output_));
        return nullptr;
    }
    return std::unique_ptr<RenderCore>(cell->core.exchange(nullptr, std::memory_order_acq_rel));
}

AvfHost::~AvfHost() {
    take_core();  // the core it gets back is freed here
    output_.reset();
    // A core left in a cell that nobody else holds is freed with the cell.
    if (cell_) delete cell_->core.exchange(nullptr);
}

uint64_t AvfHost::presentation_latency_ns() const {
    return output_ ? presentation_ns(output_->presentation_latency_s()) : 0;
}

HostContext::HostContext(output::AudioSystem& a, native_host::MainLoop& l, const clock::Clock& c, HostClock hc)
    : audio(a), loop(l), clock(c), host_clock(std::move(hc)), health(c) {}

HostContext::~HostContext() {
    *alive = false;
    // Does nothing if shutdown already ran; the meter stop that follows does not depend on it.
    shutdown_sequence(*this);
    stop_meter_within(*this);
    // A rebuild's finisher holds this context: cut its wait short and let it end.
    closing.store(true, std::memory_order_release);
    while (finishers.load(std::memory_order_acquire) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

EngineConfig HostContext::engine_config() const {
    EngineConfig c;
    c.locate_deadline = std::chrono::milliseconds(250);
    c.max_block_frames = 4096;
    c.lanes = 128;
    c.timebase_numer = host_clock.numer;
    c.timebase_denom = host_clock.denom;
    // `clock` is a reference member, so this is the address of the caller's clock, which must
    // outlive the engine.
    c.clock = &clock;
    return c;
}

void set_host(HostContext& ctx, std::unique_ptr<AvfHost> host) {
    // Declared outside the locked block so the old host dies after the unlock: its destructor can
    // wait up to 500 ms for a render block, and has_host and take_host would wait with it.
    std::unique_ptr<AvfHost> old;
    {
        std::lock_guard lock(ctx.host_mutex);
        old = std::exchange(ctx.host, std::move(host));
    }
}

std::unique_ptr<AvfHost> take_host(HostContext& ctx) {
    std::lock_guard lock(ctx.host_mutex);
    return std::move(ctx.host);
}

bool has_host(HostContext& ctx) {
    std::lock_guard lock(ctx.host_mutex);
    return ctx.host != nullptr;
}

// Joining has no deadline of its own, so a helper thread does it and this call waits at most
// `limit` for its signal. After a timeout the helper finishes the join by itself.
void stop_meter_within(HostContext& ctx, std::chrono::milliseconds limit) {
    std::unique_ptr<meter::MeterThread> t;
    {
        std::lock_guard lock(ctx.meter_mutex);
        t = std::move(ctx.meter_thread);
    }
    if (!t) return;
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared with the helper, which may still lock and signal it after this function has returned.
    auto done = std::make_shared<Done>();
    std::thread joiner;
    try {
        joiner = std::thread([t = std::shared_ptr<meter::MeterThread>(std::move(t)), done]() mutable {
            // Linux rejects thread names longer than 15 characters, hence the cut.
            pthread_setname_np(pthread_self(), "quarn-engine-me");  // "quarn-engine-meter-join"
            t->stop();
            std::lock_guard lock(done->m);
            done->done = true;
            done->cv.notify_all();
        });
    } catch (const std::system_error&) {
        return;  // the handle was dropped here, which stopped and joined the thread
    }
    std::unique_lock lock(done->m);
    // The predicate covers a helper that finished before the wait began, as well as spurious
    // wakeups.
    done->cv.wait_for(lock, limit, [&] { return done->done; });
    joiner.detach();
}

// Gives the producer ends of both taps to the core and the consumer ends to the new thread.
// ensure_started calls it before the core enters an output, so no render is running while the taps
// are attached. The rate matches the 48000 Hz asked for in try_start.
void start_meter(HostContext& ctx, RenderCore& core) {
    stop_meter_within(ctx);
    auto frame = std::make_shared<meter::MeterFrame>(0);
    auto [master_p, master_c] = meter::meter_tap(48000);
    auto [focus_p, focus_c] = meter::meter_tap(48000);
    core.attach_meter_tap(std::move(master_p));
    core.attach_focus_tap(std::move(focus_p));
    auto t = std::make_unique<meter::MeterThread>(meter::MeterThread::spawn(
        std::move(master_c), meter::FocusInput{std::move(focus_c), core.focus_cell()}, nullptr, frame));
    ctx.meter_frame.replace(frame);
    std::lock_guard lock(ctx.meter_mutex);
    ctx.meter_thread = std::move(t);
}

namespace {
std::atomic<HostContext*> g_program_context{nullptr};
}  // namespace

// Stores a non-owning pointer: the context must stay alive while other threads can still call the
// accessors below.
void set_program_context(HostContext* ctx) { g_program_context.store(ctx, std::memory_order_release); }

std::optional<EngineControl> control() {
    HostContext* ctx = g_program_context.load(std::memory_order_acquire);
    // Returns a copy of the handle. shutdown_sequence copies the slot without emptying it, so this
    // still yields a control afterwards.
    return ctx ? ctx->control.copy() : std::nullopt;
}

uint64_t latency_ns() {
    HostContext* ctx = g_program_context.load(std::memory_order_acquire);
    return ctx ? ctx->health.latency_ns.load(std::memory_order_acquire) : 0;
}

std::shared_ptr<meter::MeterFrame> meter_frame() {
    HostContext* ctx = g_program_context.load(std::memory_order_acquire);
    // An empty slot and a missing context both come out as a null pointer.
    return ctx ? ctx->meter_frame.copy().value_or(nullptr) : nullptr;
}

Result<EngineControl, std::string> require_control(const HostContext& ctx) {
    if (auto c = ctx.control.copy()) return *c;
    return Err(std::string(kNotRunning));
}

Result<bool, std::string> ensure_started(HostContext& ctx) {
    // A finished or faulted host answers false rather than an error, and is never restarted here.
    // The main-thread check comes later, so other threads may ask about a running engine.
    if (ctx.done.load() || ctx.health.state.load() == kFaulted) return false;
    if (has_host(ctx)) return true;
    if (!ctx.loop.is_main_thread()) return Err(std::string("engine_available chiamato fuori dal main thread"));
    // The engine's readers open the session's clips: the program takes all the open files it
    // may have, as servers do, before the first engine starts.
    raise_open_file_limit();
    Engine engine = Engine::create(ctx.engine_config());
    if (!engine.core) return Err(std::string("il motore nasce senza RenderCore"));
    auto core = std::make_unique<RenderCore>(std::move(*engine.core));
    // Moving from the optional's value leaves it engaged; this clears the moved-from core.
    engine.core.reset();
    start_meter(ctx, *core);
    // Read once, so both attempts use the same setting.
    const bool low = ctx.low_latency.load();
    auto first = AvfHost::try_start(ctx.audio, std::move(core), low);
    if (auto* f = std::get_if<AvfHost::Failure>(&first)) {
        std::fprintf(stderr, "[engine] primo avvio fallito, riprovo: %s\n", f->text.c_str());
        // The failure returned the same core, so the retry keeps its meter taps and the existing
        // control handle.
        first = AvfHost::try_start(ctx.audio, std::move(f->core), low);
        if (auto* g = std::get_if<AvfHost::Failure>(&first)) {
            std::string text = std::move(g->text);
            g->core.reset();
            engine.control.shutdown(std::chrono::milliseconds(100));
            return Err(std::move(text));
        }
    }
    auto host = std::move(std::get<std::unique_ptr<AvfHost>>(first));
    // Stored before the host becomes visible; a presentation latency of 0.25 s is published as
    // 253,000,000 ns.
    ctx.health.latency_ns.store(host->output_latency_ns());
    set_host(ctx, std::move(host));
    ctx.control.replace(engine.control);
    // Each call of the waker queues one main-loop task serving the pending requests; a task
    // that cannot be queued is dropped.
    install_observers(ctx, [&ctx, alive = std::weak_ptr<bool>(ctx.alive)] {
        (void)ctx.loop.post([&ctx, alive] {
            // The task may run after the context is gone, so the flag is checked before `ctx` is
            // touched: a failed lock means it was destroyed, a false value that destruction has
            // begun.
            if (auto a = alive.lock(); a && *a) (void)drain_reconfigure(ctx);
        });
    });
    // Runs last, when host, control and observers are all in place for the callback to use.
    if (ctx.on_started) ctx.on_started(engine.control);
    return true;
}

bool shutdown_sequence(HostContext& ctx) {
    // The exchange lets exactly one caller through, and from then on ensure_started refuses to
    // start.
    if (ctx.done.exchange(true)) return false;
    remove_observers(ctx);
    stop_meter_within(ctx);
    // The host is destroyed outside host_mutex, stopping the output and withdrawing the core
    // before the control is shut down.
    take_host(ctx).reset();
    if (auto c = ctx.control.copy()) c->shutdown(std::chrono::milliseconds(100));
    return true;
}

}  // namespace engine::host
