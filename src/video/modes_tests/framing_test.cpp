// Subject analysis: the box geometry and sample form, the sampling walk over a scripted
// source, and whole runs of the quarn-ko executable on real clips.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "decimal_comma_locale.h"
#include "exe_run.h"
#include "support.h"
#include "video/framing/framing.h"

namespace {

namespace fs = std::filesystem;
using namespace video::framing;
using engine::test::TempDir;
using modes_test::ProcessRun;
using modes_test::run_exe;
using modes_test::ffmpeg;
using modes_test::staging_left;

// Comparing samples as their JSON text checks the values and the written number forms at once.
std::string sample_json(const SubjectSample& s) {
    std::string out;
    write_sample(out, s);
    return out;
}

TEST(Subjects, TurningClampingAndForm) {
    EXPECT_EQ(sample_json(subjects({}, {}, 0, 2.0)), R"({"t":2,"persons":[],"saliency":null})");
    // Boxes come in with y measured from the bottom edge and go out with y from the top: 1 - 0.125
    // - 0.375 = 0.5. The fifth number is the confidence.
    EXPECT_EQ(sample_json(subjects({{{0.25f, 0.125f, 0.5f, 0.375f}, 0.875f}}, {}, 0, 1.5)),
              R"({"t":1.5,"persons":[[0.25,0.5,0.5,0.375,0.875]],"saliency":null})");
    // All values are binary fractions, so the arithmetic is exact and the texts can be compared.
    // The box has a margin of 0.25 both above and below, so the change of y's direction does not
    // show in this table.
    const Box b{0.125f, 0.25f, 0.375f, 0.5f};
    const struct {
        uint16_t rotation;
        Box expected;
    } turns[] = {{0, {0.125f, 0.25f, 0.375f, 0.5f}},
                 {90, {0.25f, 0.5f, 0.5f, 0.375f}},
                 {180, {0.5f, 0.25f, 0.375f, 0.5f}},
                 {270, {0.25f, 0.125f, 0.5f, 0.375f}}};
    // Turns of 90 and 270 swap width and height. The x of 0.125 becomes y = 1 - 0.125 - 0.375 =
    // 0.5 at 90, and stays 0.125 as y at 270; at 180 the new x is 0.5.
    for (const auto& c : turns) {
        const Box t = turn_and_clamp(b, c.rotation);
        EXPECT_EQ(sample_json({0, {{t, 1}}, {}}), sample_json({0, {{c.expected, 1}}, {}})) << c.rotation;
    }
    // Unequal margins show the change of y's direction: 1 - 0.125 - 0.25 = 0.625.
    EXPECT_EQ(turn_and_clamp({0, 0.125f, 1, 0.25f}, 0).y, 0.625f);
    // A box past the right and bottom edges is cut there; one wholly outside keeps no size.
    const Box cut = turn_and_clamp({0.75f, -0.25f, 0.5f, 0.5f}, 0);
    // y becomes 1 + 0.25 - 0.5 = 0.75, so the box would reach 1.25 both ways, and each size of 0.5
    // is cut to 0.25.
    EXPECT_EQ(sample_json({0, {{cut, 1}}, {}}), R"({"t":0,"persons":[[0.75,0.75,0.25,0.25,1]],"saliency":null})");
    const Box gone = turn_and_clamp({1.5f, 0.25f, 0.25f, 0.25f}, 0);
    // The left edge at 1.5 is pulled back to 1, where no width remains.
    EXPECT_EQ(gone.x, 1.0f);
    EXPECT_EQ(gone.w, 0.0f);
    // Equal areas: the later box is the salient one.
    const auto s = subjects({}, {{0, 0, 0.5f, 0.25f}, {0.5f, 0.5f, 0.25f, 0.5f}, {0, 0, 0.1f, 0.1f}}, 0, 0.1);
    // The areas are 0.125, 0.125 and 0.01, so the tie is between the first two. The winner's y is
    // 1 - 0.5 - 0.5 = 0.
    EXPECT_EQ(sample_json(s), R"({"t":0.1,"persons":[],"saliency":[0.5,0,0.25,0.5]})");
    // Shortest forms: t as a double, the rest as floats; non-finite as null.
    EXPECT_EQ(sample_json({0.30000000000000004, {{{0.1f, 0, 0, 0}, NAN}}, {}}),
              R"({"t":0.30000000000000004,"persons":[[0.1,0,0,0,null]],"saliency":null})");
}

// A source whose frames are at the given times; detect names the frame it was given.
class ScriptedSource final : public AnalysisSource {
public:
    // `times` must ascend, since seek walks them in order. The duration is given apart from the
    // times, so a test can make the two disagree.
    ScriptedSource(std::vector<double> times, double duration, float rate)
        : times_(std::move(times)), duration_(duration), rate_(rate) {}

