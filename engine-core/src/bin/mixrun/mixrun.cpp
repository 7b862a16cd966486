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
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cmdline/cmdline.h"
#include "engine/engine.h"
#include "engine/json/reader.h"
#include "engine/json/writer.h"
#include "engine/open_files.h"
#include "engine/timeline.h"
#include "inputs.h"
#include "jsonline/jsonline.h"
#include "offline.h"
#include "params.h"
#include "shown/shown.h"
#include "userfile/italian.h"
#include "userfile/userfile.h"

namespace {

using namespace engine;
using namespace engine::offline;
using namespace std::chrono_literals;
using userfile::italian::cannot_keep_folder;
using userfile::italian::cannot_make_folder;
using userfile::italian::cannot_use_temporary_folder;
using userfile::italian::cannot_write;

constexpr const char* kUsage =
#include "usage.inc"
    ;

constexpr uint32_t kRate = 48000;

// What an interrupted render says as it ends ("{}": the signal), after its undo.
constexpr const char* kRenderInterrupted =
    "mixrun: interrotto da {}: nessuna uscita e' stata scritta, i file che c'erano restano com'erano\n";
constexpr uint32_t kMaxFrames = 4096;

// A command's outcome: an exit status, or an error text (status 1 after "mixrun: {}").
using Outcome = std::variant<int, std::string>;

// Standard output goes through the hook, which keeps its first failure: a report lost on a full
// disk is no success, and a render checks it before it publishes.
void say(const std::string& text) {
    cmdline::say(text);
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
    say(out);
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

// How many files the process holds open now.
uint64_t files_open_now() {
    uint64_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n > 0 ? n - 1 : 0;  // less the listing's own
}

// What a render holds open together at the least: the files open now, those of its outputs
// (`outputs`: two for each file written, its temporary and the hold on its name, and one for a
// progress file; `what` names them), one clip being read and one file in passing (a folder
// looked over, a sidecar). When that passes the process's limit of open files, the refusal
// names the limit and the count; otherwise the engine's readers get at most what is left.
std::optional<std::string> fit_open_files(uint64_t outputs, const std::string& what, bool stems) {
    const OpenFileLimit limit = open_file_limit();
    const uint64_t now = files_open_now();
    const uint64_t needed = now + outputs + 2;
    if (needed > limit.soft)
        return fmt::format("il render tiene aperti insieme almeno {} file ({} per {}, {} gia' aperti, uno per leggere "
                           "le clip e uno di passaggio), ma il limite dei file aperti del processo e' {} (ulimit -n){}{}",
                           needed, outputs, what, now, limit.soft,
                           limit.soft >= limit.hard ? " e il tetto (ulimit -Hn) non lascia alzarlo: alza il tetto"
                                                    : ": alza il limite",
                           stems ? ", o rendi meno lane per volta con --lanes" : "");
    OpenFileBudget& budget = clip_file_budget();
    budget.set_cap(static_cast<size_t>(std::min<uint64_t>(budget.cap(), limit.soft - needed + 1)));
    return std::nullopt;
}

// A render's error, with the limit that stopped a lane when a lane could not open its clip
// for want of files: the process's own limit or the system's, and how many the process held.
std::string with_file_limit(std::string error, const EngineControl& control) {
    for (const LaneState& l : control.lane_states()) {
        if (l.status != LaneStatus::Io || (l.io_errno != EMFILE && l.io_errno != ENFILE)) continue;
        if (l.io_errno == EMFILE)
            return error + fmt::format(" (Io({}): il processo ha gia' {} file aperti, quanti ne consente il suo "
                                       "limite di {} (ulimit -n), e ne serviva uno in piu')",
                                       EMFILE, files_open_now(), open_file_limit().soft);
        return error + fmt::format(" (Io({}): il sistema ha finito i file aperti che concede a tutti i processi "
                                   "(fs.file-max); questo ne aveva {})",
                                   ENFILE, files_open_now());
    }
    return error;
}

// Completes a file whose samples are all written: flushes `out`, then writes `header` at the
// start. A stream (a FIFO) cannot go back: it keeps the header written first, which already
// holds the sizes the whole render gives. The system's text on a failure.
std::optional<std::string> finish_file(int fd, BufferedWriter& out, const std::string& header) {
    if (const int e = out.flush()) return std::strerror(e);
    if (::lseek(fd, 0, SEEK_SET) < 0) return errno == ESPIPE ? std::nullopt : std::optional(std::string(std::strerror(errno)));
    if (const int e = userfile::write_all(fd, header)) return std::strerror(e);
    return std::nullopt;
}

// The mix file: header, samples through a 1 MiB buffer, final header at the end. The
// descriptor stays its owner's.
class WavWriter {
public:
    // Writes to `fd` a mix that will hold `expected` frames (the first header says so).
    WavWriter(int fd, uint64_t expected) : fd_(fd), out_(fd, 1 << 20) {
        chunk_.reserve(65536);
        const std::string h = wav_header(data_size(expected));
        out_.put(h.data(), h.size());
    }
    WavWriter(const WavWriter&) = delete;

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
            first_error_ = std::strerror(e);
        } else {
            frames_ += left.size();
        }
    }

