// mixrun: renders an engine timeline offline into a WAV mix, and runs the deterministic
// self-test of the offline path. Its command line, standard output and error, exit status and
// files are its whole interface: every text below is part of it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/timeline.h"
#include "offline.h"
#include "params.h"

namespace {

using namespace engine;
using namespace engine::offline;
using namespace std::chrono_literals;

constexpr const char* kUsage =
#include "usage.inc"
    ;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kMaxFrames = 4096;

// A command's outcome: an exit status, or an error text (status 1 after "mixrun: {}").
using Outcome = std::variant<int, std::string>;

struct UsageError {
    std::string message;
};

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;

    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::optional<std::string> str_of(const std::string& name) const {
        const auto it = options.find(name);
        if (it == options.end() || it->second.empty()) return std::nullopt;
        return it->second;
    }
    // An integer option: "+" (and "-" when signed) then decimal digits, within the type.
    template <class T>
    std::variant<T, std::string> num(const std::string& name, T fallback) const {
        const auto it = options.find(name);
        if (it == options.end()) return fallback;
        const std::string& v = it->second;
        if (v.empty()) return fmt::format("--{}: manca il valore", name);
        const bool plus = v.front() == '+';
        const std::string_view d = plus ? std::string_view(v).substr(1) : std::string_view(v);
        const size_t k = !plus && std::numeric_limits<T>::is_signed && !d.empty() && d.front() == '-' ? 1 : 0;
        bool digits = d.size() > k;
        for (size_t i = k; i < d.size(); ++i) digits = digits && d[i] >= '0' && d[i] <= '9';
        T out{};
        const auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
        if (!digits || ec != std::errc() || end != d.data() + d.size())
            return fmt::format("--{}: `{}` non e' un numero", name, v);
        return out;
    }
};

std::variant<Args, UsageError> parse(const std::vector<std::string>& rest) {
    Args a;
    for (size_t i = 0; i < rest.size(); ++i) {
        const std::string& s = rest[i];
        if (s.rfind("--", 0) != 0) {
            a.positional.push_back(s);
            continue;
        }
        if (s == "--") return UsageError{"`--` da solo non vuol dire niente"};
        const std::string body = s.substr(2);
        const size_t eq = body.find('=');
        if (eq != std::string::npos) {
            a.options[body.substr(0, eq)] = body.substr(eq + 1);
        } else if (i + 1 < rest.size() && rest[i + 1].rfind("--", 0) != 0) {
            a.options[body] = rest[++i];
        } else {
            a.options[body] = "";
        }
    }
    return a;
}

std::string secs(Nanos d) {
    return fmt::format("{:.3f} s", std::chrono::duration<double>(d).count());
}

std::string hms(double seconds) {
    const double x = std::fmax(seconds, 0.0);
    const auto hours = static_cast<uint64_t>(x / 3600);
    const auto minutes = static_cast<uint64_t>(std::fmod(x, 3600) / 60);
    return fmt::format("{:02}:{:02}:{:06.3f}", hours, minutes, std::fmod(x, 60));
}

void print_report(const OfflineReport& r, uint64_t frames, const std::optional<std::string>& detail) {
    std::string out = fmt::format("blocchi     {}\n", r.blocks);
    out += detail ? fmt::format("xrun        {} {}\n", r.xruns, *detail) : fmt::format("xrun        {}\n", r.xruns);
    out += fmt::format("stalli      {}\n", r.stalls);
    out += fmt::format("attese      {} ({} scadute)\n", r.waits, r.waits_timed_out);
    out += fmt::format("per blocco  p50 ≥{} µs, p99 ≥{} µs, max {} µs\n", r.percentile_us(0.5).value_or(0),
                       r.percentile_us(0.99).value_or(0), r.max_block_us);
    out += fmt::format("tempo       {} per {} di audio\n", secs(r.elapsed), hms(static_cast<double>(frames) / kRate));
    if (r.faulted) out += "ATTENZIONE  il motore si e' guastato durante il render\n";
    std::fputs(out.c_str(), stdout);
}

