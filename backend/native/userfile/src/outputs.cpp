// What an interrupt undoes, the outputs of one run and the folders of the program's own.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "leftover/leftover.h"
#include "userfile/userfile.h"

namespace userfile {
namespace {

// ---------------------------------------------------------------------------------------------
// The undo list: slots of atomically swapped pointers to entries that are never freed, so that
// the handler can read whatever it takes.

enum class Undo { restore, file, folder, made };

struct UndoEntry {
    Undo kind;
    const char* a;  // restore: the earlier content (null: none, remove `b`); file, folder, made: the path
    const char* b;  // restore: the name it goes back to
    uint64_t seq;
};

constexpr size_t kUndoSlots = 1024;
std::atomic<UndoEntry*> g_undo[kUndoSlots];
std::atomic<uint64_t> g_undo_seq{0};
// Every entry ever listed, so that those taken off the list stay reachable (a handler may still
// be reading one) and are not taken for leaks.
std::vector<UndoEntry*>* const g_undo_entries = new std::vector<UndoEntry*>;
std::mutex g_undo_entries_lock;

// A text a signal handler may read at any time: never freed, and kept reachable.
std::vector<const char*>* const g_kept_texts = new std::vector<const char*>;
std::mutex g_kept_texts_lock;

const char* keep_text(const std::string& s) {
    if (s.empty()) return nullptr;
    const char* kept = ::strdup(s.c_str());
    const std::lock_guard lock(g_kept_texts_lock);
    g_kept_texts->push_back(kept);
    return kept;
}

void undo_add(Undo kind, const std::string& a, const std::string& b = {}) {
    if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos) return;
    auto* e = new UndoEntry{kind, keep_text(a), keep_text(b), g_undo_seq.fetch_add(1)};
    {
        const std::lock_guard lock(g_undo_entries_lock);
        g_undo_entries->push_back(e);
    }
    for (auto& slot : g_undo) {
        UndoEntry* expected = nullptr;
        if (slot.compare_exchange_strong(expected, e)) return;
    }
}

// Takes the first entry of `kind` whose key (`b` for a restore, else `a`) is `key` off the list.
void undo_drop(Undo kind, const std::string& key) {
    for (auto& slot : g_undo) {
        UndoEntry* e = slot.load(std::memory_order_acquire);
        if (!e || e->kind != kind) continue;
        const char* k = kind == Undo::restore ? e->b : e->a;
        if (k && key == k && slot.compare_exchange_strong(e, nullptr)) return;
    }
}

// Removes the folder `path` with the files in it, with system calls alone (a signal handler may
// call it): its sub-folders only when empty.
void remove_flat(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        alignas(8) static char buf[8192];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
            if (n <= 0) break;
            bool removed = false;
            for (long at = 0; at < n;) {
                struct Dirent64 {
                    uint64_t ino;
                    int64_t off;
                    unsigned short reclen;
                    unsigned char type;
                    char name[1];
                };
                const auto* d = reinterpret_cast<const Dirent64*>(buf + at);
                at += d->reclen;
                if (d->name[0] == '.' && (d->name[1] == 0 || (d->name[1] == '.' && d->name[2] == 0))) continue;
                if (::unlinkat(fd, d->name, 0) == 0 || ::unlinkat(fd, d->name, AT_REMOVEDIR) == 0) removed = true;
            }
            // Removing entries while reading on shifts what is left: start over until a pass
            // removes nothing more.
            if (removed) ::lseek(fd, 0, SEEK_SET);
        }
        ::close(fd);
    }
    ::rmdir(path);
}

void run_undo() {
    for (const Undo kind : {Undo::restore, Undo::file, Undo::folder}) {
        for (auto& slot : g_undo) {
            UndoEntry* e = slot.load(std::memory_order_acquire);
            if (!e || e->kind != kind || !slot.compare_exchange_strong(e, nullptr)) continue;
            if (kind == Undo::restore) {
                if (e->a) ::rename(e->a, e->b);
                else ::unlink(e->b);
            } else if (kind == Undo::file) {
                ::unlink(e->a);
            } else {
                remove_flat(e->a);
            }
        }
    }
    // Folders made for outputs, the last made first. Each slot is read once: another thread may
    // take an entry off the list meanwhile, and only the entry read is taken.
    for (;;) {
        std::atomic<UndoEntry*>* last_slot = nullptr;
        UndoEntry* last = nullptr;
        for (auto& slot : g_undo) {
            UndoEntry* e = slot.load(std::memory_order_acquire);
            if (e && e->kind == Undo::made && (!last || e->seq > last->seq)) {
                last = e;
                last_slot = &slot;
            }
        }
        if (!last) break;
        if (last_slot->compare_exchange_strong(last, nullptr)) ::rmdir(last->a);
    }
}

