// The mixer's channel strips and master section as the user interface sends them, read into
// the engine's parameters. Each record is a JSON object (unknown keys ignored, optional fields
// absent or null) or an array of its values in field order with trailing defaults; numbers
// are read as 32-bit floats; EQ bands are designed at 48000 Hz and only the first 8 are used.
// Refusals throw json::Error with the reader's wording.
#pragma once

#include "engine/json/reader.h"
#include "engine/params.h"

namespace engine::host {

// ChannelParamsWire: enabled, mute, solo, gain_db (required); trim_db 0, pan 0 (clamped to
// [-1, 1]), fold_mono false, limiter_db none, eq none.
ChannelParams read_channel_params(json::Reader& r);
// MasterParamsWire: bed_bus_gain_db, bed_bus_solo (required); trim_db -6, ceiling_db -1.
MasterParams read_master_params(json::Reader& r);
// EqBandWire, tagged by "type": highpass/lowpass {freq, q 0.70710677}, peaking {freq, q,
// gain_db 0}, lowshelf/highshelf {freq, gain_db 0} with slope 1.
dsp::biquad::Coeffs read_eq_band(json::Reader& r);

}  // namespace engine::host
