/*
 * Plays clips and streams through GStreamer and shows them in GTK widgets laid over the page.
 * GstPlatform makes items, players and views; a view takes a player, puts its sink widget under
 * the play button, passes on its turn and starts it. From then on a new item or turn rebuilds the
 * same pipeline, and messages from its bus are recorded on the current item or the player, where
 * callers read them by asking. A local file is also opened by libavformat on another thread, and
 * that result counts as a failure of the item once it is ready. Everything else here belongs on
 * the main thread.
 */
#include "platform/player/gst_player.h"

#include <gst/gst.h>
#include <gtk/gtk.h>

#include <cmath>
#include <future>
#include <mutex>

#include "video/ffmpeg.h"

#include "mediapath/open_input.h"

namespace player {

using quarn_ko::native_player::ErrorLogEvent;
using quarn_ko::native_player::PlayerError;

namespace {

// Run from the platform's constructor, so GStreamer is ready before any element is made; further
// platforms skip the call.
void ensure_gst() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Copies what it needs; the caller still frees `e`.
PlayerError from_gerror(const GError* e) {
    return {std::string(g_quark_to_string(e->domain)), e->code, e->message ? e->message : ""};
}

// Whether the message came from the HLS demuxer or from an element inside it.
bool from_hls_demuxer(GstMessage* m) {
    // Walks from the sender up through its parents, holding one reference at a time. The climb is
    // needed because an element inside the demuxer, such as its downloader, has a factory name of
    // its own. The prefix match also accepts numbered variants such as "hlsdemux2".
    GstObject* o = GST_MESSAGE_SRC(m) ? GST_OBJECT(gst_object_ref(GST_MESSAGE_SRC(m))) : nullptr;
    bool found = false;
    while (o && !found) {
        if (GST_IS_ELEMENT(o)) {
            GstElementFactory* f = gst_element_get_factory(GST_ELEMENT(o));
            found = f && g_str_has_prefix(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "hlsdemux");
        }
        GstObject* parent = gst_object_get_parent(o);
        gst_object_unref(o);
        o = parent;
    }
    // A match ends the loop after `o` has already moved on to the parent, so that reference is
    // still held here.
    if (o) gst_object_unref(o);
    return found;
}

// libavformat's reading of the header of the local file at `path` (read as that file, whatever
// its name): none when it opens and holds a stream (or announces its streams only later), else
// why not. Nothing is decoded.
std::optional<PlayerError> probe_file(const std::string& path) {
    AVFormatContext* fmt = nullptr;
    const int r = mediapath::open_input(&fmt, path);
    std::optional<PlayerError> error;
    if (r < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(r, text, sizeof text);
        error = PlayerError{"libavformat", r, text};
    } else if (fmt->nb_streams == 0 && !(fmt->ctx_flags & AVFMTCTX_NOHEADER)) {
        error = PlayerError{"libavformat", std::nullopt, "no playable streams"};
    }
    // Does nothing on a null context, so the failed open can share this path.
    avformat_close_input(&fmt);
    return error;
}

// An item fails on the pipeline's error, or, for a local file, when the file cannot be read as
// media at all: decodebin drops a demuxer's error raised while the demuxer is being set up (a
// race in GStreamer), and such a file would otherwise wait for its first picture for ever.
struct GstItem : Item {
    std::string uri;
    std::string filter;  // the video filter's description
    bool is_failed = false;
    std::optional<PlayerError> err;
    std::optional<ErrorLogEvent> log;
    std::shared_future<std::optional<PlayerError>> probe;  // local files only

