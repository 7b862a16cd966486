// The program in its window mode, as a process under a private Xvfb: the set-up line, opened
// documents, options it leaves alone, the menu's Quit (Ctrl+Q) asking the page, whose
// confirmation ends the program with exit code 0 after the exit lines.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "platform/desktop/tests/xvfb.h"
#include "quoted/quoted.h"
#include "testing/child_of_test.h"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

pid_t spawn(const std::vector<std::string>& args, int out_fd = -1, int err_fd = -1) {
    return test_support::spawn_child(args, [&] {
        if (out_fd >= 0) dup2(out_fd, 1);
        if (err_fd >= 0) dup2(err_fd, 2);
    });
}

// Runs a tool to its end (at most `limit`); its exit status, -1 when it did not end.
int run_tool(const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const pid_t pid = spawn(args);
    const auto end = Clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One run of the program in its window: its standard output, its wait status, and whether a
// Ctrl+Q was sent.
struct ProgramRun {
    std::string out;
    int status = -1;
    bool sent = false;
    std::string backend_environ;  // the backend's environment while the window was up
    std::string backend_cmdline;  // and its command line
};

// The backend's pid from the program's output (0 when not there yet).
pid_t backend_pid(const std::string& out) {
    const size_t at = out.find("[quarn-ko] backend pid = ");
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 25);
}

std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Presses Ctrl+Q in the program's window until the program ends (at most 60 s; the test page
// confirms the quit), then reads the rest of its output.
ProgramRun quit_through_the_page(pid_t pid, int fd) {
    std::string out, environ_text, cmdline_text;
    int status = -1;
    bool sent = false;
    const auto start = Clock::now();
    auto window_seen = Clock::time_point::max();
    std::optional<Clock::time_point> last_key;
    while (Clock::now() - start < std::chrono::seconds(60)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[4096];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) out.append(buf, static_cast<size_t>(n));
        }
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (window_seen == Clock::time_point::max() &&
            run_tool({"xdotool", "search", "--name", "^Ruxo$", "windowfocus", "--sync"}) == 0) {
            window_seen = Clock::now();
            if (const pid_t b = backend_pid(out)) {
                environ_text = read_all("/proc/" + std::to_string(b) + "/environ");
                cmdline_text = read_all("/proc/" + std::to_string(b) + "/cmdline");
            }
        }
        // The page listens once it has loaded, which under a sanitizer on a loaded machine can
        // take a while: ask again every 3 s while the program is still there.
        if (window_seen != Clock::time_point::max() && Clock::now() - window_seen > std::chrono::seconds(2) &&
            (!last_key || Clock::now() - *last_key > std::chrono::seconds(3))) {
            run_tool({"xdotool", "key", "ctrl+q"});
            sent = true;
            last_key = Clock::now();
        }
    }
    // A program still running after the time allowed is ended before its output is drained, and
    // the drain gives up after a few seconds: a helper process that keeps the pipe open cannot
    // hold the test.
    int late = 0;
    if (waitpid(pid, &late, WNOHANG) == pid) {
        status = late;
    } else if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    char buf[4096];
    for (const auto drain_end = Clock::now() + std::chrono::seconds(5); Clock::now() < drain_end;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return {out, status, sent, environ_text, cmdline_text};
}

}  // namespace

