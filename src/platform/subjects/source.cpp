/*
 * Decodes the video stream of a clip frame by frame and finds people and salient regions in the
 * frames it is asked about. `open_source` hands a source out after `open` has set up the demuxer,
 * decoder and detectors, so the other methods can rely on them. Reading moves a decoded frame into
 * a shared holder without scaling it; detection later scales that frame once, keeps the picture in
 * the holder and passes the boxes found to the framing code. The decoder, the draining flag and
 * the scaler are shared without a lock, so calls on one source must not overlap.
 */
#include "platform/subjects/source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/saliency.hpp>

#include "mediapath/open_input.h"
#include "platform/media/pixel_buffer.h"

namespace platform::subjects {
namespace {

// ThreadSanitizer cannot see the synchronisation inside the uninstrumented FFmpeg and OpenCV
// thread pools and reports their hand-overs as races; its builds decode and detect on the
// calling thread only.
#if defined(__SANITIZE_THREAD__)
constexpr int kLibraryThreads = 1;
#else
constexpr int kLibraryThreads = 0;  // the libraries' own choice
#endif

using video::framing::AnalysisSource;
using video::framing::Box;
using video::framing::Person;
using video::framing::SourceFrame;
using video::framing::SubjectSample;

std::string av_error(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// libavformat polls this while it blocks on input; a nonzero answer makes the pending call give up
// with an error.
int interrupt_cb(void* opaque) {
    return static_cast<const std::atomic<bool>*>(opaque)->load(std::memory_order_relaxed) ? 1 : 0;
}

// Longer side at most max_side, aspect kept, scaled down only, each side floored and even, ≥ 2.
void fit(int w, int h, uint32_t max_side, int& ow, int& oh) {
    // With max_side 640, a 1280 x 854 picture gets s = 0.5 and becomes 640 x 426: the height 427
    // is cleared to the even number below. A side that would shrink under 2 stays at 2, so a very
    // long thin picture loses its exact aspect.
    const double longer = std::max(w, h);
    const double s = longer > max_side ? max_side / longer : 1.0;
    const auto even = [](double v) { return std::max(2, static_cast<int>(std::floor(v)) & ~1); };
    ow = even(w * s);
    oh = even(h * s);
}

// A decoded frame held by reference, and its scaled picture once the detector asked for it.
struct HeldFrame {
    // The allocation can fail and leave `frame` null, which `convert` checks before moving
    // anything in. Copying is deleted because two holders would free the same frame.
    HeldFrame() : frame(av_frame_alloc()) {}
    ~HeldFrame() { av_frame_free(&frame); }
    HeldFrame(const HeldFrame&) = delete;
    HeldFrame& operator=(const HeldFrame&) = delete;
    AVFrame* frame;
    cv::Mat picture;
};

class OpenCvSource final : public AnalysisSource {
public:
    // Also runs after an `open` that stopped halfway: each of these calls accepts a member that is
    // still null.
    ~OpenCvSource() override {
        sws_freeContext(sws_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&codec_);
        avformat_close_input(&format_);
    }

    // An empty string means success. The context keeps the address of `cancel`, so the flag must
    // outlive the source. The callback is set before the input is opened, which lets a cancel
    // interrupt opening and probing too.
    std::string open(const video::framing::AnalyzeRequest& q, const std::atomic<bool>& cancel) {
        format_ = avformat_alloc_context();
        if (!format_) return "out of memory";
        format_->interrupt_callback.callback = &interrupt_cb;
        format_->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(&cancel);
        // Read as a file, never as an address: "http:" or "concat:" may be folder or file names.
        if (int rc = mediapath::open_input(&format_, q.clip); rc < 0) return av_error(rc);
        if (int rc = avformat_find_stream_info(format_, nullptr); rc < 0) return av_error(rc);
        const AVCodec* dec = nullptr;
        stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &dec, 0);
        if (stream_ < 0) return av_error(stream_);
        AVStream* st = format_->streams[stream_];
        codec_ = avcodec_alloc_context3(dec);
        if (!codec_) return "out of memory";
        if (int rc = avcodec_parameters_to_context(codec_, st->codecpar); rc < 0) return av_error(rc);
        // Must be set before avcodec_open2. Zero means opposite things to the two libraries:
        // FFmpeg then picks its own thread count, while OpenCV's setNumThreads(0) turns threading
        // off, for the whole process.
        codec_->thread_count = kLibraryThreads;
        if (kLibraryThreads == 1) cv::setNumThreads(0);
        if (int rc = avcodec_open2(codec_, dec, nullptr); rc < 0) return av_error(rc);
        if (codec_->width <= 0 || codec_->height <= 0) return "Invalid source dimensions or max_side";
        // The analysis size is fixed here; a frame whose size changes later in the stream is still
        // scaled to it.
        fit(codec_->width, codec_->height, q.max_side, width_, height_);
        time_base_ = av_q2d(st->time_base);
        // The stream's duration counts in its own time base and the container's in microseconds:
        // 2048 ticks of 1/1024 s and 2000000 both give 2 s. With neither known the duration stays
        // 0.
        if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
            duration_ = static_cast<double>(st->duration) * time_base_;
        } else if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0) {
            duration_ = static_cast<double>(format_->duration) / AV_TIME_BASE;
        }
        const AVRational r = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        rate_ = r.den > 0 ? static_cast<float>(av_q2d(r)) : 0.0f;
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!frame_ || !packet_) return "out of memory";
        hog_.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
        saliency_ = cv::makePtr<cv::saliency::StaticSaliencySpectralResidual>();
        return {};
    }

    std::variant<std::monostate, SourceFrame, std::string> read_cancelled(const std::atomic<bool>& cancel) override {
        for (;;) {
            if (cancel.load(std::memory_order_relaxed)) return std::string("Analysis cancelled");
            // Ask for a frame before feeding packets: one packet may yield several frames or none,
            // and EAGAIN is the decoder's request for more input.
            int rc = avcodec_receive_frame(codec_, frame_);
            if (rc == 0) return convert();
            if (rc == AVERROR_EOF) return std::monostate{};
            if (rc != AVERROR(EAGAIN)) return "Cannot decode original: " + av_error(rc);
            if (draining_) return std::monostate{};
            rc = av_read_frame(format_, packet_);
            if (rc == AVERROR_EOF) {
                draining_ = true;
                // The null packet makes the decoder release the frames it still holds back for
                // reordering; without it the last frames of the clip would be lost. The loop then
                // goes on receiving until EOF.
                avcodec_send_packet(codec_, nullptr);
                continue;
            }
            if (rc < 0) return "Cannot decode original: " + av_error(rc);
            // Packets of other streams are skipped with rc still 0. The packet is released either
            // way, before the next read fills it again.
            if (packet_->stream_index == stream_) rc = avcodec_send_packet(codec_, packet_);
            av_packet_unref(packet_);
            if (rc < 0 && rc != AVERROR(EAGAIN)) return "Cannot decode original: " + av_error(rc);
        }
    }

    video::publish::Outcome seek(double seconds) override {
        // The target is also the upper limit, so the demuxer looks for a position at or before it:
        // 1.5 s in a time base of 1/1024 gives 1536. Reading may therefore resume with frames
        // earlier than `seconds`.
        const auto ts = static_cast<int64_t>(std::floor(seconds / time_base_));
        const int rc = avformat_seek_file(format_, stream_, INT64_MIN, ts, ts, AVSEEK_FLAG_BACKWARD);
        if (rc < 0) return "Cannot seek original: " + av_error(rc);
        // Drops what was buffered at the old position and takes the decoder out of its
        // end-of-stream state. `draining_` has to be cleared with it, or the first EAGAIN after
        // the seek would be read as the end.
        avcodec_flush_buffers(codec_);
        draining_ = false;
        return std::nullopt;
    }

    // Detection runs on the picture as decoded; the rotation and the time are only handed on to
    // `subjects`. An OpenCV exception discards the boxes found so far and becomes the error text.
    std::variant<SubjectSample, std::string> detect(const SourceFrame& frame, uint16_t rotation, double t) override {
        int scaler = 0;
        const cv::Mat* picture = picture_of(frame, scaler);
        if (!picture)
            return "Cannot decode original: " +
                   (scaler == AVERROR(ENOMEM) ? av_error(scaler) : std::string("unsupported picture format"));
        const cv::Mat& img = *picture;
        std::vector<Person> persons;
        std::vector<Box> salient;
        try {
            const float W = static_cast<float>(img.cols), H = static_cast<float>(img.rows);
            // Pixels count from the top left, the boxes from the bottom left in fractions of the
            // picture. In a 100 x 200 picture, x 10, y 20, width 30, height 40 becomes 0.1, 0.7,
            // 0.3, 0.2.
            const auto normalised = [&](const cv::Rect& r) {
                return Box{r.x / W, 1.0f - (r.y + r.height) / H, r.width / W, r.height / H};
            };
            const DetectorSettings s;
            // A picture smaller than the detector's window cannot hold one; it yields no persons,
            // and the saliency pass still runs.
            if (img.cols >= hog_.winSize.width && img.rows >= hog_.winSize.height) {
                std::vector<cv::Rect> found;
                std::vector<double> weights;
                hog_.detectMultiScale(img, found, weights, s.hit_threshold, cv::Size(s.win_stride, s.win_stride),
                                      cv::Size(s.padding, s.padding), s.scale);
                for (size_t i = 0; i < found.size(); ++i)
                    persons.push_back({normalised(found[i]), confidence_of(i < weights.size() ? weights[i] : 0.0)});
            }
            cv::Mat map;
            if (saliency_->computeSaliency(img, map)) {
                double lo = 0, hi = 0;
                cv::minMaxLoc(map, &lo, &hi);
                // A nearly flat map has no region that stands out, and the stretch below divides
                // by this range.
                if (hi - lo > 1e-6) {
                    cv::Mat bytes, mask, labels, stats, centroids;
                    // Stretches lo to 0 and hi to 255, since Otsu's method needs 8-bit input. It
                    // picks the threshold itself, so the 0 passed to `threshold` is not used.
                    map.convertTo(bytes, CV_8U, 255.0 / (hi - lo), -lo * 255.0 / (hi - lo));
                    cv::threshold(bytes, mask, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
                    const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8);
                    // Regions under one percent of the picture are dropped: 576 pixels at 320 x
                    // 180. Label 0 is the background, so the loop starts at 1.
                    const int min_area = std::max(1, img.cols * img.rows / 100);
                    for (int k = 1; k < n; ++k) {
                        if (stats.at<int>(k, cv::CC_STAT_AREA) < min_area) continue;
                        salient.push_back(normalised({stats.at<int>(k, cv::CC_STAT_LEFT),
                                                      stats.at<int>(k, cv::CC_STAT_TOP),
                                                      stats.at<int>(k, cv::CC_STAT_WIDTH),
                                                      stats.at<int>(k, cv::CC_STAT_HEIGHT)}));
                    }
                }
            }
        } catch (const cv::Exception& e) {
            return "Apple Vision analysis failed: " + std::string(e.what());
        }
        return video::framing::subjects(persons, salient, rotation, t);
    }

    double duration() const override { return duration_; }
    float frame_rate() const override { return rate_; }