    // Waits zero seconds, so asking never blocks the main thread. A probe still running reads as
    // no error, which means failed() can turn true later without any bus message. Streams have no
    // probe, and their future is not valid.
    std::optional<PlayerError> probe_error() const {
        if (!probe.valid() || probe.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
        return probe.get();
    }
    bool failed() const override { return is_failed || probe_error().has_value(); }
    // The pipeline's own error wins over the probe's when both exist.
    std::optional<PlayerError> error() const override { return err ? err : probe_error(); }
    std::optional<ErrorLogEvent> first_error_log() const override { return log; }
};

// The item of a stream address, or of a file: anything that is not a stream is a path in the
// file system, never an address of another kind (an "http:" or "file:" text, a libavformat
// protocol) that would open something other than the file asked for.
std::shared_ptr<GstItem> new_item(const std::string& address, bool stream, std::string filter) {
    auto item = std::make_shared<GstItem>();
    if (stream) {
        item->uri = address;
    } else {
        // The address is copied into the task, so the caller's string may go away. The future is
        // shared because its result is read again at each query. A future from std::async waits in
        // its destructor, so dropping the item's last reference blocks until the probe has
        // finished.
        item->probe = std::async(std::launch::async, probe_file, address).share();
        GError* e = nullptr;
        // Escapes the characters a URI cannot hold, so a name with "#" or "%" still means that
        // file. When the conversion fails, its error is dropped and the address stays empty.
        gchar* uri = gst_filename_to_uri(address.c_str(), &e);
        item->uri = uri ? uri : "";
        g_free(uri);
        if (e) g_error_free(e);
    }
    item->filter = std::move(filter);
    return item;
}

// "auto" follows the orientation tag that the stream or file carries.
constexpr const char* kOwnTurn = "videoflip video-direction=auto";
// videoflip's names of the turns, by flip_method's number.
constexpr const char* kNicks[] = {"identity", "90r", "180", "90l", "horiz", "vert", "ul-lr", "ur-ll"};

// One pipeline and one sink widget for the player's whole life; items come and go within them.
// Until start() is called, a new item or turn is only stored, so a caller can set both and pay for
// a single build.
class GstPlayer : public Player {
public:
    GstPlayer(std::shared_ptr<GstItem> item, bool hls) : item_(std::move(item)), hls_(hls) {
        pipe_ = gst_element_factory_make("playbin", nullptr);
        GstElement* sink = gst_element_factory_make("gtksink", nullptr);
        // Reading the property returns a new reference, which the player keeps and releases in its
        // destructor; the widget pointer stays valid whatever GTK containers do.
        g_object_get(sink, "widget", &widget_, nullptr);
        g_object_set(pipe_, "video-sink", sink, nullptr);
        GstBus* bus = gst_element_get_bus(pipe_);
        // The watch runs on_bus from the default main context with a bare `this`, so the
        // destructor removes it before anything else.
        watch_ = gst_bus_add_watch(bus, &GstPlayer::on_bus, this);
        gst_object_unref(bus);
    }
    ~GstPlayer() override {
        g_source_remove(watch_);
        // GStreamer requires an element to be in NULL before its last reference goes.
        gst_element_set_state(pipe_, GST_STATE_NULL);
        gst_object_unref(pipe_);
        g_object_unref(widget_);
    }

    std::shared_ptr<Item> current_item() const override { return item_; }
    void replace_current_item(std::shared_ptr<Item> item) override {
        // An unchecked cast: the item has to come from this file's new_item.
        item_ = std::static_pointer_cast<GstItem>(std::move(item));
        if (started_) rebuild();
    }
    // The warning belongs to the player and outlives a change of item. Failures are kept on the
    // item instead, hence failed() below.
    std::optional<PlayerError> error() const override { return warning_; }
    bool failed() const override { return false; }

    GtkWidget* widget() const { return widget_; }
    bool prerolled() const { return prerolled_; }
    bool playing() const { return playing_; }

