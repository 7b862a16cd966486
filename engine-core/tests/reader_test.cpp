// The I/O readers: read plans, the range mix, fills with growing files, the failure machine,
// locates and grains (driven directly on a hand-moved clock), and the reader thread.
#include "engine/reader.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <deque>
#include <map>

#include "conformer.h"
#include "engine/threads.h"
#include "support.h"
#include "testing/child_of_test.h"

namespace engine {
namespace {

using timeline::Clip;
using timeline::ClipFormat;
using timeline::ClipState;

// Builds a clip whose first frame sits at lane sample `start`, so lane position p plays file frame
// p - start + src_offset. With start 50 and no offset, position 100 + i reads frame i + 50. The
// path doubles as the clip's name, which the tests do not depend on.
Clip raw_clip(const std::filesystem::path& path, int64_t start, int64_t length, int channels = 2,
              ClipFormat format = ClipFormat::S24le, ClipState state = ClipState::Ready,
              int64_t src_offset = 0) {
    Clip c;
    c.clip_name = c.path = path.string();
    c.start_sample = start;
    c.length_samples = length;
    c.src_offset_sample = src_offset;
    c.channels = static_cast<uint16_t>(channels);
    c.format = format;
    c.state = state;
    return c;
}

// File operations that fail opens with queued errors and count them, and refuse an open past
// `max_open` files held (as the process's limit does); reads may advance a clock (a slow
// volume).
class FakeFiles : public FileOps {
public:
    // Follows the reader's convention of returning a negative errno on failure. Queued errors are
    // used up front first, one per open: {ENOENT, ENOENT} fails two opens and lets the third reach
    // the real file. The attempt is counted before any refusal, so `opens` also shows retries that
    // failed.
    int open_read(const std::string& path) override {
        ++opens[path];
        auto it = open_errors.find(path);
        if (it != open_errors.end() && !it->second.empty()) {
            const int err = it->second.front();
            it->second.pop_front();
            return -err;
        }
        // Checked after the queued errors, so a planned error wins over the limit. With `max_open`
        // at 0 no file opens.
        if (held >= max_open) return -EMFILE;
        const int fd = FileOps::open_read(path);
        // Only a successful open raises `held`, which keeps it in step with close(); the increment
        // also feeds the peak.
        if (fd >= 0) most_held = std::max(most_held, ++held);
        return fd;
    }
    void close(int fd) override {
        // `held` is unsigned, so a close without a matching successful open would wrap it to a
        // huge value and break the limit check above.
        --held;
        FileOps::close(fd);
    }
    ssize_t pread(int fd, void* buf, size_t n, uint64_t offset) override {
        // The clock moves before the error check, so a failing read costs 30 ms as well. It stands
        // still for opens and closes.
        if (clock_on_read != nullptr) clock_on_read->advance(std::chrono::milliseconds(30));
        if (read_error != 0) return -read_error;
        return FileOps::pread(fd, buf, n, offset);
    }
    std::map<std::string, std::deque<int>> open_errors;
    std::map<std::string, int> opens;
    clock::ManualClock* clock_on_read = nullptr;
    int read_error = 0;
    size_t max_open = SIZE_MAX, held = 0, most_held = 0;
};

// Holds what an Io borrows by pointer: the clock, the file operations and the budget. The tests
// keep their Io in a local variable, so it is destroyed before these members are.
class Readers : public ::testing::Test {
protected:
    // An Io over one lane per clip list, on the manual clock and the fake files.
    std::unique_ptr<Io> io(const std::vector<std::vector<Clip>>& lanes) {
        // A fresh set of slots for this Io. From here on slot(i) refers to the newest Io's lanes,
        // so a test that builds a second reader can no longer inspect the first one through
        // slot().
        slots_ = std::make_shared<LaneSlots>();
        std::vector<LaneWork> work;
        for (size_t i = 0; i < lanes.size(); ++i) {
            // The ids count up from "lane0"; the expected log lines spell them out.
            const LaneSpec lane{fmt::format("lane{}", i), lanes[i]};
            slots_->push_back(std::make_unique<LaneSlot>(lane.lane_id));
            // The 7 is the number shown in the "[engine-io 7]" prefix of the log lines.
            work.push_back(LaneWork::plan(lane, 7));
        }
        IoContext ctx{&clock_, &files_, {}, &budget_};
        return std::make_unique<Io>(7, std::move(work), slots_, ctx);
    }
    LaneSlot& slot(size_t i) { return *(*slots_)[i]; }

