#pragma once
// Down-mixing interleaved multichannel audio to mono.
#include <cstddef>

namespace dsp {

// out[i] = (x[i][0] + x[i][1] + ... ) / channels, summed in float in channel order and
// divided by the count in float: numpy's mean over axis 1 of a float32 array (exact for
// up to 7 channels; numpy switches to pairwise sums from 8 on). out may alias x.
void channel_mean(const float* interleaved, std::size_t frames, std::size_t channels, float* out);

}  // namespace dsp
