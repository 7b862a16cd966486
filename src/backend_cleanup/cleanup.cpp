/*
 * Lists the "backend" folder, locks each old installation in turn and deletes its tree from the
 * bottom up, working from open descriptors. cleanup() first checks the installation in use, and
 * remove_opened_tree and remove_tree_at call each other to descend. Trouble with one old
 * installation only adds to the skipped count, while failing to open or list the folders above it
 * ends the run with an Error. start() wraps this in a detached idle-priority thread and logs the
 * text from outcome_line().
 */
#include "backend_cleanup/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "backend_cleanup/extraction.h"
#include "backend_cleanup/pump.h"

namespace backend_cleanup {
namespace {

// With these flags a symbolic link or a plain file in the last path component makes the open fail.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Atomic because it can be set on one thread while the cleanup thread reads it.
std::atomic<void (*)(const std::string&)> g_after_lock{nullptr};

Error sys(int code) { return {code, backend::os_error(code)}; }

// Sole owner of a descriptor; a copy would close it twice. Closing a locked folder's descriptor
// also gives up its flock.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// The installation in use: its folder, "quarn-backend", "_internal" and a non-empty executable
// with an execute bit, each opened relative to the one before without following links.
bool in_use_is_complete(int backend_fd, const std::string& version) {
    Fd inst(::openat(backend_fd, version.c_str(), kDirFlags));
    // Every failure here, a system error included, reads as "not complete", so doubt leads to
    // nothing being removed.
    if (!inst) return false;
    Fd inner(::openat(inst.get(), "quarn-backend", kDirFlags));
    if (!inner) return false;
    Fd internal(::openat(inner.get(), "_internal", kDirFlags));
    if (!internal) return false;
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then refuses.
    Fd exe(::openat(inner.get(), "quarn-backend", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!exe || ::fstat(exe.get(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_size > 0 && (st.st_mode & 0111) != 0;
}

// Empties `folder` (the descriptor of `name` below `dirfd`) and removes it when `name` still
// names that very folder.
std::optional<Error> remove_opened_tree(int dirfd, const std::string& name, int folder);

}  // namespace

std::variant<std::vector<std::string>, Error> entry_names(int dirfd) {
    // A fresh open rather than a dup: closedir will close it, and it has its own read position, so
    // the caller's descriptor is left untouched.
    const int own = ::openat(dirfd, ".", kDirFlags);
    if (own < 0) return sys(errno);
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        const int e = errno;
        ::close(own);
        return sys(e);
    }
    // The whole list is gathered before anything is deleted, so removals never disturb a directory
    // read in progress.
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) break;
        const std::string_view name = d->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int e = errno;
    ::closedir(dir);
    if (e != 0) return sys(e);
    return names;
}

std::optional<Error> remove_tree_at(int dirfd, const std::string& name) {
    // Takes no lock itself. Each level of nesting keeps one descriptor open until its subtree is
    // gone.
    Fd folder(::openat(dirfd, name.c_str(), kDirFlags));
    if (!folder) return sys(errno);
    return remove_opened_tree(dirfd, name, folder.get());
}

namespace {

std::optional<Error> remove_opened_tree(int dirfd, const std::string& name, int folder) {
    auto listed = entry_names(folder);
    if (auto* e = std::get_if<Error>(&listed)) return *e;
    for (const std::string& entry : std::get<std::vector<std::string>>(listed)) {
        struct stat st;
        if (::fstatat(folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since the listing is already in the wanted state, here and in
            // the two removals below.
            if (errno == ENOENT) continue;
            return sys(errno);
        }
        if (S_ISDIR(st.st_mode)) {
            if (auto e = remove_tree_at(folder, entry); e && e->code != ENOENT) return e;
        } else if (::unlinkat(folder, entry.c_str(), 0) != 0 && errno != ENOENT) {
            return sys(errno);
        }
    }
    // unlinkat removes by name, not by descriptor, so the name is checked against the emptied
    // folder first. The device is compared too, as inode numbers are unique only within one file
    // system.
    struct stat opened, named;
    if (::fstat(folder, &opened) != 0) return sys(errno);
    if (::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return sys(errno);
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return Error{0, "directory cambiata durante la pulizia"};
    // If something was added after the listing, this fails because the folder is not empty, and
    // the folder stays.
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return sys(errno);
    return std::nullopt;
}

}  // namespace

std::variant<Counts, Error> cleanup(const std::filesystem::path& app_data, const std::string& version) {
    Counts counts;
    // Any other version name gives zero counts before a folder is opened, as no installation in
    // use could be told from the old ones.
    if (version != "unknown" && !backend_extraction::is_digest_name(version)) return counts;
    Fd data(::open(app_data.c_str(), kDirFlags));
    if (!data) return sys(errno);
    Fd backend(::openat(data.get(), "backend", kDirFlags));
    if (!backend) {
        // No "backend" folder means nothing was installed yet and is no error, unlike a missing
        // app_data folder above.
        if (errno == ENOENT) return counts;
        return sys(errno);
    }
    if (!in_use_is_complete(backend.get(), version)) return counts;
    auto listed = entry_names(backend.get());
    if (auto* e = std::get_if<Error>(&listed)) return *e;
    for (const std::string& name : std::get<std::vector<std::string>>(listed)) {
        // The engine's ".lock" file, ".tmp-" staging folders and "unknown" fail the digest test
        // and are left alone. With the version in use, two old digests and ".lock" listed, only
        // the two old ones go further.
        if (!backend_extraction::is_digest_name(name) || name == version) continue;
        struct stat st;
        if (::fstatat(backend.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) ++counts.skipped;
            continue;
        }
        // Tested before opening, so a file or link with a digest name is passed over without
        // counting as skipped.
        if (!S_ISDIR(st.st_mode)) continue;
        // A program still running from that version holds its shared lock: leave it.
        Fd held(::openat(backend.get(), name.c_str(), kDirFlags));
        if (!held) {
            if (errno != ENOENT) ++counts.skipped;
            continue;
        }
        // Never waits for a holder. The lock lasts until `held` closes at the end of this
        // iteration, after the removal.
        if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
            ++counts.skipped;
            continue;
        }
        if (auto hook = g_after_lock.load()) hook(name);
        // The folder locked is the one emptied: one put at that name since is left alone.
        if (auto e = remove_opened_tree(backend.get(), name, held.get())) {
            // A partly emptied folder counts as skipped and keeps its digest name, so a later run
            // tries it again. One that someone else removed counts as neither.
            if (e->code != ENOENT) ++counts.skipped;
            continue;
        }
        ++counts.removed;
    }
    return counts;
}

std::string outcome_line(const std::variant<Counts, Error>& outcome) {
    if (auto* e = std::get_if<Error>(&outcome))
        return "[quarn-ko] pulizia backend saltata: " + e->text + "; riprova al prossimo avvio\n";
    const Counts& c = std::get<Counts>(outcome);
    // Silent only when both counts are 0; 2 removed and 1 skipped, or 0 and 1, give a line.
    if (c.removed == 0 && c.skipped == 0) return {};
    return "[quarn-ko] pulizia backend: " + std::to_string(c.removed) + " estrazioni rimosse, " +
           std::to_string(c.skipped) + " saltate (riprova al prossimo avvio)\n";
}

void start(std::filesystem::path app_data, std::string version) {
    try {
        // The thread owns both values, since it is detached and outlives this call.
        std::thread([app_data = std::move(app_data), version = std::move(version)] {
            pthread_setname_np(pthread_self(), "backend-cleanup");
            sched_param param{};
            // SCHED_IDLE requires priority 0, which the zeroed param gives. The call returns its
            // error number instead of setting errno, and a refusal gives up the cleanup rather
            // than running it at normal priority.
            if (const int code = pthread_setschedparam(pthread_self(), SCHED_IDLE, &param); code != 0) {
                backend::write_log(2, "[quarn-ko] pulizia backend saltata: priorità di fondo rifiutata (" +
                                          std::to_string(code) + "); riprova al prossimo avvio\n");
                return;
            }
            const std::string line = outcome_line(cleanup(app_data, version));
            if (!line.empty()) backend::write_log(2, line);
        }).detach();
    } catch (const std::system_error& e) {
        // std::thread throws system_error when no thread can be started; the caller gets a log
        // line instead of the exception.
        backend::write_log(2, std::string("[quarn-ko] pulizia backend saltata: ") + e.what() +
                                  "; riprova al prossimo avvio\n");
    }
}

void set_after_lock_for_tests(void (*fn)(const std::string& name)) { g_after_lock.store(fn); }

}  // namespace backend_cleanup