// 0: nothing under way; 1: a publication, which an interrupt waits for; 2: an undo, which ends
// the process.
std::atomic<int> g_state{0};
// An interrupt came: set by the handler before it looks at the state, so that a publication
// ending meanwhile sees it.
std::atomic<bool> g_pending{false};
std::atomic<int> g_exit_status{1};
// The signal that came first, and what the process says as it ends on it (one text per signal,
// never freed: a handler may be reading one).
std::atomic<int> g_signal{0};
std::atomic<const char*> g_said[std::size(leftover::kInterruptSignals)];
std::atomic<void (*)(Moment)> g_moment_hook{nullptr};

void moment(Moment m) {
    if (auto* hook = g_moment_hook.load()) hook(m);
}

// Another thread is undoing, and ends the process.
[[noreturn]] void wait_for_exit() {
    moment(Moment::waits_for_exit);
    for (;;) ::pause();
}

[[noreturn]] void undo_and_exit() {
    run_undo();
    moment(Moment::undone);
    for (size_t i = 0; i < std::size(leftover::kInterruptSignals); ++i) {
        const char* said = g_said[i].load();
        if (said && leftover::kInterruptSignals[i] == g_signal.load()) (void)write_all(2, said);
    }
    ::_exit(g_exit_status.load());
}

extern "C" void on_interrupt(int sig) {
    int none = 0;
    g_signal.compare_exchange_strong(none, sig);
    g_pending.store(true);
    int expected = 0;
    if (g_state.compare_exchange_strong(expected, 2)) undo_and_exit();
    if (expected == 1) {
        moment(Moment::interrupt_waits);
        return;  // the publication undoes at its end
    }
    wait_for_exit();
}

// The undo of an interrupt that waited for a publication, from ordinary code: with the interrupt
// signals blocked, as in the handler, so that one more cannot enter a handler on this thread that
// would wait for this very undo to end. Another publication begun meanwhile ends first.
[[noreturn]] void undo_after_publishing() {
    sigset_t block;
    sigemptyset(&block);
    for (const int sig : leftover::kInterruptSignals) sigaddset(&block, sig);
    ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
    int expected = 0;
    while (!g_state.compare_exchange_strong(expected, 2)) {
        if (expected == 2) wait_for_exit();
        expected = 0;
    }
    undo_and_exit();
}

// A publication (or a live output's replacement) runs whole: an interrupt that comes meanwhile
// waits for its end. Nested calls count as the outermost one.
thread_local int g_publishing_depth = 0;

void begin_publishing() {
    if (g_publishing_depth++ > 0) return;
    int expected = 0;
    while (!g_state.compare_exchange_strong(expected, 1)) {
        if (expected == 2) wait_for_exit();
        expected = 0;
    }
    moment(Moment::publishing);
}

void end_publishing() {
    if (--g_publishing_depth > 0) return;
    g_state.store(0);
    if (g_pending.load()) undo_after_publishing();
}

// Gives the new file open at `fd` the mode of the file it replaces (its permission bits), and
// its owner and group where the process may set them (as root; otherwise the group alone where
// the user belongs to it). 0 or the system's error number of the mode change.
int take_over_attributes(int fd, const struct stat& replaced) {
    if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
    return ::fchmod(fd, replaced.st_mode & 0777) == 0 ? 0 : errno;
}

// The calls that name files, as a test may have replaced them.
std::atomic<int (*)(int, const char*, int, const char*, unsigned)> g_renameat2{nullptr};
std::atomic<int (*)(const char*, const char*)> g_link{nullptr};
std::atomic<int (*)(const char*, const char*)> g_rename{nullptr};
std::atomic<int (*)(int)> g_fsync{nullptr};
std::atomic<int (*)(const char*)> g_unlink{nullptr};
std::atomic<ssize_t (*)(int, const void*, size_t, off_t)> g_pwrite{nullptr};

int renameat2_flags(const std::string& from, const std::string& to, unsigned flags) {
    const auto call = g_renameat2.load();
    const int r = call ? call(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags)
                       : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
    return r == 0 ? 0 : errno;
}

int link_name(const std::string& from, const std::string& to) {
    const auto call = g_link.load();
    return (call ? call(from.c_str(), to.c_str()) : ::link(from.c_str(), to.c_str())) == 0 ? 0 : errno;
}

