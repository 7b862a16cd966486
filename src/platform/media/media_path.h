// How a file's path is handed to FFmpeg, in this process (libavformat) and to the ffmpeg and
// ffprobe children alike, so that it is always read as a file.
#pragma once

#include <string>

namespace media {

// `path` as FFmpeg reads it as a file: a relative path that could read as an option (a leading
// "-") or name a protocol ("http://x" as folders, "concat:a", "subfile,..." ) gets "file:" in
// front; any other path is handed over as it is.
std::string safe_media_argument(const std::string& path);

}  // namespace media
