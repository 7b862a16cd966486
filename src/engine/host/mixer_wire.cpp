/*
 * Turns mixer JSON into engine parameters with a streaming reader, one record per call. Channel
 * and master records go through json::read_struct, which hands a field index to a lambda that
 * reads the value into place. EQ bands take two passes, because the fields a band may have depend
 * on its type: band_variant() looks ahead for the type and rewinds, then read_eq_band() reads the
 * band with the matching shape and designs its filter. The field tables, shapes and switch cases
 * are tied together by index and must change together.
 */
#include "engine/host/mixer_wire.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "engine/dsp/biquad.h"

namespace engine::host {

namespace {

using json::Kind;
using json::StructShape;

// Stands when a highpass, lowpass or peaking band gives no q; the shelf shapes have no q field.
constexpr float kDefaultQ = 0.70710677f;
constexpr float kRate = 48000.0f;

// Consumes the null as well as detecting it, so the reader moves on to the next field; each caller
// picks its own substitute for an empty result.
std::optional<float> opt_f32(json::Reader& r) {
    if (r.peek() == Kind::Null) {
        r.read_null();
        return std::nullopt;
    }
    return r.read_f32();
}

// The position here is the variant number used by the switch in read_eq_band(): 0 and 1 are the
// passes, 2 is peaking, 3 and 4 are the shelves. Reordering the names would select the wrong
// filter.
constexpr std::array<std::string_view, 5> kVariants = {"highpass", "lowpass", "peaking", "lowshelf", "highshelf"};
constexpr std::array<std::string_view, 3> kPassFields = {"type", "freq", "q"};
constexpr std::array<std::string_view, 4> kPeakFields = {"type", "freq", "q", "gain_db"};
constexpr std::array<std::string_view, 3> kShelfFields = {"type", "freq", "gain_db"};
// In all three shapes the mask 0b011 covers type and freq, the two fields without a default, in
// step with the minimum of 2 elements.
const StructShape kPass{"struct EqBandWire", kPassFields, 0b011, false, false, 2, 3, "an EQ band with 2 to 3 elements"};
const StructShape kPeak{"struct EqBandWire", kPeakFields, 0b011, false, false, 2, 4, "an EQ band with 2 to 4 elements"};
const StructShape kShelf{"struct EqBandWire", kShelfFields, 0b011, false, false, 2, 3,
                         "an EQ band with 2 to 3 elements"};

// The band's variant, read ahead of its other fields (the tag may come last).
size_t band_variant(json::Reader& r) {
    const auto mark = r.mark();
    // SIZE_MAX marks a type not seen yet, so an empty array and an object without "type" both end
    // in the missing-field error below.
    size_t variant = SIZE_MAX;
    if (r.peek() == Kind::Array) {
        r.begin_array();
        // In the array form the type has to be the first element; the rest of the array is left
        // unread, since the rewind undoes this pass anyway.
        if (r.next_element()) variant = r.read_enum(kVariants, "variant identifier");
    } else if (r.peek() == Kind::Object) {
        r.begin_object();
        std::string_view k;
        while (r.next_key(k)) {
            // Only the first "type" is decoded here; other values are skipped to reach the next
            // key.
            if (k == "type" && variant == SIZE_MAX)
                variant = r.read_enum(kVariants, "variant identifier");
            else
                r.skip_value();
        }
    } else {
        r.fail_type("internally tagged enum EqBandWire");
    }
    if (variant == SIZE_MAX) r.fail_at("missing field `type`", r.offset());
    // Puts the reader back at the start of the band so that read_struct can read it whole.
    r.rewind(mark);
    return variant;
}

}  // namespace

dsp::biquad::Coeffs read_eq_band(json::Reader& r) {
    const size_t v = band_variant(r);
    float freq = 0, q = kDefaultQ, gain = 0;
    // Works by name because the same index means different things in different shapes: index 2 is
    // q for a pass filter but gain_db for a shelf. The type was decoded in the first pass, so its
    // value is skipped.
    auto field = [&](std::string_view name) {
        if (name == "type")
            r.skip_value();
        else if (name == "freq")
            freq = r.read_f32();
        else if (name == "q")
            q = r.read_f32();
        else
            gain = r.read_f32();
    };
    switch (v) {
    case 0:
    case 1:
        json::read_struct(r, kPass, [&](size_t i) { field(kPassFields[i]); });
        return v == 0 ? dsp::biquad::highpass(freq, q, kRate) : dsp::biquad::lowpass(freq, q, kRate);
    case 2:
        json::read_struct(r, kPeak, [&](size_t i) { field(kPeakFields[i]); });
        return dsp::biquad::peaking(freq, q, gain, kRate);
    default:
        json::read_struct(r, kShelf, [&](size_t i) { field(kShelfFields[i]); });
        return v == 3 ? dsp::biquad::lowshelf(freq, gain, 1.0f, kRate) : dsp::biquad::highshelf(freq, gain, 1.0f, kRate);
    }
}

ChannelParams read_channel_params(json::Reader& r) {
    static constexpr std::array<std::string_view, 9> fields = {"enabled",  "mute",      "solo",       "gain_db", "trim_db",
                                                                "pan",      "fold_mono", "limiter_db", "eq"};
    static const StructShape shape{"struct ChannelParamsWire", fields, 0b1111, false, false, 4, 9,
                                   "struct ChannelParamsWire with 4 to 9 elements"};
    ChannelParams p;
    // The case numbers follow the order of `fields`. A field that is left out keeps its
    // ChannelParams default, while the value_or calls decide what an explicit null means.
    json::read_struct(r, shape, [&](size_t i) {
        switch (i) {
        case 0: p.enabled = r.read_bool(); break;
        case 1: p.mute = r.read_bool(); break;
        case 2: p.solo = r.read_bool(); break;
        case 3: p.gain_db = r.read_f32(); break;
        case 4: p.trim_db = opt_f32(r).value_or(0.0f); break;
        case 5: p.pan = opt_f32(r).value_or(0.0f); break;
        case 6: p.fold_mono = r.read_bool(); break;
        // The optional is stored as it is, so null means no limiter rather than a limiter at 0 dB.
        case 7: p.limiter_db = opt_f32(r); break;
        default: {
            if (r.peek() != Kind::Array) r.fail_type("a sequence");
            r.begin_array();
            // Reading past the last slot also brings the reader to the end of the array: with ten
            // bands, k = 8 and k = 9 are parsed and then dropped.
            for (size_t k = 0; r.next_element(); ++k) {
                const auto c = read_eq_band(r);  // read (and checked) even past the 8th
                if (k < kEqBands) p.eq[k] = c;
            }
        }
        }
    });
    // Done once the record is complete, so it applies wherever pan stood in the object; 1.7
    // becomes 1.
    p.pan = std::clamp(p.pan, -1.0f, 1.0f);
    return p;
}

MasterParams read_master_params(json::Reader& r) {
    static constexpr std::array<std::string_view, 4> fields = {"bed_bus_gain_db", "bed_bus_solo", "trim_db", "ceiling_db"};
    static const StructShape shape{"struct MasterParamsWire", fields, 0b11, false, false, 2, 4,
                                   "struct MasterParamsWire with 2 to 4 elements"};
    MasterParams m;
    json::read_struct(r, shape, [&](size_t i) {
        switch (i) {
        case 0: m.bed_bus_gain_db = r.read_f32(); break;
        case 1: m.bed_bus_solo = r.read_bool(); break;
        // These substitutes apply to an explicit null. A missing field keeps the MasterParams
        // default, so the two places have to agree.
        case 2: m.trim_db = opt_f32(r).value_or(-6.0f); break;
        default: m.ceiling_db = opt_f32(r).value_or(-1.0f); break;
        }
    });
    return m;
}

}  // namespace engine::host
