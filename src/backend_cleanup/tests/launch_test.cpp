#include "backend_cleanup/launch.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace {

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
    const pid_t pid = fork();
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

TEST(BackendLaunch, AddedVariablesReplaceInheritedOnesAndKeepTheirOrder) {
    auto env = backend::child_environment({"PATH=/bin", "QUARN_HOME=/old", "QUARN_HOMEX=1", "EMPTY"},
                                          {{"QUARN_BIN_DIR", "/opt/b/ffmpeg"}, {"QUARN_HOME", "/h/Quarn"}});
    EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "QUARN_HOMEX=1", "EMPTY", "QUARN_BIN_DIR=/opt/b/ffmpeg",
                                             "QUARN_HOME=/h/Quarn"}));
}

}  // namespace
