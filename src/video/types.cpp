/*
 * Independent helpers without shared state: they settle the size a decode asks for, map pixel
 * formats to their codes, word decode errors and repair text that is not valid UTF-8.
 */
#include "video/types.h"

#include <algorithm>

namespace video {

DecodeSpec DecodeSpec::resolved(double natural_width, double natural_height) const {
    if (resolution_denom < 2 || width != 0 || height != 0) return *this;
    const auto w = saturating_cast<uint32_t>(std::round(natural_width));
    const auto h = saturating_cast<uint32_t>(std::round(natural_height));
    DecodeSpec out = *this;
    if (w != 0 && h != 0) {
        // The division truncates before the size is made even: 1920 x 1080 with a divisor of 8
        // gives 240 x 135, then 240 x 134.
        out.width = even_at_least_2(w / resolution_denom);
        out.height = even_at_least_2(h / resolution_denom);
    } else {
        out.width = out.height = 0;
    }
    return out;
}

uint32_t fourcc_of(PixelFormat f) {
    return f == PixelFormat::X422 ? media::kFourccX422 : media::kFourcc420v;
}

std::string DecodeError::text() const {
    switch (kind) {
        case Kind::Open: return "apertura fallita: " + payload;
        case Kind::NoVideoTrack: return "nessuna traccia video nel file";
        case Kind::Start: return "la lettura non e' partita: " + payload;
        case Kind::Read: return "lettura interrotta: " + payload;
        case Kind::Unsupported: return "non supportato: " + payload;
    }
    return payload;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    const auto cont = [&](size_t k) { return k < s.size() && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80; };
    while (i < s.size()) {
        const auto b = static_cast<uint8_t>(s[i]);
        size_t n = 0;
        if (b < 0x80) n = 1;
        else if (b >= 0xC2 && b <= 0xDF) n = cont(i + 1) ? 2 : 0;
        else if (b >= 0xE0 && b <= 0xEF) {
            // The second byte has tighter bounds after E0, which rules out overlong forms, and
            // after ED, which rules out surrogates.
            const auto b1 = i + 1 < s.size() ? static_cast<uint8_t>(s[i + 1]) : 0;
            const bool ok1 = (b == 0xE0 ? b1 >= 0xA0 : b == 0xED ? b1 < 0xA0 : true) && cont(i + 1);
            n = ok1 && cont(i + 2) ? 3 : 0;
        } else if (b >= 0xF0 && b <= 0xF4) {
            // In the same way F0 rules out overlong forms and F4 rules out values above U+10FFFF.
            const auto b1 = i + 1 < s.size() ? static_cast<uint8_t>(s[i + 1]) : 0;
            const bool ok1 = (b == 0xF0 ? b1 >= 0x90 : b == 0xF4 ? b1 < 0x90 : true) && cont(i + 1);
            n = ok1 && cont(i + 2) && cont(i + 3) ? 4 : 0;
        }
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            // Only one byte is skipped, so a broken sequence can leave several marks: E2 82 41
            // becomes two U+FFFD and then A.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace video
