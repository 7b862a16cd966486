// Any bytes are a proven container timing or a refusal with a known reason code. The first
// byte picks the selector (0: none, else that track id); the rest is the file. A proof
// leaves presentation times 0, step, 2 step, ... and samples that do not overlap, and the
// parser never reads more than its atom and byte budgets allow.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core.h"

namespace {

// Counts what the parser reads.
class CountingSource final : public clipclock::ByteSource {
public:
    explicit CountingSource(std::string_view data) : inner_(data) {}
    int64_t seek_end() override { return inner_.seek_end(); }
    void seek(int64_t pos) override { inner_.seek(pos); }
    // The count grows by the length of what came back, not by the requested n, so a read that runs
    // past the end of the input adds only the bytes it delivered.
    std::string read(int64_t n) override {
        std::string out = inner_.read(n);
        bytes_read += static_cast<int64_t>(out.size());
        return out;
    }
    int64_t bytes_read = 0;

private:
    clipclock::MemorySource inner_;
};

// The samples table in memory, with the table's uniqueness of pts and pos.
class MemoryStore final : public clipclock::SampleStore {
public:
    void create() override {
        // One parse may create the table once. Aborting instead of throwing keeps a second call
        // from being taken for an ordinary refusal by the handler in the entry point.
        if (created) std::abort();
        created = true;
    }
    void insert(const clipclock::SampleRow& r) override {
        // The set inserts double as the uniqueness test. The row is appended only after both
        // succeed, so after a normal return rows, pts and pos have equal sizes. When pos is the
        // duplicate, the new pts value is already in its set, so the store must not be used
        // further after this throw.
        if (!pts.insert(r.pts).second || !pos.insert(r.pos).second)
            throw clipclock::Unsupported("duplicate-or-incomplete-samples");
        rows.push_back(r);
    }
    Extent extent() override {
        // Each minimum starts at the largest value and each maximum at the smallest, so the first
        // row replaces all four. With no rows the result keeps min greater than max.
        Extent e{INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN};
        for (const auto& r : rows) {
            e.min_raw_pts = std::min(e.min_raw_pts, r.raw_pts);
            e.max_raw_pts = std::max(e.max_raw_pts, r.raw_pts);
            e.min_duration = std::min(e.min_duration, r.duration);
            e.max_duration = std::max(e.max_duration, r.duration);
        }
        return e;
    }
    void each_by_pos(const std::function<void(int64_t, int64_t)>& fn) override {
        // Sorting a copy leaves rows in insertion order. Positions are unique by then, so the
        // comparison has no ties to settle.
        auto sorted = rows;
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.pos < b.pos; });
        for (const auto& r : sorted) fn(r.pos, r.size);
    }
    void each_by_pts(const std::function<void(int64_t)>& fn) override {
        // The ordered set already iterates in ascending order, so the copy needs no sort.
        std::vector<int64_t> sorted(pts.begin(), pts.end());
        for (const int64_t p : sorted) fn(p);
    }
    // Rows are visible here before any commit, so this flag is the only sign that the parser
    // accepted the samples.
    void commit() override { committed = true; }

    bool created = false;
    bool committed = false;
    std::vector<clipclock::SampleRow> rows;
    std::set<int64_t> pts;
    std::unordered_set<int64_t> pos;
};

