/*
 * Runs DemuxSource over small clips encoded on the spot and compares the MD5 of decoded frames
 * with the sums test::framemd5 gives for the same file. A source is opened first, then read with
 * next until it yields an empty optional or an error, with seeks in between. One H.264 clip serves
 * the whole suite, while clear_facts runs before each test so that what was learned about a file
 * does not carry over. The later tests put shell scripts in place of ffmpeg and ffprobe to stall a
 * read, miss a seek or record the arguments used.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "quoted/quoted.h"
#include "video_support.h"
#include "video/demux.h"

namespace video {
namespace {

using test::BinDir;
using test::TempDir;

// The directory is static because gtest builds a new fixture object for each test, while the clip
// in it is encoded once for the suite. env is a plain member, so each test gets its own and drops
// it when it ends.
struct Demux : ::testing::Test {
    static inline TempDir* dir = nullptr;
    static void SetUpTestSuite() {
        dir = new TempDir();
        // 4 s at 25 fps, a keyframe every second, two B-frames.
        test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=4", "-c:v", "libx264", "-g", "25",
                      "-bf", "2", (*dir / "h264.mkv").string()});
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override { clear_facts(); }
    BinDir env{"/usr/bin"};
};

// An error counts as a test failure but still returns the frames read so far, so callers check the
// count as well. ok() is tested before the optional is looked at, because a failed result holds no
// optional.
std::vector<DecodedFrame> decode_all(DemuxSource& s) {
    std::vector<DecodedFrame> out;
    for (;;) {
        auto f = s.next();
        EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().text());
        if (!f.ok() || !*f) return out;
        out.push_back(std::move(**f));
    }
}

TEST_F(Demux, DecodesEveryFrameLikeFramemd5) {
    // Together with h264.mkv these vary the codec, the container, the keyframe distance and the
    // frame rate. The MXF has no B-frames, whereas h264.mkv does, so decode order and display
    // order differ there.
    const test::ClipRecipe clips[] = {
        {"hevc.mkv", {"-c:v", "libx265", "-x265-params", "log-level=error:keyint=15", "-r", "30000/1001"}},
        {"h264.mxf", {"-c:v", "libx264", "-profile:v", "main", "-bf", "0", "-g", "12"}},
    };
    for (const auto& c : clips) {
        test::make_clip("testsrc2=size=160x120:rate=25:duration=1", c, dir->path());
    }
    for (const char* name : {"h264.mkv", "hevc.mkv", "h264.mxf"}) {
        DemuxSource s;
        auto info = s.open_with_spec_cancelled((*dir / name).string(), DecodeSpec{}, never_cancel);
        ASSERT_TRUE(info.ok()) << info.error().text();
        EXPECT_EQ(info->width, 160u);
        const auto frames = decode_all(s);
        const auto want = test::framemd5(*dir / name);
        ASSERT_EQ(frames.size(), want.size()) << name;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(test::md5_of(frames[i]), want[i]) << name << " frame " << i;
            // Strictly rising times show that frames come out in display order and that none is
            // given twice.
            if (i) {
                EXPECT_GT(frames[i].pts_s, frames[i - 1].pts_s);
            }
        }
    }
}

// At 25 fps frame n starts at n / 25 s, so 2.0 s is frame 50 and the following one, at 2.04 s, is
// frame 51.
TEST_F(Demux, Seeks) {
    const std::string clip = (*dir / "h264.mkv").string();
    const auto want = test::framemd5(clip);
    DemuxSource s;
    ASSERT_TRUE(s.open_with_spec_cancelled(clip, DecodeSpec{}, never_cancel).ok());
    ASSERT_TRUE(s.seek(2.0).ok());
    auto f = s.next();
    ASSERT_TRUE(f.ok() && *f);
    EXPECT_EQ((*f)->pts_s, 2.0);
    EXPECT_EQ(test::md5_of(**f), want[50]);
    f = s.next();
    ASSERT_TRUE(f.ok() && *f);
    EXPECT_EQ((*f)->pts_s, 2.04);  // 183600 / 90000, one correctly rounded division
    EXPECT_EQ(test::md5_of(**f), want[51]);

    // 2.02 s falls inside frame 50, which lasts from 2.00 to 2.04 s. The picture is that of frame
    // 50, but its time is the one asked for: 2.02 * 48000 = 96960 samples, not the frame's own
    // 96000.
    ASSERT_TRUE(s.seek(2.02).ok());
    f = s.next();
    ASSERT_TRUE(f.ok() && *f);
    EXPECT_EQ((*f)->pts_samples, 96960);
    EXPECT_EQ(test::md5_of(**f), want[50]);

    ASSERT_TRUE(s.seek(4.0).ok());  // at the duration: none
    f = s.next();
    ASSERT_TRUE(f.ok());
    EXPECT_FALSE(*f);

    // A refused seek leaves the source without a decoder, so next fails instead of going on from
    // the old place. The file itself stays open: the seek to 0 below works without a new open.
    EXPECT_EQ(s.seek(std::nan("")).error(), DecodeError::unsupported("seek non finito"));
    EXPECT_EQ(s.next().error(), DecodeError::read("nessun decoder aperto"));
    ASSERT_TRUE(s.seek(0).ok());
    f = s.next();
    ASSERT_TRUE(f.ok() && *f);
    EXPECT_EQ((*f)->pts_s, 0.0);
}

TEST_F(Demux, SpsChangeKeepsEachFrameSize) {
    const auto a = *dir / "a.ts", b = *dir / "b.ts", joined = *dir / "joined.ts";
    test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=0.4", "-c:v", "libx264", "-bf", "0",
                  a.string()});
    test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=0.4", "-c:v", "libx264", "-bf", "0",
                  "-output_ts_offset", "0.4", b.string()});
    // A transport stream can be joined byte by byte. Each half has 0.4 * 25 = 10 frames, and the
    // offset of 0.4 s makes the second half's times follow the first's, hence 20 frames, the first
    // 160 wide and the last 320.
    engine::test::write_file(joined, engine::test::read_file(a) + engine::test::read_file(b));
    DemuxSource s;
    ASSERT_TRUE(s.open_with_spec_cancelled(joined.string(), DecodeSpec{}, never_cancel).ok());
    const auto frames = decode_all(s);
    ASSERT_EQ(frames.size(), 20u);
    EXPECT_EQ(frames[0].pixel_buffer->width(), 160);
    EXPECT_EQ(frames[19].pixel_buffer->width(), 320);
}

TEST_F(Demux, StalledFfmpegAndMissedSeeks) {
    TempDir fake;
    // An ffmpeg that writes the stream and then hangs. The probe and the stream come under the
    // full limits, however slowly a loaded machine starts them; once everything is written,
    // the read limit is cut to 300 ms, so the reads of the stall end quickly.
    const auto written = fake / "written";
    test::write_script(fake.path(), "ffprobe", "exec /usr/bin/ffprobe \"$@\"");
    test::write_script(fake.path(), "ffmpeg",
                       "/usr/bin/ffmpeg \"$@\"; : > " + quoted::sh(written.string()) + "; exec sleep 30");
    {
        BinDir env2(fake.path());
        // The thread waits for the marker that the script creates once the real ffmpeg has ended.
        // If an assertion leaves the block early, the jthread destructor asks it to stop, which
        // ends the wait and leaves the limits as they were.
        std::jthread shorten([&](std::stop_token stop) {
            while (!stop.stop_requested() && !std::filesystem::exists(written))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!stop.stop_requested()) set_pipe_time_limits(std::chrono::milliseconds(300), std::chrono::seconds(15));
        });
        DemuxSource s;
        ASSERT_TRUE(s.open_with_spec_cancelled((*dir / "h264.mkv").string(), DecodeSpec{}, never_cancel).ok());
        Result<std::optional<DecodedFrame>, DecodeError> f = std::optional<DecodedFrame>{};
        // Reads past the good frames until the stall turns into an error. An empty optional would
        // also end the loop, and the assertion below rejects that: a hung process must not pass
        // for the end of the clip.
        do f = s.next(); while (f.ok() && *f);
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error(), DecodeError::read("ffmpeg non risponde"));
    }
    // The limits belong to no source object, so without this call the 300 ms read limit would
    // still hold for the sources opened from here on.
    set_pipe_time_limits(std::chrono::seconds(15), std::chrono::seconds(15));
    // An ffmpeg whose copy never reaches the target (it writes nothing): the seek walks back
    // to 0 and answers none.
    test::write_script(fake.path(), "ffmpeg",
                       "while [ \"$1\" != -ss ]; do shift; done; echo \"$2\" >> " + quoted::sh((fake / "starts").string()));
    BinDir env3(fake.path());
    DemuxSource s;
    ASSERT_TRUE(s.open_with_spec_cancelled((*dir / "h264.mkv").string(), DecodeSpec{}, never_cancel).ok());
    ASSERT_TRUE(s.seek(3.0).ok());
    auto f = s.next();
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_FALSE(*f);
    // The starts lie 0, 0.5, 1, 2 and 3 s before the target: the step back doubles until the start
    // of the file is reached, and 0 is tried once.
    EXPECT_EQ(engine::test::read_file(fake / "starts"),
              "3.000000000\n2.500000000\n2.000000000\n1.000000000\n0.000000000\n");
}

TEST_F(Demux, GridPredictsUntilTwoMisses) {
    const std::string clip = (*dir / "h264.mkv").string();
    DemuxSource s;
    ASSERT_TRUE(s.open_with_spec_cancelled(clip, DecodeSpec{}, never_cancel).ok());
    ASSERT_EQ(decode_all(s).size(), 100u);  // a full pass learns the keyframes: 0, 1, 2, 3 s
    KeyframeGrid g;
    ASSERT_TRUE(with_grid(*FileKey::read(clip), [&](KeyframeGrid& k) { g = k; }));
    // Grid times count 90000 ticks per second, so the last keyframe at 3 s is 270000 and the
    // spacing of 1 s is 90000.
    EXPECT_EQ(g.first_keyframe, 0);
    EXPECT_EQ(g.last_keyframe, 270000);
    EXPECT_EQ(g.keyframe_interval, 90000);
    EXPECT_FALSE(g.irregular);
    // An ffmpeg that always starts at 0: every prediction misses.
    TempDir fake;
    test::write_script(fake.path(), "ffprobe", "exec /usr/bin/ffprobe \"$@\"");
    test::write_script(fake.path(), "ffmpeg", "args=$(echo \"$@\" | sed 's/-ss [0-9.]*/-ss 0/')\nexec /usr/bin/ffmpeg $args");
    BinDir env2(fake.path());
    // The grid puts the last keyframe at or before 2.5 s at 2 * 90000 ticks, which is 2.0 s. The
    // script starts at 0 instead, so each round counts as a miss, yet the frame asked for still
    // has to arrive.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(s.seek(2.5).ok());
        EXPECT_EQ(s.start_s(), 2.0);  // started on the predicted keyframe
        auto f = s.next();
        ASSERT_TRUE(f.ok() && *f);
        EXPECT_EQ((*f)->pts_s, 2.5);
    }
    with_grid(*FileKey::read(clip), [&](KeyframeGrid& k) { g = k; });
    EXPECT_EQ(g.misses, 2);
    ASSERT_TRUE(s.seek(2.5).ok());
    EXPECT_EQ(s.start_s(), 2.5);  // the grid is off for this file
}

