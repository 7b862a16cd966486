/*
 * Mixes each lane's clips from disk into a stereo ring on a reader thread, and answers locate and
 * grain requests. Reader::spawn plans the lanes, starts the thread that owns an Io, and returns a
 * ReaderHandle that talks to it through a command channel. Io::run waits for a command or a
 * timeout and then calls periodic(); both paths read the clips through mix_lane_range. The
 * LaneSlots are shared between threads, while lanes_, the scratch buffers and the list of open
 * files belong to the Io. lanes_[i] and (*slots_)[i] are the same lane, so both keep one order.
 */
#include "engine/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "engine/log.h"
#include "engine/pcm.h"
#include "engine/threads.h"
#include "saturate.h"
#include "shown/shown.h"

namespace engine {

using timeline::ClipFormat;
using timeline::ClipState;

// Codes above 7 fall back to Ok, which keeps display_name's table lookup in range.
LaneStatus lane_status_of(uint8_t code) {
    return code > 7 ? LaneStatus::Ok : static_cast<LaneStatus>(code);
}

// Depends on the enumerators' order: the three that are not errors come first, so a status added
// at the end counts as an error.
bool is_error(LaneStatus s) {
    return static_cast<uint8_t>(s) >= 3;
}

std::string_view display_name(LaneStatus s) {
    static constexpr std::string_view names[] = {"Ok",         "Growing", "Starved", "Missing",
                                                 "Permission", "Volume",  "Failed",  "Io"};
    return names[static_cast<uint8_t>(s)];
}

std::string status_text(const StatusErr& s) {
    if (s.status == LaneStatus::Io) return fmt::format("Io({})", s.err);
    return std::string(display_name(s.status));
}

// A ranking of its own, not the numeric order: Growing outranks Starved here although its code is
// lower.
int severity(LaneStatus s) {
    switch (s) {
        case LaneStatus::Ok:
            return 0;
        case LaneStatus::Starved:
            return 1;
        case LaneStatus::Growing:
            return 2;
        case LaneStatus::Failed:
            return 3;
        case LaneStatus::Io:
            return 4;
        case LaneStatus::Missing:
            return 5;
        case LaneStatus::Permission:
            return 6;
        case LaneStatus::Volume:
            return 7;
    }
    return 0;
}

// Strictly greater, so the first of two equal ranks stays: after two Io failures the first errno
// is the one reported.
void combine(std::optional<StatusErr>& current, const StatusErr& next) {
    if (!current || severity(next.status) > severity(current->status)) current = next;
}

// Takes a positive errno. Only Io carries the number on; the others hold 0, so EACCES and EPERM
// compare as the same failure in Io::fail.
StatusErr classify_errno(int err) {
    switch (err) {
        case ENOENT:
            return {LaneStatus::Missing, 0};
        case EACCES:
        case EPERM:
            return {LaneStatus::Permission, 0};
        case EIO:
        case ENXIO:
        case ENODEV:
        case ENOTCONN:
        case ESTALE:
            return {LaneStatus::Volume, 0};
        default:
            return {LaneStatus::Io, err};
    }
}

StatusErr LaneSlot::load_status() const {
    const LaneStatus s = lane_status_of(status.load(std::memory_order_acquire));
    return {s, s == LaneStatus::Io ? io_errno.load(std::memory_order_relaxed) : 0};
}

// Errors stick: Ok, Growing or Starved cannot replace one, though another error can. Io::locate
// clears them through reset_status.
void LaneSlot::store_status(const StatusErr& s) {
    if (!is_error(s.status) && is_error(load_status().status)) return;
    // Stored before the status, whose release store publishes it: a thread that loads Io with
    // acquire also sees an errno at least as new.
    if (s.status == LaneStatus::Io) io_errno.store(s.err, std::memory_order_relaxed);
    status.store(static_cast<uint8_t>(s.status), std::memory_order_release);
}

void LaneSlot::reset_status() {
    status.store(static_cast<uint8_t>(LaneStatus::Ok), std::memory_order_release);
}

// The initialisers after the first read the member clip, since c has been moved from by then; clip
// therefore has to be declared before them.
OpenClip::OpenClip(timeline::Clip c, timeline::ClipFormat fmt, uint16_t ch)
    : clip(std::move(c)),
      sidecar_path(pcm::sidecar_path(clip.path)),
      readable_frames(pcm::initial_readable_frames(clip)),
      channels(ch),
      format(fmt),
      state(clip.state) {}

int64_t OpenClip::end() const {
    return sat_add(clip.start_sample, std::max<int64_t>(0, clip.length_samples));
}

void OpenClip::read_sidecar(uint64_t reader, std::string_view lane_id) {
    const bool seen_before = sidecar_seen;
    // Set before any return, so touch_sidecars tries each clip once. Later reads come from
    // periodic(), which repeats them until the clip is ready.
    sidecar_seen = true;
    if (format == ClipFormat::Wav) return;
    const std::optional<pcm::Sidecar> sidecar = pcm::load_sidecar(sidecar_path);
    if (!sidecar) return;
    if (sidecar->sample_rate == 48000 && sidecar->channels == channels && sidecar->format == format) {
        const int64_t n =
            sidecar->state == ClipState::Ready ? sidecar->frames_total : sidecar->frames_written;
        const int64_t extent = pcm::clamp_extent(n, clip.length_samples);
        // The first read may lower the timeline's figure; later ones only raise it, so 9000
        // followed by 8000 stays 9000.
        readable_frames = seen_before ? std::max(readable_frames, extent) : extent;
        state = sidecar->state;
        return;
    }
    // The mismatch takes the clip out of the mix, but periodic() goes on reading sidecars that are
    // not ready, so a matching one can bring it back. The log line is limited to the first read.
    state = ClipState::Failed;
    if (!seen_before) {
        log_line(fmt::format("[engine-io {}] lane {}: sidecar incoerente per {} ({} Hz, {} canali, {})",
                             reader, shown::name(lane_id), shown::name(clip.path), sidecar->sample_rate,
                             sidecar->channels, timeline::display_name(sidecar->format)));
    }
}

void OpenClip::note_nonfinite(uint64_t count, uint64_t reader, std::string_view lane_id) {
    if (count == 0 || nonfinite_logged) return;
    nonfinite_logged = true;
    log_line(fmt::format("[engine-io {}] lane {}: campioni non finiti (NaN/Inf) in {}: suonati come silenzio",
                         reader, shown::name(lane_id), shown::name(clip.path)));
}

LaneWork::LaneWork(std::string id, std::vector<OpenClip> cs, uint64_t reader_number)
    : lane_id(std::move(id)), clips(std::move(cs)), reader(reader_number) {
    std::stable_sort(clips.begin(), clips.end(), [](const OpenClip& a, const OpenClip& b) {
        return a.clip.start_sample < b.clip.start_sample;
    });
    // Holds the largest end so far, not each clip's own: ends 100, 50, 200 are stored as 100, 100,
    // 200. That keeps the list sorted for the binary search in candidates() even when one clip
    // lies inside another.
    ends.reserve(clips.size());
    int64_t running = std::numeric_limits<int64_t>::min();
    for (const OpenClip& c : clips) {
        running = std::max(running, c.end());
        ends.push_back(running);
    }
}

// WAV clips enter with no channels or frame size until open_clip reads the header. Raw clips need
// a stated count of 1 to 8 channels; the rest are logged and left out.
LaneWork LaneWork::plan(const LaneSpec& lane, uint64_t reader) {
    std::vector<OpenClip> clips;
    for (const timeline::Clip& c : lane.clips) {
        const bool raw = c.format == ClipFormat::S24le || c.format == ClipFormat::F32le;
        const bool raw_ok = raw && c.channels && *c.channels >= 1 && *c.channels <= 8;
        if (c.format == ClipFormat::Wav) {
            clips.emplace_back(c, ClipFormat::Wav, 0);
        } else if (raw_ok) {
            OpenClip o(c, *c.format, *c.channels);
            o.frame_bytes = pcm::raw_sample_bytes(*c.format) * *c.channels;
            clips.push_back(std::move(o));
        } else {
            const std::string format =
                c.format ? fmt::format("Some({})", timeline::display_name(*c.format)) : std::string("None");
            const std::string channels =
                c.channels ? fmt::format("Some({})", *c.channels) : std::string("None");
            log_line(fmt::format("[engine-io {}] lane {}: {} fuori dal mix (formato {}, canali {})", reader,
                                 shown::name(lane.lane_id), shown::name(c.path), format, channels));
        }
    }
    return LaneWork(lane.lane_id, std::move(clips), reader);
}

// Gives a half-open index range holding each clip that overlaps [from, to), but possibly others
// too. With stored ends 100, 100, 200 and from at 60 it starts at the first clip and so includes
// the second, which ended at 50; callers test the overlap again.
std::pair<size_t, size_t> LaneWork::candidates(int64_t from, int64_t to) const {
    const auto first = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), from) - ends.begin());
    const auto starts_before = static_cast<size_t>(
        std::partition_point(clips.begin(), clips.end(),
                             [to](const OpenClip& c) { return c.clip.start_sample < to; }) -
        clips.begin());
    // Without the max, a range lying past the early clips could come out with its end before its
    // start.
    return {first, std::max(first, starts_before)};
}