bool known_reason(const std::string& reason) {
    // The match is exact and the list is closed: a reason code added to the parser must be added
    // here too, or the first input that reaches it aborts the run.
    static const std::set<std::string> reasons = {"file-byte-budget",
                                                  "fragmented-container",
                                                  "mdat-layout",
                                                  "referenced-track",
                                                  "handler-version",
                                                  "track-header-version",
                                                  "short-track-header",
                                                  "ambiguous-video-stream",
                                                  "unknown-video-track",
                                                  "external-data-reference",
                                                  "unknown-sample-table",
                                                  "ambiguous-chunk-offsets",
                                                  "multiple-sample-descriptions",
                                                  "unsupported-codec-or-description",
                                                  "external-sample-reference",
                                                  "unknown-visual-extension",
                                                  "interlaced-sample",
                                                  "missing-avc-configuration",
                                                  "short-sample-size-table",
                                                  "sample-count-or-size-budget",
                                                  "dependency-count",
                                                  "empty-chunk-table",
                                                  "invalid-chunk-run",
                                                  "complex-edit-list",
                                                  "unsupported-edit-rate",
                                                  "chunk-sample-count",
                                                  "invalid-sample-range-or-duration",
                                                  "integer-budget",
                                                  "incomplete-container-samples",
                                                  "duplicate-or-incomplete-samples",
                                                  "non-cfr-or-unmapped-origin",
                                                  "overlapping-samples",
                                                  "non-cfr-presentation",
                                                  "edit-does-not-preserve-full-sequence",
                                                  "inconsistent-presentation-duration",
                                                  "atom-depth-budget",
                                                  "atom-count-budget",
                                                  "truncated-atom",
                                                  "truncated-extended-atom",
                                                  "invalid-atom-range",
                                                  "metadata-byte-budget",
                                                  "truncated-atom-body",
                                                  "unknown-box-version-or-flags",
                                                  "short-time-header",
                                                  "unknown-time-duration",
                                                  "short-table-header",
                                                  "invalid-table-size",
                                                  "invalid-rle-count",
                                                  "incomplete-rle"};
    static const std::set<std::string> boxes = {
        "moov", "mvhd", "mdia", "hdlr", "tkhd", "mdhd", "minf", "dref", "stbl", "stsd", "stts", "stsz",
        "stsc", "co64", "dinf", "ctts", "stss", "sdtp", "stco", "fiel", "avcC", "edts", "elst"};
    const std::string prefix = "missing-or-duplicate-";
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. "missing-or-duplicate-moov" is looked up as "moov"; a suffix that is not in boxes is
    // unknown, and the general list is not tried.
    if (reason.rfind(prefix, 0) == 0) return boxes.count(reason.substr(prefix.size())) > 0;
    return reasons.count(reason) > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a first byte there is no selector choice. A single byte is enough and gives the
    // parser an empty file.
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    CountingSource source({reinterpret_cast<const char*>(data) + 1, size - 1});
    MemoryStore store;
    clipclock::Limits limits;
    // Bounds the rows that one input can make the store hold; the other budgets keep their
    // defaults.
    limits.max_samples = 20000;
    clipclock::TrackSelector selector;
    // An empty selector is left in place for 0, so only track ids 1 to 255 can be asked for.
    if (pick) selector = [pick](uint32_t id) { return id == pick; };
    try {
        const clipclock::ContainerTiming t = clipclock::parse_container(source, store, limits, {}, selector);
        // The step needs its own test: a single sample at time 0 would pass the loop below with
        // any step.
        if (!store.committed || t.sample_count != store.rows.size() || t.step <= 0) std::abort();
        int64_t i = 0;
        // The set yields ascending times, so the i-th must equal i times the step. With step 1001
        // the times 0, 1001, 2002 pass, while 0, 1001, 3003 aborts at the third.
        for (const int64_t p : store.pts)
            if (p != i++ * t.step) std::abort();
        int64_t end = -1;
        store.each_by_pos([&](int64_t pos, int64_t bytes) {
            // Touching samples are allowed: after 50 bytes at position 100, the next may start at
            // 150 but not at 149. The initial -1 lets the first one start at offset 0.
            if (pos < end) std::abort();
            end = pos + bytes;
        });
    } catch (const clipclock::Unsupported& e) {
        // A refusal after commit would leave durable rows without a proof, so it counts as a
        // failure even when the reason is known. Other exception types are not caught here and end
        // the process.
        if (store.committed || !known_reason(e.reason)) {
            std::fprintf(stderr, "unexpected refusal: %s\n", e.reason.c_str());
            std::abort();
        }
    }
    // Checked after proofs and refusals alike. An atom header takes at most 16 bytes, 8 plus an
    // 8-byte extended size, and the sum leaves room for one header beyond the atom budget:
    // 67108864 + 16 * 20001 = 67428880 bytes.
    if (source.bytes_read > limits.max_metadata_bytes + 16 * (limits.max_atoms + 1)) std::abort();
    return 0;
}
