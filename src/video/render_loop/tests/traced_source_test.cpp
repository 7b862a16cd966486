// The pause trace: only "1" turns it on; the traced source's lines around opens, seeks and the
// first frame after each, with the wrapped source's answers passed through.
#include "video/render_loop/traced_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "decimal_comma_locale.h"
#include "support.h"
#include "video/render_loop/tests/sim.h"

namespace video::render_loop {
namespace {

TEST(PauseTrace, OnlyOneTurnsItOn) {
    // The near misses matter here: "01" and "1 " would pass a numeric parse, but the value is
    // compared as text.
    const std::pair<const char*, bool> cases[] = {{"1", true}, {nullptr, false}, {"", false}, {"true", false},
                                                  {"01", false}, {"1 ", false}, {"0", false}};
    // The absent case is a null pointer, so the message substitutes a word instead of streaming
    // it.
    for (const auto& [v, on] : cases) EXPECT_EQ(trace_enabled_by(v), on) << (v ? v : "(absent)");
}

TEST(PauseTrace, TracedSourceLines) {
    engine::test::LogCapture log;
    // The counter is shared by the whole process, so the test checks the step between two numbers
    // and not their values.
    const uint64_t n = TracedSource::next_number();
    EXPECT_EQ(TracedSource::next_number(), n + 1);
    // A fixed number and a fixed host time make the lines predictable except for the elapsed time,
    // which is why the timed lines are matched by their beginning.
    TracedSource s(std::make_unique<sim::LumaSource>(), 7, [] { return uint64_t{42}; });
    // The quotes in the path check that it is escaped in the trace.
    ASSERT_TRUE(s.open_frame("/m/a \"b\".mov", {}).ok());
    ASSERT_TRUE(s.seek_frame({3, {25, 1}}).ok());
    auto f = s.next();
    ASSERT_TRUE(f.ok() && *f);
    // Frame 3 at 1920 samples per frame is 5760, the value that the first_next line must carry.
    EXPECT_EQ((**f).pts_samples, 3 * 1920);
    ASSERT_TRUE(s.next().ok());  // not the first frame: no line
    ASSERT_TRUE(s.seek(0.5).ok());
    {
        // Under a locale with a decimal comma the trace must still write 0.25 with a point. The
        // block limits the locale to this one seek.
        cnum::testing::DecimalCommaLocale italian;
        ASSERT_TRUE(italian.active()) << italian.why();
        ASSERT_TRUE(s.seek(0.25).ok());
    }
    const auto lines = log.lines();
    // One line for the open, two for each of the three seeks and one for the first frame. The last
    // two seeks are not followed by next(), so they add no first_next.
    ASSERT_EQ(lines.size(), 8u);
    const std::string head = R"([video-pause] host_ns=42 event=)";
    const std::string src = R"(source=7 path="/m/a \"b\".mov")";
    EXPECT_EQ(lines[0].rfind(head + "open_done " + src + " elapsed_us=", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" ok=true"), std::string::npos);
    EXPECT_EQ(lines[1], head + "seek_start " + src + " frame=Some(3@25/1)");
    EXPECT_EQ(lines[2].rfind(head + "seek_done " + src + " elapsed_us=", 0), 0u);
    EXPECT_EQ(lines[3], head + "first_next " + src + " ok=true pts=Some(5760) frame=Some(3@25/1)");
    EXPECT_EQ(lines[4], head + "seek_start " + src + " seconds=0.5");
    EXPECT_EQ(lines[6], head + "seek_start " + src + " seconds=0.25");
}

}  // namespace
}  // namespace video::render_loop

namespace video::render_loop {
namespace {

// The trace is read once per process, so the wall runs in a child of this test program: a
// locate then playback, with QUARN_VIDEO_PAUSE_TRACE absent, "true" and "1".
TEST(PauseTrace, RoundLinesOnlyWithTheVariableSetToOne) {
    engine::test::TempDir dir;
    auto run_child = [&](const char* value) {
        // The variable is set before the child starts so that the child inherits it, and removed
        // afterwards so that later tests in this process don't see it.
        if (value) ::setenv("QUARN_VIDEO_PAUSE_TRACE", value, 1);
        else ::unsetenv("QUARN_VIDEO_PAUSE_TRACE");
        const auto err = dir / "stderr.txt";
        // The link is resolved here, in the parent, because /proc/self names whichever process
        // reads it.
        const int status = engine::test::run(
            {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=WallSim.LocateShowsTheExactFrameInEveryCell"},
            {}, err);
        ::unsetenv("QUARN_VIDEO_PAUSE_TRACE");
        EXPECT_EQ(status, 0);
        return engine::test::read_file(err);
    };
    EXPECT_EQ(run_child(nullptr).find("[video-pause]"), std::string::npos);
    EXPECT_EQ(run_child("true").find("[video-pause]"), std::string::npos);
    const std::string on = run_child("1");
    for (const char* event : {"event=pause_observed anchor=", "event=seek_request key=A/", "event=buffer_choice cell=\"a\"",
                              "event=commit cell=\"a\" pts=", "event=open_done source=", "event=seek_start source=",
                              "event=first_next source="})
        EXPECT_NE(on.find(event), std::string::npos) << event;
}

}  // namespace
}  // namespace video::render_loop
