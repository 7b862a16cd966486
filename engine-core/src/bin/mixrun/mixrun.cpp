// mixrun: renders an engine timeline offline into a WAV mix, and runs the deterministic
// self-test of the offline path. Its command line, standard output and error, exit status and
// files are its whole interface: every text below is part of it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/json/reader.h"
#include "engine/json/writer.h"
#include "engine/timeline.h"
#include "inputs.h"
#include "leftover/leftover.h"
#include "offline.h"
#include "outputs.h"
#include "params.h"

namespace {

using mixrun::tmp_register;
using mixrun::tmp_unregister;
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
    std::vector<std::string> typed;  // the option names in the order given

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
        a.typed.push_back(body.substr(0, eq));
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
    // Takes over `fd`, a file opened for writing at its start.
    explicit WavWriter(int fd) : fd_(fd), out_(fd, 1 << 20) {
        chunk_.reserve(65536);
        const std::string h = wav_header(0);
        out_.put(h.data(), h.size());
    }
    WavWriter(const WavWriter&) = delete;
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

    // Completes the file: the system's text of the first failed write, flush or seek, if any.
    std::optional<std::string> finish() {
        if (first_error_) return *first_error_;
        if (const int e = out_.flush()) return write_error_text(e);
        if (::lseek(fd_, 0, SEEK_SET) < 0) return std::string(std::strerror(errno));
        const uint64_t data = std::min<uint64_t>(frames_ * 8, 4294967295u - 36);
        const std::string h = wav_header(static_cast<uint32_t>(data));
        if (const int e = write_all(fd_, h.data(), h.size())) return write_error_text(e);
        ::close(std::exchange(fd_, -1));
        return std::nullopt;
    }

private:
    int fd_;
    BufferedWriter out_;
    std::vector<char> chunk_;
    std::optional<std::string> first_error_;
    uint64_t frames_ = 0;
};

int usage_error(const std::string& message);

// The file a mix is written into. An output that exists and is not a regular file (a device
// such as /dev/null) is written in place: there is nothing there to lose. Otherwise the mix goes
// into a new file beside the output (beside the file a link names), with the mode, owner and
// group of the file it replaces, held and listed for an interrupt to remove; it takes the
// output's name only when it is complete, and until then the file at the output path stays as it
// was. A file that already has other names (hard links) leaves them with its earlier content.
class MixFile {
public:
    // Opens the file to write, or "non riesco a scrivere {}: {}" (the output, the reason: the
    // system's text, naming the folder where a file cannot be made in it). What a gone render
    // left beside the output is removed first, never one of `inputs` whatever its name.
    static std::variant<std::unique_ptr<MixFile>, std::string> open(const std::string& out_path,
                                                                    const mixrun::RenderInputs& inputs) {
        auto looked = mixrun::look_at_output(out_path, true);
        if (auto* e = std::get_if<std::string>(&looked)) return *e;
        const mixrun::Target& target = std::get<mixrun::Target>(looked);
        const auto cannot = [&](const std::string& why) { return fmt::format("non riesco a scrivere {}: {}", out_path, why); };
        if (target.existing && !S_ISREG(target.existing->st_mode)) {
            const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0) return cannot(std::strerror(errno));
            return std::unique_ptr<MixFile>(new MixFile(fd, out_path, ""));
        }
        mixrun::remove_temporaries_on_interrupt();
        const std::string name = std::filesystem::path(target.path).filename().string();
        leftover::remove_abandoned(target.folder, [&](std::string_view entry) -> std::optional<pid_t> {
            const auto pid = mixrun::temporary_owner(entry, name);
            if (!pid || inputs.refuse_output((std::filesystem::path(target.folder) / entry).string())) return std::nullopt;
            return pid;
        }, leftover::Folders::keep);
        // A name no other file has: an existing one, even a stale one of ours, is never reused.
        for (unsigned n = 0;; ++n) {
            const std::string tmp = (std::filesystem::path(target.folder) / mixrun::temporary_name(name, ::getpid(), n)).string();
            const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                tmp_register(tmp);
                auto file = std::unique_ptr<MixFile>(new MixFile(fd, target.path, tmp));
                if (target.existing)
                    if (const int err = mixrun::take_over_attributes(fd, *target.existing)) return cannot(std::strerror(err));
                return file;
            }
            if (errno != EEXIST || n == 99) return cannot(mixrun::folder_error(target.folder, errno));
        }
    }
    MixFile(const MixFile&) = delete;
    // A mix that was not published leaves no temporary file.
    ~MixFile() {
        if (tmp_.empty()) return;
        ::unlink(tmp_.c_str());
        tmp_unregister(tmp_);
    }

    WavWriter& writer() { return writer_; }
    // Gives the finished file the output's name: "non riesco a scrivere {}: {}" (the output, the
    // system's text) when the rename fails.
    std::optional<std::string> publish(const std::string& out_path) {
        if (tmp_.empty()) return std::nullopt;
        if (::rename(tmp_.c_str(), target_.c_str()) != 0)
            return fmt::format("non riesco a scrivere {}: {}", out_path, std::strerror(errno));
        tmp_unregister(std::exchange(tmp_, std::string()));
        return std::nullopt;
    }

