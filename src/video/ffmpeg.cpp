/*
 * Runs ffprobe and ffmpeg as child processes, and caches what ffprobe says about a file together
 * with what has been learned about its keyframe spacing. A probe goes from a file key to
 * probe_cached, which on a miss finds the program, spawns it through Pipe, reads stdout to the
 * end, waits for the exit status and only then parses the JSON. Reading before finishing matters,
 * because a child blocked on a full pipe would never exit. Facts and grids share one mutex-guarded
 * table, while program folder and time limits are process-wide atomics. Stop flags and cancel
 * checks are polled at short intervals, and a cancelled pipe has its child killed and reaped.
 */
#include "video/ffmpeg.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "cnum/cnum.h"
#include "shown/shown.h"

// Passed to posix_spawn, so children inherit this process's environment.
extern char** environ;

namespace video {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- program folder ----

namespace {
// Holds null until set_bin_dir succeeds, and never changes after that.
std::atomic<const fs::path*> g_bin_dir{nullptr};
// Both limits are loaded when a read or finish begins, so a change applies to later calls, not to
// one already waiting. The read limit covers one read_cancelled call, not the whole output.
std::atomic<int64_t> g_read_limit_ms{15000};
std::atomic<int64_t> g_finish_limit_ms{15000};

// Takes the code as a value, so a caller can save errno before cleanup calls overwrite it.
std::string os_text(int e) { return std::error_code(e, std::generic_category()).message(); }
}  // namespace

// The first call wins. Later calls return false and leave the folder as it was, even when they
// name the same one.
bool set_bin_dir(fs::path folder) {
    // Never freed: readers take it without a lock once it is set.
    auto* p = new fs::path(std::move(folder));
    const fs::path* expected = nullptr;
    // The release half publishes the finished path, and the acquire load in executable pairs with
    // it, so a reader that sees the pointer also sees the string behind it.
    if (g_bin_dir.compare_exchange_strong(expected, p, std::memory_order_acq_rel)) return true;
    delete p;
    return false;
}

// The environment variable takes precedence over the folder given to set_bin_dir, and is read anew
// on each call. With neither present the result is an Open error, and PATH is not searched.
Result<fs::path, DecodeError> executable(std::string_view name) {
    fs::path folder;
    if (const char* env = std::getenv("QUARN_BIN_DIR")) {
        folder = env;
    } else if (const fs::path* set = g_bin_dir.load(std::memory_order_acquire)) {
        folder = *set;
    } else {
        return Err(DecodeError::open(std::string(name) + ": percorso degli eseguibili del backend non configurato"));
    }
    const fs::path candidate = folder / fs::path(name);
    // The checked path is the one that runs: a relative candidate is made absolute here.
    std::error_code ec;
    const fs::path absolute = fs::absolute(candidate, ec);
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is accepted while a directory of
    // that name is refused.
    if (ec || ::stat(absolute.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return Err(DecodeError::open(shown::name(candidate.string()) + ": eseguibile assente"));
    return absolute;
}

void set_pipe_time_limits(std::chrono::milliseconds read, std::chrono::milliseconds finish) {
    g_read_limit_ms.store(read.count());
    g_finish_limit_ms.store(finish.count());
}

// ---- pipe ----

IoResult<std::unique_ptr<Pipe>> Pipe::spawn(const Command& command, StopFlag stop) {
    // In both pairs index 0 is the read end kept here and index 1 the write end for the child.
    // O_CLOEXEC keeps them out of other children spawned at the same time; such a child holding a
    // write end would delay end of file.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return Err(IoError{IoError::Kind::Os, os_text(errno), errno});
    if (::pipe2(err, O_CLOEXEC) != 0) {
        // Saved first, because the close calls may change errno.
        int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        return Err(IoError{IoError::Kind::Os, os_text(e), e});
    }
    // For the failed spawn only: at that point all four descriptors are still open and owned here.
    const auto close_all = [&] {
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    };
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // dup2 clears close-on-exec on the copies, so the child keeps descriptors 1 and 2 while the
    // originals vanish at exec.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv_s;
    argv_s.push_back(command.program.string());
    for (const auto& a : command.args) argv_s.push_back(a);
    // The pointers go into the strings of argv_s, so that vector must be complete before this
    // loop: growing it later could move the strings and leave dangling pointers.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, command.program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns its error code instead of setting errno.
    if (rc != 0) {
        close_all();
        return Err(IoError{IoError::Kind::Os, os_text(rc), rc});
    }
    ::close(out[1]);
    ::close(err[1]);
    // With the parent's write ends closed, end of file can arrive once the child's side is closed.
    // From here the Pipe owns the process and the stdout descriptor, so an early return cleans
    // both up through the destructor.
    std::unique_ptr<Pipe> p(new Pipe());
    p->pid_ = pid;
    p->stop_ = std::move(stop);
    p->stdout_fd_ = out[0];
    p->stderr_kept_ = std::make_shared<std::string>();
    try {
        // Drains stderr on its own thread, since a child that fills the stderr pipe would block
        // and stop producing stdout. The thread owns the descriptor and closes it. The text has no
        // lock, so it may be read only after the join.
        p->stderr_collector_.emplace([fd = err[0], kept = p->stderr_kept_] {
            char chunk[4096];
            for (;;) {
                ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                // Keeps the first 65536 bytes and goes on reading and discarding the rest: with
                // 65000 bytes kept, a chunk of 4096 adds 536.
                const size_t room = kept->size() < 65536 ? 65536 - kept->size() : 0;
                kept->append(chunk, std::min(room, static_cast<size_t>(n)));
            }
            ::close(fd);
        });
    } catch (const std::system_error& e) {
        ::close(err[0]);
        // Without a collector thread, this kills and reaps the child; the destructor then closes
        // stdout.
        p->terminate();
        return Err(IoError{IoError::Kind::Os, e.what(), e.code().value()});
    }
    // As large as the pipe size requested next, so one read can empty a full pipe.
    p->read_buffer_.assign(262144, 0);
    ::fcntl(p->stdout_fd_, F_SETPIPE_SZ, 262144);  // a larger pipe where allowed; optional
    int flags = ::fcntl(p->stdout_fd_, F_GETFL);
    // Non-blocking reads let read_cancelled check stop, cancel and its deadline while the child is
    // silent. The flag belongs to the read end alone, so the child's writes still block normally.
    if (flags < 0 || ::fcntl(p->stdout_fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
        int e = errno;
        p->terminate();
        return Err(IoError{IoError::Kind::Os, os_text(e), e});
    }
    return p;
}

Pipe::~Pipe() {
    terminate();
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

// Can be called repeatedly: exited_ prevents a second kill, which could hit an unrelated process
// that has taken over the pid, and the collector is reset after its join. The kill comes before
// the join because the collector runs until stderr reaches end of file.
void Pipe::terminate() {
    if (!exited_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exited_ = true;
    }
    if (stderr_collector_) {
        stderr_collector_->join();
        stderr_collector_.reset();
    }
}

// Ends the child before building the error, so a cancelled pipe cannot be read further as if
// nothing had happened.
IoError Pipe::cancelled() {
    terminate();
    return IoError{IoError::Kind::Other, "lettura annullata"};
}

// Returns between 1 and `length` bytes, 0 at end of output, or an error. Callers must pass a
// nonzero length, since 0 would look like the end. Both the stop flag and the cancel check may be
// empty.
IoResult<size_t> Pipe::read_cancelled(uint8_t* buffer, size_t length, const CancelCheck& cancel) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(g_read_limit_ms.load());
    const auto stopped = [&] { return stop_ && stop_->load(std::memory_order_acquire); };
    if (stopped()) return Err(cancelled());
    for (;;) {
        if (cancel && cancel()) return Err(cancelled());
        // Buffered bytes are handed out before the next system call. If 100 bytes are buffered and
        // 60 are asked for, this call gives 60 and the next gives 40 without touching the pipe.
        if (read_pos_ < filled_) {
            const size_t n = std::min(filled_ - read_pos_, length);
            std::memcpy(buffer, read_buffer_.data() + read_pos_, n);
            read_pos_ += n;
            return n;
        }
        ssize_t n = ::read(stdout_fd_, read_buffer_.data(), read_buffer_.size());
        // End of file says nothing about success; the exit status comes from finish_cancelled.
        if (n == 0) return size_t{0};
        if (n > 0) {
            read_pos_ = 0;
            filled_ = static_cast<size_t>(n);
            // A stop raised during the read wins over the data just received. Otherwise the loop
            // goes round and the branch above copies it out.
            if (stopped()) return Err(cancelled());
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The deadline counts only when there is nothing to read, so data that has already
            // arrived is still delivered after it.
            if (Clock::now() >= deadline) {
                terminate();
                return Err(IoError{IoError::Kind::TimedOut, "ffmpeg non risponde"});
            }
            // Waits at most 5 ms, which bounds how late a stop or cancel is noticed while no data
            // comes.
            pollfd pfd{stdout_fd_, POLLIN, 0};
            ::poll(&pfd, 1, 5);
            if (stopped()) return Err(cancelled());
            continue;
        }
        if (errno == EINTR) {
            if (stopped()) return Err(cancelled());
            continue;
        }
        int e = errno;
        return Err(IoError{IoError::Kind::Os, os_text(e), e});
    }
}

// Call this after reading stdout to its end: a child still blocked on writing would be killed at
// the deadline. Stop and cancel are checked before the exit status, so they give an error even if
// the child has already ended well.
engine::Result<void, IoError> Pipe::finish_cancelled(const CancelCheck& cancel) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(g_finish_limit_ms.load());
    for (;;) {
        if ((stop_ && stop_->load(std::memory_order_acquire)) || (cancel && cancel()) ||
            Clock::now() >= deadline) {
            terminate();
            return Err(IoError{IoError::Kind::Other, "processo annullato o non terminato"});
        }
        int status = 0;
        // WNOHANG returns 0 while the child runs, so the loop can keep checking stop and deadline
        // between sleeps of 5 ms.
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            return Err(IoError{IoError::Kind::Os, os_text(e), e});
        }
        if (r == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // The child is reaped now, so the destructor must neither signal nor wait for this pid.
        exited_ = true;
        std::string kept;
        if (stderr_collector_) {
            // The join makes the kept text complete and safe to read from this thread.
            stderr_collector_->join();
            stderr_collector_.reset();
            kept = *stderr_kept_;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
        const std::string how = WIFEXITED(status) ? "exit status: " + std::to_string(WEXITSTATUS(status))
                                                  : "signal: " + std::to_string(WTERMSIG(status));
        return Err(IoError{IoError::Kind::Other, "ffmpeg/ffprobe " + how + ": " + utf8_lossy(kept)});
    }
}

// Replaces the path, in the form it had on the command line, by its display name wherever it
// occurs in an ffmpeg message.
std::string naming_file(std::string text, const std::string& path) {
    const std::string given = utf8_lossy(safe_media_argument(path)), name = shown::name(path);
    // An empty search text would match at every position, so the loop must not start with one.
    if (given.empty()) return text;
    // The search resumes behind the inserted name, so a name that itself contains the searched
    // text is not replaced again and the loop ends.
    for (size_t at = 0; (at = text.find(given, at)) != std::string::npos; at += name.size())
        text.replace(at, given.size(), name);
    return text;
}

// ---- file identity ----

namespace {
// The path's components: repeated separators and interior "." do not count.
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    if (!p.empty() && p[0] == '/') out.emplace_back("/");
    size_t i = 0;
    bool first = true;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view c = p.substr(i, j - i);
        if (!c.empty() && (c != "." || (first && out.empty()))) out.push_back(c);
        if (!c.empty()) first = false;
        i = j + 1;
    }
    return out;
}
}  // namespace

// Takes path, modification time and size from one stat call. A file rewritten with another time or
// size therefore gets a new key and is probed again.
Result<FileKey, DecodeError> FileKey::read(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Err(DecodeError::open(shown::name(path) + ": " + os_text(errno)));
    if (!S_ISREG(st.st_mode)) return Err(DecodeError::open(shown::name(path) + ": non e' un file"));
    return FileKey{path, FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}, static_cast<uint64_t>(st.st_size)};
}

bool FileKey::operator==(const FileKey& o) const {
    return size == o.size && modified == o.modified && components(path) == components(o.path);
}

// Hashes path components instead of the raw text, because keys that compare equal must hash alike:
// "/a//b" and "/a/b" are the same key.
size_t FileKeyHash::operator()(const FileKey& k) const {
    size_t h = std::hash<uint64_t>()(k.size);
    for (auto c : components(k.path)) h = h * 1000003u ^ std::hash<std::string_view>()(c);
    if (k.modified) h = h * 31u ^ std::hash<int64_t>()(k.modified->sec * 1000000007LL + k.modified->nsec);
    return h;
}

// ---- probe cache ----

namespace {
// Facts and grid live and go together, so a file with a new key also starts with an empty grid.
struct Entry {
    ProbeFacts facts;
    KeyframeGrid grid;
};
struct Facts {
    std::mutex mu;
    std::unordered_map<FileKey, Entry, FileKeyHash> map;
};
// Never destroyed: let-go threads may probe while the process exits.
Facts& facts_table() {
    static Facts* t = new Facts();
    return *t;
}

// Reads a value that ffprobe may print as a JSON number or as text, such as "12.480000". Anything
// unreadable gives 0, which callers treat as missing or as zero.
double number(const nlohmann::json& v) {
    // Must come before the integer test, which is true for unsigned values too and would misread
    // those above the int64 maximum.
    if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
    if (v.is_number_float()) return v.get<double>();
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        // A plain decimal, exponent, inf or nan, with an optional sign; nothing else.
        if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return 0;
        const size_t digits_at = (s[0] == '+' || s[0] == '-') ? 1 : 0;
        // strtod would accept hexadecimal such as "0x10", so it is refused beforehand; the
        // parenthesis test below does the same for "nan(...)".
        if (s.size() > digits_at + 1 && s[digits_at] == '0' && (s[digits_at + 1] == 'x' || s[digits_at + 1] == 'X'))
            return 0;
        if (s.find('(') != std::string::npos) return 0;
        char* end = nullptr;
        errno = 0;
        double x = cnum::strtod(s.c_str(), &end);
        // The whole text must be consumed, so "12abc" gives 0 and not 12.
        if (end != s.c_str() + s.size()) return 0;
        return x;
    }
    return 0;
}
}  // namespace

