#include "core.h"

#include <algorithm>
#include <array>

namespace throngmaker {

std::string filter_graph(const GraphText& g) {
    const std::size_t n = g.gains_db.size();
    std::string out;
    for (std::size_t j = 0; j < n; ++j) {
        const std::string id = std::to_string(j);
        out += "[" + id + ":a]aresample=48000,aformat=sample_fmts=flt:channel_layouts=stereo,volume=" +
               g.gains_db[j] + "dB[t" + id + "];";
    }
    for (std::size_t i = 1; i < n; ++i) {
        const std::string from = i == 1 ? "t0" : "x" + std::to_string(i - 1);
        out += "[" + from + "][t" + std::to_string(i) + "]acrossfade=d=" + g.xfades[i - 1] + ":c1=" + g.curve +
               ":c2=" + g.curve + "[x" + std::to_string(i) + "];";
    }
    const std::string last = n == 1 ? "t0" : "x" + std::to_string(n - 1);
    out += "[" + last + "]atrim=0:" + g.trim_end;
    if (!g.eq_chain.empty()) out += "," + g.eq_chain;
    out += ",afade=t=in:st=0:d=" + g.edge_fade + ",afade=t=out:st=" + g.fade_out_start + ":d=" + g.edge_fade +
           "[out]";
    return out;
}

namespace {

constexpr std::array<std::string_view, 12> kEqFilters = {
    "equalizer", "bass", "treble", "lowshelf", "highshelf", "highpass",
    "lowpass", "bandpass", "bandreject", "allpass", "biquad", "volume"};

bool filter_allowed(std::string_view filter) {
    const std::size_t first = filter.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    filter.remove_prefix(first);
    const std::string_view name = filter.substr(0, filter.find('='));
    return std::find(kEqFilters.begin(), kEqFilters.end(), name) != kEqFilters.end();
}

}  // namespace

bool eq_chain_allowed(std::string_view chain) {
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const char c = chain[i];
        if (c == ';' || c == '[' || c == ']' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
        if (c == '\\') {
            ++i;  // an escaped character never quotes nor separates
            if (i < chain.size() && (static_cast<unsigned char>(chain[i]) < 0x20 || chain[i] == ';' ||
                                     chain[i] == '[' || chain[i] == ']'))
                return false;
            continue;
        }
        if (c == '\'') quoted = !quoted;
        if (c == ',' && !quoted) {
            if (!filter_allowed(chain.substr(start, i - start))) return false;
            start = i + 1;
        }
    }
    return !quoted && filter_allowed(chain.substr(start));
}

}  // namespace throngmaker
