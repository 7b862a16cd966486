// The wall view's host as the video commands use it: attach a wall over a page rectangle of a
// window, move it, hide it, detach it, and read where it is. The GTK host lays a widget over the
// window's web view; the headless host has a virtual page of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "native_host/geometry.h"
#include "platform/wall_view/wall_layer.h"

namespace video::wall_view {

// What a host does for the video commands; the changes run on the main thread, windows are
// named by label.
class WallViewHost {
public:
    using Attached = std::variant<std::shared_ptr<WallLayer>, std::string>;
    virtual ~WallViewHost() = default;
    // Places a new wall over `rect` (page coordinates) in the window's page, detaching any
    // older one.
    virtual Attached attach(std::string_view window, const native_host::ViewRect& rect, std::optional<double> page_height,
                            std::optional<double> top_guard) = 0;
    virtual void detach() = 0;
    virtual std::optional<std::string> set_rect(std::string_view window, const native_host::ViewRect& rect,
                                                std::optional<double> page_height, std::optional<double> top_guard) = 0;
    // Hides or shows the wall and refreshes its hidden flag; "no view attached" without one.
    virtual std::optional<std::string> set_hidden(bool hidden) = 0;
    virtual std::optional<std::string> refresh_hidden() = 0;
    // Measurements, from any thread (the main thread refreshes them on attach, allocation, move
    // and detach): the rectangle the wall covers now in page coordinates, the height of the
    // view that holds it, and that view's host viewport; none when detached.
    virtual std::optional<native_host::ViewRect> live_wall_rect() const = 0;
    virtual std::optional<double> host_height() const = 0;
    virtual std::optional<native_host::HostViewport> host_viewport() const = 0;
};

// The texts of the hosts.
inline constexpr const char* kOffMainText = "il muro video si attacca solo dal main thread";
inline constexpr const char* kNoWebViewAttachText = "nessuna WKWebView in questa finestra: il muro video non si attacca";
inline constexpr const char* kNoWebViewMoveText = "nessuna WKWebView in questa finestra: il muro video non si sposta";
inline constexpr const char* kNoViewText = "no view attached";

}  // namespace video::wall_view
