// The entry's dispatch and the command-mode harness, run in-process with injected jobs; and
// whole runs for the signals that come while a status line or the document read waits, and for
// documents that are no regular files or too large.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "exe_run.h"
#include "lib/entry.h"
#include "stalled_file.h"
#include "support.h"
#include "userfile/userfile.h"
#include "video/framing/framing.h"
#include "video/offline/plan.h"
#include "video/publish/publish.h"

namespace {

namespace fs = std::filesystem;
using engine::test::TempDir;
using quarn_ko::Use;
using video::offline::RenderPlan;
using video::publish::Outcome;
using video::publish::Progress;

TEST(Entry, DecideTable) {
    struct Case {
        std::vector<std::string> argv;
        Use use;
        std::string path;
    };
    const Case cases[] = {
        {{"quarn-ko"}, Use::Application, ""},
        {{"quarn-ko", "--other", "x"}, Use::Application, ""},
        {{"quarn-ko", "--quarn-render", "P"}, Use::Render, "P"},
        {{"quarn-ko", "--quarn-analyze", "Q"}, Use::Analyze, "Q"},
        {{"quarn-ko", "--quarn-analyze", "Q", "--quarn-render", "P"}, Use::Render, "P"},
        {{"quarn-ko", "--quarn-render"}, Use::Render, ""},
        {{"quarn-ko", "--quarn-render", "--quarn-analyze"}, Use::Render, "--quarn-analyze"},
        // The flag joined to a document by "=" is no flag: the window starts.
        {{"quarn-ko", "--quarn-render=P"}, Use::Application, ""},
        {{"quarn-ko", "--quarn-analyze=Q", "--quarn-render="}, Use::Application, ""},
        {{"quarn-ko", "--quarn-renderer=P"}, Use::Application, ""},
        {{"quarn-ko", "--QUARN-RENDER", "P"}, Use::Application, ""},
        {{"--quarn-analyze", "A"}, Use::Analyze, "A"},
        {{"x", "--quarn-render", "", "--quarn-render", "B"}, Use::Render, ""},
    };
    for (const Case& c : cases) {
        const auto d = quarn_ko::decide(c.argv);
        EXPECT_EQ(d.use, c.use) << c.argv.back();
        EXPECT_EQ(d.path, c.path) << c.argv.back();
    }
}

// A render plan of `total` frames and no shots, written to `dir/plan.json`, output at `dir/out.mp4`.
fs::path write_plan(const TempDir& dir, uint64_t total) {
    const std::string plan = R"({"output":")" + (dir / "out.mp4").string() +
                             R"(","width":64,"height":36,"fps_num":30,"fps_den":1,"codec":"h264","total_frames":)" +
                             std::to_string(total) + R"(,"shots":[]})";
    engine::test::write_file(dir / "plan.json", plan);
    return dir / "plan.json";
}

// The status lines a run wrote into `out`.
std::vector<std::string> lines_of(std::FILE* out) {
    std::vector<std::string> lines;
    std::rewind(out);
    char buf[4096];
    while (std::fgets(buf, sizeof buf, out)) lines.emplace_back(buf);
    return lines;
}

struct ModeRun {
    int code;
    std::vector<std::string> lines;
};

ModeRun run_render(const fs::path& plan, video::offline::RenderFn render) {
    std::FILE* out = std::tmpfile();
    cmdline::Output lines(::fileno(out));
    const int code = video::offline::cli_with_output(lines, plan.string(), render);
    ModeRun r{code, lines_of(out)};
    std::fclose(out);
    return r;
}

bool no_staging_left(const TempDir& dir) {
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with(".quarn-render-")) return false;
    return true;
}

// Writes a product and reports every frame.
Outcome counting_job(const RenderPlan& plan, const std::string& path, const Progress& progress,
                     std::atomic<bool>& cancel) {
    engine::test::write_file(path, "frames");
    for (uint64_t i = 1; i <= plan.total_frames; ++i) {
        if (cancel.load()) return "Render cancelled";
        progress(i, plan.total_frames);
    }
    return std::nullopt;
}

TEST(Harness, ProgressEveryFifteenUnitsThenDone) {
    for (const auto& [total, expected] : std::vector<std::pair<uint64_t, std::vector<std::string>>>{
             {31, {"{\"frame\":15,\"total\":31}\n", "{\"frame\":30,\"total\":31}\n", "{\"frame\":31,\"total\":31}\n",
                   "{\"done\":true}\n"}},
             {15, {"{\"frame\":15,\"total\":15}\n", "{\"done\":true}\n"}}}) {
        TempDir dir;
        const ModeRun r = run_render(write_plan(dir, total), &counting_job);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.lines, expected);
        EXPECT_EQ(engine::test::read_file(dir / "out.mp4"), "frames");
        EXPECT_TRUE(no_staging_left(dir));
    }
}

