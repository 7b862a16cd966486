/*
 * Installs interrupt handlers, marks entries as in use with flock, and removes entries nobody
 * holds. A Hold keeps a shared lock for as long as its descriptor stays open, and
 * remove_unless_held asks for an exclusive lock on the same entry, so the kernel's conflict
 * between the two is the whole protocol. remove_abandoned picks candidates by process id and
 * leaves the checks of owner and lock to remove_unless_held. lock_holders reads the other side of
 * those locks from /proc/locks, and holders_text turns its result into words.
 */
#include "leftover/leftover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "shown/shown.h"

namespace leftover {

bool install_interrupt(int sig, const struct sigaction& action, struct sigaction& previous) {
    if (::sigaction(sig, nullptr, &previous) != 0) return false;
    // Returns true without installing anything; `previous` is already filled, so a caller can
    // restore it the same way on either path.
    if (sig != SIGTERM && previous.sa_handler == SIG_IGN) return true;
    return ::sigaction(sig, &action, nullptr) == 0;
}

Hold::Hold(int fd) : fd_(fd) {
    if (fd_ >= 0) ::flock(fd_, LOCK_SH | LOCK_NB);
}

// The source is left at -1, so exactly one Hold closes the descriptor and with it gives up the
// lock.
Hold::Hold(Hold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Hold& Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Hold::~Hold() {
    if (fd_ >= 0) ::close(fd_);
}

int remove_unless_held(const std::string& path, Folders folders) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    // In a folder that users share (/tmp), an entry under one of these names may be another
    // user's; root could remove it, and must not.
    if (st.st_uid != ::geteuid()) return EPERM;
    // Decided before the open, so a kept folder gives EISDIR whether or not it is held.
    if (S_ISDIR(st.st_mode) && folders == Folders::keep) return EISDIR;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // Nothing holds a link, a FIFO or a device, and removing one touches nothing else.
        return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    }
    // The name may change hands after lstat: O_NOFOLLOW refuses a link put there, and O_NONBLOCK
    // keeps a FIFO put there from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    int err = 0;
    struct stat opened{};
    if (::fstat(fd, &opened) != 0) {
        // Saved at once, since the close below may overwrite errno.
        err = errno;
    } else if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || opened.st_uid != ::geteuid()) {
        err = EPERM;  // another entry took the name meanwhile
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        err = errno == EWOULDBLOCK ? EBUSY : errno;
    } else if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        err = ec.value();
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        err = errno;
    }
    ::close(fd);
    return err;
}

void remove_abandoned(const std::string& folder,
                      const std::function<std::optional<pid_t>(std::string_view name)>& owner, Folders folders) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> gone;
    while (const dirent* e = ::readdir(dir)) {
        const auto pid = owner(e->d_name);
        // Ids of 0 and below are dropped before the probe, because kill would address process
        // groups with them. EPERM means the process exists under another user, so only ESRCH
        // counts as gone.
        if (!pid || *pid <= 0 || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        // Collected first and removed after closedir, so the folder does not change while readdir
        // walks it.
        gone.emplace_back(folder + "/" + e->d_name);
    }
    ::closedir(dir);
    for (const std::string& path : gone) remove_unless_held(path, folders);
}

std::vector<LockHolder> lock_holders(int fd) {
    std::vector<LockHolder> found;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return found;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" after the number.
    char inode[64];
    // Builds the key as /proc/locks prints it, device numbers in hex and inode in decimal: major
    // 8, minor 1, inode 5678 gives "08:01:5678".
    std::snprintf(inode, sizeof inode, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream row(line);
        std::string number, kind, advisory, access, pid_text, where;
        // On a waiter's line the "->" lands in `kind`, so the comparison with FLOCK drops it.
        if (!(row >> number >> kind >> advisory >> access >> pid_text >> where) || kind != "FLOCK" || where != inode)
            continue;
        pid_t pid = 0;
        const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        // The whole field must be a positive number; a partly read one such as "12x" is skipped.
        if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) continue;
        LockHolder h{pid, std::nullopt};
        struct stat proc{};
        if (::stat(("/proc/" + std::to_string(pid)).c_str(), &proc) == 0) h.uid = proc.st_uid;
        found.push_back(h);
    }
    return found;
}

std::string holders_text(const std::vector<LockHolder>& holders) {
    std::string text;
    for (const LockHolder& h : holders) {
        std::string user = "?";
        // Falls back from the name to the number, and to "?" when the uid is unknown.
        if (h.uid) user = shown::user_name(*h.uid).value_or(std::to_string(*h.uid));
        text += (text.empty() ? "" : ", ") + std::string("process ") + std::to_string(h.pid) + " (" + user + ")";
    }
    return text.empty() ? "another process" : text;
}

}  // namespace leftover
