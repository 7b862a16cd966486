// The process set-up, whole writes, what stands at a path and the temporary names.
#include "userfile/userfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace userfile {
namespace {

// `name` followed by `tail`, the name cut (at the start of a UTF-8 character) where the whole
// would pass a file name's NAME_MAX bytes.
std::string fit_name(std::string_view name, std::string_view tail) {
    size_t keep = name.size();
    if (keep + tail.size() > NAME_MAX) {
        keep = NAME_MAX - tail.size();
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    }
    std::string out(name.substr(0, keep));
    out += tail;
    return out;
}

// The rule of the kernel's fs.protected_symlinks, fs.protected_fifos and fs.protected_regular,
// kept here whatever the system's settings say: in a sticky folder that every user may write
// (/tmp), an entry `st` standing in the folder `at` that is neither the caller's nor the folder
// owner's is another user's trap, never to be followed or written into.
bool foreign_in_shared(const struct stat& st, const struct stat& at) {
    const bool shared = (at.st_mode & S_ISVTX) && (at.st_mode & S_IWOTH);
    return shared && st.st_uid != ::geteuid() && st.st_uid != at.st_uid;
}

// `folder` joined with `part` ("" is the current folder, "/" the root).
std::string joined(const std::string& folder, std::string_view part) {
    if (folder.empty()) return std::string(part);
    return folder.back() == '/' ? folder + std::string(part) : folder + "/" + std::string(part);
}

// The parts of `path` between its slashes, in reverse order (the next to walk last).
void push_parts(std::string_view path, std::vector<std::string>& todo) {
    std::vector<std::string> parts;
    for (size_t at = 0; at <= path.size();) {
        const size_t slash = std::min(path.find('/', at), path.size());
        if (slash > at) parts.emplace_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

}  // namespace

std::variant<std::string, int> follow_links(const std::string& path) {
    if (path.find('\0') != std::string::npos) return EINVAL;
    // A path that ends in a slash (or "/.", ".") names a folder: it keeps that ending, so that
    // nothing takes it for a file's name.
    const bool folder_form = path.ends_with('/') || path.ends_with("/.") || path == "." || path.ends_with("/..") ||
                             path == "..";
    std::string done = path.starts_with('/') ? "/" : "";
    std::vector<std::string> todo;
    push_parts(path, todo);
    int hops = 0;
    while (!todo.empty()) {
        const std::string part = std::move(todo.back());
        todo.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            // Every part walked so far is a folder, no link: its parent is the one above it.
            const size_t slash = done.rfind('/');
            const std::string_view last = slash == std::string::npos ? std::string_view(done)
                                                                     : std::string_view(done).substr(slash + 1);
            if (done.empty() || last == "..") done = joined(done, "..");
            else if (done != "/") done = slash == 0 ? "/" : slash == std::string::npos ? "" : done.substr(0, slash);
            continue;
        }
        const std::string here = joined(done, part);
        struct stat st{};
        if (::lstat(here.c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) return errno;
            // Nothing there: the rest of the path names what does not exist yet, as it stands.
            done = here;
            while (!todo.empty()) {
                done = joined(done, todo.back());
                todo.pop_back();
            }
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            done = here;
            continue;
        }
        struct stat at{};
        if (::stat(done.empty() ? "." : done.c_str(), &at) == 0 && foreign_in_shared(st, at)) return EACCES;
        if (++hops > 40) return ELOOP;
        char to[PATH_MAX];
        const ssize_t n = ::readlink(here.c_str(), to, sizeof to);
        if (n < 0) return errno;
        if (static_cast<size_t>(n) == sizeof to) return ENAMETOOLONG;
        const std::string_view text(to, static_cast<size_t>(n));
        if (text.starts_with('/')) done = "/";
        push_parts(text, todo);
    }
    if (done.empty()) done = ".";
    if (folder_form && !done.ends_with('/')) done += '/';
    return done;
}

void prepare_process(bool broken_pipe_fails) {
    ::signal(SIGXFSZ, SIG_IGN);
    if (broken_pipe_fails) ::signal(SIGPIPE, SIG_IGN);
    reserve_standard_descriptors();
}

void reserve_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // A path-only descriptor: every read and write on it fails with EBADF.
        const int placeholder = ::open("/", O_PATH | O_DIRECTORY);
        if (placeholder >= 0 && placeholder != fd) {
            ::dup2(placeholder, fd);
            ::close(placeholder);
        }
    }
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

bool Target::same_place(const Target& o) const {
    if ((kind == Kind::absent) != (o.kind == Kind::absent)) return false;
    if (kind != Kind::absent) return st.st_dev == o.st.st_dev && st.st_ino == o.st.st_ino;
    return at.st_dev == o.at.st_dev && at.st_ino == o.at.st_ino && name == o.name;
}

bool Target::temporary_of(const Target& o) const {
    if (at.st_dev != o.at.st_dev || at.st_ino != o.at.st_ino) return false;
    return temporary_owner(name, o.name).has_value() || temporary_owner(o.name, name).has_value();
}