// Options on the command line are nobody's to read in window mode: a mode flag in capitals or
// joined to its path with "=", and options GLib would know (--help), leave the window up and
// the documents around them announced.
TEST(Program, QuitThroughThePageOpenedDocumentsAndOptionsLeftAlone) {
    desktop::test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.start());
    const fs::path dir = fs::temp_directory_path() / ("quarn-app-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "A.QN") << "{}";
    std::ofstream(dir / "notes.txt") << "x";
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("QUARN_REPORT_KEY", "k-from-the-environment", 1);
    setenv("QUARN_STANDIN_TOOL", "ffprobe", 1);
    // Another program that the environment would run inside the backend: a sitecustomize that
    // Python imports from PYTHONPATH, and a dirname that a launcher would find first on PATH.
    // Neither runs.
    const fs::path theirs = dir / "theirs";
    fs::create_directories(theirs);
    // (each leaves its mark beside itself)
    std::ofstream(theirs / "sitecustomize.py") << "import os\nopen(os.path.join(os.path.dirname(__file__), 'ran-site'), 'w')\n";
    std::ofstream(theirs / "dirname") << "#!/bin/sh\ntouch \"${0%/*}/ran-dirname\"\nexec /usr/bin/dirname \"$@\"\n";
    fs::permissions(theirs / "dirname", fs::perms::owner_all);
    const std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PYTHONPATH", theirs.c_str(), 1);
    setenv("PATH", (theirs.string() + ":" + path_before).c_str(), 1);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = spawn({QUARN_KO_EXE, "--verbose", (dir / "A.QN").string(), "--QUARN-RENDER", (dir / "notes.txt").string(),
                             "--quarn-render=plan.json", "--help"},
                            fds[1]);
    close(fds[1]);
    ASSERT_GT(pid, 0);

    const ProgramRun run = quit_through_the_page(pid, fds[0]);
    unsetenv("PYTHONPATH");
    setenv("PATH", path_before.c_str(), 1);
    const std::string& out = run.out;
    const int status = run.status;
    EXPECT_TRUE(run.sent);
    for (const char* ran : {"ran-site", "ran-dirname"}) EXPECT_FALSE(fs::exists(theirs / ran)) << ran;
    EXPECT_EQ((std::string(1, '\0') + run.backend_environ).find(std::string(1, '\0') + "PYTHONPATH="), std::string::npos);
    EXPECT_NE((std::string(1, '\0') + run.backend_environ).find(std::string(1, '\0') + "PATH=/usr/local/bin:/usr/bin:/bin" + '\0'),
              std::string::npos);
    EXPECT_EQ(out.find("Usage:"), std::string::npos) << out;
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;

    const std::string a = "file://" + (dir / "A.QN").string(), notes = (dir / "notes.txt").string();
    std::vector<std::string> expected = {
        "[quarn-ko] backend will run on http://127.0.0.1:",
        "[quarn-ko] spawning backend: ",
        "[quarn-ko] QUARN_BIN_DIR = ",
        "[quarn-ko] backend pid = ",
        "[quarn-ko] RunEvent::Opened " + a,
        "[quarn-ko] RunEvent::Opened file://" + notes,
        "[quarn-ko] non e' un .qn, ignorato: " + notes,
        "[quarn-ko] RunEvent::ExitRequested",
        "[quarn-ko] SIGTERM al backend (pid ",
        "[quarn-ko] backend chiuso in modo pulito\n",
        "[quarn-ko] RunEvent::Exit\n",
        "[quarn-ko] shutdown del backend già eseguito, niente da fare\n",
    };
    size_t at = 0;
    for (const auto& line : expected) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << out;
        at = found + line.size();
    }
    // The bundle was installed under the data folder (beside the engine folder's lock), and the
    // backend started from there.
    const fs::path backend_dir = dir / "config" / "tech.tolvey.quarn-ko" / "backend";
    ASSERT_TRUE(fs::is_directory(backend_dir));
    std::vector<std::string> installed;
    for (const auto& e : fs::directory_iterator(backend_dir))
        if (e.path().filename() != ".lock") installed.push_back(e.path().filename().string());
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].size(), 64u);
    EXPECT_NE(out.find("[quarn-ko] spawning backend: " + (backend_dir / installed[0] / "quarn-backend" / "quarn-backend").string() + "\n"),
              std::string::npos);
    // The backend got the program's variables and found the tools in the installed bundle (each
    // entry of its environment read after a NUL, the first one's too).
    const std::string backend_environ = std::string(1, '\0') + run.backend_environ;
    for (const char* name : {"QUARN_BIN_DIR=", "QUARN_SHELL_EXE=", "QUARN_APP_VERSION=0.4.0", "QUARN_STANDALONE=1",
                             "QUARN_HOME=", "QUARN_SIDE_BUILD=0", "QUARN_REPORT_ENDPOINT=",
                             "QUARN_REPORT_KEY=k-from-the-environment"})
        EXPECT_NE(backend_environ.find(std::string(1, '\0') + name), std::string::npos) << name;
    EXPECT_NE(backend_environ.find(std::string(1, '\0') + "QUARN_HOME=" + (dir / "Quarn").string() + '\0'), std::string::npos);
    // The run's key is in the backend's environment, which only its user can read, and not on
    // its command line, which every user can.
    const std::string key_entry = std::string(1, '\0') + "QUARN_BACKEND_KEY=";
    const size_t key_at = backend_environ.find(key_entry);
    ASSERT_NE(key_at, std::string::npos);
    const std::string key = backend_environ.substr(key_at + key_entry.size(), 64);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_EQ(backend_environ[key_at + key_entry.size() + 64], '\0');
    EXPECT_NE(run.backend_cmdline.find("--port"), std::string::npos);
    EXPECT_EQ(run.backend_cmdline.find(key), std::string::npos) << run.backend_cmdline;
    EXPECT_NE(out.find("[backend] ffprobe version"), std::string::npos) << out;
    // The backend was stopped and reaped before the program ended.
    const size_t pid_at = out.find("[quarn-ko] backend pid = ");
    ASSERT_NE(pid_at, std::string::npos);
    const pid_t backend_pid = std::atoi(out.c_str() + pid_at + 25);
    ASSERT_GT(backend_pid, 0);
    EXPECT_EQ(kill(backend_pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    fs::remove_all(dir);
}

// An installation that cannot go on (the data folder's place is taken by a file): the FATALE
// line, the "Ruxo can't start" alert, closed here with a key, then exit code 1.
TEST(Program, AnInstallThatCannotGoOnEndsWithTheFatalDialog) {
    desktop::test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.start());
    const fs::path dir = fs::temp_directory_path() / ("quarn-app-fatal-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "config") << "not a folder";
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = spawn({QUARN_KO_EXE}, -1, fds[1]);
    close(fds[1]);
    ASSERT_GT(pid, 0);
    int status = -1;
    bool closed = false;
    for (const auto start = Clock::now(); Clock::now() - start < std::chrono::seconds(60);) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (!closed && run_tool({"xdotool", "search", "--name", "^Ruxo can't start$", "windowfocus", "--sync"}) == 0) {
            run_tool({"xdotool", "key", "Return"});
            closed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_NE(err.find("[quarn-ko] FATALE: Couldn't create the engine folder: Not a directory (os error 20).\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("backend pid"), std::string::npos);
    fs::remove_all(dir);
}

// The backend's folder name is public (the digest beside the program's archive): another user who
// owns the configuration folder plants a program there. It is never run: the window names the
// folder and why, starts no backend, and quits as usual.
TEST(Program, ABackendPlantedInAFolderAnotherUserOwnsIsNeverRun) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to make";
    desktop::test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.start());
    const fs::path dir = fs::temp_directory_path() / ("quarn-app-planted-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    std::string digest = read_all(fs::path(QUARN_TEST_RESOURCES) / "quarn-backend.tar.sha256");
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == ' ')) digest.pop_back();
    ASSERT_EQ(digest.size(), 64u);
    const fs::path shared = dir / "shared";
    const fs::path installation = shared / "tech.tolvey.quarn-ko" / "backend" / digest;
    fs::create_directories(installation / "quarn-backend" / "_internal");
    {
        std::ofstream planted(installation / "quarn-backend" / "quarn-backend");
        planted << "#!/bin/sh\ntouch '" << (dir / "ran").string() << "'\nsleep 60\n";
    }
    fs::permissions(installation / "quarn-backend" / "quarn-backend", fs::perms::all);
    for (const auto& e : fs::recursive_directory_iterator(shared)) ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", shared.c_str(), 1);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = spawn({QUARN_KO_EXE}, fds[1], fds[1]);
    close(fds[1]);
    ASSERT_GT(pid, 0);
    const ProgramRun run = quit_through_the_page(pid, fds[0]);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.out;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out;
    const fs::path app_data = shared / "tech.tolvey.quarn-ko";
    EXPECT_NE(run.out.find("[quarn-ko] Ruxo will not run its backend from " + app_data.string() + ": the folder " +
                           app_data.string() + " belongs to another user, nobody (uid 65534)."),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("backend pid"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(dir / "ran"));

    // A home that another user owns (a sudo that keeps HOME): the backend's data would go there,
    // so no backend starts either.
    const fs::path theirs = dir / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    setenv("HOME", theirs.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ASSERT_EQ(pipe(fds), 0);
    const pid_t again = spawn({QUARN_KO_EXE}, fds[1], fds[1]);
    close(fds[1]);
    ASSERT_GT(again, 0);
    const ProgramRun home_run = quit_through_the_page(again, fds[0]);
    ASSERT_TRUE(WIFEXITED(home_run.status)) << home_run.out;
    EXPECT_NE(home_run.out.find("[quarn-ko] Ruxo will not keep its backend's data in " + (theirs / "Quarn").string() +
                                ": the folder " + theirs.string() + " belongs to another user, nobody (uid 65534). " +
                                "Make every folder on the way yours (or root's) and writable only by you, or set HOME " +
                                "to such a folder, and open Ruxo again."),
              std::string::npos)
        << home_run.out;
    EXPECT_EQ(home_run.out.find("backend pid"), std::string::npos) << home_run.out;
    EXPECT_FALSE(fs::exists(theirs / "Quarn"));
    fs::remove_all(dir);
}

// The window's pages keep their data and cache only in folders of the user's own that no one
// else may open: with XDG_DATA_HOME and XDG_CACHE_HOME in a folder another user owns, the window
// names the folder and why, and writes nothing there; with its own, it makes them 0700.
TEST(Program, TheWindowsDataGoesOnlyIntoTheUsersPrivateFolders) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to make";
    desktop::test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.start());
    const fs::path dir = fs::temp_directory_path() / ("quarn-app-webdata-" + std::to_string(getpid()));
    fs::create_directories(dir / "config");
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const fs::path shared = dir / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    const auto run_with = [&](const fs::path& data, const fs::path& cache) {
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        const pid_t pid = spawn({QUARN_KO_EXE}, fds[1], fds[1]);
        close(fds[1]);
        EXPECT_GT(pid, 0);
        return quit_through_the_page(pid, fds[0]);
    };
    const ProgramRun refused = run_with(shared / "data", shared / "cache");
    ASSERT_TRUE(WIFEXITED(refused.status)) << refused.out;
    EXPECT_NE(refused.out.find("[quarn-ko] Ruxo will not keep its window's data in " +
                               (shared / "data" / "quarn-ko-testpage").string() + ": the folder " + shared.string() +
                               " belongs to another user, nobody (uid 65534)."),
              std::string::npos)
        << refused.out;
    // (The system's own libraries keep caches there too; the window's folders are not made.)
    EXPECT_FALSE(fs::exists(shared / "data" / "quarn-ko-testpage"));
    EXPECT_FALSE(fs::exists(shared / "cache" / "quarn-ko-testpage"));

    const ProgramRun own = run_with(dir / "data", dir / "cache");
    ASSERT_TRUE(WIFEXITED(own.status)) << own.out;
    EXPECT_EQ(own.out.find("will not keep"), std::string::npos) << own.out;
    for (const char* folder : {"data", "cache"}) {
        const auto perms = fs::symlink_status(dir / folder / "quarn-ko-testpage").permissions();
        EXPECT_EQ(perms, fs::perms::owner_all) << folder;
    }
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
    fs::remove_all(dir);
}

// A document opened through the system (`gio open` with the program registered for the project
// type in a private data folder): the program starts with it, logs it, and quits as usual. The
// entry names the program in a folder whose name holds spaces, letters beyond ASCII and the
// characters the entry's quoting escapes, as a checkout's may (not %: GLib looks for a program
// named with the %% of the entry's text, and finds none).
TEST(Program, GioOpenStartsTheProgramWithTheDocument) {
    desktop::test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.start());
    const fs::path dir = fs::temp_directory_path() / ("quarn-app-gio-" + std::to_string(getpid()));
    const fs::path program = dir / "My Projects" / "M\u00fcsik \"vontra\" $HOME `x` \\" / "quarn-ko";
    fs::create_directories(program.parent_path());
    fs::create_symlink(QUARN_KO_EXE, program);
    fs::create_directories(dir / "share" / "applications");
    fs::create_directories(dir / "share" / "mime" / "packages");
    fs::create_directories(dir / "config");
    std::ofstream(dir / "A.QN") << "{}";
    std::ofstream(dir / "share" / "applications" / "ruxo-test.desktop")
        << "[Desktop Entry]\nType=Application\nName=Ruxo\nExec=" << quoted::desktop_exec(program.string())
        << " %U\nMimeType=application/x-quarn-project;\n";
    std::ofstream(dir / "share" / "mime" / "packages" / "quarn-project.xml")
        << "<?xml version=\"1.0\"?>\n<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
           "<mime-type type=\"application/x-quarn-project\"><comment>Ruxo project</comment>"
           "<glob pattern=\"*.qn\" weight=\"90\"/></mime-type>\n</mime-info>\n";
    std::ofstream(dir / "config" / "mimeapps.list")
        << "[Default Applications]\napplication/x-quarn-project=ruxo-test.desktop\n";
    ASSERT_EQ(run_tool({"update-mime-database", (dir / "share" / "mime").string()}, std::chrono::seconds(30)), 0);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);

    // gio starts the program and leaves; the program is adopted here so that it can be awaited.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t gio = spawn({"gio", "open", (dir / "A.QN").string()}, fds[1]);
    close(fds[1]);
    ASSERT_GT(gio, 0);
    int gio_status = -1;
    waitpid(gio, &gio_status, 0);
    EXPECT_TRUE(WIFEXITED(gio_status) && WEXITSTATUS(gio_status) == 0);
    pid_t pid = -1;
    for (const auto until = Clock::now() + std::chrono::seconds(10); pid < 0 && Clock::now() < until;) {
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::ifstream stat(e.path() / "stat");
            std::string pid_text, comm, state;
            pid_t ppid = 0;
            if (stat >> pid_text >> comm >> state >> ppid && ppid == getpid() && comm.starts_with("(quarn-ko")) pid = std::atoi(pid_text.c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(pid, 0);
    const ProgramRun run = quit_through_the_page(pid, fds[0]);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.out;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out;
    EXPECT_NE(run.out.find("[quarn-ko] RunEvent::Opened file://" + (dir / "A.QN").string() + "\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("non e' un .qn"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[quarn-ko] RunEvent::Exit\n"), std::string::npos) << run.out;
    fs::remove_all(dir);
}

// A program that dies after starting its backend takes the backend with it.
TEST(Program, AKilledProgramLeavesNoBackend) {
    desktop::test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.start());
    const fs::path dir = fs::temp_directory_path() / ("quarn-app-kill-" + std::to_string(getpid()));
    fs::create_directories(dir);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = spawn({QUARN_KO_EXE}, fds[1]);
    close(fds[1]);
    std::string out;
    pid_t backend = 0;
    for (const auto until = Clock::now() + std::chrono::seconds(60); !backend && Clock::now() < until;) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[4096];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        if (out.find('\n', out.find("[quarn-ko] backend pid = ")) != std::string::npos) backend = backend_pid(out);
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    ASSERT_GT(backend, 0) << out;
    bool gone = false;
    for (const auto until = Clock::now() + std::chrono::seconds(10); !gone && Clock::now() < until;) {
        gone = kill(backend, 0) != 0 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
    fs::remove_all(dir);
}
