/*
 * Paints a wall of video cells, and optionally a navigator overlay, into a caller-owned BGRA
 * buffer on the CPU. Live and export rendering both go through render_into, which works out each
 * cell's box, cuts the cell around the holes and places one Job per remaining piece on the calling
 * thread. Bands then runs one function over horizontal strips of the target: a strip clears its
 * uncovered pixels, draws the jobs in order and draws the overlay last. Jobs, holes and the
 * overlay are kept in the renderer and reused, so one instance serves one pass at a time.
 */
#include "platform/compositor/cpu_renderer.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/compositor/rows.h"
#include "video/render/holes.h"

namespace video::compositor {
namespace {

using layout::PxRect;

uint32_t sat_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(v);
}

// Clears the pixels of row y in [from, to): transparent, or opaque black.
void clear_span(const Target& t, uint32_t y, uint32_t from, uint32_t to, bool opaque) {
    // When covered spans overlap, from can lie past to; without this test the unsigned difference
    // would wrap to a huge length.
    if (from >= to) return;
    uint8_t* p = t.data + t.stride * y + size_t{from} * 4;
    if (!opaque) {
        std::memset(p, 0, size_t{to - from} * 4);
        return;
    }
    const uint32_t black = 0xff000000u;  // B, G, R 0 and alpha 255 in memory order
    for (uint32_t x = from; x < to; ++x, p += 4) std::memcpy(p, &black, 4);
}

// Expects v in 0..1, as a larger value would wrap in the cast. In the default rounding mode halves
// go to the even number: 0.5 gives 127.5 and so 128.
uint8_t to_byte(float v) { return static_cast<uint8_t>(std::lrintf(v * 255.0f)); }

// A rectangle in target pixels. It is kept in doubles because it may be fractional before
// snapping, and an export viewport may start left of or above the target.
struct Box {
    double x = 0, y = 0, w = 0, h = 0;
};

}  // namespace

// One piece of one cell: the pixels whose centres lie in the piece and in the viewport.
struct CpuRenderer::Job {
    // Half-open pixel spans written by place. The bands read them both to draw the piece and to
    // know which pixels need no clearing.
    uint32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    Box vp;
    render::CellUniforms u{};
    // Borrowed from the frames and tables of the current pass, and set again before each place.
    const Picture* pic = nullptr;
    const lut::CubeLut* lut = nullptr;
    // separable: a column's source coordinate is the same in every row. A matrix map qualifies
    // when its two cross terms are zero. swap: a quarter turn makes target columns run along the
    // source's rows.
    bool separable = false, swap = false;
    rows::AxisTaps col_l, col_c;  // separable: the taps of each column
    std::vector<float> dx;        // otherwise: the display coordinate of each column
    // Compared bit for bit (a zoom of -0 is not one of 0); no padding.
    struct Columns {
        double vx, vw, vy, vh;
        render::float4 params, uv_x, uv_y;
        uint32_t x0, x1, y0, lw, lh, cw, ch, unused = 0;
        bool operator==(const Columns& o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
    };
    // The seven counters need the unused eighth: without it the struct would end in four padding
    // bytes with undefined content, and memcmp could report equal keys as different.
    static_assert(sizeof(Columns) == 4 * 8 + 3 * 16 + 8 * 4);
    std::optional<Columns> columns;  // what the column taps were made for

    // The pixel centre as a fraction of the viewport, worked out in double before narrowing. With
    // vp.x 100 and vp.w 200, pixel 100 gives 0.5 / 200 = 0.0025.
    float dx_of(uint32_t x) const { return static_cast<float>((x + 0.5 - vp.x) / vp.w); }
    float dy_of(uint32_t y) const { return static_cast<float>((y + 0.5 - vp.y) / vp.h); }

    // The spans of the piece in the viewport; false when nothing is drawn.
    bool place(const PxRect& piece, const Target& t) {
        // Pixel rows and columns whose centres fall in [vp.x, vp.x + vp.w), computed in f64 and
        // saturated, then intersected with the piece and the target.
        auto span = [](double origin, double size, uint32_t lo, uint32_t len, uint32_t limit) {
            // For origin 10.5 and size 4 this gives 10 and 14: the centres 10.5 to 13.5 are
            // inside, while 14.5 lies on the open end and is left to a neighbour.
            const double first = std::ceil(origin - 0.5), last = std::ceil(origin + size - 0.5);
            uint32_t a = std::max(sat_u32(first), lo);
            // Summed in 64 bits so that a piece near the top of the range can't wrap round.
            const uint64_t hi_piece = uint64_t{lo} + len;
            uint32_t b = static_cast<uint32_t>(std::min<uint64_t>({hi_piece, limit, sat_u32(last)}));
            // An empty intersection becomes a == b, never a reversed span, so x1 - x0 can't wrap.
            return std::pair{a, std::max(a, b)};
        };
        std::tie(x0, x1) = span(vp.x, vp.w, piece.x, piece.width, t.width);
        std::tie(y0, y1) = span(vp.y, vp.h, piece.y, piece.height, t.height);
        if (x0 >= x1 || y0 >= y1) return false;
        // Axis-aligned maps are separable: each source coordinate follows one target axis (which
        // one depends on the quarter turn), so the taps are computed once per column here and
        // once per row when the row is drawn.
        separable = !(u.uv_x[3] > 0.5f) || (u.uv_x[1] == 0 && u.uv_y[0] == 0);
        // The quarter turns arrive as a float; adding a half before the cast keeps a value just
        // under 1 from becoming 0.
        const int q = static_cast<int>(u.params[1] + 0.5f) % 4;
        swap = q == 1 || q == 3;
        // The column taps depend only on these; an unchanged wall keeps those of its last pass.
        const Columns now{vp.x, vp.w, vp.y, vp.h, u.params, u.uv_x, u.uv_y, x0, x1, y0,
                          pic->luma.width, pic->luma.height, pic->chroma.width, pic->chroma.height};
        // The vertical fields are part of the key because dy_ref, derived from them, is passed to
        // cell_uv below. Whatever else the column coordinates come to depend on must join the key
        // too, or stale taps are reused.
        if (columns && *columns == now) return true;
        columns = now;
        if (!separable) {
            dx.resize(x1 - x0);
            for (uint32_t x = x0; x < x1; ++x) dx[x - x0] = dx_of(x);
        } else {
            // Any row would do for a separable map; the first one is used so that the result is
            // repeatable.
            const float dy_ref = dy_of(y0);
            auto col_coord = [&](size_t i) {
                const auto uv = render::cell_uv({dx_of(x0 + static_cast<uint32_t>(i)), dy_ref}, u);
                return swap ? uv[1] : uv[0];
            };
            col_l.fill(x1 - x0, swap ? pic->luma.height : pic->luma.width, col_coord);
            col_c.fill(x1 - x0, swap ? pic->chroma.height : pic->chroma.width, col_coord);
        }
        return true;
    }

