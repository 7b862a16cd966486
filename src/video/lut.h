// Cube LUTs: the .cube text format as the wall accepts it, the parsed table, the identity
// table, the cache of parsed files and the per-camera assignment the render thread reads.
#pragma once

#include <cstdint>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace video::lut {

// n³ entries of (r, g, b, 1), red fastest: entry (r, g, b) at r + n·g + n²·b.
struct CubeLut {
    uint32_t size = 0;
    std::vector<float> data;  // n³·4 floats
    bool operator==(const CubeLut&) const = default;
};

struct LutKey {
    std::string hash;
    uint8_t kind = 0;  // 0 main, 1 look-only
    auto operator<=>(const LutKey&) const = default;
};

struct CameraLut {
    LutKey main;
    std::optional<LutKey> look;
    bool operator==(const CameraLut&) const = default;
};

struct CameraLuts {
    std::map<std::string, CameraLut> cameras;
    std::map<LutKey, std::shared_ptr<const CubeLut>> luts;
    bool bypass = false;
};

// The longest .cube file read: the largest accepted table (65 points a side, 274625 rows) with
// rows of up to 128 bytes, plus 64 KiB of title, keywords and comments. A longer file cannot be
// one the format accepts at any reasonable spelling and is refused before it is read.
constexpr uint64_t kMaxCubeFileBytes = uint64_t{65} * 65 * 65 * 128 + 65536;

// Parses a .cube text; the error is one of the format's fixed texts. Rows past the table's
// n³ (or past 65³ before the size is known) are counted but not kept.
std::variant<CubeLut, std::string> parse_cube(std::string_view text);
// Three finite numbers from `tokens`, or "<label> must have three numbers" / "... finite numbers".
std::variant<std::array<float, 3>, std::string> triple(const std::vector<std::string_view>& tokens,
                                                        std::string_view label);
// The size-n identity table; n must be in 2..65.
CubeLut identity_cube(uint32_t n);

// Parsed LUTs by key, at most 64, least recently asked evicted first. A file that could not
// be read or parsed is remembered as none and not read again under its key.
class LutCache {
public:
    static constexpr size_t kCapacity = 64;
    std::shared_ptr<const CubeLut> get(const LutKey& key, const std::string& path);
    // True when `key` is cached with a loaded LUT.
    bool loaded(const LutKey& key) const;
    std::shared_ptr<const CubeLut> peek(const LutKey& key) const;

private:
    std::deque<LutKey> order_;
    std::map<LutKey, std::shared_ptr<const CubeLut>> map_;
};

// One camera's entry of the command's "luts" argument.
struct CameraLutWire {
    std::string path;
    std::string hash;
    std::optional<std::string> look_only_path;
};

// Loads the cameras' LUTs through `cache` (each camera gets all the LUTs it names or none)
// and hands the assignment to the LUT store; true when the installed one changed.
bool set_luts(LutCache& cache, const std::map<std::string, CameraLutWire>& luts, bool bypass);

}  // namespace video::lut
