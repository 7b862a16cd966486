// Exclusive publication of a finished product and the harness both command modes share:
// status lines on standard output, the cancel flag set by SIGTERM, SIGINT and SIGHUP, the
// staging folder beside the target (with the removal of folders their process left behind)
// and the publication that never replaces an existing file.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmdline/cmdline.h"
#include "engine/json/reader.h"

namespace video::publish {

// Success (empty) or an error text.
using Outcome = std::optional<std::string>;
// Called by a job after each finished unit: (done counted from 1, total).
using Progress = std::function<void(uint64_t, uint64_t)>;

// "<strerror(err)> (os error <err>)".
std::string os_error_text(int err);

// The texts and state that make one command mode.
struct Mode {
    std::string_view missing_path;      // "Expected a render plan JSON path after --quarn-render"
    std::string_view open_failure;      // "Cannot read render plan" (the path follows)
    std::string_view parse_failure;     // "Invalid render plan JSON"
    std::string_view progress_failure;  // "Cannot write render progress"
    std::string_view cancel;            // "Render cancelled"
    std::string_view staging_prefix;    // ".quarn-render-"
    std::string_view staging_failure;   // "Cannot create render staging directory"
    std::atomic<bool>* flag;            // the mode's cancel flag
    std::atomic<uint64_t>* counter;     // numbers the staging folders
    void (*term_handler)(int);          // stores to `flag` only; installed for SIGTERM, SIGINT, SIGHUP
    uint64_t max_document_bytes;        // a longer document is refused before it is read
};

// Parses the document text into the caller's record: empty, or the reader's message.
using Parse = std::function<Outcome(std::string_view text)>;
// A Parse that reads the document with `read` (which throws engine::json::Error) into `doc`.
template <class Doc, class Read>
Parse json_document(Doc& doc, Read read) {
    return [&doc, read](std::string_view text) -> Outcome {
        try {
            doc = read(text);
        } catch (const engine::json::Error& e) {
            return e.message(text);
        }
        return std::nullopt;
    };
}

// Runs the job on the parsed document.
using Job = std::function<Outcome(const Progress&, std::atomic<bool>&)>;

// The mode's entry: clears the flag, installs the handler for SIGTERM, SIGINT and SIGHUP (the
// last two not when the caller ignores them, as nohup does), reads and parses the document at
// `path` (only a regular file of at most `max_document_bytes`; a signal while the read waits
// cancels it), runs the job, writes the final status line to `out` and returns the exit code
// (0, 1, or 130 for a cancellation by the flag). A status line `out` does not take goes to
// standard error; the last one of a published product changes no status. An exception from the
// parse or the job (memory exhausted among them) ends the run with its error line and 1, never
// the process.
int run_mode(cmdline::Output& out, const std::string& path, const Mode& mode, const Parse& parse, const Job& job);

// One status line: the compact JSON object `json` and "\n", written whole through `out`. Empty,
// or the failure (the first one `out` met).
Outcome write_line(cmdline::Output& out, std::string_view json);

// userfile::write_all with its error as text: empty, or the system error's text (EIO for a write
// that accepts nothing).
Outcome write_all(int fd, std::string_view bytes);

// Checks that `target` does not exist, removes the mode's staging folders beside it whose
// process is gone, makes the staging folder, hands the path of `product` inside it to `job`,
// then (after a last look at the flag) publishes it at `target`. The staging folder and
// whatever is left in it are removed on every outcome; while the job runs it is held (a shared
// flock), so that no other process takes it for abandoned.
Outcome stage_and_publish(const std::string& target, std::string_view product, const Mode& mode,
                          const std::function<Outcome(const std::string& product_path)>& job);

// What `read_file` accepts and when it gives up.
struct ReadLimits {
    bool regular_only = false;  // anything else is refused before a byte is read
    uint64_t max_bytes = UINT64_MAX;  // a longer file fails with EFBIG
    const std::atomic<bool>* cancel = nullptr;  // set: an interrupted open or read gives up (EINTR)
};

// Appends the whole file at `path` to `text`: 0, or the system error number (EISDIR for a
// folder and EINVAL for any other file that is not regular, when only regular files are asked).
int read_file_errno(const std::string& path, std::string& text, const ReadLimits& limits = {});
// The same with the error as "<description> (os error <n>)": empty, or that text.
Outcome read_file(const std::string& path, std::string& text, const ReadLimits& limits = {});

// `path` is an existing regular file, links followed.
bool is_regular_file(const std::string& path);

}  // namespace video::publish
