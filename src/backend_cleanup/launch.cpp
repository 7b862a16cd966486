/*
 * Decides where the program may keep its data and run its backend from, and what environment the
 * backend gets. Folder checks resolve a path link by link from "/", then climb from the real
 * folder reached back to the home folder or "/", testing owner and write bits at each level. A
 * private data folder is checked, created, checked again and then narrowed to mode 0700. Failures
 * come back as finished sentences for the user, either as the returned text or through an `error`
 * argument. The functions share no state, so what they answer about a folder holds only for the
 * moment of the call.
 */
#include "backend_cleanup/launch.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <vector>

#include "shown/shown.h"

namespace backend {

namespace {

// The home folder the user database gives `uid`, when it gives an absolute one.
std::optional<std::string> database_home(uid_t uid) {
    std::vector<char> buf(16384);
    for (;;) {
        struct passwd pw{};
        struct passwd* found = nullptr;
        const int err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        // The buffer doubles from 16 KiB up to 1 MiB. An entry that still does not fit then ends
        // below as no home, as does a user without an entry (err 0, `found` null).
        if (err == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (err != 0 || !found || !pw.pw_dir || pw.pw_dir[0] != '/') return std::nullopt;
        // The copy is needed because `pw_dir` points into `buf`, which dies with this function.
        return std::string(pw.pw_dir);
    }
}

namespace fs = std::filesystem;

// A path walked one name at a time, every link on the way checked before it is followed. The
// folder it leads to and whether all of it exists.
struct Walk {
    fs::path real;     // the existing folder reached, links resolved
    bool whole = true;  // false when a name on the way does not exist
};

// Keeps the names still to visit in `left` and the folder reached so far in `at`. Returns a text
// only for a refusal. A missing name or a non-folder is no refusal: `out` then holds the deepest
// folder reached, with `whole` false. `path` must be absolute, since the walk starts at "/"
// whatever it is given; both calls check that first.
std::optional<std::string> walk(const fs::path& path, uid_t user, Walk& out, const std::string& refused) {
    std::deque<std::string> left;
    for (const auto& part : path.lexically_normal()) left.push_back(part.string());
    fs::path at = "/";
    int links = 0;
    while (!left.empty()) {
        const std::string name = left.front();
        left.pop_front();
        if (name.empty() || name == "/" || name == ".") continue;
        if (name == "..") {
            at = at.parent_path();
            continue;
        }
        const fs::path next = at / name;
        struct stat st;
        if (::lstat(next.c_str(), &st) != 0) {
            // Only a missing name ends the walk quietly. Any other error, such as no permission to
            // search the folder, leaves the rest of the way unknown and so refuses.
            if (errno != ENOENT) return refused + shown::name(next.string()) + " cannot be read (" + std::strerror(errno) + ").";
            out.real = at;
            out.whole = false;
            return std::nullopt;
        }
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != user && st.st_uid != 0)
                return refused + shown::name(next.string()) + " is a link that belongs to another user, " +
                       shown::user(st.st_uid) + ".";
            // The count covers the whole walk, so a link that leads back to itself ends here at
            // the 41st step instead of looping forever.
            if (++links > 40) return refused + shown::name(next.string()) + " leads through too many links.";
            // One byte more than the reported size: a result that fills the buffer means the
            // target may have been cut short, and is refused. Some file systems report size 0 for
            // a link, hence the 4096.
            std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1);
            const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size())
                return refused + shown::name(next.string()) + " cannot be read (" + std::strerror(errno) + ").";
            const fs::path to(std::string(target.data(), static_cast<size_t>(n)));
            std::deque<std::string> parts;
            for (const auto& part : to.lexically_normal()) parts.push_back(part.string());
            // The target's names go in front of those still left, so they pass the same checks.
            // `at` is still the folder holding the link, which is where a relative target starts:
            // in /home/a, a link to "../b" steps up to /home and then looks at /home/b.
            left.insert(left.begin(), parts.begin(), parts.end());
            if (to.is_absolute()) at = "/";
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            // Not a folder: nothing can be run below it, and the installation says so itself.
            out.real = at;
            out.whole = false;
            return std::nullopt;
        }
        at = next;
    }
    out.real = at;
    return std::nullopt;
}

}  // namespace

