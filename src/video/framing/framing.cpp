/*
 * Samples a clip at a fixed rate and writes, as one JSON array, the people and the salient region
 * found in each sample. A request is parsed into AnalyzeRequest and validated, then a staging path
 * is handed to analyze, which opens the source and the output file and lets stream_samples pull
 * frames and push text. Every step returns an Outcome, where empty means success and text is the
 * error, so the first failure unwinds the whole run. Cancellation is one shared atomic flag,
 * polled between steps and passed to the source while it opens and reads.
 */
#include "video/framing/framing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <utility>

#include "cnum/cnum.h"
#include "engine/json/reader.h"
#include "engine/json/writer.h"
#include "shown/shown.h"

namespace video::framing {

std::atomic<bool> CLI_CANCEL{false};

namespace {

namespace json = engine::json;

constexpr std::string_view kCancelled = "Analysis cancelled";

std::atomic<uint64_t> g_staging_counter{0};

// Only a lock-free atomic store happens here, as little else is allowed inside a signal handler;
// the running loops notice the flag at their next check.
void term_handler(int) { CLI_CANCEL.store(true, std::memory_order_relaxed); }

const publish::Mode kMode{
    "Expected an analysis request JSON path after --quarn-analyze",
    "Cannot read analysis request",
    "Invalid analysis request JSON",
    "Cannot write analysis progress",
    kCancelled,
    ".quarn-analyze-",
    "Cannot create analysis staging directory",
    &CLI_CANCEL,
    &g_staging_counter,
    &term_handler,
    kMaxRequestBytes,
};

// The position of a name is the case number in parse_request and its bit in the mask below, so
// reordering or inserting a field means changing all three.
constexpr std::string_view kRequestFields[] = {"clip", "rotation", "fps", "max_side", "out", "start_s", "end_s"};
constexpr json::StructShape kRequestShape{"struct AnalyzeRequest", kRequestFields, 0b0011111};

// fmax returns the other operand when one is NaN, so a NaN coordinate becomes 0.
float clamp01(float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); }

void write_box(std::string& out, const Box& b) {
    json::write_f32(out, b.x);
    out += ',';
    json::write_f32(out, b.y);
    out += ',';
    json::write_f32(out, b.w);
    out += ',';
    json::write_f32(out, b.h);
}

// Buffered writes of 8192 bytes to a file descriptor.
class OutputFile {
public:
    explicit OutputFile(int fd) : fd_(fd) { buf_.reserve(kSize); }
    // Closes without flushing: on an error path the buffered bytes are dropped, so a complete file
    // needs an explicit close().
    ~OutputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Text that would overflow the buffer first forces a flush, and a piece of 8192 bytes or more
    // then goes straight to the descriptor. Output order holds because the buffer is empty by that
    // time.
    publish::Outcome write(std::string_view s) {
        if (buf_.size() + s.size() > kSize) {
            if (auto err = flush()) return err;
        }
        if (s.size() >= kSize) return publish::write_all(fd_, s);
        buf_.append(s);
        return std::nullopt;
    }
    publish::Outcome flush() {
        auto err = publish::write_all(fd_, buf_);
        buf_.clear();
        return err;
    }
    // Flushes and closes the file: the first failure of either.
    publish::Outcome close() {
        auto err = flush();
        // The descriptor is replaced by -1 before the result is looked at, so the destructor
        // cannot close it a second time even when this close fails. A flush error takes precedence
        // over a close error.
        if (::close(std::exchange(fd_, -1)) != 0 && !err) err = publish::os_error_text(errno);
        return err;
    }

private:
    static constexpr size_t kSize = 8192;
    int fd_;
    std::string buf_;
};

publish::Outcome check_cancel(const std::atomic<bool>& cancel) {
    if (cancel.load(std::memory_order_relaxed)) return std::string(kCancelled);
    return std::nullopt;
}

}  // namespace

AnalyzeRequest parse_request(std::string_view text) {
    json::Reader r(text);
    AnalyzeRequest q;
    json::read_struct(r, kRequestShape, [&](size_t i) {
        switch (i) {
            case 0: q.clip = r.read_string(); break;
            case 1: q.rotation = r.read_u16(); break;
            case 2: q.fps = r.read_f64(); break;
            case 3: q.max_side = r.read_u32(); break;
            case 4: q.out = r.read_string(); break;
            case 5: q.start_s = json::read_nullable(r, [&] { return r.read_f64(); }); break;
            case 6: q.end_s = json::read_nullable(r, [&] { return r.read_f64(); }); break;
        }
    });
    r.finish();
    return q;
}

