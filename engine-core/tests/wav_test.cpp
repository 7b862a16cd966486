/*
 * Builds WAV files in a temporary folder, reads them back through WavInfo and compares headers and
 * samples with expected values. Small byte builders assemble crafted files, sox and ffmpeg write
 * real ones, and both kinds sit behind one table of fixtures that two tests share. The first
 * checks the header text of each fixture; the second decodes the playable ones written by the
 * tools and compares them bit for bit with the output of pcm_reference.py. The Decode tests feed
 * byte buffers straight to the sample decoders. A fixture's file has to be made before it is
 * opened.
 */
#include "engine/pcm/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "engine/pcm.h"
#include "support.h"

namespace engine::pcm {
namespace {

using test::TempDir;

// Owns the descriptor for one scope. A failed open leaves -1 in fd, which the destructor skips and
// which from_file turns into an error text.
struct Fd {
    int fd;
    explicit Fd(const std::filesystem::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Low byte first whatever the host's order. The braces build a string of exactly two chars, so a
// zero byte is kept instead of ending the string.
std::string le16(uint16_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8)};
}
std::string le32(uint32_t v) {
    return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16));
}

// One chunk with its pad byte; `size` overrides the size field.
std::string chunk(std::string_view id, std::string_view payload, std::optional<uint32_t> size = {}) {
    // A size that disagrees with the payload is how the table fakes placeholder and oversized
    // chunks.
    std::string c =
        std::string(id) + le32(size.value_or(static_cast<uint32_t>(payload.size()))) + std::string(payload);
    // The pad follows the real payload length, not the overridden size: "abc" gives 8 + 3 + 1 = 12
    // bytes, which is why odd_chunk.wav expects its samples at 12 + 12 + 24 + 8 = 56.
    if (payload.size() % 2) c += '\0';
    return c;
}

// The 16-byte PCM form of the chunk. The values are not checked, so the table can ask for
// impossible headers such as 0 channels.
std::string fmt_payload(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    // Bytes per frame, in integer arithmetic: 2 channels of 24 bits give 6, while 1 channel of 12
    // bits gives 1.
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}

// WAVE_FORMAT_EXTENSIBLE: cbSize 22, valid bits, channel mask, then the sub-format GUID.
std::string extensible(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t sub_format) {
    // 16 + 2 + 2 + 4 + 2 + 14 = 40 bytes. The explicit length 14 is needed because the literal
    // starts with a zero byte and would otherwise come out empty.
    return fmt_payload(0xFFFE, channels, rate, bits) + le16(22) + le16(bits) + le32(0) + le16(sub_format) +
           std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
}

// The RIFF size counts the four bytes of "WAVE" and the body, but not the eight bytes before them.
std::string riff(std::string_view body) {
    return "RIFF" + le32(static_cast<uint32_t>(4 + body.size())) + "WAVE" + std::string(body);
}

// `n` empty JUNK chunks.
std::string junk(size_t n) {
    // Each chunk is a bare 8-byte header, so 4094 of them move the samples of junk_4094.wav to 12
    // + 4094 * 8 + 24 + 8 = 32796.
    std::string s;
    for (size_t i = 0; i < n; ++i) s += chunk("JUNK", "");
    return s;
}

// Samples climb in steps of 977 modulo 65536. As 977 is odd, no value repeats within 65536
// samples, so a read that starts at the wrong offset gives different numbers.
std::string pcm16(size_t frames, size_t channels) {
    std::string s;
    for (size_t i = 0; i < frames * channels; ++i) s += le16(static_cast<uint16_t>(i * 977));
    return s;
}

// The header as a line: the fields, then the playability verdict; or the error text.
std::string describe(const std::filesystem::path& p, std::string_view name) {
    // The file is opened here and the name passed apart, because the error texts carry the bare
    // name and not the temporary path.
    Fd f(p);
    const auto info = WavInfo::from_file(f.fd, name);
    if (!info) return info.error().text();
    // An engaged verdict is the reason for refusal; an empty one means the file can be played.
    const auto verdict = info->playable();
    return fmt::format("{} Hz, {} ch, {} bit {}, {} frames at {}: {}", info->sample_rate, info->channels,
                       info->bits, info->is_float ? "float" : "int", info->frames, info->data_offset,
                       verdict ? *verdict : "playable");
}

