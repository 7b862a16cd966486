// How a file's path is handed to FFmpeg, in this process (libavformat) and to the ffmpeg and
// ffprobe children alike, so that it is always read as a file: the rule the analysis modules
// follow too.
#pragma once

#include "mediapath/mediapath.h"

namespace media {

using mediapath::safe_media_argument;

}  // namespace media
