#include "framevet.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "bin/framevet/workers.h"
#include "bin/vet_cli.h"
#include "cmdline/cmdline.h"
#include "shown/shown.h"
#include "video/reader.h"
#include "video/types.h"

namespace framevet {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHelp =
    "framevet decode --files <a.mp4[,b.mp4]> [opzioni]\n"
    "framevet seek   --file  <a.mp4>         [opzioni]\n"
    "framevet --help | --version\n"
    "\n"
    "  decode \u2014 quanti flussi in parallelo regge la macchina.\n"
    "  --files <lista>    file da decodificare, separati da virgola. Ripetibile.\n"
    "  --seconds <S>      durata della corsa (default 10). Un file che finisce\n"
    "                     viene riaperto, cosi' il carico resta costante.\n"
    "\n"
    "  seek \u2014 quanto costa un locate (spike S7, soglia A7).\n"
    "  --file <a.mp4>     il file su cui saltare.\n"
    "  --seeks <N>        salti per reader (default 20). Il PRIMO di ogni reader e'\n"
    "                     un warm-up: si stampa a parte e non entra nei percentili.\n"
    "\n"
    "  comuni:\n"
    "  --streams <N>      reader in parallelo (default 1).\n"
    "  --pixfmt <f>       420v (4:2:0 8 bit) o x422 (4:2:2 10 bit). Default: il\n"
    "                     DEFAULT_PIXFMT del compositore.\n"
    "  --size <WxH>       risoluzione di uscita. Senza, quella nativa.\n"
    "\n"
    "decode stampa fps per flusso, aggregati, core-equivalenti e picco di memoria.\n"
    "seek stampa startReading e tempo al primo frame (p50/p95/max) piu' il verdetto\n"
    "sulle soglie A7.\n";

// The longest run the clock can time with room to spare (about 31 years).
constexpr double kLongestRun = 1e9;

// The most parallel readers a run starts. Each is a thread with a decoder of up to four
// threads of its own and its frames (tens of MB a stream at 1080p, far more at 4K), and one
// stream serves one camera of the wall: 64 is past what a desktop machine sustains, while
// threads and memory stay bounded whatever the command line asks.
constexpr uint64_t kMaxStreams = 64;

// The most jumps a seek reader makes. Their positions and times are kept (24 bytes a jump, the
// positions laid out before the first), and 100000 jumps of tens of milliseconds each already
// take an hour or more.
constexpr uint64_t kMaxSeeks = 100000;

// A usage error (exit 2, followed by the help) or a failure of the test (exit 1).
struct UsageError {
    std::string text;
};

using vet::fixed;

std::string quoted(const std::string& s) { return shown::quoted(s); }

// A floating value in its plain form: the shortest decimal that reads back exactly, never in
// exponent form ("1000000000000", "0.5", "-1").
std::string plain(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string right(const std::string& s, size_t w) { return s.size() >= w ? s : std::string(w - s.size(), ' ') + s; }

std::string left(const std::string& s, size_t w) { return s.size() >= w ? s : s + std::string(w - s.size(), ' '); }

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
    std::string text() const { return width != 0 ? fmt::format("{}x{}", width, height) : "risoluzione nativa"; }
};

// The output size of --size ("WxH" or "WXH"), none when not given.
Size size_of(const cmdline::Asked& asked) {
    const auto v = asked.text("size");
    if (!v) return {};
    const size_t at = v->find_first_of("xX");
    if (at == std::string::npos) throw UsageError{fmt::format("--size {}: si scrive LARGHEZZAxALTEZZA", quoted(*v))};
    Size s;
    const std::string parts[2] = {v->substr(0, at), v->substr(at + 1)};
    uint32_t* sides[2] = {&s.width, &s.height};
    for (int i = 0; i < 2; ++i) {
        const auto n = cmdline::count(parts[i]);
        if (!n || *n > UINT32_MAX)
            throw UsageError{fmt::format("--size {}: {} non e' un numero", quoted(*v), quoted(parts[i]))};
        *sides[i] = static_cast<uint32_t>(*n);
    }
    return s;
}

video::PixelFormat pixfmt_of(const cmdline::Asked& asked) {
    return asked.text("pixfmt").value_or("420v") == "x422" ? video::PixelFormat::X422 : video::PixelFormat::P420v;
}

const char* pixfmt_name(video::PixelFormat f) { return f == video::PixelFormat::X422 ? "x422" : "420v"; }

video::OpenRequest open_request(const Size& size, video::PixelFormat f) {
    video::DecodeSpec wanted;
    if (size.width != 0 && size.height != 0) {
        wanted.width = size.width;
        wanted.height = size.height;
    }
    wanted.resolution_denom = 1;
    wanted.pixel_format = f;
    wanted.metal_compatible = true;
    return wanted;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double cpu_seconds() {
    rusage u{};
    if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
    const auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return tv(u.ru_utime) + tv(u.ru_stime);
}

// The process's resident memory in bytes (Linux's nearest to a physical footprint).
std::optional<double> footprint() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return {};
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return {};
    return static_cast<double>(resident) * static_cast<double>(page);
}

std::string file_name(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") name = path;
    return shown::name(name);
}

// The address space the process maps (what `ulimit -v` limits), none when unreadable. Read
// without allocating: it is asked when memory may be short.
std::optional<uint64_t> address_space_used() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    uint64_t pages = 0;
    if (n <= 0 || std::from_chars(buf, buf + n, pages).ec != std::errc()) return {};
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return {};
    return pages * static_cast<uint64_t>(page);
}

