/*
 * Runs the video wall for the page around one process-wide slot that holds at most one running
 * runtime. Attaching stops the old runtime, attaches the view on the main loop and then starts a
 * render thread whose runtime goes into the slot; a failure on the way ends in the same shutdown
 * that a detach uses. Layout and statistics travel between commands and the render thread through
 * shared objects, and a wake follows where the thread should react at once. The slot's mutex
 * covers just the exchange or a short read, so stopping a thread never happens while it is held.
 */
#include "video/ipc/ipc.h"

#include <chrono>

#include "backend_cleanup/extraction.h"
#include "engine/host/publisher.h"
#include "engine/log.h"
#include "native_host/on_main.h"
#include "video/ffmpeg.h"
#include "video/ipc/view.h"
#include "video/reframe.h"
#include "video/timeline.h"
#include "video/wake.h"
#include "video/wire.h"

namespace video {
namespace {

using native_host::Args;
using native_host::Reply;
using native_host::Run;
using Reader = engine::json::Reader;

// One budget for the whole halt, not one per step: if the thread takes 150 ms to join, the feeders
// have about 50 ms left.
constexpr auto kHaltDeadline = std::chrono::milliseconds(200);
constexpr char kNoView[] = "no view attached";
constexpr char kNotBorn[] = "il thread di render non e' nato";
constexpr char kReplaced[] = "navigator attach replaced";

struct Slot {
    std::mutex m;
    std::optional<VideoRuntime> rt;
};
// Never destroyed: a render thread let go at exit may outlive static destruction.
Slot& slot() {
    static Slot* s = new Slot;
    return *s;
}

// Empties the slot under the lock and hands ownership to the caller, so the slow halt runs without
// the mutex. A second call finds nothing and returns an empty value, so a runtime is halted once.
std::optional<VideoRuntime> take_runtime() {
    std::lock_guard lock(slot().m);
    return std::exchange(slot().rt, std::nullopt);
}

std::shared_ptr<const layout::Layout> default_layout() { return std::make_shared<const layout::Layout>(); }

Reply answer(const std::optional<std::string>& error) { return error ? Reply::error(*error) : Reply::null(); }

const char* boolean(bool b) { return b ? "true" : "false"; }

// Appends one element for each callback of the array reader. `read` works on the same reader, so
// it has to consume its whole element before the next one starts.
template <class T, class F>
std::vector<T> read_list(Reader& r, F&& read) {
    std::vector<T> out;
    engine::json::read_array(r, [&] { out.push_back(read(r)); });
    return out;
}

}  // namespace

VideoState::VideoState()
    : layout(std::make_shared<render_loop::LayoutStore>(default_layout())),
      stats(std::make_shared<stats::Stats>()),
      navigator(std::make_shared<navigator::Runtime>()) {}

bool VideoState::set_layout(layout::Layout l) {
    const auto current = layout->load();
    // An equal digest ends here with no store and no wake, so a page that resends the same layout
    // costs the render loop nothing. An empty store counts as different.
    if (current && current->digest() == l.digest()) return false;
    layout->store(std::make_shared<const layout::Layout>(std::move(l)));
    render_loop::wake();
    return true;
}

// No wake is needed in video_detach, which calls this after the render thread has been told to
// stop.
void VideoState::clear() { layout->store(default_layout()); }

// Returns nothing on success and the error text otherwise. The navigator attachment is prepared
// first because the thread receives it among its inputs; a failure there returns before anything
// has been started.
std::optional<std::string> install(const WallHost& wall, std::shared_ptr<wall_view::WallLayer> layer, VideoState& state,
                                   std::string label) {
    auto prepared = navigator::prepare_attach(state.navigator, std::move(label), timeline::timeline());
    if (auto* e = std::get_if<std::string>(&prepared)) return *e;
    auto& attachment = std::get<navigator::Attachment>(prepared);
    // The registry and the stop flag are shared between the thread and the runtime, so they stay
    // alive for a thread that is let go after its runtime is gone.
    auto registry = std::make_shared<render_loop::FeederRegistry>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto thread = wall.spawn(render_loop::ThreadInputs{layer, state.layout, registry, state.stats, stop, attachment});
    if (!thread) {
        // The prepared attachment has no thread to serve it, so it is withdrawn before the error
        // goes back.
        navigator::invalidate(attachment, "spawn_failed");
        return std::string(kNotBorn);
    }
    std::optional<VideoRuntime> displaced;
    {
        std::lock_guard lock(slot().m);
        // The swap happens under the lock, but the displaced runtime is halted after it is
        // released, since halting can wait for the full deadline.
        displaced = std::exchange(slot().rt, VideoRuntime{attachment, layer, registry, stop, std::move(thread)});
    }
    // Another runtime slipped in: stop it rather than leak it.
    if (displaced) halt(std::move(*displaced));
    // Completing the attachment fails when it was replaced in the meantime. The runtime just
    // installed must then be stopped again.
    if (navigator::finish_attach(attachment)) return std::nullopt;
    std::optional<VideoRuntime> ours;
    {
        std::lock_guard lock(slot().m);
        // The slot may already hold a newer runtime, which must keep running. Just the one whose
        // epoch and navigator runtime both match this attachment is taken out.
        if (slot().rt && slot().rt->attachment.epoch == attachment.epoch &&
            slot().rt->attachment.runtime == attachment.runtime)
            ours = std::exchange(slot().rt, std::nullopt);
    }
    if (ours) halt(std::move(*ours));
    return std::string(kReplaced);
}

// Takes the runtime by value, so the caller gives up the thread and its shared objects. Parts that
// are missing are skipped, and the navigator is invalidated before the deadline starts to count.
void halt(VideoRuntime rt) {
    if (rt.attachment.runtime) navigator::invalidate(rt.attachment, "stop_previous");
    const auto deadline = std::chrono::steady_clock::now() + kHaltDeadline;
    // The flag is set before the wake: a thread woken first could see it still clear and go back
    // to waiting.
    if (rt.stop) rt.stop->store(true, std::memory_order_release);
    render_loop::wake();
    if (rt.thread && rt.thread->joinable()) {
        // Clamped to zero, so a deadline that has already passed gives a join without waiting time
        // instead of a negative one. With 5 ms gone, 195 ms remain.
        const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0));
        if (!engine::host::join_within(std::move(*rt.thread), left))
            engine::log_line("[video] il thread di render non si e' unito in " +
                             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) +
                             " ms: lasciato andare, il processo sta chiudendo");
    }
    if (rt.feeders) {
        // The feeders are moved out under the registry's lock and stopped outside it, so a render
        // thread still running is not blocked on that lock while they stop.
        std::vector<std::unique_ptr<CellFeeder>> feeders;
        {
            std::unique_lock lock(rt.feeders->mu);
            for (auto& e : rt.feeders->feeders) feeders.push_back(std::move(e.feeder));
            rt.feeders->feeders.clear();
        }
        // Entries without a feeder are dropped, so stop_all_by gets no null pointers.
        std::erase(feeders, nullptr);
        if (!feeders.empty()) stop_all_by(feeders, deadline);
    }
}