private:
    // Keeps the decoded frame as it is; only a frame the detector reads is scaled (`picture_of`).
    std::variant<std::monostate, SourceFrame, std::string> convert() {
        auto held = std::make_shared<HeldFrame>();
        if (!held->frame) {
            av_frame_unref(frame_);
            return "Cannot decode original: " + av_error(AVERROR(ENOMEM));
        }
        // Moves the buffer references without copying pixels and leaves `frame_` blank for the
        // next receive. The held frame stays valid while reading goes on, for as long as its
        // holder lives.
        av_frame_move_ref(held->frame, frame_);
        const int64_t pts = held->frame->best_effort_timestamp;
        SourceFrame f;
        f.time_s = pts == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(pts) * time_base_;
        f.picture = std::move(held);
        return f;
    }

    // The frame at the analysis size, BGR; scaled once per frame however often it is sampled.
    // Null when libswscale made no context, with its reason in `error` (an AVERROR code).
    const cv::Mat* picture_of(const SourceFrame& f, int& error) {
        // The frame must come from `convert`, because the handle is cast back to its holder. The
        // cast drops const to let the scaled picture be cached there.
        auto* held = const_cast<HeldFrame*>(static_cast<const HeldFrame*>(f.picture.get()));
        if (!held->picture.empty()) return &held->picture;
        const AVFrame* src = held->frame;
        // Reuses the context while size and format stay the same and replaces it when they change.
        // The picture is created after this succeeds, so a failure leaves it empty and the next
        // call tries again.
        sws_ = sws_getCachedContext(sws_, src->width, src->height, static_cast<AVPixelFormat>(src->format), width_,
                                    height_, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws_) {
            error = media::scaler_error(src->format, AV_PIX_FMT_BGR24);
            return nullptr;
        }
        held->picture.create(height_, width_, CV_8UC3);
        uint8_t* dst[4] = {held->picture.data, nullptr, nullptr, nullptr};
        int stride[4] = {static_cast<int>(held->picture.step[0]), 0, 0, 0};
        sws_scale(sws_, src->data, src->linesize, 0, src->height, dst, stride);
        return &held->picture;
    }

    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* sws_ = nullptr;
    int stream_ = -1;
    int width_ = 0, height_ = 0;
    double time_base_ = 0;
    double duration_ = 0;
    float rate_ = 0;
    bool draining_ = false;
    cv::HOGDescriptor hog_;
    cv::Ptr<cv::saliency::StaticSaliencySpectralResidual> saliency_;
};

}  // namespace

// A weight of 0 gives 0.5 and a weight of 2 about 0.88; a detection without a weight is passed as
// 0.
float confidence_of(double weight) { return static_cast<float>(1.0 / (1.0 + std::exp(-weight))); }

std::variant<std::unique_ptr<AnalysisSource>, std::string> open_source(const video::framing::AnalyzeRequest& request,
                                                                       const std::atomic<bool>& cancel) {
    auto source = std::make_unique<OpenCvSource>();
    if (std::string err = source->open(request, cancel); !err.empty()) return err;
    return std::unique_ptr<AnalysisSource>(std::move(source));
}

}  // namespace platform::subjects
