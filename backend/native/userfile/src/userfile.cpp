// The process set-up, whole writes, what stands at a path and the temporary names.
#include "userfile/userfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "leftover/leftover.h"
#include "shown/shown.h"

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

// The folder `folder` (stat `st`) refused when another user controls it: EACCES, with the
// Failure in `out` when given; 0 when it is in the caller's hands.
int refuse_foreign(const std::string& folder, const struct stat& st, Failure* out) {
    const auto foreign = foreign_folder(st, ::geteuid());
    if (!foreign) return 0;
    if (out)
        *out = Failure{.what = Failure::What::foreign, .err = EACCES, .path = folder, .about_folder = true,
                       .foreign = *foreign};
    return EACCES;
}

// The folder a relative path starts from and every folder above it, each refused when another
// user controls it.
int check_working_folder(Failure* out) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return ec.value();
    for (std::filesystem::path at = cwd;; at = at.parent_path()) {
        struct stat st{};
        if (::stat(at.c_str(), &st) != 0) return errno;
        if (const int err = refuse_foreign(at.string(), st, out)) return err;
        if (at == at.parent_path()) return 0;
    }
}

// Whether the group `gid` may hold users other than `user`: any group but the user's own private
// one (the user's primary group, named as the user, with no other member).
bool group_of_others(gid_t gid, uid_t user) {
    std::vector<char> buf(16384);
    struct passwd pw{};
    struct passwd* me = nullptr;
    if (::getpwuid_r(user, &pw, buf.data(), buf.size(), &me) != 0 || !me || me->pw_gid != gid) return true;
    const std::string name = me->pw_name;
    std::vector<char> gbuf(65536);
    struct group gr{};
    struct group* g = nullptr;
    if (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &g) != 0 || !g || name != g->gr_name) return true;
    for (char** m = g->gr_mem; m && *m; ++m)
        if (name != *m) return true;
    return false;
}

std::string group_name(gid_t gid) {
    std::vector<char> buf(65536);
    struct group gr{};
    struct group* g = nullptr;
    if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &g) == 0 && g) return shown::name(g->gr_name);
    return "gid " + std::to_string(gid);
}

}  // namespace

std::optional<ForeignFolder> foreign_folder(const struct stat& st, uid_t user) {
    // A sticky folder everyone shares (/tmp), whoever owns it: each entry in it is its owner's
    // (or the folder owner's), and the walk refuses another user's link or file there.
    if ((st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH)) return std::nullopt;
    if (st.st_uid != user && st.st_uid != 0) return ForeignFolder{.owner = st.st_uid, .owned = true, .group = {}};
    if (st.st_mode & S_ISVTX) return std::nullopt;
    if (st.st_mode & S_IWOTH) return ForeignFolder{.owner = st.st_uid, .owned = false, .group = {}};
    if ((st.st_mode & S_IWGRP) && group_of_others(st.st_gid, user))
        return ForeignFolder{.owner = st.st_uid, .owned = false, .group = group_name(st.st_gid)};
    return std::nullopt;
}

std::string foreign_folder_text(const ForeignFolder& f) {
    if (f.owned) return "belongs to another user, " + shown::user(f.owner);
    return "can be changed by other users (" + (f.group.empty() ? std::string("everyone") : "the group " + f.group) +
           " may write to it)";
}

std::variant<std::string, int> follow_links(const std::string& path, Failure* foreign) {
    if (path.find('\0') != std::string::npos) return EINVAL;
    // A path that ends in a slash (or "/.", ".") names a folder: it keeps that ending, so that
    // nothing takes it for a file's name.
    const bool folder_form = path.ends_with('/') || path.ends_with("/.") || path == "." || path.ends_with("/..") ||
                             path == "..";
    std::string done = path.starts_with('/') ? "/" : "";
    struct stat root{};
    if (done.empty()) {
        if (const int err = check_working_folder(foreign)) return err;
    } else if (::stat("/", &root) == 0) {
        if (const int err = refuse_foreign("/", root, foreign)) return err;
    }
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
            if (S_ISDIR(st.st_mode))
                if (const int err = refuse_foreign(here, st, foreign)) return err;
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
        if (text.starts_with('/')) {
            done = "/";
            if (::stat("/", &root) == 0)
                if (const int err = refuse_foreign("/", root, foreign)) return err;
        }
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
    Failure foreign;
    auto followed = follow_links(path, &foreign);
    if (const int* err = std::get_if<int>(&followed)) {
        if (foreign.what == Failure::What::foreign) {
            foreign.output = path;
            return foreign;
        }
        return fail(*err, path);
    }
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

std::string file_mark(const struct stat& st) {
    // FNV-1a over the five numbers, eight bytes each from the lowest, kept to 48 bits.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const uint64_t v : {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                             static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtim.tv_sec),
                             static_cast<uint64_t>(st.st_mtim.tv_nsec)})
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xff;
            h *= 0x100000001b3ULL;
        }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string mark(12, '0');
    for (int i = 11; i >= 0; --i, h >>= 4) mark[static_cast<size_t>(i)] = kHex[h & 15];
    return mark;
}