private:
    MixFile(int fd, std::string target, std::string tmp)
        : writer_(fd), hold_(tmp.empty() ? -1 : ::dup(fd)), target_(std::move(target)), tmp_(std::move(tmp)) {}
    WavWriter writer_;
    leftover::Hold hold_;  // until the file is published or removed, past the writer's close
    std::string target_, tmp_;
};

std::optional<std::string> check_stem_name(const std::string& name) {
    if (name.empty()) return std::string("nome di file vuoto");
    if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        return fmt::format("{} non e' un nome di file (niente separatori di percorso)", json::debug_quote(name));
    if (name == "." || name == "..") return fmt::format("{} non e' un nome di file", json::debug_quote(name));
    return std::nullopt;
}

// A decimal float as the option readers take it: one optional "+", then the number (the
// words inf, infinity and nan in any case); no hex, no "nan(...)", no blanks.
std::optional<float> parse_f32(std::string_view v) {
    if (!v.empty() && v.front() == '+') {
        v.remove_prefix(1);
        if (!v.empty() && (v.front() == '-' || v.front() == '+')) return std::nullopt;
    }
    if (v.empty() || v.find('(') != std::string_view::npos) return std::nullopt;
    float out{};
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, std::chars_format::general);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return out;
}

// A float in its shortest round-trip digits, without exponent, whole values without ".0".
std::string shortest(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// A peak widened to double in JSON, always with a decimal point or an exponent.
std::string peak_json(float v) {
    std::string s;
    json::write_f64(s, static_cast<double>(v));
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

void emit_progress(const std::optional<std::string>& path, size_t lanes, bool done, double rendered, double total) {
    const std::string obj = fmt::format(R"({{"rendered_s":{:.3f},"total_s":{:.3f},"lanes":{},"done":{}}})", rendered,
                                        total, lanes, done);
    if (!path) {
        std::fputs((obj + "\n").c_str(), stdout);
        return;
    }
    const std::filesystem::path p(*path);
    const std::filesystem::path partial = p.parent_path() / fmt::format("{}.partial", p.filename().string());
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << obj;
        out.close();
        if (!out) return;
    }
    std::error_code ec;
    std::filesystem::rename(partial, p, ec);
}

// The 104-byte header of a stereo 24-bit stem of `frames` frames: RIFF with a JUNK chunk
// while the sizes fit in 32 bits, RF64 with its ds64 chunk otherwise.
std::string stem_header(uint64_t frames) {
    std::string h;
    const auto un = [&](uint64_t v, int n) {
        for (int i = 0; i < n; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    const uint64_t d = frames * 6;
    const bool riff = d + 96 <= 4294967295u;
    h += riff ? "RIFF" : "RF64";
    un(riff ? d + 96 : 4294967295u, 4);
    h += riff ? "WAVEJUNK" : "WAVEds64";
    un(28, 4);
    un(riff ? 0 : d + 96, 8);
    un(riff ? 0 : d, 8);
    un(riff ? 0 : frames, 8);
    un(0, 4);
    h += "fmt ";
    un(40, 4);
    un(65534, 2);
    un(2, 2);
    un(kRate, 4);
    un(kRate * 6, 4);
    un(6, 2);
    un(24, 2);
    un(22, 2);
    un(24, 2);
    un(3, 4);
    h += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
    h += "data";
    un(riff ? d : 4294967295u, 4);
    return h;
}

// One stem file being written, with its peak statistics.
struct Rf64Writer {
    int fd = -1;
    BufferedWriter out;
    std::vector<char> chunk;
    std::optional<std::string> first_error;
    uint64_t frames = 0;
    float gain = 1;
    float peak = 0, peak_out = 0;
    uint64_t clamped = 0, nonfinite = 0;

    Rf64Writer(int fd_, float gain_) : fd(fd_), out(fd_, 1 << 20), gain(gain_) {
        chunk.reserve(65536);
        const std::string h = stem_header(0);
        out.put(h.data(), h.size());
    }
    Rf64Writer(const Rf64Writer&) = delete;
    ~Rf64Writer() {
        if (fd >= 0) ::close(fd);
    }

    void append(std::span<const float> l, std::span<const float> r) {
        if (first_error) return;
        const size_t n = std::min(l.size(), r.size());
        chunk.clear();
        for (size_t i = 0; i < n; ++i) {
            for (const float x : {l[i], r[i]}) {
                if (std::isfinite(x)) peak = std::max(peak, std::fabs(x));
                else ++nonfinite;
                const float y = gain == 1.0f ? x : x * gain;
                if (std::isfinite(y)) {
                    peak_out = std::max(peak_out, std::fabs(y));
                    if (std::fabs(y) > 1) ++clamped;
                }
                const int32_t s = s24_of(y);
                chunk.push_back(static_cast<char>(s & 0xff));
                chunk.push_back(static_cast<char>((s >> 8) & 0xff));
                chunk.push_back(static_cast<char>((s >> 16) & 0xff));
            }
        }
        if (const int e = out.put(chunk.data(), chunk.size())) first_error = write_error_text(e);
        else frames += n;
    }

    // Completes the file: the system's text of the first failed write, flush or seek, if any.
    std::optional<std::string> finish() {
        if (first_error) return *first_error;
        if (const int e = out.flush()) return write_error_text(e);
        if (::lseek(fd, 0, SEEK_SET) < 0) return std::string(std::strerror(errno));
        const std::string h = stem_header(frames);
        if (const int e = write_all(fd, h.data(), h.size())) return write_error_text(e);
        ::close(std::exchange(fd, -1));
        return std::nullopt;
    }
};

struct StemFile {
    uint32_t lane_id;
    std::string name;
    std::unique_ptr<Rf64Writer> writer;
    std::string tmp, final_path;
    leftover::Hold hold;  // the temporary file, until it is renamed or removed
    bool written = false;
};

// The pieces of a list option split at every ",", empty pieces skipped.
std::vector<std::string> split_list(std::string_view list) {
    std::vector<std::string> out;
    for (;;) {
        const size_t comma = list.find(',');
        if (comma != 0 && !list.empty()) out.emplace_back(list.substr(0, comma));
        if (comma == std::string_view::npos) return out;
        list.remove_prefix(comma + 1);
    }
}

Outcome cmd_render_stems(const Args& a, OfflineRenderer& renderer, const EngineControl& control,
                         const std::vector<LaneState>& lanes, const timeline::EngineTimeline& tl, const std::string& tl_path,
                         const std::string& folder, int64_t start, int64_t end, uint64_t block, bool raw,
                         const mixrun::RenderInputs& inputs) {
    std::vector<std::pair<uint32_t, std::string>> stems;
    if (const auto list = a.str_of("lanes")) {
        std::vector<std::pair<std::string, std::string>> pieces;
        for (const std::string& piece : split_list(*list)) {
            {
                const size_t eq = piece.find('=');
                std::string dev = piece.substr(0, eq), name = eq == std::string::npos ? piece : piece.substr(eq + 1);
                if (dev.empty()) return usage_error(fmt::format("--lanes: manca il device_id in {}", json::debug_quote(piece)));
                if (auto e = check_stem_name(name)) return usage_error(fmt::format("--lanes: {}", *e));
                for (const auto& [d, n] : pieces) {
                    if (d == dev)
                        return usage_error(fmt::format("--lanes nomina due volte la stessa lane ({})", json::debug_quote(dev)));
                    if (n == name)
                        return usage_error(fmt::format("--lanes vuole due stem con lo stesso nome ({})", json::debug_quote(name)));
                }
                pieces.emplace_back(std::move(dev), std::move(name));
            }
        }
        for (const auto& [dev, name] : pieces) {
            const auto it = std::find_if(lanes.begin(), lanes.end(), [&dev = dev](const LaneState& l) { return l.device_id == dev; });
            if (it == lanes.end()) return fmt::format("--lanes nomina {}, che la timeline non ha", json::debug_quote(dev));
            stems.emplace_back(it->lane_id, name);
        }
    } else {
        for (const LaneState& l : lanes) {
            if (auto e = check_stem_name(l.device_id))
                return fmt::format("la lane {} della timeline: {}", json::debug_quote(l.device_id), *e);
            for (const auto& s : stems)
                if (s.second == l.device_id)
                    return fmt::format("la timeline ha due lane che si chiamano {}: darebbero lo stesso file, usa "
                                       "--lanes per distinguerle",
                                       json::debug_quote(l.device_id));
            stems.emplace_back(l.lane_id, l.device_id);
        }
    }
    if (stems.empty()) return std::string("nessuna lane da renderizzare");

    std::map<std::string, float> gains;
    if (a.has("stem-gain")) {
        const auto list = a.str_of("stem-gain");
        if (!list) return usage_error("--stem-gain: manca il valore");
        for (const std::string& piece : split_list(*list)) {
            {
                const size_t eq = piece.rfind('=');
                if (eq == std::string::npos)
                    return usage_error(fmt::format("--stem-gain: {} non e' NOME=dB", json::debug_quote(piece)));
                const std::string name = piece.substr(0, eq), value = piece.substr(eq + 1);
                if (std::none_of(stems.begin(), stems.end(), [&](const auto& s) { return s.second == name; }))
                    return usage_error(fmt::format("--stem-gain nomina {}, che non e' fra gli stem da scrivere",
                                                   json::debug_quote(name)));
                if (gains.count(name))
                    return usage_error(fmt::format("--stem-gain nomina due volte {}", json::debug_quote(name)));
                const auto db = parse_f32(value);
                if (!db) return usage_error(fmt::format("--stem-gain: `{}` non e' un numero", value));
                if (!(*db >= -120.0f && *db <= 0.0f))
                    return usage_error(fmt::format("--stem-gain: {} dB per {} (serve un valore fra -120 e 0)",
                                                   shortest(*db), json::debug_quote(name)));
                gains[name] = *db;
            }
        }
    }

    // Each stem's file, its temporary file beside it, and what is there now.
    struct Planned {
        std::string final_path, tmp;
        std::optional<struct stat> existing;
    };
    std::vector<Planned> planned;
    for (const auto& stem : stems) {
        const std::string file = stem.second + ".wav";
        Planned p{(std::filesystem::path(folder) / file).string(),
                  (std::filesystem::path(folder) / mixrun::stem_temporary_name(file)).string(), std::nullopt};
        for (const std::string& path : {p.final_path, p.tmp})
            if (auto e = inputs.refuse_output(path)) return *e;
        auto looked = mixrun::look_at_output(p.final_path, false);
        if (auto* e = std::get_if<std::string>(&looked)) return *e;
        if (const auto& existing = std::get<mixrun::Target>(looked).existing; existing && S_ISREG(existing->st_mode))
            p.existing = existing;
        planned.push_back(std::move(p));
    }
    const auto progress = a.str_of("progress");
    if (progress)
        for (const std::string& p : {*progress, *progress + ".partial"})
            if (auto e = inputs.refuse_output(p)) return *e;

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fmt::format("{}: {}", folder, ec.message());
    mixrun::remove_temporaries_on_interrupt();
    // A temporary file already there is a render's that was killed, or anything planted under
    // that name (a link among them): it goes first, and the new one is made afresh, so that a
    // stem never writes through a link or into a file it did not make. One that a running
    // render holds is left to it, and a folder under that name is nobody's temporary file.
    for (const Planned& p : planned) {
        const int left = leftover::remove_unless_held(p.tmp, leftover::Folders::keep);
        if (left == EBUSY)
            return fmt::format("non riesco a scrivere {}: {} e' in scrittura da un altro processo", p.final_path, p.tmp);
        if (left == EISDIR) return fmt::format("non riesco a scrivere {}: {} e' una cartella", p.final_path, p.tmp);
    }
    std::vector<StemFile> files;
    // A stem that cannot be made takes the ones made before it away.
    const auto abandon = [&] {
        for (StemFile& f : files) {
            tmp_unregister(f.tmp);
            ::unlink(f.tmp.c_str());
        }
    };
    for (size_t i = 0; i < stems.size(); ++i) {
        const auto& [lane_id, name] = stems[i];
        const Planned& p = planned[i];
        const int fd = ::open(p.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int err = errno;
            abandon();
            return fmt::format("non riesco a scrivere {}: {}", p.final_path, mixrun::folder_error(folder, err));
        }
        const auto g = gains.find(name);
        const float gain = g == gains.end() ? 1.0f : static_cast<float>(std::pow(10.0, g->second / 20.0));
        files.push_back({lane_id, name, std::make_unique<Rf64Writer>(fd, gain), p.tmp, p.final_path,
                         leftover::Hold(::dup(fd))});
        tmp_register(p.tmp);
        if (p.existing)
            if (const int err = mixrun::take_over_attributes(fd, *p.existing)) {
                abandon();
                return fmt::format("non riesco a scrivere {}: {}", p.final_path, std::strerror(err));
            }
    }

    // The span is positive but may pass the signed range (from a negative start): it is taken
    // in unsigned arithmetic, where it is exact.
    const double total = static_cast<double>(static_cast<uint64_t>(end) - static_cast<uint64_t>(start)) / kRate;
    uint64_t rendered = 0;
    auto last = std::chrono::steady_clock::now();
    const uint32_t first_lane = files.front().lane_id;
    auto report = renderer.render_stems(start, end, block, [&](uint32_t lane_id, std::span<const float> l,
                                                               std::span<const float> r) {
        const auto it = std::find_if(files.begin(), files.end(), [&](const StemFile& f) { return f.lane_id == lane_id; });
        if (it == files.end()) return;
        it->writer->append(l, r);
        if (lane_id == first_lane) {
            rendered += l.size();
            const auto now = std::chrono::steady_clock::now();
            if (now - last >= 500ms) {
                last = now;
                emit_progress(progress, files.size(), false, static_cast<double>(rendered) / kRate, total);
            }
        }
    });
    std::optional<std::string> file_error;
    for (StemFile& f : files) {
        tmp_unregister(f.tmp);
        if (auto e = f.writer->finish()) {
            ::unlink(f.tmp.c_str());
            if (!file_error) file_error = fmt::format("{}: {}", f.final_path, *e);
        } else if (!report) {
            ::unlink(f.tmp.c_str());
        } else if (::rename(f.tmp.c_str(), f.final_path.c_str()) != 0) {
            if (!file_error) file_error = fmt::format("{}: {}", f.final_path, std::strerror(errno));
        } else {
            f.written = true;
        }
    }
    control.shutdown(5s);
    if (!report) return report.error();
    if (file_error) return fmt::format("scrittura degli stem fallita: {}", *file_error);

    emit_progress(progress, files.size(), true, total, total);
    std::string out;
    size_t written = 0;
    for (const StemFile& f : files) {
        if (!f.written) continue;
        ++written;
        std::string name;
        json::write_string(name, f.name);
        out += fmt::format(R"(stem-peak {{"clamped":{},"name":{},"nonfinite":{},"peak":{},"peak_out":{}}})", f.writer->clamped,
                           name, f.writer->nonfinite, peak_json(f.writer->peak), peak_json(f.writer->peak_out));
        out += '\n';
    }
    out += fmt::format("timeline   {}\n", tl_path);
    out += fmt::format("generation {}\n", tl.generation);
    out += fmt::format("lane       {} renderizzate su {} caricate\n", written, lanes.size());
    out += fmt::format("range      {}..{}  ({} frame, {})\n", start, end, report->frames,
                       hms(static_cast<double>(report->frames) / kRate));
    out += fmt::format("out        {}\n", folder);
    out += fmt::format("latenza    72 campioni {}\n",
                       raw ? "— --raw: gli stem sono grezzi, in ritardo di tanto"
                           : "compensati: il primo campione di ogni stem e' quello di --start (sono i 72 del limiter "
                             "di CANALE: il mix, che passa anche dal master, ne ha 144)");
    std::fputs(out.c_str(), stdout);
    print_report(*report, report->frames, std::nullopt);
    return report->faulted ? 1 : 0;
}

// The lanes the load left out because they lie past the engine's lane cap (its "lanes-cap"
// events, drained from `events`, which was subscribed before the load): a render would
// deliver them as silence, so it is refused with a text naming them (device id and index in
// the timeline, the first eight, then how many more) and the cap. None when every lane loaded.
std::optional<std::string> lanes_left_out(Channel<EngineEvent>::Receiver& events, const timeline::EngineTimeline& tl) {
    std::vector<std::string> names;
    for (std::optional<EngineEvent> e; events.receive_for(0ns, e) == Channel<EngineEvent>::Status::Item; e.reset()) {
        const auto* error = std::get_if<event::Error>(&*e);
        if (!error || error->code != "lanes-cap") continue;
        // "lane {index} oltre il tetto di {cap}: resta muta"
        size_t index = 0;
        if (std::sscanf(error->message.c_str(), "lane %zu ", &index) == 1 && index < tl.lanes.size())
            names.push_back(fmt::format("{} (lane {})", json::debug_quote(tl.lanes[index].device_id), index));
        else
            names.push_back(json::debug_quote(error->message));
    }
    if (names.empty()) return std::nullopt;
    std::string listed;
    for (size_t i = 0; i < names.size() && i < 8; ++i) listed += (i ? ", " : "") + names[i];
    if (names.size() > 8) listed += fmt::format(" e altre {}", names.size() - 8);
    return fmt::format("la timeline ha {} lane audio oltre il tetto di {} del motore, che le lascerebbe mute: {}. Il "
                       "render si ferma invece di consegnarlo senza di loro",
                       names.size(), engine_config().lanes, listed);
}

Outcome cmd_render(const Args& a) {
    const auto stems = a.str_of("stems");
    if (!stems)
        for (const std::string& name : a.typed)
            if (name == "lanes" || name == "stem-gain" || name == "progress")
                return usage_error(fmt::format("--{} vale solo con --stems", name));
    if (stems && a.positional.size() != 1) return std::string("uso: mixrun render <timeline.json> --stems <dir>");
    if (!stems && a.positional.size() != 2) return std::string("uso: mixrun render <timeline.json> <out.wav>");
    const std::string& tl_path = a.positional[0];
    auto read = mixrun::read_input(tl_path, mixrun::kMaxTimelineBytes, "una timeline");
    if (!read) return read.error();
    const std::string text = std::move(*read);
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
    if (!stems && bytes > 4294967295)
        return fmt::format("l'intervallo chiesto fa {:.1f} GiB, e un WAV non passa i 4 GiB: usa --start/--end per "
                           "renderne un pezzo per volta",
                           static_cast<double>(bytes) / 1073741824.0);
    const mixrun::RenderInputs inputs(*tl, tl_path, a.str_of("params"));
    if (auto e = inputs.unopenable()) return *e;
    if (!stems)
        if (auto e = inputs.refuse_output(a.positional[1])) return *e;

    Engine engine = Engine::create(engine_config());
    const ShutdownOnReturn shutdown{engine.control};
    auto events = engine.control.events();
    auto loaded = engine.control.load_timeline(text);
    if (!loaded) return loaded.error().text();
    if (auto e = lanes_left_out(events, *tl)) return *e;
    if (auto e = mixrun::apply_params(a.str_of("params"), engine.control, loaded->lanes)) return *e;
    if (!engine.core) return std::string("il render core e' gia' stato preso");
    OfflineRenderer renderer(engine.control, std::move(*engine.core));
    engine.core.reset();
    renderer.wait_for_readers = !a.has("no-wait");
    renderer.align_latency = !a.has("raw");
    if (stems)
        return cmd_render_stems(a, renderer, engine.control, loaded->lanes, *tl, tl_path, *stems, start, end,
                                std::get<uint64_t>(block), a.has("raw"), inputs);
    const std::string& out_path = a.positional[1];

    auto opened = MixFile::open(out_path, inputs);
    if (auto* e = std::get_if<std::string>(&opened)) return *e;
    MixFile& file = *std::get<std::unique_ptr<MixFile>>(opened);
    WavWriter& writer = file.writer();
    float peak = 0;
    auto report = renderer.render_range(start, end, std::get<uint64_t>(block),
                                        [&](std::span<const float> l, std::span<const float> r) {
                                            for (size_t i = 0; i < l.size(); ++i) {
                                                if (std::fabs(l[i]) > peak) peak = std::fabs(l[i]);
                                                if (std::fabs(r[i]) > peak) peak = std::fabs(r[i]);
                                            }
                                            writer.append(l, r);
                                        });
    if (auto e = writer.finish()) return fmt::format("scrittura del WAV {} fallita: {}", out_path, *e);
    engine.control.shutdown(5s);
    if (!report) return report.error();
    if (auto e = file.publish(out_path)) return *e;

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

// "{:.1} {}" in B, KiB, MiB, GiB or TiB.
std::string human(uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    size_t u = 0;
    while (v >= 1024 && u + 1 < std::size(kUnits)) {
        v /= 1024;
        ++u;
    }
    return fmt::format("{:.1f} {}", v, kUnits[u]);
}

std::optional<uint64_t> free_bytes(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

std::optional<std::pair<double, double>> cpu_seconds() {
    struct rusage ru{};
    if (::getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
    const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return std::pair{s(ru.ru_utime), s(ru.ru_stime)};
}

std::optional<std::string> cleanup(const std::string& folder, bool keep) {
    if (keep) {
        std::fputs(fmt::format("--keep: il PCM resta in {}\n", folder).c_str(), stdout);
        return std::nullopt;
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (ec) return fmt::format("non riesco a ripulire {}: {}", folder, ec.message());
    return std::nullopt;
}

// A float option: absent gives the fallback; the syntax of the other number options.
std::variant<double, std::string> num_f64(const Args& a, const std::string& name, double fallback) {
    const auto it = a.options.find(name);
    if (it == a.options.end()) return fallback;
    const std::string& v = it->second;
    if (v.empty()) return fmt::format("--{}: manca il valore", name);
    std::string_view d = v;
    if (d.front() == '+') {
        d.remove_prefix(1);
        if (!d.empty() && (d.front() == '-' || d.front() == '+')) d = {};
    }
    double out{};
    const auto [end, ec] = d.empty() || d.find('(') != std::string_view::npos
                               ? std::from_chars_result{d.data(), std::errc::invalid_argument}
                               : std::from_chars(d.data(), d.data() + d.size(), out, std::chars_format::general);
    if (ec != std::errc() || end != d.data() + d.size()) return fmt::format("--{}: `{}` non e' un numero", name, v);
    return out;
}

Outcome cmd_bench(const Args& a) {
    const auto lanes_v = a.num<uint64_t>("lanes", 11);
    if (auto* e = std::get_if<std::string>(&lanes_v)) return *e;
    const auto hours_v = num_f64(a, "hours", 10);
    if (auto* e = std::get_if<std::string>(&hours_v)) return *e;
    const auto minutes_v = num_f64(a, "minutes", std::get<double>(hours_v) * 60);
    if (auto* e = std::get_if<std::string>(&minutes_v)) return *e;
    const auto block_v = a.num<uint64_t>("block", 512);
    if (auto* e = std::get_if<std::string>(&block_v)) return *e;
    const std::string format = a.options.count("format") ? a.options.at("format") : "s24le";
    if (format != "s24le" && format != "f32le") return fmt::format("--format {}: solo s24le o f32le", format);
    const bool is_float = format == "f32le";
    const uint64_t lanes = std::get<uint64_t>(lanes_v);
    const double minutes = std::get<double>(minutes_v);
    if (lanes == 0 || !(minutes > 0)) return std::string("servono almeno una lane e un minuto");
    // Lanes past the engine's would load as nothing while the figures counted them.
    if (lanes > engine_config().lanes)
        return fmt::format("--lanes {}: il motore ha al massimo {} lane", lanes, engine_config().lanes);
    // The session's frames are signed 64-bit positions on the timeline, and the bytes to write
    // with their margin must fit the unsigned 64-bit counts that check the free space: a length
    // past either is refused before any conversion (one out of range would be undefined).
    const double frames = minutes * 60 * kRate;
    uint64_t p = 0;
    if (!(frames < 0x1p63) || __builtin_mul_overflow(lanes, static_cast<uint64_t>(frames), &p) ||
        __builtin_mul_overflow(p, uint64_t{is_float ? 8u : 6u}, &p) || p > UINT64_MAX - 1073741824)
        return fmt::format("la sessione chiesta ({} lane × {} minuti) non si conta in 64 bit: riduci la durata o le lane",
                           lanes, minutes);
    const auto q = static_cast<uint64_t>(frames);
    // A length under one frame would render nothing and pass.
    if (q == 0) return std::string("servono almeno una lane e un minuto");
    const bool keep = a.has("keep");
    const std::string folder =
        a.str_of("dir") ? (std::filesystem::path(*a.str_of("dir")) / "quarn-bench").string()
                        : (std::filesystem::temp_directory_path() / fmt::format("quarn-bench-{}", ::getpid())).string();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fmt::format("{}: {}", folder, ec.message());
    std::fputs(fmt::format("bench      {} lane × {} ({})\ndir        {}\nda scrivere {}\n", lanes, hms(minutes * 60),
                           is_float ? "F32le" : "S24le", folder, human(p))
                   .c_str(),
               stdout);
    if (const auto free = free_bytes(folder)) {
        std::fputs(fmt::format("libero      {}\n", human(*free)).c_str(), stdout);
        if (*free < p + 1073741824) {
            if (auto e = cleanup(folder, keep)) return *e;
            return fmt::format("non c'e' spazio: servono {} + 1 GiB di margine, liberi {}", human(p), human(*free));
        }
    }

    const auto t0 = std::chrono::steady_clock::now();
    constexpr uint64_t kFileFrames = 28800000;
    std::vector<timeline::Lane> tl_lanes;
    for (uint64_t i = 0; i < lanes; ++i) {
        const double hz = (static_cast<double>(i) * 0.13 + 1) * 110;
        std::vector<timeline::Clip> clips;
        for (uint64_t k = 0, start = 0; start < q; ++k, start += kFileFrames) {
            const uint64_t frames = std::min(kFileFrames, q - start);
            const std::string path = (std::filesystem::path(folder) / fmt::format("lane{:02}_{:03}.pcm", i, k)).string();
            auto w = write_pcm(path, 2, frames, is_float ? PcmFormat::F32le : PcmFormat::S24le, [hz](uint64_t j) {
                return static_cast<float>(std::sin(hz * 2 * M_PI * static_cast<double>(j) / 48000) * 0.2);
            });
            if (!w) {
                if (auto e = cleanup(folder, keep)) return *e;
                return w.error();
            }
            clips.push_back(synthetic_clip(path, start, frames, is_float));
        }
        auto lane = synthetic_lane(fmt::format("BENCH{:02}", i), fmt::format("bench-{}", i), std::move(clips));
        tl_lanes.push_back(std::move(lane));
    }
    const std::string text = timeline_json(std::move(tl_lanes), static_cast<int64_t>(q));
    const auto synth = std::chrono::steady_clock::now() - t0;
    const double synth_s = std::chrono::duration<double>(synth).count();
    std::fputs(fmt::format("sintesi     {} ({:.1f} MB/s)\n", secs(synth), (static_cast<double>(p) / 1e6) / std::max(synth_s, 1e-9))
                   .c_str(),
               stdout);

    Engine engine = Engine::create(engine_config());
    const ShutdownOnReturn shutdown{engine.control};
    auto loaded = engine.control.load_timeline(text);
    if (!loaded) return loaded.error().text();
    if (!engine.core) return std::string("il render core e' gia' stato preso");
    OfflineRenderer renderer(engine.control, std::move(*engine.core));
    engine.core.reset();
    renderer.wait_for_readers = !a.has("no-wait");
    const auto cpu0 = cpu_seconds();
    double checksum = 0;
    auto report = renderer.render_range(0, static_cast<int64_t>(q), std::get<uint64_t>(block_v),
                                        [&](std::span<const float> l, std::span<const float>) {
                                            if (!l.empty()) checksum += std::fabs(static_cast<double>(l[0]));
                                        });
    const auto cpu1 = cpu_seconds();
    engine.control.shutdown(5s);
    if (!report) {
        if (auto e = cleanup(folder, keep)) return *e;
        return report.error();
    }
    const double audio = static_cast<double>(q) / kRate;
    const double wall = std::max(std::chrono::duration<double>(report->elapsed).count(), 1e-9);
    const double speed = audio / wall;
    std::fputs(fmt::format("lane        {} caricate\n", loaded->lanes.size()).c_str(), stdout);
    std::optional<std::string> note;
    if (speed > 1.1 && renderer.wait_for_readers)
        note = fmt::format("(a {:.1f}× realtime: non applicabile — la misura a cadenza vera e' `soundvet offline "
                           "--sustain-minutes`)",
                           speed);
    print_report(*report, q, note);
    std::string out = fmt::format("velocita'   {:.1f}× realtime\nlettura     {:.1f} MB/s\n", speed,
                                  (static_cast<double>(p) / 1e6) / wall);
    if (a.has("report-cpu")) {
        if (cpu0 && cpu1) {
            const double user = cpu1->first - cpu0->first, sys = cpu1->second - cpu0->second;
            out += fmt::format("cpu         {:.2f} s utente + {:.2f} s sistema su {:.0f} s di audio = {:.2f} % di un core\n",
                               user, sys, audio, (user + sys) / audio * 100);
        } else {
            out += "cpu         getrusage non ha risposto\n";
        }
    }
    out += fmt::format("checksum    {:.3f}\n", checksum);
    const bool fail = (report->xruns > 0 && (speed <= 1.1 || !renderer.wait_for_readers)) || report->faulted;
    out += fmt::format("VERDETTO    {}\n", fail ? "FAIL" : "OK");
    std::fputs(out.c_str(), stdout);
    if (auto e = cleanup(folder, keep)) return *e;
    return fail ? 1 : 0;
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
    // Each command and the options it reads: any other is refused, as a mistyped option would
    // otherwise leave out what it asks for.
    static const std::map<std::string, std::pair<Outcome (*)(const Args&), std::set<std::string>>> kCommands = {
        {"render",
         {cmd_render, {"start", "end", "block", "params", "raw", "no-wait", "stems", "lanes", "progress", "stem-gain"}}},
        {"selftest", {cmd_selftest, {"offline", "realtime"}}},
        {"bench", {cmd_bench, {"lanes", "hours", "minutes", "dir", "block", "format", "no-wait", "keep", "report-cpu"}}},
    };
    const auto command = kCommands.find(first);
    if (command == kCommands.end()) return usage_error(fmt::format("sottocomando sconosciuto: {}", first));
    for (const std::string& name : a.typed)
        if (!command->second.second.count(name)) return usage_error(fmt::format("opzione sconosciuta: --{}", name));
    const Outcome outcome = command->second.first(a);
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