    // The view's own turn, applied on top of the item's (streams only).
    void set_view_turn(int method) {
        // A rebuild restarts the clip from its beginning, so an unchanged turn must not cause one.
        if (method == view_turn_) return;
        view_turn_ = method;
        if (started_) rebuild();
    }
    void start() {
        started_ = true;
        rebuild();
    }
    void set_playing(bool playing) {
        // Remembered so that rebuild() brings the next item up in the same state, playing or
        // paused.
        playing_ = playing;
        gst_element_set_state(pipe_, playing ? GST_STATE_PLAYING : GST_STATE_PAUSED);
    }

private:
    // The pipeline again in READY with the current item's address and filter.
    void rebuild() {
        // playbin takes up a new address on its way from READY to PAUSED, so the pipeline has to
        // come down first.
        gst_element_set_state(pipe_, GST_STATE_READY);
        // What the old run still had queued belongs to the old item.
        GstBus* bus = gst_element_get_bus(pipe_);
        // Flushing on drops the queued messages and flushing off lets new ones in. on_bus charges
        // each error to the current item, so a leftover one would fail the new item.
        gst_bus_set_flushing(bus, TRUE);
        gst_bus_set_flushing(bus, FALSE);
        gst_object_unref(bus);
        prerolled_ = false;
        std::string desc = item_->filter;
        // Turn 0 adds nothing. With turn 1 the description becomes "videoflip video-direction=auto
        // ! videoflip video-direction=90r": the stream's own turn first, then the view's.
        if (hls_ && view_turn_ > 0) desc += std::string(" ! videoflip video-direction=") + kNicks[view_turn_];
        // TRUE gives the bin outer pads for its unlinked ends, without which playbin could not
        // link it as a filter.
        GstElement* filter = gst_parse_bin_from_description(desc.c_str(), TRUE, nullptr);
        g_object_set(pipe_, "uri", item_->uri.c_str(), "video-filter", filter, nullptr);
        // PAUSED is enough to decode and show the first picture.
        gst_element_set_state(pipe_, playing_ ? GST_STATE_PLAYING : GST_STATE_PAUSED);
    }

    static gboolean on_bus(GstBus*, GstMessage* m, gpointer data) {
        auto* self = static_cast<GstPlayer*>(data);
        GstItem& item = *self->item_;
        switch (GST_MESSAGE_TYPE(m)) {
            case GST_MESSAGE_ERROR:
            case GST_MESSAGE_WARNING: {
                GError* e = nullptr;
                if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) gst_message_parse_error(m, &e, nullptr);
                else gst_message_parse_warning(m, &e, nullptr);
                const PlayerError err = from_gerror(e);
                // Warnings count here as well as errors, and only the first is kept. This happens
                // beside the handling below, so one message can fill both the log and an error.
                if (self->hls_ && !item.log && from_hls_demuxer(m))
                    item.log = ErrorLogEvent{err.domain, err.code, err.description};
                if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
                    // The first error is kept, since later ones are often only its consequences.
                    if (!item.is_failed) item.err = err;
                    item.is_failed = true;
                } else if (!self->warning_) {
                    self->warning_ = err;
                }
                g_error_free(e);
                break;
            }
            case GST_MESSAGE_ASYNC_DONE:
                // The pipeline reports this once its sinks hold a picture; rebuild() clears the
                // flag, so it speaks for the current build.
                if (GST_MESSAGE_SRC(m) == GST_OBJECT(self->pipe_)) self->prerolled_ = true;
                break;
            default: break;
        }
        // Returning anything else would remove the watch, and the destructor would then remove a
        // source id that no longer exists.
        return G_SOURCE_CONTINUE;
    }

    std::shared_ptr<GstItem> item_;
    bool hls_;
    GstElement* pipe_ = nullptr;
    GtkWidget* widget_ = nullptr;
    guint watch_ = 0;
    bool started_ = false, playing_ = false, prerolled_ = false;
    int view_turn_ = 0;
    std::optional<PlayerError> warning_;
};

// An overlay box holding the player's picture as its main child and the play button on top. The
// box is moved by its margins within the page's overlay, and it can be detached and attached again
// because the view holds its own reference.
class GtkView : public View {
public:
    GtkView(std::function<Page()> page, const native_host::Frame& frame) : page_(std::move(page)) {
        box_ = GTK_WIDGET(g_object_ref_sink(gtk_overlay_new()));
        gtk_widget_set_halign(box_, GTK_ALIGN_START);
        gtk_widget_set_valign(box_, GTK_ALIGN_START);
        // Both held: destroying the window destroys the widgets, never the view's pointers.
        button_ = GTK_WIDGET(g_object_ref_sink(gtk_button_new_with_label("\u25B6")));
        gtk_widget_set_halign(button_, GTK_ALIGN_START);
        gtk_widget_set_valign(button_, GTK_ALIGN_END);
        gtk_widget_set_margin_start(button_, 6);
        gtk_widget_set_margin_bottom(button_, 6);
        gtk_overlay_add_overlay(GTK_OVERLAY(box_), button_);
        g_signal_connect(button_, "clicked", G_CALLBACK(&GtkView::on_toggle), this);
        place(frame);
        bring_to_front();
    }
    ~GtkView() override {
        set_player(nullptr);
        remove();
        g_object_unref(button_);
        g_object_unref(box_);
    }

