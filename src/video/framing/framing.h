// The analysis mode: the analysis request, the sampling run over one clip and the subjects
// file (people and the most salient region of each sample, in the displayed orientation).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "video/publish/publish.h"

namespace video::framing {

struct AnalyzeRequest {
    std::string clip;
    uint16_t rotation = 0;
    double fps = 0;
    uint32_t max_side = 0;
    std::string out;
    std::optional<double> start_s;
    std::optional<double> end_s;
};

// The largest analysis request read: 1 MiB. A request is two paths (at most 4096 bytes each,
// six bytes a byte when every one is escaped) and five numbers, some 50 KiB at the very most.
inline constexpr uint64_t kMaxRequestBytes = uint64_t{1} << 20;

// x, y, w, h: normalised; detector boxes have a bottom-left origin, output boxes top-left.
struct Box {
    float x = 0, y = 0, w = 0, h = 0;
};
struct Person {
    Box box;
    float confidence = 0;
};
struct SubjectSample {
    double t = 0;
    std::vector<Person> persons;
    std::optional<Box> saliency;
};

// The mode's cancel flag.
extern std::atomic<bool> CLI_CANCEL;

// Reads an analysis request document; throws engine::json::Error.
AnalyzeRequest parse_request(std::string_view text);

// Turns detector boxes (bottom-left origin, decoded picture) into the displayed picture
// (top-left origin, turned by `rotation`), clamped to it; saliency is the largest box, ties
// going to the later one.
SubjectSample subjects(const std::vector<Person>& persons, const std::vector<Box>& salient, uint16_t rotation,
                       double t);
Box turn_and_clamp(const Box& b, uint16_t rotation);

// Appends the JSON form of a sample.
void write_sample(std::string& out, const SubjectSample& s);

// A decoded frame as the sampling sees it: its presentation time and the picture the
// detector reads (owned by the source).
struct SourceFrame {
    double time_s = 0;
    std::shared_ptr<const void> picture;
};

// The open clip with its detector.
class AnalysisSource {
public:
    virtual ~AnalysisSource() = default;
    // The next frame, none at the end of the stream, or an error text.
    virtual std::variant<std::monostate, SourceFrame, std::string> read_cancelled(const std::atomic<bool>& cancel) = 0;
    virtual publish::Outcome seek(double seconds) = 0;
    virtual std::variant<SubjectSample, std::string> detect(const SourceFrame& frame, uint16_t rotation,
                                                            double t) = 0;
    // Seconds; 0, negative or NaN when unknown.
    virtual double duration() const = 0;
    // Nominal frame rate; not a positive finite number when unknown.
    virtual float frame_rate() const = 0;
};

// Writes the samples as one JSON array through `write` (which returns empty or an error).
publish::Outcome stream_samples(AnalysisSource& source, const AnalyzeRequest& request,
                                const std::function<publish::Outcome(std::string_view)>& write,
                                const publish::Progress& progress, const std::atomic<bool>& cancel);

// Opens `request.clip` decoded with its longer side at most `max_side`; an error text on failure.
using OpenSource = std::function<std::variant<std::unique_ptr<AnalysisSource>, std::string>(
    const AnalyzeRequest& request, const std::atomic<bool>& cancel)>;

// Opens the clip, creates `path` and streams the samples into it.
publish::Outcome analyze(const AnalyzeRequest& request, const std::string& path, const publish::Progress& progress,
                         std::atomic<bool>& cancel, const OpenSource& open);

// The analysis job: checks, offline clip, staging, analysis, publication at `out`.
publish::Outcome run_analysis(const AnalyzeRequest& request, const publish::Progress& progress,
                              std::atomic<bool>& cancel, const OpenSource& open);

// The analysis mode's entry; `path` is the argument after "--quarn-analyze" ("" when none).
int cli(const std::string& path);
int cli_with_output(cmdline::Output& out, const std::string& path, const OpenSource& open);

}  // namespace video::framing
