/*
 * Opens a clip with a VideoReader or a DemuxSource and forwards reading, seeking and cancelling to
 * whichever one the variant holds. An open reads the file's key, looks up the earlier choice in a
 * mutex-guarded process-wide map, lets `select` try the sources, and records the outcome only once
 * a reader is there and no stop was asked for. ReaderSource keeps one such reader and replaces it
 * at each open; reading or seeking without one returns an error. Its frame-exact calls need a
 * VideoReader, so `open_frame` goes straight to that and leaves the map alone.
 */
#include "video/choice.h"

#include <mutex>
#include <unordered_map>

#include "engine/log.h"
#include "engine/threads.h"

namespace video {

// `cancel` reaches only the demux source; the VideoReader branch calls next() without it.
Result<std::optional<DecodedFrame>, DecodeError> ClipReader::next_cancelled(const CancelCheck& cancel) {
    if (auto* r = std::get_if<std::unique_ptr<VideoReader>>(&v_)) return (*r)->next();
    return std::get<std::unique_ptr<DemuxSource>>(v_)->next_cancelled(cancel);
}

Result<void, DecodeError> ClipReader::seek(double seconds) {
    if (auto* r = std::get_if<std::unique_ptr<VideoReader>>(&v_)) return (*r)->seek(seconds);
    return std::get<std::unique_ptr<DemuxSource>>(v_)->seek(seconds);
}

void ClipReader::cancel() {
    if (auto* r = std::get_if<std::unique_ptr<VideoReader>>(&v_)) (*r)->cancel();
    else std::get<std::unique_ptr<DemuxSource>>(v_)->cancel();
}

// Null tells the caller that the clip is on the demux source. The variant keeps ownership of the
// pointer.
VideoReader* ClipReader::asset_reader() {
    auto* r = std::get_if<std::unique_ptr<VideoReader>>(&v_);
    return r ? r->get() : nullptr;
}

namespace {
struct Choices {
    std::mutex mu;
    std::unordered_map<FileKey, bool, FileKeyHash> map;
};
// Never destroyed: let-go feeder threads may open clips while the process exits.
Choices& cache() {
    static Choices* c = new Choices();
    return *c;
}
// An empty flag or an empty check counts as not stopped.
bool stopped(const StopFlag& stop, const CancelCheck& cancel) {
    return (stop && stop->load(std::memory_order_acquire)) || (cancel && cancel());
}
}  // namespace

std::optional<bool> remembered_choice(const FileKey& key) {
    std::lock_guard lock(cache().mu);
    auto it = cache().map.find(key);
    if (it == cache().map.end()) return std::nullopt;
    return it->second;
}

void remember_choice(const FileKey& key, bool demux) {
    std::lock_guard lock(cache().mu);
    // Bounds the map by emptying it whole: with 256 entries, recording one more file leaves a
    // count of 1. A forgotten file only has VideoReader tried first again.
    if (cache().map.size() >= 256) cache().map.clear();
    cache().map.insert_or_assign(key, demux);
}

size_t remembered_count() {
    std::lock_guard lock(cache().mu);
    return cache().map.size();
}

Result<Selected, DecodeError> select(bool prefer_demux, const OpenRequest& request, const StopFlag& stop,
                                     const std::string& path, const CancelCheck& cancel) {
    const auto demux = [&]() -> Result<Selected, DecodeError> {
        auto d = std::make_unique<DemuxSource>();
        d->set_stop_flag(stop);
        auto info = d->open_with_spec_cancelled(path, request, cancel);
        if (!info) return Err(info.error());
        ClipReader r(std::move(d));
        r.set_info(*info);
        return Selected{std::move(r), true};
    };
    // A remembered demux choice has no way back: if the demux source fails here, VideoReader is
    // not tried.
    if (prefer_demux) return demux();
    auto v = VideoReader::open(path, request);
    if (v) {
        // Copied before the move below, which leaves `v` without its reader.
        const SourceInfo info = (*v)->info();
        ClipReader r(std::move(v).value());
        r.set_info(info);
        return Selected{std::move(r), false};
    }
    // Other kinds of error are returned as they are. When the demux source fails too, the caller
    // gets its error, not VideoReader's.
    if (v.error().kind == DecodeError::Kind::Open || v.error().kind == DecodeError::Kind::NoVideoTrack) return demux();
    return Err(v.error());
}

Result<ClipReader, DecodeError> open_clip_with_spec_cancelled(const std::string& path, const OpenRequest& request,
                                                              const StopFlag& stop, const CancelCheck& cancel) {
    if (stopped(stop, cancel)) return Err(DecodeError::read("lettura annullata"));
    auto key = FileKey::read(path);
    if (!key) return Err(key.error());
    const bool prefer_demux = remembered_choice(*key).value_or(false);
    auto s = select(prefer_demux, request, stop, path, cancel);
    if (!s) return Err(s.error());
    // A stop may come while `select` is opening the file; the reader is then cancelled and the
    // choice is not recorded.
    if (stopped(stop, cancel)) {
        s->reader.cancel();
        return Err(DecodeError::read("lettura annullata"));
    }
    // Takes what really opened the file, so a remembered false turns to true after a fallback.
    remember_choice(*key, s->demux);
    return std::move(s->reader);
}

Result<SourceInfo, DecodeError> ReaderSource::open(const std::string& path, const DecodeSpec& spec) {
    // Dropped first, so a failed open leaves no reader and next() reports an error instead of
    // reading the previous clip.
    reader_.reset();
    auto r = open_clip_with_spec(path, spec, stop_);
    if (!r) return Err(r.error());
    reader_.emplace(std::move(r).value());
    return reader_->info();
}

Result<std::optional<DecodedFrame>, DecodeError> ReaderSource::next() {
    if (!reader_) return Err(DecodeError::read("nessun file aperto"));
    return reader_->next();
}

Result<void, DecodeError> ReaderSource::seek(double seconds) {
    if (!reader_) return Err(DecodeError::read("nessun file aperto"));
    return reader_->seek(seconds);
}

Result<SourceInfo, DecodeError> ReaderSource::open_frame(const std::string& path, const DecodeSpec& spec) {
    reader_.reset();
    if (stop_->load(std::memory_order_acquire)) return Err(DecodeError::read("Video open cancelled"));
    auto v = VideoReader::open(path, spec);
    if (!v) return Err(v.error());
    // VideoReader::open is not given the flag, so it is checked on both sides of the call.
    if (stop_->load(std::memory_order_acquire)) {
        (*v)->cancel();
        return Err(DecodeError::read("Video open cancelled"));
    }
    const SourceInfo info = (*v)->info();
    reader_.emplace(std::move(v).value());
    // ClipReader does not ask its source for this; without the call, info() would return a default
    // SourceInfo.
    reader_->set_info(info);
    return info;
}

Result<void, DecodeError> ReaderSource::seek_frame(const engine::SourceFrame& frame) {
    if (!reader_) return Err(DecodeError::read("nessun file aperto"));
    VideoReader* v = reader_->asset_reader();
    if (!v) return Err(DecodeError::unsupported("Exact source-frame seek is unsupported by Demux"));
    return v->seek_frame(frame);
}

std::optional<engine::SourceFrame> ReaderSource::source_frame() const {
    if (!reader_) return std::nullopt;
    // asset_reader() is not const, hence the cast.
    VideoReader* v = const_cast<ClipReader&>(*reader_).asset_reader();
    return v ? v->source_frame() : std::nullopt;
}

void ReaderSource::on_thread_start() {
    // A refusal is only logged; the thread carries on at the priority it has.
    if (const int code = engine::threads::set_user_initiated(); code != 0) {
        engine::log_line("[video] QoS user-initiated rifiutata per un feeder: " + std::to_string(code));
    }
}

}  // namespace video
