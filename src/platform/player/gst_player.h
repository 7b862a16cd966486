// The clip preview's player objects on GStreamer and GTK 3: a player is a `playbin` drawing
// into a `gtksink` widget, its item the address with the `video-filter` that turns it (the
// file's own display matrix for a plain item, the composition's fixed turn for a composed one,
// the view's turn on top of the stream's own for HLS); changing the item rebuilds the pipeline
// in READY. The view is a child of the page's GtkOverlay at the page frame, with a small
// play/pause control: a new player shows its first frame and waits for that control.
//
// Bus ERROR marks the current item failed; the first WARNING is the player's error; the first
// warning or error of the HLS demuxer is the item's error-log entry. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native_player/preview.h"

typedef struct _GtkWidget GtkWidget;

namespace player {

using quarn_ko::native_player::Composed;
using quarn_ko::native_player::Item;
using quarn_ko::native_player::Player;
using quarn_ko::native_player::PlayerFrame;
using quarn_ko::native_player::View;

// The GStreamer turn (`video-direction` of videoflip) of a y-down transform's linear part:
// identity 0, clockwise 1, 180 2, counterclockwise 3, mirrors 4..7; -1 for anything else.
int flip_method(double a, double b, double c, double d);

// The page the player lies over: its widget (a child of a GtkOverlay) and whether it is the
// web view itself.
struct Page {
    GtkWidget* widget = nullptr;
    bool is_webview = true;
};

class GstPlatform : public quarn_ko::native_player::Platform {
public:
    using Emit = std::function<std::optional<std::string>(std::string_view event, std::string_view payload)>;

    // Main thread, after gtk_init. `page` is asked at every play and move.
    GstPlatform(std::function<Page()> page, Emit emit);

    native_host::Frame target_frame(const native_host::ViewRect& rect, std::optional<double> page_height) override;
    std::shared_ptr<View> make_view(const native_host::Frame& frame) override;
    std::shared_ptr<Player> make_player(const std::string& address, bool hls) override;
    std::shared_ptr<Item> make_item(const std::string& path) override;
    std::shared_ptr<Item> make_composed_item(const Composed& composed) override;
    std::optional<std::string> emit(std::string_view event, std::string_view payload) override;

private:
    std::function<Page()> page_;
    Emit emit_;
};

// What tests and the benchmark read of a GStreamer player.
struct PlayerProbe {
    // Whether the pipeline has shown its first picture (prerolled) since its last (re)build.
    static bool prerolled(const Player& p);
    // Starts or pauses playback, as the view's control does.
    static void set_playing(Player& p, bool playing);
    // The sink widget of the view's current player (null without one).
    static GtkWidget* view_widget(const View& v);
};

}  // namespace player