    // Monostate means the end of the clip. The frame carries no picture, which is enough because
    // detect below uses only its time; `reads` counts delivered frames, not the end.
    std::variant<std::monostate, SourceFrame, std::string> read_cancelled(const std::atomic<bool>&) override {
        if (next_ >= times_.size()) return std::monostate{};
        ++reads;
        return SourceFrame{times_[next_++], nullptr};
    }
    // Records the request, then sets the position for the next read. A time before the first frame
    // lands on the first frame. A late landing can run past the last frame, and the next read then
    // reports the end.
    video::publish::Outcome seek(double s) override {
        seeks.push_back(s);
        next_ = 0;
        while (next_ + 1 < times_.size() && times_[next_ + 1] <= s) ++next_;
        // Like a container seek, land on the frame at or before s; from `late_from` on, on a later one.
        if (s >= late_from) {
            while (next_ < times_.size() && times_[next_] < land_late_until) ++next_;
        }
        return std::nullopt;
    }
    // Puts the frame's time into the box's x and the sampling time into `t`, so the output text
    // shows which frame served which sample. Nothing is clamped here, so x may exceed 1.
    std::variant<SubjectSample, std::string> detect(const SourceFrame& f, uint16_t, double t) override {
        SubjectSample s;
        s.t = t;
        s.persons.push_back({{static_cast<float>(f.time_s), 0, 0, 0}, 1});
        return s;
    }
    double duration() const override { return duration_; }
    float frame_rate() const override { return rate_; }

