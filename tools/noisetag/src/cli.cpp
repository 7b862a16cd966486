// Command line, windowing, output and the program of noisetag.
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "dsp/audio_file.h"
#include "dsp/channels.h"
#include "dsp/resample.h"
#include "jsonline/jsonline.h"
#include "noisetag.h"

namespace noisetag {

using jsonline::write_all;

const std::vector<std::string>& watched_classes() {
    static const std::vector<std::string> v = {"cheering", "crowd",    "applause",      "screaming", "shout",
                                               "yell",     "music",    "singing",       "choir_singing",
                                               "speech",   "whistling", "clapping",     "chatter",   "hiss",
                                               "steam"};
    return v;
}

const std::vector<std::string>& known_classes() {
    static const std::vector<std::string> v = {"applause", "cheering", "clapping", "crowd",
                                               "hiss",     "music",    "speech",   "whistling"};
    return v;
}

std::vector<std::string> supported_classes() {
    std::vector<std::string> out;
    for (const auto& w : watched_classes())
        for (const auto& k : known_classes())
            if (w == k) out.push_back(w);
    return out;
}

std::optional<double> parse_value(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    char* end = nullptr;
    const double v = strtod_l(text.c_str(), &end, c_locale);
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

Command parse_command(const std::vector<std::string>& args) {
    Command cmd;
    if (args.size() == 1 && args[0] == "--version") {
        cmd.mode = Mode::Version;
        return cmd;
    }
    if (args.size() == 1 && args[0] == "--list") {
        cmd.mode = Mode::List;
        return cmd;
    }
    bool have_file = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--window" || a == "--overlap") {
            if (i + 1 >= args.size()) return Command{};
            const auto v = parse_value(args[++i]);
            if (!v) return Command{};
            if (a == "--window") {
                if (!(*v > 0)) return Command{};
                cmd.window = *v;
            } else {
                if (!(*v >= 0 && *v < 1)) return Command{};
                cmd.overlap = *v;
            }
        } else if (!a.empty() && a[0] == '-') {
            return Command{};
        } else {
            if (have_file) return Command{};
            have_file = true;
            cmd.file = a;
        }
    }
    if (!have_file) return Command{};
    cmd.mode = Mode::Analyse;
    return cmd;
}

Windowing plan_windows(double window, double overlap, std::int64_t frames) {
    Windowing w;
    const double wd = std::nearbyint(window * kRate);  // ties to even
    if (!(wd >= 1)) {
        w.error = "window shorter than one sample";
        return w;
    }
    if (frames <= 0) return w;
    if (wd > static_cast<double>(frames)) {
        // Compared in double: a huge window never meets an integer conversion.
        w.windows.push_back({0, frames});
        return w;
    }
    const auto len = static_cast<std::int64_t>(wd);
    const std::int64_t hop = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::nearbyint(wd * (1.0 - overlap))));
    const std::int64_t count = (frames - len) / hop + 1;
    if (count > kMaxWindows) {
        w.error = "too many windows (" + std::to_string(count) + ")";
        return w;
    }
    w.windows.reserve(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k) w.windows.push_back({k * hop, len});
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

std::vector<float> read_mono_48k(const std::string& path) {
    dsp::AudioData a = dsp::read_audio_file(path, path);
    std::vector<float> mono(a.frames);
    if (a.frames > 0) dsp::channel_mean(a.samples.data(), a.frames, static_cast<std::size_t>(a.channels), mono.data());
    if (a.sample_rate != kRate && !mono.empty())
        return dsp::resample_soxr_hq(mono.data(), mono.size(), a.sample_rate, kRate);
    return mono;
}

Analysis analyse(const std::vector<float>& mono, double window, double overlap) {
    Analysis result;
    const Windowing plan = plan_windows(window, overlap, static_cast<std::int64_t>(mono.size()));
    if (!plan.error.empty()) {
        result.error = plan.error;
        return result;
    }
    const std::vector<std::string> supported = supported_classes();
    const double d = std::nearbyint(window * kRate) / kRate;
    for (const Window& w : plan.windows) {
        const Features f = window_features(mono.data() + w.start, static_cast<std::size_t>(w.length));
        result.output += json_line(classify(f, supported), static_cast<double>(w.start) / kRate, d);
    }
    return result;
}

int run(const std::vector<std::string>& args, int out_fd, int err_fd) {
    const Command cmd = parse_command(args);
    switch (cmd.mode) {
        case Mode::Usage:
            write_all(err_fd, std::string(kUsage) + "\n");
            return 2;
        case Mode::Version:
            write_all(out_fd, std::string(kProtocolVersion) + "\n");
            return 0;
        case Mode::List: {
            std::string out;
            for (const auto& k : known_classes()) out += k + "\n";
            write_all(out_fd, out);
            return 0;
        }
        case Mode::Analyse:
            break;
    }
    try {
        const Analysis a = analyse(read_mono_48k(cmd.file), cmd.window, cmd.overlap);
        if (!a.error.empty()) {
            write_all(err_fd, "noisetag: analysis failed: " + a.error + "\n");
            return 3;
        }
        write_all(out_fd, a.output);
        return 0;
    } catch (const std::exception& e) {
        write_all(err_fd, std::string("noisetag: analysis failed: ") + e.what() + "\n");
        return 3;
    }
}

}  // namespace noisetag
