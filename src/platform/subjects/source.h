// The subject-detection stand-in: a clip decoded with libavformat/libavcodec and scaled with
// libswscale to at most the requested longer side, people found with OpenCV's HOG people
// detector and the salient region with the spectral-residual saliency map.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <variant>

#include "video/framing/framing.h"

namespace platform::subjects {

// HOG settings shared by the analysis and its benchmark's plain loop.
struct DetectorSettings {
    double hit_threshold = 0.0;
    int win_stride = 8;
    int padding = 8;
    double scale = 1.05;
};

// Confidence of a HOG detection weight w: 1 / (1 + exp(-w)), monotone into (0, 1).
float confidence_of(double weight);

// Opens the clip of `request`; the error text is the decoder's.
std::variant<std::unique_ptr<video::framing::AnalysisSource>, std::string> open_source(
    const video::framing::AnalyzeRequest& request, const std::atomic<bool>& cancel);

}  // namespace platform::subjects