void LaneWork::touch_sidecars(int64_t from, int64_t to) {
    const auto [first, last] = candidates(from, to);
    for (size_t i = first; i < last; ++i) {
        if (!clips[i].sidecar_seen) clips[i].read_sidecar(reader, lane_id);
    }
}

// The reader's preallocated buffers: one fill or grain of up to 48000 frames of 8 channels.
struct Io::Scratch {
    // The largest n that mix_lane_range may be given. fill_lane and grain both cap their requests
    // to it, and the buffers are not checked again.
    static constexpr size_t kFrames = 48000;
    std::vector<uint8_t> raw = std::vector<uint8_t>(kFrames * 8 * 4);
    std::vector<float> samples = std::vector<float>(kFrames * 8);
    std::vector<float> left = std::vector<float>(kFrames);
    std::vector<float> right = std::vector<float>(kFrames);
};

Io::Io(uint64_t reader, std::vector<LaneWork> lanes, std::shared_ptr<LaneSlots> slots, IoContext ctx)
    : reader_(reader),
      lanes_(std::move(lanes)),
      scratch_(std::make_unique<Scratch>()),
      last_refresh_(ctx.clock->now()),
      slots_(std::move(slots)),
      ctx_(ctx) {}

Io::~Io() {
    for (LaneWork& lane : lanes_) {
        for (OpenClip& c : lane.clips) close_file(c);
    }
}

