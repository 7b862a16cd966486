// Subject analysis throughput: samples per second of quarn-ko's analysis (one decode at
// <= max_side, detection only on samples) beside a plain OpenCV loop with the same detector
// settings (VideoCapture, resize, HOG people detector, spectral-residual saliency on each
// sample), run alternately in one process.
//
//   bench_analysis <clip> <fps> <max_side> [rounds]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/saliency.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "platform/subjects/source.h"
#include "video/framing/framing.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Ours: the analysis as the mode runs it, writing into a temporary file.
double ours(const std::string& clip, double fps, uint32_t max_side, uint64_t& samples) {
    video::framing::AnalyzeRequest q;
    q.clip = clip;
    q.fps = fps;
    q.max_side = max_side;
    std::atomic<bool> cancel{false};
    const std::string path = "/tmp/bench_analysis_" + std::to_string(::getpid()) + ".json";
    const auto t0 = std::chrono::steady_clock::now();
    const auto err = video::framing::analyze(
        q, path, [&](uint64_t done, uint64_t) { samples = done; }, cancel, &platform::subjects::open_source);
    const double s = seconds_since(t0);
    std::remove(path.c_str());
    if (err) {
        std::fprintf(stderr, "analysis failed: %s\n", err->c_str());
        std::exit(1);
    }
    return s;
}

// The plain loop: every frame decoded at full size, samples resized and detected.
double plain(const std::string& clip, double fps, uint32_t max_side, uint64_t& samples) {
    const auto t0 = std::chrono::steady_clock::now();
    cv::VideoCapture cap(clip, cv::CAP_FFMPEG);
    cv::HOGDescriptor hog;
    hog.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
    cv::saliency::StaticSaliencySpectralResidual saliency;
    const platform::subjects::DetectorSettings s;
    cv::Mat frame, small, map;
    samples = 0;
    double next = 0;
    while (cap.read(frame)) {
        const double t = cap.get(cv::CAP_PROP_POS_MSEC) / 1000.0;
        if (t + 1e-9 < next) continue;
        const double scale = std::min(1.0, max_side / static_cast<double>(std::max(frame.cols, frame.rows)));
        cv::resize(frame, small, cv::Size(static_cast<int>(frame.cols * scale) & ~1, static_cast<int>(frame.rows * scale) & ~1));
        std::vector<cv::Rect> found;
        std::vector<double> weights;
        hog.detectMultiScale(small, found, weights, s.hit_threshold, cv::Size(s.win_stride, s.win_stride),
                             cv::Size(s.padding, s.padding), s.scale);
        saliency.computeSaliency(small, map);
        ++samples;
        next = static_cast<double>(samples) / fps;
    }
    return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_analysis <clip> <fps> <max_side> [rounds]\n");
        return 2;
    }
    const std::string clip = argv[1];
    const double fps = std::atof(argv[2]);
    const auto max_side = static_cast<uint32_t>(std::atoi(argv[3]));
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
    std::vector<double> a, b;
    uint64_t na = 0, nb = 0;
    for (int i = 0; i < rounds; ++i) {
        a.push_back(ours(clip, fps, max_side, na));
        b.push_back(plain(clip, fps, max_side, nb));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    const double ta = a[a.size() / 2], tb = b[b.size() / 2];
    std::printf("max_side %u: ours %.1f samples/s (%llu samples), plain OpenCV loop %.1f samples/s (%llu samples), "
                "ratio plain time / ours %.2f\n",
                max_side, na / ta, static_cast<unsigned long long>(na), nb / tb, static_cast<unsigned long long>(nb),
                (tb / nb) / (ta / na));
    return 0;
}
