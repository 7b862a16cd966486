// The written form of the engine timeline (see timeline.h).
#include "engine/json/writer.h"
#include "engine/timeline.h"

namespace engine::timeline {
namespace {

using json::write_f32;
using json::write_f64;
using json::write_i64;
using json::write_string;
using json::write_u64;

// Writes `"key":`, with the separating comma unless it is the first member.
class Object {
public:
    // The braces follow the object's lifetime: the constructor opens and the destructor closes. A
    // nested Object must therefore be destroyed before the outer one writes its next member, and
    // `out` must outlive both.
    explicit Object(std::string& out) : out_(out) { out_ += '{'; }
    ~Object() { out_ += '}'; }
    // Returns the buffer itself, so a call can be passed straight to a value writer. Exactly one
    // value has to be appended before the next key or the closing brace.
    std::string& key(std::string_view k) {
        if (!first_) out_ += ',';
        first_ = false;
        write_string(out_, k);
        out_ += ':';
        return out_;
    }

private:
    std::string& out_;
    bool first_ = true;
};

// `write_one` appends a single item without separators, since the commas are added here. No items
// give `[]`.
template <class T, class F>
void write_list(std::string& out, const std::vector<T>& items, F&& write_one) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        write_one(out, items[i]);
    }
    out += ']';
}

// An empty optional keeps its key in the output with the value null, and `write_value` is not
// called.
template <class T, class F>
void write_or_null(std::string& out, const std::optional<T>& v, F&& write_value) {
    if (v) {
        write_value(out, *v);
    } else {
        out += "null";
    }
}

void write_opt_string(std::string& out, const std::optional<std::string>& s) {
    write_or_null(out, s, [](std::string& o, const std::string& x) { write_string(o, x); });
}

template <class E>
void write_opt_name(std::string& out, const std::optional<E>& e) {
    write_or_null(out, e, [](std::string& o, E x) { write_string(o, json_name(x)); });
}

void write_i64_list(std::string& out, const std::vector<int64_t>& v) {
    write_list(out, v, [](std::string& o, int64_t x) { write_i64(o, x); });
}

void write_clipclock(std::string& out, const Clipclock& c) {
    Object o(out);
    write_u64(o.key("version"), c.version);
    {
        // The inner scope ends `rate` early, so its closing brace lands before `out_f0`. Without
        // it, that key would be appended inside the still open frame_rate object.
        Object rate(o.key("frame_rate"));
        write_decimal_i64(rate.key("numerator"), c.frame_rate.numerator);
        write_decimal_i64(rate.key("denominator"), c.frame_rate.denominator);
    }
    write_decimal_i64(o.key("out_f0"), c.out_f0);
    write_decimal_i64(o.key("out_f1"), c.out_f1);
    write_decimal_i64(o.key("source_in_frame"), c.source_in_frame);
}

void write_envelope(std::string& out, const Envelope& e) {
    Object o(out);
    write_string(o.key("kind"), json_name(e.kind));
    // A point becomes a two-element array, position first, without key names.
    write_list(o.key("points"), e.points, [](std::string& s, const EnvelopePoint& p) {
        s += '[';
        write_i64(s, p.position);
        s += ',';
        write_f32(s, p.level);
        s += ']';
    });
}

void write_clip(std::string& out, const Clip& c) {
    Object o(out);
    write_string(o.key("clip_name"), c.clip_name);
    write_string(o.key("path"), c.path);
    write_opt_string(o.key("source_path"), c.source_path);
    write_i64(o.key("start_sample"), c.start_sample);
    write_i64(o.key("src_offset_sample"), c.src_offset_sample);
    write_i64(o.key("length_samples"), c.length_samples);
    write_or_null(o.key("channels"), c.channels, [](std::string& s, uint16_t x) { write_u64(s, x); });
    write_opt_name(o.key("format"), c.format);
    write_string(o.key("state"), json_name(c.state));
    write_or_null(o.key("frames_written"), c.frames_written,
                  [](std::string& s, int64_t x) { write_i64(s, x); });
    write_or_null(o.key("fps"), c.fps, [](std::string& s, double x) { write_f64(s, x); });
    write_i64(o.key("rotation_deg"), c.rotation_deg);
    write_opt_string(o.key("proxy_path"), c.proxy_path);
    write_opt_name(o.key("proxy_kind"), c.proxy_kind);
    write_i64(o.key("rotation_delta_deg"), c.rotation_delta_deg);
    // An absent clipclock leaves the key out altogether, unlike the optional members above, which
    // write null.
    if (c.clipclock) write_clipclock(o.key("clipclock"), *c.clipclock);
}