// Shuts the engine down (5 s) when the command returns, on every path: an engine thread left
// running while the process exits would still use what the exit destroys.
struct ShutdownOnReturn {
    const EngineControl& control;
    ~ShutdownOnReturn() { control.shutdown(5s); }
};

EngineConfig engine_config() {
    EngineConfig c;
    c.locate_deadline = 250ms;
    c.max_block_frames = kMaxFrames;
    c.lanes = 128;
    c.timebase_numer = 1;
    c.timebase_denom = 1;
    return c;
}

// The 44-byte header of a stereo 32-bit float WAV at 48 kHz with `data` bytes of samples.
std::string wav_header(uint32_t data) {
    std::string h;
    const auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    const auto u16 = [&](uint16_t v) {
        h += static_cast<char>(v & 0xff);
        h += static_cast<char>(v >> 8);
    };
    h += "RIFF";
    u32(data + 36);
    h += "WAVEfmt ";
    u32(16);
    u16(3);
    u16(2);
    u32(kRate);
    u32(kRate * 8);
    u16(8);
    u16(32);
    h += "data";
    u32(data);
    return h;
}

// The mix file: provisional header, samples through a 1 MiB buffer, final header at the end.
class WavWriter {
public:
    static std::variant<WavWriter, std::string> create(const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return fmt::format("non riesco a scrivere {}: {}", path, std::strerror(errno));
        WavWriter w(fd);
        const std::string h = wav_header(0);
        w.out_.put(h.data(), h.size());
        return w;
    }
    WavWriter(WavWriter&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)), out_(std::move(o.out_)), chunk_(std::move(o.chunk_)),
          first_error_(std::move(o.first_error_)), frames_(o.frames_) {}
    ~WavWriter() {
        if (fd_ >= 0) ::close(fd_);
    }

    void append(std::span<const float> left, std::span<const float> right) {
        if (first_error_) return;
        chunk_.clear();
        for (size_t i = 0; i < left.size(); ++i) {
            char b[8];
            std::memcpy(b, &left[i], 4);
            std::memcpy(b + 4, &right[i], 4);
            chunk_.insert(chunk_.end(), b, b + 8);
        }
        if (const int e = out_.put(chunk_.data(), chunk_.size())) {
            first_error_ = write_error_text(e);
        } else {
            frames_ += left.size();
        }
    }

    std::optional<std::string> finish() {
        if (first_error_) return fmt::format("scrittura del WAV fallita: {}", *first_error_);
        if (const int e = out_.flush()) return write_error_text(e);
        if (::lseek(fd_, 0, SEEK_SET) < 0) return std::string(std::strerror(errno));
        const uint64_t data = std::min<uint64_t>(frames_ * 8, 4294967295u - 36);
        const std::string h = wav_header(static_cast<uint32_t>(data));
        if (const int e = write_all(fd_, h.data(), h.size())) return write_error_text(e);
        ::close(std::exchange(fd_, -1));
        return std::nullopt;
    }

private:
    explicit WavWriter(int fd) : fd_(fd), out_(fd, 1 << 20) { chunk_.reserve(65536); }
    int fd_;
    BufferedWriter out_;
    std::vector<char> chunk_;
    std::optional<std::string> first_error_;
    uint64_t frames_ = 0;
};

