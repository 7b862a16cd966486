/*
 * Proves that one video track of a MOV/MP4 file runs at a constant frame rate, and maps its
 * samples to times and file ranges. parse_container takes a Parse through choosing the track,
 * checking the tables, reading the edit list, storing the samples and testing the stored rows. The
 * phases hand on their results in the fields of Parse, so their order is fixed. The atom reader
 * and table decoders supply the values, with one Boxes counting atoms and bytes for the whole
 * parse. What does not fit is thrown as Unsupported with a reason code, and the store is committed
 * only after the last check.
 */
#include "core.h"

#include <algorithm>
#include <array>

namespace clipclock {

namespace {

using bytesource::be32;
using bytesource::be64;

using i128 = Int;

// The first value beyond int64_t. Sums are formed in 128 bits and compared with it before they are
// narrowed.
constexpr i128 kTwo63 = i128{1} << 63;
constexpr std::array<int, 1> kVersion0{0};
constexpr std::array<int, 2> kVersions01{0, 1};

[[noreturn]] void refuse(const char* reason) {
    throw Unsupported(reason);
}

// Stays at the limit of the type instead of wrapping, so a counter pushed past the end still
// compares as over its budget.
int64_t saturating_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

bool has_name(const std::vector<Box>& boxes, std::string_view name) {
    return bytesource::boxes_of_type(boxes, name).second != 0;
}

}  // namespace

std::string decimal(Int v) {
    if (v == 0) return "0";
    const bool negative = v < 0;
    // Negated as unsigned, because the lowest 128-bit value has no positive counterpart. Digits
    // are then written from the back of buf, which has room for the 39 digits and sign of the
    // longest value: -120 stores 0, 2, 1 and then the minus.
    auto u = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    char buf[48];
    int at = sizeof buf;
    while (u) {
        buf[--at] = static_cast<char>('0' + static_cast<int>(u % 10));
        u /= 10;
    }
    if (negative) buf[--at] = '-';
    return std::string(buf + at, sizeof buf - at);
}

// ---- Atom reader ------------------------------------------------------------------

// The atom budget and the checkpoint around the shared box walk: every header is read from
// the file as it stands, whatever room the parent has left; the range test refuses the rest.
struct Boxes::Walk {
    Boxes& boxes;