// Does nothing for a clip that is not open, so callers need not test. The descriptor, the list
// entry and the shared count change together here, as they do at the end of open_clip.
void Io::close_file(OpenClip& c) {
    if (c.fd < 0) return;
    ctx_.files->close(c.fd);
    c.fd = -1;
    in_use_.erase(c.in_use);
    ctx_.open_files->closed();
}

void Io::used(OpenClip& c) {
    // Splicing moves the node without invalidating c.in_use. The front is therefore the file used
    // longest ago, the first to be given up.
    in_use_.splice(in_use_.end(), in_use_, c.in_use);
}

// Returns a descriptor or a negative errno. The budget is soft: a reader that holds no file still
// opens one when the budget is spent, so it can make progress.
int Io::open_within_budget(const std::string& path) {
    while (!in_use_.empty() && ctx_.open_files->spent()) close_file(*in_use_.front());
    for (;;) {
        const int fd = ctx_.files->open_read(path);
        // Past the process's or the system's limit: the reader gives up its own files one by
        // one, and only when it holds none is the limit the clip's failure.
        if ((fd == -EMFILE || fd == -ENFILE) && !in_use_.empty()) {
            close_file(*in_use_.front());
            continue;
        }
        return fd;
    }
}

// Takes a positive errno. A failure equal to the last one is not logged again, so a clip that
// stays away does not fill the log at every retry.
StatusErr Io::fail(OpenClip& c, const LaneWork& lane, int err) {
    const StatusErr st = classify_errno(err);
    if (!c.last_failure || !(*c.last_failure == st)) {
        log_line(fmt::format("[engine-io {}] lane {}: {} -> {}", reader_, shown::name(lane.lane_id),
                             shown::name(c.clip.path), status_text(st)));
    }
    close_file(c);
    c.last_failure = st;
    // Until this time open_clip repeats the stored failure without touching the disk.
    c.retry_at = ctx_.clock->now() + ctx_.timings.retry;
    return st;
}