Outcome cmd_render(const Args& a) {
    if (a.str_of("stems")) return std::string("--stems: gli stem non sono ancora disponibili in questo binario");
    if (a.positional.size() != 2) return std::string("uso: mixrun render <timeline.json> <out.wav>");
    const std::string& tl_path = a.positional[0];
    const std::string& out_path = a.positional[1];
    std::string text;
    {
        std::ifstream in(tl_path, std::ios::binary);
        if (!in) return fmt::format("non riesco a leggere {}: {}", tl_path, std::strerror(errno));
        std::ostringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    auto tl = timeline::load_json(text);
    if (!tl) return tl.error().text();

    const auto block = a.num<uint64_t>("block", 512);
    if (auto* e = std::get_if<std::string>(&block)) return *e;
    const auto start_v = a.num<int64_t>("start", 0);
    if (auto* e = std::get_if<std::string>(&start_v)) return *e;
    const auto end_v = a.num<int64_t>("end", tl->length_samples);
    if (auto* e = std::get_if<std::string>(&end_v)) return *e;
    const int64_t start = std::get<int64_t>(start_v), end = std::get<int64_t>(end_v);
    // In 128 bits: extreme positions must not wrap into a range that looks valid.
    const __int128 span = static_cast<__int128>(end) - start;
    if (span <= 0) return fmt::format("intervallo vuoto: {}..{}", start, end);
    const __int128 bytes = span * 8 + 64;
    if (bytes > 4294967295)
        return fmt::format("l'intervallo chiesto fa {:.1f} GiB, e un WAV non passa i 4 GiB: usa --start/--end per "
                           "renderne un pezzo per volta",
                           static_cast<double>(bytes) / 1073741824.0);

    Engine engine = Engine::create(engine_config());
    const ShutdownOnReturn shutdown{engine.control};
    auto loaded = engine.control.load_timeline(text);
    if (!loaded) return loaded.error().text();
    if (auto e = mixrun::apply_params(a.str_of("params"), engine.control, loaded->lanes)) return *e;
    if (!engine.core) return std::string("il render core e' gia' stato preso");
    OfflineRenderer renderer(engine.control, std::move(*engine.core));
    engine.core.reset();
    renderer.wait_for_readers = !a.has("no-wait");
    renderer.align_latency = !a.has("raw");

    auto created = WavWriter::create(out_path);
    if (auto* e = std::get_if<std::string>(&created)) return *e;
    WavWriter& writer = std::get<WavWriter>(created);
    float peak = 0;
    auto report = renderer.render_range(start, end, std::get<uint64_t>(block),
                                        [&](std::span<const float> l, std::span<const float> r) {
                                            for (size_t i = 0; i < l.size(); ++i) {
                                                if (std::fabs(l[i]) > peak) peak = std::fabs(l[i]);
                                                if (std::fabs(r[i]) > peak) peak = std::fabs(r[i]);
                                            }
                                            writer.append(l, r);
                                        });
    if (auto e = writer.finish()) return *e;
    engine.control.shutdown(5s);
    if (!report) return report.error();

    std::string out = fmt::format("timeline   {}\n", tl_path);
    out += fmt::format("generation {}\n", tl->generation);
    out += fmt::format("lane       {} caricate\n", loaded->lanes.size());
    out += fmt::format("range      {}..{}  ({} frame, {})\n", start, end, report->frames,
                       hms(static_cast<double>(report->frames) / kRate));
    out += fmt::format("out        {}\n", out_path);
    out += fmt::format("latenza    144 campioni {}\n", a.has("raw")
                                                         ? "— --raw: l'uscita e' quella grezza, in ritardo di tanto"
                                                         : "compensati: il primo campione e' quello di --start");
    std::fputs(out.c_str(), stdout);
    print_report(*report, report->frames, std::nullopt);
    const float db = peak == 0 ? -std::numeric_limits<float>::infinity() : 20.0f * std::log10(peak);
    std::fputs(fmt::format("peak       {:.6f} ({:.2f} dBFS)\n", peak, db).c_str(), stdout);
    return report->faulted ? 1 : 0;
}

Outcome cmd_selftest(const Args& a) {
    if (a.has("realtime")) {
        std::fputs("selftest --realtime non abita qui: serve un device vero, e questo binario\n"
                   "deve restare compilabile anche dove AVAudioEngine non esiste.\n"
                   "\n"
                   "  cmake --build build --target soundvet && build/src/bin/soundvet realtime --cycles 100 --minutes 10\n"
                   "\n"
                   "(e' la shell del programma desktop: apre l'uscita audio a volume zero e misura i criteri A2, A3, "
                   "A4 e A5)\n",
                   stdout);
        return 2;
    }
    if (!a.has("offline")) return std::string("uso: mixrun selftest --offline");
    // A fresh folder of our own (never an existing one of that name), removed whole at the end.
    std::string tmpl = (std::filesystem::temp_directory_path() / fmt::format("quarn-selftest-{}-XXXXXX", ::getpid())).string();
    if (!::mkdtemp(tmpl.data())) return fmt::format("{}: {}", tmpl, std::strerror(errno));
    const std::filesystem::path dir = tmpl;
    const auto remove_dir = [&] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    };
    const std::string tone = (dir / "tone.pcm").string();
    if (auto w = write_pcm(tone, 2, 48000, PcmFormat::F32le, [](uint64_t i) {
            return static_cast<float>(std::sin(static_cast<double>(i) * 6283.185307179586 / 48000) * 0.5);
        });
        !w) {
        remove_dir();
        return w.error();
    }
    Engine engine = Engine::create(engine_config());
    const ShutdownOnReturn shutdown{engine.control};
    auto loaded = engine.control.load_timeline(
        timeline_json({synthetic_lane("SELFTEST", "selftest", {synthetic_clip(tone, 0, 48000, true)})}, 48000));
    if (!loaded) {
        remove_dir();
        return loaded.error().text();
    }
    if (!engine.core) return std::string("il render core e' gia' stato preso");
    OfflineRenderer renderer(engine.control, std::move(*engine.core));
    engine.core.reset();
    std::vector<float> passes[2];
    for (auto& buf : passes) {
        buf.reserve(48000);
        auto r = renderer.render_range(0, 48000, 512, [&](std::span<const float> l, std::span<const float>) {
            buf.insert(buf.end(), l.begin(), l.end());
        });
        if (!r) {
            engine.control.shutdown(5s);
            remove_dir();
            return r.error();
        }
        if (r->frames != 48000) {
            engine.control.shutdown(5s);
            remove_dir();
            return fmt::format("{} frame invece di {}", r->frames, 48000);
        }
    }
    engine.control.shutdown(5s);
    remove_dir();

    const bool identical = passes[0] == passes[1];
    const size_t n = passes[0].size();
    double sum = 0;
    for (const float x : passes[0]) sum += static_cast<double>(x) * x;
    const double rms = n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
    constexpr double kExpected = 0.1771964457709853;
    const double deviation = 20 * std::log10(rms / kExpected);
    const bool ok = identical && n == 48000 && std::fabs(deviation) < 0.1;
    std::string out = fmt::format("frame       {} × 2 passate\n", n);
    out += fmt::format("identiche   {}\n", identical ? "si'" : "NO");
    out += fmt::format("rms         {:.6f} (atteso {:.6f}, scarto {:+.3f} dB)\n", rms, kExpected, deviation);
    out += fmt::format("VERDETTO    {}\n", ok ? "OK" : "FAIL");
    std::fputs(out.c_str(), stdout);
    return ok ? 0 : 1;
}

