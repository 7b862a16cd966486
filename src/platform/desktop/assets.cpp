/*
 * Turns a request path into the bytes and media type of an embedded file. The path becomes a table
 * key, a binary search finds its entry, and the entry is decompressed into a new string. A missing
 * entry and a failed decompression both give an empty optional.
 */
#include "platform/desktop/assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "platform/desktop/text.h"

namespace desktop::assets {
std::string_view media_type(std::string_view path) {
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html"},  {".js", "text/javascript"}, {".css", "text/css"},
        {".woff2", "font/woff2"}, {".m4a", "audio/mp4"},     {".svg", "image/svg+xml"},
        {".png", "image/png"},    {".txt", "text/plain"},
    };
    for (const auto& t : kTypes)
        if (path.size() >= t.ext.size() && path.substr(path.size() - t.ext.size()) == t.ext) return t.type;
    return "application/octet-stream";
}

std::string key_of(std::string_view request_path) {
    request_path = request_path.substr(0, request_path.find_first_of("?#"));
    std::string key;
    // Decoding is a single pass after the cut, so "%3F" puts a literal "?" in the key and "%2541"
    // yields "%41". Incomplete or non-hex escapes are copied unchanged.
    for (size_t i = 0; i < request_path.size(); ++i) {
        const char c = request_path[i];
        if (c == '%' && i + 2 < request_path.size()) {
            const int hi = ::desktop::hex_digit(request_path[i + 1]), lo = ::desktop::hex_digit(request_path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                key += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        key += c;
    }
    if (key.empty() || key == "/") return "/index.html";
    return key;
}

const Entry* find(std::string_view key) {
    const Entry* end = kEntries + kEntryCount;
    // The search relies on kEntries being sorted by path in byte order; an entry out of order
    // could be missed.
    const Entry* it = std::lower_bound(kEntries, end, key, [](const Entry& e, std::string_view k) { return std::string_view(e.path) < k; });
    return it != end && std::string_view(it->path) == key ? it : nullptr;
}

std::optional<std::string> unpack(const Entry& e) {
    std::string out(e.size, '\0');
    size_t size = e.size;
    // size passes in the buffer's capacity and returns the bytes written, so a stream shorter than
    // e.size is rejected too.
    const auto result = BrotliDecoderDecompress(e.packed_size, e.packed, &size, reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != e.size) return std::nullopt;
    return out;
}

std::optional<Served> serve(std::string_view request_path) {
    const std::string key = key_of(request_path);
    const Entry* e = find(key);
    if (!e) return std::nullopt;
    auto bytes = unpack(*e);
    if (!bytes) return std::nullopt;
    // Typed by key, so "/" gets "text/html".
    return Served{std::move(*bytes), std::string(media_type(key))};
}

}  // namespace desktop::assets
