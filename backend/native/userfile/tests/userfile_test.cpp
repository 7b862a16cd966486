#include "testing/child_of_test.h"
#include "userfile/userfile.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "userfile/italian.h"

namespace fs = std::filesystem;

namespace {

struct Folder {
    fs::path path;
    Folder() {
        std::string tmpl = (fs::temp_directory_path() / "userfile-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& name, const std::string& text) const {
        std::ofstream(path / name) << text;
        return (path / name).string();
    }
    std::set<std::string> names(const fs::path& in = {}) const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(in.empty() ? path : in)) out.insert(e.path().filename().string());
        return out;
    }
};

std::string read(const std::string& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(int fd, const std::string& text) {
    ASSERT_EQ(userfile::write_all(fd, text), 0);
}

// Runs `body` in a child process: its exit status, or 128 and the signal that ended it.
template <class Body>
int in_child(const Body& body) {
    const pid_t pid = test_support::start_child();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A thread that only takes signals (SIGTERM, for the handler of an interrupt), with this thread
// blocking SIGTERM from now on: a SIGTERM sent to the process reaches that thread's handler.
pthread_t signal_thread() {
    std::thread t([] {
        for (;;) ::pause();
    });
    const pthread_t handle = t.native_handle();
    t.detach();
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
    return handle;
}

// The file systems outputs are written on: one with every way of naming files, one that cannot
// exchange two names (renameat2 fails with EINVAL), one without hard links either (exFAT, CIFS),
// and one without exclusive renames as well.
struct FileSystem {
    const char* name;
    bool exchange, links, exclusive;
};
constexpr FileSystem kFileSystems[] = {
    {"every call", true, true, true},
    {"no exchange", false, true, true},
    {"no exchange, no hard links", false, false, true},
    {"no exchange, no hard links, no exclusive rename", false, false, false},
};

// Imitates a file system while it lives, the first rename to the path `failing` (when given)
// failing with EIO.
class Imitated {
public:
    explicit Imitated(const FileSystem& system, std::string failing = {}) {
        system_ = system;
        failing_ = std::move(failing);
        userfile::set_name_calls_for_tests({.renameat2 = &renameat2, .link = &link, .rename = &rename});
    }
    ~Imitated() { userfile::set_name_calls_for_tests({}); }
    Imitated(const Imitated&) = delete;
    Imitated& operator=(const Imitated&) = delete;

private:
    static int fail(int err) {
        errno = err;
        return -1;
    }
    static int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
        if ((flags & RENAME_EXCHANGE) && !system_.exchange) return fail(EINVAL);
        if ((flags & RENAME_NOREPLACE) && !system_.exclusive) return fail(EINVAL);
        if (failing_now(to)) return fail(EIO);
        return ::renameat2(from_dir, from, to_dir, to, flags);
    }
    static int link(const char* from, const char* to) {
        return system_.links ? ::link(from, to) : fail(EPERM);
    }
    static int rename(const char* from, const char* to) {
        return failing_now(to) ? fail(EIO) : ::rename(from, to);
    }
    static bool failing_now(const char* to) {
        if (failing_.empty() || to != failing_) return false;
        failing_.clear();
        return true;
    }
    static inline FileSystem system_{};
    static inline std::string failing_;
};

pid_t gone_pid() {
    const pid_t pid = test_support::start_child();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace

// A set whose last output cannot take its name leaves every target as it was: the file it
// would have replaced, the one it would have made, the live one it rewrote, and no temporary
// file beside them. Published, every output takes its name at once, a replaced file's mode kept.
// So on every file system.
TEST(Outputs, PublishedTogetherOrNotAtAll) {
    for (const FileSystem& system : kFileSystems) {
        SCOPED_TRACE(system.name);
        const Imitated imitated(system);
        Folder f;
        const std::string kept = f.file("kept.wav", "earlier");
        ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
        const std::string fresh = (f.path / "fresh.wav").string(), last = (f.path / "last.wav").string();
        const std::string progress = f.file("progress.json", "the user's");
        const auto run = [&](bool fail) -> std::optional<userfile::Failure> {
            userfile::Outputs out;
            const size_t a = std::get<size_t>(out.plan(kept)), b = std::get<size_t>(out.plan(fresh));
            const size_t c = std::get<size_t>(out.plan(last)), p = std::get<size_t>(out.plan(progress, true));
            EXPECT_FALSE(out.open());
            for (const size_t i : {a, b, c}) put(out.fd(i), "new " + std::to_string(i));
            EXPECT_EQ(out.update(p, "{\"done\":false}"), 0);
            EXPECT_EQ(read(progress), "{\"done\":false}");
            // What the last output would replace turns into a folder meanwhile.
            if (fail) fs::create_directories(fs::path(last) / "inside");
            return out.publish({{p, "{\"done\":true}"}});
        };
        const auto failed = run(true);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->path, last);
        EXPECT_EQ(read(kept), "earlier");
        EXPECT_FALSE(fs::exists(fresh));
        EXPECT_EQ(read(progress), "the user's");
        fs::remove_all(last);
        EXPECT_EQ(f.names(), (std::set<std::string>{"kept.wav", "progress.json"}));

        ASSERT_FALSE(run(false));
        EXPECT_EQ(read(kept), "new 0");
        EXPECT_EQ(read(fresh), "new 1");
        EXPECT_EQ(read(last), "new 2");
        EXPECT_EQ(read(progress), "{\"done\":true}");
        EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms(0640));
        EXPECT_EQ(f.names(), (std::set<std::string>{"kept.wav", "fresh.wav", "last.wav", "progress.json"}));
    }
}

