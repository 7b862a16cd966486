/*
 * Tests the MPEG-TS parser and the Annex B splitter, first on small streams built by hand and then
 * on files that ffmpeg writes. TsWriter assembles the packets, MemoryReader serves them in short
 * reads, and read_all drives one Transport to its end or first error. A Transport carries
 * continuity and timestamp state from packet to packet, so each stream gets a fresh one. Hand-made
 * streams need their tables before the video packets, since video seen earlier is skipped.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "video_support.h"
#include "video/transport.h"

namespace video {
namespace {

// Bytes from memory, in reads of at most `chunk` bytes.
class MemoryReader final : public ByteReader {
public:
    explicit MemoryReader(std::vector<uint8_t> b, size_t chunk = 1 << 20) : bytes_(std::move(b)), chunk_(chunk) {}
    IoResult<size_t> read_cancelled(uint8_t* buf, size_t len, const CancelCheck&) override {
        // Once all bytes are handed out n is 0, which tells the parser that the stream has ended.
        // The cancel check is not consulted.
        const size_t n = std::min({len, chunk_, bytes_.size() - pos_});
        std::memcpy(buf, bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t chunk_;
    size_t pos_ = 0;
};

// A tiny TS writer: PAT, PMT (an AAC entry before the video one), and one-packet video PES.
struct TsWriter {
    std::vector<uint8_t> out;
    // Builds one 188-byte packet: 4 header bytes and 184 of room. A shorter payload is pushed to
    // the end by an adaptation field, so 20 bytes of payload give af = 164. The continuity counter
    // cc must stay within 0 to 15, as it shares its byte with the control bits.
    void packet(uint16_t pid, bool start, uint8_t cc, std::vector<uint8_t> payload, bool random_access = false) {
        uint8_t p[188];
        std::memset(p, 0xFF, sizeof p);
        p[0] = 0x47;
        p[1] = static_cast<uint8_t>((start ? 0x40 : 0) | (pid >> 8));
        p[2] = pid & 0xFF;
        const size_t room = 184;
        size_t af = payload.size() < room ? room - payload.size() : 0;
        // The random access flag sits in the field's second byte, so the field needs at least two:
        // length and flags. A payload of more than 182 bytes is then cut by the copy below.
        if (random_access && af < 2) af = 2;
        if (af) {
            p[3] = 0x30 | cc;
            // The length byte does not count itself. With af = 1 it is 0 and no flags byte
            // follows.
            p[4] = static_cast<uint8_t>(af - 1);
            if (af > 1) p[5] = random_access ? 0x40 : 0;
        } else {
            p[3] = 0x10 | cc;
        }
        std::memcpy(p + 4 + af, payload.data(), std::min(payload.size(), room - af));
        out.insert(out.end(), p, p + 188);
    }
    // The 13 and 23 are section lengths and count the bytes behind them, so adding an entry means
    // changing them. Video is on PID 0x100, the one the tests use.
    void tables() {
        packet(0, true, 0, {0, 0, 0xB0, 13, 0, 1, 0xC1, 0, 0, 0, 1, 0xF0, 0x00, 0, 0, 0, 0});
        packet(0x1000, true, 0, {0, 2, 0xB0, 23, 0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0, 0x0F, 0xE1, 0x01, 0xF0, 0,
                                 0x1B, 0xE1, 0x00, 0xF0, 0, 0, 0, 0, 0});
    }
    // Spreads a 33-bit timestamp over five bytes as 3, 15 and 15 bits, each group followed by a
    // marker bit of 1. With prefix 2, t = 3000 becomes 21 00 01 17 71 in hex.
    static void ts5(std::vector<uint8_t>& v, uint8_t prefix, int64_t t) {
        v.push_back(static_cast<uint8_t>(prefix << 4 | ((t >> 29) & 0x0E) | 1));
        v.push_back(static_cast<uint8_t>(t >> 22));
        v.push_back(static_cast<uint8_t>(((t >> 14) & 0xFE) | 1));
        v.push_back(static_cast<uint8_t>(t >> 7));
        v.push_back(static_cast<uint8_t>((t << 1) | 1));
    }
    // Bytes 4 and 5 hold the packet length; 0 leaves it open, so the PES runs until the next start
    // or the end of the stream. Byte 8 is the length of the timestamps, 5 or 10. With a PTS only,
    // the header is 14 bytes and the data starts at index 14.
    static std::vector<uint8_t> pes(int64_t pts, std::optional<int64_t> dts) {
        std::vector<uint8_t> v{0, 0, 1, 0xE0, 0, 0, 0x80, static_cast<uint8_t>(dts ? 0xC0 : 0x80),
                               static_cast<uint8_t>(dts ? 10 : 5)};
        ts5(v, dts ? 3 : 2, pts);
        if (dts) ts5(v, 1, *dts);
        for (uint8_t b : {0, 0, 0, 1, 0x65, 0xAA}) v.push_back(b);
        return v;
    }
};

// Returns what was read before the end or the first error. The error text is written only on
// failure, so a string reused across calls keeps its older text.
std::vector<Pes> read_all(Transport& t, std::vector<uint8_t> bytes, std::string* error = nullptr) {
    MemoryReader r(std::move(bytes), 100);  // reads that split packets
    std::vector<Pes> out;
    for (;;) {
        auto p = t.next(r, never_cancel);
        if (!p) {
            if (error) *error = p.error().text;
            return out;
        }
        if (!*p) return out;
        out.push_back(std::move(**p));
    }
}

TEST(Transport, ContinuityDuplicatesAndTables) {
    TsWriter w;
    w.packet(0x100, true, 0, TsWriter::pes(1, std::nullopt));  // before any table: skipped
    w.tables();
    w.packet(0x100, true, 3, TsWriter::pes(3000, 0), true);
    // Same counter as the packet before, so it is dropped as a repeat: four video packets after
    // the tables give three PES.
    w.packet(0x100, true, 3, TsWriter::pes(3000, 0), true);  // duplicate
    w.packet(0x100, true, 4, TsWriter::pes(6000, 3000));
    w.packet(0x100, true, 5, TsWriter::pes(9000, std::nullopt));
    Transport t;
    std::string err;
    auto pes = read_all(t, w.out, &err);
    EXPECT_EQ(err, "");
    ASSERT_EQ(pes.size(), 3u);
    EXPECT_EQ(pes[0].pts, 3000);
    EXPECT_EQ(pes[0].dts, 0);
    EXPECT_TRUE(pes[0].random_access);
    EXPECT_EQ(pes[0].stream_type, 0x1B);
    EXPECT_FALSE(pes[1].random_access);
    EXPECT_EQ(pes[2].dts, 9000);  // no DTS: equals the PTS
    EXPECT_EQ(std::vector<uint8_t>(pes[2].data.begin(), pes[2].data.begin() + 6),
              (std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0xAA}));

    TsWriter lost;
    lost.tables();
    lost.packet(0x100, true, 3, TsWriter::pes(0, std::nullopt));
    // The counter jumps from 3 to 5, so packet 4 was lost and reading stops with an error. Going
    // from 15 to 0, as in the next stream, is the normal step.
    lost.packet(0x100, true, 5, TsWriter::pes(1, std::nullopt));
    Transport t2;
    read_all(t2, lost.out, &err);
    EXPECT_EQ(err, "pacchetto video MPEG-TS perso");

    TsWriter wrap;
    wrap.tables();
    wrap.packet(0x100, true, 15, TsWriter::pes(0, std::nullopt));
    wrap.packet(0x100, true, 0, TsWriter::pes(500, std::nullopt));
    // The argument is the time from which unwrapping starts. It lies 592 ticks below 2^33 =
    // 8589934592, so the raw 500 is taken as 8589934592 + 500 = 8589935092.
    Transport t3(8589934000);
    pes = read_all(t3, wrap.out, &err);
    ASSERT_EQ(pes.size(), 2u);
    EXPECT_EQ(pes[1].dts, 8589935092);  // one wrap forward

    Transport t4;
    TsWriter neg;
    neg.tables();
    // Without a starting time, a first value in the upper half of the 33-bit range counts as lying
    // before zero: 2^32 + 1 becomes -4294967295.
    neg.packet(0x100, true, 0, TsWriter::pes((int64_t{1} << 32) + 1, std::nullopt));
    pes = read_all(t4, neg.out);
    ASSERT_EQ(pes.size(), 1u);
    EXPECT_EQ(pes[0].dts, (int64_t{1} << 32) + 1 - (int64_t{1} << 33));
}

TEST(Transport, HeaderErrors) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    };
    std::vector<Case> cases;
    cases.push_back({std::vector<uint8_t>(100, 0x47), "pacchetto MPEG-TS troncato"});
    // One packet is damaged in steps, and each push_back copies its current state. With the sync
    // byte set, the control bits are still 0 and are refused next; then 0x20 announces an
    // adaptation field whose length of 184 exceeds the 183 bytes left.
    std::vector<uint8_t> bad(188, 0);
    cases.push_back({bad, "intestazione MPEG-TS non valida"});
    bad[0] = 0x47;
    cases.push_back({bad, "adaptation control non valido"});
    bad[3] = 0x20;
    bad[4] = 184;
    cases.push_back({bad, "adaptation field oltre il pacchetto"});
    TsWriter noStart;
    noStart.tables();
    noStart.packet(0x100, false, 0, {1, 2, 3});
    cases.push_back({noStart.out, "PES senza inizio"});
    TsWriter noPts;
    noPts.tables();
    noPts.packet(0x100, true, 0, {0, 0, 1, 0xE0, 0, 0, 0x80, 0x00, 0, 0, 0, 0, 0, 0});
    cases.push_back({noPts.out, "PES senza PTS o troncato"});
    TsWriter shortDts;
    shortDts.tables();
    auto p = TsWriter::pes(0, 0);
    // The flags still announce both PTS and DTS, which take 10 bytes, but the header now claims
    // only 5.
    p[8] = 5;
    shortDts.packet(0x100, true, 0, p);
    cases.push_back({shortDts.out, "PES senza PTS o troncato"});
    TsWriter marker;
    marker.tables();
    p = TsWriter::pes(0, std::nullopt);
    // Clears the marker bit in the last byte of the PTS.
    p[13] &= 0xFE;
    marker.packet(0x100, true, 0, p);
    cases.push_back({marker.out, "timestamp PES non valido"});
    TsWriter incomplete;
    incomplete.tables();
    p = TsWriter::pes(0, std::nullopt);
    p[4] = 0x10;  // 4096 bytes announced
    incomplete.packet(0x100, true, 0, p);
    cases.push_back({incomplete.out, "PES video incompleto"});
    for (const auto& c : cases) {
        Transport t;
        std::string err;
        read_all(t, c.bytes, &err);
        EXPECT_EQ(err, c.text);
    }
}

TEST(AnnexB, Splits) {
    const std::vector<uint8_t> two{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB};
    auto nals = annex_b(two);
    ASSERT_TRUE(nals);
    ASSERT_EQ(nals->size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>((*nals)[0].begin(), (*nals)[0].end()), (std::vector<uint8_t>{0x67, 0xAA}));
    // The second start code fills bytes 6 to 9, so its NAL begins at 10. The slices point into the
    // input, which must therefore outlive them.
    EXPECT_EQ((*nals)[1].data(), two.data() + 10);  // slices of the input
    // A start code followed only by zeros holds no NAL, which is a different error from having no
    // start code at all.
    EXPECT_EQ(annex_b(std::vector<uint8_t>{0, 0, 1, 0, 0}).error().text, "Annex B senza NAL");
    EXPECT_EQ(annex_b(std::vector<uint8_t>{0, 0, 2, 7}).error().text, "Annex B senza start code");
    EXPECT_EQ(annex_b(std::vector<uint8_t>{0, 0}).error().text, "Annex B senza start code");
}

// The remux of real clips read by the parser gives ffprobe's packet times and key flags.
TEST(Transport, MatchesFfprobeOnRemuxes) {
    test::TempDir dir;
    const std::string src = "testsrc2=size=160x120:rate=25:duration=2";
    const test::ClipRecipe clips[] = {
        {"a.mp4", {"-c:v", "libx264", "-g", "25", "-bf", "2"}},
        {"b.mkv", {"-c:v", "libx264", "-g", "12", "-bf", "2"}},
        {"c.mxf", {"-c:v", "libx264", "-profile:v", "main", "-bf", "0", "-g", "10"}},
        // Written as TS straight away, near the 33-bit wrap, and read from the file as it is.
        {"d.ts", {"-c:v", "libx264", "-g", "12", "-bf", "2", "-output_ts_offset", "95440"}},
    };
    for (const auto& c : clips) {
        test::make_clip(src, c, dir.path());
        const bool direct = c.name.ends_with(".ts");
        const auto ts = direct ? dir / c.name : dir / (c.name + ".ts");
        if (!direct) {
            // Copies the video stream without re-encoding and keeps its timestamps. ffprobe then
            // reads the same TS file as the parser, so both sides describe the same packets.
            ASSERT_EQ(engine::test::run({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-copyts",
                                     "-start_at_zero", "-ss", "0.000000000", "-noaccurate_seek", "-i",
                                     (dir / c.name).string(), "-map", "0:v:0", "-an", "-c:v", "copy", "-bsf:v",
                                     "h264_mp4toannexb", "-avoid_negative_ts", "disabled", "-mpegts_copyts", "1",
                                     "-muxdelay", "0", "-muxpreload", "0", "-f", "mpegts", "pipe:1"},
                                    ts),
                  0);
        }
        const auto probe = dir / (c.name + ".txt");
        ASSERT_EQ(engine::test::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "packet=pts,dts,flags", "-of", "csv=p=0", ts.string()},
                                    probe),
                  0);
        std::string ours;
        // The remuxes start near zero and get 0 as the starting time. The direct file gets none,
        // so its high first value is unwrapped as in the negative case above.
        Transport t = direct ? Transport() : Transport(0);
        std::string text = engine::test::read_file(ts);
        for (const Pes& p : read_all(t, std::vector<uint8_t>(text.begin(), text.end())))
            ours += std::to_string(p.pts) + "," + std::to_string(p.dts) + "," + (p.random_access ? "K" : "_");
        std::string theirs;
        std::istringstream in(engine::test::read_file(probe));
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            const size_t c1 = line.find(','), c2 = line.find(',', c1 + 1);
            // Keeps "pts,dts," and reduces ffprobe's flags to their first character, K or not.
            // Both texts then have the same form, and one comparison covers times, key flags,
            // order and number of packets.
            theirs += line.substr(0, c2 + 1) + (line[c2 + 1] == 'K' ? "K" : "_");
        }
        EXPECT_EQ(ours, theirs) << c.name;
    }
}

}  // namespace
}  // namespace video