TEST(Harness, ProductNameFollowsTheExactExtension) {
    EXPECT_EQ(video::offline::staged_product_name("/a/b.mp4"), "video.mp4");
    EXPECT_EQ(video::offline::staged_product_name("/a/b.MP4"), "video.mov");
    EXPECT_EQ(video::offline::staged_product_name("/a/.mp4"), "video.mov");
    EXPECT_EQ(video::offline::staged_product_name("/a.mp4/b"), "video.mov");
    EXPECT_EQ(video::offline::staged_product_name("b.mov"), "video.mov");
}

TEST(Harness, ProgressToAClosedPipeStopsTheJob) {
    TempDir dir;
    const auto plan = write_plan(dir, 31);
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    cmdline::Output out(fds[1]);
    static uint64_t reported;
    reported = 0;
    const int code = video::offline::cli_with_output(
        out, plan.string(), [](const RenderPlan& p, const std::string&, const Progress& progress, std::atomic<bool>& c) {
            for (uint64_t i = 1; i <= p.total_frames; ++i) {
                if (c.load()) return Outcome("Render cancelled");
                progress(i, p.total_frames);
                reported = i;
            }
            return Outcome();
        });
    ::close(fds[1]);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(reported, 15u);  // the job stopped at its first check after the failed line
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
    EXPECT_TRUE(no_staging_left(dir));
}

// A reader that leaves after the last progress line, before the product is published: the
// product stands, so the lost last line goes to standard error and the status stays 0 (a status
// of failure would say the product is not there).
TEST(Harness, ALastLineLostAfterThePublicationChangesNoStatus) {
    TempDir dir;
    const auto plan = write_plan(dir, 15);
    std::signal(SIGPIPE, SIG_IGN);
    static int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    cmdline::Output out(fds[1]);
    const int code = video::offline::cli_with_output(
        out, plan.string(), [](const RenderPlan& p, const std::string& path, const Progress& progress, std::atomic<bool>&) {
            engine::test::write_file(path, "frames");
            progress(p.total_frames, p.total_frames);
            ::close(fds[0]);
            return Outcome();
        });
    ::close(fds[1]);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out.error(), EPIPE);
    EXPECT_TRUE(out.told());
    EXPECT_EQ(engine::test::read_file(dir / "out.mp4"), "frames");
    EXPECT_TRUE(no_staging_left(dir));
}

TEST(Harness, CancelTextGivesOneThirtyOnlyWithTheFlag) {
    TempDir dir;
    const auto plan = write_plan(dir, 3);
    ModeRun r = run_render(plan, [](const RenderPlan&, const std::string&, const Progress&, std::atomic<bool>&) {
        return Outcome("Render cancelled");
    });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.lines, std::vector<std::string>{"{\"error\":\"Render cancelled\"}\n"});

    r = run_render(plan, [](const RenderPlan&, const std::string& path, const Progress&, std::atomic<bool>& c) {
        engine::test::write_file(path, "partial");
        std::raise(SIGTERM);  // the mode's handler only sets the flag
        return c.load() ? Outcome("Render cancelled") : Outcome("flag not set");
    });
    EXPECT_EQ(r.code, 130);
    EXPECT_EQ(r.lines, std::vector<std::string>{"{\"error\":\"Render cancelled\"}\n"});
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
    EXPECT_TRUE(no_staging_left(dir));

    // A job that succeeds while SIGTERM arrived is still cancelled before publication.
    r = run_render(plan, [](const RenderPlan&, const std::string& path, const Progress&, std::atomic<bool>&) {
        engine::test::write_file(path, "whole");
        std::raise(SIGTERM);
        return Outcome();
    });
    EXPECT_EQ(r.code, 130);
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
}

TEST(Harness, DocumentErrors) {
    TempDir dir;
    EXPECT_EQ(run_render("", &counting_job).lines,
              std::vector<std::string>{"{\"error\":\"Expected a render plan JSON path after --quarn-render\"}\n"});
    const ModeRun missing = run_render(dir / "absent.json", &counting_job);
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.lines, std::vector<std::string>{"{\"error\":\"Cannot read render plan " + (dir / "absent.json").string() +
                                                      ": No such file or directory (os error 2)\"}\n"});
    engine::test::write_file(dir / "bad.json", "{\"output\":\"x\"} x");
    const ModeRun bad = run_render(dir / "bad.json", &counting_job);
    EXPECT_EQ(bad.code, 1);
    ASSERT_EQ(bad.lines.size(), 1u);
    EXPECT_TRUE(bad.lines[0].starts_with("{\"error\":\"Invalid render plan JSON: ")) << bad.lines[0];
    // An existing target is refused before the job runs.
    const auto plan = write_plan(dir, 3);
    engine::test::write_file(dir / "out.mp4", "keep");
    const ModeRun exists = run_render(plan, &counting_job);
    EXPECT_EQ(exists.lines, std::vector<std::string>{"{\"error\":\"Output already exists: " +
                                                     (dir / "out.mp4").string() + "\"}\n"});
    EXPECT_EQ(engine::test::read_file(dir / "out.mp4"), "keep");
}