    std::vector<double> seeks;
    // At infinity no finite seek lands late; a test lowers it to turn that on.
    double late_from = INFINITY;
    double land_late_until = 0;
    size_t reads = 0;

private:
    std::vector<double> times_;
    size_t next_ = 0;
    double duration_;
    float rate_;
};

// What one stream_samples call produced: the text joined from all its pieces, the error if there
// was one, and each progress call as (done, total).
struct Streamed {
    std::string text;
    video::publish::Outcome error;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
};

// Runs the sampling walk in memory. The sink accepts every piece, an empty Outcome meaning
// success, and the cancel flag stays unset.
Streamed stream(ScriptedSource& src, const AnalyzeRequest& q) {
    Streamed r;
    std::atomic<bool> cancel{false};
    r.error = stream_samples(
        src, q,
        [&](std::string_view s) {
            r.text += s;
            return video::publish::Outcome();
        },
        [&](uint64_t d, uint64_t t) { r.progress.emplace_back(d, t); }, cancel);
    return r;
}

// Each time is computed from its index rather than by repeated addition, so rounding errors do not
// pile up along the grid.
std::vector<double> grid(double start, double step, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(start + i * step);
    return v;
}

TEST(Sampling, GridAndFrameChoice) {
    // 10 fps frames over 10.2 s sampled at 2/s: 21 samples, each on the frame at or just after t.
    ScriptedSource src(grid(0, 0.1, 102), 10.2, 10.0f);
    AnalyzeRequest q;
    q.fps = 2;
    const Streamed r = stream(src, q);
    ASSERT_FALSE(r.error) << *r.error;
    // Samples fall at 0, 0.5, ... 10, the last one before 10.2. At this level progress comes for
    // every sample; thinning it to every fifteenth happens further out, in the executable's status
    // lines.
    ASSERT_EQ(r.progress.size(), 21u);
    EXPECT_EQ(r.progress.back(), std::make_pair(uint64_t{21}, uint64_t{21}));
    EXPECT_TRUE(r.text.starts_with(R"([{"t":0,"persons":[[0,0,0,0,1]],"saliency":null},{"t":0.5,)"));
    EXPECT_TRUE(r.text.ends_with(R"({"t":10,"persons":[[10,0,0,0,1]],"saliency":null}])"
                                 "\n"));
    // Without a start time the walk reads from the beginning and does not seek.
    EXPECT_TRUE(src.seeks.empty());

    // Frames a quarter period late still count within half a frame; a rate above the clip's
    // repeats a frame.
    ScriptedSource late(grid(0.04, 0.1, 10), 1.0, 10.0f);
    q.fps = 20;
    q.end_s = 0.3;
    const Streamed r2 = stream(late, q);
    ASSERT_FALSE(r2.error) << *r2.error;
    // Sample times are 0, 0.05, ... 0.25: 0.3 s at 20/s makes 6, the end itself excluded.
    EXPECT_EQ(r2.progress.size(), 6u);
    // Half a period at 10 fps is 0.05 s. The frame at 0.04 is only 0.01 before 0.05 and is used
    // again, but it is 0.06 before 0.1, so that sample takes the frame at 0.14.
    EXPECT_NE(r2.text.find(R"({"t":0.05,"persons":[[0.04,)"), std::string::npos);
    EXPECT_NE(r2.text.find(R"({"t":0.1,"persons":[[0.14,)"), std::string::npos);
}

TEST(Sampling, RangeAndMissingFrames) {
    AnalyzeRequest q;
    q.fps = 2;
    // Holds `q` by reference, so each change to the request below applies to the next call. "ok"
    // stands for no error, so an unexpected success shows up in the comparison.
    const auto error_of = [&](ScriptedSource src) { return stream(src, q).error.value_or("ok"); };
    q.start_s = 5;
    // An end equal to the start leaves nothing to sample and is refused.
    q.end_s = 5;
    EXPECT_EQ(error_of({grid(0, 0.1, 100), 10, 10}), "Invalid analysis range");
    q.start_s = -0.5;
    q.end_s.reset();
    EXPECT_EQ(error_of({grid(0, 0.1, 100), 10, 10}), "Invalid analysis range");
    // The start is made valid again so that the duration is the only thing left to refuse.
    q.start_s.reset();
    EXPECT_EQ(error_of({grid(0, 0.1, 100), 0, 10}), "Invalid or unknown video duration for analysis");
    EXPECT_EQ(error_of({grid(0, 0.1, 100), NAN, 10}), "Invalid or unknown video duration for analysis");
    // The first frame comes a whole second late.
    EXPECT_EQ(error_of({grid(1, 0.1, 10), 2, 10}), "No video frame at 0.000s");
    {
        // The message must keep its decimal point where the locale writes a comma. The assertion
        // matters: if the locale did not take effect, the check below would pass without proving
        // anything.
        cnum::testing::DecimalCommaLocale italian;
        ASSERT_TRUE(italian.active()) << italian.why();
        q.start_s = 0.5;
        EXPECT_EQ(error_of({grid(1, 0.1, 10), 2, 10}), "No video frame at 0.500s");
        q.start_s.reset();
    }
    // end_s past the clip's end is cut to its duration.
    q.end_s = 50;
    ScriptedSource src(grid(0, 0.1, 20), 2, 10);
    // Two seconds at 2/s give the samples 0, 0.5, 1 and 1.5; an end of 50 taken as it stands would
    // ask for 100.
    EXPECT_EQ(stream(src, q).progress.size(), 4u);
}

TEST(Sampling, SeekBacksOffWhenItLandsLate) {
    ScriptedSource src(grid(0, 0.1, 100), 10, 10);
    src.late_from = 3;  // seeks at or above 3 s land on 5.2 s
    src.land_late_until = 5.2;
    AnalyzeRequest q;
    q.fps = 1;
    q.start_s = 5;
    q.end_s = 6;
    const Streamed r = stream(src, q);
    ASSERT_FALSE(r.error) << *r.error;
    // The distance before the start doubles after each late landing: 5 - 0.5, 5 - 1, 5 - 2, 5 - 4.
    // The first three targets are at or above 3 and land on 5.2, past the wanted frame; 1.0 lands
    // properly.
    EXPECT_EQ(src.seeks, (std::vector<double>{4.5, 4.0, 3.0, 1.0}));
    // After the seek to 1.0 the walk reads forward, and the sample still gets the frame at 5 s,
    // not the one it landed on.
    EXPECT_NE(r.text.find(R"({"t":5,"persons":[[5,)"), std::string::npos);
}

// --- whole runs of the executable -------------------------------------------------------

std::string request(const std::string& clip, const std::string& out, const std::string& extra = "") {
    // The paths go in without JSON escaping, so they must hold no quotes or backslashes. `extra`
    // lands before the closing brace and has to bring its own leading comma.
    return "{\"clip\":\"" + clip + "\",\"rotation\":0,\"fps\":5,\"max_side\":640,\"out\":\"" + out + "\"" + extra + "}";
}



// The numbers of every box in a subjects file, and how many samples held a person.
struct Summary {
    // `numbers` holds four values per box, from persons and saliency alike; the confidence is left
    // out.
    size_t samples = 0, with_person = 0;
    std::vector<double> numbers;
};

// Python's parser reads the file, which also proves that it is valid JSON. The script prints the
// two counts first and then one box per line. If it fails, the text is empty, the counts end up 0
// and the callers' checks on the sample count fail.
Summary summarise(const std::string& file) {
    const std::string out = engine::test::run({VONTRA_PYTHON, "-c",
                                              "import json,sys\n"
                                              "d=json.load(open(sys.argv[1]))\n"
                                              "print(len(d), sum(1 for s in d if s['persons']))\n"
                                              "for s in d:\n"
                                              "  for p in s['persons']: print(*p[:4])\n"
                                              "  if s['saliency']: print(*s['saliency'])\n",
                                              file},
                                             fs::path(file).parent_path() / "summary.txt") == 0
                                ? engine::test::read_file(fs::path(file).parent_path() / "summary.txt")
                                : "";
    Summary s;
    std::istringstream in(out);
    in >> s.samples >> s.with_person;
    for (double v; in >> v;) s.numbers.push_back(v);
    return s;
}

TEST(AnalysisRun, PeopleInTheTestClip) {
    TempDir dir;
    const std::string out = (dir / "subjects.json").string();
    engine::test::write_file(dir / "req.json", request(std::string(MODES_TEST_DATA) + "/vtest_2s.mp4", out));
    const ProcessRun r = run_exe({"--quarn-analyze", (dir / "req.json").string()});
    ASSERT_EQ(r.status, 0) << (r.lines.empty() ? "" : r.lines.back());
    // Two seconds at 5/s make 10 samples. That is below the fifteen between progress lines, so
    // only the final one is reported.
    EXPECT_EQ(r.lines, (std::vector<std::string>{"{\"frame\":10,\"total\":10}\n", "{\"done\":true}\n"}));
    const Summary s = summarise(out);
    EXPECT_EQ(s.samples, 10u);
    // Detection need not succeed on every sample: a person in more than half of them is enough.
    EXPECT_GT(s.with_person * 2, s.samples);
    ASSERT_FALSE(s.numbers.empty());
    // Checks that turning and clamping keep real detections inside the unit square.
    for (double v : s.numbers) {
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
    }
    EXPECT_FALSE(staging_left(dir.path(), ".quarn-analyze-"));
    // An existing out is refused before anything is decoded.
    const ProcessRun again = run_exe({"--quarn-analyze", (dir / "req.json").string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.lines, std::vector<std::string>{"{\"error\":\"Output already exists: " + out + "\"}\n"});
}

TEST(AnalysisRun, FlatAndLateClips) {
    TempDir dir;
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=320x240:r=10:d=1", "-c:v", "libx264", "-pix_fmt",
                        "yuv420p", (dir / "grey.mp4").string()}));
    engine::test::write_file(dir / "grey.json", request((dir / "grey.mp4").string(), (dir / "g.json").string()));
    const ProcessRun grey = run_exe({"--quarn-analyze", (dir / "grey.json").string()});
    ASSERT_EQ(grey.status, 0);
    // A flat picture gives neither persons nor a salient box, so the whole file is predictable and
    // is compared byte for byte: 1 s at 5/s gives 0 to 0.8.
    EXPECT_EQ(engine::test::read_file(dir / "g.json"),
              R"([{"t":0,"persons":[],"saliency":null},{"t":0.2,"persons":[],"saliency":null},)"
              R"({"t":0.4,"persons":[],"saliency":null},{"t":0.6,"persons":[],"saliency":null},)"
              R"({"t":0.8,"persons":[],"saliency":null}])"
              "\n");

    // 1/TB is one second in time base ticks, so every frame moves 1 s later and none is near the
    // first sample at 0.
    ASSERT_TRUE(ffmpeg({"-i", (dir / "grey.mp4").string(), "-vf", "setpts=PTS+1/TB", "-c:v", "libx264",
                        (dir / "late.mp4").string()}));
    engine::test::write_file(dir / "late.json", request((dir / "late.mp4").string(), (dir / "l.json").string()));
    const ProcessRun late = run_exe({"--quarn-analyze", (dir / "late.json").string()});
    EXPECT_EQ(late.status, 1);
    EXPECT_EQ(late.lines, std::vector<std::string>{"{\"error\":\"No video frame at 0.000s\"}\n"});
    // A run that fails after opening its clip leaves neither the output nor the staging folder
    // behind.
    EXPECT_FALSE(fs::exists(dir / "l.json"));
    EXPECT_FALSE(staging_left(dir.path(), ".quarn-analyze-"));
}