// One row of the table: make writes the file at the path it is given, and expected is the line
// describe should return. The name is also the file name, and its prefix decides whether the
// decode test compares it with the reference.
struct Fixture {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string expected;
};

// The lambda keeps its own copy of the bytes, since it runs long after the argument is gone.
std::function<void(const std::filesystem::path&)> bytes(std::string b) {
    return [b](const std::filesystem::path& p) { test::write_file(p, b); };
}

// Returns a function that has sox write 0.1 s of a 440 Hz sine, which is 4800 frames at 48000 Hz
// and 4410 at 44100.
std::function<void(const std::filesystem::path&)> sox(std::vector<std::string> options) {
    return [options](const std::filesystem::path& p) {
        // -D turns dithering off, so that repeated runs give the same samples.
        std::vector<std::string> argv = {"sox", "-D", "-n", "-r", "48000", "-c", "2", "-b", "16"};
        // The options come after the defaults and before the output path, so a second -b, -c or -r
        // replaces the default: {"-b", "24"} yields a 24-bit file.
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {p.string(), "synth", "0.1", "sine", "440"});
        // ASSERT needs a function returning void, and a failure leaves this lambda only: the
        // calling test goes on and then fails on the file as well.
        ASSERT_EQ(test::run(argv), 0) << p;
    };
}

// The same tone from ffmpeg's lavfi source, which is mono unless the options ask for more with
// -ac.
std::function<void(const std::filesystem::path&)> ffmpeg(std::vector<std::string> options,
                                                         bool to_pipe = false) {
    return [options, to_pipe](const std::filesystem::path& p) {
        std::vector<std::string> argv = {"ffmpeg", "-v",    "error", "-y",
                                         "-f",     "lavfi", "-i",    "sine=f=440:r=48000:d=0.1"};
        argv.insert(argv.end(), options.begin(), options.end());
        if (to_pipe) {
            // A pipe cannot be rewound, so ffmpeg has no way to go back and fill in the sizes once
            // the length is known. The reader still has to arrive at 4800 frames.
            argv.insert(argv.end(), {"-f", "wav", "pipe:1"});
            ASSERT_EQ(test::run(argv, p), 0) << p;
        } else {
            // The output path goes last because ffmpeg applies options to the file that follows
            // them.
            argv.push_back(p.string());
            ASSERT_EQ(test::run(argv), 0) << p;
        }
    };
}

