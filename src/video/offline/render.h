// The offline render engine: a validated render plan into one video file. For every output
// frame it finds the covering shot, decodes that shot's clip strictly forward from one seek,
// picks the frame due at the frame's source time, composes it (crop, zoom, turn, reframe, LUT)
// with the compositor's export pass and hands it to the writer; uncovered frames are black.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "video/offline/plan.h"

namespace video::offline::native {

// Where the composed frames go: the file writer, or a stand-in (tests, the benchmark's null
// writer). Every wait polls `cancel`.
class FrameSink {
public:
    struct Target {
        uint8_t* data = nullptr;
        size_t stride = 0;  // BGRA8, width x height of the plan
    };
    virtual ~FrameSink() = default;
    // A picture to compose into (held by the sink until `append`), or an error text.
    virtual std::variant<Target, std::string> buffer(const std::atomic<bool>& cancel) = 0;
    // Appends the held picture as output frame `df`.
    virtual publish::Outcome append(uint64_t df, const std::atomic<bool>& cancel) = 0;
    // Completes the file after the last frame.
    virtual publish::Outcome finish(const std::atomic<bool>& cancel) = 0;
};

// The video file writer at `path` ("video.mp4": MPEG-4, else QuickTime) with the plan's codec,
// size, rate and bit rate, or the set-up's error text.
std::variant<std::unique_ptr<FrameSink>, std::string> open_writer(const RenderPlan& plan, const std::string& path);

// The frame loop and the finishing into `sink`.
publish::Outcome render_into(const RenderPlan& plan, FrameSink& sink, const publish::Progress& progress,
                             std::atomic<bool>& cancel);

// `open_writer` then `render_into`; on any failure the writer removes what it wrote.
publish::Outcome render(const RenderPlan& plan, const std::string& path, const publish::Progress& progress,
                        std::atomic<bool>& cancel);

}  // namespace video::offline::native