// Relative clip paths that name protocols to libavformat ("http:" and "127.0.0.1:1" as
// folders, a file named "concat:none.mp4") are read as the files they name.
TEST(AnalysisRun, ClipPathsAreReadAsFiles) {
    TempDir dir;
    const fs::path web = dir / "http:" / "127.0.0.1:1";
    fs::create_directories(web);
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=160x120:r=10:d=1", "-c:v", "libx264", "-pix_fmt",
                        "yuv420p", (web / "g.mp4").string()}));
    fs::copy_file(web / "g.mp4", dir / "concat:none.mp4");
    // The child inherits the working directory, and the relative clip paths resolve against it. It
    // is a state of the whole test process, so it is put back at the end; the checks in the loop
    // are EXPECTs, which do not return early past that.
    const fs::path was = fs::current_path();
    fs::current_path(dir.path());
    int n = 0;
    // The file system treats the double slash in the first path as one, so it names the folders
    // made above.
    for (const std::string relative : {"http://127.0.0.1:1/g.mp4", "concat:none.mp4"}) {
        // Each run needs its own output name, because an existing one is refused.
        const fs::path out = dir / ("o" + std::to_string(n++) + ".json");
        engine::test::write_file(dir / "req.json", request(relative, out.string()));
        const ProcessRun r = run_exe({"--quarn-analyze", (dir / "req.json").string()});
        EXPECT_EQ(r.status, 0) << relative << ": " << (r.lines.empty() ? "" : r.lines.back());
        EXPECT_EQ(summarise(out.string()).samples, 5u) << relative;
    }
    fs::current_path(was);
}

