/*
 * Turns page rectangles into whole pixels of the wall and condenses a layout into a 64-bit number.
 * Cells and holes both go through rect_px, so they are cut and rounded alike. digest writes the
 * fields into a Feed in a fixed order and hashes the bytes with siphash13.
 */
#include "video/layout.h"

#include <cmath>
#include <cstring>

namespace video::layout {
namespace {

// Casting an out-of-range double to an integer is undefined in C++, so both ends are cut first.
// The negated test also sends NaN to 0.
uint32_t to_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(v);
}

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sipround(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

struct Feed {
    std::vector<uint8_t> bytes;
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void f64(double d) {
        uint64_t u;
        std::memcpy(&u, &d, 8);
        u64(u);
    }
    void rect(const ViewRect& r) {
        f64(r.x);
        f64(r.y);
        f64(r.width);
        f64(r.height);
    }
    // The byte 0xFF does not occur in UTF-8, so the end mark keeps "ab", "c" apart from "a", "bc".
    void text(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0xFF);
    }
};

}  // namespace

uint64_t siphash13(const uint8_t* data, size_t len) {
    uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
             v3 = 0x7465646279746573ull;
    const size_t full = len & ~size_t{7};
    for (size_t i = 0; i < full; i += 8) {
        uint64_t m;
        std::memcpy(&m, data + i, 8);  // little-endian host
        v3 ^= m;
        sipround(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The last block holds the low byte of the length on top and the 0 to 7 leftover bytes below
    // it: for 10 bytes, bytes 8 and 9 fill bits 0 to 15.
    uint64_t b = static_cast<uint64_t>(len) << 56;
    for (size_t i = full; i < len; ++i) b |= static_cast<uint64_t>(data[i]) << (8 * (i - full));
    v3 ^= b;
    sipround(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) sipround(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

PxRect Layout::rect_px(const ViewRect& r, double k) const {
    const double s = std::isfinite(k) && k > 0 ? k : 1.0;
    const double px = std::floor(std::fmax(view_rect.width * s, 0.0));
    const double py = std::floor(std::fmax(view_rect.height * s, 0.0));
    const double tx = std::fmin(std::fmax((r.x - view_rect.x) * s, 0.0), px);
    const double ty = std::fmin(std::fmax((r.y - view_rect.y) * s, 0.0), py);
    // The far edge is rounded, not the width, so neighbours meet without a gap or overlap. At
    // scale 1.5 a cell from 0 to 33 ends at 49.5, rounded to 50, and one starting at 33 begins at
    // 50.
    const double bx = std::round(std::fmin(std::fmax((r.x + r.width - view_rect.x) * s, tx), px));
    const double by = std::round(std::fmin(std::fmax((r.y + r.height - view_rect.y) * s, ty), py));
    const double x = std::round(tx), y = std::round(ty);
    return {to_u32(x), to_u32(y), to_u32(std::fmax(bx - x, 0.0)), to_u32(std::fmax(by - y, 0.0))};
}

PxRect Layout::cell_px(size_t index, double k) const {
    if (index >= cells.size()) return {};
    return rect_px(cells[index].rect, k);
}

std::vector<PxRect> Layout::holes_px(double k) const {
    std::vector<PxRect> out;
    out.reserve(holes.size());
    for (const ViewRect& h : holes) out.push_back(rect_px(h, k));
    return out;
}

uint64_t Layout::digest() const {
    Feed f;
    f.rect(view_rect);
    f.f64(scale);
    // The counts before each list mark where cells end and holes begin.
    f.u64(cells.size());
    for (const CellLayout& c : cells) {
        f.text(c.id);
        f.text(c.device_id);
        f.u64(static_cast<uint64_t>(c.role));
        f.rect(c.rect);
    }
    f.u64(holes.size());
    for (const ViewRect& h : holes) f.rect(h);
    return siphash13(f.bytes.data(), f.bytes.size());
}

}  // namespace video::layout