// Builds the table afresh on each call and writes nothing until make is called. Error rows expect
// the file name in front of the message, so renaming such a fixture means changing its text too.
std::vector<Fixture> fixtures() {
    // 8 + 16 = 24 bytes. With the 12-byte RIFF header before it and an 8-byte data header after
    // it, samples start at 44, the offset most crafted rows expect.
    const std::string fmt16 = chunk("fmt ", fmt_payload(1, 2, 48000, 16));
    // 10 stereo frames of 4 bytes, 40 in all. Under another format the same bytes count
    // differently: s64.wav has 16-byte frames and so expects 2. Placed first, as in
    // data_first.wav, the samples start at 12 + 8 = 20.
    const std::string data10 = chunk("data", pcm16(10, 2));
    return {
        // Written by sox and ffmpeg.
        {"sox_s16.wav", sox({}), "48000 Hz, 2 ch, 16 bit int, 4800 frames at 44: playable"},
        {"sox_s24_ext.wav", sox({"-b", "24"}), "48000 Hz, 2 ch, 24 bit int, 4800 frames at 80: playable"},
        {"sox_s24_pcm.wav", sox({"-b", "24", "-t", "wavpcm"}),
         "48000 Hz, 2 ch, 24 bit int, 4800 frames at 44: playable"},
        {"sox_s32.wav", sox({"-b", "32"}), "48000 Hz, 2 ch, 32 bit int, 4800 frames at 80: playable"},
        {"sox_f32.wav", sox({"-e", "floating-point", "-b", "32"}),
         "48000 Hz, 2 ch, 32 bit float, 4800 frames at 58: playable"},
        {"sox_f64.wav", sox({"-e", "floating-point", "-b", "64"}),
         "48000 Hz, 2 ch, 64 bit float, 4800 frames at 58: playable"},
        {"sox_6ch.wav", sox({"-c", "6"}), "48000 Hz, 6 ch, 16 bit int, 4800 frames at 80: playable"},
        {"sox_mono.wav", sox({"-c", "1"}), "48000 Hz, 1 ch, 16 bit int, 4800 frames at 44: playable"},
        {"sox_44k.wav", sox({"-r", "44100"}),
         "44100 Hz, 2 ch, 16 bit int, 4410 frames at 44: 44100 Hz invece di 48000"},
        {"sox_9ch.wav", sox({"-c", "9"}),
         "48000 Hz, 9 ch, 16 bit int, 4800 frames at 80: 9 canali (ammessi 1..=8)"},
        {"sox_u8.wav", sox({"-b", "8"}),
         "48000 Hz, 2 ch, 8 bit int, 4800 frames at 44: 8 bit interi non decodificabili"},
        {"ff_s24.wav", ffmpeg({"-c:a", "pcm_s24le"}),
         "48000 Hz, 1 ch, 24 bit int, 4800 frames at 102: playable"},
        {"ff_s24_bitexact.wav",
         ffmpeg({"-c:a", "pcm_s24le", "-fflags", "+bitexact", "-flags:a", "+bitexact"}),
         "48000 Hz, 1 ch, 24 bit int, 4800 frames at 68: playable"},
        {"ff_f64.wav", ffmpeg({"-c:a", "pcm_f64le"}),
         "48000 Hz, 1 ch, 64 bit float, 4800 frames at 114: playable"},
        {"ff_s32_3ch.wav", ffmpeg({"-c:a", "pcm_s32le", "-ac", "3"}),
         "48000 Hz, 3 ch, 32 bit int, 4800 frames at 102: playable"},
        {"ff_f32.wav", ffmpeg({"-c:a", "pcm_f32le", "-ac", "2"}),
         "48000 Hz, 2 ch, 32 bit float, 4800 frames at 114: playable"},
        {"ff_pipe.wav", ffmpeg({"-c:a", "pcm_s16le"}, true),
         "48000 Hz, 1 ch, 16 bit int, 4800 frames at 78: playable"},
        {"ff_rf64.wav", ffmpeg({"-c:a", "pcm_s16le", "-rf64", "always"}), "ff_rf64.wav: non e' un RIFF/WAVE"},
        // Crafted.
        {"data_first.wav", bytes(riff(data10 + fmt16)),
         "48000 Hz, 2 ch, 16 bit int, 10 frames at 20: playable"},
        {"odd_chunk.wav", bytes(riff(chunk("junk", "abc") + fmt16 + data10)),
         "48000 Hz, 2 ch, 16 bit int, 10 frames at 56: playable"},
        {"later_fmt.wav",
         bytes(
             riff(fmt16 + chunk("fmt ", fmt_payload(1, 1, 48000, 24)) + chunk("data", std::string(30, 'x')))),
         "48000 Hz, 1 ch, 24 bit int, 10 frames at 68: playable"},
        {"ext_float.wav",
         bytes(riff(chunk("fmt ", extensible(2, 48000, 32, 3)) + chunk("data", std::string(80, '\0')))),
         "48000 Hz, 2 ch, 32 bit float, 10 frames at 68: playable"},
        {"ext_short.wav", bytes(riff(chunk("fmt ", extensible(2, 48000, 32, 3).substr(0, 18)) + data10)),
         "ext_short.wav: formato WAV 65534 non supportato"},
        {"tag2.wav", bytes(riff(chunk("fmt ", fmt_payload(2, 2, 48000, 16)) + data10)),
         "tag2.wav: formato WAV 2 non supportato"},
        {"bits12.wav", bytes(riff(chunk("fmt ", fmt_payload(1, 1, 48000, 12)) + data10)),
         "bits12.wav: header incoerente (1 canali, 12 bit)"},
        {"ch0.wav", bytes(riff(chunk("fmt ", fmt_payload(1, 0, 48000, 16)) + data10)),
         "ch0.wav: header incoerente (0 canali, 16 bit)"},
        {"f16.wav", bytes(riff(chunk("fmt ", fmt_payload(3, 2, 48000, 16)) + data10)),
         "48000 Hz, 2 ch, 16 bit float, 10 frames at 44: 16 bit float non decodificabili"},
        {"s64.wav", bytes(riff(chunk("fmt ", fmt_payload(1, 2, 48000, 64)) + data10)),
         "48000 Hz, 2 ch, 64 bit int, 2 frames at 44: 64 bit interi non decodificabili"},
        {"fmt14.wav", bytes(riff(chunk("fmt ", fmt_payload(1, 2, 48000, 16).substr(0, 14)) + data10)),
         "fmt14.wav: chunk fmt troncato"},
        {"fmt0.wav", bytes(riff(chunk("fmt ", "") + data10)), "fmt0.wav: chunk fmt troncato"},
        {"fmt_cut.wav", bytes(riff(chunk("fmt ", fmt_payload(1, 2, 48000, 16))).substr(0, 30)),
         "fmt_cut.wav: chunk fmt troncato"},
        {"no_data.wav", bytes(riff(fmt16 + chunk("LIST", "info"))), "no_data.wav: manca il chunk data"},
        {"no_fmt.wav", bytes(riff(data10)), "no_fmt.wav: manca il chunk fmt"},
        {"huge_chunk.wav", bytes(riff(chunk("junk", "ab", 0xFFFFFFFF) + fmt16 + data10)),
         "huge_chunk.wav: manca il chunk fmt"},
        // The header walk is bounded: 4096 chunks at most before both fmt and data are found.
        {"junk_4094.wav", bytes(riff(junk(4094) + fmt16 + data10)),
         "48000 Hz, 2 ch, 16 bit int, 10 frames at 32796: playable"},
        {"junk_4096.wav", bytes(riff(junk(4096) + fmt16 + data10)), "junk_4096.wav: manca il chunk fmt"},
        {"fmt_junk_4095.wav", bytes(riff(fmt16 + junk(4095) + data10)),
         "fmt_junk_4095.wav: manca il chunk data"},
        {"empty_data.wav", bytes(riff(fmt16 + chunk("data", ""))),
         "48000 Hz, 2 ch, 16 bit int, 0 frames at 44: 0 frame leggibili (data vuoto o file troncato)"},
        {"partial.wav", bytes(riff(fmt16 + chunk("data", pcm16(10, 2) + "xyz"))),
         "48000 Hz, 2 ch, 16 bit int, 10 frames at 44: playable"},
        {"placeholder.wav", bytes(riff(fmt16 + chunk("data", pcm16(10, 2), 0xFFFFFFFF))),
         "48000 Hz, 2 ch, 16 bit int, 10 frames at 44: playable"},
        {"cut_data.wav", bytes(riff(fmt16 + chunk("data", pcm16(10, 2))).substr(0, 44 + 15)),
         "48000 Hz, 2 ch, 16 bit int, 3 frames at 44: playable"},
        {"len11.wav", bytes("RIFF\0\0\0\0WAV"), "len11.wav: troppo corto per essere un WAV"},
        {"len12.wav", bytes(std::string("RIFF\0\0\0\0WAVE", 12)), "len12.wav: manca il chunk fmt"},
        {"len19.wav", bytes(std::string("RIFF\0\0\0\0WAVEfmt \x10\0\0", 19)),
         "len19.wav: manca il chunk fmt"},
        {"rifx.wav", bytes(std::string("RIFX\0\0\0\0WAVEfmt ", 16)), "rifx.wav: non e' un RIFF/WAVE"},
        {"avi.wav", bytes(std::string("RIFF\0\0\0\0AVI fmt ", 16)), "avi.wav: non e' un RIFF/WAVE"},
    };
}

