// The video wall's entry point for the page: the managed video state the commands share, the
// process-wide video runtime (the render thread with its feeders, the layer it draws into and
// the navigator attachment), and the commands that attach, move, lay out, hide, detach and
// shut down the wall, install LUTs, reframing and the navigator, and report statistics.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/clock.h"
#include "native_host/command_bus.h"
#include "native_host/main_loop.h"
#include "platform/wall_view/view_host.h"
#include "video/lut.h"
#include "video/navigator/runtime.h"
#include "video/render_loop/render_loop.h"

namespace video {

// The managed state the video commands share; making it starts no thread.
struct VideoState {
    VideoState();

    std::shared_ptr<render_loop::LayoutStore> layout;
    std::shared_ptr<stats::Stats> stats;
    std::shared_ptr<navigator::Runtime> navigator;
    std::mutex luts_m;
    lut::LutCache luts;

    // Publishes `l` and wakes the render loop when its digest differs from the current one.
    bool set_layout(layout::Layout l);
    // The default layout, without waking the render loop.
    void clear();
};

// What the commands use of the program: its main loop, the wall view host, how the render
// thread starts, and where the backend's programs live.
struct WallHost {
    native_host::MainLoop* loop = nullptr;
    wall_view::WallViewHost* host = nullptr;
    std::function<std::optional<std::thread>(render_loop::ThreadInputs)> spawn = [](render_loop::ThreadInputs in) {
        return render_loop::spawn(std::move(in));
    };
    // The application's data folder (<user data>/<identifier>); none when unavailable.
    std::function<std::optional<std::filesystem::path>()> app_data;
    // The text of the resource "quarn-backend.tar.sha256"; none when it cannot be read as text.
    std::function<std::optional<std::string>()> backend_digest;
};

// One running wall.
struct VideoRuntime {
    navigator::Attachment attachment;
    std::shared_ptr<wall_view::WallLayer> layer;
    std::shared_ptr<render_loop::FeederRegistry> feeders;
    std::shared_ptr<std::atomic<bool>> stop;
    std::optional<std::thread> thread;
};

// Starts the render thread over `layer` for the web view `label`.
std::optional<std::string> install(const WallHost& wall, std::shared_ptr<wall_view::WallLayer> layer, VideoState& state,
                                   std::string label);
// Stops a runtime: its navigator attachment, then its thread and feeders within one 200 ms
// deadline; a thread that misses it is let go with a log line.
void halt(VideoRuntime rt);
// Halts the installed runtime, if any.
void stop_previous();
// Halts the wall, resets the shared video values and, with a host, detaches the view.
void shutdown(const WallHost* wall);
// The attached wall's backing scale; 0 without a runtime.
double native_scale();
bool has_runtime();

// The folder of the backend's ffmpeg: <app data>/backend/<version>/quarn-backend/ffmpeg, the
// version named by the digest text as the installation names it (the trimmed digest, "unknown"
// without a text); none without a data folder or for a text that names no installation.
std::optional<std::filesystem::path> backend_bin_dir(const std::optional<std::filesystem::path>& app_data,
                                                     const std::optional<std::string>& digest);

// Registers the wall's commands (video_available, video_attach, video_set_rect,
// video_set_layout, video_set_hidden, video_detach, video_shutdown, video_stats,
// video_set_luts, video_set_reframe, video_set_reframe_navigator) on `bus`; the VideoState is
// read from the managed states.
void register_video_commands(native_host::CommandBus& bus, std::shared_ptr<const WallHost> wall);

}  // namespace video