// Quarter turns swap width and height. For x 0.1, y 0.2, w 0.3, h 0.4, rotation 0 only flips the
// origin and gives 0.1, 0.4, 0.3, 0.4, while 90 gives 0.4, 0.6, 0.4, 0.3.
Box turn_and_clamp(const Box& b, uint16_t rotation) {
    Box t;
    switch (rotation) {
        case 90: t = {1 - b.y - b.h, 1 - b.x - b.w, b.h, b.w}; break;
        case 180: t = {1 - b.x - b.w, b.y, b.w, b.h}; break;
        case 270: t = {b.y, b.x, b.h, b.w}; break;
        default: t = {b.x, 1 - b.y - b.h, b.w, b.h}; break;
    }
    Box c;
    c.x = clamp01(t.x);
    c.y = clamp01(t.y);
    // The size comes from the clamped edges, not from the old width: x -0.1 with w 0.3 becomes x 0
    // with w 0.2. A box wholly outside the picture ends with size 0.
    c.w = std::fmax(std::fmin(std::fmax(t.x + t.w, 0.0f), 1.0f) - c.x, 0.0f);
    c.h = std::fmax(std::fmin(std::fmax(t.y + t.h, 0.0f), 1.0f) - c.y, 0.0f);
    return c;
}

SubjectSample subjects(const std::vector<Person>& persons, const std::vector<Box>& salient, uint16_t rotation,
                       double t) {
    SubjectSample s;
    s.t = t;
    for (const Person& p : persons) s.persons.push_back({turn_and_clamp(p.box, rotation), p.confidence});
    // Areas are compared before clamping, so a box that reaches outside the picture competes with
    // its full size.
    const Box* best = nullptr;
    for (const Box& b : salient)
        if (!best || b.w * b.h >= best->w * best->h) best = &b;
    if (best) s.saliency = turn_and_clamp(*best, rotation);
    return s;
}

void write_sample(std::string& out, const SubjectSample& s) {
    out += "{\"t\":";
    json::write_f64(out, s.t);
    out += ",\"persons\":[";
    for (size_t i = 0; i < s.persons.size(); ++i) {
        if (i) out += ',';
        out += '[';
        write_box(out, s.persons[i].box);
        out += ',';
        json::write_f32(out, s.persons[i].confidence);
        out += ']';
    }
    out += "],\"saliency\":";
    if (s.saliency) {
        out += '[';
        write_box(out, *s.saliency);
        out += ']';
    } else {
        out += "null";
    }
    out += '}';
}

publish::Outcome stream_samples(AnalysisSource& source, const AnalyzeRequest& q,
                                const std::function<publish::Outcome(std::string_view)>& write,
                                const publish::Progress& progress, const std::atomic<bool>& cancel) {
    const double duration = source.duration();
    // fmin ignores NaN, so a NaN duration still works when the request has an end. A duration of 0
    // or less does not, and fails the checks below.
    const double end = q.end_s ? std::fmin(*q.end_s, duration) : duration;
    const double start = q.start_s.value_or(0.0);
    // The comparison is negated so that a NaN end is refused too.
    if (!std::isfinite(start) || start < 0 || (q.end_s && !(start < end))) return "Invalid analysis range";
    const double span = end - start;
    // Rounding up keeps a last partial step: 1.1 s at 2 fps gives 3 samples, at 0, 0.5 and 1.0 s
    // from the start. The upper bound is 2^64, beyond which the cast to uint64_t would be
    // undefined.
    const double count_f = std::ceil(span * q.fps);
    if (!(span > 0) || !std::isfinite(span) || !(count_f >= 1) || !(count_f < 18446744073709551616.0))
        return "Invalid or unknown video duration for analysis";
    const auto count = static_cast<uint64_t>(count_f);

    double seek_pos = 0;
    if (start > 0) {
        // Seeking half a second early makes it likely that a frame at or before the first sample
        // is read.
        seek_pos = std::fmax(start - 0.5, 0.0);
        if (auto err = source.seek(seek_pos)) return err;
    }
    const float rate = source.frame_rate();
    // Half a frame of tolerance picks the nearest frame: at 25 fps it is 0.02 s, so a sample at
    // 1.0 s accepts a frame at 1.02 s. With an unknown rate it is 0, and the last frame not after
    // the sample is taken.
    const double half = (rate > 0 && std::isfinite(rate)) ? 0.5 / static_cast<double>(rate) : 0.0;

    // `current` is the newest frame within the limit and `pending` the one read ahead, which stays
    // for later samples when it lies beyond the limit.
    std::optional<SourceFrame> current, pending;
    bool ended = false;
    // Reads the next frame into `pending`; an error text, or empty.
    const auto read_next = [&]() -> publish::Outcome {
        auto next = source.read_cancelled(cancel);
        if (auto* err = std::get_if<std::string>(&next)) return *err;
        if (auto* f = std::get_if<SourceFrame>(&next)) {
            pending = std::move(*f);
        } else {
            pending.reset();
            ended = true;
        }
        return std::nullopt;
    };
    // `current` is left alone when no newer frame qualifies, so sparse frames, or a stream that
    // ends early, repeat the last picture for the remaining samples.
    const auto advance = [&](double limit) -> publish::Outcome {
        if (!pending && !ended) {
            if (auto err = read_next()) return err;
        }
        while (pending && pending->time_s <= limit) {
            current = std::move(pending);
            // A moved-from optional still counts as holding a value, so it is emptied explicitly.
            pending.reset();
            if (auto err = read_next()) return err;
        }
        return std::nullopt;
    };

    if (auto err = write("[")) return err;
    std::string text;
    for (uint64_t i = 0; i < count; ++i) {
        if (auto err = check_cancel(cancel)) return err;
        const double t = start + static_cast<double>(i) / q.fps;
        const double limit = half + t + 0.000000001;
        if (auto err = advance(limit)) return err;
        if (i == 0 && !current && seek_pos > 0) {
            // The seek landed after the first sample: go back further, doubling each time.
            double b = 0.5;
            double pos = seek_pos;
            while (!current && pos > 0) {
                // With a start of 10 s the first seek went to 9.5, and the retries go to 9, 8, 6,
                // 2 and 0. Position 0 is the last attempt, as the loop needs pos > 0 to go on.
                b *= 2;
                pos = std::fmax(start - b, 0.0);
                if (auto err = source.seek(pos)) return err;
                pending.reset();
                // An earlier read may have hit the end of the stream; after the seek there are
                // frames to read again.
                ended = false;
                if (auto err = read_next()) return err;
                if (pending && pending->time_s <= limit) {
                    if (auto err = advance(limit)) return err;
                }
            }
        }
        if (!current) {
            return "No video frame at " + cnum::format("%.3f", t) + "s";
        }
        auto detected = source.detect(*current, q.rotation, t);
        if (auto* err = std::get_if<std::string>(&detected)) return *err;
        // detect is not given the cancel flag, so a cancel raised during it is caught here, before
        // the sample is written.
        if (auto err = check_cancel(cancel)) return err;
        text.clear();
        if (i > 0) text += ',';
        write_sample(text, std::get<SubjectSample>(detected));
        if (auto err = write(text)) return err;
        progress(i + 1, count);
    }
    if (auto err = check_cancel(cancel)) return err;
    return write("]\n");
}