// An output whose rename fails (EIO) fails the set, and the set leaves every target as it was,
// with no second name of a file nor a temporary file left beside it, on every file system.
TEST(Outputs, ARenameThatFailsLeavesEveryTargetAsItWas) {
    for (const FileSystem& system : kFileSystems) {
        SCOPED_TRACE(system.name);
        Folder f;
        const std::string fresh = (f.path / "fresh.wav").string(), kept = f.file("kept.wav", "earlier");
        const std::string progress = f.file("progress.json", "the user's");
        const Imitated imitated(system, kept);
        {
            userfile::Outputs out;
            const size_t a = std::get<size_t>(out.plan(fresh)), b = std::get<size_t>(out.plan(kept));
            const size_t p = std::get<size_t>(out.plan(progress, true));
            ASSERT_FALSE(out.open());
            for (const size_t i : {a, b}) put(out.fd(i), "new");
            ASSERT_EQ(out.update(p, "{\"done\":false}"), 0);
            const auto failed = out.publish({{p, "{\"done\":true}"}});
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->err, EIO);
            EXPECT_EQ(failed->path, kept);
        }
        EXPECT_EQ(read(kept), "earlier");
        EXPECT_FALSE(fs::exists(fresh));
        EXPECT_EQ(read(progress), "the user's");
        EXPECT_EQ(f.names(), (std::set<std::string>{"kept.wav", "progress.json"}));
    }
}

// The flushes the library asks for, by the name the file had then; that of a file whose name
// starts with `failing` fails with EIO.
struct Flushes {
    static inline std::vector<std::string> seen;
    static inline std::string failing;
    static int fsync(int fd) {
        char to[PATH_MAX];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), to, sizeof to - 1);
        seen.push_back(n > 0 ? fs::path(std::string(to, static_cast<size_t>(n))).filename().string() : "?");
        if (failing.empty() || !seen.back().starts_with(failing)) return ::fsync(fd);
        errno = EIO;
        return -1;
    }
};

// A new file is flushed before it takes the place of the user's file, and only then: a new name
// and a live output's later updates are not; a flush that fails fails the set, which leaves the
// user's file as it was.
TEST(Outputs, FlushedBeforeReplacingTheUsersFile) {
    userfile::set_name_calls_for_tests({.fsync = &Flushes::fsync});
    Folder f;
    const std::string kept = f.file("kept.wav", "earlier"), progress = f.file("p.json", "the user's");
    const std::string fresh = (f.path / "fresh.wav").string();
    const auto run = [&]() -> std::optional<userfile::Failure> {
        userfile::Outputs out;
        const size_t a = std::get<size_t>(out.plan(kept)), b = std::get<size_t>(out.plan(fresh));
        const size_t p = std::get<size_t>(out.plan(progress, true));
        EXPECT_FALSE(out.open());
        put(out.fd(a), "new");
        put(out.fd(b), "new");
        for (int k = 0; k < 3; ++k) EXPECT_EQ(out.update(p, "line " + std::to_string(k)), 0);
        return out.publish({{p, "done"}});
    };
    ASSERT_FALSE(run());
    const std::string mine = "." + std::to_string(::getpid()) + ".tmp";
    EXPECT_EQ(Flushes::seen, (std::vector<std::string>{"p.json" + mine, "kept.wav" + mine}));
    EXPECT_EQ(read(kept), "new");

    f.file("kept.wav", "earlier");
    f.file("p.json", "the user's");
    fs::remove(fresh);
    Flushes::failing = "kept.wav";
    const auto failed = run();
    userfile::set_name_calls_for_tests({});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->err, EIO);
    EXPECT_EQ(read(kept), "earlier");
    EXPECT_EQ(f.names(), (std::set<std::string>{"kept.wav", "p.json"}));
}