// What the address-space limit leaves the process; none without a limit.
std::optional<uint64_t> address_space_left() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
    const auto used = address_space_used();
    if (!used) return {};
    return limit.rlim_cur > *used ? limit.rlim_cur - *used : 0;
}

constexpr uint64_t kMiB = 1 << 20;

// The room in the address space that a reader's open asks for, before any open has shown more.
constexpr uint64_t kOpenRoom = 64 * kMiB;

// The workers' opens before the start: one at a time, and only while the address-space limit
// leaves room for one more reader and for the decoding of those open (twice the most that an
// earlier open took, at least kOpenRoom). Dozens of opens at once under `ulimit -v` run out of
// memory inside libavformat and libavcodec, which do not always survive it (a crash in
// avformat_open_input, an assertion in the H.264 decoder); refused, a stream ends with a message.
class Opener {
public:
    std::unique_ptr<video::VideoReader> open(const std::string& path, const video::OpenRequest& request,
                                             std::optional<std::string>& error) {
        const std::lock_guard lock(mutex_);
        const uint64_t room = std::max(kOpenRoom, 2 * largest_);
        if (const auto left = address_space_left(); left && *left < room) {
            error = fmt::format(
                "spazio di indirizzi esaurito (ulimit -v): restano {} MB, un reader ne chiede fino a {} MB",
                *left / kMiB, room / kMiB);
            return nullptr;
        }
        const auto before = address_space_used();
        auto opened = video::VideoReader::open(path, request);
        if (const auto after = address_space_used(); before && after && *after > *before)
            largest_ = std::max(largest_, *after - *before);
        if (!opened) {
            error = opened.error().text();
            return nullptr;
        }
        return std::move(opened).value();
    }

private:
    std::mutex mutex_;
    uint64_t largest_ = 0;
};

// Opens a worker's reader through `opener`, then passes the start barrier (also after a failed
// open, whose text goes to `error`).
std::unique_ptr<video::VideoReader> open_at_gate(const std::string& path, const video::OpenRequest& request,
                                                 Opener& opener, Gate& gate, std::optional<std::string>& error) {
    auto reader = opener.open(path, request, error);
    gate.pass();
    return reader;
}

// ---------------------------------------------------------------------------------------
// decode

struct StreamOut {
    std::string name = "?";
    std::string delivered;
    std::vector<double> latencies;
    std::optional<std::string> error;
    uint64_t frames = 0;
    double elapsed = 0;
};

