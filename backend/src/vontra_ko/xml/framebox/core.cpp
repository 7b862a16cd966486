/*
 * Proves the picture size of a MOV/MP4 original by walking its atoms, and throws a Refusal at the
 * first thing that does not fit. Reads go through Reader, which charges them to budgets shared by
 * the whole walk. container_geometry finds the movie atom and checks its header, then hands each
 * track to video_track, which compares the track header with the sample entry. The result stands
 * only if one video track remains.
 */
#include "core.h"

#include <algorithm>

namespace framebox {

using bytesource::be16;
using bytesource::be32;
using bytesource::be64;

namespace {

// The refuse calls repeat these texts as literals and do not look them up here, so a reworded
// message has to change in both places.
constexpr const char* kMessages[] = {
    // the reader
    "Geometry metadata byte limit exceeded",
    "Truncated geometry metadata",
    "Geometry container depth exceeded",
    "Invalid geometry atom inventory",
    "Truncated extended geometry atom",
    "Geometry atom exceeds its parent",
    "Missing or ambiguous geometry atom",
    "Geometry atom byte limit exceeded",
    // MOV/MP4 track geometry
    "Fragmented geometry is unsupported",
    "Geometry moov byte limit exceeded",
    "Unknown movie geometry version",
    "Nonidentity movie geometry",
    "Track aperture geometry is unsupported",
    "Unknown geometry handler",
    "Unknown track geometry version",
    "Nonidentity or fractional original geometry",
    "Ambiguous media data reference",
    "External media data reference is unsupported",
    "Ambiguous sample geometry",
    "Unsupported visual sample entry",
    "Truncated visual sample entry",
    "Visual entry must use the sole self-contained data reference",
    "Track and raw dimensions disagree",
    "Clean aperture is unsupported",
    "Nonsquare container pixels",
    "Original geometry requires exactly one video track",
    // MXF KLV primitives
    "Invalid MXF KLV inventory",
    "Invalid MXF BER length",
    "Truncated MXF KLV",
    "Truncated MXF reference batch",
    "Invalid MXF reference batch",
    "Ambiguous MXF reference batch",
    // MXF header metadata
    "Ambiguous MXF Primer",
    "Ambiguous MXF Primer properties",
    "Missing MXF Primer",
    "Invalid or truncated MXF Local Set",
    "Invalid MXF Local Set property",
    "Duplicate MXF Local Set property",
    "Missing or ambiguous MXF InstanceUID",
    "Missing MXF header metadata",
    "Unresolved MXF track/descriptor source reference",
    "Missing MXF track data definition",
    // MXF picture descriptor
    "Unknown MXF picture property; rotation/desqueeze cannot be excluded",
    "MXF frame layout must be full-frame",
    "Invalid MXF stored dimensions",
    "MXF sampled rectangle differs from stored image",
    "MXF display rectangle differs from stored image",
    "Missing MXF aspect ratio",
    "MXF aspect ratio does not prove square pixels",
    "MXF orientation/field offset is outside identity",
    "External MXF picture locator is unsupported",
    "Unknown MXF AVC subdescriptor property",
    // MXF metadata geometry
    "MXF requires exactly one video track descriptor",
    "Unresolved MXF file descriptor reference",
    "MXF video track descriptor is missing or ambiguous",
    "MXF requires exactly one source video track",
    "MXF descriptor linked track disagrees",
    "MXF probe display aspect ratio disagrees",
    "MXF probe file package identity disagrees",
    "MXF requires one material package",
    "MXF requires exactly one material video track",
    "MXF video source composition is unsupported",
    "MXF material video source disagrees",
    "MXF probe material track identity disagrees",
    // MXF file structure
    "Truncated MXF",
    "Missing or truncated MXF Random Index Pack",
    "Invalid MXF Random Index Pack",
    "Invalid MXF partition inventory",
    "MXF requires closed complete OP1a partitions",
    "Unsupported MXF OP1a partition pack",
    "MXF partition references disagree",
    "Invalid MXF header metadata extent",
    "MXF partition geometry disagrees",
};

[[noreturn]] void refuse(const char* message) {
    throw Refusal(message);
}

bool has_kind(const std::vector<Atom>& atoms, std::string_view kind) {
    return bytesource::boxes_of_type(atoms, kind).second != 0;
}

// Reads 36 bytes from `at`; callers check the header's length first. The cast keeps negative
// coefficients negative.
std::array<int32_t, 9> matrix_at(std::string_view d, size_t at) {
    std::array<int32_t, 9> m{};
    for (size_t i = 0; i < 9; ++i) m[i] = static_cast<int32_t>(be32(d, at + 4 * i));
    return m;
}

// Four zero bytes of version and flags, then an entry count of one. The length is given because
// the leading NUL would end a plain C string.
constexpr std::string_view kOneEntry("\0\0\0\0\0\0\0\1", 8);

}  // namespace

std::span<const char* const> messages() {
    return kMessages;
}

// ---- Bounded reader ---------------------------------------------------------------

bool Reader::count_atom() {
    // Stops at INT64_MAX because callers can set the counter, and one more step would overflow.
    // The 4096th atom still passes, the 4097th does not.
    if (atoms < INT64_MAX) ++atoms;
    return atoms <= kMaxAtoms;
}

std::string Reader::read(uint64_t start, int64_t size) {
    // The sum is taken in 128 bits since `bytes` may have been set to any value; a total of
    // exactly 16777216 is still allowed.
    if (size < 0 || static_cast<__int128>(bytes) + size > kMaxMetadata)
        refuse("Geometry metadata byte limit exceeded");
    // Charged before the input is touched, so a read that fails or comes back short still uses up
    // budget.
    bytes += size;
    source_->seek(static_cast<int64_t>(start));
    std::string data = source_->read(size);
    if (static_cast<int64_t>(data.size()) < size) refuse("Truncated geometry metadata");
    return data;
}

namespace {

// The reader's budgets and refusals around the shared box walk: every atom counts, and its
// header is read (and paid for) only when the parent has room for it.
struct AtomWalk {
    Reader& reader;