void write_lane(std::string& out, const Lane& l) {
    Object o(out);
    write_string(o.key("device_id"), l.device_id);
    write_string(o.key("role"), l.role);
    write_string(o.key("kind"), json_name(l.kind));
    o.key("enabled") += l.enabled ? "true" : "false";
    write_opt_string(o.key("group"), l.group);
    write_string(o.key("lane_hash"), l.lane_hash);
    // Omitted when absent, whereas an absent `group` is written as null.
    if (l.mapping_view_hash) write_string(o.key("mapping_view_hash"), *l.mapping_view_hash);
    write_list(o.key("clips"), l.clips, write_clip);
    write_list(o.key("envelopes"), l.envelopes, write_envelope);
}

void write_bed_lane(std::string& out, const BedLane& b) {
    Object o(out);
    // `s` is the same string as `out`. Each tile's Object ends with the lambda call, so its brace
    // is closed before write_list adds the next comma.
    write_list(o.key("tiles"), b.tiles, [](std::string& s, const BedTile& t) {
        Object to(s);
        write_string(to.key("path"), t.path);
        write_i64(to.key("start_sample"), t.start_sample);
        write_i64(to.key("length_samples"), t.length_samples);
        write_f32(to.key("gain_linear"), t.gain_linear);
    });
    write_string(o.key("bed_key"), b.bed_key);
    write_list(o.key("envelopes"), b.envelopes, write_envelope);
}

}  // namespace

// Quotes the number, so -5 becomes "-5". JSON readers that hold numbers as doubles are exact only
// up to 2^53, and a string keeps all the digits of a larger value.
void write_decimal_i64(std::string& out, int64_t v) {
    out += '"';
    write_i64(out, v);
    out += '"';
}

std::string to_json(const EngineTimeline& t) {
    std::string out;
    out.reserve(128);
    {
        // The enclosing block destroys `o`, which appends the last brace, before `out` is
        // returned. In one scope the destructor would run after the return value was formed, and
        // the brace could be lost.
        Object o(out);
        write_u64(o.key("schema_version"), t.schema_version);
        write_string(o.key("generation"), t.generation);
        write_u64(o.key("sample_rate"), t.sample_rate);
        write_i64(o.key("lane0_samples"), t.lane0_samples);
        write_i64(o.key("length_samples"), t.length_samples);
        write_list(o.key("lanes"), t.lanes, write_lane);
        write_or_null(o.key("bed_lane"), t.bed_lane, write_bed_lane);
        write_list(o.key("skipped"), t.skipped, [](std::string& s, const Skipped& k) {
            Object so(s);
            write_string(so.key("clip_id"), k.clip_id);
            write_string(so.key("reason"), k.reason);
        });
        write_i64_list(o.key("drops_samples"), t.drops_samples);
        // Absent beats give null, while a present but empty list gives `[]`, so a reader can tell
        // the two apart.
        write_or_null(o.key("beats_samples"), t.beats_samples, write_i64_list);
        // Needs no block of its own because it is the last member: locals are destroyed in reverse
        // order, so the grid closes before `o`.
        Object grid(o.key("grid"));
        write_string(grid.key("state"), t.grid.state);
        write_opt_string(grid.key("detail"), t.grid.detail);
    }
    return out;
}

}  // namespace engine::timeline