    // Draws rows [from, to) of the job (already clipped to its span).
    void draw(const Target& t, uint32_t from, uint32_t to) const {
        // A map with cross terms needs both coordinates at every pixel, so no taps can be shared
        // and each row is mapped pixel by pixel.
        if (!separable) {
            for (uint32_t y = from; y < to; ++y)
                rows::draw_mapped(t.data + t.stride * y + size_t{x0} * 4, x1 - x0, dx.data(), dy_of(y), u, pic->luma,
                                  pic->chroma, *lut);
            return;
        }
        // Several bands may draw the same job at once, so the line caches belong to the thread,
        // not to the job. They outlive this call and may hold lines of another picture or column
        // range, hence the resets.
        thread_local rows::LineCache lines_l, lines_c;
        lines_l.reset();
        lines_c.reset();
        const float dx_ref = dx_of(x0);
        // The axis that the rows walk along, the opposite of the one place used for the columns.
        const uint32_t lsize = swap ? pic->luma.width : pic->luma.height;
        const uint32_t csize = swap ? pic->chroma.width : pic->chroma.height;
        for (uint32_t y = from; y < to; ++y) {
            const auto uv = render::cell_uv({dx_ref, dy_of(y)}, u);
            const float c = swap ? uv[0] : uv[1];
            // The row's taps name the two source lines (rows, or columns when turned).
            const render::Plane::Taps rl = render::Plane::taps(c, lsize), rc = render::Plane::taps(c, csize);
            rows::RowSamples s;
            // draw_run blends both lines of a pair, so l0 must still be usable after l1 is
            // fetched; each request therefore also passes the index of its partner.
            s.l0 = lines_l.line(pic->luma, rl.a, col_l.lo, col_l.hi, swap, rl.b);
            s.l1 = lines_l.line(pic->luma, rl.b, col_l.lo, col_l.hi, swap, rl.a);
            s.c0 = lines_c.line(pic->chroma, rc.a, col_c.lo, col_c.hi, swap, rc.b);
            s.c1 = lines_c.line(pic->chroma, rc.b, col_c.lo, col_c.hi, swap, rc.a);
            // lo and hi are both included: 3 to 10 is 8 samples.
            s.cstride = size_t{col_c.hi} - col_c.lo + 1;
            s.lw = rl.w;
            s.cw = rc.w;
            rows::draw_run(t.data + t.stride * y + size_t{x0} * 4, x1 - x0, s, col_l, col_c, swap, u, *lut);
        }
    }
};

// Row bands drawn in parallel: the caller draws band 0, each worker one other band.
class CpuRenderer::Bands {
public:
    // The threads start in the body, when the mutex and condition variables declared after
    // workers_ already exist. Started from the initializer list, they could use members not yet
    // built.
    explicit Bands(unsigned count) : count_(std::max(1u, count)) {
        for (unsigned i = 1; i < count_; ++i) workers_.emplace_back([this, i] { work(i); });
    }
    ~Bands() {
        {
            // The flag is set under the lock so that a worker between testing its condition and
            // going to sleep can't miss the wake-up. The joins must finish before the members the
            // workers use are destroyed.
            std::lock_guard lock(m_);
            stop_ = true;
        }
        start_.notify_all();
        for (auto& w : workers_) w.join();
    }
    unsigned count() const { return count_; }

    // Runs fn(band) for every band and returns once all have finished; an exception of a band
    // (the caller's first) is rethrown then.
    template <class F>
    void run(F& fn) {
        // Passes the callable as a plain function pointer and an address, without allocating. The
        // address may point to the caller's stack because run does not return before the workers
        // are done with it.
        run(+[](void* f, unsigned band) { (*static_cast<F*>(f))(band); }, &fn);
    }

private:
    using Fn = void (*)(void*, unsigned);

