// noisetag as it was before it read files block by block, kept as the benchmark's peer: the
// whole file read into memory, averaged to mono, resampled to 48 kHz in one piece, every
// window scored and the lines held as text until the end. Same command line and output.
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "dsp/audio_file.h"
#include "dsp/channels.h"
#include "dsp/resample.h"
#include "jsonline/jsonline.h"
#include "noisetag.h"
#include "userfile/userfile.h"

namespace {

using namespace noisetag;

std::vector<float> read_mono_48k(const std::string& path) {
    dsp::AudioData a = dsp::read_audio_file(path, path);
    std::vector<float> mono(a.frames);
    if (a.frames > 0) dsp::channel_mean(a.samples.data(), a.frames, static_cast<std::size_t>(a.channels), mono.data());
    if (a.sample_rate != kRate && !mono.empty())
        return dsp::resample_soxr_hq(mono.data(), mono.size(), a.sample_rate, kRate);
    return mono;
}

// The lines, or "" with `error` set.
std::string analyse(const std::vector<float>& mono, double window, double overlap, std::string& error) {
    const Windowing plan = plan_windows(window, overlap, static_cast<std::int64_t>(mono.size()));
    if (!plan.error.empty()) {
        error = plan.error;
        return {};
    }
    const std::vector<std::string> supported = supported_classes();
    const double d = std::nearbyint(window * kRate) / kRate;
    std::string output;
    for (const Window& w : plan.windows) {
        const Features f = window_features(mono.data() + w.start, static_cast<std::size_t>(w.length));
        output += json_line(classify(f, supported), static_cast<double>(w.start) / kRate, d);
    }
    return output;
}

}  // namespace

int main(int argc, char** argv) {
    const Command cmd = parse_command(std::vector<std::string>(argv + 1, argv + argc));
    if (cmd.mode != Mode::Analyse) {
        userfile::write_all(2, std::string(kUsage) + "\n");
        return 2;
    }
    try {
        std::string error;
        const std::string output = analyse(read_mono_48k(cmd.file), cmd.window, cmd.overlap, error);
        if (!error.empty()) {
            userfile::write_all(2, "noisetag: analysis failed: " + error + "\n");
            return 3;
        }
        userfile::write_all(1, output);
        return 0;
    } catch (const std::exception& e) {
        userfile::write_all(2, std::string("noisetag: analysis failed: ") + e.what() + "\n");
        return 3;
    }
}
