/*
 * Plays a file or an HLS address in a native view and reports playback and rotation failures as
 * events. Each play takes a new generation number, posts the view set-up to the main loop, then
 * starts detached threads that compose the rotated picture and poll the player. Those threads
 * reach the player by posting to the main loop, and they give up once the generation has moved on.
 * A rotated file starts unrotated and gets a composed item when that is ready, while an HLS stream
 * is turned through its layer. All of them share one State, which outlives the Preview if a thread
 * still needs it.
 */
#include "native_player/preview.h"

#include <glib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <thread>

#include "engine/json/writer.h"
#include "platform/media/asset_reader.h"
#include "shown/shown.h"
#include "video/ffmpeg.h"
#include "video/types.h"

namespace quarn_ko::native_player {

using native_host::Frame;
using native_host::ViewRect;

namespace {

constexpr auto kWatchPeriod = std::chrono::milliseconds(500);
// Limits how long a watching thread waits for a busy main thread before it gives up.
constexpr auto kReplyWait = std::chrono::seconds(5);

// The `%` operator keeps the sign of the left side, so a second step brings the result into 0 to m
// - 1: for -90 and 360 it gives -90, then 270.
int32_t modulo(int32_t v, int32_t m) { return ((v % m) + m) % m; }

// The reason of an asset that could not give what `context` needed: the asset's own error
// when it has one.
std::string asset_reason(const std::optional<PlayerError>& error, std::string_view context) {
    if (error) return std::string(context) + ": " + ns_error_reason(error, context);
    return format_avfoundation_reason(std::nullopt, std::nullopt, context);
}

// Whether the player can show a picture through this transform: only quarter turns and
// mirrors of the whole picture.
bool showable(const video::Transform& t) {
    // Compares exactly, with no tolerance: a value that is merely close to 0 or 1 is refused.
    auto unit = [](double v) { return v == 0 || v == 1 || v == -1; };
    if (!unit(t.a) || !unit(t.b) || !unit(t.c) || !unit(t.d)) return false;
    // Either the diagonal or the other two entries must be set, with the rest zero. {0, 1, -1, 0}
    // passes as a quarter turn, and {1, 1, 0, 1} fails as a skew. The offsets are not looked at.
    return (t.a != 0 && t.d != 0 && t.b == 0 && t.c == 0) || (t.a == 0 && t.d == 0 && t.b != 0 && t.c != 0);
}

}  // namespace

// Missing parts are spelled out, so the text keeps one shape: with neither domain nor code it
// reads "domain=unavailable code=unavailable description=...".
std::string format_avfoundation_reason(const std::optional<std::string>& domain, std::optional<int64_t> code,
                                       std::string_view description) {
    return "domain=" + domain.value_or("unavailable") + " code=" + (code ? std::to_string(*code) : "unavailable") +
           " description=" + std::string(description);
}

std::string ns_error_reason(const std::optional<PlayerError>& error, std::string_view fallback) {
    if (error) return format_avfoundation_reason(error->domain, error->code, error->description);
    return format_avfoundation_reason(std::nullopt, std::nullopt, fallback);
}

bool is_hls_url(std::string_view text) {
    // Matching is case-sensitive, and whatever fails here is played as a file path.
    if (text.size() <= 6 || !(text.starts_with("http://") || text.starts_with("https://"))) return false;
    const std::string_view before_query = text.substr(0, text.find('?'));
    return before_query.size() >= 5 && before_query.ends_with(".m3u8");
}

bool parses_as_url(std::string_view text) {
    // Only the characters RFC 3986 allows, with every "%" starting an escape of two hex digits.
    static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=";
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // Both digits must lie inside the text: a "%4" at the very end fails the length test
            // before anything past the end is read.
            if (i + 2 >= text.size() || !g_ascii_isxdigit(text[i + 1]) || !g_ascii_isxdigit(text[i + 2])) return false;
            i += 2;
        } else if (!g_ascii_isalnum(c) && kAllowed.find(static_cast<char>(c)) == std::string_view::npos) {
            return false;
        }
    }
    return g_uri_is_valid(std::string(text).c_str(), G_URI_FLAGS_NONE, nullptr);
}

