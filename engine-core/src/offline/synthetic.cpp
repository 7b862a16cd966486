// Synthetic sessions: clip records of PCM fixture files, the timeline document around them, and
// the fixture writer with its sidecar.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include "engine/json/reader.h"
#include "engine/json/writer.h"
#include "offline.h"
#include "shown/shown.h"
#include "userfile/italian.h"

namespace engine::offline {

// Appends while the bytes fit the reserved capacity and flushes first when they do not, so data
// reaches the descriptor in call order. Returns 0 or the write error; after a failed flush the new
// bytes are not taken.
int BufferedWriter::put(const char* data, size_t n) {
    if (buf_.size() + n > buf_.capacity()) {
        if (const int e = flush()) return e;
        // A block at least as large as the buffer bypasses it. The flush just above has emptied
        // buf_, so nothing older can land after it.
        if (n >= buf_.capacity()) return userfile::write_all(fd_, std::string_view(data, n));
    }
    buf_.insert(buf_.end(), data, data + n);
    return 0;
}

// The buffer is emptied even when the write fails, so the lost bytes are not retried and the
// caller has to stop at the first non-zero result.
int BufferedWriter::flush() {
    const int e = userfile::write_all(fd_, std::string_view(buf_.data(), buf_.size()));
    buf_.clear();
    return e;
}

// Divides by 1024 until the value drops below it: 1536 gives "1.5 KiB". The bound on u stops at
// the last unit, so 2048 TiB stays "2048.0 TiB".
std::string human(uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    size_t u = 0;
    while (v >= 1024 && u + 1 < std::size(kUnits)) {
        v /= 1024;
        ++u;
    }
    return fmt::format("{:.1f} {}", v, kUnits[u]);
}

std::optional<uint64_t> free_bytes(const std::string& path) {
    // c_str() would end at an embedded NUL and statvfs would then measure some other path.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// None means there is room; otherwise the text is the refusal to show.
std::optional<std::string> no_room(uint64_t bytes, uint64_t free) {
    constexpr uint64_t kMargin = 1073741824;
    // The first test keeps the sum from wrapping round for huge sizes. With 3 GiB needed, exactly
    // 4 GiB free is accepted and one byte less is refused.
    if (bytes <= UINT64_MAX - kMargin && free >= bytes + kMargin) return std::nullopt;
    return fmt::format("non c'e' spazio: servono {} + 1 GiB di margine, liberi {}", human(bytes), human(free));
}

std::string decimal_i64(int64_t v) {
    std::string out;
    timeline::write_decimal_i64(out, v);
    return out;
}

timeline::Clip synthetic_clip(std::string_view path, uint64_t start, uint64_t frames, bool is_float) {
    // The last normal component: trailing separators and "." components skipped; none when the
    // path ends in ".." or has no component at all.
    std::string_view rest = path, name;
    // Works from the end: "a/b.pcm/./" yields an empty piece, then ".", then "b.pcm", which
    // becomes the name.
    while (!rest.empty()) {
        const size_t cut = rest.find_last_of('/');
        const std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(0, cut);
        if (last.empty() || last == ".") continue;
        // A ".." ends the search with an empty name instead of falling back to the component
        // before it.
        if (last != "..") name = last;
        break;
    }
    timeline::Clip c;
    c.clip_name = std::string(name);
    c.path = std::string(path);
    c.start_sample = static_cast<int64_t>(start);
    c.src_offset_sample = 0;
    c.length_samples = static_cast<int64_t>(frames);
    // The fixture has to be written with two channels as well: OpenClip::read_sidecar marks a clip
    // failed when its sidecar gives another count.
    c.channels = 2;
    c.format = is_float ? timeline::ClipFormat::F32le : timeline::ClipFormat::S24le;
    c.state = timeline::ClipState::Ready;
    c.frames_written = static_cast<int64_t>(frames);
    return c;
}

timeline::Lane synthetic_lane(std::string device_id, std::string lane_hash, std::vector<timeline::Clip> clips) {
    timeline::Lane l;
    l.device_id = std::move(device_id);
    l.role = "cam";
    l.kind = timeline::LaneKind::Audio;
    l.enabled = true;
    l.lane_hash = std::move(lane_hash);
    l.clips = std::move(clips);
    return l;
}

std::string timeline_json(std::vector<timeline::Lane> lanes, int64_t length_samples, std::string generation) {
    timeline::EngineTimeline t;
    t.schema_version = 1;
    t.generation = std::move(generation);
    t.sample_rate = 48000;
    t.lane0_samples = 0;
    t.length_samples = length_samples;
    t.lanes = std::move(lanes);
    t.grid.state = "ready";
    return timeline::to_json(t);
}

std::string_view pcm_format_name(PcmFormat f) {
    return f == PcmFormat::F32le ? "f32le" : "s24le";
}

int32_t s24_of(float v) {
    if (std::isnan(v)) return 0;
    const float x = std::clamp(v, -1.0f, 1.0f) * 8388607.0f;
    return static_cast<int32_t>(std::lround(x));
}

// The stem is free text and so goes through the JSON string writer for quoting. Both frame counts
// are equal and the state is ready, which describes a complete clip; mtime and size are fixed
// values, not measured.
std::string pcm_sidecar(uint16_t channels, PcmFormat format, uint64_t frames, std::string_view stem) {
    std::string rel;
    json::write_string(rel, stem);
    std::string out = "{\"schema_version\":1,\"sample_rate\":48000,\"channels\":" + std::to_string(channels) +
                      ",\"format\":\"" + std::string(pcm_format_name(format)) + "\",\n\"frames_total\":" +
                      std::to_string(frames) + ",\"frames_written\":" + std::to_string(frames) +
                      ",\"state\":\"ready\",\"error\":null,\n\"source\":{\"rel_path\":" + rel +
                      ",\"mtime\":1.0,\"size\":1},\"conform_version\":1}";
    return out;
}

// Both outputs are planned and opened before any sample is generated, and each early return leaves
// before publish(). The generator is called once per frame in rising order and its value is copied
// to each channel. A null cancel means the write cannot be interrupted.
Result<void, std::string> write_pcm(const std::string& path, uint16_t channels, uint64_t frames, PcmFormat format,
                                    const std::function<float(uint64_t)>& generator, const std::atomic<bool>* cancel) {
    std::filesystem::path side(path);
    // The same rule as pcm::sidecar_path, so the reader finds the sidecar: "take.pcm" pairs with
    // "take.json".
    side.replace_extension("json");
    const std::string side_path = side.string();
    // The clip and its sidecar appear together or not at all: no reader may take a clip that
    // could not be written whole for complete.
    userfile::Outputs files;
    const auto planned = [&](const std::string& p) -> std::variant<size_t, std::string> {
        auto i = files.plan(p);
        if (auto* f = std::get_if<userfile::Failure>(&i)) return userfile::italian::cannot_write(*f);
        return std::get<size_t>(i);
    };
    auto clip = planned(path);
    if (auto* e = std::get_if<std::string>(&clip)) return Err(*e);
    auto sidecar = planned(side_path);
    if (auto* e = std::get_if<std::string>(&sidecar)) return Err(*e);
    if (auto f = files.open()) return Err(userfile::italian::cannot_write(*f));
    const auto failed = [&](const std::string& p, int err) { return Err(userfile::italian::cannot_write(p, err)); };
    constexpr size_t kChunk = 65536;
    BufferedWriter out(files.fd(std::get<size_t>(clip)), 1 << 20);
    // Frames are packed straight into the chunk's bytes (no per-sample container calls: the
    // sanitizer builds write fixtures of millions of frames).
    const size_t width = format == PcmFormat::F32le ? 4 : 3;
    // One frame of slack, because fullness is tested only after a whole frame is packed: with
    // 6-byte frames the chunk is handed on at 65538 bytes, after 10923 frames.
    std::vector<char> chunk(kChunk + width * static_cast<size_t>(channels));
    char* const base = chunk.data();
    size_t used = 0;
    for (uint64_t j = 0; j < frames; ++j) {
        const float v = generator(j);
        char bytes[4];
        if (format == PcmFormat::F32le) {
            // Copies host byte order, which is f32le because pcm.cpp compiles only for
            // little-endian hosts.
            std::memcpy(bytes, &v, 4);
        } else {
            // The unsigned value keeps the two's complement bits, low byte first: -2 is stored as
            // FE FF FF.
            const auto q = static_cast<uint32_t>(s24_of(v));
            bytes[0] = static_cast<char>(q & 0xff);
            bytes[1] = static_cast<char>((q >> 8) & 0xff);
            bytes[2] = static_cast<char>((q >> 16) & 0xff);
        }
        for (uint16_t ch = 0; ch < channels; ++ch, used += width) std::memcpy(base + used, bytes, width);
        if (used >= kChunk) {
            if (const int e = out.put(base, used)) return failed(path, e);
            used = 0;
            // Polled once per full chunk to keep the sample loop cheap, so a clip smaller than one
            // chunk is written without looking at the flag.
            if (cancel && cancel->load(std::memory_order_relaxed))
                return Err(fmt::format("scrittura di {} interrotta", shown::name(path)));
        }
    }
    if (const int e = out.put(base, used)) return failed(path, e);
    // Up to 1 MiB may still sit in the buffer, so this has to come before publish().
    if (const int e = out.flush()) return failed(path, e);
    const std::string text = pcm_sidecar(channels, format, frames, std::filesystem::path(path).stem().string());
    if (const int e = userfile::write_all(files.fd(std::get<size_t>(sidecar)), text))
        return failed(side_path, e);
    if (auto f = files.publish()) return Err(userfile::italian::cannot_write(*f));
    return {};
}

}  // namespace engine::offline
