#include "backend_cleanup/extraction.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "cnum/cnum.h"
#include "leftover/leftover.h"
#include "userfile/userfile.h"
#include "backend_cleanup/launch.h"
#include "backend_cleanup/pump.h"
#include "shown/shown.h"

extern "C" char** environ;

namespace backend_extraction {

std::atomic<uint64_t> next_stage{0};

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kInvalidPath = "Invalid engine installation path.";
// The lock between programs installing the engine, a file of the user's alone in the engine folder.
constexpr const char* kLockName = ".lock";
constexpr const char* kIncompleteArchive =
    "Ruxo's engine archive is incomplete: the executable or _internal folder is missing or invalid. Download the app "
    "again.";
// tar gets this long before it counts as failed; its standard error is kept up to this size.
constexpr auto kTarLimit = std::chrono::minutes(10);
constexpr size_t kTarErrorKept = 65536;

std::string error_text(const std::error_code& ec) { return backend::os_error(ec.value()); }

bool is_dir_nofollow(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Unsigned decimal with an optional leading "+", as the staging counter is written.
bool parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
    }
    return true;
}

std::optional<int32_t> parse_i32(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > int64_t{1} << 31) return std::nullopt;
    }
    if (negative) v = -v;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(v);
}

bool valid_utf8(std::string_view s) { return backend::utf8_replace(s) == s; }

// Removes a folder and everything in it without following links, unless a running program holds
// it; a missing folder is removed.
std::optional<std::string> remove_folder(const fs::path& path) {
    if (const int err = leftover::remove_unless_held(path.string(), leftover::Folders::remove); err != 0)
        return "Couldn't remove the incomplete installation in " + shown::name(path.string()) + ": " +
               backend::os_error(err) + ". Delete that folder by hand and open Ruxo again.";
    return std::nullopt;
}

