#include "outputs.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "leftover/leftover.h"

namespace mixrun {
namespace {

// Temporary files an interrupt must remove: one slot per lane the engine holds, so that every
// stem of a full timeline is covered; each slot a path or null. Registered texts are never
// freed, so the handler can always read what it takes.
std::atomic<const char*> g_tmp_on_term[128];
// Every text ever registered, so that they stay reachable after leaving their slot.
std::vector<const char*>* const g_tmp_texts = new std::vector<const char*>;

extern "C" void on_term(int) {
    for (auto& slot : g_tmp_on_term)
        if (const char* p = slot.exchange(nullptr)) ::unlink(p);
    ::_exit(1);
}

std::string cannot_write(const std::string& out_path, int err) {
    return fmt::format("non riesco a scrivere {}: {}", out_path, std::strerror(err));
}

// The file `path` leads to, following links as an open does (a relative link from the folder
// that holds it), also when the last one names a file that does not exist yet; or the errno.
std::variant<std::string, int> follow_links(std::string path) {
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::variant<std::string, int>(path) : errno;
        if (!S_ISLNK(st.st_mode)) return path;
        char to[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), to, sizeof to);
        if (n < 0) return errno;
        if (static_cast<size_t>(n) == sizeof to) return ENAMETOOLONG;
        path = (std::filesystem::path(path).parent_path() / std::string(to, static_cast<size_t>(n))).string();
    }
    return ELOOP;
}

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

}  // namespace

void remove_temporaries_on_interrupt() {
    struct sigaction action{};
    action.sa_handler = on_term;
    sigemptyset(&action.sa_mask);
    for (const int sig : leftover::kInterruptSignals) {
        struct sigaction previous{};
        leftover::install_interrupt(sig, action, previous);
    }
}

void tmp_register(const std::string& path) {
    if (path.find('\0') != std::string::npos) return;
    const char* text = strdup(path.c_str());
    g_tmp_texts->push_back(text);
    for (auto& slot : g_tmp_on_term) {
        const char* expected = nullptr;
        if (slot.compare_exchange_strong(expected, text)) return;
    }
}

void tmp_unregister(const std::string& path) {
    for (auto& slot : g_tmp_on_term) {
        const char* p = slot.load(std::memory_order_acquire);
        if (p && path == p) {
            slot.store(nullptr, std::memory_order_release);
            return;
        }
    }
}

std::variant<Target, std::string> look_at_output(const std::string& out_path, bool follow_links_too) {
    if (out_path.find('\0') != std::string::npos) return cannot_write(out_path, EINVAL);
    Target t;
    struct stat st{};
    // stat and faccessat follow links with the system's own rules (a link another user planted in
    // a shared sticky folder is refused), which the walk below, made with readlink, would not.
    if ((follow_links_too ? ::stat(out_path.c_str(), &st) : ::lstat(out_path.c_str(), &st)) == 0) {
        t.existing = st;
    } else if (errno != ENOENT) {
        return cannot_write(out_path, errno);
    }
    if (t.existing && S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, out_path.c_str(), W_OK, AT_EACCESS) != 0)
        return cannot_write(out_path, errno);
    t.path = out_path;
    if (follow_links_too) {
        auto followed = follow_links(out_path);
        if (const int* err = std::get_if<int>(&followed)) return cannot_write(out_path, *err);
        t.path = std::get<std::string>(std::move(followed));
    }
    std::string folder = std::filesystem::path(t.path).parent_path().string();
    t.folder = folder.empty() ? std::string(".") : std::move(folder);
    return t;
}

int take_over_attributes(int fd, const struct stat& replaced) {
    if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
    return ::fchmod(fd, replaced.st_mode & 0777) == 0 ? 0 : errno;
}

std::string folder_error(const std::string& folder, int err) {
    return fmt::format("cartella {}: {}", folder, std::strerror(err));
}

std::string temporary_name(std::string_view name, pid_t pid, unsigned n) {
    return fit_name(name, n == 0 ? fmt::format(".{}.tmp", pid) : fmt::format(".{}-{}.tmp", pid, n));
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

std::string stem_temporary_name(std::string_view file) {
    if (file.size() + 4 <= NAME_MAX) return std::string(file) + ".tmp";
    uint32_t hash = 2166136261u;  // FNV-1a
    for (const unsigned char c : file) hash = (hash ^ c) * 16777619u;
    return fit_name(file, fmt::format("~{:08x}.tmp", hash));
}

}  // namespace mixrun
