// soundvet: the acceptance test of the audio engine on this machine. `offline` renders the
// engine through the manual-rendering host at the pace of a 512-frame device (determinism,
// parity with the offline renderer, level, spectrum, control latencies, a sustained run);
// `realtime` plays it on the audio output at zero volume (control latencies against the live
// callbacks, callback spacing, xruns). Every criterion is one report row; a verdict ends the
// report.
#pragma once

#include <atomic>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cmdline/cmdline.h"
#include "engine/engine.h"
#include "engine/output/audio_system.h"
#include "engine/result.h"
#include "userfile/userfile.h"

namespace engine::host {
class AvfHost;
}

namespace soundvet {

// The command line after the program name: prints to `out` and `err`, returns the exit code
// (0 passed or help asked for, 1 a failed criterion, an interrupted run or an error, 2 a usage
// error, an option value that does not fit among them). Installs the interrupt handler first.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Set by SIGINT, SIGTERM and SIGHUP (the last two unless the program started with them ignored,
// as under nohup); every measuring loop, and the writing of the fixture, leaves early once it
// is set.
std::atomic<bool>& stop_flag();
// The name of the signal that set the stop flag ("SIGINT"), or null.
const char* stop_signal();

// The command line's table: the two runs, the options each reads and the texts of the usage
// errors.
const cmdline::Program& command_line();

// The numbers of one run, read and checked before anything starts.
struct Options {
    uint64_t cycles = 0;
    uint64_t lanes = 0;
    double minutes = 0;      // offline: --sustain-minutes; realtime: --minutes
    uint64_t sample_us = 0;  // realtime only
};

// The longest step of the realtime interval sampler: a second merges a hundred callbacks into
// one interval already, and the stop flag is looked at between two steps.
inline constexpr uint64_t kMaxSampleUs = 1'000'000;

// The options of `realtime` (else `offline`) with their defaults, or the usage error's
// message: a value that is not a number, no lane or more lanes than the engine mixes, a
// duration that cannot be turned into frames and a deadline, a sampler step beyond
// kMaxSampleUs.
std::variant<Options, std::string> read_options(const cmdline::Asked& args, bool realtime);

// A value between double quotes with its quotes, backslashes and control characters escaped.
std::string quoted(const std::string& s);

// Pads `s` with blanks to `width` code points (left-aligned: blanks on the right).
std::string pad_left(const std::string& s, size_t width);
std::string pad_right(const std::string& s, size_t width);

// The element at index round(q x (n - 1)) of the sorted values (halves away from zero, at
// most n - 1); NaN for none.
double pct(std::vector<double> values, double q);

class Report {
public:
    explicit Report(std::ostream& out) : out_(out) {}
    // Prints the row at once, then keeps it.
    void add(const char* name, bool passed, std::string detail);
    // Adds the "corsa" row when interrupted (by the signal named `interrupted_by`), prints the
    // verdict; whether the run failed (any row failed, or none at all).
    bool verdict(const char* interrupted_by);

    struct Row {
        const char* name;
        std::string detail;
        bool passed;
    };
    const std::vector<Row>& rows() const { return rows_; }

private:
    std::ostream& out_;
    std::vector<Row> rows_;
};

// p50, p95 and max of `ms` against `limit_ms` (p95 strictly below), or "nessuna misura".
void add_percentiles(Report& report, const char* name, const std::vector<double>& ms, double limit_ms);

// The engine every soundvet run builds: 250 ms, 4096 frames, 128 lanes, the host timebase.
engine::EngineConfig engine_config();

// The host that plays a render core: either in manual mode (no thread; each
// render_offline_block pulls one block through the output's render callback on the calling
// thread) or on the system audio output in real time (the engine host's AvfHost).
class AvfHost {
public:
    struct Failure {
        engine::RenderCore core;
        std::string text;
    };
    // Pre-warms the core and starts a manual output of blocks of at most `max_block` frames on
    // `audio` (none: a private null system in manual mode); the core is dropped on failure.
    static std::variant<std::unique_ptr<AvfHost>, std::string> start_manual(
        engine::RenderCore core, uint32_t max_block, engine::output::AudioSystem* audio = nullptr);
    // The same, giving the core back on failure.
    static std::variant<std::unique_ptr<AvfHost>, Failure> try_start_manual(
        engine::RenderCore core, uint32_t max_block, engine::output::AudioSystem* audio = nullptr);
    // Plays the core on `audio`'s default output (the device buffer lowered to 256 frames when
    // `low_latency`, restored by stop); the core is dropped on failure.
    static std::variant<std::unique_ptr<AvfHost>, std::string> start(engine::output::AudioSystem& audio,
                                                                     engine::RenderCore core, bool low_latency);
    ~AvfHost();
    AvfHost(const AvfHost&) = delete;
    AvfHost& operator=(const AvfHost&) = delete;

