/*
 * Checks how a clip's JSON sidecar is parsed, found beside the clip and turned into the number of
 * frames that may be read. The first tests call the free functions directly. The fixture tests
 * build an OpenClip, put a sidecar in a temporary folder, call read_sidecar and then compare the
 * clip's extent and state and the captured log lines. The later tests do the same through a whole
 * lane, and against a Conformer that rewrites the sidecar while it is being read.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "conformer.h"
#include "engine/log.h"
#include "engine/pcm.h"
#include "engine/reader.h"
#include "support.h"

namespace engine::pcm {
namespace {

using timeline::Clip;

// Sets each member to a value other than its default, so a member that is dropped or mixed up
// shows in the comparison. Its rate, channels and format also match the fixture's default clip,
// which the oversized file test relies on.
constexpr std::string_view kFull =
    R"({"schema_version":3,"sample_rate":48000,"channels":2,"format":"s24le","frames_total":96000,)"
    R"("frames_written":1000,"state":"growing","error":"disk slow","source":{"rel_path":"a/b.wav","size":12,"mtime":1.5},)"
    R"("conform_version":2})";

// Leaves out the members that have defaults: the parse must give schema 1, 48000 Hz, 0 frames
// written, state Missing, no error and conform version 1. It is also the base that the accept and
// refuse rows edit, so keep the spellings they search for.
constexpr std::string_view kBare =
    R"({"channels":1,"format":"f32le","frames_total":5,"source":{"rel_path":"","size":0,"mtime":0}})";

TEST(Sidecar, ParsesTheDocument) {
    const auto full = parse_sidecar(kFull);
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (Sidecar{3,
                              48000,
                              2,
                              ClipFormat::S24le,
                              96000,
                              1000,
                              ClipState::Growing,
                              "disk slow",
                              {"a/b.wav", 12, 1.5},
                              2}));
    const auto bare = parse_sidecar(kBare);
    ASSERT_TRUE(bare);
    EXPECT_EQ(
        *bare,
        (Sidecar{1, 48000, 1, ClipFormat::F32le, 5, 0, ClipState::Missing, std::nullopt, {"", 0, 0}, 1}));

    // Replaces the first occurrence only. The searched text must be present, because
    // std::string::replace throws when find returns npos.
    auto edit = [](std::string_view from, std::string_view to) {
        std::string s(kBare);
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Unknown keys are skipped, even repeated ones, while a repeated known key is refused. Null is
    // fine for error, which is optional, but not for schema_version. Channels must be an integer
    // that fits 16 bits, so 65536 and 1.0 both fail. After the document only whitespace may
    // follow.
    const std::pair<std::string, bool> rows[] = {
        {edit(R"("channels":1)", R"("channels":1,"extra":{"x":[1,2]},"extra":3)"), true},
        {edit(R"("mtime":0)", R"("mtime":0,"inode":7)"), true},
        {edit(R"("channels":1)", R"("channels":1,"error":null)"), true},
        {edit(R"("channels":1)", R"("channels":1,"channels":1)"), false},
        {edit(R"("channels":1)", R"("channels":1,"schema_version":null)"), false},
        {edit(R"(,"source":{"rel_path":"","size":0,"mtime":0})", ""), false},
        {edit(R"("channels":1,)", ""), false},
        {edit(R"("channels":1)", R"("channels":65536)"), false},
        {edit(R"("channels":1)", R"("channels":1.0)"), false},
        {edit(R"("f32le")", R"("F32le")"), false},
        {edit(R"("channels":1)", R"("channels":1,"state":"done")"), false},
        {edit(R"("channels":1)", R"("channels":1,"error":5)"), false},
        {edit(R"("size":0)", R"("size":"0")"), false},
        {edit(R"("size":0,)", ""), false},
        {std::string(kBare) + "\n", true},
        {std::string(kBare) + "x", false},
        {std::string(kBare) + "{}", false},
        {"", false},
    };
    for (const auto& [text, accepted] : rows) EXPECT_EQ(parse_sidecar(text).has_value(), accepted) << text;
}

TEST(Sidecar, PathBesideTheClip) {
    // Only the last extension of the file name is replaced, so a.tar.gz gives a.tar.json. A
    // leading dot does not start an extension and a dot in a folder name does not count. A clip
    // already named .json maps onto itself.
    const std::pair<std::string, std::string> rows[] = {
        {"/m/clip.s24", "/m/clip.json"},         {"/m/clip", "/m/clip.json"},
        {"/m/.hidden", "/m/.hidden.json"},       {"a.tar.gz", "a.tar.json"},
        {"/m/dir.d/clip", "/m/dir.d/clip.json"}, {"clip.json", "clip.json"},
    };
    for (const auto& [clip, sidecar] : rows) EXPECT_EQ(sidecar_path(clip), sidecar) << clip;
}

TEST(Sidecar, InitialReadableExtent) {
    struct Row {
        ClipState state;
        int64_t length;
        std::optional<int64_t> written;
        int64_t extent;
    };
    // A ready clip takes its length and ignores the written count, so 5 written of 1000 still
    // gives 1000. A growing clip takes the written count held between 0 and the length: 3000
    // becomes 1000 and -3 becomes 0. The other states, and a growing clip without a count, start
    // at 0.
    const Row rows[] = {
        {ClipState::Ready, 1000, 5, 1000},    {ClipState::Ready, -4, std::nullopt, 0},
        {ClipState::Growing, 1000, 300, 300}, {ClipState::Growing, 1000, 3000, 1000},
        {ClipState::Growing, 1000, -3, 0},    {ClipState::Growing, 1000, std::nullopt, 0},
        {ClipState::Pending, 1000, 300, 0},   {ClipState::Failed, 1000, 300, 0},
        {ClipState::Missing, 1000, 300, 0},
    };
    for (const Row& r : rows) {
        Clip c;
        c.state = r.state;
        c.length_samples = r.length;
        c.frames_written = r.written;
        EXPECT_EQ(initial_readable_frames(c), r.extent) << static_cast<int>(r.state) << " " << r.length;
    }
}

// Gives each test its own folder and log capture. The clip and its sidecar share the stem c1, so
// what write_sidecar stores is what read_sidecar finds for a clip made by clip().
class SidecarReads : public ::testing::Test {
protected:
    void clear_log() { log_.clear(); }
    size_t log_lines() const { return log_.count(); }
    std::string log_at(size_t i) const { return log_.lines().at(i); }

    // No audio file is created here; the path serves to derive the sidecar's name and to appear in
    // log lines. The format and channels go both into the clip and to OpenClip, and a sidecar must
    // agree with them.
    OpenClip clip(ClipState state, int64_t length, std::optional<int64_t> written = {},
                  ClipFormat format = ClipFormat::S24le, uint16_t channels = 2) {
        Clip c;
        c.clip_name = "c1";
        c.path = (dir_ / "c1.s24").string();
        c.state = state;
        c.length_samples = length;
        c.frames_written = written;
        c.format = format;
        c.channels = channels;
        return OpenClip(c, format, channels);
    }

    // An empty state leaves the member out altogether instead of writing an empty string, which is
    // how the rows reach the parser's default of Missing. Doubled braces are fmt's escape for a
    // literal brace.
    void write_sidecar(std::string_view state, int64_t total, int64_t written, int rate = 48000,
                       int channels = 2, std::string_view format = "s24le") {
        test::write_file(
            dir_ / "c1.json",
            fmt::format(R"({{"sample_rate":{},"channels":{},"format":"{}","frames_total":{},)"
                        R"("frames_written":{},{}"source":{{"rel_path":"x","size":1,"mtime":2}}}})",
                        rate, channels, format, total, written,
                        state.empty() ? std::string() : fmt::format(R"("state":"{}",)", state)));
    }

    test::TempDir dir_;
    test::LogCapture log_;
};

TEST_F(SidecarReads, ExtentAndStateFollowTheSidecar) {
    struct Row {
        const char* what;
        OpenClip start;
        std::vector<std::function<void()>> reads;  // each writes (or removes) the sidecar before a read
        int64_t extent;
        ClipState state;
        size_t logged;
    };
    // The closures run later, in the row loop, so they copy their arguments. The state is copied
    // as a view only, which works because callers pass string literals.
    auto sidecar = [&](std::string_view state, int64_t total, int64_t written) {
        return [=, this] { write_sidecar(state, total, written); };
    };
    // Everything but the rate agrees with the clip, so a refusal can only come from the rate.
    auto rate = [&](int r) { return [=, this] { write_sidecar("ready", 100, 100, r); }; };
    auto none = [&] { return [this] { std::filesystem::remove(dir_ / "c1.json"); }; };
    // Cut off after a colon, so the file exists and can be read but does not parse.
    auto garbage = [&] { return [this] { test::write_file(dir_ / "c1.json", "{\"channels\":"); }; };
    // The first read may lower the extent, because the timeline's figure can be out of date; after
    // that it only rises, so 60 followed by 20 stays 60. A missing file uses up that first read
    // too: the later 10 does not lower the starting 30. A mismatch keeps the extent, sets Failed
    // and logs once over three reads, and a later matching sidecar brings the clip back. The
    // sidecar's frames_total of 0 does not limit a growing clip; the clip's own length does.
    const Row rows[] = {
        {"ready uses frames_total",
         clip(ClipState::Pending, 1000),
         {sidecar("ready", 100, 50)},
         100,
         ClipState::Ready,
         0},
        {"growing uses frames_written",
         clip(ClipState::Pending, 1000),
         {sidecar("growing", 100, 50)},
         50,
         ClipState::Growing,
         0},
        {"no state: missing, written",
         clip(ClipState::Ready, 1000),
         {sidecar("", 100, 50)},
         50,
         ClipState::Missing,
         0},
        {"clamped to the length",
         clip(ClipState::Pending, 1000),
         {sidecar("ready", 5000, 0)},
         1000,
         ClipState::Ready,
         0},
        {"negative is 0",
         clip(ClipState::Pending, 1000),
         {sidecar("growing", 0, -7)},
         0,
         ClipState::Growing,
         0},
        {"first read may lower",
         clip(ClipState::Ready, 1000),
         {sidecar("growing", 0, 10)},
         10,
         ClipState::Growing,
         0},
        {"later reads never lower",
         clip(ClipState::Pending, 1000),
         {sidecar("growing", 0, 60), sidecar("growing", 0, 20)},
         60,
         ClipState::Growing,
         0},
        {"other rate fails, logged once",
         clip(ClipState::Ready, 1000),
         {rate(44100), rate(44100), rate(44100)},
         1000,
         ClipState::Failed,
         1},
        {"mismatch then match",
         clip(ClipState::Growing, 1000, 30),
         {rate(44100), sidecar("growing", 0, 80)},
         80,
         ClipState::Growing,
         1},
        {"unreadable first, then good",
         clip(ClipState::Growing, 1000, 30),
         {none(), sidecar("growing", 0, 10)},
         30,
         ClipState::Growing,
         0},
        {"refused document is silent",
         clip(ClipState::Growing, 1000, 30),
         {garbage()},
         30,
         ClipState::Growing,
         0},
        {"wav clips have none",
         clip(ClipState::Ready, 1000, {}, ClipFormat::Wav),
         {sidecar("growing", 0, 10)},
         1000,
         ClipState::Ready,
         0},
    };
    for (const Row& row : rows) {
        // The rows share one capture, so lines of the previous row would otherwise be counted
        // again.
        clear_log();
        // Reading changes the clip, and the table is const, so each row works on a copy.
        OpenClip c = row.start;
        for (const auto& before : row.reads) {
            before();
            c.read_sidecar(3, "lane7");
            // Holds whatever the outcome: a missing file, a broken one and a wav clip that has no
            // sidecar all count as seen.
            EXPECT_TRUE(c.sidecar_seen);
        }
        EXPECT_EQ(c.readable_frames, row.extent) << row.what;
        EXPECT_EQ(c.state, row.state) << row.what;
        EXPECT_EQ(log_lines(), row.logged) << row.what;
    }
}

TEST_F(SidecarReads, MismatchLogLine) {
    OpenClip c = clip(ClipState::Ready, 1000);
    // The rate agrees here; the six channels and the format do not. The log line must show the
    // sidecar's values, not the clip's, and spells the format as the enumerator F32le.
    write_sidecar("ready", 10, 10, 48000, 6, "f32le");
    c.read_sidecar(3, "lane7");
    ASSERT_EQ(log_lines(), 1u);
    EXPECT_EQ(log_at(0),
              fmt::format("[engine-io 3] lane lane7: sidecar incoerente per {} (48000 Hz, 6 canali, F32le)",
                          c.clip.path));
    EXPECT_EQ(c.state, ClipState::Failed);
}

TEST_F(SidecarReads, OnlyRegularFilesAreRead) {
    // A pipe under the sidecar's name must not block the reader; a folder is no sidecar.
    OpenClip c = clip(ClipState::Growing, 1000, 30);
    // Nothing opens this pipe for writing, so an ordinary blocking open for reading would hang the
    // test here.
    ASSERT_EQ(::mkfifo((dir_ / "c1.json").c_str(), 0600), 0);
    c.read_sidecar(0, "l");
    EXPECT_EQ(c.readable_frames, 30);
    std::filesystem::remove(dir_ / "c1.json");
    std::filesystem::create_directory(dir_ / "c1.json");
    c.read_sidecar(0, "l");
    EXPECT_EQ(c.readable_frames, 30);
    std::filesystem::remove(dir_ / "c1.json");
    // The document is valid, matches the clip and is followed by whitespace only, so its size is
    // the one reason left to refuse it. If it were read, the extent would rise from 30 to 1000,
    // while the state would be Growing either way.
    test::write_file(dir_ / "c1.json", std::string(kFull) + std::string(2 << 20, ' '));  // far too large
    c.read_sidecar(0, "l");
    EXPECT_EQ(c.readable_frames, 30);
    EXPECT_EQ(c.state, ClipState::Growing);
}

TEST_F(SidecarReads, TouchReadsEachCandidateOnce) {
    auto at = [&](std::string name, int64_t start, int64_t length) {
        Clip c;
        c.path = (dir_ / (name + ".s24")).string();
        c.start_sample = start;
        c.length_samples = length;
        c.state = ClipState::Pending;
        return OpenClip(c, ClipFormat::S24le, 2);
    };
    // Out of order on purpose: the lane sorts by start, stably.
    LaneWork lane("lane1",
                  {at("d", 5000, 10), at("a", 0, 1000), at("b", 100, 10), at("c", 200, 10), at("b2", 100, 5)},
                  9);
    ASSERT_EQ(lane.clips[1].clip.path, (dir_ / "b.s24").string());
    ASSERT_EQ(lane.clips[2].clip.path, (dir_ / "b2.s24").string());
    // Each entry is the largest end among the clips up to that index, not the clip's own end. Clip
    // b ends at 110 but its entry is 1000, since a runs that far. This keeps the list sorted
    // although the clips overlap.
    EXPECT_EQ(lane.ends, (std::vector<int64_t>{1000, 1000, 1000, 1000, 5010}));
    for (const char* name : {"a", "b", "b2", "c", "d"}) {
        test::write_file(
            dir_ / fmt::format("{}.json", name),
            R"({"channels":2,"format":"s24le","frames_total":4,"state":"ready","source":{"rel_path":"","size":0,"mtime":0}})");
    }
    // One digit per clip in sorted order: a, b, b2, c, d.
    auto seen = [&] {
        std::string s;
        for (const OpenClip& c : lane.clips) s += c.sidecar_seen ? '1' : '0';
        return s;
    };
    // The pair is a half-open index range, from the first running end past the start of the window
    // to the first clip that starts at or after its end. For 2000 to 3000 both are index 4, so the
    // range is empty.
    EXPECT_EQ(lane.candidates(2000, 3000), (std::pair<size_t, size_t>{4, 4}));
    lane.touch_sidecars(2000, 3000);
    EXPECT_EQ(seen(), "00000");
    lane.touch_sidecars(300, 301);  // only the long first clip covers it; the rest start before
    EXPECT_EQ(seen(), "11110");
    EXPECT_EQ(lane.clips[0].readable_frames, 4);
    // A value the sidecar does not contain, so another read would show as a change back to 4.
    lane.clips[0].readable_frames = 2;  // a second touch does not read again
    lane.touch_sidecars(0, 10000);
    EXPECT_EQ(lane.clips[0].readable_frames, 2);
    EXPECT_EQ(seen(), "11111");
    EXPECT_EQ(lane.candidates(-100, -50), (std::pair<size_t, size_t>{0, 0}));
    // Ends are exclusive: the last clip covers up to 5009, so a window from 5010 finds nothing.
    EXPECT_EQ(lane.candidates(5010, 6000), (std::pair<size_t, size_t>{5, 5}));

    // Positions near the end of the range saturate instead of overflowing.
    LaneWork edge("lane2", {at("x", INT64_MAX - 5, 100), at("y", INT64_MIN, 10)}, 0);
    // The sum INT64_MAX - 5 + 100 does not fit and is held at INT64_MAX.
    EXPECT_EQ(edge.ends, (std::vector<int64_t>{INT64_MIN + 10, INT64_MAX}));
    EXPECT_EQ(edge.candidates(INT64_MAX - 1, INT64_MAX), (std::pair<size_t, size_t>{1, 2}));
}

TEST_F(SidecarReads, NonFiniteSamplesAreLoggedOncePerFile) {
    OpenClip c = clip(ClipState::Ready, 1000);
    // A count of zero neither logs nor uses up the clip's single line.
    c.note_nonfinite(0, 2, "lane3");
    EXPECT_EQ(log_lines(), 0u);
    c.note_nonfinite(5, 2, "lane3");
    c.note_nonfinite(7, 2, "lane3");
    ASSERT_EQ(log_lines(), 1u);
    EXPECT_EQ(log_at(0), fmt::format("[engine-io 2] lane lane3: campioni non finiti (NaN/Inf) in {}: "
                                     "suonati come silenzio",
                                     c.clip.path));
    // This clip has the same path as the first, yet it logs again, so the once-only mark belongs
    // to the OpenClip object.
    OpenClip other = clip(ClipState::Ready, 1000);
    other.note_nonfinite(1, 2, "lane3");
    EXPECT_EQ(log_lines(), 2u);
    float samples[] = {1.0f, std::nanf(""), -INFINITY, 0.5f};
    EXPECT_EQ(silence_nonfinite(samples), 2u);
    EXPECT_EQ(std::vector<float>(std::begin(samples), std::end(samples)),
              (std::vector<float>{1.0f, 0.0f, 0.0f, 0.5f}));
}

TEST_F(SidecarReads, GrowingFileExtentFollowsTheWriter) {
    OpenClip c = clip(ClipState::Growing, 48000, 0);
    test::Conformer conformer(c.clip.path);
    // Ten steps of 4000 reach 40000, below the clip's 48000, so the clamp to the clip's length
    // never hides a wrong count. The finished extent must also be 40000.
    for (int step = 0; step < 10; ++step) {
        conformer.append(4000);
        c.read_sidecar(1, "l");
        EXPECT_EQ(c.readable_frames, conformer.written());
        EXPECT_EQ(c.state, ClipState::Growing);
    }
    conformer.finish();
    c.read_sidecar(1, "l");
    EXPECT_EQ(c.readable_frames, 40000);
    EXPECT_EQ(c.state, ClipState::Ready);
}

TEST_F(SidecarReads, ConcurrentWriterNeverTearsARead) {
    OpenClip c = clip(ClipState::Growing, 1'000'000, 0);
    test::Conformer conformer(c.clip.path);
    // Puts a sidecar in place before the thread starts, so the first read already finds one.
    conformer.append(1);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) conformer.append(10);
        conformer.finish();
        done = true;
    });
    int64_t last = 0;
    int reads = 0;
    // Ensures at least one read even if the writer finishes before this loop starts.
    while (!done || reads == 0) {
        c.read_sidecar(1, "l");
        ASSERT_GE(c.readable_frames, last);
        ASSERT_NE(c.state, ClipState::Failed);
        last = c.readable_frames;
        ++reads;
    }
    writer.join();
    // The loop's last read may have come before the finished sidecar was written; after the join
    // this one must see it. The total is 1 + 300 * 10 = 3001.
    c.read_sidecar(1, "l");
    EXPECT_EQ(c.readable_frames, 3001);
    EXPECT_EQ(c.state, ClipState::Ready);
    EXPECT_EQ(log_lines(), 0u);
}

}  // namespace
}  // namespace engine::pcm
