// The files a render writes. Each goes into a new file beside its target, listed for an
// interrupt to remove, and takes the target's name only when it is complete; a file it replaces
// hands its mode, owner and group over, and one its user could not write is refused first. The
// temporary files a render that could not clean up left (a kill, a crash) are removed by the next
// render into the same output.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mixrun {

// Installs, for SIGTERM and for SIGINT and SIGHUP unless the process was started with them
// ignored (nohup, a script's background job), the handler that removes every listed temporary
// file and ends the process with status 1.
void remove_temporaries_on_interrupt();
// Lists `path` for the handler (at most 128 files are listed; a path holding a NUL never is).
void tmp_register(const std::string& path);
// Takes `path` off the list.
void tmp_unregister(const std::string& path);

// An output as a render finds it before writing: the file to create or replace, its folder
// (where the temporary file goes), and the regular file there now, if any.
struct Target {
    std::string path;
    std::string folder;
    std::optional<struct stat> existing;
};

// Looks at the output `out_path`. With `follow_links`, a symbolic link leads to the file it
// names, as an open would (also to one that does not exist yet); without, the name itself is
// the target, and only a regular file there counts as existing. Refuses, as "non riesco a
// scrivere {out}: {}" with the system's text, an output that an open for writing would refuse:
// one its user may not write (the effective ids), or a name the system cannot look up.
std::variant<Target, std::string> look_at_output(const std::string& out_path, bool follow_links);

// Gives the new file open at `fd` the mode of the file it replaces (its permission bits), and
// its owner and group where the process may set them (as root; otherwise the group alone where
// the user belongs to it). 0 or the system's error number of the mode change.
int take_over_attributes(int fd, const struct stat& replaced);

// The folder named in the failure to create a file in it: "cartella {}: {}" (the folder, the
// system's text).
std::string folder_error(const std::string& folder, int err);

// The temporary name under which process `pid` writes the file named `name` (try `n`, from
// 0): "<name>.<pid>.tmp", or "<name>.<pid>-<n>.tmp" after the first, the name cut at the start
// of a character where the whole would pass a file name's 255 bytes.
std::string temporary_name(std::string_view name, pid_t pid, unsigned n);
// The process whose temporary file of `name` the folder entry `entry` is, by the rule above;
// none when it is not one.
std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view name);

// The temporary name of the stem file named `file` ("<stem>.wav"): "<file>.tmp", or where
// that passes 255 bytes, the name cut at the start of a character, "~", eight hexadecimal
// digits of a hash of the whole name, and ".tmp".
std::string stem_temporary_name(std::string_view file);

}  // namespace mixrun
