// One way to write a user's file, for every command-line program of the project. What stands at
// an output path decides what happens to it:
// - nothing, or a regular file: the output is written into a new file beside it, under a
//   temporary name, and takes the path's name only when complete; a file it replaces hands over
//   its mode, owner and group, and the new file is flushed to the disk before it takes that
//   file's place; a link is followed to the file it names (also one that does not exist yet);
// - a device or a FIFO: written in place, never replaced or removed;
// - a folder, anything else, or a path that is another output of the same run: refused before
//   anything is written;
// - another user's link anywhere on the way, or their file, FIFO or device at the path, in a
//   sticky folder that everyone may write (/tmp), is refused whatever the system's settings;
// - the outputs of one run are published together: on a failure none of them is replaced and no
//   temporary file is left; a file of the user's that an output replaces (a live one, a progress
//   file, from its first text) waits beside it under a stash name until the whole set has its
//   names, so that a run killed at any step leaves the user's files for a later run to put back
//   (over that run's own files only) or, once the set was published, to remove;
// - a folder of the program's own is made fresh for the run, removed when the run ends, and by
//   the next run when its process is gone; never an existing one of that name.
// A file-size limit makes a write fail ("File too large") instead of ending the process in
// silence, and every failed write, to a file or to standard output, is the caller's to report
// with the place it was written to.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace userfile {

// ---------------------------------------------------------------------------------------------
// The process.

// Sets up a process that writes: SIGXFSZ ignored, so that a file-size limit (ulimit -f) fails
// the write with EFBIG; with `broken_pipe_fails`, SIGPIPE ignored too, so that a reader leaving
// a pipe fails the write with EPIPE instead of ending the process before it cleans up; and each
// of the descriptors 0, 1 and 2 that is closed taken by a placeholder on which every read and
// write fails (EBADF), so that no file the program opens becomes its standard output.
void prepare_process(bool broken_pipe_fails);
// The last part of it alone, for a program that sets its signals itself.
void reserve_standard_descriptors();