StreamOut decode_stream(const std::string& path, const video::OpenRequest& request, Opener& opener, Gate& gate,
                        const std::atomic<bool>& stop) {
    StreamOut out;
    out.name = file_name(path);
    std::unique_ptr<video::VideoReader> reader = open_at_gate(path, request, opener, gate, out.error);
    if (!reader) return out;
    const auto t0 = Clock::now();
    while (!stop.load(std::memory_order_acquire)) {
        const auto t = Clock::now();
        auto frame = reader->next();
        out.latencies.push_back(ms_since(t));
        if (!frame) {
            out.error = frame.error().text();
            break;
        }
        if (frame->has_value()) {
            if (out.delivered.empty()) out.delivered = (*frame)->pixel_buffer->debug_text();
            ++out.frames;
            continue;  // the frame and its pixel buffer are released here
        }
        // Straight to the reader, not through the opener: it takes the place of the one just
        // closed, and waiting for the other streams' opens would change what is measured.
        reader.reset();
        auto again = video::VideoReader::open(path, request);
        if (!again) {
            out.error = again.error().text();
            break;
        }
        reader = std::move(again).value();
    }
    out.elapsed = seconds_since(t0);
    return out;
}

int cmd_decode(const std::vector<std::string>& files, uint64_t streams, double seconds, const Size& size,
               video::PixelFormat f, std::ostream& out) {
    out << fmt::format("decode: {} flussi su {} file, {} a {}, per {} s\n", streams, files.size(), pixfmt_name(f),
                       size.text(), fixed(seconds, 0));
    const video::OpenRequest request = open_request(size, f);
    std::barrier<> barrier(static_cast<std::ptrdiff_t>(streams + 1));
    std::atomic<bool> stop{false};
    Opener opener;
    std::vector<StreamOut> outs(streams);
    // A stream ends before the stop only when it cannot read on (a file that does not open, a
    // decoder's error): once every stream has, nothing is left to measure and the run ends.
    std::atomic<uint64_t> ended{0};
    Workers<StreamOut> workers(
        outs, barrier,
        [&files, &request, &opener, &stop, &ended](size_t i, Gate& gate) {
            struct CountOnExit {
                std::atomic<uint64_t>& ended;
                ~CountOnExit() { ended.fetch_add(1, std::memory_order_release); }
            } count_on_exit{ended};
            return decode_stream(files[i % files.size()], request, opener, gate, stop);
        },
        "flusso");
    // However this scope is left, the streams stop before the workers are joined.
    struct StopOnExit {
        std::atomic<bool>& stop;
        ~StopOnExit() { stop.store(true, std::memory_order_release); }
    } stop_on_exit{stop};
    const std::string start_error = workers.start_error();
    const auto t0 = Clock::now();
    const double cpu0 = cpu_seconds();
    double peak = 0;
    const auto sample = [&] {
        if (const auto m = footprint()) peak = std::max(peak, *m);
    };
    while (start_error.empty() && ended.load(std::memory_order_acquire) < streams && seconds_since(t0) < seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sample();
    }
    stop.store(true, std::memory_order_release);
    // The processor time is read before the wall clock, as it was read after it at the start: its
    // span lies inside the wall's, so a pause of this thread between the two readings (a loaded
    // machine) cannot count the streams' time past the wall's end, a span of a few milliseconds
    // when nothing opens.
    const double cpu = cpu_seconds() - cpu0;
    const double wall = seconds_since(t0);
    sample();
    workers.join("il thread del flusso e' andato in panic");
    if (!start_error.empty()) throw std::runtime_error(start_error);

    out << fmt::format("{:<3} {:<26} {:>9} {:>9} {:>9} {:>9} {:>9}\n", "#", "file", "frame", "fps", "p50 ms", "p95 ms",
                       "max ms");
    std::set<std::string> delivered;
    uint64_t frames = 0, failed = 0;
    for (size_t i = 0; i < outs.size(); ++i) {
        const StreamOut& s = outs[i];
        if (!s.delivered.empty()) delivered.insert(s.delivered);
        if (s.error) {
            ++failed;
            out << fmt::format("{:<3} {:<26} {:>9}  ERRORE: {}\n", i, s.name, s.frames, *s.error);
            continue;
        }
        frames += s.frames;
        const double fps = s.elapsed > 0 ? static_cast<double>(s.frames) / s.elapsed : 0;
        out << left(std::to_string(i), 3) << ' ' << left(s.name, 26) << ' ' << right(std::to_string(s.frames), 9) << ' '
            << right(fixed(fps, 1), 9) << ' ' << right(fixed(pct(s.latencies, 0.5), 2), 9) << ' '
            << right(fixed(pct(s.latencies, 0.95), 2), 9) << ' ' << right(fixed(pct(s.latencies, 1), 2), 9) << '\n';
    }
    std::string joined;
    for (const std::string& d : delivered) joined += (joined.empty() ? "" : " | ") + d;
    out << "consegnato: " << joined << '\n';
    const double rate = wall > 0 ? static_cast<double>(frames) / wall : 0;
    const double cores = wall > 0 ? cpu / wall : 0;
    out << fmt::format("aggregato: {} fps su {} s ({} frame), {} core-equivalenti, picco {} MB\n", fixed(rate, 1),
                       fixed(wall, 2), frames, fixed(cores, 2), fixed(peak / 1048576, 0));
    if (failed != 0) throw std::runtime_error(fmt::format("{} flussi su {} non hanno letto", failed, streams));
    return 0;
}

