// Pictures and pixel reads of the wall's window tests: flat NV12 pictures of one colour, and
// the colour of a screenshot's pixel.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/compositor/cpu_renderer.h"

namespace video::wall_view::test {

// A flat NV12 picture of one colour.
struct Flat {
    std::vector<uint8_t> planes;
    compositor::Picture pic;
    Flat(uint32_t w, uint32_t h, uint8_t y, uint8_t cb, uint8_t cr) : planes(size_t{w} * h * 3 / 2) {
        std::fill(planes.begin(), planes.begin() + size_t{w} * h, y);
        for (size_t i = size_t{w} * h; i < planes.size(); i += 2) planes[i] = cb, planes[i + 1] = cr;
        pic = {compositor::PixelFormat::Nv12, {planes.data(), w, h, w, 1, false},
               {planes.data() + size_t{w} * h, w / 2, h / 2, w, 2, false}, false};
    }
};

inline uint32_t rgb_at(GdkPixbuf* shot, int x, int y) {
    const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// The one channel (0 red, 1 green, 2 blue) above 200 with the others below 60; -1 otherwise.
inline int pure(uint32_t rgb) {
    int found = -1;
    for (int c = 0; c < 3; ++c) {
        const int v = int(rgb >> (16 - 8 * c)) & 255;
        if (v > 200) {
            if (found >= 0) return -1;
            found = c;
        } else if (v >= 60) {
            return -1;
        }
    }
    return found;
}

}  // namespace video::wall_view::test
