// The command table of the desktop program: the 40 names the user interface invokes, and the
// registration of the 23 that are not engine commands on the shared command bus (the engine
// host registers its own 17). Each command decodes its arguments in the table's order, so the
// first bad one gives the bus's rejection and the body never runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend_cleanup/pump.h"
#include "native_host/command_bus.h"

namespace quarn_ko::desktop_app {

inline constexpr std::array<std::string_view, 40> kCommandNames = {
    "engine_available", "engine_load_timeline", "engine_play", "engine_pause", "engine_seek", "engine_scrub",
    "engine_locate", "engine_stop_at", "engine_set_channel", "engine_set_master", "engine_set_meter_focus",
    "engine_set_low_latency", "engine_subscribe", "engine_clock_probe", "engine_state", "engine_stats",
    "engine_shutdown", "video_available", "video_attach", "video_set_rect", "video_detach", "video_set_hidden",
    "video_set_layout", "video_set_luts", "video_set_reframe", "video_set_reframe_navigator", "video_set_playback",
    "video_stats", "video_shutdown", "xray_native_available", "xray_native_play", "xray_native_set_rect",
    "xray_native_stop", "pick_native_paths", "pick_cube_file", "resolve_import_paths", "pending_open_project",
    "media_transport_update", "quit_confirmed", "backend_address",
};

// The texts answered by commands whose bodies belong to parts not in this build.
inline constexpr const char* kNoWallText = "the video wall is not part of this build";
inline constexpr const char* kNoPlayerText = "the native clip player is not part of this build";
inline constexpr const char* kNoPickerText = "the native file pickers are not part of this build";
// What the page shows once the backend has ended, above its last lines.
inline constexpr const char* kBackendEndedText =
    "Ruxo's backend has ended, and Ruxo no longer connects to its port. Quit Ruxo and open it again.";

namespace cube_picker {
class PanelHost;
}

}  // namespace quarn_ko::desktop_app

namespace quarn_ko::native_player {
class Preview;
}

namespace video {
struct WallHost;
}

namespace quarn_ko::desktop_app {

// The backend of this run: the port named on its command line and the key in its environment;
// its end as the window knows it, and why it was not started.
struct BackendEndpoint {
    uint16_t port = 0;
    std::string key;
    // Set once the window knows the backend has ended (by its output pump, at the last event or
    // the pump's own end, or by the stop's watchdog); none for a backend that is not the window's.
    std::shared_ptr<std::atomic<bool>> exited = nullptr;
    // The backend's last lines, shown once it has ended.
    std::shared_ptr<backend::OutputTail> tail = nullptr;
    // Why the window did not start the backend (a folder on its installation's way that it
    // refuses); empty when it started it.
    std::string refused = {};
    // Called once the window knows the backend has ended, with what backend_address answers from
    // then on ({ended, lines}), so that the page learns it at once; none to tell no one.
    std::function<void(const std::string& payload)> on_end = nullptr;
    // What the window tells the user besides, in every answer (a data folder it would not use);
    // set before the page can ask.
    std::vector<std::string> notices = {};
};

// What backend_address answers once the endpoint's backend has ended: {ended, lines}.
std::string ended_answer(const BackendEndpoint& endpoint);

// Forwards the backend's events from `queue` into the program's log streams and the endpoint's
// tail until the queue closes, then marks the endpoint's end (the pump marks it as soon as the
// backend's end or a failure arrives, before its line).
void forward_backend_output(backend::EventQueue& queue, const BackendEndpoint& endpoint);

struct CommandHooks {
    // Asks the application to exit with the code, through the shutdown order (quit_confirmed).
    std::function<void(int code)> request_exit;
    // Posts the publishing of the current Now Playing state to the main thread without waiting
    // (media_transport_update); none when posted, else the framework's error text.
    std::function<std::optional<std::string>()> post_media_publish;
    // The native open panels; without them the picker commands answer kNoPickerText.
    cube_picker::PanelHost* panels = nullptr;
    // The clip preview player; without it the xray_native_* commands but the first answer
    // kNoPlayerText.
    native_player::Preview* preview = nullptr;
    // The video wall's host; with it the video commands are the wall's own (the VideoState is
    // read from the managed states), without it they answer kNoWallText.
    std::shared_ptr<const video::WallHost> wall = nullptr;
};

// Registers the 23 non-engine commands. PendingOpen, MediaState and BackendEndpoint are read
// from the managed states.
void register_commands(native_host::CommandBus& bus, CommandHooks hooks);

}  // namespace quarn_ko::desktop_app
