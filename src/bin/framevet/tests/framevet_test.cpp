#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bin/framevet/framevet.h"
#include "video_support.h"

namespace {

using engine::test::TempDir;

struct Outcome {
    int code;
    std::string out, err;
};

Outcome framevet_run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int code = framevet::run(args, out, err);
    return {code, out.str(), err.str()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A ramp clip's file name, frame rate and codec arguments.
struct RampRecipe {
    std::string name, rate;
    std::vector<std::string> codec;
};

// A clip whose frame n has the mean luma 16 + 3 x ((n + shift(n)) mod 64), made by ffmpeg.
std::filesystem::path ramp_clip(const TempDir& dir, const std::string& name, const std::string& rate,
                                const std::vector<std::string>& codec, const std::string& shift = "0") {
    const auto path = dir / name;
    std::vector<std::string> args = {"-f", "lavfi", "-i", "color=c=black:s=160x96:d=4:r=" + rate, "-vf",
                                     "format=yuv420p,geq=lum='16+3*mod(N+" + shift + "\\,64)':cb=128:cr=128"};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(path.string());
    video::test::ffmpeg(args);
    return path;
}

TEST(Framevet, CommandLine) {
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const Row rows[] = {
        {{"decode", "--files", "a.mp4", "--streams"}, 2, "framevet: --streams vuole un valore\n\n"},
        {{"decode", "--files", ",,"}, 2, "framevet: --files vuole almeno un file\n\n"},
        {{"decode", "--files", "a.mp4", "--streams", "x"}, 2, "framevet: --streams: \"x\" non e' un numero\n\n"},
        {{"decode", "--files", "a.mp4", "--seconds", "0"}, 2, "framevet: --seconds 0: serve una durata positiva\n\n"},
        {{"decode", "--files", "a.mp4", "--seconds", "-1"}, 2, "framevet: --seconds -1: serve una durata positiva\n\n"},
        {{"decode", "--files", "a.mp4", "--seconds", "+inf"}, 2, "framevet: --seconds inf: serve una durata positiva\n\n"},
        {{"decode", "--files", "a.mp4", "--seconds", "1e12"}, 2, "framevet: --seconds 1000000000000: durata troppo lunga\n\n"},
        {{"decode", "--files", "a.mp4", "--streams", "0"}, 2, "framevet: --streams 0 non decodifica niente\n\n"},
        {{"decode", "--files", "a.mp4", "--size", "1280"}, 2, "framevet: --size \"1280\": si scrive LARGHEZZAxALTEZZA\n\n"},
        {{"decode", "--files", "a.mp4", "--size", "1280xabc"}, 2,
         "framevet: --size \"1280xabc\": \"abc\" non e' un numero\n\n"},
        {{"decode", "--files", "a.mp4", "--pixfmt", "BGRA"}, 2, "framevet: --pixfmt \"BGRA\": conosco solo 420v e x422\n\n"},
        {{"seek", "--file", "a.mp4", "--seeks", "1"}, 2,
         "framevet: --seeks 1: il primo salto e' il warm-up, ne servono almeno 2\n\n"},
        {{"seek", "--seeks", "5"}, 2, "framevet: --file vuole un file\n\n"},
        {{"seek", "--file", "a.mp4", "--streams", "0"}, 2, "framevet: --streams 0 non salta da nessuna parte\n\n"},
        // Counts that would start threads and readers, or keep positions, without bound.
        {{"decode", "--files", "a.mp4", "--streams", "65"}, 2, "framevet: --streams 65: al massimo 64 flussi\n\n"},
        {{"decode", "--files", "a.mp4", "--streams", "100000"}, 2,
         "framevet: --streams 100000: al massimo 64 flussi\n\n"},
        {{"seek", "--file", "a.mp4", "--streams", "65"}, 2, "framevet: --streams 65: al massimo 64 reader\n\n"},
        {{"seek", "--file", "a.mp4", "--seeks", "100001"}, 2, "framevet: --seeks 100001: al massimo 100000 salti\n\n"},
        {{"seek", "a.mp4"}, 2, "framevet: argomento inatteso: a.mp4\n\n"},
        {{"seek", "--speed", "2"}, 2, "framevet: opzione sconosciuta: --speed\n\n"},
        {{"play", "--file", "a.mp4"}, 2, "framevet: sottocomando sconosciuto: play\n\n"},
        // The options are read before the subcommand is checked: an option's error wins.
        {{"play", "--speed", "2"}, 2, "framevet: opzione sconosciuta: --speed\n\n"},
        // Each subcommand takes the other's options and leaves them alone, whatever their values.
        {{"seek", "--file=/nonexistent/a.mp4", "--files", ",,", "--seconds", "x"}, 1, ""},
        // Careless command lines: an option without its value or with an empty one, "--", names
        // with control characters. A value is the next argument whatever it looks like.
        {{"decode", "--files"}, 2, "framevet: --files vuole un valore\n\n"},
        {{"seek", "--file"}, 2, "framevet: --file vuole un valore\n\n"},
        {{"decode", "--files", ""}, 2, "framevet: --files vuole un valore\n\n"},
        {{"decode", "--files", "a.mp4", "--streams", ""}, 2, "framevet: --streams vuole un valore\n\n"},
        {{"decode", "--files", "a.mp4", "--size="}, 2, "framevet: --size vuole un valore\n\n"},
        {{"seek", "--file", "--streams", "--streams", "0"}, 2, "framevet: --streams 0 non salta da nessuna parte\n\n"},
        {{"decode", "--", "--files", "a.mp4"}, 2, "framevet: opzione sconosciuta: --\n\n"},
        {{"decode", "-files", "a.mp4"}, 2, "framevet: argomento inatteso: -files\n\n"},
        {{"decode", ""}, 2, "framevet: argomento inatteso: \"\"\n\n"},
        {{"decode", "a\nb.mp4"}, 2, "framevet: argomento inatteso: \"a\\nb.mp4\"\n\n"},
        {{"decode", "--x\x1b[2J"}, 2, "framevet: opzione sconosciuta: \"--x\\u{1b}[2J\"\n\n"},
        {{"pl\x1b[2Jay"}, 2, "framevet: sottocomando sconosciuto: \"pl\\u{1b}[2Jay\"\n\n"},
        {{"seek", "--file=/nonexistent/a.mp4", "--size", "64X48"}, 1, ""},
    };
    for (const Row& r : rows) {
        const Outcome o = framevet_run(r.args);
        EXPECT_EQ(o.code, r.code) << r.args[0] << " " << o.err;
        if (r.code == 2) {
            EXPECT_EQ(o.err, r.err);
            EXPECT_EQ(o.out.rfind("framevet decode --files <a.mp4[,b.mp4]> [opzioni]\n", 0), 0u);
        } else {
            EXPECT_EQ(o.err, "framevet: apertura fallita: /nonexistent/a.mp4: No such file or directory\n");
        }
    }
    EXPECT_EQ(framevet_run({}).code, 2);
    for (const char* help : {"-h", "help", "--help"}) {
        const Outcome o = framevet_run({help});
        EXPECT_EQ(o.code, 0);
        EXPECT_TRUE(o.err.empty());
        EXPECT_NE(o.out.find("sulle soglie A7.\n"), std::string::npos);
    }
}

// Runs framevet in this process while a watcher frees every thread of it that waits in the open
// of `fifo` (it opens the FIFO's other end and closes it again: the open ends and the read
// finds the end at once), so that a run that opens the FIFO ends instead of waiting for ever.
Outcome run_beside_fifo(const std::vector<std::string>& args, const std::filesystem::path& fifo) {
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done.load()) {
            std::error_code ec;
            for (std::filesystem::directory_iterator t("/proc/self/task", ec), end; !ec && t != end; t.increment(ec)) {
                std::ifstream in(t->path() / "wchan");
                std::string wchan;
                if (in >> wchan && wchan == "wait_for_partner") {
                    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) ::close(fd);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    Outcome o = framevet_run(args);
    done.store(true);
    watcher.join();
    return o;
}

// A FIFO named like a clip is refused as no file, by the seek probe and by a decode stream,
// rather than waited on.
TEST(Framevet, AFifoIsNoClip) {
    const TempDir dir;
    const auto fifo = dir / "fifo.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string refused = "apertura fallita: " + fifo.string() + ": non e' un file";
    const Outcome seek = run_beside_fifo({"seek", "--file", fifo.string()}, fifo);
    EXPECT_EQ(seek.code, 1);
    EXPECT_EQ(seek.err, "framevet: " + refused + "\n");
    const Outcome decode = run_beside_fifo({"decode", "--files", fifo.string(), "--seconds", "0.1"}, fifo);
    EXPECT_EQ(decode.code, 1);
    EXPECT_EQ(decode.err, "framevet: 1 flussi su 1 non hanno letto\n");
    EXPECT_NE(decode.out.find("ERRORE: " + refused + "\n"), std::string::npos) << decode.out;
}

TEST(Framevet, PercentilesRampAndSeekPositions) {
    EXPECT_EQ(framevet::pct({5, 1, 3}, 0.5), 3);
    EXPECT_EQ(framevet::pct({5, 1, 3}, 0.95), 5);
    EXPECT_EQ(framevet::pct({5, 1, 3}, 1), 5);
    EXPECT_EQ(framevet::pct({2, 1}, 0.5), 2);
    EXPECT_TRUE(std::isnan(framevet::pct({}, 0.5)));

    EXPECT_EQ(framevet::Ramp::index(16), 0);
    EXPECT_TRUE(framevet::Ramp::is_value(16));
    EXPECT_EQ(framevet::Ramp::index(17.2), 0);
    EXPECT_TRUE(framevet::Ramp::is_value(17.2));
    EXPECT_EQ(framevet::Ramp::index(17.6), 1);
    EXPECT_FALSE(framevet::Ramp::is_value(17.6));
    EXPECT_FALSE(framevet::Ramp::is_value(15));

    EXPECT_EQ(framevet::expected_ramp_index(10.02, 25), 58u);
    EXPECT_EQ(framevet::expected_ramp_index(1, 0), std::nullopt);
    EXPECT_EQ(framevet::expected_ramp_index(-1, 25), std::nullopt);
    const auto p = framevet::seek_positions(10, 20);
    ASSERT_EQ(p.size(), 20u);
    EXPECT_EQ(p[0], 5);  // the first jump goes to the middle
    for (const double x : p) EXPECT_TRUE(x >= 0 && x < 10) << x;
}

TEST(Framevet, SeeksLandOnTheRampFrames) {
    const TempDir dir;
    const RampRecipe clips[] = {
        {"long_gop.mp4", "25", {"-c:v", "libx264", "-qp", "0", "-g", "250"}},
        {"intra.mp4", "30000/1001", {"-c:v", "libx264", "-qp", "0", "-g", "1"}},
        {"hevc.mp4", "25", {"-c:v", "libx265", "-x265-params", "lossless=1:log-level=error", "-tag:v", "hvc1"}},
    };
    for (const RampRecipe& c : clips) {
        const auto path = ramp_clip(dir, c.name, c.rate, c.codec);
        const Outcome o = framevet_run({"seek", "--file", path.string(), "--seeks", "20", "--streams", "2"});
        EXPECT_EQ(o.code, 0) << c.name << o.err << o.out;
        EXPECT_NE(o.out.find("38/38 atterrati sul frame giusto, 0 sbagliati\n"), std::string::npos) << c.name << o.out;
        EXPECT_NE(o.out.find("frame giusto: PASS\n"), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("nota:"), std::string::npos);
    }

    // A ramp that skips a frame at frame 50: the jumps past it land one frame off.
    const auto broken = ramp_clip(dir, "broken.mp4", "25", {"-c:v", "libx264", "-qp", "0", "-g", "250"},
                                  "if(gte(N\\,50)\\,1\\,0)");
    const Outcome b = framevet_run({"seek", "--file", broken.string()});
    EXPECT_EQ(b.code, 1);
    EXPECT_NE(b.out.find("locate su un frame SBAGLIATO"), std::string::npos) << b.out;
    EXPECT_NE(b.err.find("hanno consegnato il frame sbagliato\n"), std::string::npos) << b.err;

    // 10-bit output cannot be checked: the note, every jump unverifiable, exit 0.
    const Outcome x = framevet_run({"seek", "--file", (dir / "long_gop.mp4").string(), "--pixfmt", "x422"});
    EXPECT_EQ(x.code, 0) << x.err;
    EXPECT_EQ(x.out.rfind("nota: il file non porta la rampa di luma", 0), 0u) << x.out;
    EXPECT_NE(x.out.find("nessuno dei 19 locate e' verificabile (niente rampa di luma)\n"), std::string::npos) << x.out;
    EXPECT_NE(x.out.find("frame giusto: n/d\n"), std::string::npos);
}

// Clips whose keyframes are shown after pictures decoded behind them (open-GOP HEVC as x265
// writes it by default, HEVC Main10, H.264 with a B-pyramid and open GOPs): 150 jumps are
// enough to land on the frames just before each keyframe, and every one lands right.
TEST(Framevet, SeeksJustBeforeLateShownKeyframesLandRight) {
    const TempDir dir;
    const RampRecipe clips[] = {
        {"hevc_open.mov",
         "30000/1001",
         {"-c:v", "libx265", "-x265-params", "keyint=30:log-level=error", "-tag:v", "hvc1"}},
        {"hevc_main10.mov",
         "25",
         {"-pix_fmt", "yuv420p10le", "-c:v", "libx265", "-x265-params", "keyint=25:log-level=error", "-tag:v",
          "hvc1"}},
        {"h264_pyramid.mp4",
         "25",
         {"-c:v", "libx264", "-bf", "3", "-x264-params", "b-pyramid=normal:keyint=25:open-gop=1"}},
    };
    for (const RampRecipe& c : clips) {
        const auto path = ramp_clip(dir, c.name, c.rate, c.codec);
        const Outcome o = framevet_run({"seek", "--file", path.string(), "--seeks", "150"});
        EXPECT_EQ(o.code, 0) << c.name << o.err << o.out;
        EXPECT_NE(o.out.find("149/149 atterrati sul frame giusto, 0 sbagliati\n"), std::string::npos)
            << c.name << o.out;
    }
}

TEST(Framevet, DecodeStreamsTakeTheFilesInTurn) {
    const TempDir dir;
    const auto a = ramp_clip(dir, "a.mp4", "25", {"-c:v", "libx264", "-g", "25"});
    const Outcome o = framevet_run({"decode", "--files", a.string(), "--files", (dir / "missing.mp4").string(),
                                    "--streams", "3", "--seconds", "0.3", "--size", "80x48"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "framevet: 1 flussi su 3 non hanno letto\n");
    const std::vector<std::string> all = lines_of(o.out);
    ASSERT_GE(all.size(), 7u) << o.out;
    EXPECT_EQ(all[0], "decode: 3 flussi su 2 file, 420v a 80x48, per 0 s");
    EXPECT_EQ(all[2].substr(0, 10), "0   a.mp4 ");
    EXPECT_NE(all[3].find("missing.mp4"), std::string::npos);
    EXPECT_NE(all[3].find("ERRORE: "), std::string::npos);
    EXPECT_EQ(all[4].substr(0, 10), "2   a.mp4 ");
    EXPECT_EQ(all[5], "consegnato: SendPixelBuffer(80x48 fmt=0x34323076)");
    EXPECT_EQ(all[6].rfind("aggregato: ", 0), 0u);
}

// A run whose every stream has ended with an error has nothing left to measure: it ends then,
// not when its seconds are over (a misspelt name for an hour's run is told at once).
TEST(Framevet, ARunWhoseStreamsAllFailEndsWithoutWaitingOutItsSeconds) {
    const TempDir dir;
    const Outcome o = framevet_run({"decode", "--files", (dir / "missing.mp4").string(), "--files",
                                    (dir / "gone.mp4").string(), "--streams", "3", "--seconds", "100000"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "framevet: 3 flussi su 3 non hanno letto\n");
    const auto at = o.out.find("aggregato: 0.0 fps su ");
    ASSERT_NE(at, std::string::npos) << o.out;
    EXPECT_LT(std::stod(o.out.substr(at + 22)), 100000) << o.out;
}

// Each --files value is a list of files separated by commas, unless the whole value names a
// file: then it is that file, commas and all. A name is shown escaped where it holds control
// characters, in the table and in the messages.
TEST(Framevet, FileNamesWithCommasAndControlCharacters) {
    const TempDir dir;
    const auto a = ramp_clip(dir, "a.mp4", "25", {"-c:v", "libx264", "-g", "25"});
    const auto comma = dir / "Live, 2024.mp4";
    const auto control = dir / "cam\x1b[2J.mp4";
    std::filesystem::copy_file(a, comma);
    std::filesystem::copy_file(a, control);
    const Outcome o = framevet_run({"decode", "--files", comma.string(), "--files", a.string() + "," + control.string(),
                                    "--files", (dir / "x, y.mp4").string(), "--streams", "4", "--seconds", "0.2"});
    EXPECT_EQ(o.code, 1) << o.err;
    const std::vector<std::string> all = lines_of(o.out);
    ASSERT_GE(all.size(), 6u) << o.out;
    // The missing "x, y.mp4" is no file: its value is split, into "x" and " y.mp4".
    EXPECT_EQ(all[0], "decode: 4 flussi su 5 file, 420v a risoluzione nativa, per 0 s");
    EXPECT_EQ(all[2].rfind("0   Live, 2024.mp4 ", 0), 0u) << all[2];
    EXPECT_EQ(all[3].rfind("1   a.mp4 ", 0), 0u) << all[3];
    EXPECT_EQ(all[4].rfind("2   \"cam\\u{1b}[2J.mp4\" ", 0), 0u) << all[4];
    EXPECT_EQ(all[5].find("3   x "), 0u) << all[5];
    EXPECT_NE(all[5].find("ERRORE: "), std::string::npos) << all[5];
    EXPECT_EQ(o.err, "framevet: 1 flussi su 4 non hanno letto\n");

    const auto gone = dir / "gone\n.mp4";
    const Outcome seek = framevet_run({"seek", "--file", gone.string()});
    EXPECT_EQ(seek.code, 1);
    EXPECT_EQ(seek.err,
              "framevet: apertura fallita: \"" + dir.path().string() + "/gone\\n.mp4\": No such file or directory\n");
    const Outcome decode = framevet_run({"decode", "--files", gone.string(), "--seconds", "0.1"});
    EXPECT_EQ(decode.code, 1);
    EXPECT_NE(decode.out.find("\n0   \"gone\\n.mp4\" "), std::string::npos) << decode.out;
    EXPECT_NE(decode.out.find(" 0  ERRORE: apertura fallita: \"" + dir.path().string() +
                              "/gone\\n.mp4\": No such file or directory\n"),
              std::string::npos)
        << decode.out;
}

// With the address space that `ulimit -v` allows nearly used up, no reader is opened (libavformat
// can crash when its memory runs out while it opens a file): each stream ends with the shortage
// and the run with status 1.
TEST(Framevet, NoReaderOpensWithoutRoomInTheAddressSpace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers map their shadow memory as they go";
#endif
    const TempDir dir;
    const auto a = ramp_clip(dir, "a.mp4", "25", {"-c:v", "libx264", "-g", "25"});
    uint64_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    ASSERT_GT(pages, 0u);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + (48 << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    const Outcome o = framevet_run({"decode", "--files", a.string(), "--streams", "2", "--seconds", "0.1"});
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_EQ(o.err, "framevet: 2 flussi su 2 non hanno letto\n");
    const std::string refusal = "ERRORE: spazio di indirizzi esaurito (ulimit -v): restano ";
    size_t refused = 0;
    for (size_t at = 0; (at = o.out.find(refusal, at)) != std::string::npos; ++at) ++refused;
    EXPECT_EQ(refused, 2u) << o.out;
}

}  // namespace