// An empty `home` counts as unset. A given one is returned as it is, even when relative.
std::optional<std::string> user_home(const std::optional<std::string>& home) {
    return home && !home->empty() ? home : database_home(::geteuid());
}

// Returns none when the folder passes, else the refusal with advice. The folder need not exist:
// the check then starts at its deepest existing ancestor.
std::optional<std::string> unsafe_folder(const fs::path& folder, const std::optional<fs::path>& home, uid_t user,
                                         std::string_view purpose, std::string_view variable) {
    const std::string refused = "Ruxo will not " + std::string(purpose) + " " + shown::name(folder.string()) + ": ";
    const std::string mend = " Make every folder on the way yours (or root's) and writable only by you, or set " +
                             std::string(variable) + " to such a folder, and open Ruxo again.";
    if (!folder.is_absolute()) return refused + "the path is not absolute." + mend;
    Walk to_folder;
    if (auto why = walk(folder, user, to_folder, refused)) return *why + mend;
    std::optional<fs::path> top;
    if (home && home->is_absolute()) {
        Walk to_home;
        // A home that is refused, missing or not absolute is no error here. It only leaves `top`
        // unset, so the climb goes all the way to "/", which is the stricter check.
        if (!walk(*home, user, to_home, refused) && to_home.whole) {
            const auto rel = to_folder.real.lexically_relative(to_home.real);
            // With home /home/a, the folder /home/a/.config/x gives ".config/x" and the climb
            // stops at /home/a; /srv/x gives "../../srv/x" and the climb goes to "/". Both sides
            // are resolved paths, so a home reached through a link still matches.
            if (!rel.empty() && *rel.begin() != "..") top = to_home.real;
        }
    }
    for (fs::path at = to_folder.real;; at = at.parent_path()) {
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0)
            return refused + shown::name(at.string()) + " cannot be read (" + std::strerror(errno) + ")." + mend;
        if (st.st_uid != user && st.st_uid != 0)
            return refused + "the folder " + shown::name(at.string()) + " belongs to another user, " +
                   shown::user(st.st_uid) + "." + mend;
        // The sticky bit makes no difference: a folder of mode 1777 on the way is refused too.
        if (st.st_mode & (S_IWGRP | S_IWOTH))
            return refused + "the folder " + shown::name(at.string()) + " can be changed by other users (" +
                   ((st.st_mode & S_IWOTH) ? "everyone" : "its group") + " may write to it)." + mend;
        // Tested after the checks, so the home folder or "/" itself is checked as well.
        if ((top && at == *top) || at == at.parent_path()) break;
    }
    return std::nullopt;
}

std::optional<std::string> private_folder(const fs::path& folder, const std::optional<fs::path>& home, uid_t user,
                                          std::string_view variable) {
    constexpr std::string_view purpose = "keep its window's data in";
    if (auto why = unsafe_folder(folder, home, user, purpose, variable)) return why;
    const std::string refused = "Ruxo will not " + std::string(purpose) + " " + shown::name(folder.string()) + ": ";
    fs::path at;
    for (const auto& part : folder.lexically_normal()) {
        if (part.empty()) continue;
        at /= part;
        // Existing folders are left as they are; new ones start at 0700, which a umask can only
        // narrow.
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
            return refused + shown::name(at.string()) + " cannot be made (" + std::strerror(errno) + ").";
    }
    // Made or not, the folders on the way may have changed since they were checked.
    if (auto why = unsafe_folder(folder, home, user, purpose, variable)) return why;
    struct stat st;
    // Stricter than the check above for the last folder: a link in its place is refused, and root
    // is not accepted as its owner.
    if (::lstat(folder.c_str(), &st) != 0)
        return refused + shown::name(folder.string()) + " cannot be read (" + std::strerror(errno) + ").";
    if (!S_ISDIR(st.st_mode)) return refused + "it is not a folder.";
    if (st.st_uid != user) return refused + "the folder belongs to another user, " + shown::user(st.st_uid) + ".";
    // Group and other write bits were refused above, so what is left is read or search access, as
    // in 0755.
    if (st.st_mode & 077) {
        // The user's own folder left open to others (an earlier version made it so): made
        // private, with the data in it kept, through a descriptor of the very folder looked at.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat now;
        // Device and inode must match the earlier look, so that the mode is changed on that same
        // folder and not on one swapped in since.
        const bool same = fd >= 0 && ::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
                          now.st_uid == user;
        const bool made_private = same && ::fchmod(fd, 0700) == 0;
        if (fd >= 0) ::close(fd);
        if (!made_private) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
            return refused + "others may open the folder (mode " + mode + ", where only 0700 keeps it yours alone).";
        }
    }
    return std::nullopt;
}