// ---------------------------------------------------------------------------------------
// seek

struct SeekOut {
    std::optional<std::pair<double, double>> warm;
    std::vector<double> restart, first_frame;
    std::optional<std::string> error;
    uint64_t right = 0, wrong = 0, unverifiable = 0;
};

enum class Landing { Right, Wrong, Unverifiable };

Landing landing(bool ramp, const std::optional<video::DecodedFrame>& frame, double position, double rate) {
    if (!ramp || !frame) return Landing::Unverifiable;
    const auto luma = mean_luma_420(frame->pixel_buffer);
    if (!luma || !Ramp::is_value(*luma)) return Landing::Unverifiable;
    const auto expected = expected_ramp_index(position, rate);
    if (!expected) return Landing::Unverifiable;
    return static_cast<int64_t>(*expected) == Ramp::index(*luma) ? Landing::Right : Landing::Wrong;
}

SeekOut seek_stream(const std::string& path, const video::OpenRequest& request, uint64_t seeks, bool ramp,
                    double duration, double rate, Opener& opener, Gate& gate) {
    SeekOut out;
    std::unique_ptr<video::VideoReader> reader = open_at_gate(path, request, opener, gate, out.error);
    if (!reader) return out;
    std::optional<Landing> first;
    size_t done = 0;
    for (const double p : seek_positions(duration, seeks)) {
        const auto t = Clock::now();
        if (auto s = reader->seek(p); !s) {
            out.error = s.error().text();
            break;
        }
        const double restart = ms_since(t);
        auto frame = reader->next();
        if (!frame) {
            out.error = frame.error().text();
            break;
        }
        out.restart.push_back(restart);
        out.first_frame.push_back(ms_since(t));
        const Landing l = landing(ramp, *frame, p, rate);
        (l == Landing::Right ? out.right : l == Landing::Wrong ? out.wrong : out.unverifiable) += 1;
        if (done++ == 0) first = l;
    }
    if (done > 0) {
        out.warm = std::pair{out.restart.front(), out.first_frame.front()};
        out.restart.erase(out.restart.begin());
        out.first_frame.erase(out.first_frame.begin());
        (*first == Landing::Right ? out.right : *first == Landing::Wrong ? out.wrong : out.unverifiable) -= 1;
    }
    return out;
}

