/*
 * Checks the byte sources, the big-endian decoders and the box walk against small inputs built in
 * place. The two sources run through the same steps, so a difference between them shows up as a
 * failure. The walk tests assemble boxes as byte strings, feed them through a walk object over a
 * memory source, and compare either the boxes listed or the name of the hook that refused.
 */
#include "bytesource/source.h"

#include "bytesource/boxes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(ByteSource, MemoryAndDescriptorReadTheSameBytes) {
    const std::string data = "0123456789abcdef";
    // mkstemp writes the name it picked into this array, so it must be writable; unlink uses that
    // name at the end.
    char name[] = "/tmp/bytesource_XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    bytesource::MemorySource mem(data);
    bytesource::FdSource file(fd);
    for (bytesource::ByteSource* s : {static_cast<bytesource::ByteSource*>(&mem),
                                      static_cast<bytesource::ByteSource*>(&file)}) {
        EXPECT_EQ(s->seek_end(), 16);
        s->seek(4);
        EXPECT_EQ(s->read(3), "456");
        EXPECT_EQ(s->read(3), "789");  // reads go on from where the last one ended
        s->seek(14);
        EXPECT_EQ(s->read(8), "ef");  // short only at the end of the file
        // Position 40 lies past the 16 bytes: the seek itself is accepted and the read comes back
        // empty.
        s->seek(40);
        EXPECT_EQ(s->read(4), "");
    }
    EXPECT_THROW(file.seek(-1), std::system_error);
    ::close(fd);
    ::unlink(name);
}

TEST(ByteSource, BigEndianIntegers) {
    // The last byte is 0xff so that a decoder which sign-extended a char would give a wrong
    // number.
    const std::string d("\x01\x02\x03\x04\x05\x06\x07\x08\xff", 9);
    EXPECT_EQ(bytesource::be16(d, 0), 0x0102);
    EXPECT_EQ(bytesource::be32(d, 1), 0x02030405u);
    EXPECT_EQ(bytesource::be64(d, 1), 0x02030405060708ffull);
    EXPECT_EQ(bytesource::be_n(std::string_view(d).substr(6, 3)), 0x0708ffu);
    EXPECT_EQ(bytesource::be_n({}), 0u);
}

// A walk over a memory image; refusals are runtime_errors naming the hook.
struct Recorder {
    // A reference, so the position moved by one hook is seen by the next.
    bytesource::MemorySource& source;
    void before(int64_t, int64_t) {}
    std::string header(int64_t pos, int64_t) {
        source.seek(pos);
        std::string h = source.read(8);
        if (h.size() < 8) throw std::runtime_error("header");
        return h;
    }
    // Ignores its position: header has just read 8 bytes from the start of the box, so the source
    // already stands at the 64-bit size. Calling it without header first would read other bytes.
    std::string large_size(int64_t, int64_t) {
        std::string l = source.read(8);
        if (l.size() < 8) throw std::runtime_error("large");
        return l;
    }
    [[noreturn]] void bad_size() { throw std::runtime_error("size"); }
};

// The size is written as given, not worked out from the body, which lets a row declare a false
// one. For 12 the shifts by 24, 16, 8 and 0 give the bytes 00 00 00 0c.
std::string box32(uint32_t size, const char* type, std::string body = {}) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(size >> (24 - 8 * i));
    return b + type + body;
}

TEST(BoxWalk, SizesOfEveryWidthTileTheRange) {
    // 32-bit, 64-bit and to-the-end sizes; each refusal names the hook that made it.
    std::string large = box32(1, "wide") + std::string("\0\0\0\0\0\0\0\x14", 8) + "abcd";
    struct Row {
        std::string data;
        int64_t start, end;
        std::vector<std::string> listed;
        const char* refusal;
    };
    // In `large` the 64-bit size is 0x14, or 20: 16 bytes of header and 4 of body, hence
    // "wide@16-20". The row ending in 0x0f declares 15, one less than that header, and is refused.
    const std::vector<Row> rows = {
        {box32(12, "free", "1234") + box32(8, "skip"), 0, 20, {"free@8-12", "skip@20-20"}, nullptr},
        {large, 0, 20, {"wide@16-20"}, nullptr},
        {box32(0, "mdat", "rest"), 0, 12, {"mdat@8-12"}, nullptr},
        {box32(8, "skip") + box32(0, "last"), 0, 16, {"skip@8-8", "last@16-16"}, nullptr},
        {box32(8, "skip"), 8, 0, {}, nullptr},             // an inverted range lists nothing
        {box32(7, "tiny"), 0, 8, {}, "size"},             // smaller than its header
        {box32(16, "long", "1234"), 0, 12, {}, "size"},   // past its parent
        {large.substr(0, 12), 0, 20, {}, "large"},        // the 64-bit size cut off
        {box32(1, "wide") + std::string(7, '\0') + "\x0f", 0, 16, {}, "size"},
        {box32(8, "skip").substr(0, 6), 0, 8, {}, "header"},
    };
    for (const Row& row : rows) {
        bytesource::MemorySource source(row.data);
        Recorder r{source};
        std::vector<std::string> listed;
        std::string refusal;
        try {
            // The walk returns its boxes only when the whole range is read, so a refusal leaves
            // `listed` empty.
            for (const auto& b : bytesource::walk_boxes<int64_t>(row.start, row.end, r))
                listed.push_back(b.type + "@" + std::to_string(b.start) + "-" + std::to_string(b.end));
        } catch (const std::runtime_error& e) {
            refusal = e.what();
        }
        // An empty text stands for no refusal; the data's size is printed to tell which row
        // failed.
        EXPECT_EQ(refusal, row.refusal ? row.refusal : "") << row.data.size();
        if (!row.refusal) {
            EXPECT_EQ(listed, row.listed) << row.data.size();
        }
    }
}

TEST(BoxWalk, TheLookupCountsEveryBoxOfAType) {
    // The offsets are arbitrary, since the lookup reads only the types. The vector must outlive
    // the pointer the lookup returns into it.
    const std::vector<bytesource::Box<int64_t>> boxes = {{"trak", 1, 2}, {"mvhd", 2, 3}, {"trak", 3, 4}};
    const auto [trak, traks] = bytesource::boxes_of_type(boxes, "trak");
    EXPECT_EQ(traks, 2u);
    EXPECT_EQ(trak->start, 1);
    const auto [moov, moovs] = bytesource::boxes_of_type(boxes, "moov");
    EXPECT_EQ(moov, nullptr);
    EXPECT_EQ(moovs, 0u);
}

}  // namespace