// Writes all of `bytes` to `fd`, taking interrupted and short writes up again: 0, the system's
// error number, or EIO when a write accepts nothing.
int write_all(int fd, std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// What stands at a path.

enum class Kind {
    absent,   // nothing (the folder exists)
    regular,  // a regular file
    stream,   // a character or block device, or a FIFO: written in place
    folder,   // a folder
    other,    // a socket, or anything else no program writes into
};

struct Target {
    std::string path;    // as given
    std::string file;    // links followed (a relative link from its own folder): the entry written
    std::string folder;  // the folder of `file`, "." when it names none
    std::string name;    // the last component of `file`
    Kind kind = Kind::absent;
    struct stat st{};    // what stands at `file`, when something does
    struct stat at{};    // the folder of `file`
    // Whether `o` leads to the same entry: the same file (device and inode), or the same name
    // in the same folder.
    bool same_place(const Target& o) const;
    // Whether this one's name is a temporary name of `o`'s in the same folder, or the reverse.
    bool temporary_of(const Target& o) const;
};

// A folder on an output's way that another user controls: one that belongs to another user than
// the caller and root, or one that others may write to (everyone, or a group with a member
// besides the caller) without the sticky bit; a sticky folder that everyone shares, as /tmp, is
// no such folder whoever owns it. Such a user could put a link in place of what follows it, or
// swap the folder itself.
struct ForeignFolder {
    uid_t owner = 0;
    bool owned = true;  // it belongs to `owner`, another user; else others may write to it:
    std::string group;  // the group that may ("" when everyone may)
};

// Whether the folder `st` is out of the hands of `user` (and root), and how; none when it is in
// them. Sticky folders that everyone may write to, as /tmp, are in them: their entries are each
// their owner's or the folder owner's (and `follow_links` and `look` keep another user's out of
// the way).
std::optional<ForeignFolder> foreign_folder(const struct stat& st, uid_t user);

// What a foreign folder is, in English: "belongs to another user, nobody (uid 65534)", "can be
// changed by other users (everyone may write to it)", "... (the group staff may write to it)".
std::string foreign_folder_text(const ForeignFolder& f);

// Why a path cannot be written. `path` is the entry the reason is about: the output itself, or
// its folder for a folder that is missing, is not one, or takes no new file.
struct Failure {
    enum class What {
        system,     // err: the system's error number about `path`
        folder,     // the output is a folder
        not_a_file, // the output is a socket or the like
        same,       // the output is `other`, another output of the run (or its temporary file)
        dangling,   // `path` is a symbolic link to `other`, a folder that does not exist
        foreign,    // `path` is a folder on the way that another user controls (`foreign`); err EACCES
    };
    What what = What::system;
    int err = 0;
    std::string output{};  // the output (or the folder to make) it concerns, as given
    std::string path{};
    std::string other{};
    bool about_folder = false;  // `path` is the folder of the output, not the output
    ForeignFolder foreign{};
};

// The entry `path` leads to, each part of the way followed as an open follows it (a relative link
// from the folder that holds it), also where the last part is a link to an entry that does not
// exist yet: the path with no link left among the parts that exist, or the system's error number.
// The kernel's rule for shared folders is kept whatever the system's settings: another user's
// link in a sticky folder that everyone may write (/tmp), wherever it stands on the way, is
// refused (EACCES), unless it is the folder owner's. So is every folder on the way that another
// user controls (`foreign_folder`, for the effective user): each folder walked through, links'
// targets' among them, the folder a relative path starts from and those above it, and the last
// part when it is a folder; `foreign`, when given, is then that folder's Failure.
std::variant<std::string, int> follow_links(const std::string& path, Failure* foreign = nullptr);

// Looks at the output `path`: what stands there, links followed. Fails when the path holds a
// NUL, a link cannot be followed (ELOOP, ENAMETOOLONG, another user's link on the way in a
// shared folder: EACCES), the folder is missing or is not a folder, a regular file there is one
// the caller may not write (the effective ids), or a file, FIFO or device there is another
// user's in a shared folder (EACCES), as the kernel's protected_fifos and protected_regular rule.
std::variant<Target, Failure> look(const std::string& path);

// The folder for temporary files: the first of $TMPDIR, $TMP, $TEMP and $TEMPDIR that is set
// and not empty, else /tmp. Fails, with `other` the variable that names it (empty for /tmp), when
// that is not a folder (a missing one among them).
std::variant<std::string, Failure> temporary_folder();

// ---------------------------------------------------------------------------------------------
// Names.

// Renames `from` to `to` unless something stands at `to`: 0, or the system's error number (EEXIST
// when `to` is taken). Where the file system cannot rename exclusively (exFAT, CIFS, NFS), `to` is
// first made exclusively as an empty placeholder (a folder for a folder) and `from` renamed over
// it; the placeholder goes again when that rename fails.
int rename_exclusive(const std::string& from, const std::string& to);

// For tests: the calls through which the library names files, replaced to imitate a file system
// that lacks some (renameat2 with RENAME_EXCHANGE or RENAME_NOREPLACE failing with EINVAL, link
// with EPERM, as on exFAT, CIFS or NFS) or on which a rename fails, the one that flushes a file
// before it replaces the user's, and the steps of a publication after the names are taken (a
// test may end the process at any of them). A null member is the system's call; set before the calls
// run, never while they run.
struct NameCalls {
    int (*renameat2)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) = nullptr;
    int (*link)(const char* from, const char* to) = nullptr;
    int (*rename)(const char* from, const char* to) = nullptr;
    int (*fsync)(int fd) = nullptr;
    int (*unlink)(const char* path) = nullptr;        // a stash or a set's mark removed once published
    ssize_t (*pwrite)(int fd, const void* bytes, size_t n, off_t at) = nullptr;  // a set's mark turned published
};
void set_name_calls_for_tests(const NameCalls& calls);

// ---------------------------------------------------------------------------------------------
// Temporary names.

// The temporary name under which process `pid` writes the entry named `name` (try `n`, from 0):
// "<name>.<pid>.tmp", or "<name>.<pid>-<n>.tmp" after the first, the name cut at the start of a
// character where the whole would pass a file name's 255 bytes.
std::string temporary_name(std::string_view name, pid_t pid, unsigned n);
// The process whose temporary name of `name` the folder entry `entry` is; none when it is not one.
std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view name);

