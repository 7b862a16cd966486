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

// One token of the filter graph text, read as ffmpeg's graph parser reads it: leading spaces
// are skipped; outside quotes a backslash takes the next character as it is; a single quote
// takes everything up to the next single quote as it is, backslashes included (there is no
// escape inside quotes); the token ends before any character of `terms` met outside quotes
// and escapes. `at` moves past the token. False when the token runs off the end of the chain
// (an open quote, or a backslash as its last character): inside the whole graph it would then
// take in the text that follows the chain.
bool read_token(std::string_view chain, std::size_t& at, std::string_view terms, std::string& token) {
    token.clear();
    std::size_t kept = 0;  // trailing spaces after this length go; escaped or quoted ones stay
    while (at < chain.size() && chain[at] == ' ') ++at;
    while (at < chain.size() && terms.find(chain[at]) == std::string_view::npos) {
        const char c = chain[at++];
        if (c == '\\') {
            if (at == chain.size()) return false;
            token += chain[at++];
            kept = token.size();
        } else if (c == '\'') {
            const std::size_t close = chain.find('\'', at);
            if (close == std::string_view::npos) return false;
            token.append(chain.substr(at, close - at));
            kept = token.size();
            at = close + 1;
        } else {
            token += c;
        }
    }
    while (token.size() > kept && token.back() == ' ') token.pop_back();
    return true;
}

}  // namespace

bool eq_chain_allowed(std::string_view chain) {
    for (const char c : chain)
        if (c == ';' || c == '[' || c == ']' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    std::size_t at = 0;
    std::string name, options;
    while (true) {
        if (!read_token(chain, at, "=,", name)) return false;
        if (std::find(kEqFilters.begin(), kEqFilters.end(), name) == kEqFilters.end()) return false;
        if (at < chain.size() && chain[at] == '=') {
            ++at;
            if (!read_token(chain, at, ",", options)) return false;
        }
        while (at < chain.size() && chain[at] == ' ') ++at;
        if (at == chain.size()) return true;
        ++at;  // the comma between two filters
    }
}

}  // namespace throngmaker
