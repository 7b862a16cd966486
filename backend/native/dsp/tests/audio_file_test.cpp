/*
 * Checks how dsp reads, writes and probes sound files, using files built on the spot in a
 * temporary directory. The fixture makes that directory before a test and deletes it afterwards,
 * and its WAV helper goes straight through libsndfile, so the readers are checked against files
 * the dsp writer had no part in. The in-memory stream feeds the same bytes through the stream
 * entry points, so path and stream reading can be compared. Sample buffers are interleaved stereo
 * while lengths are counted in frames, hence the indices of the form 2 * frame + channel.
 */
#include "dsp/audio_file.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A ByteStream over bytes in memory, as a Python file object would serve them.
class MemoryStream : public dsp::ByteStream {
public:
    explicit MemoryStream(std::vector<char> bytes) : bytes_(std::move(bytes)) {}
    std::int64_t size() override { return static_cast<std::int64_t>(bytes_.size()); }
    // Any whence other than SEEK_SET and SEEK_CUR counts from the end. The new position is not
    // clamped, so a seek past the end succeeds and the next read has to cope with it.
    std::int64_t seek(std::int64_t offset, int whence) override {
        const std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : size();
        pos_ = base + offset;
        return pos_;
    }
    std::int64_t read(void* dst, std::int64_t count) override {
        // After a seek past the end size() - pos_ is negative; the lower bound of 0 turns that
        // into an ordinary end-of-file read of no bytes. Near the end the count shrinks to what is
        // left.
        const std::int64_t n = std::max<std::int64_t>(0, std::min(count, size() - pos_));
        std::memcpy(dst, bytes_.data() + pos_, static_cast<std::size_t>(n));
        pos_ += n;
        return n;
    }
    std::int64_t tell() override { return pos_; }

private:
    std::vector<char> bytes_;
    std::int64_t pos_ = 0;
};

class AudioFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart. Tests within one
        // process share the name, which is why TearDown has to empty it between them.
        dir_ = fs::temp_directory_path() / ("dsp_audio_file_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A 16-bit stereo WAV whose left channel counts up and right channel counts down.
    std::string write_wav(int frames) {
        // The name is fixed, so a second call in the same test overwrites the first clip.
        const std::string path = (dir_ / "clip.wav").string();
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(sf, nullptr);
        std::vector<short> pcm;
        for (int i = 0; i < frames; ++i) {
            // Frame i holds i * 16 on the left, so frame 10 is 160. The cast wraps from frame 2048
            // on (2048 * 16 = 32768), so only shorter clips have the plain ramp to compare values
            // with.
            pcm.push_back(static_cast<short>(i * 16));
            pcm.push_back(static_cast<short>(-i * 16));
        }
        sf_writef_short(sf, pcm.data(), frames);
        // Closing completes the header and flushes the data, so the path can be handed to a reader
        // only after this.
        sf_close(sf);
        return path;
    }

    fs::path dir_;
};

TEST_F(AudioFile, ReadsIntegerPcmScaledLikeSoundfile) {
    const auto data = dsp::read_audio_file(write_wav(1000), "'clip.wav'");
    EXPECT_EQ(data.sample_rate, 44100);
    EXPECT_EQ(data.channels, 2);
    ASSERT_EQ(data.frames, 1000u);
    // Exact equality is fair here: dividing a 16-bit integer by 32768, a power of two, loses
    // nothing in a float.
    EXPECT_EQ(data.samples[2 * 10], 160.0f / 32768.0f);
    EXPECT_EQ(data.samples[2 * 10 + 1], -160.0f / 32768.0f);
}

TEST_F(AudioFile, WritesSixteenBitWavClampedToFullScale) {
    const std::string path = (dir_ / "out.wav").string();
    // More than one block, with samples beyond full scale that would otherwise wrap.
    std::vector<float> samples(2 * 10000, 0.25f);
    const float edge[] = {1.5f, -1.5f, 1.0f, -1.0f, 0.5f, -0.5f};
    std::copy(std::begin(edge), std::end(edge), samples.begin() + 2 * 9000);
    dsp::write_wav_pcm16(path, "'out.wav'", samples.data(), 10000, 2, 22050);
    auto reader = dsp::AudioReader::open_file(path, "'out.wav'");
    EXPECT_TRUE(reader.header().pcm_16);
    EXPECT_EQ(reader.header().sample_rate, 22050);
    std::vector<std::int16_t> pcm(2 * 10000);
    ASSERT_EQ(reader.read_short(pcm.data(), 10000), 10000u);
    EXPECT_EQ(pcm[0], 8192);
    // These values fit clamping to +-1 and then scaling by 32767 with rounding: 0.5 gives 16383.5
    // and becomes 16384, the 0.25 filler gives 8191.75 and becomes 8192, and -1.5 stops at -32767,
    // not -32768.
    const std::int16_t expected[] = {32767, -32767, 32767, -32767, 16384, -16384};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(pcm[2 * 9000 + i], expected[i]) << i;
}

