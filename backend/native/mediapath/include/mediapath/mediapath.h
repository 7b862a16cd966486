#pragma once
// How a path is handed to FFmpeg, to the ffmpeg and ffprobe programs and to libavformat in
// this process alike, so that it is always read as that file and never as an option or another
// source. Absolute paths go as they are.
#include <cstddef>
#include <string>
#include <string_view>

namespace mediapath {

// Whether FFmpeg could read the path of `n` characters (`at(i)` gives the i-th: a byte or a
// code point) as something other than the file: a relative path that starts with "-" (an
// option, or "-" for a standard stream) or names a protocol, with a ":" before its first "/"
// ("concat:a|b", "file:x", "pipe:1", "http://h/x" meant as folders) or starting "subfile,"
// with a ":" anywhere (libavformat reads "subfile,<options>,,<name>" as its protocol, "/" or
// not).
template <typename At>
bool needs_file_prefix(std::size_t n, At at) {
    if (n == 0 || at(0) == '/') return false;
    if (at(0) == '-') return true;
    bool past_slash = false, colon = false;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = at(i);
        if (c == '/') past_slash = true;
        if (c != ':') continue;
        if (!past_slash) return true;
        colon = true;
    }
    constexpr std::string_view kSubfile = "subfile,";
    if (!colon || n < kSubfile.size()) return false;
    for (std::size_t i = 0; i < kSubfile.size(); ++i)
        if (at(i) != static_cast<unsigned char>(kSubfile[i])) return false;
    return true;
}

inline bool needs_file_prefix(std::string_view path) {
    return needs_file_prefix(path.size(), [path](std::size_t i) { return static_cast<unsigned char>(path[i]); });
}

// `path` as FFmpeg's argument or libavformat's URL: "file:" + path where FFmpeg could read it
// as something else, otherwise the path itself.
inline std::string safe_media_argument(const std::string& path) {
    return needs_file_prefix(path) ? "file:" + path : path;
}

}  // namespace mediapath
