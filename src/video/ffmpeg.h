// The ffmpeg and ffprobe children of the demux source: where the programs are found, the
// child-process pipe with its cancellable, time-limited reads, the file identity, the
// process-wide probe cache with the learnt keyframe grid per file, and the remux command.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/media_path.h"
#include "video/types.h"

namespace video {

using StopFlag = std::shared_ptr<std::atomic<bool>>;
// Answers true when the work is to be abandoned.
using CancelCheck = std::function<bool()>;

inline bool never_cancel() { return false; }

// An I/O failure of a pipe or of the stream parser.
struct IoError {
    enum class Kind : uint8_t { Other, TimedOut, InvalidData, Interrupted, Os };
    Kind kind = Kind::Other;
    std::string text;
    int os_error = 0;
};

template <class T>
using IoResult = Result<T, IoError>;

// Something that reads bytes like read(2) does, under a cancel check: a count, 0 at the end.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    virtual IoResult<size_t> read_cancelled(uint8_t* buffer, size_t length, const CancelCheck& cancel) = 0;
};

// Sets the process-wide program folder once; later calls change nothing. Answers whether
// this call set it.
bool set_bin_dir(std::filesystem::path folder);
// The full path of "ffmpeg" or "ffprobe": QUARN_BIN_DIR (even when empty), else the folder
// set once, else an error; the program must be a regular file there (no PATH search).
Result<std::filesystem::path, DecodeError> executable(std::string_view name);

struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;
};

// The time limits of one read and of the wait for a child's end (15 s each; tests shorten).
void set_pipe_time_limits(std::chrono::milliseconds read, std::chrono::milliseconds finish);

// One running child: stdin from /dev/null, stdout on a non-blocking pipe read in 256 KiB
// chunks, stderr drained by its own thread that keeps the first 64 KiB. Dropping the pipe
// kills and reaps the child.
class Pipe final : public ByteReader {
public:
    static IoResult<std::unique_ptr<Pipe>> spawn(const Command& command, StopFlag stop);
    ~Pipe() override;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    IoResult<size_t> read_cancelled(uint8_t* buffer, size_t length, const CancelCheck& cancel) override;
    engine::Result<void, IoError> finish_cancelled(const CancelCheck& cancel);
    void terminate();
    pid_t pid() const { return pid_; }

private:
    Pipe() = default;
    IoError cancelled();

    pid_t pid_ = -1;
    StopFlag stop_;
    std::vector<uint8_t> read_buffer_;
    std::optional<std::thread> stderr_collector_;
    std::shared_ptr<std::string> stderr_kept_;
    size_t read_pos_ = 0;
    size_t filled_ = 0;
    int stdout_fd_ = -1;
    bool exited_ = false;
};

// The text of a child's failure about the file at `path` (its error output among it), with that
// file named as messages name it: the argument the child was handed for it (the guarded form,
// "file:-i.mp4") replaced by shown::name(path) wherever the text holds it.
std::string naming_file(std::string text, const std::string& path);

struct FileTime {
    int64_t sec = 0;
    int64_t nsec = 0;
    bool operator==(const FileTime&) const = default;
};

struct FileKey {
    std::string path;
    std::optional<FileTime> modified;
    uint64_t size = 0;

    static Result<FileKey, DecodeError> read(const std::string& path);
    bool operator==(const FileKey& o) const;
};

struct FileKeyHash {
    size_t operator()(const FileKey& k) const;
};

struct ProbeFacts {
    std::optional<double> start_time;
    std::optional<std::string> format_name;
    Transform transform;
    double duration_s = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    float nominal_fps = 0;
    uint8_t stream_type = 0;
};

struct KeyframeGrid {
    std::optional<int64_t> first_keyframe;
    std::optional<int64_t> last_keyframe;
    std::optional<int64_t> keyframe_interval;
    bool irregular = false;
    uint8_t misses = 0;

    void observe(std::optional<int64_t> predicted, int64_t pts, bool random_access,
                 int64_t tolerance, std::optional<int64_t> previous_keyframe);
    std::optional<int64_t> predict(double seconds) const;
};

// ffprobe's JSON for the first video stream, read into facts.
Result<ProbeFacts, DecodeError> parse(std::string_view json);
// The facts of a file, from the cache or from one ffprobe run.
Result<ProbeFacts, DecodeError> probe_cached(const FileKey& key, const std::string& path,
                                             const StopFlag& stop, const CancelCheck& cancel);
// Runs `op` on the key's grid under the cache lock; false when the cache has no entry.
bool with_grid(const FileKey& key, const std::function<void(KeyframeGrid&)>& op);
// Tests: empties the probe cache; its size.
void clear_facts();
size_t facts_size();

using media::safe_media_argument;

Result<Command, DecodeError> demux_command_for(const std::string& path, uint8_t stream_type,
                                               bool skip_stream_probe, double start_s);

}  // namespace video
