/*
 * Turns a video file into decoded pictures stamped with a time in seconds and in samples. open()
 * checks the path, records size, rate and duration, settles the output format and starts a
 * platform reader, which next() then drains one picture per call. Both seeks cancel that reader
 * and start another on the same asset with the same output settings. seek_frame() also sets an
 * exact rate, under which next() maps timestamps to source frames until seek() clears it.
 */
#include "video/reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "shown/shown.h"

namespace video {

std::string shortest_float(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
}

namespace {
// An empty error from a failed start is replaced by a fixed text, so the caller still has
// something to report.
Result<std::unique_ptr<media::AssetReader>, DecodeError> start_reader_at(media::Asset& asset,
                                                                         const media::PixelRequest& request,
                                                                         std::optional<std::pair<int64_t, int32_t>> at) {
    std::string error;
    auto r = media::AssetReader::start(asset, request, at, error);
    if (!r) return Err(DecodeError::start(error.empty() ? "startReading ha risposto NO senza popolare error()" : error));
    return r;
}
}  // namespace

Result<std::unique_ptr<VideoReader>, DecodeError> VideoReader::open(const std::string& path, const OpenRequest& request) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return Err(
            DecodeError::open(shown::name(path) + ": " + std::error_code(errno, std::generic_category()).message()));
    // A FIFO or a device would hold the open (or the read) for ever.
    if (!S_ISREG(st.st_mode)) return Err(DecodeError::open(shown::name(path) + ": non e' un file"));
    std::string error;
    bool no_video = false;
    // The constructor is private, so make_unique cannot reach it. The early returns below destroy
    // this object while reader_ is still null, which the destructor allows for.
    std::unique_ptr<VideoReader> v(new VideoReader());
    v->asset_ = media::Asset::open(path, error, no_video);
    if (no_video) return Err(DecodeError::no_video_track());
    if (!v->asset_) return Err(DecodeError::open(error));
    const double duration = v->asset_->duration_s();
    const double fps = v->asset_->nominal_frame_rate();
    const auto t = v->asset_->preferred_transform();
    v->info_.transform = Transform{t.a, t.b, t.c, t.d, t.tx, t.ty};
    // An unusable duration does not fail the open: it is logged and stored as 0, meaning unknown.
    if (!std::isfinite(duration) || duration < 0) {
        std::fprintf(stderr, "[video] %s: durata non valida (%s), la tratto come sconosciuta\n",
                     shown::name(path).c_str(), shortest_float(duration).c_str());
        v->info_.duration_s = 0;
    } else {
        v->info_.duration_s = duration;
    }
    if (!(std::isfinite(fps) && fps > 0)) {
        std::fprintf(stderr,
                     "[video] %s: nominalFrameRate %s, cadenza sconosciuta (il tempo vero resta il pts di ogni frame)\n",
                     shown::name(path).c_str(), shortest_float(static_cast<float>(fps)).c_str());
        v->info_.nominal_fps = 0;
    } else {
        v->info_.nominal_fps = static_cast<float>(fps);
    }
    // A DecodeSpec is resolved against these unrounded sizes, while info_ gets them rounded. A
    // negative size counts as 0, which the max-side branch refuses.
    const double w = std::max(v->asset_->natural_width(), 0.0), h = std::max(v->asset_->natural_height(), 0.0);
    v->info_.width = saturating_cast<uint32_t>(std::round(w));
    v->info_.height = saturating_cast<uint32_t>(std::round(h));
    DecodeSpec spec;
    if (const auto* ds = std::get_if<DecodeSpec>(&request)) {
        spec = ds->resolved(w, h);
    } else {
        if (v->info_.width == 0 || v->info_.height == 0)
            return Err(DecodeError::unsupported("Invalid source dimensions or max_side"));
        auto s = spec_for_max_side(std::get<MaxSide>(request).side, v->info_.width, v->info_.height);
        if (!s) return Err(s.error());
        spec = *s;
    }
    v->output_settings_ = media::PixelRequest{fourcc_of(spec.pixel_format), spec.width, spec.height, spec.metal_compatible};
    auto r = start_reader_at(*v->asset_, v->output_settings_, std::nullopt);
    if (!r) return Err(r.error());
    v->reader_ = std::move(r).value();
    return v;
}

