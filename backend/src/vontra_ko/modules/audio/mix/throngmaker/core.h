#pragma once
// The crowd clip render without Python: the ffmpeg filter graph text that levels, resamples
// and crossfades the tiles, trims the chain, applies the caller's EQ and fades the edges,
// and the check that keeps the caller's EQ text to in-place EQ and level filters.
#include <string>
#include <string_view>
#include <vector>

namespace throngmaker {

inline constexpr double kEdgeFadeSec = 0.4;

// The numbers of one graph, already written as ffmpeg reads them.
struct GraphText {
    std::vector<std::string> gains_db;  // one per tile
    std::vector<std::string> xfades;    // one per neighbouring pair (tiles - 1)
    std::string trim_end;               // the clip's duration
    std::string fade_out_start;
    std::string edge_fade;
    std::string curve;                  // crossfade curve of both halves
    std::string eq_chain;               // empty: no EQ
};

// "[0:a]...[t0];...;[t0][t1]acrossfade=...[x1];...;[L]atrim=0:D[,EQ],afade=...[out]".
std::string filter_graph(const GraphText& g);

// Whether an EQ chain may go into the graph: read as ffmpeg's graph parser reads it (a
// backslash outside quotes takes the next character as it is; single quotes take everything
// up to the next single quote as it is, with no escape inside them), every filter of the
// chain is one of the in-place EQ and level filters; no ';', '[' or ']' (which would add
// inputs, outputs or chains to the graph) and no control character anywhere; and the chain
// ends outside quotes and escapes, so the text after it in the graph is read as before.
// Filters that read or write files, load libraries or run commands never pass.
bool eq_chain_allowed(std::string_view chain);

}  // namespace throngmaker
