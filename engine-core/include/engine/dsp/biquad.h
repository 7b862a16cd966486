// Biquad EQ filters: five coefficient designs (computed in double, each coefficient divided by
// a0 and rounded to single precision) and the transposed direct form II filter that runs
// them, in single precision.
#pragma once

namespace engine::dsp::biquad {

// Normalised coefficients (a0 = 1).
struct Coeffs {
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    bool operator==(const Coeffs&) const = default;
};

// One band of one channel; a new filter passes its input unchanged.
struct Filter {
    Coeffs c;
    float z1 = 0, z2 = 0;

    float process(float x) {
        const float y = c.b0 * x + z1;
        z1 = c.b1 * x - c.a1 * y + z2;
        z2 = c.b2 * x - c.a2 * y;
        return y;
    }
};

// Frequencies are clamped into [0.0001, sample_rate / 2 - 0.0001]; a q or slope of 0 or less
// counts as 0.0001; a NaN argument gives NaN coefficients.
Coeffs lowpass(float freq, float q, float sample_rate);
Coeffs highpass(float freq, float q, float sample_rate);
Coeffs peaking(float freq, float q, float gain_db, float sample_rate);
Coeffs lowshelf(float freq, float gain_db, float slope, float sample_rate);
Coeffs highshelf(float freq, float gain_db, float slope, float sample_rate);

}  // namespace engine::dsp::biquad