TEST(WavInfo, HeadersOfWrittenAndCraftedFiles) {
    TempDir dir;
    for (const Fixture& f : fixtures()) {
        f.make(dir / f.name);
        // EXPECT rather than ASSERT, so one wrong header does not hide the rows after it.
        EXPECT_EQ(describe(dir / f.name, f.name), f.expected) << f.name;
    }
    // A bad descriptor has to surface as the system's own error text, not as a malformed header.
    EXPECT_EQ(WavInfo::from_file(-1, "gone.wav").error().text(), "gone.wav: Bad file descriptor");
    EXPECT_EQ(unreadable_header_text(WavError{"x.wav: chunk fmt troncato"}),
              "header illeggibile (x.wav: chunk fmt troncato)");
}

std::vector<float> floats_of(const std::string& bytes) {
    // The division drops a trailing group of fewer than 4 bytes. The copy by memcpy avoids reading
    // chars through a float pointer.
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// Every playable file that sox or ffmpeg wrote decodes to exactly what libsndfile gives,
// whatever the room per call.
TEST(WavInfo, ReadFramesMatchesReferenceDecode) {
    TempDir dir;
    // A fixed seed, so a failure comes back with the same samples.
    std::mt19937 rng(3);
    // A 24-bit file of three channels of random codes: 9-byte frames, 910 per chunk.
    std::string random24;
    for (int i = 0; i < 3 * 3001; ++i) {
        const uint32_t v = rng();
        // The low three bytes of each draw, least significant first, so any 24-bit code can occur.
        // 9003 samples make 3001 frames.
        random24 += std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16)};
    }
    std::vector<Fixture> all = fixtures();
    // The expected text stays empty because this test never compares header lines.
    all.push_back({"random24.wav",
                   bytes(riff(chunk("fmt ", fmt_payload(1, 3, 48000, 24)) + chunk("data", random24))), ""});
    size_t checked = 0;
    for (const Fixture& f : all) {
        const auto path = dir / f.name;
        // Crafted files are written too, although the filter below skips them: the second half of
        // the test opens four of them by name.
        f.make(path);
        Fd fd(path);
        const auto info = WavInfo::from_file(fd.fd, f.name);
        // playable() returns a reason when it refuses, so a true value here means the file is left
        // out.
        if (!info || info->playable() ||
            !(f.name.starts_with("sox_") || f.name.starts_with("ff_") || f.name.starts_with("random")))
            continue;
        ASSERT_EQ(test::run({test::python(), test::script("pcm_reference.py").string(), "wav", path.string(),
                             (dir / "ref.f32").string()}),
                  0)
            << f.name;
        const std::vector<float> ref = floats_of(test::read_file(dir / "ref.f32"));
        // The comparison below reads ref.size() floats from both buffers and relies on this
        // equality.
        ASSERT_EQ(ref.size(), info->frames * info->channels) << f.name;
        // Rooms of one frame, of a few, of exactly one internal chunk for 9-byte frames, of more
        // than that, and of more than any of these files holds.
        for (const size_t room_frames : {size_t{1}, size_t{7}, size_t{910}, size_t{4096}, size_t{100000}}) {
            // The extra room_frames keep the last call inside the buffer, since it offers full
            // room even when one frame is left. The -9.0 filler lies outside the range of decoded
            // integer samples and so shows stray writes.
            std::vector<float> got(info->frames * info->channels + room_frames * info->channels, -9.0f);
            uint64_t at = 0;
            while (at < info->frames) {
                const size_t n = info->read_frames(fd.fd, at, got.data() + at * info->channels,
                                                   room_frames * info->channels);
                // Without progress the loop would never end, hence ASSERT.
                ASSERT_GT(n, 0u) << f.name << " at " << at;
                ASSERT_LE(n, room_frames);
                at += n;
            }
            EXPECT_EQ(at, info->frames);
            // Compares bits rather than values, so even 0.0 against -0.0 would count as a
            // difference.
            EXPECT_EQ(std::memcmp(got.data(), ref.data(), ref.size() * 4), 0)
                << f.name << " room " << room_frames;
            EXPECT_EQ(got[ref.size()], -9.0f) << "wrote past the frames";
        }
        ++checked;
    }
    // 8 from sox, 6 from ffmpeg and random24.wav. The count stops the filter from silently
    // skipping files; a new playable fixture with one of the prefixes has to raise it.
    EXPECT_EQ(checked, 15u);

    // Crafted layouts that libsndfile does not read: the same ten frames wherever the data sits.
    const std::string raw = pcm16(10, 2);
    std::vector<float> expected(20);
    // The expected samples come from decoding the payload directly, without any header.
    ASSERT_EQ(decode_s16le({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()}, 2, expected), 10u);
    for (const char* name : {"data_first.wav", "odd_chunk.wav", "partial.wav", "placeholder.wav"}) {
        Fd crafted(dir / name);
        const auto header = WavInfo::from_file(crafted.fd, name);
        ASSERT_TRUE(header) << name;
        // Room for 20 frames, twice what the files hold, so the 10 returned comes from the file
        // and not from the buffer.
        std::vector<float> got(40);
        EXPECT_EQ(header->read_frames(crafted.fd, 0, got.data(), got.size()), 10u) << name;
        // Drops the unused half, since comparing vectors also compares their lengths.
        got.resize(20);
        EXPECT_EQ(got, expected) << name;
    }

    // Edges of the range and of the room.
    Fd fd(dir / "random24.wav");
    const WavInfo info = *WavInfo::from_file(fd.fd, "random24.wav");
    float out[64];
    // The room is counted in floats: 64 would take 21 frames of three channels, but only frames
    // 2999 and 3000 remain.
    EXPECT_EQ(info.read_frames(fd.fd, 2999, out, 64), 2u);
    EXPECT_EQ(info.read_frames(fd.fd, 3001, out, 64), 0u);
    // A start this large would wrap around if it were turned into a byte offset before the range
    // check.
    EXPECT_EQ(info.read_frames(fd.fd, UINT64_MAX, out, 64), 0u);
    EXPECT_EQ(info.read_frames(fd.fd, 0, out, 2), 0u);  // less room than one frame
    // 5 floats hold one whole frame of 3; the other two are not used.
    EXPECT_EQ(info.read_frames(fd.fd, 0, out, 5), 1u);
    WavInfo truncated = info;
    truncated.frames += 100;  // the file ends before the header says
    std::vector<float> big(3 * 4000);
    // The header now claims 3101 frames and the room is 4000, yet the file ends after 3001, so
    // 3001 - 2500 = 501. The pad byte behind the odd-sized data is too short to count as a frame.
    EXPECT_EQ(truncated.read_frames(fd.fd, 2500, big.data(), big.size()), 501u);
    WavInfo refused = info;
    refused.bits = 8;
    // Sizes without a decoder give 0 frames even when the caller never asked playable().
    EXPECT_EQ(refused.read_frames(fd.fd, 0, big.data(), big.size()), 0u);
    refused.bits = 8200;  // a frame larger than the read buffer
    EXPECT_EQ(refused.read_frames(fd.fd, 0, big.data(), big.size()), 0u);
}