    void bring_to_front() override {
        // Asked again each time, since the page's widget may have changed. Without a widget
        // directly inside a GtkOverlay there is nowhere to attach, and the box stays as it is.
        GtkWidget* host = page_().widget;
        GtkWidget* overlay = host ? gtk_widget_get_parent(host) : nullptr;
        if (!overlay || !GTK_IS_OVERLAY(overlay)) return;
        if (gtk_widget_get_parent(box_) == overlay) {
            // Position -1 is the last child, which is drawn on top.
            gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay), box_, -1);
        } else {
            // A GTK widget has one parent at a time, so the box leaves its old overlay before
            // joining the new one.
            remove();
            gtk_overlay_add_overlay(GTK_OVERLAY(overlay), box_);
        }
        gtk_widget_show_all(box_);
    }

    void set_frame(const PlayerFrame& f) override {
        // A quarter-turned layer covers the frame with width and height swapped back: the
        // widget takes that area and the picture is turned inside it.
        native_host::Frame area = f.frame;
        if (f.layer.b != 0) {
            // Swaps width and height around the same centre. A frame at (100, 50) of 90 × 160
            // gives x = 100 - 35 = 65, y = 50 + 35 = 85 and 160 × 90; both are centred on (145,
            // 130).
            area = {f.frame.x + (f.frame.width - f.frame.height) / 2, f.frame.y + (f.frame.height - f.frame.width) / 2,
                    f.frame.height, f.frame.width};
        }
        place(area);
        // The layer's turn is given y-up; the picture's is y-down.
        turn_ = std::max(0, flip_method(f.layer.a, -f.layer.b, -f.layer.c, f.layer.d));
        if (player_) player_->set_view_turn(turn_);
    }

    void set_player(std::shared_ptr<Player> p) override {
        // The box can hold one main child, so the old picture goes before the new one is added.
        // The parent is checked because the widget may already have been detached.
        if (player_ && gtk_widget_get_parent(player_->widget()) == box_)
            gtk_container_remove(GTK_CONTAINER(box_), player_->widget());
        player_ = std::static_pointer_cast<GstPlayer>(std::move(p));
        // A new player starts paused, whatever the last one was doing.
        gtk_button_set_label(GTK_BUTTON(button_), "\u25B6");
        if (!player_) return;
        gtk_container_add(GTK_CONTAINER(box_), player_->widget());
        // Given before start(), so a fresh player is built once with the right turn.
        player_->set_view_turn(turn_);
        player_->start();
        gtk_widget_show_all(box_);
    }
    std::shared_ptr<Player> player() const override { return player_; }

    void remove() override {
        if (GtkWidget* parent = gtk_widget_get_parent(box_)) gtk_container_remove(GTK_CONTAINER(parent), box_);
    }

    GtkWidget* sink_widget() const { return player_ ? player_->widget() : nullptr; }