int usage_error(const std::string& message) {
    std::fputs(fmt::format("mixrun: {}\n\n", message).c_str(), stderr);
    std::fputs(kUsage, stdout);
    return 2;
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fputs(kUsage, stdout);
        return 2;
    }
    const std::string& first = args[0];
    if (first == "-h" || first == "help" || first == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (first == "-V" || first == "--version") {
        std::fputs(fmt::format("mixrun 0.1.0 — asse sessione {} Hz, max {} frame per render\nrender-version {}\n", kRate,
                               kMaxFrames, 1)
                       .c_str(),
                   stdout);
        return 0;
    }
    auto parsed = parse({args.begin() + 1, args.end()});
    if (auto* u = std::get_if<UsageError>(&parsed)) return usage_error(u->message);
    const Args& a = std::get<Args>(parsed);
    Outcome outcome;
    if (first == "render") {
        outcome = cmd_render(a);
    } else if (first == "selftest") {
        outcome = cmd_selftest(a);
    } else if (first == "bench") {
        outcome = std::string("bench: il benchmark non e' ancora disponibile in questo binario");
    } else {
        return usage_error(fmt::format("sottocomando sconosciuto: {}", first));
    }
    if (auto* e = std::get_if<std::string>(&outcome)) {
        std::fflush(stdout);
        std::fputs(fmt::format("mixrun: {}\n", *e).c_str(), stderr);
        return 1;
    }
    return std::get<int>(outcome);
}

}  // namespace

int main(int argc, char** argv) {
    const int status = run(std::vector<std::string>(argv + 1, argv + argc));
    std::fflush(stdout);
    return status;
}
