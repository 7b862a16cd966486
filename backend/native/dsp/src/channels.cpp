/*
 * Averages each interleaved frame into one sample, moving forward so writes never overtake unread
 * input; zero channels leaves `out` untouched.
 */
#include "dsp/channels.h"

namespace dsp {

void channel_mean(const float* x, std::size_t frames, std::size_t channels, float* out) {
    if (channels == 0) return;
    const float count = static_cast<float>(channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const float* frame = x + i * channels;
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
        out[i] = sum / count;
    }
}

}  // namespace dsp