int rename_over(const std::string& from, const std::string& to) {
    const auto call = g_rename.load();
    return (call ? call(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str())) == 0 ? 0 : errno;
}

int flush(int fd) {
    const auto call = g_fsync.load();
    return (call ? call(fd) : ::fsync(fd)) == 0 ? 0 : errno;
}

int remove_name(const std::string& path) {
    const auto call = g_unlink.load();
    return (call ? call(path.c_str()) : ::unlink(path.c_str())) == 0 ? 0 : errno;
}

int mark_published(int fd) {
    const auto call = g_pwrite.load();
    const ssize_t n = call ? call(fd, "+", 1, 0) : ::pwrite(fd, "+", 1, 0);
    return n == 1 ? 0 : n < 0 ? errno : EIO;
}

// Whether a renameat2 error says that the file system cannot rename with that flag (Linux gives
// EINVAL).
bool no_exchange(int err) {
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP;
}

}  // namespace

void set_name_calls_for_tests(const NameCalls& calls) {
    g_renameat2.store(calls.renameat2);
    g_link.store(calls.link);
    g_rename.store(calls.rename);
    g_fsync.store(calls.fsync);
    g_unlink.store(calls.unlink);
    g_pwrite.store(calls.pwrite);
}

int rename_exclusive(const std::string& from, const std::string& to) {
    const int r = renameat2_flags(from, to, RENAME_NOREPLACE);
    if (!no_exchange(r)) return r;
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) return errno;
    const bool folder = S_ISDIR(st.st_mode);
    if (folder) {
        if (::mkdir(to.c_str(), 0700) != 0) return errno;
    } else {
        int fd;
        do {
            fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return errno;
        ::close(fd);
    }
    const int err = rename_over(from, to);
    if (err != 0) folder ? ::rmdir(to.c_str()) : ::unlink(to.c_str());
    return err;
}

void set_moment_hook_for_tests(void (*hook)(Moment)) {
    g_moment_hook.store(hook);
}

void undo_and_exit_on_interrupt(int status, std::string_view said) {
    g_exit_status.store(status);
    for (size_t i = 0; i < std::size(leftover::kInterruptSignals); ++i) {
        std::string text(said);
        if (const size_t at = text.find("{}"); at != std::string::npos)
            text.replace(at, 2, std::string("SIG") + ::sigabbrev_np(leftover::kInterruptSignals[i]));
        g_said[i].store(keep_text(text));
    }
    struct sigaction action{};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (const int sig : leftover::kInterruptSignals) sigaddset(&action.sa_mask, sig);
    for (const int sig : leftover::kInterruptSignals) {
        struct sigaction previous{};
        leftover::install_interrupt(sig, action, previous);
    }
}

// ---------------------------------------------------------------------------------------------
// Outputs.

namespace {

// How a new file took its target's name, and so how a roll-back gives the name back.
enum class How {
    none,   // not yet
    fresh,  // nothing stood there
    aside,  // the file there waits under its stash name (a second name of it, or its own moved there)
};

// The process's sets of outputs, numbered.
std::atomic<uint64_t> g_sets{0};

// The one rule of flushing: a new file that is to take the place of the file the user had at its
// target is flushed to the disk first, so that a crash leaves the one or the other whole, never
// an empty file where the earlier one was. A new name, or a live output's later updates, which
// replace only what the run wrote, are not flushed. 0 or the system's error number.
int flush_if_replacing(int fd, const Target& t, How how) {
    return t.kind == Kind::regular && how == How::none ? flush(fd) : 0;
}

}  // namespace

struct Outputs::Entry {
    Target target;
    bool live = false;
    int fd = -1;
    std::string tmp;  // the temporary file (not live)
    leftover::Hold hold{-1};
    leftover::Hold stash_hold{-1};  // the stash of the user's file
    // How the target's name was taken (by the temporary file, or a live output's first update),
    // and where the earlier content waits for a roll-back: the stash, named with the marks of
    // the files of the run that may stand at the target (`mark`, the last one).
    How how = How::none;
    std::string earlier;
    std::string mark;
    std::string tmp_mark;   // the temporary file's, once written
    std::string final_tmp;  // a live output's last text
};

// The set's mark in one folder, made before the set keeps its first stash there. The first one
// made says whether every output has its name (the set is published); each one in another folder
// names the first, so that one write publishes the set.
struct Outputs::Marker {
    std::string path;
    std::string whole;  // its absolute path
    dev_t folder_dev;
    ino_t folder_ino;
    int fd = -1;     // the first one's, kept open for the write that publishes
    off_t size = 0;  // the first one's
    leftover::Hold hold{-1};
};