    // Completes the file: the system's text of the first failed write, flush or seek, if any.
    std::optional<std::string> finish() {
        if (first_error_) return *first_error_;
        return finish_file(fd_, out_, wav_header(data_size(frames_)));
    }

private:
    static uint32_t data_size(uint64_t frames) { return static_cast<uint32_t>(std::min<uint64_t>(frames * 8, 4294967295u - 36)); }
    int fd_;
    BufferedWriter out_;
    std::vector<char> chunk_;
    std::optional<std::string> first_error_;
    uint64_t frames_ = 0;
};

int usage_error(const std::string& message);

std::optional<std::string> check_stem_name(const std::string& name) {
    if (name.empty()) return std::string("nome di file vuoto");
    if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        return fmt::format("{} non e' un nome di file (niente separatori di percorso)", shown::quoted(name));
    if (name == "." || name == "..") return fmt::format("{} non e' un nome di file", shown::quoted(name));
    return std::nullopt;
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

// One progress object: {"rendered_s":…,"total_s":…,"lanes":…,"done":…}.
std::string progress_object(size_t lanes, bool done, double rendered, double total) {
    return fmt::format(R"({{"rendered_s":{:.3f},"total_s":{:.3f},"lanes":{},"done":{}}})", rendered, total, lanes, done);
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

// One stem file being written, with its peak statistics. The descriptor stays its owner's.
struct Rf64Writer {
    int fd = -1;
    BufferedWriter out;
    std::vector<char> chunk;
    std::optional<std::string> first_error;
    uint64_t frames = 0;
    float gain = 1;
    float peak = 0, peak_out = 0;
    uint64_t clamped = 0, nonfinite = 0;

    // Writes to `fd_` a stem that will hold `expected` frames (the first header says so).
    Rf64Writer(int fd_, float gain_, uint64_t expected) : fd(fd_), out(fd_, 1 << 20), gain(gain_) {
        chunk.reserve(65536);
        const std::string h = stem_header(expected);
        out.put(h.data(), h.size());
    }
    Rf64Writer(const Rf64Writer&) = delete;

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
        if (const int e = out.put(chunk.data(), chunk.size())) first_error = std::strerror(e);
        else frames += n;
    }

    // Completes the file: the system's text of the first failed write, flush or seek, if any.
    std::optional<std::string> finish() {
        if (first_error) return *first_error;
        return finish_file(fd, out, stem_header(frames));
    }
};

struct StemFile {
    uint32_t lane_id;
    std::string name;
    std::string path;
    std::unique_ptr<Rf64Writer> writer;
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

// One piece of --lanes: a lane's device id and the name of its stem.
struct LanePick {
    std::string dev, name;
};

// The pieces of --lanes, or the usage error's text: a piece without a device id, a name that
// is no file name, a lane or a name given twice.
std::variant<std::vector<LanePick>, std::string> parse_lanes(const std::string& list) {
    std::vector<LanePick> pieces;
    for (const std::string& piece : split_list(list)) {
        const size_t eq = piece.find('=');
        std::string dev = piece.substr(0, eq), name = eq == std::string::npos ? piece : piece.substr(eq + 1);
        if (dev.empty()) return fmt::format("--lanes: manca il device_id in {}", shown::quoted(piece));
        if (auto e = check_stem_name(name)) return fmt::format("--lanes: {}", *e);
        for (const auto& p : pieces) {
            if (p.dev == dev)
                return fmt::format("--lanes nomina due volte la stessa lane ({})", shown::quoted(dev));
            if (p.name == name)
                return fmt::format("--lanes vuole due stem con lo stesso nome ({})", shown::quoted(name));
        }
        pieces.push_back({std::move(dev), std::move(name)});
    }
    return pieces;
}

// The pieces of --stem-gain (stem name, dB), or the usage error's text: a piece that is not
// NAME=dB, a name given twice, a value that is no number or lies outside -120 .. 0 dB.
std::variant<std::vector<std::pair<std::string, float>>, std::string> parse_gains(const std::string& list) {
    std::vector<std::pair<std::string, float>> gains;
    for (const std::string& piece : split_list(list)) {
        const size_t eq = piece.rfind('=');
        if (eq == std::string::npos) return fmt::format("--stem-gain: {} non e' NOME=dB", shown::quoted(piece));
        const std::string name = piece.substr(0, eq), value = piece.substr(eq + 1);
        for (const auto& g : gains)
            if (g.first == name) return fmt::format("--stem-gain nomina due volte {}", shown::quoted(name));
        const auto number = cmdline::decimal(value);
        const std::optional<float> db = number ? std::optional(static_cast<float>(*number)) : std::nullopt;
        if (!db) return fmt::format("--stem-gain: `{}` non e' un numero", shown::name(value));
        if (!(*db >= -120.0f && *db <= 0.0f))
            return fmt::format("--stem-gain: {} dB per {} (serve un valore fra -120 e 0)", shortest(*db),
                               shown::quoted(name));
        gains.emplace_back(name, *db);
    }
    return gains;
}

// What the command line of a render asks for, read whole and checked before anything else.
struct RenderAsk {
    std::optional<std::string> stems;
    uint64_t block = 512;
    int64_t start = 0;
    std::optional<int64_t> end;
    std::optional<std::string> params, progress;
    std::optional<std::vector<LanePick>> lanes;
    std::vector<std::pair<std::string, float>> gains;
};

// A render's options, or the usage error's text (the stem options without --stems among them).
std::variant<RenderAsk, std::string> read_render_options(const cmdline::Asked& a) {
    RenderAsk ask;
    ask.stems = a.text("stems");
    if (!ask.stems)
        for (const cmdline::Given& g : a.given)
            if (g.name == "lanes" || g.name == "stem-gain" || g.name == "progress")
                return fmt::format("--{} vale solo con --stems", g.name);
    ask.block = a.count("block", 512);
    ask.start = a.integer("start", 0);
    if (a.has("end")) ask.end = a.integer("end", 0);
    ask.params = a.text("params");
    ask.progress = a.text("progress");
    if (const auto list = a.text("lanes")) {
        auto lanes = parse_lanes(*list);
        if (auto* e = std::get_if<std::string>(&lanes)) return *e;
        ask.lanes = std::get<std::vector<LanePick>>(std::move(lanes));
    }
    if (const auto list = a.text("stem-gain")) {
        auto gains = parse_gains(*list);
        if (auto* e = std::get_if<std::string>(&gains)) return *e;
        ask.gains = std::get<std::vector<std::pair<std::string, float>>>(std::move(gains));
    }
    return ask;
}

// Refuses an output that is one of the render's inputs, then plans it in `files`: its index,
// or the error text.
std::variant<size_t, std::string> plan_output(userfile::Outputs& files, const mixrun::RenderInputs& inputs,
                                              const std::string& path, bool live = false) {
    if (auto e = inputs.refuse_output(path)) return *e;
    auto planned = files.plan(path, live);
    if (auto* f = std::get_if<userfile::Failure>(&planned)) return cannot_write(*f);
    return std::get<size_t>(planned);
}

// Names each stash of a killed run that planning the outputs left beside its output, the output
// holding another file since: the user's earlier file is there, never put back over the newer one.
void say_stashes_kept(const userfile::Outputs& files) {
    for (const auto& [output, stash] : files.stashes_kept())
        std::fputs(fmt::format("mixrun: attenzione: {}\n", userfile::italian::stash_kept(output, stash)).c_str(), stderr);
}

Outcome cmd_render_stems(const RenderAsk& ask, OfflineRenderer& renderer, const EngineControl& control,
                         const std::vector<LaneState>& lanes, const timeline::EngineTimeline& tl, const std::string& tl_path,
                         int64_t start, int64_t end, bool raw, const mixrun::RenderInputs& inputs) {
    const std::string& folder = *ask.stems;
    std::vector<std::pair<uint32_t, std::string>> stems;
    if (ask.lanes) {
        for (const auto& [dev, name] : *ask.lanes) {
            const auto it = std::find_if(lanes.begin(), lanes.end(), [&dev = dev](const LaneState& l) { return l.device_id == dev; });
            if (it == lanes.end())
                return usage_error(fmt::format("--lanes nomina {}, che la timeline non ha", shown::quoted(dev)));
            stems.emplace_back(it->lane_id, name);
        }
    } else {
        for (const LaneState& l : lanes) {
            if (auto e = check_stem_name(l.device_id))
                return fmt::format("la lane {} della timeline: {}", shown::quoted(l.device_id), *e);
            for (const auto& s : stems)
                if (s.second == l.device_id)
                    return fmt::format("la timeline ha due lane che si chiamano {}: darebbero lo stesso file, usa "
                                       "--lanes per distinguerle",
                                       shown::quoted(l.device_id));
            stems.emplace_back(l.lane_id, l.device_id);
        }
    }
    if (stems.empty()) return std::string("nessuna lane da renderizzare");
    std::map<std::string, float> gains;
    for (const auto& [name, db] : ask.gains) {
        if (std::none_of(stems.begin(), stems.end(), [&name = name](const auto& s) { return s.second == name; }))
            return usage_error(
                fmt::format("--stem-gain nomina {}, che non e' fra gli stem da scrivere", shown::quoted(name)));
        gains[name] = db;
    }

    // Every stem and the progress file, planned before anything is written and published
    // together: a run that fails leaves every one of them as it found it.
    userfile::Outputs files([&](const std::string& path) { return inputs.refuse_output(path).has_value(); });
    userfile::undo_and_exit_on_interrupt(1, kRenderInterrupted);
    if (auto f = files.make_folder(folder)) return cannot_make_folder(folder, *f);
    std::vector<StemFile> written;
    std::vector<size_t> index;
    for (const auto& [lane_id, name] : stems) {
        auto i = plan_output(files, inputs, (std::filesystem::path(folder) / (name + ".wav")).string());
        if (auto* e = std::get_if<std::string>(&i)) return *e;
        index.push_back(std::get<size_t>(i));
    }
    std::optional<size_t> progress;
    if (ask.progress) {
        auto i = plan_output(files, inputs, *ask.progress, true);
        if (auto* e = std::get_if<std::string>(&i)) return *e;
        progress = std::get<size_t>(i);
    }
    say_stashes_kept(files);
    if (auto f = files.open()) return cannot_write(*f);
    // The span is positive but may pass the signed range (from a negative start): it is taken
    // in unsigned arithmetic, where it is exact.
    const uint64_t span = static_cast<uint64_t>(end) - static_cast<uint64_t>(start);
    for (size_t k = 0; k < stems.size(); ++k) {
        const auto g = gains.find(stems[k].second);
        const float gain = g == gains.end() ? 1.0f : static_cast<float>(std::pow(10.0, g->second / 20.0));
        written.push_back({stems[k].first, stems[k].second, files.target(index[k]).path,
                           std::make_unique<Rf64Writer>(files.fd(index[k]), gain, span)});
    }

    const double total = static_cast<double>(span) / kRate;
    std::optional<std::string> progress_error;
    const auto emit = [&](bool done, double rendered) {
        const std::string obj = progress_object(written.size(), done, rendered, total);
        if (!progress) {
            say(obj + "\n");
        } else if (!progress_error) {
            if (const int e = files.update(*progress, obj))
                progress_error = fmt::format("scrittura del progresso {} fallita: {}", shown::name(*ask.progress),
                                                 std::strerror(e));
        }
    };
    uint64_t rendered = 0;
    auto last = std::chrono::steady_clock::now();
    const uint32_t first_lane = written.front().lane_id;
    auto report = renderer.render_stems(start, end, ask.block, [&](uint32_t lane_id, std::span<const float> l,
                                                                   std::span<const float> r) {
        const auto it = std::find_if(written.begin(), written.end(), [&](const StemFile& f) { return f.lane_id == lane_id; });
        if (it == written.end()) return;
        it->writer->append(l, r);
        if (lane_id == first_lane) {
            rendered += l.size();
            const auto now = std::chrono::steady_clock::now();
            if (now - last >= 500ms) {
                last = now;
                emit(false, static_cast<double>(rendered) / kRate);
            }
        }
    });
    if (!report) {
        std::string error = with_file_limit(report.error(), control);
        control.shutdown(5s);
        return error;
    }
    control.shutdown(5s);
    for (StemFile& f : written)
        if (auto e = f.writer->finish())
            return fmt::format("scrittura degli stem fallita: {}: {}", shown::name(f.path), *e);
    if (progress_error) return *progress_error;

    // The whole report goes out, and standard output is checked, before the stems take their
    // names: a run that ends with a failure leaves every one of them as it found it.
    const std::string done = progress_object(written.size(), true, total, total);
    if (!progress) say(done + "\n");
    std::string out;
    for (const StemFile& f : written) {
        // The name as JSON that reads back as it is, with nothing a terminal would act on; a byte
        // of it that is not UTF-8 as the lone surrogate os.fsdecode reads it as.
        std::string name;
        jsonline::append_name(name, f.name);
        out += fmt::format(R"(stem-peak {{"clamped":{},"name":{},"nonfinite":{},"peak":{},"peak_out":{}}})", f.writer->clamped,
                           name, f.writer->nonfinite, peak_json(f.writer->peak), peak_json(f.writer->peak_out));
        out += '\n';
    }
    out += fmt::format("timeline   {}\n", shown::name(tl_path));
    out += fmt::format("generation {}\n", shown::name(tl.generation));
    out += fmt::format("lane       {} renderizzate su {} caricate\n", written.size(), lanes.size());
    out += fmt::format("range      {}..{}  ({} frame, {})\n", start, end, report->frames,
                       hms(static_cast<double>(report->frames) / kRate));
    out += fmt::format("out        {}\n", shown::name(folder));
    out += fmt::format("latenza    72 campioni {}\n",
                       raw ? "— --raw: gli stem sono grezzi, in ritardo di tanto"
                           : "compensati: il primo campione di ogni stem e' quello di --start (sono i 72 del limiter "
                             "di CANALE: il mix, che passa anche dal master, ne ha 144)");
    say(out);
    print_report(*report, report->frames, std::nullopt);
    if (auto e = cmdline::check_before_publishing()) return *e;
    const auto published = progress ? files.publish({{*progress, done}}) : files.publish();
    if (published) return cannot_write(*published);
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
            names.push_back(fmt::format("{} (lane {})", shown::quoted(tl.lanes[index].device_id), index));
        else
            names.push_back(shown::quoted(error->message));
    }
    if (names.empty()) return std::nullopt;
    std::string listed;
    for (size_t i = 0; i < names.size() && i < 8; ++i) listed += (i ? ", " : "") + names[i];
    if (names.size() > 8) listed += fmt::format(" e altre {}", names.size() - 8);
    return fmt::format("la timeline ha {} lane audio oltre il tetto di {} del motore, che le lascerebbe mute: {}. Il "
                       "render si ferma invece di consegnarlo senza di loro",
                       names.size(), engine_config().lanes, listed);
}

Outcome cmd_render(const cmdline::Asked& a) {
    auto asked = read_render_options(a);
    if (auto* e = std::get_if<std::string>(&asked)) return usage_error(*e);
    const RenderAsk& ask = std::get<RenderAsk>(asked);
    if (ask.stems && a.operands.size() != 1) return std::string("uso: mixrun render <timeline.json> --stems <dir>");
    if (!ask.stems && a.operands.size() != 2) return std::string("uso: mixrun render <timeline.json> <out.wav>");
    const std::string& tl_path = a.operands[0];
    auto read = mixrun::read_input(tl_path, mixrun::kMaxTimelineBytes, "una timeline");
    if (!read) return read.error();
    const std::string text = std::move(*read);
    auto tl = timeline::load_json(text);
    if (!tl) return tl.error().text();

    const int64_t start = ask.start, end = ask.end.value_or(tl->length_samples);
    // In 128 bits: extreme positions must not wrap into a range that looks valid.
    const __int128 span = static_cast<__int128>(end) - start;
    if (span <= 0) return fmt::format("intervallo vuoto: {}..{}", start, end);
    const __int128 bytes = span * 8 + 64;
    if (!ask.stems && bytes > 4294967295)
        return fmt::format("l'intervallo chiesto fa {:.1f} GiB, e un WAV non passa i 4 GiB: usa --start/--end per "
                           "renderne un pezzo per volta",
                           static_cast<double>(bytes) / 1073741824.0);
    const mixrun::RenderInputs inputs(*tl, tl_path, ask.params);
    if (auto e = inputs.unopenable()) return *e;
    if (auto e = inputs.unplayable()) return *e;
    // The mix is planned before the engine starts: a refused output stops the render first.
    userfile::Outputs files([&](const std::string& path) { return inputs.refuse_output(path).has_value(); });
    size_t mix = 0;
    if (!ask.stems) {
        auto i = plan_output(files, inputs, a.operands[1]);
        if (auto* e = std::get_if<std::string>(&i)) return *e;
        mix = std::get<size_t>(i);
        say_stashes_kept(files);
    }

    // Before the engine opens a clip: the outputs and the clips must fit under the limit of
    // open files together.
    if (ask.stems) {
        uint64_t lanes = 0;
        for (size_t j = 0; j < tl->lanes.size() && j < engine_config().lanes; ++j)
            lanes += tl->lanes[j].kind != timeline::LaneKind::Video;
        const uint64_t stems = ask.lanes ? ask.lanes->size() : lanes;
        if (auto e = fit_open_files(2 * stems + (ask.progress ? 1 : 0),
                                    fmt::format("scrivere {} stem{}", stems, ask.progress ? " e il progresso" : ""), true))
            return *e;
    } else if (auto e = fit_open_files(2, "scrivere il mix", false)) {
        return *e;
    }

    Engine engine = Engine::create(engine_config());
    const ShutdownOnReturn shutdown{engine.control};
    auto events = engine.control.events();
    auto loaded = engine.control.load_timeline(text);
    if (!loaded) return loaded.error().text();
    if (auto e = lanes_left_out(events, *tl)) return *e;
    std::vector<std::string> unknown;
    if (auto e = mixrun::apply_params(ask.params, engine.control, loaded->lanes, unknown)) return *e;
    for (const std::string& key : unknown)
        std::fputs(fmt::format("mixrun: attenzione: {}: la chiave {} non e' fra quelle che leggo: ignorata\n",
                               shown::name(*ask.params), key)
                       .c_str(),
                   stderr);
    if (!engine.core) return std::string("il render core e' gia' stato preso");
    OfflineRenderer renderer(engine.control, std::move(*engine.core));
    engine.core.reset();
    renderer.wait_for_readers = !a.has("no-wait");
    renderer.align_latency = !a.has("raw");
    if (ask.stems) return cmd_render_stems(ask, renderer, engine.control, loaded->lanes, *tl, tl_path, start, end, a.has("raw"), inputs);
    const std::string& out_path = a.operands[1];

    userfile::undo_and_exit_on_interrupt(1, kRenderInterrupted);
    if (auto f = files.open()) return cannot_write(*f);
    WavWriter writer(files.fd(mix), static_cast<uint64_t>(span));
    float peak = 0;
    auto report = renderer.render_range(start, end, ask.block, [&](std::span<const float> l, std::span<const float> r) {
        for (size_t i = 0; i < l.size(); ++i) {
            if (std::fabs(l[i]) > peak) peak = std::fabs(l[i]);
            if (std::fabs(r[i]) > peak) peak = std::fabs(r[i]);
        }
        writer.append(l, r);
    });
    if (auto e = writer.finish()) return fmt::format("scrittura del WAV {} fallita: {}", shown::name(out_path), *e);
    if (!report) return with_file_limit(report.error(), engine.control);
    engine.control.shutdown(5s);

    // The whole report goes out, and standard output is checked, before the mix takes its name.
    std::string out = fmt::format("timeline   {}\n", shown::name(tl_path));
    out += fmt::format("generation {}\n", shown::name(tl->generation));
    out += fmt::format("lane       {} caricate\n", loaded->lanes.size());
    out += fmt::format("range      {}..{}  ({} frame, {})\n", start, end, report->frames,
                       hms(static_cast<double>(report->frames) / kRate));
    out += fmt::format("out        {}\n", shown::name(out_path));
    out += fmt::format("latenza    144 campioni {}\n", a.has("raw")
                                                         ? "— --raw: l'uscita e' quella grezza, in ritardo di tanto"
                                                         : "compensati: il primo campione e' quello di --start");
    say(out);
    print_report(*report, report->frames, std::nullopt);
    const float db = peak == 0 ? -std::numeric_limits<float>::infinity() : 20.0f * std::log10(peak);
    say(fmt::format("peak       {:.6f} ({:.2f} dBFS)\n", peak, db));
    if (auto e = cmdline::check_before_publishing()) return *e;
    if (auto f = files.publish()) return cannot_write(*f);
    return report->faulted ? 1 : 0;
}

Outcome cmd_selftest(const cmdline::Asked& a) {
    if (a.has("realtime")) {
        say("selftest --realtime non abita qui: serve un device vero, e questo binario\n"
            "deve restare compilabile anche dove non c'e' un'uscita audio.\n"
            "\n"
            "  cmake --build --preset release --target soundvet && build/release/src/bin/soundvet/soundvet realtime "
            "--cycles 100 --minutes 10\n"
            "\n"
            "(e' l'host audio del programma desktop: apre l'uscita audio che QUARN_AUDIO_OUTPUT sceglie, PulseAudio o "
            "nulla, a volume zero, e misura i criteri A2, A3, A4 e A5)\n");
        return 2;
    }
    if (!a.has("offline")) return std::string("uso: mixrun selftest --offline");
    // A fresh folder of our own (never an existing one of that name), removed whole at the end,
    // on an interrupt, or by a later run once this process is gone.
    userfile::undo_and_exit_on_interrupt(1, "mixrun: interrotto da {}: la cartella della prova e' stata tolta\n");
    const auto temporary = userfile::temporary_folder();
    if (auto* f = std::get_if<userfile::Failure>(&temporary)) return cannot_use_temporary_folder(*f);
    auto made = userfile::OwnFolder::make(std::get<std::string>(temporary), "quarn-selftest-");
    if (auto* f = std::get_if<userfile::Failure>(&made)) return cannot_make_folder(f->path, *f);
    const auto own = std::get<std::unique_ptr<userfile::OwnFolder>>(std::move(made));
    const std::filesystem::path dir = own->path();
    const std::string tone = (dir / "tone.pcm").string();
    if (auto w = write_pcm(tone, 2, 48000, PcmFormat::F32le, [](uint64_t i) {
            return static_cast<float>(std::sin(static_cast<double>(i) * 6283.185307179586 / 48000) * 0.5);
        });
        !w) {
        return w.error();
    }
    Engine engine = Engine::create(engine_config());
    const ShutdownOnReturn shutdown{engine.control};
    auto loaded = engine.control.load_timeline(
        timeline_json({synthetic_lane("SELFTEST", "selftest", {synthetic_clip(tone, 0, 48000, true)})}, 48000));
    if (!loaded) return loaded.error().text();
    if (!engine.core) return std::string("il render core e' gia' stato preso");
    OfflineRenderer renderer(engine.control, std::move(*engine.core));
    engine.core.reset();
    std::vector<float> passes[2];
    for (auto& buf : passes) {
        buf.reserve(48000);
        auto r = renderer.render_range(0, 48000, 512, [&](std::span<const float> l, std::span<const float>) {
            buf.insert(buf.end(), l.begin(), l.end());
        });
        if (!r) return r.error();
        if (r->frames != 48000) return fmt::format("{} frame invece di {}", r->frames, 48000);
    }
    engine.control.shutdown(5s);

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
    say(out);
    return ok ? 0 : 1;
}

// "{:.1} {}" in B, KiB, MiB, GiB or TiB.
std::optional<std::pair<double, double>> cpu_seconds() {
    struct rusage ru{};
    if (::getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
    const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return std::pair{s(ru.ru_utime), s(ru.ru_stime)};
}

// The benchmark's options as numbers, or the usage error's text.
struct BenchAsk {
    uint64_t lanes = 11, q = 0, p = 0, block = 512;
    double minutes = 0;
    bool is_float = false;
};
std::variant<BenchAsk, std::string> read_bench_options(const cmdline::Asked& a) {
    BenchAsk ask;
    ask.block = a.count("block", 512);
    const bool is_float = ask.is_float = a.text("format") == "f32le";
    const uint64_t lanes = ask.lanes = a.count("lanes", 11);
    const double minutes = ask.minutes = a.decimal("minutes", a.decimal("hours", 10) * 60);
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
    ask.q = static_cast<uint64_t>(frames);
    ask.p = p;
    // A length under one frame would render nothing and pass.
    if (ask.q == 0) return std::string("servono almeno una lane e un minuto");
    return ask;
}

Outcome cmd_bench(const cmdline::Asked& a) {
    auto asked = read_bench_options(a);
    if (auto* e = std::get_if<std::string>(&asked)) return usage_error(*e);
    const auto [lanes, q, p, block, minutes, is_float] = std::get<BenchAsk>(asked);
    // The PCM goes into a fresh folder of the benchmark's own, inside --dir (made with what is
    // missing of it, and removed again at the end) or the temporary folder: removed at the end
    // (unless --keep), on an interrupt, or by a later benchmark once this process is gone.
    userfile::undo_and_exit_on_interrupt(1, "mixrun: interrotto da {}: il PCM sintetizzato e' stato tolto con la sua "
                                            "cartella\n");
    userfile::Outputs parents;
    std::string parent;
    if (const auto dir = a.text("dir")) {
        parent = *dir;
        if (auto f = parents.make_folder(parent)) return cannot_make_folder(parent, *f);
    } else {
        const auto temporary = userfile::temporary_folder();
        if (auto* f = std::get_if<userfile::Failure>(&temporary)) return cannot_use_temporary_folder(*f);
        parent = std::get<std::string>(temporary);
    }
    auto made = userfile::OwnFolder::make(parent, "quarn-bench-");
    if (auto* f = std::get_if<userfile::Failure>(&made)) return cannot_make_folder(f->path, *f);
    const auto own = std::get<std::unique_ptr<userfile::OwnFolder>>(std::move(made));
    const std::string folder = own->path();
    say(fmt::format("bench      {} lane × {} ({})\ndir        {}\nda scrivere {}\n", lanes, hms(minutes * 60),
                    is_float ? "F32le" : "S24le", shown::name(folder), human(p)));
    if (const auto free = free_bytes(folder)) {
        say(fmt::format("libero      {}\n", human(*free)));
        if (auto e = no_room(p, *free)) return *e;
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
            if (!w) return w.error();
            clips.push_back(synthetic_clip(path, start, frames, is_float));
        }
        auto lane = synthetic_lane(fmt::format("BENCH{:02}", i), fmt::format("bench-{}", i), std::move(clips));
        tl_lanes.push_back(std::move(lane));
    }
    const std::string text = timeline_json(std::move(tl_lanes), static_cast<int64_t>(q));
    const auto synth = std::chrono::steady_clock::now() - t0;
    const double synth_s = std::chrono::duration<double>(synth).count();
    say(fmt::format("sintesi     {} ({:.1f} MB/s)\n", secs(synth), (static_cast<double>(p) / 1e6) / std::max(synth_s, 1e-9)));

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
    auto report = renderer.render_range(0, static_cast<int64_t>(q), block,
                                        [&](std::span<const float> l, std::span<const float>) {
                                            if (!l.empty()) checksum += std::fabs(static_cast<double>(l[0]));
                                        });
    const auto cpu1 = cpu_seconds();
    engine.control.shutdown(5s);
    if (!report) return report.error();
    const double audio = static_cast<double>(q) / kRate;
    const double wall = std::max(std::chrono::duration<double>(report->elapsed).count(), 1e-9);
    const double speed = audio / wall;
    say(fmt::format("lane        {} caricate\n", loaded->lanes.size()));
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
    if (a.has("keep")) {
        // A report already lost keeps nothing: the run fails with the folder removed.
        if (auto e = cmdline::check_before_publishing()) {
            say(out);
            return *e;
        }
        const auto kept = own->keep();
        if (auto* f = std::get_if<userfile::Failure>(&kept)) {
            say(out);
            return "--keep: " + cannot_keep_folder(*f);
        }
        out += fmt::format("--keep: il PCM resta in {}\n", shown::name(std::get<std::string>(kept)));
    }
    say(out);
    return fail ? 1 : 0;
}

// The command line: each command, the options it reads and whether it takes operands (anything
// else is refused, as a mistyped option would otherwise leave out what it asks for), and the
// texts of its usage errors.
constexpr cmdline::Option kRenderOptions[] = {
    {"start", cmdline::Kind::integer}, {"end", cmdline::Kind::integer}, {"block", cmdline::Kind::count},
    {"params", cmdline::Kind::text},   {"raw"},                         {"no-wait"},
    {"stems", cmdline::Kind::text},    {"lanes", cmdline::Kind::text},  {"progress", cmdline::Kind::text},
    {"stem-gain", cmdline::Kind::text}};
constexpr cmdline::Option kSelftestOptions[] = {{"offline"}, {"realtime"}};
constexpr std::string_view kFormats[] = {"s24le", "f32le"};
constexpr cmdline::Option kBenchOptions[] = {
    {"lanes", cmdline::Kind::count},   {"hours", cmdline::Kind::decimal},
    {"minutes", cmdline::Kind::decimal}, {"dir", cmdline::Kind::text},
    {"block", cmdline::Kind::count},
    {"format", cmdline::Kind::choice, {}, kFormats, "--format {}: solo s24le o f32le"},
    {"no-wait"}, {"keep"}, {"report-cpu"}};
// The render's operands are counted by the render itself: its own message says which form it
// takes.
constexpr cmdline::Command kCommands[] = {
    {"render", kRenderOptions, 0, SIZE_MAX}, {"selftest", kSelftestOptions}, {"bench", kBenchOptions}};
constexpr cmdline::Program kProgram{
    .name = "mixrun",
    .usage = kUsage,
    .commands = kCommands,
    .texts = {.unknown_command = "sottocomando sconosciuto: {}",
              .unknown_option = "opzione sconosciuta: {}",
              .other_command = "{} vale solo con {}",
              .or_word = "o",
              .unexpected = "argomento inatteso: {}",
              .missing_value = "--{}: manca il valore",
              .flag_value = "--{} non vuole un valore",
              .not_a_number = "--{}: `{}` non e' un numero",
              .out_of_range = "--{}: `{}` e' fuori scala",
              .lone_dashes = "`--` da solo non vuol dire niente"},
    .lone_dashes = cmdline::LoneDashes::refused,
    .bad_values_fail = true,
};

// A refusal in the program's form: a usage error (status 2, the usage text after it) or an
// ordinary error (status 1).
int refuse(const cmdline::Refused& refused) {
    const auto usage = cmdline::usage_error(kProgram, refused);
    std::fputs(usage.err.c_str(), stderr);
    say(usage.out);
    return refused.usage ? 2 : 1;
}

int usage_error(const std::string& message) { return refuse({message}); }

int run(const std::vector<std::string>& args) {
    // The whole command line is read before anything is done.
    const auto read = cmdline::read(kProgram, args);
    if (auto* r = std::get_if<cmdline::Refused>(&read)) return refuse(*r);
    const cmdline::Asked& asked = std::get<cmdline::Asked>(read);
    if (asked.word == cmdline::Word::help) {
        say(kUsage);
        return 0;
    }
    if (asked.word == cmdline::Word::version) {
        say(fmt::format("mixrun 0.1.0 — asse sessione {} Hz, max {} frame per render\nrender-version {}\n", kRate,
                        kMaxFrames, 1));
        return 0;
    }
    if (!asked.command) {
        say(kUsage);
        return 2;
    }
    const std::string_view word = asked.command->word;
    const Outcome outcome = word == "render" ? cmd_render(asked) : word == "selftest" ? cmd_selftest(asked) : cmd_bench(asked);
    if (auto* e = std::get_if<std::string>(&outcome)) {
        std::fputs(fmt::format("mixrun: {}\n", *e).c_str(), stderr);
        return 1;
    }
    return std::get<int>(outcome);
}

}  // namespace

int main(int argc, char** argv) {
    cmdline::begin("mixrun", cmdline::Language::italian, true);
    // A render reads every clip of a timeline and writes a stem per lane: the program takes all
    // the open files it may have, as servers do.
    engine::raise_open_file_limit();
    return cmdline::end(run(cmdline::arguments(argc, argv)));
}