// Opens a clip's file (reading and checking a WAV header); false when it cannot be read now.
bool Io::open_clip(OpenClip& c, const LaneWork& lane, std::optional<StatusErr>& result) {
    if (c.last_failure && c.retry_at && *c.retry_at > ctx_.clock->now()) {
        combine(result, *c.last_failure);
        return false;
    }
    const int fd = open_within_budget(c.clip.path);
    if (fd < 0) {
        combine(result, fail(c, lane, -fd));
        return false;
    }
    ctx_.files->advise_sequential(fd);
    // The header is checked only once; a clip reopened after its file was given up keeps the
    // earlier result.
    if (c.format == ClipFormat::Wav && !c.wav) {
        const auto info = pcm::WavInfo::from_file(fd, c.clip.path);
        std::optional<std::string> refusal;
        if (!info) {
            refusal = pcm::unreadable_header_text(info.error());
        } else {
            refusal = info->playable();
        }
        if (refusal) {
            log_line(fmt::format("[engine-io {}] lane {}: {} fuori dal mix \xE2\x80\x94 {}", reader_,
                                 shown::name(lane.lane_id), shown::name(c.clip.path), *refusal));
            // The new descriptor is not yet in c.fd or in the count, so close_file would not close
            // it.
            ctx_.files->close(fd);
            close_file(c);
            c.wav.reset();
            c.last_failure.reset();
            c.retry_at.reset();
            // Final for this reader: mix_lane_range skips failed clips before opening them, and
            // read_sidecar returns early for WAV, so nothing sets the state back.
            c.state = ClipState::Failed;
            combine(result, {LaneStatus::Failed, 0});
            return false;
        }
        c.wav = *info;
        c.channels = info->channels;
        c.frame_bytes = uint64_t{info->bits} / 8 * info->channels;
    }
    if (c.last_failure) {
        log_line(
            fmt::format("[engine-io {}] lane {}: {} di nuovo leggibile", reader_, shown::name(lane.lane_id),
                        shown::name(c.clip.path)));
    }
    c.fd = fd;
    // The list keeps a pointer to the clip, so the clip vectors must not grow or be reordered
    // while files are open.
    c.in_use = in_use_.insert(in_use_.end(), &c);
    ctx_.open_files->opened();
    c.last_failure.reset();
    c.retry_at.reset();
    return true;
}