// Swaps the sides about the centre for a quarter turn, so that the turned layer fills the area
// asked for. A frame of 400 by 200 at (0, 0) becomes 200 by 400 at (100, -100), and its centre
// stays at (200, 100).
PlayerFrame set_player_frame(const Frame& frame, int32_t rotation) {
    PlayerFrame out{frame, {}};
    if (modulo(rotation, 180) == 90) {
        out.frame.x += (frame.width - frame.height) / 2;
        out.frame.y += (frame.height - frame.width) / 2;
        out.frame.width = frame.height;
        out.frame.height = frame.width;
    }
    switch (modulo(rotation, 360)) {
        case 90: out.layer = {0, -1, 1, 0, 0, 0}; break;
        case 180: out.layer = {-1, 0, 0, -1, 0, 0}; break;
        case 270: out.layer = {0, 1, -1, 0, 0, 0}; break;
        // Angles that are not quarter turns, and 0 itself, keep the initial layer transform.
        default: break;
    }
    return out;
}

std::string playback_fallback_payload(std::string_view path, std::string_view reason, bool diagnostic_only) {
    std::string out = std::string("{\"diagnosticOnly\":") + (diagnostic_only ? "true" : "false") + ",\"path\":";
    // Goes through `utf8_lossy` first, because a file name need not be valid UTF-8 while JSON text
    // must be.
    engine::json::write_string(out, video::utf8_lossy(path));
    out += ",\"reason\":";
    engine::json::write_string(out, video::utf8_lossy(reason));
    return out + "}";
}

std::string rotation_fallback_payload(std::string_view path, int32_t rotation, std::string_view reason) {
    std::string out = "{\"path\":";
    engine::json::write_string(out, video::utf8_lossy(path));
    out += ",\"rotation\":";
    engine::json::write_i64(out, rotation);
    out += ",\"reason\":";
    engine::json::write_string(out, video::utf8_lossy(reason));
    return out + "}";
}

std::string rotation_log_line(std::string_view path, int32_t rotation) {
    const size_t slash = path.rfind('/');
    // The log gets the last path component, passed through `shown::name`; the full path goes out
    // in the event payload.
    const std::string name = shown::name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    return "[xray] rotazione di " + std::to_string(rotation) + " gradi non mostrata su " + name +
           ": dettagli inviati al frontend\n";
}

std::variant<Composed, std::string> compose(const std::string& path, int32_t rotation) {
    std::string error;
    bool no_video = false;
    auto asset = media::Asset::open(path, error, no_video);
    if (!asset) {
        std::optional<PlayerError> cause;
        // A file that opened but has no video carries no error of its own, so its reason shows an
        // unavailable domain. Other failures to open pass on their text under "libavformat".
        if (!no_video) cause = PlayerError{"libavformat", std::nullopt, error};
        return asset_reason(cause, "nessuna traccia video");
    }
    const double duration = asset->duration_s();
    // The first test catches NaN and infinity, the second zero and negative lengths.
    if (!std::isfinite(duration) || !(duration > 0)) return asset_reason(std::nullopt, "durata non valida");
    const media::AssetTransform t = asset->preferred_transform();
    auto composition = rotated_composition({t.a, t.b, t.c, t.d, t.tx, t.ty}, rotation, asset->natural_width(),
                                           asset->natural_height());
    if (!composition)
        return asset_reason(std::nullopt, "niente da comporre (delta nullo o traccia senza dimensioni)");
    if (!showable(composition->transform))
        return asset_reason(std::nullopt, "AVFoundation rifiuta la composizione (validation returned false)");
    return Composed{path, *composition};
}

// Owned jointly by the Preview, the tasks it posts and its threads. Each holds a shared pointer,
// so a detached thread can finish after the Preview is gone.
struct Preview::State : std::enable_shared_from_this<State> {
    std::shared_ptr<Platform> platform;
    Composer composer;
    std::function<void(std::string_view)> log;
    // Raised by play, stop and the destructor. Background work carries the number it was started
    // with and ends when the two differ.
    std::atomic<uint64_t> generation{0};
    std::atomic<int> threads{0};

    // The main loop, forgotten when the player goes away so that late threads post nothing.
    std::mutex loop_mutex;
    native_host::MainLoop* loop = nullptr;

    // Main thread only, one lock each; `hls_rotation` is taken inside `current`'s lock.
    std::mutex current_mutex;
    std::shared_ptr<View> current;
    std::mutex composed_mutex;
    // Weak, so the record does not keep an item alive; once it has expired it counts as no
    // composed item.
    std::weak_ptr<Item> composed_item;
    std::mutex hls_mutex;
    // Kept so that a later `set_rect` can apply the same rotation again. Empty for files.
    std::optional<int32_t> hls_rotation;

