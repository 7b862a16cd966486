// Installing the backend bundle on temporary folders: staging names, complete installations,
// leftovers of earlier attempts, tar's failures, the archive's digest, the lock between
// programs and two programs installing at once.
#include "backend_cleanup/extraction.h"

#include <gtest/gtest.h>

#include "backend_cleanup/tests/temp_dir.h"
#include "decimal_comma_locale.h"
#include "testing/child_of_test.h"
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <pwd.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

namespace fs = std::filesystem;
using namespace backend_extraction;

namespace {

void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_all) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}

// A bundle tree: quarn-backend/{quarn-backend, _internal/, ffmpeg/}, with `extra` bytes of
// random data inside _internal.
void make_tree(const fs::path& root, size_t extra = 0, bool with_internal = true) {
    write_file(root / "quarn-backend" / "quarn-backend", "#!/bin/sh\nexit 0\n");
    if (with_internal) fs::create_directories(root / "quarn-backend" / "_internal");
    fs::create_directories(root / "quarn-backend" / "ffmpeg");
    if (extra) {
        std::string data(extra, '\0');
        std::mt19937 rng(7);
        for (char& c : data) c = static_cast<char>(rng());
        write_file(root / "quarn-backend" / "_internal" / "payload.bin", data, fs::perms::owner_read | fs::perms::owner_write);
    }
}

fs::path make_archive(const fs::path& dir, size_t extra = 0, bool with_internal = true) {
    const fs::path tree = dir / "tree";
    make_tree(tree, extra, with_internal);
    const fs::path archive = dir / "quarn-backend.tar";
    const std::string cmd = "/usr/bin/tar -cf '" + archive.string() + "' -C '" + tree.string() + "' quarn-backend";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    fs::remove_all(tree);
    return archive;
}

// The entries of a folder, the engine folder's lock file aside.
std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != ".lock") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string message(const Installed& r) {
    if (const auto* refusal = std::get_if<Refusal>(&r)) return "(refused) " + refusal->message;
    const auto* m = std::get_if<std::string>(&r);
    return m ? *m : std::string("(installed)");
}