publish::Outcome analyze(const AnalyzeRequest& q, const std::string& path, const publish::Progress& progress,
                         std::atomic<bool>& cancel, const OpenSource& open) {
    auto opened = open(q, cancel);
    if (auto* err = std::get_if<std::string>(&opened)) {
        // Opening may fail because of the cancel itself, which is then reported as a cancellation
        // and not as an unreadable clip.
        if (cancel.load(std::memory_order_relaxed)) return std::string(kCancelled);
        return "Cannot read " + shown::name(q.clip) + ": " + *err;
    }
    auto source = std::move(std::get<std::unique_ptr<AnalysisSource>>(opened));
    if (auto err = check_cancel(cancel)) return err;
    int fd;
    do {
        VONTRA_HOUSE_EXCEPTION("the product, in the mode's own staging folder that publish::stage_and_publish "
                               "then publishes through userfile",
                               fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);)
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return "Cannot create analysis output for " + shown::name(q.out) + ": " + publish::os_error_text(errno);
    OutputFile file(fd);
    // A failed write names the file the user asked for, which the staged one becomes.
    const auto named = [&](publish::Outcome err) -> publish::Outcome {
        if (err) return "Cannot write analysis output " + shown::name(q.out) + ": " + *err;
        return std::nullopt;
    };
    // Only write failures pass through `named`; decoding, range and cancel errors keep their own
    // text.
    if (auto err = stream_samples(*source, q, [&](std::string_view s) { return named(file.write(s)); }, progress, cancel))
        return err;
    return named(file.close());
}

publish::Outcome run_analysis(const AnalyzeRequest& q, const publish::Progress& progress, std::atomic<bool>& cancel,
                              const OpenSource& open) {
    const bool rotation_ok = q.rotation == 0 || q.rotation == 90 || q.rotation == 180 || q.rotation == 270;
    // Written as !(fps > 0) so that NaN is rejected as well; infinity needs the separate test.
    if (q.clip.empty() || q.out.empty() || !rotation_ok || !(q.fps > 0) || !std::isfinite(q.fps) ||
        q.max_side < 2 || q.max_side > 16384)
        return "Invalid analysis path, rotation, fps or max_side";
    if (auto err = check_cancel(cancel)) return err;
    if (!publish::is_regular_file(q.clip))
        return shown::name(q.clip) + " is offline. Reconnect the drive and analyze again";
    if (auto err = check_cancel(cancel)) return err;
    return publish::stage_and_publish(q.out, "subjects.json", kMode, [&](const std::string& path) {
        return analyze(q, path, progress, cancel, open);
    });
}

int cli_with_output(cmdline::Output& out, const std::string& path, const OpenSource& open) {
    // Both callables below hold this object by reference, one to fill it and one to read it, so it
    // must outlive run_mode.
    AnalyzeRequest request;
    return publish::run_mode(
        out, path, kMode,
        publish::json_document(request, &parse_request),
        [&](const publish::Progress& progress, std::atomic<bool>& cancel) {
            return run_analysis(request, progress, cancel, open);
        });
}

}  // namespace video::framing