// Adds into left and right without clearing them, so callers pass zeroed buffers. Whatever cannot
// be read stays silent, and the worst status met is returned, or none. n may not exceed
// Scratch::kFrames.
std::optional<StatusErr> Io::mix_lane_range(LaneWork& lane, int64_t from, size_t n, float* left,
                                            float* right) {
    const int64_t to = sat_add(from, static_cast<int64_t>(n));
    lane.touch_sidecars(from, to);
    std::optional<StatusErr> result;
    const auto [first, last] = lane.candidates(from, to);
    Scratch& s = *scratch_;
    for (size_t i = first; i < last; ++i) {
        OpenClip& c = lane.clips[i];
        const int64_t start = c.clip.start_sample;
        if (!(start < to && from < c.end())) continue;
        if (c.state == ClipState::Failed) {
            // Reported only when no error stands yet; a worse one met later can still replace it
            // through combine.
            if (!result || !is_error(result->status)) result = StatusErr{LaneStatus::Failed, 0};
            continue;
        }
        const int64_t off = std::max(start, from);
        // With start 1000, 500 readable frames and a range of 1200 to 2000, off is 1200 and end is
        // 1500: 300 frames are read, beginning 200 past the clip's source offset.
        const int64_t end = std::min(sat_add(start, c.readable_frames), to);
        if (end <= off) continue;
        const auto k = static_cast<size_t>(end - off);
        const int64_t file_frame = sat_add(c.clip.src_offset_sample, off - start);
        if (file_frame < 0) continue;
        if (c.fd < 0 && !open_clip(c, lane, result)) continue;
        used(c);
        if (c.frame_bytes == 0 || c.channels == 0) continue;
        size_t frames = 0;
        if (c.format == ClipFormat::Wav) {
            if (!c.wav) continue;
            uint64_t nonfinite = 0;
            frames = c.wav->read_frames(c.fd, static_cast<uint64_t>(file_frame), s.samples.data(),
                                        k * c.channels, &nonfinite);
            c.note_nonfinite(nonfinite, reader_, lane.lane_id);
        } else {
            const size_t want = k * c.frame_bytes;
            // A byte offset beyond the file offset range holds no data.
            const unsigned __int128 at = static_cast<unsigned __int128>(file_frame) * c.frame_bytes;
            if (at > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) continue;
            size_t got = 0;
            int err = 0;
            // A single read may return less than asked, so it repeats until the range is complete
            // or the file ends. Errors arrive as negative return values, not through errno.
            while (got < want) {
                const ssize_t r =
                    ctx_.files->pread(c.fd, s.raw.data() + got, want - got, static_cast<uint64_t>(at) + got);
                if (r == -EINTR) continue;
                if (r < 0) {
                    err = static_cast<int>(-r);
                    break;
                }
                if (r == 0) break;
                got += static_cast<size_t>(r);
            }
            if (err != 0) {
                combine(result, fail(c, lane, err));
                continue;
            }
            if (got < c.frame_bytes) continue;
            // A partial frame at the end of the file is dropped: 20 bytes of 6-byte frames give 3.
            frames = got / c.frame_bytes;
            const std::span<const uint8_t> bytes(s.raw.data(), frames * c.frame_bytes);
            const std::span<float> out(s.samples.data(), frames * c.channels);
            if (c.format == ClipFormat::F32le) {
                pcm::decode_f32le(bytes, c.channels, out);
                c.note_nonfinite(pcm::silence_nonfinite(out), reader_, lane.lane_id);
            } else {
                pcm::decode_s24le(bytes, c.channels, out);
            }
        }
        float* l = left + (off - from);
        float* r = right + (off - from);
        const float* in = s.samples.data();
        if (c.channels == 1) {
            for (size_t j = 0; j < frames; ++j) {
                const float v = in[j] * pcm::kMonoGain;
                l[j] += v;
                r[j] += v;
            }
        } else {
            // With more than two channels only the first two are heard; the others are read but
            // not mixed in.
            for (size_t j = 0; j < frames; ++j) {
                l[j] += in[j * c.channels];
                r[j] += in[j * c.channels + 1];
            }
        }
    }
    return result;
}