VideoReader::~VideoReader() {
    if (reader_) reader_->cancel();
}

Result<std::optional<DecodedFrame>, DecodeError> VideoReader::next() {
    for (;;) {
        auto s = reader_->copy_next();
        if (!s) {
            const int status = reader_->status();
            const bool no_error = reader_->error().empty();
            // No sample and no error text is the end of the track, even while the status is still
            // Reading, and gives an empty optional. A cancelled reader falls through to an error,
            // so a caller can tell cancellation from the end.
            if ((status == media::AssetReader::Reading || status == media::AssetReader::Completed) && no_error)
                return std::optional<DecodedFrame>{};
            std::string text = no_error ? "nessun errore riportato (status " + std::to_string(status) + ")" : reader_->error();
            if (status == media::AssetReader::Cancelled) text = "lettura annullata: " + text;
            return Err(DecodeError::read(text));
        }
        // Samples without a picture are skipped; a zero timescale would divide by zero below.
        if (!s->picture || s->timescale == 0) continue;
        DecodedFrame f;
        f.pixel_buffer = std::move(s->picture);
        f.pts_s = static_cast<double>(s->value) / s->timescale;
        if (!exact_rate_) {
            f.pts_samples = seconds_to_samples(f.pts_s);
            last_source_frame_.reset();
            return std::optional<DecodedFrame>(std::move(f));
        }
        // Takes the integer value and timescale rather than pts_s, so the rounding of the division
        // above does not enter.
        auto sf = exact_rate_->frame_from_time(s->value, s->timescale);
        if (!sf) return Err(DecodeError::read(std::string(sf.error().text())));
        // The first picture after seek_frame() must be the target itself. The target is cleared
        // before the verdict, so the check runs once and a later call reads on without it.
        if (pending_target_) {
            const bool differs = *pending_target_ != *sf;
            pending_target_.reset();
            if (differs) return Err(DecodeError::read("Canonical seek returned a different source frame"));
        }
        last_source_frame_ = *sf;
        auto samples = sf->samples();
        if (!samples) return Err(DecodeError::read(std::string(samples.error().text())));
        f.pts_samples = *samples;
        return std::optional<DecodedFrame>(std::move(f));
    }
}

// A non-finite time is refused before any state changes, so the current reader goes on; a negative
// one starts at 0. The start is a sample count over 48000, so 2.5 s becomes 120000/48000.
Result<void, DecodeError> VideoReader::seek(double seconds) {
    if (!std::isfinite(seconds))
        return Err(DecodeError::unsupported("seek a " + shortest_float(seconds) + ": serve un istante finito"));
    exact_rate_.reset();
    last_source_frame_.reset();
    pending_target_.reset();
    reader_->cancel();
    auto r = start_reader_at(*asset_, output_settings_,
                             std::pair<int64_t, int32_t>{seconds_to_samples(std::max(seconds, 0.0)), 48000});
    // On failure reader_ still holds the cancelled reader, not null, so next() and cancel() still
    // have an object to call.
    if (!r) return Err(r.error());
    reader_ = std::move(r).value();
    return {};
}

// The target's time is worked out before the cancel, so a target without one leaves the current
// reader running. The exact rate and pending target are set once the new reader has started, ready
// for the check in next().
Result<void, DecodeError> VideoReader::seek_frame(const engine::SourceFrame& target) {
    auto parts = target.cm_parts();
    if (!parts) return Err(DecodeError::unsupported(std::string(parts.error().text())));
    reader_->cancel();
    auto r = start_reader_at(*asset_, output_settings_, std::pair<int64_t, int32_t>{parts->value, parts->timescale});
    if (!r) return Err(r.error());
    reader_ = std::move(r).value();
    exact_rate_ = target.frame_rate;
    last_source_frame_.reset();
    pending_target_ = target;
    return {};
}

}  // namespace video