// The staging folder of one attempt, removed with everything in it unless it was renamed away.
class Staging {
public:
    explicit Staging(fs::path path) : path_(std::move(path)) {}
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() {
        if (const int err = leftover::remove_unless_held(path_.string(), leftover::Folders::remove); err != 0)
            backend::write_log(2, "[quarn-ko] pulizia della propria tmp fallita: " + backend::os_error(err) + "\n");
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// tar's outcome: could it run, its wait status, its standard error (bounded).
struct TarRun {
    std::string spawn_error;
    int status = 0;
    std::string stderr_text;
};

// Unpacks `archive` into `into`. tar reads the archive on its standard input, where it takes a
// plain tar only (a compressed stream is refused: the free-space need of twice the archive's
// size holds only for a plain one), keeps the archive's modes rather than the umask's (its
// set-user-ID, set-group-ID and sticky bits are taken off afterwards) and never its owners.
TarRun run_tar(const fs::path& archive, const fs::path& into) {
    TarRun out;
    const int in = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        out.spawn_error = backend::os_error(errno);
        return out;
    }
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) {
        out.spawn_error = backend::os_error(errno);
        ::close(in);
        return out;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in, 0);
    VONTRA_HOUSE_EXCEPTION("the child's standard output on the null device",
                           posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);)
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::string a0 = "/usr/bin/tar", a1 = "--no-same-owner", a2 = "--same-permissions", a3 = "-xf", a4 = "-",
                a5 = "-C", a6 = into.string();
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), a6.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in);
    ::close(err[1]);
    if (rc != 0) {
        ::close(err[0]);
        out.spawn_error = backend::os_error(rc);
        return out;
    }
    const auto deadline = Clock::now() + kTarLimit;
    bool killed = false;
    char chunk[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        pollfd p{err[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, killed ? 100 : static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            if (killed) break;
            continue;
        }
        const ssize_t n = ::read(err[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const size_t room = kTarErrorKept - std::min(kTarErrorKept, out.stderr_text.size());
        out.stderr_text.append(chunk, std::min(room, static_cast<size_t>(n)));
    }
    ::close(err[0]);
    while (::waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {
    }
    return out;
}

std::string status_text(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

std::string trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The first `n` characters (Unicode scalars) of a valid UTF-8 text.
std::string first_chars(const std::string& s, size_t n) {
    size_t i = 0;
    for (size_t count = 0; i < s.size() && count < n; ++count) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    return s.substr(0, std::min(i, s.size()));
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Only folders, regular files and symbolic links below `root` (links not followed): an archive
// that made a device node, a FIFO or a socket is not installed.
bool only_plain_entries(const fs::path& root) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::file_type type = it->symlink_status(ec).type();
        if (ec) return false;
        if (type != fs::file_type::directory && type != fs::file_type::regular && type != fs::file_type::symlink)
            return false;
    }
    return !ec;
}

// Keeps a descriptor (and the flock on it) open until the process ends.
void keep_for_process(int fd) {
    static std::mutex mu;
    static std::vector<int> held;
    std::lock_guard lock(mu);
    held.push_back(fd);
}

// Takes flock `kind` (LOCK_EX, LOCK_SH) on `fd` without blocking, retrying every 20 ms for 5 s
// while another holder keeps it; none, or the message naming the holders. With `foreign`, a
// lock that another user's process holds is not waited for: `*foreign` is set and the message
// returned at once.
std::optional<std::string> take_lock(int fd, int kind, bool* foreign = nullptr) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        if (::flock(fd, kind | LOCK_NB) == 0) return std::nullopt;
        const int e = errno;
        if (e != EWOULDBLOCK && e != EINTR) return "Couldn't lock the engine folder: " + backend::os_error(e) + ".";
        const auto holders = leftover::lock_holders(fd);
        const bool others = std::any_of(holders.begin(), holders.end(), [](const leftover::LockHolder& h) {
            return h.uid && *h.uid != ::geteuid();
        });
        if ((foreign && others) || Clock::now() >= until) {
            if (foreign) *foreign = others;
            return "Another Ruxo instance is updating the engine (its lock is held by " +
                   leftover::holders_text(holders) + "). Open Ruxo again shortly.";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The staging folder, held before it is renamed into place; the descriptor, or the message.
std::variant<int, std::string> hold_staging(const fs::path& staging) {
    const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "Couldn't lock the engine folder: " + backend::os_error(errno) + ".";
    if (auto message = take_lock(fd, LOCK_SH)) {
        ::close(fd);
        return *message;
    }
    return fd;
}

std::optional<std::string> hex_digest(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, md, &len) != 1) return std::nullopt;
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

std::optional<std::string> text_sha256(std::string_view text) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::optional<std::string> out;
    if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, text.data(), text.size()) == 1)
        out = hex_digest(ctx);
    EVP_MD_CTX_free(ctx);
    return out;
}

// Sets the mode of everything unpacked (links aside) from the archive's own, tar having kept it
// whatever the umask: writable by its user alone, and without set-user-ID, set-group-ID and sticky
// bits.
void only_owner_writes(const fs::path& root) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 07777) != (st.st_mode & 0755))
            ::chmod(it->path().c_str(), st.st_mode & 0755);
    }
}

// Sets the mode of the folder at `path` to `mode` when it is the user's own (through a descriptor of
// the very folder, no link followed): what the umask left is never what decides. 0, or the
// system's error number.
int own_folder_mode(const fs::path& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    if (err == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) err = errno;
    ::close(fd);
    return err;
}

// Makes the missing folders of `path` one by one, each readable and writable by the user alone
// whatever the umask, and `path` itself (the engine folder, where the program keeps its lock) the
// user's alone when it is the user's own, as an earlier version or `mkdir -p` may have left it
// open: no other user can then open what the program locks in it.
std::optional<std::string> make_own_folders(const fs::path& path) {
    fs::path at;
    for (const auto& part : path) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) == 0) {
            if (const int e = own_folder_mode(at, 0700); e != 0)
                return "Couldn't create the engine folder: " + backend::os_error(e) + ".";
        } else if (errno != EEXIST) {
            return "Couldn't create the engine folder: " + backend::os_error(errno) + ".";
        }
    }
    if (const int e = own_folder_mode(path, 0700); e != 0)
        return "Couldn't create the engine folder: " + backend::os_error(e) + ".";
    return std::nullopt;
}

