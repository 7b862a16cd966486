/*
 * Reads layout cells, program zoom spans, reframe tables and camera LUT entries out of JSON. Each
 * record has a field list and a StructShape; read_struct hands the callback a field's index and
 * the callback stores the value, so list order and case numbers must change together. Objects with
 * free keys go through read_map instead. The functions all advance the Reader they are given, so
 * nested records are read in place, in the order of the text.
 */
#include "video/wire.h"

#include <array>
#include <set>

#include "shown/shown.h"

namespace video::wire {
namespace {

using engine::json::all_fields;
using engine::json::read_nullable;
using engine::json::read_struct;
using engine::json::StructShape;

constexpr std::array<std::string_view, 4> kCellFields{"id", "device_id", "rect", "role"};
const StructShape kCell{"struct CellLayout", kCellFields, all_fields(4)};
// The index found here is cast straight to layout::CellRole, so the order must follow that enum's
// values.
constexpr std::array<std::string_view, 5> kRoles{"on_air", "hover", "idle", "program", "standby"};

constexpr std::array<std::string_view, 6> kZoomFields{"start_sample", "end_sample", "device_id",
                                                      "start_scale", "end_scale", "frame_rate"};
// Only the first five fields are required; without frame_rate the span keeps the 25 that
// ProgramZoom starts with.
const StructShape kZoom{"struct ProgramZoom", kZoomFields, all_fields(5), false, false, 5, 6,
                        "struct ProgramZoom with 6 elements"};

constexpr std::array<std::string_view, 4> kAskFields{"scale", "x", "y", "rotation"};
const StructShape kAsk{"struct ReframeAsk", kAskFields, all_fields(4)};
constexpr std::array<std::string_view, 5> kSpanFields{"start_sample", "end_sample", "hold_sample", "device_id", "ask"};
// Bit i of the mask makes field i required: 0b11011 has bit 2 clear, so hold_sample may be absent.
const StructShape kSpan{"struct ReframeSpan", kSpanFields, 0b11011};
constexpr std::array<std::string_view, 4> kLiveFields{"device_id", "start_sample", "end_sample", "ask"};
// 0b1001 requires device_id and ask; the two samples may be left out.
const StructShape kLive{"struct ReframeLive", kLiveFields, 0b1001};
constexpr std::array<std::string_view, 5> kWireFields{"frame_aspect", "cameras", "cuts", "live", "bypass"};
// With no bit set nothing is required, so an empty object gives a table with its default values.
const StructShape kWire{"struct ReframeWire", kWireFields, 0};

constexpr std::array<std::string_view, 3> kLutFields{"path", "hash", "look_only_path"};
// Path and hash are required; look_only_path, bit 2, is not.
const StructShape kLut{"struct CameraLutWire", kLutFields, 0b011};

// A JSON object from text keys to values read by `each`; a repeated key is refused.
template <class F>
void read_map(Reader& r, F&& each) {
    if (r.peek() != engine::json::Kind::Object) r.fail_type("a map");
    r.begin_object();
    std::set<std::string> seen;
    std::string_view key;
    while (r.next_key(key)) {
        std::string k(key);
        // Callers store with operator[], where a repeated key would silently replace the first
        // value, so it is refused before its value is read. `seen` keeps its own copy, which
        // leaves k free to be moved on.
        if (!seen.insert(k).second) r.fail_at("duplicate field `" + shown::name(k) + "`", r.key_end());
        each(std::move(k));
    }
}

}  // namespace

layout::CellLayout read_cell_layout(Reader& r) {
    layout::CellLayout c;
    read_struct(r, kCell, [&](size_t i) {
        switch (i) {
            case 0: c.id = r.read_string(); break;
            case 1: c.device_id = r.read_string(); break;
            case 2: c.rect = native_host::read_view_rect(r); break;
            // An index outside the earlier cases lands here; with four fields that can only be 3,
            // the role.
            default: c.role = static_cast<layout::CellRole>(r.read_enum(kRoles, "enum CellRole"));
        }
    });
    return c;
}

timeline::ProgramZoom read_program_zoom(Reader& r) {
    timeline::ProgramZoom z;
    read_struct(r, kZoom, [&](size_t i) {
        switch (i) {
            case 0: z.start_sample = r.read_i64(); break;
            case 1: z.end_sample = r.read_i64(); break;
            case 2: z.device_id = r.read_string(); break;
            // Any JSON number; beyond the f32 range an infinity, which the ramp treats as invalid.
            case 3: z.start_scale = static_cast<float>(r.read_f64()); break;
            case 4: z.end_scale = static_cast<float>(r.read_f64()); break;
            default: z.frame_rate = r.read_f64();
        }
    });
    return z;
}

reframe::ReframeAsk read_reframe_ask(Reader& r) {
    reframe::ReframeAsk a;
    read_struct(r, kAsk, [&](size_t i) {
        // All four fields are numbers, so the value is read first and the index only picks where
        // it goes: index 2 stores into y.
        double v = r.read_f64();
        (i == 0 ? a.scale : i == 1 ? a.x : i == 2 ? a.y : a.rotation) = v;
    });
    return a;
}

reframe::ReframeTable read_reframe_wire(Reader& r) {
    reframe::ReframeTable t;
    read_struct(r, kWire, [&](size_t i) {
        switch (i) {
            case 0: t.frame_aspect = r.read_f64(); break;
            case 1: read_map(r, [&](std::string id) { t.cameras[std::move(id)] = read_reframe_ask(r); }); break;
            case 2:
                engine::json::read_array(r, [&] {
                    // A fresh span for each element, so a hold_sample left out here cannot inherit
                    // the previous cut's value. Cuts keep the order of the text; nothing here
                    // sorts them or looks for overlaps.
                    reframe::ReframeSpan s;
                    read_struct(r, kSpan, [&](size_t k) {
                        switch (k) {
                            case 0: s.start_sample = r.read_i64(); break;
                            case 1: s.end_sample = r.read_i64(); break;
                            case 2: s.hold_sample = r.read_i64(); break;
                            case 3: s.device_id = r.read_string(); break;
                            default: s.ask = read_reframe_ask(r);
                        }
                    });
                    t.cuts.push_back(std::move(s));
                });
                break;
            case 3:
                // Both live itself and its two samples are read as nullable, so null is accepted
                // at either level, while device_id and ask are read directly.
                t.live = read_nullable(r, [&] {
                    reframe::ReframeLive l;
                    read_struct(r, kLive, [&](size_t k) {
                        switch (k) {
                            case 0: l.device_id = r.read_string(); break;
                            case 1: l.start_sample = read_nullable(r, [&] { return r.read_i64(); }); break;
                            case 2: l.end_sample = read_nullable(r, [&] { return r.read_i64(); }); break;
                            default: l.ask = read_reframe_ask(r);
                        }
                    });
                    return l;
                });
                break;
            default: t.bypass = r.read_bool();
        }
    });
    return t;
}

lut::CameraLutWire read_camera_lut_wire(Reader& r) {
    lut::CameraLutWire w;
    read_struct(r, kLut, [&](size_t i) {
        switch (i) {
            case 0: w.path = r.read_string(); break;
            case 1: w.hash = r.read_string(); break;
            default: w.look_only_path = read_nullable(r, [&] { return r.read_string(); });
        }
    });
    return w;
}

std::map<std::string, lut::CameraLutWire> read_camera_luts(Reader& r) {
    std::map<std::string, lut::CameraLutWire> out;
    // Each key becomes the map key of its entry, and an empty object gives an empty map. The
    // result is ordered by key, not by the order of the text.
    read_map(r, [&](std::string id) { out[std::move(id)] = read_camera_lut_wire(r); });
    return out;
}

}  // namespace video::wire