// An exception from the job (memory exhausted among them) ends the run with the mode's error
// line and 1, the staging folder removed, rather than ending the process.
TEST(Harness, AnExceptionEndsTheRunWithAnErrorLine) {
    TempDir dir;
    const auto plan = write_plan(dir, 3);
    const struct {
        video::offline::RenderFn job;
        const char* line;
    } cases[] = {
        {[](const RenderPlan&, const std::string& path, const Progress&, std::atomic<bool>&) -> Outcome {
             engine::test::write_file(path, "partial");
             throw std::bad_alloc();
         },
         "{\"error\":\"Out of memory\"}\n"},
        {[](const RenderPlan&, const std::string&, const Progress&, std::atomic<bool>&) -> Outcome {
             throw std::runtime_error("no more threads");
         },
         "{\"error\":\"Unexpected failure: no more threads\"}\n"},
    };
    for (const auto& c : cases) {
        const ModeRun r = run_render(plan, c.job);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.lines, std::vector<std::string>{c.line});
        EXPECT_FALSE(fs::exists(dir / "out.mp4"));
        EXPECT_TRUE(no_staging_left(dir));
    }
}

// Creates the target while the job runs, as another process would.
Outcome racing_job(const RenderPlan& plan, const std::string& path, const Progress&, std::atomic<bool>&) {
    engine::test::write_file(path, "ours");
    engine::test::write_file(plan.output, "theirs");
    return std::nullopt;
}

// renameat2 where the file system cannot rename exclusively.
int failing_exclusive_rename(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if (flags & RENAME_NOREPLACE) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(from_dir, from, to_dir, to, flags);
}

TEST(Harness, PublicationNeverReplacesATarget) {
    for (const bool exclusive : {true, false}) {
        userfile::set_name_calls_for_tests({.renameat2 = exclusive ? nullptr : &failing_exclusive_rename});
        TempDir dir;
        const auto plan = write_plan(dir, 3);
        const ModeRun raced = run_render(plan, &racing_job);
        EXPECT_EQ(raced.code, 1);
        EXPECT_EQ(raced.lines, std::vector<std::string>{"{\"error\":\"Cannot publish " + (dir / "out.mp4").string() +
                                                        ": File exists (os error 17)\"}\n"});
        EXPECT_EQ(engine::test::read_file(dir / "out.mp4"), "theirs");
        EXPECT_TRUE(no_staging_left(dir));
        fs::remove(dir / "out.mp4");
        const ModeRun fresh = run_render(plan, &counting_job);
        EXPECT_EQ(fresh.code, 0);
        EXPECT_EQ(engine::test::read_file(dir / "out.mp4"), "frames");
    }
    userfile::set_name_calls_for_tests({});
}

TEST(Harness, LeftoverStagingFolderIsSkipped) {
    TempDir dir;
    const auto plan = write_plan(dir, 1);
    static std::string staged;
    const auto remember = [](const RenderPlan& p, const std::string& path, const Progress& pr, std::atomic<bool>& c) {
        staged = path;
        return counting_job(p, path, pr, c);
    };
    ASSERT_EQ(run_render(plan, remember).code, 0);
    const std::string first = fs::path(staged).parent_path().filename().string();
    const std::string prefix = ".quarn-render-" + std::to_string(::getpid()) + "-";
    ASSERT_TRUE(first.starts_with(prefix)) << first;
    const uint64_t n = std::stoull(first.substr(prefix.size()));
    fs::create_directory(dir / (prefix + std::to_string(n + 1)));
    fs::create_directory(dir / (prefix + std::to_string(n + 2)));
    fs::remove(dir / "out.mp4");
    ASSERT_EQ(run_render(plan, remember).code, 0);
    EXPECT_EQ(fs::path(staged).parent_path().filename().string(), prefix + std::to_string(n + 3));
    EXPECT_TRUE(fs::exists(dir / (prefix + std::to_string(n + 1))));  // someone else's, left alone
}