// `error` is written only when none is returned. Unlike `app_data_folder`, this falls back to the
// user database when `home` is unset or empty.
std::optional<std::string> data_root(const std::optional<std::string>& home, bool side_build, std::string& error) {
    std::optional<std::string> base = home && !home->empty() ? home : database_home(::geteuid());
    if (!base) {
        error = "Couldn't find your home folder: HOME is not set, and the user database gives none for user " +
                std::to_string(::geteuid()) + ". Set HOME and open Ruxo again.";
        return std::nullopt;
    }
    return (std::filesystem::path(*base) / (side_build ? "Quarn-Beta" : "Quarn")).string();
}

std::optional<std::string> app_data_folder(const std::optional<std::string>& xdg_config_home,
                                           const std::optional<std::string>& home, const std::string& identifier,
                                           std::string& error) {
    std::filesystem::path config;
    // A relative XDG_CONFIG_HOME is passed over as if unset: "cfg" with HOME=/home/a gives
    // /home/a/.config/<identifier>.
    if (xdg_config_home && !xdg_config_home->empty() && xdg_config_home->front() == '/')
        config = *xdg_config_home;
    else if (home && !home->empty())
        config = std::filesystem::path(*home) / ".config";
    else {
        error = "neither XDG_CONFIG_HOME nor HOME is set";
        return std::nullopt;
    }
    return (config / identifier).string();
}

// Builds the list from nothing: all of `added`, unfiltered, then the inherited entries that are on
// the list and not named in `added`. Anything else, such as PATH or LD_PRELOAD, reaches the
// backend only through `added`.
std::vector<std::string> backend_environment(const std::vector<std::string>& inherited,
                                             const std::vector<std::pair<std::string, std::string>>& added) {
    static constexpr std::string_view kPassed[] = {"LANG",         "LANGUAGE",    "TZ",         "DISPLAY",
                                                   "WAYLAND_DISPLAY", "PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE",
                                                   "USER",         "LOGNAME",     "OMP_THREAD_LIMIT",
                                                   "QUARN_REPORT_KEY"};
    // A locale or time zone that names a file of its own (a path, or a way out of the system's
    // folders) would have the libraries read another user's file.
    const auto names_no_path = [](std::string_view name, std::string_view value) {
        // "Europe/Berlin" passes, since a slash is refused only at the front; ":x", "/tmp/x" and
        // "../x" are dropped.
        if (name == "TZ")
            return !value.starts_with(':') && !value.starts_with('/') && value.find("..") == std::string_view::npos;
        if (name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_")) return value.find('/') == std::string_view::npos;
        return true;
    };
    std::vector<std::string> env;
    for (const auto& [n, v] : added) env.push_back(n + "=" + v);
    for (const auto& entry : inherited) {
        // Splits at the first "=", so a value may hold more of them. An entry without one is
        // dropped.
        const size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        const std::string_view name = std::string_view(entry).substr(0, eq), value = std::string_view(entry).substr(eq + 1);
        bool named = false;
        // An added name wins over the inherited one, so the two never stand side by side in the
        // list.
        for (const auto& [n, v] : added) named = named || n == name;
        const bool passed = std::find(std::begin(kPassed), std::end(kPassed), name) != std::end(kPassed) ||
                            (name.starts_with("LC_") && name.size() > 3) || name.starts_with("QUARN_STANDIN_");
        if (!named && passed && names_no_path(name, value)) env.push_back(entry);
    }
    return env;
}

}  // namespace backend