// NaN and infinite samples of float files (and doubles beyond the single range) are read as
// silence and counted; finite samples pass unchanged.
TEST(WavInfo, NonFiniteFloatSamplesReadAsSilence) {
    TempDir dir;
    const double inf = std::numeric_limits<double>::infinity();
    // Four stereo frames holding 1, 1, 2 and 0 samples that must be silenced. 1e300 is finite as a
    // double but too large for a single.
    const std::vector<double> values = {0.5, std::nan(""), inf, -0.25, -inf, 1e300, 1e-3, 0.0};
    for (const uint16_t bits : {uint16_t{32}, uint16_t{64}}) {
        std::string data;
        for (const double v : values) {
            if (bits == 32) {
                const float f = static_cast<float>(v);
                data += std::string(reinterpret_cast<const char*>(&f), 4);
            } else {
                data += std::string(reinterpret_cast<const char*>(&v), 8);
            }
        }
        const auto path = dir / fmt::format("f{}.wav", bits);
        test::write_file(path, riff(chunk("fmt ", fmt_payload(3, 2, 48000, bits)) + chunk("data", data)));
        Fd fd(path);
        const auto info = WavInfo::from_file(fd.fd, path.string());
        ASSERT_TRUE(info);
        // An empty verdict: bad samples do not make a file unplayable, because the verdict comes
        // from the header.
        EXPECT_FALSE(info->playable());
        for (const size_t room : {size_t{2}, size_t{8}}) {  // one frame per call, and all at once
            std::vector<float> got(values.size(), -9.0f);
            // Declared outside the read loop, because read_frames adds to it. At one frame per
            // call the last frame contributes 0, so a counter that was overwritten would end at 0
            // instead of 4.
            uint64_t nonfinite = 0;
            for (uint64_t at = 0; at < info->frames;) {
                const size_t n = info->read_frames(fd.fd, at, got.data() + at * 2, room, &nonfinite);
                ASSERT_GT(n, 0u);
                at += n;
            }
            // The extra parentheses keep the macro from splitting its arguments at the commas
            // inside the braces.
            EXPECT_EQ(got, (std::vector<float>{0.5f, 0, 0, -0.25f, 0, 0, 1e-3f, 0})) << bits;
            EXPECT_EQ(nonfinite, 4u) << bits;
        }
    }
}

