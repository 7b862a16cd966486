/*
 * Checks the geometry core on small files built in memory, with no Python involved. The helpers
 * nest length-prefixed boxes into a complete one-track movie, which a memory source then hands to
 * the reader. Accepted files are compared by their track id, size and matrix, refused ones by the
 * exact message text. Further tests cover box sizes near the 64-bit limit and the sizes of the
 * label tables.
 */
#include "core.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "labels.h"

namespace {

using framebox::Reader;
using framebox::Refusal;

// Big-endian: 1920 is 0x780 and becomes the bytes 00 00 07 80.
std::string u32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The size counts its own 8-byte header, so an empty payload gives 8.
std::string box(const std::string& kind, const std::string& payload) {
    return u32(static_cast<uint32_t>(8 + payload.size())) + kind + payload;
}

std::string matrix() {
    std::string m;
    for (const int32_t v : framebox::kIdentity) m += u32(static_cast<uint32_t>(v));
    return m;
}

// A one-track MOV of w x h with the given sample-entry kind.
std::string mov(uint16_t w, uint16_t h, const std::string& entry_kind = "avc1") {
    const std::string mvhd = box("mvhd", std::string(36, '\0') + matrix() + std::string(28, '\0'));
    // Track sizes are 16.16 fixed point, hence the shift: 1920 is stored as 0x07800000.
    const std::string tkhd = box("tkhd", std::string(12, '\0') + u32(1) + std::string(24, '\0') + matrix() +
                                             u32(uint32_t{w} << 16) + u32(uint32_t{h} << 16));
    const std::string hdlr = box("hdlr", std::string(8, '\0') + "vide" + std::string(12, '\0'));
    // Flag 1 on the "url " entry says that the media data is in this same file.
    const std::string dinf = box("dinf", box("dref", u32(0) + u32(1) + box("url ", u32(1))));
    std::string entry(78, '\0');
    // Byte 7 is the low byte of the data reference index and selects the first dref entry. The
    // 16-bit width and height follow at bytes 24 and 26.
    entry[7] = 1;
    entry[24] = static_cast<char>(w >> 8), entry[25] = static_cast<char>(w);
    entry[26] = static_cast<char>(h >> 8), entry[27] = static_cast<char>(h);
    const std::string stbl = box("stbl", box("stsd", u32(0) + u32(1) + box(entry_kind, entry)));
    const std::string trak = box("trak", tkhd + box("mdia", hdlr + box("minf", dinf + stbl)));
    return box("ftyp", "qt  ") + box("moov", mvhd + trak) + box("mdat", "");
}

// Returns the refusal's message, or an empty string when the file is accepted.
std::string refusal(const std::string& file) {
    bytesource::MemorySource source(file);
    Reader r(source);
    try {
        framebox::container_geometry(r, file.size());
    } catch (const Refusal& e) {
        return e.message;
    }
    return "";
}

TEST(Framebox, MessagesAreDistinct) {
    std::set<std::string> seen;
    // The set holds std::string, so it compares text and not pointers; insert reports false for a
    // repeat.
    for (const char* m : framebox::messages()) EXPECT_TRUE(seen.insert(m).second) << m;
}

TEST(Framebox, ProvesTheBuiltMovie) {
    const std::string file = mov(1920, 1080);
    bytesource::MemorySource source(file);
    Reader r(source);
    const auto g = framebox::container_geometry(r, file.size());
    EXPECT_EQ(g.track_id, 1u);
    EXPECT_EQ(g.width, 1920u);
    EXPECT_EQ(g.height, 1080u);
    EXPECT_EQ(g.matrix, framebox::kIdentity);
    EXPECT_EQ(refusal(mov(1920, 1080, "mp4v")), "Unsupported visual sample entry");
    // The two zero sizes agree with each other and are still refused, under this message.
    EXPECT_EQ(refusal(mov(0, 0)), "Track and raw dimensions disagree");
    // One byte short of the file: the walk of the top level meets 7 stray bytes.
    EXPECT_EQ(refusal(file.substr(0, file.size() - 1)), "Invalid geometry atom inventory");
}

TEST(Framebox, ReaderSizesAreUnsignedAndExact) {
    // An extended size near 2^64 must not wrap into a small one.
    const std::string huge = u32(1) + "free" + std::string("\xff\xff\xff\xff\xff\xff\xff\xf0", 8);
    bytesource::MemorySource source(huge);
    Reader r(source);
    EXPECT_THROW(r.boxes(0, huge.size()), Refusal);
    // A start beyond the end yields an empty list and no refusal.
    EXPECT_TRUE(r.boxes(10, 4).empty());
    // The oversized box was counted before it was refused, and the empty walk added nothing.
    EXPECT_EQ(r.atoms, 1);
}

TEST(Framebox, FieldLabelTable) {
    EXPECT_EQ(framebox::mxf_field_rows().size(), 59u);
    EXPECT_EQ(framebox::mxf_fields().size(), 59u);
    EXPECT_EQ(framebox::mxf_picture_fields().size(), 64u);
    // The closing NUL of the literal belongs to the label, so three letters make four bytes.
    EXPECT_EQ(framebox::mxf_ul("abc"), std::string("abc\0", 4));
}

}  // namespace
