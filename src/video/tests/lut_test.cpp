// Cube LUTs: the .cube format's errors and number forms, domain resampling against scipy,
// real baked LUTs against ffmpeg's lut3d, and the cache with the per-camera assignment.
#include "testing/child_of_test.h"
#include "video/lut.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support.h"
#include "video/timeline.h"

namespace video::lut {
namespace {

namespace fs = std::filesystem;
using engine::test::TempDir;
using engine::test::write_file;

std::string error_of(std::string_view text) {
    auto r = parse_cube(text);
    return r.index() == 1 ? std::get<1>(r) : "ok";
}

constexpr std::string_view kCorners = "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

TEST(WallCube, LowerCaseSizeWithCornersIsTheIdentity) {
    for (std::string_view prefix : {"lut_3d_size 2\n", "TITLE \"x\"\r\nLUT_3D_SIZE +2\r\n", "\xC2\xA0LUT_3D_SIZE\xC2\xA0" "2\xC2\xA0\n",
                                    "# comment\nlut_3d_input_range 0 1\ntitle lower\nnan 0 0\nLUT_3D_SIZE 2\n"}) {
        auto r = parse_cube(std::string(prefix) + std::string(kCorners));
        ASSERT_EQ(r.index(), 0u) << prefix << std::get<1>(r);
        EXPECT_EQ(std::get<0>(r), identity_cube(2)) << prefix;
    }
    // CRLF data lines and a last line without a line feed.
    std::string crlf = "LUT_3D_SIZE 2\r\n";
    for (const char* row : {"0 0 0", "1 0 0", "0 1 0", "1 1 0", "0 0 1", "1 0 1", "0 1 1"}) crlf += std::string(row) + "\r\n";
    crlf += "1 1 1";
    ASSERT_EQ(parse_cube(crlf).index(), 0u);
    EXPECT_EQ(std::get<0>(parse_cube(crlf)), identity_cube(2));
}

TEST(WallCube, ErrorTexts) {
    const std::string rows(kCorners);
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"LUT_1D_SIZE 1024\n", "1D LUTs are not supported"},
        {"LUT_3D_SIZE 1\n" + rows, "LUT_3D_SIZE must be between 2 and 65"},
        {"LUT_3D_SIZE 66\n" + rows, "LUT_3D_SIZE must be between 2 and 65"},
        {"LUT_3D_SIZE -5\n" + rows, "Invalid LUT_3D_SIZE"},
        {"LUT_3D_SIZE 2.0\n" + rows, "Invalid LUT_3D_SIZE"},
        {"LUT_3D_SIZE 2 2\n" + rows, "Invalid LUT_3D_SIZE"},
        {"LUT_3D_SIZE\n" + rows, "Invalid LUT_3D_SIZE"},
        {"LUT_3D_SIZE 2\nLUT_3D_SIZE 2\n" + rows, "Invalid LUT_3D_SIZE"},
        {"LUT_3D_SIZE 4294967296\n" + rows, "Invalid LUT_3D_SIZE"},
        {"LUT_3D_SIZE 4294967295\n" + rows, "LUT_3D_SIZE must be between 2 and 65"},
        {"LUT_3D_SIZE ++2\n" + rows, "Invalid LUT_3D_SIZE"},
        {"LUT_3D_SIZE 2\n0 0\n", "Row 1 is not three numbers"},
        {"LUT_3D_SIZE 2\n0 nan 0\n", "Row 1 is not three numbers"},
        {"LUT_3D_SIZE 2\n0 0 0\n1 0 0 0\n", "Row 2 is not three numbers"},
        {"LUT_3D_SIZE 2\n0 0 0\n1 0 x\n", "Row 2 is not three numbers"},
        {"DOMAIN_MIN 0 0\nLUT_3D_SIZE 2\n" + rows, "DOMAIN_MIN must have three numbers"},
        {"DOMAIN_MAX 1 inf 1\nLUT_3D_SIZE 2\n" + rows, "DOMAIN_MAX must have finite numbers"},
        {"DOMAIN_MAX 1 1 1e40\nLUT_3D_SIZE 2\n" + rows, "DOMAIN_MAX must have finite numbers"},
        {"DOMAIN_MAX 1 1 -Infinity\nLUT_3D_SIZE 2\n" + rows, "DOMAIN_MAX must have finite numbers"},
        {"DOMAIN_MAX 1 1 1e\nLUT_3D_SIZE 2\n" + rows, "DOMAIN_MAX must have three numbers"},
        {"DOMAIN_MAX 1 1 +-1\nLUT_3D_SIZE 2\n" + rows, "DOMAIN_MAX must have three numbers"},
        {"DOMAIN_MAX 0 1 1\nLUT_3D_SIZE 2\n" + rows, "DOMAIN_MAX must be greater than DOMAIN_MIN"},
        {rows, "Missing LUT_3D_SIZE"},
        // The final checks run size, then domain, then row count.
        {"DOMAIN_MAX 0 1 1\n0 0 0\n", "Missing LUT_3D_SIZE"},
        {"DOMAIN_MAX 0 1 1\nLUT_3D_SIZE 2\n0 0 0\n", "DOMAIN_MAX must be greater than DOMAIN_MIN"},
        {"LUT_3D_SIZE 2\n" + rows + "0 0 0\n", "Expected 8 rows, found 9"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.want) << c.text;