Outputs::Outputs(std::function<bool(const std::string& path)> spare)
    : spare_(std::move(spare)), set_(g_sets.fetch_add(1)) {}

Outputs::~Outputs() {
    abandon();
}

std::optional<Failure> Outputs::make_folder(const std::string& dir) {
    // The system's error about `p`, the folder or one of its parents.
    const auto fail = [&](int err, const std::string& p) {
        return Failure{.err = err, .output = dir, .path = p};
    };
    if (dir.empty()) return fail(ENOENT, dir);
    if (dir.find('\0') != std::string::npos) return fail(EINVAL, dir);
    // Another user's link on the way in a shared folder, or a folder another user controls:
    // nothing is made behind it.
    Failure foreign;
    if (const auto way = follow_links(dir, &foreign); std::holds_alternative<int>(way)) {
        if (foreign.what != Failure::What::foreign) return fail(std::get<int>(way), dir);
        foreign.output = dir;
        return foreign;
    }
    std::filesystem::path so_far;
    for (const auto& part : std::filesystem::path(dir)) {
        so_far /= part;
        if (part.empty() || part == "/") continue;
        const std::string p = so_far.string();
        struct stat st{};
        if (::lstat(p.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode) && ::stat(p.c_str(), &st) != 0) {
                if (errno != ENOENT) return fail(errno, p);
                char to[PATH_MAX];
                const ssize_t n = ::readlink(p.c_str(), to, sizeof to - 1);
                return Failure{.what = Failure::What::dangling, .output = dir, .path = p,
                               .other = n > 0 ? std::string(to, static_cast<size_t>(n)) : std::string()};
            }
            if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR, p);
            continue;
        }
        if (errno != ENOENT) return fail(errno, p);
        if (::mkdir(p.c_str(), 0777) != 0) {
            if (errno == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return fail(errno, p);
        }
        made_.push_back(p);
        undo_add(Undo::made, p);
    }
    return std::nullopt;
}

std::variant<size_t, Failure> Outputs::plan(const std::string& path, bool live) {
    auto looked = look(path);
    if (auto* f = std::get_if<Failure>(&looked)) return *f;
    // Before anything else, the user's file that a killed run kept aside goes back in its place;
    // one whose place holds another file since stays beside it, and the caller says where.
    const PutBack back = put_back_stash(std::get<Target>(looked));
    for (const std::string& stash : back.kept) kept_.emplace_back(path, stash);
    if (back.put_back) {
        looked = look(path);
        if (auto* f = std::get_if<Failure>(&looked)) return *f;
    }
    Target& t = std::get<Target>(looked);
    const auto refuse = [&](Failure::What what, std::string other = {}) {
        return Failure{.what = what, .output = path, .path = path, .other = std::move(other)};
    };
    if (t.kind == Kind::folder) return refuse(Failure::What::folder);
    if (t.kind == Kind::other) return refuse(Failure::What::not_a_file);
    for (const auto& e : entries_)
        if (t.same_place(e->target) || t.temporary_of(e->target)) return refuse(Failure::What::same, e->target.path);
    auto e = std::make_unique<Entry>();
    e->target = std::move(t);
    e->live = live;
    entries_.push_back(std::move(e));
    return entries_.size() - 1;
}

const Target& Outputs::target(size_t i) const {
    return entries_[i]->target;
}

int Outputs::fd(size_t i) const {
    return entries_[i]->fd;
}

