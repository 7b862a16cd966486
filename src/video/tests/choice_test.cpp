/*
 * Checks how a clip's reader is chosen and remembered per file, how a stop cancels an open, and
 * what ReaderSource reports when it has no clip or is refused a priority. The clips are generated
 * in temporary directories, and small scripts named after the ffmpeg tools let a test count probes
 * or stall them. The remembered choices are shared by the whole process, so what one test stores
 * is still there for the next unless it is cleared.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include "engine/log.h"
#include "engine/threads.h"
#include "quoted/quoted.h"
#include "video/choice.h"
#include "video_support.h"

namespace video {
namespace {

using test::BinDir;
using test::TempDir;

TEST(Choice, RemembersWhichSourceOpened) {
    TempDir dir;
    test::make_clip("testsrc2=size=64x48:rate=25:duration=0.4", {"a.mp4", {"-c:v", "libx264"}}, dir.path());
    test::make_clip("testsrc2=size=64x48:rate=25:duration=0.4",
                    {"b.mxf", {"-c:v", "libx264", "-profile:v", "main", "-bf", "0"}}, dir.path());
    // An ffprobe that counts its runs.
    test::write_script(dir.path(), "ffprobe", "echo x >> " + quoted::sh((dir / "probes").string()) + "\nexec /usr/bin/ffprobe \"$@\"");
    test::write_script(dir.path(), "ffmpeg", "exec /usr/bin/ffmpeg \"$@\"");
    BinDir env(dir.path());
    clear_facts();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const std::string mp4 = (dir / "a.mp4").string(), mxf = (dir / "b.mxf").string();
    // The first round has to find out which reader opens each file; the second must reuse the
    // answer. Four opens therefore leave a single line in the probe log.
    for (int i = 0; i < 2; ++i) {
        auto r = open_clip_with_spec(mp4, DecodeSpec{}, stop);
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r->is_demux());
        EXPECT_EQ(remembered_choice(*FileKey::read(mp4)), false);
        auto m = open_clip_with_spec(mxf, DecodeSpec{}, stop);
        ASSERT_TRUE(m.ok()) << m.error().text();
        EXPECT_TRUE(m->is_demux());
        EXPECT_EQ(m->info().width, 64u);
        auto f = m->next();
        ASSERT_TRUE(f.ok() && *f);
    }
    EXPECT_EQ(engine::test::read_file(dir / "probes"), "x\n");  // the second open probes nothing
    // A replaced file is a new key: the system reader is tried first again.
    test::make_clip("testsrc2=size=64x48:rate=25:duration=0.8",
                    {"b.mxf", {"-c:v", "libx264", "-profile:v", "main", "-bf", "0"}}, dir.path());
    // The longer clip changes the file's key, so the choice stored under the old one is not found.
    EXPECT_EQ(remembered_choice(*FileKey::read(mxf)), std::nullopt);

    // Stop before the open, and a stop during a slow probe.
    stop->store(true);
    // The stage shows in the error kind: a stop set beforehand gives a read error, one during the
    // probe an open error, with the same text.
    EXPECT_EQ(open_clip_with_spec(mp4, DecodeSpec{}, stop).error(), DecodeError::read("lettura annullata"));
    stop->store(false);
    // With exec, sleep replaces the shell, so a signal to the script's process reaches it
    // directly. An open that ignored the stop would hang here for 30 seconds.
    test::write_script(dir.path(), "ffprobe", "exec sleep 30");
    test::make_clip("testsrc2=size=64x48:rate=25:duration=0.2", {"c.mkv", {"-c:v", "libx264"}}, dir.path());
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop->store(true);
    });
    auto slow = open_clip_with_spec((dir / "c.mkv").string(), DecodeSpec{}, stop);
    t.join();
    EXPECT_EQ(slow.error(), DecodeError::open("lettura annullata"));
}

TEST(Choice, CacheEmptiesAt256) {
    FileKey key{"/x", std::nullopt, 0};
    while (remembered_count() < 256) {
        // A new size makes a new key, so each turn adds an entry to whatever earlier tests left.
        ++key.size;
        remember_choice(key, true);
    }
    remember_choice(key, false);  // an existing key at 256 entries empties the map too
    EXPECT_EQ(remembered_count(), 1u);
    EXPECT_EQ(remembered_choice(key), false);
}

// The feeder thread asks for user-initiated priority; a refusal is logged with its code and
// the feeder goes on.
TEST(Choice, FeederPriority) {
    // Static, so the log sink can use it without a capture; cleared because a repeated run would
    // find the old lines.
    static std::vector<std::string> lines;
    lines.clear();
    const auto previous = engine::set_log_sink([](std::string_view l) { lines.emplace_back(l); });
    int nice = 0;
    // On Linux the nice value belongs to the thread, so a separate one leaves the test runner's
    // priority alone. Joining it before `lines` is read also avoids a race.
    std::thread([&nice] {
        ReaderSource s;
        // Only the first of the two calls below is made to fail with EACCES; the second reaches
        // the system.
        engine::threads::refuse_next_priorities(1, EACCES);
        s.on_thread_start();
        s.on_thread_start();
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    }).join();
    engine::set_log_sink(previous);
    const std::string refused = "[video] QoS user-initiated rifiutata per un feeder: ";
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], refused + std::to_string(EACCES));
    // The second call is granted, unless the process may not raise priorities at all.
    if (nice == -2) {
        EXPECT_EQ(lines.size(), 1u);
    } else {
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(lines[1].starts_with(refused));
    }
}

TEST(Choice, ReaderSourceTexts) {
    TempDir dir;
    test::make_clip("testsrc2=size=64x48:rate=25:duration=0.4",
                    {"b.mxf", {"-c:v", "libx264", "-profile:v", "main", "-bf", "0"}}, dir.path());
    BinDir env("/usr/bin");
    ReaderSource s;
    s.on_thread_start();
    EXPECT_EQ(s.next().error(), DecodeError::read("nessun file aperto"));
    EXPECT_EQ(s.seek(1).error(), DecodeError::read("nessun file aperto"));
    ASSERT_TRUE(s.open((dir / "b.mxf").string(), DecodeSpec{}).ok());
    EXPECT_EQ(s.seek_frame(engine::SourceFrame{1, {25, 1}}).error(),
              DecodeError::unsupported("Exact source-frame seek is unsupported by Demux"));
    EXPECT_EQ(s.source_frame(), std::nullopt);
    auto stop = std::make_shared<std::atomic<bool>>(true);
    s.set_stop_signal(stop);
    EXPECT_EQ(s.open_frame((dir / "b.mxf").string(), DecodeSpec{}).error(), DecodeError::read("Video open cancelled"));
    // The cancelled open_frame has still closed the clip opened earlier, so next() again finds no
    // file.
    EXPECT_EQ(s.next().error(), DecodeError::read("nessun file aperto"));
}

}  // namespace
}  // namespace video
