/*
 * Renders a checked plan frame by frame: render opens a WriterSink, and Engine::run walks the
 * output frames, asking the sink for a picture, composing into it and appending it, then finishing
 * the file once. While frames stay inside one shot, a single ShotReader stays open and only moves
 * forward; leaving the shot closes it. Source times are converted from seconds to 48 kHz samples
 * before they are compared with decoded frames. An empty outcome means success and an error text
 * stops the run at once; a cancel travels back the same way, as kCancelled.
 */
#include "video/offline/render.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "cnum/cnum.h"
#include "engine/video_clock.h"
#include "platform/compositor/cpu_renderer.h"
#include "platform/writer/writer.h"
#include "shown/shown.h"
#include "video/choice.h"
#include "video/lut.h"
#include "video/reframe.h"

namespace video::offline::native {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollStep = std::chrono::milliseconds(2);
// Has to stay equal to the cancel text of kMode in plan.cpp: report_result compares the outcome
// with that text to choose exit status 130.
const std::string kCancelled = "Render cancelled";

bool cancelled(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_relaxed); }

std::string offline_text(const std::string& clip) {
    return shown::name(clip) + " is offline. Reconnect the drive and render again";
}

std::string seconds3(double s) { return cnum::format("%.3f", s); }

// The file writer with the waits of the render: pool buffers and appends poll the cancel flag
// and the writer's status every 2 ms up to their stall limits. Its failures name the output
// (`target`: the plan's, which the staged product becomes).
class WriterSink final : public FrameSink {
public:
    WriterSink(std::unique_ptr<platform::writer::VideoWriter> w, uint32_t fps_den, std::string target)
        : w_(std::move(w)), fps_den_(fps_den), target_(std::move(target)) {}

    std::variant<Target, std::string> buffer(const std::atomic<bool>& cancel) override {
        const auto start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(30)) {
            if (cancelled(cancel)) return kCancelled;
            if (w_->status() != platform::writer::VideoWriter::Status::Writing) return error("Video writer stopped");
            held_ = w_->try_buffer();
            // The Target points into held_, so it is valid only until append moves the buffer away
            // or the next call to buffer replaces it.
            if (held_) return Target{held_.data(), held_.stride()};
            std::this_thread::sleep_for(kPollStep);
        }
        return std::string("Video pixel buffer pool stalled for 30 seconds");
    }

    publish::Outcome append(uint64_t df, const std::atomic<bool>& cancel) override {
        const auto start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(30)) {
            if (cancelled(cancel)) return kCancelled;
            if (w_->status() != platform::writer::VideoWriter::Status::Writing) return error("Video writer stopped");
            if (w_->ready_for_more()) {
                // held_ is given up only once the writer is ready, so rounds of waiting keep the
                // picture. Time counts in ticks of 1/fps_num second: at 30000/1001 fps, frame 30
                // gets 30030, which is 1.001 s. validate_plan has bounded the product to int64_t.
                if (!w_->append(std::move(held_), static_cast<int64_t>(df * fps_den_)))
                    return error("Cannot append video frame");
                return std::nullopt;
            }
            std::this_thread::sleep_for(kPollStep);
        }
        return "Video encoder stalled for 30 seconds";
    }

    publish::Outcome finish(const std::atomic<bool>& cancel) override {
        using Status = platform::writer::VideoWriter::Status;
        if (cancelled(cancel)) return kCancelled;
        // Shared with the callback, because this function may return on a cancel or the time limit
        // while the callback is still to come; a plain local flag would then be written after its
        // life had ended.
        auto done = std::make_shared<std::atomic<bool>>(false);
        w_->finish([done] { done->store(true, std::memory_order_release); });
        const auto start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(60)) {
            if (done->load(std::memory_order_acquire)) {
                // A cancel that arrives during finishing wins over a completed file.
                if (cancelled(cancel)) return kCancelled;
                if (w_->status() == Status::Completed) return std::nullopt;
                return error("Cannot finish video");
            }
            if (cancelled(cancel)) return kCancelled;
            if (w_->status() == Status::Failed) return error("Cannot finish video");
            std::this_thread::sleep_for(kPollStep);
        }
        return "Video finalization stalled for 60 seconds";
    }

private:
    std::string error(const std::string& context) const {
        const std::string detail = w_->error();
        return context + ": " + shown::name(target_) + ": " + (detail.empty() ? "no encoder detail" : detail);
    }

    std::unique_ptr<platform::writer::VideoWriter> w_;
    uint32_t fps_den_;
    std::string target_;
    platform::writer::Buffer held_;
};

// Frames of one shot, moving forward only.
struct SequentialFrames {
    // current is the latest frame that is due and the one shown; pending is the frame read ahead,
    // not yet due, which tells when current has to give way.
    std::optional<DecodedFrame> current, pending;
    bool ended = false;
};