// Returns the frames pushed; 0 means that the ring is full or that the lane stands at a hole.
size_t Io::fill_lane(size_t i, int64_t limit) {
    LaneWork& lane = lanes_[i];
    LaneSlot& slot = *(*slots_)[i];
    LaneRing& ring = slot.ring;
    const int64_t w = ring.catch_up();
    const int64_t room = ring.free_room();
    if (room == 0) return 0;
    int64_t k = std::min({room, limit, static_cast<int64_t>(Scratch::kFrames)});
    const int64_t to = sat_add(w, k);
    lane.touch_sidecars(w, to);
    bool at_hole = false;
    const auto [first, last] = lane.candidates(w, to);
    for (size_t c = first; c < last; ++c) {
        const OpenClip& clip = lane.clips[c];
        const int64_t len = std::max<int64_t>(0, clip.clip.length_samples);
        const bool pending = clip.state == ClipState::Growing || clip.state == ClipState::Pending;
        // A hole is where a clip still being written runs out of readable frames. The fill stops
        // there instead of pushing silence over audio that may yet arrive: at w 1000 with k 4800,
        // a clip from 0 with 3000 readable frames cuts k to 2000. Since k shrinks as the loop
        // goes, the earliest hole wins.
        if (clip.clip.start_sample < sat_add(w, k) && clip.end() > w && pending &&
            clip.readable_frames < len) {
            const int64_t hole = sat_add(clip.clip.start_sample, clip.readable_frames);
            if (hole < sat_add(w, k)) {
                k = std::max<int64_t>(0, sat_sub(hole, w));
                at_hole = true;
            }
        }
    }
    slot.blocked_at.store(at_hole ? sat_add(w, k) : std::numeric_limits<int64_t>::max(),
                          std::memory_order_relaxed);
    if (k == 0) {
        ring.at_hole.store(true, std::memory_order_release);
        slot.store_status({LaneStatus::Growing, 0});
        return 0;
    }
    Scratch& s = *scratch_;
    const auto n = static_cast<size_t>(k);
    std::fill_n(s.left.data(), n, 0.0f);
    std::fill_n(s.right.data(), n, 0.0f);
    const std::optional<StatusErr> st = mix_lane_range(lane, w, n, s.left.data(), s.right.data());
    const size_t pushed = ring.push({s.left.data(), n}, {s.right.data(), n});
    // Set after the push, so a thread that acquires the flag also sees the frames before the hole.
    ring.at_hole.store(at_hole, std::memory_order_release);
    slot.store_status(st ? *st : StatusErr{at_hole ? LaneStatus::Growing : LaneStatus::Ok, 0});
    return pushed;
}

LocateOutcome Io::locate(int64_t p) {
    // All lanes are moved and cleared before the first fill, which also drops errors left from the
    // old position.
    for (const auto& slot : *slots_) {
        slot->ring.relocate(p);
        slot->reset_status();
        slot->blocked_at.store(std::numeric_limits<int64_t>::max(), std::memory_order_release);
    }
    const size_t n = lanes_.size();
    LocateOutcome out{p, n, 0, false};
    if (n == 0) return out;
    const clock::Nanos start = ctx_.clock->now();
    // Three filled lanes are enough to answer; with fewer lanes, all of them are awaited. The rest
    // are topped up later by periodic().
    const size_t wanted = std::min<size_t>(n, 3);
    bool progress = false;
    for (size_t i = 0;;) {
        if ((*slots_)[i]->ring.buffered() < kPrefill && fill_lane(i, kPrefill) > 0) progress = true;
        i = (i + 1) % n;
        size_t filled = 0;
        for (const auto& slot : *slots_) filled += slot->ring.buffered() >= kPrefill;
        if (filled >= wanted) break;
        // Checked between fills, so one slow read can overrun the limit.
        if (ctx_.clock->now() - start >= ctx_.timings.prefill) {
            out.timed_out = true;
            break;
        }
        if (i == 0) {
            // A whole round in which no lane gained a frame ends the wait early, since the lanes
            // still short may be standing at holes.
            if (!progress) break;
            progress = false;
        }
    }
    for (const auto& slot : *slots_) {
        if (slot->ring.buffered() >= kPrefill) {
            ++out.ready;
        } else if (slot->load_status().status == LaneStatus::Ok) {
            // Only Ok becomes Starved; Growing or an error already says why the lane is short.
            slot->store_status({LaneStatus::Starved, 0});
        }
        slot->ring.ready.store(true, std::memory_order_release);
    }
    return out;
}