// Turns ffprobe's JSON into facts. A missing stream, an unsupported codec, absent dimensions and
// broken JSON are errors; frame rate, duration, transform and start time are optional and keep
// their defaults when unusable.
Result<ProbeFacts, DecodeError> parse(std::string_view bytes) {
    nlohmann::json doc;
    try {
        // The JSON parser throws on invalid UTF-8, which tags in media files may contain, so bad
        // bytes are replaced first.
        doc = nlohmann::json::parse(utf8_lossy(bytes));
    } catch (const nlohmann::json::exception& e) {
        return Err(DecodeError::start(std::string("ffprobe: ") + e.what()));
    }
    if (!doc.is_object() || !doc.contains("streams") || !doc["streams"].is_array() || doc["streams"].empty())
        return Err(DecodeError::no_video_track());
    // The probe command selects only the first video stream, so element 0 is the one wanted.
    const nlohmann::json& s = doc["streams"][0];
    ProbeFacts f;
    const nlohmann::json* codec = s.is_object() && s.contains("codec_name") ? &s["codec_name"] : nullptr;
    const std::string codec_name = codec && codec->is_string() ? codec->get<std::string>() : "";
    if (codec_name == "h264") f.stream_type = 0x1B;
    else if (codec_name == "hevc") f.stream_type = 0x24;
    else {
        const std::string named = codec && codec->is_string() ? "Some(" + shown::quoted(codec_name) + ")" : "None";
        return Err(DecodeError::unsupported("codec MXF " + named + ": serve H.264 o HEVC"));
    }
    // Gives null for a missing key or a non-object. The contains test is required, since
    // operator[] on a const json with an absent key is undefined.
    const auto field = [&](const nlohmann::json& o, const char* k) -> const nlohmann::json* {
        return o.is_object() && o.contains(k) ? &o[k] : nullptr;
    };
    const auto dim = [&](const char* k) {
        const auto* v = field(s, k);
        return v ? saturating_cast<uint32_t>(number(*v)) : 0u;
    };
    f.width = dim("width");
    f.height = dim("height");
    if (f.width == 0 || f.height == 0) return Err(DecodeError::start("ffprobe: dimensioni video mancanti"));
    {
        const auto* r = field(s, "avg_frame_rate");
        const std::string rate = r && r->is_string() ? r->get<std::string>() : "0/0";
        const size_t slash = rate.find('/');
        if (slash != std::string::npos) {
            const double num = number(nlohmann::json(rate.substr(0, slash)));
            const double den = number(nlohmann::json(rate.substr(slash + 1)));
            const auto parses = [](const std::string& t) {
                if (t.empty()) return false;
                char* end = nullptr;
                cnum::strtod(t.c_str(), &end);
                return end == t.c_str() + t.size() && !std::isspace(static_cast<unsigned char>(t[0]));
            };
            // "30000/1001" gives about 29.97. "0/0" gives NaN and "25/0" infinity; both fail the
            // finite test and leave nominal_fps untouched.
            const double q = num / den;
            if (parses(rate.substr(0, slash)) && parses(rate.substr(slash + 1)) && std::isfinite(q) && q > 0)
                f.nominal_fps = static_cast<float>(q);
        }
    }
    const nlohmann::json* format = field(doc, "format");
    {
        const nlohmann::json* d = field(s, "duration");
        // The container's duration is used only when the stream has no such field.
        if (!d && format) d = field(*format, "duration");
        const double x = d ? number(*d) : 0;
        f.duration_s = std::isfinite(x) && x >= 0 ? x : 0;
    }
    if (const auto* list = field(s, "side_data_list"); list && list->is_array()) {
        for (const auto& el : *list) {
            const auto* m = field(el, "displaymatrix");
            if (!m || !m->is_string()) continue;
            // The matrix comes as text, each row being an offset, a colon and three integers. The
            // part up to the colon is skipped so the offset is not counted as a value.
            std::vector<int64_t> ints;
            const std::string text = m->get<std::string>();
            size_t pos = 0;
            while (pos <= text.size()) {
                size_t eol = text.find('\n', pos);
                if (eol == std::string::npos) eol = text.size();
                std::string line = text.substr(pos, eol - pos);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                pos = eol + 1;
                const size_t colon = line.find(':');
                if (colon == std::string::npos) continue;
                size_t i = colon + 1;
                while (i < line.size()) {
                    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
                    size_t j = i;
                    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
                    if (j > i) {
                        const std::string w = line.substr(i, j - i);
                        char* end = nullptr;
                        errno = 0;
                        const long long v = std::strtoll(w.c_str(), &end, 10);
                        const bool plain = std::isdigit(static_cast<unsigned char>(w.back())) &&
                                           !std::isspace(static_cast<unsigned char>(w[0]));
                        // A word counts only if it is wholly a decimal integer within range; one
                        // dropped word makes the count differ from nine, and the matrix is
                        // ignored.
                        if (plain && end == w.c_str() + w.size() && errno == 0) ints.push_back(v);
                    }
                    i = j;
                }
            }
            if (ints.size() == 9) {
                // The values are fixed point with 65536 as 1.0, and the third of each row is left
                // out. Rows "0 65536 0", "-65536 0 0", "0 0 1073741824" become 0, 1, -1, 0, 0, 0,
                // a quarter turn.
                f.transform = Transform{ints[0] / 65536.0, ints[1] / 65536.0, ints[3] / 65536.0,
                                        ints[4] / 65536.0, ints[6] / 65536.0, ints[7] / 65536.0};
            }
        }
    }
    if (format) {
        if (const auto* st = field(*format, "start_time")) {
            const double x = number(*st);
            if (std::isfinite(x)) f.start_time = x;
        }
        if (const auto* n = field(*format, "format_name"); n && n->is_string()) f.format_name = n->get<std::string>();
    }
    return f;
}