// The open source of one shot.
struct ShotReader {
    size_t index = 0;
    std::optional<ClipReader> clip;
    int64_t frame_samples = 0;
    SequentialFrames frames;
    std::optional<lut::CubeLut> lut;
};

// The frame whose time is `pts` is due at `target`: the test of choose_frame on one time.
bool due(int64_t pts, int64_t target, int64_t frame_samples) {
    const int64_t one[1] = {pts};
    return engine::video_clock::choose_frame(one, target, frame_samples).has_value();
}

// A regular file within the .cube bound only; a cancel gives up a read that waits.
std::variant<std::string, lut::CubeLut> read_lut(const std::string& path, const std::atomic<bool>& cancel) {
    std::string text;
    const publish::ReadLimits limits{.regular_only = true, .max_bytes = lut::kMaxCubeFileBytes, .cancel = &cancel};
    if (auto err = publish::read_file(path, text, limits)) {
        // Asked before the error is reported, as a read given up for a cancel also comes back as
        // an error.
        if (cancelled(cancel)) return kCancelled;
        return "Cannot read LUT " + shown::name(path) + ": " + *err;
    }
    auto parsed = lut::parse_cube(text);
    if (auto* msg = std::get_if<std::string>(&parsed)) return "Invalid LUT " + shown::name(path) + ": " + *msg;
    return std::get<lut::CubeLut>(std::move(parsed));
}

// Holds references to the plan, sink, progress and cancel flag, which have to outlive it. reader_
// is the state carried from one frame to the next, and it is set only while the frames belong to a
// shot.
class Engine {
public:
    Engine(const RenderPlan& plan, FrameSink& sink, const publish::Progress& progress, std::atomic<bool>& cancel)
        : plan_(plan), sink_(sink), progress_(progress), cancel_(cancel),
          fps_(static_cast<double>(plan.fps_num) / static_cast<double>(plan.fps_den)) {}

    publish::Outcome run() {
        // This index only grows, which relies on validated shots being in order and not
        // overlapping. With shots on frames 0-29 and 40-59, frame 30 moves it to the second shot,
        // and frames 30-39 count as uncovered.
        size_t shot = 0;
        bool prev_covered = false;
        for (uint64_t df = 0; df < plan_.total_frames; ++df) {
            if (cancelled(cancel_)) return kCancelled;
            while (shot < plan_.shots.size() && plan_.shots[shot].out_f1 <= df) ++shot;
            const bool covered = shot < plan_.shots.size() && plan_.shots[shot].out_f0 <= df;
            // The old clip is closed before another is opened, so two decoders are not held at
            // once. The index test is for shots that touch, where coverage does not lapse between
            // them.
            if (!(prev_covered && covered && reader_ && reader_->index == shot)) reader_.reset();
            // The second argument is true only on the first frame of a gap, so a gap is logged
            // once.
            publish::Outcome err = covered ? covered_frame(df, shot) : black_frame(df, prev_covered || df == 0);
            if (err) return err;
            // Passes a count, not an index, so the last call has done equal to total, which the
            // progress callback lets through even off its step of 15.
            progress_(df + 1, plan_.total_frames);
            prev_covered = covered;
        }
        reader_.reset();
        return sink_.finish(cancel_);
    }

private:
    publish::Outcome covered_frame(uint64_t df, size_t index) {
        const PlanShot& s = plan_.shots[index];
        if (!publish::is_regular_file(s.clip)) return offline_text(s.clip);
        if (!reader_) {
            if (auto err = open_shot(index)) return err;
        }
        // Worked out from the shot's start each time, so rounding does not add up: source start 2
        // s, out_f0 100 and frame 115 at 30 fps give 2.5 s.
        const double t = s.src_start_s + static_cast<double>(df - s.out_f0) / fps_;
        const double duration = reader_->clip->info().duration_s;
        // Up to half a second past the stated duration the last decoded frame is held; a duration
        // of 0 or less skips the test.
        if (duration > 0 && t >= duration + 0.5) return "Original ends before the shot: " + shown::name(s.clip);
        if (auto err = advance(seconds_to_samples(t), s.clip)) return err;
        if (!reader_->frames.current) return "No video frame at " + seconds3(t) + "s in " + shown::name(s.clip);

        const double span = static_cast<double>(s.out_f1 - s.out_f0);
        // The ramp goes by frame index over the shot's length, so the last frame stops one step
        // short: ten frames from zoom 1 to 2 end at 1.9.
        const float ramp = static_cast<float>(std::min(static_cast<double>(df - s.out_f0) / span, 1.0));
        const float zoom = s.zoom_a + (s.zoom_b - s.zoom_a) * ramp;
        const auto [cx, cy] = crop_centre(s, static_cast<double>(df - s.out_f0) / fps_);
        const auto frame = compositor::CellFrame::of(reader_->frames.current->pixel_buffer, zoom, s.rotation);
        const lut::CubeLut* lut = reader_->lut ? &*reader_->lut : nullptr;
        return compose(df, frame, lut, s.frame_map, cx, cy, s.crop_w, s.crop_h);
    }

