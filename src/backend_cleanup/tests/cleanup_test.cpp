// Removing other versions' installations: what is removed, what is never touched (links, names
// that are not digests, the installation in use, a version another program still runs), the
// log lines, and an installation racing the cleanup.
#include "backend_cleanup/cleanup.h"
#include "backend_cleanup/extraction.h"

#include <gtest/gtest.h>

#include "backend_cleanup/tests/temp_dir.h"
#include "testing/child_of_test.h"
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using backend_cleanup::Counts;

namespace {

void install(const fs::path& inst, bool executable = true) {
    fs::create_directories(inst / "quarn-backend" / "_internal");
    std::ofstream(inst / "quarn-backend" / "quarn-backend") << "#!/bin/sh\n";
    fs::permissions(inst / "quarn-backend" / "quarn-backend",
                    executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(inst / "quarn-backend" / "_internal" / "lib.py") << "x = 1\n";
}

std::string hex(char c) { return std::string(64, c); }

Counts counts(const std::variant<Counts, backend_cleanup::Error>& r) {
    EXPECT_TRUE(std::holds_alternative<Counts>(r));
    return std::holds_alternative<Counts>(r) ? std::get<Counts>(r) : Counts{99, 99};
}

}  // namespace

TEST(Cleanup, RemovesOtherDigestsOnlyOnceTheInstallationInUseIsComplete) {
    TempDir t;
    const fs::path backend = t.path / "backend";
    install(backend / "unknown");
    install(backend / hex('a'));
    install(backend / hex('B'));
    install(backend / hex('c'));
    fs::create_directories(backend / (hex('d') + ".tmp-1-0"));
    fs::create_directories(backend / "1.0");
    std::ofstream(backend / hex('e')) << "a file";

    // The installation in use is incomplete: nothing is removed.
    install(backend / hex('c'), false);
    EXPECT_EQ(counts(backend_cleanup::cleanup(t.path, hex('c'))), (Counts{0, 0}));
    // A version that is neither "unknown" nor a digest ends the cleanup at once.
    EXPECT_EQ(counts(backend_cleanup::cleanup(t.path, "1.0")), (Counts{0, 0}));
    EXPECT_TRUE(fs::exists(backend / hex('a')));

    // "unknown" in use: every folder named by a digest goes, in either case; the rest stays.
    EXPECT_EQ(counts(backend_cleanup::cleanup(t.path, "unknown")), (Counts{3, 0}));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(backend)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"1.0", hex('d') + ".tmp-1-0", hex('e'), "unknown"}));

    // No "backend" folder: nothing to do; no data folder: the error.
    TempDir empty;
    EXPECT_EQ(counts(backend_cleanup::cleanup(empty.path, "unknown")), (Counts{0, 0}));
    const auto missing = backend_cleanup::cleanup(empty.path / "none", "unknown");
    ASSERT_TRUE(std::holds_alternative<backend_cleanup::Error>(missing));
    EXPECT_EQ(backend_cleanup::outcome_line(missing),
              "[quarn-ko] pulizia backend saltata: No such file or directory (os error 2); riprova al prossimo avvio\n");
}

TEST(Cleanup, LinksAreNeverFollowed) {
    TempDir t;
    const fs::path backend = t.path / "backend";
    install(backend / hex('a'));
    const fs::path outside = t.path / "outside";
    install(outside);
    // An old installation that is a link to a folder elsewhere: not a directory, not counted.
    fs::create_directory_symlink(outside, backend / hex('b'));
    // An old installation holding a link to a folder outside: the link goes, the folder stays.
    install(backend / hex('c'));
    fs::create_directory_symlink(outside, backend / hex('c') / "quarn-backend" / "_internal" / "escape");
    EXPECT_EQ(counts(backend_cleanup::cleanup(t.path, hex('a'))), (Counts{1, 0}));
    EXPECT_TRUE(fs::is_symlink(backend / hex('b')));
    EXPECT_FALSE(fs::exists(backend / hex('c')));
    EXPECT_TRUE(fs::exists(outside / "quarn-backend" / "_internal" / "lib.py"));
}

TEST(Cleanup, AVersionAnotherProgramRunsIsSkipped) {
    TempDir t;
    const fs::path backend = t.path / "backend";
    install(backend / hex('a'));
    install(backend / hex('b'));
    // Held through a descriptor of its own, as another program holds the version it runs.
    const int held = open((backend / hex('b')).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(held, LOCK_SH), 0);
    const auto outcome = backend_cleanup::cleanup(t.path, hex('a'));
    EXPECT_EQ(counts(outcome), (Counts{0, 1}));
    EXPECT_EQ(backend_cleanup::outcome_line(outcome),
              "[quarn-ko] pulizia backend: 0 estrazioni rimosse, 1 saltate (riprova al prossimo avvio)\n");
    EXPECT_EQ(backend_extraction::hold_if_complete(backend / hex('a')),
              (std::variant<backend_extraction::Hold, std::string>(backend_extraction::Hold::held)));
    close(held);
    EXPECT_EQ(counts(backend_cleanup::cleanup(t.path, hex('a'))), (Counts{1, 0}));
    EXPECT_EQ(backend_cleanup::outcome_line(Counts{}), "");
}

