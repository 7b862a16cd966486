/*
 * Builds the JSON text sent to the user interface by appending straight to std::string buffers,
 * with no document tree in between. Each message starts with open(), which leaves its object
 * unfinished; key() then adds a comma and the next name, until a closing brace ends the text.
 * Meter levels pass through q() and write_level(), which formats from a whole number of
 * ten-thousandths. group_events() first merges one tick's events through pointers, then turns the
 * survivors into strings with the single-message functions. Nothing is kept between calls except
 * the table of byte texts.
 */
#include "engine/host/messages.h"

#include <cmath>
#include <charconv>

#include "engine/host/commands.h"
#include "engine/json/writer.h"

namespace engine::host {

namespace json = engine::json;

// NaN needs its own test because both range comparisons are false for it. The infinities fall to
// the range tests and give 0 or 8.
float q(float x) {
    if (std::isnan(x) || x < 0) return 0;
    if (x > 8) return 8;
    return std::round(x * 10000.0f) / 10000.0f;
}

namespace {

void open(std::string& out, std::string_view type) {
    out += "{\"type\":";
    json::write_string(out, type);
}

// The leading comma is unconditional, which works because open() has already written the "type"
// member.
void key(std::string& out, std::string_view k) {
    out += ',';
    json::write_string(out, k);
    out += ':';
}

}  // namespace

void write_level(std::string& out, float x) {
    // q(x) is n / 10000 for an integer n in [0, 80000], rounded once to single precision; its
    // shortest text has the digits of n / 10000, so both forms std::to_chars chooses between
    // are built from n: the fixed one, or the scientific one when that is strictly shorter.
    const float r = q(x);
    // The product can land slightly off a whole number, so it is rounded to the nearest;
    // truncating could give n - 1.
    const uint32_t n = static_cast<uint32_t>(std::lround(r * 10000.0f));
    if (n == 0) {
        out += '0';
        return;
    }
    char fixed[16] = {};
    // n is at most 80000, so the whole part is a single digit, 0 to 8.
    int fl = static_cast<int>(std::to_chars(fixed, fixed + 8, n / 10000).ptr - fixed);
    uint32_t frac = n % 10000;
    if (frac) {
        fixed[fl++] = '.';
        // Ends as soon as the remainder is zero, which drops trailing zeros but keeps leading
        // ones: n = 12500 leaves 2500 and gives "1.25"; n = 500 writes '0', then '5', and gives
        // "0.05".
        for (uint32_t div = 1000; frac; div /= 10) {
            fixed[fl++] = static_cast<char>('0' + frac / div);
            frac %= div;
        }
    }
    // Scientific: the significant digits of n, exponent from the position of the first one.
    char digits[8] = {};
    int dl = static_cast<int>(std::to_chars(digits, digits + 8, n).ptr - digits);
    // Must be taken before the trailing zeros are stripped, since it depends on the full digit
    // count: n = 500 has 3 digits, so the exponent is -2. The stripping loop ends because n is not
    // 0 here.
    const int exponent = dl - 1 - 4;
    while (digits[dl - 1] == '0') --dl;
    char sci[16] = {};
    int sl = 0;
    sci[sl++] = digits[0];
    if (dl > 1) {
        sci[sl++] = '.';
        for (int i = 1; i < dl; ++i) sci[sl++] = digits[i];
    }
    const int e = exponent < 0 ? -exponent : exponent;
    sci[sl++] = 'e';
    sci[sl++] = exponent < 0 ? '-' : '+';
    sci[sl++] = static_cast<char>('0' + e / 10);
    sci[sl++] = static_cast<char>('0' + e % 10);
    // A tie keeps the fixed form. n = 3 gives "3e-04" (5 characters) against "0.0003" (6) and goes
    // out scientific; n = 10 gives "1e-03" and "0.001", both 5, and goes out fixed.
    if (sl < fl)
        out.append(sci, sl);
    else
        out.append(fixed, fl);
}

namespace {

void level(std::string& out, float v) { write_level(out, v); }

// The texts of 0..255, made once.
const std::array<std::string, 256>& byte_texts() {
    // A function-local static is initialised on the first call, and the language makes that
    // initialisation thread-safe.
    static const std::array<std::string, 256> texts = [] {
        std::array<std::string, 256> t;
        for (size_t i = 0; i < 256; ++i) t[i] = std::to_string(i);
        return t;
    }();
    return texts;
}

void bands(std::string& out, const std::array<uint8_t, 64>* b) {
    const auto& texts = byte_texts();
    out += '[';
    for (size_t i = 0; i < 64; ++i) {
        if (i) out += ',';
        // A null pointer selects the text of 0 for every entry, so the array has 64 numbers either
        // way.
        out += texts[b ? (*b)[i] : 0];
    }
    out += ']';
}

}  // namespace

std::string lane_message(const event::Lane& e) {
    LaneState l;
    l.lane_id = e.lane_id;
    l.device_id = e.device_id;
    l.status = e.status;
    l.avail_samples = e.avail_samples;
    l.xruns = e.xruns;
    if (e.status == LaneStatus::Io && e.error) {
        // "Io(5)": the error number the wire writes.
        const std::string& t = *e.error;
        // atoi stops at the closing parenthesis. Text without a '(' leaves io_errno at its
        // LaneState default.
        const size_t open_paren = t.find('(');
        if (open_paren != std::string::npos) l.io_errno = std::atoi(t.c_str() + open_paren + 1);
    }
    std::string lane;
    write_lane(lane, l);
    std::string out;
    open(out, "engine.lane");
    // Relies on write_lane producing a whole JSON object. With a std::string argument the 1 is a
    // start position, not a length, so the lane's '{' is dropped and its '}' closes this message.
    out += ',';
    out.append(lane, 1);  // the lane's fields after the type
    return out;
}

std::string underrun_message(const event::Underrun& e) {
    std::string out;
    open(out, "engine.underrun");
    key(out, "lane_id");
    json::write_u64(out, e.lane_id);
    key(out, "count");
    json::write_u64(out, e.count);
    out += '}';
    return out;
}

std::string error_message(std::string_view code, std::string_view message, bool fatal) {
    std::string out;
    open(out, "engine.error");
    key(out, "code");
    json::write_string(out, code);
    key(out, "message");
    json::write_string(out, message);
    key(out, "fatal");
    out += fatal ? "true" : "false";
    out += '}';
    return out;
}

std::string health_message(uint8_t state) {
    const auto [health, detail] = health_words(state);
    std::string out;
    open(out, "engine.health");
    key(out, "health");
    json::write_string(out, health);
    key(out, "detail");
    json::write_string(out, detail);
    out += '}';
    return out;
}

std::string anchor_message(const PositionedAnchor& a, uint64_t host_ns, uint64_t latency_ns) {
    std::string out;
    open(out, "engine.anchor");
    key(out, "position_kind");
    json::write_string(out, a.position.position_kind == PositionKind::Audible ? "audible" : "editorial");
    key(out, "position_epoch");
    json::write_u64(out, a.position.position_epoch);
    key(out, "position_floor_samples");
    // The key is written even without a floor, with null as its value.
    if (a.position.position_floor_samples)
        json::write_i64(out, *a.position.position_floor_samples);
    else
        out += "null";
    key(out, "pos_samples");
    json::write_i64(out, a.pos_samples);
    key(out, "host_ns");
    json::write_u64(out, host_ns);
    key(out, "latency_ns");
    json::write_u64(out, latency_ns);
    key(out, "rate");
    out += a.running ? '1' : '0';
    key(out, "seq");
    json::write_u64(out, a.seq);
    out += '}';
    return out;
}

std::vector<std::string> group_events(std::span<const EngineEvent> events) {
    // These point into `events`, so its elements must stay in place until the strings are built
    // below.
    std::vector<const event::Lane*> lanes;
    std::vector<const event::Underrun*> underruns;
    std::vector<const event::Error*> errors;
    for (const auto& e : events) {
        if (auto* l = std::get_if<event::Lane>(&e)) {
            // A linear search that overwrites the slot found keeps first-seen order: lane 1, lane
            // 2, then lane 1 again gives the newer lane 1 followed by lane 2.
            auto it = std::find_if(lanes.begin(), lanes.end(), [&](auto* x) { return x->lane_id == l->lane_id; });
            if (it != lanes.end())
                *it = l;
            else
                lanes.push_back(l);
        } else if (auto* u = std::get_if<event::Underrun>(&e)) {
            auto it = std::find_if(underruns.begin(), underruns.end(), [&](auto* x) { return x->lane_id == u->lane_id; });
            if (it != underruns.end())
                *it = u;
            else
                underruns.push_back(u);
        } else {
            // std::get throws if the variant holds something other than an Error, so a new kind of
            // event needs its own branch above.
            errors.push_back(&std::get<event::Error>(e));
        }
    }
    // Counted after merging, so an event replaced by a later one for its lane is not reported as
    // dropped.
    const size_t total = lanes.size() + underruns.size() + errors.size();
    std::vector<std::string> out;
    out.reserve(std::min(total, kMaxEventsPerTick) + 1);
    for (auto* l : lanes)
        if (out.size() < kMaxEventsPerTick) out.push_back(lane_message(*l));
    for (auto* u : underruns)
        if (out.size() < kMaxEventsPerTick) out.push_back(underrun_message(*u));
    for (auto* e : errors)
        if (out.size() < kMaxEventsPerTick) out.push_back(error_message(e->code, e->message, e->fatal));
    // The notice comes on top of the limit, hence the extra slot reserved above: 300 merged events
    // give 256 messages plus one reporting 44 dropped.
    if (total > kMaxEventsPerTick)
        out.push_back(error_message("events-dropped",
                                    std::to_string(total - kMaxEventsPerTick) + " engine events dropped in one pass", false));
    return out;
}

void write_meters(std::string& out, const MetersInput& m) {
    out.clear();
    // Only an estimate, as the string grows if needed. The last term covers two band arrays of 64
    // entries at up to 4 characters each ("255,").
    out.reserve(64 + 40 * m.lanes.size() + 2 * 4 * 64);
    open(out, "engine.meters");
    key(out, "seq");
    json::write_u64(out, m.seq);
    key(out, "fft_seq");
    json::write_u64(out, m.fft_seq);
    key(out, "lanes");
    out += '[';
    for (size_t i = 0; i < m.lanes.size(); ++i) {
        const auto& [id, l] = m.lanes[i];
        if (i) out += ',';
        out += '[';
        json::write_u64(out, id);
        // The lane id comes first in the array, so every level takes a comma; the master array
        // below has no id and needs the `first` flag.
        for (float v : {l.peak_left, l.peak_right, l.rms_left, l.rms_right}) {
            out += ',';
            level(out, v);
        }
        out += ']';
    }
    out += ']';
    key(out, "master");
    out += '[';
    bool first = true;
    for (float v : {m.master.peak_left, m.master.peak_right, m.master.rms_left, m.master.rms_right}) {
        if (!first) out += ',';
        first = false;
        level(out, v);
    }
    out += ']';
    key(out, "bands");
    bands(out, m.bands);
    // Without a focus the key is left out altogether, unlike "bands", which is written as zeros.
    if (m.focus) {
        key(out, "focus");
        out += "{\"lane_id\":";
        json::write_u64(out, m.focus->first);
        out += ",\"bands\":";
        bands(out, &m.focus->second);
        out += '}';
    }
    out += '}';
}

}  // namespace engine::host