TEST_F(AudioFile, WritingWithoutChannelsFailsWithTheName) {
    const std::string path = (dir_ / "none.wav").string();
    try {
        dsp::write_wav_pcm16(path, "'none.wav'", nullptr, 0, 0, 48000);
        FAIL() << "no error";
    } catch (const dsp::AudioFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Error writing 'none.wav': unsupported format");
    }
    // A refused format must not leave an empty file behind.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(AudioFile, ReadsDoublesInBlocksToTheEnd) {
    auto reader = dsp::AudioReader::open_file(write_wav(1000), "'clip.wav'");
    std::vector<double> block(2 * 600);
    ASSERT_EQ(reader.read_double(block.data(), 600), 600u);
    EXPECT_EQ(block[2 * 10], 160.0 / 32768.0);
    EXPECT_EQ(block[2 * 599 + 1], -599.0 * 16 / 32768.0);
    // 1000 frames read 600 at a time give 600, then 400, then 0. The short count is no error, and
    // the block now starts with frame 600.
    ASSERT_EQ(reader.read_double(block.data(), 600), 400u);
    EXPECT_EQ(block[0], 600.0 * 16 / 32768.0);
    EXPECT_EQ(reader.read_double(block.data(), 600), 0u);
}

TEST_F(AudioFile, ReadsSixteenBitValuesUnchanged) {
    auto reader = dsp::AudioReader::open_file(write_wav(100), "'clip.wav'");
    EXPECT_TRUE(reader.header().pcm_16);
    std::vector<std::int16_t> block(2 * 100);
    ASSERT_EQ(reader.read_short(block.data(), 100), 100u);
    EXPECT_EQ(block[2 * 10], 160);
    EXPECT_EQ(block[2 * 10 + 1], -160);
}

TEST_F(AudioFile, StreamAndPathGiveTheSameSamples) {
    const std::string path = write_wav(777);
    std::ifstream in(path, std::ios::binary);
    MemoryStream stream(std::vector<char>(std::istreambuf_iterator<char>(in), {}));
    const auto from_stream = dsp::read_audio_stream(stream, "stream");
    const auto from_path = dsp::read_audio_file(path, "path");
    EXPECT_EQ(from_stream.frames, 777u);
    EXPECT_EQ(from_stream.samples, from_path.samples);
}

TEST_F(AudioFile, UnreadableInputNamesTheSource) {
    const std::string path = (dir_ / "junk.wav").string();
    // The temporary stream is destroyed at the end of this statement, which flushes the text to
    // disk before the reader opens it.
    std::ofstream(path) << "this is not audio at all, just some text padding it out";
    try {
        dsp::read_audio_file(path, "'junk.wav'");
        ADD_FAILURE();
    } catch (const dsp::AudioFileError& e) {
        // rfind with position 0 is a starts-with test: the prefix with the caller's name is fixed,
        // the reason after it is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Error opening 'junk.wav': ", 0), 0u) << e.what();
    }
    EXPECT_THROW(dsp::read_audio_file((dir_ / "missing.wav").string(), "missing"), dsp::AudioFileError);
}

TEST_F(AudioFile, OnlyRegularFilesAreOpenedAndNothingBlocks) {
    const std::string fifo = (dir_ / "feed.wav").string();
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
    // reader that lost its file type check would hang this test rather than fail it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    try {
        dsp::AudioReader::open_file(fifo, "'feed.wav'");
        ADD_FAILURE();
    } catch (const dsp::AudioFileError& e) {
        EXPECT_STREQ(e.what(), "Error opening 'feed.wav': not a regular file");
    }
    // Unlike open_file, probing reports an unsuitable path with an empty result and no exception.
    EXPECT_FALSE(dsp::AudioReader::probe_file(fifo));
    EXPECT_FALSE(dsp::AudioReader::probe_file(dir_.string()));
    const auto header = dsp::AudioReader::probe_file(write_wav(300));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->sample_rate, 44100);
    EXPECT_EQ(header->channels, 2);
    EXPECT_EQ(header->frames, 300);
}

TEST_F(AudioFile, ReadsWhatTheSourceHoldsWithinTheBudget) {
    // A data chunk that declares 0x7ffffff0 bytes in front of 100,000 frames: the samples
    // read are the ones there, whatever the header says.
    const std::string path = write_wav(100000);
    {
        // Opening for both in and out keeps the existing contents, where out alone would truncate
        // the clip. The inner scope closes the file so that the patched header is on disk before
        // it is read again.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        const std::uint32_t declared = 0x7ffffff0;
        // Byte 40 is the data chunk's size field when the WAV header takes the usual 44 bytes.
        f.seekp(40);
        f.write(reinterpret_cast<const char*>(&declared), 4);
    }
    std::ifstream in(path, std::ios::binary);
    MemoryStream stream(std::vector<char>(std::istreambuf_iterator<char>(in), {}));
    const auto data = dsp::AudioReader::open_stream(stream, "stream").read_all(200000);
    EXPECT_EQ(data.frames, 100000u);
    EXPECT_EQ(data.samples.size(), 200000u);
    // The budget counts samples over both channels: 100,000 frames need exactly 200,000, which is
    // accepted above, and one less is refused.
    EXPECT_THROW(dsp::AudioReader::open_file(path, "path").read_all(199999), dsp::SampleBudgetExceeded);
}

}  // namespace
