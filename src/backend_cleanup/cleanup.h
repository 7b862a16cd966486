// Removing the installations of other backend versions, on a background thread, through folder
// descriptors only: nothing is followed out of the "backend" folder, a folder swapped while it
// is emptied is left alone, and nothing happens unless the installation in use is complete.
//
// A program keeps a shared lock on the installation it runs from (taken by the extraction before
// the installation counts as complete); the cleanup removes an old installation only while it
// holds that very folder's exclusive lock, so a version still in use by a running program is
// skipped, and so is a folder put in its place after the lock was taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace backend_cleanup {

// A system error (its number and text), or the cleanup's own "directory cambiata ..." text.
struct Error {
    int code = 0;  // 0 for the cleanup's own errors
    std::string text;
};

struct Counts {
    uint64_t removed = 0;
    uint64_t skipped = 0;
    bool operator==(const Counts&) const = default;
};

// The folder's entry names without "." and "..", read through a descriptor of its own.
std::variant<std::vector<std::string>, Error> entry_names(int dirfd);

// Removes the folder `name` below `dirfd` with everything in it, links unlinked and never
// followed; the folder itself only if it is still the one that was emptied.
std::optional<Error> remove_tree_at(int dirfd, const std::string& name);

// Removes every other installation named by 64 hexadecimal characters once the installation of
// `version` is known to be complete; the counts, or the error that stopped it.
std::variant<Counts, Error> cleanup(const std::filesystem::path& app_data, const std::string& version);

// Runs `cleanup` on the thread "backend-cleanup" at background priority, never joined; its
// outcome is one log line on standard error (none when there was nothing to do).
void start(std::filesystem::path app_data, std::string version);

// The outcome line of one cleanup run ("" when there is nothing to say).
std::string outcome_line(const std::variant<Counts, Error>& outcome);

// Tests: called by `cleanup` with an old installation's name once it holds that folder's
// exclusive lock, before anything is removed; nullptr for none.
void set_after_lock_for_tests(void (*fn)(const std::string& name));

}  // namespace backend_cleanup