// A live output that replaced the user's file gives it back when the run is dropped.
TEST(Outputs, LiveOutputGivesTheFileBack) {
    for (const FileSystem& system : kFileSystems) {
        SCOPED_TRACE(system.name);
        const Imitated imitated(system);
        Folder f;
        const std::string progress = f.file("p.json", "the user's");
        const std::string absent = (f.path / "q.json").string();
        {
            userfile::Outputs out;
            const size_t p = std::get<size_t>(out.plan(progress, true));
            const size_t q = std::get<size_t>(out.plan(absent, true));
            ASSERT_FALSE(out.open());
            for (int k = 0; k < 3; ++k) {
                ASSERT_EQ(out.update(p, "line " + std::to_string(k)), 0);
                ASSERT_EQ(out.update(q, "line " + std::to_string(k)), 0);
            }
            EXPECT_EQ(read(progress), "line 2");
        }
        EXPECT_EQ(read(progress), "the user's");
        EXPECT_FALSE(fs::exists(absent));
        EXPECT_EQ(f.names(), std::set<std::string>{"p.json"});
    }
}

namespace {

// A run killed (SIGKILL) right after its `kill_after`-th step that names files (a rename, a link,
// a stash or a mark removed, the set's mark turned published), on the file system `system`
// imitates.
struct KilledAfter {
    static inline FileSystem system{};
    static inline int calls = 0, kill_after = 0;
    static int counted(int r) {
        if (++calls == kill_after) ::raise(SIGKILL);
        return r;
    }
    static int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
        errno = EINVAL;
        if (((flags & RENAME_EXCHANGE) && !system.exchange) || ((flags & RENAME_NOREPLACE) && !system.exclusive))
            return -1;
        return counted(::renameat2(from_dir, from, to_dir, to, flags));
    }
    static int link(const char* from, const char* to) {
        errno = EPERM;
        return system.links ? counted(::link(from, to)) : -1;
    }
    static int rename(const char* from, const char* to) { return counted(::rename(from, to)); }
    static int unlink(const char* path) { return counted(::unlink(path)); }
    static ssize_t pwrite(int fd, const void* bytes, size_t n, off_t at) {
        return counted(static_cast<int>(::pwrite(fd, bytes, n, at)));
    }
};

}  // namespace

// A render killed at any step: while its progress file stands over the user's file, while its
// stems take their names, as the set turns published and as it clears what it kept. A later run
// finds either the user's earlier files whole (the stems and the progress file, in two folders:
// only a stem that was not there may stay, the killed run's), or, once the set was published, the
// whole new set; nothing else is left beside them. So on every file system.
TEST(Outputs, ASetKilledAtAnyStepLeavesTheEarlierOrTheNewSetWhole) {
    for (const FileSystem& system : kFileSystems) {
        SCOPED_TRACE(system.name);
        bool published = false;
        for (int k = 1; !published && k < 40; ++k) {
            SCOPED_TRACE("killed after step " + std::to_string(k));
            Folder f;
            fs::create_directory(f.path / "st");
            const std::string a = f.file("st/A.wav", "earlier A"), b = f.file("st/B.wav", "earlier B");
            const std::string c = (f.path / "st" / "C.wav").string(), progress = f.file("p.json", "the user's");
            const auto plan = [&](userfile::Outputs& out) {
                std::vector<size_t> i;
                for (const std::string& stem : {a, b, c}) i.push_back(std::get<size_t>(out.plan(stem)));
                i.push_back(std::get<size_t>(out.plan(progress, true)));
                return i;
            };
            const int status = in_child([&] {
                KilledAfter::system = system;
                KilledAfter::kill_after = k;
                userfile::set_name_calls_for_tests({.renameat2 = &KilledAfter::renameat2, .link = &KilledAfter::link,
                                                    .rename = &KilledAfter::rename, .unlink = &KilledAfter::unlink,
                                                    .pwrite = &KilledAfter::pwrite});
                userfile::Outputs out;
                const auto i = plan(out);
                if (out.open()) ::_exit(3);
                for (size_t s = 0; s < 3; ++s) put(out.fd(i[s]), std::string("new ") + "ABC"[s]);
                if (out.update(i[3], "line 0") || out.update(i[3], "line 1") || out.publish({{i[3], "done"}}))
                    ::_exit(3);
            });
            ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
            published = status == 0;
            {
                userfile::Outputs next;
                plan(next);
                EXPECT_TRUE(next.stashes_kept().empty());
                ASSERT_FALSE(next.open());
            }
            const bool earlier = read(a) == "earlier A" && read(b) == "earlier B" && read(progress) == "the user's" &&
                                 (!fs::exists(c) || read(c) == "new C");
            const bool fresh =
                read(a) == "new A" && read(b) == "new B" && read(c) == "new C" && read(progress) == "done";
            EXPECT_TRUE(published ? fresh : earlier || fresh)
                << read(a) << " | " << read(b) << " | " << read(progress);
            EXPECT_EQ(f.names(), (std::set<std::string>{"st", "p.json"}));
            std::set<std::string> stems = f.names(f.path / "st");
            stems.erase("C.wav");
            EXPECT_EQ(stems, (std::set<std::string>{"A.wav", "B.wav"}));
        }
        EXPECT_TRUE(published);
    }
}