    void run(Fn fn, void* ctx) {
        // With a single band there is nobody to wake, and an exception simply passes through.
        if (count_ == 1) return fn(ctx, 0);
        {
            std::lock_guard lock(m_);
            fn_ = fn;
            ctx_ = ctx;
            pending_ = count_ - 1;
            // A counter, not a flag: each worker compares it with the last value it saw, so it
            // takes a pass once even if it finishes while others are still busy.
            ++generation_;
        }
        start_.notify_all();
        std::exception_ptr error;
        // An exception here must not leave at once: the workers may still be using ctx, which
        // would go away with the caller's frame.
        try {
            fn(ctx, 0);
        } catch (...) {
            error = std::current_exception();
        }
        std::unique_lock lock(m_);
        done_.wait(lock, [&] { return pending_ == 0; });
        fn_ = nullptr;
        // The caller's own exception wins. The stored one is cleared either way, so that it can't
        // surface in a later pass.
        if (!error) error = std::exchange(worker_error_, nullptr);
        worker_error_ = nullptr;
        if (error) std::rethrow_exception(error);
    }

    // seen starts at 0 like generation_, so a thread that first runs after a pass was announced
    // still takes it. No pass can be missed, since run waits for every worker before the next can
    // begin.
    void work(unsigned band) {
        uint64_t seen = 0;
        for (;;) {
            Fn fn;
            void* ctx;
            {
                std::unique_lock lock(m_);
                start_.wait(lock, [&] { return stop_ || generation_ != seen; });
                if (stop_) return;
                seen = generation_;
                fn = fn_;
                ctx = ctx_;
            }
            std::exception_ptr error;
            try {
                fn(ctx, band);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(m_);
            if (error && !worker_error_) worker_error_ = error;
            // Counted down under the lock, also after an exception, or run would wait forever. One
            // wake-up is enough because the thread in run is the one waiter.
            if (--pending_ == 0) done_.notify_one();
        }
    }

    // Counts the calling thread too, so workers_ holds one thread fewer.
    const unsigned count_;
    std::vector<std::thread> workers_;
    std::mutex m_;
    std::condition_variable start_, done_;
    Fn fn_ = nullptr;
    void* ctx_ = nullptr;
    std::exception_ptr worker_error_;  // the first band of a pass that threw
    unsigned pending_ = 0;
    uint64_t generation_ = 0;
    bool stop_ = false;
};

// The navigator overlay over its cell: the whole picture fitted into the overlay rectangle N,
// black bands, the outline, all at the visual's alpha, blended premultiplied over the wall. The
// pixels are the navigator kernel's, bit for bit, but its work is split by axis: each column's
// and each row's coordinates and taps are computed once, the outline is tested only where it
// can be (the border rows and columns, and near each window edge's box), and at full alpha the
// picture's rows take the cell fast path. The rows are drawn in bands.
class CpuRenderer::Overlay {
public:
    // Lays the overlay out; false when it is not drawn.
    bool prepare(const Target& t, const layout::Layout& layout, double s, const std::vector<PxRect>& holes,
                 const navigator::Visual& v, const Box& box, double dw, double dh, const render::CellUniforms& u,
                 const Picture& pic, const lut::CubeLut& lut) {
        PxRect n = layout.rect_px(v.rect_css, s);
        // The origin is clamped first, so the subtraction for the width can't go below zero.
        n.x = std::min(n.x, t.width);
        n.width = std::min(n.width, t.width - n.x);
        n.y = std::min(n.y, t.height);
        n.height = std::min(n.height, t.height - n.y);
        if (n.width == 0 || n.height == 0 || dw == 0 || dh == 0) return false;
        // The largest scale at which the whole picture fits. A 1920x1080 picture in a 200x200
        // overlay at the origin gets 200x112.5 pixels from y 43.75; rounding the edges gives rows
        // 44 to 156, a height of 112.
        const double k = std::min(n.width / dw, n.height / dh);
        const double fw = dw * k, fh = dh * k;
        const double ox = n.x + (n.width - fw) / 2, oy = n.y + (n.height - fh) / 2;
        const double fx0 = std::round(ox), fx1 = std::round(ox + fw), fy0 = std::round(oy), fy1 = std::round(oy + fh);
        const double sw = std::fmax(fx1 - fx0, 0.0), sh = std::fmax(fy1 - fy0, 0.0);
        const double offx = std::fmax(fx0 - n.x, 0.0), offy = std::fmax(fy0 - n.y, 0.0);
        // The overlay must lie wholly in its cell's snapped box. The sums are made in double so
        // that unsigned addition can't wrap.
        const bool inside = n.x >= box.x && n.y >= box.y && n.x + double(n.width) <= box.x + box.w &&
                            n.y + double(n.height) <= box.y + box.h;
        if (!inside || sw == 0 || sh == 0) return false;
        render::Pieces pieces;
        render::minus_holes(n, holes.data(), holes.size(), pieces);
        // A rectangle that no hole touches comes back whole as the first piece. If a hole cuts it,
        // the overlay is left out instead of being drawn in parts.
        if (pieces.empty() || !(pieces.rects[0] == n)) return false;
        render::Navigator& b = block_;
        b = {};
        b.cell = u;
        // The fitted picture as fractions of the overlay, offsets first and then sizes. For the
        // 200x200 example this is {0, 0.22, 1, 0.56}.
        b.fit = {float(offx / n.width), float(offy / n.height), float(sw / n.width), float(sh / n.height)};
        b.polygon01 = {float(v.polygon[0][0]), float(v.polygon[0][1]), float(v.polygon[1][0]), float(v.polygon[1][1])};
        b.polygon23 = {float(v.polygon[2][0]), float(v.polygon[2][1]), float(v.polygon[3][0]), float(v.polygon[3][1])};
        b.params = {float(v.alpha), float(n.width), float(n.height), float(s)};
        // Set before the column loop because column_uv reads n_. The picture and table are only
        // pointed to, so they must stay alive until the last draw of the pass.
        n_ = n;
        pic_ = &pic;
        lut_ = &lut;
        q_ = static_cast<int>(b.cell.params[1] + 0.5f) % 4;
        swap_ = q_ == 1 || q_ == 3;
        // The output scale serves as the outline's thickness, so at scale 2 it is 2 pixels wide.
        const float sx = b.params[1], thickness = b.params[3];
        const render::float2 pts[4] = {{b.polygon01[0], b.polygon01[1]}, {b.polygon01[2], b.polygon01[3]},
                                       {b.polygon23[0], b.polygon23[1]}, {b.polygon23[2], b.polygon23[3]}};
        // The polygon is given in fractions of the picture. In the 200x200 example a corner at y
        // 0.5 lands at (0.22 + 0.5 * 0.56) * 200 = 100, the middle of the overlay.
        for (int i = 0; i < 4; ++i)
            corners_[i] = {(b.fit[0] + pts[i][0] * b.fit[2]) * sx, (b.fit[1] + pts[i][1] * b.fit[3]) * b.params[2]};
        // Columns: x in overlay pixels (non-decreasing), the border, and the picture's columns
        // (d non-decreasing, so they are one run).
        p0_.resize(n.width);
        border_.resize(n.width);
        c0_ = c1_ = 0;
        bool any = false;
        for (uint32_t i = 0; i < n.width; ++i) {
            // d is the position across the fitted picture; outside 0..1 the column belongs to a
            // black band.
            const float uv = column_uv(i), d = (uv - b.fit[0]) / b.fit[2];
            p0_[i] = uv * sx;
            border_[i] = std::fmin(p0_[i], sx - p0_[i]) <= thickness;
            if (d >= 0 && d <= 1) {
                if (!any) c0_ = i;
                any = true;
                c1_ = i + 1;
            }
        }
        // Without a picture column the taps keep their old content; draw tests the same run before
        // using them.
        if (c0_ < c1_) {
            auto coord = [&](size_t i) {
                const float d = (column_uv(c0_ + static_cast<uint32_t>(i)) - b.fit[0]) / b.fit[2];
                const render::float2 st = render::quarter_turn({d, 0}, q_);
                return swap_ ? st[1] : st[0];
            };
            const uint32_t lsize = swap_ ? pic.luma.height : pic.luma.width, csize = swap_ ? pic.chroma.height : pic.chroma.width;
            // The blended path reads these per-pixel taps, while the full-alpha path reads the
            // AxisTaps below. Both come from the same coordinates, so the two paths sample the
            // same places.
            tl_.resize(c1_ - c0_);
            tc_.resize(c1_ - c0_);
            for (size_t i = 0; i < tl_.size(); ++i) {
                tl_[i] = render::Plane::taps(coord(i), lsize);
                tc_[i] = render::Plane::taps(coord(i), csize);
            }
            col_l_.fill(c1_ - c0_, lsize, coord);
            col_c_.fill(c1_ - c0_, csize, coord);
        }
        return true;
    }