namespace {

// A new file beside `t` under a temporary name of this process, or a failure (about the folder
// where no file can be made there).
struct Made {
    int fd = -1;
    std::string path;
};
// The folder `folder` (a path with no link, as look gives it) opened with no link followed on the
// way: openat2 with RESOLVE_NO_SYMLINKS, or where the kernel lacks it, a walk part by part with
// O_NOFOLLOW. The descriptor, or minus the system's error number.
int open_folder_without_links(const std::string& folder) {
    struct open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd >= 0 ? static_cast<int>(fd) : -errno;
    int at = ::open(folder.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return -errno;
    for (size_t from = 0; from <= folder.size();) {
        const size_t slash = std::min(folder.find('/', from), folder.size());
        const std::string part = folder.substr(from, slash - from);
        from = slash + 1;
        if (part.empty() || part == ".") continue;
        const int next = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(at);
        if (next < 0) return -err;
        at = next;
    }
    return at;
}

std::variant<Made, Failure> make_temporary(const Target& t) {
    const auto folder_failure = [&](int err) {
        return Failure{.err = err, .output = t.path, .path = t.folder, .about_folder = true};
    };
    // The new file goes into the very folder that was looked at: one put in its place since (a
    // link, another folder) is refused.
    const int dir = open_folder_without_links(t.folder);
    if (dir < 0) return folder_failure(-dir == ELOOP ? EACCES : -dir);
    struct stat at{};
    if (::fstat(dir, &at) != 0 || at.st_dev != t.at.st_dev || at.st_ino != t.at.st_ino) {
        ::close(dir);
        return folder_failure(EACCES);
    }
    for (unsigned n = 0; n < 100; ++n) {
        const std::string entry = temporary_name(t.name, ::getpid(), n);
        const std::string tmp = (std::filesystem::path(t.folder) / entry).string();
        const int fd = ::openat(dir, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(dir);
            undo_add(Undo::file, tmp);
            if (t.kind == Kind::regular)
                if (const int err = take_over_attributes(fd, t.st)) {
                    ::close(fd);
                    ::unlink(tmp.c_str());
                    undo_drop(Undo::file, tmp);
                    return Failure{.err = err, .output = t.path, .path = t.path};
                }
            return Made{fd, tmp};
        }
        if (errno != EEXIST) {
            const int err = errno;
            ::close(dir);
            return folder_failure(err);
        }
    }
    ::close(dir);
    return folder_failure(EEXIST);
}

}  // namespace

std::optional<Failure> Outputs::open_one(Entry& e) {
    const Target& t = e.target;
    if (t.kind == Kind::stream) {
        int fd;
        do {
            fd = ::open(t.file.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return Failure{.err = errno, .output = t.path, .path = t.path};
        // The node looked at, not one put in its place since.
        struct stat st{};
        if (::fstat(fd, &st) != 0 || st.st_dev != t.st.st_dev || st.st_ino != t.st.st_ino) {
            ::close(fd);
            return Failure{.err = EACCES, .output = t.path, .path = t.path};
        }
        e.fd = fd;
        return std::nullopt;
    }
    leftover::remove_abandoned(
        t.folder,
        [&](std::string_view entry) -> std::optional<pid_t> {
            const auto pid = temporary_owner(entry, t.name);
            if (!pid || (spare_ && spare_((std::filesystem::path(t.folder) / entry).string()))) return std::nullopt;
            return pid;
        },
        leftover::Folders::keep);
    if (e.live) return std::nullopt;
    auto made = make_temporary(t);
    if (auto* f = std::get_if<Failure>(&made)) return *f;
    e.fd = std::get<Made>(made).fd;
    e.tmp = std::get<Made>(made).path;
    e.hold = leftover::Hold(::dup(e.fd));
    return std::nullopt;
}

std::optional<Failure> Outputs::open() {
    for (auto& e : entries_) {
        if (e->fd >= 0 || !e->tmp.empty()) continue;
        if (auto f = open_one(*e)) {
            abandon();
            return f;
        }
    }
    return std::nullopt;
}

// The set's mark in the folder of `t`, made before the set keeps its first stash there. The first
// one made is the set's own: "-", and a line with the absolute path of each one made after it in
// another folder (written there before that one is made), which holds the first one's absolute
// path. 0 or the system's error number.
int Outputs::marker_for(const Target& t) {
    for (const auto& m : markers_)
        if (m->folder_dev == t.at.st_dev && m->folder_ino == t.at.st_ino) return 0;
    const std::string path = (std::filesystem::path(t.folder) / set_marker_name(::getpid(), set_)).string();
    std::error_code ec;
    const std::string whole = std::filesystem::absolute(path, ec).string();
    if (ec) return ec.value();
    if (!markers_.empty()) {
        Marker& first = *markers_.front();
        const std::string line = "\n" + whole;
        if (::pwrite(first.fd, line.data(), line.size(), first.size) != static_cast<ssize_t>(line.size()))
            return errno ? errno : EIO;
        first.size += static_cast<off_t>(line.size());
    }
    // A mark of this set's name that a gone process with this process's id left is never this set's.
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt > 0 || ::unlink(path.c_str()) != 0)) return errno;
    }
    undo_add(Undo::file, path);
    auto m = std::make_unique<Marker>(Marker{path, whole, t.at.st_dev, t.at.st_ino});
    m->hold = leftover::Hold(::dup(fd));
    const std::string text = markers_.empty() ? std::string("-") : markers_.front()->whole;
    const int err = write_all(fd, text);
    if (err != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        undo_drop(Undo::file, path);
        return err;
    }
    if (markers_.empty()) {
        m->fd = fd;
        m->size = static_cast<off_t>(text.size());
    } else {
        ::close(fd);
    }
    markers_.push_back(std::move(m));
    return 0;
}

