// The JSON forms of the wall state the user interface sends: layout cells and rectangles,
// program zoom spans, the reframe table and the per-camera LUT entries. Readers follow the
// engine's strict JSON layer: exact integer ranges, fractions refused, unknown keys ignored,
// missing and repeated keys reported with the layer's texts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "engine/json/reader.h"
#include "video/layout.h"
#include "video/lut.h"
#include "video/reframe.h"
#include "video/timeline.h"

namespace video::wire {

using engine::json::Reader;

layout::CellLayout read_cell_layout(Reader& r);
// An object, or an array in field order with the frame rate optional (25 when absent).
timeline::ProgramZoom read_program_zoom(Reader& r);
reframe::ReframeAsk read_reframe_ask(Reader& r);
reframe::ReframeTable read_reframe_wire(Reader& r);
lut::CameraLutWire read_camera_lut_wire(Reader& r);
// The "luts" argument: device_id -> entry; a repeated device_id is refused.
std::map<std::string, lut::CameraLutWire> read_camera_luts(Reader& r);

// Reads one whole document with `read`; a failure gives the layer's message with its line
// and column.
template <class F>
auto parse(std::string_view text, F&& read) -> std::variant<decltype(read(std::declval<Reader&>())), std::string> {
    Reader r(text);
    try {
        auto v = read(r);
        r.finish();
        return v;
    } catch (const engine::json::Error& e) {
        return e.message(text);
    }
}

}  // namespace video::wire