TEST(Decode, IntegerCodesExhaustively) {
    // Every 16-bit code, and every 24-bit code, against the per-sample formula.
    std::vector<uint8_t> bytes(2 << 16);
    std::vector<float> out(1 << 16);
    for (uint32_t c = 0; c < (1u << 16); ++c) {
        bytes[2 * c] = static_cast<uint8_t>(c);
        bytes[2 * c + 1] = static_cast<uint8_t>(c >> 8);
    }
    ASSERT_EQ(decode_s16le(bytes, 1, out), 1u << 16);
    for (uint32_t c = 0; c < (1u << 16); ++c) {
        // The cast to int16_t makes codes from 0x8000 up negative. Dividing by 32768 is exact, so
        // equality is the right test.
        ASSERT_EQ(out[c], static_cast<float>(static_cast<double>(static_cast<int16_t>(c)) / 32768.0)) << c;
    }
    EXPECT_EQ(out[0x8000], -1.0f);
    bytes.assign(3 << 16, 0);
    // One pass per top byte reuses a buffer of 65536 samples instead of holding all 2^24 codes at
    // once.
    for (uint32_t hi = 0; hi < 256; ++hi) {
        for (uint32_t c = 0; c < (1u << 16); ++c) {
            bytes[3 * c] = static_cast<uint8_t>(c);
            bytes[3 * c + 1] = static_cast<uint8_t>(c >> 8);
            bytes[3 * c + 2] = static_cast<uint8_t>(hi);
        }
        // Read as two channels, 65536 samples make 32768 frames, which also covers interleaved
        // output.
        ASSERT_EQ(decode_s24le(bytes, 2, out), 1u << 15);
        for (uint32_t c = 0; c < (1u << 16); ++c) {
            // Moves the 24-bit sign to bit 31 and lets the signed shift spread it back down:
            // 0x800000 becomes -8388608, which is -1.0 after the division.
            const int32_t v = static_cast<int32_t>((hi << 16 | c) << 8) >> 8;
            ASSERT_EQ(out[c], static_cast<float>(static_cast<double>(v) / 8388608.0)) << (hi << 16 | c);
        }
        if (hi == 0x80) {
            EXPECT_EQ(out[0], -1.0f);
        }
        if (hi == 0x7F) {
            // The largest code is 8388607 / 8388608, which a single holds exactly, so full scale
            // stays just below 1.0.
            EXPECT_EQ(out[0xFFFF], 1.0f - std::ldexp(1.0f, -23));
        }
    }
    const uint8_t s32[] = {0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0, 0, 0};
    float three[3];
    // Twelve bytes read as three channels give one frame holding both extremes and the smallest
    // positive step.
    ASSERT_EQ(decode_s32le(s32, 3, three), 1u);
    EXPECT_EQ(three[0], -1.0f);
    EXPECT_EQ(three[1], 1.0f);  // 2^31 - 1 rounds up to 2^31
    EXPECT_EQ(three[2], std::ldexp(1.0f, -31));
}

