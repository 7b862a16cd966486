// Installing the bundled backend: the archive among the program's resources is unpacked into a
// staging folder beside its installation ("backend/<version>") and renamed into place under an
// exclusive lock on the "backend" folder, so that two programs starting at once, an interrupted
// earlier start or a full disk never leave a half-unpacked backend that looks usable.
//
// Every failure is a message for the user (the caller shows it in the fatal dialog and exits 1).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace backend_extraction {

namespace fs = std::filesystem;

// The backend executable's path, or the message for the user.
// A folder on the installation's way that the program refuses to run its backend from: the text
// names the folder and why, and the page shows it as the window's reason.
struct Refusal {
    std::string message;
};

using Installed = std::variant<fs::path, std::string, Refusal>;

// "quarn-backend/quarn-backend" and the run-time folder inside an installation.
fs::path executable_in(const fs::path& installation);

// Without following links: the installation, its "quarn-backend" and "_internal" folders are
// directories and the executable a regular, non-empty file with an execute bit.
bool is_complete(const fs::path& folder);

// The pid of a staging name "<anything>.tmp-<pid>-<counter>": the counter an unsigned 64-bit
// number, the pid a signed 32-bit number above zero (each with an optional sign); else none.
std::optional<int32_t> temporary_pid(const fs::path& path);

// The exclusive lock on an installation's parent folder ("backend"), released on destruction.
class ParentLock {
public:
    explicit ParentLock(int fd) : fd_(fd) {}
    ParentLock(ParentLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ParentLock& operator=(ParentLock&&) = delete;
    ~ParentLock();

private:
    int fd_;
};

// Takes flock(LOCK_EX) without blocking on the lock file ".lock" in the installation's parent
// folder ("backend", which the program keeps the user's alone): a regular file of the user's own,
// made and kept at mode 0600 whatever the umask, so that no other user can open it. Retries every
// 20 ms for 5 s while another holder has it ("Another Ruxo instance ... (its lock is held by
// process 1234 (alice))").
std::variant<ParentLock, std::string> lock_parent(const fs::path& installation);

// With the parent lock held: a staging folder is removed once its process is gone (a signal-0
// probe answering ESRCH); any other path when it is not complete. None, or the message.
std::optional<std::string> clear_unlocked(const fs::path& path);

// Bytes available to unprivileged users on the file system of the path's first existing
// ancestor; none when that cannot be told.
std::optional<uint64_t> available_bytes(const fs::path& path);

// None when there is room, else "Not enough space to install Ruxo's engine: it needs at least
// <needed> free and you have <available>." (amounts as "2.0 GB").
std::optional<std::string> check_free_space(uint64_t available, uint64_t needed);

// What one extraction expects of its archive beyond unpacking: the archive's SHA-256 when the
// version names one (64 hexadecimal characters); a mismatch counts as an incomplete archive.
// With `tree`, the digest of the unpacked files (`tree_digest`) the program ships: an
// installation in place is used only when its files give that digest, and is otherwise
// discarded and unpacked afresh into a new folder; an archive that unpacks to other files counts
// as incomplete. Without it and with `reuse` false, an installation in place is never used. With
// `owner`, an installation in place is used only when each of its entries belongs to that user
// or root and none can be written by others.
struct Expectation {
    std::optional<std::string> sha256;
    std::optional<std::string> tree;
    bool reuse = true;
    std::optional<uid_t> owner;
};

// The digest of the files below `root` (not `root` itself), links not followed: the SHA-256 of
// one line per entry in byte order of their paths relative to `root` ("d <path>" for a folder,
// "f <path> <SHA-256 of its bytes>" for a regular file, "l <path> <target>" for a link, each
// ended by a line feed). None when the tree holds anything else or cannot be read.
std::optional<std::string> tree_digest(const fs::path& root);

// An entry below `root` (or `root` itself) that another user than `user` and root owns, or that
// others than its owner may write (links aside, whose mode means nothing), as the text the user
// reads; none when there is none.
std::optional<std::string> foreign_entry(const fs::path& root, uid_t user);

// A name made of exactly 64 hexadecimal characters (either case): a version named by its digest.
bool is_digest_name(std::string_view name);

// The stage counter shared by every extraction of this process.
extern std::atomic<uint64_t> next_stage;

// Makes sure the installation holds a complete copy of the archive and returns its executable.
// The installation it returns is held (`hold_if_complete`) before it counts as complete: a
// fresh one from the moment it is renamed into place. tar runs without keeping the archive's
// owners or special permission bits and reads only a plain (uncompressed) tar; an archive
// holding anything but folders, regular files and symbolic links (a device node, a FIFO) is
// refused as incomplete.
Installed extract_backend(const fs::path& archive, const fs::path& installation, const Expectation& expect = {});

// Holds the installation for the life of the process when it is complete: a shared flock on its
// folder, which the cleanup of another program (removing only what it can lock exclusively)
// respects. While such a cleanup of the user's own holds the folder, waits for it as for the
// parent lock (every 20 ms, 5 s at most: "Another Ruxo instance ..."); a lock another user's
// process holds is not waited for (`foreign`: the installation is then discarded and unpacked
// afresh). `held` when the folder held is still the one at that path and complete;
// `not_complete` when it is not (then nothing is held); the message when it cannot be held.
enum class Hold { held, not_complete, foreign };
std::variant<Hold, std::string> hold_if_complete(const fs::path& installation);

// The lower-case hexadecimal SHA-256 of a file's bytes, or none when it cannot be read.
std::optional<std::string> file_sha256(const fs::path& path);

// The text of the digest file beside the archive; none when it cannot be read as UTF-8 text,
// with the reason in `why`.
std::optional<std::string> digest_text(const fs::path& digest_file, std::string* why = nullptr);

// The installation's folder name that a digest text names: the text trimmed of surrounding
// whitespace when that is a digest name, "unknown" when there is no text. Any other text (a
// path, "..", a name of another form) names no installation: none.
std::optional<std::string> version_from_text(const std::optional<std::string>& text);

// Where the program finds its archive and keeps its installations.
struct Layout {
    // The user the installation must belong to (with root), and the home the folder rule stops
    // at (none: it goes up to "/"). Every start checks the installation's folders (`unsafe_folder`)
    // and its files.
    uid_t user = 0;
    std::optional<fs::path> home;
    fs::path resources;  // the folder holding "quarn-backend.tar" and "quarn-backend.tar.sha256"
    std::string resources_error;  // why there is none (resources empty)
    std::optional<fs::path> app_data;  // none when the data folder cannot be found
    std::string app_data_error;         // why it cannot
};

// The whole installation step of the program's start: the archive's metadata, the version, the
// installation "<app data>/backend/<version>", the folder rule before and after the extraction
// (a refusal comes back as `Refusal`), the extraction, checked against the digest of the files
// the program ships ("quarn-backend.tree.sha256"; without it no installation in place is reused). The executable, or the message
// ("Invalid engine installation path." for a digest text that names no installation; a digest
// file that cannot be read is said in the log, since the archive then goes unchecked).
// On success `version` is set, for the cleanup of other versions.
Installed resolve_backend_exe(const Layout& layout, std::string* version = nullptr);

}  // namespace backend_extraction