    publish::Outcome black_frame(uint64_t df, bool run_starts) {
        if (run_starts) std::fprintf(stderr, "[render] uncovered timeline frame %llu: black\n",
                                     static_cast<unsigned long long>(df));
        return compose(df, std::nullopt, nullptr, std::nullopt, 0.5f, 0.5f, 1, 1);
    }

    publish::Outcome compose(uint64_t df, const std::optional<compositor::CellFrame>& frame, const lut::CubeLut* lut,
                             const std::optional<std::array<float, 6>>& frame_map, float cx, float cy, float cw,
                             float ch) {
        auto target = sink_.buffer(cancel_);
        if (auto* msg = std::get_if<std::string>(&target)) return *msg;
        const auto& t = std::get<FrameSink::Target>(target);
        const compositor::Target out{t.data, plan_.width, plan_.height, t.stride};
        std::optional<std::string> err;
        if (frame && frame_map) {
            // The crop window and zoom go into the matrix, so render_export then gets the full
            // window, centre 0.5 and size 1, and does not crop a second time.
            const reframe::UvMatrix m = reframe::compose_window(reframe::UvMatrix{*frame_map}, cx, cy, cw, ch, frame->zoom);
            err = renderer_.render_export(out, frame, lut, m, {0.5f, 0.5f}, {1, 1});
        } else {
            err = renderer_.render_export(out, frame, lut, std::nullopt, {cx, cy}, {cw, ch});
        }
        if (err) return err;
        return sink_.append(df, cancel_);
    }

    // The crop centre at `u` seconds into the shot: the path's first point before it, linear
    // between points, its last point after it; the picture's centre without a path.
    static std::pair<float, float> crop_centre(const PlanShot& s, double u) {
        if (s.crop.empty()) return {0.5f, 0.5f};
        if (u <= s.crop.front().t) return {s.crop.front().x, s.crop.front().y};
        for (size_t i = 1; i < s.crop.size(); ++i) {
            const CropPoint& p = s.crop[i - 1];
            const CropPoint& q = s.crop[i];
            if (u <= q.t) {
                // The divisor is above zero because crop_ok demands rising times. Points (t 1, x
                // 0.3) and (t 3, x 0.5) at u = 1.5 give k = 0.25 and x = 0.35.
                const double k = (u - p.t) / (static_cast<double>(q.t) - p.t);
                return {static_cast<float>(p.x + (static_cast<double>(q.x) - p.x) * k),
                        static_cast<float>(p.y + (static_cast<double>(q.y) - p.y) * k)};
            }
        }
        return {s.crop.back().x, s.crop.back().y};
    }

    // Reads the next frame of the open shot into `into` (none at the end); `wrap` turns a
    // decoder's text into the caller's error.
    publish::Outcome read_next(std::optional<DecodedFrame>& into, bool& ended,
                               const std::function<std::string(const std::string&)>& wrap) {
        auto r = reader_->clip->next_cancelled([this] { return cancelled(cancel_); });
        if (!r) {
            if (cancelled(cancel_)) return kCancelled;
            return wrap(r.error().text());
        }
        into = std::move(*r);
        if (!into) ended = true;
        return std::nullopt;
    }

    // Step 6: the frames due at `target` become current, strictly forward.
    publish::Outcome advance(int64_t target, const std::string& clip) {
        SequentialFrames& f = reader_->frames;
        const auto wrap = [&](const std::string& text) {
            // The clip is looked at again after a failure, to tell a drive that went away from a
            // file that cannot be decoded.
            if (!publish::is_regular_file(clip)) return offline_text(clip);
            return "Cannot decode " + shown::name(clip) + ": " + text;
        };
        if (!f.pending && !f.ended) {
            if (auto err = read_next(f.pending, f.ended, wrap)) return err;
        }
        // May take several frames or none: a 60 fps clip in a 30 fps output moves about two at a
        // time, while a slower clip repeats current. Once the clip has ended, current stays as it
        // is.
        while (f.pending && due(f.pending->pts_samples, target, reader_->frame_samples)) {
            f.current = std::move(f.pending);
            // A moved-from optional still counts as full, so it is emptied by hand; a failed read
            // would otherwise leave a hollow frame here.
            f.pending.reset();
            if (auto err = read_next(f.pending, f.ended, wrap)) return err;
        }
        return std::nullopt;
    }