// Turns the set published: its first mark's first byte becomes "+", in one write, whatever
// folders its outputs lie in. 0 or the system's error number.
int Outputs::commit() {
    return markers_.empty() ? 0 : mark_published(markers_.front()->fd);
}

// Gives the new file `tmp` (whose mark is `mark`) the name of the output's target, keeping the
// user's file there under the set's stash name until the set is published: a second name of it
// (a hard link) first, or where there are none, its own name moved there (the target's name is
// absent for that moment); nothing there, the name is taken exclusively. At every step a kill
// leaves the user's content at the target or under the stash name, which a later run puts back
// over this run's file (the stash's mark) and never sweeps. Sets `how`, `earlier` and `mark`; 0,
// or the system's error number with the target as it was.
int Outputs::stash_and_take(Entry& e, const std::string& tmp, const std::string& mark) {
    const Target& t = e.target;
    const std::string stash =
        (std::filesystem::path(t.folder) / stash_name(t.name, {::getpid(), set_, {mark}})).string();
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st{};
        if (::lstat(t.file.c_str(), &st) != 0) {
            if (errno != ENOENT) return errno;
            const int r = rename_exclusive(tmp, t.file);
            if (r == EEXIST) continue;
            if (r == 0) {
                e.how = How::fresh;
                e.mark = mark;
            }
            return r;
        }
        // Only a regular file is ever replaced.
        if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
        if (const int err = marker_for(t)) return err;
        const int l = link_name(t.file, stash);
        if (l == EEXIST) return EEXIST;
        const bool linked = l == 0;
        if (!linked) {
            struct stat taken{};
            if (::lstat(stash.c_str(), &taken) == 0) return EEXIST;
            const int r = rename_over(t.file, stash);
            if (r == ENOENT) continue;
            if (r != 0) return r;
        }
        if (const int err = rename_over(tmp, t.file)) {
            if (linked) ::unlink(stash.c_str());
            else rename_over(stash, t.file);
            return err;
        }
        e.how = How::aside;
        e.earlier = stash;
        e.mark = mark;
        e.stash_hold = leftover::Hold(::open(stash.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        return 0;
    }
    return EEXIST;
}

// Gives a live output's target the content of the temporary file `tmp` (whose mark is `mark`).
// The first time, a file there waits under the set's stash name (held, and listed to come back
// on an interrupt; a kill leaves it for a later run to put back). Each later time, the stash is
// first renamed to carry the marks of both the file there and the new one, so that at every step
// the target holds a file that the stash names. Called within a publication: an interrupt's undo,
// which gives that content back, never runs while the target is renamed (and never before a
// later update would rename over what it gave back). 0 or the system's error number.
int Outputs::rewrite_live(Entry& e, const std::string& tmp, const std::string& mark) {
    if (e.how == How::none) {
        if (const int err = stash_and_take(e, tmp, mark)) return err;
        undo_drop(Undo::file, tmp);
        undo_add(Undo::restore, e.earlier, e.target.file);  // none: the target goes
        return 0;
    }
    if (e.how == How::aside) {
        const std::string next =
            (std::filesystem::path(e.target.folder) / stash_name(e.target.name, {::getpid(), set_, {e.mark, mark}}))
                .string();
        if (const int err = rename_over(e.earlier, next)) return err;
        undo_drop(Undo::restore, e.target.file);
        undo_add(Undo::restore, next, e.target.file);
        e.earlier = next;
    }
    if (const int err = rename_over(tmp, e.target.file)) return err;
    e.mark = mark;
    undo_drop(Undo::file, tmp);
    return 0;
}

namespace {

// The mark of the file open at `fd`, or the system's error number.
std::variant<std::string, int> mark_of(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return errno;
    return file_mark(st);
}

}  // namespace

int Outputs::update(size_t i, std::string_view text) {
    Entry& e = *entries_[i];
    const Target& t = e.target;
    if (t.kind == Kind::stream) return write_all(e.fd, std::string(text) + "\n");
    auto made = make_temporary(t);
    if (auto* f = std::get_if<Failure>(&made)) return f->err ? f->err : EIO;
    const Made m = std::get<Made>(made);
    int err = write_all(m.fd, text);
    if (err == 0) err = flush_if_replacing(m.fd, t, e.how);
    const auto mark = mark_of(m.fd);
    if (err == 0 && std::holds_alternative<int>(mark)) err = std::get<int>(mark);
    if (::close(m.fd) != 0 && err == 0) err = errno;
    if (err == 0) {
        begin_publishing();
        err = rewrite_live(e, m.path, std::get<std::string>(mark));
        end_publishing();
    }
    if (err != 0) {
        ::unlink(m.path.c_str());
        undo_drop(Undo::file, m.path);
    }
    return err;
}

std::optional<Failure> Outputs::publish(const std::vector<std::pair<size_t, std::string>>& final_texts) {
    const auto failed = [](int err, const std::string& output) {
        return Failure{.err = err, .output = output, .path = output};
    };
    // The live outputs' last texts, ready beside them.
    for (const auto& [i, text] : final_texts) {
        Entry& e = *entries_[i];
        if (e.target.kind == Kind::stream) continue;
        auto made = make_temporary(e.target);
        if (auto* f = std::get_if<Failure>(&made)) return *f;
        const int fd = std::get<Made>(made).fd;
        e.final_tmp = std::get<Made>(made).path;
        int err = write_all(fd, text);
        if (err == 0) err = flush_if_replacing(fd, e.target, e.how);
        const auto mark = mark_of(fd);
        if (err == 0 && std::holds_alternative<int>(mark)) err = std::get<int>(mark);
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err != 0) return failed(err, e.target.path);
        e.tmp_mark = std::get<std::string>(mark);
    }
    for (auto& e : entries_) {
        if (e->fd < 0 || e->live) continue;
        int err = flush_if_replacing(e->fd, e->target, e->how);
        const auto mark = mark_of(e->fd);
        if (err == 0 && std::holds_alternative<int>(mark)) err = std::get<int>(mark);
        if (::close(e->fd) != 0 && err == 0) err = errno;
        e->fd = -1;
        if (err != 0) return failed(err, e->target.path);
        e->tmp_mark = std::get<std::string>(mark);
    }

    begin_publishing();
    std::vector<Entry*> done;
    const auto roll_back = [&] {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            Entry& e = **it;
            if (e.how == How::fresh) rename_over(e.target.file, e.tmp);
            else rename_over(e.earlier, e.target.file);
            e.how = How::none;
            e.earlier.clear();
        }
    };
    const auto fail = [&](int err, const std::string& path) -> std::optional<Failure> {
        roll_back();
        end_publishing();
        return failed(err, path);
    };
    for (auto& ep : entries_) {
        Entry& e = *ep;
        if (e.live || e.tmp.empty()) continue;
        if (const int err = stash_and_take(e, e.tmp, e.tmp_mark)) return fail(err, e.target.path);
        done.push_back(&e);
    }
    for (const auto& [i, text] : final_texts) {
        Entry& e = *entries_[i];
        int err = 0;
        if (e.target.kind == Kind::stream) {
            err = write_all(e.fd, text + "\n");
        } else {
            err = rewrite_live(e, e.final_tmp, e.tmp_mark);
            if (err == 0) e.final_tmp.clear();
        }
        if (err != 0) return fail(err, e.target.path);
    }
    // An interrupt that came while the outputs took their names gives them back: a run that ends
    // on an interrupt leaves every output as it found it (the undo ends the process).
    if (g_pending.load()) {
        roll_back();
        end_publishing();
    }
    // Every output has its name: one call turns the set published (one per file system, where
    // its folders lie on several), and from then on a later run removes the earlier files it
    // finds instead of putting them back.
    if (const int err = commit()) {
        const std::string& first = entries_.front()->target.path;
        roll_back();
        end_publishing();
        return Failure{.err = err, .output = first, .path = markers_.front()->path};
    }
    // Published: the earlier contents go, then the set's marks, and so does everything an
    // interrupt would undo.
    for (auto& ep : entries_) {
        Entry& e = *ep;
        if (!e.earlier.empty()) (void)remove_name(e.earlier);
        if (!e.tmp.empty()) undo_drop(Undo::file, e.tmp);
        if (e.live) undo_drop(Undo::restore, e.target.file);
        e.tmp.clear();
        e.earlier.clear();
        e.how = How::none;
        e.stash_hold = leftover::Hold(-1);
        if (e.fd >= 0) ::close(std::exchange(e.fd, -1));
    }
    drop_markers();
    for (const std::string& m : made_) undo_drop(Undo::made, m);
    made_.clear();
    published_ = true;
    end_publishing();
    return std::nullopt;
}

