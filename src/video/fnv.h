// 64-bit FNV-1a, one byte per step, multi-byte integers little-endian: the hash behind the
// lane keys and the program zoom keys.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace video {

class Fnv1a {
public:
    void byte(uint8_t b) { h_ = (h_ ^ b) * 0x100000001b3ull; }
    void bytes(std::string_view s) {
        for (unsigned char c : s) byte(c);
    }
    template <class I>
    void le(I v) {
        uint64_t u = static_cast<uint64_t>(v);
        for (size_t i = 0; i < sizeof(I); ++i) byte(static_cast<uint8_t>(u >> (8 * i)));
    }
    void f64(double d) {
        uint64_t u;
        std::memcpy(&u, &d, 8);
        le(u);
    }
    void f32(float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        le(u);
    }
    // `prefix` followed by 16 lower-case hexadecimal digits.
    std::string key(std::string_view prefix) const {
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h_));
        return std::string(prefix) + buf;
    }

private:
    uint64_t h_ = 0xcbf29ce484222325ull;
};

}  // namespace video