TEST_F(Demux, StreamProbeSkippedOnlyForZeroStartMovAndMxf) {
    TempDir fake;
    // This ffmpeg records its arguments and outputs no video, so the next call below ends cleanly
    // with no frame.
    test::write_script(fake.path(), "ffmpeg", "echo \"$@\" >> " + quoted::sh((fake / "args").string()));
    BinDir env2(fake.path());
    // A null start leaves start_time out of the JSON, which counts as zero for the MOV family. A
    // zero start in Matroska is not enough to skip the probe, and neither is MXF with a start of
    // 10 s.
    struct Case {
        const char* format;
        const char* start;  // JSON value or null
        bool skip;
    } cases[] = {{"mxf", "\"0.000000\"", true}, {"mxf", "\"10.0\"", false},
                 {"mov,mp4,m4a,3gp,3g2,mj2", nullptr, true}, {"matroska,webm", "\"0\"", false}};
    for (const auto& c : cases) {
        std::string json = std::string(R"({"streams":[{"codec_name":"h264","width":16,"height":16}],"format":{"format_name":")") +
                           c.format + "\"" + (c.start ? std::string(",\"start_time\":") + c.start : "") + "}}";
        engine::test::write_file(fake / "probe.json", json);
        test::write_script(fake.path(), "ffprobe", "cat " + quoted::sh((fake / "probe.json").string()));
        // The cases all open the same path with different probe answers, so facts kept from the
        // case before would hide the new JSON. The argument log goes too, since the script appends
        // to it and an old flag would still be found.
        clear_facts();
        std::filesystem::remove(fake / "args");
        DemuxSource s;
        ASSERT_TRUE(s.open_with_spec_cancelled((*dir / "h264.mkv").string(), DecodeSpec{}, never_cancel).ok());
        auto f = s.next();
        ASSERT_TRUE(f.ok()) << f.error().text();
        EXPECT_EQ(engine::test::read_file(fake / "args").find("-nofind_stream_info") != std::string::npos, c.skip)
            << c.format;
    }
}

}  // namespace
}  // namespace video