void stop_previous() {
    if (auto rt = take_runtime()) halt(std::move(*rt));
}

// The runtime is stopped before the shared timeline, playback and reframe values are reset, and
// the view goes last, once the thread has been stopped or let go. A null wall, or one without loop
// or host, skips just the view.
void shutdown(const WallHost* wall) {
    stop_previous();
    timeline::clear();
    playback::clear();
    reframe::clear();
    if (wall && wall->loop && wall->host) {
        auto* host = wall->host;
        // Detaching and forgetting the rectangle share one main-loop task, so no other task sees a
        // detached view with a rectangle still recorded. A failure is logged, since shutdown has
        // no result to carry it.
        auto done = native_host::on_main(*wall->loop, [host] {
            host->detach();
            view::set_wall_rect(std::nullopt);
            return true;
        });
        if (!done) engine::log_line("[video] il muro non si e' staccato: " + done.error());
    }
}

double native_scale() {
    std::lock_guard lock(slot().m);
    if (!slot().rt || !slot().rt->layer) return 0;
    return slot().rt->layer->scale().load();
}

bool has_runtime() {
    std::lock_guard lock(slot().m);
    return slot().rt.has_value();
}

std::optional<std::filesystem::path> backend_bin_dir(const std::optional<std::filesystem::path>& app_data,
                                                     const std::optional<std::string>& digest) {
    // The installation's own rule: a text that names no installation sets no folder.
    const auto version = backend_extraction::version_from_text(digest);
    // For example "/d" with a digest of 64 f characters gives a folder below "/d/backend/", while
    // "../../../x" gives no version and so no path.
    if (!app_data || !version) return std::nullopt;
    return *app_data / "backend" / *version / "quarn-backend" / "ffmpeg";
}

