/*
 * Exercises how ffmpeg and ffprobe are found, started and read, with shell scripts in a temporary
 * folder taking the place of the real programs. Lookup and command tests point the program folder
 * at such scripts through BinDir, parse tests pass ffprobe JSON straight in, and the FakeProgram
 * tests run children through Pipe or probe_cached. Several pieces of state outlive a single test:
 * the set-once program folder, the pipe time limits and the cache of probe facts. Tests therefore
 * clear or restore what they depend on, and the case with no folder has to come before set_bin_dir
 * succeeds.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "decimal_comma_locale.h"
#include "quoted/quoted.h"
#include "video_support.h"
#include "video/ffmpeg.h"

namespace video {
namespace {

using test::BinDir;
using test::TempDir;
using test::write_script;

TEST(Executable, LookupTable) {
    TempDir dir;
    write_script(dir.path(), "ffmpeg", "exit 0");
    // An empty folder, so a configured folder that lacks the program can be told from no folder at
    // all: the two give different messages.
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_symlink(dir / "ffmpeg", dir / "ffprobe");
    ::unsetenv("QUARN_BIN_DIR");
    // Before any folder is set.
    EXPECT_EQ(executable("ffmpeg").error(),
              DecodeError::open("ffmpeg: percorso degli eseguibili del backend non configurato"));
    {
        BinDir env(dir.path());
        EXPECT_EQ(*executable("ffmpeg"), dir / "ffmpeg");
        EXPECT_EQ(*executable("ffprobe"), dir / "ffprobe");  // a link to a regular file
    }
    {
        BinDir env(dir / "sub");
        EXPECT_EQ(executable("ffmpeg").error(), DecodeError::open((dir / "sub" / "ffmpeg").string() + ": eseguibile assente"));
    }
    {
        // A folder the environment names is shown escaped, as every message shows a path.
        BinDir env(dir / "e\x1b[2J");
        EXPECT_EQ(executable("ffmpeg").error(),
                  DecodeError::open("\"" + dir.path().string() + "/e\\u{1b}[2J/ffmpeg\": eseguibile assente"));
    }
    {
        // An empty value is set: the current folder, not the set-once folder.
        BinDir env("");
        EXPECT_EQ(executable("ffmpeg").error(), DecodeError::open("ffmpeg: eseguibile assente"));
    }
    // The first call is accepted and the second refused, and the lookup still uses the first
    // folder. The refusal is what keeps a later caller from moving the programs elsewhere.
    EXPECT_TRUE(set_bin_dir(dir.path()));
    EXPECT_FALSE(set_bin_dir("/elsewhere"));
    EXPECT_EQ(*executable("ffmpeg"), dir / "ffmpeg");
}

TEST(Parse, Table) {
    struct Case {
        const char* json;
        const char* error;  // text of the error, or null
    } errors[] = {
        {"{", nullptr},
        {R"({"streams":[]})", "nessuna traccia video nel file"},
        {R"({"streams":[{"codec_name":"vp9","width":1,"height":1}]})",
         "non supportato: codec MXF Some(\"vp9\"): serve H.264 o HEVC"},
        {R"({"streams":[{"width":1,"height":1}]})", "non supportato: codec MXF None: serve H.264 o HEVC"},
        {R"({"streams":[{"codec_name":"h264","width":0,"height":1}]})",
         "la lettura non e' partita: ffprobe: dimensioni video mancanti"},
    };
    for (const auto& c : errors) {
        auto r = parse(c.json);
        ASSERT_FALSE(r.ok()) << c.json;
        // With a null text only the kind is compared: truncated JSON must fail as Start, but its
        // wording is not fixed here.
        if (c.error) EXPECT_EQ(r.error().text(), c.error);
        else EXPECT_EQ(r.error().kind, DecodeError::Kind::Start);
    }
    // The width as text and the height as 240.0 both have to be read as whole numbers. The matrix
    // text carries row labels such as "00000001:", which must not be counted among its nine
    // values.
    auto f = parse(R"({"streams":[{"codec_name":"hevc","width":"320","height":240.0,"avg_frame_rate":"30000/1001",
        "duration":"N/A","side_data_list":[{"displaymatrix":"\n00000000:            0       65536           0\r\n00000001:       -65536           0           0\n00000002:            0           0  1073741824\n"}]}],
        "format":{"duration":"9.5","start_time":"0.000000","format_name":"mxf"}})");
    ASSERT_TRUE(f.ok());
    // The MPEG-TS stream type for HEVC; H.264 has 0x1B. The demux command picks its bitstream
    // filter to match.
    EXPECT_EQ(f->stream_type, 0x24);
    EXPECT_EQ(f->width, 320u);
    EXPECT_EQ(f->nominal_fps, 29.97003f);
    EXPECT_EQ(f->duration_s, 0.0);  // N/A does not fall back
    // The matrix entries are 16.16 fixed point, so 65536 becomes 1 and -65536 becomes -1: a
    // quarter turn with no offset.
    EXPECT_EQ(f->transform, (Transform{0, 1, -1, 0, 0, 0}));
    // A start time of zero is a present value, unlike the empty one the next document gives by
    // leaving out the key.
    EXPECT_EQ(f->start_time, 0.0);
    EXPECT_EQ(f->format_name, "mxf");
    f = parse(R"({"streams":[{"codec_name":"h264","width":2,"height":2,"avg_frame_rate":"0/0",
        "side_data_list":[{"displaymatrix":"a: 1 2 3 4 5 6 7 8"}]}],"format":{"duration":"9.5"}})");
    // A rate of 0/0 must come out as 0, not as the NaN a plain division would give.
    EXPECT_EQ(f->nominal_fps, 0.0f);
    EXPECT_EQ(f->duration_s, 9.5);  // a missing key falls back
    // Eight values instead of nine: the matrix is dropped and the default transform stays, without
    // failing the file. The next document does the same with ten.
    EXPECT_EQ(f->transform, Transform{});
    EXPECT_FALSE(f->start_time);
    // The raw string is broken off around "\xFF" because raw literals do not process escapes;
    // joined together, the pieces hold one real 0xFF byte.
    f = parse(R"({"streams":[{"codec_name":"h264","width":2,"height":2,"tags":{"x":")" "\xFF" R"("},
        "side_data_list":[{"displaymatrix":"a: 1 2 3 4 5 6 7 8 9 10"}]}]})");
    ASSERT_TRUE(f.ok());  // invalid UTF-8 in a tag does not refuse the file
    EXPECT_EQ(f->transform, Transform{});
    EXPECT_FALSE(f->format_name);
}

// The window's toolkit takes the desktop's locale: under a decimal comma, ffprobe's numbers are
// read and the demux start is written as before.
TEST(Parse, NumbersUnderADecimalCommaLocale) {
    TempDir dir;
    // Never run: demux_command_for looks ffmpeg up to fill in the program path, so the file only
    // has to exist.
    write_script(dir.path(), "ffmpeg", "exit 0");
    BinDir env(dir.path());
    cnum::testing::DecimalCommaLocale italian;
    // Without a comma locale in force the checks below would pass and prove nothing, so the test
    // stops here and says why.
    ASSERT_TRUE(italian.active()) << italian.why();
    auto f = parse(R"({"streams":[{"codec_name":"h264","width":"2","height":2,"avg_frame_rate":"25.5/1",
        "duration":"12.500000"}],"format":{"start_time":"1.400000"}})");
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->duration_s, 12.5);
    EXPECT_EQ(f->start_time, 1.4);
    EXPECT_EQ(f->nominal_fps, 25.5f);
    // Argument 7 is the value after -ss. Locale-aware formatting would write "12,500000000" here.
    EXPECT_EQ(demux_command_for("a.mp4", 0x1B, false, 12.5)->args[7], "12.500000000");
}

TEST(KeyframeGrid, ObserveAndPredict) {
    KeyframeGrid g{0, 900000, 180000, false, 0};
    // Time is counted at 90000 ticks a second and rounded down to a multiple of the interval: 3.0
    // s is 270000, so the keyframe at 180000 is the answer. 1.99 s is 179100, still in the first
    // interval.
    EXPECT_EQ(g.predict(3.0), 180000);
    EXPECT_EQ(g.predict(4.0), 360000);
    EXPECT_EQ(g.predict(1.99), 0);
    KeyframeGrid late{100000, 1000000, 90000, false, 0};
    EXPECT_EQ(late.predict(0.05), std::nullopt);  // before the first keyframe, off the grid

    KeyframeGrid r;
    int64_t prev = 0;
    r.observe(std::nullopt, 0, true, 1800, std::nullopt);
    // The first spacing, 90090, becomes the interval. Spacings one and two ticks longer still
    // count as regular and leave it unchanged; the 90093 further down is three off and marks the
    // grid irregular, even though 1800 is passed as the tolerance.
    for (int64_t d : {90090, 90091, 90092}) {
        r.observe(std::nullopt, prev + d, true, 1800, prev);
        prev += d;
    }
    EXPECT_FALSE(r.irregular);
    EXPECT_EQ(r.keyframe_interval, 90090);
    r.observe(std::nullopt, prev + 90093, true, 1800, prev);
    EXPECT_TRUE(r.irregular);

    KeyframeGrid m{0, 900000, 180000, false, 0};
    // The tolerance applies between the predicted and the found keyframe: 1801 ticks off is a
    // miss, 1800 is not.
    m.observe(180000, 180000 + 1801, false, 1800, 0);
    EXPECT_EQ(m.misses, 1);
    EXPECT_TRUE(m.predict(3.0));
    m.observe(180000, 180000 - 1800, false, 1800, 0);  // within the tolerance
    m.observe(180000, 0, false, 1800, 0);
    // The hit in between did not reset the count, so this is the second miss, and from two on
    // predict gives no answer.
    EXPECT_EQ(m.misses, 2);
    EXPECT_FALSE(m.predict(3.0));
    // The count must stop at 255. Wrapping round to 0 would bring it back into the range where
    // predict answers.
    m.misses = 255;
    m.observe(0, 999999, false, 1, 0);
    EXPECT_EQ(m.misses, 255);
}

TEST(DemuxCommand, ExactArguments) {
    TempDir dir;
    write_script(dir.path(), "ffmpeg", "exit 0");
    BinDir env(dir.path());
    auto c = demux_command_for("-clip.mxf", 0x24, true, 1.5);
    EXPECT_EQ(c->program, dir / "ffmpeg");
    // The order matters as much as the content: ffmpeg applies options placed before -i to the
    // input and those after it to the output. The "file:" prefix keeps the name's leading dash
    // from reading as an option.
    const std::vector<std::string> want{
        "-nostdin", "-hide_banner", "-loglevel", "error", "-nofind_stream_info", "-copyts", "-start_at_zero", "-ss",
        "1.500000000", "-noaccurate_seek", "-i", "file:-clip.mxf", "-map", "0:v:0", "-an", "-sn", "-dn", "-c:v",
        "copy", "-bsf:v", "hevc_mp4toannexb", "-avoid_negative_ts", "disabled", "-mpegts_copyts", "1", "-muxdelay",
        "0", "-muxpreload", "0", "-f", "mpegts", "pipe:1"};
    EXPECT_EQ(c->args, want);
    // With the third argument false, -nofind_stream_info is left out and everything after it moves
    // down one place, so -copyts is at 4 instead of 5.
    c = demux_command_for("/a:b/c.mkv", 0x1B, false, 0);
    EXPECT_EQ(c->args[4], "-copyts");
    EXPECT_EQ(c->args[7], "0.000000000");
    EXPECT_EQ(c->args[10], "/a:b/c.mkv");
    EXPECT_EQ(c->args[19], "h264_mp4toannexb");
    // A colon before any slash could be taken for a protocol, so the name gets "file:". In
    // "dir/a:b" the slash comes first and the name stays as it is.
    EXPECT_EQ(safe_media_argument("rtmp:x"), "file:rtmp:x");
    EXPECT_EQ(safe_media_argument("dir/a:b"), "dir/a:b");
    // libavformat reads "subfile,<options>:" as its protocol wherever the first "/" is.
    EXPECT_EQ(safe_media_argument("subfile,d/q:x.mp4"), "file:subfile,d/q:x.mp4");
}

TEST(FileKey, ComponentsAndErrors) {
    TempDir dir;
    engine::test::write_file(dir / "a.ts", "x");
    auto k = FileKey::read((dir / "a.ts").string());
    // Another spelling of the same path. Both must give equal keys with equal hashes, or a hashed
    // lookup would treat one file as two.
    auto k2 = FileKey::read(dir.path().string() + "//./a.ts");
    ASSERT_TRUE(k && k2);
    EXPECT_EQ(*k, *k2);
    EXPECT_EQ(FileKeyHash()(*k), FileKeyHash()(*k2));
    EXPECT_EQ(FileKey::read(dir.path().string()).error(), DecodeError::open(dir.path().string() + ": non e' un file"));
    EXPECT_EQ(FileKey::read((dir / "none").string()).error().kind, DecodeError::Kind::Open);
}

// Runs a shell body as a child process behind a Pipe. The stop flag is shared between the test and
// the pipe or probe it is handed to, so setting it ends their work from outside.
struct FakeProgram : ::testing::Test {
    TempDir dir;
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    // The limits are global, so the 100 ms one test sets would otherwise cut off children in later
    // tests.
    void TearDown() override { set_pipe_time_limits(std::chrono::seconds(15), std::chrono::seconds(15)); }
    std::unique_ptr<Pipe> start(const std::string& body) {
        write_script(dir.path(), "prog", body);
        auto p = Pipe::spawn(Command{dir / "prog", {}}, stop);
        EXPECT_TRUE(p.ok());
        return std::move(p).value();
    }
};

TEST_F(FakeProgram, SilentChildIsKilledAndReaped) {
    set_pipe_time_limits(std::chrono::milliseconds(100), std::chrono::milliseconds(100));
    // exec replaces the shell, so the process that gets killed is the sleep itself, not a parent
    // that leaves it running with the pipe open.
    auto p = start("exec sleep 30");
    uint8_t buf[16];
    auto r = p->read_cancelled(buf, sizeof buf, never_cancel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoError::Kind::TimedOut);
    EXPECT_EQ(r.error().text, "ffmpeg non risponde");
    int status;
    // ECHILD means the child has already been waited for. A zombie would return its pid here, and
    // a running child 0.
    EXPECT_EQ(::waitpid(p->pid(), &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(FakeProgram, StderrKeptUpTo64KiB) {
    // Writes 200 KiB to stderr, of which the first 65536 bytes are kept. The rest still has to be
    // drained, or the child would block on a full pipe and not reach its exit.
    auto p = start("head -c 204800 /dev/zero | tr '\\0' e >&2; exit 1");
    uint8_t buf[16];
    EXPECT_EQ(*p->read_cancelled(buf, sizeof buf, never_cancel), 0u);
    auto f = p->finish_cancelled(never_cancel);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().text, "ffmpeg/ffprobe exit status: 1: " + std::string(65536, 'e'));
}

TEST_F(FakeProgram, StopFromAnotherThreadEndsARead) {
    auto p = start("exec sleep 30");
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop->store(true, std::memory_order_release);
    });
    const auto t0 = std::chrono::steady_clock::now();
    uint8_t buf[16];
    // never_cancel leaves the stop flag as the only cancellation, and the 15 s limit is far off,
    // so an early return comes from the flag.
    auto r = p->read_cancelled(buf, sizeof buf, never_cancel);
    const auto waited = std::chrono::steady_clock::now() - t0;
    // Joined before the assertion, because ASSERT_FALSE returns on failure and destroying a
    // joinable thread terminates the program.
    t.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "lettura annullata");
    // Noticed at the next 5 ms poll (generous bound for loaded machines).
    EXPECT_LT(waited, std::chrono::milliseconds(50 + 500));
}

TEST_F(FakeProgram, ProbeOutputLimitAndCache) {
    // The cache is shared by the whole process, so entries from other tests would upset the count
    // checked below.
    clear_facts();
    BinDir env(dir.path());
    // A valid document padded with spaces to an exact size.
    const std::string doc = R"({"streams":[{"codec_name":"h264","width":2,"height":2}]})";
    // Exactly 1 MiB is accepted and one byte more is refused. Trailing spaces are valid JSON, so
    // only the size differs between the two runs.
    for (size_t size : {size_t{1048576}, size_t{1048577}}) {
        const auto json = dir / ("p" + std::to_string(size) + ".json");
        engine::test::write_file(json, doc + std::string(size - doc.size(), ' '));
        write_script(dir.path(), "ffprobe", "cat " + quoted::sh(json.string()));
        engine::test::write_file(dir / "clip", std::to_string(size));
        auto key = FileKey::read((dir / "clip").string());
        auto r = probe_cached(*key, (dir / "clip").string(), stop, never_cancel);
        if (size == 1048576) EXPECT_TRUE(r.ok()) << r.error().text();
        else EXPECT_EQ(r.error(), DecodeError::open("ffprobe: metadati troppo grandi"));
    }
    EXPECT_EQ(facts_size(), 1u);  // failures are not stored
    stop->store(true);
    // A new file, so that no stored result can answer and the probe has to meet the stop flag.
    engine::test::write_file(dir / "other", "y");
    EXPECT_EQ(probe_cached(*FileKey::read((dir / "other").string()), (dir / "other").string(), stop, never_cancel).error(),
              DecodeError::read("lettura annullata"));
}

TEST_F(FakeProgram, CacheEmptiesAt256Entries) {
    clear_facts();
    BinDir env(dir.path());
    write_script(dir.path(), "ffprobe", R"(echo '{"streams":[{"codec_name":"h264","width":2,"height":2}]}')");
    engine::test::write_file(dir / "clip", "x");
    auto key = *FileKey::read((dir / "clip").string());
    for (int i = 0; i < 257; ++i) {
        // Only the key changes, which makes 257 distinct entries from one file. The first 256 fill
        // the cache; the last finds it full, empties it and is stored alone. Dropping one old
        // entry at a time would leave 256.
        key.size = static_cast<uint64_t>(i);
        ASSERT_TRUE(probe_cached(key, (dir / "clip").string(), stop, never_cancel).ok());
    }
    EXPECT_EQ(facts_size(), 1u);
}

}  // namespace
}  // namespace video