// Whether the installation in place may be used as it is.
bool matches(const fs::path& installation, const Expectation& expect) {
    if (expect.owner) {
        if (auto why = foreign_entry(installation, *expect.owner)) {
            backend::write_log(2, "[quarn-ko] installazione scartata: " + *why + "\n");
            return false;
        }
    }
    if (expect.tree) {
        const auto digest = tree_digest(installation);
        if (!digest || *digest != lower(*expect.tree)) {
            backend::write_log(2, "[quarn-ko] installazione scartata: i file di " + shown::name(installation.string()) +
                                      " non corrispondono al digest del programma\n");
            return false;
        }
        return true;
    }
    return expect.reuse;
}

// With the parent lock held: the installation is moved out of its name and removed; the next
// one is unpacked into a folder of its own.
std::optional<std::string> discard(const fs::path& installation) {
    const fs::path aside = installation.parent_path() / (installation.filename().string() + ".tmp-" +
                                                         std::to_string(::getpid()) + "-" +
                                                         std::to_string(next_stage.fetch_add(1)));
    if (const int e = userfile::rename_exclusive(installation.string(), aside.string()); e != 0 && e != ENOENT)
        return "Couldn't remove the engine installation in " + shown::name(installation.string()) + ": " +
               backend::os_error(e) + ". Delete that folder by hand and open Ruxo again.";
    remove_folder(aside);
    return std::nullopt;
}

}  // namespace

namespace {

// One entry's line of a tree digest: its kind, its path, and its content's digest or its target
// when it has one; the bytes as they are (a line digested, never shown).
std::string digest_line(char kind, const std::string& rel, const std::string& what) {
    std::string line(1, kind);
    line.append(1, ' ').append(rel);
    if (!what.empty()) line.append(1, ' ').append(what);
    line.push_back('\n');
    return line;
}

}  // namespace

std::optional<std::string> tree_digest(const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string rel = path.lexically_relative(root).generic_string();
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
        if (S_ISDIR(st.st_mode)) {
            lines.emplace_back(rel, digest_line('d', rel, {}));
        } else if (S_ISREG(st.st_mode)) {
            const auto sum = file_sha256(path);
            if (!sum) return std::nullopt;
            lines.emplace_back(rel, digest_line('f', rel, *sum));
        } else if (S_ISLNK(st.st_mode)) {
            const fs::path target = fs::read_symlink(path, ec);
            if (ec) return std::nullopt;
            lines.emplace_back(rel, digest_line('l', rel, target.string()));
        } else {
            return std::nullopt;
        }
    }
    if (ec) return std::nullopt;
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& [rel, line] : lines) text += line;
    return text_sha256(text);
}

std::optional<std::string> foreign_entry(const fs::path& root, uid_t user) {
    const auto check = [&](const fs::path& path) -> std::optional<std::string> {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return shown::name(path.string()) + " cannot be read";
        if (st.st_uid != user && st.st_uid != 0)
            return shown::name(path.string()) + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)))
            return shown::name(path.string()) + " can be changed by other users";
        return std::nullopt;
    };
    if (auto why = check(root)) return why;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (auto why = check(it->path())) return why;
    if (ec) return shown::name(root.string()) + " cannot be read";
    return std::nullopt;
}

