// Command line, windowing, output and the program of noisetag.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "cnum/cnum.h"
#include "jsonline/jsonline.h"
#include "noisetag.h"
#include "userfile/userfile.h"

namespace noisetag {

using userfile::write_all;

// The order here carries through supported_classes() into the order in which WindowScorer stores
// its scores. It does not reach the JSON, whose keys json_line() sorts.
const std::vector<std::string>& watched_classes() {
    static const std::vector<std::string> v = {"cheering", "crowd",    "applause",      "screaming", "shout",
                                               "yell",     "music",    "singing",       "choir_singing",
                                               "speech",   "whistling", "clapping",     "chatter",   "hiss",
                                               "steam"};
    return v;
}

// Nothing sorts this list at run time, so a new label must be put in its ascending place by hand;
// run() prints it for --list as it stands.
const std::vector<std::string>& known_classes() {
    static const std::vector<std::string> v = {"applause", "cheering", "clapping", "crowd",
                                               "hiss",     "music",    "speech",   "whistling"};
    return v;
}

// The outer loop over the watched labels gives the result its order. Of the fifteen watched
// labels, the eight that are also known remain, from "cheering" to "hiss".
std::vector<std::string> supported_classes() {
    std::vector<std::string> out;
    for (const auto& w : watched_classes())
        for (const auto& k : known_classes())
            if (w == k) out.push_back(w);
    return out;
}

namespace {

// The command line's table. Values are read as the C library reads a number in the C locale
// (so hexadecimal forms count), whole, finite, within each option's range. A bad command line
// prints the usage line alone.
constexpr cmdline::Option kOptions[] = {
    {"window", cmdline::Kind::decimal, {.low = 0, .low_open = true, .high_open = true}},
    {"overlap", cmdline::Kind::decimal, {.low = 0, .high = 1, .high_open = true}},
    {"list", cmdline::Kind::flag, {}, {}, {}, true},
};
constexpr cmdline::Command kCommands[] = {{"", kOptions, 1, 1}};
constexpr cmdline::Program kProgram{
    .name = "noisetag",
    .usage = kUsage,
    .form = cmdline::Form::usage_line,
    .commands = kCommands,
    .dashes = cmdline::Dashes::one,
    .lone_dashes = cmdline::LoneDashes::option,
    .decimals = cmdline::Decimals::c,
    .value_takes_anything = true,
    .short_words = false,
    .words_alone = true,
};

}  // namespace

Command parse_command(const std::vector<std::string>& args) {
    Command cmd;
    const auto read = cmdline::read(kProgram, args);
    // A fresh Command has mode Usage, so returning it untouched is how a refused command line is
    // reported.
    if (std::holds_alternative<cmdline::Refused>(read)) return cmd;
    const cmdline::Asked& asked = std::get<cmdline::Asked>(read);
    if (asked.word != cmdline::Word::none) {
        cmd.mode = asked.word == cmdline::Word::help ? Mode::Help : Mode::Version;
        return cmd;
    }
    if (asked.has("list")) {
        cmd.mode = Mode::List;
        return cmd;
    }
    // The current value is passed as the fallback, so an option that was not given keeps its
    // default of 1.5 s or 0.5.
    cmd.window = asked.decimal("window", cmd.window);
    cmd.overlap = asked.decimal("overlap", cmd.overlap);
    cmd.file = asked.operands[0];
    cmd.mode = Mode::Analyse;
    return cmd;
}

Grid window_grid(double window, double overlap) {
    Grid g;
    g.samples = std::nearbyint(window * kRate);  // ties to even
    // Written as a negation so that NaN would be refused too. A window of 1e-6 s is 0.048 samples,
    // which rounds to 0 and ends here.
    if (!(g.samples >= 1)) {
        g.error = "window shorter than one sample";
        return g;
    }
    // A window so long that its duration overflows: "d" would have no JSON number.
    if (!std::isfinite(g.samples)) {
        g.error = "window too long";
        return g;
    }
    // Compared in double: a huge window never meets an integer conversion.
    const auto as_count = [](double v) {
        // Converting a double beyond the int64 range is undefined behaviour, so the comparison
        // comes before the cast. kNever is a power of two and therefore exact as a double.
        return v < static_cast<double>(Grid::kNever) ? static_cast<std::int64_t>(v) : Grid::kNever;
    };
    g.length = as_count(g.samples);
    // A hop of 0 would divide by zero in count() and keep the loop in feed() from advancing. With
    // W = 48 and overlap 0.99, 0.48 rounds to 0 and is raised to 1.
    g.hop = std::max<std::int64_t>(1, as_count(std::nearbyint(g.samples * (1.0 - overlap))));
    return g;
}

std::int64_t Grid::count(std::int64_t frames) const {
    if (frames <= 0) return 0;
    if (samples > static_cast<double>(frames)) return 1;
    // Integer division drops a tail that does not fill a window. With W = 72000 and H = 36000,
    // 107999 frames give 35999 / 36000 + 1 = 1 window and 108000 give 2.
    return (frames - length) / hop + 1;
}

namespace {

std::string too_many_windows(std::int64_t count) { return "too many windows (" + std::to_string(count) + ")"; }

std::string window_too_long() {
    return "window too long: it would hold more than " + std::to_string(kMaxWindowSeconds) + " s of sound at once";
}

}  // namespace

Windowing plan_windows(double window, double overlap, std::int64_t frames) {
    Windowing w;
    const Grid g = window_grid(window, overlap);
    if (!g.error.empty()) {
        w.error = g.error;
        return w;
    }
    const std::int64_t count = g.count(frames);
    if (count == 1) {
        // A count of 1 covers both a signal shorter than a window and one with room for a single
        // full window. The minimum separates them: 1000 frames give length 1000, 100000 frames
        // give 72000.
        w.windows.push_back({0, std::min(frames, g.length)});
        return w;
    }
    // Checked before the reserve below, so a refused plan allocates no window list.
    if (count > kMaxWindows) {
        w.error = too_many_windows(count);
        return w;
    }
    w.windows.reserve(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k) w.windows.push_back({k * g.hop, g.length});
    return w;
}

std::string json_line(const std::vector<std::pair<std::string, double>>& scores, double t, double d) {
    // Keys sorted by bytes: the labels are plain ASCII.
    std::vector<std::pair<std::string, double>> sorted = scores;
    std::sort(sorted.begin(), sorted.end());
    std::string out = "{\"c\":{";
    bool first = true;
    for (const auto& [label, conf] : sorted) {
        if (!first) out.push_back(',');
        first = false;
        jsonline::append_string(out, label);
        out.push_back(':');
        jsonline::append_double(out, conf);
    }
    out += "},\"d\":";
    jsonline::append_double(out, d);
    out += ",\"t\":";
    jsonline::append_double(out, t);
    out += "}\n";
    return out;
}

// duration_ is computed from grid_, which must stay declared before it in the class. It uses the
// rounded window, not the option as typed, and `samples` rather than the capped `length`, so "d"
// stays right for huge windows.
WindowScorer::WindowScorer(double window, double overlap)
    : grid_(window_grid(window, overlap)), duration_(grid_.samples / kRate), supported_(supported_classes()) {}

// Appends one confidence per supported label, in supported order; write() walks scores_ relying on
// exactly that layout.
void WindowScorer::score(const float* x, std::int64_t length) {
    for (const auto& [label, conf] : classify(window_features(x, static_cast<std::size_t>(length)), supported_)) {
        // Samples near the float range's end overflow the spectrum; a confidence is a number.
        if (!std::isfinite(conf) && failed_.empty()) {
            failed_ = "the scores of the window at ";
            // windows_ is still the index of the window being scored, because it is raised only
            // after the loop. For the third window at the default options, 2 * 36000 / 48000 gives
            // 1.5 s.
            jsonline::append_double(failed_, static_cast<double>(windows_ * grid_.hop) / kRate);
            failed_ += " s are not numbers";
        }
        scores_.push_back(conf);
    }
    ++windows_;
}

// The options' error must be tested first, since count() divides by a hop that is 0 in a failed
// grid.
std::string WindowScorer::refusal(std::int64_t declared) const {
    if (!grid_.error.empty()) return grid_.error;
    if (const std::int64_t count = grid_.count(declared); count > kMaxWindows) return too_many_windows(count);
    // A window longer than the signal holds only the signal, so a window of 1e5 s is accepted for
    // exactly an hour of sound and refused for one sample more.
    if (std::min(grid_.length, declared) > kMaxWindowSamples) return window_too_long();
    return {};
}

bool WindowScorer::feed(const float* x, std::size_t n) {
    // Counted ahead of the early returns, because finish() needs the full length to say how many
    // windows there would have been.
    total_ += static_cast<std::int64_t>(n);
    if (!failed_.empty()) return false;
    // Returns true so that the caller goes on feeding; stopping here would leave total_ short of
    // the signal's length.
    if (!grid_.error.empty() || too_many_) return true;
    // A window longer than the limit holds the whole signal so far (none has ended).
    if (grid_.length > kMaxWindowSamples && total_ > kMaxWindowSamples) {
        failed_ = window_too_long();
        kept_ = {};
        return false;
    }
    // Room for a window and a block, not twice what a long window holds.
    if (const std::size_t need = kept_.size() + n; need > kept_.capacity()) {
        // Between calls kept_ holds less than one window, so a window plus this block is enough
        // room. Doubling is capped at that: 137536 samples for W = 72000 and blocks of 65536.
        const auto most = static_cast<std::size_t>(std::min(grid_.length, kMaxWindowSamples)) + n;
        kept_.reserve(std::max(need, std::min(2 * kept_.capacity(), most)));
    }
    kept_.insert(kept_.end(), x, x + n);
    // Every window whose last sample is in.
    while (next_start_ + grid_.length <= total_) {
        // Tested only when a further full window is ready, so exactly kMaxWindows windows are
        // still accepted.
        if (windows_ == kMaxWindows) {
            // finish() gives the count; the rest of the signal is only counted.
            too_many_ = true;
            scores_ = {};
            kept_ = {};
            return true;
        }
        // kept_[0] is sample kept_start_ of the signal, hence the offset. The loop condition
        // ensures that the whole window lies inside kept_.
        score(kept_.data() + (next_start_ - kept_start_), grid_.length);
        if (!failed_.empty()) return false;
        next_start_ += grid_.hop;
    }
    // Samples before the next window's start are done with. After 131072 samples at the default
    // options, windows 0 and 36000 are scored, 72000 samples go and 59072 stay.
    const std::int64_t drop = std::min(next_start_, total_) - kept_start_;
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
    kept_start_ += drop;
    return true;
}

std::string WindowScorer::finish() {
    if (!grid_.error.empty()) return grid_.error;
    if (too_many_) return too_many_windows(grid_.count(total_));
    if (!failed_.empty()) return failed_;
    // No window scored means the signal never filled one, so nothing has been dropped and kept_
    // holds it from sample 0. This call can set failed_, which is why that is returned below. An
    // empty signal gives no lines and no error.
    if (windows_ == 0 && total_ > 0) score(kept_.data(), total_);
    kept_ = {};
    return failed_;
}

void WindowScorer::write(const std::function<void(std::string_view)>& sink) const {
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    std::string piece;
    std::vector<std::pair<std::string, double>> line;
    auto score = scores_.begin();
    for (std::int64_t k = 0; k < windows_; ++k) {
        line.clear();
        for (const auto& label : supported_) line.emplace_back(label, *score++);
        piece += json_line(line, static_cast<double>(k * grid_.hop) / kRate, duration_);
        // Tested after a whole line is added, so a piece may pass 64 KiB by part of a line but
        // never splits one.
        if (piece.size() >= kPiece) {
            sink(piece);
            piece.clear();
        }
    }
    if (!piece.empty()) sink(piece);
}

// The header's length is only a declaration, so feed() applies the limits again to the samples
// that really arrive. When it returns false, finish() supplies the reason.
std::string analyse_file(const std::string& path, WindowScorer& scorer) {
    MonoReader reader(path);
    // Refused before reading when the options, or the length the header declares, say so.
    if (std::string refused = scorer.refusal(reader.declared_length()); !refused.empty()) return refused;
    std::vector<float> block;
    while (reader.next(block))
        if (!scorer.feed(block.data(), block.size())) break;
    return scorer.finish();
}

int run(const std::vector<std::string>& args, cmdline::Output& out, int err_fd) {
    const Command cmd = parse_command(args);
    switch (cmd.mode) {
        case Mode::Usage:
            write_all(err_fd, std::string(kUsage) + "\n");
            return 2;
        case Mode::Help:
            return out.put(std::string(kUsage) + "\n") ? 0 : 1;
        case Mode::Version:
            return out.put(std::string(kProtocolVersion) + "\n") ? 0 : 1;
        case Mode::List: {
            std::string list;
            for (const auto& k : known_classes()) list += k + "\n";
            return out.put(list) ? 0 : 1;
        }
        case Mode::Analyse:
            break;
    }
    try {
        WindowScorer scorer(cmd.window, cmd.overlap);
        // Output starts only once the whole file has been analysed, so exit status 3 for a failed
        // analysis leaves no partial lines behind.
        const std::string error = analyse_file(cmd.file, scorer);
        if (!error.empty()) {
            write_all(err_fd, "noisetag: analysis failed: " + error + "\n");
            return 3;
        }
        // Lines nobody receives (a full disk, a closed output) are no success.
        scorer.write([&](std::string_view piece) { out.put(piece); });
        // The sink ignores what put() returns; a failure in any piece is picked up here from the
        // output's error state.
        return out.error() == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        write_all(err_fd, std::string("noisetag: analysis failed: ") + e.what() + "\n");
        return 3;
    }
}

}  // namespace noisetag