// Removes the set's marks once its stashes are gone: the first one last, so that a mark in another
// folder never outlives the one it names while a stash of the set is left.
void Outputs::drop_markers() {
    for (auto it = markers_.rbegin(); it != markers_.rend(); ++it) {
        const auto& m = *it;
        (void)remove_name(m->path);
        undo_drop(Undo::file, m->path);
        if (m->fd >= 0) ::close(m->fd);
    }
    markers_.clear();
}

void Outputs::abandon() {
    if (published_) return;
    for (auto& ep : entries_) {
        Entry& e = *ep;
        if (e.fd >= 0) ::close(std::exchange(e.fd, -1));
        for (std::string* p : {&e.tmp, &e.final_tmp}) {
            if (p->empty()) continue;
            ::unlink(p->c_str());
            undo_drop(Undo::file, *p);
            p->clear();
        }
        if (e.live && e.how != How::none) {
            if (!e.earlier.empty()) rename_over(e.earlier, e.target.file);
            else ::unlink(e.target.file.c_str());
            undo_drop(Undo::restore, e.target.file);
            e.how = How::none;
            e.earlier.clear();
        }
        e.stash_hold = leftover::Hold(-1);
    }
    drop_markers();
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        ::rmdir(it->c_str());
        undo_drop(Undo::made, *it);
    }
    made_.clear();
}