int cmd_seek(const std::string& path, uint64_t seeks, uint64_t streams, const Size& size, video::PixelFormat f,
             std::ostream& out) {
    const video::OpenRequest request = open_request(size, f);
    double duration = 0, rate = 0;
    bool ramp = false;
    {
        auto probe = video::VideoReader::open(path, request);
        if (!probe) throw std::runtime_error(probe.error().text());
        duration = (*probe)->info().duration_s;
        rate = static_cast<double>((*probe)->info().nominal_fps);
        if (f != video::PixelFormat::X422) {
            auto frame = (*probe)->next();
            if (frame && frame->has_value()) {
                const auto luma = mean_luma_420((*frame)->pixel_buffer);
                ramp = luma && Ramp::is_value(*luma) && Ramp::index(*luma) == 0;
            }
        }
    }
    if (!(duration > 0)) throw std::runtime_error(fmt::format("{}: durata sconosciuta", shown::name(path)));
    if (!(rate > 0)) throw std::runtime_error(fmt::format("{}: cadenza sconosciuta", shown::name(path)));
    if (!ramp)
        out << "nota: il file non porta la rampa di luma delle fixture (o l'uscita non e' 420v): l'ESATTEZZA del "
               "locate non e' verificabile, si misura solo la latenza\n";
    out << fmt::format("seek: {} reader su {}, {} salti ciascuno, {} a {}, clip di {} s\n", streams,
                       shown::name(path), seeks, pixfmt_name(f), size.text(), fixed(duration, 2));

    std::barrier<> barrier(static_cast<std::ptrdiff_t>(streams + 1));
    Opener opener;
    std::vector<SeekOut> outs(streams);
    Workers<SeekOut> workers(
        outs, barrier,
        [&](size_t, Gate& gate) { return seek_stream(path, request, seeks, ramp, duration, rate, opener, gate); },
        "reader");
    workers.join("il thread del reader e' andato in panic");
    if (const std::string start_error = workers.start_error(); !start_error.empty())
        throw std::runtime_error(start_error);

    out << fmt::format("{:<3} {:>10} {:>10} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9}\n", "#", "warm st", "warm 1fr", "st p50",
                       "st p95", "st max", "1fr p50", "1fr p95", "1fr max");
    std::vector<double> restart, first_frame;
    uint64_t right_n = 0, wrong_n = 0, unverifiable_n = 0, failed = 0;
    for (size_t i = 0; i < outs.size(); ++i) {
        const SeekOut& s = outs[i];
        if (s.error) {
            ++failed;
            out << fmt::format("{:<3} ERRORE: {}\n", i, *s.error);
            continue;
        }
        const double nan = std::nan("");
        out << left(std::to_string(i), 3) << ' ' << right(fixed(s.warm ? s.warm->first : nan, 1), 10) << ' '
            << right(fixed(s.warm ? s.warm->second : nan, 1), 10);
        for (const auto* list : {&s.restart, &s.first_frame})
            for (const double q : {0.5, 0.95, 1.0}) out << ' ' << right(fixed(pct(*list, q), 1), 9);
        out << '\n';
        if (s.wrong != 0) out << fmt::format("    ^ {} locate su un frame SBAGLIATO\n", s.wrong);
        restart.insert(restart.end(), s.restart.begin(), s.restart.end());
        first_frame.insert(first_frame.end(), s.first_frame.begin(), s.first_frame.end());
        right_n += s.right;
        wrong_n += s.wrong;
        unverifiable_n += s.unverifiable;
    }
    const uint64_t total = right_n + wrong_n + unverifiable_n;
    if (failed != 0) throw std::runtime_error(fmt::format("{} reader su {} non hanno letto", failed, streams));
    const bool none_verifiable = unverifiable_n == total;
    std::string landing_text;
    if (none_verifiable) {
        landing_text = fmt::format("nessuno dei {} locate e' verificabile (niente rampa di luma)", total);
    } else if (unverifiable_n != 0) {
        landing_text = fmt::format(
            "{}/{} atterrati sul frame giusto, {} sbagliati,                  {} su {} NON verificabili e fuori dal conto",
            right_n, right_n + wrong_n, wrong_n, unverifiable_n, total);
    } else {
        landing_text = fmt::format("{}/{} atterrati sul frame giusto, {} sbagliati", right_n, right_n + wrong_n, wrong_n);
    }
    out << fmt::format("aggregato: startReading p50 {} p95 {} ms | primo frame p50 {} p95 {} max {} ms | {}\n",
                       fixed(pct(restart, 0.5), 1), fixed(pct(restart, 0.95), 1), fixed(pct(first_frame, 0.5), 1),
                       fixed(pct(first_frame, 0.95), 1), fixed(pct(first_frame, 1), 1), landing_text);
    const double p95 = pct(first_frame, 0.95);
    const char* long_gop = p95 <= 150 ? "PASS" : "FAIL";
    const char* dense = p95 <= 50 ? "PASS" : "FAIL";
    const char* frames_ok = wrong_n == 0 ? "PASS" : "FAIL";
    const std::string frame_verdict =
        none_verifiable ? "n/d"
        : unverifiable_n != 0 ? fmt::format("{} su {} verificati", frames_ok, right_n + wrong_n)
                              : std::string(frames_ok);
    out << fmt::format("A7: p95 {} ms \u2014 originali long-GOP (<= {} ms): {} | proxy e keyframe densi (<= {} ms): {} | "
                       "frame giusto: {}\n",
                       fixed(p95, 1), fixed(150, 0), long_gop, fixed(50, 0), dense, frame_verdict);
    if (wrong_n != 0)
        throw std::runtime_error(
            fmt::format("{} locate su {} hanno consegnato il frame sbagliato", wrong_n, right_n + wrong_n));
    return 0;
}