bool is_digest_name(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

fs::path executable_in(const fs::path& installation) { return installation / "quarn-backend" / "quarn-backend"; }

bool is_complete(const fs::path& folder) {
    const fs::path inner = folder / "quarn-backend";
    if (!is_dir_nofollow(folder) || !is_dir_nofollow(inner) || !is_dir_nofollow(inner / "_internal")) return false;
    struct stat st;
    if (::lstat(executable_in(folder).c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_size > 0 && (st.st_mode & 0111) != 0;
}

std::optional<int32_t> temporary_pid(const fs::path& path) {
    const std::string name = path.filename().string();
    if (!valid_utf8(name)) return std::nullopt;
    const size_t at = name.rfind(".tmp-");
    if (at == std::string::npos) return std::nullopt;
    const std::string_view rest = std::string_view(name).substr(at + 5);
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    if (!parse_u64(rest.substr(dash + 1))) return std::nullopt;
    const auto pid = parse_i32(rest.substr(0, dash));
    if (!pid || *pid <= 0) return std::nullopt;
    return pid;
}

ParentLock::~ParentLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::variant<ParentLock, std::string> lock_parent(const fs::path& installation) {
    if (!installation.has_parent_path()) return std::string(kInvalidPath);
    const int dir = ::open(installation.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return "Couldn't open the engine folder: " + backend::os_error(errno) + ".";
    int fd = -1;
    VONTRA_HOUSE_EXCEPTION("the engine folder's lock, an empty file of the program's own that is never written",
                           fd = ::openat(dir, kLockName, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                                         0600);)
    const int open_err = errno;
    ::close(dir);
    if (fd < 0) return "Couldn't lock the engine folder: " + backend::os_error(open_err) + ".";
    ParentLock lock(fd);
    // The user's own file, which no one else may open (set so whatever the umask made it).
    struct stat st;
    if (::fstat(fd, &st) != 0) return "Couldn't lock the engine folder: " + backend::os_error(errno) + ".";
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return "Couldn't lock the engine folder: " + shown::name((installation.parent_path() / kLockName).string()) +
               " is not a file of yours.";
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
        return "Couldn't lock the engine folder: " + backend::os_error(errno) + ".";
    if (auto message = take_lock(fd, LOCK_EX)) return *message;
    return lock;
}

std::variant<Hold, std::string> hold_if_complete(const fs::path& installation) {
    const int fd = ::open(installation.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Hold::not_complete;
    bool foreign = false;
    if (auto message = take_lock(fd, LOCK_SH, &foreign)) {
        ::close(fd);
        if (foreign) return Hold::foreign;
        return *message;
    }
    // A cleanup that held the folder may have removed it, or another program replaced it.
    struct stat held, named;
    if (::fstat(fd, &held) != 0 || ::lstat(installation.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino || !is_complete(installation)) {
        ::close(fd);
        return Hold::not_complete;
    }
    keep_for_process(fd);
    return Hold::held;
}

std::optional<std::string> clear_unlocked(const fs::path& path) {
    if (const auto pid = temporary_pid(path)) {
        if (::kill(*pid, 0) == 0 || errno != ESRCH) return std::nullopt;
        return remove_folder(path);
    }
    if (is_complete(path)) return std::nullopt;
    return remove_folder(path);
}

std::optional<uint64_t> available_bytes(const fs::path& path) {
    fs::path at = path;
    struct stat st;
    while (::stat(at.c_str(), &st) != 0) {
        if (!at.has_relative_path() || at.parent_path() == at) return std::nullopt;
        at = at.parent_path();
    }
    struct statvfs vfs;
    if (::statvfs(at.c_str(), &vfs) != 0) return std::nullopt;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(vfs.f_bavail), static_cast<uint64_t>(vfs.f_frsize), &bytes))
        return std::nullopt;
    return bytes;
}

std::optional<std::string> check_free_space(uint64_t available, uint64_t needed) {
    if (available >= needed) return std::nullopt;
    const auto gb = [](uint64_t b) { return cnum::format("%.1f GB", static_cast<double>(b) / 1e9); };
    return "Not enough space to install Ruxo's engine: it needs at least " + gb(needed) + " free and you have " +
           gb(available) + ".";
}

std::optional<std::string> file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return std::nullopt;
    }
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
    }
    const bool ok = in.eof();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    if (!ok) return std::nullopt;
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

std::optional<std::string> digest_text(const fs::path& digest_file, std::string* why) {
    std::ifstream in(digest_file, std::ios::binary);
    if (!in) {
        if (why) *why = backend::os_error(errno);
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        if (why) *why = backend::os_error(errno);
        return std::nullopt;
    }
    if (!valid_utf8(text)) {
        if (why) *why = "non è testo UTF-8";
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> version_from_text(const std::optional<std::string>& text) {
    if (!text) return "unknown";
    std::string version = trim(*text);
    if (!is_digest_name(version)) return std::nullopt;
    return version;
}

Installed extract_backend(const fs::path& archive, const fs::path& installation, const Expectation& expect) {
    if (!installation.has_parent_path() || !installation.has_filename()) return std::string(kInvalidPath);
    const fs::path parent = installation.parent_path();
    std::error_code ec;
    if (auto message = make_own_folders(parent)) return *message;

    // Leftovers of interrupted attempts: an incomplete installation, staging folders whose
    // process is gone.
    {
        auto lock = lock_parent(installation);
        if (auto* message = std::get_if<std::string>(&lock)) return *message;
        if (auto message = clear_unlocked(installation)) return *message;
        const std::string prefix = installation.filename().string() + ".tmp-";
        fs::directory_iterator it(parent, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path entry = it->path();
            if (!entry.filename().string().starts_with(prefix) || !temporary_pid(entry)) continue;
            std::error_code type_ec;
            const auto status = it->symlink_status(type_ec);
            if (type_ec || !fs::is_directory(status)) continue;
            if (auto message = clear_unlocked(entry)) return *message;
        }
        if (ec) return "Couldn't read the engine folder: " + error_text(ec) + ".";
    }
    {
        auto held = hold_if_complete(installation);
        if (auto* message = std::get_if<std::string>(&held)) return *message;
        // An installation that another user's process holds (opened while its folders were open
        // to others) is that user's to keep: a fresh one takes its place.
        const Hold hold = std::get<Hold>(held);
        if (hold != Hold::not_complete) {
            if (hold == Hold::held && matches(installation, expect)) return executable_in(installation);
            auto lock = lock_parent(installation);
            if (auto* message = std::get_if<std::string>(&lock)) return *message;
            if (auto message = discard(installation)) return *message;
        }
    }

    std::error_code size_ec;
    const uint64_t size = fs::file_size(archive, size_ec);
    if (!size_ec) {
        const uint64_t needed = size > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max()
                                                                                 : size * 2;
        if (const auto available = available_bytes(installation))
            if (auto message = check_free_space(*available, needed)) return *message;
    }

    std::optional<Staging> staging;
    for (;;) {
        const fs::path candidate = parent / (installation.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                                             "-" + std::to_string(next_stage.fetch_add(1)));
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            staging.emplace(candidate);
            // The installation's own folder: the user's alone whatever the umask.
            if (const int e = own_folder_mode(candidate, 0700); e != 0)
                return "Couldn't create the engine's temporary folder: " + backend::os_error(e) + ".";
            break;
        }
        if (errno != EEXIST)
            return "Couldn't create the engine's temporary folder: " + backend::os_error(errno) + ".";
    }

    // The archive's digest is taken while tar unpacks it.
    std::optional<std::string> digest;
    std::thread hasher;
    if (expect.sha256) hasher = std::thread([&] { digest = file_sha256(archive); });
    const TarRun tar = run_tar(archive, staging->path());
    if (hasher.joinable()) hasher.join();
    if (!tar.spawn_error.empty()) return "Ruxo couldn't extract the engine: " + tar.spawn_error + ". Open Ruxo again.";
    if (!WIFEXITED(tar.status) || WEXITSTATUS(tar.status) != 0) {
        std::string details = first_chars(trim(backend::utf8_replace(tar.stderr_text)), 400);
        if (details.empty()) details = "no error details were reported";
        return "Ruxo couldn't extract the engine (tar " + status_text(tar.status) + "): " + details + ". Open Ruxo again.";
    }
    if (!is_complete(staging->path()) || !only_plain_entries(staging->path()))
        return std::string(kIncompleteArchive);
    if (expect.sha256 && (!digest || *digest != lower(*expect.sha256))) return std::string(kIncompleteArchive);
    only_owner_writes(staging->path());
    if (expect.tree) {
        const auto unpacked = tree_digest(staging->path());
        if (!unpacked || *unpacked != lower(*expect.tree)) return std::string(kIncompleteArchive);
    }

    auto lock = lock_parent(installation);
    if (auto* message = std::get_if<std::string>(&lock)) return *message;
    // Another program may have finished first: its installation is used (when it is as the
    // program ships it) and ours discarded.
    {
        auto held = hold_if_complete(installation);
        if (auto* message = std::get_if<std::string>(&held)) return *message;
        const Hold hold = std::get<Hold>(held);
        if (hold != Hold::not_complete) {
            if (hold == Hold::held && matches(installation, expect)) return executable_in(installation);
            if (auto message = discard(installation)) return *message;
        }
    }
    if (auto message = clear_unlocked(installation)) return *message;
    // Held before the rename, so the installation is never in place without its hold.
    auto hold = hold_staging(staging->path());
    if (auto* message = std::get_if<std::string>(&hold)) return *message;
    // Never over an installation another program put in place meanwhile.
    if (const int e = userfile::rename_exclusive(staging->path().string(), installation.string()); e != 0) {
        ::close(std::get<int>(hold));
        return "Couldn't install Ruxo's extracted engine: " + backend::os_error(e) + ". Open Ruxo again.";
    }
    keep_for_process(std::get<int>(hold));
    return executable_in(installation);
}

Installed resolve_backend_exe(const Layout& layout, std::string* version_out) {
    if (layout.resources.empty())
        return "Ruxo's installation is incomplete: the engine couldn't be found inside the app (" +
               layout.resources_error + "). Download the app again and retry.";
    const fs::path archive = layout.resources / "quarn-backend.tar";
    struct stat st;
    if (::stat(archive.c_str(), &st) != 0)
        return "Ruxo's installation is incomplete: the engine isn't in " + shown::name(archive.string()) +
               ". Download the app again and drag it to Applications before opening it.";
    std::string why;
    const auto text = digest_text(layout.resources / "quarn-backend.tar.sha256", &why);
    if (!text)
        backend::write_log(2, "[quarn-ko] quarn-backend.tar.sha256 non leggibile (" + why +
                                  "): installo la versione \"unknown\" senza verificare l'archivio\n");
    const std::optional<std::string> version = version_from_text(text);
    if (!layout.app_data)
        return "Couldn't find the app's data folder (" + layout.app_data_error +
               "). Open Ruxo from Applications, not from the disk image.";
    // The version is one folder name below "backend", never a path of its own.
    if (!version) return std::string(kInvalidPath);
    const fs::path installation = *layout.app_data / "backend" / *version;
    // Nothing is made or run below a folder that another user controls. The engine folder and the
    // installation are the program's own: it sets their modes (an installation left open to others
    // is discarded), and they are looked at again once they are in place.
    if (auto why = backend::unsafe_folder(*layout.app_data, layout.home, layout.user)) return Refusal{*why};
    Expectation expect;
    if (is_digest_name(*version)) expect.sha256 = *version;
    expect.owner = layout.user;
    const auto tree = digest_text(layout.resources / "quarn-backend.tree.sha256", &why);
    if (tree && is_digest_name(trim(*tree)))
        expect.tree = trim(*tree);
    else
        expect.reuse = false;
    Installed installed = extract_backend(archive, installation, expect);
    if (!std::holds_alternative<fs::path>(installed)) return installed;
    if (auto why_not = backend::unsafe_folder(installation, layout.home, layout.user)) return Refusal{*why_not};
    if (version_out) *version_out = *version;
    return installed;
}

}  // namespace backend_extraction