    publish::Outcome open_shot(size_t index) {
        const PlanShot& s = plan_.shots[index];
        auto opened = open_clip_with_spec_cancelled(s.clip, DecodeSpec{}, std::make_shared<std::atomic<bool>>(false),
                                                    [this] { return cancelled(cancel_); });
        if (!opened) {
            if (cancelled(cancel_)) return kCancelled;
            return "Cannot read " + shown::name(s.clip) + ": " + opened.error().text();
        }
        reader_.emplace();
        reader_->index = index;
        reader_->clip.emplace(std::move(opened).value());
        const double rate = reader_->clip->info().nominal_fps;
        // Length of one source frame in 48 kHz samples: 30 fps gives 1600, and 30000/1001 fps
        // gives 1601.6, rounded to 1602. It is 0 when the clip states no usable rate.
        reader_->frame_samples = std::isfinite(rate) && rate > 0 ? round_half_away(48000.0 / rate) : 0;
        if (auto err = position(s)) {
            // A cancel keeps its bare text, since a prefix would break the comparison in
            // report_result.
            if (*err != kCancelled) *err = "Cannot position " + shown::name(s.clip) + ": " + *err;
            return err;
        }
        if (s.lut) {
            auto lut = read_lut(*s.lut, cancel_);
            if (auto* msg = std::get_if<std::string>(&lut)) return *msg;
            reader_->lut = std::get<lut::CubeLut>(std::move(lut));
        }
        return std::nullopt;
    }

    // Seeks before src_start_s, backing off (1 s, doubling) until a frame due at it is read.
    publish::Outcome position(const PlanShot& s) {
        const int64_t target = seconds_to_samples(s.src_start_s);
        const auto plain = [](const std::string& text) { return text; };
        // For a start at 5 s the seeks go to 4, 3, 1 and 0 s. The clamp makes the last one exactly
        // 0.0, so the test at the end of the loop is sure to stop it.
        for (double b = 1;; b *= 2) {
            if (cancelled(cancel_)) return kCancelled;
            const double p = std::max(s.src_start_s - b, 0.0);
            if (auto r = reader_->clip->seek(p); !r) return r.error().text();
            SequentialFrames& f = reader_->frames;
            // Drops the frames of the attempt before and clears ended, which would keep the inner
            // loop from running.
            f = SequentialFrames{};
            while (!f.ended) {
                std::optional<DecodedFrame> next;
                if (auto err = read_next(next, f.ended, plain)) return err;
                if (!next) break;
                if (!due(next->pts_samples, target, reader_->frame_samples)) {
                    // The first frame not yet due is kept for advance, as the decoder has already
                    // moved past it.
                    f.pending = std::move(next);
                    break;
                }
                f.current = std::move(next);
            }
            if (f.current) return std::nullopt;
            if (p == 0) return "No video frame at " + seconds3(s.src_start_s) + "s";
        }
    }

    const RenderPlan& plan_;
    FrameSink& sink_;
    const publish::Progress& progress_;
    std::atomic<bool>& cancel_;
    const double fps_;
    compositor::CpuRenderer renderer_;
    std::optional<ShotReader> reader_;
};

}  // namespace

std::variant<std::unique_ptr<FrameSink>, std::string> open_writer(const RenderPlan& plan, const std::string& path) {
    // The container follows the staged file's name, which staged_product_name chose from the
    // output's extension.
    const bool mpeg4 = path.size() >= 4 && path.compare(path.size() - 4, 4, ".mp4") == 0;
    const platform::writer::Settings s{path,        mpeg4,        plan.codec,   plan.width,
                                       plan.height, plan.fps_num, plan.fps_den, plan.bitrate};
    auto w = platform::writer::VideoWriter::open(s);
    if (auto* msg = std::get_if<std::string>(&w)) {
        // A write that failed names the file the product becomes, as the writer's later failures do.
        const std::string_view failed = platform::writer::kWriteFailed;
        if (!msg->starts_with(failed)) return *msg;
        return std::string(failed) + shown::name(plan.output) + ": " + msg->substr(failed.size());
    }
    return std::unique_ptr<FrameSink>(
        new WriterSink(std::get<std::unique_ptr<platform::writer::VideoWriter>>(std::move(w)), plan.fps_den, plan.output));
}

publish::Outcome render_into(const RenderPlan& plan, FrameSink& sink, const publish::Progress& progress,
                             std::atomic<bool>& cancel) {
    return Engine(plan, sink, progress, cancel).run();
}

publish::Outcome render(const RenderPlan& plan, const std::string& path, const publish::Progress& progress,
                        std::atomic<bool>& cancel) {
    // The sink is owned here, so it is destroyed before stage_and_publish looks at the result, on
    // success and on failure alike.
    auto sink = open_writer(plan, path);
    if (auto* msg = std::get_if<std::string>(&sink)) return *msg;
    return render_into(plan, *std::get<std::unique_ptr<FrameSink>>(sink), progress, cancel);
}

}  // namespace video::offline::native