// The files of the --files values: each value is a list separated by commas, empty pieces
// dropped, unless the whole value names an existing file, which is then that one file (a clip
// whose name holds a comma).
std::vector<std::string> file_list(const std::vector<std::string>& values) {
    std::vector<std::string> files;
    for (const std::string& v : values) {
        struct stat st {};
        if (v.find(',') != std::string::npos && ::stat(v.c_str(), &st) == 0) {
            files.push_back(v);
            continue;
        }
        size_t from = 0;
        while (from <= v.size()) {
            const size_t comma = std::min(v.find(',', from), v.size());
            if (comma > from) files.push_back(v.substr(from, comma - from));
            from = comma + 1;
        }
    }
    return files;
}

// The command line: every option takes a value, the next argument whatever it looks like; a
// repeated option adds its value to the one before after a comma (a repeated --files adds files).
// Each command takes all seven names: those of the other one are read as text and ignored.
constexpr std::string_view kPixelFormats[] = {"420v", "x422"};
constexpr cmdline::Option kDecodeOptions[] = {
    {"files", cmdline::Kind::text}, {"seconds", cmdline::Kind::decimal}, {"streams", cmdline::Kind::count},
    {"pixfmt", cmdline::Kind::choice, {}, kPixelFormats, "--pixfmt {}: conosco solo 420v e x422"},
    {"size", cmdline::Kind::text},  {"file", cmdline::Kind::text},       {"seeks", cmdline::Kind::text}};
constexpr cmdline::Option kSeekOptions[] = {
    {"file", cmdline::Kind::text}, {"seeks", cmdline::Kind::count}, {"streams", cmdline::Kind::count},
    {"pixfmt", cmdline::Kind::choice, {}, kPixelFormats, "--pixfmt {}: conosco solo 420v e x422"},
    {"size", cmdline::Kind::text}, {"files", cmdline::Kind::text}, {"seconds", cmdline::Kind::text}};
constexpr cmdline::Command kCommands[] = {{"decode", kDecodeOptions}, {"seek", kSeekOptions}};
constexpr cmdline::Program kProgram{
    .name = "framevet",
    .usage = kHelp,
    .commands = kCommands,
    .texts = {.unknown_command = "sottocomando sconosciuto: {}",
              .unknown_option = "opzione sconosciuta: {}",
              .unexpected = "argomento inatteso: {}",
              .missing_value = "--{} vuole un valore",
              .flag_value = "--{} non vuole un valore",
              .not_a_number = "--{}: {} non e' un numero",
              .out_of_range = "--{}: {} e' fuori scala"},
    .value_takes_anything = true,
    .quote_values = true,
    .joins_repeats = true,
};

}  // namespace

double pct(std::vector<double> values, double q) { return vet::pct(std::move(values), q); }

std::optional<double> mean_luma_420(const media::PixelBuffer& frame) {
    if (!frame) return {};
    const auto plane = frame->lock_readonly(0);
    if (!plane || plane->width <= 0 || plane->height <= 0 || plane->data == nullptr) return {};
    uint64_t sum = 0;
    for (int y = 0; y < plane->height; ++y) {
        const uint8_t* row = plane->data + static_cast<ptrdiff_t>(y) * plane->bytes_per_row;
        for (int x = 0; x < plane->width; ++x) sum += row[x];
    }
    return static_cast<double>(sum) / (static_cast<double>(plane->width) * static_cast<double>(plane->height));
}