std::string stash_name(std::string_view name, const Stash& stash) {
    std::string tail = "." + std::to_string(stash.pid) + "-" + std::to_string(stash.set);
    for (const std::string& mark : stash.marks) tail += "-" + mark;
    return fit_name(name, tail + ".earlier");
}

namespace {

// The fields of a stash's name after its last dot ("<pid>-<set>-<mark>[-<mark>]"): none when the
// entry is no stash.
std::optional<Stash> stash_fields(std::string_view entry) {
    if (!entry.ends_with(".earlier")) return std::nullopt;
    const std::string_view rest = entry.substr(0, entry.size() - 8);
    const size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view whole = rest.substr(dot + 1);
    std::vector<std::string_view> fields;
    for (std::string_view id = whole;;) {
        const size_t dash = id.find('-');
        fields.push_back(id.substr(0, dash));
        if (dash == std::string_view::npos) break;
        id.remove_prefix(dash + 1);
    }
    if (fields.size() < 3 || fields.size() > 4) return std::nullopt;
    Stash s;
    int32_t pid = 0;
    const auto p = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), pid);
    const auto n = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), s.set);
    if (p.ec != std::errc() || p.ptr != fields[0].data() + fields[0].size() || pid <= 0 || n.ec != std::errc() ||
        n.ptr != fields[1].data() + fields[1].size())
        return std::nullopt;
    s.pid = pid;
    for (size_t i = 2; i < fields.size(); ++i) {
        const std::string_view mark = fields[i];
        if (mark.size() != 12 || mark.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
        s.marks.emplace_back(mark);
    }
    // The numbers as written ("+1", "01" name no stash).
    const std::string name = stash_name("", s);
    if (name.substr(1, name.size() - 9) != whole) return std::nullopt;
    return s;
}

}  // namespace

std::optional<Stash> stash_of(std::string_view entry, std::string_view name) {
    auto s = stash_fields(entry);
    if (!s || stash_name(name, *s) != entry) return std::nullopt;
    return s;
}

std::optional<std::pair<pid_t, uint64_t>> stash_set(std::string_view entry) {
    const auto s = stash_fields(entry);
    if (!s) return std::nullopt;
    return std::pair(s->pid, s->set);
}

std::string set_marker_name(pid_t pid, uint64_t set) {
    return ".quarn-set-" + std::to_string(pid) + "-" + std::to_string(set);
}

std::optional<std::pair<pid_t, uint64_t>> set_marker_owner(std::string_view entry) {
    constexpr std::string_view kPrefix = ".quarn-set-";
    if (!entry.starts_with(kPrefix)) return std::nullopt;
    entry.remove_prefix(kPrefix.size());
    const size_t dash = entry.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    int32_t pid = 0;
    uint64_t set = 0;
    const char* end = entry.data() + entry.size();
    const auto p = std::from_chars(entry.data(), entry.data() + dash, pid);
    const auto n = std::from_chars(entry.data() + dash + 1, end, set);
    if (p.ec != std::errc() || p.ptr != entry.data() + dash || n.ec != std::errc() || n.ptr != end || pid <= 0)
        return std::nullopt;
    // The number as written ("+1", "01" name no set).
    if (kPrefix.size() + entry.size() != set_marker_name(pid, set).size() ||
        set_marker_name(pid, set).substr(kPrefix.size()) != entry)
        return std::nullopt;
    return std::pair(static_cast<pid_t>(pid), set);
}

