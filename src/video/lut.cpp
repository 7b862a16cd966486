/*
 * Reads cube LUT text into float tables over the unit domain, caches them by key and hands the
 * tables in use to the timeline. set_luts asks LutCache::get for each camera's files; a miss goes
 * through read_text and parse_cube, which return either a result or an error text. A failure is
 * cached as a null pointer, so a bad file is not read or reported again while its key stays
 * cached. Tables hold four floats per entry, with red running fastest, then green, then blue.
 */
#include "video/lut.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>

#include "shown/shown.h"
#include "video/publish/publish.h"
#include "video/timeline.h"

namespace video::lut {
namespace {

// The code point at `i` of UTF-8 text `s` and its length; an invalid sequence reads as one
// byte that is no white space.
std::pair<uint32_t, size_t> decode(std::string_view s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A stray continuation byte or a sequence cut off by the end of the text consumes one byte, so
    // callers move forward whatever the input.
    if (n == 1 || i + n > s.size()) return {0xFFFD, 1};
    // The mask keeps the payload bits of the lead byte. E2 80 A8 has n = 3 and mask 0x0F, giving
    // 2, then 0x80, then 0x2028, which is_space accepts.
    uint32_t cp = b & (0x3F >> (n - 1));
    for (size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, n};
}

// Unicode White_Space.
bool is_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Splits `line` into `out` (cleared first, its storage reused from line to line).
void tokens_of(std::string_view line, std::vector<std::string_view>& out) {
    // The tokens are views into the line, so the text behind it must outlive them. A start of npos
    // means that no token is open, which makes a run of spaces yield no empty tokens.
    out.clear();
    size_t i = 0, start = std::string_view::npos;
    while (i < line.size()) {
        const auto b = static_cast<unsigned char>(line[i]);
        bool space;
        size_t n = 1;
        if (b < 0x80) {
            space = b == ' ' || (b >= 0x09 && b <= 0x0D);
        } else {
            const auto [cp, len] = decode(line, i);
            space = is_space(cp);
            n = len;
        }
        if (space) {
            if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += n;
    }
    if (start != std::string_view::npos) out.push_back(line.substr(start));
}

// Only `a` is lowered, so `b` must be given in lower case.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number as f32: optional sign, digits with an optional fraction (or a fraction
// alone), an optional exponent; or "inf", "infinity", "nan" in any case. Too large a value
// reads as an infinity.
std::optional<float> parse_f32(std::string_view t) {
    bool neg = false;
    // std::from_chars accepts no leading plus, so the sign is taken off here and put back at the
    // end. A second sign, as in "+-1", then fails the digit scan.
    std::string_view body = t;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    if (ieq(body, "inf") || ieq(body, "infinity"))
        return neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    if (ieq(body, "nan")) return std::numeric_limits<float>::quiet_NaN();
    size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
    }
    // "5." and ".5" pass, while "." and "e5" have no digits and are refused.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    float v = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
        // Past the f32 range at either end: decide through f64.
        double d = 0;
        auto rd = std::from_chars(body.data(), body.data() + body.size(), d);
        // "1e39" and "1e-50" fit a double and become infinity and 0. "1e400" and "1e-400" do not,
        // so the sign of the exponent decides between the same two results. The comparison with
        // the f32 maximum comes before the cast because narrowing a value out of range is
        // undefined.
        if (rd.ec == std::errc::result_out_of_range)
            v = body.find_first_of("eE") != std::string_view::npos &&
                        body[body.find_first_of("eE") + 1] == '-'
                    ? 0.0f
                    : std::numeric_limits<float>::infinity();
        else
            v = std::fabs(d) > std::numeric_limits<float>::max() ? std::numeric_limits<float>::infinity()
                                                                  : static_cast<float>(d);
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    return neg ? -v : v;
}

// An unsigned 32-bit decimal: digits with at most one leading "+".
std::optional<uint32_t> parse_u32(std::string_view t) {
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit sum cannot wrap however long the token is.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

bool starts_with_letter(std::string_view t) {
    return !t.empty() && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z'));
}

std::string_view trim(std::string_view line) {
    size_t b = 0;
    while (b < line.size()) {
        const auto c = static_cast<unsigned char>(line[b]);
        if (c < 0x80 && c != ' ' && (c < 0x09 || c > 0x0D)) break;
        auto [cp, n] = decode(line, b);
        if (!is_space(cp)) break;
        b += n;
    }
    line.remove_prefix(b);
    // Trailing white space: an ASCII last byte answers at once; otherwise walk forward and
    // remember the end of the last non-space.
    if (!line.empty()) {
        const auto c = static_cast<unsigned char>(line.back());
        if (c < 0x80 && c != ' ' && (c < 0x09 || c > 0x0D)) return line;
    }
    // The last byte alone cannot tell: 0x80 ends both the space U+3000 (E3 80 80) and the letter
    // U+00C0 (C3 80).
    size_t end = 0, i = 0;
    while (i < line.size()) {
        auto [cp, n] = decode(line, i);
        i += n;
        if (!is_space(cp)) end = i;
    }
    return line.substr(0, end);
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Length 0 stands for a byte that cannot start a sequence: a continuation byte, or 0xF8
        // and above.
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? b : b & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        // The minimum per length refuses overlong forms: C0 AF decodes to 0x2F, which is below
        // 0x80. Surrogates and values past U+10FFFF are refused too.
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// The whole file as text, or the system's error text. Only a regular file within the size
// bound is read: a FIFO or a device would block or never end.
std::variant<std::string, std::string> read_text(const std::string& path) {
    std::string text;
    const publish::ReadLimits limits{.regular_only = true, .max_bytes = kMaxCubeFileBytes};
    // Both alternatives are strings, so only the index tells them apart: 0 is the text, 1 the
    // error. That is why the results are built by index and the caller tests index().
    if (const int err = publish::read_file_errno(path, text, limits))
        return std::variant<std::string, std::string>(std::in_place_index<1>, std::strerror(err));
    if (!valid_utf8(text))
        return std::variant<std::string, std::string>(std::in_place_index<1>, "stream did not contain valid UTF-8");
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(text));
}

}  // namespace

std::variant<std::array<float, 3>, std::string> triple(const std::vector<std::string_view>& tokens,
                                                        std::string_view label) {
    std::array<float, 3> v{};
    if (tokens.size() != 3) return std::string(label) + " must have three numbers";
    for (size_t i = 0; i < 3; ++i) {
        auto x = parse_f32(tokens[i]);
        if (!x) return std::string(label) + " must have three numbers";
        v[i] = *x;
    }
    // parse_f32 accepts "inf" and "nan" and turns "1e39" into infinity, so finiteness needs its
    // own pass. It runs after all three have parsed, so "1 inf x" reports a wrong number, not a
    // non-finite one.
    for (float x : v)
        if (!std::isfinite(x)) return std::string(label) + " must have finite numbers";
    return v;
}

// Makes one pass over the lines, with keywords and rows in any order, and returns at the first bad
// line. What depends on the whole text waits until after the loop: that a size was given, that the
// domain is not empty and that the row count fits.
std::variant<CubeLut, std::string> parse_cube(std::string_view text) {
    std::optional<uint32_t> size;
    std::array<float, 3> dmin{0, 0, 0}, dmax{1, 1, 1};
    std::vector<float> rows;  // three per row, at most the table's
    size_t nrows = 0;
    constexpr size_t kLargest = size_t{65} * 65 * 65;
    std::vector<std::string_view> tok;
    size_t pos = 0;
    // The end is marked by pos = size + 1, so a last line without a newline is still read.
    while (pos <= text.size()) {
        size_t lf = text.find('\n', pos);
        std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        tokens_of(line, tok);
        // tok[0] exists: trim and tokens_of agree on what white space is, and the trimmed line is
        // not empty.
        if (!starts_with_letter(tok[0])) {
            ++nrows;
            auto t = triple(tok, "row");
            if (std::holds_alternative<std::string>(t)) return "Row " + std::to_string(nrows) + " is not three numbers";
            const auto& v = std::get<0>(t);
            // A row past the table only counts towards the "Expected ... found" text.
            const size_t keep = size ? size_t{*size} * *size * *size : kLargest;
            // Before the size is known up to 274625 rows (65 cubed) are kept. Since nrows counts
            // them all, a match with the final count also proves that every row was stored, which
            // the indexing below relies on.
            if (nrows <= keep) rows.insert(rows.end(), v.begin(), v.end());
            continue;
        }
        std::string keyword(tok[0]);
        for (char& c : keyword)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (keyword == "LUT_1D_SIZE") return std::string("1D LUTs are not supported");
        if (keyword == "LUT_3D_SIZE") {
            // A second size line is an error even if it repeats the same number, because rows may
            // already have been cut to the first.
            if (tok.size() != 2 || size) return std::string("Invalid LUT_3D_SIZE");
            auto n = parse_u32(tok[1]);
            if (!n) return std::string("Invalid LUT_3D_SIZE");
            // The lower bound also protects the divisions by n - 1 below.
            if (*n < 2 || *n > 65) return std::string("LUT_3D_SIZE must be between 2 and 65");
            size = *n;
            rows.reserve(size_t{*n} * *n * *n * 3);
        } else if (keyword == "DOMAIN_MIN" || keyword == "DOMAIN_MAX") {
            // The keyword is in upper case by now, so the error text names it that way however the
            // file wrote it. A repeated domain line replaces the earlier one.
            auto t = triple(std::vector(tok.begin() + 1, tok.end()), keyword);
            if (auto* err = std::get_if<std::string>(&t)) return *err;
            (keyword == "DOMAIN_MIN" ? dmin : dmax) = std::get<0>(t);
        }
        // TITLE and every other keyword line: no effect.
    }
    if (!size) return std::string("Missing LUT_3D_SIZE");
    // Checked here because the two lines may come in either order. It also keeps the divisor mx -
    // mn above zero.
    for (int ch = 0; ch < 3; ++ch)
        if (!(dmax[ch] > dmin[ch])) return std::string("DOMAIN_MAX must be greater than DOMAIN_MIN");
    const size_t n = *size, count = n * n * n;
    if (nrows != count) return "Expected " + std::to_string(count) + " rows, found " + std::to_string(nrows);

    CubeLut lut{static_cast<uint32_t>(n), std::vector<float>(count * 4)};
    const bool unit = dmin == std::array<float, 3>{0, 0, 0} && dmax == std::array<float, 3>{1, 1, 1};
    if (unit) {
        for (size_t i = 0; i < count; ++i) {
            lut.data[i * 4 + 0] = rows[i * 3 + 0];
            lut.data[i * 4 + 1] = rows[i * 3 + 1];
            lut.data[i * 4 + 2] = rows[i * 3 + 2];
            lut.data[i * 4 + 3] = 1.0f;
        }
        return lut;
    }
    // Resample onto the unit domain: per axis the grid position of the input value
    // index/(n-1), then the trilinear blend of the eight surrounding entries.
    std::array<std::vector<size_t>, 3> lo, hi;
    std::array<std::vector<double>, 3> w;
    for (int ch = 0; ch < 3; ++ch) {
        lo[ch].resize(n), hi[ch].resize(n), w[ch].resize(n);
        const double mn = dmin[ch], mx = dmax[ch];
        for (size_t i = 0; i < n; ++i) {
            const double v = static_cast<double>(i) / static_cast<double>(n - 1);
            // With n = 3 and a domain of 0 to 2, index 1 is input 0.5, a quarter of the domain, so
            // p = 0.5: halfway between entries 0 and 1. Inputs outside the domain take the border
            // entry.
            const double p = std::clamp((v - mn) / (mx - mn), 0.0, 1.0) * static_cast<double>(n - 1);
            const double f = std::floor(p);
            lo[ch][i] = static_cast<size_t>(f);
            // At the top of the domain p is n - 1 and the next entry would lie outside the table;
            // the weight there is 0, so repeating the last one changes nothing.
            hi[ch][i] = std::min(lo[ch][i] + 1, n - 1);
            w[ch][i] = p - f;
        }
    }
    auto at = [&](size_t r, size_t g, size_t b, int c) {
        // With n = 3, entry r = 1, g = 2, b = 0 is row 7 and starts at float 21.
        return static_cast<double>(rows[(r + n * g + n * n * b) * 3 + static_cast<size_t>(c)]);
    };
    for (size_t b = 0; b < n; ++b)
        for (size_t g = 0; g < n; ++g)
            for (size_t r = 0; r < n; ++r) {
                const size_t r0 = lo[0][r], r1 = hi[0][r], g0 = lo[1][g], g1 = hi[1][g], b0 = lo[2][b],
                             b1 = hi[2][b];
                const double wr = w[0][r], wg = w[1][g], wb = w[2][b];
                float* out = &lut.data[(r + n * g + n * n * b) * 4];
                for (int c = 0; c < 3; ++c) {
                    // Blends along red on four edges, then along green, then along blue. The sums
                    // stay in double and are narrowed once, on storing.
                    const double c00 = at(r0, g0, b0, c) * (1 - wr) + at(r1, g0, b0, c) * wr;
                    const double c10 = at(r0, g1, b0, c) * (1 - wr) + at(r1, g1, b0, c) * wr;
                    const double c01 = at(r0, g0, b1, c) * (1 - wr) + at(r1, g0, b1, c) * wr;
                    const double c11 = at(r0, g1, b1, c) * (1 - wr) + at(r1, g1, b1, c) * wr;
                    const double c0 = c00 * (1 - wg) + c10 * wg, c1 = c01 * (1 - wg) + c11 * wg;
                    out[c] = static_cast<float>(c0 * (1 - wb) + c1 * wb);
                }
                out[3] = 1.0f;
            }
    return lut;
}

CubeLut identity_cube(uint32_t n) {
    // Size 1 would divide by zero below; the upper bound is the one parse_cube sets.
    if (n < 2 || n > 65) throw std::invalid_argument("identity_cube: size outside 2..65");
    CubeLut lut{n, std::vector<float>(size_t{n} * n * n * 4)};
    const float d = static_cast<float>(n - 1);
    size_t i = 0;
    // The loop order must match the table order, with red innermost. For n = 3 the middle index
    // stores 0.5.
    for (uint32_t b = 0; b < n; ++b)
        for (uint32_t g = 0; g < n; ++g)
            for (uint32_t r = 0; r < n; ++r) {
                lut.data[i++] = static_cast<float>(r) / d;
                lut.data[i++] = static_cast<float>(g) / d;
                lut.data[i++] = static_cast<float>(b) / d;
                lut.data[i++] = 1.0f;
            }
    return lut;
}

std::shared_ptr<const CubeLut> LutCache::get(const LutKey& key, const std::string& path) {
    // Each request moves its key to the back, hits included, so order_ runs from least to most
    // recently requested and holds a key once.
    order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
    order_.push_back(key);
    // A hit may be a null pointer left by an earlier failure. The path is not looked at, so two
    // requests with the same key share the first one's result.
    if (auto it = map_.find(key); it != map_.end()) return it->second;
    std::shared_ptr<const CubeLut> result;
    std::string error;
    auto text = read_text(path);
    if (text.index() == 1) {
        error = std::get<1>(text);
    } else {
        auto parsed = parse_cube(std::get<0>(text));
        if (auto* e = std::get_if<std::string>(&parsed))
            error = *e;
        else
            result = std::make_shared<const CubeLut>(std::move(std::get<CubeLut>(parsed)));
    }
    if (!result) std::cerr << "[video] warning: LUT " + shown::name(path) + " non leggibile: " + error + "\n";
    if (map_.size() >= kCapacity) {
        // The requested key already stands at the back, so the front is the one unused for
        // longest. Holders of the evicted table keep it alive through their shared_ptr.
        LutKey oldest = order_.front();
        order_.pop_front();
        map_.erase(oldest);
    }
    map_[key] = result;
    return result;
}

// False for a cached failure as well as for an unknown key, since peek gives null for both.
bool LutCache::loaded(const LutKey& key) const { return peek(key) != nullptr; }

// Leaves order_ alone, so looking does not protect a key from eviction.
std::shared_ptr<const CubeLut> LutCache::peek(const LutKey& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
}

// Works in three steps: load the files and note the keys, drop cameras whose tables are no longer
// cached, then gather the tables for the remaining keys. A camera whose file fails is left out
// without stopping the others, and the timeline is called even when none remain.
bool set_luts(LutCache& cache, const std::map<std::string, CameraLutWire>& luts, bool bypass) {
    CameraLuts out;
    out.bypass = bypass;
    // std::map orders device_ids by their bytes.
    for (const auto& [device, wire] : luts) {
        LutKey main{wire.hash, 0};
        auto m = cache.get(main, wire.path);
        if (!wire.look_only_path) {
            if (m) out.cameras[device] = CameraLut{main, std::nullopt};
            continue;
        }
        // Both keys carry the same hash; the second field, 0 or 1, keeps the two tables apart.
        LutKey look{wire.hash, 1};
        auto l = cache.get(look, *wire.look_only_path);
        // With a look path given, both files must load: a camera with only one usable table gets
        // no entry.
        if (m && l) out.cameras[device] = CameraLut{main, look};
    }
    // A key recorded earlier may have been evicted by a later camera of the same call.
    std::erase_if(out.cameras, [&](const auto& kv) {
        return !cache.loaded(kv.second.main) || (kv.second.look && !cache.loaded(*kv.second.look));
    });
    // Cameras with equal keys share one entry in out.luts. The filter above ensures that no
    // pointer stored here is null.
    for (const auto& [device, cam] : out.cameras) {
        out.luts[cam.main] = cache.peek(cam.main);
        if (cam.look) out.luts[*cam.look] = cache.peek(*cam.look);
    }
    return timeline::set_camera_luts(std::move(out));
}

}  // namespace video::lut
