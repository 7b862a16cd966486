// Each quoter against its real reader: a script run by sh, a desktop entry launched by GLib's
// launcher (the one `gio open` uses). Every value comes back as one argument, unchanged.
#include "quoted/quoted.h"
#include "testing/child_of_test.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Paths as users name their folders, and the characters each reader treats apart.
const std::vector<std::string> kHostile = {
    "/home/ana/My Projects/Bob's M\u00fcsik vontra/.venv/bin/python",
    "a \"quoted\" 'word'",
    "$HOME $(id) ${x} `id`",
    "back\\slash \\n \\\\ \\'",
    "a\nnew line, a\ttab and a\rreturn",
    "%f %U %% 100%",
    ";&|<>*?[]~#!{} (x)",
    "-n",
    "",
};

// The arguments a run printed, one after each NUL.
std::vector<std::string> split_nul(const std::string& out) {
    std::vector<std::string> args;
    size_t at = 0;
    for (size_t end; (end = out.find('\0', at)) != std::string::npos; at = end + 1) args.push_back(out.substr(at, end - at));
    return args;
}

std::string read_fd(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

struct Folder {
    std::filesystem::path path;
    Folder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quoted-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// What a program printed on its standard output, run to its end.
std::string output_of(const std::string& program) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = test_support::start_child();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out = read_fd(fds[0]);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
}

}  // namespace

// A script that prints its words: sh reads each quoted value back as the value, also the bytes
// that are not UTF-8, which a script may hold.
TEST(Quoted, ShellWordsComeBackUnchanged) {
    Folder f;
    std::vector<std::string> values = kHostile;
    values.push_back("not UTF-8: \xff\xfe");
    std::string script = "#!/bin/sh\nprintf '%s\\0'";
    for (const std::string& v : values) script += " " + quoted::sh(v);
    const auto path = f.path / "words";
    std::ofstream(path) << script << "\n";
    ::chmod(path.c_str(), 0755);
    EXPECT_EQ(split_nul(output_of(path.string())), values);
}

// An entry whose Exec line runs sh on a script that prints its arguments, each value among
// them: GLib's launcher hands each back unchanged, % and newlines included.
TEST(Quoted, DesktopEntryArgumentsComeBackUnchanged) {
    std::string entry = "[Desktop Entry]\nType=Application\nName=Quoted\nExec=" + quoted::desktop_exec("/bin/sh") +
                        " " + quoted::desktop_exec("-c") + " " + quoted::desktop_exec("printf '%s\\0' \"$@\"") + " " +
                        quoted::desktop_exec("sh");
    for (const std::string& v : kHostile) entry += " " + quoted::desktop_exec(v);
    entry += "\n";
    GKeyFile* keys = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(keys, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) << entry;
    GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(keys);
    g_key_file_unref(keys);
    ASSERT_NE(info, nullptr) << entry;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    GError* error = nullptr;
    const bool launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
        info, nullptr, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr, -1, fds[1], -1, &error);
    ::close(fds[1]);
    g_object_unref(info);
    ASSERT_TRUE(launched) << (error ? error->message : "");
    const std::string out = read_fd(fds[0]);
    ::close(fds[0]);
    EXPECT_EQ(split_nul(out), kHostile);
}

TEST(Quoted, ANulIsRefused) {
    EXPECT_THROW(quoted::sh(std::string("a\0b", 3)), std::invalid_argument);
    EXPECT_THROW(quoted::desktop_exec(std::string("a\0b", 3)), std::invalid_argument);
}