namespace {

// Whether the process `pid` is gone (and is not this one).
bool gone(pid_t pid) {
    return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Whether the stash at `path` (what stands there: `st`) is one a later run may act on: a regular
// file, not another user's trap in a shared folder, and held by nobody (a run on another machine
// that shares the folder holds its own).
bool free_stash(const std::string& path, const struct stat& st, const struct stat& at) {
    if (!S_ISREG(st.st_mode) || foreign_in_shared(st, at)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return !held;
}

// What a mark of a set says. The set's first mark (its own) is "-" while its outputs take their
// names and "+" once they all have, followed by a line with the absolute path of each mark it has
// in another folder; each of those holds the absolute path of the first. Only the user's own
// regular files count, never one another user planted.
struct MarkRead {
    bool own = true;  // the set's first mark
    bool published = false;
    std::string first;                  // for another one: the first one's path
    std::vector<std::string> others;    // for the first: the others' paths
};

std::optional<MarkRead> read_mark(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size < (1 << 20);
    if (ok) {
        text.resize(static_cast<size_t>(st.st_size));
        ok = ::read(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    MarkRead r;
    if (text.starts_with('/')) {
        r.own = false;
        r.first = text;
        return r;
    }
    r.published = text.starts_with('+');
    for (size_t at = text.find('\n'); at != std::string::npos;) {
        const size_t end = text.find('\n', at + 1);
        r.others.push_back(text.substr(at + 1, (end == std::string::npos ? text.size() : end) - at - 1));
        at = end;
    }
    return r;
}

// Whether the set whose mark in a folder is at `path` was published. A mark that cannot be read,
// or names a first one that is not there (moved since), says it was not: its stashes go back
// rather than away.
bool set_published(const std::string& path) {
    const auto mark = read_mark(path);
    if (!mark || mark->own) return mark && mark->published;
    const auto first = read_mark(mark->first);
    return first && first->own && first->published;
}

// Whether the folder `folder` holds a stash of the set `set`.
bool holds_stash_of(const std::string& folder, std::pair<pid_t, uint64_t> set) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    bool found = false;
    while (const dirent* e = ::readdir(dir))
        if (stash_set(e->d_name) == set) found = true;
    ::closedir(dir);
    return found;
}

// Removes the set's first mark at `path` once no mark of it in another folder, and no stash of it
// beside it, is left: until then it tells what the set came to.
void remove_first_mark(const std::string& path, std::pair<pid_t, uint64_t> set) {
    const auto mark = read_mark(path);
    if (!mark || !mark->own) return;
    for (const std::string& other : mark->others) {
        struct stat st{};
        if (::lstat(other.c_str(), &st) == 0) return;
    }
    if (holds_stash_of(std::filesystem::path(path).parent_path().string(), set)) return;
    (void)leftover::remove_unless_held(path, leftover::Folders::keep);
}

}  // namespace

PutBack put_back_stash(const Target& t) {
    PutBack r;
    if (t.kind != Kind::absent && t.kind != Kind::regular) return r;
    DIR* dir = ::opendir(t.folder.c_str());
    if (!dir) return r;
    using Set = std::pair<pid_t, uint64_t>;
    struct Found {
        std::string path;
        Set set;
        std::optional<Stash> of_target;  // a stash of the output's own name
        bool gone = false;               // removed or put back
    };
    std::vector<Found> stashes;
    std::vector<std::pair<std::string, Set>> markers;
    // Every write reads its folder: the path is made only for the names that are marks or stashes,
    // so a folder of many files costs a name test for each.
    const auto path_of = [&](const char* name) { return (std::filesystem::path(t.folder) / name).string(); };
    while (const dirent* e = ::readdir(dir)) {
        if (const auto m = set_marker_owner(e->d_name)) {
            if (gone(m->first)) markers.emplace_back(path_of(e->d_name), *m);
        } else if (const auto set = stash_set(e->d_name); set && gone(set->first)) {
            stashes.push_back({path_of(e->d_name), *set, stash_of(e->d_name, t.name)});
        }
    }
    ::closedir(dir);
    const auto published = [&](const Set& set) {
        for (const auto& [path, owner] : markers)
            if (owner == set && set_published(path)) return true;
        return false;
    };
    const auto usable = [&](const Found& f) {
        struct stat st{};
        return !f.gone && ::lstat(f.path.c_str(), &st) == 0 && free_stash(f.path, st, t.at);
    };
    // The stashes of a published set are earlier files its run replaced: they go, whatever their
    // names.
    for (Found& f : stashes)
        if (published(f.set) && usable(f) && ::unlink(f.path.c_str()) == 0) f.gone = true;
    // The others of this output, each over its own run's file: one put back may show the file of
    // an earlier killed run, whose stash goes back next.
    for (bool again = true; again;) {
        again = false;
        for (Found& f : stashes) {
            if (!f.of_target || !usable(f)) continue;
            struct stat stash{}, there{};
            if (::lstat(f.path.c_str(), &stash) != 0) continue;
            const bool exists = ::lstat(t.file.c_str(), &there) == 0;
            if (exists && there.st_dev == stash.st_dev && there.st_ino == stash.st_ino) {
                // Two names of one file (killed after the second name was made): the path holds the user's.
                if (::unlink(f.path.c_str()) == 0) f.gone = again = true;
                continue;
            }
            const auto& marks = f.of_target->marks;
            const bool own = !exists || (S_ISREG(there.st_mode) &&
                                         std::find(marks.begin(), marks.end(), file_mark(there)) != marks.end());
            if (own && ::rename(f.path.c_str(), t.file.c_str()) == 0) f.gone = again = r.put_back = true;
        }
    }
    for (const Found& f : stashes)
        if (f.of_target && usable(f)) r.kept.push_back(f.path);
    // The marks of sets with no stash left here: another folder's, then the first one it names
    // once nothing of the set is left anywhere it knows.
    for (const auto& marker : markers) {
        const auto& [path, owner] = marker;
        const bool left = std::any_of(stashes.begin(), stashes.end(), [&](const Found& f) {
            return !f.gone && f.set == marker.second;
        });
        const auto mark = read_mark(path);
        if (left || !mark) continue;
        if (mark->own) {
            remove_first_mark(path, owner);
        } else if (leftover::remove_unless_held(path, leftover::Folders::keep) == 0) {
            remove_first_mark(mark->first, owner);
        }
    }
    return r;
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
