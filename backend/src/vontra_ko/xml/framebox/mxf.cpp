/*
 * Walks a file from its last four bytes back to the index of partitions, then through each
 * partition forwards, and throws a Refusal at the first check that fails. mxf_geometry finds the
 * metadata extents, mxf_metadata decodes each into Sets, and mxf_metadata_geometry follows the
 * references between those sets to one picture track, its descriptor and its packages. The Reader
 * is shared by the whole walk, so its byte and atom counts add up over all partitions. Pointers to
 * sets are passed around freely, which holds because a Sets object no longer changes once it is
 * decoded.
 */
#include "mxf.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <unordered_set>

#include "labels.h"

namespace framebox {

using bytesource::be16;
using bytesource::be32;
using bytesource::be64;
using bytesource::be_n;

namespace {

[[noreturn]] void refuse(const char* message) {
    throw Refusal(message);
}

constexpr std::string_view kSmpte("\x06\x0e\x2b\x34", 4);
// A batch with count 0 and item size 16, which lets an absent 0x8080 property take the same path
// through mxf_batch as a present one.
constexpr std::string_view kEmptyBatch("\0\0\0\0\0\0\0\x10", 8);
constexpr std::string_view kAvcPrefix("\x06\x0e\x2b\x34\x01\x01\x01\x00\x04\x01\x06\x06\x01", 13);
constexpr unsigned char kAvcProperties[] = {0x03, 0x04, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                                            0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x14};

// Needs `from` at or below `to`, as the bounds checked by mxf_klv give it; otherwise the unsigned
// difference wraps and is clamped to INT64_MAX, the largest count that a signed read length can
// hold.
int64_t length_of(uint64_t from, uint64_t to) {
    const uint64_t n = to - from;
    return n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
}

std::string value_or_empty(const std::string* v) {
    return v ? *v : std::string();
}

bool has_kind(const Set& s, std::initializer_list<int> kinds) {
    return std::find(kinds.begin(), kinds.end(), s.kind) != kinds.end();
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

}  // namespace

// Scans in file order and returns the first match. The comparison is made in int64_t, so the -1 of
// a label-only key equals no tag, not even 0xFFFFFFFF. The pointer lasts as long as `fields` is
// left unchanged.
const std::string* field(const Fields& fields, uint32_t tag) {
    for (const auto& [key, value] : fields)
        if (key.tag == tag) return &value;
    return nullptr;
}

// The index stores positions and not pointers, since push_back may move the sets. A duplicate uid
// leaves both containers as they were.
bool Sets::add(Set set) {
    if (!index_.emplace(set.uid, sets_.size()).second) return false;
    sets_.push_back(std::move(set));
    return true;
}

// The pointer goes into the vector, so a later add may invalidate it.
const Set* Sets::find(std::string_view uid) const {
    const auto it = index_.find(std::string(uid));
    return it == index_.end() ? nullptr : &sets_[it->second];
}

// ---- KLV primitives ---------------------------------------------------------------

Klv mxf_klv(Reader& r, uint64_t start, uint64_t end) {
    // 17 bytes are the least a packet can have: a 16-byte key and one length byte. count_atom
    // stands first, so the packet is charged even if its extent is then refused.
    if (!r.count_atom() || end < start || end - start < 17) refuse("Invalid MXF KLV inventory");
    std::string key = r.read(start, 16);
    uint64_t length = static_cast<unsigned char>(r.read(start + 16, 1)[0]);
    uint64_t body = start + 17;
    // From 128 up, the low seven bits say how many length bytes follow. With 83 00 01 00, count is
    // 3, the length is 256 and the value starts at start + 20. A first byte of 80 gives count 0
    // and is refused, as is any count above the eight bytes that fit in a uint64_t.
    if (length >= 128) {
        const uint64_t count = length & 0x7F;
        if (count < 1 || count > 8 || count > end - body) refuse("Invalid MXF BER length");
        length = be_n(r.read(body, static_cast<int64_t>(count)));
        body += count;
    }
    // The length is compared with the room left and not added to `body` first, because a huge
    // length would wrap the sum and pass. Callers rely on body <= stop <= end afterwards.
    if (key.compare(0, 4, kSmpte) != 0 || length > end - body) refuse("Truncated MXF KLV");
    return Klv{std::move(key), body, body + length};
}

// The value is a 4-byte count, a 4-byte item size and then the items. Two 16-byte references
// therefore need exactly 8 + 2 * 16 = 40 bytes; trailing bytes are refused. An absent property
// that a caller passes as an empty string fails the first check.
std::vector<std::string> mxf_batch(std::string_view value, uint64_t item_size) {
    if (value.size() < 8) refuse("Truncated MXF reference batch");
    const uint64_t count = be32(value, 0), size = be32(value, 4);
    if (size != item_size || count > static_cast<uint64_t>(kMaxAtoms) || value.size() != 8 + count * size)
        refuse("Invalid MXF reference batch");
    std::vector<std::string> items;
    // The views point into `value`, which outlives this set; the returned items are copies.
    std::unordered_set<std::string_view> seen;
    for (uint64_t i = 0; i < count; ++i) {
        const std::string_view item = value.substr(8 + i * size, size);
        if (!seen.insert(item).second) refuse("Ambiguous MXF reference batch");
        items.emplace_back(item);
    }
    return items;
}

// A missing property and one of the wrong width give the same refusal, which ends in the tag as
// four hex digits, such as 3203.
uint64_t mxf_uint(const Fields& fields, uint32_t tag, size_t size) {
    const std::string* v = field(fields, tag);
    if (!v || v->size() != size) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%04x", tag);
        throw Refusal(std::string(kMissingProperty) + digits);
    }
    // A width above eight bytes would yield just the leading eight as a number.
    return be_n(std::string_view(*v).substr(0, 8));
}

// ---- Header metadata --------------------------------------------------------------

Sets mxf_metadata(Reader& r, uint64_t start, uint64_t end) {
    bool have_primer = false;
    // Maps the tags local to this extent to normalised labels. A tag in a set means nothing until
    // it is looked up here.
    std::unordered_map<uint32_t, std::string> primer;
    Sets sets;
    while (start < end) {
        const Klv k = mxf_klv(r, start, end);
        if (k.key == kMxfPrimer) {
            if (have_primer) refuse("Ambiguous MXF Primer");
            have_primer = true;
            // Each entry is 18 bytes: a 2-byte tag and a 16-byte label.
            const auto entries = mxf_batch(r.read(k.body, length_of(k.body, k.stop)), 18);
            std::unordered_set<std::string> labels;
            for (const std::string& e : entries) {
                std::string label = mxf_ul(std::string_view(e).substr(2));
                labels.insert(label);
                primer.emplace(be16(e, 0), std::move(label));
            }
            // mxf_batch has already refused identical entries. This catches the rest: one tag
            // given two labels leaves `primer` short, and one label given to two tags leaves
            // `labels` short.
            if (primer.size() < entries.size() || labels.size() < entries.size())
                refuse("Ambiguous MXF Primer properties");
        } else if (k.key.compare(0, kMxfSet.size(), kMxfSet) == 0) {
            // Tags are translated while a set is read, so the Primer has to come before the first
            // set.
            if (!have_primer) refuse("Missing MXF Primer");
            const std::string raw = r.read(k.body, length_of(k.body, k.stop));
            Set set;
            set.kind = static_cast<unsigned char>(k.key[14]);
            std::unordered_set<std::string> keys;
            size_t offset = 0;
            // Each property is a 2-byte tag, a 2-byte size and the value. The bytes 32 03 00 04 00
            // 00 07 80 are tag 0x3203, size 4 and value 1920, and move the offset by 8. Running
            // out of bytes within the four-byte head or the value is a refusal.
            while (offset < raw.size()) {
                if (set.fields.size() >= static_cast<size_t>(kMaxAtoms) || raw.size() - offset < 4)
                    refuse("Invalid or truncated MXF Local Set");
                const uint32_t tag = be16(raw, offset), size = be16(raw, offset + 2);
                offset += 4;
                const auto label = primer.find(tag);
                if (label == primer.end() || size > raw.size() - offset) refuse("Invalid MXF Local Set property");
                FieldKey key;
                const auto known = mxf_fields().find(label->second);
                // A known label gives its canonical tag whatever local tag the file chose, so
                // later code can ask for fixed numbers. An unknown label is kept as the key, which
                // lets mxf_descriptor_size refuse it.
                if (known != mxf_fields().end())
                    key.tag = known->second;
                else
                    key.label = label->second;
                // "#" and at most ten digits are shorter than a 16-byte label, so the two sorts of
                // key cannot collide in this set.
                if (!keys.insert(key.tag >= 0 ? "#" + std::to_string(key.tag) : key.label).second)
                    refuse("Duplicate MXF Local Set property");
                set.fields.emplace_back(std::move(key), raw.substr(offset, size));
                offset += size;
            }
            const std::string* uid = field(set.fields, 0x3C0A);
            // Duplicates are refused here, which is why the result of add below needs no check.
            if (!uid || uid->size() != 16 || sets.find(*uid)) refuse("Missing or ambiguous MXF InstanceUID");
            set.uid = *uid;
            set.origin = sets.all().size();
            sets.add(std::move(set));
        }
        // Packets with other keys are skipped unread but still count as atoms. Each stop lies at
        // least 17 bytes past its start, so the loop ends.
        start = k.stop;
    }
    if (!have_primer || sets.empty()) refuse("Missing MXF header metadata");
    return sets;
}

// An absent reference, a dangling one and one to a set of the wrong kind are refused alike. The
// result refers into `sets`, which must outlive it.
const Set& mxf_resolve(const Sets& sets, const std::string* uid, const std::vector<int>& kinds) {
    const Set* s = uid ? sets.find(*uid) : nullptr;
    if (!s || std::find(kinds.begin(), kinds.end(), s->kind) == kinds.end())
        refuse("Unresolved MXF track/descriptor source reference");
    return *s;
}

std::vector<std::pair<const Set*, const Set*>> mxf_picture_tracks(const Sets& sets, const Fields& package) {
    std::vector<std::pair<const Set*, const Set*>> found;
    // Every referenced track and its sequence must resolve, pictures or not, so one broken sound
    // track refuses the whole package. An absent 0x4403 is refused by mxf_batch as truncated.
    for (const std::string& uid : mxf_batch(value_or_empty(field(package, 0x4403)), 16)) {
        const Set& track = mxf_resolve(sets, &uid, {0x3B});
        const Set& sequence = mxf_resolve(sets, field(track.fields, 0x4803), {0x0F});
        const std::string definition = value_or_empty(field(sequence.fields, 0x0201));
        if (definition.size() != 16) refuse("Missing MXF track data definition");
        // Both sides are normalised, so a different version byte still counts as picture.
        if (mxf_ul(definition) == mxf_ul(kMxfPicture)) found.emplace_back(&track, &sequence);
    }
    return found;
}

// ---- Picture descriptor -----------------------------------------------------------

std::pair<uint32_t, uint32_t> mxf_descriptor_size(const Sets& sets, const Fields& picture) {
    const auto& accepted = mxf_picture_fields();
    // The check is an allow-list: a label without a tag, or a tag outside the list, could change
    // how the picture is shown, so it stops the proof.
    for (const auto& [key, value] : picture)
        if (key.tag < 0 || !std::binary_search(accepted.begin(), accepted.end(), static_cast<uint32_t>(key.tag)))
            refuse("Unknown MXF picture property; rotation/desqueeze cannot be excluded");
    if (mxf_uint(picture, 0x320C, 1) != 0) refuse("MXF frame layout must be full-frame");
    const uint64_t w = mxf_uint(picture, 0x3203), h = mxf_uint(picture, 0x3202);
    if (w == 0 || w > 65535 || h == 0 || h > 65535) refuse("Invalid MXF stored dimensions");
    // In each row the first two tags must equal the stored width and height and the last two must
    // be zero, which leaves no crop or shift.
    const struct {
        uint32_t tags[4];
        const char* message;
    } rectangles[] = {{{0x3205, 0x3204, 0x3206, 0x3207}, "MXF sampled rectangle differs from stored image"},
                      {{0x3209, 0x3208, 0x320A, 0x320B}, "MXF display rectangle differs from stored image"}};
    for (const auto& rect : rectangles) {
        uint64_t v[4];
        for (int i = 0; i < 4; ++i) v[i] = mxf_uint(picture, rect.tags[i]);
        if (v[0] != w || v[1] != h || v[2] != 0 || v[3] != 0) refuse(rect.message);
    }
    const std::string aspect = value_or_empty(field(picture, 0x320E));
    if (aspect.size() != 8) refuse("Missing MXF aspect ratio");
    const int64_t num = static_cast<int32_t>(be32(aspect, 0)), den = static_cast<int32_t>(be32(aspect, 4));
    // Cross-multiplying avoids division: for 1920x1080 at 16:9, 16 * 1080 and 9 * 1920 are both
    // 17280. Sides of at most 65535 times a 32-bit term fit in int64_t.
    if (num <= 0 || den <= 0 || num * static_cast<int64_t>(h) != den * static_cast<int64_t>(w))
        refuse("MXF aspect ratio does not prove square pixels");
    // These properties may be absent, but when present they need the listed width and a value of
    // zero.
    for (const auto& [tag, size] : {std::pair{0x3216u, 4u}, std::pair{0x3217u, 4u}, std::pair{0x3405u, 1u}})
        if (field(picture, tag) && mxf_uint(picture, tag, size) != 0)
            refuse("MXF orientation/field offset is outside identity");
    if (const std::string* locators = field(picture, 0x2F01); locators && !mxf_batch(*locators, 16).empty())
        refuse("External MXF picture locator is unsupported");
    const std::string* subs = field(picture, 0x8080);
    // Each referenced subdescriptor may hold its InstanceUID and labels made of kAvcPrefix, one
    // listed byte and two zeros. The prefix has zero at byte 7 because the labels were normalised
    // by mxf_ul. Another property with a known tag is refused too, as its key has no label.
    for (const std::string& uid : mxf_batch(subs ? std::string_view(*subs) : kEmptyBatch, 16)) {
        const Set& sub = mxf_resolve(sets, &uid, {0x6E});
        for (const auto& [key, value] : sub.fields) {
            if (key.tag == 0x3C0A) continue;
            const std::string& l = key.label;
            const bool avc = key.tag < 0 && l.size() == 16 && l.compare(0, 13, kAvcPrefix) == 0 &&
                             std::find(std::begin(kAvcProperties), std::end(kAvcProperties),
                                       static_cast<unsigned char>(l[13])) != std::end(kAvcProperties) &&
                             l[14] == 0 && l[15] == 0;
            if (!avc) refuse("Unknown MXF AVC subdescriptor property");
        }
    }
    return {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

// ---- One header metadata copy -----------------------------------------------------

MetadataProof mxf_metadata_geometry(const Sets& sets, ProbeView& video) {
    const Set* picture = nullptr;
    int pictures = 0;
    for (const Set& s : sets.all())
        if (has_kind(s, {0x28, 0x29, 0x51})) picture = &s, ++pictures;
    // With a single picture descriptor in the copy, the size proved next can belong to no other
    // video stream.
    if (pictures != 1) refuse("MXF requires exactly one video track descriptor");
    const auto [w, h] = mxf_descriptor_size(sets, picture->fields);

    const Set* package = nullptr;
    const Set* track = nullptr;
    int pairs = 0;
    for (const Set& source : sets.all()) {
        if (source.kind != 0x37) continue;
        for (const auto& [candidate_track, sequence] : mxf_picture_tracks(sets, source.fields)) {
            const Set& descriptor = mxf_resolve(sets, field(source.fields, 0x4701), {0x28, 0x29, 0x51, 0x44});
            // A descriptor of kind 0x44 lists several others in 0x3F01; any other accepted kind
            // stands for itself.
            const std::vector<std::string> candidates =
                descriptor.kind == 0x44 ? mxf_batch(value_or_empty(field(descriptor.fields, 0x3F01)), 16)
                                        : std::vector<std::string>{descriptor.uid};
            // Resolves all candidates first, so the loop below can dereference find without a null
            // check.
            for (const std::string& c : candidates)
                if (!sets.find(c)) refuse("Unresolved MXF file descriptor reference");
            const std::string* track_id = field(candidate_track->fields, 0x4801);
            std::vector<const std::string*> linked;
            for (const std::string& c : candidates) {
                const std::string* link = field(sets.find(c)->fields, 0x3006);
                // Link and track id match when their bytes are equal or both are absent. With
                // track id 2 and candidates linked to 2 and 3, just the first is taken. A pair
                // with both absent gets past this point but is refused at the track id below.
                if ((!link && !track_id) || (link && track_id && *link == *track_id)) linked.push_back(&c);
            }
            if (linked.size() != 1 || *linked[0] != picture->uid)
                refuse("MXF video track descriptor is missing or ambiguous");
            package = &source, track = candidate_track, ++pairs;
        }
    }
    // Counted over all source packages, so two packages with one picture track each are refused as
    // well. Past this line `package` and `track` are set.
    if (pairs != 1) refuse("MXF requires exactly one source video track");

    const uint64_t track_id = mxf_uint(track->fields, 0x4801);
    if (track_id == 0 || mxf_uint(picture->fields, 0x3006) != track_id) refuse("MXF descriptor linked track disagrees");
    // Pixels are already proved square, so the reduced size is the display ratio: 1920x1080 has
    // divisor 120 and gives "16:9". Both sides are at least 1, so the divisor is not zero.
    const uint32_t g = std::gcd(w, h);
    if (video.aspect_disagrees(std::to_string(w / g) + ":" + std::to_string(h / g)))
        refuse("MXF probe display aspect ratio disagrees");
    const std::string umid = value_or_empty(field(package->fields, 0x4401));
    // 32 bytes become the 64 lowercase digits that package_matches expects after "0x".
    if (umid.size() != 32 || !video.package_matches("0x" + hex(umid)))
        refuse("MXF probe file package identity disagrees");

    const Set* material = nullptr;
    int materials = 0;
    for (const Set& s : sets.all())
        if (s.kind == 0x36) material = &s, ++materials;
    if (materials != 1) refuse("MXF requires one material package");
    const auto material_tracks = mxf_picture_tracks(sets, material->fields);
    if (material_tracks.size() != 1) refuse("MXF requires exactly one material video track");
    // From here the chain is followed from the other end: the material package's one picture
    // track, its sequence, a single clip, and back to the source package and track found above.
    // More than one component would mean an edited picture, which is refused.
    const auto [material_track, material_sequence] = material_tracks[0];
    const auto components = mxf_batch(value_or_empty(field(material_sequence->fields, 0x1001)), 16);
    if (components.size() != 1) refuse("MXF video source composition is unsupported");
    const Set& clip = mxf_resolve(sets, &components[0], {0x11});
    const std::string* source_package = field(clip.fields, 0x1101);
    if (!source_package || *source_package != umid || mxf_uint(clip.fields, 0x1102) != track_id)
        refuse("MXF material video source disagrees");
    // The probe's id is held against the material track, not the source track. Without an id in
    // the probe, the material track id is not read at all.
    if (video.has_id() && !video.id_matches(std::to_string(mxf_uint(material_track->fields, 0x4801))))
        refuse("MXF probe material track identity disagrees");
    return MetadataProof{static_cast<uint32_t>(track_id), w, h, umid};
}

// ---- File structure ---------------------------------------------------------------

MetadataProof mxf_geometry(Reader& r, uint64_t size, ProbeView& video) {
    // Keeps size - 4 from wrapping below zero.
    if (size < 4) refuse("Truncated MXF");
    const uint64_t rip_size = be32(r.read(size - 4, 4), 0);
    // 21 is a 16-byte key, one length byte and the 4-byte total that was just read. The upper
    // limit also keeps rip_start within the file.
    if (rip_size < 21 || rip_size > std::min<uint64_t>(size, kMaxMetadata))
        refuse("Missing or truncated MXF Random Index Pack");
    const uint64_t rip_start = size - rip_size;
    const Klv rip = mxf_klv(r, rip_start, size);
    // The value is rows of 12 bytes and the closing 4-byte total: three partitions take 3 * 12 + 4
    // = 40 bytes.
    if (rip.key != kMxfRip || rip.stop != size || rip.stop - rip.body < 4 || (rip.stop - rip.body - 4) % 12 != 0)
        refuse("Invalid MXF Random Index Pack");
    const std::string data = r.read(rip.body, length_of(rip.body, rip.stop - 4));
    const size_t n = data.size() / 12;
    if (n < 2 || n > static_cast<size_t>(kMaxAtoms)) refuse("Invalid MXF partition inventory");
    std::vector<uint32_t> sids(n);
    std::vector<uint64_t> offsets(n);
    // A row is a 4-byte stream id and an 8-byte partition offset.
    for (size_t i = 0; i < n; ++i) sids[i] = be32(data, 12 * i), offsets[i] = be64(data, 12 * i + 4);
    if (offsets[0] != 0) refuse("Invalid MXF partition inventory");
    // Strictly rising offsets that start at 0 and end before rip_start give each partition a
    // non-empty extent and keep the boundary subtractions below from wrapping.
    for (size_t i = 1; i < n; ++i)
        if (offsets[i] <= offsets[i - 1]) refuse("Invalid MXF partition inventory");
    if (offsets.back() >= rip_start) refuse("Invalid MXF partition inventory");

    std::vector<MetadataProof> proofs;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t boundary = i + 1 < n ? offsets[i + 1] : rip_start;
        const Klv k = mxf_klv(r, offsets[i], boundary);
        // The byte after the prefix depends on the position: 0x02 first, 0x04 last, 0x03 between.
        // Three partitions need 02, 03 and 04.
        std::string expected(kMxfPartition);
        expected += static_cast<char>(i == 0 ? 0x02 : i + 1 == n ? 0x04 : 0x03);
        expected += '\x04';
        expected += '\0';
        if (k.key != expected) refuse("MXF requires closed complete OP1a partitions");
        const std::string pack = r.read(k.body, length_of(k.body, k.stop));
        // The size test comes first because the later ones read up to byte 88. The pack ends in a
        // batch of 16-byte labels, so one label makes 104 bytes; the uint64_t product cannot wrap
        // as a 32-bit one could.
        if (pack.size() < 88 || pack.compare(64, 16, kMxfOp1a) != 0 ||
            pack.size() != 88 + 16 * uint64_t{be32(pack, 80)} || be32(pack, 84) != 16)
            refuse("Unsupported MXF OP1a partition pack");
        // The pack must repeat what the index says: its own offset, the previous one (0 for the
        // first), the last one and the stream id.
        if (be64(pack, 8) != offsets[i] || be64(pack, 16) != (i == 0 ? 0 : offsets[i - 1]) ||
            be64(pack, 24) != offsets.back() || be32(pack, 60) != sids[i])
            refuse("MXF partition references disagree");
        const uint64_t count = be64(pack, 32);
        // This partition carries no metadata copy; its pack has still been checked.
        if (count == 0) continue;
        const Klv first = mxf_klv(r, k.stop, boundary);
        // One fill packet may stand between the pack and the metadata, and `count` is measured
        // from after it.
        const uint64_t start = first.key == kMxfFill ? first.stop : k.stop;
        if (count > static_cast<uint64_t>(kMaxMetadata) || count > boundary - start)
            refuse("Invalid MXF header metadata extent");
        proofs.push_back(mxf_metadata_geometry(mxf_metadata(r, start, start + count), video));
    }
    // Equality covers the track id, both sides and the package bytes. At least one copy is needed,
    // since proofs[0] is returned.
    if (proofs.empty() || std::any_of(proofs.begin(), proofs.end(), [&](const auto& p) { return p != proofs[0]; }))
        refuse("MXF partition geometry disagrees");
    return proofs[0];
}

}  // namespace framebox