private:
    void place(const native_host::Frame& f) {
        // Negative values become 0, because GTK margins cannot be negative. Sizes are also kept to
        // at least 1: a width of 0.4 rounds to 0 and is requested as 1.
        auto px = [](double v) { return static_cast<int>(std::lround(std::max(0.0, v))); };
        gtk_widget_set_margin_start(box_, px(f.x));
        gtk_widget_set_margin_top(box_, px(f.y));
        gtk_widget_set_size_request(box_, std::max(1, px(f.width)), std::max(1, px(f.height)));
    }

    // The label shows what the next click does: bars while playing, the triangle while paused.
    static void on_toggle(GtkButton* button, gpointer data) {
        auto* self = static_cast<GtkView*>(data);
        if (!self->player_) return;
        const bool play = !self->player_->playing();
        self->player_->set_playing(play);
        gtk_button_set_label(button, play ? "\u275A\u275A" : "\u25B6");
    }

    std::function<Page()> page_;
    GtkWidget* box_ = nullptr;
    GtkWidget* button_ = nullptr;
    std::shared_ptr<GstPlayer> player_;
    int turn_ = 0;
};

}  // namespace

// Compares exactly, so the caller must pass whole 0, 1 and -1 entries; a matrix computed from
// sines and cosines can miss by a rounding error and give -1. Negative zero still equals 0.
int flip_method(double a, double b, double c, double d) {
    struct M {
        double a, b, c, d;
        int method;
    };
    // The last number of each row is also the index into kNicks, so the two tables must keep the
    // same numbering.
    static constexpr M kMethods[] = {{1, 0, 0, 1, 0},  {0, 1, -1, 0, 1}, {-1, 0, 0, -1, 2}, {0, -1, 1, 0, 3},
                                     {-1, 0, 0, 1, 4}, {1, 0, 0, -1, 5}, {0, 1, 1, 0, 6},   {0, -1, -1, 0, 7}};
    for (const M& m : kMethods)
        if (m.a == a && m.b == b && m.c == c && m.d == d) return m.method;
    return -1;
}

GstPlatform::GstPlatform(std::function<Page()> page, Emit emit) : page_(std::move(page)), emit_(std::move(emit)) {
    ensure_gst();
}

native_host::Frame GstPlatform::target_frame(const native_host::ViewRect& rect, std::optional<double> page_height) {
    const Page page = page_();
    native_host::View view;
    view.is_webview = page.is_webview;
    if (page.widget) {
        // Measured at each call, so the frame follows the page's present size. The origin is 0, 0
        // because the box is placed relative to the overlay.
        GtkAllocation a;
        gtk_widget_get_allocation(page.widget, &a);
        view.bounds = {0, 0, static_cast<double>(a.width), static_cast<double>(a.height)};
    }
    return native_host::frame_in_page(view, rect, page_height, std::nullopt, 1.0);
}

std::shared_ptr<View> GstPlatform::make_view(const native_host::Frame& frame) {
    return std::make_shared<GtkView>(page_, frame);
}

std::shared_ptr<Player> GstPlatform::make_player(const std::string& address, bool hls) {
    // `hls` decides both how the address is read, as a URI or as a file path, and whether the
    // view's turn applies.
    return std::make_shared<GstPlayer>(new_item(address, hls, kOwnTurn), hls);
}

std::shared_ptr<Item> GstPlatform::make_item(const std::string& path) { return new_item(path, false, kOwnTurn); }

std::shared_ptr<Item> GstPlatform::make_composed_item(const Composed& composed) {
    const video::Transform& t = composed.composition.transform;
    // The fixed turn replaces "auto", so the file's own orientation is not applied a second time.
    // A transform of (0, 1, -1, 0) gives "videoflip video-direction=90r"; one that flip_method
    // does not know gives "identity".
    return new_item(composed.path, false, std::string("videoflip video-direction=") +
                                       kNicks[std::max(0, flip_method(t.a, t.b, t.c, t.d))]);
}

std::optional<std::string> GstPlatform::emit(std::string_view event, std::string_view payload) {
    return emit_ ? emit_(event, payload) : std::nullopt;
}

// These casts are unchecked: the player or view must be one that GstPlatform made.
bool PlayerProbe::prerolled(const Player& p) { return static_cast<const GstPlayer&>(p).prerolled(); }
void PlayerProbe::set_playing(Player& p, bool playing) { static_cast<GstPlayer&>(p).set_playing(playing); }
GtkWidget* PlayerProbe::view_widget(const View& v) { return static_cast<const GtkView&>(v).sink_widget(); }

}  // namespace player
