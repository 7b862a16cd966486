#include "backend_cleanup/launch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "backend_cleanup/tests/temp_dir.h"
#include "testing/child_of_test.h"

namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

// The folders a program is run from: every folder from the installation up to the home (or to
// "/", outside it) the user's or root's and writable by no one else, and no other user's link on
// the way, wherever it stands. Each case builds its layout in a fresh folder: "home" (the user's,
// 0755) and the installation "home/cfg/app/backend"; the refusal names the folder (a part of the
// text) or is none.
TEST(BackendLaunch, OnlyFoldersNoOtherUserControlsHoldWhatIsRun) {
    if (geteuid() != 0) GTEST_SKIP() << "other users' folders and links need root to make";
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& t)> make;  // the folder checked
        std::string refusal;                              // "" for none; else a part of the text, "@" the temp folder
    };
    const auto base = [](const fs::path& t) {
        fs::create_directories(t / "home" / "cfg" / "app" / "backend");
        for (const char* p : {"home", "home/cfg", "home/cfg/app", "home/cfg/app/backend"}) chmod((t / p).c_str(), 0755);
        return t / "home" / "cfg" / "app" / "backend";
    };
    const Case cases[] = {
        {"the user's own folders", base, ""},
        {"folders not made yet", [&](const fs::path& t) { return base(t) / "abc" / "quarn-backend"; }, ""},
        {"a folder on the way another user owns",
         [&](const fs::path& t) {
             const auto f = base(t);
             EXPECT_EQ(chown((t / "home" / "cfg").c_str(), kNobody, kNobody), 0);
             return f;
         },
         "the folder @/home/cfg belongs to another user, nobody (uid 65534)."},
        {"the home itself another user's (sudo keeping HOME)",
         [&](const fs::path& t) {
             const auto f = base(t);
             EXPECT_EQ(chown((t / "home").c_str(), kNobody, kNobody), 0);
             return f;
         },
         "the folder @/home belongs to another user, nobody (uid 65534)."},
        {"the installation's folder writable by its group",
         [&](const fs::path& t) {
             const auto f = base(t);
             chmod(f.c_str(), 0775);
             return f;
         },
         "the folder @/home/cfg/app/backend can be changed by other users (its group may write to it)."},
        {"a sticky folder everyone writes to, even the user's own",
         [&](const fs::path& t) {
             const auto f = base(t);
             chmod((t / "home" / "cfg").c_str(), 01777);
             return f;
         },
         "the folder @/home/cfg can be changed by other users (everyone may write to it)."},
        {"another user's link on the way, to the user's own folder",
         [&](const fs::path& t) {
             base(t);
             fs::create_directory_symlink(t / "home" / "cfg", t / "home" / "link");
             EXPECT_EQ(lchown((t / "home" / "link").c_str(), kNobody, kNobody), 0);
             return t / "home" / "link" / "app" / "backend";
         },
         "@/home/link is a link that belongs to another user, nobody (uid 65534)."},
        {"another user's link in a sticky folder everyone writes to, outside the home",
         [&](const fs::path& t) {
             base(t);
             fs::create_directory(t / "stick");
             chmod((t / "stick").c_str(), 01777);
             fs::create_directory_symlink(t / "home" / "cfg", t / "stick" / "cfg");
             EXPECT_EQ(lchown((t / "stick" / "cfg").c_str(), kNobody, kNobody), 0);
             return t / "stick" / "cfg" / "app" / "backend";
         },
         "@/stick/cfg is a link that belongs to another user, nobody (uid 65534)."},
        {"the user's own link, followed and its target checked",
         [&](const fs::path& t) {
             base(t);
             fs::create_directory_symlink("cfg", t / "home" / "mine");
             return t / "home" / "mine" / "app" / "backend";
         },
         ""},
        {"a folder outside the home is checked up to /, and the temporary folder is everyone's",
         [&](const fs::path& t) {
             fs::create_directories(t / "out" / "app");
             chmod((t / "out").c_str(), 0755);
             chmod((t / "out" / "app").c_str(), 0755);
             return t / "out" / "app";
         },
         "the folder " + fs::temp_directory_path().lexically_normal().string()},
    };
    for (const Case& c : cases) {
        TempDir t;
        chmod(t.path.c_str(), 0755);
        const fs::path folder = c.make(t.path);
        const auto why = backend::unsafe_folder(folder, t.path / "home", 0);
        if (c.refusal.empty()) {
            EXPECT_FALSE(why) << c.what << ": " << why.value_or("");
            continue;
        }
        std::string want = c.refusal;
        if (const size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, t.path.string());
        ASSERT_TRUE(why) << c.what;
        EXPECT_TRUE(why->starts_with("Ruxo will not run its backend from " + folder.string() + ": ")) << *why;
        EXPECT_NE(why->find(want), std::string::npos) << c.what << "\n" << *why;
    }
}