int64_t Ramp::index(double luma) { return static_cast<int64_t>(std::round((luma - 16) / 3)); }

bool Ramp::is_value(double luma) {
    return luma >= 16 && std::fabs(luma - (3 * static_cast<double>(index(luma)) + 16)) <= 1.25;
}

std::vector<double> seek_positions(double duration, uint64_t seeks) {
    std::vector<double> out;
    out.reserve(static_cast<size_t>(std::min<uint64_t>(seeks, 1 << 20)));
    for (uint64_t k = 0; k < seeks; ++k) {
        const double x = 0.5 + 0.618033988749895 * static_cast<double>(k);
        out.push_back(duration * (x - std::trunc(x)));
    }
    return out;
}

std::optional<uint32_t> expected_ramp_index(double position, double frame_rate) {
    const double t = std::round(position * 48000) / 48000;
    if (!(frame_rate > 0) || !std::isfinite(frame_rate) || !std::isfinite(t) || t < 0) return {};
    const double n = std::floor(frame_rate * t);
    const uint32_t index = n >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(n);
    return index % 64;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const auto read = cmdline::read(kProgram, args);
    if (const auto* r = std::get_if<cmdline::Refused>(&read)) {
        const auto usage = cmdline::usage_error(kProgram, *r);
        err << usage.err;
        out << usage.out;
        return 2;
    }
    const cmdline::Asked& opts = std::get<cmdline::Asked>(read);
    if (opts.word == cmdline::Word::help) {
        out << kHelp;
        return 0;
    }
    if (opts.word == cmdline::Word::version) {
        out << "framevet 0.1.0\n";
        return 0;
    }
    if (!opts.command) {  // no arguments at all
        out << kHelp;
        return 2;
    }
    const std::string_view sub = opts.command->word;
    try {
        if (sub == "decode") {
            const std::vector<std::string> files = file_list(opts.texts("files"));
            if (files.empty()) throw UsageError{"--files vuole almeno un file"};
            const video::PixelFormat f = pixfmt_of(opts);
            const Size size = size_of(opts);
            const uint64_t streams = opts.count("streams", 1);
            if (streams == 0) throw UsageError{"--streams 0 non decodifica niente"};
            if (streams > kMaxStreams)
                throw UsageError{fmt::format("--streams {}: al massimo {} flussi", streams, kMaxStreams)};
            const double seconds = opts.decimal("seconds", 10);
            if (!(seconds > 0) || !std::isfinite(seconds))
                throw UsageError{fmt::format("--seconds {}: serve una durata positiva", plain(seconds))};
            if (seconds > kLongestRun)
                throw UsageError{fmt::format("--seconds {}: durata troppo lunga", plain(seconds))};
            return cmd_decode(files, streams, seconds, size, f, out);
        }
        const auto file = opts.text("file");
        if (!file) throw UsageError{"--file vuole un file"};
        const Size size = size_of(opts);
        const uint64_t seeks = opts.count("seeks", 20);
        if (seeks < 2)
            throw UsageError{fmt::format("--seeks {}: il primo salto e' il warm-up, ne servono almeno 2", seeks)};
        if (seeks > kMaxSeeks) throw UsageError{fmt::format("--seeks {}: al massimo {} salti", seeks, kMaxSeeks)};
        const uint64_t streams = opts.count("streams", 1);
        if (streams == 0) throw UsageError{"--streams 0 non salta da nessuna parte"};
        if (streams > kMaxStreams)
            throw UsageError{fmt::format("--streams {}: al massimo {} reader", streams, kMaxStreams)};
        const video::PixelFormat f = pixfmt_of(opts);
        return cmd_seek(*file, seeks, streams, size, f, out);
    } catch (const UsageError& e) {
        err << "framevet: " << e.text << "\n\n";
        out << kHelp;
        return 2;
    } catch (const std::exception& e) {
        err << "framevet: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace framevet