// The mark of a file a run put at an output's path: twelve hexadecimal digits drawn from its
// device, inode, size and modification time, which only that file, unchanged since, carries.
std::string file_mark(const struct stat& st);

// The user's file kept beside an output while a run replaces it, until the run's outputs are
// published: "<name>.<pid>-<set>-<marks>.earlier", `set` the number of the process's set of
// outputs and `marks` the marks of the files of that run that may stand at the path meanwhile
// (one, or two joined by "-" while a live output takes its next text), cut as a temporary name
// is. Never swept as a temporary file: put back by a later run over its own run's file only.
struct Stash {
    pid_t pid = 0;
    uint64_t set = 0;
    std::vector<std::string> marks;
};
std::string stash_name(std::string_view name, const Stash& stash);
// The stash of `name` that the folder entry `entry` is; none when it is not one.
std::optional<Stash> stash_of(std::string_view entry, std::string_view name);
// The process and set of a folder entry that is a stash of any name ("<...>.<pid>-<set>-<marks>.earlier").
std::optional<std::pair<pid_t, uint64_t>> stash_set(std::string_view entry);

// The mark of a set of outputs in a folder where it keeps a stash: ".quarn-set-<pid>-<set>". The
// set's first one says "-" while its outputs take their names and "+" once they all have (the set
// is published: its stashes are then earlier files to remove, never to put back); one in another
// folder names the first.
std::string set_marker_name(pid_t pid, uint64_t set);
std::optional<std::pair<pid_t, uint64_t>> set_marker_owner(std::string_view entry);

// What a later run does with the stashes that gone processes left beside the output `t` (a run
// killed while it replaced the user's file): those of a set that was published are removed; any
// other goes back over the path, once what stands there is provably that run's own file (it
// carries one of the stash's marks), or nothing stands there; two names of one file lose the
// stash's. A stash whose path holds another file since (the user's, another program's) stays
// where it is, and is listed in `kept`. A stash that someone holds, or that another user planted
// in a shared folder, is left alone. Marks of sets with no stash left in the folder go.
struct PutBack {
    bool put_back = false;
    std::vector<std::string> kept;  // the stashes that stay beside the path
};
PutBack put_back_stash(const Target& t);

// ---------------------------------------------------------------------------------------------
// What an interrupt undoes.

// Installs, for SIGTERM, and for SIGINT and SIGHUP unless the process started with them ignored
// (nohup), the handler that undoes what the outputs and folders of this process listed (a
// replaced file's earlier content renamed back, temporary files removed, own folders removed
// with what they hold, folders made for outputs removed, the last made first), writes `said` on
// standard error with "{}" replaced by the signal's name ("SIGTERM"; nothing when empty) and
// ends the process with `status`. A publication under way ends first, and is then given back.
void undo_and_exit_on_interrupt(int status, std::string_view said = {});

// For tests: the moments of a publication and of an interrupt at which the hook set here (null:
// none) is called, so that a test can hold a thread there. It may run in the signal handler, and
// may then do only what a handler may.
enum class Moment {
    publishing,       // a publication (or a live output's replacement) has begun
    interrupt_waits,  // an interrupt found a publication under way and leaves itself to its end
    waits_for_exit,   // a thread found an undo under way and waits for it to end the process
    undone,           // the undo is done: the process ends next
};
void set_moment_hook_for_tests(void (*hook)(Moment));

// ---------------------------------------------------------------------------------------------
// The outputs of one run.

// The files one run writes, planned before anything is written and published together. A
// destroyed set that was not published leaves what it found: its temporary files are removed,
// a file a live output replaced gets its earlier content back, and the folders it made are
// removed again.
class Outputs {
public:
    // `spare` names entries that a sweep of a gone process's temporary files must leave (the
    // run's inputs, whatever their names).
    explicit Outputs(std::function<bool(const std::string& path)> spare = {});
    ~Outputs();
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;

