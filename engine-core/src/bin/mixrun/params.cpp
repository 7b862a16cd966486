/*
 * Turns the JSON parameters text into engine settings in two passes over the same text. The first
 * reads it whole into plain structs, so a syntax or type error is reported before anything reaches
 * the engine; the second walks it again only to collect the keys that the first does not take.
 * After both, the master is sent, then the channels in the order of the text, each matched to a
 * lane by its device id. Every EQ band has become five coefficients by then, whether it was
 * written as a design or as raw numbers.
 */
#include "params.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/json/reader.h"
#include "inputs.h"
#include "shown/shown.h"

namespace mixrun {
namespace {

using engine::ChannelParams;
using engine::MasterParams;
using engine::dsp::biquad::Coeffs;
namespace json = engine::json;

// The order must match EqBandSpec::Type, because read_spec casts the position found here straight
// to that enum: "peaking" at 2 is Type::Peaking.
constexpr std::string_view kTypes[] = {"highpass", "lowpass", "peaking", "lowshelf", "highshelf"};

// The keys of each object of the parameters file: those the readers below take, and every other
// one a key that unknown_keys names.
constexpr std::string_view kDocFields[] = {"master", "channels"};
// In each of these tables the position is the index that the matching reader switches on, so a
// reordered or inserted name needs the same change there.
constexpr std::string_view kMasterFields[] = {"trim_db", "ceiling_db", "bed_bus_gain_db", "bed_bus_solo"};
constexpr std::string_view kChannelFields[] = {"enabled", "mute",  "solo",       "gain_db",
                                               "trim_db", "pan",   "limiter_db", "eq"};
constexpr std::string_view kSpecFields[] = {"type", "freq", "q", "gain_db"};  // a designed EQ band
constexpr std::string_view kRawFields[] = {"b0", "b1", "b2", "a1", "a2"};     // a band's coefficients

struct ChannelDoc {
    std::string device_id;
    ChannelParams params;
    // Counts every band in the text, also those that did not fit in params.eq, so it can exceed
    // engine::kEqBands.
    size_t bands = 0;
};

struct ParamsDoc {
    // Empty when the file has no master or a null one; apply_params then sends no master at all,
    // rather than one made of defaults.
    std::optional<MasterParams> master;
    std::vector<ChannelDoc> channels;
};

// A number field that may be null (absent): keeps `out` unchanged then.
void read_opt_f32(json::Reader& r, float& out) {
    if (auto v = json::read_nullable(r, [&] { return r.read_f32(); })) out = *v;
}
void read_opt_bool(json::Reader& r, bool& out) {
    if (auto v = json::read_nullable(r, [&] { return r.read_bool(); })) out = *v;
}

// Whether the object at the reader has a member `type`; the reader is left where it was.
bool has_type(json::Reader& r) {
    // A band written as an array has no keys, so it counts as raw coefficients.
    if (r.peek() != json::Kind::Object) return false;
    const json::Reader::Mark m = r.mark();
    bool found = false;
    r.begin_object();
    std::string_view key;
    while (r.next_key(key)) {
        found = found || key == "type";
        r.skip_value();
    }
    r.rewind(m);
    return found;
}

// Only `type` is required by the shape (bit 0 of the mask), since which other fields are needed
// depends on its value and the keys may come in any order. The check therefore waits until the
// whole object is read.
EqBandSpec read_spec(json::Reader& r) {
    static const json::StructShape shape{.expecting = "internally tagged enum EqBandSpec", .fields = kSpecFields,
                                         .required = 1};
    EqBandSpec s;
    bool have[4] = {};
    json::read_struct(r, shape, [&](size_t i) {
        have[i] = true;
        if (i == 0) s.type = static_cast<EqBandSpec::Type>(r.read_enum(kTypes, "variant identifier"));
        else if (i == 1) s.freq = r.read_f32();
        else if (i == 2) s.q = r.read_f32();
        else s.gain_db = r.read_f32();
    });
    const bool shelf = s.type == EqBandSpec::Type::Lowshelf || s.type == EqBandSpec::Type::Highshelf;
    const bool peaking = s.type == EqBandSpec::Type::Peaking;
    // Reports the first field missing, in the order freq, q, gain_db. A shelf needs no q, and a
    // highpass or lowpass no gain_db: {"type": "lowshelf", "freq": 100} fails on gain_db, while
    // {"type": "highpass", "freq": 80} fails on q.
    const char* missing = !have[1] ? "freq" : (!shelf && !have[2]) ? "q" : ((shelf || peaking) && !have[3]) ? "gain_db" : nullptr;
    if (missing) r.fail_at(fmt::format("missing field `{}`", missing), r.offset());
    return s;
}

Coeffs read_raw(json::Reader& r) {
    static const json::StructShape shape{.expecting = "struct RawBand", .fields = kRawFields, .required = 0x1f,
                                         .array_min = 5, .array_max = 5,
                                         .length_expecting = "an array of five coefficients"};
    Coeffs c;
    // Same order as kRawFields, so index i of a field is also the index of its slot. The mask 0x1f
    // has one bit for each of the five, making all of them required.
    float* slots[] = {&c.b0, &c.b1, &c.b2, &c.a1, &c.a2};
    json::read_struct(r, shape, [&](size_t i) { *slots[i] = r.read_f32(); });
    return c;
}

// One band: designed when it is an object with `type`, raw coefficients otherwise. A failure
// inside the band is reported with the band's own wording, at the end of the band.
Coeffs read_band(json::Reader& r) {
    const json::Reader::Mark m = r.mark();
    // Decided before the try block because the handler needs it too, to choose the wording after
    // the read has failed partway.
    const bool designed = has_type(r);
    try {
        // Designed bands are computed for a rate of 48000 here, so the rest of the code sees one
        // kind of band.
        return designed ? read_spec(r).coeffs(48000.0f) : read_raw(r);
    } catch (const json::Error& e) {
        // The failed read may have stopped anywhere inside the band; going back to its start and
        // skipping it whole puts the offset at its end.
        r.rewind(m);
        r.skip_value();
        r.fail_at(designed ? fmt::format("il campo \"type\" della banda di EQ non va bene: {}", e.description)
                           : fmt::format("banda di EQ senza \"type\": servono i cinque coefficienti b0, b1, b2, a1, "
                                         "a2 ({})",
                                         e.description),
                  r.offset());
    }
}

// Starts from the default ChannelParams, not from what the lane currently has, so a key left out
// or null gives the default when the channel is sent.
ChannelDoc read_channel(json::Reader& r, std::string device_id) {
    static const json::StructShape shape{.expecting = "struct ChannelDoc", .fields = kChannelFields,
                                         .null_as_absent = true,
                                         .array_min = 8, .array_max = 8,
                                         .length_expecting = "struct ChannelDoc with 8 elements"};
    ChannelDoc c{std::move(device_id), {}, 0};
    ChannelParams& p = c.params;
    json::read_struct(r, shape, [&](size_t i) {
        switch (i) {
            case 0: read_opt_bool(r, p.enabled); break;
            case 1: read_opt_bool(r, p.mute); break;
            case 2: read_opt_bool(r, p.solo); break;
            case 3: read_opt_f32(r, p.gain_db); break;
            case 4: read_opt_f32(r, p.trim_db); break;
            case 5: read_opt_f32(r, p.pan); break;
            // Unlike the fields above, null is stored here: it leaves the channel with no limiter
            // value, where read_opt_f32 would keep the earlier one.
            case 6: p.limiter_db = json::read_nullable(r, [&] { return r.read_f32(); }); break;
            default:
                if (r.peek() == json::Kind::Null) {
                    r.read_null();
                    break;
                }
                // Bands past the eighth are only counted: the caller refuses the channel.
                json::read_array(r, [&] {
                    const Coeffs b = read_band(r);
                    // The guard keeps the write inside p.eq while the count goes on. With ten
                    // bands and room for eight, the first eight are stored and bands ends at 10,
                    // which apply_params then reports.
                    if (c.bands < engine::kEqBands) p.eq[c.bands] = b;
                    ++c.bands;
                });
        }
    });
    // No key of the file controls this one, so it is set outright for every channel read.
    p.fold_mono = false;
    return c;
}

// Fields absent or null keep the MasterParams defaults, and the result is later sent as a whole.
MasterParams read_master(json::Reader& r) {
    static const json::StructShape shape{.expecting = "struct MasterDoc", .fields = kMasterFields,
                                         .null_as_absent = true,
                                         .array_min = 4, .array_max = 4,
                                         .length_expecting = "struct MasterDoc with 4 elements"};
    MasterParams m;
    json::read_struct(r, shape, [&](size_t i) {
        if (i == 0) read_opt_f32(r, m.trim_db);
        else if (i == 1) read_opt_f32(r, m.ceiling_db);
        else if (i == 2) read_opt_f32(r, m.bed_bus_gain_db);
        else read_opt_bool(r, m.bed_bus_solo);
    });
    return m;
}

ParamsDoc read_doc(std::string_view text) {
    static const json::StructShape shape{.expecting = "struct ParamsDoc", .fields = kDocFields,
                                         .null_as_absent = true,
                                         .array_min = 2, .array_max = 2,
                                         .length_expecting = "struct ParamsDoc with 2 elements"};
    json::Reader r(text);
    ParamsDoc doc;
    json::read_struct(r, shape, [&](size_t i) {
        if (i == 0) {
            doc.master = json::read_nullable(r, [&] { return read_master(r); });
            return;
        }
        // A null `channels` is the same as none: the list stays empty.
        if (r.peek() == json::Kind::Null) return r.read_null();
        if (r.peek() != json::Kind::Object) r.fail_type("a map");
        r.begin_object();
        // Device names are free, so no field table can catch a repeat. Without this set, two
        // entries for one device would both be sent and the later would silently replace the
        // earlier.
        std::set<std::string, std::less<>> seen;
        std::string_view key;
        while (r.next_key(key)) {
            if (!seen.emplace(key).second) r.fail_at(fmt::format("duplicate field `{}`", shown::name(key)), r.key_end());
            doc.channels.push_back(read_channel(r, std::string(key)));
        }
    });
    r.finish();
    return doc;
}

// The keys of a document already read whole that no reader above takes, each with where it
// stands ("master"."trm_db"), in the order of the text.
std::vector<std::string> unknown_keys(std::string_view text) {
    using Names = std::span<const std::string_view>;
    // Nothing is checked again here: the walk relies on read_doc having accepted the same text,
    // and passes over values whose shape it does not expect.
    std::vector<std::string> out;
    json::Reader r(text);
    const auto known = [](Names names, std::string_view key) {
        return std::find(names.begin(), names.end(), key) != names.end();
    };
    // Walks the object at the reader (anything else is skipped); `inner(key, where)` reads the
    // value of each known key.
    const auto object = [&](Names names, const std::string& at, const auto& inner) {
        if (r.peek() != json::Kind::Object) return r.skip_value();
        r.begin_object();
        std::string_view key;
        while (r.next_key(key)) {
            const std::string where = at + (at.empty() ? "" : ".") + shown::quoted(key);
            // An empty table means that any key is accepted, which is how the device names under
            // "channels" get through.
            if (names.empty() || known(names, key)) {
                inner(key, where);
            } else {
                // Each branch must consume the value, or the next call to next_key would start in
                // the middle of it.
                out.push_back(where);
                r.skip_value();
            }
        }
    };
    const auto skip = [&](std::string_view, const std::string&) { r.skip_value(); };
    object(kDocFields, "", [&](std::string_view key, const std::string& where) {
        if (key == "master") return object(kMasterFields, where, skip);
        // The only other known key is "channels", whose members are devices and, one level down,
        // channel fields.
        object({}, where, [&](std::string_view, const std::string& device) {
            object(kChannelFields, device, [&](std::string_view field, const std::string& at) {
                if (field != "eq" || r.peek() != json::Kind::Array) return r.skip_value();
                r.begin_array();
                // The form of each band selects its table, as in read_band: a `b0` beside a `type`
                // in the second band is listed with a path ending in "eq"[1]."b0".
                for (size_t i = 0; r.next_element(); ++i)
                    object(has_type(r) ? Names(kSpecFields) : Names(kRawFields), fmt::format("{}[{}]", at, i), skip);
            });
        });
    });
    return out;
}

}  // namespace

Coeffs EqBandSpec::coeffs(float sample_rate) const {
    namespace bq = engine::dsp::biquad;
    switch (type) {
        case Type::Highpass: return bq::highpass(freq, q, sample_rate);
        case Type::Lowpass: return bq::lowpass(freq, q, sample_rate);
        case Type::Peaking: return bq::peaking(freq, q, gain_db, sample_rate);
        // Shelves take a fixed slope of 1 and ignore q, even when the file gives one.
        case Type::Lowshelf: return bq::lowshelf(freq, gain_db, 1.0f, sample_rate);
        case Type::Highshelf: return bq::highshelf(freq, gain_db, 1.0f, sample_rate);
    }
    return {};
}

// A missing path or a failed read leaves `unknown` as the caller passed it.
std::optional<std::string> apply_params(const std::optional<std::string>& path, const engine::EngineControl& control,
                                        std::span<const engine::LaneState> lanes, std::vector<std::string>& unknown) {
    if (!path) return std::nullopt;
    auto read = read_input(*path, kMaxParamsBytes, "un file dei parametri");
    if (!read) return read.error();
    const std::string text = std::move(*read);
    ParamsDoc doc;
    try {
        doc = read_doc(text);
    } catch (const json::Error& e) {
        return fmt::format("{} illeggibile: {}", shown::name(*path), e.message(text));
    }
    // Filled before the channels are checked, so the caller has the list even when a device name
    // or a band count is refused below.
    unknown = unknown_keys(text);
    if (doc.master) control.set_master(*doc.master);
    for (const ChannelDoc& c : doc.channels) {
        // Stays null when no lane has this device id; with several, the first in `lanes` is taken.
        const engine::LaneState* lane = nullptr;
        for (const auto& l : lanes)
            if (l.device_id == c.device_id) {
                lane = &l;
                break;
            }
        if (!lane)
            return fmt::format("--params nomina il device {}, che la timeline non ha", shown::quoted(c.device_id));
        // Must come before set_channel: c.params holds only the bands that fitted, so sending it
        // would drop the others without a word.
        if (c.bands > engine::kEqBands)
            return fmt::format("{}: {} bande di EQ, il massimo e' {}", shown::name(c.device_id), c.bands,
                               engine::kEqBands);
        control.set_channel(lane->lane_id, c.params);
    }
    return std::nullopt;
}

}  // namespace mixrun
