#pragma once
// Container timing proof of one MOV/MP4 video track, free of Python: a budgeted atom
// reader over any byte source, the decoders of time headers and sample tables, and
// `parse_container`, which stores every sample through a `SampleStore` and proves that the
// track presents a gap-less constant-frame-rate sequence. Every refusal is an
// `Unsupported` carrying one kebab-case reason code; errors of the byte source, of the
// store and of the checkpoint pass through unchanged.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytesource/boxes.h"
#include "bytesource/source.h"

namespace clipclock {

// The refusal of what cannot be proven; `reason` is the whole message.
struct Unsupported : std::exception {
    explicit Unsupported(std::string r) : reason(std::move(r)) {}
    const char* what() const noexcept override { return reason.c_str(); }
    std::string reason;
};

// The ten budgets of one operation. A byte or count budget is passed when the measured
// value is greater than the field; the time budget is spent when it is reached.
struct Limits {
    int64_t max_file_bytes = int64_t{1} << 40;
    int64_t max_samples = 1000000;
    int64_t max_atoms = 20000;
    int64_t max_atom_bytes = 16777216;
    int64_t max_metadata_bytes = 67108864;
    int64_t max_depth = 8;
    int64_t max_line_bytes = 65536;
    int64_t max_output_bytes = 536870912;
    int64_t max_stderr_bytes = 65536;
    double active_seconds = 1800.0;
};

// Integers of the proof's arithmetic: wide enough for every product of 64-bit values it
// compares, and for the 20-digit decimals of a probe record.
using Int = __int128;

// Canonical decimal text of v: "-" for negative values only, no leading zeros.
std::string decimal(Int v);

// The caller's cancellation point; an empty function is never called.
using Checkpoint = std::function<void()>;

// Files read by absolute positions: the shared interface and its memory image.
using bytesource::ByteSource;
using bytesource::MemorySource;

// One box: its four-byte type, the offset of its body and the offset one past its end.
using Box = bytesource::Box<int64_t>;

// The atom reader: lists box headers and reads box bodies under the atom, depth and byte
// budgets. Its counters only grow, over every range listed and every body read.
class Boxes {
public:
    Boxes(ByteSource& source, const Limits& limits, Checkpoint checkpoint)
        : source_(source), limits_(limits), checkpoint_(std::move(checkpoint)) {}

    // The boxes that exactly tile [start, end), in file order.
    std::vector<Box> children(int64_t start, int64_t end, int64_t depth = 0);
    std::vector<Box> inside(const Box& box, int64_t depth) { return children(box.start, box.end, depth); }
    // The whole body of `box`, counted against the byte budgets before it is read.
    std::string body(const Box& box);

    int64_t atoms = 0;
    int64_t metadata_bytes = 0;

private:
    struct Walk;  // the shared box walk with this reader's budgets and refusals

    ByteSource& source_;
    Limits limits_;
    Checkpoint checkpoint_;
};

// The one box named `name` (nullptr only when `optional` and there is none); otherwise
// refused with "missing-or-duplicate-" and the name.
const Box* one(const std::vector<Box>& boxes, std::string_view name, bool optional = false);
// The reason for a missing or duplicated box: the name read as ASCII, other bytes U+FFFD.
std::string missing_or_duplicate(std::string_view name);

// The version byte of a full-box body whose version is in `versions` and whose flags are 0.
int full(std::string_view data, std::span<const int> versions);
// (timescale, duration) of a movie or media header body.
std::pair<uint32_t, uint64_t> time_header(std::string_view data);
// (version, entry count) of a table body that holds exactly its entries of `width` bytes.
std::pair<int, uint32_t> table(std::string_view data, int64_t width, std::span<const int> versions);

// One integer per request; `nullopt` is the end of the sequence.
class Values {
public:
    virtual ~Values() = default;
    virtual std::optional<int64_t> next() = 0;
};

// A run-length table (time-to-sample, composition offsets) expanded lazily: every test
// runs at the request that first needs it, and a refusal ends the sequence for good.
class RunValues final : public Values {
public:
    RunValues(std::string data, bool is_signed, int64_t count, int64_t max_samples)
        : data_(std::move(data)), signed_(is_signed), count_(count), max_samples_(max_samples) {}
    std::optional<int64_t> next() override;

private:
    std::optional<int64_t> pull();

    std::string data_;
    bool signed_;
    int64_t count_;
    int64_t max_samples_;
    bool started_ = false;
    bool done_ = false;
    int version_ = 0;
    uint32_t entries_ = 0;
    uint32_t entry_ = 0;
    int64_t total_ = 0;
    int64_t left_ = 0;
    int64_t value_ = 0;
};

// `count` zeros: the composition offsets of a track without a composition offset table.
class ZeroValues final : public Values {
public:
    explicit ZeroValues(int64_t count) : left_(count) {}
    std::optional<int64_t> next() override {
        if (left_ <= 0) return std::nullopt;
        --left_;
        return 0;
    }

private:
    int64_t left_;
};

// The bytes of the self-contained data-reference entry ("url " with flags 1).
std::string_view url_self();

// One row of the samples table, in column order.
struct SampleRow {
    int64_t idx, dts, raw_pts, pts, duration, pos, size;
};

// Where `parse_container` stores its samples and runs its proof queries. A second sample
// with the same presentation time or byte position makes `insert` (or the `flush` that
// stores it) fail; the rows become durable only through `commit`.
class SampleStore {
public:
    struct Extent {
        int64_t min_raw_pts, max_raw_pts, min_duration, max_duration;
    };
    virtual ~SampleStore() = default;
    virtual void create() = 0;
    virtual void insert(const SampleRow& row) = 0;
    // Stores rows held back by `insert`; called before every checkpoint and before an
    // error leaves the sample mapping, so a duplicate surfaces where it was inserted.
    virtual void flush() {}
    virtual Extent extent() = 0;
    virtual void each_by_pos(const std::function<void(int64_t pos, int64_t size)>& fn) = 0;
    virtual void each_by_pts(const std::function<void(int64_t pts)>& fn) = 0;
    virtual void commit() = 0;
};

// The single edit of a track.
struct Edit {
    uint64_t duration_movie = 0;
    int64_t media_time = 0;
};

// What the proof established, before it is written as the container timing record.
struct ContainerTiming {
    uint32_t track_id = 0;
    uint64_t video_ordinal = 0;
    std::string sample_entry;  // "avc1", "raw " or "2vuy"
    std::string extradata;     // the "avcC" body, or empty
    uint32_t scale = 0;        // media timescale
    uint32_t movie_scale = 0;
    uint64_t movie_duration = 0;
    uint64_t track_duration = 0;
    uint64_t sample_count = 0;
    int64_t step = 0;
    int64_t origin = 0;  // smallest composition time (the edit shift)
    int64_t last = 0;    // greatest composition time
    int64_t shift = 0;
    std::optional<Edit> edit;
    // Sample-table bodies by box name, in record order.
    std::vector<std::pair<std::string, std::string>> tables;
};

// Chooses the video track by its identifier; an empty selector takes the only one.
using TrackSelector = std::function<bool(uint32_t track_id)>;

// Proves one video track's constant-frame-rate timing from the file's atoms, stores its
// samples through `store` and commits them only once the proof holds.
ContainerTiming parse_container(ByteSource& source, SampleStore& store, const Limits& limits,
                                const Checkpoint& checkpoint, const TrackSelector& selector);

}  // namespace clipclock
