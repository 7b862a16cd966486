#include "native_host/geometry.h"

#include <array>
#include <cmath>
#include <string_view>

#include "engine/json/writer.h"

namespace native_host {

namespace {
constexpr std::array<std::string_view, 4> kFields = {"x", "y", "width", "height"};
const engine::json::StructShape kShape{
    .expecting = "struct ViewRect",
    .fields = kFields,
    .required = engine::json::all_fields(4),
    .array_min = 4,
    .array_max = 4,
    .length_expecting = "struct ViewRect with 4 elements",
};
}  // namespace

ViewRect read_view_rect(engine::json::Reader& r) {
    ViewRect v;
    double* slots[4] = {&v.x, &v.y, &v.width, &v.height};
    engine::json::read_struct(r, kShape, [&](size_t i) { *slots[i] = r.read_f64(); });
    return v;
}

void write_view_rect(std::string& out, const ViewRect& r) {
    const double values[4] = {r.x, r.y, r.width, r.height};
    out += '{';
    for (size_t i = 0; i < 4; ++i) {
        if (i) out += ',';
        engine::json::write_string(out, kFields[i]);
        out += ':';
        engine::json::write_f64(out, values[i]);
    }
    out += '}';
}

ViewportMemory& viewport_top_memory() {
    static ViewportMemory memory;
    return memory;
}

HostViewport host_viewport(const View& view, std::optional<double> page_height, ViewportMemory& memory) {
    std::lock_guard lock(memory.mutex_);
    const double h = view.bounds.height;
    HostViewport v{std::nullopt, h, view.safe_area_top};
    if (page_height && *page_height > 0 && std::isfinite(*page_height) && *page_height <= h) {
        v.viewport_top = h - *page_height;
        if (view.is_webview) memory.value_ = v.viewport_top;
    } else {
        v.viewport_top = memory.value_;
    }
    return v;
}

Frame frame_in_page(const View& view, const ViewRect& rect, std::optional<double> page_height,
                    std::optional<double> top_guard, double inset, ViewportMemory& memory) {
    const Bounds& b = view.bounds;
    const HostViewport v = host_viewport(view, page_height, memory);
    const double guard = top_guard.value_or(rect.y);
    double y;
    if (view.flipped) {
        // fmax: a NaN operand gives the other one.
        y = std::fmax(rect.y, guard) + v.viewport_top.value_or(0.0);
    } else {
        double limit;
        if (v.viewport_top) {
            const double p = v.height - *v.viewport_top;
            y = p - (rect.y + rect.height);
            limit = p - guard;
        } else {
            y = v.height - (rect.y + rect.height);
            limit = std::fmin(v.height - guard, v.height - v.safe_area_top - guard);
        }
        if (y + rect.height > limit) y = limit - rect.height;
    }
    return {b.x + rect.x + inset, b.y + y + inset, rect.width - 2 * inset, rect.height - 2 * inset};
}

}  // namespace native_host