    std::string big = "LUT_3D_SIZE 33\n";
    for (int i = 0; i < 35936; ++i) big += "0.5 0.5 0.5\n";
    EXPECT_EQ(error_of(big), "Expected 35937 rows, found 35936");
}

TEST(WallCube, NumberForms) {
    struct Case {
        std::string token;
        std::optional<float> want;  // none: the triple fails
    };
    const Case cases[] = {{"+0.5", 0.5f}, {".5", 0.5f}, {"1.", 1.0f}, {"-1e-3", -1e-3f}, {"2E+1", 20.0f},
                          {"1e-50", 0.0f}, {"1e", std::nullopt}, {".", std::nullopt}, {"0x10", std::nullopt},
                          {"1,5", std::nullopt}, {"inf", std::nullopt}, {"1e40", std::nullopt}};
    for (const Case& c : cases) {
        auto r = triple({c.token, "0", "0"}, "T");
        if (c.want) {
            ASSERT_EQ(r.index(), 0u) << c.token;
            EXPECT_EQ(std::get<0>(r)[0], *c.want) << c.token;
        } else {
            EXPECT_EQ(r.index(), 1u) << c.token;
        }
    }
    // The non-finite forms are numbers, just not finite ones.
    for (std::string_view t : {"inf", "-INF", "Infinity", "+nan", "NaN", "1e40", "-1e39"})
        EXPECT_EQ(std::get<1>(triple({t, "0", "0"}, "T")), "T must have finite numbers") << t;
}

TEST(WallCube, DomainResamplingMatchesScipy) {
    TempDir dir;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-0.2f, 1.2f);
    struct Domain {
        uint32_t n;
        std::string min, max;
    };
    const Domain domains[] = {{5, "0 0 0", "2 2 2"}, {4, "0 0 0", "2 2 2"}, {6, "-0.25 0.1 0", "1.5 0.9 0.5"}};
    std::vector<std::string> texts;
    std::vector<std::string> argv{engine::test::python(), engine::test::script("lut_domain_oracle.py")};
    for (const Domain& d : domains) {
        std::ostringstream text;
        text << "LUT_3D_SIZE " << d.n << "\nDOMAIN_MIN " << d.min << "\nDOMAIN_MAX " << d.max << "\n";
        text.precision(9);
        for (uint32_t i = 0; i < d.n * d.n * d.n; ++i) text << u(rng) << " " << u(rng) << " " << u(rng) << "\n";
        texts.push_back(text.str());
        const fs::path cube = dir / ("domain" + std::to_string(texts.size()) + ".cube");
        write_file(cube, texts.back());
        argv.push_back(cube.string());
    }
    const fs::path out = dir / "oracle.txt";
    ASSERT_EQ(engine::test::run(argv, out), 0);
    std::istringstream want(engine::test::read_file(out));
    for (size_t k = 0; k < texts.size(); ++k) {
        const uint32_t n = domains[k].n;
        auto parsed = parse_cube(texts[k]);
        ASSERT_EQ(parsed.index(), 0u) << std::get<1>(parsed);
        const CubeLut& lut = std::get<0>(parsed);
        for (size_t i = 0; i < size_t{n} * n * n; ++i)
            for (int c = 0; c < 3; ++c) {
                double w = std::nan("");
                want >> w;
                // The oracle reads the rows as f64 and places the grid by linspace: a few f32 ulps.
                EXPECT_NEAR(lut.data[i * 4 + c], w, 4e-7 * std::max(1.0, std::fabs(w))) << n << " entry " << i << " ch " << c;
            }
        EXPECT_EQ(lut.data[3], 1.0f);
    }
    // Domain 0..2 on an odd size: the last entry is the input's middle entry exactly.
    std::string text = "LUT_3D_SIZE 3\nDOMAIN_MAX 2 2 2\n";
    for (int i = 0; i < 27; ++i) text += std::to_string(i) + " 0 0\n";
    const CubeLut lut = std::get<0>(parse_cube(text));
    EXPECT_EQ(lut.data[26 * 4], 13.0f);
}