// Mixes straight from the files into new buffers and leaves the rings and slot statuses alone.
// Clips that fail are silent in the reply, and the frame count may be lower than asked because it
// is capped to the scratch size.
GrainReply Io::grain(int64_t p, uint64_t frames) {
    GrainReply reply;
    reply.position = p;
    reply.frames = std::min<uint64_t>(frames, Scratch::kFrames);
    for (LaneWork& lane : lanes_) {
        GrainLane g{std::vector<float>(reply.frames), std::vector<float>(reply.frames)};
        mix_lane_range(lane, p, reply.frames, g.left.data(), g.right.data());
        reply.lanes.push_back(std::move(g));
    }
    return reply;
}

void Io::periodic() {
    const clock::Nanos now = ctx_.clock->now();
    if (now - last_refresh_ >= ctx_.timings.refresh) {
        for (size_t i = 0; i < lanes_.size(); ++i) {
            LaneWork& lane = lanes_[i];
            for (OpenClip& c : lane.clips) {
                if (c.sidecar_seen && c.state != ClipState::Ready) c.read_sidecar(reader_, lane.lane_id);
            }
            const int64_t w = (*slots_)[i]->ring.write_pos.load(std::memory_order_acquire);
            int32_t open = 0;
            for (OpenClip& c : lane.clips) {
                // At 48 kHz a file is closed when its clip starts two seconds or more past the
                // write position, or ended a second or more before it.
                if (c.clip.start_sample >= sat_add(w, 96000) || c.end() <= sat_sub(w, 48000)) close_file(c);
                open += c.fd >= 0;
            }
            (*slots_)[i]->open_files.store(open, std::memory_order_relaxed);
        }
        last_refresh_ = now;
    }
    // Lanes holding less than one step are served first, so a nearly dry ring does not wait behind
    // fuller ones. A lane filled in the first pass may get a second step in the next.
    for (const bool low : {true, false}) {
        for (size_t i = 0; i < lanes_.size(); ++i) {
            const LaneRing& ring = (*slots_)[i]->ring;
            if ((ring.buffered() < kFillStep) == low && ring.free_room() >= kFillStep)
                fill_lane(i, kFillStep);
        }
    }
}

// Refill has no branch: receiving it wakes run(), and the periodic() call that follows does the
// work.
void Io::handle(IoCmd& cmd) {
    if (auto* l = std::get_if<io_cmd::Locate>(&cmd)) {
        l->reply.send(locate(l->position));
    } else if (auto* g = std::get_if<io_cmd::Grain>(&cmd)) {
        g->reply.send(grain(g->position, g->frames));
    }
}

void Io::run(Channel<IoCmd>::Receiver& commands) {
    threads::set_interactive();
    for (;;) {
        std::optional<IoCmd> cmd;
        // A timeout leaves cmd empty and falls through to periodic(), so the rings are topped up
        // without any command.
        const auto status = commands.receive_for(ctx_.timings.reader_wait, cmd);
        if (status == Channel<IoCmd>::Status::Closed) return;
        if (cmd) {
            if (std::holds_alternative<io_cmd::Stop>(*cmd)) return;
            try {
                handle(*cmd);
            } catch (...) {
                log_line(fmt::format("[engine-io {}] comando fallito, si prosegue", reader_));
                // locate sets these flags as its last step, which an exception would skip.
                for (const auto& slot : *slots_) slot->ring.ready.store(true, std::memory_order_release);
            }
        }
        try {
            periodic();
        } catch (...) {
            log_line(fmt::format("[engine-io {}] refill fallito, si prosegue", reader_));
        }
    }
}

ReaderHandle::ReaderHandle(Channel<IoCmd>::Sender commands, std::shared_ptr<LaneSlots> slots, uint64_t reader)
    : commands_(std::move(commands)),
      slots_(std::move(slots)),
      reader_(reader),
      finished_(std::make_shared<std::atomic<bool>>(false)) {}