TEST(Cleanup, RunsInTheBackgroundAndRacesAnInstallation) {
    TempDir t;
    const fs::path backend = t.path / "backend";
    install(backend / hex('a'));
    for (char c : {'b', 'c', 'd'}) install(backend / hex(c));
    // Another version is being installed (staged, then renamed) while the cleanup runs.
    const fs::path tree = t.path / "tree";
    install(tree);
    const fs::path archive = t.path / "bundle.tar";
    const std::string cmd = "/usr/bin/tar -cf '" + archive.string() + "' -C '" + tree.string() + "' quarn-backend";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::thread installer([&] { backend_extraction::extract_backend(archive, backend / "unknown"); });
    backend_cleanup::start(t.path, hex('a'));
    installer.join();
    // The cleanup runs at idle priority: with every core busy it gets a few milliseconds a
    // second, so the wait is long; it only bounds a failure.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto any_left = [&] { return fs::exists(backend / hex('b')) || fs::exists(backend / hex('c')) || fs::exists(backend / hex('d')); };
    while (any_left() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(backend / hex('b')));
    EXPECT_FALSE(fs::exists(backend / hex('c')));
    EXPECT_FALSE(fs::exists(backend / hex('d')));
    EXPECT_TRUE(backend_extraction::is_complete(backend / hex('a')));
    EXPECT_TRUE(backend_extraction::is_complete(backend / "unknown"));
}

// A bundle of a complete installation, packed at `dir`/bundle.tar.
fs::path bundle(const fs::path& dir) {
    install(dir / "tree");
    const std::string cmd = "/usr/bin/tar -cf '" + (dir / "bundle.tar").string() + "' -C '" +
                            (dir / "tree").string() + "' quarn-backend";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return dir / "bundle.tar";
}

// An installation is held from the moment it is renamed into place: the cleanup of another
// program that runs right after the extraction returned leaves it alone.
TEST(Cleanup, AFreshInstallationIsHeldFromTheStart) {
    TempDir t;
    const fs::path backend = t.path / "backend";
    install(backend / hex('b'));
    const auto installed = backend_extraction::extract_backend(bundle(t.path), backend / hex('a'));
    ASSERT_TRUE(std::holds_alternative<fs::path>(installed));
    EXPECT_EQ(counts(backend_cleanup::cleanup(t.path, hex('b'))), (Counts{0, 1}));
    EXPECT_TRUE(backend_extraction::is_complete(backend / hex('a')));
}

// A complete installation that a cleanup holds (and is about to remove) does not count as
// complete: the start waits for it as for the engine folder's lock, then gives up.
TEST(Cleanup, AnInstallationACleanupHoldsIsNotUsed) {
    TempDir t;
    const fs::path backend = t.path / "backend";
    install(backend / hex('a'));
    const fs::path archive = bundle(t.path);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = test_support::start_child();
    if (holder == 0) {
        const int fd = open((backend / hex('a')).c_str(), O_RDONLY | O_DIRECTORY);
        flock(fd, LOCK_EX);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    const auto installed = backend_extraction::extract_backend(archive, backend / hex('a'));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_TRUE(std::holds_alternative<std::string>(installed));
    EXPECT_EQ(std::get<std::string>(installed),
              "Another Ruxo instance is updating the engine (its lock is held by process " + std::to_string(holder) +
                  " (" + getpwuid(geteuid())->pw_name + ")). Open Ruxo again shortly.");
}

// The cleanup removes the very folder it locked: one put at that name after the lock was
// taken (an extraction renaming its new installation into place) is left alone.
TEST(Cleanup, OnlyTheFolderItLockedIsRemoved) {
    static fs::path backend;
    TempDir t;
    backend = t.path / "backend";
    install(backend / hex('a'));
    install(backend / hex('b'));
    backend_cleanup::set_after_lock_for_tests([](const std::string& name) {
        fs::rename(backend / name, backend / "old");
        install(backend / name);
    });
    const auto outcome = backend_cleanup::cleanup(t.path, hex('a'));
    backend_cleanup::set_after_lock_for_tests(nullptr);
    EXPECT_EQ(counts(outcome), (Counts{0, 1}));
    EXPECT_TRUE(backend_extraction::is_complete(backend / hex('b')));
}
