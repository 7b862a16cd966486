// The user interface's build output, compiled into the program: one Brotli stream per file,
// keyed by its path below the output folder ("/index.html"). Each request decompresses its
// entry again; nothing is kept decompressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::assets {

struct Entry {
    const char* path;
    const unsigned char* packed;
    size_t packed_size;
    size_t size;  // the file's own size
};

// The generated table (ended by a null entry) and its length.
extern const Entry kEntries[];
extern const size_t kEntryCount;

struct Served {
    std::string bytes;
    std::string media_type;
};

// The media type served for a path, by its extension.
std::string_view media_type(std::string_view path);

// The table key of a request path: the query and fragment dropped, percent-decoded, and "/"
// standing for "/index.html".
std::string key_of(std::string_view request_path);

// The entry for a key, or null.
const Entry* find(std::string_view key);

// Decompresses one entry; none when its stream is damaged.
std::optional<std::string> unpack(const Entry& e);

// Lookup, decompression and media type of one request; none for a path not in the table.
std::optional<Served> serve(std::string_view request_path);

}  // namespace desktop::assets