    void before(int64_t, int64_t) {
        if (boxes.checkpoint_) boxes.checkpoint_();
        // Counted before the header is read: with a budget of 3, the fourth atom is refused
        // unread.
        boxes.atoms = saturating_add(boxes.atoms, 1);
        if (boxes.atoms > boxes.limits_.max_atoms) refuse("atom-count-budget");
    }
    std::string header(int64_t pos, int64_t) {
        boxes.source_.seek(pos);
        std::string head = boxes.source_.read(8);
        if (head.size() < 8) refuse("truncated-atom");
        return head;
    }
    std::string large_size(int64_t, int64_t) {
        // Reads on without a seek, so it relies on the source standing right behind the 8 bytes
        // that header has just read.
        std::string large = boxes.source_.read(8);
        if (large.size() < 8) refuse("truncated-extended-atom");
        return large;
    }
    [[noreturn]] void bad_size() {
        refuse("invalid-atom-range");
    }
};

std::vector<Box> Boxes::children(int64_t start, int64_t end, int64_t depth) {
    // The depth is passed in by the caller and not tracked here, so each call one level down must
    // pass a larger number.
    if (depth > limits_.max_depth) refuse("atom-depth-budget");
    Walk walk{*this};
    return bytesource::walk_boxes(start, end, walk);
}

std::string Boxes::body(const Box& box) {
    // Start and end may come from Python with any 64-bit values, so their difference is formed
    // wide and then clamped.
    const i128 wide = i128{box.end} - box.start;
    const int64_t size = wide > INT64_MAX   ? INT64_MAX
                         : wide < INT64_MIN ? INT64_MIN
                                            : static_cast<int64_t>(wide);
    // Added before the tests, so the total covers every body asked of this reader, a refused one
    // included.
    metadata_bytes = saturating_add(metadata_bytes, size);
    if (size > limits_.max_atom_bytes || metadata_bytes > limits_.max_metadata_bytes)
        refuse("metadata-byte-budget");
    source_.seek(box.start);
    if (size < 0) refuse("truncated-atom-body");
    std::string data = source_.read(size);
    // A source that returns fewer bytes than asked has ended inside the atom.
    if (static_cast<int64_t>(data.size()) != size) refuse("truncated-atom-body");
    return data;
}

std::string missing_or_duplicate(std::string_view name) {
    std::string reason = "missing-or-duplicate-";
    for (const char c : name) {
        // Each byte outside ASCII becomes U+FFFD, which keeps the reason valid UTF-8 for Python.
        if (static_cast<unsigned char>(c) < 0x80)
            reason += c;
        else
            reason += "\xEF\xBF\xBD";
    }
    return reason;
}

// The pointer leads into boxes and is valid only as long as that vector. With optional set,
// absence gives null while a duplicate is still refused.
const Box* one(const std::vector<Box>& boxes, std::string_view name, bool optional) {
    const auto [found, count] = bytesource::boxes_of_type(boxes, name);
    if (optional && count == 0) return nullptr;
    if (count != 1) throw Unsupported(missing_or_duplicate(name));
    return found;
}

int full(std::string_view data, std::span<const int> versions) {
    // Four bytes are needed: the version and three flag bytes, which must be 0.
    if (data.size() < 4) refuse("unknown-box-version-or-flags");
    const int version = static_cast<unsigned char>(data[0]);
    if (std::find(versions.begin(), versions.end(), version) == versions.end() || data[1] || data[2] ||
        data[3])
        refuse("unknown-box-version-or-flags");
    return version;
}

std::pair<uint32_t, uint64_t> time_header(std::string_view data) {
    const int version = full(data, kVersions01);
    // Behind the 4 bytes of version and flags stand two times, of 4 bytes each in version 0 and 8
    // in version 1, so the timescale is at 4 + 8 = 12 or 4 + 16 = 20. The duration follows it.
    const size_t at = version == 0 ? 12 : 20;
    const size_t width = version == 0 ? 4 : 8;
    if (data.size() < at + 4 + width) refuse("short-time-header");
    const uint32_t timescale = be32(data, at);
    const uint64_t duration = width == 4 ? be32(data, at + 4) : be64(data, at + 4);
    // All bits set is the format's mark for an unknown duration, which proves nothing.
    const uint64_t undetermined = width == 4 ? 0xFFFFFFFFull : ~0ull;
    if (timescale == 0 || duration == 0 || duration == undetermined) refuse("unknown-time-duration");
    return {timescale, duration};
}

std::pair<int, uint32_t> table(std::string_view data, int64_t width, std::span<const int> versions) {
    const int version = full(data, versions);
    if (data.size() < 8) refuse("short-table-header");
    const uint32_t entries = be32(data, 4);
    // The size must match exactly, with no bytes left over: 2 entries of 12 bytes need 32. The
    // product is formed in 128 bits so that a huge entry count cannot wrap. Later reads of the
    // entries rely on this test.
    if (i128(data.size()) != 8 + i128{entries} * width) refuse("invalid-table-size");
    return {version, entries};
}

std::optional<int64_t> RunValues::next() {
    // Once ended or failed, the sequence stays ended, so a pull after an error gives no value and
    // does not repeat the refusal.
    if (done_) return std::nullopt;
    try {
        std::optional<int64_t> v = pull();
        if (!v) done_ = true;
        return v;
    } catch (...) {
        done_ = true;
        throw;
    }
}

std::optional<int64_t> RunValues::pull() {
    // The header is tested on the first pull, not at construction. map_samples relies on this: it
    // builds a decoder over ctts even when the track has none.
    if (!started_) {
        started_ = true;
        const auto [version, entries] = signed_ ? table(data_, 8, kVersions01) : table(data_, 8, kVersion0);
        version_ = version;
        entries_ = entries;
    }
    while (left_ == 0) {
        if (entry_ == entries_) {
            // The runs must add up to the expected count exactly, which shows only when a pull
            // goes past the last value.
            if (total_ != count_) refuse("incomplete-rle");
            return std::nullopt;
        }
        const size_t at = 8 + size_t{8} * entry_;
        const uint32_t run = be32(data_, at);
        const uint32_t raw = be32(data_, at + 4);
        // Tested before the run is expanded, so a huge run costs nothing. With a count of 5, runs
        // of 3 and 3 are refused at the second one. A run of 0 is refused as well.
        if (run == 0 || i128{total_} + run > count_ || i128{total_} + run > max_samples_)
            refuse("invalid-rle-count");
        // Only a version 1 table read as signed has negative values: 0xFFFFFFFF is -1 there and
        // 4294967295 otherwise.
        value_ = signed_ && version_ == 1 ? int64_t{static_cast<int32_t>(raw)} : int64_t{raw};
        left_ = run;
        total_ += run;
        ++entry_;
    }
    --left_;
    return value_;
}

std::string_view url_self() {
    static constexpr char bytes[] = {0, 0, 0, 12, 'u', 'r', 'l', ' ', 0, 0, 0, 1};
    // The length is given because the bytes contain zeros. The view points to static storage and
    // stays valid.
    return {bytes, sizeof bytes};
}

// ---- The proof ---------------------------------------------------------------------

namespace {

struct Video {
    uint32_t track_id;
    std::vector<Box> children;
    std::vector<Box> media;
    uint64_t track_duration;
};

// Everything the phases of one parse hand on to each other.
struct Parse {
    // The references belong to the caller of parse_container, so a Parse must not outlive that
    // call.
    ByteSource& source;
    SampleStore& store;
    const Limits& limits;
    const Checkpoint& checkpoint;
    Boxes boxes;