// The table lock is not held while ffprobe runs, so a slow file does not hold up lookups of
// others. Two threads may therefore probe the same file at once. Failures are not cached, and the
// next call tries again.
Result<ProbeFacts, DecodeError> probe_cached(const FileKey& key, const std::string& path,
                                             const StopFlag& stop, const CancelCheck& cancel) {
    Facts& table = facts_table();
    {
        std::lock_guard lock(table.mu);
        auto it = table.map.find(key);
        // A cached answer is given even when stop or cancel is already set, since it costs no
        // process.
        if (it != table.map.end()) return it->second.facts;
    }
    if ((stop && stop->load(std::memory_order_acquire)) || (cancel && cancel()))
        return Err(DecodeError::read("lettura annullata"));
    auto program = executable("ffprobe");
    if (!program) return Err(program.error());
    Command cmd{*program, {"-v", "error", "-select_streams", "v:0", "-show_streams", "-show_format", "-of",
                           "json", safe_media_argument(path)}};
    auto spawned = Pipe::spawn(cmd, stop);
    if (!spawned) return Err(DecodeError::open("ffprobe: " + spawned.error().text));
    std::unique_ptr<Pipe> pipe = std::move(spawned).value();
    constexpr size_t kLimit = 1048576;
    std::string out;
    std::vector<uint8_t> chunk(65536);
    while (out.size() <= kLimit) {
        // Asks for up to one byte beyond the limit: output of exactly 1048576 bytes passes, and
        // one more byte proves it too large. The loop condition keeps this at 1 or more, so a read
        // of 0 can only mean the end.
        const size_t want = std::min(chunk.size(), kLimit + 1 - out.size());
        auto n = pipe->read_cancelled(chunk.data(), want, cancel);
        if (!n) return Err(DecodeError::open(n.error().text));
        if (*n == 0) break;
        out.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
    if (out.size() > kLimit) return Err(DecodeError::open("ffprobe: metadati troppo grandi"));
    if (auto fin = pipe->finish_cancelled(cancel); !fin)
        return Err(DecodeError::open(naming_file(fin.error().text, path)));
    pipe.reset();
    auto facts = parse(out);
    if (!facts) return facts;
    {
        std::lock_guard lock(table.mu);
        // At 256 entries a new key empties the whole table, learned grids included; a key already
        // present does not.
        if (table.map.size() >= 256 && !table.map.count(key)) table.map.clear();
        // try_emplace keeps an entry that another thread stored meanwhile, and with it the grid
        // observations already made there.
        table.map.try_emplace(key, Entry{*facts, KeyframeGrid{}});
    }
    return facts;
}

// Runs `op` under the table lock, so it must be short and must not call back into the functions
// here that use the table: the mutex is not recursive. False means the file has no entry, either
// never probed or cleared since, and `op` did not run.
bool with_grid(const FileKey& key, const std::function<void(KeyframeGrid&)>& op) {
    Facts& table = facts_table();
    std::lock_guard lock(table.mu);
    auto it = table.map.find(key);
    if (it == table.map.end()) return false;
    op(it->second.grid);
    return true;
}

// Drops the keyframe grids along with the facts.
void clear_facts() {
    Facts& table = facts_table();
    std::lock_guard lock(table.mu);
    table.map.clear();
}

size_t facts_size() {
    Facts& table = facts_table();
    std::lock_guard lock(table.mu);
    return table.map.size();
}

// ---- keyframe grid ----

void KeyframeGrid::observe(std::optional<int64_t> predicted, int64_t pts, bool random_access,
                           int64_t tolerance, std::optional<int64_t> previous_keyframe) {
    if (predicted) {
        // The difference of two int64 values can exceed 64 bits, so it is taken in 128.
        const __int128 diff = static_cast<__int128>(pts) - *predicted;
        // Counts predictions that landed too far off. The count stops at 255 instead of wrapping
        // to 0, which would make predict trust the grid again.
        if ((diff < 0 ? -diff : diff) > tolerance) misses = misses == 255 ? 255 : misses + 1;
    }
    // Every picture can reveal a wrong prediction, but only random access points shape the grid.
    if (!random_access) return;
    first_keyframe = first_keyframe ? std::min(*first_keyframe, pts) : pts;
    last_keyframe = last_keyframe ? std::max(*last_keyframe, pts) : pts;
    if (previous_keyframe) {
        const __int128 d = static_cast<__int128>(pts) - *previous_keyframe;
        // A keyframe at or before the previous one gives no usable spacing. Nothing here resets
        // irregular, so predictions for this file end until its entry is replaced.
        if (d < 1) {
            irregular = true;
        } else {
            const int64_t dd = d > INT64_MAX ? INT64_MAX : static_cast<int64_t>(d);
            if (!keyframe_interval) keyframe_interval = dd;
            const __int128 off = static_cast<__int128>(dd) - *keyframe_interval;
            // The first spacing seen is the reference, and later ones may differ by up to 2 ticks:
            // after 3003, a spacing of 3005 is accepted and 3006 marks the grid irregular.
            if ((off < 0 ? -off : off) >= 3) irregular = true;
        }
    }
}

// Estimates the last keyframe at or before `seconds`, in ticks of 1/90000 s. Gives nothing without
// a known interval, on an irregular grid or after two misses; a single miss is tolerated.
std::optional<int64_t> KeyframeGrid::predict(double seconds) const {
    if (irregular || misses > 1 || !keyframe_interval || !first_keyframe || !last_keyframe) return std::nullopt;
    const double t = static_cast<double>(round_half_away(seconds * 90000.0));
    const double first = static_cast<double>(*first_keyframe);
    const double span = static_cast<double>(*last_keyframe) - first;
    const double iv = static_cast<double>(*keyframe_interval);
    const double k = static_cast<double>(round_half_away(span / iv));
    // Averaging over the whole observed span keeps a small error in the first interval from
    // growing with distance. First 1000, last 10000 and interval 2999 give k = 3 and step 3000;
    // for 0.1 s, t is 9000, n is 2 and the result 7000. With k = 0 the interval itself serves.
    const double step = k >= 1 ? span / k : iv;
    const double n = std::floor((t - first) / step);
    double p = static_cast<double>(round_half_away(step * n + first));
    // Rounding in floating point can put the result just after t; one step back keeps it at or
    // before the target.
    if (p > t) p = static_cast<double>(round_half_away(step * (n - 1) + first));
    // Refuses times before zero: with first 1000 and step 3000, t = 900 gives n = -1 and p =
    // -2000.
    if (!(p >= 0 && p <= t)) return std::nullopt;
    return saturating_cast<int64_t>(p);
}

// ---- remux command ----

Result<Command, DecodeError> demux_command_for(const std::string& path, uint8_t stream_type,
                                               bool skip_stream_probe, double start_s) {
    auto program = executable("ffmpeg");
    if (!program) return Err(program.error());
    const std::string start = cnum::format("%.9f", start_s);
    Command c{*program, {"-nostdin", "-hide_banner", "-loglevel", "error"}};
    // ffmpeg applies options to the next file named, so this one, the seek and -noaccurate_seek
    // must stand before -i to act on the input.
    if (skip_stream_probe) c.args.push_back("-nofind_stream_info");
    for (const char* a : {"-copyts", "-start_at_zero", "-ss"}) c.args.push_back(a);
    c.args.push_back(start);
    for (const char* a : {"-noaccurate_seek", "-i"}) c.args.push_back(a);
    c.args.push_back(safe_media_argument(path));
    for (const char* a : {"-map", "0:v:0", "-an", "-sn", "-dn", "-c:v", "copy", "-bsf:v"}) c.args.push_back(a);
    // Transport streams carry start codes where MP4-style files store length prefixes, so the
    // filter must match the codec. Any value other than 0x24 is taken as H.264.
    c.args.push_back(stream_type == 0x24 ? "hevc_mp4toannexb" : "h264_mp4toannexb");
    // These options keep ffmpeg from shifting timestamps or adding mux delay on output.
    for (const char* a : {"-avoid_negative_ts", "disabled", "-mpegts_copyts", "1", "-muxdelay", "0",
                          "-muxpreload", "0", "-f", "mpegts", "pipe:1"})
        c.args.push_back(a);
    return c;
}

}  // namespace video