// ---------------------------------------------------------------------------------------------
// Own folders.

namespace {
std::atomic<uint64_t> g_own_counter{0};
}

OwnFolder::OwnFolder(std::string path, std::string parent, std::string prefix, int fd)
    : path_(std::move(path)), parent_(std::move(parent)), prefix_(std::move(prefix)), fd_(fd) {
    if (fd_ >= 0) ::flock(fd_, LOCK_SH | LOCK_NB);
    undo_add(Undo::folder, path_);
}

std::variant<std::unique_ptr<OwnFolder>, Failure> OwnFolder::make(const std::string& parent_in, std::string_view prefix,
                                                                  std::atomic<uint64_t>* counter) {
    const std::string parent = parent_in.empty() ? std::string(".") : parent_in;
    if (parent.find('\0') != std::string::npos)
        return Failure{.err = EINVAL, .output = parent, .path = parent, .about_folder = true};
    Failure foreign;
    if (const auto way = follow_links(parent, &foreign); std::holds_alternative<int>(way)) {
        if (foreign.what != Failure::What::foreign)
            return Failure{.err = std::get<int>(way), .output = parent, .path = parent, .about_folder = true};
        foreign.output = parent;
        return foreign;
    }
    leftover::remove_abandoned(
        parent, [&](std::string_view name) { return own_folder_owner(name, prefix); }, leftover::Folders::remove);
    std::atomic<uint64_t>& n = counter ? *counter : g_own_counter;
    const std::string base = (std::filesystem::path(parent) / prefix).string() + std::to_string(::getpid()) + "-";
    for (;;) {
        const std::string dir = base + std::to_string(n.fetch_add(1));
        // For this user alone, whatever the umask: what the program stages in it is no one else's
        // to read or to swap before it is published.
        if (::mkdir(dir.c_str(), 0700) == 0) {
            const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            return std::unique_ptr<OwnFolder>(new OwnFolder(dir, parent, std::string(prefix), fd));
        }
        if (errno == EEXIST || errno == EINTR) continue;
        return Failure{.err = errno, .output = dir, .path = dir, .other = parent};
    }
}

OwnFolder::~OwnFolder() {
    if (!kept_) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);  // links inside are removed, not followed
        undo_drop(Undo::folder, path_);
    }
    if (fd_ >= 0) ::close(fd_);
}

std::variant<std::string, Failure> OwnFolder::keep() {
    const std::string base = (std::filesystem::path(parent_) / prefix_).string() + std::to_string(::getpid());
    for (unsigned n = 0;; ++n) {
        const std::string to = n == 0 ? base : base + "." + std::to_string(n);
        const int r = rename_exclusive(path_, to);
        if (r == 0) {
            undo_drop(Undo::folder, path_);
            path_ = to;
            kept_ = true;
            return path_;
        }
        if ((r != EEXIST && r != ENOTEMPTY) || n == 99)
            return Failure{.err = r, .output = path_, .path = path_, .other = to, .about_folder = true};
    }
}

}  // namespace userfile
