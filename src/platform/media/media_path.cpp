#include "platform/media/media_path.h"

namespace media {

std::string safe_media_argument(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    const size_t colon = path.find(':');
    const size_t slash = path.find('/');
    // libavformat takes "subfile,<options>:" for its protocol wherever the first "/" is.
    const bool protocol = (colon != std::string::npos && colon < slash) ||
                          (path.starts_with("subfile,") && colon != std::string::npos);
    if (path[0] == '-' || protocol) return "file:" + path;
    return path;
}

}  // namespace media