TEST(Decode, FramesFollowBytesRoomAndChannels) {
    const std::vector<uint8_t> bytes(64);
    std::vector<float> out(64);
    // Zero channels must give no frames rather than a division by zero.
    EXPECT_EQ(decode_f64le(bytes, 0, out), 0u);
    EXPECT_EQ(decode_f64le(bytes, 2, out), 4u);               // 64 bytes: 4 stereo frames
    EXPECT_EQ(decode_f64le({bytes.data(), 63}, 2, out), 3u);  // partial frame dropped
    EXPECT_EQ(decode_f64le(bytes, 2, {out.data(), 5}), 2u);   // room for 2 frames
    // A frame takes 9 bytes, so the other 8 are dropped.
    EXPECT_EQ(decode_s24le({bytes.data(), 17}, 3, out), 1u);
    // 63 / 12 = 5 whole frames, with 3 bytes left over.
    EXPECT_EQ(decode_f32le({bytes.data(), 63}, 3, out), 5u);
}

// Narrowing 64-bit floats to singles agrees with numpy, special values included.
TEST(Decode, F64NarrowingMatchesNumpy) {
    // Chosen around the places where rounding changes: ties between neighbouring singles, the
    // smallest subnormals, and the edge beyond which a single becomes infinity. For instance, 1 +
    // 2^-24 lies halfway and goes to the even neighbour 1.0, while 1.5 * 2^-150 rounds up to
    // 2^-149.
    std::vector<double> v = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             0.1,
                             1.0 + std::ldexp(1.0, -24),
                             1.0 + 3 * std::ldexp(1.0, -24),
                             1.0 + std::ldexp(1.0, -24) + std::ldexp(1.0, -60),
                             std::ldexp(1.0, -149),
                             std::ldexp(1.0, -150),
                             std::ldexp(1.5, -150),
                             std::ldexp(1.0, -1074),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             3.4028235677973366e38,
                             3.4028235677973368e38,
                             1e300,
                             -1e300,
                             std::numeric_limits<double>::quiet_NaN()};
    std::mt19937_64 rng(11);
    // Random bit patterns rather than random numbers, so exponents of every size turn up, and NaN
    // can too.
    for (int i = 0; i < 4000; ++i) v.push_back(std::bit_cast<double>(rng()));
    std::string bytes(v.size() * 8, '\0');
    std::memcpy(bytes.data(), v.data(), bytes.size());
    TempDir dir;
    test::write_file(dir / "in.f64", bytes);
    ASSERT_EQ(test::run({test::python(), test::script("pcm_reference.py").string(), "f64le",
                         (dir / "in.f64").string(), (dir / "ref.f32").string()}),
              0);
    const std::vector<float> ref = floats_of(test::read_file(dir / "ref.f32"));
    std::vector<float> got(v.size());
    // Called directly, the decoder keeps NaN and infinity as they are; turning them into silence
    // is seen only through read_frames.
    ASSERT_EQ(decode_f64le({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, 1, got), v.size());
    ASSERT_EQ(ref.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        // NaN has many encodings and equals nothing, itself included, so only its being NaN is
        // compared.
        if (std::isnan(ref[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << i;
        } else {
            // Comparing bits tells -0.0 from 0.0, which == would not.
            EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(ref[i])) << v[i];
        }
    }
}

// Raw clip files written by ffmpeg, 1 to 8 channels, with a partial last frame.
TEST(Decode, RawFilesMatchReferenceDecode) {
    TempDir dir;
    // The same word names ffmpeg's output format, the script's mode and the file's extension, and
    // picks the decoder below.
    for (const char* format : {"s24le", "f32le"}) {
        for (int ch = 1; ch <= 8; ++ch) {
            const auto path = dir / fmt::format("x{}.{}", ch, format);
            ASSERT_EQ(
                test::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=0.02",
                           "-ac", std::to_string(ch), "-f", format, path.string()}),
                0);
            std::string raw = test::read_file(path);
            // The smallest frame here is 3 bytes, mono s24le, so two extra bytes never complete
            // one.
            raw += "\x01\x02";  // a trailing partial frame
            test::write_file(path, raw);
            // A raw file has no header, so the script has to be told the channel count.
            ASSERT_EQ(test::run({test::python(), test::script("pcm_reference.py").string(), format,
                                 path.string(), (dir / "ref.f32").string(), std::to_string(ch)}),
                      0);
            const std::vector<float> ref = floats_of(test::read_file(dir / "ref.f32"));
            // 16 spare floats leave room for two more frames even at 8 channels, so a wrongly
            // decoded tail would overwrite the filler.
            std::vector<float> got(ref.size() + 16, -9.0f);
            // string_view compares the text; == on the bare pointers would compare addresses.
            const auto decode = std::string_view(format) == "s24le" ? decode_s24le : decode_f32le;
            const size_t frames = decode({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()}, ch, got);
            ASSERT_EQ(frames * ch, ref.size()) << path;
            // 0.02 s at 48000 Hz. The fixed number catches the decoder and the script both losing
            // frames.
            ASSERT_EQ(frames, 960u);
            EXPECT_EQ(std::memcmp(got.data(), ref.data(), ref.size() * 4), 0) << path;
            EXPECT_EQ(got[ref.size()], -9.0f);
        }
    }
}

}  // namespace
}  // namespace engine::pcm