    // Meaningful after prepare returned true; a prepare that fails leaves the rectangle of an
    // earlier pass here.
    uint32_t top() const { return n_.y; }
    uint32_t rows() const { return n_.height; }
    uint32_t columns() const { return n_.width; }

    // Draws the overlay's rows [from, to), counted from its top.
    void draw(const Target& t, uint32_t from, uint32_t to) const {
        const render::Navigator& b = block_;
        const Picture& pic = *pic_;
        const float sy = b.params[2], thickness = b.params[3], alpha = b.params[0], keep = 1 - alpha;
        // Beyond this from an edge's box no pixel is within the thickness, rounding included.
        const float margin = thickness + 2;
        // One byte per overlay column, set where the outline covers the current row. It is per
        // thread because bands draw the same overlay at once.
        thread_local std::vector<uint8_t> stroke;
        thread_local rows::LineCache lines_l, lines_c;
        lines_l.reset();
        lines_c.reset();
        stroke.resize(n_.width);
        const uint32_t lsize = swap_ ? pic.luma.width : pic.luma.height, csize = swap_ ? pic.chroma.width : pic.chroma.height;
        for (uint32_t r = from; r < to; ++r) {
            const uint32_t y = n_.y + r;
            const float uv = float((y + 0.5 - n_.y) / n_.height), d = (uv - b.fit[1]) / b.fit[3];
            const bool in = d >= 0 && d <= 1 && c0_ < c1_;
            const float p1 = uv * sy;
            // A row on the top or bottom border is all outline; other rows begin with just the
            // left and right border columns.
            if (std::fmin(p1, sy - p1) <= thickness)
                std::fill(stroke.begin(), stroke.end(), uint8_t{1});
            else
                std::copy(border_.begin(), border_.end(), stroke.begin());
            // The remainder joins the last corner to the first, closing the window's outline.
            for (int i = 0; i < 4; ++i) {
                const render::float2 a = corners_[i], e = corners_[(i + 1) % 4];
                if (!(p1 >= std::fmin(a[1], e[1]) - margin && p1 <= std::fmax(a[1], e[1]) + margin)) continue;
                // p0_ never decreases, so binary search finds the columns worth testing. With
                // thickness 2 the margin is 4, and an edge from x 50 to 80 tests the columns from
                // 46 to 84.
                const auto lo = std::lower_bound(p0_.begin(), p0_.end(), std::fmin(a[0], e[0]) - margin);
                const auto hi = std::upper_bound(lo, p0_.end(), std::fmax(a[0], e[0]) + margin);
                for (auto it = lo; it != hi; ++it) {
                    uint8_t& s = stroke[size_t(it - p0_.begin())];
                    // A pixel already stroked by the border or an earlier edge skips the distance
                    // calculation.
                    if (!s) s = render::navigator_edge_distance({*it, p1}, a, e) <= thickness;
                }
            }
            // Filled in and read just for rows that cross the picture.
            render::Plane::Taps rl, rc;
            if (in) {
                const render::float2 st = render::quarter_turn({0, d}, q_);
                const float c = swap_ ? st[0] : st[1];
                rl = render::Plane::taps(c, lsize);
                rc = render::Plane::taps(c, csize);
            }
            uint8_t* row = t.data + t.stride * y + size_t{n_.x} * 4;
            if (alpha == 1) {
                // Nothing of the wall shows through: black, the picture's run, then the outline.
                const uint32_t black = 0xff000000u, white = 0xffffffffu;
                for (uint32_t k = 0; k < n_.width; ++k)
                    if (!in || k < c0_ || k >= c1_) std::memcpy(row + size_t{k} * 4, &black, 4);
                if (in) {
                    rows::RowSamples s;
                    s.l0 = lines_l.line(pic.luma, rl.a, col_l_.lo, col_l_.hi, swap_, rl.b);
                    s.l1 = lines_l.line(pic.luma, rl.b, col_l_.lo, col_l_.hi, swap_, rl.a);
                    s.c0 = lines_c.line(pic.chroma, rc.a, col_c_.lo, col_c_.hi, swap_, rc.b);
                    s.c1 = lines_c.line(pic.chroma, rc.b, col_c_.lo, col_c_.hi, swap_, rc.a);
                    s.cstride = size_t{col_c_.hi} - col_c_.lo + 1;
                    s.lw = rl.w;
                    s.cw = rc.w;
                    rows::draw_run(row + size_t{c0_} * 4, c1_ - c0_, s, col_l_, col_c_, swap_, b.cell, *lut_);
                }
                for (uint32_t k = 0; k < n_.width; ++k)
                    if (stroke[k]) std::memcpy(row + size_t{k} * 4, &white, 4);
                continue;
            }
            for (uint32_t k = 0; k < n_.width; ++k) {
                render::float3 rgb{0, 0, 0};
                if (stroke[k]) {
                    rgb = {1, 1, 1};
                } else if (in && k >= c0_ && k < c1_) {
                    const render::Plane::Taps &xl = tl_[k - c0_], &xc = tc_[k - c0_];
                    // bilinear takes the horizontal taps first. When the picture is turned, the
                    // overlay's columns run along the source's vertical axis, so the row's taps
                    // become the horizontal ones.
                    const render::Plane::Taps &ul = swap_ ? rl : xl, &vl = swap_ ? xl : rl;
                    const render::Plane::Taps &uc = swap_ ? rc : xc, &vc = swap_ ? xc : rc;
                    rgb = render::ycc_rgb(pic.luma.bilinear(ul, vl, 0), pic.chroma.bilinear(uc, vc, 0),
                                          pic.chroma.bilinear(uc, vc, 1), b.cell, *lut_);
                }
                uint8_t* px = row + size_t{k} * 4;
                // Premultiplied: half-transparent white over opaque black gives 0.5 in each colour
                // and 0.5 + 1 * 0.5 = 1 in alpha, stored as 128 and 255. The limit at 1 stops
                // rounding from wrapping the byte.
                const float src[4] = {rgb[2] * alpha, rgb[1] * alpha, rgb[0] * alpha, alpha};  // BGRA
                for (int ch = 0; ch < 4; ++ch)
                    px[ch] = to_byte(std::fmin(src[ch] + px[ch] / 255.0f * keep, 1.0f));
            }
        }
    }

private:
    float column_uv(uint32_t i) const {
        const uint32_t x = n_.x + i;
        return float((x + 0.5 - n_.x) / n_.width);
    }

