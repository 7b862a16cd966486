/*
 * Exercises the removal, sweep and signal functions against real files, locks and processes. Each
 * file test works in its own temporary Folder, which goes with everything in it at the end of the
 * test. Locks are taken through Hold in the test process itself, and a dead process id comes from
 * a child that has already been reaped. The signal test changes this process's own dispositions
 * and puts the earlier ones back at its end.
 */
#include "leftover/leftover.h"
#include "testing/child_of_test.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Folder {
    fs::path path;
    Folder() {
        // mkdtemp writes the final name over the X's, so it needs this mutable string, which then
        // becomes the path.
        std::string tmpl = (fs::temp_directory_path() / "leftover-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path file(const std::string& name) const {
        // The temporary stream is destroyed at the end of the statement, so the file is written
        // and closed before its path is returned.
        std::ofstream(path / name) << name;
        return path / name;
    }
};

// A process id that is no longer in use.
pid_t gone_pid() {
    // The child exits at once through _exit, which skips the test program's exit handlers. The
    // parent must reap it: a zombie still answers a signal-0 probe as existing.
    const pid_t pid = test_support::start_child();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace

// Links and other special files are removed as themselves; a held file or folder stays, and
// is removed once nobody holds it.
TEST(Leftover, RemoveUnlessHeld) {
    Folder f;
    const fs::path target = f.file("target");
    fs::create_symlink(target, f.path / "link");
    fs::create_symlink(f.path / "nowhere", f.path / "dangling");
    ASSERT_EQ(::mkfifo((f.path / "fifo").c_str(), 0600), 0);
    // "missing" was never created and still gives 0, since an absent entry counts as removed.
    for (const char* name : {"link", "dangling", "fifo", "missing"})
        EXPECT_EQ(leftover::remove_unless_held((f.path / name).string(), leftover::Folders::remove), 0) << name;
    EXPECT_TRUE(fs::exists(target));

    fs::create_directories(f.path / "dir" / "sub");
    const fs::path file = f.file("file");
    {
        // flock belongs to the open file description, not to the process, so these holds conflict
        // with the descriptor remove_unless_held opens even though both are in one process. The
        // closing brace releases them.
        const leftover::Hold dir(::open((f.path / "dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const leftover::Hold held(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(leftover::remove_unless_held((f.path / "dir").string(), leftover::Folders::remove), EBUSY);
        EXPECT_EQ(leftover::remove_unless_held(file.string(), leftover::Folders::remove), EBUSY);
        EXPECT_TRUE(fs::exists(f.path / "dir" / "sub"));
        EXPECT_TRUE(fs::exists(file));
    }
    // A caller that writes files only never empties a folder that bears one's name.
    EXPECT_EQ(leftover::remove_unless_held((f.path / "dir").string(), leftover::Folders::keep), EISDIR);
    EXPECT_TRUE(fs::exists(f.path / "dir" / "sub"));
    EXPECT_EQ(leftover::remove_unless_held((f.path / "dir").string(), leftover::Folders::remove), 0);
    // Folders::keep spares folders only; a regular file that nobody holds still goes.
    EXPECT_EQ(leftover::remove_unless_held(file.string(), leftover::Folders::keep), 0);
    EXPECT_FALSE(fs::exists(f.path / "dir"));
    EXPECT_FALSE(fs::exists(file));
}

// Only the entries the owner rule names, of a process that is gone and not held, are removed.
TEST(Leftover, RemoveAbandoned) {
    Folder f;
    const std::string gone = std::to_string(gone_pid());
    // One name for each reason to stay or go: "a." with the gone id is removable, "b." is held
    // below, the parent is alive, this process is skipped, and "x." is refused by the owner rule.
    for (const std::string& name : {"a." + gone, "b." + gone, "a." + std::to_string(::getppid()),
                                    "a." + std::to_string(::getpid()), "x." + gone})
        f.file(name);
    fs::create_directories(f.path / ("c." + gone) / "sub");
    const leftover::Hold held(::open((f.path / ("b." + gone)).c_str(), O_RDONLY | O_CLOEXEC));
    const auto owner = [](std::string_view name) -> std::optional<pid_t> {
        // The length check also turns away "." and "..", which readdir returns too.
        if (name.size() < 3 || (name[0] != 'a' && name[0] != 'b' && name[0] != 'c') || name[1] != '.')
            return std::nullopt;
        pid_t pid = 0;
        // Reads the id after the prefix, so "a.123" gives 123. Without digits, pid stays 0, which
        // remove_abandoned passes over.
        std::from_chars(name.data() + 2, name.data() + name.size(), pid);
        return pid;
    };
    // A folder stays where only files are removed, and goes where folders are too.
    leftover::remove_abandoned(f.path.string(), owner, leftover::Folders::keep);
    EXPECT_FALSE(fs::exists(f.path / ("a." + gone)));
    for (const std::string& name : {"b." + gone, "a." + std::to_string(::getppid()),
                                    "a." + std::to_string(::getpid()), "x." + gone, "c." + gone + "/sub"})
        EXPECT_TRUE(fs::exists(f.path / name)) << name;
    // The second sweep differs only in Folders::remove: the "c." folder goes with its contents,
    // while the "b." file stays because `held` is still alive.
    leftover::remove_abandoned(f.path.string(), owner, leftover::Folders::remove);
    EXPECT_FALSE(fs::exists(f.path / ("c." + gone)));
    EXPECT_TRUE(fs::exists(f.path / ("b." + gone)));
}

// A terminal's signal the caller ignores stays ignored; SIGTERM is always taken.
TEST(Leftover, InstallInterruptKeepsWhatTheCallerIgnores) {
    struct sigaction action{}, saved[3]{}, previous{};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    // Keeps the dispositions the test run started with, for the restore at the end.
    for (int i = 0; i < 3; ++i) ::sigaction(leftover::kInterruptSignals[i], nullptr, &saved[i]);
    for (const auto disposition : {SIG_IGN, SIG_DFL}) {
        for (const int sig : leftover::kInterruptSignals) {
            ::signal(sig, disposition);
            ASSERT_TRUE(leftover::install_interrupt(sig, action, previous));
            // `previous` must report the earlier disposition even when the handler was not
            // installed.
            EXPECT_EQ(previous.sa_handler, disposition);
            struct sigaction now{};
            ::sigaction(sig, nullptr, &now);
            // Of the six combinations only two keep SIG_IGN: SIGINT and SIGHUP when ignored
            // beforehand.
            const bool kept = disposition == SIG_IGN && sig != SIGTERM;
            EXPECT_EQ(now.sa_handler, kept ? SIG_IGN : action.sa_handler) << sig;
        }
    }
    for (int i = 0; i < 3; ++i) ::sigaction(leftover::kInterruptSignals[i], &saved[i], nullptr);
}