    // Returns the refusal text, or nothing when the task was queued. The lock is held through the
    // call so that the destructor cannot forget the loop in the middle of it.
    std::optional<std::string> post(std::function<void()> task) {
        std::lock_guard lock(loop_mutex);
        if (!loop) return std::string(native_host::MainLoop::kClosedText);
        return loop->post(std::move(task));
    }

    // Posts `work` and waits up to 5 s for its value; none when posting failed, no reply came
    // in time or the task was dropped.
    template <class T>
    std::optional<T> ask_main(std::function<T()> work) {
        // Shared because `std::function` needs a copyable callable and a promise can only be
        // moved. It also keeps the promise alive for a task that runs after the wait has ended.
        // Call this from a worker thread: on the main thread it would block the very loop it waits
        // for.
        auto reply = std::make_shared<std::promise<T>>();
        auto value = reply->get_future();
        if (post([reply, work = std::move(work)] { reply->set_value(work()); })) return std::nullopt;
        if (value.wait_for(kReplyWait) != std::future_status::ready) return std::nullopt;
        try {
            return value.get();
        } catch (const std::future_error&) {
            // A dropped task destroys its promise without a value, and `get` then throws a
            // broken-promise error.
            return std::nullopt;
        }
    }

    // An unnamed thread that is never joined; it ends by itself.
    template <class F>
    void spawn(F body) {
        // Counted before the thread exists, so a thread just started is already included in the
        // total.
        threads.fetch_add(1);
        std::thread([self = shared_from_this(), body = std::move(body)]() mutable {
            body();
            self->threads.fetch_sub(1);
        }).detach();
    }

    void report_playback_fallback(std::string_view path, std::string_view reason, bool diagnostic_only) {
        (void)platform->emit(kPlaybackFallbackEvent, playback_fallback_payload(path, reason, diagnostic_only));
    }

    void report_fallback(std::string_view path, int32_t rotation, std::string_view reason) {
        (void)platform->emit(kRotationFallbackEvent, rotation_fallback_payload(path, rotation, reason));
        log(rotation_log_line(path, rotation));
    }

    std::shared_ptr<Player> current_player() {
        std::lock_guard lock(current_mutex);
        // Hands out a shared pointer, so the caller can use the player after the lock has been
        // released.
        return current ? current->player() : nullptr;
    }

    bool is_composed(const std::shared_ptr<Item>& item) {
        std::lock_guard lock(composed_mutex);
        auto recorded = composed_item.lock();
        return recorded && recorded == item;
    }

    void set_up_view(const ViewRect& rect, std::optional<double> page_height, const std::string& address,
                     int32_t rotation, bool hls) {
        const Frame frame = platform->target_frame(rect, page_height);
        {
            // Clears the record of the previous play before the new player is installed; otherwise
            // `playback_tick` could leave a failure of the new item to a watcher that has already
            // stopped.
            std::lock_guard lock(composed_mutex);
            composed_item.reset();
        }
        auto player = platform->make_player(address, hls);
        std::lock_guard lock(current_mutex);
        // An existing view is reused and given the new player, so a second play does not create
        // another view.
        if (current) current->bring_to_front();
        else current = platform->make_view(frame);
        {
            std::lock_guard hls_lock(hls_mutex);
            hls_rotation = hls ? std::optional<int32_t>(rotation) : std::nullopt;
        }
        // A file gets 0 here because its rotation comes with the composed item; applying it to the
        // layer as well would turn the picture twice.
        current->set_frame(set_player_frame(frame, hls ? rotation : 0));
        current->set_player(std::move(player));
    }

    // The default value has `keep` false, so returning `{}` ends the watch. The two flags limit
    // each kind of diagnostic to one report per play.
    struct WatchStep {
        bool keep = false, hls_reported = false, player_reported = false;
    };