// The renderer's lookup: trilinear at clamp(rgb)·(n-1), clamped, stored as lrintf(v·255).
uint8_t apply_channel(const CubeLut& lut, const uint8_t rgb[3], int ch) {
    const uint32_t n = lut.size;
    float p[3];
    uint32_t i0[3], i1[3];
    float w[3];
    for (int k = 0; k < 3; ++k) {
        p[k] = std::clamp(rgb[k] / 255.0f, 0.0f, 1.0f) * static_cast<float>(n - 1);
        i0[k] = static_cast<uint32_t>(std::floor(p[k]));
        i1[k] = std::min(i0[k] + 1, n - 1);
        w[k] = p[k] - static_cast<float>(i0[k]);
    }
    auto at = [&](uint32_t r, uint32_t g, uint32_t b) { return lut.data[(r + n * g + n * n * b) * 4 + ch]; };
    const float c00 = at(i0[0], i0[1], i0[2]) * (1 - w[0]) + at(i1[0], i0[1], i0[2]) * w[0];
    const float c10 = at(i0[0], i1[1], i0[2]) * (1 - w[0]) + at(i1[0], i1[1], i0[2]) * w[0];
    const float c01 = at(i0[0], i0[1], i1[2]) * (1 - w[0]) + at(i1[0], i0[1], i1[2]) * w[0];
    const float c11 = at(i0[0], i1[1], i1[2]) * (1 - w[0]) + at(i1[0], i1[1], i1[2]) * w[0];
    const float v = (c00 * (1 - w[1]) + c10 * w[1]) * (1 - w[2]) + (c01 * (1 - w[1]) + c11 * w[1]) * w[2];
    return static_cast<uint8_t>(std::lrintf(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

TEST(WallCube, BakedLutsMatchFfmpegLut3d) {
    if (!fs::exists("/usr/bin/ociobakelut")) GTEST_SKIP() << "opencolorio-tools not installed";
    TempDir dir;
    const fs::path cube = dir / "cdl.cube";
    ASSERT_EQ(engine::test::run({"/usr/bin/ociobakelut", "--slope", "1.2", "1.0", "0.8", "--offset", "0.02", "0", "-0.01",
                                 "--power", "1.1", "1.0", "0.9", "--sat", "1.2", "--format", "resolve_cube",
                                 "--cubesize", "17", cube.string()}),
              0);
    auto parsed = parse_cube(engine::test::read_file(cube));
    ASSERT_EQ(parsed.index(), 0u) << std::get<1>(parsed);
    const CubeLut& lut = std::get<0>(parsed);
    for (std::string source : {"smptehdbars=size=64x36:duration=0.04", "testsrc2=size=64x36:duration=0.04"}) {
        const fs::path in = dir / "in.rgb", out = dir / "out.rgb";
        auto ffmpeg = [&](const std::string& vf, const fs::path& dst) {
            return engine::test::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", "1", "-vf",
                                      vf, "-f", "rawvideo", "-pix_fmt", "rgb24", dst.string()});
        };
        ASSERT_EQ(ffmpeg("format=rgb24", in), 0);
        ASSERT_EQ(ffmpeg("format=rgb24,lut3d=file=" + cube.string() + ":interp=trilinear", out), 0);
        const std::string src = engine::test::read_file(in), ref = engine::test::read_file(out);
        ASSERT_EQ(src.size(), 64u * 36 * 3);
        ASSERT_EQ(ref.size(), src.size());
        int worst = 0;
        for (size_t px = 0; px < src.size(); px += 3) {
            const uint8_t rgb[3] = {static_cast<uint8_t>(src[px]), static_cast<uint8_t>(src[px + 1]),
                                    static_cast<uint8_t>(src[px + 2])};
            for (int ch = 0; ch < 3; ++ch)
                worst = std::max(worst, std::abs(apply_channel(lut, rgb, ch) - static_cast<uint8_t>(ref[px + ch])));
        }
        EXPECT_LE(worst, 1) << source;
    }
}

std::string identity_text(int n) {
    std::ostringstream t;
    t << "LUT_3D_SIZE " << n << "\n";
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) t << r / double(n - 1) << " " << g / double(n - 1) << " " << b / double(n - 1) << "\n";
    return t.str();
}

