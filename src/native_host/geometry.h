// Page rectangles and the native frames that lay a view exactly over them.
//
// `ViewRect` is a rectangle of the web page (origin top-left, y downwards, page points).
// `frame_in_page` and `host_viewport` work on `View`, the few facts of a native view they
// need, so they are pure functions: the GTK shell fills a View from its widgets (GTK views are
// always flipped, y downwards).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "engine/json/reader.h"

namespace native_host {

struct ViewRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ViewRect&) const = default;
};

// Reads a ViewRect: an object with "x", "y", "width", "height" (other keys ignored) or an
// array of exactly four numbers. Throws json::Error.
ViewRect read_view_rect(engine::json::Reader& r);
// {"x":..,"y":..,"width":..,"height":..}; a value that is not finite is written as null.
void write_view_rect(std::string& out, const ViewRect& r);

struct Bounds {
    double x = 0, y = 0, width = 0, height = 0;
};

// What the geometry needs of a native view.
struct View {
    Bounds bounds;
    bool flipped = true;       // y grows downwards
    double safe_area_top = 0;  // top safe-area inset
    bool is_webview = false;   // the page's own web view
};

struct HostViewport {
    std::optional<double> viewport_top;  // strip above the page, in view points
    double height = 0;
    double safe_area_top = 0;
};

struct Frame {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Frame&) const = default;
};

// The process-wide last strip measured on a web view; set by host_viewport, never cleared.
class ViewportMemory {
public:
    std::optional<double> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    friend HostViewport host_viewport(const View&, std::optional<double>, ViewportMemory&);
    mutable std::mutex mutex_;
    std::optional<double> value_;
};

// The program's one memory.
ViewportMemory& viewport_top_memory();

HostViewport host_viewport(const View& view, std::optional<double> page_height,
                           ViewportMemory& memory = viewport_top_memory());

Frame frame_in_page(const View& view, const ViewRect& rect, std::optional<double> page_height,
                    std::optional<double> top_guard, double inset, ViewportMemory& memory = viewport_top_memory());

}  // namespace native_host
