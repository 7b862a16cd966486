/*
 * Wraps a frame source and passes its answers through unchanged, while writing trace lines for
 * opens, seeks and the first frame after each. Opens and seeks go through two shared helpers that
 * time the inner call and arm a flag; next() uses that flag up, so steady playback adds no lines.
 * The path is remembered at open and repeated in later lines, which together with the source
 * number ties a seek or a frame to its file.
 */
#include "video/render_loop/traced_source.h"

#include <chrono>
#include <cstdio>
#include <string_view>

#include "cnum/cnum.h"
#include "engine/log.h"
#include "shown/shown.h"

namespace video::render_loop {

namespace {
// Frame 3 at 25 fps reads "Some(3@25/1)"; the rate stays a fraction, so nothing is rounded.
std::string frame_debug(const std::optional<engine::SourceFrame>& f) {
    if (!f) return "None";
    return "Some(" + std::to_string(f->index) + "@" + std::to_string(f->frame_rate.numerator) + "/" +
           std::to_string(f->frame_rate.denominator) + ")";
}
// The steady clock never steps back, so the result can't be negative. Fractions are cut off: 1999
// ns gives 1.
int64_t micros_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

// The null check must come first, because building a string_view from a null pointer is undefined.
bool trace_enabled_by(const char* value) { return value && std::string_view(value) == "1"; }

// The fields go in as they are, so callers must quote free text themselves, as head() does for the
// path.
void write_trace(uint64_t host_ns, std::string_view event, std::string_view fields) {
    std::string line = "[video-pause] host_ns=" + std::to_string(host_ns) + " event=";
    line += event;
    line += ' ';
    line += fields;
    engine::log_line(line);
}

TracedSource::TracedSource(std::unique_ptr<FrameSource<DecodedFrame>> inner, uint64_t number,
                           std::function<uint64_t()> host_ns)
    : inner_(std::move(inner)), number_(number), host_ns_(std::move(host_ns)) {}

// The atomic add gives concurrent callers different numbers, starting at 1.
uint64_t TracedSource::next_number() {
    static std::atomic<uint64_t> counter{1};
    return counter.fetch_add(1);
}

std::string TracedSource::head() const {
    return "source=" + std::to_string(number_) + " path=" + shown::quoted(path_);
}

template <class Call>
auto TracedSource::timed_open(const std::string& path, Call&& call) {
    // Set before the call so that the line names the new path even when the open fails.
    path_ = path;
    first_ = true;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = call();
    // The host time is read after the call, so it marks the end of the open; the start lies
    // elapsed_us earlier.
    write_trace(host_ns_(), "open_done",
                head() + " elapsed_us=" + std::to_string(micros_since(t0)) + " ok=" + (r ? "true" : "false"));
    return r;
}

template <class Call>
auto TracedSource::timed_seek(const std::string& where, Call&& call) {
    first_ = true;
    // Written before the timer starts, so the cost of logging is not counted in the seek's elapsed
    // time.
    write_trace(host_ns_(), "seek_start", head() + " " + where);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = call();
    write_trace(host_ns_(), "seek_done",
                head() + " elapsed_us=" + std::to_string(micros_since(t0)) + " ok=" + (r ? "true" : "false"));
    return r;
}

Result<SourceInfo, DecodeError> TracedSource::open(const std::string& path, const DecodeSpec& spec) {
    return timed_open(path, [&] { return inner_->open(path, spec); });
}

Result<SourceInfo, DecodeError> TracedSource::open_frame(const std::string& path, const DecodeSpec& spec) {
    return timed_open(path, [&] { return inner_->open_frame(path, spec); });
}

Result<void, DecodeError> TracedSource::seek(double seconds) {
    // Seventeen significant digits are enough to get the same double back from the text.
    return timed_seek(cnum::format("seconds=%.17g", seconds), [&] { return inner_->seek(seconds); });
}

Result<void, DecodeError> TracedSource::seek_frame(const engine::SourceFrame& frame) {
    return timed_seek("frame=" + frame_debug(frame), [&] { return inner_->seek_frame(frame); });
}

Result<std::optional<DecodedFrame>, DecodeError> TracedSource::next() {
    auto r = inner_->next();
    if (first_) {
        // Cleared whatever the outcome: a failed or empty first answer uses up the line too, until
        // the next open or seek.
        first_ = false;
        const bool ok = r.ok();
        std::string pts = "None";
        // An answer without a frame gives ok=true with pts=None, which keeps it apart from an
        // error, where ok is false.
        if (ok && *r) pts = "Some(" + std::to_string((**r).pts_samples) + ")";
        write_trace(host_ns_(), "first_next",
                    head() + " ok=" + (ok ? "true" : "false") + " pts=" + pts + " frame=" + frame_debug(inner_->source_frame()));
    }
    return r;
}

}  // namespace video::render_loop