// As nobody: the user's own folders hold what is run, root's link on the way is followed, and a
// folder of the user's own that everyone may write to is refused.
TEST(BackendLaunch, AsNobodyTheUsersOwnFoldersAndRootsLinksOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "becoming nobody needs root";
    TempDir t;
    chmod(t.path.c_str(), 0755);
    fs::create_directories(t.path / "home" / "cfg" / "app");
    fs::create_directory_symlink(t.path / "home" / "cfg", t.path / "rootlink");
    for (const char* p : {"home", "home/cfg", "home/cfg/app"})
        ASSERT_EQ(chown((t.path / p).c_str(), kNobody, kNobody), 0);
    const pid_t pid = test_support::start_child();
    if (pid == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
        const fs::path home = t.path / "home";
        if (backend::unsafe_folder(home / "cfg" / "app", home, geteuid())) _exit(11);
        if (backend::unsafe_folder(t.path / "rootlink" / "app", home, geteuid())) _exit(12);
        chmod((home / "cfg").c_str(), 0777);
        const auto why = backend::unsafe_folder(home / "cfg" / "app", home, geteuid());
        if (!why || why->find("can be changed by other users (everyone may write to it)") == std::string::npos) _exit(13);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The user's own home, from HOME or, where it is unset or empty, from the user database.
TEST(BackendLaunch, DataRootInTheUsersHome) {
    const std::string own = getpwuid(geteuid())->pw_dir;
    const struct {
        std::optional<std::string> home;
        bool side;
        std::string root;
    } cases[] = {{"/home/ana", false, "/home/ana/Quarn"},
                 {"/home/ana", true, "/home/ana/Quarn-Beta"},
                 {std::nullopt, false, own + "/Quarn"},
                 {"", true, own + "/Quarn-Beta"}};
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(backend::data_root(c.home, c.side, error), c.root) << c.home.value_or("(unset)") << " " << error;
    }
}

// A user the database has no home for, without HOME: a refusal that says what to do.
TEST(BackendLaunch, DataRootWithoutAnyHomeIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "running as a user the database lacks needs root";
    uid_t uid = 54321;
    while (getpwuid(uid)) ++uid;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = test_support::start_child();
    if (pid == 0) {
        close(fds[0]);
        if (setuid(uid) != 0) _exit(2);
        std::string error;
        const auto root = backend::data_root(std::nullopt, false, error);
        const std::string said = root ? "root: " + *root : error;
        _exit(write(fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 3);
    }
    close(fds[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(said, "Couldn't find your home folder: HOME is not set, and the user database gives none for user " +
                        std::to_string(uid) + ". Set HOME and open Ruxo again.");
}

// The backend's environment is the window's: what the window names, then of the inherited
// variables only the locale, display, sound server and user names, the report key and the
// stand-in's steering; nothing through which another program could run inside the backend.
TEST(BackendLaunch, TheBackendsEnvironmentIsBuiltNotInherited) {
    const std::vector<std::pair<std::string, std::string>> added = {{"QUARN_BIN_DIR", "/opt/b/ffmpeg"},
                                                                    {"QUARN_HOME", "/h/Quarn"},
                                                                    {"PATH", backend::kBackendPath}};
    struct Case {
        const char* entry;
        bool passes;
    };
    const Case cases[] = {
        {"LANG=it_IT.UTF-8", true},
        {"LC_ALL=C.UTF-8", true},
        {"LC_NUMERIC=it_IT.UTF-8", true},
        {"LANGUAGE=it:en", true},
        {"TZ=Europe/Rome", true},
        {"DISPLAY=:0", true},
        {"WAYLAND_DISPLAY=wayland-0", true},
        {"PULSE_SERVER=unix:/run/user/1000/pulse/native", true},
        {"USER=alice", true},
        {"LOGNAME=alice", true},
        {"OMP_THREAD_LIMIT=4", true},
        {"QUARN_REPORT_KEY=k", true},
        {"QUARN_STANDIN_OUT=ready\\n", true},
        {"QUARN_HOME=/tmp/theirs", false},
        {"PATH=/tmp/theirs:/usr/bin", false},
        {"PYTHONPATH=/tmp/theirs", false},
        {"PYTHONSTARTUP=/tmp/theirs/start.py", false},
        {"PYTHONPYCACHEPREFIX=/tmp/theirs", false},
        {"PYTHONHOME=/tmp/theirs", false},
        {"PYTHONUSERBASE=/tmp/theirs", false},
        {"LD_PRELOAD=/tmp/theirs/lib.so", false},
        {"LD_LIBRARY_PATH=/tmp/theirs", false},
        {"BASH_ENV=/tmp/theirs/rc", false},
        {"ENV=/tmp/theirs/rc", false},
        {"GCONV_PATH=/tmp/theirs", false},
        {"LOCPATH=/tmp/theirs", false},
        {"LC_ALL=/tmp/theirs/locale", false},
        {"LANG=../../tmp/theirs", false},
        {"TZ=:/tmp/theirs/zone", false},
        {"TZ=/tmp/theirs/zone", false},
        {"TZ=../../../tmp/theirs/zone", false},
        {"TMPDIR=/tmp/theirs", false},
        {"XDG_CACHE_HOME=/tmp/theirs", false},
        {"LC_=x", false},
        {"NOEQUALS", false},
    };
    for (const Case& c : cases) {
        const auto env = backend::backend_environment({c.entry}, added);
        const bool passed = std::find(env.begin(), env.end(), std::string(c.entry)) != env.end();
        EXPECT_EQ(passed, c.passes) << c.entry;
        EXPECT_EQ(env.size(), added.size() + (c.passes ? 1 : 0)) << c.entry;
    }
    EXPECT_EQ(backend::backend_environment({"LANG=C", "QUARN_HOME=/old"}, added),
              (std::vector<std::string>{"QUARN_BIN_DIR=/opt/b/ffmpeg", "QUARN_HOME=/h/Quarn",
                                        std::string("PATH=") + backend::kBackendPath, "LANG=C"}));
}

}  // namespace

namespace {

std::string mode_of(const fs::path& p) {
    struct stat st{};
    if (lstat(p.c_str(), &st) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
    return text;
}

// The window's data and cache folders: made 0700 where missing; kept (and made 0700) when the
// user's own; refused, by name, when another user's, open to others, a link, or below a folder another
// user controls. As root the other user is nobody; as nobody, root's folder.
TEST(BackendLaunch, TheWindowsDataFoldersAreTheUsersAloneOrRefused) {
    struct Case {
        const char* what;
        bool root_only;
        std::function<void(const fs::path& home, uid_t other)> make;  // of "home/data/quarn-ko"
        std::string refusal;                                         // a part of the text, "" for none
    };
    const Case cases[] = {
        {"missing: made, 0700", false, [](const fs::path&, uid_t) {}, ""},
        {"the user's own, 0700", false, [](const fs::path& h, uid_t) { fs::create_directories(h / "data" / "quarn-ko"); chmod((h / "data" / "quarn-ko").c_str(), 0700); }, ""},
        // An earlier version's folder, left open to others: the user's own, so made private
        // with its data kept (refusing it would leave the user without their window's data).
        {"the user's own, open to others (0755): made 0700", false,
         [](const fs::path& h, uid_t) {
             fs::create_directories(h / "data" / "quarn-ko");
             chmod((h / "data" / "quarn-ko").c_str(), 0755);
         },
         ""},
        {"another user's", true,
         [](const fs::path& h, uid_t other) {
             fs::create_directories(h / "data" / "quarn-ko");
             chmod((h / "data" / "quarn-ko").c_str(), 0700);
             EXPECT_EQ(chown((h / "data" / "quarn-ko").c_str(), other, other), 0);
         },
         "belongs to another user, "},
        {"below a folder another user owns", true,
         [](const fs::path& h, uid_t other) {
             fs::create_directories(h / "data");
             EXPECT_EQ(chown((h / "data").c_str(), other, other), 0);
         },
         "/data belongs to another user, "},
        {"a link to a folder of the user's own", false,
         [](const fs::path& h, uid_t) {
             fs::create_directories(h / "data" / "real");
             chmod((h / "data" / "real").c_str(), 0700);
             fs::create_directory_symlink("real", h / "data" / "quarn-ko");
         },
         "it is not a folder."},
    };
    const auto run = [&](const fs::path& t, bool as_root) {
        for (const Case& c : cases) {
            if (c.root_only && !as_root) continue;
            const fs::path home = t / c.what;
            fs::create_directories(home);
            chmod(home.c_str(), 0755);
            c.make(home, as_root ? kNobody : 0);
            const fs::path folder = home / "data" / "quarn-ko";
            const auto why = backend::private_folder(folder, home, geteuid(), "XDG_DATA_HOME");
            if (c.refusal.empty()) {
                EXPECT_FALSE(why) << c.what << ": " << why.value_or("");
                EXPECT_EQ(mode_of(folder), "0700") << c.what;
            } else {
                ASSERT_TRUE(why) << c.what;
                EXPECT_TRUE(why->starts_with("Ruxo will not keep its window's data in " + folder.string() + ": ")) << *why;
                EXPECT_NE(why->find(c.refusal), std::string::npos) << c.what << "\n" << *why;
            }
        }
    };
    TempDir t;
    chmod(t.path.c_str(), 0755);
    run(t.path / "root", geteuid() == 0);
    if (geteuid() != 0) return;
    // The same as nobody, in a folder of nobody's.
    const fs::path mine = t.path / "nobody";
    fs::create_directory(mine);
    ASSERT_EQ(chown(mine.c_str(), kNobody, kNobody), 0);
    const pid_t pid = test_support::start_child();
    if (pid == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
        run(mine, false);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