    void before(uint64_t pos, uint64_t end) {
        // The atom is counted before its room is tested. Eight bytes are the smallest header, a
        // 32-bit size and a type, so a tail of five bytes is refused.
        if (!reader.count_atom() || end - pos < 8) refuse("Invalid geometry atom inventory");
    }
    std::string header(uint64_t pos, uint64_t) {
        return reader.read(pos, 8);
    }
    std::string large_size(uint64_t pos, uint64_t end) {
        // A 64-bit size follows the plain header, so the parent needs 8 + 8 bytes from `pos`.
        if (end - pos < 16) refuse("Truncated extended geometry atom");
        return reader.read(pos + 8, 8);
    }
    [[noreturn]] void bad_size() {
        refuse("Geometry atom exceeds its parent");
    }
};

}  // namespace

std::vector<Atom> Reader::boxes(uint64_t start, uint64_t end, int64_t depth) {
    // The caller states the depth; nothing here recurses. The file's top level is 0, and the data
    // references and sample entries sit at 6, the deepest level allowed.
    if (depth > kMaxDepth) refuse("Geometry container depth exceeded");
    AtomWalk walk{*this};
    return bytesource::walk_boxes(start, end, walk);
}

std::string Reader::body(const Atom& atom, uint64_t limit) {
    // In 128 bits an end below the start gives a negative length instead of a huge one; it passes
    // the limit test and is then refused by read.
    const __int128 length = static_cast<__int128>(atom.end) - atom.start;
    if (length > limit) refuse("Geometry atom byte limit exceeded");
    return read(atom.start, length > INT64_MAX ? INT64_MAX : static_cast<int64_t>(length));
}

// Returns a reference into `atoms`, so the vector must outlive it. Callers that search a temporary
// vector copy the atom.
const Atom& one(const std::vector<Atom>& atoms, std::string_view kind) {
    const auto [found, count] = bytesource::boxes_of_type(atoms, kind);
    if (count != 1) refuse("Missing or ambiguous geometry atom");
    return *found;
}

// ---- MOV/MP4 track geometry -------------------------------------------------------

namespace {

constexpr std::string_view kVisualEntries[] = {"avc1", "avc3", "hvc1", "hev1", "raw ", "2vuy", "apco"};

std::vector<Atom> inside(Reader& r, const Atom& a, int64_t depth) {
    return r.boxes(a.start, a.end, depth);
}

// The (track id, size, matrix) of one "trak" whose handler is "vide"; false for any other.
bool video_track(Reader& r, const Atom& trak, Geometry& out) {
    const auto content = inside(r, trak, 2);
    // Tested before the handler is known, so an aperture atom in a track of any kind refuses the
    // whole file.
    if (has_kind(content, "tapt")) refuse("Track aperture geometry is unsupported");
    const auto media = inside(r, one(content, "mdia"), 3);
    const std::string handler = r.body(one(media, "hdlr"), 4096);
    // The handler type sits at bytes 8 to 11. A track that is not video leaves here before its
    // header is read.
    if (handler.size() < 24 || handler[0] != 0) refuse("Unknown geometry handler");
    if (handler.compare(8, 4, "vide") != 0) return false;

    const std::string header = r.body(one(content, "tkhd"), 96);
    // Version 1 widens two times and the duration from 4 to 8 bytes, so 84 becomes 96 and the
    // matrix moves from 40 to 52. The height then ends exactly at the header's end: 40 + 40 + 4 =
    // 84.
    if (header.empty() || (header[0] != 0 && header[0] != 1) || header.size() != (header[0] == 0 ? 84u : 96u))
        refuse("Unknown track geometry version");
    const size_t at = header[0] == 0 ? 40 : 52;
    const auto matrix = matrix_at(header, at);
    const uint32_t track_w = be32(header, at + 36);
    const uint32_t track_h = be32(header, at + 40);
    // Track sizes are 16.16 fixed point: 1920 is stored as 125829120, while 1920.5 would leave a
    // remainder of 32768.
    if (matrix != kIdentity || track_w % 65536 != 0 || track_h % 65536 != 0)
        refuse("Nonidentity or fractional original geometry");
    const uint32_t track_id = be32(header, header[0] == 0 ? 12 : 20);

    const auto info = inside(r, one(media, "minf"), 4);
    const Atom dref = one(inside(r, one(info, "dinf"), 5), "dref");
    if (dref.end - dref.start < 8 || r.read(dref.start, 8) != kOneEntry) refuse("Ambiguous media data reference");
    const auto references = r.boxes(dref.start + 8, dref.end, 6);
    // Flag 1 of a "url " entry says that the media lies in this same file; any other value points
    // elsewhere.
    if (references.size() != 1 || references[0].type != "url " ||
        r.body(references[0], 4) != std::string_view("\0\0\0\1", 4))
        refuse("External media data reference is unsupported");

    const Atom stsd = one(inside(r, one(info, "stbl"), 5), "stsd");
    if (r.read(stsd.start, 8) != kOneEntry) refuse("Ambiguous sample geometry");
    const auto entries = r.boxes(stsd.start + 8, stsd.end, 6);
    if (entries.size() != 1 || std::find(std::begin(kVisualEntries), std::end(kVisualEntries), entries[0].type) ==
                                   std::end(kVisualEntries))
        refuse("Unsupported visual sample entry");
    const Atom& entry = entries[0];
    if (entry.end - entry.start < 78) refuse("Truncated visual sample entry");
    // Six reserved bytes, then data reference index 1, the single entry checked above, then two
    // more zero bytes.
    if (r.read(entry.start, 10) != std::string_view("\0\0\0\0\0\0\0\1\0\0", 10))
        refuse("Visual entry must use the sole self-contained data reference");
    // Width and height are 16-bit whole pixels here, so the 16.16 track size is divided by 65536
    // before they are compared.
    const std::string stored = r.read(entry.start + 24, 4);
    const uint32_t w = be16(stored, 0), h = be16(stored, 2);
    if (w != track_w / 65536 || h != track_h / 65536 || w == 0 || h == 0)
        refuse("Track and raw dimensions disagree");
    // Child atoms start after the 78 bytes of fixed fields. A missing "pasp" passes; one that is
    // present must say 1:1.
    for (const Atom& child : r.boxes(entry.start + 78, entry.end, 6)) {
        if (child.type == "clap") refuse("Clean aperture is unsupported");
        if (child.type == "pasp" && r.body(child, 8) != std::string_view("\0\0\0\1\0\0\0\1", 8))
            refuse("Nonsquare container pixels");
    }
    out = Geometry{track_id, w, h, matrix};
    return true;
}

}  // namespace

Geometry container_geometry(Reader& r, uint64_t size) {
    const auto top = r.boxes(0, size, 0);
    if (has_kind(top, "moof")) refuse("Fragmented geometry is unsupported");
    const Atom& moov = one(top, "moov");
    // Refused by its extent alone, before any of its children are read.
    if (moov.end - moov.start > static_cast<uint64_t>(kMaxMetadata)) refuse("Geometry moov byte limit exceeded");
    const auto children = inside(r, moov, 1);
    const std::string movie = r.body(one(children, "mvhd"), 112);
    if (movie.empty() || (movie[0] != 0 && movie[0] != 1) || movie.size() != (movie[0] == 0 ? 100u : 112u))
        refuse("Unknown movie geometry version");
    // As in the track header, version 1 shifts the matrix by 12 bytes, from 36 to 48.
    if (matrix_at(movie, movie[0] == 0 ? 36 : 48) != kIdentity) refuse("Nonidentity movie geometry");

    std::vector<Geometry> videos;
    // The loop goes on after a video track is found, so a second one is counted and a bad later
    // track still refuses the file.
    for (const Atom& trak : children) {
        if (trak.type != "trak") continue;
        Geometry g;
        if (video_track(r, trak, g)) videos.push_back(g);
    }
    if (videos.size() != 1) refuse("Original geometry requires exactly one video track");
    return videos[0];
}

}  // namespace framebox
