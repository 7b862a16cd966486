// Clips for the preview tests on screen: a blue picture with a red box in its top-left corner,
// made by ffmpeg, a copy cut before its index, and where the red box shows on the screen.
#pragma once

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace player::test {

// The lavfi source of the box picture: 160 × 90 at 10 fps for `seconds`.
inline std::string box_source(int seconds) {
    return "color=blue:size=160x90:rate=10:duration=" + std::to_string(seconds) +
           ",drawbox=x=0:y=0:w=40:h=30:color=red:t=fill";
}

// Writes the box picture as H.264 in `path` (MP4 unless `extra` names another muxer); ffmpeg's
// exit status.
inline int make_box_clip(const std::string& path, int seconds, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", box_source(seconds),
                                  "-c:v", "libx264", "-pix_fmt", "yuv420p"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path);
    return engine::test::run(args);
}

// Copies an MP4 up to its moov atom, which is written last: a recording that stopped before its
// index was written. False when the file has no index.
inline bool write_truncated(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::string whole = engine::test::read_file(from);
    const size_t moov = whole.rfind("moov");
    if (moov == std::string::npos || moov < 4) return false;
    engine::test::write_file(to, std::string_view(whole).substr(0, moov - 4));
    return true;
}

// Where the red box lies within the picture shown in the screen rectangle (x, y, w, h): "top-left",
// "top-right", "bottom-left" or "bottom-right" of the red and blue pixels' bounding box; "" when
// no picture is there. QUARN_PREVIEW_SHOTS=<folder> keeps the screenshot as <shot>.png.
inline std::string red_corner(int x, int y, int w, int h, const std::string& shot) {
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
    if (!pb) return "";
    if (const char* keep = std::getenv("QUARN_PREVIEW_SHOTS"))
        gdk_pixbuf_save(pb, (std::filesystem::path(keep) / (shot + ".png")).c_str(), "png", nullptr, nullptr);
    const int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    int x0 = w, y0 = h, x1 = -1, y1 = -1, reds = 0;
    double rx = 0, ry = 0;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const guchar* p = px + j * stride + i * n;
            const bool red = p[0] > 150 && p[1] < 90 && p[2] < 90, blue = p[2] > 150 && p[0] < 90 && p[1] < 90;
            if (red || blue) x0 = std::min(x0, i), y0 = std::min(y0, j), x1 = std::max(x1, i), y1 = std::max(y1, j);
            if (red) rx += i, ry += j, ++reds;
        }
    g_object_unref(pb);
    if (reds < 50 || x1 < 0) return "";
    return std::string(ry / reds > (y0 + y1) / 2.0 ? "bottom" : "top") + "-" +
           (rx / reds > (x0 + x1) / 2.0 ? "right" : "left");
}

}  // namespace player::test