    WatchStep playback_tick(uint64_t gen, const std::string& path, bool hls, bool hls_reported,
                            bool player_reported) {
        if (generation.load() != gen) return {};
        auto player = current_player();
        // Without a player there is nothing to check yet, so the watch goes on with its flags
        // unchanged.
        if (!player) return {true, hls_reported, player_reported};
        const auto player_error = player->error();
        const auto item = player->current_item();
        if (hls && item && !hls_reported) {
            if (auto event = item->first_error_log()) {
                report_playback_fallback(
                    path,
                    "HLS errorLog: " + format_avfoundation_reason(event->domain, event->status,
                                                                  event->comment.value_or(
                                                                      "HLS errorLog entry without comment")),
                    true);
                hls_reported = true;
            }
        }
        const auto item_error = item ? item->error() : std::nullopt;
        const bool item_failed = item && item->failed();
        bool composed_recorded;
        {
            std::lock_guard lock(composed_mutex);
            // While a composed item is recorded, its failure belongs to `watch_tick`, which can
            // put the plain item back.
            composed_recorded = !composed_item.expired();
        }
        // This failure is final: it goes out with diagnosticOnly false and ends the watch. The
        // item's error is preferred, then the player's, then the fixed text.
        if (item_failed && !composed_recorded) {
            report_playback_fallback(path, ns_error_reason(item_error ? item_error : player_error,
                                                           "AVPlayerItem failed without NSError"),
                                     false);
            return {false, hls_reported, player_reported};
        }
        // An error on a failed item does not count by itself here, since such an item gets this
        // far only with a composed item recorded. Playback may still continue, so the report is
        // diagnostic and the watch stays on.
        if (!player_reported && (player_error || player->failed() || (item_error && !item_failed))) {
            report_playback_fallback(path, "player error: " + ns_error_reason(player_error ? player_error : item_error,
                                                                               "AVPlayer failed without NSError"),
                                     true);
            player_reported = true;
        }
        return {true, hls_reported, player_reported};
    }

    void watch_playback(const std::string& path, uint64_t gen, bool hls) {
        WatchStep step{true, false, false};
        for (;;) {
            std::this_thread::sleep_for(kWatchPeriod);
            if (generation.load() != gen) return;
            auto reply = ask_main<WatchStep>([self = shared_from_this(), path, gen, hls, step] {
                return self->playback_tick(gen, path, hls, step.hls_reported, step.player_reported);
            });
            // Having no reply also ends the watch: the loop may be closed, or the main thread did
            // not answer in time.
            if (!reply || !reply->keep) return;
            step = *reply;
        }
    }

    void compose_in_background(const std::string& path, uint64_t gen, int32_t rotation) {
        if (generation.load() != gen) return;
        // Runs on this background thread and may be slow. The play can be replaced meanwhile, so
        // `arrive` checks the generation again.
        auto result = composer(path, rotation);
        (void)post([self = shared_from_this(), gen, path, rotation, result = std::move(result)] {
            self->arrive(gen, path, rotation, result);
        });
    }

    void arrive(uint64_t gen, const std::string& path, int32_t rotation,
                const std::variant<Composed, std::string>& result) {
        if (generation.load() != gen) return;
        if (auto* reason = std::get_if<std::string>(&result)) {
            // The player is left untouched, so the unrotated item stays in place while both events
            // and the log line go out.
            report_playback_fallback(path, "composition rejected: " + *reason, true);
            report_fallback(path, rotation, *reason);
            return;
        }
        auto player = current_player();
        if (!player) return;
        auto item = platform->make_composed_item(std::get<Composed>(result));
        player->replace_current_item(item);
        {
            std::lock_guard lock(composed_mutex);
            // Recorded after the swap without a gap that matters, because ticks run on this same
            // main thread and cannot come in between.
            composed_item = item;
        }
        spawn([self = shared_from_this(), path, gen, rotation] { self->watch_composed(path, gen, rotation); });
    }

    // Keep continues the watch and the other two end it: Failed after the plain item was put back,
    // NotApplicable when the watched item is no longer the one in use.
    enum class Tick { Keep, Failed, NotApplicable };

    Tick watch_tick(uint64_t gen, const std::string& path, int32_t rotation) {
        {
            std::lock_guard lock(loop_mutex);
            if (!loop || !loop->is_main_thread()) return Tick::NotApplicable;
        }
        auto player = current_player();
        auto item = player ? player->current_item() : nullptr;
        if (!item || generation.load() != gen || !is_composed(item)) return Tick::NotApplicable;
        if (!item->failed()) return Tick::Keep;
        const std::string reason = ns_error_reason(item->error(), "Composed AVPlayerItem failed without NSError");
        report_playback_fallback(path, "composition failed: " + reason, true);
        // Falls back to a plain item for the same path, which loses the rotation.
        player->replace_current_item(platform->make_item(path));
        {
            std::lock_guard lock(composed_mutex);
            // With the record cleared, `playback_tick` treats a failure of the plain item as
            // final.
            composed_item.reset();
        }
        report_fallback(path, rotation, "la composizione e' fallita durante la riproduzione: " + reason);
        return Tick::Failed;
    }