TEST(WallLutCache, EvictsTheLeastRecentlyAskedOnThe65thKey) {
    TempDir dir;
    const fs::path good = dir / "good.cube";
    write_file(good, identity_text(2));
    LutCache cache;
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(cache.get({"k" + std::to_string(i), 0}, good));
    // Re-asking the first key moves it to the back: the second one goes on the 65th key.
    fs::remove(good);
    EXPECT_TRUE(cache.get({"k0", 0}, good));
    EXPECT_FALSE(cache.get({"k64", 0}, good));  // unreadable now: a cached failure
    EXPECT_TRUE(cache.loaded({"k0", 0}));
    EXPECT_FALSE(cache.peek({"k1", 0}));
    write_file(good, identity_text(2));
    EXPECT_TRUE(cache.get({"k1", 0}, good));  // evicted, so read again
    // A failure stays failed under its key even once the file is fixed.
    EXPECT_FALSE(cache.get({"k64", 0}, good));
    EXPECT_TRUE(cache.get({"k64", 1}, good));  // the kind is part of the key
}

// The warning lines `get` printed on standard error while `body` ran.
template <class Body>
std::string warnings_of(const fs::path& dir, Body body) {
    return engine::test::stderr_of(body, dir / "stderr.txt");
}

// Only a regular file of at most the largest .cube's size is read: a FIFO, a device and an
// oversized file are refused at once, before anything is read, and stay failed under the key.
TEST(WallLutCache, FilesThatAreNoCubesAreRefusedAtOnce) {
    TempDir dir;
    const fs::path fifo = dir / "pipe.cube", big = dir / "big.cube";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_file(big, "");
    fs::resize_file(big, kMaxCubeFileBytes + 1);
    // Should the FIFO be opened to wait for a writer, a writer comes and goes, so that the
    // read ends with another text rather than a wait without end.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done.load()) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    LutCache cache;
    const std::string log = warnings_of(dir.path(), [&] {
        EXPECT_FALSE(cache.get({"fifo", 0}, fifo.string()));
        EXPECT_FALSE(cache.get({"zero", 0}, "/dev/zero"));
        EXPECT_FALSE(cache.get({"big", 0}, big.string()));
    });
    done = true;
    writer.join();
    EXPECT_EQ(log, "[video] warning: LUT " + fifo.string() + " non leggibile: Invalid argument\n"
                   "[video] warning: LUT /dev/zero non leggibile: Invalid argument\n"
                   "[video] warning: LUT " + big.string() + " non leggibile: File too large\n");
}