// SIGTERM while a status line waits for room in a full pipe: the write is taken up again once
// the caller reads, and the run ends as cancelled (not as a failed write), in both modes.
TEST(CommandModes, CancelWhileAStatusLineWaitsOnAFullPipe) {
    TempDir dir;
    engine::test::write_file(dir / "plan.json",
                             R"({"output":")" + (dir / "out.mp4").string() +
                                 R"(","width":64,"height":36,"fps_num":30,"fps_den":1,"codec":"h264",)"
                                 R"("total_frames":3000,"shots":[]})");
    engine::test::write_file(dir / "req.json", R"({"clip":")" + std::string(MODES_TEST_DATA) +
                                                   R"(/vtest_2s.mp4","rotation":0,"fps":200,"max_side":320,)"
                                                   R"("out":")" + (dir / "s.json").string() + R"("})");
    const struct {
        const char* flag;
        const char* document;
        const char* cancelled;
        const char* product;
        uint64_t total;
    } cases[] = {{"--quarn-render", "plan.json", "Render cancelled", "out.mp4", 3000},
                 {"--quarn-analyze", "req.json", "Analysis cancelled", "s.json", 400}};
    for (const auto& c : cases) {
        const auto r = modes_test::run_exe_on_full_pipe({c.flag, (dir / c.document).string()}, SIGTERM);
        EXPECT_EQ(r.status, 130) << c.flag;
        EXPECT_EQ(r.lines, (std::vector<std::string>{"{\"frame\":15,\"total\":" + std::to_string(c.total) + "}\n",
                                                     "{\"error\":\"" + std::string(c.cancelled) + "\"}\n"}))
            << c.flag;
        EXPECT_FALSE(fs::exists(dir / c.product)) << c.flag;
    }
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".quarn-")) << e.path();
}

// A document on a file system that stops answering: a signal ends the read itself (it is not
// taken up again), and the run ends as cancelled.
TEST(CommandModes, SignalEndsAWaitForTheDocument) {
    TempDir dir;
    const modes_test::StalledFile plan(dir / "mount", "plan.json", 4096);
    if (!plan.mounted()) GTEST_SKIP() << "FUSE mounting (root and /dev/fuse) not installed";
    const auto r = modes_test::run_exe({"--quarn-render", plan.path().string()}, {}, [&](pid_t pid) {
        if (modes_test::wait_while_running(pid, [&] { return plan.reading(); })) ::kill(pid, SIGTERM);
    });
    EXPECT_FALSE(plan.read_again());
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.lines, std::vector<std::string>{"{\"error\":\"Render cancelled\"}\n"});
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kAddressSpace = 0;  // the sanitizers reserve terabytes of shadow memory
#else
// Under this limit a document read without end fails to grow its buffer past about 1 GB.
constexpr uint64_t kAddressSpace = uint64_t{3} << 30;
#endif

// Documents that are no regular files (a FIFO that no one writes, a device that never ends)
// and documents larger than the mode takes are refused before they are read, with the mode's
// error line; a document of exactly the largest size is read (and fails as JSON).
TEST(CommandModes, OnlyRegularDocumentsWithinTheirSizeAreRead) {
    TempDir dir;
    const fs::path fifo = dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto sparse = [&](const std::string& name, uint64_t size) {
        const fs::path p = dir / name;
        engine::test::write_file(p, "");
        fs::resize_file(p, size);  // holes: no disk used
        return p.string();
    };
    const struct {
        const char* flag;
        const char* read_failure;
        const char* parse_failure;
        uint64_t largest;
        const char* too_large;
    } modes[] = {
        {"--quarn-render", "Cannot read render plan ", "Invalid render plan JSON: ", video::offline::kMaxPlanBytes,
         "larger than 256 MiB"},
        {"--quarn-analyze", "Cannot read analysis request ", "Invalid analysis request JSON: ",
         video::framing::kMaxRequestBytes, "larger than 1 MiB"},
    };
    for (const auto& m : modes) {
        const struct {
            std::string path;
            std::string error;  // the whole message, or only its start when `prefix`
            bool prefix;
        } cases[] = {
            {fifo.string(), m.read_failure + fifo.string() + ": not a regular file", false},
            {"/dev/zero", std::string(m.read_failure) + "/dev/zero: not a regular file", false},
            {sparse("over.json", m.largest + 1), m.read_failure + (dir / "over.json").string() + ": " + m.too_large,
             false},
            {sparse("largest.json", m.largest), m.parse_failure, true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(m.flag) + " " + c.path);
            const auto r = modes_test::run_exe(
                {m.flag, c.path}, {},
                [&](pid_t pid) {
                    // Should the open wait for a writer of the FIFO, the run is ended here.
                    if (modes_test::wait_while_running(
                            pid, [&] { return modes_test::proc_text(pid, "wchan") == "wait_for_partner"; }))
                        ::kill(pid, SIGKILL);
                },
                kAddressSpace);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.lines.size(), 1u);
            const std::string line = r.lines.empty() ? "" : r.lines[0];
            const std::string head = "{\"error\":\"" + c.error;
            if (c.prefix) {
                EXPECT_TRUE(line.starts_with(head)) << line;
            } else {
                EXPECT_EQ(line, head + "\"}\n");
            }
        }
        fs::remove(dir / "over.json");
        fs::remove(dir / "largest.json");
    }
}

}  // namespace
