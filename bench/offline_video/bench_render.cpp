// Renders a render plan the way quarn-ko's render mode does and prints the wall seconds it
// took, for render_side_by_side.py: into the plan's file ("file"), or composing every frame
// into a null writer that keeps nothing ("null"), which leaves decoding and composing alone.
//
//   bench_offline_video <plan.json> file|null
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "video/offline/plan.h"
#include "video/offline/render.h"
#include "video/publish/publish.h"

namespace {

class NullSink final : public video::offline::native::FrameSink {
public:
    NullSink(uint32_t w, uint32_t h) : pixels_(size_t{w} * h * 4), stride_(size_t{w} * 4) {}
    std::variant<Target, std::string> buffer(const std::atomic<bool>&) override { return Target{pixels_.data(), stride_}; }
    video::publish::Outcome append(uint64_t, const std::atomic<bool>&) override { return std::nullopt; }
    video::publish::Outcome finish(const std::atomic<bool>&) override { return std::nullopt; }

private:
    std::vector<uint8_t> pixels_;
    size_t stride_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::string text;
    if (auto err = video::publish::read_file(argv[1], text)) {
        std::fprintf(stderr, "%s\n", err->c_str());
        return 1;
    }
    const auto plan = video::offline::parse_plan(text);
    if (auto err = video::offline::validate_plan(plan)) {
        std::fprintf(stderr, "%s\n", err->c_str());
        return 1;
    }
    std::atomic<bool> cancel{false};
    const auto progress = [](uint64_t, uint64_t) {};
    const auto t0 = std::chrono::steady_clock::now();
    video::publish::Outcome err;
    if (std::string(argv[2]) == "null") {
        NullSink sink(plan.width, plan.height);
        err = video::offline::native::render_into(plan, sink, progress, cancel);
    } else {
        err = video::offline::native::render(plan, plan.output, progress, cancel);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (err) {
        std::fprintf(stderr, "%s\n", err->c_str());
        return 1;
    }
    std::printf("%.3f\n", s);
    return 0;
}