    // Makes the folder `dir` with its missing parents (mode 0777 before the file-creation mask);
    // those made are removed again unless the set is published. A folder there already (links
    // followed) is used as it is; a dangling link, a file or anything else there is refused.
    std::optional<Failure> make_folder(const std::string& dir);

    // Plans an output at `path`: refuses a folder, anything that is neither a file nor a
    // device nor a FIFO, a file the caller may not write, and the place of an earlier output
    // of the set (or its temporary name). A `live` output is rewritten whole while the run goes
    // (a progress file): each update takes its name at once, and a file it replaced comes back
    // when the run fails. Nothing is written. The output's index.
    std::variant<size_t, Failure> plan(const std::string& path, bool live = false);
    const Target& target(size_t i) const;

    // Opens every planned output that is not live: a temporary file beside its target (made
    // exclusively, held, listed for an interrupt; what a gone process left under a temporary
    // name of the target removed first) with the mode, owner and group of the file it
    // replaces; a device or FIFO in place. On a failure, those opened are removed again.
    std::optional<Failure> open();
    // The descriptor an output is written through (not for live outputs).
    int fd(size_t i) const;

    // Rewrites the live output `i` with `text` (a device or FIFO gets the text and a newline):
    // 0 or the system's error number.
    int update(size_t i, std::string_view text);

    // Publishes every output at once: each temporary file takes its target's name, and a live
    // output its last text `final_text`. On a failure every output is left as it was before the
    // run. Closes the descriptors; the caller has written and flushed everything.
    std::optional<Failure> publish(const std::vector<std::pair<size_t, std::string>>& final_texts = {});

    // The stashes of killed runs that `plan` found beside an output and left there, the output's
    // path holding another file since: each output as given, and the stash's path.
    const std::vector<std::pair<std::string, std::string>>& stashes_kept() const { return kept_; }

private:
    struct Entry;
    struct Marker;
    std::optional<Failure> open_one(Entry& e);
    int stash_and_take(Entry& e, const std::string& tmp, const std::string& mark);
    int rewrite_live(Entry& e, const std::string& tmp, const std::string& mark);
    int marker_for(const Target& t);
    int commit();
    void drop_markers();
    void abandon();
    std::function<bool(const std::string&)> spare_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<std::string> made_;  // folders made, the outermost first
    std::vector<std::pair<std::string, std::string>> kept_;
    std::vector<std::unique_ptr<Marker>> markers_;  // the set's mark in each folder where it keeps a stash
    uint64_t set_;
    bool published_ = false;
};

// ---------------------------------------------------------------------------------------------
// A folder of the program's own.

// A fresh folder "<prefix><pid>-<n>" in `parent`, made exclusively (a name already taken is
// passed over, never reused) for this user alone whatever the umask (mode 0700), held while it lives and listed for an interrupt; folders of that
// form whose process is gone and that nobody holds are removed first. Removed with everything in
// it when destroyed, unless kept.
class OwnFolder {
public:
    // `counter` numbers the folders (a process-wide one when null).
    static std::variant<std::unique_ptr<OwnFolder>, Failure> make(const std::string& parent, std::string_view prefix,
                                                                  std::atomic<uint64_t>* counter = nullptr);
    ~OwnFolder();
    OwnFolder(const OwnFolder&) = delete;
    OwnFolder& operator=(const OwnFolder&) = delete;

    const std::string& path() const { return path_; }
    // Keeps the folder: renamed to "<prefix><pid>" (or "<prefix><pid>.<n>", n up to 99, when that
    // is taken), a name no later run removes. The path it now has; or a failure (`path` the
    // folder, `other` the last name tried), the folder then not kept: removed when destroyed.
    std::variant<std::string, Failure> keep();

private:
    OwnFolder(std::string path, std::string parent, std::string prefix, int fd);
    std::string path_, parent_, prefix_;
    int fd_;
    bool kept_ = false;
};

// The process id of an own folder's name "<prefix><pid>-<n>"; none for any other name.
std::optional<pid_t> own_folder_owner(std::string_view name, std::string_view prefix);

}  // namespace userfile