std::variant<Target, Failure> look(const std::string& path) {
    // The system's error about the output, or about its folder.
    const auto fail = [&](int err, const std::string& about, bool folder = false) {
        return Failure{.err = err, .output = path, .path = about, .about_folder = folder};
    };
    if (path.empty()) return fail(ENOENT, path);
    if (path.find('\0') != std::string::npos) return fail(EINVAL, path);
    Target t;
    t.path = path;
    // stat follows links with the system's own rules (a link another user planted in a shared
    // sticky folder is refused).
    const bool exists = ::stat(path.c_str(), &t.st) == 0;
    if (!exists && errno != ENOENT && errno != ENOTDIR) return fail(errno, path);
    auto followed = follow_links(path);
    if (const int* err = std::get_if<int>(&followed)) return fail(*err, path);
    t.file = std::get<std::string>(std::move(followed));
    const std::filesystem::path file(t.file);
    t.folder = file.parent_path().empty() ? std::string(".") : file.parent_path().string();
    t.name = file.filename().string();
    if (::stat(t.folder.c_str(), &t.at) != 0) return fail(errno, t.folder, true);
    if (!S_ISDIR(t.at.st_mode)) return fail(ENOTDIR, t.folder, true);
    if (!exists) {
        // "out/" names a folder that is not there: nothing a file could be written as.
        if (t.name.empty() || t.name == "." || t.name == "..") return fail(ENOENT, path);
        t.kind = Kind::absent;
        return t;
    }
    const mode_t m = t.st.st_mode;
    t.kind = S_ISREG(m)                              ? Kind::regular
             : S_ISDIR(m)                            ? Kind::folder
             : S_ISCHR(m) || S_ISBLK(m) || S_ISFIFO(m) ? Kind::stream
                                                     : Kind::other;
    // Another user's FIFO, device or file in a shared folder: never written into.
    if ((t.kind == Kind::regular || t.kind == Kind::stream) && foreign_in_shared(t.st, t.at)) return fail(EACCES, path);
    if (t.kind == Kind::regular && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return fail(errno, path);
    return t;
}

std::variant<std::string, Failure> temporary_folder() {
    std::string folder = "/tmp", variable;
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
        if (const char* value = ::secure_getenv(name); value && *value) {
            folder = value;
            variable = name;
            break;
        }
    struct stat st{};
    const int err = ::stat(folder.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (err != 0) return Failure{.err = err, .output = folder, .path = folder, .other = variable, .about_folder = true};
    return folder;
}

std::string temporary_name(std::string_view name, pid_t pid, unsigned n) {
    std::string tail = "." + std::to_string(pid);
    if (n != 0) tail += "-" + std::to_string(n);
    return fit_name(name, tail + ".tmp");
}

std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view name) {
    if (!entry.ends_with(".tmp")) return std::nullopt;
    const std::string_view rest = entry.substr(0, entry.size() - 4);
    const size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view id = rest.substr(dot + 1);
    const size_t dash = std::min(id.find('-'), id.size());
    int32_t pid = 0;
    unsigned n = 0;
    const auto p = std::from_chars(id.data(), id.data() + dash, pid);
    if (p.ec != std::errc() || p.ptr != id.data() + dash || pid <= 0) return std::nullopt;
    if (dash < id.size()) {
        const auto c = std::from_chars(id.data() + dash + 1, id.data() + id.size(), n);
        if (c.ec != std::errc() || c.ptr != id.data() + id.size()) return std::nullopt;
    }
    if (temporary_name(name, pid, n) != entry) return std::nullopt;
    return pid;
}

std::string stash_name(std::string_view name, pid_t pid) {
    return fit_name(name, "." + std::to_string(pid) + ".earlier");
}

std::optional<pid_t> stash_owner(std::string_view entry, std::string_view name) {
    if (!entry.ends_with(".earlier")) return std::nullopt;
    const std::string_view rest = entry.substr(0, entry.size() - 8);
    const size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view id = rest.substr(dot + 1);
    int32_t pid = 0;
    const auto p = std::from_chars(id.data(), id.data() + id.size(), pid);
    if (p.ec != std::errc() || p.ptr != id.data() + id.size() || pid <= 0) return std::nullopt;
    if (stash_name(name, pid) != entry) return std::nullopt;
    return pid;
}

bool put_back_stash(const Target& t) {
    if (t.kind != Kind::absent && t.kind != Kind::regular) return false;
    DIR* dir = ::opendir(t.folder.c_str());
    if (!dir) return false;
    std::vector<std::string> found;
    while (const dirent* e = ::readdir(dir)) {
        const auto pid = stash_owner(e->d_name, t.name);
        if (!pid || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        found.push_back((std::filesystem::path(t.folder) / e->d_name).string());
    }
    ::closedir(dir);
    bool put_back = false;
    for (const std::string& stash : found) {
        struct stat st{};
        if (::lstat(stash.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || foreign_in_shared(st, t.at)) continue;
        // Held: its run goes on, on another machine that shares the folder.
        const int fd = ::open(stash.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            ::close(fd);
            if (held) continue;
        }
        struct stat there{};
        const bool same = ::lstat(t.file.c_str(), &there) == 0 && there.st_dev == st.st_dev && there.st_ino == st.st_ino;
        // Two names of one file (killed after the second name was made): the target is the user's.
        if (same ? ::unlink(stash.c_str()) == 0 : ::rename(stash.c_str(), t.file.c_str()) == 0) put_back = true;
    }
    return put_back;
}

std::optional<pid_t> own_folder_owner(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
    int32_t pid = 0;
    uint64_t n = 0;
    const char* end = name.data() + name.size();
    const auto p = std::from_chars(name.data(), name.data() + dash, pid);
    const auto c = std::from_chars(name.data() + dash + 1, end, n);
    if (p.ec != std::errc() || p.ptr != name.data() + dash || c.ec != std::errc() || c.ptr != end || pid <= 0)
        return std::nullopt;
    return pid;
}

}  // namespace userfile