namespace {

// What a render that its caller kills (SIGKILL) right after its first progress update leaves:
// the progress file over `progress`, the user's file in a stash beside it. `while_alive` runs
// before the kill.
void killed_after_first_update(const std::string& progress, const std::string& text,
                               const std::function<void()>& while_alive = {}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = test_support::start_child();
    if (pid == 0) {
        userfile::Outputs out;
        const size_t p = std::get<size_t>(out.plan(progress, true));
        if (out.open() || out.update(p, text)) ::_exit(3);
        (void)::write(ready[1], "!", 1);
        for (;;) ::pause();
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    if (while_alive) while_alive();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace

// A killed run's stash goes back only over that run's own file. A file put at the path since, in
// place or under a new name, keeps its place, and the stash waits beside it, named for the caller
// to say. Two killed runs' stashes of one path go back the later one first, whatever the folder's
// order: the user's file comes back, never the earlier run's progress.
TEST(Outputs, AStashGoesBackOnlyOverItsOwnRunsFile) {
    for (const std::string how : {"untouched", "rewritten in place", "replaced"}) {
        SCOPED_TRACE(how);
        Folder f;
        const std::string progress = f.file("p.json", "the user's");
        killed_after_first_update(progress, "{\"done\":false}");
        if (how == "rewritten in place") std::ofstream(progress, std::ios::trunc) << "newer";
        if (how == "replaced") {
            f.file("new", "newer");
            fs::rename(f.path / "new", progress);
        }
        userfile::Outputs next;
        ASSERT_TRUE(std::holds_alternative<size_t>(next.plan(progress, true)));
        if (how == "untouched") {
            EXPECT_EQ(read(progress), "the user's");
            EXPECT_TRUE(next.stashes_kept().empty());
            EXPECT_EQ(f.names(), std::set<std::string>{"p.json"});
        } else {
            EXPECT_EQ(read(progress), "newer");
            ASSERT_EQ(next.stashes_kept().size(), 1u);
            EXPECT_EQ(next.stashes_kept()[0].first, progress);
            EXPECT_EQ(read(next.stashes_kept()[0].second), "the user's");
            EXPECT_EQ(f.names().size(), 3u);  // the path, the stash and its set's mark
        }
    }
    Folder f;
    const std::string progress = f.file("p.json", "the user's");
    // The second run starts while the first goes on: it keeps the first run's progress file.
    killed_after_first_update(progress, "first run", [&] { killed_after_first_update(progress, "second run"); });
    EXPECT_EQ(f.names().size(), 5u);  // the path, and each run's stash and mark
    userfile::Outputs next;
    ASSERT_TRUE(std::holds_alternative<size_t>(next.plan(progress, true)));
    EXPECT_EQ(read(progress), "the user's");
    EXPECT_TRUE(next.stashes_kept().empty());
    EXPECT_EQ(f.names(), std::set<std::string>{"p.json"});
}

// Every part of the way is followed as an open follows it, into a path with no link left among
// the parts that exist; another user's link in a sticky folder that everyone may write is refused
// wherever it stands, the caller's own or the folder owner's followed.
TEST(Look, FollowsEveryPartOfTheWay) {
    Folder f;
    const std::string d = f.path.string();
    fs::create_directories(f.path / "a" / "b");
    fs::create_directory_symlink("a/b", f.path / "rel");
    fs::create_directory_symlink(d + "/a", f.path / "abs");
    fs::create_symlink("a/new", f.path / "dangling");
    fs::create_symlink("l2", f.path / "l1");
    fs::create_symlink("l1", f.path / "l2");
    struct Case {
        std::string path;
        std::variant<std::string, int> want;
    };
    std::vector<Case> cases{
        {d + "/rel/x", d + "/a/b/x"},
        {d + "/abs/b/", d + "/a/b/"},
        {d + "/a/b/../x", d + "/a/x"},
        {d + "/rel/../x", d + "/a/x"},  // ".." after a link: above the folder it leads to
        {d + "/dangling", d + "/a/new"},
        {d + "/missing/x/..", d + "/missing/x/../"},
        {d + "/l1/x", ELOOP},
    };
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() == 0 && nobody) {
        for (const char* shared : {"shared", "theirs"}) {
            fs::create_directory(f.path / shared);
            ::chmod((f.path / shared).c_str(), 01777);
            fs::create_directory_symlink(d + "/a", f.path / shared / "link");
            ASSERT_EQ(::lchown((f.path / shared / "link").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        fs::create_directory_symlink(d + "/a", f.path / "shared" / "mine");
        ASSERT_EQ(::chown((f.path / "theirs").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        cases.push_back({d + "/shared/link/x", EACCES});
        cases.push_back({d + "/rel/../../shared/link/b/x", EACCES});
        cases.push_back({d + "/shared/mine/x", d + "/a/x"});
        cases.push_back({d + "/theirs/link/x", d + "/a/x"});  // the folder owner's own link
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(userfile::follow_links(c.path), c.want);
    }
}

// No folder on the way that another user controls, wherever it stands: the output's folder, one
// above it, one a link of the user's own leads to, the folder a relative path starts from or one
// above that, the last part when it is a folder. A folder is out of the user's hands when another
// user (not root) owns it, or when others may write to it (everyone, or a group besides the
// user's own private one) and it is not sticky; a sticky folder everyone shares is in them,
// whoever owns it. The refusal names the folder and its owner.
TEST(Look, NoFolderAnotherUserControlsOnTheWay) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "another user's folder needs root and the user nobody";
    Folder f;
    const std::string d = f.path.string();
    ::chmod(d.c_str(), 0755);
    const auto folder = [&](const std::string& name, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
        fs::create_directories(f.path / name);
        ::chmod((f.path / name).c_str(), mode);
        EXPECT_EQ(::chown((f.path / name).c_str(), uid, gid), 0);
    };
    folder("theirs", 0755, nobody->pw_uid, nobody->pw_gid);
    folder("theirs/sub", 0755);
    folder("open", 0777);
    folder("own-group", 0775);  // root's private group: only root is in it
    folder("shared", 01777, nobody->pw_uid, nobody->pw_gid);
    folder("shared/mine", 0755);
    fs::create_directory_symlink("theirs/sub", f.path / "mine");
    fs::create_directory_symlink(d + "/open", f.path / "abs");
    using W = userfile::Failure::What;
    struct Case {
        std::string path;
        std::string refused;  // the folder named, "" when written
        bool owned = true;
    };
    std::vector<Case> cases{
        {d + "/theirs/out.wav", d + "/theirs"},
        {d + "/theirs/sub/out.wav", d + "/theirs"},
        {d + "/theirs/", d + "/theirs"},
        {d + "/mine/out.wav", d + "/theirs"},
        {d + "/open/out.wav", d + "/open", false},
        {d + "/abs/out.wav", d + "/open", false},
        {d + "/own-group/out.wav", ""},
        {d + "/shared/out.wav", ""},
        {d + "/shared/mine/out.wav", ""},
    };
    // A group with other users in it (where the system has one).
    if (const struct group* users = ::getgrnam("users")) {
        folder("team", 0775, 0, users->gr_gid);
        cases.push_back({d + "/team/out.wav", d + "/team", false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        userfile::Failure why;
        const auto way = userfile::follow_links(c.path, &why);
        const auto looked = userfile::look(c.path);
        if (c.refused.empty()) {
            EXPECT_TRUE(std::holds_alternative<std::string>(way));
            EXPECT_TRUE(std::holds_alternative<userfile::Target>(looked));
            continue;
        }
        EXPECT_EQ(way, (std::variant<std::string, int>(EACCES)));
        ASSERT_TRUE(std::holds_alternative<userfile::Failure>(looked));
        const auto& failure = std::get<userfile::Failure>(looked);
        EXPECT_EQ(failure.what, W::foreign);
        EXPECT_EQ(failure.err, EACCES);
        EXPECT_EQ(failure.output, c.path);
        EXPECT_EQ(failure.path, c.refused);
        EXPECT_EQ(failure.foreign.owned, c.owned);
    }
    // From a working folder inside another user's folder, a relative path is refused too.
    const fs::path was = fs::current_path();
    fs::current_path(f.path / "theirs" / "sub");
    const auto relative = userfile::look("out.wav");
    fs::current_path(was);
    ASSERT_TRUE(std::holds_alternative<userfile::Failure>(relative));
    EXPECT_EQ(std::get<userfile::Failure>(relative).path, d + "/theirs");
    // Folders to make, and folders of the program's own, are refused as the outputs are.
    userfile::Outputs out;
    const auto made = out.make_folder(d + "/theirs/sub/new");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->what, W::foreign);
    EXPECT_FALSE(fs::exists(f.path / "theirs" / "sub" / "new"));
    const auto own = userfile::OwnFolder::make(d + "/open", ".own-");
    ASSERT_TRUE(std::holds_alternative<userfile::Failure>(own));
    EXPECT_EQ(std::get<userfile::Failure>(own).what, W::foreign);
    // What the messages say.
    const auto owned = std::get<userfile::Failure>(userfile::look(d + "/theirs/out.wav"));
    EXPECT_EQ(userfile::italian::cannot_write(owned), "non riesco a scrivere " + d + "/theirs/out.wav: la cartella " +
                                                          d + "/theirs e' di un altro utente, nobody (uid 65534)");
    EXPECT_EQ(userfile::foreign_folder_text(owned.foreign), "belongs to another user, nobody (uid 65534)");
    const auto open = std::get<userfile::Failure>(userfile::look(d + "/open/out.wav"));
    EXPECT_EQ(userfile::italian::cannot_write(open), "non riesco a scrivere " + d + "/open/out.wav: la cartella " + d +
                                                         "/open puo' essere cambiata da altri utenti (chiunque puo' "
                                                         "scriverci)");
    EXPECT_EQ(userfile::foreign_folder_text(open.foreign), "can be changed by other users (everyone may write to it)");
}

// What the set refuses before anything is written, with the entry each refusal is about.
TEST(Outputs, Refusals) {
    Folder f;
    const std::string file = f.file("a.wav", "a");
    fs::create_directory(f.path / "dir");
    fs::create_symlink(f.path / "dir", f.path / "to-dir");
    fs::create_hard_link(file, f.path / "hard.wav");
    fs::create_symlink("nowhere", f.path / "dangling-dir");
    using W = userfile::Failure::What;
    userfile::Outputs out;
    ASSERT_TRUE(std::holds_alternative<size_t>(out.plan(file)));
    const struct {
        std::string path;
        W what;
        int err;
        std::string about;
    } cases[] = {
        {(f.path / "dir").string(), W::folder, 0, (f.path / "dir").string()},
        {(f.path / "to-dir").string(), W::folder, 0, (f.path / "to-dir").string()},
        {(f.path / "hard.wav").string(), W::same, 0, (f.path / "hard.wav").string()},
        {(f.path / "." / "a.wav").string(), W::same, 0, (f.path / "." / "a.wav").string()},
        {(f.path / ("a.wav." + std::to_string(::getpid()) + ".tmp")).string(), W::same, 0,
         (f.path / ("a.wav." + std::to_string(::getpid()) + ".tmp")).string()},
        {(f.path / "missing" / "x.wav").string(), W::system, ENOENT, (f.path / "missing").string()},
        {(f.path / "a.wav" / "x.wav").string(), W::system, ENOTDIR, (f.path / "a.wav").string()},
    };
    for (const auto& c : cases) {
        const auto r = out.plan(c.path);
        ASSERT_TRUE(std::holds_alternative<userfile::Failure>(r)) << c.path;
        const auto& failure = std::get<userfile::Failure>(r);
        EXPECT_EQ(failure.what, c.what) << c.path;
        EXPECT_EQ(failure.err, c.err) << c.path;
        EXPECT_EQ(failure.path, c.about) << c.path;
    }
    const auto dangling = out.make_folder((f.path / "dangling-dir").string());
    ASSERT_TRUE(dangling);
    EXPECT_EQ(dangling->what, W::dangling);
    EXPECT_EQ(dangling->other, "nowhere");
    EXPECT_EQ(f.names(), (std::set<std::string>{"a.wav", "dir", "to-dir", "hard.wav", "dangling-dir"}));
}

// Folders made for the outputs go again with a run that fails, and stay with one published.
TEST(Outputs, FoldersMadeForARun) {
    Folder f;
    const std::string deep = (f.path / "a" / "b" / "c").string();
    for (const bool publish : {false, true}) {
        userfile::Outputs out;
        ASSERT_FALSE(out.make_folder(deep));
        const size_t i = std::get<size_t>(out.plan(deep + "/x.wav"));
        ASSERT_FALSE(out.open());
        put(out.fd(i), "x");
        if (publish) {
            ASSERT_FALSE(out.publish());
        }
    }
    EXPECT_EQ(read(deep + "/x.wav"), "x");
    fs::remove_all(f.path / "a");
    {
        userfile::Outputs out;
        ASSERT_FALSE(out.make_folder(deep));
        EXPECT_TRUE(fs::is_directory(deep));
    }
    EXPECT_TRUE(f.names().empty());
}

// A device is written in place and stays what it is.
TEST(Outputs, DeviceWrittenInPlace) {
    Folder f;
    const std::string fifo = (f.path / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    userfile::Outputs out;
    const size_t i = std::get<size_t>(out.plan(fifo));
    ASSERT_FALSE(out.open());
    EXPECT_EQ(out.target(i).kind, userfile::Kind::stream);
    put(out.fd(i), "through");
    ASSERT_FALSE(out.publish());
    char buf[16] = {};
    EXPECT_EQ(::read(reader, buf, sizeof buf), 7);
    ::close(reader);
    struct stat st{};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// An own folder is never one that was there: the names taken are passed over, the folders of
// gone processes removed (not a held one), and the folder removed at the end unless kept. One
// that cannot be kept, every name it may take being taken, says so and is removed all the same.
TEST(OwnFolder, FreshHeldAndRemoved) {
    Folder f;
    const std::string gone = "work-" + std::to_string(gone_pid()) + "-0";
    fs::create_directories(f.path / gone / "sub");
    const std::string held = "work-" + std::to_string(gone_pid()) + "-3";
    fs::create_directory(f.path / held);
    const int hold = ::open((f.path / held).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(hold, LOCK_SH), 0);
    const std::string taken = "work-" + std::to_string(::getpid()) + "-0";
    f.file(taken, "not a folder");
    std::atomic<uint64_t> counter{0};
    std::string made, kept;
    {
        const mode_t umask_before = ::umask(0);  // the folder is the user's alone whatever the umask
        auto own = userfile::OwnFolder::make(f.path.string(), "work-", &counter);
        ::umask(umask_before);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<userfile::OwnFolder>>(own));
        made = std::get<std::unique_ptr<userfile::OwnFolder>>(own)->path();
        struct stat st{};
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(made, (f.path / ("work-" + std::to_string(::getpid()) + "-1")).string());
        f.file("work-" + std::to_string(::getpid()) + "-1/inside", "x");
        EXPECT_EQ(f.names(), (std::set<std::string>{held, taken, "work-" + std::to_string(::getpid()) + "-1"}));
    }
    EXPECT_FALSE(fs::exists(made));
    const auto make = [&] {
        return std::get<std::unique_ptr<userfile::OwnFolder>>(
            userfile::OwnFolder::make(f.path.string(), "work-", &counter));
    };
    kept = std::get<std::string>(make()->keep());
    EXPECT_EQ(kept, (f.path / ("work-" + std::to_string(::getpid()))).string());
    EXPECT_TRUE(fs::is_directory(kept));
    EXPECT_FALSE(userfile::own_folder_owner(fs::path(kept).filename().string(), "work-"));
    for (int n = 1; n < 100; ++n) fs::create_directory(kept + "." + std::to_string(n));
    const auto before = f.names();
    {
        auto own = make();
        const auto failed = own->keep();
        ASSERT_TRUE(std::holds_alternative<userfile::Failure>(failed));
        EXPECT_EQ(std::get<userfile::Failure>(failed).err, EEXIST);
        EXPECT_EQ(std::get<userfile::Failure>(failed).path, own->path());
        EXPECT_EQ(std::get<userfile::Failure>(failed).other, kept + ".99");
    }
    EXPECT_EQ(f.names(), before);
    ::close(hold);
}

TEST(Names, TemporaryNamesAndOwners) {
    EXPECT_EQ(userfile::temporary_name("a.wav", 12, 0), "a.wav.12.tmp");
    EXPECT_EQ(userfile::temporary_name("a.wav", 12, 3), "a.wav.12-3.tmp");
    const std::string long_name(255, 'x');
    EXPECT_EQ(userfile::temporary_name(long_name, 12, 0).size(), 255u);
    for (const auto& [entry, owner] : std::vector<std::pair<std::string, int>>{
             {"a.wav.12.tmp", 12}, {"a.wav.12-3.tmp", 12}, {"a.wav.tmp", 0}, {"b.wav.12.tmp", 0}, {"a.wav.-1.tmp", 0}})
        EXPECT_EQ(userfile::temporary_owner(entry, "a.wav").value_or(0), owner) << entry;
    EXPECT_EQ(userfile::own_folder_owner("work-12-0", "work-").value_or(0), 12);
    EXPECT_FALSE(userfile::own_folder_owner("work-12", "work-"));
    const userfile::Stash stash{12, 3, {"0123456789ab", "ba9876543210"}};
    EXPECT_EQ(userfile::stash_name("a.wav", stash), "a.wav.12-3-0123456789ab-ba9876543210.earlier");
    EXPECT_EQ(userfile::stash_name(long_name, stash).size(), 255u);
    for (const auto& [entry, owner] : std::vector<std::pair<std::string, int>>{
             {"a.wav.12-3-0123456789ab.earlier", 12}, {"a.wav.12-3-0123456789ab-ba9876543210.earlier", 12},
             {"a.wav.12.earlier", 0}, {"a.wav.12-3.earlier", 0}, {"a.wav.12-3-0123456789AB.earlier", 0},
             {"a.wav.012-3-0123456789ab.earlier", 0}, {"b.wav.12-3-0123456789ab.earlier", 0}}) {
        const auto of = userfile::stash_of(entry, "a.wav");
        EXPECT_EQ(of ? of->pid : 0, owner) << entry;
        EXPECT_EQ(userfile::stash_set(entry).has_value(), owner != 0 || entry.starts_with("b.wav")) << entry;
    }
    EXPECT_EQ(userfile::set_marker_owner(userfile::set_marker_name(12, 3)), std::pair(pid_t{12}, uint64_t{3}));
    EXPECT_FALSE(userfile::set_marker_owner(".quarn-set-12-03"));
}

// Every failure as the Italian programs word it shows each path it names escaped: a name that
// could drive the terminal, break the line or read as another never reaches a message as it is.
TEST(Italian, EveryFailureShowsItsPathsEscaped) {
    using W = userfile::Failure::What;
    // The name, and the end of a path that holds it as a message shows it.
    const std::string raw = "a\x1b[2J\n\xe2\x80\xae\xff", shown = "a\\u{1b}[2J\\n\\u{202e}\\x{ff}\"";
    const std::string out = "o/" + raw, other = "t/" + raw, folder = "f/" + raw;
    std::vector<std::string> said;
    for (const W what : {W::system, W::folder, W::not_a_file, W::same, W::dangling})
        for (const bool about_folder : {false, true})
            said.push_back(userfile::italian::cannot_write({what, ENOENT, out, about_folder ? folder : out, other,
                                                            about_folder}));
    said.push_back(userfile::italian::cannot_write(out, ENOSPC));
    for (const W what : {W::system, W::dangling})
        for (const std::string& at : {folder, other})
            said.push_back(userfile::italian::cannot_make_folder(folder, {what, ENOTDIR, folder, at, other}));
    said.push_back(userfile::italian::cannot_use_temporary_folder({W::system, ENOENT, folder, folder, "TMPDIR"}));
    said.push_back(userfile::italian::cannot_keep_folder({W::system, EEXIST, folder, folder, other}));
    for (const std::string& text : said) {
        EXPECT_EQ(text.find_first_of("\x1b\n\xff"), std::string::npos) << text;
        EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << text;
        EXPECT_NE(text.find(shown), std::string::npos) << text;
    }
    EXPECT_EQ(said.front(), "non riesco a scrivere \"o/" + shown + ": No such file or directory");
}

// An interrupt during a publication waits for its end and is then undone: the user's file comes
// back and the process ends with the status given, with no message unless one was given. One
// more interrupt during that undo neither stops it halfway nor leaves the process hanging.
TEST(Interrupt, DuringAReplacementIsUndoneAtItsEnd) {
    for (const FileSystem& system : kFileSystems) {
        SCOPED_TRACE(system.name);
        Folder f;
        const std::string progress = f.file("p.json", "the user's");
        const int status = in_child([&] {
            const Imitated imitated(system);
            userfile::undo_and_exit_on_interrupt(7);
            userfile::set_moment_hook_for_tests([](userfile::Moment m) {
                if (m == userfile::Moment::publishing || m == userfile::Moment::undone) ::raise(SIGTERM);
                if (m == userfile::Moment::waits_for_exit) ::_exit(99);  // the undo can never end
            });
            userfile::Outputs out;
            const size_t p = std::get<size_t>(out.plan(progress, true));
            if (out.open() || out.update(p, "{\"done\":false}") != 0) ::_exit(98);
            ::_exit(0);  // the run went on
        });
        EXPECT_EQ(status, 7);
        EXPECT_EQ(read(progress), "the user's");
        EXPECT_EQ(f.names(), std::set<std::string>{"p.json"});
    }
}

// An interrupt whose handler runs on another thread, held there from when it found the
// publication under way until the publication has ended, still ends the process at that end:
// the run does not go on as if it had never come, and the outputs are given back, as a run
// that ends on an interrupt leaves them.
TEST(Interrupt, OnAnotherThreadIsNotLostToTheEndOfAPublication) {
    Folder f;
    const std::string out_path = f.file("out.wav", "earlier");
    const int status = in_child([&] {
        userfile::undo_and_exit_on_interrupt(7);
        static std::atomic<int> stage{0};
        static pthread_t other = signal_thread();
        userfile::set_moment_hook_for_tests([](userfile::Moment m) {
            if (m == userfile::Moment::publishing) {
                ::pthread_kill(other, SIGTERM);
                while (stage.load() < 1) {}
            }
            if (m == userfile::Moment::interrupt_waits) {
                stage.store(1);
                while (stage.load() < 2) {}
            }
        });
        userfile::Outputs out;
        const size_t i = std::get<size_t>(out.plan(out_path));
        if (out.open() || userfile::write_all(out.fd(i), "new") != 0 || out.publish()) ::_exit(98);
        stage.store(2);
        ::_exit(0);  // the run went on
    });
    EXPECT_EQ(status, 7);
    EXPECT_EQ(read(out_path), "earlier");
    EXPECT_EQ(f.names(), std::set<std::string>{"out.wav"});
}

// A live output's update on one thread while an interrupt's undo on another has given the
// user's file back does not replace it again: the update waits for the process to end.
TEST(Interrupt, AnUpdateAfterTheUndoLeavesTheUsersFile) {
    Folder f;
    const std::string progress = f.file("p.json", "the user's");
    const int status = in_child([&] {
        userfile::undo_and_exit_on_interrupt(7);
        static std::atomic<int> stage{0};
        const pthread_t other = signal_thread();
        userfile::set_moment_hook_for_tests([](userfile::Moment m) {
            if (m == userfile::Moment::undone) {
                stage.store(1);
                while (stage.load() < 2) {}
            }
            if (m == userfile::Moment::waits_for_exit) stage.store(2);
        });
        userfile::Outputs out;
        const size_t p = std::get<size_t>(out.plan(progress, true));
        if (out.open() || out.update(p, "line 0") != 0) ::_exit(98);
        ::pthread_kill(other, SIGTERM);
        while (stage.load() < 1) {}
        (void)out.update(p, "line 1");
        stage.store(2);
        for (;;) ::pause();
    });
    EXPECT_EQ(status, 7);
    EXPECT_EQ(read(progress), "the user's");
}