    // Renders `frames` frames through the callback and appends them to `left` and `right`; the
    // frames rendered, or the error.
    engine::Result<uint32_t, std::string> render_offline_block(uint32_t frames, std::vector<float>& left,
                                                               std::vector<float>& right);
    // Stops the output and puts the device buffer back; harmless twice.
    void stop();

    uint64_t presentation_latency_ns() const;
    uint64_t output_latency_ns() const { return presentation_latency_ns() + 3'000'000; }

    struct Manual;

private:
    AvfHost() = default;

    std::unique_ptr<Manual> manual_;
    std::unique_ptr<engine::host::AvfHost> realtime_;
};

// The system's default output device and its buffer size.
std::optional<engine::output::DeviceId> default_output_device(engine::output::AudioSystem& audio);
std::optional<uint32_t> device_buffer_frames(engine::output::AudioSystem& audio, engine::output::DeviceId dev);

// The fixture folder of a run and the tone lanes written into it.
struct Fixture {
    std::string dir;
    uint64_t lanes = 0;
    int64_t frames = 0;
    bool keep = false;
    std::ostream* out = nullptr;
    std::unique_ptr<userfile::Outputs> parents;  // the folders made for --dir, removed again
    std::unique_ptr<userfile::OwnFolder> own;

    // Writes `lanes` tone files of `minutes` minutes each, with their sidecars, into a fresh
    // folder of its own ("quarn-selftest-<pid>-<n>") under --dir (made when missing) or the
    // temporary folder: the folders of gone runs there are removed first. An interrupt stops
    // the writing.
    static engine::Result<std::unique_ptr<Fixture>, std::string> build(const cmdline::Asked& args, uint64_t lanes,
                                                                       double minutes, std::ostream& out);
    // Keeps the folder under "quarn-selftest-<pid>" (with a line saying so) or removes it (also
    // when it cannot be kept, with a line saying why).
    ~Fixture();

    // The timeline of the tone lanes.
    std::string timeline() const;
};

// Writes the 1 kHz reference tone (one second) into `folder`; its timeline.
engine::Result<std::string, std::string> tone_timeline(const std::string& folder);

// An engine loaded with `timeline_text`, its control handle and its render core. The caller
// shuts the engine down.
struct Built {
    engine::EngineControl control;
    engine::RenderCore core;
};
engine::Result<Built, std::string> build(const std::string& timeline_text);

// Whether the lanes can serve a block of `n` frames through the manual host: every lane that
// is neither in error nor waiting at a hole (Growing) is primed and holds at least n + 136
// frames. A lane whose reader has not answered the locate yet, or is behind it (Starved), is
// not ready: rendering it then would give silence for its samples.
bool lanes_ready(std::span<const engine::LaneState> lanes, uint32_t n);

// One second of the timeline pulled through the manual host (after a pre-roll and the
// pipeline latency), left and right.
engine::Result<std::pair<std::vector<float>, std::vector<float>>, std::string> render_through_avf(
    const std::string& timeline_text);

// The runs with their checked options: a verdict (true: failed) or an error text.
std::variant<bool, std::string> run_offline(const cmdline::Asked& args, const Options& options, std::ostream& out);
std::variant<bool, std::string> run_realtime(const cmdline::Asked& args, const Options& options, std::ostream& out);

}  // namespace soundvet