ReaderHandle& ReaderHandle::operator=(ReaderHandle&& o) noexcept {
    if (this != &o) {
        // The old thread has to be joined first, because assigning over a joinable std::thread
        // ends the program. This blocks until that thread has stopped.
        stop();
        commands_ = std::move(o.commands_);
        slots_ = std::move(o.slots_);
        reader_ = o.reader_;
        thread_ = std::move(o.thread_);
        finished_ = std::move(o.finished_);
        stop_sent_ = o.stop_sent_;
    }
    return *this;
}

// Returns at once; the outcome arrives through the receiver when the reader thread has handled the
// command.
OneShot<LocateOutcome>::Receiver ReaderHandle::locate(int64_t p) {
    auto [tx, rx] = OneShot<LocateOutcome>::make();
    commands_.send(io_cmd::Locate{std::move(tx), p});
    return rx;
}

OneShot<GrainReply>::Receiver ReaderHandle::grain(int64_t p, uint64_t frames) {
    auto [tx, rx] = OneShot<GrainReply>::make();
    commands_.send(io_cmd::Grain{std::move(tx), p, frames});
    return rx;
}

void ReaderHandle::refill() {
    commands_.send(io_cmd::Refill{});
}

void ReaderHandle::request_stop() {
    // A moved-from handle has no finished_ and nothing to stop. stop_sent_ makes further calls
    // harmless.
    if (!finished_ || stop_sent_) return;
    stop_sent_ = true;
    commands_.send(io_cmd::Stop{});
}

void ReaderHandle::stop() {
    request_stop();
    if (thread_.joinable()) thread_.join();
}

// Polls the flag because std::thread has no timed join. It sends no stop itself, so request_stop
// comes first, and the deadline is in system_clock() time.
bool ReaderHandle::join_until(clock::Nanos deadline) {
    if (!thread_.joinable()) return true;
    const clock::Clock& clk = clock::system_clock();
    while (!finished_->load(std::memory_order_acquire) && clk.now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (finished_->load(std::memory_order_acquire)) {
        thread_.join();
        return true;
    }
    log_line(fmt::format("[engine-io {}] thread non fermato in tempo: lasciato andare", reader_));
    // The thread runs on with its own shares of the slots, the receiver and the flag. Whatever ctx
    // points to has to outlive it.
    thread_.detach();
    return false;
}

ReaderHandle Reader::spawn(uint64_t reader, const std::vector<LaneSpec>& lanes, IoContext ctx) {
    auto slots = std::make_shared<LaneSlots>();
    std::vector<LaneWork> work;
    for (const LaneSpec& lane : lanes) {
        // Slot and work are added in pairs, which gives both lists the same indices.
        slots->push_back(std::make_unique<LaneSlot>(lane.lane_id));
        work.push_back(LaneWork::plan(lane, reader));
    }
    auto [tx, rx] = Channel<IoCmd>::make();
    ReaderHandle handle(std::move(tx), slots, reader);
    try {
        handle.thread_ = threads::start(
            fmt::format("engine-io-{}", reader),
            [reader, work = std::move(work), slots, ctx,
             rx = std::make_shared<Channel<IoCmd>::Receiver>(std::move(rx)),
             finished = handle.finished_]() mutable {
                try {
                    Io io(reader, std::move(work), slots, ctx);
                    io.run(*rx);
                } catch (...) {
                    log_line(fmt::format("[engine-io {}] errore interno: il lettore si ferma", reader));
                }
                rx.reset();
                finished->store(true, std::memory_order_release);
            });
    } catch (const std::system_error& e) {
        log_line(fmt::format("[engine-io {}] thread non avviato: {}", reader, e.code().message()));
        // The handle is still returned: each lane shows the error, and as thread_ is not joinable,
        // stop() and join_until() do not wait.
        for (const auto& slot : *slots) slot->store_status({LaneStatus::Io, e.code().value()});
    }
    return handle;
}

}  // namespace engine