    // Body ranges of the media data atoms, end exclusive; map_samples requires each sample to lie
    // within one of them.
    std::vector<std::pair<int64_t, int64_t>> mdats;
    std::vector<Box> children;  // of the chosen "trak"
    uint32_t scale = 0;
    uint64_t media_duration = 0;
    std::string chunk_name;
    std::string stsd, stts, stsz, stsc, ctts, stss, sdtp, chunk_offsets;
    bool has_ctts = false, has_stss = false, has_sdtp = false;

    // From the sample tables.
    uint32_t fixed = 0;
    uint32_t count = 0;
    uint32_t chunks = 0;
    uint32_t runs = 0;

    ContainerTiming timing;

    Parse(ByteSource& src, SampleStore& st, const Limits& lim, const Checkpoint& cp)
        : source(src), store(st), limits(lim), checkpoint(cp), boxes(src, lim, cp) {}

    // A checkpoint of the samples pass: rows held back reach the store first.
    void tick() {
        if (!checkpoint) return;
        store.flush();
        checkpoint();
    }

    void choose_track(const TrackSelector& selector);
    void read_tables(const Box& stsd_box, const std::vector<Box>& stbl);
    void check_tables();
    void read_edit();
    void map_samples();
    void prove();
};

void Parse::choose_track(const TrackSelector& selector) {
    const int64_t size = source.seek_end();
    if (size > limits.max_file_bytes) refuse("file-byte-budget");
    const std::vector<Box> top = boxes.children(0, size, 0);
    // Fragmented files keep sample tables outside moov, so the tables read below would not
    // describe the whole track.
    if (has_name(top, "moof") || has_name(top, "mfra")) refuse("fragmented-container");
    for (const Box& b : top)
        if (b.type == "mdat") mdats.emplace_back(b.start, b.end);
    // The cap matters to map_samples, which searches this list for every sample.
    if (mdats.empty() || mdats.size() > 16) refuse("mdat-layout");

    const std::vector<Box> moov = boxes.inside(*one(top, "moov"), 1);
    if (has_name(moov, "mvex")) refuse("fragmented-container");
    std::tie(timing.movie_scale, timing.movie_duration) = time_header(boxes.body(*one(moov, "mvhd")));

    std::vector<Video> videos;
    for (const Box& trak : moov) {
        if (trak.type != "trak") continue;
        std::vector<Box> kids = boxes.inside(trak, 2);
        // This test and the handler test apply to tracks of every kind, so an audio track can also
        // refuse the file.
        if (has_name(kids, "tref")) refuse("referenced-track");
        std::vector<Box> media = boxes.inside(*one(kids, "mdia"), 3);
        const std::string handler = boxes.body(*one(media, "hdlr"));
        // The handler type is in bytes 8 to 11, so the length test must come before the
        // comparison.
        if (handler.size() < 12 || handler[0] != 0) refuse("handler-version");
        if (handler.compare(8, 4, "vide") != 0) continue;
        const std::string tkhd = boxes.body(*one(kids, "tkhd"));
        if (tkhd.empty() || (tkhd[0] != 0 && tkhd[0] != 1)) refuse("track-header-version");
        // The track id follows two times of 4 or 8 bytes, at 4 + 8 = 12 or 4 + 16 = 20. Four
        // reserved bytes separate it from the duration, hence at + 8.
        const size_t at = tkhd[0] == 0 ? 12 : 20;
        const size_t width = tkhd[0] == 0 ? 4 : 8;
        if (tkhd.size() < at + 8 + width) refuse("short-track-header");
        const uint64_t duration = width == 4 ? be32(tkhd, at + 8) : be64(tkhd, at + 8);
        videos.push_back(Video{be32(tkhd, at), std::move(kids), std::move(media), duration});
    }

    const Video* chosen = nullptr;
    if (!selector) {
        if (videos.size() != 1) refuse("ambiguous-video-stream");
        chosen = &videos[0];
    } else {
        size_t matches = 0;
        // Goes through all video tracks, since a selector that fits two of them is refused like
        // one that fits none.
        for (const Video& v : videos) {
            if (selector(v.track_id)) {
                if (!chosen) chosen = &v;
                ++matches;
            }
        }
        if (matches != 1) refuse("unknown-video-track");
    }
    timing.track_id = chosen->track_id;
    timing.track_duration = chosen->track_duration;
    // The ordinal counts video tracks only: in a file with audio first and video second, the video
    // has ordinal 0.
    for (size_t i = 0; i < videos.size(); ++i) {
        if (videos[i].track_id == chosen->track_id) {
            timing.video_ordinal = i;
            break;
        }
    }
    // Copied because read_edit needs these boxes after videos is gone.
    children = chosen->children;
    const std::vector<Box>& media = chosen->media;

    std::tie(scale, media_duration) = time_header(boxes.body(*one(media, "mdhd")));
    timing.scale = scale;
    const std::vector<Box> minf = boxes.inside(*one(media, "minf"), 4);
    // The data information may be absent. When present, it must hold a single reference, the one
    // into this file, byte for byte, as sample positions are tested against this file's mdat
    // atoms.
    if (const Box* dinf = one(minf, "dinf", true)) {
        const std::string dref = boxes.body(*one(boxes.inside(*dinf, 5), "dref"));
        static constexpr char head[] = {0, 0, 0, 0, 0, 0, 0, 1};
        if (dref != std::string(head, sizeof head) + std::string(url_self()))
            refuse("external-data-reference");
    }
    const std::vector<Box> stbl = boxes.inside(*one(minf, "stbl"), 5);
    static constexpr std::string_view allowed[] = {"stsd", "stts", "ctts", "stsz", "stsc",
                                                   "stco", "co64", "stss", "sdtp", "free"};
    // A table that is not listed is refused instead of ignored, because it could change what the
    // samples mean.
    for (const Box& b : stbl)
        if (std::find(std::begin(allowed), std::end(allowed), b.type) == std::end(allowed))
            refuse("unknown-sample-table");
    read_tables(*one(stbl, "stsd"), stbl);
}

void Parse::read_tables(const Box& stsd_box, const std::vector<Box>& stbl) {
    stsd = boxes.body(stsd_box);
    stts = boxes.body(*one(stbl, "stts"));
    stsz = boxes.body(*one(stbl, "stsz"));
    stsc = boxes.body(*one(stbl, "stsc"));
    const auto optional_body = [&](const char* name, std::string& into, bool& present) {
        if (const Box* b = one(stbl, name, true)) {
            into = boxes.body(*b);
            present = true;
        }
    };
    optional_body("ctts", ctts, has_ctts);
    optional_body("stss", stss, has_stss);
    optional_body("sdtp", sdtp, has_sdtp);
    const bool stco = one(stbl, "stco", true) != nullptr;
    // With neither table present the name is co64, and the lookup below refuses it as missing.
    chunk_name = stco ? "stco" : "co64";
    if (stco && one(stbl, "co64", true)) refuse("ambiguous-chunk-offsets");
    chunk_offsets = boxes.body(*one(stbl, chunk_name));

    full(stsd, kVersion0);
    if (stsd.size() < 16 || be32(stsd, 4) != 1) refuse("multiple-sample-descriptions");
    const uint32_t entry_size = be32(stsd, 8);
    const std::string codec = stsd.substr(12, 4);
    // The one entry must fill the rest of the table. 86 bytes are its 8-byte header and the 78
    // bytes of fixed visual fields.
    if (entry_size != stsd.size() - 8 || entry_size < 86 ||
        (codec != "raw " && codec != "2vuy" && codec != "avc1"))
        refuse("unsupported-codec-or-description");
    // Bytes 22 and 23 are the entry's data reference index, which must be 1, the single reference
    // accepted in dref.
    if (stsd[22] != 0 || stsd[23] != 1) refuse("external-sample-reference");
    // Extensions start behind the table's 8 leading bytes and the 86 fixed bytes of the entry.
    // They are walked in the file, so they count against the atom budget.
    const std::vector<Box> extras = boxes.children(stsd_box.start + 8 + 86, stsd_box.end, 6);
    static constexpr std::string_view known[] = {"avcC", "colr", "pasp", "gama", "clap", "fiel", "btrt"};
    for (const Box& b : extras)
        if (std::find(std::begin(known), std::end(known), b.type) == std::end(known))
            refuse("unknown-visual-extension");
    if (const Box* fiel = one(extras, "fiel", true)) {
        const std::string field = boxes.body(*fiel);
        // The explicit length 2 is needed because the first text contains a zero byte, where a
        // plain literal would stop.
        if (field != std::string("\x01\x00", 2) && field != std::string("\x01\x01", 2))
            refuse("interlaced-sample");
    }
    const Box* avcc = one(extras, "avcC", true);
    if (codec == "avc1" && !avcc) refuse("missing-avc-configuration");
    timing.sample_entry = codec;
    if (avcc) timing.extradata = boxes.body(*avcc);

    // Whole bodies are kept in this order, which the digests of the timing record follow.
    timing.tables = {{"stsd", stsd}, {"stts", stts}, {"stsz", stsz}, {"stsc", stsc}};
    if (has_ctts) timing.tables.emplace_back("ctts", ctts);
    if (has_stss) timing.tables.emplace_back("stss", stss);
    if (has_sdtp) timing.tables.emplace_back("sdtp", sdtp);
    timing.tables.emplace_back(chunk_name, chunk_offsets);
}

void Parse::check_tables() {
    full(stsz, kVersion0);
    if (stsz.size() < 12) refuse("short-sample-size-table");
    fixed = be32(stsz, 4);
    count = be32(stsz, 8);
    // A common sample size leaves no list behind the 12-byte header. Otherwise there are 4 bytes
    // per sample, so 3 samples need 24 bytes.
    const i128 expected = fixed != 0 ? 12 : 12 + i128{4} * count;
    if (count < 1 || count > limits.max_samples || i128(stsz.size()) != expected)
        refuse("sample-count-or-size-budget");
    if (has_stss) table(stss, 4, kVersion0);
    if (has_sdtp) {
        full(sdtp, kVersion0);
        // One byte per sample behind the 4 bytes of version and flags.
        if (sdtp.size() != size_t{count} + 4) refuse("dependency-count");
    }
    chunks = table(chunk_offsets, chunk_name == "stco" ? 4 : 8, kVersion0).second;
    runs = table(stsc, 12, kVersion0).second;
    if (chunks == 0 || runs == 0) refuse("empty-chunk-table");
    uint32_t previous = 0;
    for (uint32_t i = 0; i < runs; ++i) {
        const size_t at = 8 + size_t{12} * i;
        const uint32_t first = be32(stsc, at);
        // Runs must start at chunk 1, rise strictly and stay within the chunk table: first chunks
        // 1 and 5 pass, 1 and 1 do not. Each run needs samples and must use description 1, the
        // only one in stsd. map_samples walks the runs on the strength of this.
        if (first <= previous || (i == 0 && first != 1) || first > chunks || be32(stsc, at + 4) == 0 ||
            be32(stsc, at + 8) != 1)
            refuse("invalid-chunk-run");
        previous = first;
    }
}

void Parse::read_edit() {
    const Box* edts = one(children, "edts", true);
    if (!edts) return;
    const std::string body = boxes.body(*one(boxes.inside(*edts, 3), "elst"));
    const int version = full(body, kVersions01);
    // An entry holds a duration, a media time and a 4-byte rate: 8 + 8 + 4 bytes in version 1 and
    // 4 + 4 + 4 in version 0.
    const uint32_t entries = table(body, version == 1 ? 20 : 12, kVersions01).second;
    if (entries != 1) refuse("complex-edit-list");
    Edit edit;
    size_t at = 8;
    if (version == 1) {
        edit.duration_movie = be64(body, at);
        edit.media_time = static_cast<int64_t>(be64(body, at + 8));
        at += 16;
    } else {
        edit.duration_movie = be32(body, at);
        edit.media_time = static_cast<int32_t>(be32(body, at + 4));
        at += 8;
    }
    // The rate is 16.16 fixed point, so 0x00010000 splits into 1 and 0, the one rate accepted. A
    // media time of -1, which marks an empty edit, is refused by the sign test.
    const auto rate_integer = static_cast<int16_t>(be32(body, at) >> 16);
    const auto rate_fraction = static_cast<int16_t>(be32(body, at) & 0xFFFF);
    if (edit.media_time < 0 || rate_integer != 1 || rate_fraction != 0) refuse("unsupported-edit-rate");
    timing.shift = edit.media_time;
    timing.edit = edit;
}

void Parse::map_samples() {
    store.create();
    const int64_t n = count;
    RunValues durations(stts, false, n, limits.max_samples);
    RunValues composition(ctts, true, n, limits.max_samples);
    ZeroValues zeros(n);
    // A track without composition offsets gets n zeros, so the loop below treats both cases alike.
    Values& offsets = has_ctts ? static_cast<Values&>(composition) : zeros;
    const bool co64 = chunk_name == "co64";
    const i128 shift = timing.shift;

    try {
        int64_t sample = 0;
        i128 dts = 0;
        uint32_t run = 0;
        for (uint32_t chunk = 1; chunk <= chunks; ++chunk) {
            tick();
            while (run + 1 < runs && be32(stsc, 8 + size_t{12} * (run + 1)) <= chunk) ++run;
            // A run holds until the next one's first chunk: with runs (1, 3 samples) and (5, 2
            // samples), chunks 1 to 4 have 3 samples each.
            const uint32_t per_chunk = be32(stsc, 8 + size_t{12} * run + 4);
            i128 pos = co64 ? i128{be64(chunk_offsets, 8 + size_t{8} * (chunk - 1))}
                            : i128{be32(chunk_offsets, 8 + size_t{4} * (chunk - 1))};
            // Tested before the chunk is expanded, so the loop never asks for more than n values.
            // Up to there both sequences give a value or throw, which is what allows the bare
            // dereferences below.
            if (sample + int64_t{per_chunk} > n) refuse("chunk-sample-count");
            for (uint32_t k = 0; k < per_chunk; ++k) {
                if (sample % 256 == 0) tick();
                const int64_t duration = *durations.next();
                const int64_t offset = *offsets.next();
                const int64_t bytes =
                    fixed != 0 ? fixed : be32(stsz, 12 + size_t{4} * static_cast<size_t>(sample));
                // The whole sample must lie in a single mdat; one that spans two is refused.
                const bool inside = std::any_of(mdats.begin(), mdats.end(), [&](const auto& m) {
                    return m.first <= pos && pos + bytes <= m.second;
                });
                if (duration == 0 || bytes == 0 || !inside) refuse("invalid-sample-range-or-duration");
                const i128 raw_pts = dts + offset;
                const i128 pts = raw_pts - shift;
                // Must precede the narrowing casts in the insert. An edit's shift is not negative,
                // so the lower bound on pts covers raw_pts too.
                if (std::max({dts, raw_pts, dts + duration, pos + bytes}) >= kTwo63 || pts < -kTwo63)
                    refuse("integer-budget");
                store.insert(SampleRow{sample, static_cast<int64_t>(dts), static_cast<int64_t>(raw_pts),
                                       static_cast<int64_t>(pts), duration, static_cast<int64_t>(pos),
                                       bytes});
                pos += bytes;
                ++sample;
                dts += duration;
            }
        }
        if (sample != n) refuse("incomplete-container-samples");
        // One pull past the last sample makes the run tables check their totals and refuses
        // surplus entries.
        durations.next();
        offsets.next();
        if (dts != i128{media_duration}) refuse("incomplete-container-samples");
        store.flush();
    } catch (...) {
        // Rows held back are written even on failure. A duplicate found by this flush replaces the
        // error being handled, so it is the one reported.
        store.flush();
        throw;
    }
}

void Parse::prove() {
    const SampleStore::Extent extent = store.extent();
    const i128 n = count;
    const int64_t step = extent.min_duration;
    const i128 origin = extent.min_raw_pts;
    const i128 last = extent.max_raw_pts;
    // Equal durations, a span of n - 1 steps and an origin equal to the edit shift: 4 samples with
    // step 1001 must span 3003. This alone does not exclude gaps in between, which the walk by pts
    // below does.
    if (extent.min_duration != extent.max_duration || last - origin != (n - 1) * step ||
        origin != timing.shift)
        refuse("non-cfr-or-unmapped-origin");

    // Starts below 0 so that a sample at position 0 passes. Samples that touch are fine: one at
    // 100 of size 50 may be followed by one at 150.
    i128 previous_end = -1;
    store.each_by_pos([&](int64_t pos, int64_t size) {
        tick();
        if (pos < previous_end) refuse("overlapping-samples");
        previous_end = i128{pos} + size;
    });
    int64_t index = 0;
    store.each_by_pts([&](int64_t pts) {
        if (index % 256 == 0) tick();
        // In sorted order the times must be exactly 0, step, 2 * step and so on, after the shift.
        if (i128{pts} != i128{index} * step) refuse("non-cfr-presentation");
        ++index;
    });

    // Durations in seconds compared exactly: a / b against (n * step) / scale.
    const i128 length = n * step;
    const auto seconds_cmp = [&](uint64_t a, uint32_t b) {
        // Cross-multiplied to avoid rounding; each product stays below 2^96. Example: 300 frames
        // of 1001 at scale 30000 equal 10010 at movie scale 1000, as 10010 * 30000 = 300300 *
        // 1000.
        const i128 lhs = i128{a} * scale;
        const i128 rhs = length * b;
        return lhs < rhs ? -1 : lhs > rhs ? 1 : 0;
    };
    if (timing.edit && seconds_cmp(timing.edit->duration_movie, timing.movie_scale) != 0)
        refuse("edit-does-not-preserve-full-sequence");
    // The track must match the samples exactly, while the movie may be longer, as another track
    // can outlast the video.
    if (seconds_cmp(timing.track_duration, timing.movie_scale) != 0 ||
        seconds_cmp(timing.movie_duration, timing.movie_scale) < 0)
        refuse("inconsistent-presentation-duration");
    // A record is stored with every counter below 2^63; refuse here what could not be.
    if (timing.movie_duration >= uint64_t{1} << 63 || timing.track_duration >= uint64_t{1} << 63 ||
        (timing.edit && timing.edit->duration_movie >= uint64_t{1} << 63) || last + step >= kTwo63)
        refuse("integer-budget");

    // Nothing after this can refuse, so committed rows belong to a finished proof.
    store.commit();
    timing.sample_count = count;
    timing.step = step;
    timing.origin = static_cast<int64_t>(origin);
    timing.last = static_cast<int64_t>(last);
}

}  // namespace

ContainerTiming parse_container(ByteSource& source, SampleStore& store, const Limits& limits,
                                const Checkpoint& checkpoint, const TrackSelector& selector) {
    Parse parse(source, store, limits, checkpoint);
    parse.choose_track(selector);
    parse.check_tables();
    parse.read_edit();
    parse.map_samples();
    parse.prove();
    // The explicit move is needed because timing is a member, which a return statement would
    // otherwise copy.
    return std::move(parse.timing);
}

}  // namespace clipclock