TEST(AnalysisRun, BadInput) {
    TempDir dir;
    const ProcessRun none = run_exe({"--quarn-analyze"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.lines,
              std::vector<std::string>{"{\"error\":\"Expected an analysis request JSON path after --quarn-analyze\"}\n"});
    // The flag is found behind another argument too.
    const ProcessRun enoent = run_exe({"x", "--quarn-analyze", (dir / "nope.json").string()});
    EXPECT_EQ(enoent.lines, std::vector<std::string>{"{\"error\":\"Cannot read analysis request " + (dir / "nope.json").string() +
                                                     ": No such file or directory (os error 2)\"}\n"});
    // Each of the first four requests has one value out of range. Their clip "a" is not there
    // either, yet the message is about the values, so these are checked before the clip is looked
    // for.
    const std::map<std::string, std::string> cases = {
        {R"({"clip":"a","rotation":45,"fps":1,"max_side":640,"out":"o"})",
         "Invalid analysis path, rotation, fps or max_side"},
        {R"({"clip":"a","rotation":0,"fps":1,"max_side":1,"out":"o"})",
         "Invalid analysis path, rotation, fps or max_side"},
        {R"({"clip":"a","rotation":0,"fps":1,"max_side":16385,"out":"o"})",
         "Invalid analysis path, rotation, fps or max_side"},
        {R"({"clip":"a","rotation":0,"fps":0,"max_side":640,"out":"o"})",
         "Invalid analysis path, rotation, fps or max_side"},
        {R"({"clip":")" + (dir / "gone.mp4").string() + R"(","rotation":0,"fps":1,"max_side":640,"out":"o"})",
         (dir / "gone.mp4").string() + " is offline. Reconnect the drive and analyze again"},
    };
    for (const auto& [text, message] : cases) {
        engine::test::write_file(dir / "r.json", text);
        const ProcessRun r = run_exe({"--quarn-analyze", (dir / "r.json").string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.lines, std::vector<std::string>{"{\"error\":\"" + message + "\"}\n"}) << text;
    }
    engine::test::write_file(dir / "r.json", R"({"clip":"a","rotation":0})");
    const ProcessRun missing = run_exe({"--quarn-analyze", (dir / "r.json").string()});
    ASSERT_EQ(missing.lines.size(), 1u);
    // Of the absent fields fps, max_side and out, the message names the first. Only the start of
    // the line is compared.
    EXPECT_TRUE(missing.lines[0].starts_with("{\"error\":\"Invalid analysis request JSON: missing field `fps`"))
        << missing.lines[0];
}

TEST(AnalysisRun, SigtermAfterTheFirstProgressLine) {
    TempDir dir;
    const std::string out = (dir / "s.json").string();
    engine::test::write_file(dir / "req.json", "{\"clip\":\"" + std::string(MODES_TEST_DATA) +
                                                   "/vtest_2s.mp4\",\"rotation\":90,\"fps\":200,\"max_side\":640,"
                                                   "\"out\":\"" + out + "\"}");
    // 200 samples a second over 2 s make 400. The first progress line comes after 15 of them,
    // which leaves 385 during which the signal can arrive.
    const ProcessRun r = run_exe({"--quarn-analyze", (dir / "req.json").string()}, modes_test::terminate);
    // 130 is the program's own exit code for a cancelled run; being killed by the unhandled signal
    // would read as 143.
    EXPECT_EQ(r.status, 130);
    // More progress lines may come between the first one and the moment the cancel is noticed, so
    // only the first and the last line are fixed.
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_EQ(r.lines.front(), "{\"frame\":15,\"total\":400}\n");
    EXPECT_EQ(r.lines.back(), "{\"error\":\"Analysis cancelled\"}\n");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(staging_left(dir.path(), ".quarn-analyze-"));
}

}  // namespace