// Rows past the table's n³ are counted for the error text but not kept: parsing a size-2 cube
// followed by two million rows needs no memory beyond the text's.
TEST(WallCube, RowsPastTheTableAreNotKept) {
    const pid_t child = test_support::start_child();
    if (child == 0) {
        std::string text = "LUT_3D_SIZE 2\n";
        const size_t extra = 2'000'000;
        text.reserve(text.size() + (8 + extra) * 6);
        for (size_t i = 0; i < 8 + extra; ++i) text += "0 0 0\n";
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        const std::string error = error_of(text);
        ::getrusage(RUSAGE_SELF, &after);
        // Kept, the rows would take 24 MB (three floats each).
        const long grown_kb = after.ru_maxrss - before.ru_maxrss;
        ::_exit(error == "Expected 8 rows, found 2000008" && grown_kb < 6 * 1024 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(WallLutCache, SetLutsAllOrNoneAndChanges) {
    TempDir dir;
    const fs::path good = dir / "good.cube", bad = dir / "bad.cube";
    write_file(good, identity_text(3));
    write_file(bad, "LUT_3D_SIZE 2\n0 0\n");
    timeline::clear();
    LutCache cache;
    std::map<std::string, CameraLutWire> wire{
        {"camA", {good.string(), "h1", std::nullopt}},
        {"camB", {good.string(), "h2", (dir / "missing.cube").string()}},  // look-only missing: no LUT at all
        {"camC", {bad.string(), "h3", good.string()}},                     // main fails: none, look still read
        {"camD", {good.string(), "h4", good.string()}},
    };
    EXPECT_TRUE(set_luts(cache, wire, false));
    auto luts = timeline::camera_luts();
    ASSERT_EQ(luts->cameras.size(), 2u);
    EXPECT_EQ(luts->cameras.at("camA"), (CameraLut{{"h1", 0}, std::nullopt}));
    EXPECT_EQ(luts->cameras.at("camD"), (CameraLut{{"h4", 0}, LutKey{"h4", 1}}));
    EXPECT_EQ(luts->luts.size(), 3u);
    EXPECT_EQ(luts->luts.at({"h4", 1})->size, 3u);
    EXPECT_TRUE(cache.loaded({"h3", 1}));  // the look-only file was read although main failed

    EXPECT_FALSE(set_luts(cache, wire, false));
    EXPECT_TRUE(set_luts(cache, wire, true));
    EXPECT_FALSE(set_luts(cache, wire, true));
    // Fixing the missing file changes nothing: the failure is cached under its key.
    write_file(dir / "missing.cube", identity_text(2));
    EXPECT_FALSE(set_luts(cache, wire, true));
    EXPECT_EQ(timeline::camera_luts()->cameras.count("camB"), 0u);
}

TEST(WallLutCache, KeysEvictedInTheSameCallAreDropped) {
    TempDir dir;
    const fs::path good = dir / "good.cube";
    write_file(good, identity_text(2));
    timeline::clear();
    LutCache cache;
    // 65 cameras with one main LUT each: the first camera's key ("c00") is evicted by the last.
    std::map<std::string, CameraLutWire> wire;
    for (int i = 0; i < 65; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "c%02d", i);
        wire[id] = {good.string(), id, std::nullopt};
    }
    EXPECT_TRUE(set_luts(cache, wire, false));
    auto luts = timeline::camera_luts();
    EXPECT_EQ(luts->cameras.size(), 64u);
    EXPECT_EQ(luts->cameras.count("c00"), 0u);
    EXPECT_EQ(luts->luts.size(), 64u);
}

}  // namespace
}  // namespace video::lut