// Packs `tree` (holding "quarn-backend") into `archive` with tar, owners and modes as they are.
void pack(const fs::path& tree, const fs::path& archive) {
    const std::string cmd = "/usr/bin/tar -cf '" + archive.string() + "' -C '" + tree.string() + "' quarn-backend";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// What `body` wrote on standard error.
template <class Body>
std::string stderr_of(const fs::path& dir, Body body) {
    const fs::path log = dir / "stderr.txt";
    std::fflush(stderr);
    const int saved = dup(2);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, 2);
    close(fd);
    body();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

pid_t dead_pid() {
    const pid_t pid = test_support::start_child();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace

TEST(Extraction, StagingNames) {
    const struct {
        const char* name;
        std::optional<int32_t> pid;
    } cases[] = {
        {"abc.tmp-123-4", 123},    {"abc.tmp-+5-+3", 5},        {"a.tmp-1-1.tmp-7-8", 7},
        {"abc.tmp-0-1", {}},       {"abc.tmp--1-0", {}},        {"abc.tmp-5", {}},
        {"abc.tmp-5-", {}},        {"abc.tmp-5-1-2", {}},       {"abc.tmp-2147483648-1", {}},
        {"abc.tmp-2147483647-18446744073709551615", 2147483647}, {"abc.tmp-3-18446744073709551616", {}},
        {"abc", {}},               {"abc.tmp-x-1", {}},         {"ab\xff.tmp-3-1", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(temporary_pid(fs::path("/x") / c.name), c.pid) << c.name;
}

TEST(Extraction, CompleteInstallations) {
    TempDir t;
    const auto variant = [&](const std::string& name, auto change) {
        const fs::path inst = t.path / name;
        make_tree(inst);
        change(inst);
        return is_complete(inst);
    };
    EXPECT_TRUE(variant("ok", [](const fs::path&) {}));
    EXPECT_FALSE(variant("empty", [](const fs::path& i) { write_file(executable_in(i), ""); }));
    EXPECT_FALSE(variant("noexec", [](const fs::path& i) {
        fs::permissions(executable_in(i), fs::perms::owner_read | fs::perms::owner_write);
    }));
    EXPECT_FALSE(variant("link", [&](const fs::path& i) {
        write_file(t.path / "real-exe", "#!/bin/sh\n");
        fs::remove(executable_in(i));
        fs::create_symlink(t.path / "real-exe", executable_in(i));
    }));
    EXPECT_FALSE(variant("nointernal", [](const fs::path& i) { fs::remove(i / "quarn-backend" / "_internal"); }));
    fs::create_directory_symlink(t.path / "ok", t.path / "linked");
    EXPECT_FALSE(is_complete(t.path / "linked"));
    EXPECT_FALSE(is_complete(t.path / "missing"));
}

TEST(Extraction, FreeSpaceText) {
    EXPECT_EQ(check_free_space(1'500'000'000, 2'000'000'000),
              "Not enough space to install Ruxo's engine: it needs at least 2.0 GB free and you have 1.5 GB.");
    EXPECT_EQ(check_free_space(2'000'000'000, 2'000'000'000), std::nullopt);
    EXPECT_EQ(check_free_space(0, 3'100'000'000),
              "Not enough space to install Ruxo's engine: it needs at least 3.1 GB free and you have 0.0 GB.");
    {
        cnum::testing::DecimalCommaLocale italian;  // the window's locale, from an Italian desktop
        ASSERT_TRUE(italian.active()) << italian.why();
        EXPECT_EQ(check_free_space(1'500'000'000, 2'000'000'000),
                  "Not enough space to install Ruxo's engine: it needs at least 2.0 GB free and you have 1.5 GB.");
    }
    // A path that does not exist yet is measured on its first existing ancestor.
    TempDir t;
    EXPECT_TRUE(available_bytes(t.path / "a" / "b" / "c").has_value());
}

TEST(Extraction, InstallsOnceAndClearsOnlyLeftoversWhoseProcessIsGone) {
    TempDir t;
    const fs::path archive = make_archive(t.path);
    const fs::path backend = t.path / "data" / "backend";
    const fs::path inst = backend / "v1";
    const std::string dead = "v1.tmp-" + std::to_string(dead_pid()) + "-0";
    const std::string live = "v1.tmp-" + std::to_string(getpid()) + "-99";
    for (const std::string& name : {dead, live, std::string("v1.tmp-0-1"), std::string("v1.tmp--1-1"),
                                   std::string("v2.tmp-") + std::to_string(dead_pid()) + "-0"})
        fs::create_directories(backend / name);

    const Installed first = extract_backend(archive, inst);
    ASSERT_TRUE(std::holds_alternative<fs::path>(first)) << message(first);
    EXPECT_EQ(std::get<fs::path>(first), executable_in(inst));
    EXPECT_TRUE(is_complete(inst));
    // The dead process's folder is gone; the live one, pid 0, pid -1 and another version's stay.
    std::vector<std::string> left = names(backend);
    EXPECT_EQ(std::count(left.begin(), left.end(), dead), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), live), 1);
    EXPECT_EQ(left.size(), 5u);

    // Installed: nothing is unpacked again (an archive that could not be unpacked goes unread).
    write_file(archive, "not a tar");
    EXPECT_TRUE(std::holds_alternative<fs::path>(extract_backend(archive, inst)));
    EXPECT_EQ(names(backend).size(), 5u);
}

TEST(Extraction, AnIncompleteInstallationIsUnpackedAgain) {
    TempDir t;
    const fs::path archive = make_archive(t.path);
    const fs::path inst = t.path / "backend" / "v1";
    make_tree(inst);
    fs::permissions(executable_in(inst), fs::perms::owner_read);
    ASSERT_FALSE(is_complete(inst));
    EXPECT_TRUE(std::holds_alternative<fs::path>(extract_backend(archive, inst)));
    EXPECT_TRUE(is_complete(inst));
}

TEST(Extraction, FailuresLeaveNoStagingAndNoInstallation) {
    TempDir t;
    const fs::path good = make_archive(t.path, 65536);
    const fs::path backend = t.path / "backend";
    const fs::path inst = backend / "v1";

    // A truncated archive: tar's status and its first words.
    const fs::path truncated = t.path / "truncated.tar";
    fs::copy_file(good, truncated);
    fs::resize_file(truncated, fs::file_size(good) / 2);
    const std::string cut = message(extract_backend(truncated, inst));
    EXPECT_TRUE(cut.starts_with("Ruxo couldn't extract the engine (tar exit status 2): /usr/bin/tar: ")) << cut;
    EXPECT_TRUE(cut.ends_with(". Open Ruxo again.")) << cut;
    EXPECT_TRUE(names(backend).empty());

    // More than 400 characters on tar's standard error (two long member names it refuses, each
    // named in its message): the first 400 of the trimmed text.
    const fs::path far = t.path / std::string(200, 'a');
    write_file(far / "f", "x");
    fs::create_directories(t.path / "w");
    const std::string pack_far = "cd '" + (t.path / "w").string() + "' && /usr/bin/tar -cPf ../far.tar ../" +
                                 far.filename().string() + "/f ../" + far.filename().string() + "/f";
    ASSERT_EQ(std::system(pack_far.c_str()), 0);
    const std::string long_text = message(extract_backend(t.path / "far.tar", inst));
    const std::string prefix = "Ruxo couldn't extract the engine (tar exit status 2): ";
    ASSERT_TRUE(long_text.starts_with(prefix)) << long_text;
    EXPECT_EQ(long_text.size(), prefix.size() + 400 + std::string(". Open Ruxo again.").size());
    EXPECT_TRUE(long_text.substr(prefix.size()).starts_with("/usr/bin/tar: ")) << long_text;
    EXPECT_NE(long_text.find(far.filename().string().substr(0, 100)), std::string::npos) << long_text;
    // An archive that cannot be opened: tar cannot run on it.
    EXPECT_EQ(message(extract_backend(t.path / "missing.tar", inst)),
              "Ruxo couldn't extract the engine: No such file or directory (os error 2). Open Ruxo again.");
    EXPECT_TRUE(names(backend).empty());

    // tar succeeds but the archive holds no _internal folder.
    TempDir u;
    const fs::path partial = make_archive(u.path, 0, false);
    EXPECT_EQ(message(extract_backend(partial, inst)),
              "Ruxo's engine archive is incomplete: the executable or _internal folder is missing or invalid. "
              "Download the app again.");
    EXPECT_TRUE(names(backend).empty());

    // An archive whose digest is not the version it was shipped as.
    Expectation expect;
    expect.sha256 = std::string(64, 'a');
    EXPECT_EQ(message(extract_backend(good, inst, expect)),
              "Ruxo's engine archive is incomplete: the executable or _internal folder is missing or invalid. "
              "Download the app again.");
    EXPECT_TRUE(names(backend).empty());
    expect.sha256 = file_sha256(good);
    for (char& c : *expect.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(std::holds_alternative<fs::path>(extract_backend(good, inst, expect)));
}

TEST(Extraction, ALockHeldLongerThanFiveSecondsEndsTheStartNamingItsHolder) {
    TempDir t;
    const fs::path backend = t.path / "backend";
    fs::create_directories(backend);
    ASSERT_TRUE(std::holds_alternative<ParentLock>(lock_parent(backend / "v1")));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = test_support::start_child();
    if (holder == 0) {
        const int fd = open((backend / ".lock").c_str(), O_RDONLY);
        flock(fd, LOCK_EX);
        (void)!write(ready[1], "x", 1);
        sleep(30);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    const auto lock = lock_parent(backend / "v1");
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_TRUE(std::holds_alternative<std::string>(lock));
    const std::string user = getpwuid(geteuid())->pw_name;
    EXPECT_EQ(std::get<std::string>(lock), "Another Ruxo instance is updating the engine (its lock is held by process " +
                                               std::to_string(holder) + " (" + user + ")). Open Ruxo again shortly.");
    EXPECT_TRUE(std::holds_alternative<ParentLock>(lock_parent(backend / "v1")));
    EXPECT_EQ(std::get<std::string>(lock_parent(t.path / "none" / "v1")),
              "Couldn't open the engine folder: No such file or directory (os error 2).");
    // The lock is a file of the user's alone, never a link or another user's file.
    fs::remove(backend / ".lock");
    fs::create_symlink(t.path / "elsewhere", backend / ".lock");
    EXPECT_TRUE(std::get<std::string>(lock_parent(backend / "v1")).starts_with("Couldn't lock the engine folder: "));
    EXPECT_FALSE(fs::exists(t.path / "elsewhere"));
}

TEST(Extraction, TwoProgramsInstallingAtOnceLeaveOneInstallation) {
    TempDir t;
    const fs::path archive = make_archive(t.path, 20 << 20);
    const fs::path backend = t.path / "data" / "backend";
    pid_t kids[2];
    for (pid_t& k : kids) {
        k = test_support::start_child();
        if (k == 0) {
            const Installed r = extract_backend(archive, backend / "v1");
            _exit(std::holds_alternative<fs::path>(r) ? 0 : 1);
        }
    }
    for (pid_t k : kids) {
        int status = 0;
        waitpid(k, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(names(backend), std::vector<std::string>{"v1"});
    EXPECT_TRUE(is_complete(backend / "v1"));
    EXPECT_EQ(fs::file_size(backend / "v1" / "quarn-backend" / "_internal" / "payload.bin"), 20u << 20);
}

TEST(Extraction, ResolvingTheBundle) {
    TempDir t;
    Layout layout;
    layout.user = geteuid();
    layout.home = t.path;
    layout.resources = t.path / "res";
    layout.app_data = t.path / "data";
    EXPECT_EQ(message(resolve_backend_exe(layout)),
              "Ruxo's installation is incomplete: the engine isn't in " + (layout.resources / "quarn-backend.tar").string() +
                  ". Download the app again and drag it to Applications before opening it.");
    fs::create_directories(layout.resources);
    const fs::path archive = make_archive(layout.resources);

    // No digest: the version is "unknown" and nothing is compared, which the log says.
    std::string version;
    Installed unknown;
    const std::string log = stderr_of(t.path, [&] { unknown = resolve_backend_exe(layout, &version); });
    EXPECT_EQ(version, "unknown");
    EXPECT_EQ(std::get<fs::path>(unknown), executable_in(t.path / "data" / "backend" / "unknown"));
    EXPECT_EQ(log, "[quarn-ko] quarn-backend.tar.sha256 non leggibile (No such file or directory (os error 2)): "
                   "installo la versione \"unknown\" senza verificare l'archivio\n");

    // The digest names the version (whitespace around it ignored) and is checked at extraction.
    const std::string digest = *file_sha256(archive);
    write_file(layout.resources / "quarn-backend.tar.sha256", "  " + digest + "\n");
    EXPECT_EQ(std::get<fs::path>(resolve_backend_exe(layout, &version)),
              executable_in(t.path / "data" / "backend" / digest));
    EXPECT_EQ(version, digest);
    write_file(layout.resources / "quarn-backend.tar.sha256", std::string(64, 'b'));
    EXPECT_TRUE(message(resolve_backend_exe(layout)).starts_with("Ruxo's engine archive is incomplete"));

    layout.app_data.reset();
    layout.app_data_error = "neither XDG_CONFIG_HOME nor HOME is set";
    EXPECT_EQ(message(resolve_backend_exe(layout)),
              "Couldn't find the app's data folder (neither XDG_CONFIG_HOME nor HOME is set). Open Ruxo from "
              "Applications, not from the disk image.");
}

// The digest text is one folder name below "backend" or nothing: a path in it is refused with
// the install's own message before anything is created, and nothing outside is touched.
TEST(Extraction, AVersionTextNamesOneFolderOnly) {
    TempDir t;
    Layout layout;
    layout.user = geteuid();
    layout.home = t.path;
    layout.resources = t.path / "res";
    layout.app_data = t.path / "a" / "data";
    fs::create_directories(layout.resources);
    make_archive(layout.resources);
    // "../../../x" names t/x from "a/data/backend": an incomplete installation to remove there.
    write_file(t.path / "x" / "keep", "mine");
    write_file(t.path / "abs" / "keep", "mine");
    for (const std::string& text : {std::string("../../../x"), (t.path / "abs").string(), std::string("a/b"),
                                   std::string(".."), std::string("."), std::string("f00d")}) {
        write_file(layout.resources / "quarn-backend.tar.sha256", text + "\n");
        EXPECT_EQ(message(resolve_backend_exe(layout)), "Invalid engine installation path.") << text;
    }
    for (const char* folder : {"x", "abs"}) {
        EXPECT_EQ(names(t.path / folder), std::vector<std::string>{"keep"}) << folder;
    }
    EXPECT_FALSE(fs::exists(t.path / "a" / "data"));
}

ino_t inode_of(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every start takes the installation in place only as the program ships it: files that differ
// from the shipped digest of the unpacked files, one more file, or a file another user owns, and
// the installation is discarded and the archive unpacked afresh into a new folder. A folder on
// the way that another user controls is refused, naming it, with nothing made there.
// A program's resources in `dir`/res as a build ships them (the archive, its digest and the
// digest of its files), installed into `dir`/data: the layout, the installation's path and the
// files' digest.
struct Shipped {
    Layout layout;
    fs::path installation;
    std::string tree;
};

Shipped shipped(const fs::path& dir) {
    Shipped s;
    s.layout.user = geteuid();
    s.layout.home = dir;
    s.layout.resources = dir / "res";
    s.layout.app_data = dir / "data";
    make_tree(dir / "tree");
    s.tree = *tree_digest(dir / "tree");
    fs::create_directories(s.layout.resources);
    pack(dir / "tree", s.layout.resources / "quarn-backend.tar");
    const std::string digest = *file_sha256(s.layout.resources / "quarn-backend.tar");
    write_file(s.layout.resources / "quarn-backend.tar.sha256", digest + "\n");
    write_file(s.layout.resources / "quarn-backend.tree.sha256", s.tree + "\n");
    s.installation = dir / "data" / "backend" / digest;
    return s;
}

mode_t mode_bits(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Extraction, EveryStartTakesTheInstalledFilesOnlyAsShipped) {
    TempDir t;
    Shipped ship = shipped(t.path);
    Layout& layout = ship.layout;
    const std::string& tree = ship.tree;
    const std::string digest = ship.installation.filename().string();
    const fs::path installation = ship.installation;
    const fs::path exe = executable_in(installation);
    const std::string shipped = read_text(executable_in(t.path / "tree"));

    // Planted before the first start, under the name every user can read off the program.
    make_tree(installation);
    write_file(exe, "#!/bin/sh\necho planted\n");
    const ino_t planted = inode_of(installation);
    ASSERT_EQ(std::get<fs::path>(resolve_backend_exe(layout)), exe);
    EXPECT_EQ(read_text(exe), shipped);
    EXPECT_NE(inode_of(installation), planted);
    EXPECT_EQ(tree_digest(installation), tree);

    struct Case {
        const char* what;
        std::function<void()> tamper;
    };
    const Case cases[] = {
        {"the executable rewritten", [&] { write_file(exe, "#!/bin/sh\necho changed\n"); }},
        {"a file more in the run-time folder",
         [&] { write_file(installation / "quarn-backend" / "_internal" / "sitecustomize.py", "import os\n"); }},
        {"a file writable by everyone", [&] { fs::permissions(exe, fs::perms::all); }},
        {"a file of another user's",
         [&] {
             if (geteuid() == 0) EXPECT_EQ(chown(exe.c_str(), 65534, 65534), 0);
             else fs::permissions(exe, fs::perms::group_write, fs::perm_options::add);
         }},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(message(resolve_backend_exe(layout)), "(installed)") << c.what;
        const ino_t before = inode_of(installation);
        c.tamper();
        ASSERT_EQ(message(resolve_backend_exe(layout)), "(installed)") << c.what;
        EXPECT_NE(inode_of(installation), before) << c.what;
        EXPECT_EQ(tree_digest(installation), tree) << c.what;
        EXPECT_EQ(foreign_entry(installation, geteuid()), std::nullopt) << c.what;
    }
    // Left as shipped, the installation is kept.
    const ino_t kept = inode_of(installation);
    ASSERT_EQ(std::get<fs::path>(resolve_backend_exe(layout)), exe);
    EXPECT_EQ(inode_of(installation), kept);
    // The installations discarded while this process held them stay aside under staging names,
    // removed by a later start once this process is gone.
    for (const std::string& name : names(t.path / "data" / "backend")) {
        if (name != digest) {
            EXPECT_EQ(temporary_pid(name), getpid()) << name;
        }
    }

    // A folder on the way that everyone may write to: refused by name, nothing made below it.
    fs::create_directories(t.path / "open");
    fs::permissions(t.path / "open", fs::perms::all);
    layout.app_data = t.path / "open" / "data";
    const Installed refused = resolve_backend_exe(layout);
    ASSERT_TRUE(std::holds_alternative<Refusal>(refused)) << message(refused);
    EXPECT_EQ(std::get<Refusal>(refused).message,
              "Ruxo will not run its backend from " + (t.path / "open" / "data").string() +
                  ": the folder " + (t.path / "open").string() +
                  " can be changed by other users (everyone may write to it). Make every folder on the way yours (or "
                  "root's) and writable only by you, or set XDG_CONFIG_HOME to such a folder, and open Ruxo again.");
    EXPECT_FALSE(fs::exists(t.path / "open" / "data"));
}

// Whatever the umask, a start installs the backend and the next start takes it: the engine
// folder and the installation are the user's alone, the lock file 0600, the executable runnable.
// An installation an earlier version left open to others is discarded and unpacked afresh,
// never refused at every start.
TEST(Extraction, AnyUmaskGivesAWorkingStart) {
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        TempDir t;
        const Shipped ship = shipped(t.path);
        const fs::path exe = executable_in(ship.installation);
        const mode_t before = umask(mask);
        const Installed first = resolve_backend_exe(ship.layout);
        const Installed second = resolve_backend_exe(ship.layout);
        fs::permissions(ship.installation, fs::perms::all);
        const Installed after_open = resolve_backend_exe(ship.layout);
        umask(before);
        for (const Installed* r : {&first, &second, &after_open})
            EXPECT_EQ(message(*r), "(installed)") << "umask " << mask;
        const fs::path backend = ship.installation.parent_path();
        EXPECT_EQ(mode_bits(backend), 0700u) << "umask " << mask;
        EXPECT_EQ(mode_bits(ship.installation), 0700u) << "umask " << mask;
        EXPECT_EQ(mode_bits(backend / ".lock"), 0600u) << "umask " << mask;
        EXPECT_EQ(mode_bits(exe) & 0722, 0700u) << "umask " << mask;
        EXPECT_EQ(tree_digest(ship.installation), ship.tree) << "umask " << mask;
    }
}

// Another user who opened the engine folder or the installation while an earlier version left
// them open to others, and holds their locks, stops no start: the lock lives in a file that user
// cannot open, the installation that user holds is replaced by a fresh one, and the engine
// folder is the user's alone from then on.
TEST(Extraction, AnotherUsersLockStopsNoStart) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's lock needs root to make";
    TempDir t;
    fs::permissions(t.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const Shipped ship = shipped(t.path);
    // Installed by an earlier start (another process: this one would hold it from then on).
    const pid_t earlier = test_support::start_child();
    if (earlier == 0) _exit(message(resolve_backend_exe(ship.layout)) == "(installed)" ? 0 : 1);
    int status = -1;
    waitpid(earlier, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const fs::path backend = ship.installation.parent_path();
    for (const fs::path& open_to_others : {backend.parent_path(), backend, ship.installation})
        ASSERT_EQ(chmod(open_to_others.c_str(), 0755), 0);
    const ino_t held = inode_of(ship.installation);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = test_support::start_child();
    if (holder == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        const int folder = open(backend.c_str(), O_RDONLY | O_DIRECTORY);
        const int installation = open(ship.installation.c_str(), O_RDONLY | O_DIRECTORY);
        const bool took = folder >= 0 && installation >= 0 && flock(folder, LOCK_EX | LOCK_NB) == 0 &&
                          flock(installation, LOCK_EX | LOCK_NB) == 0;
        // The lock file stays out of reach.
        const char said = !took ? 'n' : open((backend / ".lock").c_str(), O_RDONLY) >= 0 ? 'l' : 'y';
        (void)!write(ready[1], &said, 1);
        pause();
        _exit(0);
    }
    char said = 0;
    ASSERT_EQ(read(ready[0], &said, 1), 1);
    const Installed again = resolve_backend_exe(ship.layout);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_EQ(said, 'y') << "n: the locks could not be taken; l: the lock file was opened";
    EXPECT_EQ(message(again), "(installed)");
    EXPECT_NE(inode_of(ship.installation), held);
    EXPECT_EQ(tree_digest(ship.installation), ship.tree);
    EXPECT_EQ(mode_bits(backend), 0700u);
}

// The bundle the build packs: the digest it ships is the one its files give once unpacked.
TEST(Extraction, TheBuiltBundleShipsTheDigestOfItsFiles) {
    const fs::path resources = QUARN_TEST_RESOURCES;
    TempDir t;
    const Installed installed = extract_backend(resources / "quarn-backend.tar", t.path / "backend" / "v");
    ASSERT_TRUE(std::holds_alternative<fs::path>(installed)) << message(installed);
    const auto shipped = digest_text(resources / "quarn-backend.tree.sha256");
    ASSERT_TRUE(shipped);
    EXPECT_EQ(tree_digest(t.path / "backend" / "v").value_or("(none)") + "\n", *shipped);
}

// As root, tar keeps neither the archive's owners nor its set-user-ID, set-group-ID and sticky
// bits; an archive that holds a device node, or a compressed stream under the .tar name, is
// not installed at all.
TEST(Extraction, AsRootNoOwnersSpecialBitsDevicesOrCompressedStreams) {
    if (geteuid() != 0) GTEST_SKIP() << "owners, special bits and device nodes need root";
    TempDir t;
    const fs::path backend = t.path / "backend";

    const fs::path tree = t.path / "suid";
    make_tree(tree);
    const fs::path exe = executable_in(tree);
    ASSERT_EQ(chown(exe.c_str(), 1234, 1234), 0);
    ASSERT_EQ(chmod(exe.c_str(), 04755), 0);
    ASSERT_EQ(chmod((tree / "quarn-backend" / "_internal").c_str(), 02755 | S_ISVTX), 0);
    pack(tree, t.path / "suid.tar");
    const Installed kept = extract_backend(t.path / "suid.tar", backend / "v1");
    ASSERT_TRUE(std::holds_alternative<fs::path>(kept)) << message(kept);
    struct stat st;
    ASSERT_EQ(lstat(executable_in(backend / "v1").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07000, 0u);
    EXPECT_NE(st.st_mode & 0100, 0u);
    ASSERT_EQ(lstat((backend / "v1" / "quarn-backend" / "_internal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u);

    const fs::path devices = t.path / "dev";
    make_tree(devices);
    const fs::path node = devices / "quarn-backend" / "_internal" / "null";
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    pack(devices, t.path / "dev.tar");
    EXPECT_EQ(message(extract_backend(t.path / "dev.tar", backend / "v2")),
              "Ruxo's engine archive is incomplete: the executable or _internal folder is missing or invalid. "
              "Download the app again.");

    const fs::path gz = t.path / "gz.tar";
    const std::string zip = "/usr/bin/gzip -c '" + (t.path / "suid.tar").string() + "' > '" + gz.string() + "'";
    ASSERT_EQ(std::system(zip.c_str()), 0);
    const std::string compressed = message(extract_backend(gz, backend / "v3"));
    EXPECT_TRUE(compressed.starts_with("Ruxo couldn't extract the engine (tar exit status 2): ")) << compressed;
    EXPECT_EQ(names(backend), std::vector<std::string>{"v1"});
}