    test::TempDir dir_;
    test::LogCapture log_;
    clock::ManualClock clock_;
    FakeFiles files_;
    // Roomy enough for the tests that are not about the budget;
    // OpenFilesStayWithinTheBudgetAndTheLimit changes the cap for each of its rows.
    OpenFileBudget budget_{64};
    std::shared_ptr<LaneSlots> slots_;
};

// Each row mixes the 600 frames from lane position 100 of a one-lane reader and compares them
// exactly with an expected pair per frame, along with the status returned and the number of log
// lines.
TEST_F(Readers, RangeMixTable) {
    test::Conformer a(dir_ / "a.s24", ClipFormat::S24le, 2);
    a.append(1000);
    test::Conformer mono(dir_ / "m.f32", ClipFormat::F32le, 1);
    mono.append(1000);
    test::Conformer six(dir_ / "s.s24", ClipFormat::S24le, 6);
    six.append(1000);
    test::write_wav(dir_ / "w.wav", 1000, 2);
    test::write_wav(dir_ / "slow.wav", 1000, 2, 44100);
    // The sample the test files carry at frame f of channel ch. The same function serves the
    // S24le, F32le and WAV rows, so the decoded values have to agree exactly across formats.
    auto va = [](int64_t f, int ch) { return test::conformed_value(f, ch); };
    struct Row {
        const char* what;
        std::vector<Clip> clips;
        std::function<std::pair<float, float>(int64_t)> expect;  // at mix position i (from 100)
        std::optional<StatusErr> status;
        size_t log_lines;
    };
    const Row rows[] = {
        {"no clips",
         {},
         [](int64_t) {
             return std::pair{0.0f, 0.0f};
         },
         std::nullopt,
         0},
        {"one stereo clip",
         {raw_clip(a.path(), 50, 1000)},
         [&](int64_t i) {
             return std::pair{va(i + 50, 0), va(i + 50, 1)};
         },
         std::nullopt,
         0},
        {"overlapping clips add",
         {raw_clip(a.path(), 50, 1000), raw_clip(a.path(), 100, 1000)},
         [&](int64_t i) {
             // The first clip began 50 frames before the range and is at frame i + 50; the second
             // begins with the range and is at frame i.
             return std::pair{va(i + 50, 0) + va(i, 0), va(i + 50, 1) + va(i, 1)};
         },
         std::nullopt,
         0},
        {"mono on both sides at -3 dB",
         {raw_clip(mono.path(), 100, 1000, 1, ClipFormat::F32le)},
         [&](int64_t i) {
             // The factor is the square root of one half as a float. The comparison is exact, so
             // the reader must multiply by this same float value.
             return std::pair{va(i, 0) * 0.70710677f, va(i, 0) * 0.70710677f};
         },
         std::nullopt,
         0},
        {"six channels play 0 and 1",
         {raw_clip(six.path(), 100, 1000, 6)},
         [&](int64_t i) {
             return std::pair{va(i, 0), va(i, 1)};
         },
         std::nullopt,
         0},
        // The range starts before the file's first frame: the clip sits this range out.
        {"negative file frames are skipped",
         {raw_clip(a.path(), 100, 1000, 2, ClipFormat::S24le, ClipState::Ready, -50)},
         [](int64_t) {
             return std::pair{0.0f, 0.0f};
         },
         std::nullopt,
         0},
        {"short extent is silence",
         {raw_clip(a.path(), 100, 300)},
         [&](int64_t i) {
             // The file holds 1000 frames, so the silence from i = 300 comes from the clip's
             // length and not from the end of the file.
             return i < 300 ? std::pair{va(i, 0), va(i, 1)} : std::pair{0.0f, 0.0f};
         },
         std::nullopt,
         0},
        {"wav",
         {raw_clip(dir_ / "w.wav", 100, 1000, 0, ClipFormat::Wav)},
         [&](int64_t i) {
             return std::pair{va(i, 0), va(i, 1)};
         },
         std::nullopt,
         0},
        {"failed clip",
         {raw_clip(dir_ / "w.wav", 100, 1000, 0, ClipFormat::Wav, ClipState::Failed)},
         [](int64_t) {
             // A clip already marked Failed adds silence and a status but no log line, even though
             // its WAV is readable. The next row gets the same status for a clip marked Ready, and
             // there the refusal is logged.
             return std::pair{0.0f, 0.0f};
         },
         StatusErr{LaneStatus::Failed, 0},
         0},
        {"refused wav",
         {raw_clip(dir_ / "slow.wav", 100, 1000, 0, ClipFormat::Wav)},
         [](int64_t) {
             return std::pair{0.0f, 0.0f};
         },
         StatusErr{LaneStatus::Failed, 0},
         1},
        {"left out of the plan",
         {raw_clip(a.path(), 100, 1000, 9), raw_clip(a.path(), 100, 1000, 2, ClipFormat::Proxy)},
         [](int64_t) {
             return std::pair{0.0f, 0.0f};
         },
         std::nullopt,
         2},
    };
    for (const Row& row : rows) {
        // Cleared before the reader is built, because clips left out of the plan are logged during
        // construction and belong to this row's count.
        log_.clear();
        auto reader = io({row.clips});
        std::vector<float> l(600), r(600);
        EXPECT_EQ(reader->mix_lane_range(reader->lanes()[0], 100, 600, l.data(), r.data()), row.status)
            << row.what;
        for (int64_t i = 0; i < 600; ++i) {
            const auto [el, er] = row.expect(i);
            ASSERT_EQ(l[i], el) << row.what << " at " << i;
            ASSERT_EQ(r[i], er) << row.what << " at " << i;
        }
        EXPECT_EQ(log_.count(), row.log_lines) << row.what;
    }
    // The log lines' texts.
    log_.clear();
    auto reader = io({{raw_clip(dir_ / "slow.wav", 0, 10, 0, ClipFormat::Wav)}});
    std::vector<float> l(10), r(10);
    reader->mix_lane_range(reader->lanes()[0], 0, 10, l.data(), r.data());
    EXPECT_EQ(log_.lines().at(0),
              fmt::format("[engine-io 7] lane lane0: {} fuori dal mix \xE2\x80\x94 44100 Hz invece di 48000",
                          (dir_ / "slow.wav").string()));
    log_.clear();
    // A clip with no format at all, to cover the "None" text next to the "Some(...)" ones.
    Clip none = raw_clip(a.path(), 0, 10, 9);
    none.format.reset();
    // Building the reader is enough to log the clips left out; nothing is mixed and the reader is
    // dropped at once.
    io({{raw_clip(a.path(), 0, 10, 9), raw_clip(a.path(), 0, 10, 2, ClipFormat::Proxy), none}});
    EXPECT_EQ(
        log_.lines(),
        (std::vector<std::string>{
            fmt::format("[engine-io 7] lane lane0: {} fuori dal mix (formato Some(S24le), canali Some(9))",
                        a.path().string()),
            fmt::format("[engine-io 7] lane lane0: {} fuori dal mix (formato Some(Proxy), canali Some(2))",
                        a.path().string()),
            fmt::format("[engine-io 7] lane lane0: {} fuori dal mix (formato None, canali Some(9))",
                        a.path().string())}));
}

TEST_F(Readers, GrowingClipsStopAtTheHoleAndContinue) {
    test::Conformer c(dir_ / "g.s24");
    c.append(10000);
    auto reader = io({{raw_clip(c.path(), 5000, 96000, 2, ClipFormat::S24le, ClipState::Growing)}});
    LaneRing& ring = slot(0).ring;
    ring.relocate(0);
    EXPECT_EQ(reader->fill_lane(0, 48000), 15000u);  // silence before the clip, then its 10000 frames
    // The first lane position without data: the clip starts at 5000 and its file has 10000 frames,
    // so 15000.
    EXPECT_EQ(slot(0).blocked_at.load(), 15000);
    EXPECT_TRUE(ring.at_hole.load());
    EXPECT_EQ(slot(0).load_status().status, LaneStatus::Growing);
    EXPECT_EQ(reader->fill_lane(0, 48000), 0u);  // still at the hole
    c.append(20000);
    reader->periodic();  // not yet: the sidecar is re-read every 500 ms
    EXPECT_EQ(ring.write_pos.load(), 15000);
    clock_.advance(std::chrono::milliseconds(500));
    reader->periodic();
    // The file now has 30000 frames, and 5000 + 30000 = 35000.
    EXPECT_EQ(ring.write_pos.load(), 35000);
    std::vector<float> l(512), r(512);
    // This test drives the ring by hand instead of calling locate(), so it sets the flag itself
    // before playing the consumer.
    ring.ready.store(true);
    // Position 5000 is the clip's first frame, so l[7] below is file frame 7.
    ASSERT_EQ(ring.consume_at(5000, l, r, 512, true), 512u);
    EXPECT_EQ(l[7], test::conformed_value(7, 0));
    // The render side consumes past the data: the next fill catches up there.
    ring.consume_at(5512, l, r, 512, true);
    // The file grows to 130000 frames, more than the clip's 96000, so no hole is left in the clip.
    c.append(100000);
    c.finish();
    clock_.advance(std::chrono::milliseconds(500));
    // Puts the read position at 50000, beyond the 35000 written, while keeping the current epoch;
    // the word packs both, so the epoch has to be carried over.
    ring.read_word.store(LaneRing::make_word(LaneRing::word_epoch(ring.read_word.load()), 50000));
    reader->periodic();
    // The fill must reach a full 48000 frames beyond the reader, at least 98000, rather than carry
    // on from 35000 by a small step. The clip itself ends at 5000 + 96000 = 101000.
    EXPECT_GE(ring.write_pos.load(), 50000 + 48000);
    EXPECT_EQ(slot(0).load_status().status, LaneStatus::Ok);
    // INT64_MAX stands for no hole ahead.
    EXPECT_EQ(slot(0).blocked_at.load(), INT64_MAX);
}

TEST_F(Readers, FailuresAreClassifiedLoggedOnceAndRetried) {
    test::Conformer c(dir_ / "f.s24");
    c.append(48000);
    const std::string path = c.path().string();
    // Two failing opens, then the real file: this gives a first failure, a repeated one and a
    // recovery, with 500 ms between the attempts.
    files_.open_errors[path] = {ENOENT, ENOENT};
    auto reader = io({{raw_clip(c.path(), 0, 48000)}});
    slot(0).ring.relocate(0);
    reader->fill_lane(0, 1000);
    EXPECT_EQ(slot(0).load_status().status, LaneStatus::Missing);
    EXPECT_EQ(log_.lines(),
              std::vector<std::string>{fmt::format("[engine-io 7] lane lane0: {} -> Missing", path)});
    reader->fill_lane(0, 1000);
    EXPECT_EQ(files_.opens[path], 1);  // no new open before the retry time
    clock_.advance(std::chrono::milliseconds(500));
    reader->fill_lane(0, 1000);
    EXPECT_EQ(files_.opens[path], 2);
    EXPECT_EQ(log_.count(), 1u);  // the same failure is not logged again
    clock_.advance(std::chrono::milliseconds(500));
    const size_t pushed = reader->fill_lane(0, 1000);
    EXPECT_EQ(pushed, 1000u);
    EXPECT_EQ(log_.lines().back(), fmt::format("[engine-io 7] lane lane0: {} di nuovo leggibile", path));
    EXPECT_EQ(slot(0).load_status().status, LaneStatus::Missing);  // until the next locate
    reader->locate(3000);
    EXPECT_EQ(slot(0).load_status().status, LaneStatus::Ok);

    // The errors by symbolic name; equal severity keeps the first.
    const std::pair<int, StatusErr> rows[] = {
        {EIO, {LaneStatus::Volume, 0}},
        {ENXIO, {LaneStatus::Volume, 0}},
        {ENODEV, {LaneStatus::Volume, 0}},
        {ENOTCONN, {LaneStatus::Volume, 0}},
        {ESTALE, {LaneStatus::Volume, 0}},
        {EMFILE, {LaneStatus::Io, 24}},
        {EACCES, {LaneStatus::Permission, 0}},
        {EPERM, {LaneStatus::Permission, 0}},
        {0, {LaneStatus::Io, 0}},
    };
    for (const auto& [err, st] : rows) EXPECT_EQ(classify_errno(err), st) << err;
    // The Io class carries the errno, here 24 for EMFILE on Linux, and its text shows it; the
    // other classes in the table leave the code at 0.
    EXPECT_EQ(status_text({LaneStatus::Io, 24}), "Io(24)");
    std::optional<StatusErr> cur;
    // Growing fills the empty status, Io 5 outranks it, Io 24 ranks the same and so does not
    // replace it, and Failed does not displace Io. The result is Io 5, until Volume outranks that
    // below.
    for (const StatusErr s : {StatusErr{LaneStatus::Growing, 0}, StatusErr{LaneStatus::Io, 5},
                              StatusErr{LaneStatus::Io, 24}, StatusErr{LaneStatus::Failed, 0}}) {
        combine(cur, s);
    }
    EXPECT_EQ(cur, (StatusErr{LaneStatus::Io, 5}));
    combine(cur, {LaneStatus::Volume, 0});
    EXPECT_EQ(cur, (StatusErr{LaneStatus::Volume, 0}));
    // A read error mid-file fails the lane with its class.
    files_.read_error = EIO;
    // A new reader brings new slots, so the Volume status checked below comes from this read error
    // and not from the missing file earlier.
    auto failing = io({{raw_clip(c.path(), 0, 48000)}});
    slot(0).ring.relocate(0);
    failing->fill_lane(0, 100);
    EXPECT_EQ(slot(0).load_status(), (StatusErr{LaneStatus::Volume, 0}));
}

// However many clips a stretch holds, a reader keeps at most its budget of files open, or
// fewer when the system refuses one more: it closes its least recently used ones and reads
// every clip all the same. Only a limit it cannot get under by closing its own is a failure.
TEST_F(Readers, OpenFilesStayWithinTheBudgetAndTheLimit) {
    test::Conformer a(dir_ / "a.s24");
    a.append(4000);
    std::vector<Clip> first, second;
    // Forty clips laid end to end, each with an offset equal to its start, so lane position i
    // plays file frame i over the whole 2000 frames. The clips share one path but hold separate
    // descriptors, or the peak could not reach 3 in the first row.
    for (int64_t i = 0; i < 40; ++i) first.push_back(raw_clip(a.path(), i * 50, 50, 2, ClipFormat::S24le, ClipState::Ready, i * 50));
    // The second lane covers the same 2000 frames with twenty clips of 100.
    for (int64_t i = 0; i < 20; ++i) second.push_back(raw_clip(a.path(), i * 100, 100, 2, ClipFormat::S24le, ClipState::Ready, i * 100));
    struct Row {
        const char* what;
        size_t budget, system_limit, most_held;
        std::optional<StatusErr> status;
    };
    const Row rows[] = {
        {"the budget bounds", 3, SIZE_MAX, 3, std::nullopt},
        {"the system's limit bounds", 64, 2, 2, std::nullopt},
        {"one file at a time", 1, SIZE_MAX, 1, std::nullopt},
        {"no file at all", 64, 0, 0, StatusErr{LaneStatus::Io, EMFILE}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Cap, system limit and peak are set before the reader is built, so what it opens is
        // measured under this row's values only.
        budget_.set_cap(row.budget);
        files_.max_open = row.system_limit;
        files_.most_held = 0;
        auto reader = io({first, second});
        for (size_t lane = 0; lane < 2; ++lane) {
            std::vector<float> l(2000, 0.0f), r(2000, 0.0f);
            EXPECT_EQ(reader->mix_lane_range(reader->lanes()[lane], 0, 2000, l.data(), r.data()), row.status);
            const bool silent = row.status.has_value();
            // A step of 37 is shorter than the shortest clip, 50 frames, so each clip is sampled
            // at least once, at varying places within it.
            for (int64_t i = 0; i < 2000; i += 37) {
                EXPECT_EQ(l[i], silent ? 0.0f : test::conformed_value(i, 0)) << lane << " " << i;
                EXPECT_EQ(r[i], silent ? 0.0f : test::conformed_value(i, 1)) << lane << " " << i;
            }
        }
        EXPECT_EQ(files_.most_held, row.most_held);
        // The reader, the fake files and the budget each keep a count of open files, and the three
        // must agree while files are still held.
        EXPECT_EQ(reader->open_files(), files_.held);
        EXPECT_EQ(budget_.held(), files_.held);
        // Destroying the reader has to close its files and give their places back to the budget,
        // which outlives it and serves the next row.
        reader.reset();
        EXPECT_EQ(files_.held, 0u);
        EXPECT_EQ(budget_.held(), 0u);
    }
    // The log is not cleared between rows, so this also shows that the first three logged no such
    // failure: the system refusal in the second row was overcome by closing a file, and stays
    // silent.
    EXPECT_EQ(log_.count("Io(24)"), 40u + 20u);  // only where nothing opened: once per clip
}

// A program raises its soft limit of open files to the hard one, never past it, and the
// readers' budget follows the soft limit (in a child process: the test's own limit stays).
TEST(OpenFileLimit, TheSoftLimitRisesToTheHardOneAndTheBudgetFollows) {
    struct Row {
        rlim_t soft, hard;
        size_t cap;
    };
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    // The caps fit a quarter of the raised limit, held between 8 and 4096: 128 / 4 = 32, while 16
    // / 4 = 4 is lifted to 8. The optional row reaches the ceiling, since 16384 / 4 = 4096.
    std::vector<Row> rows{{64, 128, 32}, {16, 16, 8}};
    // The budget's ceiling, where the test's own hard limit reaches it.
    if (own.rlim_max >= 16384) rows.push_back({1024, own.rlim_max, 4096});
    for (const Row& row : rows) {
        const pid_t pid = test_support::start_child();
        if (pid == 0) {
            const rlimit given{row.soft, row.hard};
            // Exit code 2 means the limits could not be set, 1 that the result was wrong. _exit
            // ends the child without running the exit handlers it inherited from the test program.
            if (::setrlimit(RLIMIT_NOFILE, &given) != 0) ::_exit(2);
            // Must come before the default OpenFileBudget below, whose cap follows the soft limit
            // at the time it is built.
            const OpenFileLimit after = raise_open_file_limit();
            rlimit now{};
            ::getrlimit(RLIMIT_NOFILE, &now);
            // Compares both the returned limits and the one the kernel reports, so a result that
            // was returned but not applied fails too.
            const bool raised = after.soft == row.hard && after.hard == row.hard && now.rlim_cur == row.hard;
            ::_exit(raised && OpenFileBudget().cap() == row.cap ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The exit code is meaningful only after a normal exit, so a child killed by a signal
        // fails here as well.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << row.soft << "/" << row.hard;
    }
    // An explicit cap is taken as given, even below the 8 seen in the table above.
    EXPECT_EQ(OpenFileBudget(5).cap(), 5u);
}

TEST_F(Readers, LocatesAndGrains) {
    std::vector<std::vector<Clip>> lanes;
    for (int i = 0; i < 5; ++i) {
        test::Conformer c(dir_ / fmt::format("l{}.s24", i));
        c.append(100000);
        lanes.push_back({raw_clip(c.path(), 0, 100000)});
    }
    auto reader = io(lanes);
    LocateOutcome out = reader->locate(1000);
    // The fields are the position, the number of lanes, how many were filled enough, and whether
    // the prefill timed out.
    EXPECT_EQ(out, (LocateOutcome{1000, 5, 3, false}));  // returns once three lanes hold 12288
    // All five rings are marked ready, including those the prefill did not fill; lane 4 is
    // reported as Starved instead of holding up the start.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(slot(i).ring.ready.load());
    EXPECT_EQ(slot(4).load_status().status, LaneStatus::Starved);
    // With no lanes there is nothing to wait for, so the answer comes back without a timeout.
    EXPECT_EQ(io({})->locate(5), (LocateOutcome{5, 0, 0, false}));
    // A volume so slow that every read takes 30 ms: the prefill gives up after 50 ms.
    files_.clock_on_read = &clock_;
    reader = io(lanes);
    // The manual clock moves only in reads, by 30 ms each. The second read ends at 60 ms, past the
    // 50 ms, which fits the two lanes found ready.
    out = reader->locate(0);
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.ready, 2u);
    files_.clock_on_read = nullptr;
    // Every lane waits at a hole: one pass without progress, not timed out.
    std::vector<std::vector<Clip>> holes;
    for (int i = 0; i < 4; ++i) {
        test::Conformer c(dir_ / fmt::format("h{}.s24", i));
        c.append(10);
        holes.push_back({raw_clip(c.path(), 0, 100000, 2, ClipFormat::S24le, ClipState::Growing)});
    }
    reader = io(holes);
    // Position 100 lies beyond the 10 frames each file holds, so no lane can be filled at all.
    // Waiting would not help, and the lanes report Growing rather than Starved.
    out = reader->locate(100);
    EXPECT_EQ(out, (LocateOutcome{100, 4, 0, false}));
    EXPECT_EQ(slot(2).load_status().status, LaneStatus::Growing);
    // Grains mix any stretch, at most 48000 frames, and leave the rings alone.
    reader = io(lanes);
    const GrainReply g = reader->grain(500, 96000);
    EXPECT_EQ(g.frames, 48000u);
    ASSERT_EQ(g.lanes.size(), 5u);
    // Lane position 500 + 10 is file frame 510, as the clips start at 0 with no offset.
    EXPECT_EQ(g.lanes[3].left[10], test::conformed_value(510, 0));
    // This reader was never located, so a write position other than 0 could only come from the
    // grain.
    EXPECT_EQ(slot(0).ring.write_pos.load(), 0);
}

TEST_F(Readers, ThreadAnswersAndStops) {
    test::Conformer c(dir_ / "t.s24");
    c.append(60000);
    ReaderHandle h = Reader::spawn(3, {{"a", {raw_clip(c.path(), 0, 60000)}}});
    // This test runs a real thread on real time. The 20 seconds only keep a hang from blocking the
    // test run; an answer is expected far sooner.
    const auto out = h.locate(100).wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->ready, 1u);
    const auto g = h.grain(100, 10).wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->lanes[0].right[0], test::conformed_value(100, 1));
    h.stop();
    EXPECT_FALSE(h.running());
    EXPECT_FALSE(h.locate(0).wait_for(std::chrono::seconds(20)));  // answered as closed at once

    // Makes the next thread start fail with EAGAIN, so spawn() has to return a handle with no
    // thread behind it.
    threads::fail_next_starts(1, EAGAIN);
    ReaderHandle dead = Reader::spawn(4, {{"a", {}}, {"b", {}}});
    EXPECT_FALSE(dead.running());
    // The lanes have no clips, so the status can only come from the failed start. Looking at the
    // second lane shows that it is not just the first one that gets marked.
    EXPECT_EQ((*dead.slots())[1]->load_status(), (StatusErr{LaneStatus::Io, EAGAIN}));
    EXPECT_FALSE(dead.locate(0).wait_for(std::chrono::seconds(20)));
    // One line for the reader, not one for each of its two lanes.
    EXPECT_EQ(log_.count("[engine-io 4] thread non avviato: "), 1u);
}

}  // namespace
}  // namespace engine