    void watch_composed(const std::string& path, uint64_t gen, int32_t rotation) {
        for (;;) {
            std::this_thread::sleep_for(kWatchPeriod);
            if (generation.load() != gen) return;
            auto tick = ask_main<Tick>(
                [self = shared_from_this(), path, gen, rotation] { return self->watch_tick(gen, path, rotation); });
            // An empty optional differs from Keep too, so a timeout or a closed loop ends this
            // thread as well.
            if (tick != Tick::Keep) return;
        }
    }
};

Preview::Preview(native_host::MainLoop& loop, std::shared_ptr<Platform> platform, Composer composer,
                 std::function<void(std::string_view)> log)
    : state_(std::make_shared<State>()) {
    // Not owned. The loop must outlive the Preview, whose destructor clears this pointer.
    state_->loop = &loop;
    state_->platform = std::move(platform);
    state_->composer = std::move(composer);
    state_->log = log ? std::move(log) : [](std::string_view line) {
        // Written by length, because a string view need not end in a null character.
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    };
}

// Raising the generation tells the threads to stop, and taking the lock waits for a post in
// progress. After that `post` answers with the closed text. The threads themselves are not waited
// for.
Preview::~Preview() {
    state_->generation.fetch_add(1);
    std::lock_guard lock(state_->loop_mutex);
    state_->loop = nullptr;
}

std::optional<std::string> Preview::play(const std::string& path, const ViewRect& rect,
                                         std::optional<double> page_height, int32_t rotation) {
    auto s = state_;
    // `fetch_add` returns the old value, so one is added to get this play's own number: the first
    // play is 1. From here on, work of the previous play is out of date.
    const uint64_t gen = s->generation.fetch_add(1) + 1;
    const bool hls = is_hls_url(path);
    if (hls && !parses_as_url(path)) {
        const std::string reason =
            format_avfoundation_reason(std::nullopt, std::nullopt, "Invalid HLS URL (NSURL returned nil)");
        s->report_playback_fallback(path, reason, true);
        return reason;
    }
    // Queued before the threads start, so a composed item posted by one of them lands behind the
    // set-up and finds a player.
    if (auto refused = s->post([s, rect, page_height, path, rotation, hls] {
            s->set_up_view(rect, page_height, path, rotation, hls);
        }))
        return refused;
    if (needs_composition(hls, rotation))
        s->spawn([s, path, gen, rotation] { s->compose_in_background(path, gen, rotation); });
    s->spawn([s, path, gen, hls] { s->watch_playback(path, gen, hls); });
    return std::nullopt;
}

std::optional<std::string> Preview::set_rect(const ViewRect& rect, std::optional<double> page_height) {
    auto s = state_;
    return s->post([s, rect, page_height] {
        std::lock_guard lock(s->current_mutex);
        // With no view the change is dropped, though the caller still gets an empty result, which
        // means just that the task was queued.
        if (!s->current) return;
        const Frame frame = s->platform->target_frame(rect, page_height);
        std::optional<int32_t> rotation;
        {
            std::lock_guard hls_lock(s->hls_mutex);
            rotation = s->hls_rotation;
        }
        s->current->set_frame(set_player_frame(frame, rotation.value_or(0)));
    });
}

std::optional<std::string> Preview::stop() {
    auto s = state_;
    // Raised at once on the calling thread, so background work starts to end before the posted
    // part has run.
    s->generation.fetch_add(1);
    return s->post([s] {
        {
            std::lock_guard lock(s->composed_mutex);
            s->composed_item.reset();
        }
        {
            // Released before `current_mutex` is taken below. Holding both in this order would
            // reverse the nesting used in `set_up_view` and `set_rect`.
            std::lock_guard lock(s->hls_mutex);
            s->hls_rotation.reset();
        }
        std::shared_ptr<View> view;
        {
            std::lock_guard lock(s->current_mutex);
            // Moved out so that the view is taken down without the lock. The member is left null,
            // and a second stop returns early.
            view = std::move(s->current);
        }
        if (!view) return;
        view->set_player(nullptr);
        view->remove();
    });
}

uint64_t Preview::generation() const { return state_->generation.load(); }
// A snapshot: threads end by themselves within their next sleep or wait, so the count may drop
// some time after a stop.
int Preview::running_threads() const { return state_->threads.load(); }

}  // namespace quarn_ko::native_player