    PxRect n_;
    render::Navigator block_{};
    const Picture* pic_ = nullptr;
    const lut::CubeLut* lut_ = nullptr;
    int q_ = 0;
    bool swap_ = false;
    render::float2 corners_[4];               // the window's corners in overlay pixels
    std::vector<float> p0_;                   // each column's x in overlay pixels
    std::vector<uint8_t> border_;             // each column's: on the overlay's border
    uint32_t c0_ = 0, c1_ = 0;                // the columns of the fitted picture
    std::vector<render::Plane::Taps> tl_, tc_;  // their luma and chroma taps
    rows::AxisTaps col_l_, col_c_;            // the same for the cell fast path
};

// Works in two phases: a serial loop turns cells into jobs, then the bands paint. Each cell adds
// to exactly one of the four counts; drawn includes a cell whose pieces all miss the viewport.
// Options set the viewport, make uncovered pixels opaque black and turn the navigator off.
PaintCounts CpuRenderer::render_into(const Target& target, const layout::Layout& layout,
                                     const std::vector<std::optional<CellFrame>>& frames,
                                     const std::vector<const lut::CubeLut*>& luts, double scale,
                                     const std::vector<CellMapping>& mappings, const std::optional<PassOptions>& options,
                                     const std::optional<std::pair<navigator::Visual, size_t>>& navigator,
                                     bool* overlay_drawn) {
    if (overlay_drawn) *overlay_drawn = false;
    size_t jobs = 0;
    const bool keep_nav = navigator && !options && navigator->first.alpha > 0 && navigator::valid_visual(navigator->first);
    struct NavCell {
        Box box;
        double dw = 0, dh = 0;
        render::CellUniforms u{};
        const Picture* pic = nullptr;
        const lut::CubeLut* lut = nullptr;
    };
    std::optional<NavCell> nav_cell;
    PaintCounts counts;
    const uint32_t W = target.width, H = target.height;
    // A zero, negative, infinite or NaN scale is treated as 1.
    const double s = std::isfinite(scale) && scale > 0 ? scale : 1.0;
    std::vector<PxRect>& holes = holes_;
    holes.clear();
    for (const layout::ViewRect& h : layout.holes) holes.push_back(layout.rect_px(h, s));
    for (size_t i = 0; i < layout.cells.size(); ++i) {
        if (i >= frames.size() || !frames[i]) {
            ++counts.no_picture;
            continue;
        }
        const CellFrame& frame = *frames[i];
        PxRect cell = layout.rect_px(layout.cells[i].rect, s);
        cell.x = std::min(cell.x, W);
        cell.width = std::min(cell.width, W - cell.x);
        cell.y = std::min(cell.y, H);
        cell.height = std::min(cell.height, H - cell.y);
        if (cell.width == 0 || cell.height == 0) {
            ++counts.skipped;
            continue;
        }
        const Picture& pic = frame.picture;
        if (pic.format == PixelFormat::Other || !pic.luma.data || !pic.chroma.data) {
            ++counts.failed;
            continue;
        }
        // A value other than these three, such as 45 or 360, is drawn unturned.
        const int q = frame.rotation == 90 ? 1 : frame.rotation == 180 ? 2 : frame.rotation == 270 ? 3 : 0;
        const bool swap = q == 1 || q == 3;
        // The size as displayed: 1920x1080 turned by 90 is 1080 wide and 1920 high.
        const double dw = swap ? pic.luma.height : pic.luma.width, dh = swap ? pic.luma.width : pic.luma.height;
        // A cell beyond the end of the list is fitted like one with NoMapping. The temporary lives
        // as long as the reference, so the pointers taken from it below stay valid.
        const CellMapping& mapping = i < mappings.size() ? mappings[i] : CellMapping{NoMapping{}};
        Box box;
        reframe::UvMatrix m;
        bool mapped = true;
        float zoom = 1;
        if (const auto* ask = std::get_if<AskMapping>(&mapping)) {
            m = reframe::uv_map(ask->ask, dw / dh, ask->frame_aspect, ask->zoom);
            // The box takes the requested frame's aspect, not the picture's. An 800x800 cell at
            // 16:9 gives h = min(450, 800) = 450 and w = 800, centred 175 pixels down.
            const double F = std::isfinite(ask->frame_aspect) && ask->frame_aspect > 0 ? ask->frame_aspect : reframe::kDefaultAspect;
            box.h = std::min(cell.width / F, static_cast<double>(cell.height));
            box.w = F * box.h;
            box.x = cell.x + (cell.width - box.w) / 2;
            box.y = cell.y + (cell.height - box.h) / 2;
        } else if (const auto* mat = std::get_if<reframe::UvMatrix>(&mapping)) {
            m = *mat;
            box = {double(cell.x), double(cell.y), double(cell.width), double(cell.height)};
        } else {
            if (dw == 0 || dh == 0) {
                ++counts.skipped;
                continue;
            }
            const double k = std::min(cell.width / dw, cell.height / dh);
            box = {cell.x + (cell.width - dw * k) / 2, cell.y + (cell.height - dh * k) / 2, dw * k, dh * k};
            mapped = false;
            // The frame's own zoom counts in this branch alone; the mapped cells keep 1 here.
            zoom = frame.zoom;
        }
        // Both edges are rounded, not the size, so boxes that share an edge still meet: 10.4 to
        // 20.6 becomes 10 to 21.
        const double bx0 = std::round(box.x), bx1 = std::round(box.x + box.w);
        const double by0 = std::round(box.y), by1 = std::round(box.y + box.h);
        const Box snapped{bx0, by0, std::fmax(bx1 - bx0, 0.0), std::fmax(by1 - by0, 0.0)};
        // fmax turned a NaN size into 0, so a box without usable numbers is skipped here along
        // with those under one pixel.
        if (!(snapped.w >= 1 && snapped.h >= 1)) {
            ++counts.skipped;
            continue;
        }
        // Sampling needs at least one luma and one chroma sample. An unmapped cell with an empty
        // luma plane has already been counted as skipped above.
        if (pic.luma.width == 0 || pic.luma.height == 0 || pic.chroma.width == 0 || pic.chroma.height == 0) {
            ++counts.failed;
            continue;
        }
        render::Pieces pieces;
        // The whole cell is cut, not the snapped box; place trims each piece to the viewport
        // later.
        render::minus_holes(cell, holes.data(), holes.size(), pieces);
        if (pieces.empty()) {
            ++counts.skipped;
            continue;
        }
        const Box vp = options ? Box{options->x, options->y, options->width, options->height} : snapped;
        const render::KRows& k = pic.bt2020 ? render::kBt2020 : render::kBt709;
        const lut::CubeLut* lut = i < luts.size() ? luts[i] : nullptr;
        render::CellUniforms u{k.k_r, k.k_g, k.k_b,
                               {pic.format == PixelFormat::P210 ? render::kScale10 : render::kScale8, float(q), zoom, lut ? 1.0f : 0.0f},
                               {1, 0, 0, 0}, {0, 1, 0, 0}};
        // The fourth value of uv_x marks that a matrix is present; place reads it to decide
        // whether the map is separable.
        if (mapped) {
            u.uv_x = {m.m[0], m.m[1], m.m[2], 1};
            u.uv_y = {m.m[3], m.m[4], m.m[5], 0};
        }
        for (const PxRect& piece : pieces) {
            // Slots are kept from pass to pass so that their taps can be reused. A piece that
            // place rejects does not advance the count, and the next piece overwrites its slot.
            if (jobs == jobs_.size()) jobs_.emplace_back();
            Job& job = jobs_[jobs];
            job.vp = vp;
            job.u = u;
            job.pic = &pic;
            job.lut = lut ? lut : &identity_;
            jobs += job.place(piece, target);
        }
        ++counts.drawn;
        // The overlay shows the whole picture, so zoom goes back to 1 and the matrix is dropped,
        // while turn, colours and table stay. A cell that was skipped or failed never gets here,
        // and then there is no overlay.
        if (keep_nav && navigator->second == i) {
            render::CellUniforms nu = u;
            nu.params[2] = 1;
            nu.uv_x = {1, 0, 0, 0};
            nu.uv_y = {0, 1, 0, 0};
            nav_cell = NavCell{snapped, dw, dh, nu, &pic, lut ? lut : &identity_};
        }
    }
    const bool overlay = nav_cell && overlay_->prepare(target, layout, s, holes, navigator->first, nav_cell->box,
                                                        nav_cell->dw, nav_cell->dh, nav_cell->u, *nav_cell->pic, *nav_cell->lut);
    const uint32_t ny = overlay ? overlay_->top() : 0, nh = overlay ? overlay_->rows() : 0;
    const uint64_t nw = overlay ? overlay_->columns() : 0;
    // Bands of even cost: a row of the overlay counts its pixels again, three times (they cost
    // about that much more than the wall's).
    auto cost = [&](uint32_t r) { return uint64_t{W} * r + 3 * nw * (std::clamp(r, ny, ny + nh) - ny); };
    // Small targets are painted by band 0 alone; the other bands are still called and return at
    // once.
    const unsigned bands = uint64_t{W} * H >= kBandPixels ? bands_->count() : 1;
    // cost(r) covers all rows above r and never decreases, so a binary search works. For a
    // 1000x1000 target with a 200x200 overlay at row 700 and 4 bands, the total is 1,120,000 and
    // the edges are 0, 280, 560, 788 and 1000. Neighbouring bands compute the same edge, so no row
    // is missed or painted twice.
    auto edge = [&](unsigned b) {
        if (b >= bands) return H;
        const uint64_t want = cost(H) / bands * b;
        uint32_t lo = 0, hi = H;  // the first row whose cost reaches `want`
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (cost(mid) < want) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    };
    // Every band clears the pixels of its rows that no piece covers, draws the pieces' rows
    // inside it in order (so overlapping cells stay in layout order), then the overlay's.
    const bool opaque = options.has_value();
    auto band = [&](unsigned b) {
        if (b >= bands) return;
        const uint32_t r0 = edge(b), r1 = edge(b + 1);
        thread_local std::vector<std::pair<uint32_t, uint32_t>> covered;
        for (uint32_t y = r0; y < r1; ++y) {
            covered.clear();
            for (size_t j = 0; j < jobs; ++j)
                if (jobs_[j].y0 <= y && y < jobs_[j].y1) covered.emplace_back(jobs_[j].x0, jobs_[j].x1);
            // Sorted by start for a sweep from the left. Spans 0-50, 30-40 and 60-80 clear 50 to
            // 60 and then 80 to W; the maximum keeps the nested span from moving x back.
            std::sort(covered.begin(), covered.end());
            uint32_t x = 0;
            for (const auto& [from, to] : covered) {
                clear_span(target, y, x, from, opaque);
                x = std::max(x, to);
            }
            clear_span(target, y, x, W, opaque);
        }
        for (size_t j = 0; j < jobs; ++j) {
            const uint32_t from = std::max(jobs_[j].y0, r0), to = std::min(jobs_[j].y1, r1);
            if (from < to) jobs_[j].draw(target, from, to);
        }
        // Without an overlay ny and nh are 0, which makes this range empty.
        const uint32_t from = std::max(ny, r0), to = std::min(ny + nh, r1);
        if (from < to) overlay_->draw(target, from - ny, to - ny);
    };
    bands_->run(band);
    // Set after the bands have finished, so a pass that throws leaves it false.
    if (overlay_drawn) *overlay_drawn = overlay;
    return counts;
}

PaintCounts CpuRenderer::render_live(const Target& target, const std::function<bool()>& present,
                                     const layout::Layout& layout, const std::vector<std::optional<CellFrame>>& frames,
                                     const std::vector<std::optional<lut::LutKey>>& lut_keys, double scale,
                                     const LutSet& lut_set, const std::vector<CellMapping>& mappings,
                                     const std::optional<std::pair<navigator::Visual, size_t>>& navigator,
                                     NavigatorCompletion completion) {
    // Tables whose key has left the set are dropped first, before live_luts_ is filled with
    // pointers into the cache. A key that stays keeps the table first cached for it, even if the
    // set now holds another.
    std::erase_if(lut_cache_, [&](const auto& entry) { return !lut_set.count(entry.first); });
    live_luts_.assign(lut_keys.size(), nullptr);
    for (size_t i = 0; i < lut_keys.size(); ++i) {
        if (!lut_keys[i]) continue;
        auto cached = lut_cache_.find(*lut_keys[i]);
        if (cached == lut_cache_.end()) {
            const auto given = lut_set.find(*lut_keys[i]);
            // With no table for the key the pointer stays null, and the cell is drawn through the
            // identity table.
            if (given == lut_set.end() || !given->second) continue;
            cached = lut_cache_.emplace(given->first, given->second).first;
        }
        live_luts_[i] = cached->second.get();
    }
    PassReport report;
    const PaintCounts counts =
        render_into(target, layout, frames, live_luts_, scale, mappings, std::nullopt, navigator, &report.overlay_drawn);
    // Called after all bands are done, so the target is complete. An empty function reports false.
    report.presented = present && present();
    // A pass in which no cell was drawn does not call completion, even if it was presented.
    if (counts.drawn > 0 && completion) completion(report);
    return counts;
}

// Draws one frame as a single cell filling the output and returns an error text, or nothing on
// success. A missing frame is no error: the output is then just opaque black.
std::optional<std::string> CpuRenderer::render_export(const Target& output, const std::optional<CellFrame>& frame,
                                                      const lut::CubeLut* lut, const std::optional<reframe::UvMatrix>& matrix,
                                                      render::float2 center, render::float2 crop) {
    // kCVReturnInvalidArgument, as the mapping of an unusable output answers.
    if (!output.data || output.width == 0 || output.height == 0) return "Cannot map render output to Metal: -6661";
    const double w = output.width, h = output.height;
    PassOptions vp{0, 0, w, h};
    std::optional<CellFrame> f = frame;
    if (!matrix) {
        // Cropping enlarges the viewport beyond the output. With width 1000, zoom 1, crop 0.5 and
        // centre 0.5, ex is 2000 and x is -500, so the middle half of the picture fills the
        // output.
        const double z = f ? f->zoom : 1.0;
        const double ex = w * z / crop[0], ey = h * z / crop[1];
        vp = {w / 2 - ex * center[0], h / 2 - ey * center[1], ex, ey};
    }
    // The zoom is already in the viewport; left in the frame, it would be applied a second time.
    if (f) f->zoom = 1;
    layout::Layout one;
    one.cells = {{"export", "export", {0, 0, w, h}, layout::CellRole::Program}};
    one.view_rect = {0, 0, w, h};
    std::vector<CellMapping> mappings{matrix ? CellMapping{*matrix} : CellMapping{NoMapping{}}};
    const PaintCounts c = render_into(output, one, {f}, {lut}, 1.0, mappings, vp);
    if (c.skipped || c.failed) return "Cannot draw original frame into render output";
    return std::nullopt;
}

bool matrix_of(const media::PixelBuffer& buffer) { return buffer && buffer->matrix() == media::YcbcrMatrix::Bt2020; }

// Describes the buffer's two planes without copying pixels, so the result is usable while the
// buffer is. A null buffer, another pixel format or a failed lock gives a default Picture.
Picture picture_of(const media::PixelBuffer& buffer) {
    Picture pic;
    if (!buffer || buffer->plane_count() < 2) return pic;
    const bool ten = buffer->fourcc() == media::kFourccX422;
    if (!ten && buffer->fourcc() != media::kFourcc420v) return pic;
    const auto luma = buffer->lock_readonly(0), chroma = buffer->lock_readonly(1);
    // Signs are checked before the casts below, where a negative size would become a huge unsigned
    // one.
    if (!luma || !chroma || luma->width < 0 || luma->height < 0 || luma->bytes_per_row < 0 || chroma->width < 0 ||
        chroma->height < 0 || chroma->bytes_per_row < 0)
        return pic;
    pic.format = ten ? PixelFormat::P210 : PixelFormat::Nv12;
    pic.luma = {luma->data, uint32_t(luma->width), uint32_t(luma->height), size_t(luma->bytes_per_row), 1, ten};
    pic.chroma = {chroma->data, uint32_t(chroma->width), uint32_t(chroma->height), size_t(chroma->bytes_per_row), 2, ten};
    pic.bt2020 = matrix_of(buffer);
    return pic;
}

CellFrame CellFrame::of(media::PixelBuffer buffer, float zoom, uint16_t rotation) {
    // The picture is taken before the buffer is moved; after the move there would be nothing left
    // to read. Keeping the buffer in the frame keeps the picture's planes alive.
    CellFrame f{picture_of(buffer), zoom, rotation, nullptr};
    f.buffer = std::move(buffer);
    return f;
}

// hardware_concurrency may return 0 when the number is unknown; the clamp makes that 1. The number
// includes the calling thread.
CpuRenderer::CpuRenderer(unsigned threads)
    : bands_(std::make_unique<Bands>(threads ? threads : std::clamp(std::thread::hardware_concurrency(), 1u, 4u))),
      overlay_(std::make_unique<Overlay>()) {}

// Defined here because the unique_ptr members need Bands and Overlay to be complete types when
// they are destroyed.
CpuRenderer::~CpuRenderer() = default;

}  // namespace video::compositor