// The handlers share ownership of `wall`, but its loop and host are plain pointers that must
// outlive the bus. Arguments are read before a command's first effect, so a malformed call changes
// nothing.
void register_video_commands(native_host::CommandBus& bus, std::shared_ptr<const WallHost> wall) {
    bus.add("video_available", Run::Inline, [](const Args&) { return Reply::json("true"); });

    bus.add("video_attach", Run::Inline, [wall](const Args& a) {
        const auto rect = a.record("rect", native_host::read_view_rect);
        const auto page_height = a.optional<double>("page_height");
        const auto top_guard = a.optional<double>("top_guard");
        auto state = a.state<VideoState>();
        const std::string window(a.window());
        // The old thread has to stop before the host attaches a new layer in place of the one it
        // draws into.
        stop_previous();
        if (auto dir = backend_bin_dir(wall->app_data ? wall->app_data() : std::nullopt,
                                       wall->backend_digest ? wall->backend_digest() : std::nullopt))
            set_bin_dir(*dir);
        auto* host = wall->host;
        // The result has two levels of failure: the main loop may not run the task, or the host
        // may refuse and return a text. The rectangle is recorded just when a layer came back.
        auto attached = native_host::on_main(*wall->loop, [host, window, rect, page_height, top_guard] {
            auto r = host->attach(window, rect, page_height, top_guard);
            if (std::holds_alternative<std::shared_ptr<wall_view::WallLayer>>(r)) view::set_wall_rect(rect);
            return r;
        });
        std::string error;
        // The chain reaches install only when both earlier steps succeeded.
        if (!attached) error = attached.error();
        else if (auto* e = std::get_if<std::string>(&*attached)) error = *e;
        else if (auto failed = install(*wall, std::get<std::shared_ptr<wall_view::WallLayer>>(*attached), *state, window))
            error = *failed;
        if (error.empty()) return Reply::null();
        // Undoes whatever was reached; after a failed thread start, for instance, the view is
        // already attached and must go.
        shutdown(wall.get());
        return Reply::error(error);
    });

    bus.add("video_set_rect", Run::Inline, [wall](const Args& a) {
        const auto rect = a.record("rect", native_host::read_view_rect);
        const auto page_height = a.optional<double>("page_height");
        const auto top_guard = a.optional<double>("top_guard");
        const std::string window(a.window());
        auto* host = wall->host;
        auto moved = native_host::on_main(*wall->loop, [host, window, rect, page_height, top_guard] {
            auto e = host->set_rect(window, rect, page_height, top_guard);
            if (!e) view::set_wall_rect(rect);
            return e;
        });
        if (!moved) return Reply::error(moved.error());
        return answer(*moved);
    });

    bus.add("video_set_layout", Run::Inline, [wall](const Args& a) {
        const auto view_rect = a.record("view_rect", native_host::read_view_rect);
        auto cells = a.record("cells", [](Reader& r) { return read_list<layout::CellLayout>(r, wire::read_cell_layout); });
        std::vector<native_host::ViewRect> holes;
        // An absent or null list is read as empty, so leaving out the holes or the zoom removes
        // those set earlier.
        if (a.given("holes"))
            holes = a.record("holes", [](Reader& r) { return read_list<native_host::ViewRect>(r, native_host::read_view_rect); });
        const double scale = a.required<double>("scale");
        std::vector<timeline::ProgramZoom> zoom;
        if (a.given("program_zoom"))
            zoom = a.record("program_zoom",
                            [](Reader& r) { return read_list<timeline::ProgramZoom>(r, wire::read_program_zoom); });
        auto state = a.state<VideoState>();
        if (!has_runtime()) return Reply::error(kNoView);
        const auto [live, asked] = view::wall_halves(wall->host->live_wall_rect());
        // The live rectangle wins over the one asked for, and the page's argument is used when
        // neither is known.
        const auto rect = live ? *live : asked ? *asked : view_rect;
        const bool changed_layout = state->set_layout(layout::Layout{std::move(cells), std::move(holes), rect, scale});
        // Both setters run before their results are joined; calling them inside the `||` would
        // skip the zoom whenever the layout had changed.
        const bool changed_zoom = timeline::set_program_zoom(std::move(zoom));
        return Reply::json(boolean(changed_layout || changed_zoom));
    });

    bus.add("video_set_hidden", Run::Inline, [wall](const Args& a) {
        const bool hidden = a.required<bool>("hidden");
        auto* host = wall->host;
        auto done = native_host::on_main(*wall->loop, [host, hidden] {
            (void)host->set_hidden(hidden);  // a missing view is no error here
            return true;
        });
        render_loop::wake();
        if (!done) return Reply::error(done.error());
        return Reply::null();
    });

    bus.add("video_detach", Run::Inline, [wall](const Args& a) {
        auto state = a.state<VideoState>();
        shutdown(wall.get());
        state->clear();
        return Reply::null();
    });
    // Unlike video_detach, this leaves the stored layout in place.
    bus.add("video_shutdown", Run::Inline, [wall](const Args&) {
        shutdown(wall.get());
        return Reply::null();
    });

    bus.add("video_stats", Run::Inline, [wall](const Args& a) {
        auto state = a.state<VideoState>();
        const auto l = state->layout->load();
        const double scale = native_scale();
        const auto pb = playback::settings();
        auto w = state->stats->snapshot(*l, pb->resolution_denom, pb->proxy, scale);
        const auto [live, asked] = view::wall_halves(wall->host->live_wall_rect());
        w.wall_asked = asked;
        w.wall_real = live;
        w.wall_fixups = view::wall_fixups();
        w.wall_last_fixup = view::wall_last_fixup();
        w.host_height = wall->host->host_height();
        if (auto vp = wall->host->host_viewport()) {
            // A viewport without a top is reported as 0, while a missing viewport leaves both
            // fields unset.
            w.host_viewport_top = vp->viewport_top.value_or(0);
            w.host_safe_area_top = vp->safe_area_top;
        }
        return Reply::json(w.to_json());
    });

    // LUT files are read on the blocking pool; the state's mutex serialises the calls.
    bus.add("video_set_luts", Run::Task, [](const Args& a) {
        auto luts = a.record("luts", wire::read_camera_luts);
        const bool bypass = a.required<bool>("bypass");
        auto state = a.state<VideoState>();
        std::lock_guard lock(state->luts_m);
        return Reply::json(boolean(lut::set_luts(state->luts, luts, bypass)));
    });
    bus.add("video_set_reframe", Run::Inline, [](const Args& a) {
        auto table = a.record("reframe", wire::read_reframe_wire);
        return Reply::json(boolean(reframe::set_table(std::move(table))));
    });

    bus.add("video_set_reframe_navigator", Run::Inline, [](const Args& a) {
        auto request = a.record("request", navigator::read_request);
        std::shared_ptr<native_host::Channel> channel;
        if (a.given("channel")) channel = a.channel("channel");
        auto state = a.state<VideoState>();
        navigator::EventSink sink;
        // The sink owns the channel, so events can be sent after this command has returned. A
        // closed channel is reported back as a text.
        if (channel)
            sink = std::make_shared<const std::function<std::optional<std::string>(const navigator::NavigatorEvent&)>>(
                [channel](const navigator::NavigatorEvent& e) -> std::optional<std::string> {
                    if (channel->send(navigator::to_json(e))) return std::nullopt;
                    return std::string("channel closed");
                });
        // The window label is the one video_attach gave to install, so a request from another
        // window finds no owner.
        auto r = state->navigator->dispatch(a.window(), request, std::move(sink));
        if (auto* e = std::get_if<std::string>(&r)) return Reply::error(*e);
        return Reply::json(navigator::to_json(std::get<navigator::Reply>(r)));
    });
}

}  // namespace video
